// KeloSRes: the resource DLL of the cluster resource type "ZHK Served Disk", a disk of one node that
// the network-disk server driver serves under the resource's name and that fails over with its group.
//
// While a resource is offline on a node its disk (the private property "DiskID", a drive letter) is on
// standby in the server driver there; Online serves it under the resource's name, Offline stops the
// service (the disk goes back to standby). Online also makes the driver's cluster name the cluster's,
// and its enabled clients the type's "ClientList" (names compared without case; a missing value leaves
// the driver's list alone, an empty one disables every client). The driver is reached only through
// KELO_API; diagnostics go to the cluster log through LogEvent.
//
// Threads. The resource monitor calls one resource's entry points one at a time. Each record has one
// lock. The online worker holds it from its start until it has decided; the listen worker (one per
// open resource, following property changes of the cluster) holds it except while it waits on its
// notify port; the change-wait worker (LooksAlive's pending driver wait) never takes it. Nobody waits
// for a worker while holding the lock, except for the change-wait worker, which never takes it.
// The driver query of LooksAlive and IsAlive runs on a thread of the resource's own and is waited for
// at most kHealthQueryBoundMs: one unanswered by then (a kernel host that stopped answering), or still
// unanswered at the next check, counts as a failed query (not alive), so that the resource monitor
// fails the resource.
// Offline, Terminate and Close wait for a driver that does not answer only within bounds
// (resource_common.h): Offline and Terminate as long as the node's kernel host could still serve the
// disk (Offline then fails with ERROR_TIMEOUT), Close at most kTerminateBoundMs, after which a thread
// of its own frees the record once its workers have returned.
//
// This header is the DLL's inside, for its tests: the module exports only Startup.
#pragma once

#include <atomic>
#include <vector>
#include <mutex>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "cluster/resmon/resapi.h"
#include "cluster/resutil/resutil.h"
#include "resources/common/resource_common.h"

namespace kelosres {

inline constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";

// The parameter block: Name (the resource's name, the service name), DiskID, ClientList (nullptr: the
// value is missing). Strings come from LocalAlloc (resutil.h).
struct KeloSrvcParams {
  WCHAR* Name;
  WCHAR* DiskID;
  WCHAR* ClientList;
};

struct ServedDiskResource {
  ServedDiskResource* self;
  std::mutex lock;
  KeloSrvcParams params;
  HKEY resource_key;
  HKEY parameters_key;
  HKEY type_parameters_key;
  RESOURCE_HANDLE handle;
  CLUS_WORKER online_worker;
  std::atomic<DWORD> alive;      // LooksAlive's and IsAlive's last answer
  DWORD change_id;               // the driver's change id of LooksAlive's last query
  CLUS_WORKER change_worker;
  std::atomic<DWORD> change_pending;
  CLUS_WORKER listen_worker;
  HCHANGE port;                  // guarded by lock
  // The driver query of LooksAlive and IsAlive, bounded (resource_common.h); used under lock.
  zhk::cluster::BoundedCall health_query;
  // Offline's and Terminate's stop of the service, and their queries of the node's lease, bounded alike.
  zhk::cluster::BoundedCall terminate_call;
  zhk::cluster::BoundedCall lease_probe;
  // The online worker's start of the service, which Terminate and Close may stop waiting for.
  zhk::resources::OnlineCall online_call;
  std::atomic<DWORD> state;      // ClusterResourceOffline, ...OnlinePending, ...Online, ...Failed
};

// The private-property table ("DiskID"), and the tables of "Name" and "ClientList".
extern const RESUTIL_PROPERTY_ITEM kDiskIdTable[];
extern const RESUTIL_PROPERTY_ITEM kNameTable[];
extern const RESUTIL_PROPERTY_ITEM kClientListTable[];
extern const RESUTIL_PROPERTY_ITEM kAllTable[];

// Module state.
extern std::atomic<PLOG_EVENT_ROUTINE> g_log_event;
extern std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status;
extern std::atomic<DWORD> g_open_count;

// The entry points of the function table.
RESID KeloSrvcOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle);
void KeloSrvcClose(RESID resource);
DWORD KeloSrvcOnline(RESID resource, HANDLE* event_handle);
DWORD KeloSrvcOffline(RESID resource);
void KeloSrvcTerminate(RESID resource);
BOOL KeloSrvcLooksAlive(RESID resource);
BOOL KeloSrvcIsAlive(RESID resource);
DWORD KeloSrvcResourceControl(RESID resource, DWORD control_code, void* in_buffer, DWORD in_size, void* out_buffer,
                              DWORD out_size, DWORD* bytes_returned);
