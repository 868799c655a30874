// DriverEntry, unloading, the pool-space timer and the pool-bind thread.
#include <cstring>

#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/engine/mapops.h"

namespace {

constexpr char kControlDeviceName[] = "\\Device\\QLDRIVER";

// Initialises the control extension of a new control device (its memory is zero-filled).
void InitControlExtension(QlControlExtension* ctl) {
  ctl->Kind = QlKindControl;
  QlInitializeSpinLock(&ctl->SpinLock);
  InitializeListHead(&ctl->FreeDiskList);
  InitializeListHead(&ctl->HeldDiskList);
  InitializeListHead(&ctl->FreeContextQueue);
  InitializeListHead(&ctl->PoolList);
  InitializeListHead(&ctl->WaiterQueue);
  InitializeListHead(&ctl->DiskNumberList);
  InitializeListHead(&ctl->DeferredEntryQueue);
  InitializeListHead(&ctl->ContextBlocks);
  QlInitializeContextShards(ctl);
  ExInitializeFastMutex(&ctl->NumberingMutex);
  KeInitializeEvent(&ctl->PoolBindEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&ctl->RecoveryEvent, NotificationEvent, FALSE);
  ctl->ContextCount = 0;
}

// The first chunk of the virtual-disk number list and the first block of request contexts.
bool AllocateInitialBlocks(QlControlExtension* ctl) {
  auto* chunk = static_cast<QlDiskNumberChunk*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QlDiskNumberChunk), QL_POOL_TAG));
  if (chunk == nullptr) return false;
  std::memset(chunk, 0, sizeof *chunk);
  InsertTailList(&ctl->DiskNumberList, &chunk->Link);

  auto* block = static_cast<QlContextBlock*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QlContextBlock), QL_POOL_TAG));
  if (block == nullptr) return false;
  std::memset(block, 0, sizeof *block);
  InsertTailList(&ctl->ContextBlocks, &block->Link);
  for (QLNT& context : block->Contexts) InsertTailList(&ctl->FreeContextQueue, &context.Links);
  ctl->ContextCount = QL_CONTEXT_BLOCK;
  return true;
}

void FreeList(PLIST_ENTRY head) {
  while (!IsListEmpty(head)) ExFreePoolWithTag(RemoveHeadList(head), QL_POOL_TAG);
}

// Deletes a disk device and its partition devices with their names and links.
void DeleteDiskDevices(QLUCB* disk) {
  PDEVICE_OBJECT partition = disk->FirstPartition;
  while (partition != nullptr) {
    auto* ext = static_cast<QlPartitionExtension*>(partition->DeviceExtension);
    PDEVICE_OBJECT next = ext->NextPartition;
    IoDeleteDevice(partition);
    partition = next;
  }
  UNICODE_STRING link;
  if (NT_SUCCESS(QlMakeUnicodeString("\\DosDevices\\PhysicalDrive%d", LONG(disk->DiskNumber), -1,
                                     &link))) {
    IoDeleteSymbolicLink(&link);
    RtlFreeUnicodeString(&link);
  }
  IoDeleteDevice(disk->DeviceObject);
}

}  // namespace

