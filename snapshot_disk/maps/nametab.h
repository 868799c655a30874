// Name and family tables of a pool.
//
// The family table (FamTab, an Indexer of kind 37, tag "FTI", 8 entries per sheet) holds one Fte per
// virtual disk: its UID, which snapshot numbers exist, its in-memory anchors (lock groups, map hash,
// root and segment maps) and its epoch table. Family index = entry index; at most 8 are used.
//
// The name table (NamTab, kind 39, tag "NTI", 6 entries per sheet) holds one Nte per virtual disk
// and per snapshot. Used entries are contiguous from index 0: a removal closes the gap
// (mapNamTabRippleDown), and the top sheet is freed once a whole sheet's worth stands empty.
//
// Both tables are stored whole on every unit, in the name-table (18 "Namt" blocks of 6 entries) and
// family-table (8 "Famt" blocks, one family each) regions of the unit's next area: 26 parts, always
// written together. At bind every unit's two sets are read; a set is complete when all of its blocks
// carry the same transaction sequence and counts; the newest complete set wins and every unit whose
// areas do not hold it is rewritten.
//
// Names compare without case (mystrcmpi). The tables change under the pool configuration lock held
// for writing or during a bind; snapshots' owned-space words also change under the pool device's
// spin lock (copy-on-write). All routines are callable at or below DISPATCH_LEVEL.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include "base/types.h"
#include "snapshot_disk/space/indexer.h"
#include "snapshot_disk/maps/segmap.h"

// ---- Family table ---------------------------------------------------------------------------------------

struct Fte {
  UCHAR Uid[16];
  LONG InUse;              // -1 free, 0 in use
  ULONG SnapshotMask;      // bit 0 the virtual disk exists, bit n snapshot n exists
  ULONG OwnIndex;
  LONG BusyCount;          // copy-on-writes holding converted hash locks
  LIST_ENTRY HashGroups;   // first lock-group list (RSG::Header.Links): hash buckets
  LIST_ENTRY SheetGroups;  // second lock-group list: segment-map sheets
  QLRB* FamilyLock;        // none while the family has no snapshot
  LIST_ENTRY WaitQueue;    // requests waiting for the busy count to fall
  MapHash* Hash;           // none while the family has no snapshot
  LIST_ENTRY RootMaps;     // one root map per unit
  LIST_ENTRY SegMaps;      // one segment map per unit
  LIST_ENTRY Spare;        // initialised empty, not used
  EpochTab Epochs;
};

struct FamTab : Indexer {};
static_assert(sizeof(FamTab) == sizeof(Indexer));

constexpr USHORT MAP_FAMTAB_SLOTS = 2;
constexpr USHORT MAP_FAMTAB_PER_SHEET = 8;
constexpr USHORT MAP_FAMTAB_GROW = 2;

ULONG mapFamTabNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, FamTab** out);
// Frees the table and its sheets; *table becomes nullptr. The families' anchors must be empty.
void mapFamTabOld(FamTab** table);
ULONG mapFamTabGrow(FamTab** table);
// Entry i (nullptr outside the sheets).
Fte* mapFamTabEntry(FamTab* table, LONG i);
// The lowest index whose entry is free, or -1.
LONG mapFamTabGetFirstFreeFamIndex(FamTab* table);
// Takes the lowest free entry (growing when full): new UID, empty anchors, epoch table of 16.
ULONG mapFamTabGetFte(FamTab** table, Fte** entry, PLONG index);
// At bind: grows the table to hold `index` and sets that entry up as GetFte does, without a new UID.
ULONG mapFamTabGrowAndGetFte(FamTab** table, LONG index, Fte** entry);
void mapFamTabReturnFte(FamTab* table, LONG index);
// The snapshot mask of family `index` (0 when it is free or beyond the table).
ULONG mapFamTabSnapshotMask(FamTab* table, LONG index);

// ---- Name table -----------------------------------------------------------------------------------------

constexpr ULONG MAP_NAME_BYTES = 32;
constexpr ULONG NTE_FLAG_OPTION = 0x1;  // the create request's option word (stored on disk)
constexpr ULONG NTE_FLAG_BOUND = 0x2;   // bound to a disk device (memory only)

struct Nte {
  CHAR Name[MAP_NAME_BYTES];  // NUL-terminated when shorter
  LONG Family;                // -1 free
  ULONG Snapshot;             // 0 the virtual disk
  ULONG Size;                 // virtual disk: capacity in sectors; snapshot: sectors it owns alone
  ULONG Flags;                // NTE_FLAG_*
  LONGLONG CreationTime;      // FILETIME
  LONGLONG SecondTime;
  ULONG DriveLetter;          // low byte the letter, 0 none
  ULONG Spare;
};
static_assert(sizeof(Nte) == 72);

