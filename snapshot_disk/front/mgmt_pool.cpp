// Pool operations of the management channel: creation and bind (6, 19), adding units (1), deletion
// and unbind (8, 20), their completions and the clean-up that removes a pool's devices.
#include <cstring>

#include "kernel/disk.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/txn/region.h"

namespace {

constexpr ULONG QL_MAX_STANDBY = 26;  // one disk per drive letter

QlPoolExtension* PoolOf(PDEVICE_OBJECT device) {
  return static_cast<QlPoolExtension*>(device->DeviceExtension);
}

ULONG UnitNumberAt(const UCHAR* payload, ULONG i) {
  return QlPayloadGetUlong(payload, qlpayload::kUnits + i * sizeof(storageinfo) +
                                        offsetof(storageinfo, gsiUnitNumber));
}

// The pool of `name` among the pools, the control spin lock held.
QlPoolExtension* FindPoolLocked(QlControlExtension* ctl, PCSTR name) {
  for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList; e = e->Flink) {
    QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
    if (mystrcmpi(pool->PoolName, name) == 0) return pool;
  }
  return nullptr;
}

void RemovePool(QlPoolExtension* pool) {
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  RemoveEntryList(&pool->PoolLink);
  InitializeListHead(&pool->PoolLink);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
}

// Takes the pool off the pool list, frees its saved request and deletes its device.
void DeletePoolDevice(QlPoolExtension* pool) {
  RemovePool(pool);
  if (pool->SavedRequest != nullptr) ExFreePoolWithTag(pool->SavedRequest, QL_POOL_TAG);
  pool->SavedRequest = nullptr;
  IoDeleteDevice(pool->DeviceObject);
}

