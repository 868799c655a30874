// Root maps in memory: runs, sheets and their blocks, and the lookups of the I/O path.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/maps/rootmap.h"

namespace {

// In-memory sheet flag: the sheet holds a block of the member's root bitmap (cleared when it goes).
constexpr ULONG kSheetHasBlock = 0x8;

// The same -1 stands for an empty entry in a root block, so memory and disk agree on the marker.
constexpr LONG kEmpty = -1;

// Length alone decides; 0 and negative lengths both count as unused.
bool Used(const Rme* e) { return e->Length > 0; }

void SetEmpty(Rme* e) {
  e->Segment = kEmpty;
  e->Frame = kEmpty;
  e->Length = kEmpty;
}

// One allocation holds the Sheet header, the fixed part of the RootSheet and per_sheet entries, in
// that order. SheetHeaderOf relies on the body following the header directly.
ULONG SheetBytes(USHORT per_sheet) {
  return ULONG(sizeof(Sheet) + offsetof(RootSheet, Entries) + per_sheet * sizeof(Rme));
}

// The new sheet owns no block in the root bitmap and is in no map yet. Until mapIdxAddSheet takes
// it, the caller has to free it with mapIdxFreeSheet on failure.
ULONG AllocEmptySheet(RootMap* map, RootSheet** out) {
  Sheet* sheet = nullptr;
  ULONG status = mapIdxAllocSheet(map, SheetBytes(map->PerSheet), &sheet);
  if (status != 0) return status;
  RootSheet* body = RootSheetOf(sheet);
  body->Block = 0;
  body->Flags = 0;
  for (ULONG j = 0; j < map->PerSheet; ++j) SetEmpty(&body->Entries[j]);
  *out = body;
  return 0;
}

// Works only for a body laid out as SheetBytes describes, with its Sheet header right before it.
Sheet* SheetHeaderOf(RootSheet* body) { return reinterpret_cast<Sheet*>(body) - 1; }

// Sets two flags that belong together: counting and writing both skip a member without
// QLMB_ROOT_WRITE, so a dirty sheet under an unmarked member would not reach the disk.
void MarkDirty(RootMap* map, LONG i) {
  RootSheet* sheet = mapRootMapSheet(map, i / map->PerSheet);
  if (sheet == nullptr) return;
  sheet->Flags |= ROOTMAP_SHEET_DIRTY;
  if (QLMB* member = mapRootMapMember(map)) member->Flags |= QLMB_ROOT_WRITE;
}

// Stores `value` in entry i, marking the sheet dirty when the entry changes.
void Store(RootMap* map, LONG i, const Rme& value) {
  Rme* e = mapRootMapEntry(map, i);
  // Rewriting an entry with its own value must not dirty the sheet, or the transaction would carry
  // a part with nothing new in it.
  if (e->Segment == value.Segment && e->Frame == value.Frame && e->Length == value.Length) return;
  *e = value;
  MarkDirty(map, i);
}

// Sheet Block is a sector number and a block takes two sectors, so Block 6 is bit 3 of the bitmap.
// Clearing kSheetHasBlock makes a second call harmless to a bit that another sheet may have taken
// since.
void ReleaseBlock(RootMap* map, RootSheet* sheet) {
  QLMB* member = mapRootMapMember(map);
  if ((sheet->Flags & kSheetHasBlock) != 0 && member != nullptr && member->RootBitmap != nullptr)
    bitmapClearBit(member->RootBitmap, LONG(sheet->Block / 2));
  sheet->Flags &= ~kSheetHasBlock;
}

// The lowest free block of the member's root bitmap: its bit, or -1.
LONG FreeBlockBit(QLMB* member) {
  // Only looks for a bit. The callers set it after their allocations have succeeded, so a failure
  // on the way leaves the bitmap as it was.
  if (member == nullptr || member->RootBitmap == nullptr) return -1;
  LONG bit = -1;
  bitmapFindFreeBit(member->RootBitmap, &bit);
  return bit;
}

// Puts the runs of a map read at bind back in order: used entries contiguous from 0, ascending by
// first segment. Needs no memory; sheets whose entries change become dirty.
void Normalize(RootMap* map) {
  if ((map->OwnerWord & ROOTMAP_UNORDERED) == 0) return;
  LONG count = 0;
  for (LONG i = 0; i <= map->HighestUsed; ++i) {
    // Taken by value because the shifting below may overwrite entry i. Since count never exceeds
    // i, no entry is overwritten before it has been read.
    Rme value = *mapRootMapEntry(map, i);
    if (!Used(&value)) continue;
    // Insertion into the sorted prefix 0 .. count - 1.
    LONG j = count;
    // With first segments 30, empty, 10 the prefix is 30 at first; then 30 moves to slot 1 and 10
    // lands in slot 0, leaving slot 2 to be emptied below.
    while (j > 0 && mapRootMapEntry(map, j - 1)->Segment > value.Segment) {
      Store(map, j, *mapRootMapEntry(map, j - 1));
      --j;
    }
    Store(map, j, value);
    ++count;
  }
  Rme empty;
  SetEmpty(&empty);
  // Slots past the sorted runs still hold old copies, which would count as overlapping duplicates
  // if they stayed. A map without runs ends with HighestUsed at -1.
  for (LONG i = count; i <= map->HighestUsed; ++i) Store(map, i, empty);
  map->HighestUsed = count - 1;
  map->OwnerWord &= ~ROOTMAP_UNORDERED;
}

// Treats both ranges as half-open: 0 with length 10 and 10 with length 5 touch but do not overlap.
// The 64-bit parameters keep the sums from overflowing.
bool Overlaps(LONGLONG a, LONGLONG a_len, LONGLONG b, LONGLONG b_len) {
  return a < b + b_len && b < a + a_len;
}

}  // namespace

