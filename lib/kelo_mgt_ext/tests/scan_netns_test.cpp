// The scan over real interfaces: a network namespace of the test's own, its TCP/IP settings filled as
// a node start fills them, and the proposed list held against what `ip -4 -o addr` shows.
//
// Needs root (or the right to make network namespaces); exits 77, the skip code, without it.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelo_mgt_ext/tests/test_node.h"
#include "netns/netns.h"
#include "node/tcpip_settings.h"

namespace {

int RunIp(const std::vector<std::string>& args, std::string* out = nullptr) {
  return zhk::testing::TestNetwork::RunIp(args, out);
}

// Two interfaces with: two addresses in one subnet, a leased address (one with a lifetime, as a DHCP
// client adds it), a small subnet, and an alias label. The kernel may lack the dummy type: a bridge
// serves as well.
bool BuildInterfaces(std::string* why) {
  auto add_link = [&](const char* name) {
    return RunIp({"link", "add", name, "type", "dummy"}) == 0 ||
           RunIp({"link", "add", name, "type", "bridge"}) == 0;
  };
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "set", "zk0", "up"},
      {"link", "set", "zk1", "up"},
      {"addr", "add", "10.1.2.3/16", "brd", "+", "dev", "zk0"},
      {"addr", "add", "10.1.7.7/16", "brd", "+", "dev", "zk0"},
      {"addr", "add", "192.168.40.9/24", "brd", "+", "dev", "zk0", "valid_lft", "600", "preferred_lft",
       "600"},
      {"addr", "add", "172.16.5.1/30", "brd", "+", "dev", "zk1"},
      {"addr", "add", "10.200.0.1/8", "dev", "zk1", "label", "zk1:a"},
  };
  if (!add_link("zk0") || !add_link("zk1")) {
    *why = "cannot create interfaces in the namespace";
    return false;
  }
  for (const auto& s : steps) {
    if (RunIp(s) != 0) {
      *why = "ip " + s[0] + " " + s[1] + " failed";
      return false;
    }
  }
  return true;
}

// One record per line of `ip -4 -o addr` outside the loopback interface, as the scan should propose
// it: a leased ("dynamic") address as its subnet, a fixed one as given. Where ip shows the broadcast
// address it must be the record's.
std::vector<KELOSUBNETINFORMATION> ExpectedFromIp(const std::string& text) {
  using zhk::kelo::HostOrder;
  using zhk::kelo::NetworkOrder;
  std::vector<KELOSUBNETINFORMATION> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 4 || w[1] == "lo") continue;
    const auto inet = std::find(w.begin(), w.end(), "inet");
    EXPECT_NE(inet, w.end()) << line;
    if (inet == w.end() || inet + 1 == w.end()) continue;
    const std::string& cidr = *(inet + 1);
    const auto slash = cidr.find('/');
    const DWORD address = zhk::kelo::testing::Ip(cidr.substr(0, slash).c_str());
    const int prefix = std::stoi(cidr.substr(slash + 1));
    const DWORD mask = NetworkOrder(prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix));
    const bool leased = std::find(w.begin(), w.end(), "dynamic") != w.end();
    const DWORD base = leased ? (address & mask) : address;
    KELOSUBNETINFORMATION r{16, base, mask, base | ~mask};
    const auto brd = std::find(w.begin(), w.end(), "brd");
    if (brd != w.end() && brd + 1 != w.end()) {
      EXPECT_EQ(zhk::kelo::testing::Dotted(r.dwBroadcastAddress), *(brd + 1)) << line;
    }
    records.push_back(r);
  }
  return records;
}

void SortRecords(std::vector<KELOSUBNETINFORMATION>* v) {
  std::sort(v->begin(), v->end(), [](const auto& a, const auto& b) {
    using zhk::kelo::HostOrder;
    return std::tuple(HostOrder(a.dwIPAddress), HostOrder(a.dwSubnetMask)) <
           std::tuple(HostOrder(b.dwIPAddress), HostOrder(b.dwSubnetMask));
  });
}

TEST(SubnetScanNamespace, ScannedListMatchesTheInterfaces) {
  zhk::kelo::testing::TestNode node;
  ASSERT_EQ(zhk::node::FillTcpipSettings(node.store()), ERROR_SUCCESS);

  DWORD count = 0;
  ASSERT_EQ(KELOGetScannedSubnetInformation(nullptr, 0, &count), ERROR_MORE_DATA);
  std::vector<KELOSUBNETINFORMATION> scanned(count);
  ASSERT_EQ(KELOGetScannedSubnetInformation(scanned.data(), count, &count), ERROR_SUCCESS);
  ASSERT_EQ(scanned.size(), count);

  std::string shown;
  ASSERT_EQ(RunIp({"-4", "-o", "addr"}, &shown), 0);
  std::vector<KELOSUBNETINFORMATION> expected = ExpectedFromIp(shown);
  ASSERT_EQ(expected.size(), 5u) << shown;  // every address the namespace was given, lo apart
  SortRecords(&scanned);
  SortRecords(&expected);
  EXPECT_EQ(scanned, expected) << shown;

  // The leased address was taken as a DHCP lease: its record is the subnet.
  EXPECT_NE(std::find(scanned.begin(), scanned.end(),
                      zhk::kelo::testing::Subnet("192.168.40.0", "255.255.255.0", "192.168.40.255")),
            scanned.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (RunIp({"-V"}) != 0) {
    std::puts("SKIP: the ip program (iproute2) is not installed");
    return 77;
  }
  // The namespace belongs to this thread, the one that runs the tests and starts ip.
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
