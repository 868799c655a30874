/*
 * Keeps storage pools, their units and served or connected network disks represented as resources
 * and groups in a failover cluster. An object opens its cluster handle when it is built, its
 * Initialize then opens or creates the group and main resource, and the later operations work on
 * those stored handles. Requests to start or stop a resource that must be followed to their end go
 * through WaitForResourceState, steered by the rule constants. A creation that fails halfway
 * undoes its own steps in reverse, so the order of steps and roll-backs matters. Handles that are
 * closed early are set to null, because the destructor closes whatever is still set.
 */
#include "client/cluster_resources.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "base/winerror.h"
#include "win32/errors.h"
#include "client/cluster_binding.h"
#include "cluster/api/proplist.h"
#include "vyr_status.h"

namespace vyrmgrc {

namespace clus = zhk::clusbind;

namespace {

using Clock = std::chrono::steady_clock;

// Both the default and the upper bound: QuietPeriodMs lets the environment shorten the period but
// never lengthen it.
constexpr ULONG kQuietPeriodMs = 5000;
// With the default period this makes 7 * 5000 ms = 35 s at most. CreateGroupOn bounds the move of
// a new group by the same product.
constexpr ULONG kPoolWaitLimit = 7;  // quiet periods of the pool's and its units' waits
// Counted in characters, not bytes; the one call that takes bytes multiplies by the size of WCHAR.
constexpr DWORD kNotifyNameRoom = 260;
constexpr DWORD kEnumNameRoom = 260;

// The state wait of each operation.
constexpr StateWaitRule kPoolOnline{true, ClusterResourceOnline, kPoolWaitLimit, true, VYR_RESOURCE_OFFLINE};
constexpr StateWaitRule kPoolOffline{false, ClusterResourceOffline, kPoolWaitLimit, true, VYR_RESOURCE_OFFLINE};
// The last value turns the first check off: the online request is made even for a unit that
// already reads online or unknown, and only the state read at the end decides.
constexpr StateWaitRule kUnitOnline{true, ClusterResourceOnline, kPoolWaitLimit, true,
                                    VYR_RESOURCE_DEPENDENCIES_FAILED, false};
// The longest wait, 16 * 5000 ms = 80 s. A notification that reads "unknown" does not end it,
// since the disk may still settle within that time.
constexpr StateWaitRule kServedOnline{true, ClusterResourceOnline, 16, false, VYR_RESOURCE_OFFLINE};
constexpr StateWaitRule kServedOffline{false, ClusterResourceOffline, 7, false, VYR_RESOURCE_OFFLINE};
constexpr StateWaitRule kClientOnline{true, ClusterResourceOnline, 7, true, VYR_RESOURCE_OFFLINE};
constexpr StateWaitRule kClientOffline{false, ClusterResourceOffline, 7, true, VYR_RESOURCE_OFFLINE};
// Before a resource is deleted: offline, as the pool's own wait.
constexpr StateWaitRule kBeforeDelete = kPoolOffline;

// The null arguments leave out the owner node and group names; a failed query reads as
// ClusterResourceStateUnknown.
LONG StateOf(HRESOURCE resource) { return clus::GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr); }

// Takes a resource offline unless it is offline or failed already, and waits for it.
void TakeOffline(HCLUSTER cluster, HRESOURCE resource) {
  // A failed resource is not running, so there is nothing to stop before the delete.
  LONG state = StateOf(resource);
  if (state == ClusterResourceOffline || state == ClusterResourceFailed) return;
  // The result is dropped: the callers go on to delete the resource whatever the wait answers.
  WaitForResourceState(cluster, resource, kBeforeDelete);
}

// The names an enumeration of a resource lists (dependencies, dependents or possible owners).
std::vector<std::u16string> ResourceEnumNames(HRESOURCE resource, DWORD type, bool* opened) {
  // The names are copied out and the enumeration closed before the caller acts on them, so
  // removing dependencies or nodes cannot shift the indexes of a running enumeration.
  std::vector<std::u16string> names;
  HRESENUM e = clus::ClusterResourceOpenEnum(resource, type);
  *opened = e != nullptr;
  // An empty list alone is ambiguous; `opened` tells a resource with no entries (true) from one
  // that could not be listed (false).
  if (!e) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[kEnumNameRoom] = {};
    // Set anew in each round, because the call overwrites it with the length of the name it
    // returned.
    DWORD room = kEnumNameRoom, kind = 0;
    if (clus::ClusterResourceEnum(e, i, &kind, name, &room) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  clus::ClusterResourceCloseEnum(e);
  return names;
}

// Three answers, so that a group that cannot be listed is not taken for an empty one and deleted.
enum class Contents { kUnknown, kEmpty, kSome };

Contents GroupContents(HGROUP group) {
  HGROUPENUM e = clus::ClusterGroupOpenEnum(group, CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) return Contents::kUnknown;
  WCHAR name[kEnumNameRoom] = {};
  DWORD room = kEnumNameRoom, kind = 0;
  // Asking for the first entry is enough. Only "no more items" at index 0 proves the group empty;
  // any other answer, errors included, counts as contents and keeps the group.
  bool empty = clus::ClusterGroupEnum(e, 0, &kind, name, &room) == ERROR_NO_MORE_ITEMS;
  clus::ClusterGroupCloseEnum(e);
  return empty ? Contents::kEmpty : Contents::kSome;
}

// The "stored" answer counts as success for private properties only; a common property must be
// answered with ERROR_SUCCESS.
bool SendProperties(HRESOURCE resource, DWORD control, const zhk::cluster::PropertyListBuilder& list) {
  std::vector<uint8_t> bytes = list.Finish();
  DWORD returned = 0;
  DWORD e = clus::ClusterResourceControl(resource, nullptr, control, bytes.data(), DWORD(bytes.size()), nullptr, 0,
                                         &returned);
  // Private properties of an online resource are stored and take effect at its next online.
  return e == ERROR_SUCCESS || (e == ERROR_RESOURCE_PROPERTIES_STORED && control == CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES);
}

}  // namespace

ULONG QuietPeriodMs() {
  const char* text = std::getenv("ZHK_TEST_CLUSTER_QUIET_MS");
  if (!text || !*text) return kQuietPeriodMs;
  char* end = nullptr;
  unsigned long ms = std::strtoul(text, &end, 10);
  // The whole text must be a number in range: "250" gives 250, while "0", "6000" and "2s" all give
  // 5000. A value too large for strtoul comes back as its maximum and is refused by the same range
  // test.
  if (*end != 0 || ms == 0 || ms > kQuietPeriodMs) return kQuietPeriodMs;
  return ULONG(ms);
}

ULONG WaitForResourceState(HCLUSTER cluster, HRESOURCE resource, const StateWaitRule& rule) {
  // A resource already in the target state needs no request, and one whose state cannot be read
  // fails here before anything is asked of the cluster.
  if (rule.check_first) {
    LONG state = StateOf(resource);
    if (state == rule.target) return 0;
    if (state == ClusterResourceStateUnknown) return rule.failure;
  }
  // Notifications identify a resource by name, so the cluster's own name for this handle is needed
  // to pick them out.
  WCHAR name[kNotifyNameRoom] = {};
  DWORD returned = 0;
  // The size is in bytes and leaves out the last character, 520 - 2 = 518, so the zeroed buffer
  // stays terminated however long the name is.
  if (clus::ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name,
                                   DWORD(sizeof name - sizeof(WCHAR)), &returned) != ERROR_SUCCESS)
    return rule.failure;
  // The port must exist before the request is made: a change that happened between the two would
  // otherwise go unreported and the wait would run into its limit.
  HCHANGE port = clus::CreateClusterNotifyPort(nullptr, cluster, CLUSTER_CHANGE_RESOURCE_STATE, 0);
  if (!port) return rule.failure;
  DWORD request = rule.online ? clus::OnlineClusterResource(resource) : clus::OfflineClusterResource(resource);
  // ERROR_IO_PENDING means the request was accepted and is still under way. Only then is the loop
  // below entered; after ERROR_SUCCESS the final state read decides at once.
  if (request != ERROR_SUCCESS && request != ERROR_IO_PENDING) {
    clus::CloseClusterNotifyPort(port);
    return rule.failure;
  }
  if (request == ERROR_IO_PENDING) {
    // Read once, so that the deadline and each single wait use the same period. The product is
    // formed in 64 bits: 5000 ms with a limit of 7 gives 35000 ms.
    const ULONG period = QuietPeriodMs();
    // However busy the cluster is with other resources, the wait ends by this time.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(uint64_t(period) * rule.limit);
    // Counts time-outs only, and a notification does not set the count back: three time-outs, a
    // notification and four more time-outs reach a limit of 7.
    for (ULONG quiet = 0; quiet < rule.limit;) {
      // Rounded up, so that a remainder of 0.4 ms becomes a wait of 1 ms instead of ending the
      // loop early; zero or less means the deadline has really come.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      DWORD_PTR key = 0;
      DWORD filter = 0, room = kNotifyNameRoom;
      WCHAR changed[kNotifyNameRoom] = {};
      // The last wait is cut to the time left: 33 s into a 35 s wait it lasts 2000 ms, not 5000.
      DWORD e = clus::GetClusterNotify(port, &key, &filter, changed, &room, DWORD(std::min<int64_t>(left, period)));
      if (e == WAIT_TIMEOUT) {
        ++quiet;
        continue;
      }
      if (e != ERROR_SUCCESS) {
        clus::CloseClusterNotifyPort(port);
        return rule.failure;
      }
      changed[kNotifyNameRoom - 1] = 0;
      if (!zhk::EqualNoCase(changed, name)) continue;  // another resource's change
      // The notification tells that the state changed, not what it is now, so it is asked for. A
      // pending state matches none of the tests below and the loop goes on.
      LONG state = StateOf(resource);
      if (state == ClusterResourceOnline || state == ClusterResourceOffline || state == ClusterResourceFailed ||
          (state == ClusterResourceStateUnknown && rule.unknown_ends))
        break;
    }
  }
  clus::CloseClusterNotifyPort(port);
  // This read alone decides, however the loop ended: a resource that reached its target unnoticed
  // still gives 0, and one that settled as failed gives the failure status.
  return StateOf(resource) == rule.target ? 0 : rule.failure;
}

