// Free-space map of a unit: runs of free frames in an indexer (layout and rules in freemap.h).

#include "snapshot_disk/space/freemap.h"

namespace {

constexpr LONG kEmpty = -1;

Fme* E(FreeMap* map, LONG i) { return mapFreeMapEntry(map, i); }

void SetEmpty(Fme* e) {
  e->Start = kEmpty;
  e->Length = kEmpty;
}

// Frames a .. a + n - 1 (n >= 1) lie inside the unit's frame range.
bool InRange(LONG a, LONG n) {
  return a >= 0 && n >= 1 && LONGLONG(a) + n <= LONGLONG(MAP_MAX_UNIT_FRAMES);
}

// Index of the first used entry that starts above frame a (HighestUsed + 1 when none).
LONG FindAbove(FreeMap* map, LONG a) {
  LONG lo = 0, hi = map->HighestUsed + 1;
  while (lo < hi) {
    LONG mid = lo + (hi - lo) / 2;
    if (E(map, mid)->Start > a)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Index of the used entry holding frame a, or -1 when a is in no run.
LONG FindHolder(FreeMap* map, LONG a) {
  LONG lo = 0, hi = map->HighestUsed;
  while (lo <= hi) {
    LONG mid = lo + (hi - lo) / 2;
    const Fme* e = E(map, mid);
    if (a < e->Start)
      hi = mid - 1;
    else if (LONGLONG(a) >= LONGLONG(e->Start) + e->Length)
      lo = mid + 1;
    else
      return mid;
  }
  return -1;
}

// After a run was removed: give slots back once the slot array is well above what the sheets use.
void MaybeShrinkSlots(FreeMap** map) {
  FreeMap* m = *map;
  if (LONGLONG(m->LastSlot) - 2LL * m->GrowStep >= m->TopSheet) {
    (void)mapFreeMapShrink(map);  // failing to shrink leaves a larger, still valid map
  }
}

// Removes entry i, which holds no frames any more, and closes the gap.
void DropEntry(FreeMap** map, LONG i) {
  SetEmpty(E(*map, i));
  mapFreeMapRippleDown(*map, i);
  MaybeShrinkSlots(map);
}

// Takes frames a .. a + n - 1, all inside one run, out of the map.
ULONG TakeRange(LONG a, LONG n, FreeMap** map) {
  if (n == 0) return 0;
  if (!InRange(a, n)) return MAP_STATUS_FRAMES_INCONSISTENT;
  LONG i = FindHolder(*map, a);
  if (i < 0) return MAP_STATUS_FRAMES_INCONSISTENT;
  Fme* e = E(*map, i);
  const LONG end = e->Start + e->Length;  // first frame after the run
  if (LONGLONG(a) + n > end) return MAP_STATUS_FRAMES_INCONSISTENT;

  if (e->Start == a && e->Length == n) {
    (*map)->Aggregate -= n;
    DropEntry(map, i);
  } else if (e->Start == a) {
    mapFreeMapRemoveRun(*map, e, n);
  } else if (a + n == end) {
    e->Length -= n;
    (*map)->Aggregate -= n;
  } else {
    // Inside: the run splits in two, which needs one more entry.
    if ((*map)->HighestUsed == (*map)->CapacityIndex) {
      ULONG status = mapFreeMapGrow(map);
      if (status != 0) return status;
      e = E(*map, i);
    }
    FreeMap* m = *map;
    e->Length = a - e->Start;
    m->Aggregate -= end - a;
    if (i + 1 <= m->HighestUsed) mapFreeMapRippleUp(m, i + 1);
    mapFreeMapAddFme(m, i + 1, a + n, end - (a + n));
  }
  return 0;
}

}  // namespace

ULONG mapFreeMapNew(USHORT slots, USHORT per_sheet, USHORT grow, USHORT shrink, FreeMap** out) {
  ULONG status = mapIdxNew(QL_SUBTYPE_FREEMAP, slots, per_sheet, grow, shrink, "FMI", out);
  if (status != 0) return status;
  status = mapFreeMapGrow(out);
  if (status != 0) mapIdxOldIndexerPlusSheets(out);
  return status;
}

void mapFreeMapOld(FreeMap** map) { mapIdxOldIndexerPlusSheets(map); }

Fme* mapFreeMapEntry(FreeMap* map, LONG i) {
  return reinterpret_cast<Fme*>(mapIdxEntry(map, i, 0, sizeof(Fme)));
}

ULONG mapFreeMapGrow(FreeMap** map) {
  if ((*map)->TopSheet >= (*map)->LastSlot) {
    LONG step = (*map)->GrowStep > 0 ? (*map)->GrowStep : 1;
    ULONG status = mapIdxGrowShrink(map, step);
    if (status != 0) return status;
  }
  FreeMap* m = *map;
  Sheet* sheet = nullptr;
  ULONG status = mapIdxAllocSheet(m, ULONG(sizeof(Sheet) + m->PerSheet * sizeof(Fme)), &sheet);
  if (status != 0) return status;  // a larger slot array alone leaves the map as it was
  auto* entries = reinterpret_cast<Fme*>(mapIdxSheetBody(sheet));
  for (ULONG k = 0; k < m->PerSheet; ++k) SetEmpty(&entries[k]);
  return mapIdxAddSheet(m, sheet);
}

ULONG mapFreeMapShrink(FreeMap** map) {
  FreeMap* m = *map;
  LONG keep = m->TopSheet > 0 ? m->TopSheet : 0;  // last slot that must stay
  LONG n = m->ShrinkStep;
  if (n > m->LastSlot - keep) n = m->LastSlot - keep;
  if (n <= 0) return QL_STATUS_BAD_PARAMETER;
  return mapIdxGrowShrink(map, -n);
}

void mapFreeMapAddFme(FreeMap* map, LONG i, LONG start, LONG length) {
  Fme* e = E(map, i);
  e->Start = start;
  e->Length = length;
  map->Aggregate += length;
  if (i > map->HighestUsed) map->HighestUsed = i;
}

void mapFreeMapRemoveFme(FreeMap* map, Fme* entry, LONG i) {
  if (entry->Length > 0) map->Aggregate -= entry->Length;
  SetEmpty(entry);
  if (i == map->HighestUsed) map->HighestUsed -= 1;
}

void mapFreeMapRemoveRun(FreeMap* map, Fme* entry, LONG n) {
  entry->Start += n;
  entry->Length -= n;
  map->Aggregate -= n;
}

void mapFreeMapRippleUp(FreeMap* map, LONG i) {
  const LONG h = map->HighestUsed;
  if (h < i) return;
  for (LONG j = h; j >= i; --j) *E(map, j + 1) = *E(map, j);
  map->HighestUsed = h + 1;
}

void mapFreeMapRippleDown(FreeMap* map, LONG i) {
  const LONG h = map->HighestUsed;
  if (h >= i) {
    for (LONG j = i + 1; j <= h; ++j) *E(map, j - 1) = *E(map, j);
    SetEmpty(E(map, h));
    map->HighestUsed = h - 1;
  }
  // Invariant: the top sheet is released as soon as two sheets' worth of entries stand empty; the
  // entries above HighestUsed are all empty, so the top sheet holds none in use.
  if (LONGLONG(map->CapacityIndex) - map->HighestUsed >= 2LL * map->PerSheet) {
    mapIdxFreeSheet(mapIdxRemoveSheet(map));
  }
}

ULONG mapFreeMapAddTo(LONG a, LONG n, FreeMap** map) {
  if (n == 0) return 0;
  if (!InRange(a, n)) return MAP_STATUS_FRAMES_INCONSISTENT;
  FreeMap* m = *map;
  const LONG i = FindAbove(m, a);
  Fme* prev = i > 0 ? E(m, i - 1) : nullptr;
  Fme* next = i <= m->HighestUsed ? E(m, i) : nullptr;
  // Frames that are free already mean a damaged map or a double release: refuse.
  if (prev != nullptr && LONGLONG(prev->Start) + prev->Length > a) return MAP_STATUS_FRAMES_INCONSISTENT;
  if (next != nullptr && LONGLONG(next->Start) < LONGLONG(a) + n) return MAP_STATUS_FRAMES_INCONSISTENT;

  if (prev != nullptr && prev->Start + prev->Length == a) {
    prev->Length += n;
    m->Aggregate += n;
    if (next != nullptr && next->Start == a + n) {
      // The returned frames close the gap between two runs: one run remains.
      prev->Length += next->Length;
      DropEntry(map, i);
    }
    return 0;
  }
  if (next != nullptr && next->Start == a + n) {
    next->Start = a;
    next->Length += n;
    m->Aggregate += n;
    return 0;
  }
  if (m->HighestUsed == m->CapacityIndex) {
    ULONG status = mapFreeMapGrow(map);
    if (status != 0) return status;
    m = *map;
  }
  if (i <= m->HighestUsed) mapFreeMapRippleUp(m, i);
  mapFreeMapAddFme(m, i, a, n);
  return 0;
}

void mapFreeMapTakeFrom(LONG wanted, PLONG length_out, PLONG start_out, FreeMap** map) {
  FreeMap* m = *map;
  *length_out = 0;
  *start_out = -1;
  if (m->HighestUsed < 0 || wanted < 1) return;
  LONG c = 0;
  if (wanted >= 2) {
    LONG best = E(m, 0)->Length;
    for (LONG j = 1; j <= m->HighestUsed; ++j) {
      LONG len = E(m, j)->Length;
      if (len > best) {  // strictly longer: the lowest-starting of equal runs wins
        best = len;
        c = j;
      }
    }
  }
  Fme* e = E(m, c);
  const LONG t = e->Length < wanted ? e->Length : wanted;
  *start_out = e->Start;
  *length_out = t;
  mapFreeMapRemoveRun(m, e, t);
  if (e->Length == 0) DropEntry(map, c);
}

ULONG mapFreeMapAllocFrames(LONG start, LONG length, FreeMap** map) {
  return TakeRange(start, length, map);
}

ULONG mapFreeMapRemoveSingleFrame(LONG frame, FreeMap** map) { return TakeRange(frame, 1, map); }

const char* mapFreeMapCheck(FreeMap* m) {
  if (const char* why = mapIdxCheck(m)) return why;
  if (m->Header.SubType != QL_SUBTYPE_FREEMAP) return "not a free map";
  LONGLONG sum = 0;
  for (LONG i = 0; i <= m->HighestUsed; ++i) {
    const Fme* e = E(m, i);
    if (e->Length <= 0) return "used entry without frames";
    if (e->Start < 0 || LONGLONG(e->Start) + e->Length > LONGLONG(MAP_MAX_UNIT_FRAMES))
      return "run outside the unit";
    if (i > 0) {
      const Fme* p = E(m, i - 1);
      if (LONGLONG(p->Start) + p->Length >= e->Start) return "runs out of order, overlapping or adjacent";
    }
    sum += e->Length;
  }
  for (LONG i = m->HighestUsed + 1; i <= m->CapacityIndex; ++i) {
    if (E(m, i)->Length != kEmpty) return "entry above the highest used one is not empty";
  }
  if (sum != m->Aggregate) return "aggregate differs from the sum of the runs";
  return nullptr;
}
