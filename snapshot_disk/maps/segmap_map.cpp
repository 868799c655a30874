// Segment maps in memory: sheets, free-entry lists, hash chains and sheet lock groups.
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_spinlock.h"
#include "snapshot_disk/maps/segmap.h"

namespace {

constexpr ULONG kSheetBytes = ULONG(sizeof(Sheet) + sizeof(SegSheet));
constexpr UCHAR kBlockHeld = 1;  // SegPagelet::Reserved[0]: the pagelet holds a bit of the bitmap

ULONG UnitOfMap(SegMap* map) { return mapSegMapUnit(map)->UnitNumber; }

// Frees the blocks the sheet holds in the unit's bitmap.
void ReleaseBlocks(SegSheet* s, QL_BITMAP* bitmap) {
  // Reserved[0] shows which pagelets own a bit, so a partly built sheet gives back just what it
  // took, and a second call clears nothing. Block 38 belongs to bit 19.
  for (SegPagelet& p : s->Pagelets) {
    if (p.Reserved[0] == kBlockHeld && bitmap != nullptr) bitmapClearBit(bitmap, LONG(p.Block / 2));
    p.Reserved[0] = 0;
  }
}

// Takes the sheet off its lock group's queue.
void LeaveGroup(Fte* family, SegSheet* s) {
  // Empty links mean the sheet is in no group. Otherwise the group is found through the first
  // pagelet's LockGroup, so this must run before that field changes, or the wrong group's count
  // would drop.
  if (IsListEmpty(&s->GroupLinks)) return;
  QRemove(&s->GroupLinks);
  if (family == nullptr) return;
  for (PLIST_ENTRY e = family->SheetGroups.Flink; e != &family->SheetGroups; e = e->Flink) {
    RSG* g = CONTAINING_RECORD(e, RSG, Header.Links);
    if (g->Key == s->Pagelets[0].LockGroup && g->SheetCount > 0) {
      g->SheetCount -= 1;
      break;
    }
  }
}

// Sheet `index` of a map on `unit`. Fresh sheets take their 16 blocks from the unit's bitmap, have
// every pagelet's current copy "in area B" (so the first write goes to A) and chain their entries
// across groups of pagelets; sheets made at bind hold free entries without links and no blocks.
ULONG MakeSheet(SegMap* map, ULONG index, bool fresh, Sheet** out) {
  *out = nullptr;
  MapUnit* unit = mapSegMapUnit(map);
  // Entry indexes and pagelet numbers live in 24-bit fields (all ones: none).
  if ((ULONGLONG(index) + 1) * MAP_SEGM_PER_SHEET > MAP_NONE24) return MAP_STATUS_NO_SPACE;
  Sheet* sheet = nullptr;
  ULONG status = mapIdxAllocSheet(map, kSheetBytes, &sheet);
  if (status != 0) return status;
  SegSheet* s = SegSheetOf(sheet);
  InitializeListHead(&s->GroupLinks);
  s->Index = index;
  for (ULONG k = 0; k < MAP_SEGM_PAGELETS; ++k) s->Pagelets[k].Number = index * MAP_SEGM_PAGELETS + k;
  std::memset(s->HashLinks, 0xFF, sizeof s->HashLinks);
  const ULONG base = index * MAP_SEGM_PER_SHEET;
  if (!fresh) {
    for (SegEntry& e : s->Entries) SegEntrySetFree(&e, SEGREF_NONE);
    *out = sheet;
    return 0;
  }
  for (ULONG k = 0; k < MAP_SEGM_PAGELETS; ++k) {
    LONG bit = -1;
    if (unit->SegMapBitmap != nullptr) bitmapFindFreeBit(unit->SegMapBitmap, &bit);
    if (bit < 0) {
      // The unit's segment-map region is full: refuse the sheet rather than reuse a block.
      ReleaseBlocks(s, unit->SegMapBitmap);
      mapIdxFreeSheet(sheet);
      return MAP_STATUS_NO_SPACE;
    }
    bitmapSetBit(unit->SegMapBitmap, bit);
    // A bit stands for a pair of blocks, and the pagelet records the even one: bit 5 gives block
    // 10.
    s->Pagelets[k].Block = ULONG(bit) * 2;
    s->Pagelets[k].Reserved[0] = kBlockHeld;
  }
  s->AreaBMask = 0xFFFF;
  s->AreaAMask = 0;
  // The free list takes the pagelets in groups of MAP_SEGM_FREE_STRIPE: within a group slot j of
  // each pagelet in turn, then slot j + 1; the next group once a group is used up.
  for (ULONG k = 0; k < MAP_SEGM_PAGELETS; ++k) {
    // If the stripe were 4, the list would run through entries 0, 27, 54, 81, then 1, 28 and so
    // on, and move to entry 108 once the first four pagelets are used up. Successive allocations
    // are thus spread over several pagelets.
    const ULONG group = k / MAP_SEGM_FREE_STRIPE * MAP_SEGM_FREE_STRIPE;
    for (ULONG j = 0; j < MAP_SEGM_PER_PAGELET; ++j) {
      SegRef next = SegRefEnd(unit->UnitNumber);
      if (k + 1 < group + MAP_SEGM_FREE_STRIPE) {
        next = SegRefMake(unit->UnitNumber, base + (k + 1) * MAP_SEGM_PER_PAGELET + j);
      } else if (j + 1 < MAP_SEGM_PER_PAGELET) {
        next = SegRefMake(unit->UnitNumber, base + group * MAP_SEGM_PER_PAGELET + j + 1);
      } else if (group + MAP_SEGM_FREE_STRIPE < MAP_SEGM_PAGELETS) {
        next = SegRefMake(unit->UnitNumber, base + (group + MAP_SEGM_FREE_STRIPE) * MAP_SEGM_PER_PAGELET);
      }
      SegEntrySetFree(&s->Entries[k * MAP_SEGM_PER_PAGELET + j], next);
    }
  }
  *out = sheet;
  return 0;
}

// Appends a sheet, growing the slot array by the grow step first when it is full.
ULONG AppendSheet(SegMap** map, bool fresh) {
  SegMap* m = *map;
  if (m->TopSheet >= m->LastSlot) {
    // Growing can change the map's address, so the pointer is read again afterwards. A grow step
    // of 0 counts as 1, since the new sheet needs a slot.
    ULONG status = mapIdxGrowShrink(map, m->GrowStep == 0 ? 1 : m->GrowStep);
    if (status != 0) return status;
    m = *map;
  }
  Sheet* sheet = nullptr;
  ULONG status = MakeSheet(m, ULONG(m->TopSheet + 1), fresh, &sheet);
  if (status != 0) return status;
  return mapIdxAddSheet(m, sheet);
}

// The map starts without sheets. With OwnerSequence at 0, the first block loaded at bind always
// replaces the empty free head.
ULONG NewEmptyMap(ULONG slots, USHORT grow, USHORT shrink, Fte* family, MapUnit* unit, SegMap** out) {
  ULONG status = mapIdxNew(QL_SUBTYPE_SEGMAP, slots, USHORT(MAP_SEGM_PER_SHEET), grow, shrink, "SMI", out);
  if (status != 0) return status;
  (*out)->Member = unit;
  (*out)->Family = family;
  (*out)->OwnerWord = SEGREF_NONE;
  (*out)->OwnerSequence = 0;
  return 0;
}

KSPIN_LOCK* PoolLock(QLCB* pcb) {
  if (pcb == nullptr || pcb->PoolDevice == nullptr) return nullptr;
  return &static_cast<QlPoolExtension*>(pcb->PoolDevice->DeviceExtension)->SpinLock;
}

}  // namespace