// Gives null for an index outside 0 to TopSheet; loops bounded by TopSheet therefore use the
// result unchecked.
RootSheet* mapRootMapSheet(RootMap* map, LONG k) {
  if (k < 0 || k > map->TopSheet) return nullptr;
  return RootSheetOf(mapIdxSlots(map)[k]);
}

Rme* mapRootMapEntry(RootMap* map, LONG i) {
  return reinterpret_cast<Rme*>(mapIdxEntry(map, i, offsetof(RootSheet, Entries), sizeof(Rme)));
}

// Counts entry by entry, because a map read at bind may have holes below HighestUsed.
ULONG mapRootMapRunCount(RootMap* map) {
  ULONG n = 0;
  for (LONG i = 0; i <= map->HighestUsed; ++i) n += Used(mapRootMapEntry(map, i)) ? 1 : 0;
  return n;
}

// Builds a map with one empty sheet but no member, family or block; the caller fills these in and
// links the map into a queue. The limit on per_sheet is the number of entries that one root block
// carries.
ULONG mapRootMapNew(USHORT slots, USHORT per_sheet, USHORT grow, USHORT shrink, RootMap** out) {
  *out = nullptr;
  if (per_sheet == 0 || per_sheet > MAP_ROOTMAP_PER_SHEET) return QL_STATUS_BAD_PARAMETER;
  RootMap* map = nullptr;
  ULONG status = mapIdxNew(QL_SUBTYPE_ROOTMAP, slots, per_sheet, grow, shrink, "RMI", &map);
  if (status != 0) return status;
  RootSheet* sheet = nullptr;
  status = AllocEmptySheet(map, &sheet);
  if (status != 0) {
    // The indexer already exists at this point and has to go again; *out stays null.
    mapIdxOldIndexerPlusSheets(&map);
    return status;
  }
  mapIdxAddSheet(map, SheetHeaderOf(sheet));
  *out = map;
  return 0;
}

// Blocks are given back first, since the sheets that record their numbers, and the map that leads
// to the member, go with the indexer.
void mapRootMapOld(RootMap** pointer) {
  RootMap* map = *pointer;
  if (map == nullptr) return;
  for (LONG k = 0; k <= map->TopSheet; ++k) ReleaseBlock(map, mapRootMapSheet(map, k));
  mapIdxOldIndexerPlusSheets(pointer);
}

// Takes the first map again on every turn, so it depends on mapRootMapOld removing that map from
// the queue.
void mapRootMapOldAll(PLIST_ENTRY queue) {
  while (!IsListEmpty(queue)) {
    RootMap* map = CONTAINING_RECORD(queue->Flink, Indexer, Header.Links);
    mapRootMapOld(&map);
  }
}

