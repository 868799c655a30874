// Root maps: the home frame of every segment of a virtual disk.
//
// A family (virtual disk) has one root map per storage unit that holds part of it, on the family's
// root-map queue (Fte::RootMaps). A root map is an Indexer (kind 40, tag "RMI": 2 slots, 39 entries
// per sheet, grow and shrink by 2) of runs (Rme): disk segments Segment .. Segment + Length - 1 live
// on frames Frame .. Frame + Length - 1 of the unit.
//
//   root map (Indexer)   Member = QLMB* of the unit, Family = Fte*, OwnerWord = ROOTMAP_UNORDERED
//                        when the map was read at bind; Links on the family's root-map queue
//   sheet                RootSheet: block in the unit's root region, flags, 39 Rme
//
// A map built in memory keeps its used entries contiguous from index 0 in ascending order of first
// segment, never overlapping, with touching runs merged. A map read at bind holds its sheets in the
// order their blocks were read, with each sheet's entries where the block had them, so the runs
// need not be in order and empty entries may lie between used ones: lookups scan every entry up to
// the highest used index and never rely on the order. A change to such a map first puts its runs
// back in order (every sheet whose contents move becomes dirty).
//
// Each sheet is stored as one "Root" doublet in the unit's root-map region (region.h), at block
// 2b where b is the sheet's bit in the member's root block bitmap, alternately in area A and area B:
// a new version goes to the area that does not hold the current one. A sheet is dirty from the
// change of one of its entries until its transaction's writes are done.
//
// Root maps change only under the pool configuration lock held for writing (disk creation and
// deletion, bind, unit changes); lookups on the I/O path take no further lock. All routines are
// callable at or below DISPATCH_LEVEL.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "kernel/io.h"
#include "snapshot_disk/space/bitmap.h"
#include "snapshot_disk/space/indexer.h"
#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/maps/qlmb.h"

struct Fte;

// Member flag (QLMB::Flags): the unit's root maps have sheets to write in the current transaction.
constexpr ULONG QLMB_ROOT_WRITE = 0x80;

// Shape of every root map.
constexpr USHORT MAP_ROOTMAP_SLOTS = 2;
constexpr USHORT MAP_ROOTMAP_PER_SHEET = 39;
constexpr USHORT MAP_ROOTMAP_GROW = 2;
constexpr USHORT MAP_ROOTMAP_SHRINK = 2;

// Indexer::OwnerWord of a root map read at bind: its runs may be out of order.
constexpr ULONG ROOTMAP_UNORDERED = 0x1;

// Sheet flags.
constexpr ULONG ROOTMAP_SHEET_DIRTY = 0x1;  // to be written in the current transaction
constexpr ULONG ROOTMAP_SHEET_IN_B = 0x2;   // the current on-disk copy is in area B
constexpr ULONG ROOTMAP_SHEET_IN_A = 0x4;   // the current on-disk copy is in area A

// A run; Length -1 marks an empty entry.
struct Rme {
  LONG Segment;
  LONG Frame;
  LONG Length;
};
static_assert(sizeof(Rme) == 12);

// A root-map sheet's body (after the common Sheet header).
struct RootSheet {
  ULONG Block;  // block number in the unit's root region (even: bit Block / 2 of the bitmap)
  ULONG Flags;  // ROOTMAP_SHEET_*
  Rme Entries[MAP_ROOTMAP_PER_SHEET];
};

using RootMap = Indexer;

inline RootSheet* RootSheetOf(Sheet* sheet) {
  return reinterpret_cast<RootSheet*>(mapIdxSheetBody(sheet));
}
// Sheet k of the map, or nullptr.
RootSheet* mapRootMapSheet(RootMap* map, LONG k);
// Entry i (0 .. CapacityIndex), or nullptr.
Rme* mapRootMapEntry(RootMap* map, LONG i);
inline QLMB* mapRootMapMember(RootMap* map) { return static_cast<QLMB*>(map->Member); }
// Number of used entries (runs) of the map.
ULONG mapRootMapRunCount(RootMap* map);

// ---- Maps -----------------------------------------------------------------------------------------

