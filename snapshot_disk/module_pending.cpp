// Layers of the driver that this module does not contain yet: the map engine, the pool and disk
// operations and start-up recovery. Each entry here answers that the work is not available; none
// pretends to do it.
#include "ql_driver.h"
#include "ql_engine.h"
#include "ql_mgmtops.h"

// Reads and writes reach the map engine only for disks of a bound pool, and no pool can be bound
// without the pool operations; a request that gets here anyway fails.
void mapStartIo(PVOID, ULONG, PIRP irp, ULONG) {
  QlReadWriteComplete(irp);
  QlCompleteRequest(irp, STATUS_NOT_IMPLEMENTED, 0);
}

void mapStartIoFork(PVOID fork_block) {
  auto* fork = static_cast<QlForkBlock*>(fork_block);
  PIRP irp = fork->Irp;
  ULONG state = fork->State;
  ExFreePoolWithTag(fork, QL_POOL_TAG);
  mapStartIo(nullptr, state, irp, 0);
}

// Pool and disk operations: "not supported" in the request's status word.
NTSTATUS QlAddUnits(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlMapDisk(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlUnbindQuillet(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlCreatePrimaryDisk(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) {
  return QlInvalid(r, irp, c);
}
NTSTATUS QlCreateSnap(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlCreatePool(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlDeleteQuillet(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }
NTSTATUS QlDeletePool(QlMgmtRequest* r, PIRP irp, PDEVICE_OBJECT c) { return QlInvalid(r, irp, c); }

// Without start-up recovery no pool is bound at start.
BOOLEAN ReIsRecoveryNeeded() { return FALSE; }
void ReAttemptPoolRecovery(PVOID control_device) {
  auto* ctl = static_cast<QlControlExtension*>(static_cast<PDEVICE_OBJECT>(control_device)->DeviceExtension);
  KeSetEvent(&ctl->RecoveryEvent, IO_NO_INCREMENT, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}
BOOLEAN ReDoesGuidMatch(const GUID*, ULONG) { return FALSE; }
