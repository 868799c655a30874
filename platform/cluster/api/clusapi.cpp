// libclusapi: handles of the cluster API over ClusSvcRpc calls to one node's cluster service.
//
// Every handle is the address of an object of this library, registered in a table of live handles
// with its kind; a handle that is not in the table, or is of another kind, answers
// ERROR_INVALID_HANDLE. Objects are shared: a call in progress keeps its object, and a group or
// resource keeps its cluster's binding, after the handle was closed.
#include "cluster/api/clusapi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/idl/clussvc_rpc.h"
#include "rpc/client.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/message.h"

namespace zhk::cluster {
namespace {

// A handle's kind says which object type lies behind it: kCluster is a ClusterObj, kNode, kGroup
// and kResource are NamedObj, the three enumeration kinds are EnumObj, kChange is a ChangeObj and
// kKey a KeyObj. Find casts on the strength of this pairing alone, so a new kind needs one fixed
// type too.
enum class Kind { kCluster, kNode, kGroup, kResource, kClusEnum, kGroupEnum, kResEnum, kChange, kKey };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};

// One binding to the cluster service of a node.
struct Connection {
  // Null until Bind succeeds, so a Connection dropped after a failed bind frees nothing. The
  // binding is freed when the last object that shares the Connection goes, which can be well after
  // CloseCluster.
  RPC_BINDING_HANDLE binding = nullptr;
  ~Connection() {
    if (binding) RpcBindingFree(&binding);
  }
};

// The two names are what the service answered when the cluster was opened; they are not asked for
// again, so GetClusterInformation reports the cluster name as it was then.
struct ClusterObj : Object {
  ClusterObj() : Object(Kind::kCluster) {}
  std::u16string target;  // the name it was opened with
  std::shared_ptr<Connection> conn;
  std::u16string cluster_name, node_name;
};
// A node, group or resource. The service gives no handle of its own for it: each later call sends
// the name again over the cluster's binding, so an object that has since gone shows up as an error
// of that call and not when the handle is looked up.
struct NamedObj : Object {
  NamedObj(Kind k, std::shared_ptr<ClusterObj> c, std::u16string n) : Object(k), cluster(std::move(c)), name(std::move(n)) {}
  std::shared_ptr<ClusterObj> cluster;
  std::u16string name;
};
// A snapshot taken when the enumeration is opened. The entries do not change afterwards, so
// indexes stay valid and may be read in any order and more than once, whatever happens in the
// cluster meanwhile.
struct EnumObj : Object {
  explicit EnumObj(Kind k) : Object(k) {}
  std::vector<ClusEnumEntry> entries;
};
struct ChangeObj : Object {
  ChangeObj() : Object(Kind::kChange) {}
  std::shared_ptr<Connection> conn;  // a binding of its own: a wait must not hold the cluster's
  // The service's number for the port. 0 until the service has made one, and it is this 0 that the
  // first ClusCreateNotifyPort call sends.
  ULONGLONG port = 0;
};
// An open key is only a path and a cluster: nothing is held open at the service. Each registry
// call sends the full path, and a subkey's handle does not depend on the handle it was opened
// from.
struct KeyObj : Object {
  KeyObj() : Object(Kind::kKey) {}
  std::shared_ptr<ClusterObj> cluster;
  std::u16string path;  // below the cluster registry's root
};

// Guards the table of live handles and the change of a resource's name. It is not recursive and
// must not be held over a call to the service, since each lookup of a handle in the process would
// wait for the answer.
std::mutex g_mu;
std::map<void*, std::shared_ptr<Object>>& Live() {
  // Allocated once and never destroyed, so that a handle closed from another static object's
  // destructor at exit still finds a table.
  static auto* live = new std::map<void*, std::shared_ptr<Object>>();
  return *live;
}

// Makes an object visible to callers as a handle. It comes last in each open or create function,
// after the service has agreed, so that a failure before it only drops the object and leaves no
// entry behind.
template <class H>
H Register(std::shared_ptr<Object> o) {
  std::lock_guard lock(g_mu);
  // The address is taken before the pointer is moved into the table; afterwards `o` is empty.
  void* h = o.get();
  Live()[h] = std::move(o);
  return static_cast<H>(h);
}
// The reference it answers keeps the object alive for the whole of the caller's work, even if
// another thread closes the handle at once. T must be the type that goes with `kind`.
template <class T>
std::shared_ptr<T> Find(const void* h, Kind kind) {
  std::lock_guard lock(g_mu);
  auto it = Live().find(const_cast<void*>(h));
  // The kind is compared before the cast below: without this a group handle passed as a key would
  // be read as a KeyObj.
  if (it == Live().end() || it->second->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}
// Answers true to one caller only: when two threads close the same handle, the second finds no
// entry and reports an invalid handle.
bool Remove(const void* h, Kind kind) {
  std::lock_guard lock(g_mu);
  auto it = Live().find(const_cast<void*>(h));
  if (it == Live().end() || it->second->kind != kind) return false;
  // This may drop the last reference, and then the object's destructor runs with g_mu held. Such a
  // destructor must therefore not look up or close handles, or it would wait for itself.
  Live().erase(it);
  return true;
}

// Runs one stub under the exception guard.
template <class F>
DWORD Call(F&& f) {
  // Each stub call of this library passes through here, so that callers deal with one DWORD,
  // whether the call itself failed or the service answered an error.
  return RpcExceptionGuard(std::forward<F>(f));
}

// Makes a new binding to the cluster service's named pipe endpoint on `node`. On failure *out is
// left as it was and the error is answered; the half-made Connection is freed on return.
DWORD Bind(const std::u16string& node, std::shared_ptr<Connection>* out) {
  RPC_WSTR text = nullptr;
  if (RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncacn_np", node.c_str(), kClusSvcEndpoint, nullptr, &text))
    return DWORD(s);
  auto conn = std::make_shared<Connection>();
  RPC_STATUS s = RpcBindingFromStringBindingW(text, &conn->binding);
  // The composed text is needed only for the conversion, so it is freed before the status is
  // looked at and goes in both outcomes.
  RpcStringFreeW(&text);
  if (s) return DWORD(s);
  *out = conn;
  return 0;
}

// The library's message texts, for the cluster's own codes that have no system text: registered as
// the message table of "clusapi.dll" when the library loads (FormatMessage with
// FORMAT_MESSAGE_FROM_HMODULE and FindMessageModule(u"clusapi.dll")).
struct RegisterMessages {
  RegisterMessages() {
    zhk::win32::RegisterMessageTable(
        u"clusapi.dll",
        {
            {ERROR_DEPENDENT_RESOURCE_EXISTS, u"Other resources depend on this cluster resource.\r\n"},
            {ERROR_DEPENDENCY_NOT_FOUND, u"The cluster resource does not depend on the resource named.\r\n"},
            {ERROR_DEPENDENCY_ALREADY_EXISTS, u"The cluster resource already depends on the resource named.\r\n"},
            {ERROR_RESOURCE_NOT_ONLINE, u"The cluster resource is not online.\r\n"},
            {ERROR_HOST_NODE_NOT_AVAILABLE, u"No cluster node is available to take the group.\r\n"},
            {ERROR_CANT_EVICT_ACTIVE_NODE, u"A cluster node that is up cannot be evicted.\r\n"},
            {ERROR_OBJECT_ALREADY_EXISTS, u"A cluster object of that name exists already.\r\n"},
            {ERROR_OBJECT_IN_LIST, u"The cluster object is in the list already.\r\n"},
            {ERROR_GROUP_NOT_FOUND, u"The cluster group could not be found.\r\n"},
            {ERROR_INVALID_STATE, u"The cluster group or resource is not in a state that allows this operation.\r\n"},
            {ERROR_CORE_RESOURCE, u"The cluster's own group cannot be changed in this way.\r\n"},
            {ERROR_CLUSTER_NODE_EXISTS, u"The node is a member of the cluster already.\r\n"},
            {ERROR_CLUSTER_NODE_NOT_FOUND, u"The cluster node could not be found.\r\n"},
            {ERROR_CLUSTER_NETWORK_NOT_FOUND, u"The cluster network could not be found.\r\n"},
            {ERROR_CLUSTER_NETINTERFACE_NOT_FOUND, u"The cluster network interface could not be found.\r\n"},
            {ERROR_CLUSTER_NODE_DOWN, u"The cluster node is down.\r\n"},
            {ERROR_DEPENDENCY_NOT_ALLOWED, u"A cluster resource can depend only on resources of its own group.\r\n"},
            {ERROR_NODE_CANT_HOST_RESOURCE, u"The cluster node is not a possible owner of every resource of the group.\r\n"},
            {ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND, u"The cluster resource type could not be found.\r\n"},
        });
  }
} g_register_messages;

// Null and "" count as the same missing name. Most callers refuse it, Join takes it as the key
// itself, and OpenCluster passes it on as an empty node name.
bool IsNullName(const WCHAR* s) { return !s || !*s; }

// Copies `text` into the caller's room (characters with the terminator): 234 and the length needed
// when short; *cch becomes the length copied.
DWORD CopyOut(std::u16string_view text, WCHAR* out, DWORD* cch) {
  // The count is required even when the text is not wanted, since it carries the length back. The
  // room is read before *cch is overwritten with the length.
  if (!cch) return ERROR_INVALID_PARAMETER;
  DWORD room = *cch;
  *cch = DWORD(text.size());
  // The length answered leaves the terminator out, so a caller that retries must add one. "Group"
  // needs room for 6: with 6 it is copied and *cch becomes 5; with 5 the answer is 234, also with
  // *cch 5. A null buffer with a room of 0 only asks for the length and succeeds; a null buffer
  // with any other room gets 234.
  if (!out || room < text.size() + 1) return out || room ? ERROR_MORE_DATA : ERROR_SUCCESS;
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  out[text.size()] = 0;
  return ERROR_SUCCESS;
}

// Reads a fixed array of a record, stopping at the terminator or at `room`, whichever comes first.
// An array filled to its last character without a terminator therefore gives its whole contents
// and is not read past its end.
std::u16string NameOf(const WCHAR* fixed, size_t room = kMaxObjectName + 1) {
  size_t n = 0;
  while (n < room && fixed[n]) ++n;
  return std::u16string(fixed, n);
}

// Lists entries of kind/types/scope, growing the room until it fits.
DWORD ListEntries(ClusterObj& c, LONG kind, LONG types, const std::u16string& scope, std::vector<ClusEnumEntry>* out) {
  // Most of the cost is the round trip, so the first guess is 16 entries. If the service then says
  // 234 and a count of 40, the second call is made with room for exactly 40.
  LONG room = 16;
  // The cluster can gain objects between two calls, so the count just answered may be too small
  // again. Eight tries bound the loop; after them the caller gets 234.
  for (int tries = 0; tries < 8; ++tries) {
    // The room is filled with blank entries before each call. After an error *out still holds such
    // entries, so callers must not use it unless the answer is 0.
    out->assign(size_t(room), ClusEnumEntry{});
    LONG count = 0;
    DWORD e = Call([&] { return stub::ClusEnum(c.conn->binding, kind, types, scope.c_str(), out->data(), room, &count); });
    // A retry is made only if the count really exceeds the room, as the same room would fail the
    // same way, and stays within kMaxEnumEntries, so that a wrong count from the other side cannot
    // ask for an enormous allocation. Otherwise the 234 is answered as it is.
    if (e == ERROR_MORE_DATA && count > room && uint32_t(count) <= kMaxEnumEntries) {
      room = count;
      continue;
    }
    if (e) return e;
    // Cuts off the blank entries that the service did not fill.
    out->resize(size_t(count));
    return 0;
  }
  return ERROR_MORE_DATA;
}

// The whole list is fetched here; the functions that read or close the enumeration do not call the
// service. `what` selects the list and `scope` the group or resource it belongs to, empty for the
// cluster. A failure answers null with the code as the last error.
template <class H>
H OpenEnum(const std::shared_ptr<ClusterObj>& c, Kind kind, LONG what, DWORD types, const std::u16string& scope) {
  auto e = std::make_shared<EnumObj>(kind);
  if (DWORD err = ListEntries(*c, what, LONG(types), scope, &e->entries)) {
    SetLastError(err);
    return nullptr;
  }
  return Register<H>(e);
}

DWORD EnumAt(const void* h, Kind kind, DWORD index, DWORD* type, WCHAR* name, DWORD* cch) {
  auto e = Find<EnumObj>(h, kind);
  if (!e) return ERROR_INVALID_HANDLE;
  if (!cch) return ERROR_INVALID_PARAMETER;
  // The end of the list is told by this code, so callers count up from 0 until they meet it. An
  // empty list gives it at index 0.
  if (index >= e->entries.size()) return ERROR_NO_MORE_ITEMS;
  const ClusEnumEntry& entry = e->entries[index];
  // Set before the name is copied, so the type is known even when the name's room is too short and
  // the same index must be asked for again.
  if (type) *type = entry.type;
  return CopyOut(NameOf(entry.name), name, cch);
}

// Does not check that the key exists: callers have opened or created the path at the service
// first. The root, with an empty path, is the exception.
HKEY NewKey(std::shared_ptr<ClusterObj> c, std::u16string path) {
  auto k = std::make_shared<KeyObj>();
  k->cluster = std::move(c);
  k->path = std::move(path);
  return Register<HKEY>(k);
}

// Join("Resources", "Disk") is "Resources\Disk". An empty `a`, the registry's root, adds no
// separator, so Join("", "Quorum") is "Quorum"; a missing `b` gives `a`, which makes a second
// handle of the same key.
std::u16string Join(const std::u16string& a, const WCHAR* b) {
  if (IsNullName(b)) return a;
  return a.empty() ? std::u16string(b) : a + u"\\" + b;
}

}  // namespace
}  // namespace zhk::cluster

using namespace zhk::cluster;
using zhk::cluster::Kind;

// ---- cluster ----

HCLUSTER OpenCluster(const WCHAR* cluster_name) {
  // The object is built in full before it gets a handle. Each early return drops it, and its
  // binding with it.
  auto c = std::make_shared<ClusterObj>();
  c->target = IsNullName(cluster_name) ? u"" : cluster_name;
  if (DWORD e = Bind(c->target, &c->conn)) {
    SetLastError(e);
    return nullptr;
  }
  ClusNameRecord cluster{}, node{};
  // The first call over the new binding. It fetches the names kept in the object and also shows
  // that a cluster service answers there, so that a handle is not given out for a node that cannot
  // be reached.
  if (DWORD e = Call([&] { return stub::ClusGetClusterName(c->conn->binding, &cluster, &node); })) {
    SetLastError(e);
    return nullptr;
  }
  c->cluster_name = NameOf(cluster.name);
  c->node_name = NameOf(node.name);
  return Register<HCLUSTER>(c);
}

// Only the handle goes. Groups, resources, nodes and keys opened through it hold the ClusterObj
// themselves and go on working.
BOOL CloseCluster(HCLUSTER cluster) {
  return Remove(cluster, Kind::kCluster) ? TRUE : zhk::win32::Fail(ERROR_INVALID_HANDLE);
}

// `info` is optional, `cch_name` is not. The version record is filled before the name is copied,
// so it is valid even when the answer is 234 for a short name buffer.
DWORD GetClusterInformation(HCLUSTER cluster, WCHAR* name, DWORD* cch_name, LPCLUSTERVERSIONINFO info) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return ERROR_INVALID_HANDLE;
  if (info) {
    // The caller states the size of its record. A smaller one is refused before anything is
    // written, as the fields below would lie past its end.
    if (info->dwVersionInfoSize < sizeof(CLUSTERVERSIONINFO)) return ERROR_INVALID_PARAMETER;
    info->MajorVersion = 1;
    info->MinorVersion = 0;
    info->BuildNumber = 1;
    // Both texts are cleared first: the vendor text is copied without a terminator and relies on
    // the zeros behind it.
    std::memset(info->szVendorId, 0, sizeof info->szVendorId);
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    std::u16string vendor = u"ZHK cluster stand-in";
    std::memcpy(info->szVendorId, vendor.data(), vendor.size() * sizeof(WCHAR));
  }
  return CopyOut(c->cluster_name, name, cch_name);
}

