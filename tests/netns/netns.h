// Network namespaces joined by a bridge, for tests that need nodes on a network on one machine.
//
//   std::string why;
//   auto net = zhk::testing::TestNetwork::Make("transport", 2, &why);
//   if (!net) { std::printf("SKIP: %s\n", why.c_str()); return 77; }
//   net->Enter(0);  // the calling thread (and the threads it starts) live in the first namespace
//
// Namespace i is named "<prefix>-<i>" (the prefix holds the test's name and the process id) and has
// lo up and "eth0" with the address 10.201.7.(i+1)/24 (broadcast 10.201.7.255) and a default route
// through it, so that 255.255.255.255 leaves by eth0. The eth0 links are veth pairs whose other
// ends sit on a bridge in a namespace of its own ("<prefix>-br"), so nothing of the machine's own
// network is touched. The destructor deletes every namespace. Needs root and iproute2's ip.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zhk::testing {

class TestNetwork {
 public:
  // nullptr, with the reason in *why, when the namespaces cannot be made (no ip program, no right).
  static std::unique_ptr<TestNetwork> Make(const std::string& test_name, int count, std::string* why);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  int size() const { return int(names_.size()); }
  const std::string& Name(int i) const { return names_[i]; }
  // Dotted, and as a network-order word.
  std::string Address(int i) const;
  std::uint32_t AddressWord(int i) const;
  std::string Broadcast() const { return "10.201.7.255"; }
  std::uint32_t BroadcastWord() const;

  // Moves the calling thread into namespace i; false (errno set) when that fails.
  bool Enter(int i) const;
  // Runs `f` on a new thread inside namespace i and waits for it; false when it could not enter.
  bool RunIn(int i, const std::function<void()>& f) const;
  // A socket of namespace i (SOCK_STREAM or SOCK_DGRAM) with address reuse (unless `reuse` is
  // false), broadcasts allowed when asked, bound to `port` (0: any) on every address, with a 5 s
  // receive time-out. -1 when it cannot be made.
  int Socket(int i, int type, std::uint16_t port = 0, bool broadcast = false, bool reuse = true) const;

  // Runs the ip program with `args` (no shell); its exit status, or -1.
  static int RunIp(const std::vector<std::string>& args, std::string* output = nullptr);

 private:
  TestNetwork() = default;
  std::string bridge_;
  std::vector<std::string> names_;
};

}  // namespace zhk::testing
