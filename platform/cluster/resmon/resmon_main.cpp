// zhk-resmon: the resource monitor of a node. The cluster service starts it with its channel as
// descriptor 3 (resmon/monitor_wire.h) and restarts it when it ends, so a resource DLL that crashes
// or hangs takes only the monitor down.
//
// It loads each resource type's DLL once (LoadLibraryW of the name the type records), calls its
// Startup, and drives the function table for the resources the service opens:
//   - one worker thread per resource makes every call of that resource, one at a time;
//   - Online and Offline answering ERROR_IO_PENDING wait for SetResourceStatus with the final state;
//     after the resource's pending time-out the resource is terminated and reported failed;
//   - an Offline that fails (an error answer, a final state other than offline, or its pending
//     time-out) terminates the resource before it is reported failed, so that a resource whose
//     driver never answered the stop is not left in service;
//   - while online, LooksAlive runs every looks interval and IsAlive every is-alive interval; a poll
//     that answers FALSE terminates the resource and reports it failed;
//   - for the quorum resource the service asks for Arbitrate before Online and Release once it has
//     stopped (types whose DLL has neither answer ERROR_INVALID_FUNCTION); a DLL that reports the
//     quorum lost has its resource terminated and reported failed;
//   - a renamed resource keeps running under its new name: the service's kRename re-keys it at
//     once, and its worker (in turn with its other calls) takes the new name and hands it to the
//     DLL as CLUSCTL_RESOURCE_SET_NAME;
//   - a call into a DLL that has not returned after the resource's pending time-out (a Terminate
//     that hangs, say) makes the monitor write why to the cluster log and end at once: the service
//     fails the monitor's resources and starts a new monitor.
// When the channel ends (the service is gone) the monitor terminates its resources and ends; so it
// does when the kernel tells it (SIGTERM) that the thread of the service that started it died.
//
// Usage (by the cluster service only): zhk-resmon --parent PID
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/usage.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/cluster_codes.h"
#include "cluster/resmon/monitor_wire.h"
#include "cluster/resmon/resapi.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace zhk::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kChannel = 3;

std::string g_root;
std::mutex g_send_mu;

void Send(const MonitorMessage& m) {
  std::lock_guard lock(g_send_mu);
  SendMonitorMessage(kChannel, m);
}

void Reply(uint32_t id, DWORD status, std::vector<uint8_t> data = {}, DWORD bytes_returned = 0) {
  MonitorMessage m;
  m.kind = MonitorKind::kReply;
  m.id = id;
  m.status = status;
  m.bytes_returned = bytes_returned;
  m.data = std::move(data);
  Send(m);
}

void Log(DWORD level, std::u16string_view name, std::u16string_view text) { WriteClusterLog(g_root, level, name, text); }

// [[noreturn]] when a DLL call hangs: the service sees the channel end and starts a new monitor.
[[noreturn]] void Abandon(std::u16string_view name, const char* call) {
  Log(LOG_SEVERE, name, u"the resource DLL did not return from " + FromUtf8(call) + u"; the resource monitor restarts");
  std::fprintf(stderr, "zhk-resmon: %s of %s did not return; ending\n", call, ToUtf8(name).c_str());
  _exit(3);
}

struct ResourceType {
  std::u16string name;
  HMODULE module = nullptr;
  CLRES_FUNCTION_TABLE* table = nullptr;
};

// One open resource. Its worker makes every call into the DLL; `mu` guards the fields below it, and
// `name` too (only the worker changes it, at a rename: the worker reads it without the lock).
struct Resource {
  std::u16string name;
  ResourceType* type = nullptr;
  RESID id = nullptr;
  HKEY key = nullptr;
  HRESOURCE handle = nullptr;
  milliseconds looks{5000}, is_alive{60000}, pending{180000};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  bool closing = false;
  LONG state = ClusterResourceOffline;  // as the monitor knows it
  Clock::time_point pending_until{}, next_looks{}, next_is_alive{};
  LONG reported = ClusterResourceStateUnknown;  // SetResourceStatus's final state while pending
  // The DLL call in progress (for the watchdog): its name and when it must have returned.
  const char* call = nullptr;
  Clock::time_point call_deadline{};
  std::thread worker;
};

