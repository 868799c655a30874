// KELO_API against Kelo_Server loaded by a node's kernel host from its module: the calls a
// management program makes, and a node that stops promptly although a process that waited for a
// change was killed while its request was pending.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

#include "kelo_api/keloapi.h"
#include "kelo_api/tests/waiter.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

using kelo_test::CurrentChangeId;

[[maybe_unused]] const int kWaiter = kelo_test::RunWaiterIfAsked();

class KeloApiNode : public NodeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
    NodeTest::SetUp();
    CreateAndStart({"8M", "16M"}, [](registry::Store& store) {
      AddService(store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
    });
  }
  void TearDown() override {
    if (!base_.empty()) NodeTest::TearDown();
  }
};

TEST_F(KeloApiNode, CallsOnTheDriverAndAStopWhileAKilledWaiterWasPending) {
  ULONG disks = 0, configured = 0;
  ASSERT_EQ(KeloGetDiskCount(&disks, &configured), 0u);
  EXPECT_EQ(disks, 2u);
  EXPECT_EQ(configured, 0u);

  WCHAR name[25];
  EXPECT_EQ(KeloGetClusterName(name), KELO_NO_CLUSTER_NAME);
  ASSERT_EQ(KeloSetClusterName(u"cluster-one"), 0u);
  ASSERT_EQ(KeloGetClusterName(name), 0u);
  EXPECT_EQ(std::u16string(name), u"CLUSTER-ONE");

  ASSERT_EQ(KeloEnableClientNode(u"nodeb"), 0u);
  _CLIENT_INFO clients[2];
  ULONG count = 0;
  ASSERT_EQ(KeloListEnabledClientNodes(clients, 2, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(clients[0].NodeName), u"NODEB");

  // A waiting thread returns when the waits are completed.
  ULONG id = CurrentChangeId();
  auto waiter = std::async(std::launch::async, [id] { return KeloWaitForChangeNotification(id); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(KeloCompleteChangeNotification(), 0u);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0u);

  // A waiting process is killed; the node still stops promptly.
  pid_t pid = kelo_test::SpawnWaiter(CurrentChangeId());
  ASSERT_NE(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the waiter returned without a change";
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));

  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zhk::e2e