// Adds one empty sheet with a block of its own. Everything that can fail comes before the bitmap
// bit is set. The map is passed by pointer because growing the slot array may replace it, so
// callers must reload their copy afterwards.
ULONG mapRootMapGrow(RootMap** pointer) {
  RootMap* map = *pointer;
  QLMB* member = mapRootMapMember(map);
  if (member == nullptr || member->RootBitmap == nullptr) return QL_STATUS_BAD_PARAMETER;
  const LONG bit = FreeBlockBit(member);
  if (bit < 0) return MAP_STATUS_ROOT_REGION_FULL;
  RootSheet* sheet = nullptr;
  ULONG status = AllocEmptySheet(map, &sheet);
  if (status != 0) return status;
  if (map->TopSheet >= map->LastSlot) {
    status = mapIdxGrowShrink(pointer, LONG(map->GrowStep == 0 ? 1 : map->GrowStep));
    if (status != 0) {
      // The sheet is not in the map yet, so nobody else would free it.
      mapIdxFreeSheet(SheetHeaderOf(sheet));
      return status;
    }
    map = *pointer;
  }
  mapIdxAddSheet(map, SheetHeaderOf(sheet));
  bitmapSetBit(member->RootBitmap, bit);
  sheet->Block = ULONG(bit) * 2;
  // Nothing is on disk yet, but a sheet with neither area flag is refused by the writer. Marking
  // it as in B sends the first write to A, and the toggle after success then records A.
  sheet->Flags = ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_B | kSheetHasBlock;
  member->Flags |= QLMB_ROOT_WRITE;
  return 0;
}

// Stores the run without checking order, overlap or merging; that is up to the caller. An index
// past HighestUsed raises it, so appending needs no ripple first.
void mapRootMapAddRme(RootMap* map, LONG index, LONG segment, LONG frame, LONG length) {
  Rme* e = mapRootMapEntry(map, index);
  if (e == nullptr) return;
  e->Segment = segment;
  e->Frame = frame;
  e->Length = length;
  if (index > map->HighestUsed) map->HighestUsed = index;
  MarkDirty(map, index);
}

// Opens a gap at index by moving the entries from there on up by one. It returns nothing when
// there is no room, so the caller must make sure of a free slot beforehand.
void mapRootMapRippleUp(RootMap* map, LONG index) {
  if (map->HighestUsed < index) return;
  if (map->HighestUsed >= map->CapacityIndex) return;  // no room: the caller grows first
  // Runs from the top down so that each entry is copied before it is overwritten. With HighestUsed
  // 4 and index 2, entries 4, 3 and 2 go to 5, 4 and 3.
  for (LONG j = map->HighestUsed; j >= index; --j) Store(map, j + 1, *mapRootMapEntry(map, j));
  Rme empty;
  SetEmpty(&empty);
  Store(map, index, empty);
  map->HighestUsed += 1;
}

// Removes the entry at index by moving the later ones down over it, then gives up a sheet that has
// become empty.
void mapRootMapRippleDown(RootMap* map, LONG index) {
  if (map->HighestUsed < index) return;
  for (LONG j = index; j < map->HighestUsed; ++j) Store(map, j, *mapRootMapEntry(map, j + 1));
  Rme empty;
  SetEmpty(&empty);
  Store(map, map->HighestUsed, empty);
  map->HighestUsed -= 1;
  // With 10 entries per sheet and CapacityIndex 19, the top sheet goes when HighestUsed falls to
  // 9, as 19 - 9 reaches 10. Sheet 0 stays even when the map is empty.
  if (map->TopSheet > 0 && map->CapacityIndex - map->HighestUsed >= LONG(map->PerSheet)) {
    RootSheet* top = mapRootMapSheet(map, map->TopSheet);
    // The block number is in the sheet, so its bit has to be cleared before the sheet is freed.
    ReleaseBlock(map, top);
    mapIdxFreeSheet(mapIdxRemoveSheet(map));
  }
}

