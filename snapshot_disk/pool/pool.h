// The pool layer: binds a set of storage units into a pool.
//
// Creation lays out both metadata areas of every unit, writes a homeblock and a membership list in
// each and has the map engine create empty maps. A bind reads both areas of every unit, picks the
// newest valid homeblock, checks that every member is present and has the map engine open the maps;
// an add lays out the new units and rewrites every homeblock; an unbind has the map engine close the
// maps and frees the pool's control blocks. All of them run under the pool configuration resource
// "QL$PC" held for writing, as continuations driven by lock grants, shop-list completions and the map
// engine.
//
// On-disk formats (sectors of 512 bytes, little-endian 32-bit words):
//
//   Homeblock "HBlk", one sector written as a doublet (the same sector twice, adjacent):
//     0 magic 0x6B6C4248 | 4 bytes used (200) | 8 format bytes {0, 1, 2, 2} | 12 sequence number
//     16 pool GUID (16) | 32 creation time | 40 update time (FILETIMEs) | 48 pool flags (bits 0, 1)
//     52 maximum virtual disks (8) | 56 maximum snapshots (12) | 60 pool name (32, NUL-padded)
//     92 segment size | 96 maximum units (8) | 100 unit count | 104 unit GUID (16) | 120 unit number
//     124 member flags (bits 0-2) | 128 sector counts: membership, name table, family table, root
//     map, segment map | 148 data start | 152 area A: homeblock, membership, name table, family
//     table, root map, segment map | 176 area B: the same | 200 zero to the end.
//   Membership list "MBer", K = (unit count + 11) / 12 sectors, then the same K sectors again:
//     0 magic 0x7265424D | 4 bytes used (32 + 40 x entries) | 8 sequence number | 12 entries (<= 12)
//     16 pool GUID | 32 + 40k entry k: unit GUID (16), slot identifier {0x10101010, 0x4C810000},
//     area A homeblock sector, M, data start, data length. The rest zero; members being removed are
//     not listed.
//
// Layout of a unit: area A at sector 1 (its homeblock overwrites the unit GUID sector), area B at
// M / 2 + 1, data from M + 1 (region.h has the rest).
//
// Request context (QLNT, ql_context.h) of a pool operation: Device1 the pool device, MgmtRequest the
// QlMgmtRequest, DeviceList / DeviceListLength the device list (operations 1, 6, 19; the pool layer
// frees it), Work[] the pool layer's own (below).
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include <cstddef>

#include "kernel/kernel.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_request.h"
#include "snapshot_disk/core/ql_qlcb.h"
#include "snapshot_disk/maps/qlmb.h"

// Pool flags a creation request may set (payload 392): bit 0 wait-when-full and bit 1, the two the
// homeblock records. Other bits belong to the driver (bit 2 of the request marks a segment size
// found on disk; the map engine keeps pool-full and table-loading bits in the pool flags).
constexpr ULONG QL_POOL_FLAGS_FROM_REQUEST = 0x3;

// ---- Formats --------------------------------------------------------------------------------------------

constexpr ULONG QL_HBLK_MAGIC = 0x6B6C4248;  // "HBlk"
constexpr ULONG QL_MBER_MAGIC = 0x7265424D;  // "MBer"
constexpr ULONG QL_HBLK_BYTES_USED = 200;
constexpr ULONG QL_MBER_HEADER = 32;
constexpr ULONG QL_MBER_ENTRY = 40;
constexpr ULONG QL_MBER_PER_SECTOR = 12;
constexpr ULONG QL_SLUN_WORD0 = 0x10101010;
constexpr ULONG QL_SLUN_WORD1 = 0x4C810000;