DWORD KeloSrvcResourceTypeControl(const WCHAR* type_name, DWORD control_code, void* in_buffer, DWORD in_size,
                                  void* out_buffer, DWORD out_size, DWORD* bytes_returned);
CLRES_FUNCTION_TABLE* FunctionTable();

// Helpers.
DWORD MapKeloStatus(ULONG status);
bool IsValidDiskID(const WCHAR* disk_id);
WCHAR DiskIDToLetter(const WCHAR* disk_id);
// The disk number behind a drive letter (QueryDosDevice); false, logged with `log`, when it has none.
bool GetDiskNumber(RESOURCE_HANDLE log, WCHAR letter, ULONG* disk_number);
// The disks on this node of the letters ("DiskID" and "NewDiskID") of the cluster's served-disk
// resources, one for each letter (kNoDisk for a letter that names no disk here); false when the
// cluster's resources cannot be read.
constexpr ULONG kNoDisk = ULONG(-1);
bool ServedDiskLetterDisks(RESOURCE_HANDLE log, std::vector<ULONG>* disks);
// A node that was down when a served disk was deleted was not told of it: its server driver put the
// disk back on standby when the node started (it was on standby when the node went down), and no
// resource would take it off again, its local writes refused for good. Told that this node's
// resources are open, the DLL lets every disk on standby that no served-disk resource names leave it.
void LeaveStandbyNobodyOwns();

// Workers of records still running (created and not yet waited for), for the tests.
using zhk::resources::LiveWorkers;

// Logging to the cluster log with the record's handle.
template <class... A>
void Log(RESOURCE_HANDLE handle, LOG_LEVEL level, const WCHAR* format, A&&... args) {
  LogResourceEvent(g_log_event.load(), handle, level, format, std::forward<A>(args)...);
}

// ---- served_disk_sync.cpp: the driver side ----
DWORD SyncClusterName(ServedDiskResource* rec);
DWORD SyncClientList(ServedDiskResource* rec);
DWORD KeloSrvcEnterStandby(ServedDiskResource* rec, const KeloSrvcParams* block);
DWORD KeloSrvcLeaveStandby(ServedDiskResource* rec, const KeloSrvcParams* block);
// Open's first look at the driver: a service of the resource's name that the server still serves was
// started by a resource monitor that ended without stopping it (its process killed). The resource
// opens offline, so that service goes back to standby: left serving, Online would fail on a disk
// already being served, and a node whose group went elsewhere meanwhile would serve it beside the
// new owner.
void StopServiceLeftServing(ServedDiskResource* rec);
// The disk signature of the quorum resource's disk, 0 when none can be read.
DWORD GetQuorumDiskSignature(ServedDiskResource* rec);
// The disk signature of the disk behind "\\.\X:", 0 with *error when it cannot be read.
DWORD DiskSignatureOfLetter(ServedDiskResource* rec, WCHAR letter, DWORD* error);
// False when the query failed, or was not answered within the health-query bound (*alive untouched).
bool CheckServiceStatus(ServedDiskResource* rec, DWORD* alive, ULONG* change_id);

// ---- served_disk_props.cpp: properties and controls ----
DWORD ReadProperties(ServedDiskResource* rec, bool disk_id_required);
DWORD UpdateStandby(ServedDiskResource* rec, KeloSrvcParams* new_block);
DWORD KeloSrvcReadDiskID(ServedDiskResource* rec);

// The record of a control's identifier (refusals logged as ResourceControl's), or nullptr.
ServedDiskResource* CheckedRecord(RESID resource);

// Workers (counted for LiveWorkers).
using zhk::resources::StartWorker;
using zhk::resources::StopWorker;

}  // namespace kelosres

// The module's one export (the resource DLL interface's Startup).
ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table);
