// The virtual-disk I/O path: how a read or write of a virtual disk or snapshot becomes transfers on
// the pool's storage units (io_start.cpp), how segment maps are looked up for a family with
// snapshots (io_lookup.cpp), copy-on-write (io_cow.cpp) and the frames and segment-map entries a
// copy-on-write takes (io_alloc.cpp).
//
// A request holds, from mapStartIo state 0 to its completion, one read hold on the pool
// configuration lock, one stack slot of the pool and, on the shop-list path, one shop list. A shop
// list of the I/O path carries an IoMap as its map context (the shop-list layer makes and frees it
// through the routines this module registers): the request's segment records and lock contexts
// and, for a copy-on-write, everything the copy-on-write holds until its transaction completes.
//
// Lock order within a request: pool configuration (read) -> hash locks (key order) -> family lock
// -> free-map lock -> sheet locks (key order). The pool device's spin lock guards stack slots, the
// pool flags, the pool-full queue, the family wait queues, busy counts and the map context's
// outstanding count.
#pragma once

#include "kernel/kernel.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/engine/io_entry.h"
#include "snapshot_disk/maps/qlmb.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/maps/segmap.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/txn/txn.h"

// ---- mapStartIo states ---------------------------------------------------------------------------------
constexpr ULONG IO_STATE_START = 0;
constexpr ULONG IO_STATE_SLOT = 1;            // slot taken at once
constexpr ULONG IO_STATE_SLOT_GRANTED = 2;    // a stalled request got its slot
constexpr ULONG IO_STATE_CONFIG = 3;          // configuration lock granted after a wait
constexpr ULONG IO_STATE_CONFIG_NOW = 4;      // configuration lock taken at once
constexpr ULONG IO_STATE_LIST = 7;            // a stalled request got the reserve list
constexpr ULONG IO_STATE_MAP = 8;
constexpr ULONG IO_STATE_DISPATCH_COW = 28;
constexpr ULONG IO_STATE_DIRECT = 40;
constexpr ULONG IO_STATE_COW = 41;
constexpr ULONG IO_STATE_DISPATCH = 42;

// Copy-on-write states (mapSegContigAndShared).
constexpr ULONG COW_STATE_START = 0;
constexpr ULONG COW_STATE_CONVERTED = MAP_COW_LOCKS_CONVERTED;  // 19
constexpr ULONG COW_STATE_FAMILY_LOCKED = 11;
constexpr ULONG COW_STATE_ALLOCATED = 27;
constexpr ULONG COW_STATE_SHEETS_LOCKED = MAP_COW_SHEETS_LOCKED;  // 23

// Allocation states (mapAllocSegmentsAndFrames / mapDeallocSegmentsAndFrames).
constexpr ULONG ALLOC_STATE_START = 0;
constexpr ULONG ALLOC_STATE_LOCKED = 24;
constexpr ULONG ALLOC_STATE_UNDO = 25;
constexpr ULONG ALLOC_STATE_NEW_SHEETS = 32;

// Bit 0 of STSL::MapFlags: some segment of this write is shared.
constexpr ULONG IO_FLAG_SHARED = 0x1;

// Internal status of a request that the map does not place whole (past the end of its disk or a
// segment without a home frame): refused before any transfer.
constexpr ULONG IO_STATUS_OUTSIDE_DISK = QL_STATUS_BAD_PARAMETER;

// One pagelet write of a copy-on-write's transaction.
struct IoPageletWrite {
  TxnPart Part;
  SegSheet* Sheet;
  ULONG Pagelet;
  ULONG Area;                  // the home written: 0 A, 1 B
  ULONGLONG PreviousSequence;  // the pagelet's sequence before the transaction stamped it
  QlUnitFilterExtension* Unit; // the unit of the home written, and the home's first sector
  ULONG Sector;
  TxnPartRun* Run;             // on the first write of a run of homes that follow each other
};

