// Driver entry and unload, the global lock and the driver's system threads.
#include <cstring>

#include "client/kelo.h"
#include "sm_status.h"

namespace kelo {

// Brings the driver up and takes it down, and holds the state both share. DriverEntry prepares the
// locks, lists and thread count in g, starts the session layer, installs the request handlers,
// creates the control device and lists the recorded volumes. Each thread from StartDriverThread
// holds one count in g.Threads; DriverUnload gives up the driver's own count and waits for the
// others before it frees the volumes and stops the session layer.
Globals g;

namespace {

constexpr PCWSTR kControlName = u"\\Device\\KELO";
constexpr PCWSTR kControlLink = u"\\DosDevices\\KELO";

// The driver's status for a failure of the session layer's start.
NTSTATUS MapSessionFailure(NTSTATUS status) {
  // Single values are tested before the range because they lie inside it: 0xE0000038 gives
  // STATUS_NETWORK_BUSY, 0xE0000010 gives STATUS_UNEXPECTED_NETWORK_ERROR. Anything outside passes
  // unchanged.
  const ULONG s = ULONG(status);
  if (s == 0xE0000004 || s == 0xE000000C) return STATUS_INSUFFICIENT_RESOURCES;
  if (s == 0xE0000038) return STATUS_NETWORK_BUSY;
  if (s >= 0xE0000004 && s <= 0xE0000038) return STATUS_UNEXPECTED_NETWORK_ERROR;
  return status;
}

void ThreadTrampolineDone() {
  if (InterlockedDecrement(&g.Threads) == 0) KeSetEvent(&g.ThreadsDone, IO_NO_INCREMENT, FALSE);
}

struct ThreadStart {
  PKSTART_ROUTINE Routine;
  PVOID Context;
};

void Trampoline(PVOID context) {
  ThreadStart start = *static_cast<ThreadStart*>(context);
  // The thread owns this record, so it is copied and freed before the routine runs.
  ExFreePoolWithTag(context, kTag);
  start.Routine(start.Context);
  ThreadTrampolineDone();
}

void StartThread(PVOID) { StartRecordedVolumes(); }

}  // namespace

void LockGlobal() {
  KIRQL irql;
  KeAcquireSpinLock(&g.Lock, &irql);
  // The shared field is written only once the lock is held; earlier, it could replace the value
  // the current holder needs for its release.
  g.LockIrql = irql;
}

void UnlockGlobal() { KeReleaseSpinLock(&g.Lock, g.LockIrql); }

bool StartDriverThread(PKSTART_ROUTINE routine, PVOID context, NTSTATUS* status) {
  auto* start = static_cast<ThreadStart*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ThreadStart), kTag));
  if (!start) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return false;
  }
  start->Routine = routine;
  start->Context = context;
  // Counted before the thread exists, so a routine that ends at once finds its count to give back.
  // A failed creation returns it below.
  InterlockedIncrement(&g.Threads);
  HANDLE handle = nullptr;
  *status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Trampoline, start);
  if (!NT_SUCCESS(*status)) {
    ExFreePoolWithTag(start, kTag);
    ThreadTrampolineDone();
    return false;
  }
  ZwClose(handle);
  return true;
}

void DriverUnload(PDRIVER_OBJECT) {
  g.Unloading = TRUE;
  // The driver's own count goes; then every thread it started has ended.
  if (InterlockedDecrement(&g.Threads) != 0) {
    KeWaitForSingleObject(&g.ThreadsDone, Executive, KernelMode, FALSE, nullptr);
  }
  // Volumes go before LDunload, which expects no logical disk to be left.
  FreeVolumes();
  if (g.ControlDevice) {
    IoUnregisterShutdownNotification(g.ControlDevice);
    GyrDeleteSpecialDevice(g.ControlDevice, kControlLink);
    g.ControlDevice = nullptr;
  }
  LDunload();
  if (g.DiskInformation) ExFreePoolWithTag(g.DiskInformation, kTag);
  g.DiskInformation = nullptr;
  g.DiskInformationLength = 0;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  g = Globals{};
  g.Driver = driver;
  // The "Parameters" path: the driver's registry path and "\Parameters", at most 255 bytes.
  constexpr PCWSTR kSuffix = u"\\Parameters";
  const ULONG path_chars = registry_path ? registry_path->Length / sizeof(WCHAR) : 0;
  // The suffix has 11 characters and a terminator: a path of 116 fills the 128 elements exactly,
  // 117 is refused.
  if (path_chars + 11 > 127) return STATUS_INVALID_PARAMETER;
  if (path_chars) std::memcpy(g.Parameters, registry_path->Buffer, path_chars * sizeof(WCHAR));
  std::memcpy(g.Parameters + path_chars, kSuffix, 12 * sizeof(WCHAR));
  ReadDebugLevel();
  KeInitializeSpinLock(&g.Lock);
  InitializeListHead(&g.Volumes);
  InitializeListHead(&g.Stale);
  ExInitializeFastMutex(&g.DiskMutex);
  KeInitializeEvent(&g.ThreadsDone, NotificationEvent, FALSE);
  // The driver's own count keeps the total above zero until unload. The event is never reset, so
  // an early zero would let that wait pass while threads still run.
  g.Threads = 1;

  NTSTATUS status = LDinit(driver);
  if (!NT_SUCCESS(status)) return MapSessionFailure(status);

  driver->MajorFunction[IRP_MJ_CREATE] = GyrDiskCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = GyrDiskCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = GyrDiskReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = GyrDiskReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GyrDiskDeviceControl;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = GyrShutdown;
  driver->DriverUnload = DriverUnload;

  g.DriverStart = TRUE;
  status = GyrCreateSpecialDevice(driver, kControlName, kControlLink, &g.ControlDevice);
  if (!NT_SUCCESS(status)) {
    g.ControlDevice = nullptr;
    // A failed entry gets no DriverUnload call, so the session layer is stopped here.
    LDunload();
    return status;
  }
  IoRegisterShutdownNotification(g.ControlDevice);
  // The recorded volumes are listed now (state 2) and mounted by a system thread, so that a server
  // that is away does not hold up the start.
  GyrFindVolumes(true);
  NTSTATUS thread_status;
  if (!StartDriverThread(StartThread, nullptr, &thread_status)) StartRecordedVolumes();
  g.DriverStart = FALSE;
  return STATUS_SUCCESS;
}

}  // namespace kelo
