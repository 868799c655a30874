// The node supervisor (the service control manager's stand-in): creates a node, starts its kernel
// host and automatic services, stops them, and tells their states.
//
// A node's root holds:
//   registry.db           the registry store
//   disks/diskN.img       the local disk images (listed in the registry, see kernel/disk.h)
//   run/                  kernel.sock (the kernel host's device channel) and one pid file per
//                         process: zhk-node.pid (the supervisor), kernel-host.pid, <service>.pid;
//                         a pid file holds "<pid> <start time>", so a stale file never names
//                         another program that got the same pid; kernel-host.lock, held by the
//                         running kernel host (one per node)
//   log/                  zhk-node.log, kernel-host.log, <service>.log; zhk-node.log and
//                         kernel-host.log are added to at each start, and one that has reached
//                         kNodeLogCap bytes moves to <name>.log.1 first (replacing the one there)
//
//   run/scm.sock, run/zhk-node.lock and run/<service>.status: see win32/service_wire.h
//
// Services are the registry's HKLM\SYSTEM\CurrentControlSet\Services\<Name> keys whose "Type" has
// 0x10 or 0x20 (a user-mode program) and whose "Start" is 2 (automatic): "ImagePath" (REG_SZ,
// absolute path of the program) and the optional "Arguments" (REG_MULTI_SZ, its argument vector).
// They start after the kernel host answers, in the order of their names (compared without case)
// and after the services they depend on, and stop in the reverse order, before the kernel host
// (node/service_manager.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zhk::node {

struct CreateOptions {
  std::string name;                    // the node's computer name, 1 to 15 characters
  std::string root;                    // absolute
  std::vector<std::uint64_t> disks;    // image sizes in bytes (multiples of 512, at least 1 MiB)
  std::string admin_group = "zhk-administrators";
  // Kernel driver modules to register for system start: absolute paths of "libNAME.so" (or
  // "NAME.so") files; the service is named NAME.
  std::vector<std::string> drivers;
  // The node's program path (where the Schedule service finds the programs of jobs); empty: the
  // directory of this program, where build and install put the suite's programs.
  std::string program_dir;
  // The Schedule service runs on a manual clock that tests move (sched/service.h).
  bool test_clock = false;
  // The Schedule service's program; empty: zhk-schedule found beside this program (also as built:
  // ../sched/). The service "Schedule" is registered only when the program is found.
  std::string schedule_program;
  // Existing image files listed as further disks, after those made above: one image listed by several
  // nodes stands in for a disk on a shared bus. Absolute paths of regular files sized as disks are.
  std::vector<std::string> shared_disks;
};

// The service name of a driver module's path ("/x/libQlDriver.so" gives "QlDriver"); "" when the path
// is not absolute or the name is not 1 to 64 letters, digits or '_'.
std::string DriverServiceName(const std::string& path);

// Parses "64M", "1G", "1048576", "512K" (binary units). False for anything else.
bool ParseSize(const std::string& text, std::uint64_t* bytes);
// A NetBIOS-style computer name: 1 to 15 of letters, digits, '-', '_', '.', not starting with '-' or '.'.
bool ValidNodeName(const std::string& name);

// Makes the node: its root and folders, the registry with the computer name, the administrators
// group, the local disk images and their registry entries, the TCP/IP settings, the program path
// and the automatic service "Schedule". Refuses a root
// that holds a registry already. Answers "" or what failed.
std::string CreateNode(const CreateOptions& options);

// Gives the node's registry file (and its write-ahead log files) the group `group` (when it exists)
// and mode 0640: the node's administrators read it, only its owner writes it. "" or what failed.
std::string ShareRegistryWithGroup(const std::string& root, const std::string& group);

// Gives the node's registry the administrators group the node records, when this machine knows that
// group and the registry file has another: a node made while its group did not exist yet (only root
// could read its registry then) gets the group's access once the group is made. Does nothing for a
// user who does not own the registry file. "" or what failed. StartNode calls it (a failure is a warning).
std::string ShareRegistryWithAdministrators(const std::string& root);

