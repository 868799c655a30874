// The kernel's lifecycle in one process: start the executive and the I/O manager, load drivers,
// shut everything down again and report what leaked.
//
//   zhk::kernel::KernelStartup({});
//   PDRIVER_OBJECT driver = zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", DriverEntry);
//   ...
//   std::string leaks = zhk::kernel::KernelShutdown();  // "" when nothing is left in pool
//
// A process may run many kernels one after another (tests do), never two at once.
#pragma once

#include <string>
#include <string_view>

#include "kernel/ex.h"
#include "kernel/io.h"

namespace zhk::kernel {

struct KernelOptions {
  ExOptions ex;
  // IoGetConfigurationInformation()->DiskCount at start (disks that exist before any driver).
  ULONG disk_count = 0;
  // At shutdown, send IRP_MJ_SHUTDOWN to the devices registered for it and call the unload
  // routines of the drivers that have one, before the executive stops.
  bool notify_shutdown = true;
  bool unload_drivers = true;
  // Bug check at shutdown when pool is left over (the report is printed first).
  bool bug_check_on_leak = false;
  // The host folder that "\SystemRoot" names for ZwCreateFile (kernel/zw_file.h); empty: none.
  std::string system_root;
};

// Starts the executive (ExStartup), the object name space and the I/O manager, and clears the
// in-memory error log. Bug check when a kernel is running already.
void KernelStartup(const KernelOptions& options = {});
// Shuts down: shutdown notifications and driver unload routines (as the options say), then the
// executive (ExShutdown: its tick, work queues and system threads stop), then every device,
// driver, link and directory that is left, without sending them any more I/O. Answers
// PoolLeakReport() ("" when nothing is outstanding). Nothing happens (answers "") when no kernel
// is running. Must be called at PASSIVE_LEVEL on a thread that is not a kernel thread.
std::string KernelShutdown();
bool KernelRunning();
// KernelOptions::system_root of the running kernel ("" when none runs).
std::string KernelSystemRoot();

// Creates the driver object `name` ("\Driver\Name"; a bare "Name" gets the "\Driver\" prefix),
// fills its major-function table with the invalid-request routine and calls `entry` with the
// registry path (by default "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\Name").
// On success the devices that DriverEntry created lose DO_DEVICE_INITIALIZING and the driver is
// answered. On failure the driver object and the devices it created are deleted, *status (when
// given) holds DriverEntry's status, and the answer is nullptr.
PDRIVER_OBJECT LoadDriver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                          std::u16string_view registry_path = {}, NTSTATUS* status = nullptr);
// Calls the driver's unload routine and takes its name away. STATUS_INVALID_DEVICE_REQUEST when
// it has none (the driver stays loaded).
NTSTATUS UnloadDriver(PDRIVER_OBJECT driver);

}  // namespace zhk::kernel
