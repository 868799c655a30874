// The cluster database: the one store every node of a cluster shares, standing in for the quorum disk.
//
// It holds the cluster's name, its nodes with their leases, resource types, groups (owner, ownership
// epoch, a move in progress), resources (group, type, state, possible owners), dependencies inside a
// group, a numbered change log, and the cluster registry.
//
// Contract
//   - Every operation is one transaction: it checks its rules, changes the objects and appends its
//     change-log entries together, or changes nothing and answers the refusal's code
//     (api/cluster_codes.h). Two callers in any processes racing for one name: exactly one wins.
//   - Ownership of a group moves only by compare-and-set on (owner, epoch), so a group never has two
//     owners; every ownership change raises the epoch.
//   - A node is up while its lease has not run out (times are the machine's wall clock in
//     milliseconds); a node whose lease ran out is down, whatever it last wrote. A lease does not run
//     out because the database could not be written: while no node's renewal has been written for
//     kDatabaseStallMs, lease time stands, and the next renewal lengthens the leases that ran by the
//     time it stood.
//   - Reads run on a connection of their own and wait for no writer; renewals and releases of
//     leases run on another and wait at most kLeaseWriteWaitMs for the file's lock.
//   - The change log numbers its entries 1, 2, 3, ... in commit order across every node; readers
//     follow it with ReadChanges. Old entries are trimmed beyond kChangeLogKeep.
//   - Names (nodes, groups, resources, types) compare without case and keep their first spelling.
//
// The SQLite implementation (OpenSqliteDatabase) keeps all of it in one file in WAL mode, which
// serves the processes of one machine only. Across machines, OpenEtcdDatabase (etcd_database.h) keeps
// it in etcd v3 under the same contract.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/api/cluster_codes.h"
#include "registry/store.h"

namespace zhk::cluster {

constexpr int64_t kChangeLogKeep = 100000;
constexpr int64_t kLeaseWriteWaitMs = 500;
constexpr int64_t kDatabaseStallMs = 1000;
// How long a node's lease runs from each renewal (the cluster service renews it several times within).
constexpr int64_t kLeaseTtlMs = 3000;

struct NodeRecord {
  std::u16string name;
  LONG state = ClusterNodeDown;  // effective: down once the lease ran out
  int64_t lease_until_ms = 0;
};

// How a node judges another node's state from its record (the lease end in the writer's wall clock
// says little to a node whose clock differs); answers the node's state as the judging node sees it.
using NodeJudge = std::function<LONG(const NodeRecord&)>;

struct ResourceTypeRecord {
  std::u16string name;
  std::u16string dll;  // empty: resources of the type go online and offline at once
  DWORD looks_alive_ms = 5000;
  DWORD is_alive_ms = 60000;
};

struct GroupRecord {
  std::u16string name;
  std::u16string owner;    // node name, empty when no node owns it
  int64_t epoch = 0;
  std::u16string moving_to;  // empty unless a move runs
  LONG state = ClusterGroupOffline;
};

struct ResourceRecord {
  std::u16string name;
  std::u16string group;
  std::u16string type;
  LONG state = ClusterResourceOffline;
  // The name of its cluster-registry key below "Resources" (ResourceKeyPath(key)): the name it was
  // created with, kept through renames, so the key's handles held by its DLL stay good.
  std::u16string key;
  // Its group's owner (empty for none), read in the same transaction as `state`: a state read apart
  // from its owner can pair the old owner's state with the new owner while a group changes hands.
  std::u16string owner;
};

struct ChangeRecord {
  int64_t seq = 0;
  DWORD filter = 0;  // one CLUSTER_CHANGE_ bit
  std::u16string name;
};

class ClusterDatabase {
 public:
  virtual ~ClusterDatabase() = default;

  virtual DWORD ClusterName(std::u16string* name) = 0;

