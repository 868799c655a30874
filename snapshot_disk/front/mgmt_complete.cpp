// The completions that the pool layer and the map engine call at the end of a management operation.
// This file holds only these two entries, so that a test program may replace them as a pair.
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/front/ql_poolops.h"

void QlPoolBindComplete(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status) {
  QlFinishPoolBind(irp, pool_device, status);
}

void QlManagementOperationComplete(PIRP irp, PDEVICE_OBJECT device, ULONG, ULONG, ULONG success) {
  QlFinishManagementOperation(irp, device, success);
}
