// Breaking the IRQL and locking rules stops the system with a message that names the fault.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kernel/ex.h"
#include "kernel/ke.h"

namespace {

// Each test hands a rule-breaking body to EXPECT_DEATH, which runs it in a child process and
// passes only if that process dies with the expected message on stderr. Most rules are rows of one
// table run by a single loop; the two work item rules have their own tests because they need
// worker threads started in the child. The bodies leave locks held and the IRQL raised, which is
// harmless only because that process ends.
class KeBugCheckTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for each child instead of continuing from a
  // bare fork, so threads or locks of the parent can't upset it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The lowering is reached only if the body returns. A missing check then ends the body normally,
// and EXPECT_DEATH reports that nothing died.
void AtDispatch(const std::function<void()>& body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  body();
  KeLowerIrql(old);
}

struct DeathCase {
  const char* name;
  std::function<void()> body;
  // A regular expression searched for in the child's stderr, so a fragment of the full message is
  // enough.
  const char* message;
};

TEST_F(KeBugCheckTest, RuleBreakersStopTheSystem) {
  const DeathCase cases[] = {
      {"wait at dispatch level",
       [] {
         AtDispatch([] {
           KEVENT ev;
           KeInitializeEvent(&ev, NotificationEvent, FALSE);
           // The null timeout makes this a wait that may block. A zero timeout only polls and is
           // allowed at DISPATCH_LEVEL.
           KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
         });
       },
       "STOP: KeWaitForSingleObject at IRQL 2"},
      {"delay at dispatch level",
       [] {
         AtDispatch([] {
           LARGE_INTEGER t;
           // Negative is relative to now: one unit of 100 ns, short but not zero.
           t.QuadPart = -1;
           KeDelayExecutionThread(KernelMode, FALSE, &t);
         });
       },
       "KeDelayExecutionThread called at IRQL 2"},
      {"recursive spin lock",
       [] {
         KSPIN_LOCK lock;
         KIRQL old;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLock(&lock, &old);
         // The first acquire already raised the IRQL to DISPATCH_LEVEL, so this form is called at
         // a proper level and only the recursion is at fault.
         KeAcquireSpinLockAtDpcLevel(&lock);
       },
       "recursive spin lock acquire"},
      {"release of a spin lock not held",
       [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // Raised first, so that the missing ownership is the only rule broken.
         AtDispatch([&] { KeReleaseSpinLockFromDpcLevel(&lock); });
       },
       "does not hold it"},
      {"spin lock above dispatch level",
       [] {
         KSPIN_LOCK lock;
         KIRQL old, ignored;
         KeInitializeSpinLock(&lock);
         KeRaiseIrql(HIGH_LEVEL, &old);
         KeAcquireSpinLock(&lock, &ignored);
       },
       "KeAcquireSpinLock called at IRQL 31"},
      {"fast mutex at dispatch level",
       [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         AtDispatch([&] { ExAcquireFastMutex(&m); });
       },
       "ExAcquireFastMutex called at IRQL 2"},
      {"recursive fast mutex",
       [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         ExAcquireFastMutex(&m);
         ExAcquireFastMutex(&m);
       },
       "recursive fast mutex acquire"},
      {"nonpaged pool above dispatch level",
       [] {
         KIRQL old;
         // DISPATCH_LEVEL would not do here: nonpaged pool may be allocated there, while paged
         // pool, in the next case, may not.
         KeRaiseIrql(HIGH_LEVEL, &old);
         ExAllocatePoolWithTag(NonPagedPool, 16, MakeTag('T', 's', 't', 'D'));
       },
       "ExAllocatePoolWithTag called at IRQL 31"},
      {"paged pool at dispatch level",
       [] { AtDispatch([] { ExAllocatePoolWithTag(PagedPool, 16, MakeTag('T', 's', 't', 'D')); }); },
       "paged pool called at IRQL 2"},
      {"free with another tag",
       [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag('T', 's', 't', 'A')),
                              MakeTag('T', 's', 't', 'B')); },
       "has tag 'TstA', freed as 'TstB'"},
      {"lowering the IRQL upwards",
       [] { KeLowerIrql(DISPATCH_LEVEL); },
       "KeLowerIrql to 2 from the lower IRQL 0"},
      {"wait on an uninitialised event",
       [] {
         // Zeroed so that the check meets known contents and not whatever the stack held.
         KEVENT ev{};
         KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
       },
       "never initialised"},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.body(), c.message);
  }
}

TEST_F(KeBugCheckTest, WorkItemThatReturnsAtRaisedIrql) {
  // The stop comes from a worker thread after the routine returns, so the body sleeps to keep the
  // child alive until then. Without a stop it would return after 30 seconds and fail the test.
  EXPECT_DEATH(
      {
        zhk::kernel::ExStartup();
        static WORK_QUEUE_ITEM item;
        ExInitializeWorkItem(
            &item,
            [](PVOID) {
              KIRQL old;
              KeRaiseIrql(DISPATCH_LEVEL, &old);
            },
            nullptr);
        ExQueueWorkItem(&item, DelayedWorkQueue);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "work item routine .* returned at IRQL 2");
}

TEST_F(KeBugCheckTest, WorkItemQueuedTwice) {
  // With a single hypercritical thread, the blocker, queued first, occupies it by waiting on an
  // event nobody sets. The item therefore stays in the queue, and its second queueing breaks the
  // rule every time instead of racing with a worker.
  EXPECT_DEATH(
      {
        zhk::kernel::ExOptions options;
        options.hypercritical_threads = 1;
        zhk::kernel::ExStartup(options);
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        static WORK_QUEUE_ITEM blocker;
        static WORK_QUEUE_ITEM item;
        ExInitializeWorkItem(
            &blocker, [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
            nullptr);
        ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
        ExQueueWorkItem(&blocker, HyperCriticalWorkQueue);
        ExQueueWorkItem(&item, HyperCriticalWorkQueue);
        ExQueueWorkItem(&item, HyperCriticalWorkQueue);
      },
      "already queued");
}

}  // namespace
