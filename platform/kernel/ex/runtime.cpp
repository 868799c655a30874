/*
 * Starts and stops the kernel as a whole. One mutex-guarded state holds the running flag and a
 * copy of the options; KernelStartup brings the subsystems up in a fixed order, and KernelShutdown
 * notifies and unloads drivers as the options ask, takes the subsystems down and returns the pool
 * leak report.
 */
#include "kernel/runtime.h"

#include <cstdio>
#include <mutex>

#include "kernel/io_internal.h"
#include "kernel/ke_internal.h"
#include "kernel/ob.h"

namespace zhk::kernel {
namespace {

struct RuntimeState {
  std::mutex mutex;
  bool running = false;
  KernelOptions options;
};

RuntimeState& State() {
  // Never deleted, so the mutex stays usable while static objects are destroyed at exit.
  static RuntimeState* state = new RuntimeState;
  return *state;
}

}  // namespace

void KernelStartup(const KernelOptions& options) {
  RuntimeState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) BugCheck("KernelStartup while a kernel is running");
    s.running = true;
    s.options = options;
  }
  ExStartup(options.ex);
  ObInitialize();
  CancelLockInitialize();
  IoDevicesInitialize(options.disk_count);
  IoTimersInitialize();
  internal::DpcThreadStart();
  IoErrorLogInitialize();
}

bool KernelRunning() {
  RuntimeState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.running;
}

std::string KernelSystemRoot() {
  RuntimeState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.running ? s.options.system_root : std::string();
}

std::string KernelShutdown() {
  RuntimeState& s = State();
  KernelOptions options;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) return "";
    // Copied so that the steps below run without the lock: std::mutex is not recursive, and an
    // unload routine that asked KernelRunning would otherwise block itself.
    options = s.options;
  }
  AssertIrqlAtMost(PASSIVE_LEVEL, "KernelShutdown");
  if (IsKernelThread()) BugCheck("KernelShutdown called from a kernel thread");
  if (options.notify_shutdown) IoSendShutdownNotifications();
  if (options.unload_drivers) IoUnloadDrivers();
  IoTimersTeardown();
  internal::DpcThreadStop();
  ExShutdown();
  IoDevicesTeardown();
  ObShutdown();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Cleared after the teardown, so KernelRunning stays true while drivers unload.
    s.running = false;
  }
  // Taken after the teardown steps, so pool they free is not reported.
  std::string report = PoolLeakReport();
  if (!report.empty() && options.bug_check_on_leak) {
    std::fprintf(stderr, "%s", report.c_str());
    BugCheck("KernelShutdown: pool was left over");
  }
  return report;
}

PDRIVER_OBJECT LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                          std::u16string_view registry_path, NTSTATUS* status) {
  if (!KernelRunning()) BugCheck("LoadDriver while no kernel is running");
  return IoLoadDriver(name, entry, registry_path, status);
}

NTSTATUS UnloadDriver(PDRIVER_OBJECT driver) { return IoUnloadDriver(driver); }

}  // namespace zhk::kernel
