// KeloCRes: the resource DLL of the cluster resource type "ZHK Connected Disk", a network disk that a
// cluster node connects to as a client of a serving computer and that fails over with its group.
//
// Online connects the disk ("Server name", "Network disk name") through KELO_API, so that it appears
// as a local disk with its drive letters, and checks each of its volumes with the system's disk
// checkers (chkntfs, then chkdsk /f when the volume is dirty), started by absolute path from the system
// folder with their output relayed to the cluster log; Offline, Terminate and Release disconnect it.
// The type can hold the quorum: Arbitrate connects the disk at once. A connect refused because another
// computer holds the disk is asked again every second for up to 20 s (Online and Arbitrate alike): a
// node that died holding it keeps it at the server until the server has missed its pings, and the
// node taking over must wait for that. Failures to connect are written
// to the node's event log under the source "ZHK Connected Disk" with this DLL's message table
// ("KeloCRes.dll"); diagnostics go to the cluster log, filtered by the debug level
// "NetdiskClientResourceDebugLevel" (bit 0 errors, bit 1 traces).
//
// Threads. The resource monitor calls one resource's entry points one at a time; the online worker
// alone writes the state while it runs, and Offline, Terminate and Release stop it before they act.
// A stopped worker ends a checker it waits for (the check then counts as failed, 31) and reports no
// state. The record has no lock: LooksAlive and IsAlive only read. Their driver query runs on a
// thread of the resource's own and is waited for at most kHealthQueryBoundMs: one unanswered by then
// (a kernel host that stopped answering), or still unanswered at the next check, finds the resource
// dead, so that the resource monitor fails it. Offline and Terminate wait for the client driver only
// within bounds: for the online worker kTerminateBoundMs, for the disconnect kTerminateBoundMs (beyond
// Offline's wait for a reconnecting disk); a driver that did not answer by then fails Offline with
// ERROR_TIMEOUT, and the disconnect goes on alone.
//
// This header is the DLL's inside, for its tests: the module exports only Startup.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "cluster/resmon/resapi.h"
#include "cluster/resutil/resutil.h"
#include "kelo_api/keloapi.h"
#include "resources/common/resource_common.h"

namespace kelocres {

inline constexpr const WCHAR* kConnectedDiskType = u"ZHK Connected Disk";
inline constexpr const WCHAR* kEventSource = u"ZHK Connected Disk";
// The module name of the message table (the event source's "EventMessageFile" names it).
inline constexpr const WCHAR* kMessageModule = u"KeloCRes.dll";
inline constexpr const WCHAR* kKeloParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters";
inline constexpr const WCHAR* kDebugLevelValue = u"NetdiskClientResourceDebugLevel";
inline constexpr const WCHAR* kDismountTimeoutValue = u"DismountTimeout";

// The events of the message table.
constexpr DWORD KELO_ONLINE_NOT_REGISTERED = 0xC0000001;
constexpr DWORD KELO_ONLINE_OTHER_CONNECTED = 0xC0000002;
constexpr DWORD KELO_ONLINE_NETWORK_FAILURE = 0xC0000003;
constexpr DWORD KELO_ONLINE_ERROR = 0xC0000004;
constexpr DWORD KELO_ARBITRATE_NOT_REGISTERED = 0xC0000005;
constexpr DWORD KELO_ARBITRATE_OTHER_CONNECTED = 0xC0000006;
constexpr DWORD KELO_ARBITRATE_NETWORK_FAILURE = 0xC0000007;
constexpr DWORD KELO_ARBITRATE_ERROR = 0xC0000008;

// Statuses of KELO_API this DLL tests.
constexpr ULONG kStatusAlreadyAttached = 0xC0000038;
constexpr ULONG kStatusNotRegistered = 0xC0000259;
constexpr ULONG kStatusOtherConnected = 0x80000011;
constexpr ULONG kStatusNetworkFailure = 0xE0000010;
constexpr ULONG kStatusNoSuchDevice = 0xC00000C0;
constexpr ULONG kStatusNotConnected = 0xC000009D;

// The client driver's disk states.
constexpr ULONG kDiskConnected = 3;
constexpr ULONG kDiskReconnecting = 6;
inline bool Dismounted(ULONG state) { return state == 5 || state == 8; }

// The parameter block (strings from LocalAlloc; nullptr: missing).
struct KeloDiskParams {
  WCHAR* ServerName;
  WCHAR* DiskName;
  WCHAR* Comment;
};

struct ConnectedDiskResource {
  ConnectedDiskResource* self;
  // Written by the online worker's reading and by a property set; a control or a health check that
  // runs beside the worker takes copies under params_lock (NamesOf).
  KeloDiskParams params;
  std::mutex params_lock;
  HKEY parameters_key;
  RESOURCE_HANDLE handle;
  std::u16string name;
  CLUS_WORKER online_worker;
  std::atomic<DWORD> state;  // ClusterResourceOffline, ...Online, ...Failed
  std::atomic<PQUORUM_RESOURCE_LOST> arbitration_mark;
  std::atomic<DWORD> quorum_mode;
  // The driver query of LooksAlive and IsAlive, bounded (resource_common.h).
  zhk::cluster::BoundedCall health_query;
  // Terminate's disconnect, bounded alike.
  zhk::cluster::BoundedCall terminate_call;
  // The online worker's connect, which Terminate and Close may stop waiting for.
  zhk::resources::OnlineCall online_call;
};

extern const RESUTIL_PROPERTY_ITEM kPropertyTable[];

// Module state.
extern std::atomic<PLOG_EVENT_ROUTINE> g_log_event;
extern std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status;
extern std::atomic<DWORD> g_debug_level;
// How the DLL sleeps between its looks at a reconnecting disk (Sleep; tests put a clock of theirs).
extern std::atomic<void (*)(DWORD)> g_sleep;

constexpr DWORD kDebugErrors = 0x1;
constexpr DWORD kDebugTrace = 0x2;

// Logs to the cluster log when the debug level lets the message's bit through.
template <class... A>
void Log(RESOURCE_HANDLE handle, DWORD bit, LOG_LEVEL level, const WCHAR* format, A&&... args) {
  if (g_debug_level.load() & bit) LogResourceEvent(g_log_event.load(), handle, level, format, std::forward<A>(args)...);
}
template <class... A>
void Trace(RESOURCE_HANDLE handle, const WCHAR* format, A&&... args) {
  Log(handle, kDebugTrace, LOG_INFORMATION, format, std::forward<A>(args)...);
}
template <class... A>
void Error(RESOURCE_HANDLE handle, const WCHAR* format, A&&... args) {
  Log(handle, kDebugErrors, LOG_ERROR, format, std::forward<A>(args)...);
}

// The entry points.
RESID KeloDiskOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle);
void KeloDiskClose(RESID resource);
DWORD KeloDiskOnline(RESID resource, HANDLE* event_handle);
DWORD KeloDiskOffline(RESID resource);
void KeloDiskTerminate(RESID resource);
BOOL KeloDiskLooksAlive(RESID resource);
BOOL KeloDiskIsAlive(RESID resource);
DWORD KeloDiskArbitrate(RESID resource, PQUORUM_RESOURCE_LOST lost_quorum);
DWORD KeloDiskRelease(RESID resource);
DWORD KeloDiskResourceControl(RESID resource, DWORD control_code, void* in_buffer, DWORD in_size, void* out_buffer,
                              DWORD out_size, DWORD* bytes_returned);