std::mutex g_mu;  // guards the maps
std::map<std::u16string, std::unique_ptr<ResourceType>> g_types;  // by folded name
std::map<std::u16string, std::shared_ptr<Resource>> g_resources;  // by folded name
std::set<Resource*> g_handles;                                     // live RESOURCE_HANDLEs
HCLUSTER g_cluster = nullptr;

std::shared_ptr<Resource> FindResource(std::u16string_view name) {
  std::lock_guard lock(g_mu);
  auto it = g_resources.find(FoldCase(name));
  return it == g_resources.end() ? nullptr : it->second;
}

void SendState(Resource& r, LONG state) {
  MonitorMessage m;
  m.kind = MonitorKind::kState;
  m.resource = r.name;
  m.state = state;
  Send(m);
}

// Runs one DLL call under the watchdog's eye.
template <class F>
auto Guarded(Resource& r, const char* call, F&& f) {
  {
    std::lock_guard lock(r.mu);
    r.call = call;
    r.call_deadline = Clock::now() + r.pending;
  }
  auto done = [&] {
    std::lock_guard lock(r.mu);
    r.call = nullptr;
  };
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    done();
  } else {
    auto result = f();
    done();
    return result;
  }
}

// ---- callbacks handed to the DLLs ----

Resource* LiveHandle(RESOURCE_HANDLE h) {
  std::lock_guard lock(g_mu);
  auto* r = static_cast<Resource*>(h);
  return g_handles.count(r) ? r : nullptr;
}

DWORD SetResourceStatusCallback(RESOURCE_HANDLE h, RESOURCE_STATUS* status) {
  Resource* r = LiveHandle(h);
  if (!r || !status) return ERROR_RESOURCE_NOT_FOUND;
  std::lock_guard lock(r->mu);
  r->reported = status->ResourceState;
  r->cv.notify_all();
  return ERROR_SUCCESS;
}

// The resource's name, from a thread other than its worker.
std::u16string NameOf(Resource& r) {
  std::lock_guard lock(r.mu);
  return r.name;
}

void LogEventCallback(RESOURCE_HANDLE h, LOG_LEVEL level, const WCHAR* format, const win32::FormatArgs* args) {
  Resource* r = LiveHandle(h);
  std::u16string name = r ? NameOf(*r) : u"";
  std::u16string text;
  if (!format) return;
  if (win32::FormatInserts(format, args, false, 0, &text) != ERROR_SUCCESS) text = u"(unformattable) " + std::u16string(format);
  Log(level, name, text);
}

void Fail(Resource& r, const char* why);
void Queue(Resource& r, std::function<void()> call);

// The DLL lost the quorum resource it arbitrated for: its resource fails (on its worker).
void LostQuorumCallback(RESOURCE_HANDLE h) {
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lock(g_mu);
    auto* p = static_cast<Resource*>(h);
    if (!g_handles.count(p)) return;
    for (auto& [k, v] : g_resources) {
      if (v.get() == p) r = v;
    }
  }
  if (!r) return;
  Log(LOG_SEVERE, NameOf(*r), u"the resource DLL reports the quorum resource lost");
  Queue(*r, [r] { Fail(*r, "the quorum resource was lost"); });
}

// ---- types ----

