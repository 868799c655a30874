// NetDiskCmd's session with the management object. A single node has one object; a cluster has one
// object per member (MemberSession), each connected to its own member, and the session's current
// interfaces are those of one member. A later command that names a member or the cluster reuses them.
#include <algorithm>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/vyrmgrc.h"
#include "com/objbase.h"
#include "common/node_session.h"
#include "netdiskcmd/netdiskcmd.h"
#include "rpc/rpc.h"

namespace zhk::netdiskcmd {
namespace {

constexpr ULONG kTextClusterTools = 1080;
// Room for the member names asked of a cluster.
constexpr ULONG kMaxMembers = 64;
constexpr std::size_t kNameRoom = 260;

struct Session {
  // A single node's own interfaces; on a cluster the current member's (owned by the member).
  IDurivivozu* vyr = nullptr;
  IDiskServicesMgr* disks = nullptr;
  std::u16string node;
  bool open = false;
  bool clusterMember = false;
  // Every member in the cluster's order; one that could not be reached holds no interfaces.
  std::vector<std::unique_ptr<MemberSession>> members;
};
Session g_session;

void Release(IDurivivozu* vyr, IDiskServicesMgr* disks) {
  if (disks) disks->Release();
  if (vyr) vyr->Release();
}

// Creates the management object asking for both interfaces in one request. On failure nothing is held.
HRESULT CreateObject(IDurivivozu** vyr, IDiskServicesMgr** disks) {
  *vyr = nullptr;
  *disks = nullptr;
  MULTI_QI qi[2] = {{&IID_IDiskServicesMgr, nullptr, S_OK}, {&IID_IDurivivozu, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                                  2, qi);
  auto* d = static_cast<IDiskServicesMgr*>(qi[0].pItf);
  auto* v = static_cast<IDurivivozu*>(qi[1].pItf);
  if (FAILED(hr) || !d || !v) {
    Release(v, d);
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  *vyr = v;
  *disks = d;
  return S_OK;
}

// Whether the node of the open session no longer answers: its management service stopped since the
// session was opened (an interactive session outlives it). A new connection then says so.
bool NodeGone(IDurivivozu* vyr) {
  WCHAR text[2];
  ULONG rc = 0;
  return vyr && FAILED(vyr->MVyrGetErrorString(0, text, 2, &rc)) && rc == ULONG(RPC_S_SERVER_UNAVAILABLE);
}

void SetCurrent(const MemberSession& m) {
  g_session.vyr = m.vyr;
  g_session.disks = m.disks;
  g_session.node = m.nodeName;
}

void CloseSingle() {
  if (g_session.open && g_session.members.empty()) {
    ULONG rc = 0;
    if (g_session.vyr) g_session.vyr->MVyrDisconnect(&rc);
    Release(g_session.vyr, g_session.disks);
  }
  g_session.vyr = nullptr;
  g_session.disks = nullptr;
  g_session.node.clear();
  g_session.open = false;
  g_session.clusterMember = false;
}

// The cluster's name and member names through `vyr`; false when they cannot be read.
bool ReadMembers(IDurivivozu* vyr, std::u16string* cluster, std::vector<std::u16string>* names) {
  _qlresourcename cluster_name{};
  std::vector<_qlresourcename> room(kMaxMembers);
  ULONG count = 0, rc = 0;
  vyr->MVyrGetClusterInfo(&cluster_name, nullptr, 0, &count, &rc);
  if (rc != 0 && rc != ERROR_MORE_DATA) return false;
  count = std::min(count, kMaxMembers);
  ULONG filled = 0;
  rc = 0;
  HRESULT hr = vyr->MVyrGetClusterInfo(&cluster_name, room.data(), kMaxMembers, &filled, &rc);
  if (FAILED(hr) || rc != 0) return false;
  cluster->assign(cluster_name.Name, WideLength(cluster_name.Name, 33));
  for (ULONG i = 0; i < std::min(filled, kMaxMembers); ++i) {
    names->emplace_back(room[i].Name, WideLength(room[i].Name, 33));
  }
  return true;
}

}  // namespace

MemberSession::MemberSession(const WCHAR* node, const WCHAR* cluster) {
  WideCopy(nodeName, kNameRoom, node ? std::u16string_view(node) : std::u16string_view());
  WideCopy(clusterName, kNameRoom, cluster ? std::u16string_view(cluster) : std::u16string_view());
  if (FAILED(CreateObject(&vyr, &disks))) return;
  std::u16string name;
  if (cli::NameToConnect(vyr, nodeName[0] ? nodeName : nullptr, &name) != 0) {
    Release(vyr, disks);
    vyr = nullptr;
    disks = nullptr;
    return;
  }
  if (!nodeName[0]) WideCopy(nodeName, kNameRoom, name);
  LONG member = 0;
  ULONG rc = 0;
  if (FAILED(vyr->MVyrConnect(name.c_str(), &member, 0, &rc))) {
    Release(vyr, disks);
    vyr = nullptr;
    disks = nullptr;
    return;
  }
  connected = true;
  clusterMember = member != 0;
}

MemberSession::~MemberSession() {
  if (disks) disks->Release();
  if (vyr) {
    ULONG rc = 0;
    if (connected) vyr->MVyrDisconnect(&rc);
    vyr->Release();
  }
}

ULONG ConnectNetDiskNode(const WCHAR* node, IDurivivozu** vyr, IDiskServicesMgr** disks, bool* clusterMember) {
  if (!vyr || !disks || !clusterMember) return ERROR_INVALID_PARAMETER;
  *vyr = nullptr;
  *disks = nullptr;
  *clusterMember = false;
  if (g_session.open) {
    bool reuse = false;
    if (!g_session.members.empty()) {
      reuse = SelectMember(node);
      if (!reuse) FreeMembers();
    } else {
      reuse = (!node || EqualNoCase(node, g_session.node)) && !NodeGone(g_session.vyr);
      if (!reuse) CloseSingle();
    }
    if (reuse) {
      *vyr = g_session.vyr;
      *disks = g_session.disks;
      *clusterMember = g_session.clusterMember;
      return 0;
    }
  }

  IDurivivozu* v = nullptr;
  IDiskServicesMgr* d = nullptr;
  HRESULT hr = CreateObject(&v, &d);
  if (FAILED(hr)) return ULONG(hr);
  std::u16string name;
  if (ULONG status = cli::NameToConnect(v, node, &name); status != 0) {
    Release(v, d);
    return status;
  }
  LONG member = 0;
  ULONG rc = 0;
  hr = v->MVyrConnect(name.c_str(), &member, 0, &rc);
  if (FAILED(hr)) {
    Release(v, d);
    return rc ? rc : ULONG(hr);
  }
  if (!member) {
    g_session.vyr = v;
    g_session.disks = d;
    g_session.node = name;
    g_session.open = true;
    g_session.clusterMember = false;
    *vyr = v;
    *disks = d;
    return 0;
  }
  if (!cli::ProbeClusterTools()) {
    rc = 0;
    v->MVyrDisconnect(&rc);
    Release(v, d);
    cli::PrintFormat(u"%s", {cli::LoadText(kTextClusterTools)});
    return ULONG(E_UNEXPECTED);
  }
  std::u16string cluster;
  std::vector<std::u16string> names;
  bool read = ReadMembers(v, &cluster, &names);
  rc = 0;
  v->MVyrDisconnect(&rc);
  Release(v, d);
  if (!read) return cli::kStatusCannotConnect;
  std::vector<std::unique_ptr<MemberSession>> members;
  for (const auto& n : names) {
    auto m = std::make_unique<MemberSession>(n.c_str(), cluster.c_str());
    members.push_back(std::move(m));
  }
  auto first = std::find_if(members.begin(), members.end(), [](const auto& m) { return m->Valid(); });
  if (first == members.end()) return cli::kStatusCannotConnect;
  g_session.members = std::move(members);
  SetCurrent(**first);
  g_session.open = true;
  g_session.clusterMember = true;
  // A member named by the command is the one it works on.
  SelectMember(name.c_str());
  *vyr = g_session.vyr;
  *disks = g_session.disks;
  *clusterMember = true;
  return 0;
}

void DisconnectNetDiskNode() {
  if (!g_session.members.empty()) {
    FreeMembers();
  } else {
    CloseSingle();
  }
}

const WCHAR* SessionNode() { return g_session.open ? g_session.node.c_str() : nullptr; }

ULONG MemberCount() { return ULONG(g_session.members.size()); }

// A reachable member, or null.
static const MemberSession* MemberAt(ULONG index) {
  if (index >= g_session.members.size() || !g_session.members[index]->Valid()) return nullptr;
  return g_session.members[index].get();
}

IDiskServicesMgr* MemberDisks(ULONG index) {
  const MemberSession* m = MemberAt(index);
  return m ? m->disks : nullptr;
}

IDurivivozu* MemberVyr(ULONG index) {
  const MemberSession* m = MemberAt(index);
  return m ? m->vyr : nullptr;
}

const WCHAR* MemberNodeName(ULONG index) {
  return index < g_session.members.size() ? g_session.members[index]->nodeName : u"";
}

const WCHAR* MemberClusterName(ULONG index) {
  const MemberSession* m = MemberAt(index);
  return m ? m->clusterName : u"";
}

bool SelectMember(const WCHAR* name) {
  std::u16string wanted = name ? std::u16string(name) : g_session.node;
  // The current member stays current when it answers to the name (the cluster's name fits them all).
  for (const auto& m : g_session.members) {
    if (m->Valid() && EqualNoCase(g_session.node, m->nodeName) &&
        (EqualNoCase(wanted, m->nodeName) || EqualNoCase(wanted, m->clusterName))) {
      return true;
    }
  }
  for (const auto& m : g_session.members) {
    if (m->Valid() && (EqualNoCase(wanted, m->nodeName) || EqualNoCase(wanted, m->clusterName))) {
      SetCurrent(*m);
      return true;
    }
  }
  return false;
}

void FreeMembers() {
  g_session.members.clear();
  g_session.vyr = nullptr;
  g_session.disks = nullptr;
  g_session.node.clear();
  g_session.open = false;
  g_session.clusterMember = false;
}

}  // namespace zhk::netdiskcmd
