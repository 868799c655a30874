// CStorageClient: the program's connection to the management object (Durivivozu) of its node, and
// the few facts the wizards need from the storage side: the free drive letters, the node's pools, a
// pool's virtual disk of a family, and the properties of a virtual disk or snapshot. Start-up connects
// the application's instance to its node (m_strNode) and disconnects it at shutdown; a page may
// connect a short-lived instance of its own. Each Connect initialises COM for the thread, each
// Disconnect uninitialises it once.
//
// Names cross the management object as wide strings in 33-character fields and come back as the
// program's 8-bit strings. The list calls first ask for the count (an answer of 0x2000000F, "more
// room needed", is the count-only answer), then list into a buffer of that many names. A failing
// list or information call shows nothing: the caller gets what was found so far.
#pragma once

#include <vector>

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

  // Appends "<None>" (except in the SnapshotForBackup and RestoreFromSnapshot wizards), then "A:" to
  // "Z:" for each free letter of the connected node; "Unable to get available drives" when they
  // cannot be read.
  void GetAvailableDrives(std::vector<CString>& list);
  // Appends the node's pools in the order the node lists them.
  void ListPools(std::vector<CString>& list);
  // The virtual disk (snapshot number 0) of family `family` in the pool; empty when there is none.
  // Family numbers are counted per pool, so the pool is the one the caller's disk lives in.
  CString FindPrimaryDisk(const char* pool, ULONG family);
  // A property of the virtual disk or snapshot named exactly `name` (case counts) in any pool of the
  // node: "ParentName", "PoolName", "DriveString" as the result; "Capacity", "CapacityUnits",
  // "FamilyNumber" into *value (the result is empty). Another name, or a numeric one without `value`:
  // "Unexpected resource name" and an empty result. Empty when the disk is not found.
  CString GetResourceProperty(const char* name, const char* property, ULONG* value);

  HRESULT last_result() const { return m_hrLast; }

 protected:
  IDurivivozu* m_pDurivivozu = nullptr;
  IQuilletMgr* m_pQuilletMgr = nullptr;
  LONG m_nClusterMember = 0;
  HRESULT m_hrLast = S_OK;
  ULONG m_nReturnCode = 0;
  bool m_bComInitialised = false;

 private:
  enum class ListResult { kListed, kEmpty, kCountFailed, kListFailed };
  // The names of type `type` (2: the node's pools, pool null; 1: the pool's disks and snapshots).
  ListResult ListNames(const char* pool, ULONG type, std::vector<std::u16string>* names);
  // One virtual disk's or snapshot's record; false when the call fails.
  bool GetDiskRecord(const std::u16string& pool, const std::u16string& name, _qlgetresource* record);
};
