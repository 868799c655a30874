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
//   3. any other name is a node on another machine, reached through ssh (client.h). When this node's
//      table of remote nodes (<node root>/run/remote-nodes, NodeTablePath) names it, ssh is told the
//      address and the user found there; else ssh's own configuration resolves the name.
//
// The table of remote nodes: one line per node, "NAME ADDRESS [USER]", words separated by blanks,
// '#' lines and empty lines ignored. The cluster service writes it from the cluster's members; it is
// read only while it and its folder belong to root or to this process's user and nobody else may write
// them (a table anyone could change could send the node's calls anywhere), and a line whose words are
// not of the forms below is ignored.
// A node name has 1 to 15 characters from letters, digits, '-', '_' and '.', and does not begin with
// '.' or '-', so it never leaves the node directory nor reads as an option.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
  std::string address;    // remote: the address of the node's table, empty when it has none
  std::string user;       // remote: the ssh user of the node's table, empty for ssh's choice
};
// Answers RPC_S_INVALID_NET_ADDR for a name that is not a node name.
RPC_STATUS LocateNode(std::u16string_view name, NodeLocation* where);

// ---- the table of remote nodes ----
struct RemoteNode {
  std::u16string name;
  std::string address;  // a host name, an IPv4 address or an IPv6 address
  std::string user;     // empty: ssh's choice
};
std::string NodeTablePath(const std::string& node_root);
// A host name or address ssh can be given: 1 to 253 letters, digits, '.', '-', ':', not beginning
// with '-' (nothing ssh could read as an option or expand).
bool ValidNodeAddress(std::string_view address);
// A login name: 1 to 32 letters, digits, '_', '-', '.', beginning with a letter or '_'.
bool ValidSshUser(std::string_view user);
// The entries of the table text (invalid lines left out).
std::vector<RemoteNode> ParseNodeTable(std::string_view text);
// Reads the table of the node at node_root; empty when there is none or it is not trusted.
std::vector<RemoteNode> ReadNodeTable(const std::string& node_root);
// Replaces the table of the node at node_root (written whole, then renamed into place; mode 0644).
// Entries that are not valid are refused: false, with why.
bool WriteNodeTable(const std::string& node_root, const std::vector<RemoteNode>& nodes, std::string* why);

// Checks that a pipe directory belongs to root or to the effective user and that no one else may
// write it; a socket found in any other directory could have been put there by anyone.
bool TrustedPipeDirectory(const std::string& dir);

}  // namespace zhk::rpc
