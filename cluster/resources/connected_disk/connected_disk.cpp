// KeloCRes's entry points: Startup, Open and Close, Online with its worker, Offline, Terminate,
// LooksAlive and IsAlive, Arbitrate and Release.
#include "resources/connected_disk/connected_disk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"

namespace kelocres {

std::atomic<PLOG_EVENT_ROUTINE> g_log_event{nullptr};
std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_resource_status{nullptr};
std::atomic<DWORD> g_debug_level{1};
std::atomic<void (*)(DWORD)> g_sleep{&Sleep};

namespace {

using zhk::resources::StartWorker;
using zhk::resources::StopWorker;

zhk::resources::RecordSet& Records() {
  static auto* records = new zhk::resources::RecordSet();
  return *records;
}

enum class Entry { kClose, kOnline, kOffline, kTerminate, kLooksAlive, kIsAlive, kControl, kArbitrate, kRelease };

// The record of an identifier, or nullptr after the refusal's message.
ConnectedDiskResource* Check(RESID id, Entry entry) {
  static const char* const kNull[] = {
      "KELODisk: Close request for a nonexistent resource id %u\n",
      "KELODisk: Online request for a nonexistent resource id %u.\n",
      "KELODisk: Offline request for a nonexistent resource id %u\n",
      "KELODisk: Terminate request for a nonexistent resource id %u\n",
      "KELODisk: LooksAlive request for a nonexistent resource id %u\n",
      "KELODisk: IsAlive request for a nonexistent resource id %u\n",
      "KELODisk: ResourceControl request for a nonexistent resource id %u\n",
      "KELODisk: Arbitrate request for a nonexistent resource id %u\n",
      "KELODisk: Release request for a nonexistent resource id %u\n",
  };
  static const WCHAR* const kInsane[] = {
      u"KELODiskClose resource sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskOnline service sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskOffline resource sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskTerminate resource sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskLooksAlive sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskIsAlive sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskResourceControl sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskArbitrate sanity check failed! ResourceId = %1!u!.\n",
      u"KELODiskRelease sanity check failed! ResourceId = %1!u!.\n",
  };
  int i = int(entry);
  if (!id) {
    std::printf(kNull[i], 0u);
    std::fflush(stdout);
    return nullptr;
  }
  if (Records().Contains(id)) {
    auto* rec = static_cast<ConnectedDiskResource*>(id);
    if (rec->self == rec) return rec;
  }
  Error(nullptr, kInsane[i], DWORD(reinterpret_cast<uintptr_t>(id)));
  return nullptr;
}

void FreeRecord(ConnectedDiskResource* rec) {
  zhk::resources::FreeingRecord(&rec->params_lock);
  Records().Remove(rec);
  if (rec->parameters_key) ClusterRegCloseKey(rec->parameters_key);
  ResUtilFreeParameterBlock(reinterpret_cast<BYTE*>(&rec->params), nullptr, kPropertyTable);
  rec->self = nullptr;
  delete rec;
}

// Reads "DismountTimeout" (seconds) of the KELO parameters; ERROR_SUCCESS with 30 when the value is
// missing, the key's error when the key cannot be opened.
DWORD DismountTimeout(DWORD* seconds) {
  HKEY key = nullptr;
  if (LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeloParametersKey, 0, KEY_READ, &key)) return DWORD(e);
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExW(key, kDismountTimeoutValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ||
      type != REG_DWORD || size != sizeof value) {
    value = 30;
  }
  RegCloseKey(key);
  *seconds = value;
  return ERROR_SUCCESS;
}

bool Gone(ULONG status) { return status == 0 || status == kStatusNoSuchDevice || status == kStatusNotConnected; }

void ClearState(ConnectedDiskResource* rec) {
  rec->state = ClusterResourceOffline;
  rec->arbitration_mark = nullptr;
  rec->quorum_mode = 0;
}

}  // namespace

namespace {

// Disconnects server\disk once it has left the reconnecting state, waiting up to `timeout` seconds.
// Touches no record (Offline runs it on a thread of its own).
ULONG ForceOffline(const WCHAR* server, const WCHAR* disk, DWORD timeout) {
  _CLIENT_DISK_INFO info{};
  if (ULONG s = KeloClientGetServiceInfo(server, disk, &info)) return s;
  DWORD waited = 0;
  while (info.State == kDiskReconnecting) {
    g_sleep.load()(5000);
    waited += 5;
    if (waited >= timeout) break;
    if (ULONG s = KeloClientGetServiceInfo(server, disk, &info)) return s;
  }
  KeloClientSetServiceFlags(server, disk, 3);
  return KeloClientDismountService(server, disk, 2);
}

}  // namespace

