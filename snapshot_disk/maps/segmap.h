// Segment maps, the map hash chains through them, request map contexts and epoch tables.
//
// A family's segment maps record every frame that holds a copy of one of its segments made by
// copy-on-write, with the share mask of the snapshots (bit n) and possibly the virtual disk (bit 0)
// that read that copy. There is one segment map per family and storage unit: an Indexer (kind 41,
// tag "SMI") of SegSheets, each holding 432 entries = 16 pagelets of 27 entries. Entry index i lies
// in sheet i / 432, pagelet (i mod 432) / 27, slot i mod 27. A pagelet is the unit of writing: one
// "Segm" doublet in the unit's segment-map regions.
//
//   segment map (Indexer)  Member = MapUnit*, Family = Fte*, OwnerWord = free-list head (SegRef),
//                          OwnerSequence = newest pagelet sequence read at bind; Links on the
//                          family's segment-map queue
//   sheet                  pagelet records (sequence, block, number, summary mask, lock group),
//                          two area masks, 432 entries and their 432 hash links
//
// Entry words (two u32):
//   used       word 0: bits 0-23 disk segment, bits 24-31 share mask bits 0-7
//              word 1: bits 0-7 share mask bits 8-15, bits 8-31 frame on the unit
//   free       word 0: bits 0-23 all ones; word 1: the next free entry's SegRef (all ones: end)
//   taken      word 0: bits 0-23 all ones; word 1: all ones (off the free list, not yet filled)
//
// Free-entry lists start chained across groups of MAP_SEGM_FREE_STRIPE pagelets (slot j of pagelet
// k -> slot j of the group's next pagelet, the group's last -> slot j + 1 of its first, a group used
// up -> the next group): consecutive allocations fall into eight different pagelets before one is
// used twice, so that up to eight copy-on-writes of single segments running at once lock and write
// different pagelets, while the many copies of one large write change eight pagelets, not all
// sixteen of the sheet (each changed pagelet is one more write of its transaction).
//
// Limits: segment numbers, frame numbers and entry indexes all live in 24-bit fields whose all-ones
// value means "none"; mapSegMapCheckDiskSize refuses a virtual disk whose segments do not fit, the
// layout (region.h) refuses a unit whose frames do not fit, and a sheet that would carry an index
// beyond them is never made. A sheet takes its 16 blocks from the unit's segment-map block bitmap;
// when the region is full the sheet is refused with MAP_STATUS_NO_SPACE (the pool-full path).
//
// Concurrency: the copy-on-write path changes a map holding the family lock for writing and the
// sheet locks of its pagelets; snapshot creation and deletion and pool bind and close hold the pool
// configuration lock for writing. Owned-space credits to name-table entries are made under the pool
// device's spin lock. All routines are callable at or below DISPATCH_LEVEL.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include "base/types.h"
#include "snapshot_disk/space/bitmap.h"
#include "snapshot_disk/space/freemap.h"
#include "snapshot_disk/space/indexer.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_qlcb.h"
#include "snapshot_disk/txn/region.h"

struct Fte;
struct NamTab;
struct MapContext;

// ---- What the map engine keeps of a storage unit ----------------------------------------------------

// The member block of each unit of a bound pool holds one of these and the pool control block names
// it in MapUnits[unit number]. The pool layer fills it when the member is made.
struct MapUnit {
  ULONG UnitNumber;              // 1 .. 8
  QL_BITMAP* SegMapBitmap;       // one bit per doublet of the segment-map region
  ::FreeMap** FreeMap;           // the unit's free map (the member's pointer: the map may move)
  FmFreedFrames* FreedFrames;    // the unit's freed-frame bitmaps
  PULONG FreeFrames;             // the member's free data segments
  struct QlUnitFilterExtension* Device;  // the unit's transfers go to Device->LowerDevice
  ULONG SegMapSectors;           // of one segment-map region (both halves of every doublet)
  ULONG SegMapStart[2];          // first sector of the segment-map region of area A, of area B
  ULONG NameTableStart[2];       // first sector of the name-table region of area A, of area B
  ULONG FamilyTableStart[2];     // first sector of the family-table region of area A, of area B
  // Name and family tables (nametab.h).
  ULONG NextArea;                // 0 A, 1 B: where the next name and family tables go
  ULONG NamFamFlags;             // MAP_UNIT_NEEDS_REPAIR
  ULONGLONG NamFamSequence;      // sequence of the set found at bind (0 none)
  PUCHAR NamFamBuffer;           // MAP_NAMFAM_BUFFER_BYTES while the tables are read or repaired
  ULONG NamFamChosenArea;        // area of the complete set chosen at bind (0xFFFFFFFF none)
};
constexpr ULONG MAP_UNIT_NEEDS_REPAIR = 0x100;
constexpr ULONG MAP_AREA_UNKNOWN = 2;

