// Segment maps: copy-on-write entry updates, snapshot creation from a snapshot, snapshot deletion,
// epochs and modernisation, and request map contexts.
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"

namespace {

// Calls fn(map, sheet, pagelet index, entry index within the sheet, entry) for every used entry.
template <typename Fn>
void ForEachUsed(Fte* family, Fn fn) {
  // The entry is tested only when the walk reaches it, so fn may change or free the entry it gets.
  // It must not take the map off the list, because the next link is read from that map after fn
  // returns.
  for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
    SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
    for (LONG k = 0; k <= m->TopSheet; ++k) {
      SegSheet* s = mapSegMapSheet(m, k);
      for (ULONG j = 0; j < MAP_SEGM_PER_SHEET; ++j) {
        if (!SegEntryIsFree(&s->Entries[j])) fn(m, s, j / MAP_SEGM_PER_PAGELET, j, &s->Entries[j]);
      }
    }
  }
}

// Returns a frame no one reads any more to its unit: into the freed-frame bitmaps, or, when they
// cannot take it for lack of memory, straight into the free map after flushing them all.
void FreeFrame(QLCB* pcb, MapUnit* unit, ULONG frame) {
  if (unit == nullptr || unit->FreeMap == nullptr) return;
  ULONG status = unit->FreedFrames == nullptr
                     ? ULONG(QL_STATUS_NO_MEMORY)
                     : mapFreeMapAddToBitmap(LONG(frame), 1, unit->FreedFrames);
  if (status != QL_STATUS_NO_MEMORY) return;
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* other = mapUnitOf(pcb, u);
    if (other == nullptr || other->FreedFrames == nullptr || other->FreeMap == nullptr) continue;
    mapFreeMapFlushFreedFrames(other->FreedFrames, other->FreeMap,
                               FmSpaceCounters{other->FreeFrames, &pcb->FreeSegments});
  }
  if (mapFreeMapAddTo(LONG(frame), 1, unit->FreeMap) == 0) {
    if (unit->FreeFrames != nullptr) *unit->FreeFrames += 1;
    pcb->FreeSegments += 1;
  }
}

}  // namespace

// The result tells whether the stamp changed, which lets callers count pagelets instead of
// entries: three entries changed in one pagelet stamped anew with sequence 50 give TRUE once and
// FALSE twice, so the pagelet counts once.
BOOLEAN mapSegMapStampPagelet(SegPagelet* pagelet, ULONGLONG sequence) {
  if (pagelet->Sequence == sequence) return FALSE;
  pagelet->Sequence = sequence;
  return TRUE;
}

ULONG mapSegMapCountStamped(Fte* family, ULONGLONG sequence) {
  ULONG n = 0;
  for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
    SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
    for (LONG k = 0; k <= m->TopSheet; ++k) {
      for (const SegPagelet& p : mapSegMapSheet(m, k)->Pagelets) n += p.Sequence == sequence ? 1 : 0;
    }
  }
  return n;
}

// ---- Copy-on-write ----------------------------------------------------------------------------------------

