// Kernel timers and DPCs: one DPC thread expires the timers on the installed clock and runs the
// queued DPCs at DISPATCH_LEVEL.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "kernel/ke.h"
#include "kernel/ke_internal.h"

namespace {

using zhk::kernel::BugCheck;
using zhk::kernel::internal::ThreadState;

constexpr SHORT kDpcType = 0x13;

struct DpcState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PKTIMER> timers;  // set timers, in no order
  LIST_ENTRY dpcs;              // queued DPCs, oldest first
  bool running = false;
  bool stop = false;
  std::thread thread;
};

DpcState& State() {
  static DpcState* state = [] {
    auto* s = new DpcState;  // never destroyed: drivers may touch it at exit
    InitializeListHead(&s->dpcs);
    return s;
  }();
  return *state;
}

// Under the state's mutex.
bool QueueDpcLocked(DpcState& s, PKDPC dpc, PVOID argument1, PVOID argument2) {
  // DpcData doubles as the queued mark, so a DPC sits in the list at most once. Queueing it again
  // before it is unlinked is refused and keeps the first arguments.
  if (dpc->DpcData != nullptr) return false;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->DpcData = &s;
  InsertTailList(&s.dpcs, &dpc->DpcListEntry);
  s.changed.notify_all();
  return true;
}

// Under the state's mutex: takes the timer out of the set list; answers whether it was there.
bool RemoveTimerLocked(DpcState& s, PKTIMER timer) {
  auto it = std::find(s.timers.begin(), s.timers.end(), timer);
  if (it == s.timers.end()) return false;
  s.timers.erase(it);
  timer->Header.Inserted = FALSE;
  return true;
}

// Under the state's mutex: expires the timers that are due; answers the monotonic time of the next
// due one (INT64_MAX when none is set).
std::int64_t ExpireDueTimers(DpcState& s) {
  const std::int64_t now = zhk::GetClock().Monotonic();
  std::int64_t next = INT64_MAX;
  // Due timers are gathered first because RemoveTimerLocked erases from s.timers, which would
  // invalidate a loop over it.
  std::vector<PKTIMER> due;
  for (PKTIMER timer : s.timers) {
    if (std::int64_t(timer->DueTime.QuadPart) <= now) {
      due.push_back(timer);
    } else {
      next = std::min<std::int64_t>(next, timer->DueTime.QuadPart);
    }
  }
  for (PKTIMER timer : due) {
    // Saved before the period moves DueTime, since the DPC gets the due time of this expiry in two
    // halves: 0x100000005 arrives as 5 and 1.
    const ULARGE_INTEGER when = timer->DueTime;
    if (timer->Period > 0) {
      // Period is in milliseconds and DueTime in 100 ns units, so 50 adds 500,000. Stepping from
      // the old due time, not from now, keeps the rhythm; a timer several periods late expires
      // once per pass until it has caught up.
      timer->DueTime.QuadPart += ULONGLONG(timer->Period) * 10000;
      next = std::min<std::int64_t>(next, timer->DueTime.QuadPart);
    } else {
      RemoveTimerLocked(s, timer);
    }
    zhk::kernel::internal::SetSignalState(&timer->Header, true);
    // If the DPC is still queued from an earlier expiry, the two merge into one run with the
    // earlier arguments.
    if (timer->Dpc) {
      QueueDpcLocked(s, timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(when.u.LowPart)),
                     reinterpret_cast<PVOID>(ULONG_PTR(when.u.HighPart)));
    }
  }
  return next;
}

// Each pass expires the due timers and then runs at most one DPC, so a long queue does not hold up
// timers. The mutex is released only around the routine and while waiting. A stop ends the loop
// even with DPCs queued; DpcThreadStop drops those.
void DpcMain() {
  ThreadState state;
  state.kernel_thread = true;
  zhk::kernel::internal::SetSelf(&state);
  DpcState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stop) {
    const std::int64_t next = ExpireDueTimers(s);
    if (!IsListEmpty(&s.dpcs)) {
      auto* dpc = CONTAINING_RECORD(RemoveHeadList(&s.dpcs), KDPC, DpcListEntry);
      // Cleared before the routine runs so that the DPC can be queued again; from here on
      // KeRemoveQueueDpc answers FALSE.
      dpc->DpcData = nullptr;
      // Copied under the mutex: once it is released, a new KeInsertQueueDpc may overwrite the
      // arguments.
      PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
      PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
      lock.unlock();
      state.irql = DISPATCH_LEVEL;
      routine(dpc, context, a1, a2);  // may free or queue the DPC again
      // The next DPC runs on this same thread state, so a routine must return at the IRQL it was
      // entered with and with no spin lock held.
      if (state.irql != DISPATCH_LEVEL || state.spin_locks_held != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "DPC routine %p returned at IRQL %u holding %u spin locks",
                      reinterpret_cast<void*>(routine), unsigned(state.irql), state.spin_locks_held);
        BugCheck(text);
      }
      state.irql = PASSIVE_LEVEL;
      lock.lock();
      continue;
    }
    // With no timer set there is no time to wait for; a queued DPC, a newly set timer and a stop
    // each notify `changed`.
    if (next == INT64_MAX) {
      s.changed.wait(lock);
      continue;
    }
    // A controllable clock moves without notice: look at it often. The real clock is looked at
    // again at least every 50 ms in case a test installs another one meanwhile.
    const std::int64_t left = next - zhk::GetClock().Monotonic();
    // `left` is in 100 ns units, so a tenth of it is microseconds: 20,000 waits 2,000 us, a full
    // second is cut to 50,000 us, and an overdue timer waits 1 us.
    const auto slice = zhk::UsingRealClock()
                           ? std::chrono::microseconds(std::clamp<std::int64_t>(left / 10, 1, 50000))
                           : std::chrono::microseconds(500);
    s.changed.wait_for(lock, slice);
  }
  zhk::kernel::internal::SetSelf(nullptr);
}

