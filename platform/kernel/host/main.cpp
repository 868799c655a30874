// zhk-kernel-host: runs a node's kernel and serves its devices to user mode.
//
//   zhk-kernel-host [--root DIR] [--admin-group NAME]
//
// The node's root is DIR, else the setting ZHK_NODE_ROOT, else the default root; its registry must
// exist (zhk-node create makes it). In order: the kernel starts; the local disks listed in the
// registry start; the TCP/IP transport starts ("\Device\Tcp", "\Device\Udp", over the sockets of
// the network namespace the host runs in); the cluster lease watchdog starts ("\\.\CLUSLEASE",
// kernel/lease_watchdog.h); every kernel driver whose service key says boot, system or automatic start is
// loaded from its module (ImagePath, an absolute path) and its DriverEntry called; the device
// channel listens on <root>/run/kernel.sock; the local disks take fault rules from
// <root>/disk-faults while it runs (kernel/disk.h); "\SystemRoot" is <root>/system. SIGUSR1 writes
// the pool in use to standard error ("zhk-kernel-host: pool in use: N blocks, M bytes"), for tests that
// watch a node's pool while it runs. SIGTERM, SIGINT or SIGHUP stop the host: the channel
// closes (every device that user mode had open is closed), the kernel shuts down (drivers unload)
// and the host exits 0. It exits 1 when it cannot start, 2 on a usage error. While it runs it holds
// <root>/run/kernel-host.lock: a second host for the same node exits 1 before it touches a disk.
//
// Who may connect: root, the user the host runs as, and members of the node's administrators group:
// NAME, else the registry value "AdministratorsGroup" under
// HKLM\SYSTEM\CurrentControlSet\Control\ZhkNode, else "zhk-administrators" (when the group exists).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/usage.h"
#include "base/strings.h"
#include "base/trust.h"
#include "kernel/disk.h"
#include "kernel/host/host.h"
#include "kernel/kernel.h"
#include "kernel/lease_watchdog.h"
#include "kernel/transport.h"
#include "registry/store.h"

namespace {

const char kHelp[] =
    "usage: zhk-kernel-host [--root DIR] [--admin-group NAME]\n"
    "\n"
    "Runs the kernel of the node at DIR (else ZHK_NODE_ROOT, else /var/lib/zhk/node): starts its local\n"
    "disks and TCP/IP transport, loads its kernel drivers and serves its devices on DIR/run/kernel.sock\n"
    "to root and the members of NAME (else the node's administrators group) until SIGTERM, SIGINT or\n"
    "SIGHUP. zhk-node start runs it. Exit 0 after a stop, 1 when it cannot start, 2 on bad arguments.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-kernel-host", what); }

}  // namespace

