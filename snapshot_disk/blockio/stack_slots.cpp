// Stack slots and stacklets, and saving a request's parameters while the driver reuses it.
#include <cstring>

#include "snapshot_disk/blockio/shop.h"

namespace {

STSL* MakeSlot(STACKLET* stacklet) {
  PVOID block = nullptr;
  if (memAllocTypeFunc(sizeof(STSL), &block, QL_SUBTYPE_STACK_SLOT) != 0) return nullptr;
  auto* slot = static_cast<STSL*>(block);
  slot->Stacklet = stacklet;
  slot->Tag = QL_STACK_SLOT_TAG;
  slot->InHandFor = -1;
  return slot;
}

void FreeSlot(STSL* slot) { memDeallocFunc(slot, sizeof(STSL)); }

// A slot taken for a request starts clean: only its header (with its links on the in-use list,
// which a spare slot taken without the pool's spin lock must not write), owner and tag are kept.
void ResetSlot(STSL* slot) {
  STACKLET* stacklet = slot->Stacklet;
  std::memset(reinterpret_cast<UCHAR*>(slot) + sizeof(QL_BLOCK_HEADER), 0,
              sizeof(STSL) - sizeof(QL_BLOCK_HEADER));
  slot->Stacklet = stacklet;
  slot->Tag = QL_STACK_SLOT_TAG;
  slot->Flags2 = STSL_FLAG2_UNSAVED;
  slot->InHandFor = -1;
}

// Takes a slot that no request holds off the in-use list: kept on the free list (up to
// STACKLET_KEEP_FREE) or freed. Pool spin lock held.
void RetireSlot(STACKLET* stacklet, STSL* slot) {
  RemoveEntryList(&slot->Header.Links);
  --stacklet->InUse;
  if (stacklet->FreeSlots < STACKLET_KEEP_FREE) {
    slot->Irp = nullptr;
    slot->Previous = nullptr;
    InsertTailList(&stacklet->FreeList, &slot->Header.Links);
    ++stacklet->FreeSlots;
  } else {
    FreeSlot(slot);
  }
}

}  // namespace

ULONG StackletAllocInit(ULONG count, STACKLET** out) {
  *out = nullptr;
  if (count > STACKLET_MAX_SLOTS) count = STACKLET_MAX_SLOTS;
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(STACKLET), &block, nullptr) != 0) return QL_STATUS_NO_MEMORY;
  auto* stacklet = static_cast<STACKLET*>(block);
  std::memset(stacklet, 0, sizeof *stacklet);
  stacklet->MaxSlots = STACKLET_MAX_SLOTS;
  InitializeListHead(&stacklet->StallQueue);
  InitializeListHead(&stacklet->FreeList);
  InitializeListHead(&stacklet->InUseList);
  for (ULONG i = 0; i < count; ++i) {
    STSL* slot = MakeSlot(stacklet);
    if (slot == nullptr) {
      // A refusal keeps nothing: the caller sees no stacklet and owns nothing to free.
      StackletFree(stacklet);
      return QL_STATUS_NO_MEMORY;
    }
    InsertTailList(&stacklet->FreeList, &slot->Header.Links);
    ++stacklet->FreeSlots;
  }
  *out = stacklet;
  return 0;
}

void StackletFree(STACKLET* stacklet) {
  if (stacklet == nullptr) return;
  StackletFlushCaches(stacklet);  // nothing else uses the stacklet any more
  while (!IsListEmpty(&stacklet->FreeList)) {
    FreeSlot(CONTAINING_RECORD(RemoveHeadList(&stacklet->FreeList), STSL, Header.Links));
  }
  memDeallocFunc(stacklet, sizeof(STACKLET));
}

namespace {

STACKLET_CACHE* CacheOfThisProcessor(STACKLET* stacklet) {
  return &stacklet->Caches[KeGetCurrentProcessorNumber() % STACKLET_CACHES];
}

// Pushes `slot` on the request's slot stack.
void PushSlot(STSL* slot, PIRP irp) {
  QLNT* context = QlGetIrpContext(irp);
  slot->Irp = irp;
  slot->Previous = static_cast<STSL*>(context->TopSlot);
  context->TopSlot = slot;
}

// Pushes a slot taken for `irp` on the request's slot stack.
void GiveSlot(STSL* slot, PIRP irp) {
  ResetSlot(slot);
  PushSlot(slot, irp);
}

}  // namespace

STSL* StackSlotAllocCached(STACKLET* stacklet, PIRP irp) {
  STACKLET_CACHE* cache = CacheOfThisProcessor(stacklet);
  if (__atomic_load_n(&cache->Slot, __ATOMIC_RELAXED) == nullptr) return nullptr;
  STSL* slot = __atomic_exchange_n(&cache->Slot, nullptr, __ATOMIC_ACQUIRE);
  if (slot != nullptr) GiveSlot(slot, irp);
  return slot;
}