// Guards the calls that hand work to the DPC thread; KeCancelTimer and KeRemoveQueueDpc use
// State() directly and so also work while no kernel is running.
DpcState& Running(const char* what) {
  DpcState& s = State();
  if (!s.running) {
    char text[128];
    std::snprintf(text, sizeof text, "%s while no kernel is running", what);
    BugCheck(text);
  }
  return s;
}

}  // namespace

namespace zhk::kernel::internal {

void DpcThreadStart() {
  DpcState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.timers.clear();
  InitializeListHead(&s.dpcs);
  // Left true by an earlier DpcThreadStop; unless it is reset before the thread starts, DpcMain
  // would return at once.
  s.stop = false;
  s.running = true;
  s.thread = std::thread(DpcMain);
}

void DpcThreadStop() {
  DpcState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) return;
    s.stop = true;
    s.changed.notify_all();
  }
  // Joined without the mutex, which DpcMain needs to see `stop`. A DPC routine must not get here,
  // as the thread would join itself.
  s.thread.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The marks are cleared along with the lists: a DPC whose DpcData stayed set would be refused by
  // QueueDpcLocked in the next kernel.
  for (PKTIMER timer : s.timers) timer->Header.Inserted = FALSE;
  s.timers.clear();
  while (!IsListEmpty(&s.dpcs)) CONTAINING_RECORD(RemoveHeadList(&s.dpcs), KDPC, DpcListEntry)->DpcData = nullptr;
  s.running = false;
}

}  // namespace zhk::kernel::internal

// The DPC must not be queued, because the reset wipes the links and the queued mark while the list
// still points to it.
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferred_context) {
  if (routine == nullptr) BugCheck("KeInitializeDpc without a routine");
  *dpc = KDPC{};
  dpc->Type = kDpcType;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = deferred_context;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2) {
  if (dpc->Type != kDpcType) BugCheck("KeInsertQueueDpc of a DPC that was never initialised");
  DpcState& s = Running("KeInsertQueueDpc");
  std::lock_guard<std::mutex> lock(s.mutex);
  return QueueDpcLocked(s, dpc, system_argument1, system_argument2);
}

// Answers TRUE only for a DPC still waiting in the list; a routine that has already begun is not
// waited for.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  DpcState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->DpcData = nullptr;
  return TRUE;
}

void KeInitializeTimer(PKTIMER timer) {
  *timer = KTIMER{};
  timer->Header.Type = TimerNotificationObject;
  timer->Header.SignalState = 0;
  InitializeListHead(&timer->Header.WaitListHead);
  InitializeListHead(&timer->TimerListEntry);
}

// The set list keeps the bare pointer, so the timer must stay valid until it is cancelled or,
// without a period, has expired.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period, PKDPC dpc) {
  zhk::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer");
  if (timer->Header.Type != TimerNotificationObject) BugCheck("KeSetTimer of a timer that was never initialised");
  if (period < 0) BugCheck("KeSetTimerEx with a negative period");
  DpcState& s = Running("KeSetTimer");
  std::lock_guard<std::mutex> lock(s.mutex);
  // Taking it out first keeps a timer in the list at most once when it is set again. A DPC queued
  // by its previous expiry stays queued.
  const BOOLEAN was_set = RemoveTimerLocked(s, timer);
  zhk::kernel::internal::SetSignalState(&timer->Header, false);
  const auto clock = zhk::GetClock();
  const std::int64_t now = clock.Monotonic();
  // A negative time is relative: -50,000 at now = 1,000,000 gives 1,050,000, 5 ms ahead. Zero or
  // more is a system time, converted to monotonic time once, here.
  const std::int64_t due = due_time.QuadPart < 0 ? now - due_time.QuadPart
                                                 : now + (due_time.QuadPart - clock.SystemTime());
  // An absolute time long past can come out negative, which would turn into a huge unsigned value;
  // 0 makes it due at once.
  timer->DueTime.QuadPart = ULONGLONG(std::max<std::int64_t>(due, 0));
  timer->Period = period;
  timer->Dpc = dpc;
  timer->Header.Inserted = TRUE;
  s.timers.push_back(timer);
  s.changed.notify_all();
  return was_set;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc) {
  return KeSetTimerEx(timer, due_time, 0, dpc);
}

// Stops future expiries only: a DPC already queued still runs and the signal stays as it is.
// Answers FALSE for a one-shot timer that has expired, TRUE for a periodic one still set.
BOOLEAN KeCancelTimer(PKTIMER timer) {
  zhk::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  DpcState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return RemoveTimerLocked(s, timer);
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  // The signal belongs to the dispatcher lock, not to the mutex that guards the timer list.
  std::lock_guard<std::mutex> lock(zhk::kernel::internal::DispatcherLock());
  return timer->Header.SignalState > 0;
}
