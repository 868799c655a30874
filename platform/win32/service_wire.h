// What zhk-node and the service API say to each other (see win32/services.h for the behaviour).
//
// Files in the node's run/ directory:
//   scm.sock          control socket (SOCK_SEQPACKET), mode 0660, group: the administrators group;
//                     zhk-node checks each peer again. One ScmRequest per connection, one ScmReply.
//   zhk-node.lock     held (flock, exclusive) by the running zhk-node; a lock that can be taken
//                     means no supervisor runs and every service is stopped. Mode 0600: other
//                     users see whether it is held in /proc/locks.
//   <Name>.status     a service's latest state, one line of text (FormatStatusLine), replaced
//                     atomically at each change; readable by every local user.
//
// The control channel of a service program: a SOCK_SEQPACKET socket pair, the program's end being
// descriptor kChildControlFd (named by ZHK_SERVICE_CONTROL_FD). Every message is one ChannelMessage.
//   program -> zhk-node: Hello (once, with the dispatcher's first status), Status (SetServiceStatus),
//                        ControlDone (the handler of the last Control returned)
//   zhk-node -> program: Control (one at a time: the next only after ControlDone)
//
// Records are little-endian byte images, as every platform of the suite lays them out.
#pragma once

#include <cstdint>
#include <string>

#include "win32/services.h"

namespace zhk::win32::scm {

inline constexpr char kControlFdVariable[] = "ZHK_SERVICE_CONTROL_FD";
inline constexpr char kServiceNameVariable[] = "ZHK_SERVICE_NAME";
inline constexpr int kChildControlFd = 3;
// How long a control waits for the service's handler.
inline constexpr int kControlTimeoutMs = 30000;

enum class ChannelKind : std::uint32_t { Hello = 1, Status = 2, Control = 3, ControlDone = 4 };

struct ChannelMessage {
  std::uint32_t kind;     // ChannelKind
  std::uint32_t control;  // Control and ControlDone
  SERVICE_STATUS status;  // Hello and Status
};
static_assert(sizeof(ChannelMessage) == 36);

inline constexpr std::uint32_t kRequestMagic = 0x4D43535A;  // "ZSCM"
inline constexpr std::uint32_t kMaxNameUnits = 64;

// StopNode: the supervisor stops the node (its services, then the kernel host) and exits; `name` is
// not used. For the node's administrators, who may not signal a supervisor that runs as root.
enum class RequestOp : std::uint32_t { Control = 1, Start = 2, StopNode = 3 };

struct ScmRequest {
  std::uint32_t magic;
  std::uint32_t op;           // RequestOp
  std::uint32_t control;      // Control
  std::uint32_t name_length;  // UTF-16 units used of `name`, 1 to kMaxNameUnits
  char16_t name[kMaxNameUnits];
};
static_assert(sizeof(ScmRequest) == 16 + 2 * kMaxNameUnits);

struct ScmReply {
  std::uint32_t magic;
  std::uint32_t error;     // a Win32 error, 0 for success
  std::uint32_t has_status;
  SERVICE_STATUS status;   // the service's status after the request, when has_status
};
static_assert(sizeof(ScmReply) == 40);

std::string ControlSocketPath(const std::string& root);
std::string SupervisorLockPath(const std::string& root);
std::string StatusFilePath(const std::string& root, const std::string& name);

// "<type> <state> <controls> <exit> <specific> <check point> <wait hint> <pid>\n", decimal.
std::string FormatStatusLine(const SERVICE_STATUS& status, pid_t pid);
bool ParseStatusLine(const std::string& line, SERVICE_STATUS* status, pid_t* pid);
// Writes the status file atomically (a temporary file renamed over it), mode 0644.
bool WriteStatusFile(const std::string& root, const std::string& name, const SERVICE_STATUS& status, pid_t pid);
// The state zhk-node last recorded for `name`, when a supervisor runs and recorded one.
bool ReadServiceStatus(const std::string& root, const std::string& name, SERVICE_STATUS* status, pid_t* pid);
// True while a zhk-node holds the node's lock.
bool SupervisorRunning(const std::string& root);
// "" while a zhk-node runs the node at `root`; else, for a program that could not reach the node,
// "the node at ROOT does not run (zhk-node start --root ROOT starts it)".
std::string NodeNotRunning(const std::string& root);

// Sends one request to the node's control socket and waits for the reply (at most the control
// time-out and a little more). Answers a Win32 error: ERROR_SERVICE_NOT_ACTIVE when no supervisor
// listens, ERROR_ACCESS_DENIED when the socket refuses the caller.
DWORD SendScmRequest(const std::string& root, const ScmRequest& request, ScmReply* reply);

}  // namespace zhk::win32::scm
