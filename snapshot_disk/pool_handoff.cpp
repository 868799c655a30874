// Hand-off of a continuation out of a shop-list callback (pool_internal.h).
#include "snapshot_disk/pool_internal.h"

namespace poolimpl {

namespace {

// The carrier pool: a pool control block and a pool device extension of its own, never freed, that
// only hand-off lists use (they do no I/O).
struct Carrier {
  QLCB Pcb{};
  DEVICE_OBJECT Device{};
  QlPoolExtension Extension{};
  Carrier() {
    Extension.Kind = QlKindPool;
    Extension.OnlineState = QL_ONLINE;
    Extension.DeepestUnitStack = 1;
    Extension.DeviceObject = &Device;
    QlInitializeSpinLock(&Extension.SpinLock);
    Device.DeviceExtension = &Extension;
    Device.StackSize = 1;
    Pcb.PoolDevice = &Device;
    InitializeListHead(&Pcb.ReserveBufferWaiters);
    InitializeListHead(&Pcb.ReserveListWaiters);
  }
};
Carrier& TheCarrier() {
  static Carrier carrier;
  return carrier;
}

void HandOffWork(PVOID data) {
  auto* h = static_cast<PoolHandOff*>(data);
  void (*routine)(PVOID) = h->Routine;
  PVOID argument = h->Argument;
  memDeallocFunc(h, h->AllocSize);
  routine(argument);
}

// The carrier list's step: the thread has left the finished list's frames.
void HandOffStep(SHOPLIST*, SHOP_ENTRY*, PVOID data, PIRP) {
  auto* h = static_cast<PoolHandOff*>(data);
  ExInitializeWorkItem(&h->Item, HandOffWork, h);
  ExQueueWorkItem(&h->Item, CriticalWorkQueue);
}

}  // namespace

ULONG HandOffAllocate(PoolHandOff** out) {
  *out = nullptr;
  PVOID block = nullptr;
  ULONG size = 0;
  if (memAllocFunc(sizeof(PoolHandOff), &block, &size) != 0) return QL_STATUS_NO_MEMORY;
  auto* h = static_cast<PoolHandOff*>(block);
  *h = PoolHandOff{{}, nullptr, nullptr, nullptr, size};
  static const ShopDispatchCallback dispatch[SHOP_TYPE_COUNT] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, HandOffStep, nullptr};
  h->Carrier = shoplistCreate(nullptr, &TheCarrier().Pcb, SHOP_MIN_CAPACITY, 1, 0, nullptr, nullptr,
                              dispatch, nullptr);
  if (h->Carrier == nullptr) {
    memDeallocFunc(h, size);
    return QL_STATUS_NO_MEMORY;
  }
  shoplistInsert(h->Carrier, 0, SHOP_STEP, -1, -1, nullptr, 0, 0, 0, nullptr, h, nullptr);
  *out = h;
  return 0;
}

void HandOffFree(PoolHandOff* h) {
  if (h == nullptr) return;
  shoplistDelete(h->Carrier);
  memDeallocFunc(h, h->AllocSize);
}

void HandOff(PoolHandOff* h, void (*routine)(PVOID), PVOID argument) {
  h->Routine = routine;
  h->Argument = argument;
  QLCB* carrier = &TheCarrier().Pcb;
  ShopLockPool(carrier);
  shoplistDispatch(h->Carrier, 0, nullptr);
  ShopUnlockPool(carrier);
}

}  // namespace poolimpl
