/*
 * Runs a kernel and a device server inside the test process, with the server in one file-level
 * pointer that the functions share. StartNode comes first, because while there is no server the
 * count is 0 and a limit is dropped.
 */
#include "kernel/host/tests/host_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "kernel/host/host.h"
#include "kernel/kernel.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

namespace zhk::host_test {
namespace {
std::unique_ptr<zhk::kernel::host::DeviceServer> g_server;
}

bool StartNode(const std::string& root, const std::string& admin_group) {
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  std::string run = root + "/run";
  mkdir(run.c_str(), 0755);
  zhk::kernel::KernelStartup({});
  if (!zhk::kernel::LoadDriver(u"\\Driver\\TestDisk", DriverEntry)) return false;
  g_server = std::make_unique<zhk::kernel::host::DeviceServer>(
      zhk::kernel::host::PolicyForGroup(admin_group));
  std::string why;
  return NT_SUCCESS(g_server->Listen(run + "/kernel.sock", &why));
}

std::string StopNode() {
  // The server is stopped and destroyed while the kernel it serves is still up.
  if (g_server) g_server->Stop();
  g_server.reset();
  return zhk::kernel::KernelShutdown();
}

size_t ServerConnections() { return g_server ? g_server->ConnectionCount() : 0; }

void SetOpenLimit(size_t limit) {
  if (g_server) g_server->SetOpenLimit(limit);
}

}  // namespace zhk::host_test
