// Starting and stopping a service or standby on a disk, and finding the service control blocks.
#include <array>
#include <cstring>
#include <vector>

#include "kernel/disk.h"
#include "server/kelo_server.h"
#include "server/net_side.h"

namespace keloserver {
namespace {

void CopyName(WCHAR* to, const WCHAR* from, ULONG chars) {
  ULONG i = 0;
  for (; i < chars && from[i]; ++i) to[i] = from[i];
  for (; i <= chars; ++i) to[i] = 0;
}

NTSTATUS NewBlock(ULONG disk, PDEVICE_OBJECT* device) {
  NTSTATUS status = IoCreateDevice(g.Driver, sizeof(BSCB), nullptr, FILE_DEVICE_DISK, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT d = *device;
  auto* b = static_cast<BSCB*>(d->DeviceExtension);
  b->Filter.Inactive = TRUE;
  b->Filter.Bscb = b;
  b->Filter.Self = d;
  b->Filter.WholeDisk = d;
  b->Filter.DiskNumber = disk;
  b->Filter.Driver = g.Driver;
  InitializeListHead(&b->Filter.PartitionList);
  InitializeListHead(&b->Filter.PartitionLink);
  KeInitializeSpinLock(&b->Filter.Lock);
  b->DiskNumber = disk;
  b->Device = d;
  b->ReceiveCount = kReceiveContexts;
  KeInitializeEvent(&b->Quiescent, NotificationEvent, FALSE);
  NetInitBSCB(b);
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Unlinks a block and retires its device. The block is no longer used after this.
void DropBlock(BSCB* bscb) {
  LockBSRV();
  RemoveEntryList(&bscb->Link);
  g.ServiceCount--;
  UnlockBSRV();
  RetireFilter(bscb->Device);
}

// After a failed start: a former standby block goes back to standby; a new one goes away.
void ServiceCleanup(BSCB* bscb, bool was_standby) {
  LockBSRV();
  ULONG state = bscb->State;
  if (state == KELO_STATE_ATTACHED && was_standby) {
    bscb->ServiceName[0] = 0;
    bscb->Flags = (bscb->Flags & ~BSCB_CLUSTER) | BSCB_STANDBY;
    bscb->State = KELO_STATE_STANDBY;
    bscb->Filter.Gate = GATE_STANDBY;
    UnlockBSRV();
    return;
  }
  UnlockBSRV();
  if (state == KELO_STATE_ATTACHED) DetachAllFilters(bscb);
  DropBlock(bscb);
}

// States a stop accepts: standby and serving, and a stop whose detach failed (tried again).
bool Stoppable(const BSCB* b) {
  return b->State == KELO_STATE_STANDBY || b->State == KELO_STATE_SERVING ||
         ((b->State == KELO_STATE_LEAVING_STANDBY || b->State == KELO_STATE_STOPPING) && b->DetachFailed);
}

}  // namespace

ULONG SystemDiskCount() { return IoGetConfigurationInformation()->DiskCount; }

BSCB* LookUpService(PCWSTR name, BOOLEAN cluster) {
  if (!name[0]) return nullptr;  // standby blocks have no name
  for (PLIST_ENTRY e = g.ServiceList.Flink; e != &g.ServiceList; e = e->Flink) {
    BSCB* b = CONTAINING_RECORD(e, BSCB, Link);
    if (((b->Flags & BSCB_CLUSTER) != 0) != (cluster != 0)) continue;
    ULONG i = 0;
    while (i <= KELO_NAME_CHARS && b->ServiceName[i] == name[i] && name[i]) ++i;
    if (i <= KELO_NAME_CHARS && b->ServiceName[i] == name[i]) return b;
  }
  return nullptr;
}

BSCB* LookUpDisk(ULONG disk_number) {
  for (PLIST_ENTRY e = g.ServiceList.Flink; e != &g.ServiceList; e = e->Flink) {
    BSCB* b = CONTAINING_RECORD(e, BSCB, Link);
    if (b->DiskNumber == disk_number) return b;
  }
  return nullptr;
}

namespace {

// Whether the driver below a disk that this one does not filter yet refuses its I/O, as the
// snapshot-disk driver does for a storage unit it holds for a pool and for a disk of a pool that is
// not bound: such a disk could be attached and published, but no client could ever read it.
bool RefusedBelow(ULONG disk) {
  LockBSRV();
  const bool ours = LookUpDisk(disk) != nullptr;
  UnlockBSRV();
  if (ours) return false;
  PDEVICE_OBJECT device = ReferencePartitionDevice(disk, 0);
  if (!device) return false;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  ULONG signature = 0;
  const NTSTATUS status = GetDiskInfo(top, nullptr, &signature);
  ObDereferenceObject(top);
  ObDereferenceObject(device);
  return status == STATUS_DEVICE_OFF_LINE;
}

}  // namespace

NTSTATUS KernelStartService(const KELO_SERVICE_REQUEST* request) {
  const bool standby = request->Flags & KELO_SERVICE_STANDBY;
  const bool cluster = (request->Flags & KELO_SERVICE_CLUSTER) && !standby;
  const ULONG disk = request->DiskNumber;
  if (disk >= SystemDiskCount()) return NTSTATUS(KELO_NO_SUCH_DISK);
  if (!standby && RefusedBelow(disk)) return STATUS_DEVICE_OFF_LINE;
  WCHAR name[KELO_NAME_CHARS + 1];
  CopyName(name, request->ServiceName, KELO_NAME_CHARS);
  if (standby) name[0] = 0;

  PDEVICE_OBJECT fresh = nullptr;
  if (!NT_SUCCESS(NewBlock(disk, &fresh))) fresh = nullptr;
  BSCB* bscb = nullptr;
  bool was_standby = false;
  NTSTATUS status = STATUS_SUCCESS;
  LockBSRV();
  BSCB* existing = LookUpDisk(disk);
  BSCB* named = standby ? nullptr : LookUpService(name, cluster);
  if (!g.Running) {
    status = NTSTATUS(KELO_SERVER_NOT_RUNNING);
  } else if (cluster && !g.ClusterNameSet) {
    status = NTSTATUS(KELO_NO_CLUSTER_NAME);
  } else if (named && named != existing) {
    // The name is another disk's: said as such, whether or not this disk is served too.
    status = NTSTATUS(KELO_SERVICE_NAME_IN_USE);
  } else if (existing && (existing->State != KELO_STATE_STANDBY || standby)) {
    status = NTSTATUS(KELO_DISK_HAS_SERVICE);
  } else if (!standby && LookUpService(name, cluster)) {
    status = NTSTATUS(KELO_SERVICE_NAME_IN_USE);
  } else if (existing) {
    bscb = existing;
    was_standby = true;
    std::memcpy(bscb->ServiceName, name, sizeof name);
    if (cluster) bscb->Flags |= BSCB_CLUSTER;
    bscb->State = KELO_STATE_ATTACHED;
    bscb->Filter.Gate = GATE_CLOSED;
  } else if (!fresh) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    bscb = static_cast<BSCB*>(fresh->DeviceExtension);
    fresh = nullptr;
    std::memcpy(bscb->ServiceName, name, sizeof name);
    bscb->State = KELO_STATE_NEW;
    bscb->Flags = BSCB_READ_WRITE | (cluster ? BSCB_CLUSTER : 0) | (standby ? BSCB_STANDBY : 0);
    bscb->Filter.Gate = standby ? GATE_STANDBY : GATE_CLOSED;
    InsertTailList(&g.ServiceList, &bscb->Link);
    g.ServiceCount++;
  }
  UnlockBSRV();
  if (fresh) IoDeleteDevice(fresh);
  if (!NT_SUCCESS(status)) return status;
  // A disk served for the cluster is shared storage: each of its transfers checks the node's lease
  // immediately before it touches the disk, and stays checked after this service goes.
  if (cluster) zhk::kernel::MarkLocalDiskShared(disk);

  if (!was_standby) {
    status = AttachBSCBToDisk(bscb);
    if (!NT_SUCCESS(status)) {
      ServiceCleanup(bscb, was_standby);
      return status;
    }
    LockBSRV();
    bscb->State = KELO_STATE_ATTACHED;
    UnlockBSRV();
  }

  ULONG signature = 0;
  NTSTATUS layout = GetDiskInfo(bscb->Filter.Lower, nullptr, &signature);
  if (layout == STATUS_VERIFY_REQUIRED) layout = GetDiskInfo(bscb->Filter.Lower, nullptr, &signature);
  if (!NT_SUCCESS(layout)) signature = 0;
  LockBSRV();
  if (NT_SUCCESS(layout)) bscb->Signature = signature;
  signature = bscb->Signature;
  UnlockBSRV();

  if (standby) {
    if (NT_SUCCESS(layout) && signature) WriteSignature(signature);
    LockBSRV();
    bscb->State = KELO_STATE_STANDBY;
    UnlockBSRV();
    return STATUS_SUCCESS;
  }

  status = NetAddService(bscb);
  if (!NT_SUCCESS(status)) {
    ServiceCleanup(bscb, was_standby);
    return status;
  }
  ServiceConfig config{};
  if (!NT_SUCCESS(ReadServiceConfig(name, cluster, &config)) || config.Signature != signature) {
    WriteServiceConfig(name, cluster, ServiceConfig{signature, cluster ? 1u : 0u});
  }
  if (signature) WriteSignature(signature);
  LIST_ENTRY done;
  InitializeListHead(&done);
  LockBSRV();
  IncrementChangeID(&done);
  bscb->Flags &= ~BSCB_STANDBY;
  bscb->State = KELO_STATE_SERVING;
  UnlockBSRV();
  CompleteWaitIrps(&done);
  return STATUS_SUCCESS;
}

NTSTATUS KernelStopService(const KELO_SERVICE_REQUEST* request, bool even_if_held) {
  const bool standby = request->Flags & KELO_SERVICE_STANDBY;
  const bool cluster = request->Flags & KELO_SERVICE_CLUSTER;
  BSCB* b = nullptr;
  if (request->Flags & KELO_SERVICE_BY_DISK) {
    if (request->DiskNumber >= SystemDiskCount()) return NTSTATUS(KELO_NO_SUCH_DISK);
    LockBSRV();
    b = LookUpDisk(request->DiskNumber);
    if (!b || !Stoppable(b)) {
      UnlockBSRV();
      return NTSTATUS(KELO_NO_SERVICE_ON_DISK);
    }
  } else {
    WCHAR name[KELO_NAME_CHARS + 1];
    CopyName(name, request->ServiceName, KELO_NAME_CHARS);
    ServiceConfig config{};
    const bool configured = NT_SUCCESS(ReadServiceConfig(name, cluster, &config));
    LockBSRV();
    b = LookUpService(name, cluster);
    if (!b && configured) {
      // A configured service that is not running: only its configuration goes.
      UnlockBSRV();
      if (config.Signature) DeleteSignature(config.Signature);
      return DeleteServiceConfig(name, cluster);
    }
    if (!b || !Stoppable(b)) {
      UnlockBSRV();
      return NTSTATUS(KELO_NO_SUCH_SERVICE);
    }
  }
  // The BSRV lock is held here.
  const bool block_cluster = b->Flags & BSCB_CLUSTER;
  if (block_cluster != cluster) {
    UnlockBSRV();
    return NTSTATUS(KELO_CLUSTER_MISMATCH);
  }
  if (!block_cluster && !even_if_held && (b->Holders || b->ModeHeld != MODE_NONE)) {
    UnlockBSRV();
    return NTSTATUS(KELO_SERVICE_HELD);
  }
  bool withdraw = false;
  if (b->State == KELO_STATE_STANDBY) {
    b->State = KELO_STATE_LEAVING_STANDBY;
  } else if (b->State == KELO_STATE_SERVING) {
    b->State = KELO_STATE_STOPPING;
    withdraw = true;
  }
  b->DetachFailed = FALSE;
  WCHAR name[KELO_NAME_CHARS + 1];
  std::memcpy(name, b->ServiceName, sizeof name);
  const ULONG signature = b->Signature;
  UnlockBSRV();

  if (withdraw) {
    NetRemoveService(b);
    if (!g.ShuttingDown) DeleteServiceConfig(name, block_cluster);
  }
  UpdateDiskInfo(b);
  if (standby) {
    b->Filter.Gate = GATE_STANDBY;
  } else {
    if (signature && !g.ShuttingDown) DeleteSignature(signature);
    NTSTATUS status = DetatchBSCBFromDisk(b);
    if (!NT_SUCCESS(status)) {
      // A volume got mounted: the disk stays attached with its gate open, and a later stop
      // tries the detach again.
      LockBSRV();
      b->Filter.Gate = GATE_OPEN;
      b->DetachFailed = TRUE;
      UnlockBSRV();
      return status;
    }
  }
  LIST_ENTRY done;
  InitializeListHead(&done);
  LockBSRV();
  if (standby) {
    b->State = KELO_STATE_STANDBY;
    b->ServiceName[0] = 0;
    b->Flags = (b->Flags & ~BSCB_CLUSTER) | BSCB_STANDBY;
  } else {
    RemoveEntryList(&b->Link);
    g.ServiceCount--;
  }
  IncrementChangeID(&done);
  UnlockBSRV();
  CompleteWaitIrps(&done);
  if (!standby) RetireFilter(b->Device);
  return STATUS_SUCCESS;
}

// The cluster lease watchdog's fence: every disk served for the cluster leaves the serving state
// for standby, as its resource's Offline would take it there, before the lease can run out.
void FenceClusterServices(PVOID) {
  std::vector<std::array<WCHAR, KELO_NAME_CHARS + 1>> names;
  LockBSRV();
  for (PLIST_ENTRY e = g.ServiceList.Flink; e != &g.ServiceList; e = e->Flink) {
    BSCB* b = CONTAINING_RECORD(e, BSCB, Link);
    if ((b->Flags & BSCB_CLUSTER) && b->State == KELO_STATE_SERVING) {
      names.emplace_back();
      std::memcpy(names.back().data(), b->ServiceName, sizeof(WCHAR) * (KELO_NAME_CHARS + 1));
    }
  }
  UnlockBSRV();
  for (const auto& name : names) {
    KELO_SERVICE_REQUEST request{};
    std::memcpy(request.ServiceName, name.data(), sizeof request.ServiceName);
    request.Flags = KELO_SERVICE_CLUSTER | KELO_SERVICE_STANDBY;
    KernelStopService(&request);
  }
}

NTSTATUS KeloExportStartStandby(ULONG disk_number) {
  KELO_SERVICE_REQUEST request{};
  request.DiskNumber = disk_number;
  request.Flags = KELO_SERVICE_STANDBY;
  return KernelStartService(&request);
}

NTSTATUS KeloExportStopStandby(ULONG disk_number) {
  KELO_SERVICE_REQUEST request{};
  request.DiskNumber = disk_number;
  request.Flags = KELO_SERVICE_BY_DISK;
  return KernelStopService(&request);
}

}  // namespace keloserver
