// The caller check of the management interface.
//
// A call is allowed only when its caller (the identity the socket reported: uid, gid, supplementary
// groups) holds one of:
//   - "Administrators": uid 0;
//   - "ZHK Administrators": the node's administrators group (the one its registry records,
//     zhk-administrators unless the node was made with another), defined in the system's group file
//     (/etc/group) -- a group of that name from any other source does not count;
//   - on a node configured as a domain member only, the domain groups "Domain Admins" and
//     "ZHK Admins" as the system's name service presents them ("DOMAIN\name", "name@DOMAIN" or
//     "name"), and only when the name service's group is not a group of the local group file.
// A node is a domain member when its root holds the file "domain" with the domain's name on its first
// line. Every failure (no identity, an unreadable group file, domain file or registry, a failing
// name-service query) refuses the call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "rpc/rpc.h"

namespace zhk::vyrmgr {

constexpr const char* kLocalAdminGroup = "zhk-administrators";
constexpr const char* kDomainAdminsGroup = "Domain Admins";
constexpr const char* kDomainZhkAdminsGroup = "ZHK Admins";

// Answers 0 and *gid when the name service knows the group, ENOENT when it does not, another errno
// when the query failed.
using GroupLookup = std::function<int(const std::string& name, gid_t* gid)>;

struct AuthorizationSettings {
  std::string group_file = "/etc/group";
  std::string admin_group = kLocalAdminGroup;  // the node's administrators group
  std::string domain;  // empty: not a domain member
  GroupLookup lookup;  // the system's name service (getgrnam_r) when empty
};

// Reads this node's settings from its root: the domain file, and the administrators group from the
// registry (when the node has one). False when either exists but cannot be read.
bool LoadAuthorizationSettings(const std::string& node_root, AuthorizationSettings* settings);

// 0 to allow, 5 (access denied) to refuse.
RPC_STATUS AuthorizeIdentity(const AuthorizationSettings& settings, const zhk::rpc::CallerIdentity& caller);

// The security callback registered with the interface: this node's settings (ZHK_NODE_ROOT), the
// caller of the call behind binding. Root is allowed without reading any file. A check that could not
// read the node's files for want of descriptors or memory still refuses, with RPC_S_SERVER_TOO_BUSY:
// the caller is not told that it is no administrator when the service is merely out of room.
RPC_STATUS AuthorizeCaller(const RpcInterfaceId& iface, handle_t binding);

// Whether the caller passes this node's check; the server's choice of privileged callers (who get the
// connection slots kept for administrators).
bool IsNodeAdministrator(const zhk::rpc::CallerIdentity& caller);

}  // namespace zhk::vyrmgr
