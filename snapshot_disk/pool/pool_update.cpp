// UpdateHomeblock: writes the homeblocks and membership lists of the members that need it.
#include <cstring>

#include "snapshot_disk/pool/pool_internal.h"

using namespace poolimpl;

namespace {

struct PoolUpdate {
  PoolUpdateCallback Callback;
  PVOID Data;
  PIRP Irp;
  QLCB* Pcb;
  ULONG Failed;
  ULONG AllocSize;
};

// FillInHomeblock: fills the buffer of a write as it is issued. Entry data: the area written; the
// homeblock is the member's, the membership list the pool's.
void FillInHomeblock(SHOPLIST* list, SHOP_ENTRY* entry, PVOID data, PIRP irp) {
  auto* area = static_cast<QL_AREA*>(data);
  ULONG length = 0;
  PUCHAR buffer = ShopRequestData(irp, &length);
  if (buffer == nullptr || length < entry->Length) return;
  ULONG half = entry->Length / 2;
  if (entry->StartSector == area->Homeblock) {
    poolFormatHomeblock(list->Pcb, area->Member, buffer);
  } else {
    poolFormatMembership(list->Pcb, buffer, half);
  }
  std::memcpy(buffer + half, buffer, half);
}

// A write that failed, or reached only one of its two copies, leaves its area without a whole
// newest homeblock: the member's next update goes there again, so the area that holds its last
// whole homeblock is never the next one overwritten.
void WriteDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  auto* update = static_cast<PoolUpdate*>(list->CallbackData);
  if (NT_SUCCESS(status) && !(entry->Flags & (SHOP_ENTRY_FIRST_ONLY | SHOP_ENTRY_SECOND_ONLY))) return;
  auto* area = static_cast<QL_AREA*>(entry->Data);
  update->Failed = 1;
  area->Member->NextArea = area;
  area->Member->OtherArea = area->Other;
}

// The list callback: frees the update, then calls back. The shop layer is done with the pool by
// then, so the update's callback may free it.
void UpdateDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* update = static_cast<PoolUpdate*>(data);
  PoolUpdate copy = *update;
  memDeallocFunc(update, update->AllocSize);
  if (!NT_SUCCESS(status)) copy.Failed = 1;
  copy.Callback(copy.Irp, copy.Pcb, copy.Data, copy.Failed ? QL_STATUS_TRANSFER_FAILED : 0);
}

}  // namespace

ULONG UpdateHomeblock(PIRP irp, QLCB* pcb, PoolUpdateCallback callback, PVOID data) {
  ULONG listed = 0;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    if (!(m->Flags & QLMB_REMOVING)) ++listed;
  }
  PVOID block = nullptr;
  ULONG alloc_size = 0;
  if (memAllocFunc(sizeof(PoolUpdate), &block, &alloc_size) != 0) return QL_STATUS_NO_MEMORY;
  auto* update = static_cast<PoolUpdate*>(block);
  *update = PoolUpdate{callback, data, irp, pcb, 0, alloc_size};
  static const ShopDispatchCallback dispatch[SHOP_TYPE_COUNT] = {
      nullptr, nullptr, nullptr, nullptr, FillInHomeblock, nullptr, nullptr, nullptr};
  static const ShopDoneCallback done[SHOP_TYPE_COUNT] = {nullptr, nullptr,   nullptr, nullptr,
                                                          WriteDone, nullptr, nullptr, nullptr};
  ULONG capacity = 4 * (listed == 0 ? 1 : listed);
  if (capacity < SHOP_MIN_CAPACITY) capacity = SHOP_MIN_CAPACITY;
  SHOPLIST* list = shoplistCreate(nullptr, pcb, capacity, capacity, 0, UpdateDone, update, dispatch, done);
  if (list == nullptr) {
    memDeallocFunc(update, alloc_size);
    return QL_STATUS_NO_MEMORY;
  }
  pcb->HomeblockSeqNo += 1;
  pcb->UpdateTime = Now();
  ULONG k = poolMembershipSectors(listed == 0 ? 1 : listed);
  LONG index = 0;
  auto write = [&](QLMB* m, QL_AREA* area) {
    shoplistInsert(list, ULONG(index), SHOP_META_WRITE, index - 1, -1, nullptr, 0, area->Homeblock, 1024,
                   m->Unit, area, nullptr);
    ++index;
    shoplistInsert(list, ULONG(index), SHOP_META_WRITE, index - 1, -1, nullptr, 0, area->Membership,
                   k * 1024, m->Unit, area, nullptr);
    ++index;
  };
  // New members first, then the others. Both areas are written before the exchange, so a unit laid
  // out now gets area A and area B at the same update.
  for (int pass = 0; pass < 2; ++pass) {
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
      if ((m->Flags & QLMB_REMOVING) || ((m->Flags & QLMB_NEW) != 0) != (pass == 0)) continue;
      m->HomeblockSeqNo = pcb->HomeblockSeqNo;
      if (m->Flags & QLMB_WRITE_NEXT) write(m, m->NextArea);
      if (m->Flags & QLMB_WRITE_OTHER) write(m, m->OtherArea);
      if (m->Flags & QLMB_WRITE_NEXT) {
        QL_AREA* next = m->NextArea;
        m->NextArea = m->OtherArea;
        m->OtherArea = next;
      }
    }
  }
  // With nothing to write the update still counts: the empty list ends at once and calls back.
  ShopLockPool(pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(pcb);
  return 0;
}