void QlUnload(PDRIVER_OBJECT driver) {
  zhk::kernel::ClusterFenceUnregister(QlFenceClusterPools, nullptr);
  if (gQlControlDevice == nullptr) return;
  QlControlExtension* ctl = QlControl();
  // Bound pools are unbound first, so that their maps and control blocks are freed; their units
  // keep their metadata and are found again at the next start.
  QlUnbindPoolsForUnload();

  if (ctl->TimerInitialized) IoStopTimer(gQlControlDevice);

  if (ctl->PoolBindThread != nullptr) {
    InterlockedExchange(&ctl->StopPoolBind, 1);
    KeSetEvent(&ctl->PoolBindEvent, IO_NO_INCREMENT, FALSE);
    PVOID thread = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(ctl->PoolBindThread, 0, PsThreadType, KernelMode,
                                             &thread, nullptr))) {
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
    }
    ZwClose(ctl->PoolBindThread);
    ctl->PoolBindThread = nullptr;
  }
  // Transfers still waiting for the pool-bind thread belong to their shop lists, not to this queue.
  InitializeListHead(&ctl->DeferredEntryQueue);

  // Storage-unit filters, pools, disks and partitions that are still there.
  for (ULONG n = 0; n < QL_UNIT_TABLE_SIZE; ++n) {
    QlUnitFilterExtension* filter = ctl->UnitTable[n];
    if (filter == nullptr) continue;
    ctl->UnitTable[n] = nullptr;
    IoDetachDevice(filter->LowerDevice);
    IoDeleteDevice(filter->DeviceObject);
  }
  while (!IsListEmpty(&ctl->PoolList)) {
    QlPoolExtension* pool = CONTAINING_RECORD(RemoveHeadList(&ctl->PoolList), QlPoolExtension,
                                              PoolLink);
    while (!IsListEmpty(&pool->DiskList)) {
      DeleteDiskDevices(CONTAINING_RECORD(RemoveHeadList(&pool->DiskList), QLUCB, Link));
    }
    if (pool->SavedRequest != nullptr) ExFreePoolWithTag(pool->SavedRequest, QL_POOL_TAG);
    IoDeleteDevice(pool->DeviceObject);
  }
  for (PLIST_ENTRY list : {&ctl->FreeDiskList, &ctl->HeldDiskList}) {
    while (!IsListEmpty(list)) DeleteDiskDevices(CONTAINING_RECORD(RemoveHeadList(list), QLUCB, Link));
  }

  FreeList(&ctl->ContextBlocks);
  FreeList(&ctl->DiskNumberList);
  InitializeListHead(&ctl->FreeContextQueue);
  QlInitializeContextShards(ctl);
  ctl->ContextCount = 0;

  if (ctl->LinkCreated) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\QUILLET");
    IoDeleteSymbolicLink(&link);
  }
  IoDeleteDevice(gQlControlDevice);
  gQlControlDevice = nullptr;
  gQlDriverObject = nullptr;
  (void)driver;
}

namespace qldriver {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING /*registry_path*/) {
  driver->MajorFunction[IRP_MJ_CREATE] = QlCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = QlCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = QlReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = QlReadWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = QlMisc;
  driver->MajorFunction[IRP_MJ_QUERY_VOLUME_INFORMATION] = QlMisc;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = QlDeviceControl;
  driver->DriverUnload = QlUnload;
  gQlDriverObject = driver;
  // The layers below hand the requests that carry a context back to the front end when they end.
  QlSetRequestRelease(QlReadWriteComplete);
  poolSetCompletions(QlPoolBindComplete, QlManagementOperationComplete);

  UNICODE_STRING name;
  if (!NT_SUCCESS(QlMakeUnicodeString(kControlDeviceName, -1, -1, &name))) {
    QlLogEntry(driver, QL_MSG_INIT_FAILED, nullptr);
    gQlDriverObject = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  PDEVICE_OBJECT control = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(QlControlExtension), &name, FILE_DEVICE_UNKNOWN,
                                   0, FALSE, &control);
  RtlFreeUnicodeString(&name);
  if (!NT_SUCCESS(status)) {
    QlLogEntry(driver, QL_MSG_CANNOT_CREATE_DEVICE, kControlDeviceName);
    gQlDriverObject = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  gQlControlDevice = control;
  QlControlExtension* ctl = QlControl();
  InitControlExtension(ctl);
  control->Flags |= DO_DIRECT_IO;

  UNICODE_STRING link;
  UNICODE_STRING target;
  RtlInitUnicodeString(&link, u"\\DosDevices\\QUILLET");
  RtlInitUnicodeString(&target, u"\\Device\\QLDRIVER");
  if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &target))) {
    QlLogEntry(driver, QL_MSG_INIT_FAILED, nullptr);
    QlUnload(driver);
    return STATUS_UNSUCCESSFUL;
  }
  ctl->LinkCreated = TRUE;

  if (!AllocateInitialBlocks(ctl)) {
    QlLogEntry(driver, QL_MSG_NO_MEMORY, nullptr);
    QlUnload(driver);
    return STATUS_UNSUCCESSFUL;
  }

  cluInitialize();

  if (!NT_SUCCESS(IoInitializeTimer(control, QlPoolSpaceTimerCallback, nullptr))) {
    QlLogEntry(driver, QL_MSG_INIT_FAILED, nullptr);
    QlUnload(driver);
    return STATUS_UNSUCCESSFUL;
  }
  ctl->TimerInitialized = TRUE;
  IoStartTimer(control);

  if (!NT_SUCCESS(PsCreateSystemThread(&ctl->PoolBindThread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                       nullptr, QlSingleThreadPoolBind, control))) {
    ctl->PoolBindThread = nullptr;
    QlLogEntry(driver, QL_MSG_INIT_FAILED, nullptr);
    QlUnload(driver);
    return STATUS_UNSUCCESSFUL;
  }

  if (ReIsRecoveryNeeded()) {
    KeInitializeEvent(&ctl->RecoveryEvent, NotificationEvent, FALSE);
    HANDLE recovery = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&recovery, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                        ReAttemptPoolRecovery, control))) {
      KeWaitForSingleObject(&ctl->RecoveryEvent, Executive, KernelMode, FALSE, nullptr);
      ZwClose(recovery);
    }
  }

  // A node whose cluster lease may run out stops serving the pools bound for the cluster.
  zhk::kernel::ClusterFenceRegister(QlFenceClusterPools, nullptr);
  QlLogEntry(driver, QL_MSG_STARTED, nullptr);
  return STATUS_SUCCESS;
}

}  // namespace qldriver

