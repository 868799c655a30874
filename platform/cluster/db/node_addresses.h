// How the nodes of a cluster reach each other's services, kept in the cluster registry: the key
// "Nodes\NAME" (NodeKeyPath) of a member holds "Address" (a host name or address its ssh service
// answers on) and, when another than the caller's ssh default, "SshUser". zhk-cluster records them
// when it forms the cluster or adds a node; every node's cluster service copies them into the node's
// table of remote nodes (rpc/endpoint.h), through which the node's programs reach the others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cluster/db/database.h"

namespace zhk::cluster {

struct NodeAddress {
  std::u16string node;
  std::string address;
  std::string ssh_user;  // empty: the caller's ssh default
};

// Records (or, for an empty address, forgets) how `node` is reached. ERROR_INVALID_PARAMETER for an
// address or user the table of remote nodes would not take.
DWORD SetNodeAddress(ClusterDatabase& db, const NodeAddress& a);
// The addresses of the cluster's nodes that have one, in the order of ListNodes.
DWORD ListNodeAddresses(ClusterDatabase& db, std::vector<NodeAddress>* out);

}  // namespace zhk::cluster
