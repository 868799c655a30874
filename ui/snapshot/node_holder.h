// CNodePtrHolder: one connection of the console to the management object of a computer (or a cluster
// node), with the object's IQuilletMgr, IDurivivozu and IDiskServicesMgr.
#pragma once

#include "client/vyrmgrc.h"

namespace zhk::snapshot {

class CNodePtrHolder {
 public:
  // Creates the management object in process and connects it to `node` (nullptr: this computer). The
  // caller checks IsConnected afterwards; a holder never reconnects.
  explicit CNodePtrHolder(const WCHAR* node);
  // Releases the interfaces; a connected holder disconnects first.
  virtual ~CNodePtrHolder();
  CNodePtrHolder(const CNodePtrHolder&) = delete;
  CNodePtrHolder& operator=(const CNodePtrHolder&) = delete;

  // Both IDurivivozu and IQuilletMgr are held.
  BOOL IsConnected() const { return m_pDurivivozu != nullptr && m_pQuilletMgr != nullptr; }
  // IDiskServicesMgr is held and its configuration has the snapshot-disk driver's bit (4).
  BOOL IsSnapshotDriverInstalled() const;
  // Why the holder is not connected: 0xFFFFFFFF when no management object could be made, else the
  // status (or, without one, the HRESULT) of the failed connect; 0 when connected.
  ULONG ConnectStatus() const { return m_ulStatus; }

  WCHAR m_szNodeName[260] = {};
  IQuilletMgr* m_pQuilletMgr = nullptr;
  IDurivivozu* m_pDurivivozu = nullptr;
  IDiskServicesMgr* m_pDiskServicesMgr = nullptr;
  BOOL m_bConnected = FALSE;

 private:
  void ReleaseAll();
  ULONG m_ulStatus = 0;
};

}  // namespace zhk::snapshot