ULONG mapSegMapApplyRecord(QLCB* pcb, Fte* family, const MapSegRecord* record, SegRef ref,
                           ULONGLONG sequence, SegPagelet** pagelet, BOOLEAN* stamped) {
  if (pagelet != nullptr) *pagelet = nullptr;
  if (stamped != nullptr) *stamped = FALSE;
  SegMap* map = nullptr;
  SegEntry* e = mapSegMapEntryOf(family, ref, &map);
  if (e == nullptr) return QL_STATUS_BAD_PARAMETER;
  if (SegEntryIsFree(e)) {
    // Segment and frame must fit their 24-bit fields, whose all-ones value marks a free entry.
    if (record->Segment < 0 || ULONG(record->Segment) >= MAP_NONE24 || record->Frame < 0 ||
        ULONG(record->Frame) >= MAP_NONE24) {
      return QL_STATUS_BAD_PARAMETER;
    }
    // Only the entry is written here, not the free list, so an entry that came from that list must
    // have been unlinked first, as mapSegMapRemoveFreeEntry does. A used entry takes the other
    // branch: it is already on its hash chain, keeps its segment and frame, and gets only a new
    // mask.
    SegEntrySetUsed(e, ULONG(record->Segment), ULONG(record->Frame), record->Mask);
    if (family->Hash != nullptr) {
      mapHashInsertEntry(mapHashBucketOf(family->Hash, ULONG(record->Segment)), family, ref);
    }
  } else {
    SegEntrySetMask(e, record->Mask);
  }
  mapDelSpaceUpdate(pcb, pcb->NameTable, family, e);
  const ULONG i = SegRefIndex(ref);
  // With 27 entries to a pagelet and 16 pagelets to a sheet, index 500 lies in sheet 1 at offset
  // 68, which is pagelet 2, slot 14.
  SegSheet* s = mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET));
  SegPagelet* p = &s->Pagelets[(i % MAP_SEGM_PER_SHEET) / MAP_SEGM_PER_PAGELET];
  p->SummaryMask |= record->Mask;
  BOOLEAN fresh = mapSegMapStampPagelet(p, sequence);
  if (pagelet != nullptr) *pagelet = p;
  if (stamped != nullptr) *stamped = fresh;
  return 0;
}

// ---- Snapshots ----------------------------------------------------------------------------------------------

ULONG mapSegMapEagerSnapOfSnapCreate(QLCB* pcb, Fte* family, ULONG n, ULONG p) {
  if (n > 15 || p > 15) return 0;
  const ULONGLONG seq = pcb->LastAssignedTxSeq;
  ULONG count = 0;
  ForEachUsed(family, [&](SegMap*, SegSheet* s, ULONG k, ULONG, SegEntry* e) {
    USHORT mask = SegEntryMask(e);
    // The new snapshot n sees what p sees, so an entry gets bit n only where it has bit p. With p
    // = 2 and n = 5, mask 0x0004 becomes 0x0024 and 0x0003 is left alone. No frame is copied; both
    // snapshots share it.
    if ((mask & (1u << p)) == 0) return;
    SegEntrySetMask(e, USHORT(mask | (1u << n)));
    s->Pagelets[k].SummaryMask |= USHORT(1u << n);
    count += mapSegMapStampPagelet(&s->Pagelets[k], seq) ? 1 : 0;
  });
  return count;
}

// Works in three steps: take bit s out of the used entries, drop all maps if no snapshot is left,
// and flush the freed frames. SnapshotMask is only read, so bit s must already be out of it for
// the last deletion to reach the second step. The result counts the pagelets stamped.
ULONG mapSegMapEagerDeleteSnap(QLCB* pcb, Fte* family, ULONG s, ULONG family_index) {
  (void)family_index;
  const ULONGLONG seq = pcb->LastAssignedTxSeq;
  ULONG count = 0;
  if (s > 0 && s <= 15) {
    const USHORT bit = USHORT(1u << s);
    ForEachUsed(family, [&](SegMap* m, SegSheet* sheet, ULONG k, ULONG j, SegEntry* e) {
      USHORT mask = SegEntryMask(e);
      if ((mask & bit) == 0) return;
      mask = USHORT(mask & ~bit);
      // Other readers remain, so the frame stays. If exactly one of them is a snapshot, it now
      // owns the segment: deleting 3 turns mask 0x0018 into 0x0010 and credits snapshot 4, while
      // 0x0038 becomes 0x0030 and credits none.
      if (mask != 0) {
        SegEntrySetMask(e, mask);
        mapSegMapCreditSpace(pcb, pcb->NameTable, family, mask, 1);
      } else {
        MapUnit* unit = mapSegMapUnit(m);
        // The segment is read and the hash chain is unlinked while the entry is still intact,
        // since mapSegMapInsertFreeEntry overwrites the entry and clears its chain link.
        const ULONG segment = SegEntrySegment(e);
        FreeFrame(pcb, unit, SegEntryFrame(e));
        const SegRef ref = SegRefMake(unit->UnitNumber, sheet->Index * MAP_SEGM_PER_SHEET + j);
        if (family->Hash != nullptr) mapHashRemoveEntry(mapHashBucketOf(family->Hash, segment), family, ref);
        mapSegMapInsertFreeEntry(ref, m);
      }
      if (family->SnapshotMask > 1) {
        sheet->Pagelets[k].SummaryMask &= USHORT(~bit);
        count += mapSegMapStampPagelet(&sheet->Pagelets[k], seq) ? 1 : 0;
      }
    });
  }
  if (family->SnapshotMask <= 1) {
    while (!IsListEmpty(&family->SegMaps)) {
      SegMap* m = CONTAINING_RECORD(family->SegMaps.Flink, SegMap, Header.Links);
      mapSegMapOld(&m);
    }
    // No chain may name an entry of the maps just freed.
    if (family->Hash != nullptr) {
      std::memset(mapHashHeads(family->Hash), 0xFF, (family->Hash->LastBucket + 1) * sizeof(SegRef));
    }
  }
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit == nullptr || unit->FreedFrames == nullptr || unit->FreeMap == nullptr) continue;
    mapFreeMapFlushFreedFrames(unit->FreedFrames, unit->FreeMap,
                               FmSpaceCounters{unit->FreeFrames, &pcb->FreeSegments});
  }
  return count;
}