// The access asked for is not used. The root's path is empty and nothing is sent to the service
// here.
HKEY GetClusterKey(HCLUSTER cluster, REGSAM) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return NewKey(c, u"");
}

// Finds the quorum resource through the cluster registry: the "Quorum" key's value "Resource"
// names the resource's key, and that key leads to the present name. The device name is answered as
// empty and the log size as 0.
DWORD GetClusterQuorumResource(HCLUSTER cluster, WCHAR* resource_name, DWORD* cch_resource_name, WCHAR* device_name,
                               DWORD* cch_device_name, DWORD* max_quorum_log_size) {
  HKEY root = GetClusterKey(cluster, KEY_READ);
  if (!root) return GetLastError();
  HKEY quorum = nullptr;
  LONG e = ClusterRegOpenKey(root, u"Quorum", KEY_READ, &quorum);
  ClusterRegCloseKey(root);
  if (e) return DWORD(e);
  WCHAR key[kMaxObjectName * 3 + 1] = {};
  // One character less than the array is offered, so the last one stays zero and the text ends
  // even if the stored value has no terminator. The same is done for `value` below.
  DWORD type = 0, size = sizeof key - sizeof(WCHAR);
  e = ClusterRegQueryValue(quorum, u"Resource", &type, reinterpret_cast<BYTE*>(key), &size);
  ClusterRegCloseKey(quorum);
  // A value that is too long for any resource key, or that is not a string, is a damaged setting
  // and not a short buffer of the caller: 234 here would make the caller retry with more room to
  // no avail.
  if (e == ERROR_MORE_DATA || (!e && type != REG_SZ)) return ERROR_INVALID_DATA;
  if (e) return DWORD(e);
  std::u16string name;
  // Gives the name that the key path stands for, which is the answer if the key below cannot be
  // opened or has no usable "Name".
  if (!ResourceOfKeyPath(u"Resources\\" + std::u16string(key), &name)) return ERROR_FILE_NOT_FOUND;
  // The resource's present name is its key's "Name" (the key keeps the name it was created with).
  HKEY resource = nullptr;
  if (HKEY root = GetClusterKey(cluster, KEY_READ)) {
    if (ClusterRegOpenKey(root, (u"Resources\\" + std::u16string(key)).c_str(), KEY_READ, &resource) == 0) {
      WCHAR value[kMaxObjectName + 1] = {};
      DWORD value_type = 0, value_size = sizeof value - sizeof(WCHAR);
      // A missing, overlong, empty or non-string "Name" is passed over without an error, and the
      // name taken from the key path stays.
      if (ClusterRegQueryValue(resource, u"Name", &value_type, reinterpret_cast<BYTE*>(value), &value_size) == 0 &&
          value_type == REG_SZ && value[0])
        name = value;
      ClusterRegCloseKey(resource);
    }
    ClusterRegCloseKey(root);
  }
  if (max_quorum_log_size) *max_quorum_log_size = 0;
  // Both copies are made before either result is looked at, so one call tells both lengths. The
  // resource name's error is answered first if both fail.
  DWORD result = CopyOut(name, resource_name, cch_resource_name);
  DWORD device = cch_device_name ? CopyOut(u"", device_name, cch_device_name) : DWORD(ERROR_SUCCESS);
  return result ? result : device;
}

