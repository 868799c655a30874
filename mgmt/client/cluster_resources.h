// The cluster objects the management object keeps in step with the storage objects it creates: a
// pool's group with its "ZHK Pool" resource and one "ZHK Storage Unit" resource per unit
// (CPoolResource), a served network disk's "ZHK Served Disk" resource (CKeloServed) and a connected
// network disk's "ZHK Connected Disk" resource with its group (CKeloClient).
//
// Each object holds a cluster handle of its own (OpenCluster on the cluster name it is built on), and
// its group and main resource once initialised; destroying it closes them and deletes nothing in the
// cluster. Only Delete, RemoveUnit and the roll-backs inside the operations delete cluster objects.
// Statuses are VyrStatus codes unless said otherwise.
//
// State wait (Online, Offline, and a unit started while its pool is online): the request is made and
// the cluster's resource-state notifications are followed until the resource's own notification shows
// a settled state (online, offline, failed, and unknown where the operation says so), or the count of
// quiet periods without any notification reaches the operation's limit; the whole wait never lasts
// longer than that limit times the quiet period, so notifications of other resources cannot hold the
// caller. The state is then read once more: the target state answers 0, anything else the
// operation's failure status. The notification port is closed on every path.
//
// The quiet period is 5000 ms. Tests may shorten it with the environment variable
// ZHK_TEST_CLUSTER_QUIET_MS (1 to 5000 ms; anything else leaves 5000).
#pragma once

#include <string>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "idl/records.h"

namespace vyrmgrc {

// The resource types this object creates, and those of the network-disk resource DLLs.
inline constexpr const char16_t* kPoolResourceType = u"ZHK Pool";
inline constexpr const char16_t* kUnitResourceType = u"ZHK Storage Unit";
inline constexpr const char16_t* kConnectedUnitResourceType = u"ZHK Connected Unit";
inline constexpr const char16_t* kServedDiskResourceType = u"ZHK Served Disk";
inline constexpr const char16_t* kConnectedDiskResourceType = u"ZHK Connected Disk";

// How one operation waits for a resource's state.
struct StateWaitRule {
  bool online;         // the request: online or offline
  LONG target;         // the state that counts as done
  ULONG limit;         // quiet periods
  bool unknown_ends;   // whether a notification that reads "unknown" ends the wait
  ULONG failure;       // the status of every failure
  bool check_first = true;  // whether a resource already in the target (or unknown) state ends it at once
};

// The quiet period in milliseconds (5000, or the tests' shorter setting).
ULONG QuietPeriodMs();

// Requests the rule's state of `resource` of `cluster` and waits for it; 0 or rule.failure.
ULONG WaitForResourceState(HCLUSTER cluster, HRESOURCE resource, const StateWaitRule& rule);

// The objects' common part: the cluster handle, the group and the main resource.
class CClusterObject {
 public:
  CClusterObject(const CClusterObject&) = delete;
  CClusterObject& operator=(const CClusterObject&) = delete;
  virtual ~CClusterObject();  // closes Resource, Group and Cluster

  HCLUSTER Cluster() const { return cluster_; }
  HGROUP Group() const { return group_; }
  HRESOURCE Resource() const { return resource_; }

 protected:
  explicit CClusterObject(const WCHAR* cluster_name);
  // A new group named `name`, moved to `node` when one is given and not yet its owner; the move is
  // waited for (bounded), since resources cannot be made in a group that is moving. On failure the
  // group is deleted and Group stays null: 0x2100004C, 0x21000042 (node unknown), 0x2100004F.
  ULONG CreateGroupOn(const WCHAR* name, const WCHAR* node);
  // Deletes the object's group and forgets it.
  void DeleteGroup();
  // Deletes Resource (0x21000045), then the group when nothing is left in it.
  ULONG DeleteResourceAndEmptyGroup();
  // Opens the group named `name`, or else the group that holds Resource; 0x2100004B when neither.
  ULONG OpenGroupOf(const WCHAR* name);
  // Sets one private property (or a common one) of `resource` by a list of that one property.
  static bool SetDwordProperty(HRESOURCE resource, const char16_t* name, DWORD value, bool common = false);
  static bool SetStringProperty(HRESOURCE resource, const char16_t* name, const WCHAR* value);