// Loads the type's DLL and calls Startup once; nullptr with the error.
ResourceType* LoadType(const std::u16string& type, const std::u16string& dll, DWORD* error) {
  std::lock_guard lock(g_mu);
  auto it = g_types.find(FoldCase(type));
  if (it != g_types.end()) return it->second.get();
  HMODULE module = LoadLibraryW(dll.c_str());
  if (!module) {
    *error = GetLastError();
    Log(LOG_ERROR, u"", u"cannot load " + dll + u" for the resource type " + type);
    return nullptr;
  }
  auto startup = reinterpret_cast<PSTARTUP_ROUTINE>(GetProcAddress(module, "Startup"));
  CLRES_FUNCTION_TABLE* table = nullptr;
  DWORD e = startup ? startup(type.c_str(), CLRES_VERSION_V1_00, CLRES_VERSION_V1_00, SetResourceStatusCallback,
                              LogEventCallback, &table)
                    : DWORD(ERROR_PROC_NOT_FOUND);
  if (e == ERROR_SUCCESS && (!table || table->Version != CLRES_VERSION_V1_00 ||
                             table->TableSize != sizeof(CLRES_FUNCTION_TABLE) || !table->V1Functions.Open ||
                             !table->V1Functions.Close || !table->V1Functions.Online || !table->V1Functions.Offline ||
                             !table->V1Functions.Terminate || !table->V1Functions.LooksAlive ||
                             !table->V1Functions.IsAlive))
    e = ERROR_REVISION_MISMATCH;
  if (e != ERROR_SUCCESS) {
    FreeLibrary(module);
    *error = e;
    Log(LOG_ERROR, u"", u"Startup of " + dll + u" for the resource type " + type + u" failed: " +
                           FromUtf8(std::to_string(e)));
    return nullptr;
  }
  auto t = std::make_unique<ResourceType>();
  t->name = type;
  t->module = module;
  t->table = table;
  ResourceType* out = t.get();
  g_types[FoldCase(type)] = std::move(t);
  return out;
}

// ---- the worker of one resource ----

void Fail(Resource& r, const char* why) {
  Log(LOG_ERROR, r.name, FromUtf8(why) + u"; terminating the resource");
  Guarded(r, "Terminate", [&] { r.type->table->V1Functions.Terminate(r.id); });
  {
    std::lock_guard lock(r.mu);
    r.state = ClusterResourceFailed;
  }
  SendState(r, ClusterResourceFailed);
}

void Settle(Resource& r, LONG state) {
  {
    std::lock_guard lock(r.mu);
    r.state = state;
    if (state == ClusterResourceOnline) {
      r.next_looks = Clock::now() + r.looks;
      r.next_is_alive = Clock::now() + r.is_alive;
    }
  }
  SendState(r, state);
}

// Before Online or Offline: no final state reported yet (one the DLL reports from here on counts,
// even when its worker reports before the call has answered ERROR_IO_PENDING).
void ExpectReport(Resource& r) {
  std::lock_guard lock(r.mu);
  r.reported = ClusterResourceStateUnknown;
}

// The answer of Online or Offline: settled at once, pending, or failed.
void StartTransition(Resource& r, DWORD result, LONG target, LONG pending_state) {
  if (result == ERROR_SUCCESS) return Settle(r, target);
  if (result == ERROR_IO_PENDING) {
    // `reported` was cleared before the call: a DLL's worker may report before the call returns.
    std::lock_guard lock(r.mu);
    r.state = pending_state;
    r.pending_until = Clock::now() + r.pending;
    return;
  }
  // A failed Offline may have left the resource in service (a driver that never answered its stop):
  // it is terminated before it counts as failed.
  if (target == ClusterResourceOffline) return Fail(r, ("Offline failed: " + std::to_string(result)).c_str());
  Log(LOG_ERROR, r.name, u"Online failed: " + FromUtf8(std::to_string(result)));
  {
    std::lock_guard lock(r.mu);
    r.state = ClusterResourceFailed;
  }
  SendState(r, ClusterResourceFailed);
}

