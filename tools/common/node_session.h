// The session of the snapshot tools with the management object for the node being managed, the probe
// for the cluster library, and the tools' help.
//
// One session per process: the object's IDurivivozu and IQuilletMgr interfaces, bound with MVyrConnect
// to one node. A command asks for it with ConnectNode, which reuses an open session for the same node,
// so an interactive run keeps one connection across commands. Single-threaded: the caller initialised
// COM for an apartment on this thread.
#pragma once

#include <string>

#include "base/types.h"
#include "client/vyrmgrc.h"

namespace zhk::cli {

// The open session (the interfaces are null and the name empty while none is open).
struct NodeSession {
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  const WCHAR* node = nullptr;  // the managed node's name
  bool open = false;
  bool local = true;            // opened without a node name (also while none is open)
  bool clusterMember = false;
};
const NodeSession& Session();

// Opens or reuses the session for `node` (NULL: the local node). 0, or the HRESULT or status of the
// step that failed; on a cluster member without the cluster library text 120 is printed and the answer
// is E_UNEXPECTED.
ULONG ConnectNode(const WCHAR* node);
// Closes the session, when one is open.
void DisconnectNode();
// The handlers' reading of ConnectNode's answer: prints the failure (text 103 with access denied, or
// with the connection failure) and answers 0x21000031; 0 goes through as 0.
ULONG ConnectFailure(ULONG status);
// ConnectNode, then ConnectFailure: 0, or 0x21000031 after the failure was printed.
ULONG OpenSessionOrReport(const WCHAR* node);

// A second, short-lived object connected to `node` (NULL: the local node), for walks over the members
// of a cluster. On failure nothing is left open and the answer is the failure.
ULONG OpenNodeSession(const WCHAR* node, IDurivivozu** vyr, IQuilletMgr** ql, bool* clusterMember);
// Ends such a session. Reconnects the main session to its node (its binding may have moved), closing
// it when that fails.
void CloseNodeSession(IDurivivozu* vyr, IQuilletMgr* ql);

// The name a session connects to: `node`, or (NULL or empty) the local computer's name as `vyr`
// answers it. 0, or the failing HRESULT.
ULONG NameToConnect(IDurivivozu* vyr, const WCHAR* node, std::u16string* name);

// Why this computer's own node took no connection, in words with what to do, for a connection to the
// local node that failed with `status`: no node at the node root, the management object or service not
// registered there, the node or its management service not running. "" when none of these holds, or
// when `status` says the node was reached (a refused caller, a failed call).
std::string LocalNodeUnreached(ULONG status);
// Prints LocalNodeUnreached(status) as a line of its own, when it says anything.
void PrintLocalNodeUnreached(ULONG status);
// For a connection to `node` that failed with `status`: this computer's node (NULL) as
// PrintLocalNodeUnreached when that says anything; otherwise, and for another node, what stopped the
// remote call, as a line of its own ("node alpha: ssh ended before reaching the node's end point; ssh:
// Permission denied (publickey).", "too many connections of this user"), when the run time told it.
void PrintNodeUnreached(const WCHAR* node, ULONG status);

// Whether the cluster library can be loaded; asked once per process.
bool ProbeClusterTools();

// No help viewer exists here: prints `usage` (the tool's command forms) and answers 0.
ULONG ShowHelp(const WCHAR* usage);

// Status values the core and the handlers use.
constexpr ULONG kStatusCannotConnect = 0x21000031;
constexpr ULONG kStatusAccessDenied = 5;

}  // namespace zhk::cli
