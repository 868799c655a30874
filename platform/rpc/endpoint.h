// Where end points and nodes are.
//
// A node's root directory is given by ZHK_NODE_ROOT (default /var/lib/zhk/node). Its end points
// "\pipe\NAME" are Unix sockets run/pipe/name (NAME lower-cased) below the root; run/pipe/ belongs to
// root (or, for a node run by an ordinary user in tests, to that user) and nobody else may write it.
//
// Finding a node by name (LocateNode), names compared without case:
//   1. an empty name, or this node's own name (ZHK_NODE_NAME, else the host name's first label):
//      this node's root;
//   2. a node of the node directory (ZHK_NODE_DIR, default /var/lib/zhk/nodes): the directory
//      <node directory>/<name lower-cased>, when it exists; several nodes on one machine live there;
//   3. any other name is a node on another machine, reached through ssh (client.h).
// A node name has 1 to 15 characters from letters, digits, '-', '_' and '.', and does not begin with
// '.' or '-', so it never leaves the node directory nor reads as an option.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"
#include "rpc/rpc.h"

namespace zhk::rpc {

constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;

bool ValidNodeName(std::u16string_view name);
// "\pipe\NAME" -> "name" (the socket's file name), or empty when the end point is not of that form.
std::string EndpointFileName(std::u16string_view endpoint);

std::string NodeRoot();            // this node's root
std::string NodeDirectory();       // the directory of the nodes of this machine
std::u16string LocalNodeName();    // this node's name
std::string PipeDirectory(const std::string& node_root);

struct NodeLocation {
  bool local = false;     // on this machine: root is set
  std::string root;
  std::string name;       // the node name lower-cased (remote: the ssh host)
};
// Answers RPC_S_INVALID_NET_ADDR for a name that is not a node name.
RPC_STATUS LocateNode(std::u16string_view name, NodeLocation* where);

// Checks that a pipe directory belongs to root or to the effective user and that no one else may
// write it; a socket found in any other directory could have been put there by anyone.
bool TrustedPipeDirectory(const std::string& dir);

}  // namespace zhk::rpc
