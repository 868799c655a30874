/*
 * Holds the link to one node: an RPC binding for service calls and, when that node belongs to a
 * cluster, a cluster handle with cached cluster and node names. Connect must succeed first,
 * because the query methods test connected_ and then, where they need it, the cluster state it
 * filled. SelectNode later moves the binding to another node, while the cluster handle and cached
 * names stay as Connect left them. The pool and disk resource methods share one template that
 * checks this state, builds the object and hands it over only once it is initialized.
 */
#include "client/node_connection.h"

#include <cstring>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "client/cluster_resources.h"
#include "cluster/api/cluster_codes.h"
#include "idl/vyrmgr_client.h"
#include "rpc/client.h"
#include "vyr_status.h"
#include "win32/sysinfo.h"

namespace vyrmgrc {

namespace clus = zhk::clusbind;

// The length must stay below kNameRoom, so that a fixed name buffer keeps one element for the
// terminator. Null does not fit.
bool NameFits(const WCHAR* name) { return name && zhk::WideLength(name, kNameRoom) < kNameRoom; }

// On false the output is untouched. The zero fill supplies the terminator, since only the
// characters are copied.
bool CopyName(_qlresourcename* out, const WCHAR* name) {
  if (!out || !NameFits(name)) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->Name, name, zhk::WideLength(name) * sizeof(WCHAR));
  return true;
}

// A braced GUID takes 32 digits, 4 hyphens, 2 braces and the terminator: 39 characters. The copy
// length comes from the text, so this test is the only bound on the write.
bool FormatGuidText(const GUID& guid, WCHAR* buffer, ULONG room) {
  if (!buffer || room < 39) return false;
  std::u16string text = zhk::GuidToString(guid);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return true;
}

CNodeConnection::CNodeConnection() = default;

CNodeConnection::~CNodeConnection() {
  Unbind();
  if (cluster_) clus::CloseCluster(cluster_);
}

// Builds the new binding completely before giving up the old one, so a failure in any step leaves
// binding_ and bound_node_ as a matching pair.
ULONG CNodeConnection::Bind(const WCHAR* NodeName) {
  if (!NodeName) return ERROR_INVALID_PARAMETER;
  if (!NameFits(NodeName)) return VYR_CONNECT_FAILED;
  RPC_WSTR text = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, zhk::vyrmgr::kVyrmgrProtseq, NodeName,
                                          zhk::vyrmgr::kVyrmgrEndpoint, nullptr, &text);
  RPC_BINDING_HANDLE fresh = nullptr;
  if (s == RPC_S_OK) s = RpcBindingFromStringBindingW(text, &fresh);
  // The string is needed only for the conversion above and is freed whether or not that worked.
  if (text) RpcStringFreeW(&text);
  if (s == RPC_S_OK)
    s = RpcBindingSetAuthInfoW(fresh, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE);
  if (s != RPC_S_OK) {
    // The previous binding stays, and BoundNode with it: selecting that node again still works.
    if (fresh) RpcBindingFree(&fresh);
    return VYR_CONNECT_FAILED;
  }
  // If the old handle can't be released, the new one is dropped instead, and the old node stays
  // selected.
  ULONG unbound = Unbind();
  if (unbound != 0) {
    RpcBindingFree(&fresh);
    return unbound;
  }
  binding_ = fresh;
  std::memset(bound_node_, 0, sizeof bound_node_);
  std::memcpy(bound_node_, NodeName, zhk::WideLength(NodeName) * sizeof(WCHAR));
  return 0;
}

ULONG CNodeConnection::Unbind() {
  if (!binding_) return 0;
  // RpcBindingFree clears the handle it is given, so it works on a copy and binding_ changes only
  // on success.
  RPC_BINDING_HANDLE b = binding_;
  RPC_STATUS s = RpcBindingFree(&b);
  if (s == RPC_S_OK) {
    binding_ = nullptr;
    return 0;
  }
  // These codes mean there is no valid handle to free, so they don't stop Bind from installing a
  // new one.
  if (s == RPC_S_WRONG_KIND_OF_BINDING || s == RPC_S_INVALID_BINDING) return 0;
  return VYR_CONNECT_FAILED;
}

