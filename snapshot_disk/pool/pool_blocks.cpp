// Pool control blocks and member blocks.
#include <cstring>

#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/txn/txn.h"

ULONG poolAllocateQLCB(PDEVICE_OBJECT pool_device, QLCB** out) {
  *out = nullptr;
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(QLCB), &block, QL_SUBTYPE_QLCB) != 0) return QL_STATUS_NO_MEMORY;
  auto* pcb = static_cast<QLCB*>(block);
  InitializeListHead(&pcb->MemberQueue);
  InitializeListHead(&pcb->PoolFullWaiters);
  pcb->MaxUnits = MAP_MAX_UNITS;
  pcb->MaxVirtualDisks = MAP_MAX_FAMILIES;
  pcb->MaxSnapshots = MAP_MAX_SNAPSHOTS;
  // No transaction yet: a new pool starts at sequence 0, and a bind's recovery (txnRecoveryEnd)
  // raises both sequences to what the units' metadata proves before any transaction is stamped.
  txnPoolInit(pcb, 0);
  if (ShopPoolAllocate(pcb, pool_device) != 0) {
    memDeallocFunc(pcb, sizeof(QLCB));
    return QL_STATUS_NO_MEMORY;
  }
  KIRQL saved;
  QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
  InsertTailList(&gQlAnchor.PoolList, &pcb->Header.Links);
  QlReleaseSpinLock(&QlControl()->SpinLock, saved);
  *out = pcb;
  return 0;
}

void poolDeallocateQLCB(QLCB* pcb) {
  if (pcb == nullptr) return;
  txnPoolRetireBarrier(pcb);
  KIRQL saved;
  QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
  RemoveEntryList(&pcb->Header.Links);
  InitializeListHead(&pcb->Header.Links);
  QlReleaseSpinLock(&QlControl()->SpinLock, saved);
  while (QLMB* m = poolFirstMember(pcb)) poolDeallocateQLMB(pcb, m);
  if (pcb->BindBuffer != nullptr) memDeallocFunc(pcb->BindBuffer, pcb->BindBufferSize);
  pcb->BindBuffer = nullptr;
  ShopPoolFree(pcb);
  memDeallocFunc(pcb, sizeof(QLCB));
}

void InsertQLMB(QLMB* member, QLCB* pcb) {
  PLIST_ENTRY at = pcb->MemberQueue.Flink;
  while (at != &pcb->MemberQueue &&
         CONTAINING_RECORD(at, QLMB, Header.Links)->UnitNumber <= member->UnitNumber) {
    at = at->Flink;
  }
  // Insert before `at`.
  member->Header.Links.Flink = at;
  member->Header.Links.Blink = at->Blink;
  at->Blink->Flink = &member->Header.Links;
  at->Blink = &member->Header.Links;
}

void SortQLMBQueue(QLCB* pcb) {
  // The members' chain is taken off the queue whole and each is inserted again in its place: the
  // chain ends where its last member still points at the queue's head.
  PLIST_ENTRY head = &pcb->MemberQueue;
  PLIST_ENTRY next = head->Flink;
  InitializeListHead(head);
  while (next != head) {
    PLIST_ENTRY entry = next;
    next = entry->Flink;
    InsertQLMB(CONTAINING_RECORD(entry, QLMB, Header.Links), pcb);
  }
  // A bind takes the unit numbers (and regions) from the homeblocks: the map engine's views follow.
  std::memset(pcb->MapUnits, 0, sizeof pcb->MapUnits);
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    QlmbFillMapUnit(m);
    if (m->UnitNumber >= 1 && m->UnitNumber <= MAP_MAX_UNITS) pcb->MapUnits[m->UnitNumber] = &m->Map;
  }
}

ULONG poolAllocateQLMB(QLCB* pcb, QlUnitFilterExtension* unit, QLMB** out) {
  *out = nullptr;
  ULONG used = 0;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    if (m->UnitNumber >= 1 && m->UnitNumber <= 31) used |= 1u << m->UnitNumber;
  }
  ULONG number = 1;
  while (number <= MAP_MAX_UNITS && (used & (1u << number))) ++number;
  if (number > MAP_MAX_UNITS) return QL_STATUS_TOO_MANY_UNITS;
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(QLMB), &block, QL_SUBTYPE_QLMB) != 0) return QL_STATUS_NO_MEMORY;
  auto* m = static_cast<QLMB*>(block);
  m->UnitNumber = number;
  m->Pcb = pcb;
  m->Unit = unit;
  m->AreaA.Member = m;
  m->AreaB.Member = m;
  m->AreaA.Other = &m->AreaB;
  m->AreaB.Other = &m->AreaA;
  m->NextArea = &m->AreaA;
  m->OtherArea = &m->AreaB;
  // The regions and bitmaps are not known yet: the layout or the bind fills them in and refreshes
  // the map engine's view (QlmbFillMapUnit).
  QlmbFillMapUnit(m);
  m->Map.NextArea = 0;
  m->Map.NamFamChosenArea = 0xFFFFFFFF;
  if (unit != nullptr) unit->Member = m;
  InsertQLMB(m, pcb);
  pcb->MapUnits[number] = &m->Map;
  ++pcb->UnitCount;
  *out = m;
  return 0;
}

void poolDeallocateQLMB(QLCB* pcb, QLMB* m) {
  RemoveEntryList(&m->Header.Links);
  // Every slot naming the member goes (a bind may have changed its unit number since it was set).
  for (MapUnit*& slot : pcb->MapUnits) {
    if (slot == &m->Map) slot = nullptr;
  }
  if (m->Unit != nullptr && m->Unit->Member == m) m->Unit->Member = nullptr;
  bitmapDeallocate(m->RootBitmap);
  bitmapDeallocate(m->SegMapBitmap);
  if (!(m->Flags & QLMB_REMOVING) && pcb->UnitCount > 0) --pcb->UnitCount;
  memDeallocFunc(m, sizeof(QLMB));
}

void poolRecomputeUnitRange(QLCB* pcb) {
  pcb->LowestUnit = 0;
  pcb->HighestUnit = 0;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    if (m->Flags & QLMB_REMOVING) continue;
    if (pcb->LowestUnit == 0 || m->UnitNumber < pcb->LowestUnit) pcb->LowestUnit = m->UnitNumber;
    if (m->UnitNumber > pcb->HighestUnit) pcb->HighestUnit = m->UnitNumber;
  }
}
