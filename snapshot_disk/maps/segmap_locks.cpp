// The sheet locks of a copy-on-write.
#include <cstring>

#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/core/ql_spinlock.h"
#include "snapshot_disk/maps/segmap.h"

namespace {

constexpr ULONG kGranted = 1;

void Granted(PVOID, ULONG_PTR locking, ULONG_PTR, ULONG status) {
  auto* l = reinterpret_cast<MapSheetLocking*>(locking);
  mapSegMapGetWriteLocks(l, kGranted, l->Irp, status);
}

void Fail(MapSheetLocking* l, ULONG status) {
  MapContext* c = l->Context;
  // The lock being waited for was not granted, so its record is marked not held before the rest
  // are dropped.
  if (l->Taking >= 0) c->SheetLocks[l->Taking].State = MAP_LOCK_NOT_HELD;
  c->Status = status;
  mapDropLocks(l->Pcb, l->Family, c->SheetLocks, FALSE);
  c->SheetLocksHeld = 0;
  l->Taking = -1;
  // The continuation runs last, when the context no longer counts any lock as held.
  l->Continue(l->UserValue, l->ContinueState, l->Irp, status);
}

// Collects the locks of every copy record's two entries and notes their positions.
void Collect(MapSheetLocking* l) {
  MapContext* c = l->Context;
  std::memset(c->SheetLocks, 0, c->SheetLockSlots * sizeof(MapLockRecord));
  c->SheetLocksHeld = 0;
  auto lock_of = [l](SegRef ref, QLRB** resource, ULONG* key) {
    *resource = nullptr;
    if (SegRefIsNone(ref)) return;
    SegMap* map = mapSegMapFind(l->Family, SegRefUnit(ref));
    if (map != nullptr) MAP_SEGMAP_GET_RESOURCE(ref, map, &l->Family->SheetGroups, resource, key);
  };
  // Two passes are needed: an insertion shifts later records, so positions are noted only when the
  // list is complete. In a copy record Bytes carries the second entry reference.
  for (MapSegRecord* r = c->Copies; r->Segment != -1; ++r) {
    const SegRef refs[2] = {r->Ref, SegRef(r->Bytes)};
    for (SegRef ref : refs) {
      QLRB* resource = nullptr;
      ULONG key = 0;
      lock_of(ref, &resource, &key);
      if (resource != nullptr) {
        MAP_INSERT_INTO_LOCK_CONTEXT(c->SheetLocks, c->SheetLockSlots, resource, key, MAP_LOCK_NOT_HELD, 0);
      }
    }
  }
  for (MapSegRecord* r = c->Copies; r->Segment != -1; ++r) {
    const SegRef refs[2] = {r->Ref, SegRef(r->Bytes)};
    for (ULONG j = 0; j < 2; ++j) {
      r->SheetLock[j] = -1;
      QLRB* resource = nullptr;
      ULONG key = 0;
      lock_of(refs[j], &resource, &key);
      if (resource == nullptr) continue;
      for (SHORT p = 0; c->SheetLocks[p].Resource != nullptr; ++p) {
        if (c->SheetLocks[p].Key == key) r->SheetLock[j] = p;
      }
    }
  }
}

}  // namespace

// Takes the locks one at a time in key order. State 0 collects them and asks for the first; each
// grant re-enters through Granted and asks for the next. An empty slot ends the list, and the
// continuation then runs with status 0; with no locks to take it runs at once.
void mapSegMapGetWriteLocks(MapSheetLocking* l, ULONG state, PIRP irp, ULONG status) {
  MapContext* c = l->Context;
  l->Irp = irp;
  if (state == 0) {
    Collect(l);
    l->Taking = -1;
  } else {
    if (status != 0) {
      Fail(l, status);
      return;
    }
    c->SheetLocks[l->Taking].State = MAP_LOCK_WRITE;
    c->SheetLocksHeld += 1;
  }
  const LONG next = l->Taking + 1;
  if (c->SheetLocks[next].Resource == nullptr) {
    l->Taking = -1;
    l->Continue(l->UserValue, l->ContinueState, irp, 0);
    return;
  }
  l->Taking = next;
  ULONG result;
  {
    QlAcquireSpinLock(&gScsSpinLock, &gScsSavedIrql);
    result = cluWriteLock(c->SheetLocks[next].Resource, Granted, reinterpret_cast<ULONG_PTR>(l), 0);
    QlReleaseSpinLock(&gScsSpinLock, gScsSavedIrql);
  }
  // A nonzero result fails the whole request here; after zero, Granted carries it on. Fail waits
  // until the spin lock is released, so the continuation does not run under it.
  if (result != 0) Fail(l, result);
}