int main(int argc, char** argv) {
  std::string root, admin_group;
  bool have_group = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (zhk::IsHelpArgument(a.c_str())) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--admin-group" && i + 1 < argc) {
      admin_group = argv[++i];
      have_group = true;
    } else if (a == "--root" || a == "--admin-group") {
      return Usage(a + " needs a value");
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (root.empty()) root = zhk::registry::NodeRoot();
  struct stat st {};
  if (root[0] != '/' || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "zhk-kernel-host: the node root %s is not an absolute directory\n", root.c_str());
    return 1;
  }
  umask(077);
  // Stop signals and the pool report's are taken by sigwait below; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string store_path = root + "/" + zhk::registry::kStoreFileName;
  // Whoever could change the root or the registry could choose the modules this process loads.
  for (const auto& [path, what] : {std::pair{root, "the node root"}, std::pair{store_path, "the registry file"}}) {
    if (std::string why = zhk::UntrustedPath(path, what); !why.empty() && stat(path.c_str(), &st) == 0) {
      std::fprintf(stderr, "zhk-kernel-host: %s\n", why.c_str());
      return 1;
    }
  }
  if (stat(store_path.c_str(), &st) != 0) {
    std::fprintf(stderr, "zhk-kernel-host: %s has no registry (create the node first)\n", root.c_str());
    return 1;
  }
  DWORD error = 0;
  auto store = zhk::registry::Store::Open(store_path, {}, &error);
  if (!store) {
    std::fprintf(stderr, "zhk-kernel-host: cannot open %s (error %u)\n", store_path.c_str(), error);
    return 1;
  }
  zhk::registry::SetNodeStore(store.get());
  if (!have_group && !zhk::registry::ReadAdministratorsGroup(store.get(), &admin_group)) {
    std::fprintf(stderr, "zhk-kernel-host: cannot read the administrators group from %s\n", store_path.c_str());
    return 1;
  }

  // One kernel host per node: a second one would open the disks the first one serves. The lock is
  // held until this process ends, however it ends.
  std::string run = root + "/run";
  if (mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "zhk-kernel-host: cannot create %s: %s\n", run.c_str(), std::strerror(errno));
    return 1;
  }
  chmod(run.c_str(), 0755);
  std::string lock = run + "/kernel-host.lock";
  int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "zhk-kernel-host: another kernel host runs for the node at %s (it holds %s)\n",
                 root.c_str(), lock.c_str());
    return 1;
  }

  // "\SystemRoot" is the node's system folder; drivers keep their files in system32\drivers.
  std::string system_root = root + "/system";
  for (const std::string& dir : {system_root, system_root + "/system32", system_root + "/system32/drivers"}) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "zhk-kernel-host: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
      return 1;
    }
  }
  zhk::kernel::KernelOptions options;
  options.ex.auto_tick = true;
  options.system_root = system_root;
  zhk::kernel::KernelStartup(options);

  // A request sent at PASSIVE_LEVEL (every request of a client) is transferred in the thread that
  // sends it: a hand-off to an I/O thread and back costs more than a cached read takes.
  zhk::kernel::SetLocalDiskCompletion(zhk::kernel::DiskCompletion::kInlineAtPassive);
  NTSTATUS status = zhk::kernel::StartLocalDisks();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "zhk-kernel-host: some local disks did not start (0x%08X); see the event log\n",
                 ULONG(status));
  }
  // Disk faults for tests of a running node: rules in <root>/disk-faults (kernel/disk.h).
  auto disk_faults = std::make_unique<zhk::kernel::DiskFaultFile>(root + "/disk-faults");
  status = zhk::kernel::StartTransport();
  if (NT_SUCCESS(status)) {
    std::fprintf(stderr, "zhk-kernel-host: transport started (maximum send size %u)\n",
                 zhk::kernel::TransportMaxSendSizeSetting());
  } else {
    std::fprintf(stderr, "zhk-kernel-host: the transport did not start (0x%08X)\n", ULONG(status));
  }
  // The cluster lease watchdog, before the drivers that register fence routines with it.
  status = zhk::kernel::StartLeaseWatchdog();
  if (!NT_SUCCESS(status))
    std::fprintf(stderr, "zhk-kernel-host: the cluster lease watchdog did not start (0x%08X)\n", ULONG(status));
  for (const auto& driver : zhk::kernel::host::ConfiguredDrivers(store.get())) {
    std::string why;
    status = zhk::kernel::host::LoadDriverModule(driver, &why);
    if (NT_SUCCESS(status)) {
      std::fprintf(stderr, "zhk-kernel-host: driver %s loaded\n", zhk::ToUtf8(driver.name).c_str());
    } else {
      std::fprintf(stderr, "zhk-kernel-host: driver %s not loaded (0x%08X): %s\n",
                   zhk::ToUtf8(driver.name).c_str(), ULONG(status), why.c_str());
    }
  }

  auto server = std::make_unique<zhk::kernel::host::DeviceServer>(
      zhk::kernel::host::PolicyForGroup(admin_group));
  std::string why;
  status = server->Listen(run + "/kernel.sock", &why);
  int rc = 0;
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "zhk-kernel-host: %s\n", why.c_str());
    rc = 1;
  } else {
    std::fprintf(stderr, "zhk-kernel-host: serving %s/kernel.sock\n", run.c_str());
    int sig = 0;
    while (sigwait(&stop, &sig) != 0 || sig == SIGUSR1) {
      if (sig != SIGUSR1) continue;
      sig = 0;
      unsigned long long blocks = 0, bytes = 0;
      for (const auto& usage : zhk::kernel::PoolUsage()) {
        blocks += usage.blocks;
        bytes += usage.bytes;
      }
      std::fprintf(stderr, "zhk-kernel-host: pool in use: %llu blocks, %llu bytes\n", blocks, bytes);
    }
    std::fprintf(stderr, "zhk-kernel-host: stopping (signal %d)\n", sig);
  }
  server->Stop();
  server.reset();
  disk_faults.reset();
  zhk::kernel::StopLeaseWatchdog();
  std::string leaks = zhk::kernel::KernelShutdown();
  if (!leaks.empty()) std::fprintf(stderr, "zhk-kernel-host: pool left at shutdown:\n%s", leaks.c_str());
  zhk::registry::SetNodeStore(nullptr);
  close(lock_fd);
  return rc;
}