// Adds a run while keeping the entries sorted, contiguous and merged. Two runs merge only if both
// their segments and their frames continue. The caller must use *pointer afterwards, as growing
// may have changed it.
ULONG mapRootMapAddTo(LONG segment, LONG frame, LONG length, RootMap** pointer) {
  RootMap* map = *pointer;
  // Besides refusing bad runs, this bounds segment + length and frame + length, so the plain LONG
  // sums further down cannot overflow.
  if (segment < 0 || frame < 0 || length <= 0 || LONGLONG(segment) + length > 0x7FFFFFFF ||
      LONGLONG(frame) + length > 0x7FFFFFFF)
    return QL_STATUS_BAD_PARAMETER;

  // Checks that need no order: overlap, and whether a new entry (and maybe a sheet) is needed.
  bool joins_before = false, joins_after = false;
  for (LONG i = 0; i <= map->HighestUsed; ++i) {
    const Rme* e = mapRootMapEntry(map, i);
    if (!Used(e)) continue;
    // A clash in either space is enough to refuse: a segment has one home, and a frame serves one
    // segment.
    if (Overlaps(e->Segment, e->Length, segment, length) || Overlaps(e->Frame, e->Length, frame, length))
      return QL_STATUS_BAD_PARAMETER;
    joins_before |= LONGLONG(e->Segment) + e->Length == segment && LONGLONG(e->Frame) + e->Length == frame;
    joins_after |= e->Segment == segment + length && e->Frame == frame + length;
  }
  if ((map->OwnerWord & ROOTMAP_UNORDERED) != 0) {
    // Grows before the sort, so that a full root region is reported with the entries still
    // untouched. The count is compared because holes are free slots too: with CapacityIndex 9,
    // only 10 runs leave no room. A run that joins a neighbour needs no slot.
    if (!joins_before && !joins_after && LONG(mapRootMapRunCount(map)) > map->CapacityIndex) {
      ULONG status = mapRootMapGrow(pointer);
      if (status != 0) return status;
      map = *pointer;
    }
    Normalize(map);
  }

  // 1. The first used entry beginning above the run, or the first empty slot.
  LONG i = 0;
  while (i <= map->HighestUsed && mapRootMapEntry(map, i)->Segment < segment) ++i;

  // 2. Lengthen the previous run; it may now reach the next one.
  if (i > 0) {
    Rme* before = mapRootMapEntry(map, i - 1);
    // A run of segment 0, frame 100, length 10 takes in segment 10, frame 110, length 5 and
    // becomes 15 long. At frame 200 the same segments would need an entry of their own.
    if (before->Segment + before->Length == segment && before->Frame + before->Length == frame) {
      before->Length += length;
      MarkDirty(map, i - 1);
      // The new run may have filled the gap exactly, in which case three runs become one. Without
      // this step two touching runs would stay apart, which mapRootMapCheck reports.
      if (i <= map->HighestUsed) {
        Rme* next = mapRootMapEntry(map, i);
        if (next->Segment == segment + length && next->Frame == frame + length) {
          before->Length += next->Length;
          // The length of the next run must be added before this call, which overwrites or empties
          // its entry.
          mapRootMapRippleDown(map, i);
        }
      }
      return 0;
    }
  }
  // 3. Extend the next run at its front.
  if (i <= map->HighestUsed) {
    Rme* next = mapRootMapEntry(map, i);
    if (next->Segment == segment + length && next->Frame == frame + length) {
      // Moving the start down keeps the order, since the entry before i begins below segment and
      // the overlap check has passed.
      next->Segment = segment;
      next->Frame = frame;
      next->Length += length;
      MarkDirty(map, i);
      return 0;
    }
  }
  // 4. A new entry at i.
  if (map->HighestUsed >= map->CapacityIndex) {
    // A map that was just sorted has already made room, so this serves maps that were in order
    // from the start.
    ULONG status = mapRootMapGrow(pointer);
    if (status != 0) return status;
    map = *pointer;
  }
  // When i is one past HighestUsed, the run goes at the end and nothing has to move.
  if (i <= map->HighestUsed) mapRootMapRippleUp(map, i);
  mapRootMapAddRme(map, i, segment, frame, length);
  return 0;
}

// Gives the frame of a segment and how many segments the run still covers from there. For a run of
// segment 100, frame 40, length 8, segment 103 gives frame 43 and 5 remaining. The outputs are
// left alone when no run holds the segment.
ULONG mapRootMapTranslateSegNum(RootMap* map, LONG segment, PLONG frame, PLONG remaining) {
  // Runs of a map read at bind need not be in order: look at every entry.
  for (LONG i = 0; i <= map->HighestUsed; ++i) {
    const Rme* e = mapRootMapEntry(map, i);
    if (!Used(e) || segment < e->Segment || LONGLONG(segment) >= LONGLONG(e->Segment) + e->Length)
      continue;
    *frame = e->Frame + (segment - e->Segment);
    *remaining = LONG(LONGLONG(e->Segment) + e->Length - segment);
    return 0;
  }
  return QL_STATUS_BAD_PARAMETER;
}

