// namespace_probe PREFIX COUNT: creates the name-space entries PREFIX0 .. PREFIX<COUNT-1> of this
// node's name space (ZHK_NODE_ROOT) in that order and prints each creation's answer on a line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "service/namespace.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: namespace_probe PREFIX COUNT\n");
    return 2;
  }
  int count = std::atoi(argv[2]);
  zhk::vyrmgrs::NamespaceRecord r{};
  r.Type = zhk::vyrmgrs::kEntryPool;
  r.State = zhk::vyrmgrs::kStateReady;
  for (int i = 0; i < count; ++i) {
    std::u16string name = zhk::FromUtf8(std::string(argv[1]) + std::to_string(i));
    std::printf("%u\n", zhk::vyrmgrs::CreateNamespaceEntry(name.c_str(), &r, sizeof r));
  }
  return 0;
}
