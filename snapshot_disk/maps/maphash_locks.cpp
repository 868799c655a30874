// Hash locks of a copy-on-write: conversion to writing, release, and the family's wait queue.
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/core/ql_spinlock.h"
#include "snapshot_disk/blockio/shop.h"

namespace {

MapRestartHook gRestartHook = nullptr;
MapRestartHook gRestartRoutine = nullptr;

void Restart(PIRP irp) {
  if (gRestartHook != nullptr) {
    gRestartHook(irp);
    return;
  }
  // A waiting request must be restarted.
  if (gRestartRoutine == nullptr) zhk::kernel::BugCheck("map family: no restart routine");
  gRestartRoutine(irp);
}

LONG FindKey(const MapLockRecord* locks, ULONG key) {
  for (LONG p = 0; locks[p].Resource != nullptr; ++p) {
    if (locks[p].Key == key) return p;
  }
  return -1;
}

void Resume(MapHashConversion* c, ULONG status) {
  c->Continue(c->UserValue, c->ContinueState, c->Irp, status);
}

// A refused or failed conversion: every lock goes and the copy-on-write learns the status.
void Fail(MapHashConversion* c, ULONG status) {
  MapLockRecord* locks = c->Context->HashLocks;
  if (c->Converting >= 0 && (status == QL_LOCK_CONVERT_BUSY || status == QL_LOCK_NOT_GRANTED)) {
    // The lock manager released (or never had) this read lock.
    locks[c->Converting].State = MAP_LOCK_NOT_HELD;
  }
  for (LONG p = 0; locks[p].Resource != nullptr; ++p) {
    if (locks[p].State == MAP_LOCK_TO_CONVERT) locks[p].State = MAP_LOCK_READ;
  }
  c->Converting = -1;
  c->Context->Status = status;
  mapDropLocks(c->Pcb, c->Family, locks, TRUE);
  Resume(c, status);
}

void ConvertGranted(PVOID /*owner*/, ULONG_PTR argument1, ULONG_PTR /*argument2*/, ULONG status) {
  auto* c = reinterpret_cast<MapHashConversion*>(argument1);
  mapHashConvertLocks(c, MAP_COW_LOCKS_CONVERTED, c->Irp, status);
}

// Converts the next marked lock, or resumes the copy-on-write when none is left.
void ConvertNext(MapHashConversion* c) {
  MapLockRecord* locks = c->Context->HashLocks;
  LONG p = 0;
  while (locks[p].Resource != nullptr && locks[p].State != MAP_LOCK_TO_CONVERT) ++p;
  if (locks[p].Resource == nullptr) {
    Resume(c, 0);
    return;
  }
  c->Converting = p;
  ULONG status;
  {
    QlGlobalLock global;
    status = cluConvertLock(locks[p].Resource, ConvertGranted, reinterpret_cast<ULONG_PTR>(c), 0);
  }
  if (status != 0) Fail(c, status);
}

}  // namespace