// Intersects one run with a request, working in sectors. With 128 sectors per segment, a run of
// segment 2, frame 5, length 1 covers sectors 256 to 383. A request for 128 sectors from 200 meets
// it 56 sectors in, at unit sector 640, for 72 sectors. The unit sector does not include the
// member's DataStart.
ULONG mapRootMapGetOverlap(const Rme* run, ULONG segment_size, ULONGLONG first_sector, ULONG bytes,
                           PULONG offset, ULONGLONG* unit_sector, PULONG overlap_bytes) {
  if (!Used(run) || segment_size == 0 || bytes == 0) return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG g = ULONGLONG(run->Segment) * segment_size;
  const ULONGLONG run_sectors = ULONGLONG(run->Length) * segment_size;
  const ULONGLONG g_end = g + run_sectors;
  const ULONGLONG s = first_sector;
  // A last partial sector counts as a whole one here; the cut near the end takes the excess off
  // again.
  const ULONGLONG request_sectors = (ULONGLONG(bytes) + QL_SECTOR_SIZE - 1) / QL_SECTOR_SIZE;
  if (g_end <= s || g >= s + request_sectors) return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG frame_sector = ULONGLONG(run->Frame) * segment_size;
  ULONGLONG off, sector, sectors;
  // The run begins inside the request, so the piece starts at the run's first frame and the offset
  // skips the part of the buffer before it. Otherwise the piece starts at the buffer's beginning,
  // part way into the run.
  if (g > s) {
    off = (g - s) * QL_SECTOR_SIZE;
    sector = frame_sector;
    sectors = run_sectors < request_sectors - (g - s) ? run_sectors : request_sectors - (g - s);
  } else {
    off = 0;
    sector = s - g + frame_sector;
    sectors = g_end - s < request_sectors ? g_end - s : request_sectors;
  }
  ULONGLONG length = sectors * QL_SECTOR_SIZE;
  // Keeps a request that ends within a sector from getting a piece longer than its buffer.
  if (length > bytes - off) length = bytes - off;
  *offset = ULONG(off);
  *unit_sector = sector;
  *overlap_bytes = ULONG(length);
  return 0;
}

RootMap* mapRootMapFind(PLIST_ENTRY queue, QLMB* member) {
  for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) {
    RootMap* map = CONTAINING_RECORD(e, Indexer, Header.Links);
    if (map->Member == member) return map;
  }
  return nullptr;
}

// Returns the member's map, making it if needed. A null member gives success with *out null, so
// callers have to check the pointer as well as the status.
ULONG mapRootMapDemand(PLIST_ENTRY queue, Fte* family, QLMB* member, RootMap** out) {
  *out = nullptr;
  if (member == nullptr) return 0;
  if (RootMap* found = mapRootMapFind(queue, member)) {
    *out = found;
    return 0;
  }
  if (member->RootBitmap == nullptr) return QL_STATUS_BAD_PARAMETER;
  // Looked up before the map is made, so a full region costs no allocation; the bit is set only
  // once the map exists.
  const LONG bit = FreeBlockBit(member);
  if (bit < 0) return MAP_STATUS_ROOT_REGION_FULL;
  RootMap* map = nullptr;
  ULONG status = mapRootMapNew(MAP_ROOTMAP_SLOTS, MAP_ROOTMAP_PER_SHEET, MAP_ROOTMAP_GROW,
                               MAP_ROOTMAP_SHRINK, &map);
  if (status != 0) return status;
  map->Member = member;
  map->Family = family;
  RootSheet* sheet = mapRootMapSheet(map, 0);
  bitmapSetBit(member->RootBitmap, bit);
  sheet->Block = ULONG(bit) * 2;
  // Unlike a grown sheet, this one is not dirty: it holds no run yet, and the first entry stored
  // marks it. The B flag sends its first write to A.
  sheet->Flags = ROOTMAP_SHEET_IN_B | kSheetHasBlock;
  InsertTailList(queue, &map->Header.Links);
  *out = map;
  return 0;
}

// Returns the whole run and its member rather than one frame, so that the caller can test whether
// a longer request fits in it.
ULONG mapRootMapFindHomeRun(PLIST_ENTRY queue, LONG segment, RootHomeRun* run) {
  for (PLIST_ENTRY e = queue->Flink; e != queue; e = e->Flink) {
    RootMap* map = CONTAINING_RECORD(e, Indexer, Header.Links);
    // Runs of a map read at bind need not be in order: look at every entry.
    for (LONG i = 0; i <= map->HighestUsed; ++i) {
      const Rme* r = mapRootMapEntry(map, i);
      if (!Used(r) || segment < r->Segment || LONGLONG(segment) >= LONGLONG(r->Segment) + r->Length) continue;
      *run = {r->Segment, r->Frame, r->Length, mapRootMapMember(map)};
      return 0;
    }
  }
  return QL_STATUS_BAD_PARAMETER;
}

