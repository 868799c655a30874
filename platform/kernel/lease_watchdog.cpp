/*
 * Runs registered callbacks on a thread of its own once an armed wall-clock time has passed. The
 * time comes in through a control request to a small built-in driver or through a direct call, and
 * both end in ArmLeaseWatchdog. The thread polls that time, marks the lease lapsed, and runs a
 * copy of the callback list with the mutex released. One process-wide object holds the state under
 * its mutex, with atomic copies for the lock-free check in ClusterLeaseHeld. Starting loads the
 * driver before the thread; stopping disarms and joins the thread.
 */
#include "kernel/lease_watchdog.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/io.h"
#include "kernel/rtl.h"
#include "kernel/runtime.h"

namespace zhk::kernel {
namespace {

constexpr size_t kMaxFenceRoutines = 16;
// How often the thread looks at the clock while armed: the fence runs at most this late.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PCLUSTER_FENCE_ROUTINE, PVOID>> routines;
  LONGLONG fence_at = 0;
  std::atomic<LONGLONG> fence_at_seen{0};  // fence_at, read without the lock
  std::atomic<bool> lapsed{false};         // the fence time passed and no arming came since
  ULONG fences = 0;
  bool fencing = false;  // routines run (outside mu)
  bool stop = false;
  std::thread thread;
};

Watchdog& W() {
  static Watchdog* w = new Watchdog;  // lives for the process: drivers may unregister late
  return *w;
}

// Milliseconds since the epoch, rounded down: 2 s and 5,999,999 ns give 2005.
LONGLONG WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LONGLONG(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Loop() {
  Watchdog& w = W();
  std::unique_lock lock(w.mu);
  while (!w.stop) {
    if (w.fence_at == 0 || WallMs() < w.fence_at) {
      // The wait releases the mutex so that others can arm, register or stop; any wake-up just
      // leads to a fresh look at the conditions.
      w.cv.wait_for(lock, kPoll);
      continue;
    }
    // The lease may run out: let go of the shared storage, once for this arming.
    w.lapsed = true;
    // Zero means disarmed, so the same arming cannot fence a second time on the next round.
    w.fence_at = 0;
    w.fence_at_seen = 0;
    w.fencing = true;
    // Copied because ClusterFenceRegister may grow the vector while the routines run without the
    // mutex.
    auto routines = w.routines;
    lock.unlock();
    std::fprintf(stderr, "zhk-kernel-host: cluster lease ran out: storage fenced\n");
    for (auto [routine, context] : routines) routine(context);
    lock.lock();
    w.fencing = false;
    // Counted after the routines have returned, so a reported fence is a finished one. The notify
    // releases a waiting ClusterFenceUnregister.
    ++w.fences;
    w.cv.notify_all();
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Answers from the parameter, since the IRP must not be touched once it is completed.
  return status;
}

NTSTATUS LeaseCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS LeaseControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  auto& p = sp->Parameters.DeviceIoControl;
  if (p.IoControlCode != IOCTL_CLUSTER_LEASE_ARM) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  // The input must fit exactly; the output is either absent or has room for the whole state. A
  // wrong size is refused before anything is armed.
  if (p.InputBufferLength != sizeof(CLUSTER_LEASE_ARM) ||
      (p.OutputBufferLength != 0 && p.OutputBufferLength < sizeof(CLUSTER_LEASE_STATE)))
    return Complete(irp, STATUS_INVALID_PARAMETER);
  CLUSTER_LEASE_ARM arm;
  // Buffered requests use one system buffer for input and output, so the input is copied out
  // before the state overwrites it.
  std::memcpy(&arm, irp->AssociatedIrp.SystemBuffer, sizeof arm);
  if (arm.FenceAtMs < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
  ArmLeaseWatchdog(arm.FenceAtMs);
  if (p.OutputBufferLength == 0) return Complete(irp, STATUS_SUCCESS);
  CLUSTER_LEASE_STATE state = LeaseWatchdogState();
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &state, sizeof state);
  return Complete(irp, STATUS_SUCCESS, sizeof state);
}

NTSTATUS LeaseDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = LeaseCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = LeaseCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = LeaseCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LeaseControl;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, kLeaseDeviceName);
  RtlInitUnicodeString(&link, kLeaseLinkName);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  // Without its link the device is of no use, so a failed load leaves none behind.
  if (!NT_SUCCESS(status)) IoDeleteDevice(device);
  return status;
}

}  // namespace

NTSTATUS ClusterFenceRegister(PCLUSTER_FENCE_ROUTINE routine, PVOID context) {
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  if (w.routines.size() >= kMaxFenceRoutines) return STATUS_INSUFFICIENT_RESOURCES;
  w.routines.push_back({routine, context});
  return STATUS_SUCCESS;
}

void ClusterFenceUnregister(PCLUSTER_FENCE_ROUTINE routine, PVOID context) {
  Watchdog& w = W();
  std::unique_lock lock(w.mu);
  // Waits for a running fence because its copy of the list may still call this routine with this
  // context. On the watchdog's own thread the wait would never end, so a fence routine may
  // unregister without it.
  w.cv.wait(lock, [&] { return !w.fencing || w.thread.get_id() == std::this_thread::get_id(); });
  // Removes every equal pair; registering does not check for duplicates, so a pair registered
  // twice runs twice per fence and goes away in one call.
  std::erase(w.routines, std::pair{routine, context});
}

NTSTATUS StartLeaseWatchdog() {
  NTSTATUS status = STATUS_SUCCESS;
  if (!LoadDriver(u"\\Driver\\ClusLease", LeaseDriverEntry, {}, &status)) return status;
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  // A repeated start keeps the running thread; after a stop the joined thread is no longer
  // joinable and a new one is made.
  if (!w.thread.joinable()) {
    w.stop = false;
    w.thread = std::thread(Loop);
  }
  return STATUS_SUCCESS;
}

void StopLeaseWatchdog() {
  Watchdog& w = W();
  {
    std::lock_guard lock(w.mu);
    w.stop = true;
    w.fence_at = 0;
    w.fence_at_seen = 0;
    w.lapsed = false;  // the next kernel of this process starts disarmed
    w.cv.notify_all();
  }
  // Joined outside the mutex, which Loop needs in order to leave; fence routines already running
  // finish first.
  if (w.thread.joinable()) w.thread.join();
}

void ArmLeaseWatchdog(LONGLONG fence_at_ms) {
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  w.fence_at = fence_at_ms;
  w.fence_at_seen = fence_at_ms;
  // A time already past does not lift a lapse: at 10,000, arming 9,000 keeps it while 11,000 or 0
  // clears it.
  if (fence_at_ms == 0 || fence_at_ms > WallMs()) w.lapsed = false;
  w.cv.notify_all();
}

BOOLEAN ClusterLeaseHeld() {
  Watchdog& w = W();
  if (w.lapsed) return FALSE;
  LONGLONG at = w.fence_at_seen;
  // Compares the clock itself rather than relying on the thread's next poll: with a fence time of
  // 1,000 the lease is held at 999 and not at 1,000.
  return at == 0 || WallMs() < at;
}

CLUSTER_LEASE_STATE LeaseWatchdogState() {
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  return CLUSTER_LEASE_STATE{w.fences, w.fence_at != 0 ? 1u : 0u, w.fence_at};
}

}  // namespace zhk::kernel