  HCLUSTER cluster_ = nullptr;
  HGROUP group_ = nullptr;
  HRESOURCE resource_ = nullptr;
};

class CPoolResource : public CClusterObject {
 public:
  explicit CPoolResource(const WCHAR* cluster_name) : CClusterObject(cluster_name) {}

  // Open mode: the pool's resource (0x21000043) and group (0x2100004B). Create mode: a new group named
  // after the pool (moved to node when given) and its "ZHK Pool" resource (0x21000044); a failure
  // deletes the new group.
  ULONG Initialize(const WCHAR* pool, const WCHAR* node, bool open);
  // A pool the cluster has no resource of (a creation cut off after the pool was made and before its
  // resource): the group named after the pool when there is one, and no resource. 0 only when the
  // cluster answered that it has no such resource; 0x21000043 when it has one or cannot tell.
  ULONG InitializeWithoutResource(const WCHAR* pool);
  // DiskNumber, LocalDisk and Identifier of a unit's resource; 0x21000046.
  ULONG SetUnitProperties(HRESOURCE unit, DWORD local_disk, DWORD disk_number, const GUID& id);
  // Makes the pool resource depend on `unit`: an online pool's unit is brought online first, any
  // other pool must be offline; 0x21000047.
  ULONG AddUnitDependency(HRESOURCE unit);
  // A "ZHK Storage Unit" resource named `name` in the pool's group, with its properties and the pool's
  // dependency on it; a local unit's only possible owner is the node that owns it. 87 without group
  // or name; a failure after the resource was made deletes it again.
  ULONG AddSharedUnit(const WCHAR* name, const storageinfo& unit);
  ULONG AddLocalUnit(const WCHAR* name, const storageinfo& unit);
  // A "ZHK Connected Unit" resource named `name` the pool resource depends on.
  ULONG AddConnectedUnit(const WCHAR* name);
  // Removes the pool's dependency on the unit resource `name`, takes it offline (waiting for it) and
  // deletes it: 87, 0x21000043, 0x21000047, 0x21000045.
  ULONG RemoveUnit(const WCHAR* name);
  // Deletes the pool's resources: its unit resources, its own resource (resources that depend on it
  // stay, without that dependency) and the group when nothing else is left in it, else the group comes
  // online again. Each resource is deleted once a state wait has seen it offline.
  // 0x21000043 when its dependencies cannot be listed; the cluster's code when the pool resource cannot
  // be deleted. Without a resource (InitializeWithoutResource), only the group goes, when it is empty.
  ULONG Delete();
  ULONG Online();
  ULONG Offline();

 private:
  ULONG AddUnit(const WCHAR* name, const storageinfo& unit, bool local);
};

class CKeloServed : public CClusterObject {
 public:
  explicit CKeloServed(const WCHAR* cluster_name) : CClusterObject(cluster_name) {}

  // Open mode: the resource named `service` and its group. Create mode: a "ZHK Served Disk" resource
  // named `service` with DiskID (the drive string's first character), in the pool group when one is
  // given (with RestartAction 1 and a dependency on the pool resource), else in a new group named
  // after the service, moved to node when given. The disk number is not used.
  ULONG Initialize(const WCHAR* drive_string, ULONG disk_number, const WCHAR* service, const WCHAR* pool_group,
                   const WCHAR* node, bool open);
  // Removes the resource's dependencies, deletes it and then its group when that is left empty.
  ULONG Delete();
  ULONG Online();
  ULONG Offline();
};

class CKeloClient : public CClusterObject {
 public:
  explicit CKeloClient(const WCHAR* cluster_name) : CClusterObject(cluster_name) {}

  // The resource and group "\\server\disk". Create mode: a new group (moved to node when given) with a
  // "ZHK Connected Disk" resource whose "Server name", "Network disk name" and "Comment" are set.
  ULONG Initialize(const WCHAR* server, const WCHAR* disk, const WCHAR* comment, const WCHAR* node, bool open);
  ULONG Delete();
  ULONG Online();
  ULONG Offline();
};

}  // namespace vyrmgrc