// An empty name means the node already bound. With "NODEA" bound, "nodea" also returns 0 without a
// new binding. If Bind fails, the former node remains selected.
ULONG CNodeConnection::SelectNode(const WCHAR* NodeName) {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!NodeName) return ERROR_INVALID_PARAMETER;
  if (NodeName[0] == 0 || zhk::EqualNoCase(NodeName, bound_node_)) return 0;
  return Bind(NodeName);
}

ULONG CNodeConnection::Connect(const WCHAR* NodeName, ULONG /*Flags*/, LONG* IsClusterMember) {
  connected_ = 1;
  if (!NodeName || !IsClusterMember) {
    connected_ = 0;
    return ERROR_INVALID_PARAMETER;
  }
  ULONG status = Bind(NodeName);
  if (status != 0) {
    connected_ = 0;
    return status;
  }
  LONG member = 0;
  // The guard turns an RPC exception into a status. member starts at 0, so a call that fails
  // before answering reports no membership.
  status = RpcExceptionGuard([&] { return ::RpcVyrIsClusterMember(binding_, &member); });
  is_cluster_member_ = ULONG(member);
  *IsClusterMember = member;
  if (status != 0) {
    connected_ = 0;
    return status;
  }
  // For a standalone node cluster_ stays null, which the methods below use to tell the two cases
  // apart.
  if (!member) return 0;
  // A null handle does not fail Connect here; methods that need the handle test it themselves.
  cluster_ = clus::OpenCluster(NodeName);
  _qlresourcename cluster_name{};
  _qlresourcename names[kMaxClusterNodes] = {};
  LONG count = 0;
  status = RpcExceptionGuard([&] {
    return ::RpcVyrGetClusterInfo(binding_, &cluster_name, names, LONG(kMaxClusterNodes), &count);
  });
  // The cluster has more nodes than the fixed table holds.
  if (status == ERROR_MORE_DATA) return VYR_NOT_A_CLUSTER;
  if (status != 0) return status;
  // The name came from another computer, so its end is forced before it is cached; the node names
  // below get the same treatment.
  cluster_name.Name[kNameRoom - 1] = 0;
  std::memcpy(cluster_name_, cluster_name.Name, sizeof cluster_name_);
  // Keeps the loop inside both arrays: a negative count becomes 0, and one above kMaxClusterNodes
  // becomes kMaxClusterNodes.
  node_count_ = count < 0 ? 0 : ULONG(count) > kMaxClusterNodes ? kMaxClusterNodes : ULONG(count);
  for (ULONG i = 0; i < node_count_; ++i) {
    names[i].Name[kNameRoom - 1] = 0;
    std::memcpy(node_names_[i], names[i].Name, sizeof node_names_[i]);
  }
  return 0;
}

ULONG CNodeConnection::GetBoundNodeName(_qlresourcename* name) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!name) return ERROR_INVALID_PARAMETER;
  std::memset(name, 0, sizeof *name);
  std::memcpy(name->Name, bound_node_, sizeof bound_node_);
  return 0;
}

ULONG CNodeConnection::GetClusterName(_qlresourcename* name) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!name) return ERROR_INVALID_PARAMETER;
  // Cleared before the membership test, so a standalone node yields an empty name along with
  // VYR_NOT_A_CLUSTER.
  std::memset(name, 0, sizeof *name);
  if (!is_cluster_member_) return VYR_NOT_A_CLUSTER;
  std::memcpy(name->Name, cluster_name_, sizeof cluster_name_);
  return 0;
}

