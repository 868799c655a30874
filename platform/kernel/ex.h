// Executive services: pool with tags and accounting, work queues, system threads, interlocked
// helpers, the once-a-second tick and the executive's start and shutdown.
#pragma once

#include <string>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/ke.h"

// ---- Pool ---------------------------------------------------------------------------------------
// Every block is accounted to its tag until it is freed; zhk::kernel::PoolLeakReport() lists what is
// outstanding. Nonpaged pool may be allocated at or below DISPATCH_LEVEL, paged pool below
// DISPATCH_LEVEL only; anything else is a bug check. New blocks are filled with a non-zero pattern
// (the pool never hands out zeroed memory).

enum POOL_TYPE : ULONG {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
};

// Returns nullptr when memory is short (or a test injected a failure); the MustSucceed kinds never
// return nullptr.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);  // tag "None"
// Frees a block; freeing something that is not a live pool block is a bug check.
void ExFreePool(PVOID block);
// As ExFreePool, and the block's tag must be `tag`.
void ExFreePoolWithTag(PVOID block, ULONG tag);

// Lookaside lists, here a thin layer over the pool that keeps the tag.
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID block);
struct NPAGED_LOOKASIDE_LIST {
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  USHORT Depth;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);

// ---- Work queues --------------------------------------------------------------------------------
// Work items run on the executive's worker threads at PASSIVE_LEVEL, never inside the call that
// queued them. The critical queue has at least four threads, so items that block on one another
// (an item waiting for I/O whose completion needs another critical item) complete.

enum WORK_QUEUE_TYPE : ULONG {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
  MaximumWorkQueue = 3,
};

using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);

struct WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter);
// Callable at or below DISPATCH_LEVEL. Queuing an item that is already queued, or queuing while
// the executive is not running, is a bug check. The item must stay valid until its routine starts;
// the routine may free it.
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type);

// ---- System threads -----------------------------------------------------------------------------

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using PKSTART_ROUTINE = void (*)(PVOID start_context);
using ACCESS_MASK = ULONG;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;

// Starts `start_routine(start_context)` on a new kernel thread at PASSIVE_LEVEL and returns a
// kernel handle for it in *thread_handle (close it with ZwClose; closing does not stop the
// thread). The thread handle's object is a zhk::kernel::SystemThread. Callable at PASSIVE_LEVEL
// while the executive is running.
NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access,
                              POBJECT_ATTRIBUTES object_attributes, HANDLE process_handle,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
// Ends the calling system thread (unwinds it to its start).
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();

// ---- Interlocked helpers ------------------------------------------------------------------------

LONG InterlockedIncrement(LONG volatile* addend);
LONG InterlockedDecrement(LONG volatile* addend);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value);  // returns the old value
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange,
                                        PVOID comparand);

// List operations under a spin lock (callable at or below DISPATCH_LEVEL). The inserts return the
// list's previous first entry, or nullptr when it was empty; the remove returns nullptr when empty.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                              PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock);

namespace zhk::kernel {

// ---- Pool accounting and fault injection ----------------------------------------------------------

struct PoolTagUsage {
  ULONG tag = 0;
  ULONGLONG blocks = 0;  // outstanding
  ULONGLONG bytes = 0;   // outstanding
};
// Outstanding blocks by tag (tags with nothing outstanding are left out), sorted by tag text.
std::vector<PoolTagUsage> PoolUsage();
PoolTagUsage PoolUsageOfTag(ULONG tag);
// "" when nothing is outstanding, else one line per tag: "pool leak: tag 'Ddk ' 3 blocks 120 bytes".
std::string PoolLeakReport();
// The tag as text; characters that are not printable show as \xNN.
std::string TagText(ULONG tag);

// Makes the `nth` allocation from now fail (1 = the next one); with `persistent`, that one and
// every later one fail. Replaces an earlier count rule.
void FailPoolAllocationAfter(ULONG nth, bool persistent = false);
// Makes the next allocation with `tag` fail; with `persistent`, every one with that tag.
void FailPoolAllocationsOfTag(ULONG tag, bool persistent = false);
// Clears every injected failure rule.
void ClearPoolFailures();
// Number of allocations failed by injection since the process started.
ULONGLONG PoolInjectedFailures();

// ---- The once-a-second tick -----------------------------------------------------------------------

using TickRoutine = void (*)(void* context);
// Registers a routine for the tick; it runs at DISPATCH_LEVEL on the tick thread. Returns an id
// that is never 0.
ULONG RegisterTick(TickRoutine routine, void* context);
// Unregisters; once it returns, the routine is not running and will not run again (unless called
// from the routine itself). Unknown ids are ignored.
void UnregisterTick(ULONG id);
// Runs every registered routine once on the tick thread and returns when they have run.
// Bug check when the executive is not running or when called from a tick routine.
void ManualTick();
// Returns once the automatic tick has run every tick due at the clock's current reading.
// Returns at once when auto_tick is off.
void WaitTickIdle();
// Number of ticks run since the process started.
ULONGLONG TickCount();

// ---- Lifecycle ----------------------------------------------------------------------------------

struct ExOptions {
  // Tick once per second of zhk::GetClock()'s monotonic time (catching up one tick per elapsed
  // second). Off: only ManualTick ticks.
  bool auto_tick = false;
  ULONG critical_threads = 6;  // at least 4 are started whatever this says
  ULONG delayed_threads = 3;
  ULONG hypercritical_threads = 1;
};

// Starts the worker threads and the tick thread. Bug check when already running.
void ExStartup(const ExOptions& options = {});
// In order: stops the tick; waits until every queued work item has run; ends every system thread
// (from here on a wait in a system thread or a work item unwinds it: ThreadTermination, caught by
// the thread's or worker's own loop); runs what is left in the queues; joins all the threads and
// clears the tick registrations. A work item that never returns holds shutdown up (reported on
// stderr every 10 s). Nothing happens when the executive is not running. Must not be called from a
// kernel thread.
void ExShutdown();
bool ExRunning();

// Number of system threads started by PsCreateSystemThread that have not ended yet.
ULONG LiveSystemThreads();

}  // namespace zhk::kernel
