// The resident map hash of a family with snapshots, its hash locks, and the family's wait queue.
//
// MapHash (segmap.h) holds one chain head per bucket; a chain runs through the hash links of the
// segment-map entries (SegSheet::HashLinks), newest first. A segment-map entry for disk segment s
// is in bucket s mod (bucket count). The routines mapHashAlloc, mapHashDealloc, mapHashGetEntry,
// mapHashInsertEntry and mapHashRemoveEntry that segmap.h declares are implemented with these.
//
// Hash locks. Bucket t is guarded by lock t mod 16 of group (t / 16) mod 2 of the family's first
// lock-group list ("QL$HT" groups): sort key (t mod 16) + 16 x group. A request's map context holds
// them in its hash lock context (MapLockRecord, sorted by key); a lookup takes them all for reading,
// and a copy-on-write converts those of the buckets it must change to writing (mapHashConvertLocks)
// and releases the rest. A conversion that the lock manager refuses (another reader converts or a
// writer waits) drops every lock of the context and reports 2096: the request starts again.
//
// Busy count and wait queue (Fte::BusyCount, Fte::WaitQueue; the pool device's spin lock guards
// both): the number of copy-on-writes that hold converted hash locks, and the requests that met a
// busy lock while it was above 0. Releasing converted locks lowers the count and restarts every
// waiting request at state 0 through critical work items, in queue order.
//
// Chains change under the family lock held for writing (copy-on-write) or the pool configuration
// lock held for writing (snapshot creation and deletion, bind); lookups hold the family lock for
// reading. The lock routines take the lock manager's global lock around each lock call themselves
// and are called without it, at or below DISPATCH_LEVEL.
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"

// Hash locks guarded by the two groups of the first list.
constexpr ULONG MAP_HASH_LOCK_GROUPS = 2;

// Buckets of the hash of a virtual disk of `capacity_sectors` in segments of `segment_size`:
// ceil(capacity / segment size) / 2 + 1, at most MAP_HASH_MAX_BUCKETS. 0 for a segment size of 0.
ULONG mapHashBucketsForDisk(ULONGLONG capacity_sectors, ULONG segment_size);

// The sort key of the lock guarding bucket `bucket` when the first list holds `groups` groups:
// (bucket mod 16) + 16 x ((bucket / 16) mod groups).
constexpr ULONG mapHashLockKey(ULONG bucket, ULONG groups = MAP_HASH_LOCK_GROUPS) {
  return (bucket % RG_RESOURCES) + RG_RESOURCES * ((bucket / RG_RESOURCES) % (groups == 0 ? 1 : groups));
}

// The hash link of the entry `ref` names in the family's segment maps (and the entry itself), or
// nullptr when no map of the family holds it.
SegRef* mapHashLinkOf(Fte* family, SegRef ref, SegEntry** entry);

// Number of entries on the chain of `bucket` (checks and tests); stops after `limit` entries.
ULONG mapHashChainLength(Fte* family, ULONG bucket, ULONG limit = 0x1000000);

// ---- Lock conversion of a copy-on-write ------------------------------------------------------------

// How the copy-on-write is resumed: routine(user value, state, request, status).
using MapContinuation = void (*)(PVOID user_value, ULONG state, PIRP irp, ULONG status);

// What a conversion works on; kept by the copy-on-write until it is resumed.
struct MapHashConversion {
  QLCB* Pcb;
  Fte* Family;
  MapContext* Context;     // the request's map context (segment records and hash lock context)
  USHORT RequesterMask;    // the requesting disk's share bit
  MapContinuation Continue;
  PVOID UserValue;
  ULONG ContinueState;     // the copy-on-write's state after the conversion (19)
  PIRP Irp;
  LONG Converting;         // position in the hash lock context being converted, -1 none
};

constexpr ULONG MAP_COW_LOCKS_CONVERTED = 19;  // the copy-on-write state that follows

// The conversion, entered with state 0 (and re-entered by each grant with state 19):
//  state 0: every segment record whose share mask holds a bit besides the requester's gets the
//   position of its bucket's lock (LockIndex), that lock is marked MAP_LOCK_TO_CONVERT and the
//   record is counted in the context's CopiesNeeded; every other lock still held for reading is
//   released (MAP_LOCK_NOT_HELD).
//  Then the marked locks are converted one at a time in context order (cluConvertLock); each grant
//   marks its lock MAP_LOCK_WRITE and raises the family's busy count. When none is left the
//   copy-on-write continues: Continue(UserValue, ContinueState, Irp, 0).
// A refused conversion (2096, or any other failure): the lock being converted is marked not held
// when the lock manager released it (2096, 20), locks still to convert go back to MAP_LOCK_READ,
// the status is stored in the context, every lock is released (mapDropLocks) and the copy-on-write
// continues with the status.
void mapHashConvertLocks(MapHashConversion* conversion, ULONG state, PIRP irp, ULONG status);