// ---- nodes ----

HNODE OpenClusterNode(HCLUSTER cluster, const WCHAR* node_name) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  // The comma form used from here on sets the last error and then gives the value to return, in
  // one statement.
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(node_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  // Asks the service whether the node exists; the answer is only a status. The handle then keeps
  // the name as the caller wrote it.
  if (DWORD e = Call([&] { return stub::ClusOpenObject(c->conn->binding, kObjectNode, node_name); }))
    return SetLastError(e), nullptr;
  return Register<HNODE>(std::make_shared<NamedObj>(Kind::kNode, c, node_name));
}

CLUSTER_NODE_STATE GetClusterNodeState(HNODE node) {
  auto n = Find<NamedObj>(node, Kind::kNode);
  // ClusterNodeStateUnknown serves both as a state and as the sign of failure; on failure the last
  // error says why.
  if (!n) return SetLastError(ERROR_INVALID_HANDLE), ClusterNodeStateUnknown;
  LONG state = ClusterNodeStateUnknown;
  if (DWORD e = Call([&] { return stub::ClusGetNodeState(n->cluster->conn->binding, n->name.c_str(), &state); }))
    return SetLastError(e), ClusterNodeStateUnknown;
  return state;
}

BOOL CloseClusterNode(HNODE node) {
  return Remove(node, Kind::kNode) ? TRUE : zhk::win32::Fail(ERROR_INVALID_HANDLE);
}