// Succeeds only if the run covers the whole request. The caller must have found the run by the
// segment of first_sector, and segment_size must not be 0. A first segment outside the run is not
// detected here.
bool mapRunByteOffset(LONG run_segment, LONG run_frame, LONG run_length, ULONGLONG data_start,
                      ULONG segment_size, ULONGLONG first_sector, ULONG bytes, ULONGLONG* byte_offset) {
  const LONG segment = LONG(first_sector / segment_size);
  const ULONGLONG within = first_sector % segment_size;
  const ULONGLONG sectors = (ULONGLONG(bytes) + QL_SECTOR_SIZE - 1) / QL_SECTOR_SIZE;
  // With 128 sectors per segment, a request for 200 sectors from sector 1300 starts 20 sectors
  // into segment 10 and spans (20 + 200 + 127) / 128 = 2 segments, so the run needs two from there
  // on.
  const ULONGLONG spanned = (within + sectors + segment_size - 1) / segment_size;
  const LONG remaining = LONG(LONGLONG(run_segment) + run_length - LONGLONG(segment));
  if (ULONGLONG(remaining) < spanned) return false;
  const LONG frame = run_frame + (segment - run_segment);
  *byte_offset = (within + ULONGLONG(segment_size) * ULONG(frame) + data_start) * QL_SECTOR_SIZE;
  return true;
}

// The copy must come first, as it would otherwise overwrite the new offset. Setting
// Parameters.Read serves writes too, because both keep ByteOffset in the same place.
void mapAimAtUnit(PIRP irp, PDEVICE_OBJECT device, ULONGLONG byte_offset) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Read.ByteOffset.QuadPart = LONGLONG(byte_offset);
  next->DeviceObject = device;
}

ULONG mapRootContigTranslate(PLIST_ENTRY queue, ULONG segment_size, ULONGLONG first_sector,
                             ULONG bytes, QLMB** member, ULONGLONG* byte_offset) {
  if (segment_size == 0) return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG segment = first_sector / segment_size;
  // Segment numbers are LONG in the maps; a larger one would turn negative in the cast below.
  if (segment > 0x7FFFFFFF) return QL_STATUS_BAD_PARAMETER;
  RootHomeRun run{};
  if (mapRootMapFindHomeRun(queue, LONG(segment), &run) != 0 || run.Member == nullptr) return QL_STATUS_BAD_PARAMETER;
  // A request that runs past the end of its run is refused even if another run holds the rest.
  // Such requests need mapRootMapForEachPiece.
  if (!mapRunByteOffset(run.Segment, run.Frame, run.Length, run.Member->DataStart, segment_size, first_sector,
                        bytes, byte_offset)) {
    return QL_STATUS_BAD_PARAMETER;
  }
  *member = run.Member;
  return 0;
}

// Only prepares the next stack location; sending the request on is left to the caller. On an error
// that location has not been touched.
ULONG mapRootContig(PIRP irp, PLIST_ENTRY queue, ULONG segment_size) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  const ULONGLONG first_sector = ULONGLONG(current->Parameters.Read.ByteOffset.QuadPart) / QL_SECTOR_SIZE;
  QLMB* member = nullptr;
  ULONGLONG offset = 0;
  ULONG status = mapRootContigTranslate(queue, segment_size, first_sector,
                                        current->Parameters.Read.Length, &member, &offset);
  if (status != 0) return status;
  if (member->Unit == nullptr || member->Unit->LowerDevice == nullptr) return QL_STATUS_BAD_PARAMETER;
  mapAimAtUnit(irp, member->Unit->LowerDevice, offset);
  return 0;
}

// Calls visit for each part of the request that a run covers, in the order of maps and entries,
// which need not be the order of offsets. If part of the request has no run, the error comes only
// after the pieces found have been visited.
ULONG mapRootMapForEachPiece(PLIST_ENTRY queue, ULONG segment_size, ULONGLONG first_sector,
                             ULONG bytes, RootMapPieceVisitor visit, PVOID context) {
  ULONGLONG placed = 0;
  if (bytes == 0) return 0;
  for (PLIST_ENTRY q = queue->Flink; q != queue; q = q->Flink) {
    RootMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
    for (LONG i = 0; i <= map->HighestUsed; ++i) {
      RootMapPiece piece{};
      if (mapRootMapGetOverlap(mapRootMapEntry(map, i), segment_size, first_sector, bytes,
                               &piece.Offset, &piece.UnitSector, &piece.Bytes) != 0)
        continue;
      piece.Member = mapRootMapMember(map);
      // The overlap is relative to the data space, whereas the visitor gets a sector of the unit
      // itself.
      if (piece.Member != nullptr) piece.UnitSector += piece.Member->DataStart;
      ULONG status = visit(context, piece);
      if (status != 0) return status;
      placed += piece.Bytes;
      // The sum shows full coverage only because runs do not overlap in segments; otherwise a
      // sector counted twice could hide a gap.
      if (placed >= bytes) return 0;
    }
  }
  return QL_STATUS_BAD_PARAMETER;
}

