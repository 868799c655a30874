// Driver entry and unload, the server's start and stop, the background thread that starts the
// configured services at boot, and the node's name.
#include <cstring>
#include <string>

#include "base/strings.h"
#include "kernel/lease_watchdog.h"
#include "server/kelo_server.h"
#include "server/net_side.h"
#include "server/node_name.h"

namespace keloserver {

ServerGlobals g;

namespace {

constexpr PCWSTR kControlName = u"\\Device\\KELO_Server";
constexpr PCWSTR kControlLink = u"\\DosDevices\\KELO_Server";
constexpr ULONG kBackgroundPasses = 11;
constexpr LONGLONG kBackgroundWait = -5LL * 10 * 1000 * 1000;  // 5 s, relative

// A configured service waiting for the background thread to start it.
struct PendingStart {
  LIST_ENTRY Link;
  WCHAR Name[KELO_NAME_CHARS + 1];
  ULONG Signature;
  KELO_SERVICE_REQUEST Command;
};

struct PendingScan {
  const ULONG* signatures;
  ULONG disks;
};

// The disk number of a pending start whose disk was not there yet.
constexpr ULONG kDiskNotFound = ~0UL;

// The disk that carries `signature` now; kDiskNotFound when none does.
ULONG FindDiskBySignature(ULONG signature) {
  const ULONG disks = SystemDiskCount();
  for (ULONG d = 0; d < disks; ++d) {
    if (ReadDiskSignature(d) == signature) return d;
  }
  return kDiskNotFound;
}

bool AddPendingStart(PCWSTR name, ULONG length, const void* data, PVOID context) {
  auto* scan = static_cast<PendingScan*>(context);
  ServiceConfig config;
  std::memcpy(&config, data, sizeof config);
  if (!config.Signature) return true;
  ULONG disk = kDiskNotFound;
  for (ULONG d = 0; d < scan->disks && disk == kDiskNotFound; ++d) {
    if (scan->signatures[d] == config.Signature) disk = d;
  }
  // A disk that is not there yet may still come: a virtual disk appears when the driver that makes it
  // has bound its pool, which may load after this one. The background thread looks for it at each pass.
  auto* p = static_cast<PendingStart*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PendingStart), kServerTag));
  if (!p) return true;
  std::memset(p, 0, sizeof *p);
  std::memcpy(p->Name, name, length * sizeof(WCHAR));
  p->Signature = config.Signature;
  p->Command.Header = {KELO_API_MAGIC, KELO_API_VERSION, 0, KELO_CMD_START_SERVICE, KELO_API_REQUEST_STATUS};
  p->Command.DiskNumber = disk;
  std::memcpy(p->Command.ServiceName, name, length * sizeof(WCHAR));
  p->Command.Flags = config.ClusterWord;
  InsertTailList(&g.PendingStarts, &p->Link);
  return true;
}

void FreePendingStarts() {
  while (!IsListEmpty(&g.PendingStarts)) {
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&g.PendingStarts), PendingStart, Link), kServerTag);
  }
}

void BackgroundThread(PVOID) {
  for (ULONG pass = 0;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kBackgroundWait;
    KeWaitForSingleObject(&g.BackgroundEvent, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&g.BackgroundEvent);
    if (g.BackgroundStop) break;
    for (PLIST_ENTRY e = g.PendingStarts.Flink; e != &g.PendingStarts;) {
      PLIST_ENTRY next = e->Flink;
      PendingStart* p = CONTAINING_RECORD(e, PendingStart, Link);
      if (!(p->Command.Flags & KELO_SERVICE_CLUSTER) && p->Command.DiskNumber == kDiskNotFound) {
        p->Command.DiskNumber = FindDiskBySignature(p->Signature);
      }
      // Cluster services are the cluster's to start; a disk still missing is looked for at the next pass.
      if (p->Command.Flags & KELO_SERVICE_CLUSTER ||
          (p->Command.DiskNumber != kDiskNotFound && NT_SUCCESS(KernelStartService(&p->Command)))) {
        RemoveEntryList(e);
        ExFreePoolWithTag(p, kServerTag);
      }
      e = next;
    }
    if (IsListEmpty(&g.PendingStarts) || ++pass >= kBackgroundPasses) break;
  }
  FreePendingStarts();
}

void StopBackgroundThread() {
  if (!g.BackgroundThreadHandle) return;
  g.BackgroundStop = TRUE;
  KeSetEvent(&g.BackgroundEvent, IO_NO_INCREMENT, FALSE);
  if (g.BackgroundThread) {
    KeWaitForSingleObject(g.BackgroundThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(g.BackgroundThread);
    g.BackgroundThread = nullptr;
  }
  ZwClose(g.BackgroundThreadHandle);
  g.BackgroundThreadHandle = nullptr;
}

}  // namespace

void InitBSRVLock() { KeInitializeSpinLock(&g.BsrvLock); }

void LockBSRV() {
  KIRQL irql;
  KeAcquireSpinLock(&g.BsrvLock, &irql);
  g.BsrvIrql = irql;
}

void UnlockBSRV() { KeReleaseSpinLock(&g.BsrvLock, g.BsrvIrql); }