namespace qlhblk {  // byte offsets in a homeblock
constexpr ULONG kMagic = 0, kBytesUsed = 4, kFormat = 8, kSequence = 12, kPoolGuid = 16,
                kCreationTime = 32, kUpdateTime = 40, kPoolFlags = 48, kMaxDisks = 52,
                kMaxSnapshots = 56, kPoolName = 60, kSegmentSize = 92, kMaxUnits = 96,
                kUnitCount = 100, kUnitGuid = 104, kUnitNumber = 120, kMemberFlags = 124,
                kSectorCounts = 128, kDataStart = 148, kAreaA = 152, kAreaB = 176;
}  // namespace qlhblk
namespace qlmber {  // byte offsets in a membership sector and in an entry
constexpr ULONG kMagic = 0, kBytesUsed = 4, kSequence = 8, kEntries = 12, kPoolGuid = 16;
constexpr ULONG kUnitGuid = 0, kSlun = 16, kAreaAHomeblock = 24, kMetadataSize = 28,
                kDataStart = 32, kDataLength = 36;
}  // namespace qlmber

// Sectors of one copy of the membership list for `units` members.
constexpr ULONG poolMembershipSectors(ULONG units) { return (units + 11) / 12; }

// Fills `sector` (512 bytes) with the homeblock of `member`.
void poolFormatHomeblock(const QLCB* pcb, const QLMB* member, PUCHAR sector);
// Fills K sectors with the membership list of `pcb` (every member not being removed, in queue
// order); answers K. `bytes` must hold K x 512.
ULONG poolFormatMembership(const QLCB* pcb, PUCHAR sectors, ULONG bytes);

// ---- Device list ---------------------------------------------------------------------------------------

// One unit of operations 1, 6 and 19, built by the management operation and handed over in the
// request context (DeviceList, DeviceListLength = bytes); the pool layer frees the list with
// memDeallocFunc(list, DeviceListLength) once it has read it.
struct QlDeviceListEntry {
  ULONG DataStart;       // M + 1
  ULONG DataLength;      // unit sectors - M - 1
  ULONG One;             // 1
  ULONG MetadataSize;    // M
  QlUnitFilterExtension* Unit;
  UCHAR Reserved[64];    // zero
};
static_assert(sizeof(QlDeviceListEntry) == 88);
static_assert(offsetof(QlDeviceListEntry, Unit) == 16);

// ---- Entries of the management operations ----------------------------------------------------------------

// Starts the pool layer for a management request whose context is set up (see above) and which is
// marked pending: operation 6 creates the pool, 19 binds it, 1 adds units. Everything after this
// call is asynchronous; the request ends in exactly one of (see below):
//   poolCompleteBind(irp, pool device, status)         operations 6 and 19 (status 0: bound)
//   poolCompleteOperation(irp, pool device, success)   operation 1
// Any other operation ends at once in poolCompleteBind with QL_STATUS_BAD_BIND_REQUEST.
void poolBind(PIRP irp);
// Unbinds the pool of a request of operation 8 or 20 (context: Device1 the pool device). Ends in
// poolCompleteOperation(irp, pool device, success); on failure the request's status
// word already holds MapVMSToNTError of the reason. The homeblocks are not written.
void poolUnbind(PDEVICE_OBJECT pool_device, ULONG state, PIRP irp, ULONG status);

// The operation the pool layer runs for a management request: 1 -> 69 (add), 6 -> 133 (create),
// 8 -> 8, 19 -> 5 (bind), 20 -> 20; 0 for any other.
ULONG QlGetIOCBFuncCode(PIRP irp);
// The unit count of the request's payload (36) for operations 1, 6 and 19 (at most 8); 0 for any
// other operation.
ULONG QlGetPoolDevcnt(PIRP irp);
// The pool GUID (payload 396) and the GUID of storageinfo record `index` (payload 40 + 40 i + 4).
void QlFillInPoolGUID(UCHAR guid[16], PIRP irp);
void QlFillInDeviceGUID(UCHAR guid[16], PIRP irp, ULONG index);
// The fixed unit slot identifier.
void GetSlun(QlUnitFilterExtension* unit, UCHAR slun[8]);

// ---- What the pool layer calls above it, handed down ------------------------------------------------------

// Completions of the management operations (pool and disk operations), handed down by the front end
// when the driver starts. The bind completion gets the pool layer's internal status (0 success).
// The operation completion completes the request with 440 bytes; on failure the pool layer (or the
// map engine) has already put MapVMSToNTError of its status into the request's status word, which
// the completion keeps.
using PoolBindCompletion = void (*)(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status);
using PoolOperationCompletion = void (*)(PIRP irp, PDEVICE_OBJECT device, ULONG unused1,
                                         ULONG unused2, ULONG success);
