#include "cluster/service/cluster_service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/strings.h"
#include "cluster/db/node_addresses.h"
#include "cluster/idl/clussvc_server.h"
#include "cluster/resmon/monitor_wire.h"
#include "idl/authorize.h"
#include "kernel/lease_watchdog.h"
#include "rpc/endpoint.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace zhk::cluster {
namespace {

// A fence starts at most the watchdog's poll after its time (kFenceLeadMs before the lease can run
// out) and ends at most kClusterFenceDrainMs later, once the transfers already in their system calls
// have returned; a survivor claims kClaimMarginMs after the lease ran out. The two cover the fence
// twice over, leaving room for the fence routines themselves.
static_assert(kFenceLeadMs + kClaimMarginMs >= 2 * (kernel::kLeaseWatchdogPollMs + kernel::kClusterFenceDrainMs));

std::atomic<ClusterService*> g_service{nullptr};

ClusterDatabase& Db() { return ClusterService::Current()->db(); }

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CopyName(std::u16string_view from, WCHAR* to, size_t room) {
  size_t n = std::min(from.size(), room - 1);
  std::memcpy(to, from.data(), n * sizeof(WCHAR));
  std::fill(to + n, to + room, u'\0');
}
void Fill(ClusNameRecord* r, std::u16string_view name) { CopyName(name, r->name, kMaxObjectName + 1); }

// ---- the routines of ClusSvcRpc ----

LONG GetClusterName(handle_t, ClusNameRecord* cluster, ClusNameRecord* node) {
  std::u16string name;
  if (DWORD e = Db().ClusterName(&name)) return LONG(e);
  Fill(cluster, name);
  Fill(node, ClusterService::Current()->node());
  return 0;
}

LONG OpenObject(handle_t, LONG kind, const WCHAR* name) {
  switch (kind) {
    case kObjectNode: {
      NodeRecord n;
      return LONG(Db().GetNode(name, WallClockMs(), &n));
    }
    case kObjectGroup: {
      GroupRecord g;
      return LONG(Db().GetGroup(name, &g));
    }
    case kObjectResource: {
      ResourceRecord r;
      return LONG(Db().GetResource(name, &r));
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

LONG GetNodeState(handle_t, const WCHAR* name, LONG* state) {
  NodeRecord n;
  *state = ClusterNodeStateUnknown;
  if (DWORD e = Db().GetNode(name, WallClockMs(), &n)) return LONG(e);
  *state = ClusterService::Current()->JudgedNodeState(n);
  return 0;
}

LONG Enum(handle_t, LONG kind, LONG types, const WCHAR* scope, ClusEnumEntry* entries, LONG room, LONG* count) {
  std::vector<std::pair<ULONG, std::u16string>> list;
  auto add_names = [&](ULONG type, const std::vector<std::u16string>& names) {
    for (const auto& n : names) list.push_back({type, n});
  };
  ClusterDatabase& db = Db();
  if (kind == kEnumCluster) {
    if (types & CLUSTER_ENUM_NODE) {
      std::vector<NodeRecord> nodes;
      if (DWORD e = db.ListNodes(WallClockMs(), &nodes)) return LONG(e);
      for (auto& n : nodes) list.push_back({CLUSTER_ENUM_NODE, n.name});
    }
    if (types & CLUSTER_ENUM_RESTYPE) {
      std::vector<ResourceTypeRecord> t;
      if (DWORD e = db.ListResourceTypes(&t)) return LONG(e);
      for (auto& x : t) list.push_back({CLUSTER_ENUM_RESTYPE, x.name});
    }
    if (types & CLUSTER_ENUM_RESOURCE) {
      std::vector<ResourceRecord> r;
      if (DWORD e = db.ListResources(u"", &r)) return LONG(e);
      for (auto& x : r) list.push_back({CLUSTER_ENUM_RESOURCE, x.name});
    }
    if (types & CLUSTER_ENUM_GROUP) {
      std::vector<GroupRecord> g;
      if (DWORD e = db.ListGroups(&g)) return LONG(e);
      for (auto& x : g) list.push_back({CLUSTER_ENUM_GROUP, x.name});
    }
  } else if (kind == kEnumGroup) {
    GroupRecord g;
    if (DWORD e = db.GetGroup(scope, &g)) return LONG(e);
    if (types & CLUSTER_GROUP_ENUM_CONTAINS) {
      std::vector<ResourceRecord> r;
      if (DWORD e = db.ListResources(scope, &r)) return LONG(e);
      for (auto& x : r) list.push_back({CLUSTER_GROUP_ENUM_CONTAINS, x.name});
    }
    // Preferred owners are not kept: CLUSTER_GROUP_ENUM_NODES lists none.
  } else if (kind == kEnumResource) {
    std::vector<std::u16string> names;
    if (types & CLUSTER_RESOURCE_ENUM_DEPENDS) {
      if (DWORD e = db.ListDependencies(scope, true, &names)) return LONG(e);
      add_names(CLUSTER_RESOURCE_ENUM_DEPENDS, names);
    }
    if (types & CLUSTER_RESOURCE_ENUM_PROVIDES) {
      if (DWORD e = db.ListDependencies(scope, false, &names)) return LONG(e);
      add_names(CLUSTER_RESOURCE_ENUM_PROVIDES, names);
    }
    if (types & CLUSTER_RESOURCE_ENUM_NODES) {
      if (DWORD e = db.ListPossibleOwners(scope, &names)) return LONG(e);
      add_names(CLUSTER_RESOURCE_ENUM_NODES, names);
    }
    ResourceRecord r;
    if (DWORD e = db.GetResource(scope, &r)) return LONG(e);
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  *count = LONG(list.size());
  if (list.size() > size_t(room)) return ERROR_MORE_DATA;
  for (size_t i = 0; i < list.size(); ++i) {
    entries[i] = ClusEnumEntry{};
    entries[i].type = list[i].first;
    CopyName(list[i].second, entries[i].name, kMaxObjectName + 1);
  }
  return 0;
}

LONG CreateGroup(handle_t, const WCHAR* name) {
  return LONG(Db().CreateGroup(name, ClusterService::Current()->node()));
}

LONG GetGroupState(handle_t, const WCHAR* name, LONG* state, ClusNameRecord* owner) {
  GroupRecord g;
  *state = ClusterGroupStateUnknown;
  if (DWORD e = Db().GetGroup(name, &g)) return LONG(e);
  *state = g.state;
  Fill(owner, g.owner);
  return 0;
}

// The move's second half runs in the target node's service (ClusterService::Tick).
LONG MoveGroup(handle_t, const WCHAR* name, const WCHAR* node) {
  GroupRecord g;
  if (DWORD e = Db().GetGroup(name, &g)) return LONG(e);
  if (node && g.moving_to.empty() && EqualNoCase(g.owner, node)) return 0;
  std::u16string chosen;
  int64_t epoch = 0;
  if (DWORD e = Db().BeginMove(name, node ? node : u"", WallClockMs(), &chosen, &epoch)) return LONG(e);
  return ERROR_IO_PENDING;
}

LONG OnlineGroup(handle_t h, const WCHAR* name, const WCHAR* node) {
  GroupRecord g;
  if (DWORD e = Db().GetGroup(name, &g)) return LONG(e);
  if (node && !g.owner.empty() && !EqualNoCase(g.owner, node)) return MoveGroup(h, name, node);
  bool pending = false;
  if (DWORD e = Db().OnlineGroup(name, node ? node : ClusterService::Current()->node().c_str(), &pending))
    return LONG(e);
  return pending ? ERROR_IO_PENDING : 0;
}

LONG OfflineGroup(handle_t, const WCHAR* name) {
  bool pending = false;
  if (DWORD e = Db().OfflineGroup(name, &pending)) return LONG(e);
  return pending ? ERROR_IO_PENDING : 0;
}
LONG DeleteGroup(handle_t, const WCHAR* name) { return LONG(Db().DeleteGroup(name)); }

// A resource's key holds its "Name" and "Type" (what resource DLLs read of themselves and of other
// resources); the key keeps its place through renames (ResourceRecord::key) and goes with the resource.
LONG CreateResource(handle_t, const WCHAR* group, const WCHAR* name, const WCHAR* type, LONG) {
  if (DWORD e = Db().CreateResource(group, name, type)) return LONG(e);
  ResourceRecord r;
  registry::KeyId key;
  if (Db().GetResource(name, &r) == ERROR_SUCCESS &&
      Db().Registry().CreateKey(Db().RegistryRoot(), ResourceKeyPath(r.key), &key) == ERROR_SUCCESS) {
    Db().Registry().SetValue(key, u"Name", registry::Value::Sz(r.name));
    Db().Registry().SetValue(key, u"Type", registry::Value::Sz(r.type));
  }
  return 0;
}

LONG GetResourceState(handle_t, const WCHAR* name, LONG* state, ClusNameRecord* owner, ClusNameRecord* group) {
  ResourceRecord r;
  *state = ClusterResourceStateUnknown;
  if (DWORD e = Db().GetResource(name, &r)) return LONG(e);
  *state = r.state;
  Fill(owner, r.owner);
  Fill(group, r.group);
  return 0;
}

LONG OnlineResource(handle_t, const WCHAR* name) {
  bool pending = false;
  if (DWORD e = Db().OnlineResource(name, ClusterService::Current()->node(), &pending)) return LONG(e);
  return pending ? ERROR_IO_PENDING : 0;
}
LONG OfflineResource(handle_t, const WCHAR* name) {
  bool pending = false;
  if (DWORD e = Db().OfflineResource(name, &pending)) return LONG(e);
  return pending ? ERROR_IO_PENDING : 0;
}
// The resource manager deletes (it closes the resource here before the answer).
LONG DeleteResource(handle_t, const WCHAR* name) { return LONG(ClusterService::Current()->resources().Delete(name)); }
// The resource manager renames (it has the DLLs where the resource is open agree).
LONG SetResourceName(handle_t, const WCHAR* name, const WCHAR* new_name) {
  return LONG(ClusterService::Current()->resources().Rename(name, new_name));
}
LONG GetResourceKey(handle_t, const WCHAR* name, ClusNameRecord* key) {
  ResourceRecord r;
  if (DWORD e = Db().GetResource(name, &r)) return LONG(e);
  Fill(key, r.key);
  return 0;
}
LONG AddDependency(handle_t, const WCHAR* r, const WCHAR* p) { return LONG(Db().AddDependency(r, p)); }
LONG RemoveDependency(handle_t, const WCHAR* r, const WCHAR* p) { return LONG(Db().RemoveDependency(r, p)); }
LONG AddResourceNode(handle_t, const WCHAR* r, const WCHAR* n) { return LONG(Db().AddPossibleOwner(r, n)); }
LONG RemoveResourceNode(handle_t, const WCHAR* r, const WCHAR* n) { return LONG(Db().RemovePossibleOwner(r, n)); }

LONG CreateNotifyPort(handle_t, ULONGLONG port, LONG filter, ULONGLONG key, ULONGLONG* new_port) {
  return LONG(ClusterService::Current()->CreatePort(port, DWORD(filter), key, new_port));
}

LONG GetNotify(handle_t h, ULONGLONG port_id, LONG timeout_ms, LONG name_room, ClusNotifyRecord* event,
               LONG* name_length) {
  *name_length = 0;
  auto port = ClusterService::Current()->FindPort(port_id);
  if (!port) return ERROR_INVALID_HANDLE;
  rpc::ServerCall* call = rpc::ServerCallFromHandle(h);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::clamp<LONG>(timeout_ms, 0, kMaxNotifyWaitMs));
  std::lock_guard lock(port->mu);
  for (;;) {
    port->last_used_ms = WallClockMs();
    std::vector<ChangeRecord> changes;
    if (DWORD e = Db().ReadChanges(port->cursor, 64, &changes)) return LONG(e);
    for (const ChangeRecord& c : changes) {
      for (const auto& [filter, key] : port->filters) {
        if (!(filter & c.filter)) continue;
        *name_length = LONG(c.name.size());
        if (name_room < 0 || c.name.size() + 1 > size_t(name_room)) return ERROR_MORE_DATA;  // kept for the next call
        *event = ClusNotifyRecord{};
        event->key = key;
        event->filter = c.filter;
        CopyName(c.name, event->name, kMaxObjectName + 1);
        port->cursor = c.seq;
        return 0;
      }
      port->cursor = c.seq;
    }
    if (!changes.empty()) continue;
    if (std::chrono::steady_clock::now() >= deadline || (call && call->stop_token().stop_requested()))
      return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LONG CloseNotifyPort(handle_t, ULONGLONG port) { return LONG(ClusterService::Current()->ClosePort(port)); }

// Cluster registry: keys are paths below the cluster registry's root.
DWORD OpenPath(const WCHAR* path, registry::KeyId* key) {
  return Db().Registry().OpenKey(Db().RegistryRoot(), path, key);
}

LONG RegOpenKey(handle_t, const WCHAR* path, LONG create, LONG* disposition) {
  registry::KeyId key;
  *disposition = 0;
  if (!create) return LONG(OpenPath(path, &key));
  bool created = false;
  if (DWORD e = Db().Registry().CreateKey(Db().RegistryRoot(), path, &key, &created)) return LONG(e);
  *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return 0;
}

LONG RegQueryValue(handle_t, const WCHAR* path, const WCHAR* name, LONG* type, UCHAR* data, LONG room, LONG* size) {
  registry::KeyId key;
  registry::Value v;
  *type = 0;
  *size = 0;
  if (DWORD e = OpenPath(path, &key)) return LONG(e);
  if (DWORD e = Db().Registry().GetValue(key, name, &v)) return LONG(e);
  *type = LONG(v.type);
  *size = LONG(v.data.size());
  if (v.data.size() > size_t(room)) return ERROR_MORE_DATA;
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  return 0;
}

// A change of a value in a resource's key (or below it) is a change of the resource's properties.
void NoteResourceProperty(const WCHAR* path) {
  std::u16string name;
  ResourceRecord r;
  if (ResourceOfKeyPath(path, &name) && FindResourceByKey(Db(), name, &r) == ERROR_SUCCESS)
    Db().NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, r.name);
}

LONG RegSetValue(handle_t, const WCHAR* path, const WCHAR* name, LONG type, const UCHAR* data, LONG size,
                 LONG if_absent) {
  registry::KeyId key;
  if (DWORD e = OpenPath(path, &key)) return LONG(e);
  registry::Value v;
  v.type = ULONG(type);
  v.data.assign(data, data + size);
  if (!if_absent) {
    if (DWORD e = Db().Registry().SetValue(key, name, v)) return LONG(e);
    NoteResourceProperty(path);
    return 0;
  }
  bool created = false;
  if (DWORD e = Db().Registry().CreateValueIfAbsent(key, name, v, &created)) return LONG(e);
  if (created) NoteResourceProperty(path);
  return created ? 0 : LONG(ERROR_ALREADY_EXISTS);
}

LONG RegEnumValue(handle_t, const WCHAR* path, LONG index, ClusNameRecord* name, LONG* type, UCHAR* data, LONG room,
                  LONG* size) {
  registry::KeyId key;
  registry::NamedValue v;
  *type = 0;
  *size = 0;
  if (index < 0) return ERROR_NO_MORE_ITEMS;
  if (DWORD e = OpenPath(path, &key)) return LONG(e);
  if (DWORD e = Db().Registry().EnumValue(key, uint32_t(index), &v)) return LONG(e);
  if (v.name.size() > kMaxObjectName) return ERROR_INVALID_DATA;
  Fill(name, v.name);
  *type = LONG(v.value.type);
  *size = LONG(v.value.data.size());
  if (v.value.data.size() > size_t(room)) return ERROR_MORE_DATA;
  if (!v.value.data.empty()) std::memcpy(data, v.value.data.data(), v.value.data.size());
  return 0;
}

LONG RegDeleteValue(handle_t, const WCHAR* path, const WCHAR* name) {
  registry::KeyId key;
  if (DWORD e = OpenPath(path, &key)) return LONG(e);
  if (DWORD e = Db().Registry().DeleteValue(key, name)) return LONG(e);
  NoteResourceProperty(path);
  return 0;
}

LONG RegEnumKey(handle_t, const WCHAR* path, LONG index, ClusNameRecord* name) {
  registry::KeyId key;
  std::u16string subkey;
  *name = ClusNameRecord{};
  if (index < 0) return ERROR_NO_MORE_ITEMS;
  if (DWORD e = OpenPath(path, &key)) return LONG(e);
  if (DWORD e = Db().Registry().EnumKey(key, uint32_t(index), &subkey)) return LONG(e);
  if (subkey.size() > kMaxObjectName) return ERROR_INVALID_DATA;
  Fill(name, subkey);
  return 0;
}

LONG CreateResourceType(handle_t, const WCHAR* name, const WCHAR* dll, LONG looks, LONG is_alive) {
  if (looks <= 0 || is_alive <= 0) return ERROR_INVALID_PARAMETER;
  return LONG(Db().CreateResourceType({name, dll, DWORD(looks), DWORD(is_alive)}));
}

// The type's cluster-registry key (its "Parameters", "AdminExtensions", ...) goes with it.
LONG DeleteResourceType(handle_t, const WCHAR* name) {
  std::vector<ResourceTypeRecord> types;
  if (DWORD e = Db().ListResourceTypes(&types)) return LONG(e);
  auto known = std::find_if(types.begin(), types.end(), [&](const ResourceTypeRecord& t) { return EqualNoCase(t.name, name); });
  if (DWORD e = Db().DeleteResourceType(name)) return LONG(e);
  if (known != types.end()) Db().Registry().DeleteKey(Db().RegistryRoot(), ResourceTypeKeyPath(known->name), true);
  return 0;
}

// The four control operations: the manager's handler of the object kind, the output copied within
// the caller's room.
using ControlHandler = DWORD (ResourceManager::*)(std::u16string_view, DWORD, const std::vector<uint8_t>&, DWORD,
                                                  std::vector<uint8_t>*, DWORD*);
LONG ObjectControl(ControlHandler handler, const WCHAR* name, LONG code, const UCHAR* in, LONG in_size, UCHAR* out,
                   LONG room, LONG* returned) {
  *returned = 0;
  if (in_size < 0 || room < 0 || (in_size && !in)) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> input(in, in + in_size), output;
  DWORD bytes = 0;
  DWORD e = (ClusterService::Current()->resources().*handler)(name, DWORD(code), input, DWORD(room), &output, &bytes);
  *returned = LONG(bytes);
  if (e == ERROR_SUCCESS && !output.empty()) std::memcpy(out, output.data(), std::min<size_t>(output.size(), size_t(room)));
  return LONG(e);
}

LONG ResourceControl(handle_t, const WCHAR* name, LONG code, const UCHAR* in, LONG in_size, UCHAR* out, LONG room,
                     LONG* returned) {
  return ObjectControl(&ResourceManager::Control, name, code, in, in_size, out, room, returned);
}
LONG ResourceTypeControl(handle_t, const WCHAR* type, LONG code, const UCHAR* in, LONG in_size, UCHAR* out, LONG room,
                         LONG* returned) {
  return ObjectControl(&ResourceManager::TypeControl, type, code, in, in_size, out, room, returned);
}
LONG NodeControl(handle_t, const WCHAR* node, LONG code, const UCHAR* in, LONG in_size, UCHAR* out, LONG room,
                 LONG* returned) {
  return ObjectControl(&ResourceManager::NodeControl, node, code, in, in_size, out, room, returned);
}
LONG GroupControl(handle_t, const WCHAR* group, LONG code, const UCHAR* in, LONG in_size, UCHAR* out, LONG room,
                  LONG* returned) {
  return ObjectControl(&ResourceManager::GroupControl, group, code, in, in_size, out, room, returned);
}

const ClusSvcRpcEpv kEpv = {
    GetClusterName, OpenObject,     GetNodeState,     Enum,            CreateGroup,     GetGroupState,
    MoveGroup,      OnlineGroup,    OfflineGroup,     DeleteGroup,     CreateResource,  GetResourceState,
    OnlineResource, OfflineResource, DeleteResource,  AddDependency,   RemoveDependency, AddResourceNode,
    RemoveResourceNode, CreateNotifyPort, GetNotify,  CloseNotifyPort, RegOpenKey,      RegQueryValue,
    RegSetValue,    RegEnumValue,   RegDeleteValue,   CreateResourceType, ResourceControl, ResourceTypeControl,
    NodeControl,    GroupControl,   RegEnumKey,       DeleteResourceType, SetResourceName, GetResourceKey,
};

// Sends fence times to the kernel host's watchdog on a thread of its own, so that a kernel host that
// does not answer holds up that thread only: the caller waits kArmWaitMs for its time to be taken.
// The thread keeps the state alive and ends after the last caller let go (or with the process, when
// a kernel host never answers).
class KernelArmer {
 public:
  KernelArmer() : state_(std::make_shared<State>()) { std::thread(Loop, state_).detach(); }
  ~KernelArmer() {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }

  bool Arm(int64_t fence_at) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    uint64_t seq = ++s.asked;
    s.want = fence_at;
    s.cv.notify_all();
    bool answered = s.cv.wait_for(lock, std::chrono::milliseconds(kArmWaitMs), [&] { return s.done >= seq; });
    return answered && s.ok;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t asked = 0, done = 0;
    int64_t want = 0;
    bool ok = false;
    bool stop = false;
    HANDLE device = INVALID_HANDLE_VALUE;
  };

  static void Loop(std::shared_ptr<State> state) {
    State& s = *state;
    std::unique_lock lock(s.mu);
    while (!s.stop) {
      if (s.done == s.asked) {
        s.cv.wait(lock);
        continue;
      }
      uint64_t seq = s.asked;
      int64_t fence_at = s.want;
      lock.unlock();
      bool ok = Send(s, fence_at);
      lock.lock();
      s.done = seq;
      s.ok = ok;
      s.cv.notify_all();
    }
    if (s.device != INVALID_HANDLE_VALUE) CloseHandle(s.device);
  }
  // True when the watchdog took the time, or when the node has no kernel host to fence.
  static bool Send(State& s, int64_t fence_at) {
    if (s.device == INVALID_HANDLE_VALUE) {
      s.device = CreateFileW(u"\\\\.\\CLUSLEASE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (s.device == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
      }
    }
    kernel::CLUSTER_LEASE_ARM arm{fence_at};
    DWORD returned = 0;
    if (DeviceIoControl(s.device, kernel::IOCTL_CLUSTER_LEASE_ARM, &arm, sizeof arm, nullptr, 0, &returned, nullptr))
      return true;
    CloseHandle(s.device);  // a kernel host that went away: the next time opens the new one
    s.device = INVALID_HANDLE_VALUE;
    return false;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::function<bool()> LinkWatcher() {
  auto running = [] {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      const unsigned want = IFF_UP | IFF_RUNNING;
      if (i->ifa_name && !(i->ifa_flags & IFF_LOOPBACK) && (i->ifa_flags & want) == want) names.insert(i->ifa_name);
    }
    freeifaddrs(list);
    return names;
  };
  std::set<std::string> at_start = running();
  return [at_start, running] {
    if (at_start.empty()) return true;
    std::set<std::string> now = running();
    return std::any_of(at_start.begin(), at_start.end(), [&](const std::string& n) { return now.count(n) != 0; });
  };
}

std::function<bool(int64_t)> KernelFenceArmer() {
  auto armer = std::make_shared<KernelArmer>();
  return [armer](int64_t fence_at) { return armer->Arm(fence_at); };
}

RPC_STATUS AuthorizeClusterCaller(const RpcInterfaceId&, handle_t binding) {
  rpc::ServerCall* call = rpc::ServerCallFromHandle(binding);
  if (!call) return RPC_S_ACCESS_DENIED;
  ClusterService* service = ClusterService::Current();
  if (!service) return RPC_S_ACCESS_DENIED;
  vyrmgr::AuthorizationSettings settings;  // local groups only: no domain groups at this end point
  settings.admin_group = service->administrators_group();
  return vyrmgr::AuthorizeIdentity(settings, call->caller());
}

ClusterService* ClusterService::Current() { return g_service.load(); }

ClusterService::ClusterService(std::unique_ptr<ClusterDatabase> db, std::u16string node, std::string root,
                               std::string monitor, std::function<void()> on_lost_quorum,
                               std::function<bool(int64_t)> arm_fence)
    : db_(std::move(db)),
      node_(std::move(node)),
      root_(std::move(root)),
      resources_(std::make_unique<ResourceManager>(*db_, node_, root_, std::move(monitor))),
      on_lost_quorum_(std::move(on_lost_quorum)),
      arm_fence_(arm_fence ? std::move(arm_fence) : KernelFenceArmer()),
      link_up_(LinkWatcher()) {
  // Whether another node is up is judged by watching its lease, never by its end against this clock.
  NodeJudge judge = [this](const NodeRecord& n) { return JudgedNodeState(n); };
  db_->SetNodeJudge(judge);
  resources_->set_node_judge(std::move(judge));
}

ClusterService::~ClusterService() { Stop(); }

DWORD ClusterService::Start(std::string* why) {
  ClusterService* none = nullptr;
  if (!g_service.compare_exchange_strong(none, this)) {
    *why = "a cluster service runs in this process already";
    return ERROR_ALREADY_EXISTS;
  }
  started_ = true;
  if (DWORD e = db_->ClusterName(&cluster_name_)) {
    *why = "cannot read the cluster database";
    return e;
  }
  // The first arming opens the watchdog's device: a kernel host that starts, or a loaded machine, may
  // take a few of the usual waits for it.
  int64_t now = WallClockMs();
  bool armed = false;
  for (int attempt = 0; attempt < 10 && !armed; ++attempt) {
    now = WallClockMs();
    armed = arm_fence_(now + kLeaseTtlMs - kFenceLeadMs);
  }
  if (!armed) {
    *why = "the kernel host's cluster lease watchdog does not answer";
    return ERROR_NOT_READY;
  }
  // A renewal waits briefly for the database's lock; at start a busy database is given a few tries.
  DWORD e = db_->RenewLease(node_, now, kLeaseTtlMs, ClusterNodeUp);
  for (int attempt = 0; attempt < 10 && e == ERROR_BUSY; ++attempt) {
    now = WallClockMs();
    e = arm_fence_(now + kLeaseTtlMs - kFenceLeadMs) ? db_->RenewLease(node_, now, kLeaseTtlMs, ClusterNodeUp)
                                                    : DWORD(ERROR_NOT_READY);
  }
  if (e) {
    *why = e == ERROR_CLUSTER_NODE_NOT_FOUND ? "this node is not a member of the cluster" : "cannot renew the lease";
    return e;
  }
  // The cluster's name at the root of the cluster registry, where administration tools read it.
  if (DWORD e = db_->Registry().SetValue(db_->RegistryRoot(), u"ClusterName", REG_SZ, cluster_name_.c_str(),
                                         (cluster_name_.size() + 1) * sizeof(char16_t))) {
    *why = "cannot write the cluster's name into the cluster registry";
    return e;
  }
  last_renewed_ms_ = now;
  Survey();  // writes the node's table of remote nodes too
  if (RPC_STATUS s = server_.UseEndpoint(root_, kClusSvcEndpoint)) {
    *why = "cannot create the end point \\pipe\\clussvc";
    return DWORD(s);
  }
  server_.RegisterInterface(&ClusSvcRpcServerInterface(), &kEpv, AuthorizeClusterCaller);
  if (RPC_STATUS s = server_.Listen({})) {
    *why = "cannot listen";
    return DWORD(s);
  }
  quorum_thread_ = std::jthread([this](std::stop_token st) { QuorumLoop(st); });
  lease_thread_ = std::jthread([this](std::stop_token st) { LeaseLoop(st); });
  watch_thread_ = std::jthread([this](std::stop_token st) { WatchLoop(st); });
  resources_->Start();
  WriteClusterLog(root_, 0, u"", u"the cluster service of " + node_ + u" started");
  return ERROR_SUCCESS;
}

void ClusterService::Stop() {
  if (!started_) return;
  if (!lost_quorum_) MoveGroupsAway();
  resources_->Stop();
  started_ = false;
  server_.Stop();
  for (std::jthread* t : {&watch_thread_, &lease_thread_, &quorum_thread_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
  // Every resource is offline here: the watchdog has nothing left to guard.
  if (!lost_quorum_ && db_->ReleaseLease(node_, WallClockMs()) == ERROR_SUCCESS) arm_fence_(0);
  WriteClusterLog(root_, 0, u"", u"the cluster service of " + node_ + u" stopped");
  KeepClusterName(false);
  ClusterService* self = this;
  g_service.compare_exchange_strong(self, nullptr);
}

void ClusterService::LeaseLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaseRenewMs);
    Renew();
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ClusterService::WatchLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLeaseRenewMs);
    Survey();
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ClusterService::Tick() {
  Renew();
  Survey();
}

void ClusterService::Renew() {
  int64_t now = WallClockMs();
  // A node cut from its network is cut from its clients and peers: it renews no more, as a node that
  // cannot reach the database. The watchdog first: the lease is lengthened only once the kernel host
  // will fence before it ends.
  DWORD e = ERROR_NETWORK_UNREACHABLE;
  bool armed = false;
  if (link_up_()) {
    armed = arm_fence_(now + kLeaseTtlMs - kFenceLeadMs);
    e = armed ? db_->RenewLease(node_, now, kLeaseTtlMs, ClusterNodeUp) : DWORD(ERROR_NOT_READY);
  }
  // A renewal that was not written (a database out of reach: a partition, or no quorum of it) leaves
  // the lease as the last written one made it: the watchdog goes back to that lease's fence, which may
  // be due at once. Left at the time armed for the failed renewal, each try would push the fence past
  // the lease the other nodes see, and the node would serve after they had claimed its groups. (A
  // renewal written but not answered lengthened the lease: an earlier fence is only safer.)
  if (e != ERROR_SUCCESS && armed && last_renewed_ms_) arm_fence_(last_renewed_ms_ + kLeaseTtlMs - kFenceLeadMs);
  if (e == ERROR_SUCCESS) {
    last_renewed_ms_ = now;
    // The time first, then the flag: a survey that finds the flag clear finds the time too.
    if (renewal_failing_) {
      renewals_back_at_ = MonotonicMs();
      renewal_failing_ = false;
    }
    if (lost_quorum_.exchange(false)) {
      WriteClusterLog(root_, 1, u"", u"the cluster database can be written again: resources resume");
      QuorumChanged();
    }
    return;
  }
  renewal_failing_ = true;
  int64_t last = last_renewed_ms_;
  if (!lost_quorum_ && last && now - last > kQuorumLossMs) {
    // Before the lease can run out and another node claims the groups, nothing may run here.
    lost_quorum_ = true;
    WriteClusterLog(root_, 3, u"", u"the cluster database cannot be written: quorum lost; terminating every resource");
    QuorumChanged();
  }
}

void ClusterService::QuorumChanged() {
  if (!quorum_thread_.joinable()) {
    ApplyQuorum();  // before Start and in tests that step: at once
    return;
  }
  {
    std::lock_guard lock(quorum_mu_);
    quorum_changed_ = true;
  }
  quorum_cv_.notify_all();
}

// Terminating the resources can take up to their pending time-outs, and a resumption waits for the
// resource manager's pass: neither may hold up the next renewal, so they run here, in the order the
// lease thread saw the quorum lost and regained.
void ClusterService::ApplyQuorum() {
  std::lock_guard lock(apply_mu_);
  const bool lost = lost_quorum_;
  if (lost == resources_frozen_) return;
  resources_frozen_ = lost;
  if (lost) {
    resources_->TerminateAll();
    if (on_lost_quorum_) on_lost_quorum_();
  } else {
    resources_->Resume();
  }
}

void ClusterService::QuorumLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(quorum_mu_);
      if (!quorum_cv_.wait(lock, stop, [this] { return quorum_changed_; })) return;
      quorum_changed_ = false;
    }
    ApplyQuorum();
  }
}

void ClusterService::Survey() {
  if (lost_quorum_) return;
  int64_t now = WallClockMs();
  db_->SweepLeases(now);
  std::vector<GroupRecord> groups;
  if (db_->ListGroups(&groups) != ERROR_SUCCESS) return;
  // A read that failed (the database out of reach for a moment) tells nothing: no group moves.
  std::vector<NodeRecord> nodes;
  if (db_->ListNodes(now, &nodes) != ERROR_SUCCESS) return;
  const int64_t seen_at = MonotonicMs();
  WatchLeases(nodes, seen_at);
  bool own_cluster_group = false;
  std::u16string cluster_owner;
  for (const GroupRecord& g : groups) {
    if (EqualNoCase(g.moving_to, node_)) db_->FinishMove(g.name, g.epoch);
    if (!EqualNoCase(g.name, kClusterGroupName)) continue;
    // Taken only from an owner known to be down (or gone).
    bool owner_down = g.owner.empty() || Fenced(g.owner, seen_at);
    if (owner_down && g.moving_to.empty()) {
      int64_t epoch = 0;
      own_cluster_group = db_->TakeGroup(g.name, g.owner, g.epoch, node_, &epoch) == ERROR_SUCCESS;
    } else {
      own_cluster_group = EqualNoCase(g.owner, node_);
    }
    cluster_owner = own_cluster_group ? node_ : g.owner;
  }
  KeepClusterName(own_cluster_group);
  ClaimGroups(seen_at, groups, nodes);
  if (now - node_table_read_ms_ >= kNodeTableMs || !EqualNoCase(cluster_owner, node_table_owner_))
    KeepNodeTable(now, cluster_owner);

  // Ports nobody asks for any more.
  std::lock_guard lock(ports_mu_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (now - it->second->last_used_ms > kPortIdleMs) it = ports_.erase(it);
    else ++it;
  }
}

// A lease's end is written in the renewing node's wall clock, which another node's need not agree
// with: compared with this node's clock, a node whose clock is behind would look down while it
// renews, and one whose clock is ahead up long after it stopped. What this node can tell alone is
// whether a lease changed: each renewal writes a new end, so a lease read unchanged over an interval
// of this node's monotonic clock was not renewed in it, and its owner's watchdog (armed at each
// renewal for kLeaseTtlMs less kFenceLeadMs, on that node's own clock) fenced it within the interval
// once that is long enough. The interval starts at the first read that showed the value: a node that
// has just started waits that long before it takes anything from a node it finds silent.
void ClusterService::WatchLeases(const std::vector<NodeRecord>& nodes, int64_t seen_at) {
  std::lock_guard lock(leases_mu_);
  std::map<std::u16string, LeaseSeen> seen;
  for (const NodeRecord& n : nodes) {
    const std::u16string fold = FoldCase(n.name);
    auto it = leases_seen_.find(fold);
    if (it == leases_seen_.end()) seen[fold] = LeaseSeen{n.lease_until_ms, seen_at, false};
    else if (it->second.lease != n.lease_until_ms) seen[fold] = LeaseSeen{n.lease_until_ms, seen_at, true};
    else seen[fold] = it->second;
  }
  leases_seen_ = std::move(seen);
}

LONG ClusterService::JudgedNodeState(const NodeRecord& n) const {
  std::lock_guard lock(leases_mu_);
  auto it = leases_seen_.find(FoldCase(n.name));
  if (it == leases_seen_.end()) return n.state;  // not watched here yet
  if (n.lease_until_ms == 0) return ClusterNodeDown;
  // Changed since the watch last read it, or seen to change within a lease: renewed.
  const int64_t stood = MonotonicMs() - it->second.since;
  const bool renewed = it->second.lease != n.lease_until_ms || (it->second.changed && stood <= kLeaseTtlMs);
  if (n.state == ClusterNodeDown && renewed) return ClusterNodeUp;
  if (n.state != ClusterNodeDown && !renewed && stood > kLeaseTtlMs) return ClusterNodeDown;
  return n.state;
}

bool ClusterService::Renewing(const std::u16string& node, int64_t seen_at) const {
  std::lock_guard lock(leases_mu_);
  auto it = leases_seen_.find(FoldCase(node));
  return it != leases_seen_.end() && it->second.lease != 0 && seen_at - it->second.since <= kLeaseTtlMs;
}

// Its lease was given back (a clean stop, after which nothing of it runs), or it has not been renewed
// for kClaimMarginMs longer than a lease lasts. A node the database no longer holds (evicted) is gone.
// Only over a time in which this node's own renewals were written: a read made while they failed, or
// before the first one written after, may show a database that stood still for every node.
bool ClusterService::Fenced(const std::u16string& node, int64_t seen_at) const {
  std::lock_guard lock(leases_mu_);
  auto it = leases_seen_.find(FoldCase(node));
  if (it == leases_seen_.end() || it->second.lease == 0) return true;
  if (renewal_failing_) return false;
  return seen_at - std::max(it->second.since, renewals_back_at_.load()) > kLeaseTtlMs + kClaimMarginMs;
}

bool ClusterService::CanHost(const std::u16string& group, const std::u16string& node) {
  std::vector<ResourceRecord> resources;
  if (db_->ListResources(group, &resources) != ERROR_SUCCESS) return false;
  for (const ResourceRecord& r : resources) {
    std::vector<std::u16string> owners;
    if (db_->ListPossibleOwners(r.name, &owners) != ERROR_SUCCESS) return false;
    if (std::none_of(owners.begin(), owners.end(), [&](const std::u16string& n) { return EqualNoCase(n, node); }))
      return false;
  }
  return true;
}

void ClusterService::ClaimGroups(int64_t seen_at, const std::vector<GroupRecord>& groups,
                                 const std::vector<NodeRecord>& nodes) {
  auto up = [&](const std::u16string& name) { return Renewing(name, seen_at); };
  // Its watchdog has fenced it.
  auto fenced = [&](const std::u16string& name) { return Fenced(name, seen_at); };
  std::map<std::u16string, int64_t> seen;
  for (const GroupRecord& g : groups) {
    if (EqualNoCase(g.name, kClusterGroupName) || g.owner.empty()) continue;
    bool owner_up = up(g.owner);
    bool stalled = !g.moving_to.empty() && !up(g.moving_to);  // its target went down during the move
    // A group stays with an owner that is up, and a move goes on while both its ends are up. An owner
    // that went down during a move never reports its resources offline, so the move cannot finish: its
    // group is claimed as any group of a down node.
    if (owner_up && !stalled) continue;
    if (!owner_up && !fenced(g.owner)) continue;  // not before its watchdog fenced it
    std::u16string fold = FoldCase(g.name);
    int64_t since = down_since_.count(fold) ? down_since_[fold] : seen_at;
    seen[fold] = since;
    int rank = -1, i = 0;
    if (owner_up) {
      // A stalled move: its owner takes the group back.
      if (EqualNoCase(g.owner, node_)) rank = 0;
    } else {
      // The up nodes that can own the group, in the order of their names: each waits its turn.
      for (const NodeRecord& n : nodes) {
        if (!up(n.name) || n.state == ClusterNodePaused || !CanHost(g.name, n.name)) continue;
        if (EqualNoCase(n.name, node_)) rank = i;
        ++i;
      }
    }
    if (rank < 0 || seen_at - since < rank * kClaimStaggerMs) continue;
    int64_t epoch = 0;
    if (db_->TakeGroup(g.name, g.owner, g.epoch, node_, &epoch) == ERROR_SUCCESS)
      WriteClusterLog(root_, 1, u"", u"claimed the group " + g.name + u" of the node " + g.owner + u", which is down");
  }
  down_since_ = std::move(seen);
}

void ClusterService::MoveGroupsAway() {
  std::vector<GroupRecord> groups;
  if (db_->ListGroups(&groups) != ERROR_SUCCESS) return;
  std::vector<std::u16string> moving;
  for (const GroupRecord& g : groups) {
    if (!EqualNoCase(g.owner, node_) || EqualNoCase(g.name, kClusterGroupName) || !g.moving_to.empty()) continue;
    std::u16string chosen;
    int64_t epoch = 0;
    // As a failover: a resource that failed here (often with what stops this node, as a kernel host
    // that ended) comes up on the new owner with the rest, where it has not failed.
    DWORD e = db_->FailoverGroup(g.name, WallClockMs(), &chosen, &epoch);
    if (e == ERROR_SUCCESS) {
      WriteClusterLog(root_, 0, u"", u"stopping: the group " + g.name + u" moves to " + chosen);
      moving.push_back(g.name);
    } else {
      WriteClusterLog(root_, 1, u"", u"stopping: the group " + g.name + u" cannot move (error " +
                                         FromUtf8(std::to_string(e)) + u"); its resources stop here");
    }
  }
  // The monitor takes the moving groups' resources offline here; then the targets take them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMoveMs);
  while (std::chrono::steady_clock::now() < deadline) {
    bool pending = false;
    for (const auto& name : moving) {
      std::vector<ResourceRecord> resources;
      if (db_->ListResources(name, &resources) != ERROR_SUCCESS) continue;
      for (const auto& r : resources) pending |= r.state == ClusterResourceOfflinePending;
    }
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Makes the machine's node directory and the folders above it that are missing, each with the owner
// and rights of this node's root (never writable by others than its owner): a machine whose only
// node lives elsewhere has none until its node first owns the cluster's name.
static void MakeNodeDirectory(const std::string& dir, const std::string& root) {
  struct stat root_stat {};
  if (dir.empty() || dir[0] != '/' || stat(root.c_str(), &root_stat) != 0) return;
  const mode_t mode = root_stat.st_mode & 0755;
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), mode) == 0) {
      if (chown(part.c_str(), root_stat.st_uid, root_stat.st_gid) != 0 || chmod(part.c_str(), mode) != 0) return;
    } else if (errno != EEXIST) {
      return;
    }
    if (slash == std::string::npos) return;
  }
}

