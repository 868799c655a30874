// Presents a session token read from standard input (64 hexadecimal digits) to this node's job
// scheduler server and asks for its schedule list. Exit 0 when the server refused the session as not
// this peer's, 1 when it served it, 2 on any other answer.
#include <cstdio>
#include <iostream>
#include <string>

#include "jobsched/client.h"

int main() {
  std::string hex;
  if (!std::getline(std::cin, hex) || hex.size() != 64) return 2;
  zhk::jobsched::SessionToken t{};
  for (size_t i = 0; i < 32; ++i) t.bytes[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  zhk::jobsched::SchedulerClient client;
  if (client.Bind("") != 0) return 2;
  client.set_token(t);
  std::vector<std::string> names;
  DWORD e = client.ListSchedules(&names);
  std::printf("status %u\n", e);
  return e == zhk::jobsched::kJsNotLoggedOn ? 0 : e == 0 ? 1 : 2;
}