void Work(std::shared_ptr<Resource> rp) {
  Resource& r = *rp;
  const CLRES_V1_FUNCTIONS& f = r.type->table->V1Functions;
  for (;;) {
    std::function<void()> call;
    enum { kNone, kPendingOver, kSettled, kLooks, kIsAlive } due = kNone;
    LONG settled = 0;
    {
      std::unique_lock lock(r.mu);
      for (;;) {
        if (!r.calls.empty()) {
          call = std::move(r.calls.front());
          r.calls.pop_front();
          break;
        }
        if (r.closing) return;
        auto now = Clock::now();
        Clock::time_point wake = now + std::chrono::hours(1);
        bool pending = r.state == ClusterResourceOnlinePending || r.state == ClusterResourceOfflinePending;
        if (pending) {
          if (r.reported != ClusterResourceStateUnknown) {
            settled = r.reported;
            due = kSettled;
            break;
          }
          if (now >= r.pending_until) {
            due = kPendingOver;
            break;
          }
          wake = r.pending_until;
        } else if (r.state == ClusterResourceOnline) {
          if (now >= r.next_is_alive) {
            due = kIsAlive;
            break;
          }
          if (now >= r.next_looks) {
            due = kLooks;
            break;
          }
          wake = std::min(r.next_looks, r.next_is_alive);
        }
        r.cv.wait_until(lock, wake);
      }
    }
    if (call) {
      call();
      continue;
    }
    switch (due) {
      case kSettled: {
        bool online = r.state == ClusterResourceOnlinePending;
        if (!online && settled != ClusterResourceOffline) {
          // A pending Offline that did not end offline is terminated, as a failed Offline is.
          Fail(r, ("Offline reported the state " + std::to_string(settled)).c_str());
        } else if (settled == ClusterResourceFailed || (online && settled != ClusterResourceOnline)) {
          Log(LOG_ERROR, r.name, u"reported the state " + FromUtf8(std::to_string(settled)));
          Settle(r, ClusterResourceFailed);
        } else {
          Settle(r, settled);
        }
        break;
      }
      case kPendingOver:
        Fail(r, "the pending time-out passed");
        break;
      case kLooks:
        if (Guarded(r, "LooksAlive", [&] { return f.LooksAlive(r.id); })) {
          std::lock_guard lock(r.mu);
          r.next_looks = Clock::now() + r.looks;
        } else {
          Fail(r, "LooksAlive found the resource failed");
        }
        break;
      case kIsAlive:
        if (Guarded(r, "IsAlive", [&] { return f.IsAlive(r.id); })) {
          std::lock_guard lock(r.mu);
          r.next_is_alive = Clock::now() + r.is_alive;
          r.next_looks = Clock::now() + r.looks;
        } else {
          Fail(r, "IsAlive found the resource failed");
        }
        break;
      default:
        break;
    }
  }
}

void Queue(Resource& r, std::function<void()> call) {
  std::lock_guard lock(r.mu);
  r.calls.push_back(std::move(call));
  r.cv.notify_all();
}

// ---- requests of the service ----

HKEY ResourceKey(const std::u16string& name, HRESOURCE* handle) {
  if (!g_cluster) g_cluster = OpenCluster(nullptr);
  if (!g_cluster) return nullptr;
  *handle = OpenClusterResource(g_cluster, name.c_str());
  if (!*handle) return nullptr;
  HKEY key = GetClusterResourceKey(*handle, KEY_ALL_ACCESS);
  if (!key) {
    CloseClusterResource(*handle);
    *handle = nullptr;
  }
  return key;
}

void OnOpen(const MonitorMessage& m) {
  if (FindResource(m.resource)) return Reply(m.id, ERROR_SUCCESS);
  DWORD error = 0;
  ResourceType* type = LoadType(m.type, m.dll, &error);
  if (!type) return Reply(m.id, error);
  auto r = std::make_shared<Resource>();
  r->name = m.resource;
  r->type = type;
  if (m.looks_ms) r->looks = milliseconds(m.looks_ms);
  if (m.is_alive_ms) r->is_alive = milliseconds(m.is_alive_ms);
  if (m.pending_ms) r->pending = milliseconds(m.pending_ms);
  r->key = ResourceKey(r->name, &r->handle);
  if (!r->key) return Reply(m.id, GetLastError() ? GetLastError() : DWORD(ERROR_RESOURCE_NOT_FOUND));
  {
    std::lock_guard lock(g_mu);
    g_handles.insert(r.get());
    g_resources[FoldCase(r->name)] = r;
  }
  r->worker = std::thread(Work, r);
  uint32_t id = m.id;
  Queue(*r, [r, id] {
    SetLastError(0);
    r->id = Guarded(*r, "Open", [&] { return r->type->table->V1Functions.Open(r->name.c_str(), r->key, r.get()); });
    DWORD e = r->id ? 0 : (GetLastError() ? GetLastError() : DWORD(ERROR_RESOURCE_NOT_AVAILABLE));
    if (!r->id) {
      {
        std::lock_guard lock(g_mu);
        g_resources.erase(FoldCase(r->name));
        g_handles.erase(r.get());
      }
      ClusterRegCloseKey(r->key);
      CloseClusterResource(r->handle);
      r->key = nullptr;
      r->handle = nullptr;
      {
        std::lock_guard lock(r->mu);
        r->closing = true;
      }
      r->worker.detach();  // this thread: it ends after this call
    }
    Reply(id, e);
  });
}

