// Kernel core: IRQL, spin locks, dispatcher objects (events, semaphores, threads), waits, fast
// mutexes, system time and bug checks.
//
// IRQL is tracked per thread. Every routine here checks the level it is called at and bug-checks
// (prints what went wrong to stderr and aborts) when a driver breaks the platform's rules: a wait
// with a time-out at DISPATCH_LEVEL, a recursive spin-lock acquire, a fast mutex taken at
// DISPATCH_LEVEL, and so on.
//
// Times come from zhk::GetClock(), so a test that installs a ManualClock drives time-outs: a timed
// wait ends once the test advances the clock past its deadline.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"

// ---- IRQL ---------------------------------------------------------------------------------------

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DIRQL_LEVEL = 12;  // stand-in for a device interrupt level
constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
// Raises to `new_irql` (bug check when that is below the current level) and returns the old one.
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
// Lowers to `new_irql` (bug check when that is above the current level).
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- Spin locks ---------------------------------------------------------------------------------
// A KSPIN_LOCK is a plain word (0 when free) so that it can live in zero-filled extensions. It
// records its owner: acquiring a lock the thread already holds, or releasing one it does not hold,
// is a bug check.

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Callable at or below DISPATCH_LEVEL; raises to DISPATCH_LEVEL.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
// Callable at DISPATCH_LEVEL only; the IRQL does not change.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);  // TRUE when free

struct KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);

// ---- Dispatcher objects and waits ---------------------------------------------------------------

enum EVENT_TYPE : UCHAR { NotificationEvent = 0, SynchronizationEvent = 1 };

// Dispatcher object kinds (DISPATCHER_HEADER::Type).
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
};

enum KWAIT_REASON : ULONG {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
  WrEventPair,
  WrQueue,
};

enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

enum WAIT_TYPE : ULONG { WaitAll = 0, WaitAny = 1 };

// Common head of every object a thread can wait on. WaitListHead links the wait blocks of the
// threads waiting on it; everything here is guarded by the kernel's dispatcher lock.
struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

// A thread as a dispatcher object: signalled once the thread has ended. KeGetCurrentThread returns
// the calling thread's; PsCreateSystemThread's handle refers to the new thread's.
struct KTHREAD {
  DISPATCHER_HEADER Header;
  KPRIORITY Priority;
  ULONG_PTR UniqueThread;  // a small number naming the thread
};
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using ETHREAD = KTHREAD;
using PETHREAD = KTHREAD*;

using KPRIORITY_INCREMENT = KPRIORITY;
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;
constexpr KPRIORITY SEMAPHORE_INCREMENT = 1;
constexpr KPRIORITY IO_DISK_INCREMENT = 1;
constexpr KPRIORITY IO_NETWORK_INCREMENT = 2;
constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Signals the event and returns its previous state. `wait` is accepted and ignored.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);  // returns the previous state
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
// Adds `adjustment` to the count and returns the previous count; bug check past the limit.
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

// Waits for an object that begins with a DISPATCHER_HEADER (event, semaphore, thread).
// timeout: nullptr waits without limit; negative is relative in 100 ns units (monotonic clock);
// positive is an absolute system time; zero only tests the state. Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. Callable below DISPATCH_LEVEL, or at DISPATCH_LEVEL with a zero time-out.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PVOID Thread;  // the waiting thread's wait record
  PVOID Object;
  USHORT WaitKey;
  USHORT WaitType;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

// WaitAny returns STATUS_WAIT_0 + index of the object that satisfied the wait; WaitAll returns
// STATUS_SUCCESS once all of them are signalled at the same time. `wait_blocks` may be nullptr
// (the kernel uses its own).
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE wait_type,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  PLARGE_INTEGER timeout, PKWAIT_BLOCK wait_blocks);

// Sleeps for `interval` (same forms as a wait time-out). Callable below DISPATCH_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Busy-waits for the given real time in microseconds (not the controllable clock).
void KeStallExecutionProcessor(ULONG microseconds);

PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);  // recorded, not enforced
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---- Deferred procedure calls and timers ---------------------------------------------------------
// A DPC is a routine queued to run soon at DISPATCH_LEVEL on the kernel's DPC thread, one at a time
// in the order queued. A timer expires at its due time on the installed clock (zhk::GetClock(), so a
// test that advances a ManualClock expires it): it becomes signalled (a notification object: waits
// on it end until it is set again) and queues its DPC, if it has one, with the due time (low and
// high 32 bits) as the DPC's two system arguments. A DPC routine must return at DISPATCH_LEVEL
// holding no spin lock.

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferred_context, PVOID system_argument1,
                                    PVOID system_argument2);

