#include "kernel/ke.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/cpu.h"
#include "kernel/ke_internal.h"

namespace zhk::kernel {

[[noreturn]] void BugCheck(const char* what) {
  std::fprintf(stderr, "*** STOP: %s (IRQL %u)\n", what ? what : "bug check",
               unsigned(internal::Self().irql));
  std::fflush(stderr);
  std::abort();
}

void IrqlAboveBugCheck(KIRQL max, const char* what) {
  const KIRQL irql = internal::Self().irql;
  char text[256];
  std::snprintf(text, sizeof text, "%s called at IRQL %u; it needs IRQL %u or lower", what,
                unsigned(irql), unsigned(max));
  BugCheck(text);
}

bool IsKernelThread() { return internal::Self().kernel_thread; }

namespace internal {
namespace {

std::atomic<ULONG_PTR> g_next_thread_number{1};
thread_local ThreadState t_own_state;
std::mutex g_dispatcher;

}  // namespace

__thread ThreadState* t_self __attribute__((tls_model("initial-exec"))) = nullptr;

void InitializeThreadObject(PKTHREAD thread) {
  thread->Header.Type = ThreadObject;
  thread->Header.Size = sizeof(KTHREAD);
  thread->Header.SignalState = 0;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->Priority = 8;
  thread->UniqueThread = g_next_thread_number.fetch_add(1);
}

ThreadState::ThreadState() {
  InitializeThreadObject(&own_thread);
  thread = &own_thread;
}

ThreadState& FirstSelf() {
  t_self = &t_own_state;
  return *t_self;
}

void SetSelf(ThreadState* state) { t_self = state; }

std::mutex& DispatcherLock() { return g_dispatcher; }

}  // namespace internal
}  // namespace zhk::kernel

using zhk::kernel::AssertIrqlAtMost;
using zhk::kernel::BugCheck;
using zhk::kernel::internal::Self;
using zhk::kernel::internal::ThreadState;

// ---- Bug checks ---------------------------------------------------------------------------------

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char text[160];
  std::snprintf(text, sizeof text, "bug check 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", code,
                (unsigned long long)p1, (unsigned long long)p2, (unsigned long long)p3,
                (unsigned long long)p4);
  BugCheck(text);
}

void KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

// Never fewer than two: with one processor drivers may take shortcuts that rely on DISPATCH_LEVEL
// keeping other threads off the processor, which does not hold here, where every kernel thread is
// a host thread.
const CCHAR KeNumberProcessors =
    CCHAR(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2u, 64u));

ULONG KeGetCurrentProcessorNumber() {
  const int cpu = zhk::CurrentCpu();
  if (cpu < 0) return 0;
  // The host's processors are almost always all counted: no division then (drivers ask on every
  // request).
  const ULONG count = ULONG(KeNumberProcessors);
  return ULONG(cpu) < count ? ULONG(cpu) : ULONG(cpu) % count;
}

// ---- IRQL ---------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return Self().irql; }

namespace {

// The failing sides of the IRQL changes, out of their way.
[[noreturn, gnu::cold, gnu::noinline]] void IrqlChangeBugCheck(const char* format, KIRQL new_irql, KIRQL irql) {
  char text[128];
  std::snprintf(text, sizeof text, format, unsigned(new_irql), unsigned(irql));
  BugCheck(text);
}

}  // namespace

void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  ThreadState& self = Self();
  if (new_irql < self.irql) [[unlikely]]
    IrqlChangeBugCheck("KeRaiseIrql to %u from the higher IRQL %u", new_irql, self.irql);
  *old_irql = self.irql;
  self.irql = new_irql;
}