// ---- enumerations of the cluster ----

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  // `type` is passed to the service as the mask of object types to list. The scope is empty, since
  // the list covers the cluster.
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  return OpenEnum<HCLUSENUM>(c, Kind::kClusEnum, kEnumCluster, type, u"");
}
DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  return EnumAt(e, Kind::kClusEnum, index, type, name, cch_name);
}
DWORD ClusterCloseEnum(HCLUSENUM e) { return Remove(e, Kind::kClusEnum) ? 0 : ERROR_INVALID_HANDLE; }

// ---- groups ----

HGROUP CreateClusterGroup(HCLUSTER cluster, const WCHAR* group_name) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(group_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  // A created group needs no second call to be opened: its name is all that the handle holds.
  if (DWORD e = Call([&] { return stub::ClusCreateGroup(c->conn->binding, group_name); }))
    return SetLastError(e), nullptr;
  return Register<HGROUP>(std::make_shared<NamedObj>(Kind::kGroup, c, group_name));
}

HGROUP OpenClusterGroup(HCLUSTER cluster, const WCHAR* group_name) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(group_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  if (DWORD e = Call([&] { return stub::ClusOpenObject(c->conn->binding, kObjectGroup, group_name); }))
    return SetLastError(e), nullptr;
  return Register<HGROUP>(std::make_shared<NamedObj>(Kind::kGroup, c, group_name));
}

namespace {
// The node handle's name for a call that takes an optional node: 6 for a handle of no node.
DWORD NodeArg(HNODE node, std::u16string* name, bool* given) {
  *given = node != nullptr;
  if (!node) return 0;
  auto n = Find<NamedObj>(node, Kind::kNode);
  if (!n) return ERROR_INVALID_HANDLE;
  *name = n->name;
  return 0;
}
}  // namespace

DWORD MoveClusterGroup(HGROUP group, HNODE node) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return ERROR_INVALID_HANDLE;
  std::u16string target;
  bool given;
  // A node handle that is not live is refused here, so the group is not moved to a place the
  // caller did not mean.
  if (DWORD e = NodeArg(node, &target, &given)) return e;
  return Call([&] { return stub::ClusMoveGroup(g->cluster->conn->binding, g->name.c_str(), given ? target.c_str() : nullptr); });
}

DWORD OnlineClusterGroup(HGROUP group, HNODE node) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return ERROR_INVALID_HANDLE;
  std::u16string target;
  bool given;
  if (DWORD e = NodeArg(node, &target, &given)) return e;
  return Call([&] { return stub::ClusOnlineGroup(g->cluster->conn->binding, g->name.c_str(), given ? target.c_str() : nullptr); });
}

// The answer is the service's own code. The handle stays open whatever it is, as with the other
// group operations, deletion included, and has to be closed separately.
DWORD OfflineClusterGroup(HGROUP group) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return ERROR_INVALID_HANDLE;
  return Call([&] { return stub::ClusOfflineGroup(g->cluster->conn->binding, g->name.c_str()); });
}

DWORD DeleteClusterGroup(HGROUP group) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return ERROR_INVALID_HANDLE;
  return Call([&] { return stub::ClusDeleteGroup(g->cluster->conn->binding, g->name.c_str()); });
}

BOOL CloseClusterGroup(HGROUP group) {
  return Remove(group, Kind::kGroup) ? TRUE : zhk::win32::Fail(ERROR_INVALID_HANDLE);
}

CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, WCHAR* node_name, DWORD* cch_node_name) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return SetLastError(ERROR_INVALID_HANDLE), ClusterGroupStateUnknown;
  LONG state = ClusterGroupStateUnknown;
  ClusNameRecord owner{};
  if (DWORD e = Call([&] { return stub::ClusGetGroupState(g->cluster->conn->binding, g->name.c_str(), &state, &owner); }))
    return SetLastError(e), ClusterGroupStateUnknown;
  // The owner's name is optional: without a count nothing is copied. With one, a buffer that is
  // too short turns the whole answer into ClusterGroupStateUnknown with 234 as the last error,
  // although the state was fetched; *cch_node_name then holds the length.
  if (cch_node_name) {
    if (DWORD e = CopyOut(NameOf(owner.name), node_name, cch_node_name)) return SetLastError(e), ClusterGroupStateUnknown;
  }
  return state;
}

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  // The group's name is the scope. The enumeration has a kind of its own, so its handle is not
  // accepted by ClusterEnum.
  return OpenEnum<HGROUPENUM>(g->cluster, Kind::kGroupEnum, kEnumGroup, type, g->name);
}
DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  return EnumAt(e, Kind::kGroupEnum, index, type, name, cch_name);
}
DWORD ClusterGroupCloseEnum(HGROUPENUM e) { return Remove(e, Kind::kGroupEnum) ? 0 : ERROR_INVALID_HANDLE; }

// ---- resources ----

