// The QLNT context pool, the waiter queue of reads and writes, and the performance counters.
#include <cstring>

#include "snapshot_disk/front/ql_context.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"

namespace {

DISK_PERFORMANCE* PerfOf(PDEVICE_OBJECT device) {
  switch (QlKindOf(device)) {
    case QlKindDisk:
    case QlKindDiskAlt:
      return &static_cast<QLUCB*>(device->DeviceExtension)->Perf;
    case QlKindPartition:
      return &static_cast<QlPartitionExtension*>(device->DeviceExtension)->Perf;
    default:
      return nullptr;
  }
}

// Adds `delta` to the queue depth of `device` and, for a partition, of its disk.
void AddQueueDepth(PDEVICE_OBJECT device, LONG delta) {
  QLUCB* disk = QlDiskOfDevice(device);
  DISK_PERFORMANCE* perf = PerfOf(device);
  if (disk == nullptr || perf == nullptr) return;
  KIRQL saved;
  QlAcquireSpinLock(&disk->CounterLock, &saved);
  perf->QueueDepth += ULONG(delta);
  if (perf != &disk->Perf) disk->Perf.QueueDepth += ULONG(delta);
  QlReleaseSpinLock(&disk->CounterLock, saved);
}

// Takes a free context or grows the pool by one block. Control spin lock held.
QLNT* TakeContextLocked(QlControlExtension* ctl) {
  if (!IsListEmpty(&ctl->FreeContextQueue)) {
    return CONTAINING_RECORD(RemoveHeadList(&ctl->FreeContextQueue), QLNT, Links);
  }
  if (ctl->ContextCount >= QL_CONTEXT_MAX) return nullptr;
  auto* block = static_cast<QlContextBlock*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QlContextBlock), QL_POOL_TAG));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof *block);
  InsertTailList(&ctl->ContextBlocks, &block->Link);
  ctl->ContextCount += QL_CONTEXT_BLOCK;
  for (ULONG i = 1; i < QL_CONTEXT_BLOCK; ++i) {
    InsertTailList(&ctl->FreeContextQueue, &block->Contexts[i].Links);
  }
  return &block->Contexts[0];
}

// Where a waiting read or write keeps its device and arrival time until it gets a context.
constexpr int kWaiterDevice = 0;
constexpr int kWaiterStartTime = 1;

}  // namespace

QLNT* QlAllocateQLNT() {
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  QLNT* context = TakeContextLocked(ctl);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  return context;
}

QLNT* QlSetupIrpContextForReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  QLNT* context = QlAllocateQLNT();
  if (context == nullptr) return nullptr;
  QlSetupOurIrpContext(irp, context);
  context->Device1 = device;
  context->StartTime = KeQueryPerformanceCounter(nullptr);
  AddQueueDepth(device, 1);
  return context;
}

// Takes a context for a read or write, or, when none can be had, appends the request to the waiter
// queue; both under one hold of the control spin lock, so that a context released meanwhile always
// finds the waiter. The request is counted in the queue depth and timed from its arrival either way.
// Answers the context, or nullptr when the request now waits.
QLNT* QlSetupIrpContextForReadWriteOrWait(PDEVICE_OBJECT device, PIRP irp) {
  QlControlExtension* ctl = QlControl();
  LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
  AddQueueDepth(device, 1);
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  QLNT* context = TakeContextLocked(ctl);
  if (context == nullptr) {
    irp->Tail.Overlay.DriverContext[kWaiterDevice] = device;
    irp->Tail.Overlay.DriverContext[kWaiterStartTime] =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.QuadPart));
    IoMarkIrpPending(irp);
    InsertTailList(&ctl->WaiterQueue, &irp->Tail.Overlay.ListEntry);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  if (context != nullptr) {
    QlSetupOurIrpContext(irp, context);
    context->Device1 = device;
    context->StartTime = now;
  }
  return context;
}

QLNT* QlSetupIrpContextForManagementOperation(PIRP irp, PDEVICE_OBJECT device1,
                                              PDEVICE_OBJECT device2, PVOID mgmt_request) {
  QLNT* context = QlAllocateQLNT();
  if (context == nullptr) return nullptr;
  QlSetupOurIrpContext(irp, context);
  context->Device1 = device1;
  context->Device2 = device2;
  context->MgmtRequest = mgmt_request;
  return context;
}

void QlDeallocQLNTAndStartWaiter(QLNT* context) {
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  if (IsListEmpty(&ctl->WaiterQueue)) {
    InsertTailList(&ctl->FreeContextQueue, &context->Links);
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    return;
  }
  PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ctl->WaiterQueue), IRP, Tail.Overlay.ListEntry);
  QlReleaseSpinLock(&ctl->SpinLock, saved);

  auto* device = static_cast<PDEVICE_OBJECT>(irp->Tail.Overlay.DriverContext[kWaiterDevice]);
  LARGE_INTEGER start;
  start.QuadPart = static_cast<LONGLONG>(
      reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[kWaiterStartTime]));
  QlSetupOurIrpContext(irp, context);
  context->Device1 = device;
  context->StartTime = start;

  // A released context must always start its waiter, so the fork cannot fail.
  QlForkStartIo(irp, 0);
}

void QlUpdatePerfStats(PIRP irp, QLNT* context) {
  PDEVICE_OBJECT device = context->Device1;
  QLUCB* disk = QlDiskOfDevice(device);
  DISK_PERFORMANCE* perf = PerfOf(device);
  if (disk == nullptr || perf == nullptr) return;
  LONGLONG elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - context->StartTime.QuadPart;
  bool read = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ;
  ULONGLONG bytes = irp->IoStatus.Information;
  KIRQL saved;
  QlAcquireSpinLock(&disk->CounterLock, &saved);
  DISK_PERFORMANCE* records[2] = {perf, perf == &disk->Perf ? nullptr : &disk->Perf};
  for (DISK_PERFORMANCE* p : records) {
    if (p == nullptr) continue;
    p->QueueDepth -= 1;
    if (read) {
      p->BytesRead.QuadPart += LONGLONG(bytes);
      p->ReadCount += 1;
      p->ReadTime.QuadPart += elapsed;
    } else {
      p->BytesWritten.QuadPart += LONGLONG(bytes);
      p->WriteCount += 1;
      p->WriteTime.QuadPart += elapsed;
    }
  }
  QlReleaseSpinLock(&disk->CounterLock, saved);
}

void QlReadWriteComplete(PIRP irp) {
  QLNT* context = QlGetIrpContext(irp);
  QlUpdatePerfStats(irp, context);
  QlRestoreIrpFileObject(irp, context);
  QlDeallocQLNTAndStartWaiter(context);
}