  // ---- nodes and leases ----
  virtual DWORD AddNode(std::u16string_view node) = 0;             // ERROR_CLUSTER_NODE_EXISTS
  // Refused with ERROR_CANT_EVICT_ACTIVE_NODE while the node's lease runs. Its groups lose their owner.
  virtual DWORD EvictNode(std::u16string_view node) = 0;
  // The node is up (or paused) until now + ttl; a node coming up logs CLUSTER_CHANGE_NODE_STATE.
  virtual DWORD RenewLease(std::u16string_view node, int64_t now_ms, int64_t ttl_ms, LONG state) = 0;
  // Ends the node's lease at once (a clean stop).
  virtual DWORD ReleaseLease(std::u16string_view node, int64_t now_ms) = 0;
  // Logs CLUSTER_CHANGE_NODE_STATE once for every node whose lease ran out since it was last seen up.
  virtual DWORD SweepLeases(int64_t now_ms) = 0;
  // How the moves and onlines this handle runs judge whether a node (a move's target, a candidate,
  // a group's owner) is up; unset: its lease end against now. Set before the handle is shared.
  virtual void SetNodeJudge(NodeJudge judge) = 0;
  virtual DWORD GetNode(std::u16string_view node, int64_t now_ms, NodeRecord* out) = 0;
  virtual DWORD ListNodes(int64_t now_ms, std::vector<NodeRecord>* out) = 0;

  // ---- resource types ----
  virtual DWORD CreateResourceType(const ResourceTypeRecord& type) = 0;  // ERROR_OBJECT_ALREADY_EXISTS
  virtual DWORD ListResourceTypes(std::vector<ResourceTypeRecord>* out) = 0;
  // ERROR_RESOURCE_TYPE_NOT_FOUND; ERROR_DIR_NOT_EMPTY while resources of the type exist.
  virtual DWORD DeleteResourceType(std::u16string_view type) = 0;

  // ---- groups ----
  virtual DWORD CreateGroup(std::u16string_view group, std::u16string_view owner) = 0;
  virtual DWORD GetGroup(std::u16string_view group, GroupRecord* out) = 0;  // ERROR_GROUP_NOT_FOUND
  virtual DWORD ListGroups(std::vector<GroupRecord>* out) = 0;
  // Only an empty group (ERROR_DIR_NOT_EMPTY); never "Cluster Group" (ERROR_CORE_RESOURCE).
  virtual DWORD DeleteGroup(std::u16string_view group) = 0;
  // Compare-and-set of the owner: when the group's owner and epoch are still the expected ones, the
  // new owner takes it with the next epoch (*epoch). ERROR_INVALID_STATE when they moved on. The
  // group's resources that were online or on their way (or failed, when another node takes it) come
  // online on the new owner; those on their way offline are offline. A move in progress is ended (its
  // target is down, say): what it took offline comes online on the new owner.
  virtual DWORD TakeGroup(std::u16string_view group, std::u16string_view expected_owner, int64_t expected_epoch,
                          std::u16string_view new_owner, int64_t* epoch) = 0;
  // First half of a move: checks the target (up, a possible owner of every resource), takes the
  // group's resources offline and marks the move with the next epoch (*epoch, *target).
  // An empty target picks the first other up node that can own every resource.
  virtual DWORD BeginMove(std::u16string_view group, std::u16string_view target, int64_t now_ms,
                          std::u16string* chosen, int64_t* epoch) = 0;
  // As BeginMove to the first other up node that can own every resource, for a group whose resource
  // failed too often on its owner: the failed resources come online on the new node as well.
  virtual DWORD FailoverGroup(std::u16string_view group, int64_t now_ms, std::u16string* chosen, int64_t* epoch) = 0;
  // Second half: when the move marked with epoch still stands, the target owns the group and the
  // resources that were online before come online again. ERROR_INVALID_STATE when it does not,
  // ERROR_IO_PENDING while a resource of the group is still on its way offline on the old owner.
  virtual DWORD FinishMove(std::u16string_view group, int64_t epoch) = 0;
  // Brings every resource of the group online on its owner (providers first).
  virtual DWORD OnlineGroup(std::u16string_view group, std::u16string_view owner_if_none, bool* pending) = 0;
  // *pending (when given) is set when a resource was left offline pending for the resource monitor.
  virtual DWORD OfflineGroup(std::u16string_view group, bool* pending = nullptr) = 0;

