// The consoles' connection to one node's management object.
#include "netdisk/node_holder.h"

#include <map>

#include "com/objbase.h"

namespace zhk::netdisk {

// Ends the object's connection once, when the last holder sharing it goes. Holds a reference of its
// own, so the object outlives every holder's interfaces until then.
class CNodePtrHolder::Connection {
 public:
  explicit Connection(IDurivivozu* object) : object_(object) { object_->AddRef(); }
  // Disconnects while the object is still referenced, then gives up that reference. The status is
  // not looked at, since a destructor has nobody to report it to.
  ~Connection() {
    ULONG status = 0;
    object_->MVyrDisconnect(&status);
    object_->Release();
  }
  // A copy would end the same connection a second time, so sharing goes through shared_ptr only.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  IDurivivozu* object_;
};

namespace {

// The live connections by object (the object's IDurivivozu identity).
std::map<IDurivivozu*, std::weak_ptr<CNodePtrHolder::Connection>>& Connections() {
  // The map holds weak pointers, so an entry does not keep a connection open; only holders do.
  static std::map<IDurivivozu*, std::weak_ptr<CNodePtrHolder::Connection>> connections;
  return connections;
}

// Sets the pointer to null after the release, so a second call on it does nothing.
template <typename T>
void ReleaseInterface(T** p) {
  if (*p != nullptr) (*p)->Release();
  *p = nullptr;
}

}  // namespace

void CNodePtrHolder::SetName(const WCHAR* node) {
  m_szNodeName[0] = 0;
  if (node == nullptr) return;
  std::size_t n = 0;
  // The n + 1 keeps one place for the terminator, so a name that is too long is cut rather than
  // written past the array.
  while (node[n] != 0 && n + 1 < std::size(m_szNodeName)) {
    m_szNodeName[n] = node[n];
    ++n;
  }
  m_szNodeName[n] = 0;
}

// Creates the object and connects it, to the local node when node is null. A failure on the way
// leaves the holder without interfaces and with the reason in m_ulStatus, so callers check the
// holder after construction.
CNodePtrHolder::CNodePtrHolder(const WCHAR* node) {
  SetName(node);
  if (FAILED(Create())) return;
  // Creation can succeed with only some of the requested interfaces, so a good HRESULT from Create
  // is not enough.
  if (!IsValid()) {
    m_ulStatus = 0xFFFFFFFF;
    Release();
    return;
  }
  _qlresourcename local{};
  const WCHAR* target = node;
  if (node == nullptr) {
    ULONG status = 0;
    HRESULT hr = m_pDurivivozu->MVyrGetLocalNode(&local, &status);
    if (FAILED(hr)) {
      m_ulStatus = status != 0 ? status : ULONG(hr);
      Release();
      return;
    }
    // Ends the name after 32 characters at most, before it is used as a string.
    local.Name[32] = 0;
    target = local.Name;
  }
  LONG member = 0;
  ULONG status = 0;
  if (FAILED(Connect(target, &member, &status))) Release();
}

// Takes references of its own on the given interfaces; the caller keeps its own. It opens no
// connection but joins the one already recorded for the object, if there is one.
CNodePtrHolder::CNodePtrHolder(const WCHAR* node, IDiskServicesMgr* disk_services, IDurivivozu* durivivozu,
                               IDurivivozu2* durivivozu2) {
  SetName(node);
  m_pDiskServicesMgr = disk_services;
  m_pDurivivozu = durivivozu;
  m_pDurivivozu2 = durivivozu2;
  if (m_pDiskServicesMgr != nullptr) m_pDiskServicesMgr->AddRef();
  if (m_pDurivivozu != nullptr) m_pDurivivozu->AddRef();
  if (m_pDurivivozu2 != nullptr) m_pDurivivozu2->AddRef();
  Share(m_pDurivivozu != nullptr ? m_pDurivivozu : m_pDurivivozu2);
}

CNodePtrHolder::CNodePtrHolder(const CNodePtrHolder& other)
    : CNodePtrHolder(other.m_szNodeName, other.m_pDiskServicesMgr, other.m_pDurivivozu, other.m_pDurivivozu2) {
  // The delegated constructor does not take a status, so it is copied here. The copy shares the
  // connection, which then ends with the last holder and not with the first one destroyed.
  m_ulStatus = other.m_ulStatus;
}

CNodePtrHolder::~CNodePtrHolder() { Release(); }

void CNodePtrHolder::Share(IDurivivozu* object) {
  if (object == nullptr) return;
  // Asks for IDurivivozu even if the object came in as another interface, so that the key is the
  // pointer Connect stored. The reference is needed only for the lookup.
  IDurivivozu* identity = nullptr;
  if (FAILED(object->QueryInterface(IID_IDurivivozu, reinterpret_cast<void**>(&identity)))) return;
  auto it = Connections().find(identity);
  // An expired entry yields null here. A holder that finds no live connection keeps connection_
  // empty and will not disconnect the object.
  if (it != Connections().end()) connection_ = it->second.lock();
  identity->Release();
}

HRESULT CNodePtrHolder::Create() {
  // Asking for the three interfaces in one call makes them belong to one object, so connecting
  // through one of them holds for the others.
  MULTI_QI wanted[3] = {{&IID_IDiskServicesMgr, nullptr, S_OK},
                        {&IID_IDurivivozu, nullptr, S_OK},
                        {&IID_IDurivivozu2, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                                  3, wanted);
  if (FAILED(hr)) {
    m_ulStatus = 0xFFFFFFFF;
    return hr;
  }
  // Moves the reference from the MULTI_QI entry to the member without a further AddRef. An
  // interface whose own result is not S_OK is released instead and the member stays unchanged.
  auto keep = [](MULTI_QI& qi, auto** out) {
    if (qi.hr == S_OK && qi.pItf != nullptr) {
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(static_cast<void*>(qi.pItf));
    } else if (qi.pItf != nullptr) {
      qi.pItf->Release();
    }
  };
  keep(wanted[0], &m_pDiskServicesMgr);
  keep(wanted[1], &m_pDurivivozu);
  keep(wanted[2], &m_pDurivivozu2);
  return hr;
}

HRESULT CNodePtrHolder::Connect(const WCHAR* node, LONG* cluster_member, ULONG* status, ULONG flags) {
  *status = 0;
  if (m_pDurivivozu == nullptr) return E_UNEXPECTED;
  HRESULT hr = m_pDurivivozu->MVyrConnect(node, cluster_member, flags, status);
  if (FAILED(hr)) {
    // The status reported by the call is preferred; the HRESULT stands in when that status is 0,
    // so a failure is not recorded as success.
    m_ulStatus = *status != 0 ? *status : ULONG(hr);
    return hr;
  }
  IDurivivozu* identity = nullptr;
  m_pDurivivozu->QueryInterface(IID_IDurivivozu, reinterpret_cast<void**>(&identity));
  connection_ = std::make_shared<Connection>(identity != nullptr ? identity : m_pDurivivozu);
  Connections()[identity] = connection_;
  // Connection has taken its own reference, so this one can go.
  if (identity != nullptr) identity->Release();
  m_bOwnsConnection = TRUE;
  m_ulStatus = 0;
  return hr;
}

void CNodePtrHolder::Drop(IUnknown** which) {
  if (*which != nullptr) (*which)->Release();
  *which = nullptr;
}

// Gives up the connection before m_pDurivivozu. If this was the last holder sharing it, the reset
// disconnects the object. The pointers are null afterwards, so the destructor can call this again
// after a failed constructor.
void CNodePtrHolder::Release() {
  ReleaseInterface(&m_pDiskServicesMgr);
  if (connection_ != nullptr) {
    connection_.reset();
    // Runs after the reset, so the entry of a connection that has just ended goes too. A leftover
    // key could otherwise match a later object at the same address. erase returns the next
    // iterator, which keeps the loop valid.
    for (auto it = Connections().begin(); it != Connections().end();) {
      it = it->second.expired() ? Connections().erase(it) : std::next(it);
    }
  }
  ReleaseInterface(&m_pDurivivozu);
  ReleaseInterface(&m_pDurivivozu2);
  m_bOwnsConnection = FALSE;
}

BOOL CNodePtrHolder::CanServe() const {
  if (m_pDiskServicesMgr == nullptr) return FALSE;
  ULONG mask = 0, status = 0;
  HRESULT hr = m_pDiskServicesMgr->MDCGetConfiguration(&mask, &status);
  // Needs a call that succeeded, a zero status and bit 0x2: mask 0x3 gives TRUE, 0x1 gives FALSE.
  // A failed query therefore counts as not able to serve.
  return SUCCEEDED(hr) && status == 0 && (mask & 0x2) != 0 ? TRUE : FALSE;
}

}  // namespace zhk::netdisk