// Disconnects the disk once it has left the reconnecting state (waiting up to "DismountTimeout").
ULONG KeloDiskForceOffline(ConnectedDiskResource* rec) {
  DWORD timeout = 0;
  if (DWORD e = DismountTimeout(&timeout)) return e;
  return ForceOffline(rec->params.ServerName, rec->params.DiskName, timeout);
}

namespace {

// A computer that ends without disconnecting (killed, cut off) keeps the disk at the server until the
// server has missed its pings (three, two seconds apart), and until then a connect is refused with
// "another computer is connected". Such a refusal is tried again every second for this long before it
// counts, so that a node taking over from one that died gets the disk.
constexpr DWORD kHolderWaitSeconds = 20;

// Connects the disk (flags 1). A worker told to stop ends the wait for another computer's hold.
ULONG ConnectDisk(ConnectedDiskResource* rec, const WCHAR* entry, PCLUS_WORKER worker) {
  ULONG disk_number = 0;
  ULONG s = KeloClientMountService(rec->params.ServerName, rec->params.DiskName, nullptr, 1, &disk_number);
  for (DWORD waited = 0; s == kStatusOtherConnected && waited < kHolderWaitSeconds; ++waited) {
    if (worker && ClusWorkerCheckTerminate(worker)) break;
    if (waited == 0)
      Trace(rec->handle,
            u"%1 \\\\%2\\%3 is held by another computer; waiting up to %4!u! seconds for the server to let it go.\n",
            std::u16string(entry), rec->params.ServerName, rec->params.DiskName, kHolderWaitSeconds);
    g_sleep.load()(1000);
    s = KeloClientMountService(rec->params.ServerName, rec->params.DiskName, nullptr, 1, &disk_number);
  }
  return s;
}

// Stops the online worker for `entry` (Offline, Terminate, Arbitrate's failure), waiting for it at
// most g_terminate_bound_ms: one still inside the client driver's connect is given up on, and
// disconnects again what its connect makes after this returned (it would hold the disk at its
// server). False, after a message, when it was.
bool StopOnlineWorker(ConnectedDiskResource* rec, const char16_t* entry) {
  const DWORD bound = zhk::resources::g_terminate_bound_ms.load();
  if (zhk::resources::StopWorkerWithin(&rec->online_worker, bound) != WAIT_TIMEOUT) return true;
  if (!rec->online_call.GiveUp()) {
    const DiskNames names = NamesOf(rec);
    Error(rec->handle,
          u"%1 The KELO client driver does not answer the connect of \\\\%2\\%3; the server admits one client at a time. Returning.\n",
          std::u16string(entry), names.server, names.disk);
    return false;
  }
  StopWorker(&rec->online_worker);  // its connect returned: it ends once told to stop
  return true;
}

// The client driver's disconnect for `entry`: at once (Terminate), or once the disk has left the
// reconnecting state (`wait_reconnect`, Offline: up to "DismountTimeout"). Each driver call is waited
// for at most g_terminate_bound_ms (the disconnect of a reconnecting disk that long beyond its wait):
// the disk's server admits one client at a time, so no other node writes the disk while this node's
// connection holds it, answer or not; a call still in the driver goes on alone, with copies of the
// names. True with the driver's *status; false, after a message, when the driver did not answer.
bool Disconnect(ConnectedDiskResource* rec, const char16_t* entry, bool wait_reconnect, ULONG* status) {
  const DiskNames names = NamesOf(rec);
  const bool has_server = rec->params.ServerName != nullptr, has_disk = rec->params.DiskName != nullptr;
  using DriverCall = std::function<ULONG(const WCHAR* server, const WCHAR* disk)>;
  auto run = [&](DriverCall call, DWORD longer_ms) {
    auto answer = std::make_shared<ULONG>(0);
    auto bounded = [answer, names, has_server, has_disk, call] {
      *answer = call(has_server ? names.server.c_str() : nullptr, has_disk ? names.disk.c_str() : nullptr);
    };
    using Outcome = zhk::cluster::BoundedCall::Outcome;
    const DWORD bound = zhk::resources::g_terminate_bound_ms.load() + longer_ms;
    const Outcome outcome = rec->terminate_call.Run(bounded, bound);
    if (outcome == Outcome::kNoThread) bounded();
    if (outcome == Outcome::kTimedOut || outcome == Outcome::kStillRunning) {
      Error(rec->handle,
            u"%1 The KELO client driver does not answer for \\\\%2\\%3; the server admits one client at a time. Returning.\n",
            std::u16string(entry), names.server, names.disk);
      return false;
    }
    *status = *answer;
    return true;
  };
  if (!wait_reconnect) {
    return run(
        [](const WCHAR* server, const WCHAR* disk) {
          KeloClientSetServiceFlags(server, disk, 3);
          return KeloClientDismountService(server, disk, 2);
        },
        0);
  }
  DWORD timeout = 0;
  if (DWORD e = DismountTimeout(&timeout)) {
    *status = e;
    return true;
  }
  auto info = std::make_shared<_CLIENT_DISK_INFO>();
  auto query = [info](const WCHAR* server, const WCHAR* disk) { return KeloClientGetServiceInfo(server, disk, info.get()); };
  if (!run(query, 0)) return false;
  if (*status) return true;
  // ForceOffline looks again, and sleeps in 5-second steps while the disk reconnects until `timeout`
  // seconds have passed.
  const uint64_t reconnect_ms = info->State == kDiskReconnecting ? (uint64_t(timeout) + 5) * 1000 : 0;
  return run([timeout](const WCHAR* server, const WCHAR* disk) { return ForceOffline(server, disk, timeout); },
             DWORD(std::min<uint64_t>(reconnect_ms, 0x7FFFFFFF)));
}

// Disconnects at once, each wait in the client driver bounded (StopOnlineWorker, Disconnect).
ULONG DoTerminate(ConnectedDiskResource* rec) {
  Trace(rec->handle, u"KELODiskDoTerminate called\n");
  if (!StopOnlineWorker(rec, u"KELODiskDoTerminate")) return ERROR_TIMEOUT;
  Trace(rec->handle, u"KELODiskDoTerminate Terminating \\\\%1\\%2.\n", rec->params.ServerName, rec->params.DiskName);
  ULONG status = 0;
  if (!Disconnect(rec, u"KELODiskDoTerminate", false, &status)) return ERROR_TIMEOUT;
  if (Gone(status)) {
    status = 0;
    ClearState(rec);
  } else {
    Error(rec->handle, u"KELODiskDoTerminate Error from KeloClientDismountService \\\\%1\\%2. Error %3!u!\n",
          rec->params.ServerName, rec->params.DiskName, status);
  }
  Error(rec->handle, u"KELODiskDoTerminate for \\\\%1\\%2 returning status %3!u!\n", rec->params.ServerName,
        rec->params.DiskName, status);
  return status;
}

DWORD OnlineThread(PCLUS_WORKER worker, void* context) {
  auto* rec = static_cast<ConnectedDiskResource*>(context);
  Trace(rec->handle, u"KELODiskOnlineThread called\n");
  DWORD result = ReadProperties(rec, u"KELODiskOnlineThread");
  rec->online_call.Begin();
  if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
  if (!result) {
    ULONG s = ConnectDisk(rec, u"KELODiskOnlineThread", worker);
    if (s == kStatusAlreadyAttached) s = 0;
    if (!s && !rec->online_call.Returned()) {
      // Offline or Terminate stopped waiting for this connect: the disk is disconnected again.
      KeloClientSetServiceFlags(rec->params.ServerName, rec->params.DiskName, 3);
      ULONG undo = KeloClientDismountService(rec->params.ServerName, rec->params.DiskName, 2);
      Error(rec->handle,
            u"KELODiskOnlineThread \\\\%1\\%2 connected after Offline or Terminate returned; disconnected it again. Status %3!u!\n",
            rec->params.ServerName, rec->params.DiskName, undo);
      return ERROR_OPERATION_ABORTED;
    }
    if (s) {
      Error(rec->handle, u"KELODiskOnlineThread Error from KeloClientMountService \\\\%1\\%2. Error %3!u!\n",
            rec->params.ServerName, rec->params.DiskName, s);
      ReportOnlineFailure(rec, s);
      result = s;
    } else {
      Trace(rec->handle, u"KELODiskOnlineThread disk \\\\%1\\%2 now online\n", rec->params.ServerName,
            rec->params.DiskName);
      DWORD verify = KeloDiskCheckDisks(rec, worker);
      Trace(rec->handle, u"KELODiskOnlineThread disk \\\\%1\\%2 verify returned: %3!u!\n", rec->params.ServerName,
            rec->params.DiskName, verify);
      if (rec->arbitration_mark.load() || KeloDiskIsQuorumResource(rec)) rec->quorum_mode = 1;
    }
  }
  // A worker told to stop leaves the state to whoever stopped it.
  if (ClusWorkerCheckTerminate(worker)) return ERROR_OPERATION_ABORTED;
  if (result) Error(rec->handle, u"KELODiskOnlineThread Error %1!u! bringing resource online.\n", result);
  RESOURCE_STATUS status{};
  status.ResourceState = result ? ClusterResourceFailed : ClusterResourceOnline;
  status.CheckPoint = 1;
  if (auto set = g_set_resource_status.load()) set(rec->handle, &status);
  rec->state = DWORD(status.ResourceState);
  return result;
}

// Whether the disk works: in quorum mode the thorough test wants it connected, else anything but
// dismounted will do (a reconnecting disk is alive).
BOOL CheckIsAlive(ConnectedDiskResource* rec, bool thorough) {
  Trace(rec->handle, u"KELODiskCheckIsAlive called\n");
  // The driver is asked on a thread of the resource's own and waited for a bounded time: a kernel
  // host that stopped answering makes the query fail (dead) instead of holding the health check.
  _CLIENT_DISK_INFO info{};
  DiskNames names = NamesOf(rec);
  std::function<ULONG(_CLIENT_DISK_INFO*)> query = [names](_CLIENT_DISK_INFO* out) {
    return KeloClientGetServiceInfo(names.server.c_str(), names.disk.c_str(), out);
  };
  ULONG status = zhk::resources::BoundedHealthQuery(rec->health_query, zhk::resources::g_health_query_bound_ms.load(),
                                                    query, &info);
  bool alive;
  if (status) {
    alive = false;
  } else if (rec->quorum_mode && thorough) {
    alive = info.State == kDiskConnected;
  } else {
    alive = !Dismounted(info.State);
  }
  if (alive)
    Trace(rec->handle, u"KELODiskCheckIsAlive Resource Alive\n");
  else
    Trace(rec->handle, u"KELODiskCheckIsAlive Resource Dead, status %1!u!\n", status);
  return alive ? TRUE : FALSE;
}

}  // namespace

