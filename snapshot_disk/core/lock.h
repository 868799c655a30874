// The driver's lock manager: named lock resources granted in read (shared) or write (exclusive)
// mode, with read-to-write conversion and one first-in first-out wait queue per resource; share
// locks that are always granted at once; and resource groups of sixteen share-locked resources.
//
// Rules every caller follows:
// - Every lock operation (cluXxx) is called with the global lock gScsSpinLock held (ql_anchor.h);
//   the operations never take or release it. rgCreate and rgFree take it themselves and are called
//   without it.
// - A lock that is granted is never reported inside the call that asked for it: its completion
//   routine runs later, at PASSIVE_LEVEL, in a critical work item, as
//   routine(owner of the resource, argument 1, argument 2, status 0). A completion routine may call
//   lock operations (taking the global lock itself). Completions are queued in the order the grants
//   were made.
// - A request that cannot be granted waits in the resource's queue, first in first out: a waiting
//   request is never overtaken by a later one, and readers do not overtake a waiting writer.
//   The one exception is a conversion by the only reader, which is granted at once.
// - Granting never needs memory: a request carries its own work-item linkage, and each resource
//   keeps forks in reserve for its share lock and share unlock.
//
// Lock order of the driver's resources: pool configuration "QL$PC" (read by every I/O request)
// -> hash locks ("QL$HT" groups, in key order) -> family lock "QL$FR" -> free-map lock "QL$FM" ->
// segment-map sheet locks ("QL$SM" groups, in key order).
#pragma once

#include "base/sharded.h"
#include "base/types.h"
#include "kernel/ex.h"
#include "kernel/io.h"
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"


// Modes of a resource.
constexpr ULONG QL_MODE_FREE = 0;
constexpr ULONG QL_MODE_READ = 3;
constexpr ULONG QL_MODE_WRITE = 5;

// Kinds of a lock request.
constexpr ULONG QL_REQ_SHARE_LOCK = 1;
constexpr ULONG QL_REQ_SHARE_UNLOCK = 2;
constexpr ULONG QL_REQ_READ = 3;
constexpr ULONG QL_REQ_WRITE = 5;
constexpr ULONG QL_REQ_CONVERT = 8;

// Longest resource name (the concatenation of its three parts is cut there).
constexpr ULONG QL_RESOURCE_NAME_MAX = 60;

using QL_LOCK_COMPLETION = void (*)(PVOID owner, ULONG_PTR argument1, ULONG_PTR argument2,
                                    ULONG status);

struct QL_LOCK_REQUEST;

// Fork header: the linkage that defers one completion to a critical work item. It holds a copy of
// everything the completion is called with, taken when the completion was queued, so nothing that
// changes afterwards (a later share unlock, the freeing of the resource) can alter or break it.
struct QL_FORK {
  QL_BLOCK_HEADER Header;  // type QL_FORK_TYPE, subtype QL_FORK_SUBTYPE
  WORK_QUEUE_ITEM WorkItem;
  QL_LOCK_COMPLETION Routine;
  PVOID Owner;
  ULONG_PTR Argument1;
  ULONG_PTR Argument2;
  ULONG Status;
  // The heap request whose reference this fork holds until its routine has run; nullptr for a
  // share fork, which is a pool block of its own and is freed before its routine runs.
  QL_LOCK_REQUEST* Request;
};

struct QLRB;

// Lock request: built by a lock call (subtype 44), or the share request inside a resource
// (subtype 45, reference count 0, argument 2 0xFFFF: it records the last share operation).
struct QL_LOCK_REQUEST {
  QL_BLOCK_HEADER Header;  // Links: the request's place on the wait queue or the grant list
  ULONG ReferenceCount;    // 1 when built; +1 while its completion is queued
  QL_FORK Fork;
  QLRB* Resource;
  ULONG Kind;  // QL_REQ_*
  QL_LOCK_COMPLETION Routine;
  ULONG_PTR Argument1;
  ULONG_PTR Argument2;
  PVOID Owner;  // the resource's owner, copied when the completion is queued
  USHORT Status;
};