// An empty root map with one sheet: every entry empty, block 0, flags 0, not on any queue. Answers
// 0, QL_STATUS_NO_MEMORY or QL_STATUS_BAD_PARAMETER.
ULONG mapRootMapNew(USHORT slots, USHORT per_sheet, USHORT grow, USHORT shrink, RootMap** out);
// Takes the map off its queue, clears the blocks of its sheets in the member's root bitmap (when it
// has a member) and frees it; *map becomes nullptr.
void mapRootMapOld(RootMap** map);
// Frees every root map on a family's queue (mapRootMapOld).
void mapRootMapOldAll(PLIST_ENTRY queue);

// One more sheet, its block the lowest free one of the member's root bitmap, flags dirty and
// in-area-B; the slot array grows first when it is full. Answers 0, QL_STATUS_NO_MEMORY, or
// MAP_STATUS_ROOT_REGION_FULL when the unit's root region has no free block. On failure the map
// and the bitmap are unchanged.
ULONG mapRootMapGrow(RootMap** map);

// Stores entry `index` (which must lie in the sheets), raises the highest used index and marks its
// sheet dirty.
void mapRootMapAddRme(RootMap* map, LONG index, LONG segment, LONG frame, LONG length);
// Opens a gap at `index`: entries index .. HighestUsed move up one (room must exist) and the
// highest used index grows by one; every sheet touched becomes dirty.
void mapRootMapRippleUp(RootMap* map, LONG index);
// Closes the gap at `index`: the entries above move down one, the last is emptied, the highest
// used index falls by one; every sheet touched becomes dirty. Then, when a whole sheet's worth of
// entries stands empty (and more than one sheet is left), the top sheet is freed and its block
// cleared in the member's root bitmap.
void mapRootMapRippleDown(RootMap* map, LONG index);

// Adds the run of segments `segment` .. + `length` - 1 on frames `frame` .. + `length` - 1, merging
// it with the run before and after when they follow exactly in both segment and frame. Answers 0,
// QL_STATUS_BAD_PARAMETER (a negative or empty run, one that overflows, or one overlapping segments
// the map already holds), or mapRootMapGrow's failure. On failure the map is unchanged.
ULONG mapRootMapAddTo(LONG segment, LONG frame, LONG length, RootMap** map);

// The run holding `segment`: *frame = its frame, *remaining = segments from it to the run's end
// (1 for the run's last segment). QL_STATUS_BAD_PARAMETER (20) when no run holds it.
ULONG mapRootMapTranslateSegNum(RootMap* map, LONG segment, PLONG frame, PLONG remaining);

// Overlap of a request (sectors from `first_sector`, `bytes` long) with a run of segments of
// `segment_size` sectors: *offset = byte offset of the overlap in the request, *unit_sector = its
// sector relative to the unit's first data sector, *overlap_bytes = its length. 20 when they do not
// overlap.
ULONG mapRootMapGetOverlap(const Rme* run, ULONG segment_size, ULONGLONG first_sector, ULONG bytes,
                           PULONG offset, ULONGLONG* unit_sector, PULONG overlap_bytes);

// The family's root map on the unit of `member`, or nullptr.
RootMap* mapRootMapFind(PLIST_ENTRY queue, QLMB* member);
// The family's root map on the unit of `member`, created when missing: empty, recording member and
// family, queued, its first sheet given the lowest free block of the member's root bitmap and
// marked in-area-B (not dirty until an entry is stored). No member: 0 with *out nullptr. Answers
// 0, QL_STATUS_NO_MEMORY or MAP_STATUS_ROOT_REGION_FULL; on failure nothing is created.
ULONG mapRootMapDemand(PLIST_ENTRY queue, Fte* family, QLMB* member, RootMap** out);

// ---- Lookups of the I/O path --------------------------------------------------------------------

// The run of the first root map (in queue order) that holds `segment`, with the root map's member
// (nullptr when the map has none). 20 when no map holds it.
struct RootHomeRun {
  LONG Segment;  // the run's first disk segment
  LONG Frame;    // its first frame
  LONG Length;   // segments
  QLMB* Member;
};
ULONG mapRootMapFindHomeRun(PLIST_ENTRY queue, LONG segment, RootHomeRun* run);

