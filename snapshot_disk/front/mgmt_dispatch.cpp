// The management dispatcher and the mapping of internal statuses to QlApiStatus.
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"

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

// Internal condition values of the pool and map layers and their QlApiStatus; the first matching
// pair counts. Ended by a zero pair.
const QlErrorMapEntry GlQlErrorMapTable[] = {
    {0x2000001D, 0x2000001D}, {292, 0x20000002},   {140, 0x20000023},   {11410, 0x20000001},
    {11418, 0x20000005},      {11426, 0x20000017}, {11434, 0x2000001B}, {11442, 0x20000018},
    {11450, 0x20000005},      {11458, 0x20000018}, {11466, 0x20000018}, {11474, 0x20000018},
    {11482, 0x20000018},      {11490, 0x20000018}, {11498, 0x20000018}, {11506, 0x20000000},
    {11514, 0x20000018},      {11522, 0x20000019}, {11530, 0x20000022}, {11538, 0x20000001},
    {11546, 0x20000015},      {11554, 0x20000018}, {11562, 0x20000018}, {11570, 0x20000016},
    {11578, 0x20000012},      {11586, 0x20000018}, {11594, 0x20000018}, {11602, 0x20000018},
    {11610, 0x20000018},      {11618, 0x20000018},
    // Units the on-disk fields cannot describe: too small for their metadata, too large to address.
    {676, 0x2000001B},        {11626, 0x20000029},
    // A unit whose membership list does not hold; a bind request that does not describe a pool; a
    // unit whose root-map region has no block left.
    {188, 0x2000001B},        {244, 0x20000010},   {11642, 0x20000015},
    // A pool none of whose units holds a complete set of name and family tables.
    {11650, 0x2000001B},      {0, 0},
};

QlApiStatus MapVMSToNTError(ULONG internal_status) {
  for (const QlErrorMapEntry* e = GlQlErrorMapTable; e->Internal != 0 || e->Code != 0; ++e) {
    if (e->Internal == internal_status) return e->Code;
  }
  return QL_UNKNOWN_ERROR;
}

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
    return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  auto* request = static_cast<QlMgmtRequest*>(irp->AssociatedIrp.SystemBuffer);
  if (request->version != QL_MGMT_VERSION || request->operation >= QL_MGMT_OP_COUNT) {
    return QlCompleteMgmt(request, irp, QL_NOT_SUPPORTED);
  }
  return qlManagementDispatch[request->operation](request, irp, control);
}