// Lock resource block.
struct QLRB {
  QL_BLOCK_HEADER Header;  // Links: the block's place on gQlAnchor.ResourceList
  PVOID Owner;             // handed to every completion routine
  ULONG_PTR Parent;        // the parent given at creation, else 0
  ULONG ShareLocked;       // 1 between a share lock and its unlock
  LIST_ENTRY GrantList;    // transient: requests granted by one write unlock
  LIST_ENTRY WaitQueue;    // waiting requests, first in first out
  ULONG Mode;              // QL_MODE_*
  ULONG Readers;
  USHORT NameLength;
  UCHAR NameMarks[2];                       // both 1
  PCHAR Name;                               // NameText
  CHAR NameText[QL_RESOURCE_NAME_MAX + 4];  // NUL-terminated
  QL_LOCK_REQUEST ShareRequest;
  UCHAR ValueArea[64];  // zero, never read
  // Forks held in reserve so that the next share lock and share unlock need no memory.
  QL_FORK* ShareLockFork;
  QL_FORK* ShareUnlockFork;
  // The fast path of read locks (cluReadLockFast): a gate with a line per processor, made when the
  // path first opens (nullptr before). While it is open, Mode is FREE, Readers 0 and nobody waits,
  // and every read lock of the resource is counted in it; once it is closed, every one is counted
  // in Readers.
  zhk::ShardedReaderGate* Fast;
  // Changes whenever the resource is granted for writing, to a value that no resource of the driver
  // had before; set at creation. Whoever holds a read lock sees it stay put, so what it learnt under
  // one value stays true for as long as the value is the same. Written under the global lock.
  ULONGLONG WriteEpoch;
};

// Holds the global lock gScsSpinLock for its scope, as every caller of a lock operation does.
class QlGlobalLock {
 public:
  QlGlobalLock() { QlAcquireSpinLock(&gScsSpinLock, &gScsSavedIrql); }
  ~QlGlobalLock() { QlReleaseSpinLock(&gScsSpinLock, gScsSavedIrql); }
  QlGlobalLock(const QlGlobalLock&) = delete;
  QlGlobalLock& operator=(const QlGlobalLock&) = delete;
};

// ---- Lock operations (caller holds gScsSpinLock)
// -------------------------------------------------

// A free resource named part1 + part2 + part3 (nullptr parts are empty), on the driver-wide list;
// nullptr when memory is short.
QLRB* cluInitResourceBlock(PVOID owner, PVOID parent, PCSTR part1, PCSTR part2, PCSTR part3);
// Takes the resource off the driver-wide list and frees it. Answers 0. Freeing a resource that
// still has waiting requests is a bug check (their completions could never run).
ULONG cluFreeResourceBlock(QLRB* resource);

// Share lock: sets the share-locked flag and queues the completion at once; it never waits and
// never conflicts with read or write locks. Answers 0, or QL_LOCK_NO_MEMORY (nothing done) in the
// one case that needs memory: a second share lock of the same resource before its reserve was
// replenished. A share unlock that follows a share lock never needs memory.
ULONG cluShareLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                   ULONG_PTR argument2);
// Share unlock: clears the flag and queues the completion at once. A completion of the share lock
// that has not run yet still runs, with its own routine and arguments. Answers 0, or
// QL_LOCK_NO_MEMORY (nothing done) when the resource was not share-locked and memory is short.
ULONG cluShareUnlock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                     ULONG_PTR argument2);

// Read lock without waiting: granted at once (nothing queued, nothing allocated) when nobody waits
// and the resource is free or read-locked; else QL_LOCK_NOT_GRANTED and nothing changes.
ULONG cluReadLockNoWait(QLRB* resource);
// Read lock: as cluReadLockNoWait, and when not granted at once the request waits. The completion
// runs once it is granted. Answers 0, or QL_LOCK_NO_MEMORY (nothing done, no completion).
ULONG cluReadLockStall(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                       ULONG_PTR argument2);
// Releases one read lock; grants the first waiting request when it can now be granted.
void cluReadUnlock(QLRB* resource);
// The fast path of a resource that every read and write takes for reading (the pool
// configuration): a read lock and its unlock without the global lock, one atomic operation on a
// cache line of the calling processor's, for as long as the resource sees nothing but reads. They are called WITHOUT the
// global lock. The path is closed (its holders moved into Readers) by every lock operation above
// and below on the resource, and opened again only by cluReadOpenFast. A read lock taken either
// way is released by cluReadUnlockFast, or by cluReadUnlock when that answers false.
//
// Takes a read lock when the fast path is open (then nobody waits and nobody writes); false when
// it is closed: the caller takes the read lock the ordinary way.
bool cluReadLockFast(QLRB* resource);
// Releases a read lock while the fast path is open; false when it is closed: the caller releases
// it with cluReadUnlock.
bool cluReadUnlockFast(QLRB* resource);
// Opens the fast path (global lock held) when the resource is free or read-locked and nobody
// waits; the read locks held move into its gate.
void cluReadOpenFast(QLRB* resource);
// The resource's write epoch; stable for a holder of a read lock.
inline ULONGLONG cluWriteEpoch(const QLRB* resource) {
  return __atomic_load_n(&resource->WriteEpoch, __ATOMIC_ACQUIRE);
}
// Read locks held, whichever way they were taken; for checks without the global lock, when no
// lock operation on the resource is in progress.
inline ULONG cluReadersHeld(const QLRB* resource) {
  const zhk::ShardedReaderGate* fast = __atomic_load_n(&resource->Fast, __ATOMIC_ACQUIRE);
  return fast != nullptr && fast->IsOpen() ? ULONG(fast->Inside()) : resource->Readers;
}

