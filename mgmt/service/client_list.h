// The client list of served network disks: the names of the client nodes this node's network-disk
// server lets in, kept in the cluster registry for the served-disk resource DLL, which makes the
// server driver's list of enabled clients equal to it on whichever node brings a served disk online.
//
// Where: REG_SZ "ClientList" under "ResourceTypes\ZHK Served Disk\Parameters" of the cluster registry
// (created when absent). Only a cluster member has the list; off a cluster nothing is written.
//
// Text: the names in the server driver's order, separated by single blanks; the empty string when
// there are none. A name is read within its 16-character field whether or not it is terminated.
//
// The list is rewritten whole after every successful enable or disable of a client node. A failure to
// count or list the server's clients writes nothing, so the list keeps its last good text.
#pragma once

#include <string>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "kelo_records.h"

namespace zhk::vyrmgrs {

inline constexpr const char16_t* kClientListKeyPath = u"ResourceTypes\\ZHK Served Disk\\Parameters";
inline constexpr const char16_t* kClientListValue = u"ClientList";

// The client-list key of the cluster registry, and the cluster handle that holds it.
struct ClientListKey {
  HKEY key = nullptr;
  HCLUSTER cluster = nullptr;
};
// False (and nothing open) off a cluster or when the key cannot be opened or created.
bool OpenClientListKey(ClientListKey* key);
void CloseClientListKey(ClientListKey* key);

// Where the enabled clients come from: the network-disk server through KELO_API, or a test's stand-in.
struct ClientSource {
  ULONG (*count)(ULONG* count);
  ULONG (*list)(_CLIENT_INFO* table, ULONG room, ULONG* count);
};
const ClientSource& ServerClientSource();

// The list's text for `count` records.
std::u16string ClientListText(const _CLIENT_INFO* clients, ULONG count);

// Rewrites the list from `source`. 0 when written; ERROR_NOT_FOUND off a cluster (nothing to do);
// otherwise the failing step's status, with nothing written.
DWORD RewriteClientList(const ClientSource& source = ServerClientSource());

}  // namespace zhk::vyrmgrs