DWORD KeloDiskResourceTypeControl(const WCHAR* type_name, DWORD control_code, void* in_buffer, DWORD in_size,
                                  void* out_buffer, DWORD out_size, DWORD* bytes_returned);
CLRES_FUNCTION_TABLE* FunctionTable();
using zhk::resources::LiveWorkers;
// The record of a control's identifier (refusals logged as ResourceControl's), or nullptr.
ConnectedDiskResource* CheckedRecord(RESID resource);
// Disconnects the disk once it has left the reconnecting state, waiting at most "DismountTimeout".
ULONG KeloDiskForceOffline(ConnectedDiskResource* rec);

// ---- connected_disk_checks.cpp ----
// Checks every volume of the connected disk (its drive map); the last non-zero result, or the
// query's failure. `worker`: the online worker, whose stop ends a checker waited for.
DWORD KeloDiskCheckDisks(ConnectedDiskResource* rec, PCLUS_WORKER worker);
DWORD KeloDiskCheckDisk(ConnectedDiskResource* rec, WCHAR letter, PCLUS_WORKER worker);
bool KeloDiskIsQuorumResource(ConnectedDiskResource* rec);
DWORD ReportOnlineFailure(ConnectedDiskResource* rec, ULONG status);
DWORD ReportArbitrationFailure(ConnectedDiskResource* rec, ULONG status);
// Registers the message table (done by Startup).
void RegisterMessages();
// Reads the debug level from the registry (1 when missing).
DWORD ReadDebugLevel();

// ---- connected_disk_props.cpp ----
// Reads the properties from the Parameters key into the record (with the required check).
DWORD ReadProperties(ConnectedDiskResource* rec, const WCHAR* caller);
// The server and disk names, copied under the record's params_lock.
struct DiskNames {
  std::u16string server, disk;
};
DiskNames NamesOf(ConnectedDiskResource* rec);
DWORD KeloDiskStorageGetDiskInfo(ConnectedDiskResource* rec, void* out, DWORD out_size, DWORD* bytes_returned);

// The room the disk-info value list needs for `letters` drive letters.
constexpr DWORD DiskInfoRoom(DWORD letters) { return 28 + 1128 * letters; }

// The partition record of a binary value of the disk-info list (1120 bytes).
struct CLUS_PARTITION_INFO {
  DWORD dwFlags;
  WCHAR szDeviceName[260];
  WCHAR szVolumeLabel[260];
  DWORD dwSerialNumber;
  DWORD rgdwMaximumComponentLength;
  DWORD dwFileSystemFlags;
  WCHAR szFileSystem[32];
};
static_assert(sizeof(CLUS_PARTITION_INFO) == 1120);
constexpr DWORD CLUSPROP_PIFLAG_USABLE = 0x4;
constexpr DWORD CLUSPROP_SYNTAX_DISK_NUMBER = 0x00070002;
constexpr DWORD CLUSPROP_SYNTAX_DISK_SIGNATURE = 0x00050002;
constexpr DWORD CLUSPROP_SYNTAX_PARTITION_INFO = 0x00080001;

}  // namespace kelocres

ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table);
