// ZhkPoolRes: the resource DLL of the cluster resource types "ZHK Pool" and "ZHK Storage Unit", through
// which a pool of the snapshot-disk driver follows its group from node to node.
//
// "ZHK Storage Unit": one storage unit of a pool (private properties Identifier, the unit's GUID in
// braces, and DiskNumber, its disk number on the node that made the resource, a hint only). Online
// finds the disk of this node that carries the GUID and reserves it in the driver, as the management
// service does at its start (a unit reserved already stays so), and fails (ERROR_TIMEOUT) when the
// driver has not answered within kTerminateBoundMs; Offline leaves the reservation, which
// every node that sees a unit keeps; LooksAlive and IsAlive ask the driver whether a disk of this node
// still carries the GUID found at Online.
//
// "ZHK Pool" (the resource is named after the pool): it depends on its unit resources, and the served
// disks ("ZHK Served Disk") of its virtual disks and snapshots depend on it. Online binds the pool in
// the driver from the units its unit resources name, the bind of start-up recovery: the driver reads
// the pool from the units' metadata and re-creates its virtual disks and snapshots with their drive
// letters, and puts the disks whose letters the served disks depending on the pool name on standby for
// the network-disk server. The bind is one for the cluster: the driver fences the pool when this
// node's cluster lease may run out (its disks serve nothing more until the pool is unbound). A pool
// the driver holds already for the cluster is online at once; one it holds for itself (made on this
// node since it started) is unbound and bound again, for the cluster. Offline unbinds
// the pool: the letters of its disks go, the served letters leave standby, the units stay reserved;
// a pool the driver does not hold is offline already. Terminate is Offline at once, with the letters
// of the bind. Against a driver that does not answer both wait as KeloSRes does (resource_common.h):
// kTerminateBoundMs, then as long as the node's kernel host holds the cluster lease (once it lapsed,
// the host's fence holds the pool, whose disks then serve nothing); Offline then fails (ERROR_TIMEOUT). LooksAlive and
// IsAlive ask the driver whether it holds the pool (a fenced pool it answers off line, not held), as a
// unit's ask for its disk, on a thread of the resource's own waited for at most kHealthQueryBoundMs
// (unanswered by then, or still at the next poll: not alive);
// one it does not hold is alive only while the management service's name space shows it deleted
// (the management client deletes the pool in the driver before it takes the resource offline and
// deletes it).
//
// One node at a time: the units carry no mark of the node that binds them, so nothing here can see a
// pool bound on another node. The cluster's order keeps a pool on one node: a move takes the pool
// offline on its old owner (after the served disks that depend on it) before any node brings it online,
// and a survivor claims the group of a node that died only after that node's lease has run out.
//
// Threads: the resource monitor calls one resource's entry points one at a time. A pool's record has
// one lock; its online worker holds it from its start until it has decided, and Offline and Terminate
// stop that worker before they take the lock. A worker that Terminate gave up on unbinds again a pool
// its bind brings in after that; Close frees the record once the worker has returned.
//
// This header is the DLL's inside, for its tests: the module exports only Startup.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "cluster/resmon/resapi.h"
#include "cluster/resutil/resutil.h"
#include "ql_mgmt.h"
#include "resources/common/resource_common.h"

namespace zhkpoolres {

inline constexpr const WCHAR* kPoolType = u"ZHK Pool";
inline constexpr const WCHAR* kUnitType = u"ZHK Storage Unit";
inline constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";

enum class Kind { kPool, kUnit };

struct PoolResource {
  PoolResource* self;
  Kind kind;
  HKEY resource_key;       // the resource's cluster-registry key (its "Name", "Type" and "Parameters")
  RESOURCE_HANDLE handle;
  std::mutex lock;
  CLUS_WORKER online_worker;    // pools only
  std::u16string open_name;     // the resource's name when it was opened
  // Pools, under the lock: the name the driver gave the pool at the bind, and the served letters
  // named to the driver at the bind or read at the last Offline.
  std::u16string bound_name;
  std::string served_letters;
  // Units: the GUID and disk number found by the last Online (the polls ask the driver only).
  std::atomic<bool> unit_found;
  GUID unit_guid;
  ULONG unit_number;
  std::atomic<LONG> state;      // ClusterResourceOffline, ...OnlinePending, ...Online, ...Failed
  // Pools: the online worker's bind, and Offline's and Terminate's unbind with their queries of the
  // node's lease, which Offline, Terminate and Close wait for only within bounds (resource_common.h).
  // Units: Online's search and reserve of the unit's disk runs through terminate_call, bounded alike.
  zhk::resources::OnlineCall online_call;
  zhk::cluster::BoundedCall terminate_call;
  zhk::cluster::BoundedCall lease_probe;
  // The driver query of LooksAlive and IsAlive, bounded (resource_common.h).
  zhk::cluster::BoundedCall health_query;
};

// What a pool is bound from: its units (their GUIDs, with this node's disk numbers once found) and the
// letters of the served disks that depend on it.
struct PoolMembers {
  std::vector<storageinfo> units;
  std::string served_letters;
};

// Module state.
extern std::atomic<PLOG_EVENT_ROUTINE> g_log_event;
extern std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status;

// The entry points of the function table (one table serves both types; Open reads the resource's type).
RESID PoolResOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle);
void PoolResClose(RESID resource);
DWORD PoolResOnline(RESID resource, HANDLE* event_handle);
DWORD PoolResOffline(RESID resource);
void PoolResTerminate(RESID resource);
BOOL PoolResLooksAlive(RESID resource);
BOOL PoolResIsAlive(RESID resource);
CLRES_FUNCTION_TABLE* FunctionTable();

// The resource's current name (its key's "Name").
std::u16string ResourceName(PoolResource* rec);
// The units and served letters of the pool resource `pool` as the cluster records them; 0 or why not.
DWORD ReadPoolMembers(PoolResource* rec, const std::u16string& pool, PoolMembers* members);
// A unit's GUID from its "Identifier" (0, or why not).
DWORD ReadUnitGuid(PoolResource* rec, HKEY resource_key, GUID* guid, DWORD* disk_number_hint);
// Whether the management service's name space (in the cluster registry) no longer records the pool,
// or records it being deleted: a pool deleted through the management service, whose resource goes
// next, is not a pool lost.
bool PoolDeleted(const std::u16string& pool);
// Finds the disk carrying the unit's GUID on this node (its number into the record) and reserves it:
// 0 or the driver's status.
ULONG FindAndReserveUnit(storageinfo* unit);

using zhk::resources::LiveWorkers;

template <class... A>
void Log(RESOURCE_HANDLE handle, LOG_LEVEL level, const WCHAR* format, A&&... args) {
  LogResourceEvent(g_log_event.load(), handle, level, format, std::forward<A>(args)...);
}

}  // namespace zhkpoolres

// The module's one export (the resource DLL interface's Startup).
ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table);
