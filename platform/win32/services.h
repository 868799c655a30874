// The service control manager: the node's services, their registration, their states and their
// controls, for the programs that manage services and for the service programs themselves.
//
// Registration
//   A service is the registry key HKLM\SYSTEM\CurrentControlSet\Services\<Name> with the values
//   "Type" (REG_DWORD: 1 kernel driver, 2 file-system driver, 0x10 own process, 0x20 shared process),
//   "Start" (0 boot, 1 system, 2 automatic, 3 on demand, 4 disabled), "ErrorControl", "ImagePath" (the
//   absolute path of the program or driver module, never split or run through a shell), the optional
//   "Arguments" (REG_MULTI_SZ, the program's argument vector), "DisplayName", "DependOnService"
//   (REG_MULTI_SZ) and "ObjectName" (the account). A key without "Type" is not a service (other keys
//   live under Services too). "Type" is written last, so a key whose creation was cut short is no
//   service and a later CreateServiceW completes it. Names are 1 to 64 letters, digits, '_', '-' or
//   '.' and compare without case; the spelling first written is the service's name.
//
// Who may do what
//   The manager is this node's only: OpenSCManagerW takes no name, an empty one or this computer's
//   (ERROR_BAD_NETPATH otherwise). Opening for query (connect, enumerate, query status and
//   configuration, interrogate) is open to every local user. Any other right (create, delete, start,
//   stop, pause, user controls, change) needs root or a member of the node's administrators group;
//   asking for it otherwise answers ERROR_ACCESS_DENIED at open. A call on a handle opened without
//   the right it needs answers ERROR_ACCESS_DENIED as well.
//
// States and controls
//   zhk-node (the node's supervisor) starts, controls and stops the services and keeps their states.
//   QueryServiceStatus reads the state zhk-node last recorded (a stopped node: every service is
//   stopped). ControlService and StartServiceW reach zhk-node through its control socket
//   run/scm.sock, which only root and the administrators group may open; a node that is not running
//   answers ERROR_SERVICE_NOT_ACTIVE to a control (a caller the socket refuses: ERROR_ACCESS_DENIED,
//   so interrogation too is for administrators only). A control waits until the service's handler has
//   returned (at most 30 s, then ERROR_SERVICE_REQUEST_TIMEOUT).
//
// Deletion
//   DeleteService removes a stopped service's key at once. A running service is marked ("DeleteFlag"
//   1) and zhk-node removes its key when it stops (or at the node's next start). A marked service
//   answers ERROR_SERVICE_MARKED_FOR_DELETE to a second delete and to a create of its name.
//
// The service's side
//   zhk-node starts a service program with a control channel: a socket pair whose end is descriptor
//   ZHK_SERVICE_CONTROL_FD of the program, and the service's name in ZHK_SERVICE_NAME.
//   StartServiceCtrlDispatcherW connects to it, runs the service's main function on a thread of its
//   own and calls the registered handler for each control on the calling thread; it returns TRUE once
//   the service reported SERVICE_STOPPED. A program started without the channel (by hand) gets FALSE
//   with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT and takes its foreground path. SetServiceStatus sends
//   each state report to zhk-node, which logs it and shows it in `zhk-node status`.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/types.h"
#include "base/winerror.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_DRIVER = 0x03;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights of the manager.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
// Access rights of a service.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
// DELETE, READ_CONTROL and the generic rights are in base/types.h.

constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, WCHAR** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
  WCHAR* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// ---- the manager's side ----
// `database` null or "ServicesActive" (ERROR_DATABASE_DOES_NOT_EXIST otherwise).
SC_HANDLE OpenSCManagerW(const WCHAR* machine, const WCHAR* database, DWORD desired_access);
// `dependencies` is a list of names each ending in a NUL, the list ending in one more (or null).
// Passwords are never stored: every service runs as the node's service account. Answers
// ERROR_SERVICE_EXISTS (or ERROR_SERVICE_MARKED_FOR_DELETE) for a name that is taken,
// ERROR_INVALID_NAME for a bad name, ERROR_INVALID_PARAMETER for a bad type, start type, error
// control, a path that is not absolute or a group dependency ("+group").
SC_HANDLE CreateServiceW(SC_HANDLE manager, const WCHAR* service_name, const WCHAR* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const WCHAR* binary_path_name, const WCHAR* load_order_group, DWORD* tag_id,
                         const WCHAR* dependencies, const WCHAR* service_start_name, const WCHAR* password);
// ERROR_SERVICE_DOES_NOT_EXIST for a name that names no service.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* service_name, DWORD desired_access);
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access);
BOOL DeleteService(SC_HANDLE service);
// Controls 1 to 4 and 128 to 255 (user-defined). ERROR_SERVICE_NOT_ACTIVE when it does not run,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it starts or stops, ERROR_INVALID_SERVICE_CONTROL when it does
// not accept the control; `status` receives its latest status whenever it is known.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Starts the service (and the services it depends on) through zhk-node; returns once its program
// runs. ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DEPENDENCY_FAIL,
// ERROR_SERVICE_NOT_ACTIVE when the node does not run. Start arguments are not passed on.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const WCHAR** argv);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- the service's side ----
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Null with ERROR_SERVICE_DOES_NOT_EXIST when no dispatcher runs this service in this process.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* service_name, LPHANDLER_FUNCTION handler);
// ERROR_INVALID_HANDLE for a handle not from RegisterServiceCtrlHandlerW, ERROR_INVALID_DATA for a
// state out of range.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

namespace zhk::win32 {

// 1 to 64 letters, digits, '_', '-' or '.', not beginning with '-' or '.', and not one of the names
// zhk-node keeps for itself ("zhk-node", "kernel-host").
bool ValidServiceName(std::u16string_view name);
// True for root and members (primary or supplementary group) of the node's administrators group:
// the registry value "AdministratorsGroup" under HKLM\SYSTEM\CurrentControlSet\Control\ZhkNode, else
// "zhk-administrators".
bool CallerIsNodeAdministrator();
// The gid of the node's administrators group; false when the group does not exist.
bool NodeAdministratorsGid(gid_t* gid);
// The name of a state for logs and status ("start pending", "running", ...).
const char* ServiceStateName(DWORD state);
// Asks `service` (opened with SERVICE_STOP and SERVICE_QUERY_STATUS) to stop, unless it is stopped,
// and waits up to `timeout_ms` until it is: ERROR_SUCCESS, ERROR_SERVICE_REQUEST_TIMEOUT, or why the
// request failed.
DWORD StopServiceAndWait(SC_HANDLE service, DWORD timeout_ms);

}  // namespace zhk::win32