// The node directory's entry of the cluster's name: a symbolic link to this node's root while this
// node owns "Cluster Group". A real directory of that name (a node named like the cluster) is left.
void ClusterService::KeepClusterName(bool owner) {
  if (cluster_name_.empty() || !rpc::ValidNodeName(cluster_name_)) return;
  std::string entry = rpc::NodeDirectory() + "/";
  for (char c : ToUtf8(cluster_name_)) entry += char(std::tolower(static_cast<unsigned char>(c)));
  char target[4096];
  ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
  bool ours = n > 0 && std::string(target, size_t(n)) == root_;
  if (owner) {
    if (ours) return;
    struct stat st {};
    if (n < 0 && lstat(entry.c_str(), &st) == 0) return;  // not a link: not ours to replace
    if (n < 0 && errno == ENOENT) MakeNodeDirectory(rpc::NodeDirectory(), root_);
    std::string tmp = entry + ".tmp-" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(root_.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), entry.c_str()) != 0) unlink(tmp.c_str());
  } else if (ours) {
    unlink(entry.c_str());
  }
}

// The node's table of remote nodes: the other members' recorded addresses, rewritten when they change.
// The cluster's name follows "Cluster Group": on the owner's machine it is the node directory's entry
// (KeepClusterName), on the others a line of this table with the owner's address.
void ClusterService::KeepNodeTable(int64_t now, const std::u16string& cluster_owner) {
  node_table_read_ms_ = now;
  node_table_owner_ = cluster_owner;
  std::vector<NodeAddress> addresses;
  if (ListNodeAddresses(*db_, &addresses) != ERROR_SUCCESS) return;
  std::vector<rpc::RemoteNode> table;
  std::string text;
  auto add = [&](const std::u16string& name, const NodeAddress& a) {
    table.push_back({name, a.address, a.ssh_user});
    text += ToUtf8(name) + " " + a.address + " " + a.ssh_user + "\n";
  };
  bool name_is_a_member = false;
  for (const NodeAddress& a : addresses) name_is_a_member |= EqualNoCase(a.node, cluster_name_);
  for (const NodeAddress& a : addresses) {
    if (EqualNoCase(a.node, node_)) continue;
    add(a.node, a);
    if (EqualNoCase(a.node, cluster_owner) && !name_is_a_member && rpc::ValidNodeName(cluster_name_))
      add(cluster_name_, a);
  }
  if (node_table_written_ && text == node_table_) return;
  std::string why;
  if (!rpc::WriteNodeTable(root_, table, &why)) {
    if (text != node_table_) WriteClusterLog(root_, 2, u"", u"the table of remote nodes: " + FromUtf8(why));
    node_table_ = text;
    return;
  }
  node_table_ = text;
  node_table_written_ = true;
}