// The unit's MapUnit, or nullptr when the unit is not a member.
MapUnit* mapUnitOf(QLCB* pcb, ULONG unit);

// ---- References and entries -------------------------------------------------------------------------

using SegRef = ULONG;  // bits 8-31 entry index in one unit's map, bits 0-7 the unit number
constexpr SegRef SEGREF_NONE = 0xFFFFFFFF;
constexpr ULONG MAP_NONE24 = 0xFFFFFF;
constexpr bool SegRefIsNone(SegRef r) { return r >= 0xFFFFFF00u; }
constexpr SegRef SegRefMake(ULONG unit, ULONG index) { return (index << 8) | (unit & 0xFF); }
constexpr ULONG SegRefUnit(SegRef r) { return r & 0xFF; }
constexpr ULONG SegRefIndex(SegRef r) { return r >> 8; }
// The link of the last free entry of a unit's map: the unit number, and an index of all ones.
constexpr SegRef SegRefEnd(ULONG unit) { return SegRefMake(unit, MAP_NONE24); }

constexpr ULONG MAP_SEGM_PAGELETS = 16;       // per sheet
constexpr ULONG MAP_SEGM_PER_PAGELET = 27;
constexpr ULONG MAP_SEGM_FREE_STRIPE = 8;     // pagelets a fresh sheet's free list alternates between
static_assert(MAP_SEGM_PAGELETS % MAP_SEGM_FREE_STRIPE == 0);
constexpr ULONG MAP_SEGM_PER_SHEET = MAP_SEGM_PAGELETS * MAP_SEGM_PER_PAGELET;  // 432
// The regions are sized in these sheets (region.h).
static_assert(MAP_SEGM_PAGELETS == MAP_SEGM_BLOCKS_PER_SHEET && MAP_SEGM_PER_PAGELET == MAP_SEGM_ENTRIES_PER_BLOCK);
// The largest virtual disk in segments: segment numbers 0 .. 0xFFFFFE (all ones marks a free entry).
constexpr ULONG MAP_MAX_DISK_SEGMENTS = MAP_NONE24;

struct SegEntry {
  ULONG Word0;
  ULONG Word1;
};
static_assert(sizeof(SegEntry) == 8);

inline bool SegEntryIsFree(const SegEntry* e) { return (e->Word0 & MAP_NONE24) == MAP_NONE24; }
inline ULONG SegEntrySegment(const SegEntry* e) { return e->Word0 & MAP_NONE24; }
inline ULONG SegEntryFrame(const SegEntry* e) { return e->Word1 >> 8; }
inline USHORT SegEntryMask(const SegEntry* e) {
  return USHORT((e->Word0 >> 24) | ((e->Word1 & 0xFF) << 8));
}
inline void SegEntrySetMask(SegEntry* e, USHORT mask) {
  e->Word0 = (e->Word0 & MAP_NONE24) | (ULONG(mask & 0xFF) << 24);
  e->Word1 = (e->Word1 & ~0xFFu) | (mask >> 8);
}
inline void SegEntrySetUsed(SegEntry* e, ULONG segment, ULONG frame, USHORT mask) {
  e->Word0 = segment & MAP_NONE24;
  e->Word1 = (frame & MAP_NONE24) << 8;
  SegEntrySetMask(e, mask);
}
// Free: word 1 holds the next free entry's SegRef.
inline SegRef SegEntryNextFree(const SegEntry* e) { return e->Word1; }
inline void SegEntrySetFree(SegEntry* e, SegRef next) {
  e->Word0 = 0xFFFFFFFF;
  e->Word1 = next;
}
inline void SegEntrySetTaken(SegEntry* e) {
  e->Word0 = 0xFFFFFFFF;
  e->Word1 = 0xFFFFFFFF;
}
inline bool SegEntryIsTaken(const SegEntry* e) { return SegEntryIsFree(e) && e->Word1 == 0xFFFFFFFF; }

