// KELOBroadcast over real interfaces: a network namespace of the test's own with addresses added by
// `ip addr add`, its TCP/IP settings filled as a node start fills them; the written list holds one
// entry per broadcast address that `ip -4 -o addr` shows.
//
// Needs root (or the right to make network namespaces); exits 77, the skip code, without it.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "netns/netns.h"
#include "node/tcpip_settings.h"
#include "registry/store.h"
#include "setup/kelosetup/kelosetup.h"
#include "setup/tests/setup_test_env.h"

namespace {

std::string Dotted(DWORD a) {
  return std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) +
         "." + std::to_string(a >> 24);
}

int RunIp(const std::vector<std::string>& args, std::string* out = nullptr) {
  return zhk::testing::TestNetwork::RunIp(args, out);
}

bool BuildInterfaces(std::string* why) {
  auto add_link = [&](const char* name) {
    return RunIp({"link", "add", name, "type", "dummy"}) == 0 || RunIp({"link", "add", name, "type", "bridge"}) == 0;
  };
  if (!add_link("zs0") || !add_link("zs1")) {
    *why = "cannot create interfaces in the namespace";
    return false;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "set", "zs0", "up"},
      {"link", "set", "zs1", "up"},
      {"addr", "add", "10.31.2.3/16", "brd", "+", "dev", "zs0"},
      {"addr", "add", "10.31.7.7/16", "brd", "+", "dev", "zs0"},  // same broadcast: one entry
      {"addr", "add", "172.20.5.1/30", "brd", "+", "dev", "zs1"},
      {"addr", "add", "192.168.77.9/24", "brd", "+", "dev", "zs1"},
  };
  for (const auto& s : steps) {
    if (RunIp(s) != 0) {
      *why = "ip " + s[0] + " " + s[1] + " failed";
      return false;
    }
  }
  return true;
}

class KeloSetupNamespaceTest : public zhk::setup::testing::SetupTest {};

TEST_F(KeloSetupNamespaceTest, ListMatchesTheInterfaces) {
  ASSERT_EQ(zhk::node::FillTcpipSettings(*store_), ERROR_SUCCESS);
  EXPECT_EQ(KELOBroadcast(), 0u);
  DWORD count = 0;
  ASSERT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_SUCCESS);
  std::vector<KELOSUBNETINFORMATION> stored(count);
  ASSERT_EQ(KELOGetSubnetInformation(stored.data(), count, &count), ERROR_SUCCESS);

  // ip's broadcast addresses outside the loopback interface, each once.
  std::string shown;
  ASSERT_EQ(RunIp({"-4", "-o", "addr"}, &shown), 0);
  std::set<std::string> expected;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 2 || w[1] == "lo") continue;
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
      if (w[i] == "brd") expected.insert(w[i + 1]);
  }
  std::set<std::string> got;
  for (const auto& r : stored) got.insert(Dotted(r.dwBroadcastAddress));
  EXPECT_EQ(stored.size(), expected.size()) << shown;
  EXPECT_EQ(got, expected) << shown;
}

}  // namespace

int main(int argc, char** argv) {
  if (RunIp({"-V"}) != 0) {
    std::puts("SKIP: the ip program (iproute2) is not installed");
    return 77;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("SKIP: cannot make a network namespace (%s); run as root\n", std::strerror(errno));
    return 77;
  }
  std::string why;
  if (!BuildInterfaces(&why)) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