bool StackSlotDeallocCached(STSL* slot, PIRP irp) {
  STACKLET* stacklet = slot->Stacklet;
  if (stacklet == nullptr) return false;
  // A request waiting for a slot is served under the lock. (One that stalls just now is served by a
  // later release: with every slot taken, far more requests hold one than the caches can keep.)
  if (__atomic_load_n(&stacklet->Stalled, __ATOMIC_ACQUIRE) != 0) return false;
  STACKLET_CACHE* cache = CacheOfThisProcessor(stacklet);
  if (__atomic_load_n(&cache->Slot, __ATOMIC_RELAXED) != nullptr) return false;
  QLNT* context = QlGetIrpContext(irp);
  if (context->TopSlot == slot) context->TopSlot = slot->Previous;
  slot->Irp = nullptr;
  slot->Previous = nullptr;
  STSL* empty = nullptr;
  if (__atomic_compare_exchange_n(&cache->Slot, &empty, slot, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    return true;
  }
  // Another release filled the cache meanwhile: put the slot back on the request's stack.
  PushSlot(slot, irp);
  return false;
}

void StackletFlushCaches(STACKLET* stacklet) {
  for (STACKLET_CACHE& cache : stacklet->Caches) {
    STSL* slot = __atomic_exchange_n(&cache.Slot, nullptr, __ATOMIC_ACQUIRE);
    if (slot != nullptr) RetireSlot(stacklet, slot);
  }
}

STSL* StackSlotAlloc(STACKLET* stacklet, PIRP irp) {
  STSL* slot = nullptr;
  if (!IsListEmpty(&stacklet->FreeList)) {
    slot = CONTAINING_RECORD(RemoveHeadList(&stacklet->FreeList), STSL, Header.Links);
    --stacklet->FreeSlots;
  } else if (ULONG(stacklet->InUse) + stacklet->FreeSlots < stacklet->MaxSlots) {
    slot = MakeSlot(stacklet);
    if (slot == nullptr) return nullptr;
  } else {
    return nullptr;
  }
  GiveSlot(slot, irp);
  InsertTailList(&stacklet->InUseList, &slot->Header.Links);
  if (++stacklet->InUse > stacklet->PeakInUse) stacklet->PeakInUse = stacklet->InUse;
  return slot;
}

void StackSlotAllocStall(STACKLET* stacklet, PIRP irp, PVOID) {
  InsertTailList(&stacklet->StallQueue, &QlGetIrpContext(irp)->Links);
  if (++stacklet->Stalled > stacklet->PeakStalled) stacklet->PeakStalled = stacklet->Stalled;
}

PIRP StackSlotDealloc(STSL* slot, PIRP irp) {
  STACKLET* stacklet = slot->Stacklet;
  QLNT* context = QlGetIrpContext(irp);
  if (context->TopSlot == slot) context->TopSlot = slot->Previous;
  RetireSlot(stacklet, slot);
  if (IsListEmpty(&stacklet->StallQueue)) return nullptr;
  QLNT* waiter = CONTAINING_RECORD(RemoveHeadList(&stacklet->StallQueue), QLNT, Links);
  InitializeListHead(&waiter->Links);
  --stacklet->Stalled;
  return waiter->Irp;
}

namespace {

bool IsReadWrite(UCHAR major) { return major == IRP_MJ_READ || major == IRP_MJ_WRITE; }

}  // namespace

void IrpContextSave(STSL* slot, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  slot->SavedMajor = stack->MajorFunction;
  slot->SavedDevice = stack->DeviceObject;
  if (IsReadWrite(stack->MajorFunction)) {
    slot->SavedLbn = ULONG(ULONGLONG(stack->Parameters.Read.ByteOffset.QuadPart) / 512);
    slot->SavedLength = stack->Parameters.Read.Length;
  }
  slot->SavedMdl = irp->MdlAddress;
  slot->SavedMdlByteOffset = irp->MdlAddress != nullptr ? MmGetMdlByteOffset(irp->MdlAddress) : 0;
  slot->Zero1 = 0;
  slot->Zero2 = 0;
  slot->Flags2 &= ~STSL_FLAG2_UNSAVED;
  irp->MdlAddress = nullptr;
}

void IrpContextSaveInternal(STSL* slot, PIRP irp) {
  IrpContextSave(slot, irp);
  QLNT* context = QlGetIrpContext(irp);
  slot->Irp = irp;
  slot->Previous = static_cast<STSL*>(context->TopSlot);
  context->TopSlot = slot;
}

void IrpContextRestore(PIRP irp, STSL* slot) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (IsReadWrite(slot->SavedMajor)) {
    stack->Parameters.Read.ByteOffset.QuadPart = LONGLONG(slot->SavedLbn) * 512;
    stack->Parameters.Read.Length = slot->SavedLength;
  }
  irp->MdlAddress = slot->SavedMdl;
}

ULONG QlGetLBN(PIRP irp) {
  return ULONG(ULONGLONG(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart) /
               512);
}

UCHAR getPoolStackSize(PDEVICE_OBJECT pool_device) {
  auto* pool = static_cast<QlPoolExtension*>(pool_device->DeviceExtension);
  return UCHAR(pool->DeepestUnitStack + 1);
}
