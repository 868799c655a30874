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
constexpr auto kPoll = std::chrono::milliseconds(kLeaseWatchdogPollMs);

struct Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PCLUSTER_FENCE_ROUTINE, PVOID>> routines;
  LONGLONG fence_at = 0;  // the wall-clock time armed (reported), 0: none
  // The same time on the monotonic clock (nanoseconds; 0: none), read without the lock: a change of
  // the wall clock after an arming moves no fence.
  std::atomic<LONGLONG> deadline{0};
  std::atomic<bool> lapsed{false};  // a deadline passed, and no arming came since its fence ended
  std::atomic<ULONG> period{0};     // deadlines that passed
  std::atomic<LONG> in_flight{0};   // transfers between ClusterIoBegin and ClusterIoEnd
  std::atomic<ULONG> refused{0};    // system calls the gate refused since the last fence
  bool pending = false;  // an arming found its deadline past: the fence is still to run
  ULONG fences = 0;
  bool fencing = false;  // routines run, transfers drain (outside mu)
  bool stop = false;
  std::thread thread;
};

Watchdog& W() {
  static Watchdog* w = new Watchdog;  // lives for the process: drivers may unregister late
  return *w;
}

LONGLONG MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return LONGLONG(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

LONGLONG WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LONGLONG(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool DeadlinePassed(LONGLONG deadline) { return deadline != 0 && MonoNs() >= deadline; }

// The lease lapsed (mu held): nothing admitted before this counts any more.
void NoteLapse(Watchdog& w) {
  w.lapsed = true;
  w.period.fetch_add(1);
}

// Waits, at most kClusterFenceDrainMs, until no transfer is between its admission and the end of
// its system call; answers how many still are.
LONG Drain(Watchdog& w) {
  const LONGLONG end = MonoNs() + kClusterFenceDrainMs * 1000000;
  LONG left;
  while ((left = w.in_flight.load()) > 0 && MonoNs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return left;
}

void Loop() {
  Watchdog& w = W();
  std::unique_lock lock(w.mu);
  while (!w.stop) {
    const bool passed = DeadlinePassed(w.deadline);
    if (!w.pending && !passed) {
      w.cv.wait_for(lock, kPoll);
      continue;
    }
    // The lease may run out: let go of the shared storage, once for this arming.
    if (!w.pending) NoteLapse(w);
    w.pending = false;
    if (passed) {
      w.fence_at = 0;
      w.deadline = 0;
    }
    w.fencing = true;
    auto routines = w.routines;
    lock.unlock();
    for (auto [routine, context] : routines) routine(context);
    // Transfers admitted before the lapse either failed at the gate or are in their system call:
    // the fence is done when those have returned.
    const LONG left = Drain(w);
    if (left == 0) {
      std::fprintf(stderr, "zhk-kernel-host: cluster lease ran out: storage fenced\n");
    } else {
      std::fprintf(stderr,
                   "zhk-kernel-host: cluster lease ran out: storage fenced, %d transfer(s) still in the system "
                   "after %lld ms\n",
                   int(left), static_cast<long long>(kClusterFenceDrainMs));
    }
    if (const ULONG refused = w.refused.exchange(0)) {
      std::fprintf(stderr, "zhk-kernel-host: %u transfer(s) to shared disks refused at the lease's gate\n",
                   unsigned(refused));
    }
    lock.lock();
    w.fencing = false;
    ++w.fences;
    w.cv.notify_all();
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS LeaseCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS LeaseControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  auto& p = sp->Parameters.DeviceIoControl;
  if (p.IoControlCode == IOCTL_CLUSTER_LEASE_QUERY) {
    if (p.InputBufferLength != 0 || p.OutputBufferLength < sizeof(CLUSTER_LEASE_HOLD))
      return Complete(irp, STATUS_INVALID_PARAMETER);
    const CLUSTER_LEASE_STATE state = LeaseWatchdogState();
    const CLUSTER_LEASE_HOLD hold{ClusterLeaseHeld() ? 1u : 0u, state.Fences, state.FenceAtMs};
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &hold, sizeof hold);
    return Complete(irp, STATUS_SUCCESS, sizeof hold);
  }
  if (p.IoControlCode != IOCTL_CLUSTER_LEASE_ARM) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  if (p.InputBufferLength != sizeof(CLUSTER_LEASE_ARM) ||
      (p.OutputBufferLength != 0 && p.OutputBufferLength < sizeof(CLUSTER_LEASE_STATE)))
    return Complete(irp, STATUS_INVALID_PARAMETER);
  CLUSTER_LEASE_ARM arm;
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
  w.cv.wait(lock, [&] { return !w.fencing || w.thread.get_id() == std::this_thread::get_id(); });
  std::erase(w.routines, std::pair{routine, context});
}

NTSTATUS StartLeaseWatchdog() {
  NTSTATUS status = STATUS_SUCCESS;
  if (!LoadDriver(u"\\Driver\\ClusLease", LeaseDriverEntry, {}, &status)) return status;
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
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
    w.deadline = 0;
    w.pending = false;
    w.lapsed = false;  // the next kernel of this process starts disarmed
    w.cv.notify_all();
  }
  if (w.thread.joinable()) w.thread.join();
}

void ArmLeaseWatchdog(LONGLONG fence_at_ms) {
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  // A deadline that passed before the watchdog's thread got to it (a host that was stopped) is a
  // lapse all the same: its fence runs even though this arming replaces it, and the lease is not
  // held again before an arming that comes after that fence.
  if (!w.lapsed && DeadlinePassed(w.deadline)) {
    NoteLapse(w);
    w.pending = true;
  }
  const LONGLONG now_ms = WallMs();
  w.fence_at = fence_at_ms;
  // The lapsed mark is stored before the deadline it guards, and read after it.
  w.deadline = fence_at_ms == 0 ? 0 : MonoNs() + std::max<LONGLONG>(fence_at_ms - now_ms, 0) * 1000000;
  if ((fence_at_ms == 0 || fence_at_ms > now_ms) && !w.pending && !w.fencing) w.lapsed = false;
  w.cv.notify_all();
}

BOOLEAN ClusterLeaseHeld() {
  Watchdog& w = W();
  const LONGLONG deadline = w.deadline;
  if (w.lapsed) return FALSE;
  return deadline == 0 || MonoNs() < deadline;
}

ULONG ClusterIoBegin() {
  Watchdog& w = W();
  w.in_flight.fetch_add(1);
  const ULONG period = w.period.load();
  // Admitted while the lease is not held: a period gone by, which no later one matches.
  return (ClusterLeaseHeld() ? period : period - 1) & kClusterPeriodMask;
}

BOOLEAN ClusterIoAllowed(ULONG period) {
  Watchdog& w = W();
  const LONGLONG deadline = w.deadline;
  const bool allowed = !w.lapsed && (w.period.load() & kClusterPeriodMask) == (period & kClusterPeriodMask) &&
                       (deadline == 0 || MonoNs() < deadline);
  if (!allowed) w.refused.fetch_add(1, std::memory_order_relaxed);
  return allowed;
}

void ClusterIoEnd() { W().in_flight.fetch_sub(1); }

CLUSTER_LEASE_STATE LeaseWatchdogState() {
  Watchdog& w = W();
  std::lock_guard lock(w.mu);
  return CLUSTER_LEASE_STATE{w.fences, w.fence_at != 0 ? 1u : 0u, w.fence_at};
}

}  // namespace zhk::kernel