// Every second, under the control spin lock. A pool is looked at only while one of its bound disks is a
// snapshot (without snapshots nothing takes new space). Its shortage is reported the moment it worsens
// (free space down to a third, then to a twentieth: the warning's text says 30 percent, its threshold is
// a third) and again every QL_POOL_SPACE_PERIOD seconds while it lasts; a pool a write found full is
// reported once each time it becomes full.
void QlPoolSpaceTimerCallback(PDEVICE_OBJECT device, PVOID /*context*/) {
  QlControlExtension* ctl = static_cast<QlControlExtension*>(device->DeviceExtension);
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  ctl->TickCounter += 1;
  const bool period = ctl->TickCounter >= QL_POOL_SPACE_PERIOD;
  if (period) ctl->TickCounter = 0;
  for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList; e = e->Flink) {
    QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
    QLCB* pcb = pool->Pcb;
    if (pcb == nullptr) break;
    bool has_snapshot = false;
    KIRQL pool_saved;
    QlAcquireSpinLock(&pool->SpinLock, &pool_saved);
    for (PLIST_ENTRY d = pool->DiskList.Flink; d != &pool->DiskList; d = d->Flink) {
      if (CONTAINING_RECORD(d, QLUCB, Link)->SnapshotNumber != 0) {
        has_snapshot = true;
        break;
      }
    }
    QlReleaseSpinLock(&pool->SpinLock, pool_saved);
    if (!has_snapshot) {
      pool->SpaceState = 0;
      continue;
    }
    // The counts and flags change under the pool's own locks; each word is read whole.
    const ULONG total = __atomic_load_n(&pcb->TotalSegments, __ATOMIC_RELAXED);
    const ULONG free = __atomic_load_n(&pcb->FreeSegments, __ATOMIC_RELAXED);
    const ULONG flags = __atomic_load_n(&pcb->Flags, __ATOMIC_ACQUIRE);
    const ULONG level = free <= total / 20 ? QL_SPACE_CRITICAL : free <= total / 3 ? QL_SPACE_LOW : 0;
    const bool full = (flags & QLCB_POOL_FULL) != 0;
    if (level != 0 && (period || level > (pool->SpaceState & QL_SPACE_LEVEL))) {
      QlLogEntry(device, level == QL_SPACE_CRITICAL ? QL_MSG_POOL_SPACE_CRITICAL : QL_MSG_POOL_SPACE_LOW,
                 pool->PoolName);
    }
    if (full && !(pool->SpaceState & QL_SPACE_FULL)) {
      QlLogEntry(device, (flags & QLCB_WAIT_WHEN_FULL) ? QL_MSG_POOL_FULL_WAITING : QL_MSG_POOL_FULL, pool->PoolName);
    }
    pool->SpaceState = level | (full ? QL_SPACE_FULL : 0);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
}

void QlSingleThreadPoolBind(PVOID context) {
  auto* control = static_cast<PDEVICE_OBJECT>(context);
  auto* ctl = static_cast<QlControlExtension*>(control->DeviceExtension);
  for (;;) {
    KeWaitForSingleObject(&ctl->PoolBindEvent, Executive, KernelMode, FALSE, nullptr);
    KeResetEvent(&ctl->PoolBindEvent);
    if (ctl->StopPoolBind != 0) break;
    KIRQL saved;
    QlAcquireSpinLock(&ctl->SpinLock, &saved);
    while (!IsListEmpty(&ctl->DeferredEntryQueue)) {
      // The entry is the transfer request itself; posting it hands it back to its shop list.
      PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ctl->DeferredEntryQueue), IRP,
                                   Tail.Overlay.ListEntry);
      QlReleaseSpinLock(&ctl->SpinLock, saved);
      shoplistEntryPost(irp);
      QlAcquireSpinLock(&ctl->SpinLock, &saved);
    }
    QlReleaseSpinLock(&ctl->SpinLock, saved);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}