// Ends a resource's worker after its last call and forgets it.
void OnClose(const MonitorMessage& m) {
  auto r = FindResource(m.resource);
  if (!r) return Reply(m.id, ERROR_SUCCESS);
  uint32_t id = m.id;
  Queue(*r, [r, id] {
    LONG st;
    {
      std::lock_guard lock(r->mu);
      st = r->state;
    }
    if (st != ClusterResourceOffline && st != ClusterResourceFailed)
      Guarded(*r, "Terminate", [&] { r->type->table->V1Functions.Terminate(r->id); });
    Guarded(*r, "Close", [&] { r->type->table->V1Functions.Close(r->id); });
    {
      std::lock_guard lock(g_mu);
      g_resources.erase(FoldCase(r->name));
      g_handles.erase(r.get());
    }
    if (r->key) ClusterRegCloseKey(r->key);
    if (r->handle) CloseClusterResource(r->handle);
    {
      std::lock_guard lock(r->mu);
      r->closing = true;
    }
    Reply(id, ERROR_SUCCESS);
    // The worker is this thread: it ends after this call; nobody joins it.
    r->worker.detach();
  });
}

void OnCall(const MonitorMessage& m) {
  auto r = FindResource(m.resource);
  if (!r) return Reply(m.id, ERROR_RESOURCE_NOT_FOUND);
  MonitorMessage req = m;
  Queue(*r, [r, req] {
    const CLRES_V1_FUNCTIONS& f = r->type->table->V1Functions;
    LONG st;
    {
      std::lock_guard lock(r->mu);
      st = r->state;
    }
    switch (req.kind) {
      case MonitorKind::kOnline: {
        if (st == ClusterResourceOnline || st == ClusterResourceOnlinePending) return Reply(req.id, ERROR_SUCCESS);
        {
          std::lock_guard lock(r->mu);
          if (req.looks_ms) r->looks = milliseconds(req.looks_ms);
          if (req.is_alive_ms) r->is_alive = milliseconds(req.is_alive_ms);
          if (req.pending_ms) r->pending = milliseconds(req.pending_ms);
        }
        Reply(req.id, ERROR_SUCCESS);
        ExpectReport(*r);
        HANDLE event = nullptr;
        DWORD result = Guarded(*r, "Online", [&] { return f.Online(r->id, &event); });
        StartTransition(*r, result, ClusterResourceOnline, ClusterResourceOnlinePending);
        return;
      }
      case MonitorKind::kOffline: {
        if (st == ClusterResourceOffline || st == ClusterResourceFailed) {
          Reply(req.id, ERROR_SUCCESS);
          return SendState(*r, st);
        }
        if (st == ClusterResourceOnlinePending) {
          // Offline of a resource still on its way online: terminate it.
          Guarded(*r, "Terminate", [&] { f.Terminate(r->id); });
          Reply(req.id, ERROR_SUCCESS);
          return Settle(*r, ClusterResourceOffline);
        }
        Reply(req.id, ERROR_SUCCESS);
        ExpectReport(*r);
        DWORD result = Guarded(*r, "Offline", [&] { return f.Offline(r->id); });
        StartTransition(*r, result, ClusterResourceOffline, ClusterResourceOfflinePending);
        return;
      }
      case MonitorKind::kTerminate: {
        if (st != ClusterResourceOffline) Guarded(*r, "Terminate", [&] { f.Terminate(r->id); });
        {
          std::lock_guard lock(r->mu);
          r->state = ClusterResourceOffline;
        }
        return Reply(req.id, ERROR_SUCCESS);
      }
      case MonitorKind::kArbitrate: {
        if (!f.Arbitrate || !f.Release) return Reply(req.id, ERROR_INVALID_FUNCTION);
        DWORD e = Guarded(*r, "Arbitrate", [&] { return f.Arbitrate(r->id, LostQuorumCallback); });
        Log(e ? LOG_ERROR : LOG_INFORMATION, r->name, u"Arbitrate answered " + FromUtf8(std::to_string(e)));
        return Reply(req.id, e);
      }
      case MonitorKind::kRelease: {
        if (!f.Release) return Reply(req.id, ERROR_INVALID_FUNCTION);
        DWORD e = Guarded(*r, "Release", [&] { return f.Release(r->id); });
        Log(e ? LOG_ERROR : LOG_INFORMATION, r->name, u"Release answered " + FromUtf8(std::to_string(e)));
        return Reply(req.id, e);
      }
      case MonitorKind::kControl: {
        if (!f.ResourceControl) return Reply(req.id, ERROR_INVALID_FUNCTION);
        std::vector<uint8_t> in = req.data, out(std::min<size_t>(req.room, kMaxMonitorData));
        DWORD returned = 0;
        DWORD e = Guarded(*r, "ResourceControl", [&] {
          return f.ResourceControl(r->id, req.code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                                   out.empty() ? nullptr : out.data(), DWORD(out.size()), &returned);
        });
        if (e == ERROR_SUCCESS) out.resize(std::min<size_t>(returned, out.size()));
        else out.clear();
        return Reply(req.id, e, std::move(out), returned);
      }
      default:
        return Reply(req.id, ERROR_INVALID_FUNCTION);
    }
  });
}