PCSTR GetNodeName() {
  if (g.NodeNameKnown || KeGetCurrentIrql() != PASSIVE_LEVEL) return g.NodeNameKnown ? g.NodeName : "*UNKNOWN*";
  std::u16string name = ReadNodeName(NodeNameDomain::kWhenItFits16);
  if (name.empty()) return "*UNKNOWN*";
  std::string ansi = zhk::ToAnsi(name.substr(0, sizeof g.NodeName - 1));
  std::memset(g.NodeName, 0, sizeof g.NodeName);
  std::memcpy(g.NodeName, ansi.data(), std::min(ansi.size(), sizeof g.NodeName - 1));
  std::memset(g.NodeNameW, 0, sizeof g.NodeNameW);
  for (ULONG i = 0; i < KELO_NODE_NAME_CHARS && g.NodeName[i]; ++i) g.NodeNameW[i] = WCHAR(UCHAR(g.NodeName[i]));
  g.NodeNameKnown = TRUE;
  return g.NodeName;
}

NTSTATUS KernelInitServer(PUNICODE_STRING registry_path) {
  USHORT bytes = registry_path ? registry_path->Length : 0;
  g.RegistryPath.Buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kServerTag));
  if (!g.RegistryPath.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (bytes) std::memcpy(g.RegistryPath.Buffer, registry_path->Buffer, bytes);
  g.RegistryPath.Buffer[bytes / sizeof(WCHAR)] = 0;
  g.RegistryPath.Length = bytes;
  g.RegistryPath.MaximumLength = USHORT(bytes + sizeof(WCHAR));
  ReadDebugLevel();
  return STATUS_SUCCESS;
}

void KernelStartServer() {
  InitBSRVLock();
  InitializeListHead(&g.ServiceList);
  g.ServiceCount = 0;
  InitializeListHead(&g.PendingStarts);
  InitializeListHead(&g.Retired);
  GetNodeName();
  InitIrpWaitQueue();
  NetStart();
  g.Running = TRUE;
  LoadClientCache();

  const ULONG disks = SystemDiskCount();
  auto* signatures =
      static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, (disks ? disks : 1) * sizeof(ULONG), kServerTag));
  if (!signatures) return;
  for (ULONG d = 0; d < disks; ++d) signatures[d] = ReadDiskSignature(d);
  // Disks that were served or on standby come back on standby before their services start.
  for (ULONG d = 0; d < disks; ++d) {
    if (signatures[d] && SignatureRegistered(signatures[d])) KeloExportStartStandby(d);
  }
  PendingScan scan{signatures, disks};
  EnumServiceConfig(FALSE, AddPendingStart, &scan);
  ExFreePoolWithTag(signatures, kServerTag);

  KeInitializeEvent(&g.BackgroundEvent, SynchronizationEvent, FALSE);
  g.BackgroundStop = FALSE;
  if (IsListEmpty(&g.PendingStarts)) return;
  if (!NT_SUCCESS(PsCreateSystemThread(&g.BackgroundThreadHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       BackgroundThread, nullptr))) {
    g.BackgroundThreadHandle = nullptr;
    FreePendingStarts();
    return;
  }
  if (!NT_SUCCESS(ObReferenceObjectByHandle(g.BackgroundThreadHandle, 0, PsThreadType, KernelMode,
                                            &g.BackgroundThread, nullptr))) {
    g.BackgroundThread = nullptr;
  }
}

void KernelStopServer() {
  const ULONG disks = SystemDiskCount();
  for (ULONG d = 0; d < disks; ++d) {
    KELO_SERVICE_REQUEST request{};
    request.DiskNumber = d;
    request.Flags = KELO_SERVICE_BY_DISK;
    // Served disks go whether or not a client holds them: what is left served would outlive the driver.
    if (KernelStopService(&request, true) == NTSTATUS(KELO_CLUSTER_MISMATCH)) {
      request.Flags |= KELO_SERVICE_CLUSTER;
      KernelStopService(&request, true);
    }
  }
  NetStop();
  g.Running = FALSE;
  StopBackgroundThread();
  SweepRetiredFilters();
  FreeClientCache();
  if (g.RegistryPath.Buffer) ExFreePoolWithTag(g.RegistryPath.Buffer, kServerTag);
  g.RegistryPath = {};
}

void DriverUnload(PDRIVER_OBJECT) {
  zhk::kernel::ClusterFenceUnregister(FenceClusterServices, nullptr);
  if (g.ControlDevice) {
    IoUnregisterShutdownNotification(g.ControlDevice);
    GyrDeleteSpecialDevice(g.ControlDevice, kControlLink);
    g.ControlDevice = nullptr;
  }
  KernelStopServer();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  g = ServerGlobals{};
  g.Driver = driver;
  NTSTATUS status = KernelInitServer(registry_path);
  if (!NT_SUCCESS(status)) return status;
  driver->MajorFunction[IRP_MJ_CREATE] = FilterCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = FilterCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = FilterCleanup;
  driver->MajorFunction[IRP_MJ_READ] = FilterReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = FilterReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = FilterShutdownFlush;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = FilterShutdownFlush;
  driver->DriverUnload = DriverUnload;
  status = GyrCreateSpecialDevice(driver, kControlName, kControlLink, &g.ControlDevice);
  if (NT_SUCCESS(status)) {
    // A system shutdown keeps the served disks' registry for the next start.
    IoRegisterShutdownNotification(g.ControlDevice);
  } else {
    g.ControlDevice = nullptr;
  }
  KernelStartServer();
  // A node whose cluster lease may run out stops serving the cluster's disks.
  zhk::kernel::ClusterFenceRegister(FenceClusterServices, nullptr);
  return STATUS_SUCCESS;
}

}  // namespace keloserver
