// Two nodes on one network: each node's processes live in a network namespace of its own, the
// namespaces joined by a bridge; the test program stays in the root namespace and reaches both
// nodes' devices by their sockets' paths.
//
// Needs root (or the right to make network namespaces) and iproute2; exits 77, the skip code,
// without them.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "netns/netns.h"
#include "win32/device.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

zhk::testing::TestNetwork* g_net = nullptr;

// The fixture's temporary base holds both nodes' roots.
class TwoNodes : public NodeTest {
 protected:
  void TearDown() override {
    for (const auto& root : running_) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root});
    NodeTest::TearDown();
  }
  std::string Root(int i) const { return base_ + "/node" + std::to_string(i); }

  std::vector<std::string> running_;
};

registry::Value Get(registry::Store& store, std::u16string_view path, std::u16string_view name) {
  registry::KeyId key;
  registry::Value v;
  if (store.OpenKey(registry::kRegistryKey, path, &key) == ERROR_SUCCESS) store.GetValue(key, name, &v);
  return v;
}

TEST_F(TwoNodes, EachNodeLivesInItsNamespaceAndIsReachedFromTheRootNamespace) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODE" + std::to_string(i), "--root", Root(i),
                                            "--disk", "1M"}),
              0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", Root(i), "--netns", g_net->Name(i)}), 0);
    running_.push_back(Root(i));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The node's TCP/IP settings name its own address and leave loopback out.
    auto store = registry::Store::Open(Root(i) + "/registry.db");
    ASSERT_TRUE(store);
    EXPECT_EQ(Get(*store, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", u"Route"),
              registry::Value::MultiSz({u"\"NetIf_eth0\""}));
    EXPECT_EQ(Get(*store, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NetIf_eth0\\Parameters\\Tcpip",
                  u"IPAddress"),
              registry::Value::MultiSz({FromUtf8(g_net->Address(i))}));

    // The kernel host started the transport.
    std::ifstream log(Root(i) + "/log/kernel-host.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("transport started"), std::string::npos) << text.str();

    // A device of the node, opened from this (the root) namespace.
    setenv("ZHK_NODE_ROOT", Root(i).c_str(), 1);
    HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<UCHAR> sector(512);
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(disk, sector.data(), DWORD(sector.size()), &got, nullptr)) << GetLastError();
    EXPECT_EQ(got, 512u);
    CloseHandle(disk);
  }
  // A namespace that does not exist: the start fails and nothing runs.
  const std::string third = base_ + "/node2";
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODE2", "--root", third, "--disk", "1M"}), 0);
  EXPECT_NE(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", third, "--netns", "zhk-no-such-namespace"}), 0);
  EXPECT_NE(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", third, "--netns", "../netns"}), 0);
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", third}), 3);
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("nodes", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