// Releases every lock of a lock context up to its terminator: read-held locks (MAP_LOCK_READ, and
// MAP_LOCK_TO_CONVERT, which is still a read lock) by a read unlock, write-held ones by a write
// unlock; all become MAP_LOCK_NOT_HELD. When `hash_context` is TRUE each write unlock lowers the
// family's busy count, and when the count was lowered every request on the family's wait queue is
// restarted (mapFamilyRestartWaiters).
void mapDropLocks(QLCB* pcb, Fte* family, MapLockRecord* locks, BOOLEAN hash_context);

// ---- The family's wait queue --------------------------------------------------------------------------

// A request that met a busy hash lock: when the family's busy count is above 0 it joins the
// family's wait queue (through irp->Tail.Overlay.ListEntry; TRUE); otherwise FALSE and the caller
// restarts it at once. Takes the pool device's spin lock.
BOOLEAN mapFamilyWaitIfBusy(QLCB* pcb, Fte* family, PIRP irp);
// Takes the requests off the family's wait queue one at a time (under the pool device's spin lock)
// and restarts each at state 0 through a critical work item (mapStartIoFork), in queue order.
// Answers the number restarted.
ULONG mapFamilyRestartWaiters(QLCB* pcb, Fte* family);
// The family's busy count (under the pool device's spin lock).
LONG mapFamilyBusyCount(QLCB* pcb, Fte* family);

// How a request that waited for its family is restarted from the start of its state machine
// (through a work item): the map engine, whose requests they are, hands its routine down before any
// pool exists.
using MapRestartHook = void (*)(PIRP irp);
void mapFamilySetRestartRoutine(MapRestartHook restart);
// For tests: replaces that routine while set (nullptr: the routine again).
void mapFamilySetRestartHook(MapRestartHook hook);

// ---- First snapshot: the family's hash, lock groups and family lock ---------------------------

// Where the first-snapshot structures of a family are built or torn down, and how the caller is
// resumed; kept by the caller (the request's stack slot) until Continue runs.
struct MapFirstSnap {
  QLCB* Pcb;
  Fte* Family;
  PIRP Irp;
  MapContinuation Continue;  // Continue(UserValue, ContinueState, Irp, status)
  PVOID UserValue;
  ULONG ContinueState;
  ULONG Status;              // the failure a teardown reports
  RSG* Building;             // the group rgCreate is making
};

// Build states (and the teardown's entry state used by snapshot deletion and pool close).
constexpr ULONG MAP_FS_START = 0;
constexpr ULONG MAP_FS_HASH_GROUPS = 17;
constexpr ULONG MAP_FS_FAMILY_LOCK = 11;
constexpr ULONG MAP_FS_LOCK_TAKEN = 12;
constexpr ULONG MAP_FS_SHEET_GROUPS = 21;
constexpr ULONG MAP_FS_TEARDOWN = 23;

// Builds the family's first-snapshot structures, entered with state 0: the MapHash sized for its
// virtual disk (snapshot 0 of the family in the pool's name table; mapHashBucketsForDisk), stored
// in Fte::Hash; two "QL$HT" lock groups (type 17, keys 0 and 1, position the family index) on
// Fte::HashGroups; the family lock "QL$FR_@@@0_<index>" taken shared (Fte::FamilyLock); two
// "QL$SM" groups (type 21) on Fte::SheetGroups; then Continue(..., 0). A failure before anything
// was built (no virtual disk: 11530; no memory for the hash: 292) resumes the caller with it; a
// later one tears down what was built (mapCreateFirstSnapError) and resumes with the status.
// Called without spin locks, at or below DISPATCH_LEVEL; the steps complete in work items.
void mapCreateFirstSnap(MapFirstSnap* fs, ULONG state, PIRP irp, ULONG status);

// Tears the structures down in reverse, whatever of them exist: the "QL$SM" groups one by one
// (rgFree), the family lock's share lock released (cluShareUnlock) and its resource freed, the
// "QL$HT" groups one by one, the hash; then Continue(..., fs->Status). Snapshot deletion and pool
// close enter with MAP_FS_TEARDOWN and status 0; a failed build enters with its failure.
void mapCreateFirstSnapError(MapFirstSnap* fs, ULONG state, PIRP irp, ULONG status);
