/*
 * Keeps one process-wide connection to a node's management object and opens short-lived extra ones
 * beside it. Both kinds go through CreateAndConnect, and ConnectNode fills the shared g_session
 * and g_node_name only after every step succeeded, so a failed attempt never leaves half a
 * session. The rest turns a failed status into words: ConnectFailure reduces it to one answer for
 * the handlers, while LocalNodeUnreached and PrintNodeUnreached need the original status to find
 * the cause.
 */
#include "common/node_session.h"

#include <string>

#include <unistd.h>

#include "base/strings.h"
#include "client/cluster_binding.h"
#include "com/objbase.h"
#include "common/cli_text.h"
#include "registry/store.h"
#include "rpc/rpc.h"
#include "win32/errors.h"
#include "win32/service_wire.h"
#include "win32/services.h"

namespace zhk::cli {
namespace {

NodeSession g_session;
// Owns the characters that g_session.node points to, so it may change only together with the
// session.
std::u16string g_node_name;

bool g_probed = false;
bool g_cluster_tools = false;

void ReleaseBoth(IDurivivozu* vyr, IQuilletMgr* ql) {
  if (ql) ql->Release();
  if (vyr) vyr->Release();
}

// Steps shared by the session and the short-lived sessions: create the object with both interfaces in
// one request, name the node, connect. On failure nothing is left.
ULONG CreateAndConnect(const WCHAR* node, IDurivivozu** vyr_out, IQuilletMgr** ql_out, bool* member,
                       std::u16string* name_out) {
  *vyr_out = nullptr;
  *ql_out = nullptr;
  // The order here fixes the indexes read below: qi[0] is IQuilletMgr, qi[1] is IDurivivozu.
  MULTI_QI qi[2] = {{&IID_IQuilletMgr, nullptr, S_OK}, {&IID_IDurivivozu, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  nullptr, 2, qi);
  if (FAILED(hr)) return ULONG(hr);
  auto* ql = static_cast<IQuilletMgr*>(qi[0].pItf);
  auto* vyr = static_cast<IDurivivozu*>(qi[1].pItf);
  // CoCreateInstanceEx answers a success code other than S_OK when it got only some of the
  // interfaces, so the FAILED test lets that through and each pointer must be checked.
  if (!ql || !vyr) {
    ReleaseBoth(vyr, ql);
    // A creation that answered success without both interfaces still opens nothing.
    return hr == S_OK ? ULONG(E_NOINTERFACE) : ULONG(hr);
  }
  std::u16string name;
  // Comes after creation because the object itself answers the local computer's name when no node
  // was given.
  if (ULONG failed = NameToConnect(vyr, node, &name); failed != 0) {
    ReleaseBoth(vyr, ql);
    return failed;
  }
  LONG is_member = 0;
  ULONG status = 0;
  hr = vyr->MVyrConnect(name.c_str(), &is_member, 0, &status);
  if (FAILED(hr)) {
    ReleaseBoth(vyr, ql);
    // The status says more than the HRESULT, but it may still be 0. Falling back to the HRESULT
    // keeps a failure from being returned as 0, which callers read as success.
    return status ? status : ULONG(hr);
  }
  *vyr_out = vyr;
  *ql_out = ql;
  *member = is_member != 0;
  *name_out = std::move(name);
  return 0;
}

}  // namespace

const NodeSession& Session() { return g_session; }

ULONG NameToConnect(IDurivivozu* vyr, const WCHAR* node, std::u16string* name) {
  if (node && *node) {
    *name = node;
    return 0;
  }
  _qlresourcename local{};
  ULONG status = 0;
  HRESULT hr = vyr->MVyrGetLocalNode(&local, &status);
  if (FAILED(hr)) return ULONG(hr);
  name->assign(local.Name, WideLength(local.Name, 33));
  return 0;
}

ULONG ConnectNode(const WCHAR* node) {
  if (g_session.open) {
    // NULL reuses only a session that was itself opened with NULL; one opened by spelling out the
    // local computer's name has local false and is replaced. The other way round, that name does
    // match a session opened with NULL, since g_node_name holds the resolved name.
    if (node ? EqualNoCase(node, g_node_name) : g_session.local) return 0;
    // The old session ends before the new one is tried, so a failed switch to another node leaves
    // no session open.
    DisconnectNode();
  }
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  bool member = false;
  std::u16string name;
  ULONG status = CreateAndConnect(node, &vyr, &ql, &member, &name);
  if (status != 0) return status;
  if (member && !ProbeClusterTools()) {
    ReleaseBoth(vyr, ql);
    PrintFormat(u"%s", {LoadText(kTextClusterTools)});
    return ULONG(E_UNEXPECTED);
  }
  // The move must come before c_str() is taken below: it can replace the string's buffer, and an
  // earlier pointer would dangle.
  g_node_name = std::move(name);
  g_session.vyr = vyr;
  g_session.ql = ql;
  g_session.node = g_node_name.c_str();
  g_session.open = true;
  g_session.local = node == nullptr;
  g_session.clusterMember = member;
  return 0;
}

void DisconnectNode() {
  if (g_session.open) {
    // vyr goes last because the disconnect is called through it.
    g_session.ql->Release();
    ULONG status = 0;
    g_session.vyr->MVyrDisconnect(&status);
    g_session.vyr->Release();
  }
  g_session = NodeSession{};
  g_node_name.clear();
}

// Both spellings of access denied, 5 and 0x80070005, print the same text, and every failure
// returns kStatusCannotConnect whatever was printed.
ULONG ConnectFailure(ULONG status) {
  if (status == 0) return 0;
  if (status == kStatusAccessDenied || status == ULONG(E_ACCESSDENIED)) {
    PrintFailure(kTextConnectFailed, ULONG(E_ACCESSDENIED));
  } else {
    PrintFailure(kTextConnectFailed, kStatusCannotConnect);
  }
  return kStatusCannotConnect;
}

ULONG OpenSessionOrReport(const WCHAR* node) {
  const ULONG status = ConnectNode(node);
  const ULONG reported = ConnectFailure(status);
  // Takes the original status, since `reported` has lost the cause: 1722 has already become
  // 0x21000031.
  if (status != 0) PrintNodeUnreached(node, status);
  return reported;
}

// The checks follow the order in which a node is set up, and the first missing step answers. A
// later check makes sense only once the earlier ones hold.
std::string LocalNodeUnreached(ULONG status) {
  // Only a node that could not be reached, or an object that could not be made, has a step missing;
  // a refused caller or a failed call is told as it is.
  const bool unreached = status == ULONG(REGDB_E_CLASSNOTREG) || status == ULONG(REGDB_E_READREGDB) ||
                         status == RPC_S_SERVER_UNAVAILABLE ||
                         status == ULONG(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) || status == kStatusCannotConnect;
  if (!unreached) return "";
  const std::string root = registry::NodeRoot();
  if (access((root + "/" + registry::kStoreFileName).c_str(), F_OK) != 0) {
    return "There is no node at " + root + " (zhk-node create makes one; ZHK_NODE_ROOT names the node).";
  }
  if (status == ULONG(REGDB_E_CLASSNOTREG)) {
    return "The management object is not registered on the node at " + root +
           " (zhk-install install, or zhk-regsvr with libVYRMGRC.so, registers it).";
  }
  if (std::string why = win32::scm::NodeNotRunning(root); !why.empty()) {
    why[0] = 'T';
    return why + ".";
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"Vyrmgrs", SERVICE_QUERY_STATUS) : nullptr;
  // Read before the handles are closed, as those calls may overwrite the last error.
  const DWORD open_error = service ? 0 : GetLastError();
  SERVICE_STATUS state{};
  const bool queried = service && QueryServiceStatus(service, &state);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  // Without a manager handle the error belongs to OpenSCManagerW and says nothing about the
  // service.
  if (manager && open_error == ERROR_SERVICE_DOES_NOT_EXIST) {
    return "The management service Vyrmgrs is not registered on the node at " + root +
           " (zhk-install install, or VYRMGRS /SERVICE, registers it).";
  }
  if (queried && state.dwCurrentState != SERVICE_RUNNING) {
    return "The management service Vyrmgrs of the node at " + root + " is " +
           win32::ServiceStateName(state.dwCurrentState) + " (zhk-node service start Vyrmgrs --root " + root +
           " starts it).";
  }
  return "";
}

void PrintLocalNodeUnreached(ULONG status) {
  const std::string why = LocalNodeUnreached(status);
  if (!why.empty()) WriteText(FromUtf8(why + "\n"));
}

void PrintNodeUnreached(const WCHAR* node, ULONG status) {
  if (!node) {
    const std::string why = LocalNodeUnreached(status);
    if (!why.empty()) {
      WriteText(FromUtf8(why + "\n"));
      return;
    }
    // The node runs: a call it refused (too many connections or calls at once) says why in the run time's
    // words, as another node's does.
  }
  // Unwraps a Win32 code carried in an HRESULT: 0x800706BA has 0x8007 in its upper half and
  // becomes 0x06BA, which is 1722. Other values pass unchanged.
  const ULONG code = (status >> 16) == (0x8000u | FACILITY_WIN32) ? HRESULT_CODE(HRESULT(status)) : status;
  // FailureDetail is not tied to `status`, so its text is used only when the status is one of the
  // remote call's own.
  if (!IsRpcStatus(code)) return;
  if (const std::string detail = zhk::FailureDetail(); !detail.empty()) WriteText(FromUtf8(detail + "\n"));
}

ULONG OpenNodeSession(const WCHAR* node, IDurivivozu** vyr, IQuilletMgr** ql, bool* clusterMember) {
  std::u16string name;
  bool member = false;
  ULONG status = CreateAndConnect(node, vyr, ql, &member, &name);
  // On failure *clusterMember keeps the caller's value, while both interface pointers are null.
  if (status == 0) *clusterMember = member;
  return status;
}

void CloseNodeSession(IDurivivozu* vyr, IQuilletMgr* ql) {
  if (ql) ql->Release();
  if (vyr) {
    ULONG status = 0;
    vyr->MVyrDisconnect(&status);
    vyr->Release();
  }
  if (g_session.open) {
    LONG member = 0;
    ULONG status = 0;
    if (FAILED(g_session.vyr->MVyrConnect(g_session.node, &member, 0, &status))) DisconnectNode();
  }
}

bool ProbeClusterTools() {
  if (!g_probed) {
    // A failed load is remembered too, so a library installed later is not noticed by a running
    // process.
    g_cluster_tools = zhk::clusbind::LoadClusterApi() != 0;
    g_probed = true;
  }
  return g_cluster_tools;
}

ULONG ShowHelp(const WCHAR* usage) {
  WriteText(usage);
  return 0;
}

}  // namespace zhk::cli
