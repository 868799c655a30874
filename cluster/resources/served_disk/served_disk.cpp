// KeloSRes's entry points: Startup, Open and Close, Online with its worker, Offline, Terminate,
// LooksAlive with the change-wait worker, IsAlive, and the listen worker.
#include "resources/served_disk/served_disk.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "kelo_api/keloapi.h"
#include "win32/errors.h"

namespace kelosres {

std::atomic<PLOG_EVENT_ROUTINE> g_log_event{nullptr};
std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status{nullptr};
std::atomic<DWORD> g_open_count{0};

namespace {

// Records handed out by Open: an identifier is checked here before it is followed, so a stale or
// forged one is refused rather than read.
zhk::resources::RecordSet& Records() {
  static auto* records = new zhk::resources::RecordSet();
  return *records;
}

enum class Entry { kClose, kOnline, kOffline, kTerminate, kLooksAlive, kIsAlive, kControl };

// The record of an identifier, or nullptr after the refusal's message.
ServedDiskResource* Check(RESID id, Entry entry) {
  static const char* const kNull[] = {
      "KELOSrvc: Close request for a nonexistent resource id %u\n",
      "KELOSrvc: Online request for a nonexistent resource id %u.\n",
      "KELOSrvc: Offline request for a nonexistent resource id %u\n",
      "KELOSrvc: Terminate request for a nonexistent resource id %u\n",
      "KELOSrvc: LooksAlive request for a nonexistent resource id %u\n",
      "KELOSrvc: IsAlive request for a nonexistent resource id %u\n",
      "KELOSrvc: ResourceControl request for a nonexistent resource id %u\n",
  };
  static const WCHAR* const kInsane[] = {
      u"Close resource sanity check failed! ResourceId = %1!u!.\n",
      u"Online service sanity check failed! ResourceId = %1!u!.\n",
      u"Offline resource sanity check failed! ResourceId = %1!u!.\n",
      u"Terminate resource sanity check failed! ResourceId = %1!u!.\n",
      u"LooksAlive sanity check failed! ResourceId = %1!u!.\n",
      u"IsAlive sanity check failed! ResourceId = %1!u!.\n",
      u"ResourceControl sanity check failed! ResourceId = %1!u!.\n",
  };
  int i = int(entry);
  if (!id) {
    std::printf(kNull[i], 0u);
    std::fflush(stdout);
    return nullptr;
  }
  if (Records().Contains(id)) {
    auto* rec = static_cast<ServedDiskResource*>(id);
    if (rec->self == rec) return rec;
  }
  Log(nullptr, LOG_ERROR, kInsane[i], DWORD(reinterpret_cast<uintptr_t>(id)));
  return nullptr;
}

// Closes what Open made of a record and frees it.
void FreeRecord(ServedDiskResource* rec) {
  zhk::resources::FreeingRecord(&rec->lock);
  Records().Remove(rec);
  if (rec->resource_key) ClusterRegCloseKey(rec->resource_key);
  if (rec->parameters_key) ClusterRegCloseKey(rec->parameters_key);
  if (rec->type_parameters_key) ClusterRegCloseKey(rec->type_parameters_key);
  ResUtilFreeParameterBlock(reinterpret_cast<BYTE*>(&rec->params), nullptr, kAllTable);
  rec->self = nullptr;
  delete rec;
}

// Opens (creating it when absent) "ResourceTypes\ZHK Served Disk\Parameters" of the cluster registry.
DWORD OpenTypeParametersKey(ServedDiskResource* rec, RESOURCE_HANDLE handle) {
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    DWORD e = GetLastError();
    Log(handle, LOG_ERROR, u"Unable to open local cluster handle. Error: %1!u!.\n", e);
    return e;
  }
  DWORD result = ERROR_SUCCESS;
  HKEY root = GetClusterKey(cluster, KEY_ALL_ACCESS);
  HKEY type_key = nullptr;
  DWORD e = root ? DWORD(ClusterRegCreateKey(root, (std::u16string(u"ResourceTypes\\") + kServedDiskType).c_str(), 0,
                                             KEY_ALL_ACCESS, nullptr, &type_key, nullptr))
                 : GetLastError();
  if (root) ClusterRegCloseKey(root);
  if (e) {
    Log(handle, LOG_ERROR, u"Unable to get resource type key. Error: %1!u!.\n", e);
    result = e;
  } else {
    e = DWORD(ClusterRegCreateKey(type_key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &rec->type_parameters_key,
                                  nullptr));
    if (e) {
      Log(handle, LOG_ERROR, u"Unable to open Parameters key. Error: %1!u!.\n", e);
      result = e;
    }
    if (DWORD c = DWORD(ClusterRegCloseKey(type_key))) {
      Log(handle, LOG_ERROR, u"Failed to close resource type key. Error: %1!u!.\n", c);
      if (!result) result = c;
    }
  }
  if (!CloseCluster(cluster)) {
    DWORD c = GetLastError();
    Log(handle, LOG_ERROR, u"Failed to close cluster handle. Error: %1!u!.\n", c);
    if (!result) result = c;
  }
  return result;
}

// Stops the change-wait worker: its driver wait ends when the driver's change id moves (a service
// started or stopped) or when the pending waits are completed, which is done while it lingers.
void StopChangeWait(ServedDiskResource* rec) {
  while (zhk::resources::StopWorkerWithin(&rec->change_worker, 200) == WAIT_TIMEOUT) KeloCompleteChangeNotification();
}

DWORD ListenThread(PCLUS_WORKER worker, void* context);
DWORD OnlineThread(PCLUS_WORKER worker, void* context);
DWORD WaitForChangeThread(PCLUS_WORKER worker, void* context);

// The work of Offline and Terminate after the driver's stop answered `status`, under the record's
// lock; the online worker has ended.
DWORD FinishOffline(ServedDiskResource* rec, ULONG status) {
  if (status) {
    KeloCompleteChangeNotification();
    Log(rec->handle, LOG_ERROR, u"Failed to take KELO resource offline. Status %1!u!.\n", status);
  }
  rec->state = ClusterResourceOffline;
  StopChangeWait(rec);
  return MapKeloStatus(status);
}

DWORD DoOffline(ServedDiskResource* rec) { return FinishOffline(rec, KeloStopService(0, rec->params.Name, 3)); }

// True, after a message and with the resource offline, when `entry` (Offline or Terminate) stopped
// waiting for the driver because the node's kernel host was found unable to serve the disk; `outcome`
// ends the message.
bool Fenced(ServedDiskResource* rec, zhk::resources::HostFence how, const char16_t* entry, const char16_t* outcome) {
  using zhk::resources::HostFence;
  if (how == HostFence::kAnswered) return false;
  Log(rec->handle, LOG_WARNING,
      how == HostFence::kLapsed
          ? u"%1: the KELO driver does not answer; the node's cluster lease has lapsed, so its kernel host serves nothing. %2\n"
          : u"%1: the KELO driver does not answer, nor does the node's cluster lease watchdog; its fence time has passed, so its kernel host serves nothing. %2\n",
      std::u16string(entry), std::u16string(outcome));
  rec->state = ClusterResourceOffline;
  return true;
}

// Offline's and Terminate's stop of the service. The driver's stop is waited for at most
// g_terminate_bound_ms; past that, only as long as the node's kernel host could still serve the disk
// (StopOrFence): a host that hangs holds the resource no longer than its lease, and two nodes never
// serve the disk. The stop still in the driver goes on alone, with copies of what it needs, and can
// only take the disk further out of service. An online worker inside the driver is waited for alike;
// one given up on stops again what its start does when the host carries it out later.
// The stop's mapped status, or ERROR_TIMEOUT when the driver never answered (after Fenced's message).
DWORD StopServing(ServedDiskResource* rec, const char16_t* entry, const char16_t* outcome) {
  using zhk::resources::StopWorkerOrFence;
  if (Fenced(rec, StopWorkerOrFence(&rec->online_worker, rec->online_call, rec->lease_probe), entry, outcome))
    return ERROR_TIMEOUT;
  std::unique_lock lock(rec->lock);
  auto status = std::make_shared<ULONG>(0);
  const bool named = rec->params.Name != nullptr;
  std::u16string name = named ? rec->params.Name : u"";
  auto stop = [status, named, name] { *status = KeloStopService(0, named ? name.c_str() : nullptr, 3); };
  bool ran = false;
  if (Fenced(rec, zhk::resources::StopOrFence(rec->terminate_call, rec->lease_probe, stop, lock, &ran), entry, outcome))
    return ERROR_TIMEOUT;
  // The driver answers: the stop's own status or, when it did not run, a stop now.
  return ran ? FinishOffline(rec, *status) : DoOffline(rec);
}

}  // namespace