void mapHashConvertLocks(MapHashConversion* c, ULONG state, PIRP irp, ULONG status) {
  c->Irp = irp;
  MapContext* context = c->Context;
  MapLockRecord* locks = context->HashLocks;
  if (state != MAP_COW_LOCKS_CONVERTED) {
    c->Converting = -1;
    if (status != 0) {
      Fail(c, status);
      return;
    }
    MapHash* hash = c->Family->Hash;
    if (hash == nullptr) {
      Fail(c, QL_STATUS_BAD_PARAMETER);
      return;
    }
    const ULONG buckets = hash->LastBucket + 1;
    ULONG groups = 0;
    for (PLIST_ENTRY e = c->Family->HashGroups.Flink; e != &c->Family->HashGroups; e = e->Flink) ++groups;
    if (groups == 0) groups = MAP_HASH_LOCK_GROUPS;
    // 1. The records that others share need their bucket's lock for writing.
    for (MapSegRecord* r = context->Segments; r->Segment != -1; ++r) {
      if ((r->Mask & ~c->RequesterMask) == 0) continue;
      const LONG p = FindKey(locks, mapHashLockKey(ULONG(r->Segment) % buckets, groups));
      if (p < 0 || (locks[p].State != MAP_LOCK_READ && locks[p].State != MAP_LOCK_TO_CONVERT)) {
        Fail(c, QL_STATUS_BAD_PARAMETER);  // the lookup did not hold the bucket's lock
        return;
      }
      locks[p].State = MAP_LOCK_TO_CONVERT;
      r->LockIndex = SHORT(p);
      context->CopiesNeeded += 1;
    }
    // 2. The others are not needed any more.
    for (LONG p = 0; locks[p].Resource != nullptr; ++p) {
      if (locks[p].State != MAP_LOCK_READ) continue;
      {
        QlGlobalLock global;
        cluReadUnlock(locks[p].Resource);
      }
      locks[p].State = MAP_LOCK_NOT_HELD;
    }
    ConvertNext(c);
    return;
  }
  // A grant came back.
  if (status != 0) {
    Fail(c, status);
    return;
  }
  locks[c->Converting].State = MAP_LOCK_WRITE;
  ShopLockPool(c->Pcb);
  c->Family->BusyCount += 1;
  ShopUnlockPool(c->Pcb);
  c->Converting = -1;
  ConvertNext(c);
}

void mapDropLocks(QLCB* pcb, Fte* family, MapLockRecord* locks, BOOLEAN hash_context) {
  LONG lowered = 0;
  for (MapLockRecord* r = locks; r->Resource != nullptr; ++r) {
    if (r->State == MAP_LOCK_READ || r->State == MAP_LOCK_TO_CONVERT) {
      QlGlobalLock global;
      cluReadUnlock(r->Resource);
    } else if (r->State == MAP_LOCK_WRITE) {
      {
        QlGlobalLock global;
        cluWriteUnlock(r->Resource, 0);
      }
      if (hash_context) ++lowered;
    }
    r->State = MAP_LOCK_NOT_HELD;
  }
  if (lowered == 0 || family == nullptr) return;
  ShopLockPool(pcb);
  family->BusyCount = family->BusyCount > lowered ? family->BusyCount - lowered : 0;
  ShopUnlockPool(pcb);
  mapFamilyRestartWaiters(pcb, family);
}

BOOLEAN mapFamilyWaitIfBusy(QLCB* pcb, Fte* family, PIRP irp) {
  BOOLEAN queued = FALSE;
  ShopLockPool(pcb);
  if (family->BusyCount > 0) {
    InsertTailList(&family->WaitQueue, &irp->Tail.Overlay.ListEntry);
    queued = TRUE;
  }
  ShopUnlockPool(pcb);
  return queued;
}

ULONG mapFamilyRestartWaiters(QLCB* pcb, Fte* family) {
  // The waiters present now are restarted in queue order; a restarted request that meets a busy
  // lock again joins a fresh queue and waits for the next release.
  LIST_ENTRY waiting;
  InitializeListHead(&waiting);
  ShopLockPool(pcb);
  while (!IsListEmpty(&family->WaitQueue)) InsertTailList(&waiting, RemoveHeadList(&family->WaitQueue));
  ShopUnlockPool(pcb);
  ULONG restarted = 0;
  while (!IsListEmpty(&waiting)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&waiting), IRP, Tail.Overlay.ListEntry);
    Restart(irp);
    ++restarted;
  }
  return restarted;
}

LONG mapFamilyBusyCount(QLCB* pcb, Fte* family) {
  ShopLockPool(pcb);
  LONG busy = family->BusyCount;
  ShopUnlockPool(pcb);
  return busy;
}

void mapFamilySetRestartHook(MapRestartHook hook) { gRestartHook = hook; }
void mapFamilySetRestartRoutine(MapRestartHook restart) { gRestartRoutine = restart; }