struct NamTab : Indexer {};
static_assert(sizeof(NamTab) == sizeof(Indexer));

constexpr USHORT MAP_NAMTAB_SLOTS = 13;
constexpr USHORT MAP_NAMTAB_PER_SHEET = 6;
constexpr USHORT MAP_NAMTAB_GROW = 13;
// A full table: every family with its virtual disk and every snapshot.
constexpr ULONG MAP_NAMTAB_MAX = 8 * (12 + 1);  // 104

ULONG mapNamTabNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, NamTab** out);
void mapNamTabOld(NamTab** table);
ULONG mapNamTabGrow(NamTab** table);
Nte* mapNamTabEntry(NamTab* table, LONG i);
// Entries in use: the highest used index + 1.
inline ULONG mapNamTabCount(const NamTab* table) { return table == nullptr ? 0 : ULONG(table->HighestUsed + 1); }
// Takes the lowest free entry (family index set to 0), growing when full. Answers 0,
// QL_STATUS_NO_MEMORY, or MAP_STATUS_NO_SPACE when the table already holds MAP_NAMTAB_MAX names
// (more would not fit the name-table region).
ULONG mapNamTabGetNte(NamTab** table, Nte** entry, PLONG index);
void mapNamTabReturnNte(NamTab* table, LONG index);
// Fills an entry. A creation time of 0 means now; a second time of 0 means the creation time. The
// name is cut to 31 characters; drive letter 0.
void mapNamTabInitNte(Nte* entry, PCSTR name, ULONG size, ULONG flags, ULONG snapshot, LONG family,
                      ULONG creation_low, LONG creation_high, ULONG second_low, LONG second_high);
// First entry whose name equals `name` without regard to case; MAP_STATUS_NO_SUCH_NAME when none.
ULONG mapNamTabFindName(NamTab* table, PCSTR name, PLONG index, Nte** entry);
// First entry of `family` with snapshot number `snapshot`; MAP_STATUS_NO_SUCH_NAME when none.
ULONG mapNamTabFindSnapAndFam(NamTab* table, ULONG snapshot, LONG family, PLONG index, Nte** entry);
// Closes the gap at `index` (after ReturnNte) and frees the top sheet when a sheet's worth is empty.
void mapNamTabRippleDown(NamTab* table, LONG index);

// ---- On disk ----------------------------------------------------------------------------------------------

constexpr ULONG MAP_NAMT_BLOCKS = 18;
constexpr ULONG MAP_FAMT_BLOCKS = 8;  // written; the region has room for 12
constexpr ULONG MAP_NAMFAM_PARTS = MAP_NAMT_BLOCKS + MAP_FAMT_BLOCKS;  // 26

inline ULONG mapNamFamCountTxParts(QLCB*) { return MAP_NAMFAM_PARTS; }

// Fills name-table block k (famt false) or family-table block k (famt true), 512 bytes.
void mapNamFamFillBlock(QLCB* pcb, BOOLEAN famt, ULONG k, ULONGLONG sequence, ULONGLONG committed,
                        ULONG parts, PUCHAR block);
// Copy-in of one chosen table block read at bind ("Namt" or "Famt", told by its magic). The first
// call of a bind (pool flag MAP_POOL_NAMES_LOADING clear) empties the name table first.
ULONG mapNamFamCopyOdsToMemory(QLCB* pcb, const UCHAR* block);
ULONG mapNamTabOnDiskToInMemory(QLCB* pcb, const UCHAR* block);
ULONG mapFamTabOnDiskToInMemory(QLCB* pcb, const UCHAR* block);

// Pool flags (QLCB::Flags) of the tables.
constexpr ULONG MAP_POOL_TABLES_WRITTEN = 0x08;  // a name and family write succeeded
constexpr ULONG MAP_POOL_NAMES_LOADING = 0x10;   // the bind has emptied the name table

