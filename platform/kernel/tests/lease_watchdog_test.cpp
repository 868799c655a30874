// The cluster lease watchdog: a fence time that passes runs every fence routine once, arming again
// starts a new period, a disarmed watchdog never fences, and user mode arms it through its device.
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

LONGLONG NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LONGLONG(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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
  ULONG base_ = 0;
};

TEST_F(LeaseWatchdogTest, FencesOncePerArmingWhenTheTimePasses) {
  auto armed = std::chrono::steady_clock::now();
  ArmLeaseWatchdog(NowMs() + 200);
  EXPECT_TRUE(ClusterLeaseHeld());
  ASSERT_TRUE(WaitFenced(1, 2s));
  auto took = std::chrono::steady_clock::now() - armed;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1000ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(g_fenced, 1) << "once for one arming";
  EXPECT_EQ(LeaseWatchdogState().Fences, base_ + 1);
  EXPECT_EQ(LeaseWatchdogState().Armed, 0u);
  EXPECT_FALSE(ClusterLeaseHeld()) << "not held until the next arming";

  // Renewals that keep coming in time never fence; the last one not followed by another does.
  for (int i = 0; i < 6; ++i) {
    ArmLeaseWatchdog(NowMs() + 150);
    EXPECT_TRUE(ClusterLeaseHeld());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(g_fenced, 1);
  ASSERT_TRUE(WaitFenced(2, 2s));

  // A fence time already past is not held even before the watchdog's thread gets to it, and fences at
  // once; disarming before the time never fences.
  ArmLeaseWatchdog(NowMs() - 1);
  EXPECT_FALSE(ClusterLeaseHeld());
  ASSERT_TRUE(WaitFenced(3, 1s));
  ArmLeaseWatchdog(NowMs() + 100);
  ArmLeaseWatchdog(0);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(g_fenced, 3);
}

TEST_F(LeaseWatchdogTest, UserModeArmsThroughTheDevice) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kLeaseLinkName);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);
  CLUSTER_LEASE_ARM arm{NowMs() + 60000};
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
  CLUSTER_LEASE_ARM off{0};
  EXPECT_EQ(disktest::Control(device, IOCTL_CLUSTER_LEASE_ARM, &off, sizeof off, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(LeaseWatchdogState().Armed, 0u);
  ObDereferenceObject(file);
  EXPECT_EQ(g_fenced, 0);
}

}  // namespace
}  // namespace zhk::kernel