// Callers can ask for the size first: with 3 nodes, null names and room 0 give ERROR_MORE_DATA and
// a count of 3. Names are copied only when all of them fit.
ULONG CNodeConnection::GetNodeNames(_qlresourcename* names, ULONG room, ULONG* count) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!is_cluster_member_) return VYR_NOT_A_CLUSTER;
  if (!count || (!names && room != 0)) return ERROR_INVALID_PARAMETER;
  *count = node_count_;
  if (room < node_count_) return ERROR_MORE_DATA;
  for (ULONG i = 0; i < node_count_; ++i) {
    std::memset(&names[i], 0, sizeof names[i]);
    std::memcpy(names[i].Name, node_names_[i], sizeof node_names_[i]);
  }
  return 0;
}

// The state is -1 (unknown) until the node has been opened. After that the result is 0 whatever
// state was read, so callers must look at the state too.
ULONG CNodeConnection::GetNodeState(const WCHAR* node, LONG* state) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!cluster_) return VYR_NOT_A_CLUSTER;
  if (!node || !state) return ERROR_INVALID_PARAMETER;
  *state = -1;
  HNODE h = clus::OpenClusterNode(cluster_, node);
  if (!h) return VYR_NODE_OFFLINE;
  *state = LONG(clus::GetClusterNodeState(h));
  clus::CloseClusterNode(h);
  return 0;
}

ULONG CNodeConnection::GetClusterGroupOwner(_qlresourcename* node) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!cluster_) return VYR_NOT_A_CLUSTER;
  if (!node) return ERROR_INVALID_PARAMETER;
  std::memset(node, 0, sizeof *node);
  HGROUP group = clus::OpenClusterGroup(cluster_, zhk::cluster::kClusterGroupName);
  if (!group) return ERROR_INVALID_PARAMETER;
  // Counted in characters, terminator included, as the cluster API expects.
  DWORD room = kNameRoom;
  LONG state = LONG(clus::GetClusterGroupState(group, node->Name, &room));
  node->Name[kNameRoom - 1] = 0;
  clus::CloseClusterGroup(group);
  return state == ClusterGroupStateUnknown ? VYR_GROUP_OPEN_FAILED : 0;
}

// Without a cluster handle the bound node is the answer. With one, the resource's owner replaces
// it, but only on success: after an error the output still holds the bound node's name.
ULONG CNodeConnection::GetPoolActiveNode(const WCHAR* pool, _qlresourcename* node) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!pool || !node) return ERROR_INVALID_PARAMETER;
  std::memset(node, 0, sizeof *node);
  std::memcpy(node->Name, bound_node_, sizeof bound_node_);
  if (!cluster_) return 0;
  HRESOURCE resource = clus::OpenClusterResource(cluster_, pool);
  if (!resource) return VYR_RESOURCE_OPEN_FAILED;
  WCHAR owner[kNameRoom] = {};
  DWORD room = kNameRoom;
  // The returned state is ignored because an offline resource has an owner too; an empty owner
  // name is what signals failure.
  clus::GetClusterResourceState(resource, owner, &room, nullptr, nullptr);
  clus::CloseClusterResource(resource);
  owner[kNameRoom - 1] = 0;
  if (owner[0] == 0) return VYR_RESOURCE_OPEN_FAILED;
  std::memset(node, 0, sizeof *node);
  std::memcpy(node->Name, owner, sizeof owner);
  return 0;
}

// Unlike GetPoolActiveNode, this has no standalone answer: without a cluster handle it fails and
// leaves the state unknown.
ULONG CNodeConnection::GetPoolResourceState(const WCHAR* pool, LONG* state) const {
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!pool || !state) return ERROR_INVALID_PARAMETER;
  *state = ClusterResourceStateUnknown;
  if (!cluster_) return VYR_NOT_A_CLUSTER;
  HRESOURCE resource = clus::OpenClusterResource(cluster_, pool);
  if (!resource) return VYR_RESOURCE_OPEN_FAILED;
  *state = clus::GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr);
  clus::CloseClusterResource(resource);
  return *state == ClusterResourceStateUnknown ? VYR_RESOURCE_OPEN_FAILED : 0;
}