void KeLowerIrql(KIRQL new_irql) {
  ThreadState& self = Self();
  if (new_irql > self.irql) [[unlikely]]
    IrqlChangeBugCheck("KeLowerIrql to %u from the lower IRQL %u", new_irql, self.irql);
  if (new_irql < DISPATCH_LEVEL && self.spin_locks_held != 0) [[unlikely]]
    BugCheck("IRQL lowered below DISPATCH_LEVEL while a spin lock is held");
  self.irql = new_irql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- Spin locks ---------------------------------------------------------------------------------
// The lock word holds the owning thread's state address; 0 is free.

namespace {

ULONG_PTR OwnerWord(ThreadState& self) { return reinterpret_cast<ULONG_PTR>(&self); }

void AcquireLockWord(PKSPIN_LOCK lock, ThreadState& self) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = OwnerWord(self);
  if (word.load(std::memory_order_relaxed) == me)
    BugCheck("recursive spin lock acquire: the thread already holds this spin lock");
  zhk::AcquireSpinWord(word, me);
  ++self.spin_locks_held;
}

void ReleaseLockWord(PKSPIN_LOCK lock, ThreadState& self) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != OwnerWord(self))
    BugCheck("spin lock released by a thread that does not hold it");
  word.store(0, std::memory_order_release);
  --self.spin_locks_held;
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  ThreadState& self = Self();
  KIRQL old = self.irql;
  self.irql = DISPATCH_LEVEL;
  AcquireLockWord(lock, self);
  *old_irql = old;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  ThreadState& self = Self();
  if (self.irql != DISPATCH_LEVEL) BugCheck("KeReleaseSpinLock called at an IRQL other than DISPATCH_LEVEL");
  ReleaseLockWord(lock, self);
  KeLowerIrql(new_irql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = Self();
  if (self.irql < DISPATCH_LEVEL) BugCheck("KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL");
  AssertIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
  AcquireLockWord(lock, self);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = Self();
  if (self.irql != DISPATCH_LEVEL)
    BugCheck("KeReleaseSpinLockFromDpcLevel called at an IRQL other than DISPATCH_LEVEL");
  ReleaseLockWord(lock, self);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) {
  return std::atomic_ref<ULONG_PTR>(*lock).load(std::memory_order_relaxed) == 0;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  KeAcquireSpinLock(lock, &handle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}

// ---- Dispatcher objects -------------------------------------------------------------------------
// Every object's state and wait list is guarded by the one dispatcher lock. A thread that has to
// wait links one wait block per object into the objects' wait lists and sleeps on its own
// condition variable. Whoever signals an object satisfies the waiters it can (consuming the state
// of synchronisation objects as it goes) and wakes them, so a signal is never lost to a reset that
// follows it.
//
// An event keeps its state and whether any thread waits on it in one word (SignalState: bit 0 the
// state, kEventWaiters while its wait list is not empty), changed atomically. The waiter bit is set
// and cleared under the dispatcher lock, by the waiters as they link and unlink. While it is clear,
// setting the event is one atomic operation on the word without the lock: there is nobody to wake,
// and a setter that changed the word never looks at the event again (a waiter on an event on its
// stack may return and drop it at once). While it is set, setting takes the lock and wakes the
// waiters as for every other object. A wait on a signalled notification event needs no lock either;
// a synchronisation event is consumed only under it.

namespace {

using zhk::kernel::internal::DispatcherLock;
using zhk::SpinningHelps;

struct WaitRecord {
  ThreadState* thread = nullptr;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  PVOID* objects = nullptr;
  // Set under the dispatcher lock; read without it while the waiter spins.
  std::atomic<bool> satisfied{false};
  bool spinning = false;  // the waiter is spinning, not asleep (under the dispatcher lock)
  std::chrono::steady_clock::time_point signalled;  // when satisfied, under the dispatcher lock
  NTSTATUS result = STATUS_SUCCESS;
};

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

constexpr LONG kEventSignalled = 1;
constexpr LONG kEventWaiters = 2;

bool IsEvent(const DISPATCHER_HEADER* h) {
  return h->Type == EventNotificationObject || h->Type == EventSynchronizationObject;
}

std::atomic_ref<LONG> EventWord(DISPATCHER_HEADER* h) { return std::atomic_ref<LONG>(h->SignalState); }

void CheckInitialised(DISPATCHER_HEADER* h, const char* what) {
  if (h == nullptr || h->WaitListHead.Flink == nullptr || h->WaitListHead.Blink == nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, "%s on an object that was never initialised", what);
    BugCheck(text);
  }
}

bool Signalled(DISPATCHER_HEADER* h) {
  if (IsEvent(h)) return (EventWord(h).load(std::memory_order_acquire) & kEventSignalled) != 0;
  return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case EventSynchronizationObject:
      EventWord(h).fetch_and(~kEventSignalled, std::memory_order_acq_rel);
      break;
    case SemaphoreObject:
      --h->SignalState;
      break;
    default:  // notification events and threads stay signalled
      break;
  }
}