struct StartOptions {
  std::string root;
  bool foreground = false;   // else the supervisor runs in the background and start returns
  std::string kernel_host;   // the program; empty: ZHK_KERNEL_HOST, else found beside zhk-node
  int ready_timeout_s = 60;  // how long the kernel host may take to answer
  int stop_timeout_s = 10;   // SIGTERM to SIGKILL
  // Start returns only once every automatic service has left start pending (running, stopped, or
  // late past its wait hints), so that the node serves when start has returned.
  bool wait = false;
  // A network namespace of iproute2's ("/run/netns/NAME") that the node joins before its supervisor
  // starts, so that the kernel host, the services and the TCP/IP settings live in it. Empty: the
  // namespace zhk-node runs in. The node's sockets stay reachable by their paths from any namespace.
  std::string netns;
};
// Starts the node (see the top of this file). In the foreground it returns once the node stopped
// again. Answers the exit code for the command (0: started / stopped cleanly) and prints what it
// did or what failed.
int StartNode(const StartOptions& options);

// Exit codes of the commands besides 0 (done) and 1 (failed): status answers kExitNoNode for a stopped
// node too; a caller without the rights a command needs gets kExitDenied at once.
// The size at which a start moves zhk-node.log or kernel-host.log aside (see log/ above).
constexpr off_t kNodeLogCap = 1 << 20;

constexpr int kExitNoNode = 3;
constexpr int kExitDenied = 4;

// Stops the node: SIGTERM to the supervisor, which stops the services and the kernel host (a member
// of the node's administrators group who may not signal it asks it through run/scm.sock); when no
// supervisor runs, the processes of the pid files and the kernel host listening on the device
// channel are stopped directly. Waits until every process of the node has ended. Answers the exit
// code: 0 (also when the node was not running), kExitNoNode without a node at `root`, kExitDenied
// for a caller who is neither root, the node's owner nor one of its administrators.
int StopNode(const std::string& root, int timeout_s = 60);

struct ProcessState {
  std::string name;  // "zhk-node", "kernel-host", or a service name
  pid_t pid = 0;     // 0: not running
};
// The node's processes, from their pid files.
std::vector<ProcessState> NodeProcesses(const std::string& root);
// Prints the node's name, root and processes; answers 0 when it runs, 3 when it is stopped, 1 when
// only some of its processes run.
int PrintStatus(const std::string& root);

// Starts (`start` true) or stops one service of the running node through its service control, as
// StartService and ControlService do, and waits until it runs or has stopped (at most `timeout_s`):
// a service registered while the node runs starts without a restart of the node. Answers 0 (also
// for a service that already runs, or is already stopped), 1 when it fails (the reason printed),
// kExitNoNode without a node at `root`, kExitDenied when this user may not control services.
int ControlNodeService(const std::string& root, bool start, const std::string& name, int timeout_s);

// Prints the node's event log, oldest first, one entry a line: local time, source, type, event id (its
// low 16 bits) and text (the source's message with the entry's strings, else the strings). Answers 0,
// kExitNoNode without a node at `root`, kExitDenied when this user may not read the node's registry.
int PrintEvents(const std::string& root);

// "" when the node's root, registry file and run/ folder are owned by root (or the user this runs as)
// and writable by nobody else; otherwise what is wrong and the fix.
std::string UntrustedNodeFiles(const std::string& root);

// "" when every disk image of the node can be opened for reading and writing; otherwise which one
// cannot, and why. A node is not started without one of its disks.
std::string UnusableDiskImage(const std::string& root);

// The pid a pid file names when that process still runs (and is the one that wrote it), else 0.
pid_t LivePid(const std::string& pid_file);
// The pid file of a process of the node, and its writer.
std::string PidFile(const std::string& root, const std::string& name);
bool WritePidFile(const std::string& path, pid_t pid);

// The environment entry "ZHK_MODULE_DIR=FOLDER" that the kernel host and every service of a node get:
// the module folder the node was started with (ZHK_MODULE_DIR of its starter, made absolute, else the
// platform's default), so a service loads the libraries the node was given wherever it runs.
std::u16string ModuleFolderEntry();

}  // namespace zhk::node
