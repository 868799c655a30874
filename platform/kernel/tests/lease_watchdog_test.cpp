// The cluster lease watchdog: a fence time that passes runs every fence routine once, arming again
// starts a new period, a disarmed watchdog never fences, and user mode arms it through its device.
// Its gate: a transfer admitted before a lapse never goes on after it, a fence waits (bounded) for
// transfers in their system calls, and a lapse is fenced even when an arming comes first.
#include "kernel/lease_watchdog.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/tests/disk_test_util.h"

namespace zhk::kernel {
namespace {

using namespace std::chrono_literals;

using disktest::WallMs;

std::atomic<int> g_fenced{0};
void CountFence(PVOID context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

class LeaseWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelStartup();
    ASSERT_EQ(StartLeaseWatchdog(), STATUS_SUCCESS);
    ASSERT_EQ(ClusterFenceRegister(CountFence, &g_fenced), STATUS_SUCCESS);
    g_fenced = 0;
    base_ = LeaseWatchdogState().Fences;
  }
  void TearDown() override {
    ClusterFenceUnregister(CountFence, &g_fenced);
    StopLeaseWatchdog();
    KernelShutdown();
  }
  bool WaitFenced(int n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (g_fenced < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return g_fenced >= n;
  }
  static bool WaitUntilReported(ULONG fences) {
    return disktest::WaitUntil([&] { return LeaseWatchdogState().Fences >= fences; });
  }
  ULONG base_ = 0;
};

TEST_F(LeaseWatchdogTest, FencesOncePerArmingWhenTheTimePasses) {
  auto armed = std::chrono::steady_clock::now();
  ArmLeaseWatchdog(WallMs() + 200);
  EXPECT_TRUE(ClusterLeaseHeld());
  ASSERT_TRUE(WaitFenced(1, 2s));
  auto took = std::chrono::steady_clock::now() - armed;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);  // a fence starts well within the 2 s before a survivor may claim
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(g_fenced, 1) << "once for one arming";
  EXPECT_EQ(LeaseWatchdogState().Fences, base_ + 1);
  EXPECT_EQ(LeaseWatchdogState().Armed, 0u);
  EXPECT_FALSE(ClusterLeaseHeld()) << "not held until the next arming";

  // Renewals that keep coming in time never fence; the last one not followed by another does. (Each
  // gives the next one a second: this thread may not run for a while on a loaded machine.)
  for (int i = 0; i < 6; ++i) {
    ArmLeaseWatchdog(WallMs() + 1000);
    EXPECT_TRUE(ClusterLeaseHeld());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(g_fenced, 1);
  ASSERT_TRUE(WaitFenced(2, 3s));

  // A fence time already past is not held even before the watchdog's thread gets to it, and fences at
  // once; disarming before the time never fences.
  ArmLeaseWatchdog(WallMs() - 1);
  EXPECT_FALSE(ClusterLeaseHeld());
  ASSERT_TRUE(WaitFenced(3, 1s));
  ArmLeaseWatchdog(WallMs() + 500);
  ArmLeaseWatchdog(0);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(g_fenced, 3);
}

// A fence routine that notes when it returned, and can keep the fence's thread in it.
struct Blocker {
  std::atomic<bool> hold{false};
  std::atomic<int> entered{0};
  std::atomic<std::chrono::steady_clock::rep> left_at{0};  // when the last run returned
};
Blocker g_blocker;
void BlockingFence(PVOID) {
  g_blocker.entered++;
  while (g_blocker.hold) std::this_thread::sleep_for(1ms);
  g_blocker.left_at = std::chrono::steady_clock::now().time_since_epoch().count();
}

TEST_F(LeaseWatchdogTest, ATransferAdmittedBeforeALapseNeverGoesOnAfterIt) {
  ArmLeaseWatchdog(WallMs() + 60000);
  const ULONG before = ClusterIoBegin();
  EXPECT_TRUE(ClusterIoAllowed(before));
  ClusterIoEnd();

  // Lapsed: nothing admitted before is allowed, nor is what is admitted meanwhile, also after a new
  // arming; what is admitted after that arming is.
  ArmLeaseWatchdog(WallMs() - 1);
  EXPECT_FALSE(ClusterIoAllowed(before));
  const ULONG meanwhile = ClusterIoBegin();
  EXPECT_FALSE(ClusterIoAllowed(meanwhile));
  ClusterIoEnd();
  ASSERT_TRUE(WaitFenced(1, 2s));
  ASSERT_TRUE(WaitUntilReported(base_ + 1));
  ArmLeaseWatchdog(WallMs() + 60000);
  EXPECT_TRUE(ClusterLeaseHeld());
  EXPECT_FALSE(ClusterIoAllowed(before));
  EXPECT_FALSE(ClusterIoAllowed(meanwhile));
  const ULONG after = ClusterIoBegin();
  EXPECT_TRUE(ClusterIoAllowed(after));
  ClusterIoEnd();
  ArmLeaseWatchdog(0);
  EXPECT_TRUE(ClusterIoAllowed(after)) << "disarmed: every transfer goes through";
}

TEST_F(LeaseWatchdogTest, AFenceWaitsForTransfersInTheirSystemCallsAtMostItsBound) {
  ASSERT_EQ(ClusterFenceRegister(BlockingFence, nullptr), STATUS_SUCCESS);
  g_blocker.left_at = 0;
  // Admitted while held, in its system call when the lease lapses: the fence is reported only once
  // it has returned.
  ArmLeaseWatchdog(WallMs() + 60000);
  const ULONG admitted = ClusterIoBegin();
  ArmLeaseWatchdog(WallMs() - 1);
  ASSERT_TRUE(WaitFenced(1, 2s));
  ASSERT_TRUE(disktest::WaitUntil([] { return g_blocker.left_at != 0; }));
  if (LeaseWatchdogState().Fences != base_) {  // only once the bound ran out (a test thread held up)
    const auto routines_done = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_blocker.left_at));
    EXPECT_GE(std::chrono::steady_clock::now() - routines_done, std::chrono::milliseconds(kClusterFenceDrainMs))
        << "reported with a transfer in flight";
  }
  EXPECT_FALSE(ClusterIoAllowed(admitted));
  ClusterIoEnd();
  ASSERT_TRUE(WaitUntilReported(base_ + 1));