DWORD ClusterService::CreatePort(ULONGLONG port, DWORD filter, ULONGLONG key, ULONGLONG* new_port) {
  *new_port = 0;
  if (filter == 0) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Port> p;
  if (port) {
    p = FindPort(port);
    if (!p) return ERROR_INVALID_HANDLE;
    std::lock_guard lock(p->mu);
    p->filters.push_back({filter, key});
    *new_port = port;
    return ERROR_SUCCESS;
  }
  int64_t seq = 0;
  if (DWORD e = db_->LastChange(&seq)) return e;
  p = std::make_shared<Port>();
  p->filters.push_back({filter, key});
  p->cursor = seq;
  p->last_used_ms = WallClockMs();
  std::lock_guard lock(ports_mu_);
  if (ports_.size() >= kMaxPorts) return ERROR_NO_SYSTEM_RESOURCES;
  *new_port = next_port_++;
  ports_[*new_port] = p;
  return ERROR_SUCCESS;
}

std::shared_ptr<ClusterService::Port> ClusterService::FindPort(ULONGLONG port) {
  std::lock_guard lock(ports_mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

DWORD ClusterService::ClosePort(ULONGLONG port) {
  std::lock_guard lock(ports_mu_);
  return ports_.erase(port) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace zhk::cluster
