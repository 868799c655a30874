// VYRMGRS, the management service of a node: installs and removes itself as the service "Vyrmgrs",
// runs under the service control manager (zhk-node), and serves the management interface VyrmgrRpc
// on "\pipe\vyrmgr_rpc_namedpipe" behind the caller check.
//
// Command line: the arguments after the program's path, joined by blanks, are scanned for '-' or '/';
// the text after such a character, to the end, is compared without case with "UnregService"
// (uninstall), "Service" (reinstall, depending on "RPCSS") and "Cluster" (reinstall, depending on
// "ClusSVC"). These exit 0 when done and print why and exit 1 when not (a caller who may not change
// services, for one). Without an option the program runs the service: under zhk-node it reports its
// states; started by hand it serves in the foreground until a stop signal.
//
// Start: the name-space entries left in a changing state by an interrupted operation are set from the
// driver's view (pools bound on this node only), every storage unit the name space records as
// reserved is reserved again (a unit whose disk is gone is skipped), then the interface is served
// (at most 20 calls at once, 3 listening threads). When the end point cannot be made (another
// instance serves it, the pipe folder is unusable) nothing is served: the service reports stopped with
// the RPC status as its service-specific exit code and the program exits 1.
//
// Stop (the stop control, or SIGTERM, SIGINT or SIGHUP): stop pending with check points; the server
// stops taking calls, waiting calls end through their stop tokens, and every call in flight gets its
// reply before stopped is reported.
//
// Threads: the main thread runs the message loop (or the control dispatcher, which runs ServiceMain
// and its loop on a thread of its own); the RPC server's call threads run the routines; one thread
// waits for the stop signals, and the stop runs the server's shutdown beside the loop thread, which
// reports the check points meanwhile.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "idl/vyrmgr_server.h"
#include "win32/msgqueue.h"
#include "win32/services.h"

namespace zhk::vyrmgrs {

// Program strings.
constexpr UINT IDS_SERVICE_NAME = 100;      // "Vyrmgrs"
constexpr UINT IDS_ZHK_ADMINS = 101;        // "ZHK Admins"
constexpr UINT IDS_DOMAIN_ADMINS = 102;     // "Domain Admins"
constexpr UINT IDS_DISPLAY_NAME = 104;      // "ZHK Management"
constexpr UINT IDS_ZHK_ADMINISTRATORS = 105;  // "ZHK Administrators"
constexpr UINT IDS_QUILLET = 106;           // "Quillet"
constexpr UINT IDS_NETDISK_SERVER = 107;    // "NetDisk Server"
constexpr UINT IDS_NETDISK_CLIENT = 108;    // "NetDisk Client"
// The string `id` into `buffer` (room in characters, terminator included); its length, 0 when there
// is no such string.
int LoadProgramString(UINT id, WCHAR* buffer, int room);

// The service object of the process.
struct VyrmgrsService {
  WCHAR service_name[256];
  WCHAR display_name[256];
  SERVICE_STATUS_HANDLE status_handle;
  SERVICE_STATUS status;
  bool run_as_service;
  DWORD loop_thread;
  bool rpc_started;
};

// The program: `argv` as main has it, `table` the manager table of the interface's routines.
// Answers the process's exit code.
int VyrmgrsMain(int argc, char** argv, const zhk::vyrmgr::VyrmgrRpcEpv* table);

// The option of a command line (the arguments after the program's path): 0 none, else the option.
enum class Option { kNone, kUnregService, kService, kCluster };
Option ParseCommandLine(const std::vector<std::string>& args);

// 0, or a Win32 error after printing the failure's text.
DWORD InstallService(bool cluster);
DWORD UninstallService();
// Runs the service (under the dispatcher, else in the foreground); answers the exit code.
int RunService();
void ServiceMain(DWORD argc, WCHAR** argv);
void ServiceControlHandler(DWORD control);
void RunMessageLoop();
// Repairs and re-reserves, then serves the interface. 0, or the RPC status of the failed step.
RPC_STATUS StartRpcServer();
// Stops serving; returns once every call in flight has been answered.
void StopRpcServer();

}  // namespace zhk::vyrmgrs
