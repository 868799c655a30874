// IRQL, spin locks, events, semaphores, timed waits and fast mutexes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kernel/ke.h"
#include "kernel/tests/ke_test_util.h"

using namespace zhk::kernel::testing;

namespace {

TEST(KeSpinLock, ExcludesOtherThreadsAndRestoresIrql) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately not atomic: the lock must make it exact
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++counter;
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST(KeSpinLock, DpcLevelFormsKeepTheIrql) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old;
  KeAcquireSpinLock(&a, &old);
  KeAcquireSpinLockAtDpcLevel(&b);  // a second, different lock is fine
  EXPECT_FALSE(KeTestSpinLock(&b));
  KeReleaseSpinLockFromDpcLevel(&b);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&a, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&a, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KeIrql, RaiseAndLowerNest) {
  KIRQL a, b;
  KeRaiseIrql(APC_LEVEL, &a);
  KeRaiseIrql(DISPATCH_LEVEL, &b);
  EXPECT_EQ(a, PASSIVE_LEVEL);
  EXPECT_EQ(b, APC_LEVEL);
  KeLowerIrql(b);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  KeLowerIrql(a);
  // Another thread's IRQL is its own.
  KeRaiseIrql(DISPATCH_LEVEL, &a);
  std::thread([] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }).join();
  KeLowerIrql(a);
}

TEST(KeEvent, NotificationReleasesEveryWaiterAndStaysSet) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  std::vector<std::future<NTSTATUS>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] {
      return KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    }));
  WaitForWaiters(&ev, 3);
  EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 0);
  for (auto& w : waiters) EXPECT_EQ(w.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&ev), 1);
  EXPECT_EQ(KeSetEvent(&ev, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&ev), 1);
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

TEST(KeEvent, SynchronizationReleasesOneWaiterPerSet) {
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
      ++released;
    });
  WaitForWaiters(&ev, 2);
  KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
  ASSERT_TRUE(Eventually([&] { return released == 1; }));
  EXPECT_EQ(KeReadStateEvent(&ev), 0);  // consumed by the released waiter
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released, 1);
  KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

TEST(KeEvent, SetFollowedAtOnceByResetStillReleasesTheWaiter) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    KEVENT ev;
    KeInitializeEvent(&ev, type, FALSE);
    auto waiter = std::async(std::launch::async, [&] {
      return KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    });
    WaitForWaiters(&ev, 1);
    KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&ev);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "type " << type;
    EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
  }
}

TEST(KeWait, ZeroTimeoutPollsAndIsAllowedAtDispatchLevel) {
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  LARGE_INTEGER zero{};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeLowerIrql(old);
}

// A timed wait on the manual clock ends when the clock passes the deadline, and not before.
TEST(KeWait, TimeoutsFollowTheManualClock) {
  ManualClockScope clock;
  struct Case {
    const char* name;
    bool absolute;
  } cases[] = {{"relative", false}, {"absolute", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = c.absolute ? zhk::GetClock().SystemTime() + 5 * kSec : -5 * kSec;
    auto waiter = std::async(std::launch::async, [&] {
      return KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &timeout);
    });
    WaitForWaiters(&ev, 1);
    clock.Advance(4 * kSec);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    clock.Advance(kSec);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), STATUS_TIMEOUT);
    EXPECT_EQ(WaitersOn(&ev), 0);
  }
  // Signalled before the deadline: success, and the clock never moved.
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  LARGE_INTEGER timeout = Relative(kSec);
  auto waiter = std::async(std::launch::async, [&] {
    return KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &timeout);
  });
  WaitForWaiters(&ev, 1);
  KeSetEvent(&ev, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
}

TEST(KeWait, DelayExecutionFollowsTheManualClock) {
  ManualClockScope clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    LARGE_INTEGER interval = Relative(2 * kSec);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  clock.Advance(2 * kSec);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  sleeper.join();
}

