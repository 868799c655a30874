// The management channel: the dispatcher of IOCTL_QL_MANAGEMENT and the query and storage-unit
// operations (0 and 9 to 18).
//
// Every handler takes (request, device-control request, control device) and either completes the
// device control at once (I/O status STATUS_SUCCESS, 440 bytes, the answer in the request's status
// word) and returns STATUS_SUCCESS, or marks it pending, starts a layer and returns STATUS_PENDING.
// Handlers run in the caller's thread at PASSIVE_LEVEL.
#pragma once

#include "kernel/kernel.h"
#include "snapshot_disk/core/status_map.h"
#include "snapshot_disk/front/ql_driver.h"
#include "ql_mgmt.h"

using QlMgmtHandler = NTSTATUS (*)(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);

// The operation table, indexed by QlMgmtOp.
extern const QlMgmtHandler qlManagementDispatch[QL_MGMT_OP_COUNT];

// Runs the management device control `irp` (its system buffer holds the request). Requests whose
// input or output is shorter than a QlMgmtRequest are refused with STATUS_INVALID_PARAMETER before
// anything is read; a version other than 1 or an operation above 20 answers 0x2000000A.
NTSTATUS QlManagementOperations(PIRP irp, PDEVICE_OBJECT control);

// Completes a management request with `status` in its status word, STATUS_SUCCESS and 440 bytes.
NTSTATUS QlCompleteMgmt(QlMgmtRequest* request, PIRP irp, QlApiStatus status);


// Handlers of this channel (the pool and disk operations are declared in ql_engine.h).
NTSTATUS QlInvalid(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);                   // 0, 12, 18
NTSTATUS QlGetResourceInfo(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);           // 9
NTSTATUS QlListResource(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);              // 10
NTSTATUS QlGetStats(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);                  // 11
NTSTATUS QlReserveStorageUnit(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);        // 13
NTSTATUS QlReleaseStorageUnit(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);        // 14
NTSTATUS QlGetAvailableStorageUnits(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);  // 15
NTSTATUS QlWriteGuidOnDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);           // 16
NTSTATUS QlGetUnitNoByGuid(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);           // 17

// ---- Storage units ----------------------------------------------------------------------------------

// Attaches a unit filter (kind 7) above "\Device\Harddisk<n>\Partition0" and enters it in the unit
// table. Refused (STATUS_INVALID_DEVICE_REQUEST) for the system disk, a disk with mounted volumes
// and a virtual disk or snapshot of this driver. PASSIVE_LEVEL.
NTSTATUS QlAttachToStorageUnit(ULONG disk_number);
// Clears the unit's table slot, detaches its filter and deletes it. PASSIVE_LEVEL.
void QlDetachFromStorageUnit(ULONG disk_number);
// The filter of a disk number, or nullptr (control spin lock taken).
QlUnitFilterExtension* QlGetUnitFilter(ULONG disk_number);

// Capacity of a disk in MB (rounded up) from its drive geometry: 0 on success, else
// QL_NO_MEMORY when the geometry cannot be read.
QlApiStatus QlFillInStorageUnitInformation(PDEVICE_OBJECT device, ULONG* capacity_mb);
// 1 when the disk cannot be opened, is the system disk, or has a mounted volume; else 0.
ULONG QlCheckIfUnitHasMountedVolumes(ULONG disk_number);
ULONG QlCheckForMountedVolumes(PDEVICE_OBJECT device, ULONG disk_number);
// Writes the unit GUID sector (sector 1 of the disk's "Partition0"): 1 on success.
ULONG QlWriteGuidOnPhysicalDisk(const GUID* guid, ULONG disk_number);
// 1 when sector 1 of the disk begins with `guid` (0 for pool members and this driver's disks).
ULONG QlCheckForGuidOnDisk(ULONG disk_number, const GUID* guid);
// 1 when the disk is a unit of a pool (by the pools' saved requests).
ULONG QlIsPoolMember(ULONG disk_number);

// ---- Helpers of the handlers -------------------------------------------------------------------------

// The pool extension of the pool named `name`, or nullptr.
QlPoolExtension* QlFindPool(PCSTR name);
// Disk numbers a request may name: below the system's disk count and below the unit table's size.
ULONG QlDiskLimit();
// Opens "\Device\Harddisk<n>\Partition<m>": the referenced file object (drop it with
// ObDereferenceObject) and the device that was opened (below any filter attached to it).
NTSTATUS QlOpenDiskDevice(ULONG disk_number, ULONG partition, PFILE_OBJECT* file,
                          PDEVICE_OBJECT* device);
// The number of units recorded in a pool's saved request (at most 8) and the record of unit i.
ULONG QlSavedUnitCount(const QlPoolExtension* pool);
const UCHAR* QlSavedUnit(const QlPoolExtension* pool, ULONG i);

// Sectors turned into MB: sectors x 512 / 2^20, plus one when there is a remainder and the
// quotient is not 0 (0.5 MB answers 0).
ULONG QlSectorsToMb(ULONGLONG sectors);
// Bytes to MB, always rounded up.
ULONG QlBytesToMbRoundedUp(ULONGLONG bytes);
