/*
 * Opens and closes the storage connection of one client object. Connect initialises COM, asks one
 * new object for both interfaces, keeps them only as a pair, and then connects to the
 * application's node. Disconnect undoes this in reverse and may be called with nothing connected.
 * A failed Connect can leave COM initialised, so Disconnect is still due after it.
 */
#include "wizards/storage_client.h"

#include "base/strings.h"
#include "com/objbase.h"
#include "wizards/zhkwiz.h"

HRESULT CStorageClient::Connect() {
  if (!m_bComInitialised) {
    // S_FALSE, meaning COM was already initialised on this thread, also counts as success and also
    // needs its own CoUninitialize.
    m_bComInitialised = SUCCEEDED(CoInitialize(nullptr));
  }
  MULTI_QI wanted[2] = {{&IID_IQuilletMgr, nullptr, S_OK}, {&IID_IDurivivozu, nullptr, S_OK}};
  HRESULT hr =
      CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr, 2, wanted);
  if (FAILED(hr)) return hr;
  if (wanted[0].hr == S_OK) m_pQuilletMgr = static_cast<IQuilletMgr*>(static_cast<void*>(wanted[0].pItf));
  else if (wanted[0].pItf) wanted[0].pItf->Release();
  if (wanted[1].hr == S_OK) m_pDurivivozu = static_cast<IDurivivozu*>(static_cast<void*>(wanted[1].pItf));
  else if (wanted[1].pItf) wanted[1].pItf->Release();
  // CoCreateInstanceEx also succeeds when only some of the interfaces are available, so a
  // half-filled pair is released here.
  if (!m_pQuilletMgr || !m_pDurivivozu) {
    if (m_pQuilletMgr) m_pQuilletMgr->Release();
    if (m_pDurivivozu) m_pDurivivozu->Release();
    m_pQuilletMgr = nullptr;
    m_pDurivivozu = nullptr;
    return E_NOINTERFACE;
  }
  const CString& node = ZhkWizApp()->m_strNode;
  std::u16string wide = zhk::FromUtf8(node.GetString());
  hr = m_pDurivivozu->MVyrConnect(wide.c_str(), &m_nClusterMember, 0, &m_nReturnCode);
  if (FAILED(hr)) {
    m_pQuilletMgr->Release();
    m_pQuilletMgr = nullptr;
    ULONG code = 0;
    m_pDurivivozu->MVyrDisconnect(&code);
    m_pDurivivozu->Release();
    m_pDurivivozu = nullptr;
    AfxMessageBox(CString("Failed to connect to node ") + node);
  }
  return hr;
}

void CStorageClient::Disconnect() {
  if (m_pQuilletMgr) m_pQuilletMgr->Release();
  m_pQuilletMgr = nullptr;
  if (m_pDurivivozu) {
    ULONG code = 0;
    m_pDurivivozu->MVyrDisconnect(&code);
    m_pDurivivozu->Release();
    m_pDurivivozu = nullptr;
  }
  // This comes last because interface pointers must be released before COM is shut down for the
  // thread.
  if (m_bComInitialised) CoUninitialize();
  m_bComInitialised = false;
}