// ---- Open and Close ----

RESID KeloDiskOpen(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle) {
  Trace(resource_handle, u"KELODiskOpen called\n");
  HKEY parameters = nullptr;
  // Opened, or made: a resource just created through the cluster API has no Parameters key yet.
  if (LONG e = ClusterRegCreateKey(resource_key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr)) {
    Error(resource_handle, u"KELODiskOpen Unable to open Parameters key. Error: %1!u!.\n", DWORD(e));
    SetLastError(DWORD(e));
    return nullptr;
  }
  auto* rec = new (std::nothrow) ConnectedDiskResource{};
  if (!rec) {
    Error(resource_handle, u"KELODiskOpen Unable to allocate resource entry structure. Error: %1!u!.\n",
          DWORD(ERROR_NOT_ENOUGH_MEMORY));
    ClusterRegCloseKey(parameters);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  rec->self = rec;
  rec->handle = resource_handle;
  rec->parameters_key = parameters;
  rec->state = ClusterResourceOffline;
  rec->name = resource_name ? resource_name : u"";
  Records().Add(rec);
  const WCHAR* failed = nullptr;
  DWORD e = ResUtilGetPropertiesToParameterBlock(parameters, kPropertyTable, reinterpret_cast<BYTE*>(&rec->params),
                                                 TRUE, &failed);
  // A required property missing: the resource has just been created, there is no disk to look at yet.
  if (e == ERROR_FILE_NOT_FOUND) return rec;
  if (e) {
    Error(resource_handle, u"KELODiskOpen Unable to read the '%1' property. Error: %2!u!.\n",
          std::u16string(failed ? failed : u""), e);
    FreeRecord(rec);
    SetLastError(e);
    return nullptr;
  }
  _CLIENT_DISK_INFO info{};
  ULONG s = KeloClientGetServiceInfo(rec->params.ServerName, rec->params.DiskName, &info);
  if (s || Dismounted(info.State)) {
    Trace(resource_handle, u"KELODiskOpen Found disk \\\\%1\\%2 was dismounted.\n", rec->params.ServerName,
          rec->params.DiskName);
  } else {
    // Still connected from an earlier life of the resource on this node.
    Trace(resource_handle, u"KELODiskOpen Found disk \\\\%1\\%2 mounted. Dismount before opening\n",
          rec->params.ServerName, rec->params.DiskName);
    if (ULONG f = KeloDiskForceOffline(rec))
      Error(resource_handle, u"KELODiskOpen Error from KELODiskForceOffline \\\\%1\\%2. Error %3!u!\n",
            rec->params.ServerName, rec->params.DiskName, f);
  }
  return rec;
}

void KeloDiskClose(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kClose);
  if (!rec) return;
  Trace(rec->handle, u"KELODiskClose called\n");
  Trace(rec->handle, u"KELODiskClose request.\n");
  const RESOURCE_HANDLE handle = rec->handle;
  Records().Remove(rec);  // no entry point follows the identifier from here on
  // Nothing may run on the record once it is freed: the online worker ends first (a connect it has not
  // finished is disconnected when it returns).
  auto teardown = [rec] {
    zhk::resources::StopWorkerGivingUp(&rec->online_worker, rec->online_call);
    FreeRecord(rec);
  };
  if (!zhk::resources::CloseWithin(teardown))
    Error(handle, u"KELODiskClose The KELO client driver does not answer; the resource's record goes once it has returned.\n");
}