// Takes over the filter of unit `n` for a pool (kind 2). Refused for a number beyond the disks, a
// disk without a filter, and a unit that already belongs to a pool.
bool TakeOverUnit(ULONG n, UCHAR* deepest) {
  if (n >= QlDiskLimit() || QlIsPoolMember(n)) return false;
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  QlUnitFilterExtension* filter = ctl->UnitTable[n];
  if (filter != nullptr) {
    filter->Kind = QlKindUnitReserved;
    if (UCHAR(filter->LowerDevice->StackSize) > *deepest) *deepest = UCHAR(filter->LowerDevice->StackSize);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  return filter != nullptr;
}

// The device list of the units named by the request (count at 36, records at 40): 0 or a
// QlApiStatus.
ULONG MakeDeviceList(const UCHAR* payload, ULONG count, ULONG segment_size, QLNT* context) {
  if (segment_size == 0) return QL_BAD_SEGMENT_SIZE;
  ULONG bytes = count * ULONG(sizeof(QlDeviceListEntry));
  PVOID list = nullptr;
  ULONG length = 0;
  if (memAllocFunc(bytes, &list, &length) != 0) return QL_NO_MEMORY;
  std::memset(list, 0, bytes);
  auto* entries = static_cast<QlDeviceListEntry*>(list);
  for (ULONG i = 0; i < count; ++i) {
    QlUnitFilterExtension* unit = QlGetUnitFilter(UnitNumberAt(payload, i));
    if (unit == nullptr) {
      memDeallocFunc(list, length);
      return QL_BAD_UNIT_NUMBER;
    }
    ULONGLONG sectors = QlGetDiskSectors(unit->LowerDevice);
    ULONG metadata = QlCalculateMetaDataSize(sectors, segment_size);
    entries[i].DataStart = metadata + 1;
    // A unit too small for its metadata gets no data space; the pool layer refuses it.
    ULONGLONG data = sectors > ULONGLONG(metadata) + 1 ? sectors - metadata - 1 : 0;
    entries[i].DataLength = data > 0xFFFFFFFFull ? 0xFFFFFFFF : ULONG(data);
    entries[i].One = 1;
    entries[i].MetadataSize = metadata;
    entries[i].Unit = unit;
    unit->MetadataSize = metadata;
  }
  context->DeviceList = list;
  context->DeviceListLength = length;
  return 0;
}

// The device list of the request in its context `context`: 0, or a QlApiStatus once the context
// has been released again.
ULONG BuildDeviceList(PIRP irp, const UCHAR* payload, ULONG count, ULONG segment_size, QLNT* context) {
  ULONG failure = MakeDeviceList(payload, count, segment_size, context);
  if (failure != 0) {
    QlRestoreIrpFileObject(irp, context);
    QlDeallocQLNTAndStartWaiter(context);
  }
  return failure;
}

// Hands a checked pool operation to the pool layer; the pool waits for it.
NTSTATUS StartPoolBind(QlPoolExtension* pool, PIRP irp) {
  pool->PendingRequest = irp;
  IoMarkIrpPending(irp);
  poolBind(irp);
  return STATUS_PENDING;
}

void ReleaseUnits(const UCHAR* payload, ULONG first, ULONG count) {
  for (ULONG i = first; i < count; ++i) QlDetachFromStorageUnit(UnitNumberAt(payload, i));
}

// A disk goes online again after a failed unbind when it has a letter (online means lettered).
void RestoreDisksOnline(QlPoolExtension* pool) {
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  for (PLIST_ENTRY e = pool->DiskList.Flink; e != &pool->DiskList; e = e->Flink) {
    QLUCB* disk = CONTAINING_RECORD(e, QLUCB, Link);
    QlSetDiskOnline(disk, disk->DriveLetter != 0 ? QL_ONLINE : QL_OFFLINE);
  }
  pool->OnlineState = QL_ONLINE;
  QlReleaseSpinLock(&pool->SpinLock, saved);
}

void QlPoolUnbindCleanupWork(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  QlPoolExtension* pool = PoolOf(context->Device1);
  auto* request = static_cast<QlMgmtRequest*>(context->MgmtRequest);
  QlPoolUnbindCleanup(pool);
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------------

ULONG QlCalculateMetaDataSize(ULONGLONG unit_sectors, ULONG segment_size) {
  return regionMetadataSectors(unit_sectors, segment_size);
}

ULONGLONG QlGetDiskSectors(PDEVICE_OBJECT device) {
  DISK_GEOMETRY geometry{};
  if (!NT_SUCCESS(QlDoIOControlOnDevice(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry,
                                        sizeof geometry))) {
    return 0;
  }
  return ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder *
         geometry.SectorsPerTrack * geometry.BytesPerSector / QL_SECTOR_SIZE;
}

void QlCompleteMgmtWithContext(PIRP irp, QlMgmtRequest* request, ULONG status) {
  QLNT* context = QlGetIrpContext(irp);
  QlRestoreIrpFileObject(irp, context);
  QlDeallocQLNTAndStartWaiter(context);
  request->status = status;
  QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(QlMgmtRequest));
}

NTSTATUS QlScrubTheDisk(QlUnitFilterExtension* unit) {
  auto* sector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (sector == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(sector, 0, QL_SECTOR_SIZE);
  const ULONG half = unit->MetadataSize / 2;
  const ULONG sectors[4] = {1, 2, half + 1, half + 2};
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG s : sectors) {
    status = QlReadWriteBlockFromDisk(unit->LowerDevice, sector, LONGLONG(s) * QL_SECTOR_SIZE,
                                      IRP_MJ_WRITE);
    if (!NT_SUCCESS(status)) break;
  }
  ExFreePoolWithTag(sector, QL_POOL_TAG);
  return status;
}

// ---- Creation and bind (6, 19) ---------------------------------------------------------------------------

NTSTATUS QlCreatePool(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  if (request == nullptr) return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
  const bool bind = request->operation == QlOpBindPool;
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, request->payload + qlpayload::kPoolName);
  QlControlExtension* ctl = QlControl();

  // A pool of that name already: creation refuses, a bind answers for a pool created in this boot.
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  QlPoolExtension* existing = FindPoolLocked(ctl, name);
  if (existing != nullptr) {
    QlApiStatus answer = QL_NAME_ALREADY_USED;
    if (bind) {
      answer = QL_DISK_IN_USE;
      if ((existing->Flags & 1) && existing->Pcb != nullptr && existing->PendingRequest == nullptr) {
        existing->Flags &= ~1u;  // its first bind request after the creation
        answer = QL_SUCCESS;
      }
    }
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    return QlCompleteMgmt(request, irp, answer);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);

  const ULONG count = QlPayloadGetUlong(request->payload, qlpayload::kUnitCount);
  if (count == 0 || count > QL_MAX_UNITS) return QlCompleteMgmt(request, irp, QL_BAD_UNIT_COUNT);
  // A pool needs a name to be found by; a bind takes the one its units hold.
  if (!bind && name[0] == 0) return QlCompleteMgmt(request, irp, QL_NULL_POINTER);

  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(gQlDriverObject, sizeof(QlPoolExtension), nullptr,
                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) {
    QlLogEntry(gQlControlDevice, QL_MSG_CANNOT_CREATE_DEVICE, "<< unnamed >>");
    return QlCompleteMgmt(request, irp, QL_STATUS_ONE);
  }
  device->Flags |= DO_DIRECT_IO;
  auto* pool = PoolOf(device);
  pool->SavedRequest = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(NonPagedPool, qlpayload::kSavedRequestSize, QL_POOL_TAG));
  if (pool->SavedRequest == nullptr) {
    QlLogEntry(gQlControlDevice, QL_MSG_NO_MEMORY, nullptr);
    IoDeleteDevice(device);
    return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  }
  std::memset(pool->SavedRequest, 0, qlpayload::kSavedRequestSize);
  pool->Kind = QlKindPool;
  pool->DeviceObject = device;
  pool->OnlineState = QL_OFFLINE;  // for the time of the bind
  InitializeListHead(&pool->DiskList);
  QlInitializeSpinLock(&pool->SpinLock);
  // The name is taken at once, so that a second request for the same name finds it.
  std::memcpy(pool->PoolName, name, QL_NAME_SLOT);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  bool taken = FindPoolLocked(ctl, name) != nullptr;
  if (!taken) InsertTailList(&ctl->PoolList, &pool->PoolLink);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  if (taken) {
    ExFreePoolWithTag(pool->SavedRequest, QL_POOL_TAG);
    IoDeleteDevice(device);
    return QlCompleteMgmt(request, irp, bind ? QL_DISK_IN_USE : QL_NAME_ALREADY_USED);
  }

  ULONG failure = 0;
  ULONG taken_units = 0;
  for (ULONG i = 0; i < count && failure == 0; ++i) {
    const ULONG n = UnitNumberAt(request->payload, i);
    if (n >= QlDiskLimit()) {
      failure = QL_BAD_UNIT_NUMBER;
      break;
    }
    for (ULONG j = 0; j < i; ++j) {
      if (UnitNumberAt(request->payload, j) == n) failure = QL_BAD_UNIT_NUMBER;  // listed twice
    }
    if (failure != 0) break;
    ULONG flags = QlPayloadGetUlong(request->payload, qlpayload::kPoolFlags);
    if (bind && !(flags & qlpayload::kPoolFlagSegmentSizeValid)) {
      ULONG segment = ReGetPoolSegSizeFromDisk(n);
      if (segment != 0) {
        QlPayloadPutUlong(request->payload, qlpayload::kSegmentSize, segment);
        QlPayloadPutUlong(request->payload, qlpayload::kPoolFlags,
                          flags | qlpayload::kPoolFlagSegmentSizeValid);
      } else if (i + 1 == count) {
        failure = QL_BAD_UNIT_NUMBER;
        break;
      }
    }
    if (!TakeOverUnit(n, &pool->DeepestUnitStack)) {
      failure = QL_BAD_UNIT_NUMBER;
      break;
    }
    // The units of a pool bound for the cluster are shared storage: each transfer to them checks the
    // node's lease immediately before it touches the disk.
    if (bind && (flags & qlpayload::kPoolFlagCluster)) zhk::kernel::MarkLocalDiskShared(n);
    taken_units = i + 1;
  }

  QLNT* context = nullptr;
  if (failure == 0) {
    std::memcpy(pool->SavedRequest, request->payload, qlpayload::kSavedRequestSize);
    context = QlSetupIrpContextForManagementOperation(irp, device, device, request);
    if (context == nullptr) failure = QL_NO_MEMORY;
  }
  if (failure == 0) {
    failure = BuildDeviceList(irp, request->payload, count,
                              QlPayloadGetUlong(request->payload, qlpayload::kSegmentSize), context);
  }
  if (failure != 0) {
    ReleaseUnits(request->payload, 0, taken_units);
    DeletePoolDevice(pool);
    return QlCompleteMgmt(request, irp, failure);
  }
  return StartPoolBind(pool, irp);
}