// Write lock: granted at once when the resource is free and nobody waits, else waits. Answers 0,
// or QL_LOCK_NO_MEMORY (nothing done, no completion).
ULONG cluWriteLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                   ULONG_PTR argument2);
// Releases the write lock: grants the waiting reads at the head of the queue together, or else the
// first waiting write. `value` is not used.
void cluWriteUnlock(QLRB* resource, ULONG value);
// Converts the caller's read lock to a write lock. The only reader is granted at once; with other
// readers and nobody waiting, the conversion waits until the other readers are gone; with other
// readers and waiting requests it is refused: QL_LOCK_CONVERT_BUSY, the caller's read lock is
// released and no completion runs. Answers 0 when granted or waiting, QL_LOCK_NO_MEMORY (nothing
// done), or QL_LOCK_NOT_GRANTED (nothing done) when the resource is not read-locked.
ULONG cluConvertLock(QLRB* resource, QL_LOCK_COMPLETION routine, ULONG_PTR argument1,
                     ULONG_PTR argument2);

// ---- Resource groups
// -----------------------------------------------------------------------------

constexpr ULONG RG_TYPE_HASH = 17;   // names begin "QL$HT"
constexpr ULONG RG_TYPE_SHEET = 21;  // names begin "QL$SM"
constexpr ULONG RG_RESOURCES = 16;

// Group callback: (callback argument, group type, request, status).
using RG_CALLBACK = void (*)(PVOID argument, ULONG type, PIRP request, ULONG status);

// Resource group: sixteen share-locked resources.
struct RSG {
  QL_BLOCK_HEADER Header;  // subtype QL_SUBTYPE_RSG; Links free for the owner's list of groups
  ULONG Status;            // the status rgFree reports
  RG_CALLBACK Callback;
  PVOID CallbackArgument;
  ULONG Type;  // RG_TYPE_HASH or RG_TYPE_SHEET
  PIRP Request;
  LIST_ENTRY Queue;  // the owner's queue (segment-map sheets given to the group)
  UCHAR Key;         // the group's index
  QLRB* Resources[RG_RESOURCES];
  ULONG SheetCount;          // sheets on Queue, kept by the owner
  RSG** ContextSlot;         // where the request's context keeps the group while it is being made
  WORK_QUEUE_ITEM WorkItem;  // runs the final callback when no unlock completion is left to
};

// Which group and which of its resources guard key t of a set guarded by two groups: bit 4 of the
// key names the group, its low four bits the resource.
constexpr ULONG rgGroupOfKey(ULONG key) { return (key >> 4) & 1; }
constexpr ULONG rgSlotOfKey(ULONG key) { return key & 15; }

// Builds a group for `key` (its low 8 bits are kept) at `position` (0 to 15), its sixteen
// resources owned by `owner` and named
//   "QL$HT" (type 17) or "QL$SM" (other types), "_@@@" (the device-name text of `device`),
//   "_", position (one hex digit), "_", key (two hex digits), "_", slot (one hex digit)
// e.g. "QL$HT_@@@_3_0A_F", and takes their share locks in slot order. *context_group (the
// request context's group pointer) holds the group while its share locks are taken. The callback
// runs once: with 0 after the sixteenth share lock (the group in *context_group); with 292 when
// memory is short, everything freed and *context_group nullptr; or with a failed share lock's
// status after the locks taken were dropped and the group freed. Failures to allocate call back
// before rgCreate returns; every other call back comes from a critical work item.
// Called without the global lock, at or below DISPATCH_LEVEL.
void rgCreate(ULONG key, ULONG position, PVOID owner, PDEVICE_OBJECT device, RG_CALLBACK callback,
              PVOID callback_argument, ULONG type, PIRP request, RSG** context_group);
// Drops the group's share locks (slot 15 down to 0), frees each resource once its unlock has
// completed, then frees the group and calls callback(callback_argument, type, request, status),
// always from a critical work item. Called without the global lock, at or below DISPATCH_LEVEL.
void rgFree(RSG* group, RG_CALLBACK callback, PVOID callback_argument, ULONG type, PIRP request,
            ULONG status);

// ---- For tests
// -----------------------------------------------------------------------------------

// Replaces the queuing of completion work items (nullptr: ExQueueWorkItem on the critical queue).
// A test that installs a hook runs the captured items itself: item->WorkerRoutine(item->Parameter),
// at PASSIVE_LEVEL, without the global lock.
using QL_FORK_QUEUE_HOOK = void (*)(PWORK_QUEUE_ITEM item);
void cluSetForkQueueHook(QL_FORK_QUEUE_HOOK hook);
