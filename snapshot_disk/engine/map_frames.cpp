// Home frames of virtual disks: the choice of the unit that gives frames, the allocation of a new
// virtual disk's frames into its root maps, and their release.
#include "snapshot_disk/engine/map_internal.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/maps/rootmap.h"

using namespace mapimpl;

namespace mapimpl {

QLMB* FirstMember(QLCB* pcb) { return poolFirstMember(pcb); }
QLMB* NextMember(QLCB* pcb, QLMB* member) { return poolNextMember(pcb, member); }

Fte* FamilyAt(QLCB* pcb, LONG family) {
  // HighestUsed is itself a valid index, so only numbers above it are refused. A pool without a
  // family table gets the same nullptr as a free entry.
  if (pcb->FamilyTable == nullptr || family < 0 || family > pcb->FamilyTable->HighestUsed) return nullptr;
  Fte* f = mapFamTabEntry(pcb->FamilyTable, family);
  return f == nullptr || f->InUse == -1 ? nullptr : f;
}

}  // namespace mapimpl

namespace {
// Member flag bit 2, carried from the homeblock: the unit gives frames to new disks last.
constexpr ULONG kGivesLast = 0x04;
}  // namespace

// Walks the members until the first match. Without one, `*member` stays null, so callers must test
// it.
void mapFindQLMB(QLCB* pcb, ULONG unit, QLMB** member) {
  *member = nullptr;
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
    if (m->UnitNumber == unit) {
      *member = m;
      return;
    }
  }
}

// Picks one unit by its free segment count; ties keep the earlier member. On failure the output
// parameters are left untouched. Only policy 1 requires the unit to hold all of `segments`; the
// others accept any unit with free space.
ULONG mapNewSegmentsPolicy(QLCB* pcb, ULONG segments, ULONG policy, FreeMap** free_map, ULONG* unit) {
  QLMB* chosen = nullptr;
  ULONG best = 0;
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
    if (m->FreeMapRoot == nullptr || (m->Flags & QLMB_REMOVING)) continue;
    const ULONG free = m->FreeDataSegments;
    const bool last = (m->Flags & kGivesLast) != 0;
    if (policy == 1) {
      // A give-last unit that can hold the whole request wins at once, even over a larger one: for
      // 5 segments, free counts of 9 and 5 (give-last) choose the second.
      if (last && free >= segments) {
        chosen = m;
        best = free;
        break;
      }
      if (free > best) {
        chosen = m;
        best = free;
      }
    } else if (policy == 2) {
      if (free > best) {
        chosen = m;
        best = free;
      }
    } else {
      // Without this skip, a full ordinary unit would displace a give-last unit that still has
      // space, and the search would end in no space.
      if (free == 0) continue;
      if (chosen == nullptr) {
        chosen = m;
        best = free;
      } else if (!last && ((chosen->Flags & kGivesLast) != 0 || free > best)) {
        chosen = m;
        best = free;
      }
    }
  }
  if (chosen == nullptr || best == 0 || (policy == 1 && best < segments)) return MAP_STATUS_NO_SPACE;
  if (free_map != nullptr) *free_map = chosen->FreeMapRoot;
  if (unit != nullptr) *unit = chosen->UnitNumber;
  return 0;
}

// Returns every run to its member's free map and raises both free counters with it. A failure
// leaves the current map linked, so a later call can carry on from there.
ULONG mapDeallocFrames(QLCB* pcb, LONG family) {
  if (family < 0 || pcb->FamilyTable == nullptr) return 0;
  Fte* f = mapFamTabEntry(pcb->FamilyTable, family);
  if (f == nullptr) return 0;
  ULONG status = 0;
  while (!IsListEmpty(&f->RootMaps)) {
    RootMap* map = CONTAINING_RECORD(f->RootMaps.Flink, RootMap, Header.Links);
    QLMB* member = mapRootMapMember(map);
    for (LONG i = 0; member != nullptr && i <= map->HighestUsed; ++i) {
      Rme* run = mapRootMapEntry(map, i);
      if (run == nullptr || run->Length <= 0) continue;
      status = mapFreeMapAddTo(run->Frame, run->Length, &member->FreeMapRoot);
      if (status != 0) return status;
      member->FreeDataSegments += ULONG(run->Length);
      pcb->FreeSegments += ULONG(run->Length);
      // A run returned is gone from the map, so a retry after a failure returns nothing twice.
      run->Length = 0;
    }
    mapRootMapOld(&map);
  }
  return 0;
}

// Expects a family without home frames, as `next` starts at 0 and a failure releases all its root
// maps. Each turn adds one run: 100 segments may become 60 at position 0 and 40 at position 60.
ULONG mapAllocFrames(QLCB* pcb, LONG family, ULONG segments) {
  Fte* f = FamilyAt(pcb, family);
  if (f == nullptr) return QL_STATUS_BAD_PARAMETER;
  ULONG remaining = segments;
  LONG next = 0;
  while (remaining > 0) {
    FreeMap* free_map = nullptr;
    ULONG unit = 0;
    ULONG status = mapNewSegmentsPolicy(pcb, segments, 3, &free_map, &unit);
    QLMB* member = nullptr;
    if (status == 0) mapFindQLMB(pcb, unit, &member);
    if (status == 0 && member == nullptr) status = QL_STATUS_BAD_PARAMETER;
    LONG length = 0, start = -1;
    if (status == 0) {
      mapFreeMapTakeFrom(LONG(remaining), &length, &start, &member->FreeMapRoot);
      if (length <= 0) status = MAP_STATUS_NO_SPACE;
    }
    RootMap* map = nullptr;
    if (status == 0) status = mapRootMapDemand(&f->RootMaps, f, member, &map);
    if (status == 0) status = mapRootMapAddTo(next, start, length, &map);
    if (status != 0) {
      // This run is not yet in a root map or subtracted from the counters, so it goes back
      // separately; mapDeallocFrames then undoes the earlier turns, counters included.
      if (length > 0) mapFreeMapAddTo(start, length, &member->FreeMapRoot);
      mapDeallocFrames(pcb, family);
      return status;
    }
    member->Flags |= QLMB_ROOT_WRITE;
    member->FreeDataSegments -= ULONG(length);
    pcb->FreeSegments -= ULONG(length);
    remaining -= ULONG(length);
    next += length;
  }
  return 0;
}