// Where a request (sectors from `first_sector`, `bytes` long) lies in the run that holds its first
// segment (first disk segment `run_segment` at frame `run_frame`, `run_length` segments, on a unit
// whose data starts at sector `data_start`): *byte_offset = the byte offset on the unit's device
// ((first sector mod size + size x frame + data start) x 512). False when the run ends before the
// request does.
bool mapRunByteOffset(LONG run_segment, LONG run_frame, LONG run_length, ULONGLONG data_start,
                      ULONG segment_size, ULONGLONG first_sector, ULONG bytes, ULONGLONG* byte_offset);
// Makes the request's next stack location a copy of the current one aimed at `device`, `byte_offset`.
void mapAimAtUnit(PIRP irp, PDEVICE_OBJECT device, ULONGLONG byte_offset);

// Where a request (sectors from `first_sector`, `bytes` long) lies when one run holds it whole:
// *member = the unit, *byte_offset = the byte offset on the unit's device ((first sector mod size +
// size x frame + first data sector) x 512). 20 when no map holds the first segment or its run ends
// before the request does.
ULONG mapRootContigTranslate(PLIST_ENTRY queue, ULONG segment_size, ULONGLONG first_sector,
                             ULONG bytes, QLMB** member, ULONGLONG* byte_offset);
// The direct path: when one run holds the request whole, its next stack location becomes a copy of
// the current one aimed at the unit's lower device at the translated offset, and 0 is answered.
// Otherwise 20 and the request is untouched.
ULONG mapRootContig(PIRP irp, PLIST_ENTRY queue, ULONG segment_size);

// One piece of a request that several runs hold.
struct RootMapPiece {
  QLMB* Member;
  ULONG Offset;           // byte offset within the request
  ULONGLONG UnitSector;   // sector on the unit's device (first data sector included)
  ULONG Bytes;
};
using RootMapPieceVisitor = ULONG (*)(PVOID context, const RootMapPiece& piece);
// Calls `visit` for every overlap of the request with a run of the family's maps, in the order of
// the maps and their entries, until all bytes are placed or the visitor answers non-zero (that
// status is answered). Answers 0 when every byte was placed, 20 when some byte is in no run.
ULONG mapRootMapForEachPiece(PLIST_ENTRY queue, ULONG segment_size, ULONGLONG first_sector,
                             ULONG bytes, RootMapPieceVisitor visit, PVOID context);

// ---- Transactions ---------------------------------------------------------------------------------

// Dirty sheets of the family's root maps whose member is flagged QLMB_ROOT_WRITE.
ULONG mapRootMapCountTxParts(PLIST_ENTRY queue);
// After the transaction's writes: with `success`, every dirty sheet of a flagged member's maps
// moves its area mark to the area just written and loses its dirty mark; the members' flags are
// cleared either way.
void mapRootMapToggle(PLIST_ENTRY queue, BOOLEAN success);
// The area (0 A, 1 B) a dirty sheet is written to: A when its current copy is in B, else B (a sheet
// whose home is unknown is never written).
inline ULONG mapRootMapWriteArea(const RootSheet* sheet) {
  return (sheet->Flags & ROOTMAP_SHEET_IN_B) != 0 ? 0 : 1;
}

// ---- Writing and reading the maps ------------------------------------------------------------------

// Sheets handed to one shop list: the dirty sheets of a transaction are written in batches.
constexpr ULONG MAP_ROOTMAP_BATCH = 16;
// The area of a sheet loaded without knowing which home its copy came from (the bind's recovery
// always knows): such a sheet is never rewritten.
constexpr ULONG ROOTMAP_AREA_UNKNOWN = 2;

// Writes the dirty sheets of the root maps of the Txb's family (Txb::FamilyEntry, an Fte) whose
// member is flagged QLMB_ROOT_WRITE, at most 16 per shop list, each to the home that does not hold
// its current copy; then moves the area marks (mapRootMapToggle, on success) and hands the Txb to
// the in-order completion (mapTxbAdvanceTxHard) with the status: 0, the first failed write's,
// QL_STATUS_NO_MEMORY when a list or the writer's block cannot be had, or QL_STATUS_BAD_PARAMETER
// (nothing written) when the dirty sheets are not the Txb's root-map parts or one of them has no
// known home. Called without spin locks, at or below DISPATCH_LEVEL.
struct Txb;
void mapRootMapUpdateDisk(QLCB* pcb, Txb* txb, PIRP irp);