MapUnit* mapUnitOf(QLCB* pcb, ULONG unit) {
  if (pcb == nullptr || unit == 0 || unit > MAP_MAX_UNITS) return nullptr;
  return pcb->MapUnits[unit];
}

SegSheet* mapSegMapSheet(SegMap* map, LONG k) {
  if (map == nullptr || k < 0 || k > map->TopSheet) return nullptr;
  return SegSheetOf(mapIdxSlots(map)[k]);
}

// HashLinks runs parallel to Entries, so one index finds both an entry and its chain link. When
// the sheet does not exist, hash_link is left as it was.
SegEntry* mapSegMapEntry(SegMap* map, ULONG i, SegRef** hash_link) {
  SegSheet* s = mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET));
  if (s == nullptr) return nullptr;
  if (hash_link != nullptr) *hash_link = &s->HashLinks[i % MAP_SEGM_PER_SHEET];
  return &s->Entries[i % MAP_SEGM_PER_SHEET];
}

SegMap* mapSegMapFind(Fte* family, ULONG unit) {
  for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
    SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
    if (UnitOfMap(m) == unit) return m;
  }
  return nullptr;
}

// For a none reference map is left untouched, so a caller that reads it should set it to null
// beforehand. For a unit without a map it is set to null.
SegEntry* mapSegMapEntryOf(Fte* family, SegRef ref, SegMap** map, SegRef** hash_link) {
  if (SegRefIsNone(ref)) return nullptr;
  SegMap* m = mapSegMapFind(family, SegRefUnit(ref));
  if (map != nullptr) *map = m;
  return m == nullptr ? nullptr : mapSegMapEntry(m, SegRefIndex(ref), hash_link);
}

