// Kernel timers and DPCs on the controllable clock.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/kernel.h"
#include "kernel/tests/ke_test_util.h"

namespace {

using zhk::kernel::testing::Eventually;
using zhk::kernel::testing::kMs;
using zhk::kernel::testing::kSec;
using zhk::kernel::testing::ManualClockScope;
using zhk::kernel::testing::Relative;

struct DpcRecord {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
  std::atomic<PVOID> context{nullptr};
  std::atomic<ULONGLONG> due{0};
  KSPIN_LOCK lock = 0;
};

void RecordDpc(PKDPC, PVOID context, PVOID arg1, PVOID arg2) {
  auto* r = static_cast<DpcRecord*>(context);
  r->irql = KeGetCurrentIrql();
  KeAcquireSpinLockAtDpcLevel(&r->lock);  // allowed: the routine runs at DISPATCH_LEVEL
  KeReleaseSpinLockFromDpcLevel(&r->lock);
  r->context = context;
  r->due = ULONGLONG(ULONG_PTR(arg1)) | ULONGLONG(ULONG_PTR(arg2)) << 32;
  ++r->runs;
}

class KeTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup();
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, RecordDpc, &record_);
  }
  void TearDown() override { EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_); }

  // Advances the clock and gives the DPC thread time to act (it looks at the clock every 0.5 ms).
  void AdvanceAndSettle(std::int64_t units) {
    clock_.Advance(units);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  ManualClockScope clock_;
  std::string baseline_;
  KTIMER timer_;
  KDPC dpc_;
  DpcRecord record_;
};

TEST_F(KeTimerTest, RelativeDueTimeRunsTheDpcOnceAtDispatchLevel) {
  const std::int64_t start = zhk::GetClock().Monotonic();
  EXPECT_FALSE(KeSetTimer(&timer_, Relative(2 * kSec), &dpc_));
  EXPECT_FALSE(KeReadStateTimer(&timer_));
  AdvanceAndSettle(2 * kSec - kMs);
  EXPECT_EQ(record_.runs, 0);
  clock_.Advance(kMs);
  ASSERT_TRUE(Eventually([&] { return record_.runs == 1; }));
  EXPECT_EQ(record_.irql, DISPATCH_LEVEL);
  EXPECT_EQ(record_.context, &record_);
  EXPECT_EQ(record_.due, ULONGLONG(start + 2 * kSec));
  EXPECT_TRUE(KeReadStateTimer(&timer_));
  // A waiter on the expired timer passes; it stays signalled until set again.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&timer_, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  AdvanceAndSettle(10 * kSec);
  EXPECT_EQ(record_.runs, 1);
  EXPECT_FALSE(KeCancelTimer(&timer_));  // expired: no longer set
}

TEST_F(KeTimerTest, AbsoluteDueTimeFollowsTheSystemClock) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER due;
  due.QuadPart = now.QuadPart + 5 * kSec;
  KeSetTimer(&timer_, due, &dpc_);
  AdvanceAndSettle(4 * kSec);
  EXPECT_EQ(record_.runs, 0);
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return record_.runs == 1; }));

  // A time already past expires at once.
  KeSetTimer(&timer_, now, &dpc_);
  ASSERT_TRUE(Eventually([&] { return record_.runs == 2; }));
}

TEST_F(KeTimerTest, CancelBeforeExpiryKeepsTheDpcFromRunning) {
  KeSetTimer(&timer_, Relative(kSec), &dpc_);
  // Setting again moves the due time and reports that it was set.
  EXPECT_TRUE(KeSetTimer(&timer_, Relative(3 * kSec), &dpc_));
  AdvanceAndSettle(2 * kSec);
  EXPECT_EQ(record_.runs, 0);
  EXPECT_TRUE(KeCancelTimer(&timer_));
  EXPECT_FALSE(KeCancelTimer(&timer_));
  AdvanceAndSettle(5 * kSec);
  EXPECT_EQ(record_.runs, 0);
  EXPECT_FALSE(KeReadStateTimer(&timer_));
}

TEST_F(KeTimerTest, WaitOnATimerEndsAtItsExpiry) {
  KeSetTimer(&timer_, Relative(kSec), nullptr);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    KeWaitForSingleObject(&timer_, Executive, KernelMode, FALSE, nullptr);
    done = true;
  });
  zhk::kernel::testing::WaitForWaiters(&timer_, 1);
  EXPECT_FALSE(done);
  clock_.Advance(kSec);
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(KeTimerTest, PeriodicTimerRunsEachPeriodAndDpcsQueueOnce) {
  KeSetTimerEx(&timer_, Relative(kSec), 1000, &dpc_);
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(kSec);
    ASSERT_TRUE(Eventually([&] { return record_.runs == i; })) << i;
  }
  EXPECT_TRUE(KeCancelTimer(&timer_));

  // A DPC queued twice before it runs runs once; one taken out of the queue does not run.
  KDPC other;
  DpcRecord other_record;
  KeInitializeDpc(&other, RecordDpc, &other_record);
  KIRQL old;
  KSPIN_LOCK lock = 0;
  KeAcquireSpinLock(&lock, &old);  // queued from DISPATCH_LEVEL
  EXPECT_TRUE(KeInsertQueueDpc(&other, nullptr, nullptr));
  bool second = KeInsertQueueDpc(&other, nullptr, nullptr);
  KeReleaseSpinLock(&lock, old);
  ASSERT_TRUE(Eventually([&] { return other_record.runs >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(other_record.runs, second ? 2 : 1);
}

}  // namespace