// One pagelet's record in its sheet.
struct SegPagelet {
  ULONGLONG Sequence;  // transaction of its last write, or the one it is stamped to be written in
  ULONG Block;         // its doublet in the segment-map region (even: bit b of the bitmap is 2b)
  ULONG Number;        // sheet index x 16 + pagelet index (24 bits)
  USHORT SummaryMask;  // union of the masks set in it since a snapshot bit was last cleared
  UCHAR LockGroup;     // index of the family's sheet lock group guarding the sheet
  UCHAR Reserved[5];
};
static_assert(sizeof(SegPagelet) == 24);

// A segment-map sheet's body (after the common Sheet header).
struct SegSheet {
  LIST_ENTRY GroupLinks;  // on its lock group's sheet queue (RSG::Queue)
  USHORT AreaBMask;       // bit k: pagelet k's current copy is in area B
  USHORT AreaAMask;       // bit k: pagelet k's current copy is in area A
  ULONG Index;            // the sheet's index in its map
  SegPagelet Pagelets[MAP_SEGM_PAGELETS];
  SegEntry Entries[MAP_SEGM_PER_SHEET];
  SegRef HashLinks[MAP_SEGM_PER_SHEET];  // next SegRef of the entry's hash chain (none: all ones)
};

using SegMap = Indexer;

// Where the current copy of pagelet k of the sheet lives: 0 area A, 1 area B, -1 unknown (both or
// neither bit set). The bits are tested against a mask rather than shifted down: GCC 12.2 at -O2
// folds the comparison of two shifted-down bits wrongly here, refusing pagelets whose only copy is
// in area A and accepting ones whose home is unknown.
// The masks are read and changed atomically: pagelets of one sheet are guarded by different sheet
// locks, so the transactions of several copy-on-writes change bits of the same masks at once.
inline int mapSegMapPageletHome(const SegSheet* s, ULONG k) {
  const USHORT bit = USHORT(1u << k);
  const bool in_a = (__atomic_load_n(&s->AreaAMask, __ATOMIC_RELAXED) & bit) != 0;
  const bool in_b = (__atomic_load_n(&s->AreaBMask, __ATOMIC_RELAXED) & bit) != 0;
  if (in_a == in_b) return -1;
  return in_a ? 0 : 1;
}

