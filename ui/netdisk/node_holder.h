// CNodePtrHolder: one connection of the network-disk consoles to one node: the node's
// IDiskServicesMgr, IDurivivozu and IDurivivozu2 of one management object.
//
// Holders may share one object (a page or wizard copies a member list from the snap-in's holders).
// The connection belongs to all holders sharing the object and ends (MVyrDisconnect) when the last of
// them goes, whichever was made first.
#pragma once

#include <memory>

#include "client/vyrmgrc.h"

namespace zhk::netdisk {

class CNodePtrHolder {
 public:
  // Creates the management object in process and connects it to `node` (null: this computer).
  explicit CNodePtrHolder(const WCHAR* node);
  // A holder of another holder's object (each interface given a reference of its own); it shares that
  // object's connection when one was made, and never owns one of its own.
  CNodePtrHolder(const WCHAR* node, IDiskServicesMgr* disk_services, IDurivivozu* durivivozu,
                 IDurivivozu2* durivivozu2);
  CNodePtrHolder(const CNodePtrHolder& other);
  CNodePtrHolder& operator=(const CNodePtrHolder&) = delete;
  virtual ~CNodePtrHolder();

  // IDiskServicesMgr and IDurivivozu are both held.
  BOOL IsValid() const { return m_pDiskServicesMgr != nullptr && m_pDurivivozu != nullptr; }
  // The node's configuration answers status 0 with the server support driver's bit (0x2).
  BOOL CanServe() const;
  // Why the holder is not valid: 0xFFFFFFFF when no management object was made, else the connect's
  // status (or, without one, its HRESULT); 0 when connected.
  ULONG ConnectStatus() const { return m_ulStatus; }

  WCHAR m_szNodeName[260] = {};
  IDiskServicesMgr* m_pDiskServicesMgr = nullptr;
  IDurivivozu* m_pDurivivozu = nullptr;
  IDurivivozu2* m_pDurivivozu2 = nullptr;
  BOOL m_bOwnsConnection = FALSE;

  // The connection of one object, shared by the holders of that object.
  class Connection;

  // ---- steps of a connection, also used for the snap-in's own connection ----
  // Creates the object asking for the three interfaces in one request; keeps each one whose own
  // result is S_OK. The request's HRESULT.
  HRESULT Create();
  // MVyrConnect(node, flags) on the held object; on success the holder owns the connection.
  HRESULT Connect(const WCHAR* node, LONG* cluster_member, ULONG* status, ULONG flags = 0);
  // Releases everything held; the connection ends when no other holder shares it.
  void Release();
  // Releases one interface (IDurivivozu or IDiskServicesMgr), the connection kept by the others.
  void Drop(IUnknown** which);

 private:
  void Share(IDurivivozu* object);
  void SetName(const WCHAR* node);
  std::shared_ptr<Connection> connection_;
  ULONG m_ulStatus = 0;
};

}  // namespace zhk::netdisk