// The map context of a shop list of the I/O path.
struct IoMap {
  MapContext* Map;            // segment records and lock contexts (n records)
  // The request the list serves (set when the list is set up for it).
  QLCB* Pcb;
  Fte* Family;
  ULONG Snapshot;             // the requesting disk's snapshot number
  PIRP Irp;
  // A snapshot's read of frames it shares with the virtual disk holds its hash locks (read) until
  // its data is read (released by IoReleaseReadLocks).
  BOOLEAN ReadLocksHeld;
  // Copy-on-write.
  MapHashConversion Conversion;
  MapSheetLocking Sheets;
  Txb* Tx;                    // until handed to the in-order completion
  BOOLEAN TxHanded;
  BOOLEAN FamilyLocked;       // the family lock is held for writing
  BOOLEAN FreeMapLocked;      // the free-map lock is held for writing
  ULONG CopyUnit;             // the unit giving the copies' frames
  SegRef HeadAfterTake;       // the head of that unit's free-entry list once the copies took theirs
  IoPageletWrite* Writes;     // the transaction's pagelet writes
  ULONG WriteCount;
  // Barrier markers (the barriers' entry data points at them).
  UCHAR AfterCopies;
  UCHAR TxBarrier;
  UCHAR LocksBarrier;
};

inline IoMap* IoMapOf(SHOPLIST* list) { return static_cast<IoMap*>(list->MapContext); }
// Releases the hash locks that a snapshot's read of the list holds while its data is read.
void IoReleaseReadLocks(SHOPLIST* list);
// Frees the transaction's pagelet writes and their runs (once the list is done with them).
void IoFreeWrites(IoMap* io);

// ---- Shared helpers (io_start.cpp) -------------------------------------------------------------------

// The disk of the request's target device (a partition's disk).
QLUCB* IoDiskOf(PIRP irp);
// The family entry of the disk, or nullptr.
Fte* IoFamilyOf(QLCB* pcb, ULONG family);
// The member of a unit number, or nullptr.
QLMB* IoMemberOf(QLCB* pcb, ULONG unit);
// Counts off one of the completions that a kept list of a family with snapshots waits for (its data
// and its transaction), under the pool lock; the last one deletes the list and answers true.
bool IoLastOfKeptList(SHOPLIST* list, QLCB* pcb);
// Bumps a pool counter and its driver-wide total.
void IoCount(ULONG* pool_counter, LONG* total);
// Callback tables of the lists of a family with snapshots.
extern const ShopDispatchCallback gIoDispatch[SHOP_TYPE_COUNT];
extern const ShopDoneCallback gIoDone[SHOP_TYPE_COUNT];

// ---- The disk's cache of family facts and home runs (io_home.cpp) -------------------------------------

// What a request needs of its family before it can go straight to a unit.
struct IoHomeFacts {
  Fte* Family;
  ULONG SnapshotMask;
  ULONGLONG Capacity;  // sectors of the virtual disk
};
constexpr ULONG IO_HOME_UNKNOWN = 0;  // nothing known for this epoch, pool and family
constexpr ULONG IO_HOME_FAMILY = 1;   // the facts, but no known run holds the segment
constexpr ULONG IO_HOME_RUN = 2;      // the facts and the run holding the segment
// What the disk's cache knows for `epoch` (the write epoch of the configuration lock the request
// holds for reading) of the disk's family and of the run holding `segment`.
ULONG IoHomeLookup(QLUCB* disk, QLCB* pcb, ULONGLONG epoch, LONG segment, IoHomeFacts* facts, QlHomeRun* run);
// Records the facts (forgetting everything of another epoch, pool or family) and, when given, a run.
void IoHomeRemember(QLUCB* disk, QLCB* pcb, ULONGLONG epoch, const IoHomeFacts& facts, const QlHomeRun* run);

// ---- The routines of the path ---------------------------------------------------------------------

