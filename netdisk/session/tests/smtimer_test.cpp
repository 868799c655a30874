// The timer service on the controllable clock: arming and stopping from each state, and the
// callback's single run under its owner's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/tests/ke_test_util.h"
#include "session/smtimer.h"

namespace {

using zhk::kernel::testing::Eventually;
using zhk::kernel::testing::kSec;
using zhk::kernel::testing::ManualClockScope;

struct Owner {
  SM_LOCK lock;
  SM_TIMER_REQUEST request;
  std::atomic<int> runs{0};
  std::atomic<bool> held_lock{false};
  std::atomic<int> irql{-1};
  std::atomic<PVOID> argument{nullptr};
};

void Callback(PVOID context, PVOID argument) {
  auto* o = static_cast<Owner*>(context);
  o->held_lock = !KeTestSpinLock(&o->lock.Lock);
  o->irql = KeGetCurrentIrql();
  o->argument = argument;
  ++o->runs;
}

class SmTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup();
    ASSERT_EQ(timerSubsysInit(&service_), SM_SUCCESS);
    smInitLock(&owner_.lock);
  }
  void TearDown() override {
    timerSubsysUnload(&service_);
    EXPECT_EQ(zhk::kernel::LiveSystemThreads(), 0u);
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  }
  ULONGLONG Now() { return ULONGLONG(clock_.clock().SystemTime()); }
  ULONG State() {
    smAcquire(&owner_.lock);
    ULONG s = owner_.request.State;
    smRelease(&owner_.lock);
    return s;
  }
  void Start(LONGLONG ahead) {
    smAcquire(&owner_.lock);
    timerStart(&owner_.request, Now() + ULONGLONG(ahead));
    smRelease(&owner_.lock);
  }
  void Stop() {
    smAcquire(&owner_.lock);
    timerStop(&owner_.request);
    smRelease(&owner_.lock);
  }
  // Advances the clock and gives the kernel's timer and DPC threads time to act.
  void Advance(LONGLONG units) {
    clock_.Advance(units);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Queues the request while holding the owner's lock, so that the thread cannot set it up before
  // `while_new` has run on the new request.
  template <class F>
  void InitHeld(F while_new) {
    smAcquire(&owner_.lock);
    timerInitRequest(&service_, &owner_.request, &owner_.lock, Callback, &owner_, &owner_);
    EXPECT_EQ(owner_.request.State, SM_TIMER_NEW);
    while_new();
    smRelease(&owner_.lock);
  }

  ManualClockScope clock_;
  std::string baseline_;
  SM_TIMER_SERVICE service_{};
  Owner owner_;
};

TEST_F(SmTimer, ArmedBeforeSetUpRunsOnceAtDueTimeUnderTheOwnersLock) {
  InitHeld([&] {
    timerStart(&owner_.request, Now() + 2 * kSec);
    EXPECT_EQ(owner_.request.State, SM_TIMER_ARM_PENDING);
  });
  ASSERT_TRUE(Eventually([&] { return State() == SM_TIMER_ARMED; }));
  Advance(2 * kSec - 1);
  EXPECT_EQ(owner_.runs, 0);
  clock_.Advance(1);
  ASSERT_TRUE(Eventually([&] { return owner_.runs == 1; }));
  EXPECT_TRUE(owner_.held_lock);
  EXPECT_EQ(owner_.irql, DISPATCH_LEVEL);
  EXPECT_EQ(owner_.argument, &owner_);
  EXPECT_EQ(State(), SM_TIMER_IDLE);
  Advance(10 * kSec);
  EXPECT_EQ(owner_.runs, 1);

  // An idle request is armed at once, and runs again.
  Start(kSec);
  EXPECT_EQ(State(), SM_TIMER_ARMED);
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return owner_.runs == 2; }));
}

TEST_F(SmTimer, StoppedFromEachStateNeverRuns) {
  // Arm requested, then stopped, before set-up: the thread leaves it idle.
  InitHeld([&] {
    timerStart(&owner_.request, Now() + kSec);
    timerStop(&owner_.request);
    EXPECT_EQ(owner_.request.State, SM_TIMER_NEW);
  });
  ASSERT_TRUE(Eventually([&] { return State() == SM_TIMER_IDLE; }));
  Advance(2 * kSec);
  EXPECT_EQ(owner_.runs, 0);

  // Stopping an idle request changes nothing; an armed one is cancelled and idle.
  Stop();
  EXPECT_EQ(State(), SM_TIMER_IDLE);
  Start(kSec);
  Stop();
  EXPECT_EQ(State(), SM_TIMER_IDLE);
  Advance(2 * kSec);
  EXPECT_EQ(owner_.runs, 0);

  // Re-arming an armed request moves its due time.
  Start(kSec);
  Start(3 * kSec);
  Advance(2 * kSec);
  EXPECT_EQ(owner_.runs, 0);
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return owner_.runs == 1; }));

  // An expiry whose DPC finds the request stopped (the owner held its lock across the expiry) does
  // not call back.
  Start(kSec);
  smAcquire(&owner_.lock);
  clock_.Advance(kSec);
  ASSERT_TRUE(Eventually([&] { return KeReadStateTimer(&owner_.request.Timer) != FALSE; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the DPC now waits for the lock
  timerStop(&owner_.request);
  smRelease(&owner_.lock);
  Advance(kSec);
  EXPECT_EQ(owner_.runs, 1);
}

}  // namespace