// Under the dispatcher lock: satisfies the wait when its objects allow, consuming their state.
bool TrySatisfy(WaitRecord& w) {
  if (w.type == WaitAny) {
    for (ULONG i = 0; i < w.count; ++i) {
      DISPATCHER_HEADER* h = HeaderOf(w.objects[i]);
      if (Signalled(h)) {
        Consume(h);
        w.result = STATUS_WAIT_0 + NTSTATUS(i);
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < w.count; ++i)
    if (!Signalled(HeaderOf(w.objects[i]))) return false;
  for (ULONG i = 0; i < w.count; ++i) Consume(HeaderOf(w.objects[i]));
  w.result = STATUS_SUCCESS;
  return true;
}

// Under the dispatcher lock, after `h` became signalled. Waiters of an event are served in the
// order they came. A semaphore goes first to the waiters that still spin, then to the most recent
// ones: they take it without a scheduler round trip, or at least on a thread that ran lately, and
// a pool of threads on one semaphore keeps its busy thread busy and its idle ones asleep.
void ReleaseWaiters(DISPATCHER_HEADER* h) {
  const bool newest_first = h->Type == SemaphoreObject;
  for (int pass = newest_first ? 0 : 1; pass < 2; ++pass) {
    PLIST_ENTRY head = &h->WaitListHead;
    for (PLIST_ENTRY e = newest_first ? head->Blink : head->Flink; e != head && Signalled(h);
         e = newest_first ? e->Blink : e->Flink) {
      KWAIT_BLOCK* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
      auto* w = static_cast<WaitRecord*>(block->Thread);
      if (w->satisfied.load(std::memory_order_relaxed)) continue;
      if (pass == 0 && !w->spinning) continue;
      if (TrySatisfy(*w)) {
        w->signalled = std::chrono::steady_clock::now();
        w->satisfied.store(true, std::memory_order_release);
        w->thread->wake.notify_one();
      }
    }
  }
}

// A wait without a time-out may spin briefly before its thread sleeps: most waits on the I/O path
// (a caller waiting for a read, an I/O thread for the next request) end within a few microseconds,
// well before a sleeping thread could be woken. Spinning is adaptive: a thread spins only while its
// last such wait was satisfied within kSpinWorthwhile of its start, whether it spun or slept. That
// is longer than the spin, so that two threads handing work to each other start spinning again
// even while each one's waits still include the other's wake-up. A thread whose waits are long
// (durable writes, idle threads) spends no processor time spinning, and one short wait brings
// spinning back. No spinning on a single processor, where it only delays the thread being waited
// for.
constexpr std::chrono::microseconds kWaitSpin{20};
constexpr std::chrono::microseconds kSpinWorthwhile{50};

// Spins (without the dispatcher lock) until the wait is satisfied, the thread is asked to end or
// kWaitSpin has passed.
void SpinForWait(const WaitRecord& w, const ThreadState& self) {
  zhk::kernel::internal::SpinUntil([&] { return w.satisfied.load(std::memory_order_acquire); }, self,
                                   kWaitSpin);
}

struct Deadline {
  enum Kind { kNone, kNow, kMonotonic, kSystem } kind = kNone;
  std::int64_t at = 0;

  static Deadline From(const LARGE_INTEGER* timeout) {
    Deadline d;
    if (timeout == nullptr) return d;
    if (timeout->QuadPart == 0) {
      d.kind = kNow;
    } else if (timeout->QuadPart < 0) {
      d.kind = kMonotonic;
      d.at = zhk::GetClock().Monotonic() - timeout->QuadPart;
    } else {
      d.kind = kSystem;
      d.at = timeout->QuadPart;
    }
    return d;
  }
  // 100 ns units left, <= 0 when passed.
  std::int64_t Remaining() const {
    const auto clock = zhk::GetClock();
    return at - (kind == kMonotonic ? clock.Monotonic() : clock.SystemTime());
  }
};

[[noreturn]] void Unwind(ThreadState& self) {
  throw zhk::kernel::ThreadTermination{STATUS_CANCELLED};
}

// Whether a wait on `h` is satisfied without the dispatcher lock: a signalled notification event.
// (A synchronisation event's state is consumed only under the lock, so that a wait that sees it
// signalled there also gets it.)
bool NotificationEventSignalled(DISPATCHER_HEADER* h) {
  return h->Type == EventNotificationObject &&
         (EventWord(h).load(std::memory_order_acquire) & kEventSignalled) != 0;
}

NTSTATUS Wait(ULONG count, PVOID* objects, WAIT_TYPE type, const LARGE_INTEGER* timeout,
              PKWAIT_BLOCK caller_blocks, const char* what) {
  ThreadState& self = Self();
  if (self.irql > DISPATCH_LEVEL ||
      (self.irql == DISPATCH_LEVEL && (timeout == nullptr || timeout->QuadPart != 0))) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s at IRQL %u: waits need an IRQL below DISPATCH_LEVEL (or a zero time-out at "
                  "DISPATCH_LEVEL)",
                  what, unsigned(self.irql));
    BugCheck(text);
  }
  if (count > MAXIMUM_WAIT_OBJECTS) BugCheck("too many objects in one wait");
  for (ULONG i = 0; i < count; ++i) CheckInitialised(HeaderOf(objects[i]), what);

  // A system thread that is being ended stops at its next wait, even one that could be satisfied,
  // so that a loop over an always-signalled object ends too. (Not at DISPATCH_LEVEL: it may hold
  // spin locks there.) Workers only stop where they would block.
  if (self.system_thread && self.terminate.load() && self.irql < DISPATCH_LEVEL) Unwind(self);
  if (count == 1 && NotificationEventSignalled(HeaderOf(objects[0]))) return STATUS_WAIT_0;

  const Deadline deadline = Deadline::From(timeout);
  WaitRecord w;
  w.thread = &self;
  w.type = type;
  w.count = count;
  w.objects = objects;

  std::unique_lock<std::mutex> lock(DispatcherLock());
  if (self.system_thread && self.terminate.load() && self.irql < DISPATCH_LEVEL) Unwind(self);
  if (count != 0 && TrySatisfy(w)) return w.result;
  if (deadline.kind == Deadline::kNow) return STATUS_TIMEOUT;
  if (self.terminable && self.terminate.load()) Unwind(self);

  std::array<KWAIT_BLOCK, MAXIMUM_WAIT_OBJECTS> own_blocks;
  KWAIT_BLOCK* blocks = caller_blocks ? caller_blocks : own_blocks.data();
  for (ULONG i = 0; i < count; ++i) {
    blocks[i].Thread = &w;
    blocks[i].Object = objects[i];
    blocks[i].WaitKey = USHORT(i);
    blocks[i].WaitType = USHORT(type);
    InsertTailList(&HeaderOf(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
  }
  auto unlink = [&] {
    for (ULONG i = 0; i < count; ++i) {
      RemoveEntryList(&blocks[i].WaitListEntry);
      DISPATCHER_HEADER* h = HeaderOf(objects[i]);
      if (IsEvent(h) && IsListEmpty(&h->WaitListHead)) {
        EventWord(h).fetch_and(~kEventWaiters, std::memory_order_relaxed);
      }
    }
  };
  // From here on an event is set under the lock, which wakes this wait; one set without the lock
  // before its waiter bit was in place shows in its state, so look again.
  bool set_meanwhile = false;
  for (ULONG i = 0; i < count; ++i) {
    DISPATCHER_HEADER* h = HeaderOf(objects[i]);
    if (IsEvent(h) && (EventWord(h).fetch_or(kEventWaiters, std::memory_order_acq_rel) & kEventSignalled)) {
      set_meanwhile = true;
    }
  }
  if (set_meanwhile && TrySatisfy(w)) {
    unlink();
    return w.result;
  }

  const bool adaptive = deadline.kind == Deadline::kNone && SpinningHelps();
  std::chrono::steady_clock::time_point started;
  if (adaptive) {
    started = std::chrono::steady_clock::now();
    if (self.spin_waits) {
      w.spinning = true;
      lock.unlock();
      SpinForWait(w, self);
      lock.lock();
      w.spinning = false;
    }
  }

  const bool real_clock = zhk::UsingRealClock();
  for (;;) {
    if (w.satisfied.load(std::memory_order_relaxed)) {
      if (adaptive) self.spin_waits = w.signalled - started <= kSpinWorthwhile;
      break;
    }
    if (self.terminable && self.terminate.load()) {
      unlink();
      Unwind(self);
    }
    if (deadline.kind == Deadline::kNone) {
      self.wake.wait(lock);
      continue;
    }
    std::int64_t left = deadline.Remaining();
    if (left <= 0) {
      unlink();
      return STATUS_TIMEOUT;
    }
    // A controllable clock moves without telling anyone, so look at it often; the real clock is
    // looked at again at least every 50 ms in case a test installs another clock meanwhile.
    std::chrono::microseconds slice =
        real_clock ? std::chrono::microseconds(std::min<std::int64_t>(left / 10 + 1, 50000))
                   : std::chrono::microseconds(500);
    self.wake.wait_for(lock, slice);
  }
  unlink();
  return w.result;
}

void Signal(DISPATCHER_HEADER* h) {
  ReleaseWaiters(h);
}

}  // namespace

namespace zhk::kernel::internal {

void SignalThreadObject(PKTHREAD thread) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  thread->Header.SignalState = 1;
  Signal(&thread->Header);
}

void SetSignalState(DISPATCHER_HEADER* header, bool signalled) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  header->SignalState = signalled ? 1 : 0;
  if (signalled) Signal(header);
}

void RequestTermination(ThreadState& state) {
  state.terminate.store(true);
  std::lock_guard<std::mutex> lock(DispatcherLock());
  state.wake.notify_all();
}

}  // namespace zhk::kernel::internal

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.Absolute = 0;
  event->Header.Size = sizeof(KEVENT);
  event->Header.Inserted = 0;
  event->Header.SignalState = state ? 1 : 0;
  InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  CheckInitialised(&event->Header, "KeSetEvent");
  std::atomic_ref<LONG> word = EventWord(&event->Header);
  LONG seen = word.load(std::memory_order_acquire);
  while (!(seen & kEventWaiters)) {
    if (seen & kEventSignalled) return 1;
    // Nobody waits: the state alone changes, and the event is not looked at again.
    if (word.compare_exchange_weak(seen, seen | kEventSignalled, std::memory_order_acq_rel)) return 0;
  }
  std::lock_guard<std::mutex> lock(DispatcherLock());
  LONG previous = word.fetch_or(kEventSignalled, std::memory_order_acq_rel) & kEventSignalled;
  Signal(&event->Header);
  return previous;
}