// Completion routine of a request passed straight to one unit.
NTSTATUS mapRawPost(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Completion (list callback) of a dispatched shop list; data: the QLCB.
void mapRootDiscontigDone(SHOPLIST* list, PVOID pcb, PIRP irp, NTSTATUS status);
// Transaction completion of a copy-on-write (a Txb continuation; user value: the shop list).
void mapMetaWriteComplete(PVOID list, ULONG state, PIRP irp, ULONG status);
// Releases one read hold on the pool configuration lock.
void mapDoneIo(PVOID unused, QLCB* pcb);
// Copies the current stack location to the next one for a pass-through.
void SetupIrpStackLocation(PIRP irp);
// Frees the request's stack slot; a request waiting for a slot gets one and is restarted at state
// 2 (RestartWaiter) or answered for the caller to restart (AllocWaiter).
void mapDeallocSTSLAndRestartWaiter(PIRP irp);
PIRP mapDeallocSTSLAndAllocWaiter(PIRP irp);

// One transfer per overlap of the request with a home run of its family (a family without
// snapshots): 0, or 20 when some byte of the request is in no run.
ULONG mapRootDiscontig(PIRP irp, QLCB* pcb, SHOPLIST* list);

// Lookup of a request on a family with snapshots. Answers 1 when it finished synchronously (the
// next mapStartIo state and status are in the slot's continuation), 0 when it resumes mapStartIo
// itself later.
ULONG mapSegContig(PVOID unused, ULONG state, PIRP irp, ULONG status);
ULONG mapLookupSegs(PVOID unused, ULONG state, PIRP irp, ULONG status);
void mapLookupRoots(Fte* family, MapSegRecord* records, ULONG segment_size);

// The copy-on-write state machine; resumes mapStartIo at state 28. Its list: the copies, the pagelet
// writes of its transaction, the data. A snapshot that writes every segment it copies whole copies
// nothing: its data goes to its new frames first, then the pagelets that point it there.
void mapSegContigAndShared(SHOPLIST* list, ULONG state, PIRP irp, ULONG status);
void mapGetFamilyLock(SHOPLIST* list, ULONG state, PIRP irp, ULONG status);
// Frames and segment-map entries of the copies; both resume mapSegContigAndShared at state 27.
void mapAllocSegmentsAndFrames(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
void mapDeallocSegmentsAndFrames(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
// A copy-on-write that failed after its records were applied: undoes, in memory, what they did to
// the segment-map entries (the new entries leave the hash chains and are taken again, the entries
// the writer left get its bit back, the owned space they credited goes, the pagelets stamped for
// the transaction show their previous sequence). Hash and sheet locks held.
void mapUndoCopyEntries(IoMap* io);
// Then, once the failed transaction is retired: under the free-map lock the new frames go back to
// the free map and the new entries to the head of the free-entry list, in the order they were
// taken, so the list is again what the disk shows. When other copies took entries in between, the
// last entry given back links to a different one: its pagelet is written, as a transaction of its
// own, before the lock goes. Then `done`(list). The caller holds no sheet lock when it calls this:
// they are taken again (key order) once the free-map lock is held, and held until `done`. Nobody
// waits for the free-map lock holding a sheet lock: the holder of the free-map lock may be waiting
// for a transaction's turn, and that transaction for a sheet lock.
void mapReturnCopies(SHOPLIST* list, void (*done)(SHOPLIST* list));

// Applies a copy-on-write's records to the segment-map entries (the entry a snapshot leaves, and
// each copy's new entry), stamping their pagelets with the Txb's sequence, and appends one
// metadata write per pagelet so stamped, each after entry `first` - 1, to the home that does not
// hold its current copy; adds them to the Txb's parts. Answers the next free position, or ~0u when
// the writes cannot be had (no memory), a record is refused or a pagelet's home is unknown.
ULONG mapSegMapUpdateEntries(Fte* family, SHOPLIST* list, Txb* txb, ULONG first);

// Hands the engine's routines down to the layers below it: the pool-level entries to the pool layer,
// the map contexts and the restart of stalled requests to the shop lists and the families. Runs when
// the driver's image is loaded; a test program that links the engine without the front end calls it
// (again) before it makes a pool.
void mapRegisterWithLowerLayers();

// ---- For tests ----------------------------------------------------------------------------------------

// When a hook is installed every mapStartIo call goes to it instead (the front end's tests serve
// requests with a double of the engine).
using MapStartIoHook = void (*)(ULONG state, PIRP irp, ULONG status);
void mapSetStartIoHook(MapStartIoHook hook);