// Must choose sheets by the same test as the disk writer, which refuses the transaction if its own
// count differs from the parts stamped.
ULONG mapRootMapCountTxParts(PLIST_ENTRY queue) {
  ULONG parts = 0;
  for (PLIST_ENTRY q = queue->Flink; q != queue; q = q->Flink) {
    RootMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
    QLMB* member = mapRootMapMember(map);
    if (member == nullptr || (member->Flags & QLMB_ROOT_WRITE) == 0) continue;
    for (LONG k = 0; k <= map->TopSheet; ++k)
      parts += (mapRootMapSheet(map, k)->Flags & ROOTMAP_SHEET_DIRTY) != 0 ? 1 : 0;
  }
  return parts;
}

// Ends a write of the dirty sheets. On success each one's current copy moves to the other area and
// it becomes clean. On failure the sheets stay dirty and keep their area, so the last good copy is
// still the one named; the member flags are cleared either way.
void mapRootMapToggle(PLIST_ENTRY queue, BOOLEAN success) {
  for (PLIST_ENTRY q = queue->Flink; q != queue; q = q->Flink) {
    RootMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
    QLMB* member = mapRootMapMember(map);
    if (member == nullptr || (member->Flags & QLMB_ROOT_WRITE) == 0) continue;
    if (!success) continue;
    for (LONG k = 0; k <= map->TopSheet; ++k) {
      RootSheet* sheet = mapRootMapSheet(map, k);
      if ((sheet->Flags & ROOTMAP_SHEET_DIRTY) == 0) continue;
      // Read before the flags are cleared: a sheet that was in B is now in A, and the other way
      // round.
      const bool was_b = (sheet->Flags & ROOTMAP_SHEET_IN_B) != 0;
      sheet->Flags &= ~(ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B);
      sheet->Flags |= was_b ? ROOTMAP_SHEET_IN_A : ROOTMAP_SHEET_IN_B;
    }
  }
  // The flags go once every map has been seen (two maps of a family never share a member, but the
  // flag must not be cleared before its maps were toggled).
  for (PLIST_ENTRY q = queue->Flink; q != queue; q = q->Flink) {
    QLMB* member = mapRootMapMember(CONTAINING_RECORD(q, Indexer, Header.Links));
    if (member != nullptr) member->Flags &= ~QLMB_ROOT_WRITE;
  }
}