// Records where the current copy of pagelet k now lives (0 area A, 1 area B, -1 unknown), leaving
// the other pagelets' bits as they are. The caller holds the pagelet's sheet lock (or is alone).
inline void mapSegMapSetPageletHome(SegSheet* s, ULONG k, int area) {
  const USHORT bit = USHORT(1u << k);
  if (area == 0) {
    __atomic_fetch_or(&s->AreaAMask, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(&s->AreaAMask, USHORT(~bit), __ATOMIC_RELAXED);
  }
  if (area == 1) {
    __atomic_fetch_or(&s->AreaBMask, bit, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_and(&s->AreaBMask, USHORT(~bit), __ATOMIC_RELAXED);
  }
}

inline SegSheet* SegSheetOf(Sheet* sheet) { return reinterpret_cast<SegSheet*>(mapIdxSheetBody(sheet)); }
// Sheet k of the map, or nullptr.
SegSheet* mapSegMapSheet(SegMap* map, LONG k);
// Entry i of the map (nullptr outside its sheets); *hash_link (when given) its hash link.
SegEntry* mapSegMapEntry(SegMap* map, ULONG i, SegRef** hash_link = nullptr);
inline MapUnit* mapSegMapUnit(SegMap* map) { return static_cast<MapUnit*>(map->Member); }
// The family's segment map of `unit`, or nullptr.
SegMap* mapSegMapFind(Fte* family, ULONG unit);
// The entry a SegRef names in the family's maps; nullptr when none.
SegEntry* mapSegMapEntryOf(Fte* family, SegRef ref, SegMap** map = nullptr, SegRef** hash_link = nullptr);

// ---- Maps ---------------------------------------------------------------------------------------------

// A new map of one sheet (below) for `family` on `unit`. Answers 0, QL_STATUS_NO_MEMORY,
// MAP_STATUS_NO_SPACE (the unit's segment-map region is full) or QL_STATUS_BAD_PARAMETER.
ULONG mapSegMapNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, Fte* family,
                   MapUnit* unit, SegMap** out);
// One more sheet, its entries chained in front of nothing: its entry 0 becomes the free-list head
// (call only with an empty free list). Answers as mapSegMapNew; on failure the map is unchanged.
ULONG mapSegMapGrow(SegMap** map);
// Takes the map off its queue, clears its blocks in the unit's bitmap and frees it.
void mapSegMapOld(SegMap** map);
// The family's map on `unit`, created (and its sheet given to a lock group and stamped with the
// pool's current transaction) when missing. QL_STATUS_BAD_PARAMETER when the unit is no member.
ULONG mapSegMapDemand(QLCB* pcb, Fte* family, ULONG unit, SegMap** out);
// At bind: the family's map on `unit`, created empty when missing, grown (free sheets, area masks
// 0) to hold pagelet `pagelet`. A failure removes the sheets it added.
ULONG mapSegMapDemandPagelet(QLCB* pcb, MapUnit* unit, Fte* family, ULONG pagelet, SegMap** out);

// Free list. GetFreeEntry: for `ref` none the head, otherwise the entry's next free SegRef.
void mapSegMapGetFreeEntry(SegRef ref, SegMap* map, SegRef* out);
// Marks the entry free and inserts it after a leading run of entries of its own pagelet and lock
// group, else at the head.
void mapSegMapInsertFreeEntry(SegRef ref, SegMap* map);
void mapSegMapInsertFreeHead(SegRef ref, SegMap* map);
// Unlinks the entry and marks it taken; QL_STATUS_NOT_IN_LIST when it is not on the list.
ULONG mapSegMapRemoveFreeEntry(SegRef ref, SegMap* map);
// Number of entries on the free list (tests and checks).
ULONG mapSegMapCountFree(SegMap* map);
// A free list as read from a unit: 0 when every entry it names is a free entry of this map and it
// ends before it has named more entries than the map holds (so names none twice); else
// MAP_STATUS_FRAMES_INCONSISTENT, for a list that would hand out an entry in use or never end.
ULONG mapSegMapCheckFreeList(SegMap* map);

// A virtual disk of `sectors` in segments of `segment_size`: 0 when its segment numbers fit the
// maps, QL_STATUS_UNIT_TOO_LARGE (11626) otherwise, QL_STATUS_BAD_PARAMETER for a segment size 0.
ULONG mapSegMapCheckDiskSize(ULONGLONG sectors, ULONG segment_size);

// ---- Map hash ------------------------------------------------------------------------------------------

constexpr UCHAR QL_SUBTYPE_MAPHASH = 43;
constexpr ULONG MAP_HASH_MAX_BUCKETS = 8176;

struct MapHash {
  QL_BLOCK_HEADER Header;
  ULONG AllocSize;
  ULONG LastBucket;  // bucket count - 1
  // SegRef of each bucket's first entry follows (mapHashHeads).
};
inline SegRef* mapHashHeads(MapHash* hash) { return reinterpret_cast<SegRef*>(hash + 1); }
inline ULONG mapHashBucketOf(const MapHash* hash, ULONG segment) { return segment % (hash->LastBucket + 1); }

// `buckets` (1 .. 8,176, larger values capped) empty chains.
ULONG mapHashAlloc(ULONG buckets, MapHash** out);
void mapHashDealloc(MapHash* hash);
// For `ref` none: the bucket's first SegRef; otherwise the entry's next SegRef. *entry (when given)
// receives the entry `ref` names (nullptr for none).
void mapHashGetEntry(ULONG bucket, Fte* family, SegRef ref, SegRef* next, SegEntry** entry);
void mapHashInsertEntry(ULONG bucket, Fte* family, SegRef ref);
ULONG mapHashRemoveEntry(ULONG bucket, Fte* family, SegRef ref);

// ---- Lock groups of sheets -------------------------------------------------------------------------------

// The lock guarding the pagelet of `ref`: lock k of the sheet's group, key k + group x 27.
// *resource nullptr when the group is missing.
void MAP_SEGMAP_GET_RESOURCE(SegRef ref, SegMap* map, PLIST_ENTRY groups, QLRB** resource, PULONG key);
// Gives the map's last sheet to the group of the family's sheet groups with the fewest sheets and,
// with `stamp`, stamps its 16 pagelets with the pool's current transaction sequence.
void mapSegMapAssociateRSG(QLCB* pcb, SegMap* map, BOOLEAN stamp);
// At bind: moves the sheet into the group its pagelet 0 names.
void mapSegMapAddSheetToRSG(PLIST_ENTRY groups, SegSheet* sheet);

// The sheet locks of a copy-on-write. The copy records of the context name two entries each (Ref,
// and the second SegRef in Bytes); the lock guarding each one's pagelet is inserted into the
// context's sheet lock context (sorted, without duplicates) and each record notes the positions of
// its two locks. The locks are then taken for writing one at a time in key order, which excludes
// deadlocks between requests; each grant re-enters the routine. When all are held the copy-on-write
// continues: Continue(UserValue, ContinueState, Irp, 0). A refused lock (no memory) releases every
// sheet lock held (mapDropLocks), stores the status in the context and continues with it.
using MapSheetContinuation = void (*)(PVOID user_value, ULONG state, PIRP irp, ULONG status);
struct MapSheetLocking {
  QLCB* Pcb;
  Fte* Family;
  MapContext* Context;
  MapSheetContinuation Continue;
  PVOID UserValue;
  ULONG ContinueState;  // the copy-on-write's state after the locks (23)
  PIRP Irp;
  LONG Taking;          // position being taken, -1 none
};
constexpr ULONG MAP_COW_SHEETS_LOCKED = 23;
// Entered with state 0 (re-entered by the grants with state 1).
void mapSegMapGetWriteLocks(MapSheetLocking* locking, ULONG state, PIRP irp, ULONG status);

// ---- Changes ---------------------------------------------------------------------------------------------

// Credits the one snapshot (bits 1 .. maximum snapshots) left in the entry's mask with one segment
// of owned space (under the pool device's spin lock). Bit 0 is not counted.
void mapDelSpaceUpdate(QLCB* pcb, NamTab* names, Fte* family, const SegEntry* entry);
// The same for a mask: `sign` 1 credits, -1 takes the credit back (an entry read twice at bind).
void mapSegMapCreditSpace(QLCB* pcb, NamTab* names, Fte* family, USHORT mask, LONG sign);
// Snapshot `n` made from snapshot `p`: bit n joins every mask holding bit p. Answers the number of
// pagelets newly stamped with the pool's current transaction sequence.
ULONG mapSegMapEagerSnapOfSnapCreate(QLCB* pcb, Fte* family, ULONG n, ULONG p);
// Snapshot `s` deleted (the caller has cleared bit s of the family's mask): bit s leaves every mask,
// sole sharers are credited, copies no one reads any more are freed. With no snapshot left the
// family's maps go. Answers the pagelets stamped. s = 0 only drops the maps when no snapshot is
// left and flushes the freed frames.
ULONG mapSegMapEagerDeleteSnap(QLCB* pcb, Fte* family, ULONG s, ULONG family_index);
// Stamps every pagelet written in the oldest epoch and retires that epoch. Answers the count.
ULONG mapSegMapModernise(QLCB* pcb, Fte* family);
// Stamps the pagelet (when not stamped yet) with `sequence`; TRUE when it was newly stamped.
BOOLEAN mapSegMapStampPagelet(SegPagelet* pagelet, ULONGLONG sequence);
// Number of pagelets of the family stamped with `sequence`.
ULONG mapSegMapCountStamped(Fte* family, ULONGLONG sequence);

// ---- Epoch tables ----------------------------------------------------------------------------------------

constexpr UCHAR MAP_EPE_CREATE = 0;
constexpr UCHAR MAP_EPE_DELETE = 1;
constexpr UCHAR MAP_EPE_EMPTY = 255;
constexpr USHORT MAP_EPOCH_SIZE = 16;

struct Epe {
  ULONGLONG Sequence;
  USHORT Bits;  // delete: snapshot bits; create: low byte the source, high byte the new snapshot
  UCHAR Kind;   // MAP_EPE_*
  UCHAR Reserved[5];
};
static_assert(sizeof(Epe) == 16);

struct EpochTab {
  USHORT Size;      // 16
  USHORT Head;      // next slot to fill
  USHORT Tail;      // oldest slot
  USHORT Reserved;  // 0xFFFF
  ULONGLONG BaseSequence;  // "Segm" copies below it are stale
  Epe Entries[MAP_EPOCH_SIZE];
};
static_assert(sizeof(EpochTab) == 16 + 16 * 16);

void mapEpochTabInit(EpochTab* table, USHORT size, ULONGLONG base);
// Adds an epoch (a delete after a delete merges into it). Answers 0 or MAP_STATUS_EPOCH_FULL.
ULONG mapEpochTabAddEpe(EpochTab* table, ULONGLONG sequence, UCHAR kind, USHORT bits, UCHAR source,
                        UCHAR created);

// ---- Map contexts ---------------------------------------------------------------------------------------

struct MapSegRecord {
  LONG Segment;       // -1 ends the array
  LONG Frame;         // -1 not set
  SegRef Ref;         // the entry in use
  USHORT Mask;
  SHORT LockIndex;    // in the hash lock context, -1 none
  SHORT SheetLock[2]; // positions in the sheet lock context
  ULONG Bytes;        // segment records: bytes of the request in it; copy records: the second SegRef
};
static_assert(sizeof(MapSegRecord) == 24);

constexpr UCHAR MAP_LOCK_NOT_HELD = 255;
constexpr UCHAR MAP_LOCK_READ = 0;
constexpr UCHAR MAP_LOCK_WRITE = 1;
constexpr UCHAR MAP_LOCK_TO_CONVERT = 2;

struct MapLockRecord {
  QLRB* Resource;  // nullptr ends the array
  ULONG Key;
  UCHAR State;     // MAP_LOCK_*
  UCHAR Count;
  USHORT Reserved;
};
static_assert(sizeof(MapLockRecord) == 16);

constexpr UCHAR QL_SUBTYPE_MAPCONTEXT = 46;

struct MapContext {
  QL_BLOCK_HEADER Header;
  ULONG AllocSize;
  ULONG Records;            // n
  PVOID Owner;
  ULONG Status;
  ULONG CopiesNeeded;
  USHORT Outstanding;
  SHORT NewMapUnit;         // unit of a new or grown segment map, -1 none
  USHORT HashLocksHeld;
  USHORT SheetLocksHeld;
  MapSegRecord* Segments;   // n + 1 each
  MapSegRecord* Copies;
  MapLockRecord* HashLocks;
  MapLockRecord* SheetLocks;
  ULONG HashLockSlots;      // n + 1
  ULONG SheetLockSlots;     // 2n + 1: every copy record names two entries
};

ULONG mapContextAlloc(ULONG n, MapContext** out);
void mapContextDealloc(MapContext* context);
// Segment records of the request (sectors from `first_sector`, `bytes` long) and their hash locks.
// QL_STATUS_BAD_PARAMETER when more than n segments are touched or the family has no hash.
ULONG mapContextInit(Fte* family, ULONG segment_size, ULONG first_sector, ULONG bytes, MapContext* context);
// Merges records whose frames follow on the same unit; 0 when one extent remains, else 20.
ULONG mapContextContiguify(MapSegRecord* records);
// Sorted insertion without duplicates; answers the position of the key.
// `slots` is the context's room including its terminator; -1 when it is full.
LONG MAP_INSERT_INTO_LOCK_CONTEXT(MapLockRecord* context, ULONG slots, QLRB* resource, ULONG key,
                                  UCHAR state, UCHAR count);

// ---- Entries of a copy-on-write -------------------------------------------------------------------------

// Applies one record of a copy-on-write to its entry: a free entry gets the record's segment and
// frame and joins the hash; the mask is set; sole sharers are credited; the pagelet's summary mask
// grows; the pagelet is stamped with `sequence`. *pagelet (when given) receives the pagelet and
// *stamped whether it was newly stamped. QL_STATUS_BAD_PARAMETER for a record naming no entry or a
// segment or frame the fields cannot hold.
ULONG mapSegMapApplyRecord(QLCB* pcb, Fte* family, const MapSegRecord* record, SegRef ref,
                           ULONGLONG sequence, SegPagelet** pagelet, BOOLEAN* stamped);

// ---- "Segm" blocks ---------------------------------------------------------------------------------------

// Fills the 512-byte "Segm" block of pagelet `p` of sheet `sheet` in its on-disk form.
void mapSegMapFillBlock(QLCB* pcb, SegMap* map, ULONG sheet, ULONG p, ULONGLONG sequence,
                        ULONGLONG committed, ULONG parts, PUCHAR block);
// Loads one chosen "Segm" copy read at bind from the doublet whose first sector within the
// segment-map region is `block_number` (0, 2, 4, ...; bit block_number / 2 of the unit's bitmap) of
// `area` (0 A, 1 B; MAP_AREA_UNKNOWN when the reader cannot tell) of `unit` into the family's map.
// Loading a pagelet again replaces what it held. A pagelet whose home is unknown is never rewritten
// (mapSegMapUpdateDisk refuses the transaction) rather than risk its only current copy.
// A block naming a family beyond the table or a free one is ignored (0). Answers 0, the free map's
// status for a frame that is not free, or QL_STATUS_NO_MEMORY.
ULONG mapSegMapCopyOdsSegMap(QLCB* pcb, MapUnit* unit, const UCHAR* block, ULONG area,
                             ULONG block_number);

// ---- Writing ---------------------------------------------------------------------------------------------

struct Txb;

// Writes every pagelet of `family` stamped with the transaction's sequence (txb->SegMapParts of
// them), at most 16 per shop list, each to the home that does not hold its current copy; a pagelet
// written whole has its current copy there from then on. Then the Txb goes to in-order completion
// (mapTxbAdvanceTxHard) with 0 or the first failure (QL_STATUS_NO_MEMORY when a list cannot be
// had, QL_STATUS_BAD_PARAMETER when the part count does not match the stamped pagelets). Called
// without the pool spin lock; the caller holds what guards the maps until the Txb's continuation.
void mapSegMapUpdateDisk(QLCB* pcb, Fte* family, Txb* txb, PIRP irp);

// ---- Reading at bind ---------------------------------------------------------------------------------------

struct MetaFamilyRef;
struct TxnRecoveryKind;

// The family table as the doublet rule of "Segm" copies needs it: refs[i] for family index i
// (up to `room`); answers the count (the highest used index + 1).
ULONG mapSegMapFamilyRefs(QLCB* pcb, MetaFamilyRef* refs, ULONG room);
// Describes the "Segm" homes of every unit for a bind's recovery session (txn.h): both segment-map
// regions of each unit, the doublet rule over `refs` (which must outlive the read) and the copy-in
// routine below.
void mapSegMapRecoveryKind(QLCB* pcb, const MetaFamilyRef* refs, ULONG count, TxnRecoveryKind* kind);
// Copy-in routine of "Segm" blocks (TxrCopyIn): arg1 the QLCB, member the MapUnit, block the
// doublet's first sector within the segment-map region (0, 2, 4, ...), area the home the copy was
// read from (0 A, 1 B), which the pagelet's area masks record. A block that is to show nothing is
// skipped; an area other than A or B or an odd block is QL_STATUS_BAD_PARAMETER.
ULONG mapSegMapCopyIn(PVOID pcb, PVOID unused, PVOID member, ULONG block, ULONG area, const UCHAR* copy);
