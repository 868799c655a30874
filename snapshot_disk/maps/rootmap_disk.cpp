// Root maps on disk: writing a transaction's dirty sheets in batches, and reading them at bind.
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/txn/txn.h"

namespace {

// One transaction's writing of root-map sheets, batch after batch.
struct RootMapWriter {
  QLCB* Pcb;
  Txb* Transaction;
  PIRP Irp;
  Fte* Family;
  ULONG Limit;    // sheets per batch
  ULONG Written;  // sheets of earlier batches
  ULONG Count;    // sheets of the batch in flight
  ULONG AllocSize;
  TxnPart Parts[MAP_ROOTMAP_BATCH];
};

// Calls fn(member, sheet) for every sheet to write, in the order of the maps and their sheets.
template <typename F>
void ForEachSheetToWrite(PLIST_ENTRY queue, F fn) {
  for (PLIST_ENTRY q = queue->Flink; q != queue; q = q->Flink) {
    RootMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
    QLMB* member = mapRootMapMember(map);
    if (member == nullptr || (member->Flags & QLMB_ROOT_WRITE) == 0) continue;
    for (LONG k = 0; k <= map->TopSheet; ++k) {
      RootSheet* sheet = mapRootMapSheet(map, k);
      if ((sheet->Flags & ROOTMAP_SHEET_DIRTY) != 0) fn(member, sheet);
    }
  }
}

void Finish(RootMapWriter* w, ULONG status) {
  QLCB* pcb = w->Pcb;
  Txb* txb = w->Transaction;
  PIRP irp = w->Irp;
  if (status == 0) {
    // A part that failed has recorded its status in the Txb.
    ShopLockPool(pcb);
    status = txb->Status;
    ShopUnlockPool(pcb);
  }
  mapRootMapToggle(&w->Family->RootMaps, status == 0);
  memDeallocFunc(w, w->AllocSize);
  mapTxbAdvanceTxHard(pcb, irp, txb, status);
}

void NextBatch(RootMapWriter* w);

void BatchDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* w = static_cast<RootMapWriter*>(data);
  w->Written += w->Count;
  w->Count = 0;
  if (!NT_SUCCESS(status)) {
    Finish(w, ULONG(status));
    return;
  }
  NextBatch(w);
}

void NextBatch(RootMapWriter* w) {
  QLMB* members[MAP_ROOTMAP_BATCH];
  RootSheet* sheets[MAP_ROOTMAP_BATCH];
  ULONG seen = 0, count = 0;
  ForEachSheetToWrite(&w->Family->RootMaps, [&](QLMB* member, RootSheet* sheet) {
    if (seen++ < w->Written || count >= w->Limit) return;
    members[count] = member;
    sheets[count] = sheet;
    ++count;
  });
  if (count == 0) {
    Finish(w, 0);
    return;
  }
  SHOPLIST* list = shoplistCreate(nullptr, w->Pcb, count < SHOP_MIN_CAPACITY ? SHOP_MIN_CAPACITY : count,
                                  count, 0, BatchDone, w, txnShopDispatch, txnShopDone);
  if (list == nullptr) {
    Finish(w, QL_STATUS_NO_MEMORY);
    return;
  }
  w->Count = count;
  const Fte* family = w->Family;
  for (ULONG i = 0; i < count; ++i) {
    TxnPart* part = &w->Parts[i];
    std::memset(static_cast<void*>(part), 0, sizeof *part);
    part->Transaction = w->Transaction;
    mapRootMapFillBody(sheets[i], UCHAR(family->OwnIndex), part->Block);
    const QL_AREA& area = mapRootMapWriteArea(sheets[i]) == 0 ? members[i]->AreaA : members[i]->AreaB;
    txnInsertPart(list, i, -1, -1, members[i]->Unit, area.RootMap + sheets[i]->Block, part,
                  META_MAGIC_ROOT, family->Uid);
  }
  ShopLockPool(w->Pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(w->Pcb);
}

}  // namespace