void poolSetCompletions(PoolBindCompletion bind, PoolOperationCompletion operation);
// Call them (a bug check when none was handed down).
void poolCompleteBind(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status);
void poolCompleteOperation(PIRP irp, PDEVICE_OBJECT device, ULONG success);

// The map engine's pool-level entries (engine/mapops.h: mapNew, mapAdd, mapBind, mapUnbind,
// mapOld), handed down by the engine before any pool exists. Each reports back through
// poolBindDone or poolUnbindDone.
struct PoolMapEntries {
  void (*New)(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
  void (*Add)(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
  void (*Bind)(PIRP irp, QLCB* pcb);
  void (*Unbind)(PIRP irp, QLCB* pcb);
  void (*Old)(QLCB* pcb, ULONG state, PIRP irp, ULONG status);
};
void poolSetMapEntries(const PoolMapEntries* entries);
// The entries handed down (a bug check when none were).
const PoolMapEntries& poolMapEntries();

// Continuations the map engine calls.
void poolBindDone(PIRP irp, QLCB* pcb, ULONG status);
void poolUnbindDone(PIRP irp, QLCB* pcb, ULONG status);

// ---- Homeblock update ------------------------------------------------------------------------------------

using PoolUpdateCallback = void (*)(PIRP irp, QLCB* pcb, PVOID data, ULONG status);

// Adds one to the pool's homeblock sequence number, stamps the update time and writes, through one
// shop list, the homeblock and membership list of every member not being removed that has
// QLMB_WRITE_NEXT (to its next area) and QLMB_WRITE_OTHER (to its other area), new members first;
// after that a member's areas are exchanged. The callback runs as the list's callback once all
// writes are done (the shop layer is done with the pool by then: it may free it), with 0 or
// QL_STATUS_TRANSFER_FAILED; with nothing to write it may run before UpdateHomeblock returns. A write that fails, or reaches only one copy of its doublet, fails the
// update, and the member's next update goes to that area again: the area holding its newest whole
// homeblock is never the next one written. Answers 0, or QL_STATUS_NO_MEMORY (nothing changed, no
// callback). Without the pool spin lock, at or below DISPATCH_LEVEL.
ULONG UpdateHomeblock(PIRP irp, QLCB* pcb, PoolUpdateCallback callback, PVOID data);

// ---- Control blocks --------------------------------------------------------------------------------------

// A zeroed pool control block with its stacklet, reserve buffer and reserve list, on the driver-wide
// list: 0 or QL_STATUS_NO_MEMORY (nothing kept).
ULONG poolAllocateQLCB(PDEVICE_OBJECT pool_device, QLCB** out);
// Frees its members (bitmaps, unit links), bind buffer, shop-list reserve and the block; takes it
// off the driver-wide list.
void poolDeallocateQLCB(QLCB* pcb);
// A member block with the lowest free unit number, linked to its unit and inserted in number order;
// the pool's unit count grows by one. 0, QL_STATUS_NO_MEMORY or QL_STATUS_TOO_MANY_UNITS.
ULONG poolAllocateQLMB(QLCB* pcb, QlUnitFilterExtension* unit, QLMB** out);
// Unlinks a member from the pool and its unit and frees it with its bitmaps; the unit count drops.
void poolDeallocateQLMB(QLCB* pcb, QLMB* member);
void SortQLMBQueue(QLCB* pcb);
void InsertQLMB(QLMB* member, QLCB* pcb);
// Recomputes the pool's lowest and highest unit numbers over the members not being removed.
void poolRecomputeUnitRange(QLCB* pcb);

// Walks the member queue.
inline QLMB* poolFirstMember(QLCB* pcb) {
  return pcb->MemberQueue.Flink == &pcb->MemberQueue
             ? nullptr
             : CONTAINING_RECORD(pcb->MemberQueue.Flink, QLMB, Header.Links);
}
inline QLMB* poolNextMember(QLCB* pcb, QLMB* member) {
  return member->Header.Links.Flink == &pcb->MemberQueue
             ? nullptr
             : CONTAINING_RECORD(member->Header.Links.Flink, QLMB, Header.Links);
}
