// A job scheduler client in a process of its own (and, as the tests start it, of another user), on
// this node's server:
//
//   jobsched_probe                   presents a session token read from standard input (64
//                                    hexadecimal digits) and asks for the schedule list: exit 0 when
//                                    the server refused the session as not this peer's, 1 when it
//                                    served it, 2 on any other answer
//   jobsched_probe logon ACCOUNT     logs on with the password of standard input's first line: exit
//                                    0 logged on, 1 refused, 3 delayed, 2 any other answer
//   jobsched_probe guess ACCOUNT MS  logs on with wrong passwords, one after another, for MS ms, and
//                                    prints "checked N delayed N other N": how many were refused
//                                    after a check, refused at once as delayed, and answered otherwise
//                                    (then also the statuses of those other answers)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/failure_detail.h"
#include "jobsched/client.h"

namespace {

using zhk::jobsched::SchedulerClient;

int Token() {
  std::string hex;
  if (!std::getline(std::cin, hex) || hex.size() != 64) return 2;
  zhk::jobsched::SessionToken t{};
  for (size_t i = 0; i < 32; ++i) t.bytes[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  SchedulerClient client;
  if (client.Bind("") != 0) return 2;
  client.set_token(t);
  std::vector<std::string> names;
  DWORD e = client.ListSchedules(&names);
  std::printf("status %u\n", e);
  return e == zhk::jobsched::kJsNotLoggedOn ? 0 : e == 0 ? 1 : 2;
}

int Logon(const std::string& account) {
  std::string password;
  if (!std::getline(std::cin, password)) return 2;
  SchedulerClient client;
  if (client.Bind("") != 0) return 2;
  DWORD e = client.Logon(account, password);
  std::printf("status %u\n", e);
  return e == 0 ? 0 : e == zhk::jobsched::ERROR_LOGON_FAILURE ? 1 : e == zhk::jobsched::kJsLogonDelayed ? 3 : 2;
}

int Guess(const std::string& account, long ms) {
  SchedulerClient client;
  if (client.Bind("") != 0) return 2;
  long checked = 0, delayed = 0, other = 0;
  std::string others;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
    DWORD e = client.Logon(account, "guess-" + std::to_string(i));
    if (e == zhk::jobsched::ERROR_LOGON_FAILURE) {
      ++checked;
    } else if (e == zhk::jobsched::kJsLogonDelayed) {
      ++delayed;
    } else {
      ++other;
      others += " " + std::to_string(e) + " (" + zhk::FailureDetail() + ")";
    }
  }
  std::printf("checked %ld delayed %ld other %ld%s%s\n", checked, delayed, other, others.empty() ? "" : ", status",
              others.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return Token();
  std::string mode = argv[1];
  if (mode == "logon" && argc == 3) return Logon(argv[2]);
  if (mode == "guess" && argc == 4) return Guess(argv[2], std::atol(argv[3]));
  std::fprintf(stderr, "usage: jobsched_probe [logon ACCOUNT | guess ACCOUNT MS]\n");
  return 2;
}
