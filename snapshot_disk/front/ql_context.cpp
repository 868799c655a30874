// The QLNT context pool, the waiter queue of reads and writes, and the performance counters.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/spin.h"
#include "snapshot_disk/front/ql_context.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"

namespace {

QlPerfCounters* PerfOf(PDEVICE_OBJECT device) {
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
  QlPerfCounters* perf = PerfOf(device);
  if (disk == nullptr || perf == nullptr) return;
  const unsigned line = zhk::ThisShardLine();
  perf->AddOn(line, QlPerfQueueDepth, delta);
  if (perf != &disk->Perf) disk->Perf.AddOn(line, QlPerfQueueDepth, delta);
}

// The cache of the calling processor.
QlContextShard* ThisShard(QlControlExtension* ctl) {
  return &ctl->ContextShards[KeGetCurrentProcessorNumber() % QL_CONTEXT_SHARDS];
}

// A cache's lock: a plain lock word, taken as the kernel's spin locks take theirs and given back with
// a store. It is held only around a few list operations and nothing is taken while it is held (the control spin
// lock may be held around it, never the other way round), so it needs neither a raised IRQL nor
// the kernel's spin-lock bookkeeping, which cost a request more than the list operations.
class ShardLock {
 public:
  explicit ShardLock(QlContextShard* shard) : word_(shard->Lock) {
    zhk::AcquireSpinWord(word_, KSPIN_LOCK(1));
  }
  ~ShardLock() { word_.store(0, std::memory_order_release); }
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

 private:
  std::atomic_ref<KSPIN_LOCK> word_;
};

// Takes a context from a cache; nullptr when it holds none. The control spin lock may be held.
QLNT* TakeFromShard(QlContextShard* shard) {
  ShardLock lock(shard);
  if (IsListEmpty(&shard->Free)) return nullptr;
  --shard->Count;
  return CONTAINING_RECORD(RemoveHeadList(&shard->Free), QLNT, Links);
}

// Keeps a released context in the calling processor's cache, unless the cache is full or a request
// waits for a context or is looking for one. Whoever looks through the caches counts itself in
// ContextSeekers (under the control spin lock) before it looks at the first cache, so a context put
// into a cache that it has looked at already sees the count here and goes to the free queue instead.
bool KeepInShard(QlControlExtension* ctl, QLNT* context) {
  QlContextShard* shard = ThisShard(ctl);
  ShardLock lock(shard);
  if (__atomic_load_n(&ctl->ContextSeekers, __ATOMIC_RELAXED) != 0) return false;
  if (shard->Count >= QL_CONTEXT_SHARD_KEEP) return false;
  InsertHeadList(&shard->Free, &context->Links);
  ++shard->Count;
  return true;
}

// Takes a free context or grows the pool by one block. Control spin lock held, and the caller
// counted in ContextSeekers.
QLNT* TakeContextLocked(QlControlExtension* ctl) {
  if (!IsListEmpty(&ctl->FreeContextQueue)) {
    return CONTAINING_RECORD(RemoveHeadList(&ctl->FreeContextQueue), QLNT, Links);
  }
  for (QlContextShard& shard : ctl->ContextShards) {
    if (QLNT* context = TakeFromShard(&shard)) return context;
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

void AddSeekers(QlControlExtension* ctl, LONG delta) {
  __atomic_store_n(&ctl->ContextSeekers, ctl->ContextSeekers + delta, __ATOMIC_RELAXED);
}

// Where a waiting read or write keeps its device and arrival time until it gets a context.
constexpr int kWaiterDevice = 0;
constexpr int kWaiterStartTime = 1;

// A context from the caller's cache or, under the control spin lock, from anywhere (see
// TakeContextLocked). When none can be had and `waiter` is given, the request is queued for one in
// the same hold of the control spin lock, marked pending with its device and arrival time.
QLNT* TakeContext(QlControlExtension* ctl, PIRP waiter, PDEVICE_OBJECT device, LARGE_INTEGER now) {
  if (QLNT* context = TakeFromShard(ThisShard(ctl))) return context;
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  AddSeekers(ctl, 1);
  QLNT* context = TakeContextLocked(ctl);
  if (context == nullptr && waiter != nullptr) {
    // Stays counted in ContextSeekers until a released context starts it.
    waiter->Tail.Overlay.DriverContext[kWaiterDevice] = device;
    waiter->Tail.Overlay.DriverContext[kWaiterStartTime] =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.QuadPart));
    IoMarkIrpPending(waiter);
    InsertTailList(&ctl->WaiterQueue, &waiter->Tail.Overlay.ListEntry);
  } else {
    AddSeekers(ctl, -1);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  return context;
}

}  // namespace

void QlInitializeContextShards(QlControlExtension* ctl) {
  ctl->ContextSeekers = 0;
  for (QlContextShard& shard : ctl->ContextShards) {
    shard.Lock = 0;
    InitializeListHead(&shard.Free);
    shard.Count = 0;
  }
}

void QlFlushContextCaches() {
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  for (QlContextShard& shard : ctl->ContextShards) {
    while (QLNT* context = TakeFromShard(&shard)) InsertTailList(&ctl->FreeContextQueue, &context->Links);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
}

QLNT* QlAllocateQLNT() { return TakeContext(QlControl(), nullptr, nullptr, {}); }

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
  LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
  AddQueueDepth(device, 1);
  QLNT* context = TakeContext(QlControl(), irp, device, now);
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
  if (KeepInShard(ctl, context)) return;
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  if (IsListEmpty(&ctl->WaiterQueue)) {
    InsertTailList(&ctl->FreeContextQueue, &context->Links);
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    return;
  }
  PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ctl->WaiterQueue), IRP, Tail.Overlay.ListEntry);
  AddSeekers(ctl, -1);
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
  QlPerfCounters* perf = PerfOf(device);
  if (disk == nullptr || perf == nullptr) return;
  // Never less than nothing, though the counter of one processor may lag another's a little.
  const LONGLONG elapsed =
      std::max<LONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart - context->StartTime.QuadPart, 0);
  bool read = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ;
  const LONGLONG bytes = LONGLONG(irp->IoStatus.Information);
  // Each on the completing processor's line (see QlPerfCounters): no line that requests on other
  // processors change.
  const unsigned line = zhk::ThisShardLine();
  QlPerfCounters* records[2] = {perf, perf == &disk->Perf ? nullptr : &disk->Perf};
  for (QlPerfCounters* p : records) {
    if (p == nullptr) continue;
    p->AddOn(line, QlPerfQueueDepth, -1);
    p->AddOn(line, read ? QlPerfBytesRead : QlPerfBytesWritten, bytes);
    p->AddOn(line, read ? QlPerfReadCount : QlPerfWriteCount, 1);
    p->AddOn(line, read ? QlPerfReadTime : QlPerfWriteTime, elapsed);
  }
}

void QlReadWriteComplete(PIRP irp) {
  QLNT* context = QlGetIrpContext(irp);
  QlUpdatePerfStats(irp, context);
  QlRestoreIrpFileObject(irp, context);
  QlDeallocQLNTAndStartWaiter(context);
}