  // ---- resources ----
  virtual DWORD CreateResource(std::u16string_view group, std::u16string_view resource, std::u16string_view type) = 0;
  virtual DWORD GetResource(std::u16string_view resource, ResourceRecord* out) = 0;  // ERROR_RESOURCE_NOT_FOUND
  // Every resource (group empty) or those of one group.
  virtual DWORD ListResources(std::u16string_view group, std::vector<ResourceRecord>* out) = 0;
  // Only when offline or failed (ERROR_RESOURCE_ONLINE) and nothing depends on it.
  virtual DWORD DeleteResource(std::u16string_view resource) = 0;
  // Gives the resource a new name (a change of spelling only is one too); its key, group, state,
  // owners and dependencies stay. ERROR_INVALID_PARAMETER for a bad name, ERROR_OBJECT_ALREADY_EXISTS
  // when another resource has it, ERROR_INVALID_STATE while the resource is on its way online or
  // offline. Logs CLUSTER_CHANGE_RESOURCE_PROPERTY with the new name.
  virtual DWORD RenameResource(std::u16string_view resource, std::u16string_view new_name) = 0;
  // Online brings its providers up first, offline takes its dependents down first. *pending is set
  // when a resource of a type with a DLL was left pending for the resource monitor: online pending
  // until the monitor reports it online, offline pending (from online or online pending) until the
  // monitor reports it offline.
  virtual DWORD OnlineResource(std::u16string_view resource, std::u16string_view owner_if_none, bool* pending) = 0;
  virtual DWORD OfflineResource(std::u16string_view resource, bool* pending = nullptr) = 0;
  // What the resource monitor of `node` found: applied only while `node` owns the resource's group,
  // and only as a step the resource can take: online from online pending, offline from offline
  // pending, failed from online, online pending or offline pending, online pending (a restart) from online or failed
  // while the group is not moving (the move's new owner brings it online).
  // ERROR_INVALID_STATE otherwise (the report came too late and changes nothing).
  virtual DWORD ReportResourceState(std::u16string_view resource, std::u16string_view node, LONG state) = 0;
  virtual DWORD AddDependency(std::u16string_view resource, std::u16string_view provider) = 0;
  virtual DWORD RemoveDependency(std::u16string_view resource, std::u16string_view provider) = 0;
  // providers: what resource depends on; else what depends on it.
  virtual DWORD ListDependencies(std::u16string_view resource, bool providers, std::vector<std::u16string>* out) = 0;
  virtual DWORD AddPossibleOwner(std::u16string_view resource, std::u16string_view node) = 0;
  virtual DWORD RemovePossibleOwner(std::u16string_view resource, std::u16string_view node) = 0;
  virtual DWORD ListPossibleOwners(std::u16string_view resource, std::vector<std::u16string>* out) = 0;

  // ---- change log ----
  virtual DWORD LastChange(int64_t* seq) = 0;
  // Entries after `after`, oldest first, at most `limit`.
  virtual DWORD ReadChanges(int64_t after, size_t limit, std::vector<ChangeRecord>* out) = 0;
  // Appends one entry (a change the database does not make itself: a resource's property, say).
  virtual DWORD NoteChange(DWORD filter, std::u16string_view name) = 0;

  // ---- the cluster registry ----
  // A registry store whose key `root` is the cluster registry's root.
  virtual registry::Store& Registry() = 0;
  virtual registry::KeyId RegistryRoot() = 0;
};

// Makes a new cluster database file at `path` (refused when one exists) with the cluster's name, its
// first nodes and "Cluster Group".
DWORD CreateSqliteDatabase(const std::string& path, std::u16string_view cluster_name,
                           const std::vector<std::u16string>& nodes);
// Opens an existing cluster database.
std::unique_ptr<ClusterDatabase> OpenSqliteDatabase(const std::string& path, DWORD* error);

// The resource whose key (ResourceRecord::key) is `key`, compared without case; ERROR_RESOURCE_NOT_FOUND.
DWORD FindResourceByKey(ClusterDatabase& db, std::u16string_view key, ResourceRecord* out);

// Tests: makes the n-th statement step of a SQLite database from now fail as an I/O error, once.
void FailStepForTest(ClusterDatabase& db, int n);

// Milliseconds of the machine's wall clock, which leases are measured in.
int64_t WallClockMs();

}  // namespace zhk::cluster