LONG KeResetEvent(PRKEVENT event) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  CheckInitialised(&event->Header, "KeResetEvent");
  // Under the lock, so that a set that is waking waiters finishes first.
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return EventWord(&event->Header).fetch_and(~kEventSignalled, std::memory_order_acq_rel) & kEventSignalled;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
  return EventWord(&event->Header).load(std::memory_order_acquire) & kEventSignalled;
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
  if (limit <= 0 || count < 0 || count > limit) BugCheck("KeInitializeSemaphore with a bad count or limit");
  semaphore->Header.Type = SemaphoreObject;
  semaphore->Header.Absolute = 0;
  semaphore->Header.Size = sizeof(KSEMAPHORE);
  semaphore->Header.Inserted = 0;
  semaphore->Header.SignalState = count;
  InitializeListHead(&semaphore->Header.WaitListHead);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
  CheckInitialised(&semaphore->Header, "KeReleaseSemaphore");
  std::lock_guard<std::mutex> lock(DispatcherLock());
  LONG previous = semaphore->Header.SignalState;
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment)
    BugCheck("KeReleaseSemaphore past the semaphore's limit");
  semaphore->Header.SignalState = previous + adjustment;
  Signal(&semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  return Wait(1, objects, WaitAny, timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_blocks) {
  if (count == 0) BugCheck("KeWaitForMultipleObjects without objects");
  if (wait_type == WaitAll) {
    for (ULONG i = 0; i < count; ++i)
      for (ULONG j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) BugCheck("KeWaitForMultipleObjects: WaitAll names an object twice");
  }
  return Wait(count, objects, wait_type, timeout, wait_blocks, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  AssertIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  if (interval == nullptr) BugCheck("KeDelayExecutionThread without an interval");
  if (interval->QuadPart == 0) {
    ThreadState& self = Self();
    if (self.system_thread && self.terminate.load()) Unwind(self);
    std::this_thread::yield();
    return STATUS_SUCCESS;
  }
  Wait(0, nullptr, WaitAny, interval, nullptr, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

PKTHREAD KeGetCurrentThread() { return Self().thread; }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  KPRIORITY old = thread->Priority;
  thread->Priority = priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  std::lock_guard<std::mutex> lock(DispatcherLock());
  return thread->Priority;
}

// ---- Fast mutexes -------------------------------------------------------------------------------

namespace {

void AcquireFastMutexWord(PFAST_MUTEX mutex) {
  std::atomic_ref<PKTHREAD> owner(mutex->Owner);
  if (owner.load() == KeGetCurrentThread())
    BugCheck("recursive fast mutex acquire: the thread already owns this fast mutex");
  std::atomic_ref<LONG> count(mutex->Count);
  if (count.fetch_sub(1) != 1) {
    std::atomic_ref<ULONG>(mutex->Contention).fetch_add(1, std::memory_order_relaxed);
    KeWaitForSingleObject(&mutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
  }
  owner.store(KeGetCurrentThread());
}

void ReleaseFastMutexWord(PFAST_MUTEX mutex) {
  std::atomic_ref<PKTHREAD> owner(mutex->Owner);
  if (owner.load() != KeGetCurrentThread())
    BugCheck("fast mutex released by a thread that does not own it");
  owner.store(nullptr);
  std::atomic_ref<LONG> count(mutex->Count);
  if (count.fetch_add(1) != 0) KeSetEvent(&mutex->Event, 0, FALSE);
}

}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
  mutex->Count = 1;
  mutex->Owner = nullptr;
  mutex->Contention = 0;
  mutex->OldIrql = 0;
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
  AssertIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
  ThreadState& self = Self();
  KIRQL old = self.irql;
  self.irql = APC_LEVEL;
  try {
    AcquireFastMutexWord(mutex);
  } catch (...) {
    self.irql = old;
    throw;
  }
  mutex->OldIrql = old;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
  ThreadState& self = Self();
  if (self.irql != APC_LEVEL) BugCheck("ExReleaseFastMutex called at an IRQL other than APC_LEVEL");
  KIRQL old = KIRQL(mutex->OldIrql);
  ReleaseFastMutexWord(mutex);
  KeLowerIrql(old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  AssertIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
  ThreadState& self = Self();
  LONG expected = 1;
  KIRQL old = self.irql;
  if (!std::atomic_ref<LONG>(mutex->Count).compare_exchange_strong(expected, 0)) return FALSE;
  self.irql = APC_LEVEL;
  std::atomic_ref<PKTHREAD>(mutex->Owner).store(KeGetCurrentThread());
  mutex->OldIrql = old;
  return TRUE;
}

void ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex) {
  AssertIrqlAtMost(APC_LEVEL, "ExAcquireFastMutexUnsafe");
  AcquireFastMutexWord(mutex);
}

void ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex) {
  AssertIrqlAtMost(APC_LEVEL, "ExReleaseFastMutexUnsafe");
  ReleaseFastMutexWord(mutex);
}

// ---- Time ---------------------------------------------------------------------------------------

namespace {
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms in 100 ns units
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) {
  current_time->QuadPart = zhk::GetClock().SystemTime();
}

namespace {

// The performance counter with the real clock: the processor's time-stamp counter, scaled to 100 ns
// units and lined up with the monotonic clock. Reading it takes a fraction of what a read of the
// monotonic clock takes (which, in a guest, also reads the hypervisor's clock page). The scale is
// measured once, against the monotonic clock over 2 ms at the first use; where the time-stamp
// counter is not invariant (its rate may change with the processor's) the monotonic clock answers.
struct TscScale {
  bool usable = false;
  unsigned long long tsc0 = 0;
  std::int64_t mono0 = 0;
  unsigned __int128 units_per_tick_q32 = 0;  // 100 ns units per tick, times 2^32
};

#if defined(__x86_64__)
unsigned long long ReadTsc() { return __builtin_ia32_rdtsc(); }

// Whether the counter ticks at one rate in every power state and on every processor (invariant).
bool InvariantTsc() {
  unsigned eax, ebx, ecx, edx;
  if (unsigned(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000007u) return false;
  if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 8)) != 0;
}
#endif

const TscScale& Tsc() {
  static const TscScale scale = [] {
    TscScale s;
#if defined(__x86_64__)
    if (!InvariantTsc()) return s;
    const zhk::RealClock real;
    const std::int64_t m0 = real.Monotonic();
    const unsigned long long t0 = ReadTsc();
    std::int64_t m1 = m0;
    unsigned long long t1 = t0;
    while (m1 - m0 < 20000) {  // 2 ms
      m1 = real.Monotonic();
      t1 = ReadTsc();
    }
    // At least one tick per 100 ns unit, or the counter is of no use here.
    if (t1 > t0 && t1 - t0 >= (unsigned long long)(m1 - m0)) {
      s.usable = true;
      s.tsc0 = t1;
      s.mono0 = m1;
      s.units_per_tick_q32 = ((unsigned __int128)(m1 - m0) << 32) / (t1 - t0);
    }
#endif
    return s;
  }();
  return scale;
}

}  // namespace

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = 10000000;
  LARGE_INTEGER now;
#if defined(__x86_64__)
  if (zhk::UsingRealClock()) {
    const TscScale& s = Tsc();
    if (s.usable) {
      // Before the reference point (another processor's counter a little behind): the reference.
      const unsigned long long tsc = ReadTsc();
      const unsigned long long ticks = tsc > s.tsc0 ? tsc - s.tsc0 : 0;
      now.QuadPart = s.mono0 + LONGLONG((ticks * s.units_per_tick_q32) >> 32);
      return now;
    }
  }
#endif
  now.QuadPart = zhk::GetClock().Monotonic();
  return now;
}

void KeQueryTickCount(PLARGE_INTEGER tick_count) {
  tick_count->QuadPart = zhk::GetClock().Monotonic() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

ULONGLONG KeQueryInterruptTime() { return ULONGLONG(zhk::GetClock().Monotonic()); }