// ---- Epochs -------------------------------------------------------------------------------------------------

namespace {
void EmptyEpe(Epe* e) {
  e->Sequence = ~0ull;
  e->Bits = 0xFFFF;
  e->Kind = MAP_EPE_EMPTY;
  std::memset(e->Reserved, 0, sizeof e->Reserved);
}
}  // namespace

// The table is a ring: Head is the slot written next and Tail the oldest epoch. They are equal
// both when it is empty and when it is full, so the Kind of the slot tells the two apart.
void mapEpochTabInit(EpochTab* table, USHORT size, ULONGLONG base) {
  if (size == 0 || size > MAP_EPOCH_SIZE) size = MAP_EPOCH_SIZE;
  table->Size = size;
  table->Head = 0;
  table->Tail = 0;
  table->Reserved = 0xFFFF;
  table->BaseSequence = base;
  for (Epe& e : table->Entries) EmptyEpe(&e);
}

ULONG mapEpochTabAddEpe(EpochTab* table, ULONGLONG sequence, UCHAR kind, USHORT bits, UCHAR source,
                        UCHAR created) {
  const USHORT size = table->Size == 0 || table->Size > MAP_EPOCH_SIZE ? MAP_EPOCH_SIZE : table->Size;
  if (kind == MAP_EPE_DELETE) {
    // Deletions in a row share one epoch: 0x0004 followed by 0x0010 leaves 0x0014 under the first
    // one's sequence, and Head stays. Adding size - 1 steps back one slot without going below zero
    // when Head is 0. This also succeeds in a full table.
    Epe* last = &table->Entries[(table->Head + size - 1) % size];
    if (last->Kind == MAP_EPE_DELETE) {
      last->Bits |= bits;
      return 0;
    }
  }
  Epe* e = &table->Entries[table->Head % size];
  if (e->Kind != MAP_EPE_EMPTY) return MAP_STATUS_EPOCH_FULL;
  e->Sequence = sequence;
  e->Kind = kind;
  e->Bits = kind == MAP_EPE_DELETE ? bits : USHORT(source | (USHORT(created) << 8));
  table->Head = USHORT((table->Head + 1) % size);
  return 0;
}

