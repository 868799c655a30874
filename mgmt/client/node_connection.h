// CNodeConnection: the management object's one RPC binding to the management service of one node at a
// time, and the cluster view taken when it connected.
//
// A connection binds to the node it was given; routed calls move the binding to another node for the
// length of a call (SelectNode) and back. On a cluster member it also holds a cluster handle, opened on
// the name it connected to, and the cluster's name and node names as the service told them (at most
// 32). The view is not refreshed: a caller that wants a fresh one connects again.
//
// Every operation that answers a status answers 0x21000032 while the connection is not connected;
// IsLocalNode, IsClusterMember and the two handle accessors answer values. Names are at most 32
// characters (33 with the terminator).
#pragma once

#include <memory>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "idl/records.h"
#include "rpc/rpc.h"

namespace vyrmgrc {

class CPoolResource;
class CKeloServed;
class CKeloClient;

constexpr ULONG kMaxClusterNodes = 32;
constexpr ULONG kNameRoom = 33;  // characters of a name field, terminator included

class CNodeConnection {
 public:
  CNodeConnection();
  ~CNodeConnection();  // frees the binding and closes the cluster handle
  CNodeConnection(const CNodeConnection&) = delete;
  CNodeConnection& operator=(const CNodeConnection&) = delete;

  // Binds to NodeName's service, asks whether the node is a cluster member (operation 0) and, for a
  // member, opens the cluster and caches its name and node names (operation 2). Flags has no effect.
  // *IsClusterMember receives the service's answer whatever the status. A failure up to and including
  // operation 0 leaves the connection not connected.
  ULONG Connect(const WCHAR* NodeName, ULONG Flags, LONG* IsClusterMember);
  // Makes a binding to NodeName's service and then lets the previous one go; 87 for a null name,
  // 0x21000031 when no binding can be made (the previous binding and BoundNode stay as they were).
  ULONG Bind(const WCHAR* NodeName);
  // Frees the binding; 1701 and 1702 from the run time count as success; else 0x21000031.
  ULONG Unbind();
  // Binds to NodeName unless it is empty or already the bound node (case-insensitive).
  ULONG SelectNode(const WCHAR* NodeName);

  ULONG GetBoundNodeName(_qlresourcename* name) const;
  ULONG GetClusterName(_qlresourcename* name) const;
  // *count := the node count; 234 when room is smaller (nothing copied).
  ULONG GetNodeNames(_qlresourcename* names, ULONG room, ULONG* count) const;
  // The cluster's state of a node (0 up, 1 down, 2 paused, 3 joining); *state is -1 when the node
  // cannot be opened (0x21000042).
  ULONG GetNodeState(const WCHAR* node, LONG* state) const;
  // The node that owns the cluster's core group.
  ULONG GetClusterGroupOwner(_qlresourcename* node) const;
  // The node that owns the pool's cluster resource; the bound node without a cluster. *node holds the
  // bound node's name when the lookup fails (0x21000043).
  ULONG GetPoolActiveNode(const WCHAR* pool, _qlresourcename* node) const;
  // The cluster's state of the pool's resource (ClusterResourceOnline and the like); 0x21000040
  // without a cluster, 0x21000043 when the resource cannot be opened or read.
  ULONG GetPoolResourceState(const WCHAR* pool, LONG* state) const;

  // The cluster objects of a pool, a served disk and a connected disk, made (Create) or found (Open) on
  // the cluster this connection belongs to; the caller owns the object. Each answers 87 for a null out
  // pointer (else it is reset first) or a missing name, 0x21000040 without a cluster handle, 14 when
  // the object cannot be made, and the object's initialisation status (the object is gone then).
  // A pool's group is made on `node`, or on the owner of the cluster's core group when no node is
  // given or the connection was made to the cluster's name.
  ULONG CreatePoolResource(const WCHAR* pool, const WCHAR* node, std::unique_ptr<CPoolResource>* object) const;
  ULONG OpenPoolResource(const WCHAR* pool, std::unique_ptr<CPoolResource>* object) const;
  // A pool the cluster has no resource of (CPoolResource::InitializeWithoutResource).
  ULONG OpenPoolWithoutResource(const WCHAR* pool, std::unique_ptr<CPoolResource>* object) const;
  // The served disk's drive string is the letter and a colon; in pool_group when one is given, else in
  // a new group moved to node.
  ULONG CreateServedDiskResource(WCHAR drive_letter, ULONG disk_number, const WCHAR* service,
                                 const WCHAR* pool_group, const WCHAR* node,
                                 std::unique_ptr<CKeloServed>* object) const;
  ULONG OpenServedDiskResource(const WCHAR* service, std::unique_ptr<CKeloServed>* object) const;
  ULONG CreateClientDiskResource(const WCHAR* server, const WCHAR* disk, const WCHAR* comment, const WCHAR* node,
                                 std::unique_ptr<CKeloClient>* object) const;
  ULONG OpenClientDiskResource(const WCHAR* server, const WCHAR* disk, std::unique_ptr<CKeloClient>* object) const;

  bool IsLocalNode() const;
  ULONG IsClusterMember() const { return connected_ ? is_cluster_member_ : 0; }
  bool Connected() const { return connected_ != 0; }
  HCLUSTER GetClusterHandle() const { return cluster_; }
  handle_t GetBinding() const { return binding_; }

 private:
  ULONG connected_ = 0;
  ULONG is_cluster_member_ = 0;
  HCLUSTER cluster_ = nullptr;
  RPC_BINDING_HANDLE binding_ = nullptr;
  ULONG node_count_ = 0;
  WCHAR bound_node_[kNameRoom] = {};
  WCHAR cluster_name_[kNameRoom] = {};
  WCHAR node_names_[kMaxClusterNodes][kNameRoom] = {};

  // The factories' common steps: checks, the object on ClusterName, its initialisation.
  template <class Object, class Init>
  ULONG MakeClusterObject(std::unique_ptr<Object>* object, bool name_given, Init init) const;
};

// Copies a name of at most 32 characters into a zero-filled record; false (nothing written) for a
// longer one.
bool CopyName(_qlresourcename* out, const WCHAR* name);
// Whether a name fits a 33-character field.
bool NameFits(const WCHAR* name);

// "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}" and its terminator; false without writing
// when room is below 39 characters.
bool FormatGuidText(const GUID& guid, WCHAR* buffer, ULONG room);

}  // namespace vyrmgrc