// Known by the new name at once (so that the service's next request finds it); the worker takes the
// name and asks the DLL in turn with the resource's other calls.
void OnRename(const MonitorMessage& m) {
  std::u16string new_name;
  for (size_t i = 0; i + 1 < m.data.size(); i += 2) {
    char16_t c = char16_t(m.data[i] | m.data[i + 1] << 8);
    if (!c) break;
    new_name.push_back(c);
  }
  std::shared_ptr<Resource> r;
  {
    std::lock_guard lock(g_mu);
    auto it = g_resources.find(FoldCase(m.resource));
    if (it == g_resources.end() || new_name.empty()) return Reply(m.id, ERROR_INVALID_FUNCTION);
    auto other = g_resources.find(FoldCase(new_name));
    if (other != g_resources.end() && other->second != it->second) return Reply(m.id, ERROR_OBJECT_ALREADY_EXISTS);
    r = it->second;
    g_resources.erase(it);
    g_resources[FoldCase(new_name)] = r;
  }
  MonitorMessage req = m;
  Queue(*r, [r, req, new_name] {
    Log(LOG_INFORMATION, new_name, u"renamed from " + r->name);
    {
      std::lock_guard lock(r->mu);
      r->name = new_name;
    }
    const CLRES_V1_FUNCTIONS& f = r->type->table->V1Functions;
    if (req.code != CLUSCTL_RESOURCE_SET_NAME || !f.ResourceControl) return Reply(req.id, ERROR_INVALID_FUNCTION);
    std::vector<uint8_t> in = req.data;
    DWORD returned = 0;
    DWORD e = Guarded(*r, "ResourceControl", [&] {
      return f.ResourceControl(r->id, CLUSCTL_RESOURCE_SET_NAME, in.data(), DWORD(in.size()), nullptr, 0, &returned);
    });
    Reply(req.id, e);
  });
}