// ---- Online, Offline, Terminate ----

DWORD KeloDiskOnline(RESID resource, HANDLE*) {
  ConnectedDiskResource* rec = Check(resource, Entry::kOnline);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Trace(rec->handle, u"KELODiskOnline called\n");
  Trace(rec->handle, u"KELODiskOnline request.\n");
  // An earlier worker that Terminate gave up on may still be inside a driver that does not answer.
  if (zhk::resources::StopWorkerWithin(&rec->online_worker, zhk::resources::g_terminate_bound_ms.load())) {
    rec->state = ClusterResourceFailed;
    Error(rec->handle, u"KELODiskOnline The previous online thread is still inside the KELO client driver.\n");
    return ERROR_BUSY;
  }
  // Pending while the worker runs: a property set now is refused (the worker reads them).
  rec->state = ClusterResourceOnlinePending;
  if (DWORD e = StartWorker(&rec->online_worker, OnlineThread, rec)) {
    rec->state = ClusterResourceFailed;
    Error(rec->handle, u"KELODiskOnline Unable to start thread, status %1!u!.\n", e);
    return e;
  }
  return ERROR_IO_PENDING;
}

DWORD KeloDiskOffline(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kOffline);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Trace(rec->handle, u"KELODiskOffline called\n");
  Trace(rec->handle, u"KELODiskOffline request.\n");
  Trace(rec->handle, u"KELODiskDoOffline called\n");
  // A client driver that never answered fails Offline: the resource monitor then terminates the
  // resource, whose disconnect finds this one still in the driver and returns as well.
  ULONG status = 0;
  if (!StopOnlineWorker(rec, u"KELODiskDoOffline") || !Disconnect(rec, u"KELODiskDoOffline", true, &status))
    return ERROR_TIMEOUT;
  if (Gone(status)) {
    status = 0;
    ClearState(rec);
  } else {
    Error(rec->handle, u"KELODiskDoOffline Error from KELODiskForceOffline \\\\%1\\%2. Error %3!u!\n",
          rec->params.ServerName, rec->params.DiskName, status);
  }
  Trace(rec->handle, u"KELODiskDoOffline for \\\\%1\\%2 returning %3!u!\n", rec->params.ServerName,
        rec->params.DiskName, status);
  return status;
}

