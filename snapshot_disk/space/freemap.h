// Free-space maps of storage units and their freed-frame bitmaps.
//
// A unit's data space is divided into frames of one segment each. Its FreeMap is an Indexer (kind
// 38, tag "FMI") of Fme entries, each a run of free frames:
//
//   entry 0 .. HighestUsed   used runs, ascending by first frame, never overlapping and never
//                            adjacent (a run that touches a neighbour is merged into it)
//   HighestUsed+1 .. Capacity  empty (Length -1)
//   Aggregate                the number of free frames of the unit (sum of the lengths)
//
// Allocation takes whole runs (the longest when more than one frame is wanted), returns merge with
// their neighbours at once, and a sheet is released as soon as two sheets' worth of entries stand
// empty, so a fragmented map shrinks again.
//
// Frames released in bulk (a snapshot deletion) are first collected in the unit's freed-frame
// bitmaps, 128 bitmaps of 65,536 bits each allocated on first use, and flushed into the free map as
// runs. That table bounds a unit to MAP_MAX_UNIT_FRAMES frames (region.h refuses larger units).
//
// Counting: the routines that take frames (mapFreeMapTakeFrom, mapFreeMapAllocFrames,
// mapFreeMapRemoveSingleFrame) and mapFreeMapAddTo change only the map and its Aggregate; their
// callers lower or raise the member's free frames and the pool's free segments by the same number.
// The flush routines count for themselves, through FmSpaceCounters.
//
// Refusals: a call that would break the invariants (frames outside 0..MAP_MAX_UNIT_FRAMES - 1, frames
// to take that are not all in one free run, frames to return that are free already) answers
// MAP_STATUS_FRAMES_INCONSISTENT and changes nothing; such a call means a damaged or doubly used
// map. No memory answers QL_STATUS_NO_MEMORY and changes nothing.
//
// The caller holds the pool's free-map lock ("QL$FM") for writing around every call that changes a
// map. All routines are callable at or below DISPATCH_LEVEL.
#pragma once

#include "base/types.h"
#include "snapshot_disk/space/indexer.h"

// Free-map entry: a run of free frames; Length -1 marks an empty entry.
struct Fme {
  LONG Start;
  LONG Length;
};
static_assert(sizeof(Fme) == 8);

using FreeMap = Indexer;

// Shape of every unit's free map: 50 slots, 50 entries per sheet, grow and shrink by 50 slots.
constexpr USHORT MAP_FREEMAP_SLOTS = 50;
constexpr USHORT MAP_FREEMAP_PER_SHEET = 50;
constexpr USHORT MAP_FREEMAP_GROW = 50;
constexpr USHORT MAP_FREEMAP_SHRINK = 50;

// Freed-frame bitmaps of one unit: bitmap k covers frames k * 65,536 to k * 65,536 + 65,535.
constexpr ULONG MAP_FREED_BITMAPS = 128;
constexpr ULONG MAP_FREED_BITMAP_BITS = 65536;
constexpr ULONG MAP_FREED_BITMAP_WORDS = MAP_FREED_BITMAP_BITS / 32;  // 2,048
constexpr ULONG MAP_FREED_BITMAP_BYTES = MAP_FREED_BITMAP_BITS / 8;   // 8,192
constexpr ULONG MAP_MAX_UNIT_FRAMES = MAP_FREED_BITMAPS * MAP_FREED_BITMAP_BITS;  // 8,388,608

struct FmFreedFrames {
  PULONG Bitmaps[MAP_FREED_BITMAPS];  // nullptr until a frame of its range is freed
};

// The counters a flush raises: the member's free frames and the pool's free segments (either may
// be nullptr). The caller guards them as it guards them everywhere else.
struct FmSpaceCounters {
  PULONG MemberFreeFrames;
  PULONG PoolFreeSegments;
};

// ---- The map ----------------------------------------------------------------------------------

// A free map with one sheet of empty entries. Answers 0, QL_STATUS_NO_MEMORY or
// QL_STATUS_BAD_PARAMETER.
ULONG mapFreeMapNew(USHORT slots, USHORT per_sheet, USHORT grow, USHORT shrink, FreeMap** out);
// Frees the map and its sheets (taking it off its queue); *map becomes nullptr.
void mapFreeMapOld(FreeMap** map);

// Entry i (0 <= i <= CapacityIndex), or nullptr.
Fme* mapFreeMapEntry(FreeMap* map, LONG i);

// One more sheet of empty entries, growing the slot array by the grow step first when every slot
// is taken. Answers 0 or QL_STATUS_NO_MEMORY (map unchanged).
ULONG mapFreeMapGrow(FreeMap** map);
// Shrinks the slot array by the shrink step, never below the slots that hold sheets. Answers 0,
// QL_STATUS_BAD_PARAMETER (nothing to drop) or QL_STATUS_NO_MEMORY (map unchanged).
ULONG mapFreeMapShrink(FreeMap** map);