HRESOURCE CreateClusterResource(HGROUP group, const WCHAR* resource_name, const WCHAR* type_name, DWORD flags) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(resource_name) || IsNullName(type_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  if (DWORD e = Call([&] {
        return stub::ClusCreateResource(g->cluster->conn->binding, g->name.c_str(), resource_name, type_name, LONG(flags));
      }))
    return SetLastError(e), nullptr;
  // The resource shares the group's cluster and does not keep the group, so the group's handle can
  // be closed, or the resource moved to another group, without touching this one.
  return Register<HRESOURCE>(std::make_shared<NamedObj>(Kind::kResource, g->cluster, resource_name));
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, const WCHAR* resource_name) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(resource_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  if (DWORD e = Call([&] { return stub::ClusOpenObject(c->conn->binding, kObjectResource, resource_name); }))
    return SetLastError(e), nullptr;
  return Register<HRESOURCE>(std::make_shared<NamedObj>(Kind::kResource, c, resource_name));
}

namespace {
// The shared form of operations that need only the resource's name: the stub is passed in and run
// with the binding and name that the handle stands for.
template <class S>
DWORD OnResource(HRESOURCE resource, const S& stub_fn) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return ERROR_INVALID_HANDLE;
  return Call([&] { return stub_fn(r->cluster->conn->binding, r->name.c_str()); });
}
// The shared form of operations on a resource and a second object, a resource or a node according
// to `other_kind`. The call uses the first one's binding, and the second gives only its name, even
// if it was opened through another cluster handle.
template <class S>
DWORD OnPair(HRESOURCE resource, const void* other, Kind other_kind, const S& stub_fn) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  auto o = Find<NamedObj>(other, other_kind);
  if (!r || !o) return ERROR_INVALID_HANDLE;
  return Call([&] { return stub_fn(r->cluster->conn->binding, r->name.c_str(), o->name.c_str()); });
}
}  // namespace

DWORD OnlineClusterResource(HRESOURCE resource) { return OnResource(resource, stub::ClusOnlineResource); }
DWORD OfflineClusterResource(HRESOURCE resource) { return OnResource(resource, stub::ClusOfflineResource); }
DWORD DeleteClusterResource(HRESOURCE resource) { return OnResource(resource, stub::ClusDeleteResource); }

// The service finds resources by name, so the handle must take the new name once the rename is
// done, or its next call would ask for the old one. Other handles opened to the same resource have
// objects of their own and keep the old name.
DWORD SetClusterResourceName(HRESOURCE resource, const WCHAR* resource_name) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return ERROR_INVALID_HANDLE;
  if (IsNullName(resource_name)) return ERROR_INVALID_PARAMETER;
  std::u16string old;
  {
    // The old name is copied and the lock released before the call, which may take long and must
    // not hold up the handle table.
    std::lock_guard lock(g_mu);
    old = r->name;
  }
  DWORD e = Call([&] { return stub::ClusSetResourceName(r->cluster->conn->binding, old.c_str(), resource_name); });
  // Only a rename that the service accepted is recorded; after a failure the handle still names
  // the resource as before.
  if (e == ERROR_SUCCESS) {
    std::lock_guard lock(g_mu);
    r->name = resource_name;
  }
  return e;
}
BOOL CloseClusterResource(HRESOURCE resource) {
  return Remove(resource, Kind::kResource) ? TRUE : zhk::win32::Fail(ERROR_INVALID_HANDLE);
}

CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, WCHAR* node_name, DWORD* cch_node_name,
                                               WCHAR* group_name, DWORD* cch_group_name) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return SetLastError(ERROR_INVALID_HANDLE), ClusterResourceStateUnknown;
  LONG state = ClusterResourceStateUnknown;
  ClusNameRecord owner{}, group{};
  if (DWORD e = Call([&] {
        return stub::ClusGetResourceState(r->cluster->conn->binding, r->name.c_str(), &state, &owner, &group);
      }))
    return SetLastError(e), ClusterResourceStateUnknown;
  // The two names are optional and are copied in turn. If the node's name does not fit, the
  // function ends there and the group's length is not set, so a caller with two short buffers may
  // need one retry for each.
  if (cch_node_name) {
    if (DWORD e = CopyOut(NameOf(owner.name), node_name, cch_node_name)) return SetLastError(e), ClusterResourceStateUnknown;
  }
  if (cch_group_name) {
    if (DWORD e = CopyOut(NameOf(group.name), group_name, cch_group_name)) return SetLastError(e), ClusterResourceStateUnknown;
  }
  return state;
}

DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return OnPair(resource, depends_on, Kind::kResource, stub::ClusAddDependency);
}
DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return OnPair(resource, depends_on, Kind::kResource, stub::ClusRemoveDependency);
}
DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node) {
  return OnPair(resource, node, Kind::kNode, stub::ClusAddResourceNode);
}
DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node) {
  return OnPair(resource, node, Kind::kNode, stub::ClusRemoveResourceNode);
}

HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  // `type` selects which list of the resource is wanted, and the resource's present name is its
  // scope.
  return OpenEnum<HRESENUM>(r->cluster, Kind::kResEnum, kEnumResource, type, r->name);
}
DWORD ClusterResourceEnum(HRESENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  return EnumAt(e, Kind::kResEnum, index, type, name, cch_name);
}
DWORD ClusterResourceCloseEnum(HRESENUM e) { return Remove(e, Kind::kResEnum) ? 0 : ERROR_INVALID_HANDLE; }