void KeloDiskTerminate(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kTerminate);
  if (!rec) return;
  Trace(rec->handle, u"KELODiskTerminate called\n");
  Trace(rec->handle, u"KELODiskTerminate request.\n");
  DoTerminate(rec);
  rec->state = ClusterResourceOffline;
}

// ---- LooksAlive and IsAlive ----

BOOL KeloDiskLooksAlive(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kLooksAlive);
  if (!rec) return FALSE;
  Trace(rec->handle, u"KELODiskLooksAlive called\n");
  Trace(rec->handle, u"KELODiskLooksAlive request.\n");
  return CheckIsAlive(rec, false);
}

BOOL KeloDiskIsAlive(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kIsAlive);
  if (!rec) return FALSE;
  Trace(rec->handle, u"KELODiskIsAlive called\n");
  Trace(rec->handle, u"KELODiskIsAlive request.\n");
  return CheckIsAlive(rec, true);
}

// ---- Arbitrate and Release ----

DWORD KeloDiskArbitrate(RESID resource, PQUORUM_RESOURCE_LOST lost_quorum) {
  ConnectedDiskResource* rec = Check(resource, Entry::kArbitrate);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Trace(rec->handle, u"KELODiskArbitrate called\n");
  if (DWORD e = ReadProperties(rec, u"KELODiskArbitrate")) return e;
  Log(rec->handle, kDebugTrace, LOG_ERROR, u"KELODiskArbitrate Arbitrating for \\\\%1\\%2.\n", rec->params.ServerName,
      rec->params.DiskName);
  rec->arbitration_mark = lost_quorum;
  ULONG s = ConnectDisk(rec, u"KELODiskArbitrate", nullptr);
  if (s == kStatusAlreadyAttached) {
    _CLIENT_DISK_INFO info{};
    s = KeloClientGetServiceInfo(rec->params.ServerName, rec->params.DiskName, &info) == 0 &&
                info.State == kDiskConnected
            ? 0
            : ERROR_NOT_READY;
  }
  if (!s) {
    rec->quorum_mode = 1;
    return 0;
  }
  Error(rec->handle, u"KELODiskArbitrate Error from KeloClientMountService \\\\%1\\%2. Error %3!u!\n",
        rec->params.ServerName, rec->params.DiskName, s);
  ReportArbitrationFailure(rec, s);
  DoTerminate(rec);
  return s;
}

