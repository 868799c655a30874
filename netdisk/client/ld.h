// The logical-disk layer of the client disk driver: a volume name becomes a logical disk, and reads,
// writes, volume-information and access requests go to it.
//
// Volume names (ParseVolumeName): "\\SERVER\SERVICE" is a disk served by SERVER's network-disk server
// under SERVICE (the disk protocol of ldnet.h over the client build of the session layer);
// "\\\Memory\N" is a memory disk of N megabytes (decimal, or with a 0x, 0o or 0b prefix; 0 means
// 5 MB); "\\\File\NAME" a disk in the file NAME of the system's driver folder. Any other server part
// that begins with a backslash is refused.
//
// A network disk survives the loss of its server: a request that meets a broken circuit waits in the
// disk's resend queue; the first one to wait starts one reconnect (the session service again, then
// the access request again when access had been granted), and the waiting requests are sent again in
// the order they came once it succeeded. A request issued before a completed reconnect and answered
// by the old circuit is sent again at once. A disk with LD_FAIL_FAST fails its waiting requests with
// STATUS_DEVICE_OFF_LINE instead and goes off line; a dismount ends them the same way after at most
// one reconnect attempt. Otherwise the reconnect is tried again without end. A request that the server
// left unanswered while its circuit lived (the session layer ends the circuit after 30 s in which
// nothing of the request or its reply moved, the request with SM_TIMED_OUT) is not sent again: it fails with STATUS_IO_TIMEOUT, or on a fail-fast disk, which
// then goes off line, with STATUS_DEVICE_OFF_LINE.
//
// Contract: every operation takes a completion (status, context) and answers 0 when the completion
// will run (possibly before the call returns), or a failure at once (the completion does not run).
// LDinit, LDunload and LDmount at PASSIVE_LEVEL; the others at or below DISPATCH_LEVEL. Completions
// run without the disk's lock, in session-layer completion context. A logical disk is freed when its
// dismount completes; requests in progress keep it until they end.
#pragma once

#include "base/types.h"
#include "kernel/kernel.h"

using LD_COMPLETION = void (*)(NTSTATUS status, PVOID context);

// Logical disk kinds.
constexpr ULONG LD_KIND_MEMORY = 1;
constexpr ULONG LD_KIND_FILE = 2;
constexpr ULONG LD_KIND_NETWORK = 3;

// Network disk states.
constexpr ULONG LD_MOUNTING = 1;
constexpr ULONG LD_READY = 2;
constexpr ULONG LD_DISMOUNTING = 3;
constexpr ULONG LD_CLOSED = 4;
constexpr ULONG LD_OFF_LINE = 5;

// Logical disk flags.
constexpr ULONG LD_FAIL_FAST = 0x1;  // fail waiting requests instead of reconnecting

// What LDget_vol_info fills.
struct LD_VOLUME_INFO {
  ULONGLONG Size;
  ULONG BytesPerSector;
  ULONG SectorsPerTrack;
  ULONG TracksPerCylinder;
  ULONG Cylinders;
};
static_assert(sizeof(LD_VOLUME_INFO) == 24);

struct LOGICAL_DISK;

// The parts of a volume name: its kind and the server and service parts (pointers into `name`).
NTSTATUS ParseVolumeName(PCWSTR name, PULONG kind, PCWSTR* server, ULONG* server_length, PCWSTR* service,
                         ULONG* service_length);

// Starts the session layer once; `driver` is the object the event-log entries are written for.
NTSTATUS LDinit(PDRIVER_OBJECT driver);
// Stops the session layer again (the driver's unload), once no logical disk is left.
void LDunload();

NTSTATUS LDmount(LOGICAL_DISK** out, PCWSTR volume_name, LD_COMPLETION completion, PVOID context);
NTSTATUS LDdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context);
NTSTATUS LDread(LOGICAL_DISK* ld, ULONGLONG offset, ULONG length, PMDL mdl, LD_COMPLETION completion,
                PVOID context);
NTSTATUS LDwrite(LOGICAL_DISK* ld, ULONGLONG offset, ULONG length, PMDL mdl, LD_COMPLETION completion,
                 PVOID context);
// `info` may be nullptr (the request is then only sent).
NTSTATUS LDget_vol_info(LOGICAL_DISK* ld, LD_VOLUME_INFO* info, LD_COMPLETION completion, PVOID context);
NTSTATUS LDaccess(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context);

ULONG LDkind(const LOGICAL_DISK* ld);
ULONG LDstate(const LOGICAL_DISK* ld);  // network disks
// A network disk whose requests wait for a reconnect.
BOOLEAN LDreconnecting(LOGICAL_DISK* ld);
void LDsetFlags(LOGICAL_DISK* ld, ULONG flags);

// The client's status for a disk-protocol status.
NTSTATUS MapNetStatus(ULONG net_status);

// This node's name (at most 255 characters), computed once at PASSIVE_LEVEL: the active computer
// name, else the computer name, else the TCP/IP host name, followed by "." and the domain when one
// is set. "*UNKNOWN*" before that or when asked above PASSIVE_LEVEL.
PCSTR GetNodeName();

// Event-log messages of the client driver (message code | inserts << 16).
constexpr ULONG GYR_MSG_LOST = 0x20001;    // "Lost connection to \\%2\%3, attempting to reconnect."
constexpr ULONG GYR_MSG_FORMED = 0x20002;  // "Formed connection to \\%2\%3."
constexpr NTSTATUS KELO_MSG_LOST = NTSTATUS(0x80070001);
constexpr NTSTATUS KELO_MSG_FORMED = NTSTATUS(0x40070002);
// Writes an entry with the inserts (as many as the code's upper 16 bits say), shortened to fit 152
// bytes. At or below DISPATCH_LEVEL.
void gyr_eventlog_write(ULONG code, ...);