namespace {
// The service's operation of each object kind's controls.
enum class ControlOf { kResource, kResourceType, kNode, kGroup };

// A control's call: the service answers the output and its size (the size needed with 234).
DWORD Control(const std::shared_ptr<ClusterObj>& c, const std::u16string& name, ControlOf kind, DWORD code,
              void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  // A size without a buffer is refused. The limit also keeps the size within the signed LONG that
  // the call sends.
  if ((in_size && !in_buffer) || in_size > kMaxValueData) return ERROR_INVALID_PARAMETER;
  // Without an output buffer the room is 0 whatever size was passed. A size above kMaxValueData is
  // cut to it, so that a caller's very large size does not become an equally large allocation.
  LONG room = out_buffer ? LONG(std::min<DWORD>(out_size, kMaxValueData)) : 0;
  std::vector<UCHAR> out(static_cast<size_t>(room));
  LONG returned = 0;
  auto* in = static_cast<const UCHAR*>(in_size ? in_buffer : nullptr);
  UCHAR* o = out.empty() ? nullptr : out.data();
  DWORD e = Call([&] {
    handle_t b = c->conn->binding;
    switch (kind) {
      case ControlOf::kResource:
        return stub::ClusResourceControl(b, name.c_str(), LONG(code), in, LONG(in_size), o, room, &returned);
      case ControlOf::kResourceType:
        return stub::ClusResourceTypeControl(b, name.c_str(), LONG(code), in, LONG(in_size), o, room, &returned);
      case ControlOf::kNode:
        return stub::ClusNodeControl(b, name.c_str(), LONG(code), in, LONG(in_size), o, room, &returned);
      case ControlOf::kGroup:
        return stub::ClusGroupControl(b, name.c_str(), LONG(code), in, LONG(in_size), o, room, &returned);
    }
    // Reached only for a value outside the enumeration. The cast keeps the lambda's returns of one
    // type, which a deduced return type requires.
    return LONG(ERROR_INVALID_PARAMETER);
  });
  // Set on failure as well, because with 234 it tells the size to retry with.
  if (bytes_returned) *bytes_returned = DWORD(returned);
  // The output arrives in a buffer of the library's own and is copied only on success, so a failed
  // control leaves the caller's buffer as it was. The copy is bounded by the room offered,
  // whatever size the service reports.
  if (e == ERROR_SUCCESS && returned > 0) std::memcpy(out_buffer, out.data(), std::min<size_t>(size_t(returned), out.size()));
  return e;
}
}  // namespace

DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD control_code, void* in_buffer, DWORD in_size,
                             void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return ERROR_INVALID_HANDLE;
  // The node is optional and only checked to be a live handle; it is not sent. The same holds for
  // the node arguments of the other controls.
  if (node && !Find<NamedObj>(node, Kind::kNode)) return ERROR_INVALID_HANDLE;
  return Control(r->cluster, r->name, ControlOf::kResource, control_code, in_buffer, in_size, out_buffer, out_size,
                 bytes_returned);
}

DWORD ClusterResourceTypeControl(HCLUSTER cluster, const WCHAR* type_name, HNODE node, DWORD control_code,
                                 void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                                 DWORD* bytes_returned) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return ERROR_INVALID_HANDLE;
  if (node && !Find<NamedObj>(node, Kind::kNode)) return ERROR_INVALID_HANDLE;
  if (IsNullName(type_name)) return ERROR_INVALID_PARAMETER;
  return Control(c, type_name, ControlOf::kResourceType, control_code, in_buffer, in_size, out_buffer, out_size,
                 bytes_returned);
}

DWORD ClusterNodeControl(HNODE node, HNODE host_node, DWORD control_code, void* in_buffer, DWORD in_size,
                         void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  auto n = Find<NamedObj>(node, Kind::kNode);
  if (!n) return ERROR_INVALID_HANDLE;
  if (host_node && !Find<NamedObj>(host_node, Kind::kNode)) return ERROR_INVALID_HANDLE;
  return Control(n->cluster, n->name, ControlOf::kNode, control_code, in_buffer, in_size, out_buffer, out_size,
                 bytes_returned);
}

DWORD ClusterGroupControl(HGROUP group, HNODE host_node, DWORD control_code, void* in_buffer, DWORD in_size,
                          void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  auto g = Find<NamedObj>(group, Kind::kGroup);
  if (!g) return ERROR_INVALID_HANDLE;
  if (host_node && !Find<NamedObj>(host_node, Kind::kNode)) return ERROR_INVALID_HANDLE;
  return Control(g->cluster, g->name, ControlOf::kGroup, control_code, in_buffer, in_size, out_buffer, out_size,
                 bytes_returned);
}

// Networks are not kept by this cluster, so the answer is the same for any handle and code. The
// count is still set, so that a caller does not read an old one.
DWORD ClusterNetworkControl(HNETWORK, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  return ERROR_CLUSTER_NETWORK_NOT_FOUND;
}

DWORD ClusterNetInterfaceControl(HNETINTERFACE, HNODE, DWORD, void*, DWORD, void*, DWORD, DWORD* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
}

DWORD CreateClusterResourceType(HCLUSTER cluster, const WCHAR* type_name, const WCHAR* display_name,
                                const WCHAR* dll_name, DWORD looks_alive_ms, DWORD is_alive_ms) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return ERROR_INVALID_HANDLE;
  // The two intervals travel as signed LONGs: 0x80000000 would arrive as a negative number, hence
  // the upper limit. An interval of 0 is refused as well.
  if (IsNullName(type_name) || looks_alive_ms == 0 || is_alive_ms == 0 || looks_alive_ms > 0x7FFFFFFF ||
      is_alive_ms > 0x7FFFFFFF)
    return ERROR_INVALID_PARAMETER;
  DWORD e = Call([&] {
    return stub::ClusCreateResourceType(c->conn->binding, type_name, dll_name ? dll_name : u"", LONG(looks_alive_ms),
                                        LONG(is_alive_ms));
  });
  // Callers of this function are told of an existing type by the general "already exists" code
  // instead of the cluster's own.
  if (e == ERROR_OBJECT_ALREADY_EXISTS) return ERROR_ALREADY_EXISTS;
  if (e) return e;
  // The type itself carries no display name, so that is stored as the value "Name" of the type's
  // registry key. The key has to be created before the value can be set.
  const std::u16string display = display_name ? display_name : u"";
  const std::u16string path = zhk::cluster::ResourceTypeKeyPath(type_name);
  LONG disposition = 0;
  if ((e = Call([&] { return stub::ClusRegOpenKey(c->conn->binding, path.c_str(), 1, &disposition); }))) return e;
  // The bytes of the text with its terminator, as a REG_SZ value is stored: "abc" gives 4
  // characters of 2 bytes, 8 in all, and an absent display name gives the 2 bytes of the
  // terminator.
  std::vector<UCHAR> image(reinterpret_cast<const UCHAR*>(display.c_str()),
                           reinterpret_cast<const UCHAR*>(display.c_str() + display.size() + 1));
  return Call([&] {
    return stub::ClusRegSetValue(c->conn->binding, path.c_str(), u"Name", REG_SZ, image.data(), LONG(image.size()), 0);
  });
}

DWORD DeleteClusterResourceType(HCLUSTER cluster, const WCHAR* type_name) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return ERROR_INVALID_HANDLE;
  if (IsNullName(type_name)) return ERROR_INVALID_PARAMETER;
  return Call([&] { return stub::ClusDeleteResourceType(c->conn->binding, type_name); });
}