// ---- Maps ---------------------------------------------------------------------------------------------

ULONG mapSegMapNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, Fte* family,
                   MapUnit* unit, SegMap** out) {
  *out = nullptr;
  if (per_sheet != MAP_SEGM_PER_SHEET || family == nullptr || unit == nullptr) return QL_STATUS_BAD_PARAMETER;
  SegMap* m = nullptr;
  ULONG status = NewEmptyMap(slots, grow, shrink, family, unit, &m);
  if (status != 0) return status;
  status = AppendSheet(&m, true);
  if (status != 0) {
    mapIdxOldIndexerPlusSheets(&m);
    return status;
  }
  // A fresh sheet's entries are already chained from entry 0 to the end, so setting the head
  // completes the free list.
  m->OwnerWord = SegRefMake(unit->UnitNumber, 0);
  *out = m;
  return 0;
}

ULONG mapSegMapGrow(SegMap** map) {
  ULONG status = AppendSheet(map, true);
  if (status != 0) return status;
  SegMap* m = *map;
  // The new sheet's chain replaces the free head without being joined to the old list, so a map
  // should be grown only when that list is empty. With TopSheet now 1, the head is entry 432.
  m->OwnerWord = SegRefMake(UnitOfMap(m), ULONG(m->TopSheet) * MAP_SEGM_PER_SHEET);
  return 0;
}

void mapSegMapOld(SegMap** map) {
  SegMap* m = *map;
  if (m == nullptr) return;
  MapUnit* unit = mapSegMapUnit(m);
  // Group links and bitmap bits must go back while the sheets still exist, since both are found
  // through them.
  for (LONG k = 0; k <= m->TopSheet; ++k) {
    SegSheet* s = mapSegMapSheet(m, k);
    LeaveGroup(static_cast<Fte*>(m->Family), s);
    ReleaseBlocks(s, unit == nullptr ? nullptr : unit->SegMapBitmap);
  }
  mapIdxOldIndexerPlusSheets(map);
}

ULONG mapSegMapDemand(QLCB* pcb, Fte* family, ULONG unit, SegMap** out) {
  *out = mapSegMapFind(family, unit);
  if (*out != nullptr) return 0;
  MapUnit* u = mapUnitOf(pcb, unit);
  if (u == nullptr) return QL_STATUS_BAD_PARAMETER;
  SegMap* m = nullptr;
  ULONG status = mapSegMapNew(1, USHORT(MAP_SEGM_PER_SHEET), 1, 1, family, u, &m);
  if (status != 0) return status;
  InsertTailList(&family->SegMaps, &m->Header.Links);
  // The new map's only sheet joins the lock group with the fewest sheets, if there is one, and is
  // stamped with the latest sequence.
  mapSegMapAssociateRSG(pcb, m, TRUE);
  *out = m;
  return 0;
}

