// CStorageClient: the program's connection to the management object (Durivivozu) of its node. Start-up
// connects it to the application's node and disconnects it at shutdown; the queries the wizard pages
// make (free drives, pools, disk properties) belong to the pages' work.
#pragma once

#include "client/vyrmgrc.h"
#include "ui/mfc/afxwin.h"

class CStorageClient {
 public:
  CStorageClient() = default;
  // Releases nothing: Disconnect frees the connection.
  virtual ~CStorageClient() = default;

  // Connects to the application's node (m_strNode). Negative: not connected (a refused node also
  // shows "Failed to connect to node " and the node).
  virtual HRESULT Connect();
  virtual void Disconnect();
  bool connected() const { return m_pDurivivozu != nullptr; }

 protected:
  IDurivivozu* m_pDurivivozu = nullptr;
  IQuilletMgr* m_pQuilletMgr = nullptr;
  LONG m_nClusterMember = 0;
  HRESULT m_hrLast = S_OK;
  ULONG m_nReturnCode = 0;
  bool m_bComInitialised = false;
};