struct KDPC {
  SHORT Type;
  UCHAR Number;
  UCHAR Importance;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};

struct KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // monotonic, 100 ns units, while the timer is set
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  LONG Period;  // milliseconds; 0 for a one-shot timer
};
using PKTIMER = KTIMER*;
using PRKTIMER = KTIMER*;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID deferred_context);
// Queues the DPC with its two arguments; FALSE (and nothing changes) when it is queued already.
// Callable at any IRQL while a kernel runs.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID system_argument1, PVOID system_argument2);
// Takes a queued DPC out of the queue; FALSE when it was not queued (it may be running).
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);

void KeInitializeTimer(PKTIMER timer);  // a notification timer, not set, not signalled
// Sets the timer (resetting it when it is set already, and clearing its signal) to expire at
// `due_time`: negative is relative in 100 ns units, positive an absolute system time (one that
// has passed expires at once). `dpc` (optional) is queued on expiry. Answers whether the timer
// was set before. At most DISPATCH_LEVEL.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER due_time, PKDPC dpc);
// The same; with a `period` (milliseconds) the timer is set again that long after each expiry.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due_time, LONG period, PKDPC dpc);
// Cancels a set timer; answers whether it was set. A DPC that its expiry queued already stays
// queued. At most DISPATCH_LEVEL.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- Fast mutexes -------------------------------------------------------------------------------
// Acquire below DISPATCH_LEVEL; holding one runs the thread at APC_LEVEL. Not recursive: acquiring
// one the thread already holds is a bug check.

struct FAST_MUTEX {
  LONG Count;  // 1 free, 0 owned, < 0 owned with waiters
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Event;
  ULONG OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);
// The unsafe forms leave the IRQL alone; the caller is already at APC_LEVEL or in a critical region.
void ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex);
void ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex);

// ---- Time ---------------------------------------------------------------------------------------

// System time: 100 ns units since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER current_time);
// Monotonic counter in 100 ns units; `frequency` (optional) receives 10,000,000.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// Clock ticks of KeQueryTimeIncrement() 100 ns units each, from the monotonic clock.
void KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();

// Number of processors the kernel reports: the host's, and at least 2, so that drivers never take
// single-processor shortcuts (raising the IRQL does not keep other host threads away).
extern const CCHAR KeNumberProcessors;
// The processor the calling thread runs on, 0 .. KeNumberProcessors - 1. A host thread may move to
// another processor at any moment (raising the IRQL does not pin it), so the answer is a hint for
// spreading work over per-processor data, each part still guarded by its own lock.
ULONG KeGetCurrentProcessorNumber();

// ---- Bug checks ---------------------------------------------------------------------------------

constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0000000A;
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x00000009;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0000000F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x00000010;
constexpr ULONG BAD_POOL_CALLER = 0x000000C2;
constexpr ULONG WORKER_THREAD_RETURNED_AT_BAD_IRQL = 0x000000E1;
constexpr ULONG INVALID_WORK_QUEUE_ITEM = 0x00000096;
constexpr ULONG MANUALLY_INITIATED_CRASH = 0x000000E2;

[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] void KeBugCheck(ULONG code);

namespace zhk::kernel {

// Prints "*** STOP: <what>" to stderr and aborts the process, as a bug check would.
[[noreturn]] void BugCheck(const char* what);
// The bug check of AssertIrqlAtMost, kept apart so that the check itself stays a compare.
[[noreturn, gnu::cold]] void IrqlAboveBugCheck(KIRQL max, const char* what);
// Bug check naming `what` when the current IRQL is above `max`.
inline void AssertIrqlAtMost(KIRQL max, const char* what) {
  if (KeGetCurrentIrql() > max) [[unlikely]]
    IrqlAboveBugCheck(max, what);
}

// Thrown through a system thread's waits once the executive shuts down (and by
// PsTerminateSystemThread); the thread's trampoline catches it. Never catch it elsewhere.
struct ThreadTermination {
  NTSTATUS status;
};

// True on threads that PsCreateSystemThread or the work queues started.
bool IsKernelThread();

}  // namespace zhk::kernel