// Unlike mapSegMapDemand, this adds sheets without blocks or free links, which come from the
// blocks being loaded. Sheets have no gaps, so pagelet 35 in a new map brings in sheets 0 to 2.
ULONG mapSegMapDemandPagelet(QLCB* pcb, MapUnit* unit, Fte* family, ULONG pagelet, SegMap** out) {
  (void)pcb;
  *out = nullptr;
  const LONG want = LONG(pagelet / MAP_SEGM_PAGELETS);
  if ((ULONGLONG(want) + 1) * MAP_SEGM_PER_SHEET > MAP_NONE24) return QL_STATUS_BAD_PARAMETER;
  SegMap* m = mapSegMapFind(family, unit->UnitNumber);
  bool created = false;
  if (m == nullptr) {
    ULONG status = NewEmptyMap(ULONG(want) + 1, 1, 1, family, unit, &m);
    if (status != 0) return status;
    InsertTailList(&family->SegMaps, &m->Header.Links);
    created = true;
  }
  const LONG top = m->TopSheet;
  while (m->TopSheet < want) {
    ULONG status = AppendSheet(&m, false);
    // On failure the sheets added by this call are removed again, down to the old top, and a map
    // made by this call is freed as a whole.
    if (status != 0) {
      while (m->TopSheet > top) mapIdxFreeSheet(mapIdxRemoveSheet(m));
      if (created) mapIdxOldIndexerPlusSheets(&m);
      return status;
    }
  }
  *out = m;
  return 0;
}

// ---- Free list ------------------------------------------------------------------------------------------

void mapSegMapGetFreeEntry(SegRef ref, SegMap* map, SegRef* out) {
  // A none reference asks for the head, so a caller can walk the list by starting with SEGREF_NONE
  // and passing each result back in.
  if (SegRefIsNone(ref)) {
    *out = map->OwnerWord;
    return;
  }
  SegEntry* e = mapSegMapEntry(map, SegRefIndex(ref));
  *out = e == nullptr ? SEGREF_NONE : SegEntryNextFree(e);
}

void mapSegMapInsertFreeHead(SegRef ref, SegMap* map) {
  SegRef* link = nullptr;
  SegEntry* e = mapSegMapEntry(map, SegRefIndex(ref), &link);
  if (e == nullptr) return;
  *link = SEGREF_NONE;
  // In an empty list the entry becomes the end, which is written with the unit's number instead of
  // plain SEGREF_NONE.
  SegEntrySetFree(e, SegRefIsNone(map->OwnerWord) ? SegRefEnd(SegRefUnit(ref)) : map->OwnerWord);
  map->OwnerWord = ref;
}

// Keeps freed entries of one pagelet together at the front. With 30 and 31 leading the list, freed
// entry 40, also of pagelet 1, goes in behind 31, while entry 60 of pagelet 2 becomes the new
// head. Only the leading run is followed; the list behind it is not searched. The entry must
// already be off its hash chain, because its link is cleared.
void mapSegMapInsertFreeEntry(SegRef ref, SegMap* map) {
  const ULONG index = SegRefIndex(ref);
  SegRef* link = nullptr;
  SegEntry* e = mapSegMapEntry(map, index, &link);
  if (e == nullptr) return;
  *link = SEGREF_NONE;
  const ULONG pagelet = index / MAP_SEGM_PER_PAGELET;
  auto group_of = [map](ULONG i) {
    SegSheet* s = mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET));
    return s->Pagelets[(i % MAP_SEGM_PER_SHEET) / MAP_SEGM_PER_PAGELET].LockGroup;
  };
  const UCHAR group = group_of(index);
  // Find the end of the leading run of free entries of the same pagelet and lock group.
  SegRef last = SEGREF_NONE;
  for (SegRef r = map->OwnerWord; !SegRefIsNone(r);) {
    const ULONG i = SegRefIndex(r);
    SegEntry* f = mapSegMapEntry(map, i);
    if (f == nullptr || i / MAP_SEGM_PER_PAGELET != pagelet || group_of(i) != group) break;
    last = r;
    r = SegEntryNextFree(f);
  }
  if (SegRefIsNone(last)) {
    SegEntrySetFree(e, SegRefIsNone(map->OwnerWord) ? SegRefEnd(SegRefUnit(ref)) : map->OwnerWord);
    map->OwnerWord = ref;
    return;
  }
  SegEntry* before = mapSegMapEntry(map, SegRefIndex(last));
  // The new entry takes over the follower before its predecessor is pointed at it; in the other
  // order the rest of the list would be lost.
  SegEntrySetFree(e, SegEntryNextFree(before));
  before->Word1 = ref;
}

