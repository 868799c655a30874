// Work queues, the tick, system threads and their shutdown, handles and interlocked helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/ex.h"
#include "kernel/handles.h"
#include "kernel/ke.h"
#include "kernel/tests/ke_test_util.h"

using namespace zhk::kernel;
using namespace zhk::kernel::testing;

namespace {

// Each test calls Start itself, so it can pick options or install the manual clock first. TearDown
// shuts down whatever still runs, also after a failed ASSERT has left the test body early. A test
// that calls ExShutdown on its own must clear started_, or TearDown would shut down a second time.
class ExecutiveTest : public ::testing::Test {
 protected:
  void Start(ExOptions options = {}) {
    ExStartup(options);
    started_ = true;
  }
  // A manual clock that stays installed until the executive has shut down.
  ManualClockScope& UseManualClock() {
    clock_ = std::make_unique<ManualClockScope>();
    return *clock_;
  }
  void TearDown() override {
    // The shutdown comes before the clock is removed, so that threads still sleeping on simulated
    // time are ended while their clock is in place.
    if (started_) ExShutdown();
    clock_.reset();
    EXPECT_FALSE(ExRunning());
    EXPECT_EQ(LiveSystemThreads(), 0u);
  }
  bool started_ = false;
  std::unique_ptr<ManualClockScope> clock_;
};

// The tests that install the manual clock do not wait with this guard: simulated time moves only
// when a test advances it, so it would never run out.
LARGE_INTEGER FiveSeconds() { return Relative(5 * kSec); }  // real time; used as a hang guard

// ---- Work queues ----

struct Probe {
  WORK_QUEUE_ITEM item;
  KEVENT done;
  PKTHREAD ran_on = nullptr;
  // Starts as a value other than PASSIVE_LEVEL, so a routine that never recorded its level cannot
  // pass the check.
  KIRQL irql = 0xFF;
  bool on_kernel_thread = false;
};

void ProbeRoutine(PVOID p) {
  auto* probe = static_cast<Probe*>(p);
  probe->ran_on = KeGetCurrentThread();
  probe->irql = KeGetCurrentIrql();
  probe->on_kernel_thread = IsKernelThread();
  // Signalled last: the waiter reads the fields as soon as it wakes, and its Probe is a local that
  // soon goes out of scope.
  KeSetEvent(&probe->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(ExecutiveTest, WorkItemRunsOnAWorkerAtPassiveLevelNeverInTheQueuingCall) {
  Start();
  for (WORK_QUEUE_TYPE type : {CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue}) {
    Probe probe;
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&probe.item, ProbeRoutine, &probe);
    // Queued under a spin lock, as drivers do from completion routines.
    KSPIN_LOCK lock;
    KIRQL old;
    KeInitializeSpinLock(&lock);
    // Holding the lock raises this thread to DISPATCH_LEVEL. An item run inside the queuing call
    // would therefore record both this thread and the wrong level.
    KeAcquireSpinLock(&lock, &old);
    ExQueueWorkItem(&probe.item, type);
    KeReleaseSpinLock(&lock, old);
    LARGE_INTEGER guard = FiveSeconds();
    ASSERT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
    EXPECT_NE(probe.ran_on, KeGetCurrentThread()) << "queue " << type;
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(probe.on_kernel_thread);
  }
}

// An item that queues another item returns before the second one runs when they share the only
// thread of their queue; the second sees the first's whole run.
TEST_F(ExecutiveTest, ItemQueuedFromAWorkerRunsAfterItsQueuerReturns) {
  ExOptions options;
  // With a second thread in this queue, the second item could start before the first has set its
  // flag, and the check would fail by chance.
  options.hypercritical_threads = 1;
  Start(options);
  struct Chain {
    WORK_QUEUE_ITEM first, second;
    std::atomic<bool> first_returned{false};
    std::atomic<bool> second_saw_first_return{false};
    KEVENT done;
  } chain;
  KeInitializeEvent(&chain.done, NotificationEvent, FALSE);
  ExInitializeWorkItem(
      &chain.second,
      [](PVOID p) {
        auto* c = static_cast<Chain*>(p);
        c->second_saw_first_return = c->first_returned.load();
        KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
      },
      &chain);
  ExInitializeWorkItem(
      &chain.first,
      [](PVOID p) {
        auto* c = static_cast<Chain*>(p);
        ExQueueWorkItem(&c->second, HyperCriticalWorkQueue);
        // Set only after the queue call is back: if ExQueueWorkItem ran the second item inline,
        // that item would still read false here.
        c->first_returned = true;
      },
      &chain);
  ExQueueWorkItem(&chain.first, HyperCriticalWorkQueue);
  LARGE_INTEGER guard = FiveSeconds();
  ASSERT_EQ(KeWaitForSingleObject(&chain.done, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
  EXPECT_TRUE(chain.second_saw_first_return);
}

// Four critical items that each wait for all four to have started: they complete only when the
// critical queue runs at least four items at once.
TEST_F(ExecutiveTest, FourCriticalItemsThatWaitForEachOtherComplete) {
  ExOptions options;
  options.critical_threads = 1;  // the queue keeps at least four anyway
  Start(options);
  struct Barrier {
    WORK_QUEUE_ITEM items[4];
    LONG arrived = 0;
    LONG finished = 0;
    KEVENT all_arrived;
    KEVENT all_finished;
  } barrier;
  // A notification event stays signalled, so one KeSetEvent lets all four items through, including
  // one that begins its wait late.
  KeInitializeEvent(&barrier.all_arrived, NotificationEvent, FALSE);
  KeInitializeEvent(&barrier.all_finished, NotificationEvent, FALSE);
  for (auto& item : barrier.items) {
    ExInitializeWorkItem(
        &item,
        [](PVOID p) {
          auto* b = static_cast<Barrier*>(p);
          // InterlockedIncrement returns the new value, so exactly one item sees 4 and sets the
          // event. With only three threads, arrived would stop at 3 until the waiting items gave
          // up after five seconds; those return uncounted, so finished could never reach 4.
          if (InterlockedIncrement(&b->arrived) == 4) KeSetEvent(&b->all_arrived, IO_NO_INCREMENT, FALSE);
          LARGE_INTEGER guard = FiveSeconds();
          if (KeWaitForSingleObject(&b->all_arrived, Executive, KernelMode, FALSE, &guard) != STATUS_SUCCESS)
            return;
          if (InterlockedIncrement(&b->finished) == 4) KeSetEvent(&b->all_finished, IO_NO_INCREMENT, FALSE);
        },
        &barrier);
    ExQueueWorkItem(&item, CriticalWorkQueue);
  }
  // Longer than the five seconds the items wait for each other, so items that are stuck give up
  // before the test does.
  LARGE_INTEGER guard = Relative(10 * kSec);
  ASSERT_EQ(KeWaitForSingleObject(&barrier.all_finished, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
  EXPECT_EQ(barrier.finished, 4);
}

// The same, round after round with no pause: the workers that finished the last round are still
// spinning for work when the next round's items arrive, and every item must still find a thread.
TEST_F(ExecutiveTest, RoundsOfItemsThatWaitForEachOtherCompleteBackToBack) {
  Start();
  struct Round {
    WORK_QUEUE_ITEM items[4];
    LONG arrived = 0;
    LONG finished = 0;
    KEVENT all_arrived;
    KEVENT all_finished;
  };
  // Every round's storage outlives the test's rounds: its last item may still be returning.
  std::vector<std::unique_ptr<Round>> rounds;
  for (int r = 0; r < 200; ++r) {
    // Each Round is a heap allocation of its own, so its items and events keep their addresses
    // when the vector grows. The queue and the waiting workers refer to them by address.
    Round& round = *rounds.emplace_back(std::make_unique<Round>());
    KeInitializeEvent(&round.all_arrived, NotificationEvent, FALSE);
    KeInitializeEvent(&round.all_finished, NotificationEvent, FALSE);
    for (auto& item : round.items) {
      ExInitializeWorkItem(
          &item,
          [](PVOID p) {
            auto* b = static_cast<Round*>(p);
            if (InterlockedIncrement(&b->arrived) == 4) KeSetEvent(&b->all_arrived, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER guard = FiveSeconds();
            if (KeWaitForSingleObject(&b->all_arrived, Executive, KernelMode, FALSE, &guard) != STATUS_SUCCESS)
              return;
            if (InterlockedIncrement(&b->finished) == 4) KeSetEvent(&b->all_finished, IO_NO_INCREMENT, FALSE);
          },
          &round);
      ExQueueWorkItem(&item, CriticalWorkQueue);
    }
    LARGE_INTEGER guard = Relative(10 * kSec);
    ASSERT_EQ(KeWaitForSingleObject(&round.all_finished, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS)
        << "round " << r;
  }
}

TEST_F(ExecutiveTest, ShutdownRunsWhatIsStillQueued) {
  Start();
  // Static because the routine is a lambda without captures, as a plain function pointer requires,
  // and so cannot reach a local of the test. It keeps its value between runs in one process, hence
  // the reset.
  static std::atomic<int> ran;
  ran = 0;
  // Sized once up front: growing the vector later would move items that are already queued.
  std::vector<WORK_QUEUE_ITEM> items(20);
  for (auto& item : items) {
    ExInitializeWorkItem(
        &item,
        [](PVOID) {
          // The short sleep makes it likely that items are still waiting in the queue when
          // ExShutdown is called.
          LARGE_INTEGER t = Relative(kMs);
          KeDelayExecutionThread(KernelMode, FALSE, &t);
          ++ran;
        },
        nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
  }
  // Called here and not left to TearDown, because the items are locals that must outlive their run
  // and the count is read right after.
  ExShutdown();
  started_ = false;
  EXPECT_EQ(ran, 20);
}

// ---- Tick ----

struct TickProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> wrong_place{false};
  std::thread::id caller;
};

// wrong_place is only ever set, so one bad call among many stays visible. It is stored before the
// count goes up, so a test that sees the new count sees the verdict as well.
void CountTick(void* p) {
  auto* probe = static_cast<TickProbe*>(p);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL || !IsKernelThread() || std::this_thread::get_id() == probe->caller)
    probe->wrong_place = true;
  ++probe->calls;
}

TEST_F(ExecutiveTest, ManualTickRunsEachRoutineOnceAtDispatchLevelOnAKernelThread) {
  Start();
  TickProbe a, b;
  a.caller = b.caller = std::this_thread::get_id();
  ULONG ida = RegisterTick(CountTick, &a);
  ULONG idb = RegisterTick(CountTick, &b);
  EXPECT_NE(ida, 0u);
  EXPECT_NE(ida, idb);
  ManualTick();
  // Read without any wait: ManualTick must not return before the registered routines have run.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  ManualTick();
  ManualTick();
  EXPECT_EQ(a.calls, 3);
  UnregisterTick(ida);
  ManualTick();
  EXPECT_EQ(a.calls, 3);
  // One tick, then two, then one more after the first routine was unregistered: b reaches 4 while
  // a stays at 3.
  EXPECT_EQ(b.calls, 4);
  EXPECT_FALSE(a.wrong_place);
  EXPECT_FALSE(b.wrong_place);
  UnregisterTick(idb);
}

// IoStopTimer-style callers free the routine's context right after unregistering.
TEST_F(ExecutiveTest, UnregisterTickWaitsForTheRunningRoutine) {
  Start();
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
  } gate;
  ULONG id = RegisterTick(
      [](void* p) {
        auto* g = static_cast<Gate*>(p);
        g->entered = true;
        while (!g->release) KeStallExecutionProcessor(100);  // no waits at DISPATCH_LEVEL
        g->left = true;
      },
      &gate);
  // The tick needs a thread of its own, since ManualTick does not return while the gate holds the
  // routine.
  std::thread ticker([] { ManualTick(); });
  // Unregistering before the routine has been entered would have nothing to wait for and would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] { return gate.entered.load(); }));
  std::atomic<bool> unregistered{false};
  std::thread unregister([&] {
    UnregisterTick(id);
    unregistered = true;
  });
  // Gives a call that fails to wait the time to return. A slow thread start can hide such an error
  // but cannot fail a correct UnregisterTick.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unregistered);
  gate.release = true;
  unregister.join();
  // The routine stores this as its last step, so an UnregisterTick that returned early could find
  // it still false.
  EXPECT_TRUE(gate.left);
  ticker.join();
}

TEST_F(ExecutiveTest, AutoTickFiresOncePerSecondOfTheClock) {
  ManualClockScope& clock = UseManualClock();
  ExOptions options;
  options.auto_tick = true;
  Start(options);
  TickProbe probe;
  RegisterTick(CountTick, &probe);
  clock.Advance(999 * kMs);
  // Ticks run on another thread, so each count is read only once the tick work has settled.
  WaitTickIdle();
  EXPECT_EQ(probe.calls, 0);
  // The 1000th millisecond completes the first second: 999 ms gave no tick, one more gives exactly
  // one.
  clock.Advance(kMs);
  WaitTickIdle();
  EXPECT_EQ(probe.calls, 1);
  clock.Advance(3 * kSec);  // three seconds at once: three ticks
  WaitTickIdle();
  EXPECT_EQ(probe.calls, 4);
  ManualTick();  // a manual tick comes on top
  EXPECT_EQ(probe.calls, 5);
  // The manual tick has not shifted the schedule: the clock goes from 4 s to 5 s and adds a single
  // tick, from 5 calls to 6.
  clock.Advance(kSec);
  WaitTickIdle();
  EXPECT_EQ(probe.calls, 6);
  EXPECT_FALSE(probe.wrong_place);
}

TEST_F(ExecutiveTest, WithoutAutoTickTheClockAloneDoesNotTick) {
  ManualClockScope& clock = UseManualClock();
  Start();
  TickProbe probe;
  RegisterTick(CountTick, &probe);
  clock.Advance(10 * kSec);
  // Real time, to let a wrongly started ticker show itself; with auto tick on, the ten simulated
  // seconds would have brought ten calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(probe.calls, 0);
}

// ---- System threads and shutdown ----

struct Blocked {
  KEVENT never;
  std::atomic<bool> started{false};
  std::atomic<bool> returned_normally{false};
};

void WaitForever(PVOID p) {
  auto* b = static_cast<Blocked*>(p);
  b->started = true;
  KeWaitForSingleObject(&b->never, Executive, KernelMode, FALSE, nullptr);
  // Nothing sets the event, so this line is reached only if shutdown satisfies the wait instead of
  // unwinding the thread's stack.
  b->returned_normally = true;
}

void DelayForever(PVOID p) {
  auto* b = static_cast<Blocked*>(p);
  b->started = true;
  // A delay that merely returned early would lead into the next one, so only unwinding ends this
  // thread.
  for (;;) {
    LARGE_INTEGER t = Relative(3600 * kSec);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }
}

// Loops over an object that is always signalled: never blocks.
void PollForever(PVOID p) {
  auto* b = static_cast<Blocked*>(p);
  b->started = true;
  LARGE_INTEGER zero{};
  // The zero timeout and the signalled event make each wait succeed at once, and a notification
  // event is not reset by it. Shutdown must therefore also take effect in a wait that has no need
  // to block.
  for (;;) KeWaitForSingleObject(&b->never, Executive, KernelMode, FALSE, &zero);
}

TEST_F(ExecutiveTest, ShutdownEndsSystemThreadsBlockedForever) {
  UseManualClock();  // the timed sleeper's clock never moves
  Start();
  Blocked waiting, sleeping, polling;
  KeInitializeEvent(&waiting.never, NotificationEvent, FALSE);
  // Created signalled, unlike the first event, as PollForever needs it.
  KeInitializeEvent(&polling.never, NotificationEvent, TRUE);
  HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&h1, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForever, &waiting),
            STATUS_SUCCESS);
  ASSERT_EQ(PsCreateSystemThread(&h2, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DelayForever, &sleeping),
            STATUS_SUCCESS);
  ASSERT_EQ(PsCreateSystemThread(&h3, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, PollForever, &polling),
            STATUS_SUCCESS);
  // Makes sure that shutdown meets three threads already inside their routines, not ones that have
  // yet to start.
  ASSERT_TRUE(Eventually([&] { return waiting.started && sleeping.started && polling.started; }));
  EXPECT_EQ(LiveSystemThreads(), 3u);

  // A reference besides the handle's own, so the thread object can still be examined after its
  // thread is gone.
  auto thread = ReferenceHandle(h1);
  ASSERT_NE(thread, nullptr);
  EXPECT_STREQ(thread->KindName(), "Thread");
  LARGE_INTEGER zero{};
  // A zero timeout only polls: STATUS_TIMEOUT means the thread has not ended yet.
  EXPECT_EQ(KeWaitForSingleObject(thread->Body(), Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

  ExShutdown();
  started_ = false;
  EXPECT_EQ(LiveSystemThreads(), 0u);
  EXPECT_FALSE(waiting.returned_normally);  // unwound, not woken
  // The thread object is signalled once the thread has ended, and outlives it while referenced.
  EXPECT_EQ(KeWaitForSingleObject(thread->Body(), Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // The handles outlive the shutdown and still have to be closed by their owner.
  EXPECT_EQ(ZwClose(h1), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h2), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h3), STATUS_SUCCESS);
}

TEST_F(ExecutiveTest, ThreadEndsByTerminatingItselfAndCanBeWaitedFor) {
  Start();
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID) {
                  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                  PsTerminateSystemThread(STATUS_SUCCESS);
                },
                nullptr),
            STATUS_SUCCESS);
  auto thread = ReferenceHandle(h);
  ASSERT_NE(thread, nullptr);
  LARGE_INTEGER guard = FiveSeconds();
  // Works whether the thread is still running or has already ended, as its object stays signalled
  // afterwards.
  EXPECT_EQ(KeWaitForSingleObject(thread->Body(), Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// Kernels start and stop many times in one process; each run works like the first.
TEST_F(ExecutiveTest, StartsAgainAfterShutdown) {
  for (int run = 0; run < 3; ++run) {
    Start();
    Probe probe;
    KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&probe.item, ProbeRoutine, &probe);
    ExQueueWorkItem(&probe.item, CriticalWorkQueue);
    LARGE_INTEGER guard = FiveSeconds();
    ASSERT_EQ(KeWaitForSingleObject(&probe.done, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
    TickProbe tick;
    RegisterTick(CountTick, &tick);
    ManualTick();
    EXPECT_EQ(tick.calls, 1);
    ExShutdown();  // clears the registration
    started_ = false;
  }
}

// ---- Handles ----

struct Counted : HandleObject {
  // The counter belongs to the test and must outlive every Counted, whose destructor writes to it.
  explicit Counted(std::atomic<int>* live) : live_(live) { ++*live_; }
  ~Counted() override { --*live_; }
  std::atomic<int>* live_;
};

TEST(KernelHandles, CloseDropsTheTableReferenceAndStaleHandlesAreInvalid) {
  std::atomic<int> live{0};
  // Later counts are compared with this one, so handles already open in the process do not matter.
  ULONG open_before = OpenHandleCount();
  HANDLE a = InsertHandle(std::make_shared<Counted>(&live));
  HANDLE b = InsertHandle(std::make_shared<Counted>(&live));
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(OpenHandleCount(), open_before + 2);
  EXPECT_NE(ReferenceHandleAs<Counted>(a), nullptr);

  auto held = ReferenceHandle(b);
  EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(b), STATUS_SUCCESS);
  // Closing a destroyed its object, as the reference taken above was a temporary; 2 live objects
  // became 1.
  EXPECT_EQ(live, 1);  // b is still referenced here
  held.reset();
  EXPECT_EQ(live, 0);

  EXPECT_EQ(ZwClose(a), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ReferenceHandle(a), nullptr);
  EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
  HANDLE c = InsertHandle(std::make_shared<Counted>(&live));
  EXPECT_NE(c, a);  // values are not reused
  EXPECT_EQ(ZwClose(c), STATUS_SUCCESS);
  EXPECT_EQ(OpenHandleCount(), open_before);
}

// ---- Interlocked helpers ----

TEST(ExInterlocked, CountersAndLists) {
  LONG v = 5;
  // Increment and decrement return the new value, while the exchange forms below return the old
  // one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  // The last argument is the value to compare with: 8 does not match 9, so 1 is not stored.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
  EXPECT_EQ(v, 5);

  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head, e1, e2, e3;
  InitializeListHead(&head);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  // An insert returns the entry that was at that end before, or null when the list was empty. The
  // three inserts leave the order e3, e1, e2, which the removals then confirm.
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &e1, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &e2, &lock), &e1);
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &e3, &lock), &e1);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e3);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e1);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e2);
  EXPECT_TRUE(IsListEmpty(&head));
  // The list calls must bring the caller back to the level it came with.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Many threads at once keep every entry.
  constexpr int kPerThread = 500;
  std::vector<LIST_ENTRY> entries(4 * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread links its own slice, so no entry is inserted twice: thread 2 uses entries 1000
      // to 1499. Only the list head and the links are contended.
      for (int i = 0; i < kPerThread; ++i) ExInterlockedInsertTailList(&head, &entries[t * kPerThread + i], &lock);
    });
  for (auto& t : threads) t.join();
  int n = 0;
  while (ExInterlockedRemoveHeadList(&head, &lock)) ++n;
  // An insert lost to a race would leave fewer than 2000 entries to remove.
  EXPECT_EQ(n, 4 * kPerThread);
}

}  // namespace
