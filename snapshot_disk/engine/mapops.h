// The map engine's operations on what a pool contains: the five virtual-disk and snapshot
// operations of the management channel, frame allocation for new virtual disks, the pool-full
// restart, and the extension accessors they share with the I/O path.
//
// The pool-level entries (mapNew, mapAdd, mapBind, mapUnbind, mapOld) are handed down to the pool
// layer (PoolMapEntries, pool.h) and declared here.
#pragma once

#include "kernel/kernel.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_request.h"
#include "snapshot_disk/core/ql_qlcb.h"

// The map engine's pool-level entries. Each is a continuation (QLCB, state, request, status) or a
// starter (request, QLCB); each reports back through poolBindDone or poolUnbindDone, never inside
// the call that started it unless it failed before starting anything.
void mapNew(QLCB* pcb, ULONG state, PIRP irp, ULONG status);    // -> poolBindDone
void mapAdd(QLCB* pcb, ULONG state, PIRP irp, ULONG status);    // -> poolBindDone
void mapBind(PIRP irp, QLCB* pcb);                              // -> poolBindDone
void mapUnbind(PIRP irp, QLCB* pcb);                            // -> poolUnbindDone
// Closes the maps; with a status other than 0 it reports through poolBindDone with that status.
// The pool layer calls it when the homeblocks of a pool whose maps were opened cannot be written;
// for a creation or bind it first sets the request's unit count (payload 36) to 0 so that the whole
// pool is closed, for an add only the new members are.
void mapOld(QLCB* pcb, ULONG state, PIRP irp, ULONG status);


struct QLRB;
struct QLMB;
struct Indexer;
using FreeMap = Indexer;

// Pool flags of the map engine (QLCB::Flags; bits 0 and 1 are also the pool's creation flags).
constexpr ULONG QLCB_WAIT_WHEN_FULL = 0x1;
constexpr ULONG QLCB_POOL_FULL = 0x4;
constexpr ULONG QLCB_LOADING_NAMES = 0x10;

// ---- Device-extension accessors ----------------------------------------------------------------------
// By the extension's kind: the pool device (1), a disk (3, 4) or a partition (5, through its disk).
// Each reads the extension under its spin lock where it has one; none found gives nullptr or 0.
QLRB* qlucbGetPoolConfig(PDEVICE_OBJECT device);
QLCB* qlucbGetQLCB(PDEVICE_OBJECT device);
ULONG qlucbGetFamilyNum(PDEVICE_OBJECT device);
ULONG qlucbGetSnapNum(PDEVICE_OBJECT device);
// The name the management request in progress names: the second name slot (payload 33) for
// operations 2, 4 and 7, the third (66) for 5, the request's first slot for any other.
const CHAR* QlGetPoolName(const QlMgmtRequest* request);

// ---- Disk and snapshot operations (management operations 4, 5, 7, 2, 3) --------------------------------
// The caller (the management operation) has attached a request context (QLNT) to the device-control
// request, marked it pending, and set QLNT::Device1 to the operation's target device and
// QLNT::Device2 to the pool device:
//   4 create virtual disk   Device1 = the pool device
//   5 create snapshot       Device1 = the parent's disk device (virtual disk or snapshot)
//   7 delete                Device1 = the disk device of the name
//   2 bind (map)            Device1 = the disk device that is to show the name
//   3 unbind                Device1 = the bound disk device
// Each is a continuation: the caller starts it with (nullptr, 0, request, 0). Each ends in
// QlManagementOperationComplete(request, Device1, 0, 0, success) — on failure with the request's
// status word already set to MapVMSToNTError of the internal status — which completes the request
// (or hands it to a work item that does). mapRemoveDisk also ends there on success.
void mapCreateDisk(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
// Sectors at the start of a new virtual disk that mapCreateDisk clears on its frames before the
// disk's names are written: the boot record and, at sector 32, the first sector of the first
// partition. A creation that stops after its names reached the units leaves zeros there, never what
// a deleted disk left on the frames.
constexpr ULONG MAP_NEW_DISK_CLEARED_SECTORS = 33;
void mapCreateSnap(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
void mapRemoveDisk(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
void mapBindDisk(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
void mapUnbindDisk(QLCB* pcb, ULONG state, PIRP irp, ULONG status);

// Under the pool device's spin lock: when the pool is flagged full, clears the flag and restarts
// every parked request at state 0 through a critical work item (mapStartIoFork), in arrival order.
void mapRestartPoolFullWaiters(QLCB* pcb);

// A stacklet of one slot for a management request, its slot taken under the target's spin lock
// (292 when it cannot be made); and its release.
ULONG mapGetStackletAndSlot(PIRP irp);
void mapFreeStackletAndSlot(PIRP irp);

// ---- Pool-level steps (the entries are declared in pool.h) -------------------------------------------

// A continuation of the pool-level entries: (QLCB, state, pool request, status).
using MapPoolContinuation = void (*)(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
// Opens the maps of a pool read back from its units (mapBind starts it with state 0): the name and
// family tables, the root and segment maps are recovered through one transaction recovery session,
// the first-snapshot structures of every family with snapshots are built and the free maps are
// rebuilt; then poolBindDone. Every failure closes what was opened (mapOld) and reports through
// poolBindDone. MAP_STATUS_NO_TABLES when no unit holds a complete set of tables.
void mapRebind(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
// Free maps of the members flagged new (QLMB_NEW): every data frame except the segment-map
// regions. On failure none of them is left. mapDeleteNewFreeMaps frees them again.
ULONG mapCreateNewFreeMaps(QLCB* pcb);
void mapDeleteNewFreeMaps(QLCB* pcb);
// Lock completion after a share unlock (argument 1 a MapPoolContinuation, argument 2 the request):
// calls it with the pool, state and status kept in the request's top stack slot (STSL::Pcb,
// ContinuationState, ContinuationStatus).
void mapShareUnlockCallback(PVOID owner, ULONG_PTR routine, ULONG_PTR irp, ULONG status);

// ---- Frames --------------------------------------------------------------------------------------------
// Home frames of a new virtual disk: `segments` frames taken as runs from the members with the most
// free space first (policy 3), recorded in the family's root maps (members flagged QLMB_ROOT_WRITE);
// the free counts fall. On failure nothing stays taken. Caller holds the free-map lock's pool.
ULONG mapAllocFrames(QLCB* pcb, LONG family, ULONG segments);
// Returns every home frame of the family and frees its root maps and their blocks (family -1: none).
ULONG mapDeallocFrames(QLCB* pcb, LONG family);
// Chooses the member that gives frames (policies 1, 2, 3); 11546 when none can.
ULONG mapNewSegmentsPolicy(QLCB* pcb, ULONG segments, ULONG policy, FreeMap** free_map, ULONG* unit);
// The member with that unit number, or nullptr.
void mapFindQLMB(QLCB* pcb, ULONG unit, QLMB** member);
