// Pool unbind: closes the maps and frees the pool's control blocks. The homeblocks are not written.
#include "snapshot_disk/pool/pool_internal.h"

using namespace poolimpl;

namespace {

// Unbinds a pool in steps driven by lock callbacks. State 0 of poolUnbind takes the configuration
// write lock, state 1 detaches the control block and gives up the free-map lock, and the last
// state hands the pool to the map engine; poolUnbindDone then frees the control blocks. This
// callback re-enters poolUnbind with the state number that was passed to the lock call. Between
// steps the lock resource and control block are kept in the IRP context's Work slots.
void UnbindLockDone(PVOID, ULONG_PTR irp_value, ULONG_PTR state, ULONG status) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  poolUnbind(PoolDevice(irp), ULONG(state), irp, status);
}

void Complete(PIRP irp, ULONG status) {
  Req(irp)->status = status == 0 ? 0 : MapVMSToNTError(status);
  poolCompleteOperation(irp, PoolDevice(irp), status == 0 ? 1 : 0);
}

// A failure after the write lock: undo the marks, re-attach the pool control block, unlock.
void UnbindFail(PIRP irp, QLCB* pcb, ULONG status) {
  QlPoolExtension* pool = PoolExt(irp);
  // A null pcb means the failure came before the pool was detached, so there is only the lock to
  // give back.
  if (pcb != nullptr) {
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) m->Flags &= ~QLMB_REMOVING;
    ReleaseSlot(irp, pcb);
    KIRQL saved;
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    pool->Pcb = pcb;
    QlReleaseSpinLock(&pool->SpinLock, saved);
  }
  QLRB* resource = Resource(irp);
  SetPcb(irp, nullptr);
  SetResource(irp, nullptr);
  Locked([&] { cluWriteUnlock(resource, 0); return 0u; });
  Complete(irp, status);
}

// Last step, after the share lock is gone: frees the resource block and completes with the
// unbind's own status, which travelled as the second context value.
void UnbindDoneCont(PVOID, ULONG_PTR irp_value, ULONG_PTR status, ULONG) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  QLRB* resource = Resource(irp);
  SetResource(irp, nullptr);
  Locked([&] { return cluFreeResourceBlock(resource); });
  Complete(irp, ULONG(status));
}

}  // namespace

void poolUnbind(PDEVICE_OBJECT pool_device, ULONG state, PIRP irp, ULONG status) {
  QlPoolExtension* pool = static_cast<QlPoolExtension*>(pool_device->DeviceExtension);
  switch (state) {
    case 0: {
      QLRB* resource = pool->PoolConfigLock;
      SetResource(irp, resource);
      SetPcb(irp, nullptr);
      Ctx(irp)->Work[kWorkSlot] = 0;
      if (resource == nullptr) return Complete(irp, QL_STATUS_NO_POOL);
      // Zero means UnbindLockDone carries on with state 1; a nonzero return ends the request here.
      ULONG s = Locked([&] { return cluWriteLock(resource, UnbindLockDone, ULONG_PTR(irp), 1); });
      if (s != 0) {
        SetResource(irp, nullptr);
        Complete(irp, s);
      }
      return;
    }
    case 1: {
      if (status != 0 && status != QL_LOCK_STATUS_ACCEPTED) {
        SetResource(irp, nullptr);
        return Complete(irp, status);
      }
      QLCB* pcb = pool->Pcb;
      if (pcb == nullptr) return UnbindFail(irp, nullptr, QL_STATUS_NO_POOL);
      // Both refusals come before anything is changed, so they pass a null pcb.
      if (pool_device->ReferenceCount > 0) return UnbindFail(irp, nullptr, QL_STATUS_POOL_IN_USE);
      KIRQL saved;
      QlAcquireSpinLock(&pool->SpinLock, &saved);
      // From here the device shows no pool; UnbindFail puts the pointer back if a later step
      // fails.
      pool->Pcb = nullptr;
      QlReleaseSpinLock(&pool->SpinLock, saved);
      SetPcb(irp, pcb);
      if (!TakeSlot(irp, pcb)) return UnbindFail(irp, pcb, QL_STATUS_NO_MEMORY);
      for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) m->Flags |= QLMB_REMOVING;
      // Without a free-map lock there is no callback to wait for, so state 2 is entered directly.
      if (pcb->FreeMapLock == nullptr) return poolUnbind(pool_device, 2, irp, 0);
      QLRB* free_map_lock = pcb->FreeMapLock;
      ULONG s = Locked([&] { return cluShareUnlock(free_map_lock, UnbindLockDone, ULONG_PTR(irp), 2); });
      if (s != 0) UnbindFail(irp, pcb, s);
      return;
    }
    default: {
      QLCB* pcb = Pcb(irp);
      if (status != 0) return UnbindFail(irp, pcb, status);
      for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
        if (!(m->Flags & QLMB_REMOVING)) continue;
        if (pcb->UnitCount > 0) --pcb->UnitCount;
        // Subtracts no more than is left: a member of 8 segments against a total of 5 takes 5 and
        // leaves 0, not a wrapped count.
        pcb->TotalSegments -= m->DataSegments < pcb->TotalSegments ? m->DataSegments : pcb->TotalSegments;
        pcb->FreeSegments -= m->FreeDataSegments < pcb->FreeSegments ? m->FreeDataSegments : pcb->FreeSegments;
      }
      poolRecomputeUnitRange(pcb);
      poolMapEntries().Unbind(irp, pcb);
      return;
    }
  }
}

void poolUnbindDone(PIRP irp, QLCB* pcb, ULONG status) {
  QlPoolExtension* pool = PoolExt(irp);
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  // A later unbind now finds no lock and ends with QL_STATUS_NO_POOL.
  pool->PoolConfigLock = nullptr;
  QlReleaseSpinLock(&pool->SpinLock, saved);
  QLMB* m = poolFirstMember(pcb);
  while (m != nullptr) {
    // The successor is fetched first because m may be freed below.
    QLMB* next = poolNextMember(pcb, m);
    if (m->Flags & QLMB_REMOVING) poolDeallocateQLMB(pcb, m);
    m = next;
  }
  ReleaseSlot(irp, pcb);
  poolDeallocateQLCB(pcb);
  SetPcb(irp, nullptr);
  QLRB* resource = Resource(irp);
  Locked([&] {
    // The write hold goes before the share hold, and the resource block must live until
    // UnbindDoneCont has run.
    cluWriteUnlock(resource, 0);
    return cluShareUnlock(resource, UnbindDoneCont, ULONG_PTR(irp), status);
  });
}
