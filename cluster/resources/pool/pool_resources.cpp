// ZhkPoolRes's entry points: Startup, Open and Close, Online (a pool's with its worker), Offline,
// Terminate, LooksAlive and IsAlive, for pools and storage units.
#include "resources/pool/pool_resources.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/strings.h"
#include "qlapi/qlapi.h"
#include "win32/errors.h"

namespace zhkpoolres {

std::atomic<PLOG_EVENT_ROUTINE> g_log_event{nullptr};
std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status{nullptr};

namespace {

// How long an unbind refused because a bind or an add of the pool is still running is asked again.
constexpr auto kUnbindPatience = std::chrono::seconds(10);
constexpr auto kUnbindRetry = std::chrono::milliseconds(200);

zhk::resources::RecordSet& Records() {
  static auto* records = new zhk::resources::RecordSet();
  return *records;
}

// The record of an identifier, or nullptr after the refusal's message.
PoolResource* Check(RESID id, const char16_t* entry) {
  if (id && Records().Contains(id)) {
    auto* rec = static_cast<PoolResource*>(id);
    if (rec->self == rec) return rec;
  }
  Log(nullptr, LOG_ERROR, u"%1 request for a nonexistent resource id %2!u!.\n", std::u16string(entry),
      DWORD(reinterpret_cast<uintptr_t>(id)));
  return nullptr;
}

void FreeRecord(PoolResource* rec) {
  zhk::resources::FreeingRecord(&rec->lock);
  Records().Remove(rec);
  if (rec->resource_key) ClusterRegCloseKey(rec->resource_key);
  rec->self = nullptr;
  delete rec;
}

void Report(PoolResource* rec, LONG state) {
  RESOURCE_STATUS status{};
  status.ResourceState = state;
  status.CheckPoint = 1;
  if (auto set = g_set_resource_status.load()) set(rec->handle, &status);
}

// Whether the driver holds the pool of that name (not one the node's cluster lease fenced), and
// whether it holds it bound for the cluster.
bool PoolHeld(const std::u16string& name, bool* for_cluster = nullptr) {
  if (name.empty()) return false;
  _qlgetresource pool{};
  if (QlGetResourceInfo(name.c_str(), QL_RESOURCE_POOL, nullptr, sizeof pool, &pool) != 0) return false;
  if (for_cluster) *for_cluster = (pool.geResourceHdr.geResourceFlags & QL_POOL_INFO_CLUSTER) != 0;
  return true;
}

// The name the driver knows the pool by: the one its bind answered, else the resource's.
std::u16string PoolName(PoolResource* rec) {
  std::lock_guard lock(rec->lock);
  return rec->bound_name.empty() ? ResourceName(rec) : rec->bound_name;
}

// ---- pools ----

DWORD UnbindPool(PoolResource* rec, bool ask_cluster);

// Binds the pool: its units found and reserved here, the served letters of the disks that depend on it.
DWORD BindPool(PoolResource* rec, PCLUS_WORKER worker) {
  std::u16string name = ResourceName(rec);
  if (name.empty() || name.size() > 32) {
    Log(rec->handle, LOG_ERROR, u"The resource's name '%1' cannot be a pool's name.\n", name);
    return ERROR_INVALID_DATA;
  }
  bool for_cluster = false;
  if (PoolHeld(name, &for_cluster)) {
    rec->bound_name = name;
    if (for_cluster) {
      Log(rec->handle, LOG_INFORMATION, u"The pool %1 is bound on this node already.\n", name);
      return ERROR_SUCCESS;
    }
    // A pool made on this node is bound for itself: bound again for the cluster, so that this
    // node's lease fences it.
    Log(rec->handle, LOG_INFORMATION, u"The pool %1 made on this node is bound again for the cluster.\n", name);
    if (DWORD e = UnbindPool(rec, true)) return e;
  }
  PoolMembers members;
  if (DWORD e = ReadPoolMembers(rec, name, &members)) return e;
  if (members.units.empty()) {
    Log(rec->handle, LOG_ERROR, u"The pool %1 depends on no storage unit resource.\n", name);
    return ERROR_DEPENDENCY_NOT_FOUND;
  }
  for (storageinfo& unit : members.units) {
    if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
    if (ULONG s = FindAndReserveUnit(&unit)) {
      Log(rec->handle, LOG_ERROR,
          u"The storage unit %1 of the pool %2 cannot be reserved on this node. Status %3!08X!.\n",
          zhk::GuidToString(unit.gsiUnitId), name, s);
      return ERROR_DEV_NOT_EXIST;
    }
  }
  if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
  WCHAR bound[QL_NAME_SLOT] = {};
  zhk::WideCopy(bound, QL_NAME_SLOT, name);
  const ULONG letters = ULONG(members.served_letters.size());
  // Bound for the cluster: the driver fences the pool when this node's cluster lease may run out.
  ULONG s = QlCreatePool(bound, ULONG(members.units.size()), members.units.data(), 64, QL_POOL_BIND | QL_POOL_CLUSTER,
                         letters, letters ? members.served_letters.c_str() : nullptr);
  if (s) {
    Log(rec->handle, LOG_ERROR, u"The pool %1 cannot be bound on this node. Status %2!08X!.\n", name, s);
    return ERROR_RESOURCE_NOT_AVAILABLE;
  }
  rec->bound_name = bound;
  rec->served_letters = members.served_letters;
  Log(rec->handle, LOG_INFORMATION, u"The pool %1 is bound from %2!u! storage units, served letters '%3'.\n",
      std::u16string(bound), DWORD(members.units.size()), zhk::FromUtf8(members.served_letters));
  return ERROR_SUCCESS;
}

DWORD OnlineThread(PCLUS_WORKER worker, void* context) {
  auto* rec = static_cast<PoolResource*>(context);
  LONG state;
  {
    std::lock_guard lock(rec->lock);
    rec->online_call.Begin();
    if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
    DWORD result = BindPool(rec, worker);
    if (result == ERROR_OPERATION_ABORTED) return result;
    if (!result && !rec->online_call.Returned()) {
      // Offline or Terminate stopped waiting for this bind: the pool is unbound again.
      Log(rec->handle, LOG_WARNING, u"Online: the driver bound the pool after Offline or Terminate returned; unbinding it.\n");
      UnbindPool(rec, false);
      rec->state = ClusterResourceOffline;
      return ERROR_OPERATION_ABORTED;
    }
    rec->state = state = result ? ClusterResourceFailed : ClusterResourceOnline;
  }
  // A worker told to stop leaves the state to its stopper.
  if (!ClusWorkerCheckTerminate(worker)) Report(rec, state);
  return 0;
}

// The driver's unbind of the pool `name`, the disks of `served` leaving standby; asked again while a
// bind or an add of the pool still runs. Touches no record (Terminate runs it on a thread of its own).
ULONG UnbindInDriver(const std::u16string& name, const std::string& served) {
  const ULONG letters = ULONG(served.size());
  auto deadline = std::chrono::steady_clock::now() + kUnbindPatience;
  ULONG s;
  for (;;) {
    s = QlDeletePool(name.c_str(), QL_POOL_UNBIND, letters, letters ? served.c_str() : nullptr);
    if (s != QL_DISK_IN_USE || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(kUnbindRetry);
  }
  return s;
}

// The name UnbindPool unbinds.
std::u16string UnbindName(PoolResource* rec, bool ask_cluster) {
  std::u16string name = rec->bound_name;
  if (name.empty() && ask_cluster) name = ResourceName(rec);
  if (name.empty()) name = rec->open_name;
  return name;
}

// The record after the driver's unbind of `name` answered `s`, under the record's lock.
DWORD FinishUnbind(PoolResource* rec, const std::u16string& name, ULONG s);

// The served letters an unbind names, under the record's lock. `ask_cluster`: as the cluster records
// them now (a served disk may have joined the pool since it came online), so that those disks leave
// standby before they go; else (Terminate, which must not wait for the cluster) the letters of the bind.
std::string UnbindLetters(PoolResource* rec, bool ask_cluster) {
  PoolMembers members;
  if (ask_cluster && ReadPoolMembers(rec, ResourceName(rec), &members) == ERROR_SUCCESS)
    rec->served_letters = members.served_letters;
  return rec->served_letters;
}

// Unbinds the pool, under the record's lock with the online worker ended (the online worker's own
// unbinds; Offline and Terminate bound theirs, see StopPool).
DWORD UnbindPool(PoolResource* rec, bool ask_cluster) {
  std::u16string name = UnbindName(rec, ask_cluster);
  return FinishUnbind(rec, name, UnbindInDriver(name, UnbindLetters(rec, ask_cluster)));
}

DWORD FinishUnbind(PoolResource* rec, const std::u16string& name, ULONG s) {
  if (s == 0 || s == QL_NO_SUCH_POOL) {
    if (s == 0) Log(rec->handle, LOG_INFORMATION, u"The pool %1 is unbound.\n", name);
    rec->bound_name.clear();
    rec->state = ClusterResourceOffline;
    return ERROR_SUCCESS;
  }
  rec->state = ClusterResourceFailed;
  Log(rec->handle, LOG_ERROR, u"The pool %1 cannot be unbound. Status %2!08X!.\n", name, s);
  return ERROR_RESOURCE_NOT_AVAILABLE;
}

// ---- units ----

DWORD OnlineUnit(PoolResource* rec) {
  rec->unit_found = false;
  storageinfo unit{};
  unit.gsiVersion = 1;
  if (DWORD e = ReadUnitGuid(rec, rec->resource_key, &unit.gsiUnitId, &unit.gsiUnitNumber)) {
    rec->state = ClusterResourceFailed;
    return e;
  }
  // The driver's search and reserve, waited for at most g_terminate_bound_ms on a thread that holds
  // copies only: a kernel host that does not answer fails the Online instead of holding the resource
  // monitor. A reserve it carries out later is harmless (every node that sees a unit keeps it reserved)
  // and finds nothing of the record; while it is still in the driver the next Online fails at once.
  std::function<ULONG(storageinfo*)> reserve = [unit](storageinfo* found) {
    *found = unit;
    return FindAndReserveUnit(found);
  };
  const ULONG s = zhk::resources::BoundedHealthQuery(rec->terminate_call, zhk::resources::g_terminate_bound_ms.load(),
                                                     reserve, &unit);
  if (s == ERROR_TIMEOUT) {
    Log(rec->handle, LOG_ERROR,
        u"Online: the driver does not answer the search and reserve of the storage unit %1. Error %2!u!.\n",
        zhk::GuidToString(unit.gsiUnitId), DWORD(s));
    rec->state = ClusterResourceFailed;
    return s;
  }
  if (s) {
    Log(rec->handle, LOG_ERROR, u"The storage unit %1 cannot be reserved on this node. Status %2!08X!.\n",
        zhk::GuidToString(unit.gsiUnitId), s);
    rec->state = ClusterResourceFailed;
    return ERROR_DEV_NOT_EXIST;
  }
  Log(rec->handle, LOG_INFORMATION, u"The storage unit %1 is disk %2!u! of this node.\n",
      zhk::GuidToString(unit.gsiUnitId), unit.gsiUnitNumber);
  rec->unit_guid = unit.gsiUnitId;
  rec->unit_number = unit.gsiUnitNumber;
  rec->unit_found = true;
  rec->state = ClusterResourceOnline;
  return ERROR_SUCCESS;
}

// The driver's answer of a health check, waited for at most the health-query bound (a kernel host
// that stopped answering fails the check): whether the driver holds the pool, or a disk still carries
// the unit found at Online (units are polled only while online).
bool DriverHolds(PoolResource* rec) {
  std::function<ULONG(bool*)> query;
  if (rec->kind == Kind::kPool) {
    query = [name = PoolName(rec)](bool* held) {
      *held = PoolHeld(name);
      return ULONG(0);
    };
  } else {
    if (!rec->unit_found) return false;
    query = [guid = rec->unit_guid, number = rec->unit_number](bool* held) mutable {
      *held = QlGetUnitByGuid(guid, &number) == 0;
      return ULONG(0);
    };
  }
  bool held = false;
  if (ULONG s = zhk::resources::BoundedHealthQuery(rec->health_query, zhk::resources::g_health_query_bound_ms.load(),
                                                   query, &held)) {
    Log(rec->handle, LOG_ERROR, u"The driver does not answer. Status: %1!u!.\n", DWORD(s));
    return false;
  }
  return held;
}

BOOL Alive(PoolResource* rec, const char16_t* entry) {
  bool alive = DriverHolds(rec) || (rec->kind == Kind::kPool && PoolDeleted(ResourceName(rec)));
  if (!alive) {
    Log(rec->handle, LOG_ERROR,
        rec->kind == Kind::kPool ? u"%1: the driver does not hold the pool.\n"
                                 : u"%1: no disk of this node carries the storage unit.\n",
        std::u16string(entry));
  }
  return alive ? TRUE : FALSE;
}

}  // namespace

// ---- Open and Close ----

// Open's look at the driver for a pool resource: a pool bound for the cluster (or fenced, which only
// such a pool is) when the resource opens was bound by a resource monitor that ended without
// unbinding it (its process killed). The resource opens offline, so the pool is unbound, its served
// disks leaving standby first: left bound, the node would hold the pool beside a node its group went
// to meanwhile. A pool made on this node, bound for itself, is left to Online.
void UnbindPoolLeftBound(PoolResource* rec) {
  const std::u16string name = ResourceName(rec);
  if (name.empty() || name.size() > 32) return;
  _qlgetresource pool{};
  ULONG s = QlGetResourceInfo(name.c_str(), QL_RESOURCE_POOL, nullptr, sizeof pool, &pool);
  if (!(s == 0 && (pool.geResourceHdr.geResourceFlags & QL_POOL_INFO_CLUSTER)) && s != QL_POOL_OFFLINE) return;
  std::lock_guard lock(rec->lock);
  Log(rec->handle, LOG_WARNING,
      u"The pool %1 is still bound for the cluster from an earlier resource monitor; it is unbound.\n", name);
  rec->bound_name = name;
  UnbindPool(rec, true);
  rec->state = ClusterResourceOffline;
}


RESID PoolResOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle) {
  HKEY own = nullptr;
  DWORD e = DWORD(ClusterRegOpenKey(resource_key, u"", KEY_ALL_ACCESS, &own));
  std::u16string type;
  if (!e && !zhk::resources::ReadString(own, u"Type", &type, &e)) e = e ? e : DWORD(ERROR_INVALID_DATA);
  if (!e && !zhk::EqualNoCase(type, kPoolType) && !zhk::EqualNoCase(type, kUnitType)) e = ERROR_INVALID_DATA;
  if (e) {
    Log(resource_handle, LOG_ERROR, u"Unable to read the resource's type. Error: %1!u!.\n", e);
    if (own) ClusterRegCloseKey(own);
    SetLastError(e);
    return nullptr;
  }
  auto* rec = new (std::nothrow) PoolResource{};
  if (!rec) {
    ClusterRegCloseKey(own);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  rec->self = rec;
  rec->kind = zhk::EqualNoCase(type, kPoolType) ? Kind::kPool : Kind::kUnit;
  rec->resource_key = own;
  rec->open_name = resource_name ? resource_name : u"";
  rec->handle = resource_handle;
  rec->state = ClusterResourceOffline;
  Records().Add(rec);
  Log(resource_handle, LOG_INFORMATION, u"Open request.\n");
  if (rec->kind == Kind::kPool) UnbindPoolLeftBound(rec);
  return rec;
}

void PoolResClose(RESID resource) {
  PoolResource* rec = Check(resource, u"Close");
  if (!rec) return;
  const RESOURCE_HANDLE handle = rec->handle;
  Log(handle, LOG_INFORMATION, u"Close request.\n");
  Records().Remove(rec);  // no entry point follows the identifier from here on
  // The online worker ends before the record goes; a bind it has not finished is undone when it returns.
  auto teardown = [rec] {
    zhk::resources::StopWorkerGivingUp(&rec->online_worker, rec->online_call);
    FreeRecord(rec);
  };
  if (!zhk::resources::CloseWithin(teardown))
    Log(handle, LOG_WARNING, u"Close: the driver does not answer; the resource's record goes once it has returned.\n");
}

// ---- Online, Offline, Terminate ----

DWORD PoolResOnline(RESID resource, HANDLE*) {
  PoolResource* rec = Check(resource, u"Online");
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Log(rec->handle, LOG_INFORMATION, u"Online request.\n");
  if (rec->kind == Kind::kUnit) return OnlineUnit(rec);
  // An earlier worker that Terminate gave up on may still be inside a driver that does not answer.
  if (zhk::resources::StopWorkerWithin(&rec->online_worker, zhk::resources::g_terminate_bound_ms.load())) {
    rec->state = ClusterResourceFailed;
    Log(rec->handle, LOG_ERROR, u"Online: the previous online thread is still inside the driver.\n");
    return ERROR_BUSY;
  }
  rec->state = ClusterResourceOnlinePending;
  if (DWORD e = zhk::resources::StartWorker(&rec->online_worker, OnlineThread, rec)) {
    rec->state = ClusterResourceFailed;
    Log(rec->handle, LOG_ERROR, u"Online: Unable to start thread, status %1!u!.\n", e);
    return e;
  }
  return ERROR_IO_PENDING;
}

namespace {

// Offline's unbind (the served letters as the cluster records them now, `ask_cluster`) and
// Terminate's (the letters of the bind), each wait in the driver bounded (StopWorkerOrFence,
// StopOrFence): FinishUnbind's answer, or ERROR_TIMEOUT after a message (`entry` names the caller,
// `outcome` ends the message) and with the resource offline when it stopped waiting because the
// node's kernel host can no longer serve the pool (its lease lapsed or its watchdog is silent: the
// host's fence holds the pool).
DWORD StopPool(PoolResource* rec, bool ask_cluster, const char16_t* entry, const char16_t* outcome) {
  using zhk::resources::HostFence;
  HostFence how = zhk::resources::StopWorkerOrFence(&rec->online_worker, rec->online_call, rec->lease_probe);
  if (how == HostFence::kAnswered) {
    std::unique_lock lock(rec->lock);
    const std::u16string name = UnbindName(rec, ask_cluster);
    const std::string served = UnbindLetters(rec, ask_cluster);
    auto status = std::make_shared<ULONG>(0);
    auto unbind = [status, name, served] { *status = UnbindInDriver(name, served); };
    bool ran = false;
    how = zhk::resources::StopOrFence(rec->terminate_call, rec->lease_probe, unbind, lock, &ran);
    if (how == HostFence::kAnswered) {
      if (!ran) unbind();
      return FinishUnbind(rec, name, *status);
    }
  }
  Log(rec->handle, LOG_WARNING,
      how == HostFence::kLapsed
          ? u"%1: the driver does not answer; the node's cluster lease has lapsed, so its kernel host has fenced the pool. %2\n"
          : u"%1: the driver does not answer, nor does the node's cluster lease watchdog; its fence time has passed, so its kernel host has fenced the pool. %2\n",
      std::u16string(entry), std::u16string(outcome));
  rec->state = ClusterResourceOffline;
  return ERROR_TIMEOUT;
}

}  // namespace

DWORD PoolResOffline(RESID resource) {
  PoolResource* rec = Check(resource, u"Offline");
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Log(rec->handle, LOG_INFORMATION, u"Offline request.\n");
  if (rec->kind == Kind::kUnit) {
    rec->state = ClusterResourceOffline;
    return ERROR_SUCCESS;
  }
  // A driver that never answered fails Offline: the resource monitor then terminates the resource.
  return StopPool(rec, true, u"Offline", u"Offline fails.");
}

void PoolResTerminate(RESID resource) {
  PoolResource* rec = Check(resource, u"Terminate");
  if (!rec) return;
  Log(rec->handle, LOG_INFORMATION, u"Terminate request.\n");
  if (rec->kind == Kind::kPool) StopPool(rec, false, u"Terminate", u"Terminate returns.");
  rec->state = ClusterResourceOffline;
}

// ---- LooksAlive and IsAlive ----

BOOL PoolResLooksAlive(RESID resource) {
  PoolResource* rec = Check(resource, u"LooksAlive");
  return rec ? Alive(rec, u"LooksAlive") : FALSE;
}

BOOL PoolResIsAlive(RESID resource) {
  PoolResource* rec = Check(resource, u"IsAlive");
  return rec ? Alive(rec, u"IsAlive") : FALSE;
}

// ---- the function table and Startup ----

namespace {

CLRES_FUNCTION_TABLE g_table = {
    sizeof(CLRES_FUNCTION_TABLE),
    CLRES_VERSION_V1_00,
    {PoolResOpen, PoolResClose, PoolResOnline, PoolResOffline, PoolResTerminate, PoolResLooksAlive, PoolResIsAlive,
     nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

CLRES_FUNCTION_TABLE* FunctionTable() { return &g_table; }

}  // namespace zhkpoolres

ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table) {
  using namespace zhkpoolres;
  DWORD e = zhk::resources::CheckStartup(resource_type, kPoolType, min_version, max_version);
  if (e == ERROR_MOD_NOT_FOUND) e = zhk::resources::CheckStartup(resource_type, kUnitType, min_version, max_version);
  if (e) return e;
  PLOG_EVENT_ROUTINE none = nullptr;
  g_log_event.compare_exchange_strong(none, log_event);  // the first Startup's stays
  g_set_resource_status = set_resource_status;
  if (function_table) *function_table = FunctionTable();
  return ERROR_SUCCESS;
}