// ---- the common part --------------------------------------------------------------------------------

CClusterObject::CClusterObject(const WCHAR* cluster_name) : cluster_(clus::OpenCluster(cluster_name)) {}

// The resource and group go before the cluster handle they were opened through. Deleting an object
// in the cluster is left to the operations; here only handles are closed.
CClusterObject::~CClusterObject() {
  if (resource_) clus::CloseClusterResource(resource_);
  if (group_) clus::CloseClusterGroup(group_);
  if (cluster_) clus::CloseCluster(cluster_);
}

ULONG CClusterObject::CreateGroupOn(const WCHAR* name, const WCHAR* node) {
  group_ = clus::CreateClusterGroup(cluster_, name);
  if (!group_) return VYR_GROUP_CREATE_FAILED;
  // Without a node the group stays wherever the cluster placed it, and there is no move to wait
  // for.
  if (!node || !node[0]) return 0;
  HNODE target = clus::OpenClusterNode(cluster_, node);
  if (!target) {
    DeleteGroup();
    return VYR_NODE_OFFLINE;
  }
  DWORD moved = clus::MoveClusterGroup(group_, target);
  clus::CloseClusterNode(target);
  // A pending move is accepted here and followed by the loop below.
  if (moved != ERROR_SUCCESS && moved != ERROR_IO_PENDING) {
    DeleteGroup();
    return VYR_GROUP_MOVE_FAILED;
  }
  // A group that is moving takes no resources: the move of the new (empty) group is waited for, as
  // long as a resource's state wait at most.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(uint64_t(QuietPeriodMs()) * kPoolWaitLimit);
  for (;;) {
    WCHAR owner[kNotifyNameRoom] = {};
    DWORD room = kNotifyNameRoom;
    LONG state = clus::GetClusterGroupState(group_, owner, &room);
    owner[kNotifyNameRoom - 1] = 0;
    // The state alone is not enough: before the move begins, the group can look settled on its old
    // node. Only a settled state together with the wanted owner ends the wait.
    if (state != ClusterGroupPending && state != ClusterGroupStateUnknown && zhk::EqualNoCase(owner, node)) return 0;
    // Tested after the state, so the group is looked at once more after the last sleep and a move
    // that ended just in time still counts.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  DeleteGroup();
  return VYR_GROUP_MOVE_FAILED;
}

// The delete needs the open handle, so closing comes second; the null keeps the destructor from
// closing it again and makes a repeated call do nothing.
void CClusterObject::DeleteGroup() {
  if (!group_) return;
  clus::DeleteClusterGroup(group_);
  clus::CloseClusterGroup(group_);
  group_ = nullptr;
}

// The fallback needs resource_ to be open already. It covers a resource that sits in a group of
// another name, such as a served disk in its pool's group.
ULONG CClusterObject::OpenGroupOf(const WCHAR* name) {
  group_ = clus::OpenClusterGroup(cluster_, name);
  if (group_) return 0;
  WCHAR holder[kNotifyNameRoom] = {};
  DWORD room = kNotifyNameRoom;
  clus::GetClusterResourceState(resource_, nullptr, nullptr, holder, &room);
  holder[kNotifyNameRoom - 1] = 0;
  if (holder[0]) group_ = clus::OpenClusterGroup(cluster_, holder);
  return group_ ? 0 : VYR_GROUP_OPEN_FAILED;
}

ULONG CClusterObject::DeleteResourceAndEmptyGroup() {
  // On failure the handle stays open, so the object still refers to the resource and the delete
  // can be tried again.
  if (clus::DeleteClusterResource(resource_) != ERROR_SUCCESS) return VYR_RESOURCE_DELETE_FAILED;
  clus::CloseClusterResource(resource_);
  resource_ = nullptr;
  // A group that still holds something, or cannot be listed, is kept, and the result is 0 all the
  // same because the resource is gone.
  if (group_ && GroupContents(group_) == Contents::kEmpty) DeleteGroup();
  return 0;
}

bool CClusterObject::SetDwordProperty(HRESOURCE resource, const char16_t* name, DWORD value, bool common) {
  zhk::cluster::PropertyListBuilder list;
  list.AddDword(name, value);
  return SendProperties(resource,
                        common ? CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES : CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list);
}

bool CClusterObject::SetStringProperty(HRESOURCE resource, const char16_t* name, const WCHAR* value) {
  zhk::cluster::PropertyListBuilder list;
  // A null value is written as an empty string; CKeloClient passes its comment on without a check
  // and relies on this.
  list.AddString(name, value ? value : u"");
  return SendProperties(resource, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list);
}

// ---- pools ------------------------------------------------------------------------------------------

ULONG CPoolResource::Initialize(const WCHAR* pool, const WCHAR* node, bool open) {
  if (!pool) return ERROR_INVALID_PARAMETER;
  if (open) {
    resource_ = clus::OpenClusterResource(cluster_, pool);
    if (!resource_) return VYR_RESOURCE_OPEN_FAILED;
    return OpenGroupOf(pool);
  }
  // Group and resource share the pool's name. Served disks depend on that: they find both the
  // group and the pool resource by one name.
  if (ULONG status = CreateGroupOn(pool, node)) return status;
  resource_ = clus::CreateClusterResource(group_, pool, kPoolResourceType, 0);
  if (!resource_) {
    DeleteGroup();
    return VYR_RESOURCE_CREATE_FAILED;
  }
  return 0;
}

ULONG CPoolResource::InitializeWithoutResource(const WCHAR* pool) {
  if (!pool) return ERROR_INVALID_PARAMETER;
  if (HRESOURCE resource = clus::OpenClusterResource(cluster_, pool)) {
    clus::CloseClusterResource(resource);
    return VYR_RESOURCE_OPEN_FAILED;
  }
  // The last error must be read before any other call can change it. While the cluster library is
  // unbound it is ERROR_DLL_NOT_FOUND, so a node that cannot ask is not mistaken for a cluster
  // without the resource.
  if (GetLastError() != ERROR_RESOURCE_NOT_FOUND) return VYR_RESOURCE_OPEN_FAILED;
  // A missing group is no error: group_ stays null and Delete then has nothing to do.
  group_ = clus::OpenClusterGroup(cluster_, pool);
  return 0;
}

ULONG CPoolResource::SetUnitProperties(HRESOURCE unit, DWORD local_disk, DWORD disk_number, const GUID& id) {
  const std::u16string text = zhk::GuidToString(id);
  // Stops at the first property that fails and leaves those already set; AddUnit deletes the whole
  // unit resource in that case.
  if (!SetDwordProperty(unit, u"DiskNumber", disk_number) || !SetDwordProperty(unit, u"LocalDisk", local_disk) ||
      !SetStringProperty(unit, u"Identifier", text.c_str()))
    return VYR_RESOURCE_PARAMETERS_FAILED;
  return 0;
}

ULONG CPoolResource::AddUnitDependency(HRESOURCE unit) {
  // An offline pool takes the dependency straight away, with the unit left as it is. A pending,
  // failed or unknown pool is refused, since it is neither running nor at rest.
  LONG pool_state = StateOf(resource_);
  if (pool_state == ClusterResourceOnline) {
    // The unit comes up first, so that a running pool never comes to depend on a unit that is
    // down.
    if (ULONG status = WaitForResourceState(cluster_, unit, kUnitOnline)) return status;
  } else if (pool_state != ClusterResourceOffline) {
    return VYR_RESOURCE_DEPENDENCIES_FAILED;
  }
  return clus::AddClusterResourceDependency(resource_, unit) == ERROR_SUCCESS ? 0 : VYR_RESOURCE_DEPENDENCIES_FAILED;
}

ULONG CPoolResource::AddUnit(const WCHAR* name, const storageinfo& info, bool local) {
  if (!group_ || !name) return ERROR_INVALID_PARAMETER;
  HRESOURCE unit = clus::CreateClusterResource(group_, name, kUnitResourceType, 0);
  if (!unit) return VYR_RESOURCE_CREATE_FAILED;
  // The properties must be in place before AddUnitDependency, which may bring the unit online at
  // once.
  ULONG status = SetUnitProperties(unit, local ? 1 : 0, info.gsiUnitNumber, info.gsiUnitId);
  if (status == 0 && local) {
    // Only the node that sees a local unit may own its resource; failures here change nothing else.
    WCHAR owner[256] = {};
    DWORD room = 256;
    clus::GetClusterResourceState(unit, owner, &room, nullptr, nullptr);
    owner[255] = 0;
    bool opened = false;
    // With possible owners N1, N2 and N3 and the unit on N2, N1 and N3 are removed, so the cluster
    // cannot move the unit to a node without its disk.
    for (const std::u16string& n : ResourceEnumNames(unit, CLUSTER_RESOURCE_ENUM_NODES, &opened)) {
      if (zhk::EqualNoCase(n, owner)) continue;
      if (HNODE other = clus::OpenClusterNode(cluster_, n.c_str())) {
        clus::RemoveClusterResourceNode(unit, other);
        clus::CloseClusterNode(other);
      }
    }
  }
  if (status == 0) status = AddUnitDependency(unit);
  // The unit may already be online here, when it was started for an online pool and the dependency
  // then failed, so it is stopped before the delete.
  if (status != 0) {
    TakeOffline(cluster_, unit);
    clus::DeleteClusterResource(unit);
  }
  clus::CloseClusterResource(unit);
  return status;
}

ULONG CPoolResource::AddSharedUnit(const WCHAR* name, const storageinfo& unit) { return AddUnit(name, unit, false); }

ULONG CPoolResource::AddLocalUnit(const WCHAR* name, const storageinfo& unit) { return AddUnit(name, unit, true); }

ULONG CPoolResource::AddConnectedUnit(const WCHAR* name) {
  if (!group_ || !name) return ERROR_INVALID_PARAMETER;
  HRESOURCE unit = clus::CreateClusterResource(group_, name, kConnectedUnitResourceType, 0);
  if (!unit) return VYR_RESOURCE_CREATE_FAILED;
  clus::AddClusterResourceDependency(resource_, unit);
  clus::CloseClusterResource(unit);
  return 0;
}

ULONG CPoolResource::RemoveUnit(const WCHAR* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  HRESOURCE unit = clus::OpenClusterResource(cluster_, name);
  if (!unit) return VYR_RESOURCE_OPEN_FAILED;
  ULONG status = 0;
  // The dependency goes first: stopping a unit the pool still depends on would take the pool
  // offline with it. When it cannot be removed, the unit is left untouched.
  if (clus::RemoveClusterResourceDependency(resource_, unit) != ERROR_SUCCESS) {
    status = VYR_RESOURCE_DEPENDENCIES_FAILED;
  } else {
    // Deleted once it is seen offline: deleting one still online would fail and leave it behind.
    TakeOffline(cluster_, unit);
    if (clus::DeleteClusterResource(unit) != ERROR_SUCCESS) status = VYR_RESOURCE_DELETE_FAILED;
  }
  clus::CloseClusterResource(unit);
  return status;
}

ULONG CPoolResource::Delete() {
  if (!resource_) {
    if (group_ && GroupContents(group_) == Contents::kEmpty) DeleteGroup();
    return 0;
  }
  // Asks for everything in the group to stop but does not wait; TakeOffline below waits for each
  // resource just before its delete.
  clus::OfflineClusterGroup(group_);
  bool opened = false;
  // A list that cannot be read ends the work before any resource is deleted.
  std::vector<std::u16string> units = ResourceEnumNames(resource_, CLUSTER_RESOURCE_ENUM_DEPENDS, &opened);
  if (!opened) return VYR_RESOURCE_OPEN_FAILED;
  for (const std::u16string& n : units) {
    HRESOURCE unit = clus::OpenClusterResource(cluster_, n.c_str());
    // A unit that cannot be opened is passed over, so one such entry does not stop the removal of
    // the others.
    if (!unit) continue;
    clus::RemoveClusterResourceDependency(resource_, unit);
    TakeOffline(cluster_, unit);
    clus::DeleteClusterResource(unit);
    clus::CloseClusterResource(unit);
  }
  std::vector<std::u16string> dependents = ResourceEnumNames(resource_, CLUSTER_RESOURCE_ENUM_PROVIDES, &opened);
  if (!opened) return VYR_RESOURCE_OPEN_FAILED;
  for (const std::u16string& n : dependents) {
    HRESOURCE other = clus::OpenClusterResource(cluster_, n.c_str());
    if (!other) continue;
    // The arguments are the other way round from the unit loop: here the other resource is the one
    // that depends on the pool.
    clus::RemoveClusterResourceDependency(other, resource_);
    clus::CloseClusterResource(other);
  }
  TakeOffline(cluster_, resource_);
  // The handle is kept on failure, so Delete can be called again; units already removed are then
  // simply no longer listed.
  if (DWORD e = clus::DeleteClusterResource(resource_)) return e;
  clus::CloseClusterResource(resource_);
  resource_ = nullptr;
  // Contents that cannot be read lead to neither branch: the group is not deleted and not started.
  Contents contents = GroupContents(group_);
  if (contents == Contents::kEmpty)
    DeleteGroup();
  else if (contents == Contents::kSome)
    clus::OnlineClusterGroup(group_, nullptr);  // what is left in it (served disks) runs again
  return 0;
}

ULONG CPoolResource::Online() { return WaitForResourceState(cluster_, resource_, kPoolOnline); }
ULONG CPoolResource::Offline() { return WaitForResourceState(cluster_, resource_, kPoolOffline); }

// ---- served network disks -------------------------------------------------------------------------------

ULONG CKeloServed::Initialize(const WCHAR* drive_string, ULONG, const WCHAR* service, const WCHAR* pool_group,
                              const WCHAR* node, bool open) {
  if (!service) return ERROR_INVALID_PARAMETER;
  if (open) {
    resource_ = clus::OpenClusterResource(cluster_, service);
    if (!resource_) return VYR_RESOURCE_OPEN_FAILED;
    return OpenGroupOf(service);
  }
  if (!drive_string || !drive_string[0]) return ERROR_INVALID_PARAMETER;
  const bool in_pool = pool_group && pool_group[0];
  // Leaves the group alone, because in the pool case it belongs to the pool. The new resource was
  // never started, so it is deleted without a wait.
  auto drop_resource = [&] {
    clus::DeleteClusterResource(resource_);
    clus::CloseClusterResource(resource_);
    resource_ = nullptr;
  };
  if (in_pool) {
    group_ = clus::OpenClusterGroup(cluster_, pool_group);
    if (!group_) return VYR_GROUP_OPEN_FAILED;
    resource_ = clus::CreateClusterResource(group_, service, kServedDiskResourceType, 0);
    if (!resource_) return VYR_RESOURCE_CREATE_FAILED;
    // The final true sends this as a common property, one the cluster itself defines, not as a
    // private one of the resource type.
    if (!SetDwordProperty(resource_, u"RestartAction", 1, true)) {
      drop_resource();
      return VYR_RESOURCE_PARAMETERS_FAILED;
    }
    // One name opens both the pool's group and its resource, as CPoolResource creates them.
    HRESOURCE pool = clus::OpenClusterResource(cluster_, pool_group);
    if (!pool) {
      drop_resource();
      return VYR_RESOURCE_OPEN_FAILED;
    }
    DWORD e = clus::AddClusterResourceDependency(resource_, pool);
    clus::CloseClusterResource(pool);
    if (e != ERROR_SUCCESS) {
      drop_resource();
      return VYR_RESOURCE_DEPENDENCIES_FAILED;
    }
  } else {
    if (ULONG status = CreateGroupOn(service, node)) return status;
    resource_ = clus::CreateClusterResource(group_, service, kServedDiskResourceType, 0);
    if (!resource_) {
      DeleteGroup();
      return VYR_RESOURCE_CREATE_FAILED;
    }
  }
  // Only the first character is kept: "X:" is stored as "X".
  const WCHAR disk_id[2] = {drive_string[0], 0};
  if (!SetStringProperty(resource_, u"DiskID", disk_id)) {
    drop_resource();
    // Only a group made by this call is deleted; a pool's group just stays open until the
    // destructor closes it.
    if (!in_pool) DeleteGroup();
    return VYR_RESOURCE_PARAMETERS_FAILED;
  }
  return 0;
}

// Nothing here stops the disk, so it has to be offline already: the cluster refuses to delete an
// online resource, which comes back as VYR_RESOURCE_DELETE_FAILED. In a pool's group the pool
// resource remains, so the group is kept.
ULONG CKeloServed::Delete() {
  if (!resource_) return VYR_NOT_CONNECTED;
  bool opened = false;
  for (const std::u16string& n : ResourceEnumNames(resource_, CLUSTER_RESOURCE_ENUM_DEPENDS, &opened)) {
    if (HRESOURCE other = clus::OpenClusterResource(cluster_, n.c_str())) {
      clus::RemoveClusterResourceDependency(resource_, other);
      clus::CloseClusterResource(other);
    }
  }
  return DeleteResourceAndEmptyGroup();
}

// Starting may take up to 80 s with the default period, stopping up to 35 s.
ULONG CKeloServed::Online() { return WaitForResourceState(cluster_, resource_, kServedOnline); }
ULONG CKeloServed::Offline() { return WaitForResourceState(cluster_, resource_, kServedOffline); }

// ---- connected network disks ----------------------------------------------------------------------------

ULONG CKeloClient::Initialize(const WCHAR* server, const WCHAR* disk, const WCHAR* comment, const WCHAR* node,
                              bool open) {
  if (!server || !disk) return ERROR_INVALID_PARAMETER;
  // Server "srv" and disk "data" give "\\srv\data", the name of both the group and the resource,
  // so open mode finds them again from the same two arguments.
  const std::u16string name = u"\\\\" + std::u16string(server) + u"\\" + std::u16string(disk);
  if (open) {
    resource_ = clus::OpenClusterResource(cluster_, name.c_str());
    if (!resource_) return VYR_RESOURCE_OPEN_FAILED;
    return OpenGroupOf(name.c_str());
  }
  if (ULONG status = CreateGroupOn(name.c_str(), node)) return status;
  resource_ = clus::CreateClusterResource(group_, name.c_str(), kConnectedDiskResourceType, 0);
  if (!resource_) {
    DeleteGroup();
    return VYR_RESOURCE_CREATE_FAILED;
  }
  // A failure at any of the three undoes everything: the resource first, then the group this call
  // made for it.
  if (!SetStringProperty(resource_, u"Server name", server) || !SetStringProperty(resource_, u"Network disk name", disk) ||
      !SetStringProperty(resource_, u"Comment", comment)) {
    clus::DeleteClusterResource(resource_);
    clus::CloseClusterResource(resource_);
    resource_ = nullptr;
    DeleteGroup();
    return VYR_RESOURCE_PARAMETERS_FAILED;
  }
  return 0;
}

// As with a served disk, the resource must be offline beforehand; no dependencies are removed
// because Initialize creates none.
ULONG CKeloClient::Delete() {
  if (!resource_) return VYR_NOT_CONNECTED;
  return DeleteResourceAndEmptyGroup();
}

ULONG CKeloClient::Online() { return WaitForResourceState(cluster_, resource_, kClientOnline); }
ULONG CKeloClient::Offline() { return WaitForResourceState(cluster_, resource_, kClientOffline); }

}  // namespace vyrmgrc