// Turns one root block read at bind into one sheet of the member's map. Blocks may come in any
// order, and their runs are only sorted when the first run is added later.
ULONG mapRootMapOnDiskToInMemory(PLIST_ENTRY queue, Fte* family, QLMB* member, ULONG block,
                                 ULONG area, const UCHAR* copy) {
  if (member == nullptr || member->RootBitmap == nullptr || copy == nullptr || area > ROOTMAP_AREA_UNKNOWN)
    return QL_STATUS_BAD_PARAMETER;
  // A bit already set means that the block belongs to a sheet, so the same block cannot be taken
  // in twice.
  if (block > ULONG(member->RootBitmap->HighestBit) || bitmapTestBit(member->RootBitmap, LONG(block)))
    return QL_STATUS_BAD_PARAMETER;
  // Frames are numbered over the whole data space (the segment-map regions lie among them), so the
  // limit is the unit's frame count, not its count of data frames.
  const ULONG segment = member->Pcb != nullptr ? member->Pcb->SegmentSize : 0;
  const ULONG frames = segment != 0 && member->DataLength != 0 ? member->DataLength / segment : member->DataSegments;
  if (mapRootMapCheckBlock(copy, frames) != 0) return QL_STATUS_BAD_PARAMETER;

  RootMap* map = mapRootMapFind(queue, member);
  RootSheet* sheet = nullptr;
  bool created = false;
  if (map == nullptr) {
    ULONG status = mapRootMapNew(MAP_ROOTMAP_SLOTS, MAP_ROOTMAP_PER_SHEET, MAP_ROOTMAP_GROW,
                                 MAP_ROOTMAP_SHRINK, &map);
    if (status != 0) return status;
    map->Member = member;
    map->Family = family;
    // A new map brings its own empty sheet, which takes this block; an existing map gets a further
    // one.
    sheet = mapRootMapSheet(map, 0);
    created = true;
  } else {
    ULONG status = AllocEmptySheet(map, &sheet);
    if (status != 0) return status;
    if (map->TopSheet >= map->LastSlot) {
      status = mapIdxGrowShrink(&map, LONG(map->GrowStep == 0 ? 1 : map->GrowStep));
      if (status != 0) {
        mapIdxFreeSheet(SheetHeaderOf(sheet));
        return status;
      }
    }
    mapIdxAddSheet(map, SheetHeaderOf(sheet));
  }

  // From here on nothing can fail, so a refused block leaves no bit behind.
  bitmapSetBit(member->RootBitmap, LONG(block));
  sheet->Block = block * 2;
  // An unknown area leaves both flags off, and the writer will not write such a sheet because it
  // cannot tell which copy is current.
  sheet->Flags = kSheetHasBlock | (area == 0   ? ROOTMAP_SHEET_IN_A
                                   : area == 1 ? ROOTMAP_SHEET_IN_B
                                               : 0);
  // The sheet was added last and is therefore the top one: with TopSheet 2 and 10 entries per
  // sheet, its entries start at index 20.
  const LONG base = map->TopSheet * LONG(map->PerSheet);
  for (ULONG j = 0; j < map->PerSheet; ++j) {
    const UCHAR* at = copy + ROOT_BLOCK_FIRST_ENTRY + j * sizeof(Rme);
    Rme e;
    e.Segment = LONG(zhk::LeGet32(at, 0));
    e.Frame = LONG(zhk::LeGet32(at, 4));
    e.Length = LONG(zhk::LeGet32(at, 8));
    if (!Used(&e)) {
      SetEmpty(&sheet->Entries[j]);
      continue;
    }
    sheet->Entries[j] = e;
    // The highest used index names the last entry that holds a run, wherever it stands.
    if (base + LONG(j) > map->HighestUsed) map->HighestUsed = base + LONG(j);
  }
  // Holes and unsorted runs are now allowed, which is why the lookups search every entry instead
  // of stopping early.
  map->OwnerWord |= ROOTMAP_UNORDERED;
  // Linked only when filled, so a failure above never leaves a half-made map in the queue.
  if (created) InsertTailList(queue, &map->Header.Links);
  return 0;
}

// Returns null if the map keeps its rules, otherwise the first broken one as text. Holes, order
// and merging are judged only for a map without ROOTMAP_UNORDERED; overlaps are errors in both
// states.
const char* mapRootMapCheck(RootMap* map) {
  if (const char* why = mapIdxCheck(map)) return why;
  if (map->TopSheet < 0) return "no sheet";
  const bool ordered = (map->OwnerWord & ROOTMAP_UNORDERED) == 0;
  for (LONG i = 0; i <= map->CapacityIndex; ++i) {
    const Rme* e = mapRootMapEntry(map, i);
    if (e->Length == kEmpty) {
      if (ordered && i <= map->HighestUsed) return "an empty entry among the used ones";
      continue;
    }
    if (i > map->HighestUsed) return "a used entry above the highest used index";
    if (e->Length <= 0 || e->Segment < 0 || e->Frame < 0) return "an entry with a bad run";
    // Compares with earlier entries only, which covers each pair once; neighbours alone would not
    // do for an unordered map.
    for (LONG j = 0; j < i; ++j) {
      const Rme* o = mapRootMapEntry(map, j);
      if (!Used(o)) continue;
      if (Overlaps(o->Segment, o->Length, e->Segment, e->Length)) return "runs overlap in segments";
      if (Overlaps(o->Frame, o->Length, e->Frame, e->Length)) return "runs overlap in frames";
    }
    if (ordered && i > 0) {
      // Entry i - 1 is in use here, as a hole in an ordered map has already been reported.
      const Rme* p = mapRootMapEntry(map, i - 1);
      if (p->Segment >= e->Segment) return "runs out of order";
      if (p->Segment + p->Length == e->Segment && p->Frame + p->Length == e->Frame)
        return "touching runs not merged";
    }
  }
  return nullptr;
}
