// Change notification against the real server filter driver, loaded in the test's kernel over the
// node's local disks with a double for its network side, and reached through the device channel as
// from another process: waiting threads return when the waits are completed and when a service
// starts, a wait given up ends alone, and a waiting process that is killed leaves no request behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "kelo_api/keloapi.h"
#include "kelo_api/tests/pending_call.h"
#include "kelo_api/tests/waiter.h"
#include "qlapi/tests/qlapi_env.h"
#include "server/kelo_server.h"
#include "server/net_side.h"

namespace kelo_test {
namespace {

[[maybe_unused]] const int kWaiter = RunWaiterIfAsked();

// The network side: publishing always succeeds.
NTSTATUS NetStart() { return STATUS_SUCCESS; }
void NetStop() {}
void NetInit(keloserver::BSCB*) {}
NTSTATUS NetAdd(keloserver::BSCB*) { return STATUS_SUCCESS; }
NTSTATUS NetRemove(keloserver::BSCB*) { return STATUS_SUCCESS; }
const keloserver::NetSideOps kNet = {NetStart, NetStop, NetInit, NetAdd, NetRemove};

class RealServerTest : public qlapi_test::QlapiTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
    QlapiTest::SetUp();
    zhk::registry::KeyId key;
    ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                                u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", &key),
              0u);
    ASSERT_EQ(store_->SetValue(key, u"ComputerName", zhk::registry::Value::Sz(u"NODEA")), 0u);
    ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                                u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server", &key),
              0u);
    keloserver::SetNetSide(&kNet);
    ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\Kelo_Server", keloserver::DriverEntry), nullptr);
  }
  void TearDown() override {
    if (root_.empty()) return;
    QlapiTest::TearDown();
    keloserver::SetNetSide(nullptr);
  }

  static ULONG Waiting() {
    keloserver::LockBSRV();
    ULONG n = keloserver::g.WaitCount;
    keloserver::UnlockBSRV();
    return n;
  }
  static bool Eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(RealServerTest, WaitingThreadsReturnOnCompletionAndOnAServiceStart) {
  ULONG id = CurrentChangeId();
  // A stale id returns at once.
  EXPECT_EQ(KeloWaitForChangeNotification(id + 1), 0u);

  auto first = std::async(std::launch::async, [id] { return KeloWaitForChangeNotification(id); });
  ASSERT_TRUE(Eventually([] { return Waiting() == 1; }));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(KeloCompleteChangeNotification(), 0u);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0u);
  ASSERT_EQ(CurrentChangeId(), id + 1);

  // Two waiters, released by a service start; the started disk is served under its upper-cased name.
  auto second = std::async(std::launch::async, [id] { return KeloWaitForChangeNotification(id + 1); });
  auto third = std::async(std::launch::async, [id] { return KeloWaitForChangeNotification(id + 1); });
  ASSERT_TRUE(Eventually([] { return Waiting() == 2; }));
  SetMounted(1, 1, true);
  EXPECT_EQ(KeloStartService(0, 1, u"disk1", 0, 0), 0u);
  EXPECT_FALSE(Mounted(1, 1));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), 0u);
  EXPECT_EQ(third.get(), 0u);

  _DISK_INFO info;
  ULONG now = 0;
  ASSERT_EQ(KeloGetServiceStatus(u"Disk1", &info, &now, 0), 0u);
  EXPECT_EQ(now, id + 2);
  EXPECT_EQ(info.DiskNumber, 1u);
  EXPECT_EQ(info.Flags, ULONG(KELO_DISK_EXISTS | KELO_DISK_SIGNATURE_KNOWN | KELO_DISK_HAS_BLOCK | KELO_DISK_ACTIVE));
  EXPECT_EQ(std::u16string(info.ServiceName), u"DISK1");
  EXPECT_EQ(KeloStopService(0, u"DISK1", 0), 0u);
  EXPECT_EQ(CurrentChangeId(), id + 3);
}

TEST_F(RealServerTest, AWaitGivenUpEndsAloneAndMovesNothing) {
  const ULONG id = CurrentChangeId();
  HANDLE cancel = MakeCancelEvent();
  ASSERT_NE(cancel, nullptr);
  auto given_up = std::async(std::launch::async, [id, cancel] { return KeloWaitForChangeNotificationEx(id, cancel); });
  auto other = std::async(std::launch::async, [id] { return KeloWaitForChangeNotification(id); });
  ASSERT_TRUE(Eventually([] { return Waiting() == 2; }));
  ASSERT_TRUE(SignalCancelEvent(cancel));
  ASSERT_EQ(given_up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(given_up.get(), ULONG(ERROR_OPERATION_ABORTED));
  // Only its own request left the driver: the other wait goes on and the change id stayed.
  EXPECT_TRUE(Eventually([] { return Waiting() == 1; }));
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(CurrentChangeId(), id);
  EXPECT_EQ(KeloCompleteChangeNotification(), 0u);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0u);
  CloseCancelEvent(cancel);
}

TEST_F(RealServerTest, AKilledWaiterLeavesNoRequestBehind) {
  ULONG id = CurrentChangeId();
  pid_t pid = SpawnWaiter(id);
  ASSERT_NE(pid, 0);
  bool waiting = Eventually([] { return Waiting() == 1; });
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(waiting) << "the waiter's request never reached the driver";
  EXPECT_TRUE(WIFSIGNALED(st));
  // Its request is cancelled with its handle; the driver's change id did not move.
  EXPECT_TRUE(Eventually([] { return Waiting() == 0; }));
  EXPECT_EQ(CurrentChangeId(), id);
  // The driver stops at once (TearDown unloads it and checks nothing is left).
}

}  // namespace
}  // namespace kelo_test