HKEY GetClusterResourceTypeKey(HCLUSTER cluster, const WCHAR* type_name, REGSAM) {
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  if (!c) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (IsNullName(type_name)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  std::vector<ClusEnumEntry> types;
  // The list of types is the proof that the type exists. The key could not serve for that, since
  // the call below creates it when it is missing.
  if (DWORD e = ListEntries(*c, kEnumCluster, CLUSTER_ENUM_RESTYPE, u"", &types)) return SetLastError(e), nullptr;
  // Compared without regard to case, and the path is then built from the listed spelling, so that
  // callers who write the name differently get the same key.
  auto known = std::find_if(types.begin(), types.end(),
                            [&](const ClusEnumEntry& t) { return zhk::EqualNoCase(NameOf(t.name), type_name); });
  if (known == types.end()) return SetLastError(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND), nullptr;
  // The type's key is made with its first use: types live in the cluster database, not in its registry.
  std::u16string path = zhk::cluster::ResourceTypeKeyPath(NameOf(known->name));
  LONG disposition = 0;
  if (DWORD e = Call([&] { return stub::ClusRegOpenKey(c->conn->binding, path.c_str(), 1, &disposition); }))
    return SetLastError(e), nullptr;
  return NewKey(c, path);
}

HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM) {
  auto r = Find<NamedObj>(resource, Kind::kResource);
  if (!r) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  ClusNameRecord key{};
  // The key cannot be worked out from the resource's present name, because a renamed resource
  // keeps the key it was created with. The service is asked for the key's name instead.
  if (DWORD e = Call([&] { return stub::ClusGetResourceKey(r->cluster->conn->binding, r->name.c_str(), &key); }))
    return SetLastError(e), nullptr;
  std::u16string path = zhk::cluster::ResourceKeyPath(NameOf(key.name));
  LONG disposition = 0;
  if (DWORD e = Call([&] { return stub::ClusRegOpenKey(r->cluster->conn->binding, path.c_str(), 1, &disposition); }))
    return SetLastError(e), nullptr;
  return NewKey(r->cluster, path);
}

// ---- notification ports ----

HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  std::shared_ptr<ChangeObj> port;
  // Null and INVALID_HANDLE_VALUE both ask for a new port; anything else must be a live port.
  if (change && change != reinterpret_cast<HCHANGE>(INVALID_HANDLE_VALUE)) {
    port = Find<ChangeObj>(change, Kind::kChange);
    if (!port) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  }
  auto c = Find<ClusterObj>(cluster, Kind::kCluster);
  // A cluster is needed only for a new port, to know where to bind. An existing port has its own
  // binding, and the call goes over that one.
  if (!c && !port) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  bool fresh = !port;
  if (fresh) {
    port = std::make_shared<ChangeObj>();
    if (DWORD e = Bind(c->target, &port->conn)) return SetLastError(e), nullptr;
  }
  ULONGLONG id = 0;
  if (DWORD e = Call([&] {
        return stub::ClusCreateNotifyPort(port->conn->binding, port->port, LONG(filter), ULONGLONG(notify_key), &id);
      }))
    return SetLastError(e), nullptr;
  // The caller's handle stays the port's only one, so it is closed once however many filters were
  // added.
  if (!fresh) return change;
  // The number must be in the object before the handle is given out, as waiting and closing send
  // it to the service.
  port->port = id;
  return Register<HCHANGE>(port);
}

DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, DWORD* filter_type, WCHAR* name, DWORD* cch_name,
                       DWORD timeout_ms) {
  auto port = Find<ChangeObj>(change, Kind::kChange);
  if (!port) return ERROR_INVALID_HANDLE;
  if (!cch_name) return ERROR_INVALID_PARAMETER;
  // Worked out once, so that several waits in a row together last no longer than the caller asked.
  // It is not used for 0xFFFFFFFF, which waits without end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A long wait is made of calls of at most kMaxNotifyWaitMs each. With a timeout of 0 the time
    // left clamps to 0: the service is asked once without waiting, and its WAIT_TIMEOUT goes
    // straight to the caller.
    LONG wait = kMaxNotifyWaitMs;
    if (timeout_ms != 0xFFFFFFFF) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      wait = LONG(std::clamp<int64_t>(left, 0, kMaxNotifyWaitMs));
    }
    ClusNotifyRecord event{};
    LONG length = 0;
    // The room is sent along, so the service itself can say that the name does not fit.
    LONG room = name ? LONG(std::min<DWORD>(*cch_name, kMaxObjectName + 1)) : 0;
    DWORD e = Call([&] { return stub::ClusGetNotify(port->conn->binding, port->port, wait, room, &event, &length); });
    // The run time counts a waiting call until just after its reply went out, so the next one sent at
    // once may find the connection's one waiting place still taken.
    for (int busy = 0; e == RPC_S_SERVER_TOO_BUSY && busy < 100; ++busy) {
      // At most 100 pauses of 2 ms, about 200 ms in all besides the calls themselves. After that
      // the busy code is answered like any other error.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      e = Call([&] { return stub::ClusGetNotify(port->conn->binding, port->port, wait, room, &event, &length); });
    }
    // The end of one slice is not the end of the caller's wait: the loop goes on until the
    // deadline has passed.
    if (e == WAIT_TIMEOUT && (timeout_ms == 0xFFFFFFFF || std::chrono::steady_clock::now() < deadline)) continue;
    // Only the length is answered here. The key and the filter stay untouched, so a caller must
    // not read them after 234.
    if (e == ERROR_MORE_DATA) {
      *cch_name = DWORD(length);
      return e;
    }
    if (e) return e;
    if (notify_key) *notify_key = DWORD_PTR(event.key);
    if (filter_type) *filter_type = event.filter;
    return CopyOut(NameOf(event.name), name, cch_name);
  }
}

BOOL CloseClusterNotifyPort(HCHANGE change) {
  // The object is looked up before the handle is removed, because its binding and number are still
  // needed for the call below. Remove then decides which of two threads closing the same port goes
  // on to tell the service.
  auto port = Find<ChangeObj>(change, Kind::kChange);
  if (!port || !Remove(change, Kind::kChange)) return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  // The result is not looked at: the handle is gone already, so closing succeeds even if the node
  // no longer answers.
  Call([&] { return stub::ClusCloseNotifyPort(port->conn->binding, port->port); });
  return TRUE;
}

// ---- the cluster registry ----