// Area selection at bind over a unit's name and family buffer (region.h's layout). An area's set is
// complete when all 18 name blocks carry name block 0's sequence and entry count and all 8 family
// blocks that sequence and family 0's family count, with a sequence other than 0. Answers whether
// it is; *sequence receives it.
BOOLEAN mapNamTabAreaComplete(const UCHAR* buffer, ULONG area, ULONGLONG* sequence);
BOOLEAN mapFamTabAreaComplete(const UCHAR* buffer, ULONG area, ULONGLONG sequence);
// Chooses the unit's area (NamFamChosenArea, NamFamSequence), sets its next area and the
// needs-repair flag as the rules of the bind say.
void mapNamFamSelectArea(MapUnit* unit);
// Selects every unit's area, picks the unit with the newest complete set (the first in unit order
// on equal sequences), flags for repair every unit that does not hold it, and loads the set into
// the (empty) tables. *chosen receives the unit, nullptr when no unit has a complete set (then no
// unit is flagged and the tables stay empty). Answers 0 or the first failure of a copy-in.
ULONG mapNamFamChooseAndLoad(QLCB* pcb, MapUnit** chosen);
// The choice of mapNamFamChooseAndLoad without the loading.
void mapNamFamChoose(QLCB* pcb, MapUnit** chosen);

// ---- Writing and reading ----------------------------------------------------------------------------------

struct Txb;
using MapNamFamDone = void (*)(PVOID context, ULONG status);

// Writes the whole tables (26 doublets) to the next area of every unit, one unit after the other,
// as parts of `txb`. When every unit was written whole, each switches its next area and loses its
// needs-repair flag, and the pool is flagged MAP_POOL_TABLES_WRITTEN; after a failure no unit
// switches, so the next write goes to the same areas and the set before stays where it is. When the
// tables are the whole transaction (its total parts do not exceed its name/family parts), the Txb
// goes to in-order completion (mapTxbAdvanceTxHard, which calls its continuation) and `done` is not
// called; otherwise done(context, status) follows and the caller writes the transaction's other
// parts. Called without the pool spin lock; the caller holds the pool configuration lock for
// writing until the transaction completes.
void mapNamFamUpdateDisk(QLCB* pcb, Txb* txb, PIRP irp, MapNamFamDone done, PVOID context);

// At bind: reads both areas' tables of every unit (valid copies by the doublet rule), chooses each
// unit's area and the unit with the newest complete set, loads that set into the (empty) tables,
// and rewrites it to the next area of every unit flagged needs-repair. The units' buffers exist
// only meanwhile. done(context, status): 0, a transfer's status, QL_STATUS_NO_MEMORY or a copy-in
// failure. A pool in which no unit holds a complete set binds with empty tables.
void mapNamFamReadDisk(QLCB* pcb, PIRP irp, MapNamFamDone done, PVOID context);

// At bind, through the pool's transaction recovery session. The tables are one set chosen from one
// unit, but their transaction may hold other parts (segment or root maps of the same change): a set
// stands only when its transaction does.
//
//   mapNamFamRecoveryRead   reads both areas of every unit as mapNamFamReadDisk does, chooses each
//                           unit's area and the unit with the newest complete set, and hands that
//                           unit's blocks to the session (txnRecoveryAddBlock; its parts count once
//                           per block). Every valid table copy of every unit proves what it proves.
//   (the caller reads the other kinds, resolves, and runs the session's repair)
//   mapNamFamRecoveryFinish loads the blocks the session decided on into the (empty) tables, in
//                           order, and rewrites that set on every unit that does not hold it. When
//                           the chosen set was rolled back, each unit's next area becomes the area
//                           that holds the rolled-back set, so the set that stands is never
//                           overwritten before it is on disk twice. Blocks of which nothing stands
//                           leave the tables empty (the pool's first tables never completed).
//
// mapNamFamRecoveryRead's done reports 0, a transfer's status or QL_STATUS_NO_MEMORY; on a failure
// the caller ends the session and calls mapNamFamRecoveryAbort. mapNamFamRecoveryFinish's done:
// 0, a copy-in failure, or the repair's status. Both free the units' buffers and the state once
// done (Finish) or failed (Abort).
struct NamFamRecovery;
struct TxnRecovery;
ULONG mapNamFamRecoveryBegin(QLCB* pcb, PIRP irp, NamFamRecovery** out);
void mapNamFamRecoveryRead(NamFamRecovery* rec, TxnRecovery* session, MapNamFamDone done,
                           PVOID context);
void mapNamFamRecoveryFinish(NamFamRecovery* rec, MapNamFamDone done, PVOID context);
void mapNamFamRecoveryAbort(NamFamRecovery* rec);
// Blocks of the chosen set that the session rolled back (after the resolve).
ULONG mapNamFamRecoveryRolledBack(const NamFamRecovery* rec);

// Every unit's name-and-family buffer (MAP_NAMFAM_BUFFER_BYTES, zeroed): 0, or QL_STATUS_NO_MEMORY
// with all of them freed.
ULONG mapNamFamAllocBuffers(QLCB* pcb);
void mapNamFamFreeBuffers(QLCB* pcb);