  // One that never returns holds the fence for the bound only.
  ArmLeaseWatchdog(WallMs() + 60000);
  ClusterIoBegin();
  g_blocker.left_at = 0;
  ArmLeaseWatchdog(WallMs() - 1);
  ASSERT_TRUE(WaitUntilReported(base_ + 2));
  const auto reported = std::chrono::steady_clock::now();
  const auto routines_done = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_blocker.left_at));
  EXPECT_GE(reported - routines_done, std::chrono::milliseconds(kClusterFenceDrainMs));
  ClusterIoEnd();
  ClusterFenceUnregister(BlockingFence, nullptr);
}

// An arming while the fence runs does not hold the lease again: only one after the fence ended does.
TEST_F(LeaseWatchdogTest, AnArmingDuringAFenceDoesNotEndIt) {
  ASSERT_EQ(ClusterFenceRegister(BlockingFence, nullptr), STATUS_SUCCESS);
  g_blocker.entered = 0;
  g_blocker.hold = true;
  ArmLeaseWatchdog(WallMs() - 1);
  ASSERT_TRUE(disktest::WaitUntil([] { return g_blocker.entered == 1; }));
  ArmLeaseWatchdog(WallMs() + 60000);
  EXPECT_FALSE(ClusterLeaseHeld());
  g_blocker.hold = false;
  ASSERT_TRUE(WaitUntilReported(base_ + 1));
  EXPECT_FALSE(ClusterLeaseHeld());
  ArmLeaseWatchdog(WallMs() + 60000);
  EXPECT_TRUE(ClusterLeaseHeld());
  ClusterFenceUnregister(BlockingFence, nullptr);
}

// A fence time that passed while the watchdog's thread did not run (a host that was stopped) is
// fenced when the thread runs again, even though a new arming came first; the lease is not held
// meanwhile.
TEST_F(LeaseWatchdogTest, ALapseTheThreadDidNotSeeIsFencedAfterALaterArming) {
  // A fresh kernel whose watchdog's thread has not started yet.
  StopLeaseWatchdog();
  KernelShutdown();
  KernelStartup();
  ArmLeaseWatchdog(WallMs() + 30);
  const ULONG admitted = ClusterIoBegin();
  std::this_thread::sleep_for(80ms);
  ArmLeaseWatchdog(WallMs() + 60000);
  EXPECT_FALSE(ClusterLeaseHeld());
  EXPECT_FALSE(ClusterIoAllowed(admitted));
  ClusterIoEnd();
  EXPECT_EQ(g_fenced, 0);
  ASSERT_EQ(StartLeaseWatchdog(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFenced(1, 2s));
  ASSERT_TRUE(WaitUntilReported(base_ + 1));
  ArmLeaseWatchdog(WallMs() + 60000);
  EXPECT_TRUE(ClusterLeaseHeld());
}

TEST_F(LeaseWatchdogTest, UserModeArmsThroughTheDevice) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kLeaseLinkName);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);
  CLUSTER_LEASE_ARM arm{WallMs() + 60000};
  CLUSTER_LEASE_STATE state{};
  auto r = disktest::Control(device, IOCTL_CLUSTER_LEASE_ARM, &arm, sizeof arm, &state, sizeof state);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(state.Armed, 1u);
  EXPECT_EQ(state.FenceAtMs, arm.FenceAtMs);
  // Malformed requests change nothing.
  CLUSTER_LEASE_ARM negative{-5};
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_ARM, &negative, sizeof negative, nullptr, 0).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_ARM, &arm, 4, nullptr, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LeaseWatchdogState().FenceAtMs, arm.FenceAtMs);
  // The query answers whether the lease is held and changes nothing.
  CLUSTER_LEASE_HOLD hold{};
  r = disktest::Control(device, IOCTL_CLUSTER_LEASE_QUERY, nullptr, 0, &hold, sizeof hold);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof hold);
  EXPECT_EQ(hold.Held, 1u);
  EXPECT_EQ(hold.FenceAtMs, arm.FenceAtMs);
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_QUERY, &arm, sizeof arm, &hold, sizeof hold).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_QUERY, nullptr, 0, &hold, 8).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LeaseWatchdogState().FenceAtMs, arm.FenceAtMs);
  CLUSTER_LEASE_ARM off{0};
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_ARM, &off, sizeof off, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(LeaseWatchdogState().Armed, 0u);
  ObDereferenceObject(file);
  EXPECT_EQ(g_fenced, 0);
}

}  // namespace
}  // namespace zhk::kernel
