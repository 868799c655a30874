// The management dispatcher.
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"

// Routes a management request to its handler by using the operation number as an index into this
// table, so the order of the entries is fixed. QlManagementOperations checks buffers, version and
// range before the lookup. Operations 19 and 20 share the handlers of 6 and 8, which read
// request->operation again to tell them apart.
const QlMgmtHandler qlManagementDispatch[QL_MGMT_OP_COUNT] = {
    QlInvalid,                   // 0
    QlAddUnits,                  // 1
    QlMapDisk,                   // 2
    QlUnbindQuillet,             // 3
    QlCreatePrimaryDisk,         // 4
    QlCreateSnap,                // 5
    QlCreatePool,                // 6
    QlDeleteQuillet,             // 7
    QlDeletePool,                // 8
    QlGetResourceInfo,           // 9
    QlListResource,              // 10
    QlGetStats,                  // 11
    QlInvalid,                   // 12 removing units is not supported
    QlReserveStorageUnit,        // 13
    QlReleaseStorageUnit,        // 14
    QlGetAvailableStorageUnits,  // 15
    QlWriteGuidOnDisk,           // 16
    QlGetUnitNoByGuid,           // 17
    QlInvalid,                   // 18 the GUID of a unit is not answered
    QlCreatePool,                // 19 bind
    QlDeletePool,                // 20 unbind
};

// The outcome travels inside the request, while the IRP itself succeeds: the I/O manager does not
// copy a buffered answer back for an error status. The status is written first because completion
// gives up the buffer.
NTSTATUS QlCompleteMgmt(QlMgmtRequest* request, PIRP irp, QlApiStatus status) {
  request->status = status;
  return QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(QlMgmtRequest));
}

NTSTATUS QlInvalid(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  return QlCompleteMgmt(request, irp, QL_NOT_SUPPORTED);
}

NTSTATUS QlManagementOperations(PIRP irp, PDEVICE_OBJECT control) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The request is read and answered whole: both buffers must hold all 440 bytes.
  if (irp->AssociatedIrp.SystemBuffer == nullptr ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(QlMgmtRequest) ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QlMgmtRequest)) {
    // Without a full-sized buffer there is nowhere to put a QlApiStatus, so the IRP itself fails
    // with zero bytes returned.
    return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  auto* request = static_cast<QlMgmtRequest*>(irp->AssociatedIrp.SystemBuffer);
  if (request->version != QL_MGMT_VERSION || request->operation >= QL_MGMT_OP_COUNT) {
    return QlCompleteMgmt(request, irp, QL_NOT_SUPPORTED);
  }
  // The handler may have completed the IRP or left it pending, so neither irp nor request may be
  // touched after this call.
  return qlManagementDispatch[request->operation](request, irp, control);
}
