// Unbinding the bound pools when the driver unloads. Kept apart from the operations so that a
// program that replaces the operations can still link the driver's unload routine.
#include <cstring>

#include "snapshot_disk/front/ql_poolops.h"

// ---- Unloading --------------------------------------------------------------------------------------------

void QlUnbindPoolsForUnload() {
  QlControlExtension* ctl = QlControl();
  struct Call {
    QlMgmtRequest Request;
    IO_STATUS_BLOCK Iosb;
    KEVENT Event;
  };
  for (;;) {
    // One bound pool at a time: its unbind removes it from the list.
    CHAR name[QL_NAME_SLOT] = {};
    bool found = false;
    KIRQL saved;
    QlAcquireSpinLock(&ctl->SpinLock, &saved);
    for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList && !found; e = e->Flink) {
      QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
      if (pool->Pcb != nullptr && pool->PoolConfigLock != nullptr && pool->PendingRequest == nullptr &&
          pool->OnlineState == QL_ONLINE) {
        std::memcpy(name, pool->PoolName, QL_NAME_SLOT);
        found = true;
      }
    }
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    if (!found) break;
    auto* call = static_cast<Call*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Call), QL_POOL_TAG));
    if (call == nullptr) break;
    std::memset(call, 0, sizeof *call);
    call->Request.version = QL_MGMT_VERSION;
    call->Request.operation = QlOpUnbindPool;
    std::memcpy(call->Request.payload + qlpayload::kPoolName, name, QL_NAME_SLOT);
    KeInitializeEvent(&call->Event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QL_MANAGEMENT, gQlControlDevice, &call->Request,
                                             sizeof call->Request, &call->Request, sizeof call->Request,
                                             FALSE, &call->Event, &call->Iosb);
    if (irp == nullptr) {
      ExFreePoolWithTag(call, QL_POOL_TAG);
      break;
    }
    NTSTATUS waited = STATUS_SUCCESS;
    if (IoCallDriver(gQlControlDevice, irp) == STATUS_PENDING) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -60LL * 10 * 1000 * 1000;  // a minute
      waited = KeWaitForSingleObject(&call->Event, Executive, KernelMode, FALSE, &timeout);
    }
    // An unbind that never ends keeps its block: the request may still write into it.
    if (waited != STATUS_SUCCESS) break;
    const bool unbound = call->Request.status == QL_SUCCESS;
    ExFreePoolWithTag(call, QL_POOL_TAG);
    if (!unbound) break;  // it stays; the rest of unloading removes its devices
  }
}