ULONG mapSegMapModernise(QLCB* pcb, Fte* family) {
  EpochTab* t = &family->Epochs;
  const USHORT size = t->Size == 0 || t->Size > MAP_EPOCH_SIZE ? MAP_EPOCH_SIZE : t->Size;
  Epe* oldest = &t->Entries[t->Tail % size];
  // An empty table has no epoch to retire; moving the base to "all ones" would void every pagelet.
  if (oldest->Kind == MAP_EPE_EMPTY) return 0;
  const ULONGLONG base = t->BaseSequence;
  const ULONGLONG limit = oldest->Sequence;
  const ULONGLONG seq = pcb->LastAssignedTxSeq;
  ULONG count = 0;
  for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
    SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
    for (LONG k = 0; k <= m->TopSheet; ++k) {
      for (SegPagelet& p : mapSegMapSheet(m, k)->Pagelets) {
        // The range takes in the base but not the limit. With base 100, oldest epoch 140 and
        // latest sequence 300, a pagelet stamped 120 is restamped 300, while one stamped 140
        // stays. Pagelets below the base are already void and must not be revived.
        if (p.Sequence >= base && p.Sequence < limit) count += mapSegMapStampPagelet(&p, seq) ? 1 : 0;
      }
    }
  }
  // The base rises only after the pagelets between it and the limit have been restamped; in the
  // other order they would count as void in between.
  t->BaseSequence = limit;
  EmptyEpe(oldest);
  t->Tail = USHORT((t->Tail + 1) % size);
  return count;
}

// ---- Map contexts ------------------------------------------------------------------------------------------

ULONG mapContextAlloc(ULONG n, MapContext** out) {
  *out = nullptr;
  if (n == 0 || n > 0x10000) return QL_STATUS_BAD_PARAMETER;
  // Each array has one slot more than its records need, for the terminator. Sheet locks need two
  // per copy record, so n = 4 gives 5, 5, 5 and 9 slots.
  const ULONG records = (n + 1) * ULONG(sizeof(MapSegRecord));
  const ULONG hash = (n + 1) * ULONG(sizeof(MapLockRecord));
  const ULONG sheet = (2 * n + 1) * ULONG(sizeof(MapLockRecord));
  const ULONG head = (ULONG(sizeof(MapContext)) + 7) & ~7u;
  const ULONG bytes = head + 2 * records + hash + sheet;
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(bytes, &block, QL_SUBTYPE_MAPCONTEXT);
  if (status != 0) return status;
  auto* c = static_cast<MapContext*>(block);
  auto* base = static_cast<PUCHAR>(block);
  c->AllocSize = bytes;
  c->Records = n;
  c->Segments = reinterpret_cast<MapSegRecord*>(base + head);
  c->Copies = reinterpret_cast<MapSegRecord*>(base + head + records);
  c->HashLocks = reinterpret_cast<MapLockRecord*>(base + head + 2 * records);
  c->SheetLocks = reinterpret_cast<MapLockRecord*>(base + head + 2 * records + hash);
  c->HashLockSlots = n + 1;
  c->SheetLockSlots = 2 * n + 1;
  c->NewMapUnit = -1;
  c->Segments[0].Segment = -1;
  c->Copies[0].Segment = -1;
  *out = c;
  return 0;
}

void mapContextDealloc(MapContext* context) {
  if (context != nullptr) memDeallocFunc(context, context->AllocSize);
}

// Keeps the records in ascending key order without duplicates, so requests that take their locks
// front to back take them in the same order and do not deadlock on each other. Returns the
// record's position, the existing one for a key already present, or -1. An insertion moves later
// records, so positions returned before can go stale.
LONG MAP_INSERT_INTO_LOCK_CONTEXT(MapLockRecord* context, ULONG slots, QLRB* resource, ULONG key,
                                  UCHAR state, UCHAR count) {
  if (resource == nullptr || slots == 0) return -1;
  ULONG i = 0;
  while (i < slots && context[i].Resource != nullptr && context[i].Key < key) ++i;
  if (i < slots && context[i].Resource != nullptr && context[i].Key == key) return LONG(i);
  ULONG end = i;
  while (end < slots && context[end].Resource != nullptr) ++end;
  if (end + 1 >= slots) return -1;  // the terminator needs its slot
  for (ULONG k = end + 1; k > i; --k) context[k] = context[k - 1];
  context[i] = MapLockRecord{resource, key, state, count, 0};
  return LONG(i);
}