ULONG mapSegMapRemoveFreeEntry(SegRef ref, SegMap* map) {
  // The step limit ends the walk if damaged links form a loop.
  const ULONG limit = ULONG(map->CapacityIndex + 1);
  SegEntry* previous = nullptr;
  SegRef r = map->OwnerWord;
  for (ULONG steps = 0; !SegRefIsNone(r) && steps <= limit; ++steps) {
    SegEntry* e = mapSegMapEntry(map, SegRefIndex(r));
    if (e == nullptr) break;
    if (SegRefIndex(r) == SegRefIndex(ref)) {
      if (previous == nullptr) {
        map->OwnerWord = SegEntryNextFree(e);
      } else {
        previous->Word1 = SegEntryNextFree(e);
      }
      // Taken marks an entry as off the list but not yet used; mapSegMapCheckFreeList treats one
      // still on the list as an inconsistency.
      SegEntrySetTaken(e);
      return 0;
    }
    previous = e;
    r = SegEntryNextFree(e);
  }
  return QL_STATUS_NOT_IN_LIST;
}

ULONG mapSegMapCountFree(SegMap* map) {
  const ULONG limit = ULONG(map->CapacityIndex + 1);
  ULONG n = 0;
  for (SegRef r = map->OwnerWord; !SegRefIsNone(r) && n <= limit; ++n) {
    SegEntry* e = mapSegMapEntry(map, SegRefIndex(r));
    if (e == nullptr) break;
    r = SegEntryNextFree(e);
  }
  return n;
}

ULONG mapSegMapCheckFreeList(SegMap* map) {
  const ULONG limit = ULONG(map->CapacityIndex + 1);
  const ULONG unit = UnitOfMap(map);
  ULONG n = 0;
  for (SegRef r = map->OwnerWord; !SegRefIsNone(r); ++n) {
    // The count and the unit are tested before the entry is looked up, so a loop or a reference to
    // another unit ends as an inconsistency.
    SegEntry* e = n < limit && SegRefUnit(r) == unit ? mapSegMapEntry(map, SegRefIndex(r)) : nullptr;
    if (e == nullptr || !SegEntryIsFree(e) || SegEntryIsTaken(e)) return MAP_STATUS_FRAMES_INCONSISTENT;
    r = SegEntryNextFree(e);
  }
  return 0;
}

ULONG mapSegMapCheckDiskSize(ULONGLONG sectors, ULONG segment_size) {
  if (segment_size == 0) return QL_STATUS_BAD_PARAMETER;
  // Rounds up, so a partly filled last segment counts: 1000 sectors at 128 per segment make 8.
  const ULONGLONG segments = (sectors + segment_size - 1) / segment_size;
  return segments > MAP_MAX_DISK_SEGMENTS ? QL_STATUS_UNIT_TOO_LARGE : 0;
}

// ---- Lock groups of sheets ---------------------------------------------------------------------------------

void MAP_SEGMAP_GET_RESOURCE(SegRef ref, SegMap* map, PLIST_ENTRY groups, QLRB** resource, PULONG key) {
  *resource = nullptr;
  *key = 0;
  const ULONG i = SegRefIndex(ref);
  SegSheet* s = mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET));
  if (s == nullptr) return;
  const ULONG k = (i % MAP_SEGM_PER_SHEET) / MAP_SEGM_PER_PAGELET;
  const UCHAR g = s->Pagelets[k].LockGroup;
  *key = k + ULONG(g) * 27;
  // The key is pagelet plus 27 times group, and pagelet numbers stay below 16, so different groups
  // cannot collide: pagelet 5 of group 2 gives 59. The key is set even when no group matches, so
  // callers have to test the resource.
  for (PLIST_ENTRY e = groups->Flink; e != groups; e = e->Flink) {
    RSG* group = CONTAINING_RECORD(e, RSG, Header.Links);
    if (group->Key == g) {
      *resource = group->Resources[k];
      return;
    }
  }
}