DWORD KeloDiskRelease(RESID resource) {
  ConnectedDiskResource* rec = Check(resource, Entry::kRelease);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  Trace(rec->handle, u"KELODiskRelease called\n");
  // A disk that Arbitrate connected is given up as well, even when the resource never came online:
  // else it stays connected here and no other node can take the quorum.
  if (rec->state != DWORD(ClusterResourceOnline) && !rec->quorum_mode) return 0;
  ULONG status = KeloDiskForceOffline(rec);
  if (Gone(status)) {
    ClearState(rec);
    return 0;
  }
  Error(rec->handle, u"KELODiskRelease Error from KELODiskForceOffline \\\\%1\\%2. Error %3!u!\n",
        rec->params.ServerName, rec->params.DiskName, status);
  return status;
}

// ---- the function table and Startup ----

namespace {

CLRES_FUNCTION_TABLE g_table = {
    sizeof(CLRES_FUNCTION_TABLE),
    CLRES_VERSION_V1_00,
    {KeloDiskOpen, KeloDiskClose, KeloDiskOnline, KeloDiskOffline, KeloDiskTerminate, KeloDiskLooksAlive,
     KeloDiskIsAlive, KeloDiskArbitrate, KeloDiskRelease, KeloDiskResourceControl, KeloDiskResourceTypeControl},
};

}  // namespace

CLRES_FUNCTION_TABLE* FunctionTable() { return &g_table; }

ConnectedDiskResource* CheckedRecord(RESID resource) { return Check(resource, Entry::kControl); }

}  // namespace kelocres

ZHK_RESOURCE_DLL_EXPORT DWORD Startup(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                      PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                      CLRES_FUNCTION_TABLE** function_table) {
  using namespace kelocres;
  if (DWORD e = zhk::resources::CheckStartup(resource_type, kConnectedDiskType, min_version, max_version)) return e;
  // Both callbacks are kept from the first Startup only.
  PLOG_EVENT_ROUTINE no_log = nullptr;
  PSET_RESOURCE_STATUS_ROUTINE no_status = nullptr;
  g_log_event.compare_exchange_strong(no_log, log_event);
  g_set_resource_status.compare_exchange_strong(no_status, set_resource_status);
  g_debug_level = ReadDebugLevel();
  RegisterMessages();
  if (function_table) *function_table = FunctionTable();
  return ERROR_SUCCESS;
}