void OnTypeControl(const MonitorMessage& m) {
  DWORD error = 0;
  ResourceType* type = LoadType(m.type, m.dll, &error);
  if (!type) return Reply(m.id, error);
  if (!type->table->V1Functions.ResourceTypeControl) return Reply(m.id, ERROR_INVALID_FUNCTION);
  // On a thread of its own: the DLL may take its time, and the channel keeps being read.
  std::thread([type, m] {
    std::vector<uint8_t> in = m.data, out(std::min<size_t>(m.room, kMaxMonitorData));
    DWORD returned = 0;
    DWORD e = type->table->V1Functions.ResourceTypeControl(type->name.c_str(), m.code, in.empty() ? nullptr : in.data(),
                                                           DWORD(in.size()), out.empty() ? nullptr : out.data(),
                                                           DWORD(out.size()), &returned);
    if (e == ERROR_SUCCESS) out.resize(std::min<size_t>(returned, out.size()));
    else out.clear();
    Reply(m.id, e, std::move(out), returned);
  }).detach();
}

// Ends the monitor when a DLL call overstays its time.
void Watchdog() {
  for (;;) {
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<std::shared_ptr<Resource>> all;
    {
      std::lock_guard lock(g_mu);
      for (auto& [k, r] : g_resources) all.push_back(r);
    }
    auto now = Clock::now();
    for (auto& r : all) {
      std::lock_guard lock(r->mu);
      if (r->call && now > r->call_deadline) Abandon(r->name, r->call);
    }
  }
}

// The service is gone: terminate what runs and end. Called once, by whichever notices first (the
// channel's end or the signal of the service's death); a second caller waits for the first's end.
[[noreturn]] void Shutdown() {
  static std::atomic<bool> begun{false};
  if (begun.exchange(true)) {
    for (;;) pause();
  }
  std::vector<std::shared_ptr<Resource>> all;
  {
    std::lock_guard lock(g_mu);
    for (auto& [k, r] : g_resources) all.push_back(r);
  }
  for (auto& r : all) {
    Queue(*r, [r] {
      Guarded(*r, "Terminate", [&] { r->type->table->V1Functions.Terminate(r->id); });
      std::lock_guard lock(r->mu);
      r->closing = true;
      r->state = ClusterResourceOffline;
    });
  }
  for (auto& r : all) {
    if (r->worker.joinable()) r->worker.join();
  }
  _exit(0);
}

}  // namespace
}  // namespace zhk::cluster

int main(int argc, char** argv) {
  using namespace zhk::cluster;
  long parent = 0;
  if (zhk::AnswerHelp(argc, argv,
                      "usage: zhk-resmon --parent PID\n"
                      "The resource monitor: only the cluster service (process PID) starts it.\n")) {
    return 0;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--parent") == 0) parent = std::strtol(argv[i + 1], nullptr, 10);
  }
  // Ended with the service: when the thread that started this monitor dies, the monitor is told
  // (SIGTERM, taken by a thread of its own) and terminates its resources before it ends, as when the
  // channel ends; a service killed outright would otherwise leave their disks connected or served.
  // Every thread of the monitor, the DLLs' too, keeps SIGTERM blocked for that thread.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (parent <= 0 || getppid() != pid_t(parent)) {
    std::fprintf(stderr, "zhk-resmon: only the cluster service starts the resource monitor\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_root = zhk::registry::NodeRoot();
  std::thread([term] {
    int received = 0;
    while (sigwait(&term, &received) != 0) {
    }
    Shutdown();
  }).detach();
  std::thread(Watchdog).detach();
  for (;;) {
    MonitorMessage m;
    std::string why;
    if (!ReceiveMonitorMessage(kChannel, &m, &why)) {
      if (why != "end of channel") std::fprintf(stderr, "zhk-resmon: channel: %s\n", why.c_str());
      Shutdown();
    }
    switch (m.kind) {
      case MonitorKind::kOpen: OnOpen(m); break;
      case MonitorKind::kClose: OnClose(m); break;
      case MonitorKind::kOnline:
      case MonitorKind::kOffline:
      case MonitorKind::kTerminate:
      case MonitorKind::kArbitrate:
      case MonitorKind::kRelease:
      case MonitorKind::kControl: OnCall(m); break;
      case MonitorKind::kTypeControl: OnTypeControl(m); break;
      case MonitorKind::kRename: OnRename(m); break;
      default:
        std::fprintf(stderr, "zhk-resmon: unexpected message %d\n", int(m.kind));
        Shutdown();
    }
  }
}
