// Indexers and sheets: the growable tables of the map engine.
//
// Every map table that can grow (family and name tables, free maps, root maps, segment maps) is an
// Indexer: a header followed by an array of slots, slot k pointing at sheet k. A sheet is a
// fixed-size block of entries (plus whatever fields its kind adds before the entries). Entry i of
// an indexer lives in sheet i / PerSheet, position i mod PerSheet. Tables grow and shrink by whole
// sheets (appended or removed at the top) and their slot arrays by whole steps of slots.
//
//   Indexer header | slot 0 | slot 1 | ... | slot LastSlot        (one allocation; moves on resize)
//   sheet 0 <-> sheet 1 <-> ... <-> sheet TopSheet                (circular chain headed by sheet 0)
//
// Invariants (mapIdxCheck tests them):
//   -1 <= TopSheet <= LastSlot; slots 0..TopSheet hold sheets, the rest hold nullptr;
//   CapacityIndex == (TopSheet + 1) * PerSheet - 1;  -1 <= HighestUsed <= CapacityIndex.
//
// The indexer's own Links put it on one queue (a member's free-map queue, a family's root-map
// queue, ...). Resizing the slot array moves the header; mapIdxGrowShrink re-links the moved header
// into that queue and updates the caller's pointer, so callers keep an `Indexer**` to their table
// and re-read it after any call that may resize.
//
// All memory is nonpaged pool ("Ddk "); every routine is callable at or below DISPATCH_LEVEL. The
// caller serialises access to one indexer (the lock that guards its table).
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/alloc.h"

// Kinds of indexers (the sub type of the header and of its sheets).
constexpr UCHAR QL_SUBTYPE_FAMTAB = 37;   // family table, tag "FTI"
constexpr UCHAR QL_SUBTYPE_FREEMAP = 38;  // free map of a unit, tag "FMI"
constexpr UCHAR QL_SUBTYPE_NAMTAB = 39;   // name table, tag "NTI"
constexpr UCHAR QL_SUBTYPE_ROOTMAP = 40;  // root map of a family on a unit, tag "RMI"
constexpr UCHAR QL_SUBTYPE_SEGMAP = 41;   // segment map of a family on a unit, tag "SMI"


// Common header of every sheet. The kind's own sheet fields and its entries follow it; use
// mapIdxSheetBody to reach them.
struct Sheet {
  QL_BLOCK_HEADER Header;  // Links: the indexer's sheet chain; SubType: the indexer's kind
  ULONG AllocSize;         // bytes allocated for the sheet
  ULONG Reserved;
};
static_assert(sizeof(Sheet) % 8 == 0, "sheet bodies start 8-byte aligned");

struct Indexer {
  QL_BLOCK_HEADER Header;  // Links: the queue the indexer is on; SubType: its kind
  ULONG AllocSize;         // bytes of the header with its slot array
  USHORT PerSheet;         // entries per sheet
  USHORT GrowStep;         // slots added when the slot array is full
  USHORT ShrinkStep;       // slots removed when the slot array shrinks
  CHAR Tag[4];             // "FMI", "RMI", "SMI", "NTI" or "FTI", NUL-terminated
  LONG LastSlot;           // slot count - 1
  LONG TopSheet;           // index of the last sheet, -1 for none
  LONG CapacityIndex;      // index of the last entry the sheets can hold, -1 for none
  LONG HighestUsed;        // index of the last used entry, -1 for none
  LONG Aggregate;          // free maps: free frames of the unit; other kinds: their own count
  // Owner words, as each kind needs them (free map: Member; root and segment maps: Member and
  // Family; segment maps also OwnerWord = head of the free-entry list and OwnerSequence = newest
  // pagelet sequence read at bind).
  PVOID Member;
  PVOID Family;
  ULONG OwnerWord;
  ULONG Reserved;
  ULONGLONG OwnerSequence;
  // The slot array follows (mapIdxSlots).
};
static_assert(sizeof(Indexer) % 8 == 0, "the slot array starts pointer-aligned");

inline Sheet** mapIdxSlots(Indexer* indexer) { return reinterpret_cast<Sheet**>(indexer + 1); }
inline PUCHAR mapIdxSheetBody(Sheet* sheet) { return reinterpret_cast<PUCHAR>(sheet + 1); }

// Circular doubly linked queues. QRemove unlinks `element` from its queue (leaving it linked to
// itself) and answers it; QInsertHead links `added` directly after `element` (after the head when
// `element` is a queue head) and answers `added`.
PLIST_ENTRY QRemove(PLIST_ENTRY element);
PLIST_ENTRY QInsertHead(PLIST_ENTRY element, PLIST_ENTRY added);

// A header with `slots` slots (1 or more), no sheets, every index -1 and aggregate 0, linked to
// itself. `tag` is up to three characters. Answers 0, QL_STATUS_NO_MEMORY, or
// QL_STATUS_BAD_PARAMETER for zero slots or zero entries per sheet.
ULONG mapIdxNew(UCHAR kind, ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink,
                const char* tag, Indexer** out);

// Allocates a zeroed sheet of `bytes` (at least sizeof(Sheet)) of the indexer's kind.
ULONG mapIdxAllocSheet(const Indexer* indexer, ULONG bytes, Sheet** out);
void mapIdxFreeSheet(Sheet* sheet);

// Appends `sheet` at the top: chains it (or makes it the chain's head), TopSheet + 1,
// slot[TopSheet] = sheet, CapacityIndex + PerSheet. Answers QL_STATUS_BAD_PARAMETER (nothing
// changed) when every slot is taken: grow the slot array first.
ULONG mapIdxAddSheet(Indexer* indexer, Sheet* sheet);

// Unchains the top sheet, clears its slot, TopSheet - 1, CapacityIndex - PerSheet; answers the
// sheet (the caller frees it), or nullptr when there is none.
Sheet* mapIdxRemoveSheet(Indexer* indexer);

// n = 0: nothing. Otherwise moves the header to a new allocation with n more (n > 0) or fewer
// (n < 0) slots, copying the header and the slots, re-linking the indexer into its queue at the new
// address, zeroing new slots and freeing the old header; *indexer is updated. Refuses
// (QL_STATUS_BAD_PARAMETER) to drop a slot that holds a sheet or to leave no slot; no memory:
// QL_STATUS_NO_MEMORY. On failure nothing changes.
ULONG mapIdxGrowShrink(Indexer** indexer, LONG n);

// Takes the indexer off its queue, frees every sheet in its slots and the header; *indexer becomes
// nullptr. nullptr is ignored.
void mapIdxOldIndexerPlusSheets(Indexer** indexer);

// Address of entry i (0 <= i <= CapacityIndex) whose sheets carry `body_offset` bytes of the
// kind's own fields before `entry_bytes`-byte entries; nullptr when i is outside the sheets.
PUCHAR mapIdxEntry(Indexer* indexer, LONG i, ULONG body_offset, ULONG entry_bytes);

// Tests the invariants above and the sheet chain; answers nullptr when they hold, else a short
// description of the first that does not.
const char* mapIdxCheck(Indexer* indexer);