// The caller's pointer is emptied first and set only after init returns 0, so an error never
// leaves an old or half-initialized object there. When init fails, the new object is destroyed on
// return.
template <class Object, class Init>
ULONG CNodeConnection::MakeClusterObject(std::unique_ptr<Object>* object, bool name_given, Init init) const {
  if (!object) return ERROR_INVALID_PARAMETER;
  object->reset();
  if (!connected_) return VYR_NOT_CONNECTED;
  if (!cluster_) return VYR_NOT_A_CLUSTER;
  if (!name_given) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<Object> made(new (std::nothrow) Object(cluster_name_));
  if (!made) return ERROR_OUTOFMEMORY;
  if (ULONG status = init(*made)) return status;
  *object = std::move(made);
  return 0;
}

ULONG CNodeConnection::CreatePoolResource(const WCHAR* pool, const WCHAR* node,
                                          std::unique_ptr<CPoolResource>* object) const {
  return MakeClusterObject(object, pool != nullptr, [&](CPoolResource& made) -> ULONG {
    _qlresourcename where{};
    // The owner of the cluster group is used when no node is given, and also when the binding was
    // made through the cluster's own name; in that case a node argument is ignored.
    if (!node || !node[0] || zhk::EqualNoCase(bound_node_, cluster_name_)) {
      if (GetClusterGroupOwner(&where) != 0) return ERROR_INVALID_PARAMETER;
    } else if (!CopyName(&where, node)) {
      return ERROR_INVALID_PARAMETER;
    }
    return made.Initialize(pool, where.Name, false);
  });
}

// The final true asks Initialize to open; the creating methods pass false.
ULONG CNodeConnection::OpenPoolResource(const WCHAR* pool, std::unique_ptr<CPoolResource>* object) const {
  return MakeClusterObject(object, pool != nullptr,
                           [&](CPoolResource& made) { return made.Initialize(pool, nullptr, true); });
}

ULONG CNodeConnection::OpenPoolWithoutResource(const WCHAR* pool, std::unique_ptr<CPoolResource>* object) const {
  return MakeClusterObject(object, pool != nullptr,
                           [&](CPoolResource& made) { return made.InitializeWithoutResource(pool); });
}

ULONG CNodeConnection::CreateServedDiskResource(WCHAR drive_letter, ULONG disk_number, const WCHAR* service,
                                                const WCHAR* pool_group, const WCHAR* node,
                                                std::unique_ptr<CKeloServed>* object) const {
  return MakeClusterObject(object, service != nullptr, [&](CKeloServed& made) {
    // Turns a letter such as F into the string "F:". The array ends with this lambda, so
    // Initialize must not keep the pointer.
    const WCHAR drive[3] = {drive_letter, u':', 0};
    return made.Initialize(drive, disk_number, service, pool_group, node, false);
  });
}

ULONG CNodeConnection::OpenServedDiskResource(const WCHAR* service, std::unique_ptr<CKeloServed>* object) const {
  return MakeClusterObject(object, service != nullptr, [&](CKeloServed& made) {
    return made.Initialize(nullptr, 0, service, nullptr, nullptr, true);
  });
}

ULONG CNodeConnection::CreateClientDiskResource(const WCHAR* server, const WCHAR* disk, const WCHAR* comment,
                                                const WCHAR* node, std::unique_ptr<CKeloClient>* object) const {
  // Server and disk are both required; comment and node are passed on unchecked.
  return MakeClusterObject(object, server && disk, [&](CKeloClient& made) {
    return made.Initialize(server, disk, comment, node, false);
  });
}

ULONG CNodeConnection::OpenClientDiskResource(const WCHAR* server, const WCHAR* disk,
                                              std::unique_ptr<CKeloClient>* object) const {
  return MakeClusterObject(object, server && disk, [&](CKeloClient& made) {
    return made.Initialize(server, disk, nullptr, nullptr, true);
  });
}

// An empty bound name, as after Connect with "", counts as this computer. Otherwise the names are
// compared as text, ignoring case.
bool CNodeConnection::IsLocalNode() const {
  return bound_node_[0] == 0 || zhk::EqualNoCase(bound_node_, zhk::win32::LocalComputerName());
}

}  // namespace vyrmgrc