// Entry-level steps (the run operations below are built on them).
// Stores entry i; Aggregate + length; HighestUsed = max(HighestUsed, i).
void mapFreeMapAddFme(FreeMap* map, LONG i, LONG start, LONG length);
// Aggregate - the entry's length; the entry emptied; HighestUsed - 1 when i was the highest.
void mapFreeMapRemoveFme(FreeMap* map, Fme* entry, LONG i);
// Takes n frames off the entry's front: Start + n, Length - n, Aggregate - n.
void mapFreeMapRemoveRun(FreeMap* map, Fme* entry, LONG n);
// Opens a gap at i: entries i..HighestUsed move up one (room for it must exist); HighestUsed + 1
// when HighestUsed >= i.
void mapFreeMapRippleUp(FreeMap* map, LONG i);
// Closes the gap at i: entries i+1..HighestUsed move down one, the last is emptied, HighestUsed - 1
// when HighestUsed >= i; then the top sheet is freed when at least two sheets' worth of entries
// stand empty.
void mapFreeMapRippleDown(FreeMap* map, LONG i);

// Returns frames start .. start + length - 1 to the map, merging with the runs before and after
// them. length 0 does nothing. Answers 0, MAP_STATUS_FRAMES_INCONSISTENT (frames out of range or
// already free) or QL_STATUS_NO_MEMORY (a new entry needed a sheet); on failure the map is
// unchanged.
ULONG mapFreeMapAddTo(LONG start, LONG length, FreeMap** map);

// Takes up to `wanted` frames from the front of one run: for wanted 1 the first run, otherwise the
// longest (the lowest-starting of equally long ones). *length_out = frames taken (0 when the map is
// empty or wanted < 1), *start_out = the first of them (-1 when none).
void mapFreeMapTakeFrom(LONG wanted, PLONG length_out, PLONG start_out, FreeMap** map);

// Takes frames start .. start + length - 1, which must all lie in one free run, out of the map
// (a virtual disk's home run read at bind). Answers 0, MAP_STATUS_FRAMES_INCONSISTENT (not all free
// in one run) or QL_STATUS_NO_MEMORY (the run had to be split and the map could not grow); on
// failure the map is unchanged, so the caller must not count the frames as taken.
ULONG mapFreeMapAllocFrames(LONG start, LONG length, FreeMap** map);

// Takes one frame, which must be free, out of the map (a segment-map copy read at bind). Answers
// as mapFreeMapAllocFrames; a frame in no run is refused, never cut out of a neighbouring run.
ULONG mapFreeMapRemoveSingleFrame(LONG frame, FreeMap** map);

// Tests the map: the indexer invariants, used entries contiguous from 0 with positive lengths,
// ascending, disjoint and not adjacent, inside 0..MAP_MAX_UNIT_FRAMES - 1, the rest empty, and
// Aggregate equal to the sum. nullptr when all hold, else what failed.
const char* mapFreeMapCheck(FreeMap* map);

// ---- Freed-frame bitmaps --------------------------------------------------------------------------

// Marks `count` frames from `frame` as freed (the free counts do not change yet), allocating (and
// zeroing) each bitmap on first use. Answers 0, MAP_STATUS_FRAMES_INCONSISTENT (a frame outside
// the table, or already marked) or QL_STATUS_NO_MEMORY; on failure no frame is marked (the caller
// flushes the bitmaps and returns the frames to the free map directly).
ULONG mapFreeMapAddToBitmap(LONG frame, LONG count, FmFreedFrames* freed);

// Sets bit `bit` (0 .. 65,535) of one freed-frame bitmap.
void mapFreeMapSetBitInBitmap(PULONG bitmap, ULONG bit);

// Returns the marked frames of bitmap k to the free map, one run per stretch of consecutive marked
// frames, raising the counters by each run's length and clearing its bits. Answers 0 or the first
// failure of mapFreeMapAddTo; the frames not yet returned stay marked.
ULONG mapFreeMapReturnFramesToFreeMap(FmFreedFrames* freed, ULONG k, FreeMap** map,
                                      const FmSpaceCounters& counters);

// Returns every marked frame of the unit to its free map and, when all were returned, frees the
// bitmaps (FreeAllTheBitmaps). On failure the bitmaps keep what was not returned and the status is
// answered.
ULONG mapFreeMapFlushFreedFrames(FmFreedFrames* freed, FreeMap** map,
                                 const FmSpaceCounters& counters);

// Frees the unit's freed-frame bitmaps and clears the pointers.
void FreeAllTheBitmaps(FmFreedFrames* freed);
