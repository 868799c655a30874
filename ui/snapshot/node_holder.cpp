// The console's connection to one computer's management object.
#include "snapshot/node_holder.h"

#include "com/objbase.h"

namespace zhk::snapshot {

// Creates one in-process management object, asks it for three interfaces in a single call and
// connects it to a node. Two of the interfaces are required and IDiskServicesMgr is optional. When
// a required interface is missing or the connect fails, whatever was obtained is released and
// m_ulStatus keeps a code, so IsConnected can judge by the pointers alone. m_bConnected is set
// last and tells the destructor that a disconnect is owed.
CNodePtrHolder::CNodePtrHolder(const WCHAR* node) {
  if (node != nullptr) {
    std::size_t n = 0;
    // Stops after 259 characters, so the zero-initialised last element stays as the terminator; a
    // longer name is cut.
    while (node[n] != 0 && n + 1 < std::size(m_szNodeName)) {
      m_szNodeName[n] = node[n];
      ++n;
    }
  }
  MULTI_QI wanted[3] = {{&IID_IQuilletMgr, nullptr, S_OK}, {&IID_IDurivivozu, nullptr, S_OK},
                        {&IID_IDiskServicesMgr, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr, 3,
                                  wanted);
  if (FAILED(hr)) {
    m_ulStatus = 0xFFFFFFFF;
    return;
  }
  // Each interface whose own answer is S_OK is kept.
  auto keep = [](MULTI_QI& qi, auto** out) {
    if (qi.hr == S_OK && qi.pItf != nullptr) {
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(static_cast<void*>(qi.pItf));
    } else if (qi.pItf != nullptr) {
      qi.pItf->Release();
    }
  };
  keep(wanted[0], &m_pQuilletMgr);
  keep(wanted[1], &m_pDurivivozu);
  keep(wanted[2], &m_pDiskServicesMgr);
  if (m_pDurivivozu == nullptr || m_pQuilletMgr == nullptr) {
    m_ulStatus = 0xFFFFFFFF;
    ReleaseAll();
    return;
  }
  LONG member = 0;
  ULONG status = 0;
  hr = m_pDurivivozu->MVyrConnect(node != nullptr ? m_szNodeName : nullptr, &member, 0, &status);
  if (FAILED(hr)) {
    m_ulStatus = status != 0 ? status : ULONG(hr);
    ReleaseAll();
    return;
  }
  m_bConnected = TRUE;
}

void CNodePtrHolder::ReleaseAll() {
  for (IUnknown** p : {reinterpret_cast<IUnknown**>(&m_pQuilletMgr), reinterpret_cast<IUnknown**>(&m_pDurivivozu),
                       reinterpret_cast<IUnknown**>(&m_pDiskServicesMgr)}) {
    if (*p != nullptr) (*p)->Release();
    *p = nullptr;
  }
}

CNodePtrHolder::~CNodePtrHolder() {
  if (m_pQuilletMgr != nullptr) m_pQuilletMgr->Release();
  m_pQuilletMgr = nullptr;
  if (m_pDiskServicesMgr != nullptr) m_pDiskServicesMgr->Release();
  m_pDiskServicesMgr = nullptr;
  if (m_pDurivivozu != nullptr) {
    // The disconnect is a call on this interface, so it has to come before its Release.
    if (m_bConnected) {
      ULONG status = 0;
      m_pDurivivozu->MVyrDisconnect(&status);
    }
    m_pDurivivozu->Release();
    m_pDurivivozu = nullptr;
  }
}

BOOL CNodePtrHolder::IsSnapshotDriverInstalled() const {
  if (m_pDiskServicesMgr == nullptr) return FALSE;
  ULONG configuration = 0, status = 0;
  HRESULT hr = m_pDiskServicesMgr->MDCGetConfiguration(&configuration, &status);
  // A configuration of 6 passes, since 6 & 4 is 4, and 3 does not; a failed call or a non-zero
  // status counts as not installed.
  return SUCCEEDED(hr) && status == 0 && (configuration & 4) != 0 ? TRUE : FALSE;
}

}  // namespace zhk::snapshot