// Copy-in routine of "Root" blocks for a bind's recovery (TxrCopyIn of txn.h): arg1 the QLCB,
// member the QLMB, block the first sector of the doublet within the region (0, 2, 4, ...), area
// the home the copy was read from (0 A, 1 B): the sheet's next write goes to the other one. A
// block whose family index is beyond the family table, whose family is free or whose UID is not
// the family's is ignored; a block showing nothing is ignored. QL_STATUS_BAD_PARAMETER for an
// area other than A or B or an odd block, else as mapRootMapOnDiskToInMemory.
ULONG mapRootMapCopyIn(PVOID pcb, PVOID unused, PVOID member, ULONG block, ULONG area,
                       const UCHAR* copy);
// Describes the "Root" regions of the pool's members for a bind's recovery (txnRecoveryRead):
// `families` (MAP_MAX_FAMILIES entries, filled here from the family table) must outlive the read.
struct TxnRecoveryKind;
void mapRootMapRecoveryKind(QLCB* pcb, MetaFamilyRef* families, TxnRecoveryKind* kind);

// ---- "Root" blocks --------------------------------------------------------------------------------

// Layout of a "Root" block after the common transaction header (metablock.h).
constexpr ULONG ROOT_BLOCK_RESERVED = 40;      // u16, written 0, ignored when read
constexpr ULONG ROOT_BLOCK_FAMILY_INDEX = 42;  // u8 (META_ROOT_FAMILY_INDEX)
constexpr ULONG ROOT_BLOCK_ZERO = 43;          // u8
constexpr ULONG ROOT_BLOCK_FIRST_ENTRY = 44;   // 39 x 12 bytes: i32 segment, frame, length
static_assert(ROOT_BLOCK_FAMILY_INDEX == META_ROOT_FAMILY_INDEX);
static_assert(ROOT_BLOCK_FIRST_ENTRY + MAP_ROOTMAP_PER_SHEET * sizeof(Rme) == META_BLOCK_BYTES);

// Fills the 512-byte "Root" block of a sheet: the transaction header (sequence, committed sequence
// for the distance, part count, family UID), the family index and the 39 entries (an empty entry
// is written as three -1 words).
void mapRootMapFillBlock(const RootSheet* sheet, ULONGLONG sequence, ULONGLONG committed,
                         ULONG parts, const UCHAR family_uid[16], UCHAR family_index,
                         PUCHAR block);

// Fills bytes 40 .. 511 of a sheet's "Root" block (the transaction header is the writer's).
void mapRootMapFillBody(const RootSheet* sheet, UCHAR family_index, PUCHAR block);

// Checks the runs of a "Root" block read from disk: every used entry has a length above 0, a
// segment and a frame of 0 or more, no overflow, and frames inside `data_frames` (0: not checked).
// Answers 0 or QL_STATUS_BAD_PARAMETER.
ULONG mapRootMapCheckBlock(const UCHAR* block, ULONG data_frames);

// Copy-in of one chosen "Root" copy at bind, read from `area` (0 A, 1 B, or ROOTMAP_AREA_UNKNOWN)
// at doublet `block` of the member's root region (the bit of the root bitmap; its first sector
// within the region is 2 * block), for the family whose queue is `queue` (the caller has checked that the
// block's family index and UID name an in-use family). The family's root map on the unit gets one
// more sheet (the map is created, recording member and family, when missing): the block's bit is
// set in the member's root bitmap, the sheet's block recorded, its area marked, its 39 entries
// copied; the map is marked ROOTMAP_UNORDERED. Answers 0, QL_STATUS_NO_MEMORY,
// QL_STATUS_BAD_PARAMETER (entries that fail mapRootMapCheckBlock, a block outside the bitmap, or a
// block already loaded). On failure memory is as before.
ULONG mapRootMapOnDiskToInMemory(PLIST_ENTRY queue, Fte* family, QLMB* member, ULONG block,
                                 ULONG area, const UCHAR* copy);

// Tests a map: the indexer invariants, entries beyond the highest used index empty, used entries
// with positive lengths, runs that do not overlap, and, unless it is marked unordered, used entries
// contiguous, ascending and not mergeable. nullptr when all hold, else what failed.
const char* mapRootMapCheck(RootMap* map);