TEST(KeWait, MultipleObjectsAnyAndAll) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  PVOID objects[] = {&a, &b};
  LARGE_INTEGER zero{};

  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_0 + 1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);

  // WaitAll ends only once both are signalled at the same time, and consumes the synchronisation one.
  auto all = std::async(std::launch::async, [&] {
    return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  WaitForWaiters(&a, 1);
  KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(all.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(all.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&a), 1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST(KeSemaphore, CountsGrants) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 2, 3);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  auto waiter = std::async(std::launch::async, [&] {
    return KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr);
  });
  WaitForWaiters(&sem, 1);
  EXPECT_EQ(KeReleaseSemaphore(&sem, SEMAPHORE_INCREMENT, 2, FALSE), 0);
  EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

// Waits spin briefly before they sleep: hand-offs that land while the waiter spins, and ones
// that land after it fell asleep, must each end exactly one wait.
TEST(KeWait, PingPongLosesNoSignal) {
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  constexpr int kRounds = 3000;
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    if (i % 70 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    ASSERT_EQ(KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  }
  other.get();
  EXPECT_EQ(KeReadStateEvent(&ping), 0);
  EXPECT_EQ(KeReadStateEvent(&pong), 0);
}

// A request's event lives only until its waiter returns: each round's event is freed as soon as
// the wait ends, while the setter may still be in KeSetEvent (set before the wait, during it, or
// after the waiter went to sleep). The setter must never touch the event once the waiter can see it
// set; AddressSanitizer reports it if it does.
TEST(KeEvent, SetterNeverTouchesAnEventItsWaiterHasDropped) {
  constexpr int kRounds = 20000;
  std::atomic<KEVENT*> handed{nullptr};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) {
      KEVENT* event;
      while ((event = handed.exchange(nullptr)) == nullptr) {
        if (done.load()) return;
      }
      if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto* event = new KEVENT;
    KeInitializeEvent(event, NotificationEvent, FALSE);
    handed.store(event);
    if (i % 3 == 0) std::this_thread::yield();
    ASSERT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    delete event;
  }
  done.store(true);
  setter.join();
}

TEST(KeSemaphore, PoolOfWaitersTakesEveryUnitOnce) {
  KSEMAPHORE sem;
  // The limit is above every unit this test releases: on a loaded machine the waiters may fall
  // far behind the releasing thread, and that is no fault of the semaphore's.
  KeInitializeSemaphore(&sem, 0, 1 << 20);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr);
        if (stop.load()) return;
        taken.fetch_add(1);
      }
    });
  }
  int released = 0;
  for (int i = 0; i < 2000; ++i) {
    LONG n = i % 7 == 0 ? 3 : 1;  // some releases grant several waiters at once
    KeReleaseSemaphore(&sem, SEMAPHORE_INCREMENT, n, FALSE);
    released += n;
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_TRUE(Eventually([&] { return taken.load() == released; }));
  EXPECT_TRUE(Eventually([&] { return WaitersOn(&sem) == 4; }));
  EXPECT_EQ(taken.load(), released);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  stop.store(true);
  KeReleaseSemaphore(&sem, SEMAPHORE_INCREMENT, 4, FALSE);
  for (auto& t : pool) t.join();
}

TEST(KeFastMutex, ExcludesAndRunsAtApcLevel) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ExAcquireFastMutex(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
        ++counter;
        ExReleaseFastMutex(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);

  ExAcquireFastMutex(&mutex);
  std::thread([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); }).join();
  ExReleaseFastMutex(&mutex);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  ExReleaseFastMutex(&mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KeTime, ReadsTheInstalledClock) {
  ManualClockScope clock;
  LARGE_INTEGER before, after, frequency;
  KeQuerySystemTime(&before);
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  clock.Advance(3 * kSec);
  KeQuerySystemTime(&after);
  EXPECT_EQ(after.QuadPart - before.QuadPart, 3 * kSec);
  EXPECT_EQ(frequency.QuadPart, 10000000);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter.QuadPart, 3 * kSec);
  EXPECT_GE(KeNumberProcessors, 2);
}

// A thread kept on one host processor hears that processor's number, folded into
// 0 .. KeNumberProcessors - 1.
TEST(KeProcessor, NumbersTheHostProcessorTheThreadRunsOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int checked = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    ULONG number = ~0u;
    bool pinned = false;
    std::thread([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
      if (pinned) number = KeGetCurrentProcessorNumber();
    }).join();
    if (!pinned) continue;
    EXPECT_EQ(number, ULONG(cpu) % ULONG(KeNumberProcessors)) << "processor " << cpu;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// With the real clock the performance counter keeps pace with the monotonic clock, in the same units
// and from about the same origin, and never runs backwards on any processor.
TEST(KeTime, ThePerformanceCounterKeepsPaceWithTheRealClock) {
  ASSERT_TRUE(zhk::UsingRealClock());
  const zhk::RealClock real;
  // Each counter reading between two clock readings, so that a thread preempted in between does
  // not count against the counter.
  const std::int64_t before0 = real.Monotonic();
  const LONGLONG counter0 = KeQueryPerformanceCounter(nullptr).QuadPart;
  const std::int64_t after0 = real.Monotonic();
  EXPECT_GE(counter0, before0 - 10 * kMs) << "another origin";
  EXPECT_LE(counter0, after0 + 10 * kMs) << "another origin";
  std::vector<std::thread> readers;
  std::atomic<bool> backwards{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      LONGLONG last = KeQueryPerformanceCounter(nullptr).QuadPart;
      for (int i = 0; i < 20000; ++i) {
        const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
        if (now < last) backwards = true;
        last = now;
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(backwards);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t before1 = real.Monotonic();
  const LONGLONG counted = KeQueryPerformanceCounter(nullptr).QuadPart - counter0;
  const std::int64_t after1 = real.Monotonic();
  // Within 2 % of the time that passed between the readings.
  EXPECT_GE(counted, (before1 - after0) * 49 / 50);
  EXPECT_LE(counted, (after1 - before0) * 51 / 50);
}

}  // namespace