void mapRootMapUpdateDisk(QLCB* pcb, Txb* txb, PIRP irp) {
  auto* family = static_cast<Fte*>(txb->FamilyEntry);
  if (family == nullptr) {
    mapTxbAdvanceTxHard(pcb, irp, txb, QL_STATUS_BAD_PARAMETER);
    return;
  }
  // Every sheet to write must be one of the parts the transaction was stamped with, and have a
  // known home: a block is never written over its current copy.
  ULONG dirty = 0;
  bool homeless = false;
  ForEachSheetToWrite(&family->RootMaps, [&](QLMB* member, RootSheet* sheet) {
    ++dirty;
    homeless |= (sheet->Flags & (ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B)) == 0 || member->Unit == nullptr;
  });
  if (dirty != txb->RootMapParts || homeless) {
    mapRootMapToggle(&family->RootMaps, FALSE);
    mapTxbAdvanceTxHard(pcb, irp, txb, QL_STATUS_BAD_PARAMETER);
    return;
  }
  PVOID block = nullptr;
  ULONG size = 0;
  if (memAllocFunc(sizeof(RootMapWriter), &block, &size) != 0) {
    mapRootMapToggle(&family->RootMaps, FALSE);
    mapTxbAdvanceTxHard(pcb, irp, txb, QL_STATUS_NO_MEMORY);
    return;
  }
  auto* w = static_cast<RootMapWriter*>(block);
  w->Pcb = pcb;
  w->Transaction = txb;
  w->Irp = irp;
  w->Family = family;
  w->Limit = txb->RootMapParts < MAP_ROOTMAP_BATCH ? txb->RootMapParts : MAP_ROOTMAP_BATCH;
  if (w->Limit == 0) w->Limit = 1;
  w->Written = 0;
  w->Count = 0;
  w->AllocSize = size;
  NextBatch(w);
}

ULONG mapRootMapCopyIn(PVOID pcb_pointer, PVOID, PVOID member_pointer, ULONG block, ULONG area,
                       const UCHAR* copy) {
  if (copy == nullptr) return 0;  // the block shows nothing
  if (area > 1 || (block & 1) != 0) return QL_STATUS_BAD_PARAMETER;
  auto* pcb = static_cast<QLCB*>(pcb_pointer);
  auto* member = static_cast<QLMB*>(member_pointer);
  const UCHAR index = copy[ROOT_BLOCK_FAMILY_INDEX];
  Fte* family = pcb->FamilyTable == nullptr ? nullptr : mapFamTabEntry(pcb->FamilyTable, index);
  if (family == nullptr || LONG(index) > pcb->FamilyTable->HighestUsed || family->InUse == -1) return 0;
  if (std::memcmp(family->Uid, copy + offsetof(META_TX_HEADER, Uid), 16) != 0) return 0;
  // The recovery names a block by its first sector within the region (0, 2, 4, ...); the sheet
  // keeps the area its copy came from, so that its next write goes to the other home.
  return mapRootMapOnDiskToInMemory(&family->RootMaps, family, member, block / 2, area, copy);
}

void mapRootMapRecoveryKind(QLCB* pcb, MetaFamilyRef* families, TxnRecoveryKind* kind) {
  std::memset(static_cast<void*>(kind), 0, sizeof *kind);
  std::memset(static_cast<void*>(families), 0, sizeof(MetaFamilyRef) * MAP_MAX_FAMILIES);
  for (LONG i = 0; pcb->FamilyTable != nullptr && i <= pcb->FamilyTable->HighestUsed && i < LONG(MAP_MAX_FAMILIES); ++i) {
    Fte* f = mapFamTabEntry(pcb->FamilyTable, i);
    if (f == nullptr || f->InUse == -1) continue;
    families[i].InUse = TRUE;
    std::memcpy(families[i].Uid, f->Uid, 16);
  }
  kind->Expect.Magic = META_MAGIC_ROOT;
  kind->Expect.Families = families;
  kind->Expect.FamilyCount = MAP_MAX_FAMILIES;
  kind->CopyIn = mapRootMapCopyIn;
  kind->CopyInArg1 = pcb;
  kind->CountOncePerBlock = FALSE;
  for (PLIST_ENTRY q = pcb->MemberQueue.Flink; q != &pcb->MemberQueue && kind->UnitCount < MAP_MAX_UNITS; q = q->Flink) {
    QLMB* member = CONTAINING_RECORD(q, QLMB, Header.Links);
    TxnRecoveryUnit& u = kind->Units[kind->UnitCount++];
    u.Unit = member->Unit;
    u.Member = member;
    u.RegionStart[0] = member->AreaA.RootMap;
    u.RegionStart[1] = member->AreaB.RootMap;
    u.RegionSectors = member->RootMapSectors;
  }
}
