// The management object reaching a node of another machine: node NODER runs its management service in
// a network namespace of its own, where an sshd of the test stands for that machine's ssh service; the
// program using the object lives in a second namespace, where NODER is no node of this machine, so the
// object's binding goes through the system ssh and the node's bridge. The service sees the user ssh
// authenticated as the caller: root is an administrator there, the test's own user is not.
//
// Needs root, network namespaces (iproute2), sshd, ssh and ssh-keygen; skips without them and says
// which is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "client/durivivozu.h"
#include "netns/netns.h"
#include "rpc/rpc.h"
#include "service/tests/service_client.h"
#include "sshd/test_sshd.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using testing::TestSshd;
using vyrmgrc::CDurivivozu;

constexpr ULONG kQ = 1u << (u'Q' - u'A');

class VyrmgrcOverSsh : public NodeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and an sshd";
    std::string why;
    net_ = zhk::testing::TestNetwork::Make("vyrssh", 2, &why);
    if (!net_) GTEST_SKIP() << "no network namespaces: " << why;
    NodeTest::SetUp();
    // NODER's machine: its node directory, and the bridge where every user may run it.
    const std::string nodes = base_ + "/server-nodes";
    root_ = nodes + "/noder";
    std::filesystem::create_directories(nodes);
    std::filesystem::create_directories(base_ + "/client-nodes");
    std::filesystem::create_directories(base_ + "/bin");
    std::filesystem::create_directories(base_ + "/ssh");
    for (const std::string& d : {nodes, base_ + "/bin", base_ + "/ssh"}) chmod(d.c_str(), 0755);
    const std::string bridge = base_ + "/bin/zhk-rpc-bridge";
    std::filesystem::copy_file(ZHK_RPC_BRIDGE_PATH, bridge);
    ASSERT_EQ(chmod(bridge.c_str(), 0755), 0);

    int prepared = sshd_.Prepare(base_ + "/ssh", net_->Address(1), "ZHK_NODE_DIR=" + nodes,
                                 {{"noder"},
                                  {"nodeu", TestSshd::kTestUser},
                                  {"nodex", TestSshd::kRoot, TestSshd::kStrangerKey}},
                                 &why);
    if (prepared == 77) GTEST_SKIP() << why;
    ASSERT_EQ(prepared, 0) << why;
    // The node directory names NODEU and NODEX too: the same node, reached as other callers.
    for (const char* alias : {"nodeu", "nodex"}) std::filesystem::create_directory_symlink(root_, nodes + "/" + alias);

    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODER", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_, "--netns", net_->Name(1)}), 0);
    started_ = true;
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    registry::SetNodeStore(store_.get());
    ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, 60s));
    auto in = [&](int i) {
      return [this, i](const std::function<bool()>& fn) {
        bool ok = false;
        return net_->RunIn(i, [&] { ok = fn(); }) && ok;
      };
    };
    int started = sshd_.Start(in(1), &why, in(0));
    ASSERT_EQ(started, 0) << why;

    // This program: a machine without nodes of its own, reaching NODER through ssh.
    setenv("ZHK_NODE_DIR", (base_ + "/client-nodes").c_str(), 1);
    setenv("ZHK_NODE_NAME", "CLIENTNODE", 1);
    setenv("ZHK_SSH_CONFIG", sshd_.ClientConfig().c_str(), 1);
    setenv("ZHK_RPC_BRIDGE", bridge.c_str(), 1);
    void* object = nullptr;
    ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
    vyr_ = static_cast<IDurivivozu2*>(object);
  }
  void TearDown() override {
    if (vyr_) vyr_->Release();  // ends its ssh
    vyr_ = nullptr;
    sshd_.Stop();
    registry::SetNodeStore(nullptr);
    store_.reset();
    for (const char* name : {"ZHK_NODE_DIR", "ZHK_NODE_NAME", "ZHK_SSH_CONFIG", "ZHK_RPC_BRIDGE"}) unsetenv(name);
    if (!base_.empty()) NodeTest::TearDown();
    net_.reset();
  }

  // Runs the object's calls in the client's namespace, where ssh reaches the node's sshd.
  void AsClient(const std::function<void()>& calls) { ASSERT_TRUE(net_->RunIn(0, calls)); }

  std::unique_ptr<zhk::testing::TestNetwork> net_;
  TestSshd sshd_;
  std::unique_ptr<registry::Store> store_;
  IDurivivozu2* vyr_ = nullptr;
};

TEST_F(VyrmgrcOverSsh, ANodeOfAnotherMachineAnswersAsItsAdministratorsAllow) {
  // A letter taken on NODER alone shows whose answer comes back.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"q:", u"\\Device\\Harddisk0\\Partition0"));
  AsClient([&] {
    // root, whom NODER's sshd authenticated, is an administrator there.
    LONG member = 7;
    ULONG rc = 1;
    EXPECT_EQ(vyr_->MVyrConnect(u"NODER", &member, 0, &rc), S_OK) << std::hex << rc;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(member, 0);
    ULONG mask = 0;
    EXPECT_EQ(vyr_->MVyrGetAvailableDrives(nullptr, &mask, 0, &rc), S_OK) << std::hex << rc;
    EXPECT_NE(mask, 0u);
    EXPECT_EQ(mask & kQ, 0u) << "the letters are NODER's";
    WCHAR text[513] = {};
    EXPECT_EQ(vyr_->MVyrGetErrorString(0x21000032, text, 513, &rc), S_OK) << std::hex << rc;
    EXPECT_NE(text[0], 0);

    // The test's own user, authenticated by the same key, is no administrator of NODER: refused with
    // 5, and the object stays without connection.
    if (sshd_.user().empty()) {
      std::fprintf(stderr, "no test user could be made: the refusal is not checked\n");
    } else {
      member = 7;
      EXPECT_EQ(vyr_->MVyrConnect(u"NODEU", &member, 0, &rc), E_UNEXPECTED);
      EXPECT_EQ(rc, ULONG(ERROR_ACCESS_DENIED));
      EXPECT_EQ(vyr_->MVyrGetAvailableDrives(nullptr, &mask, 0, &rc), E_UNEXPECTED);
      EXPECT_EQ(rc, 0x21000032u);
    }
    // A key NODER never authorized: the node cannot be reached.
    EXPECT_EQ(vyr_->MVyrConnect(u"NODEX", &member, 0, &rc), E_UNEXPECTED);
    EXPECT_EQ(rc, ULONG(RPC_S_SERVER_UNAVAILABLE));
    // And root again, after both failures.
    EXPECT_EQ(vyr_->MVyrConnect(u"noder", &member, 0, &rc), S_OK) << std::hex << rc;
  });
}

}  // namespace
}  // namespace zhk::e2e