void QlFinishPoolBind(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status) {
  QLNT* context = QlGetIrpContext(irp);
  auto* request = static_cast<QlMgmtRequest*>(context->MgmtRequest);
  QlPoolExtension* pool = PoolOf(pool_device);
  pool->PendingRequest = nullptr;
  if (status != 0) {
    const ULONG count = QlSavedUnitCount(pool);
    for (ULONG i = 0; i < count; ++i) QlDetachFromStorageUnit(UnitNumberAt(pool->SavedRequest, i));
    DeletePoolDevice(pool);
    QlPayloadPutUlong(request->reserved, qlbindfault::kDisk, context->BindFaultDisk);
    QlPayloadPutUlong(request->reserved, qlbindfault::kStatus, status);
    QlCompleteMgmtWithContext(irp, request, MapVMSToNTError(status));
    return;
  }
  if (request->operation == QlOpBindPool) {
    // A pool bound for the cluster is fenced with the node's lease, before any of its disks serves.
    if (QlPayloadGetUlong(request->payload, qlpayload::kPoolFlags) & qlpayload::kPoolFlagCluster) {
      pool->ClusterFence.store(QL_FENCE_CLUSTER);
    }
    // The name recorded on the units is the pool's name from now on, unless another pool of the
    // node has it: two pools of one name would leave one of them out of reach of every request by
    // name, and send requests meant for it (the unbind after a failed recovery of its disks, too)
    // to the other. The pool then keeps the name it was bound by, and the answer says so.
    QLCB* pcb = pool->Pcb;
    UCHAR recorded[QL_NAME_SLOT] = {};
    std::memcpy(recorded, pcb->PoolName, sizeof pcb->PoolName);
    CHAR name[QL_NAME_SLOT];
    QlCopyName(name, recorded);
    KIRQL saved;
    QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
    QlPoolExtension* holder = FindPoolLocked(QlControl(), name);
    if (holder == nullptr || holder == pool) QlCopyName(pool->PoolName, recorded);
    std::memcpy(request->payload + qlpayload::kPoolName, pool->PoolName, QL_NAME_SLOT);
    QlReleaseSpinLock(&QlControl()->SpinLock, saved);
    request->status = QL_SUCCESS;
    QlQueueIrpWork(ReAttemptDisksRecovery, irp);
    return;
  }
  pool->Flags |= 1;
  pool->OnlineState = QL_ONLINE;
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

// ---- Adding units (1) --------------------------------------------------------------------------------------

NTSTATUS QlAddUnits(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  QLCB* pcb = pool->Pcb;
  const ULONG count = QlPayloadGetUlong(request->payload, qlpayload::kUnitCount);
  if (count == 0) return QlCompleteMgmt(request, irp, QL_BAD_UNIT_COUNT);
  if (count > QL_MAX_UNITS || count + QlSavedUnitCount(pool) > QL_MAX_UNITS) {
    return QlCompleteMgmt(request, irp, QL_TOO_MANY_UNITS);
  }
  UCHAR deepest = pool->DeepestUnitStack;
  for (ULONG i = 0; i < count; ++i) {
    // Units taken over before a refused one stay reserved.
    if (!TakeOverUnit(UnitNumberAt(request->payload, i), &deepest)) {
      return QlCompleteMgmt(request, irp, QL_BAD_UNIT_NUMBER);
    }
    for (ULONG j = 0; j < i; ++j) {
      if (UnitNumberAt(request->payload, j) == UnitNumberAt(request->payload, i)) {
        return QlCompleteMgmt(request, irp, QL_BAD_UNIT_NUMBER);
      }
    }
  }
  QLNT* context = QlSetupIrpContextForManagementOperation(irp, pool->DeviceObject, pool->DeviceObject,
                                                          request);
  if (context == nullptr) return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  ULONG failure = BuildDeviceList(irp, request->payload, count, pcb->SegmentSize, context);
  if (failure != 0) return QlCompleteMgmt(request, irp, failure);
  return StartPoolBind(pool, irp);
}

namespace {

void FinishAdd(PIRP irp, QlPoolExtension* pool, QlMgmtRequest* request, bool success) {
  pool->PendingRequest = nullptr;
  const ULONG count = QlPayloadGetUlong(request->payload, qlpayload::kUnitCount);
  if (!success) {
    ReleaseUnits(request->payload, 0, count);
    QlCompleteMgmtWithContext(irp, request, request->status != 0 ? request->status : QL_BAD_UNIT_NUMBER);
    return;
  }
  const ULONG had = QlSavedUnitCount(pool);
  KIRQL saved;
  QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
  for (ULONG i = 0; i < count && had + i < QL_MAX_UNITS; ++i) {
    std::memcpy(pool->SavedRequest + qlpayload::kUnits + (had + i) * sizeof(storageinfo),
                request->payload + qlpayload::kUnits + i * sizeof(storageinfo), sizeof(storageinfo));
    QlUnitFilterExtension* unit = QlControl()->UnitTable[UnitNumberAt(request->payload, i)];
    if (unit != nullptr && UCHAR(unit->LowerDevice->StackSize) > pool->DeepestUnitStack) {
      pool->DeepestUnitStack = UCHAR(unit->LowerDevice->StackSize);
    }
  }
  ULONG total = had + count < QL_MAX_UNITS ? had + count : QL_MAX_UNITS;
  QlPayloadPutUlong(pool->SavedRequest, qlpayload::kUnitCount, total);
  QlReleaseSpinLock(&QlControl()->SpinLock, saved);
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

}  // namespace

// ---- Deletion and unbind (8, 20) ---------------------------------------------------------------------------

NTSTATUS QlDeletePool(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  if (request == nullptr) return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
  const bool remove = request->operation == QlOpDeletePool;
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, request->payload + qlpayload::kPoolName);
  QlPoolExtension* pool = QlFindPool(name);
  if (pool == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_POOL);
  // A pool in the middle of a bind or an add is neither deleted nor unbound under it.
  if (pool->PendingRequest != nullptr) return QlCompleteMgmt(request, irp, QL_DISK_IN_USE);
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  bool has_disks = !IsListEmpty(&pool->DiskList);
  QlReleaseSpinLock(&pool->SpinLock, saved);
  if (remove && has_disks) return QlCompleteMgmt(request, irp, QL_POOL_NOT_EMPTY);
  const bool offline = pool->OnlineState != QL_ONLINE || pool->Pcb == nullptr;
  if (offline && !remove) return QlCompleteMgmt(request, irp, QL_SUCCESS);

  QLNT* context = QlSetupIrpContextForManagementOperation(irp, pool->DeviceObject, pool->DeviceObject,
                                                          request);
  if (context == nullptr) return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  IoMarkIrpPending(irp);
  if (offline) {
    request->status = QL_SUCCESS;
    QlQueueIrpWork(QlPoolDeleteCleanup, irp);
    return STATUS_PENDING;
  }
  // Every disk goes offline for the unbind; the served letters' standby stops (outside the lock).
  CHAR served[qlpayload::kServedLettersSize + 1] = {};
  std::memcpy(served, request->payload + qlpayload::kServedLetters, qlpayload::kServedLettersSize);
  struct Standby {
    ULONG Number;
    CHAR Letter;
  } standby[QL_MAX_STANDBY];
  ULONG stops = 0;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  for (PLIST_ENTRY e = pool->DiskList.Flink; e != &pool->DiskList; e = e->Flink) {
    QLUCB* disk = CONTAINING_RECORD(e, QLUCB, Link);
    if (!remove && disk->DriveLetter != 0 && QlCheckIfDriveInServedList(disk->DriveLetter, served) &&
        stops < QL_MAX_STANDBY) {
      standby[stops++] = {disk->DiskNumber, disk->DriveLetter};
    }
    QlSetDiskOnline(disk, QL_OFFLINE);
  }
  QlReleaseSpinLock(&pool->SpinLock, saved);
  for (ULONG i = 0; i < stops; ++i) QlCallKELOServer(standby[i].Number, standby[i].Letter, 0);
  poolUnbind(pool->DeviceObject, 0, irp, 0);
  return STATUS_PENDING;
}

void QlPoolDeleteCleanup(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  QlPoolExtension* pool = PoolOf(context->Device1);
  auto* request = static_cast<QlMgmtRequest*>(context->MgmtRequest);
  const ULONG count = QlSavedUnitCount(pool);
  for (ULONG i = 0; i < count; ++i) {
    const ULONG n = UnitNumberAt(pool->SavedRequest, i);
    QlUnitFilterExtension* unit = QlGetUnitFilter(n);
    if (unit == nullptr) continue;
    if (!NT_SUCCESS(QlScrubTheDisk(unit))) QlLogEntry(gQlControlDevice, QL_MSG_DISK_IO_FAILED, nullptr);
    QlDetachFromStorageUnit(n);
  }
  ULONG status = request->status;
  DeletePoolDevice(pool);
  QlCompleteMgmtWithContext(irp, request, status);
}

void QlPoolUnbindCleanup(QlPoolExtension* pool) {
  QlControlExtension* ctl = QlControl();
  for (;;) {
    KIRQL saved;
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    if (IsListEmpty(&pool->DiskList)) {
      pool->OnlineState = QL_OFFLINE;
      QlReleaseSpinLock(&pool->SpinLock, saved);
      break;
    }
    QLUCB* disk = CONTAINING_RECORD(RemoveHeadList(&pool->DiskList), QLUCB, Link);
    QlReleaseSpinLock(&pool->SpinLock, saved);
    QlUnlinkDriveLetter(disk);
    disk->Pcb = nullptr;
    disk->PoolConfigLock = nullptr;
    disk->Pool = nullptr;
    QlDiscardDisk(disk);
  }
  (void)ctl;
  DeletePoolDevice(pool);
}

void QlFenceClusterPools(PVOID) {
  if (gQlControlDevice == nullptr) return;
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList; e = e->Flink) {
    QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
    UCHAR bound = QL_FENCE_CLUSTER;
    pool->ClusterFence.compare_exchange_strong(bound, QL_FENCE_FENCED);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
}

// ---- Completion of operations 1, 8 and 20 (the disk operations are in mgmt_disk.cpp) -----------------------

void QlFinishPoolOperation(PIRP irp, QlPoolExtension* pool, QlMgmtRequest* request, ULONG success) {
  switch (request->operation) {
    case QlOpAddUnits:
      return FinishAdd(irp, pool, request, success != 0);
    case QlOpDeletePool:
      if (success) {
        pool->OnlineState = QL_OFFLINE;
        request->status = QL_SUCCESS;
        QlQueueIrpWork(QlPoolDeleteCleanup, irp);
        return;
      }
      RestoreDisksOnline(pool);
      return QlCompleteMgmtWithContext(irp, request, QL_BAD_UNIT_NUMBER);
    default:  // 20
      if (success) {
        QlQueueIrpWork(QlPoolUnbindCleanupWork, irp);
        return;
      }
      RestoreDisksOnline(pool);
      return QlCompleteMgmtWithContext(irp, request, QL_BAD_UNIT_NUMBER);
  }
}