void mapSegMapAssociateRSG(QLCB* pcb, SegMap* map, BOOLEAN stamp) {
  auto* family = static_cast<Fte*>(map->Family);
  // Only the top sheet is handled, so this has to be called once for each sheet added.
  SegSheet* s = mapSegMapSheet(map, map->TopSheet);
  if (s == nullptr) return;
  RSG* chosen = nullptr;
  for (PLIST_ENTRY e = family->SheetGroups.Flink; e != &family->SheetGroups; e = e->Flink) {
    RSG* g = CONTAINING_RECORD(e, RSG, Header.Links);
    if (chosen == nullptr || g->SheetCount < chosen->SheetCount) chosen = g;
  }
  // This must come before the new LockGroup is written, because LeaveGroup finds the old group
  // through it.
  LeaveGroup(family, s);
  const UCHAR index = chosen == nullptr ? 0 : chosen->Key;
  if (chosen != nullptr) {
    InsertTailList(&chosen->Queue, &s->GroupLinks);
    chosen->SheetCount += 1;
  }
  for (SegPagelet& p : s->Pagelets) {
    p.LockGroup = index;
    if (stamp) p.Sequence = pcb->LastAssignedTxSeq;
  }
}

void mapSegMapAddSheetToRSG(PLIST_ENTRY groups, SegSheet* sheet) {
  for (PLIST_ENTRY e = groups->Flink; e != groups; e = e->Flink) {
    RSG* g = CONTAINING_RECORD(e, RSG, Header.Links);
    // The sheet keeps the group recorded in its first pagelet, rather than getting the one with
    // the fewest sheets as in mapSegMapAssociateRSG.
    if (g->Key != sheet->Pagelets[0].LockGroup) continue;
    if (!IsListEmpty(&sheet->GroupLinks)) return;  // already there
    InsertTailList(&g->Queue, &sheet->GroupLinks);
    g->SheetCount += 1;
    return;
  }
}

// ---- Owned space -------------------------------------------------------------------------------------------

namespace {

// The one snapshot among bits 1 .. maximum of `mask`, or 0 when there is not exactly one.
ULONG SoleSnapshot(QLCB* pcb, USHORT mask) {
  // A maximum of 0 or above 15 is taken as 15. Bit 0 is not looked at: mask 0x0011 gives 4, 0x0001
  // gives 0, and 0x0030 gives 0 because two snapshots share the segment.
  ULONG max = pcb->MaxSnapshots == 0 || pcb->MaxSnapshots > 15 ? 15 : pcb->MaxSnapshots;
  ULONG found = 0;
  for (ULONG n = 1; n <= max; ++n) {
    if ((mask & (1u << n)) == 0) continue;
    if (found != 0) return 0;
    found = n;
  }
  return found;
}

}  // namespace

// Adds (or, with `sign` -1, takes back) one segment of owned space for the sole snapshot of `mask`.
void mapSegMapCreditSpace(QLCB* pcb, NamTab* names, Fte* family, USHORT mask, LONG sign) {
  // Without a name table, a sole snapshot or a matching name entry, no size changes.
  if (names == nullptr) return;
  const ULONG n = SoleSnapshot(pcb, mask);
  if (n == 0) return;
  Nte* nte = nullptr;
  LONG index = -1;
  if (mapNamTabFindSnapAndFam(names, n, LONG(family->OwnIndex), &index, &nte) != 0) return;
  KSPIN_LOCK* lock = PoolLock(pcb);
  KIRQL saved = PASSIVE_LEVEL;
  if (lock != nullptr) QlAcquireSpinLock(lock, &saved);
  if (sign >= 0) {
    nte->Size += pcb->SegmentSize;
  } else {
    // Taking back more than is recorded stops at 0 instead of going below it.
    nte->Size = nte->Size >= pcb->SegmentSize ? nte->Size - pcb->SegmentSize : 0;
  }
  if (lock != nullptr) QlReleaseSpinLock(lock, saved);
}

void mapDelSpaceUpdate(QLCB* pcb, NamTab* names, Fte* family, const SegEntry* entry) {
  // Each call adds a segment without regard to earlier calls, so whoever reloads an entry takes
  // the old credit back first, as ForgetEntry does.
  mapSegMapCreditSpace(pcb, names, family, SegEntryMask(entry), 1);
}