namespace {
// The shared form of opening and creating a key. Only the flag sent to the service differs:
// without it a missing key is an error. An absent or empty subkey opens `key` again as a handle of
// its own.
LONG OpenOrCreate(HKEY key, const WCHAR* subkey, bool create, PHKEY result, DWORD* disposition) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::u16string path = Join(k->path, subkey);
  LONG disp = 0;
  if (DWORD e = Call([&] { return stub::ClusRegOpenKey(k->cluster->conn->binding, path.c_str(), create ? 1 : 0, &disp); }))
    return LONG(e);
  // Tells whether the key was made or was there already, as the service reported it. Opening
  // passes no place for it.
  if (disposition) *disposition = DWORD(disp);
  *result = NewKey(k->cluster, path);
  return 0;
}
}  // namespace

LONG ClusterRegOpenKey(HKEY key, const WCHAR* subkey, REGSAM, PHKEY result) {
  return OpenOrCreate(key, subkey, false, result, nullptr);
}

LONG ClusterRegCreateKey(HKEY key, const WCHAR* subkey, DWORD, REGSAM, SECURITY_ATTRIBUTES*, PHKEY result,
                         DWORD* disposition) {
  return OpenOrCreate(key, subkey, true, result, disposition);
}

LONG ClusterRegQueryValue(HKEY key, const WCHAR* value_name, DWORD* type, BYTE* data, DWORD* cb_data) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // The type and the size are optional, but a data buffer without its size cannot be bounded.
  if (data && !cb_data) return ERROR_INVALID_PARAMETER;
  LONG room = data ? LONG(std::min<DWORD>(*cb_data, kMaxValueData)) : 0;
  std::vector<UCHAR> buf(static_cast<size_t>(room));
  LONG t = 0, size = 0;
  DWORD e = Call([&] {
    return stub::ClusRegQueryValue(k->cluster->conn->binding, k->path.c_str(), value_name ? value_name : u"", &t,
                                   buf.empty() ? nullptr : buf.data(), room, &size);
  });
  // 234 is let through to here because the type and the full size are valid with it and the caller
  // needs them.
  if (e && e != ERROR_MORE_DATA) return LONG(e);
  if (type) *type = DWORD(t);
  if (cb_data) *cb_data = DWORD(size);
  // Without a buffer the call was a question for the size. The room sent was 0, so a 234 is
  // expected and counts as success.
  if (!data) return 0;
  if (e) return LONG(e);
  // An empty value copies nothing; neither pointer is used then.
  if (size) std::memcpy(data, buf.data(), size_t(size));
  return 0;
}

namespace {
// The shared form of both setters. A null value name is sent as an empty one, and a value of size
// 0 is allowed, sent with a null pointer whatever `data` is.
DWORD SetValue(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data, bool if_absent) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if ((cb_data && !data) || cb_data > kMaxValueData) return ERROR_INVALID_PARAMETER;
  return Call([&] {
    return stub::ClusRegSetValue(k->cluster->conn->binding, k->path.c_str(), value_name ? value_name : u"", LONG(type),
                                 cb_data ? data : nullptr, LONG(cb_data), if_absent ? 1 : 0);
  });
}
}  // namespace

DWORD ClusterRegSetValue(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data) {
  return SetValue(key, value_name, type, data, cb_data, false);
}

// The test for an existing value is made by the service within the same call. Asking first and
// setting afterwards would leave a gap in which another node could set it.
DWORD ClusterRegCreateValueIfAbsent(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data) {
  return SetValue(key, value_name, type, data, cb_data, true);
}

DWORD ClusterRegEnumValue(HKEY key, DWORD index, WCHAR* value_name, DWORD* cch_value_name, DWORD* type, BYTE* data,
                          DWORD* cb_data) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!cch_value_name || (data && !cb_data)) return ERROR_INVALID_PARAMETER;
  LONG room = data ? LONG(std::min<DWORD>(*cb_data, kMaxValueData)) : 0;
  std::vector<UCHAR> buf(static_cast<size_t>(room));
  ClusNameRecord name{};
  LONG t = 0, size = 0;
  DWORD e = Call([&] {
    // The index travels as a signed LONG, so it is capped: 0xFFFFFFFF is sent as 2147483647 and
    // not as -1.
    return stub::ClusRegEnumValue(k->cluster->conn->binding, k->path.c_str(), LONG(std::min<DWORD>(index, 0x7FFFFFFF)),
                                  &name, &t, buf.empty() ? nullptr : buf.data(), room, &size);
  });
  if (e && e != ERROR_MORE_DATA) return e;
  // The name goes first. If it does not fit, the function ends here with its length set, and the
  // type, size and data are not answered until the same index is asked for with more room.
  if (DWORD n = CopyOut(NameOf(name.name), value_name, cch_value_name)) return n;
  if (type) *type = DWORD(t);
  if (cb_data) *cb_data = DWORD(size);
  // From here on the rules are those of ClusterRegQueryValue: no buffer asks for the size and
  // succeeds, and a short one gets 234 with the size already set.
  if (!data) return 0;
  if (e) return e;
  if (size) std::memcpy(data, buf.data(), size_t(size));
  return 0;
}

LONG ClusterRegDeleteValue(HKEY key, const WCHAR* value_name) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  return LONG(Call([&] {
    // A null name deletes the value with the empty name, the same one that a null name sets and
    // queries.
    return stub::ClusRegDeleteValue(k->cluster->conn->binding, k->path.c_str(), value_name ? value_name : u"");
  }));
}

LONG ClusterRegEnumKey(HKEY key, DWORD index, WCHAR* name, DWORD* cch_name, FILETIME* last_write) {
  auto k = Find<KeyObj>(key, Kind::kKey);
  if (!k) return ERROR_INVALID_HANDLE;
  if (!cch_name) return ERROR_INVALID_PARAMETER;
  ClusNameRecord subkey{};
  DWORD e = Call([&] {
    return stub::ClusRegEnumKey(k->cluster->conn->binding, k->path.c_str(), LONG(std::min<DWORD>(index, 0x7FFFFFFF)),
                                &subkey);
  });
  if (e) return LONG(e);
  // The service answers only the subkey's name, so the time is given as zero and must not be used
  // to detect a change.
  if (last_write) *last_write = FILETIME{};
  return LONG(CopyOut(NameOf(subkey.name), name, cch_name));
}

// Purely local: the service holds nothing for an open key, so closing works even when the node is
// gone.
LONG ClusterRegCloseKey(HKEY key) { return Remove(key, Kind::kKey) ? 0 : ERROR_INVALID_HANDLE; }