ULONG mapContextInit(Fte* family, ULONG segment_size, ULONG first_sector, ULONG bytes, MapContext* c) {
  if (segment_size == 0 || bytes == 0 || family->Hash == nullptr) return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG first_segment = first_sector / segment_size;
  const ULONGLONG sectors = (ULONGLONG(bytes) + 511) / 512;
  // With 128-sector segments, a request for 65536 bytes at sector 100 covers sectors 100 to 227,
  // so segments 0 and 1. The first record gets the 28 sectors left in its segment, 14336 bytes,
  // and the second the other 51200.
  const ULONGLONG last_segment = (ULONGLONG(first_sector) + sectors - 1) / segment_size;
  const ULONGLONG n = last_segment - first_segment + 1;
  if (n > c->Records || last_segment >= MAP_MAX_DISK_SEGMENTS) return QL_STATUS_BAD_PARAMETER;
  c->Status = 0;
  c->CopiesNeeded = 0;
  c->Outstanding = 1;
  c->NewMapUnit = -1;
  c->HashLocksHeld = 0;
  c->SheetLocksHeld = 0;
  std::memset(c->HashLocks, 0, c->HashLockSlots * sizeof(MapLockRecord));
  std::memset(c->SheetLocks, 0, c->SheetLockSlots * sizeof(MapLockRecord));
  ULONG groups = 0;
  for (PLIST_ENTRY e = family->HashGroups.Flink; e != &family->HashGroups; e = e->Flink) ++groups;
  ULONGLONG remaining = ULONGLONG(bytes);
  for (ULONG i = 0; i < n; ++i) {
    MapSegRecord& r = c->Segments[i];
    r.Segment = LONG(first_segment + i);
    r.Frame = -1;
    r.Ref = SEGREF_NONE;
    r.Mask = USHORT(family->SnapshotMask);
    r.LockIndex = -1;
    r.SheetLock[0] = r.SheetLock[1] = -1;
    ULONGLONG room = ULONGLONG(segment_size) * 512;
    if (i == 0) room = ULONGLONG(segment_size - first_sector % segment_size) * 512;
    r.Bytes = ULONG(room < remaining ? room : remaining);
    remaining -= r.Bytes;
    c->Copies[i] = MapSegRecord{-1, -1, SEGREF_NONE, 0, -1, {-1, -1}, ULONG(SEGREF_NONE)};
    if (groups == 0) continue;
    const ULONG t = mapHashBucketOf(family->Hash, ULONG(r.Segment));
    // Sixteen neighbouring buckets share a group: with two groups, bucket 37 goes to group 0, lock
    // 5. The key sorts by group first, then by lock. Segments that fall on the same lock leave one
    // record.
    const ULONG g = (t / 16) % groups;
    for (PLIST_ENTRY e = family->HashGroups.Flink; e != &family->HashGroups; e = e->Flink) {
      RSG* group = CONTAINING_RECORD(e, RSG, Header.Links);
      if (group->Key != g) continue;
      MAP_INSERT_INTO_LOCK_CONTEXT(c->HashLocks, c->HashLockSlots, group->Resources[t % 16],
                                   (t % 16) + 16 * g, MAP_LOCK_NOT_HELD, 0);
      break;
    }
  }
  c->Segments[n].Segment = -1;
  c->Copies[n].Segment = -1;
  return 0;
}

// Merges in place, so the write position never passes the read position. Frames 10, 11, 12 of one
// unit become one record with the summed bytes and status 0. Frames 10, 11, 20 leave two records
// and an error status, with the array compacted all the same.
ULONG mapContextContiguify(MapSegRecord* records) {
  if (records[0].Segment == -1) return 0;
  ULONG w = 0;
  LONG last_frame = records[0].Frame;
  for (ULONG r = 1; records[r].Segment != -1; ++r) {
    const MapSegRecord& cur = records[r];
    if (cur.Frame != -1 && last_frame != -1 && SegRefUnit(cur.Ref) == SegRefUnit(records[w].Ref) &&
        cur.Frame == last_frame + 1) {
      records[w].Bytes += cur.Bytes;
      last_frame = cur.Frame;
      continue;
    }
    records[++w] = cur;
    last_frame = cur.Frame;
  }
  records[w + 1].Segment = -1;
  return w == 0 ? 0 : QL_STATUS_BAD_PARAMETER;
}