// ---- Open and Close ----

RESID KeloSrvcOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle) {
  Log(resource_handle, LOG_INFORMATION, u"Open request, resource count = %1!u!.\n", g_open_count.load());
  HKEY parameters = nullptr, own = nullptr;
  DWORD e = DWORD(ClusterRegCreateKey(resource_key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr));
  if (!e) e = DWORD(ClusterRegCreateKey(resource_key, u"", 0, KEY_ALL_ACCESS, nullptr, &own, nullptr));
  if (e) {
    Log(resource_handle, LOG_ERROR, u"Unable to open Parameters key. Error: %1!u!.\n", e);
    if (parameters) ClusterRegCloseKey(parameters);
    SetLastError(e);
    return nullptr;
  }
  auto* rec = new (std::nothrow) ServedDiskResource{};
  if (!rec) {
    Log(resource_handle, LOG_ERROR, u"Unable to allocate resource entry structure. Error: %1!u!.\n",
        DWORD(ERROR_NOT_ENOUGH_MEMORY));
    ClusterRegCloseKey(parameters);
    ClusterRegCloseKey(own);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  rec->self = rec;
  rec->handle = resource_handle;
  rec->resource_key = own;
  rec->parameters_key = parameters;
  rec->state = ClusterResourceOffline;
  Records().Add(rec);
  auto fail = [&](DWORD error) -> RESID {
    FreeRecord(rec);
    SetLastError(error);
    return nullptr;
  };
  if ((e = OpenTypeParametersKey(rec, resource_handle))) return fail(e);
  {
    // A failure frees the record only once the lock is released: its unlock would write into the
    // freed record.
    std::lock_guard lock(rec->lock);
    e = ReadProperties(rec, false);
    if (!e) e = SyncClusterName(rec);
    if (!e) StopServiceLeftServing(rec);
    if (!e && rec->params.DiskID) {
      if (DWORD s = KeloSrvcEnterStandby(rec, &rec->params))
        Log(resource_handle, LOG_ERROR, u"Unable to bring service to standby. Error: %1!u!.\n", s);
    }
  }
  if (e) return fail(e);
  if ((e = StartWorker(&rec->listen_worker, ListenThread, rec))) {
    Log(resource_handle, LOG_ERROR, u"Unable to create port listen thread. Error: %1!u!.\n", e);
    if (rec->params.DiskID) KeloSrvcLeaveStandby(rec, &rec->params);
    return fail(e);
  }
  g_open_count++;
  (void)resource_name;
  return rec;
}

void KeloSrvcClose(RESID resource) {
  ServedDiskResource* rec = Check(resource, Entry::kClose);
  if (!rec) return;
  DWORD count = g_open_count.load() ? --g_open_count : 0;
  const RESOURCE_HANDLE handle = rec->handle;
  Log(handle, LOG_INFORMATION, u"Close request, resource count = %1!u!.\n", count);
  Records().Remove(rec);  // no entry point follows the identifier from here on
  // Every worker ends before the record goes: the online worker first (it may hold the lock; a start
  // it has not finished is undone when it returns), the change wait (its pending driver wait is
  // completed), then the listen worker, whose port is taken.
  auto teardown = [rec] {
    zhk::resources::StopWorkerGivingUp(&rec->online_worker, rec->online_call);
    StopChangeWait(rec);
    {
      std::lock_guard lock(rec->lock);
      if (rec->port) {
        CloseClusterNotifyPort(rec->port);
        rec->port = nullptr;
      }
    }
    StopWorker(&rec->listen_worker);
    FreeRecord(rec);
  };
  if (!zhk::resources::CloseWithin(teardown))
    Log(handle, LOG_WARNING, u"Close: the KELO driver does not answer; the resource's record goes once it has returned.\n");
}

// ---- Online, Offline, Terminate ----

DWORD KeloSrvcOnline(RESID resource, HANDLE*) {
  ServedDiskResource* rec = Check(resource, Entry::kOnline);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  // An earlier worker that Terminate gave up on may still be inside a driver that does not answer.
  if (zhk::resources::StopWorkerWithin(&rec->online_worker, zhk::resources::g_terminate_bound_ms.load())) {
    rec->state = ClusterResourceFailed;
    Log(rec->handle, LOG_ERROR, u"Online: the previous online thread is still inside the KELO driver.\n");
    return ERROR_BUSY;
  }
  rec->state = ClusterResourceOffline;
  if (DWORD e = StartWorker(&rec->online_worker, OnlineThread, rec)) {
    rec->state = ClusterResourceFailed;
    Log(rec->handle, LOG_ERROR, u"Online: Unable to start thread, status %1!u!.\n", e);
    return e;
  }
  Log(rec->handle, LOG_INFORMATION, u"Online thread started, resourceHandle = %1!08X!H.\n",
      DWORD(reinterpret_cast<uintptr_t>(rec->handle)));
  return ERROR_IO_PENDING;
}

DWORD KeloSrvcOffline(RESID resource) {
  ServedDiskResource* rec = Check(resource, Entry::kOffline);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Log(rec->handle, LOG_INFORMATION, u"Offline request.\n");
  // A driver that never answered fails Offline: the resource monitor then terminates the resource.
  return StopServing(rec, u"Offline", u"Offline fails.");
}

void KeloSrvcTerminate(RESID resource) {
  ServedDiskResource* rec = Check(resource, Entry::kTerminate);
  if (!rec) return;
  Log(rec->handle, LOG_INFORMATION, u"Terminate request.\n");
  StopServing(rec, u"Terminate", u"Terminate returns.");
  rec->state = ClusterResourceOffline;
}

namespace {

DWORD OnlineThread(PCLUS_WORKER worker, void* context) {
  auto* rec = static_cast<ServedDiskResource*>(context);
  RESOURCE_STATUS status{};
  {
    std::lock_guard lock(rec->lock);
    if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
    rec->state = ClusterResourceOnlinePending;
    Log(rec->handle, LOG_INFORMATION, u"Online request.\n");
    Log(rec->handle, LOG_INFORMATION, u"Online thread started.\n");
    DWORD result = ReadProperties(rec, true);
    if (!result) {
      Log(rec->handle, LOG_INFORMATION, u"ServiceName = %1!ls!, DiskID = %2!ls!.\n", rec->params.Name,
          rec->params.DiskID);
      // The quorum disk is never served (Open only keeps it off standby).
      DWORD quorum = GetQuorumDiskSignature(rec);
      WCHAR letter = DiskIDToLetter(rec->params.DiskID);
      DWORD error = 0;
      if (quorum && DiskSignatureOfLetter(rec, letter, &error) == quorum) {
        Log(rec->handle, LOG_ERROR, u"Resource failed to come online as disk %1!c! is quorum.\n", letter);
        result = ERROR_BUSY;
      }
    }
    if (!result) result = SyncClientList(rec);
    rec->online_call.Begin();
    if (!result && ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
    if (!result) {
      ULONG s = KeloStartService(DiskIDToLetter(rec->params.DiskID), 0, rec->params.Name, 0, 1);
      if (!s && !rec->online_call.Returned()) {
        // Offline or Terminate stopped waiting for this start: the disk goes back to standby.
        ULONG undo = KeloStopService(0, rec->params.Name, 3);
        Log(rec->handle, LOG_WARNING,
            u"Online: the KELO driver started the service after Offline or Terminate returned; stopped it again. Status %1!u!.\n",
            undo);
        return ERROR_OPERATION_ABORTED;
      }
      if (s)
        Log(rec->handle, LOG_ERROR, u"Failed to bring KELO resource online. Status %1!u!.\n", s);
      else
        Log(rec->handle, LOG_INFORMATION, u"Online thread completing succesfully.\n");
      result = MapKeloStatus(s);
    }
    rec->state = result ? ClusterResourceFailed : ClusterResourceOnline;
    status.ResourceState = LONG(rec->state.load());
    status.CheckPoint = 1;
  }
  // Reported after the lock is released; a worker told to stop leaves the state to its stopper.
  if (!ClusWorkerCheckTerminate(worker)) {
    if (auto set = g_set_resource_status.load()) set(rec->handle, &status);
  }
  return 0;
}

DWORD WaitForChangeThread(PCLUS_WORKER, void* context) {
  auto* rec = static_cast<ServedDiskResource*>(context);
  KeloWaitForChangeNotification(rec->change_id);
  rec->change_pending = 0;
  return 0;
}

// Follows property changes in the cluster: a changed "DiskID" of an offline resource moves its
// standby on every node where the resource is open.
DWORD ListenThread(PCLUS_WORKER worker, void* context) {
  auto* rec = static_cast<ServedDiskResource*>(context);
  std::unique_lock lock(rec->lock);
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    Log(rec->handle, LOG_ERROR, u"Can't open local cluster, listen thread exiting with %1!08X!.\n", GetLastError());
    return 0;
  }
  HCHANGE port = CreateClusterNotifyPort(nullptr, cluster, CLUSTER_CHANGE_HANDLE_CLOSE | CLUSTER_CHANGE_RESOURCE_PROPERTY, 0);
  if (!port) {
    Log(rec->handle, LOG_ERROR, u"Can't open notify port, listen thread exiting with %1!08X!.\n", GetLastError());
    CloseCluster(cluster);
    return 0;
  }
  rec->port = port;
  // A DiskID set after Open read the properties and before the port existed was announced to nobody:
  // read it once now (an unchanged value costs no driver call).
  KeloSrvcReadDiskID(rec);
  DWORD result = 0;
  for (;;) {
    lock.unlock();
    WCHAR name[256];
    DWORD cch = 256, filter = 0;
    DWORD_PTR key = 0;
    result = GetClusterNotify(port, &key, &filter, name, &cch, 1000);
    lock.lock();
    if (ClusWorkerCheckTerminate(worker) || rec->port != port) break;
    if (result == WAIT_TIMEOUT) continue;
    if (result != ERROR_SUCCESS || (filter & CLUSTER_CHANGE_HANDLE_CLOSE)) break;
    if (filter & CLUSTER_CHANGE_RESOURCE_PROPERTY) KeloSrvcReadDiskID(rec);
  }
  Log(rec->handle, LOG_INFORMATION, u"Listen thread exiting with %1!08X!.\n", result);
  if (rec->port) {
    CloseClusterNotifyPort(rec->port);
    rec->port = nullptr;
  }
  CloseCluster(cluster);
  return 0;
}

}  // namespace

// ---- LooksAlive and IsAlive ----

BOOL KeloSrvcLooksAlive(RESID resource) {
  ServedDiskResource* rec = Check(resource, Entry::kLooksAlive);
  if (!rec) return FALSE;
  if (rec->change_pending) return rec->alive.load();
  std::lock_guard lock(rec->lock);
  StopChangeWait(rec);
  DWORD alive = rec->alive;
  ULONG change_id = 0;
  if (CheckServiceStatus(rec, &alive, &change_id)) {
    rec->alive = alive;
    rec->change_id = change_id;
    rec->change_pending = 1;
    if (DWORD e = StartWorker(&rec->change_worker, WaitForChangeThread, rec)) {
      rec->change_pending = 0;
      Log(rec->handle, LOG_ERROR, u"Unable to start WaitForChange thread. Status %1!u!.\n", e);
    }
  } else {
    Log(rec->handle, LOG_ERROR, u"Unable to check disk service by name, forcing isAlive to FALSE.\n");
    rec->alive = 0;
  }
  return rec->alive.load();
}

BOOL KeloSrvcIsAlive(RESID resource) {
  ServedDiskResource* rec = Check(resource, Entry::kIsAlive);
  if (!rec) return FALSE;
  std::lock_guard lock(rec->lock);
  DWORD alive = rec->alive;
  ULONG change_id = 0;
  if (CheckServiceStatus(rec, &alive, &change_id)) {
    rec->alive = alive;
  } else {
    Log(rec->handle, LOG_ERROR, u"Unable to check disk service by name, forcing isAlive to FALSE.\n");
    rec->alive = 0;
  }
  return rec->alive.load();
}

// ---- the function table and Startup ----

namespace {

// The resource monitor checks the table's size and version; the size is that of this platform's
// record (64-bit entry points), the version-1 function list being 11 entry points.
static_assert(sizeof(CLRES_V1_FUNCTIONS) == 11 * sizeof(void*));

CLRES_FUNCTION_TABLE g_table = {
    sizeof(CLRES_FUNCTION_TABLE),
    CLRES_VERSION_V1_00,
    {KeloSrvcOpen, KeloSrvcClose, KeloSrvcOnline, KeloSrvcOffline, KeloSrvcTerminate, KeloSrvcLooksAlive,
     KeloSrvcIsAlive, nullptr, nullptr, KeloSrvcResourceControl, KeloSrvcResourceTypeControl},
};

}  // namespace

CLRES_FUNCTION_TABLE* FunctionTable() { return &g_table; }

ServedDiskResource* CheckedRecord(RESID resource) { return Check(resource, Entry::kControl); }

}  // namespace kelosres

ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table) {
  using namespace kelosres;
  if (DWORD e = zhk::resources::CheckStartup(resource_type, kServedDiskType, min_version, max_version)) return e;
  PLOG_EVENT_ROUTINE none = nullptr;
  g_log_event.compare_exchange_strong(none, log_event);  // the first Startup's stays
  g_set_resource_status = set_resource_status;
  if (function_table) *function_table = FunctionTable();
  return ERROR_SUCCESS;
}
