// IDiskServicesMgr: the network disks of the bound node. Every method but the four with a cluster path
// is one operation of the bound node's service; none moves the binding.
//
// The interface's result rule: a null lpReturnCode gives E_UNEXPECTED; no connection gives
// 0x21000032 and E_UNEXPECTED; a remote call that raised gives its code and E_UNEXPECTED; otherwise
// S_OK, whatever status the node answered (callers read lpReturnCode). A step of a cluster path that
// fails gives its status and E_UNEXPECTED.
#include <cstring>

#include "base/ntstatus.h"
#include "base/winerror.h"
#include "client/cluster_resources.h"
#include "client/durivivozu.h"
#include "idl/vyrmgr_client.h"
#include "ql_status.h"
#include "vyr_status.h"
#include "win32/devbroadcast.h"

namespace vyrmgrc {
namespace {

using namespace zhk::vyrmgr;

constexpr ULONG kClusterNameRoom = 25;  // what the server driver's cluster name needs with its terminator
constexpr ULONG kConnected = 3;         // _CLIENT_DISK_INFO State

LONG* L(ULONG* p) { return reinterpret_cast<LONG*>(p); }

// call(binding)'s status, or the code of the exception it raised (*raised tells which).
template <class Call>
ULONG Guarded(Call call, bool* raised) {
  *raised = true;
  return RpcExceptionGuard([&] {
    LONG status = call();
    *raised = false;
    return status;
  });
}

HRESULT Failed(ULONG* lpReturnCode, ULONG status) {
  *lpReturnCode = status;
  return E_UNEXPECTED;
}

}  // namespace

template <class Call>
HRESULT CDurivivozu::OnBoundNode(ULONG* lpReturnCode, Call call) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  bool raised = false;
  handle_t binding = connection_->GetBinding();
  *lpReturnCode = Guarded([&] { return call(binding); }, &raised);
  return raised ? E_UNEXPECTED : S_OK;
}

// ---- serving ------------------------------------------------------------------------------------------

HRESULT CDurivivozu::MDSSetClusterName(const WCHAR* ClusterName, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloSetClusterName(b, ClusterName); });
}

HRESULT CDurivivozu::MDSGetClusterName(WCHAR* ClusterName, ULONG* StringLen, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  // The name needs a room of 25 characters; a caller that says its room is smaller learns the size.
  if (StringLen && *StringLen < kClusterNameRoom) {
    *StringLen = kClusterNameRoom;
    *lpReturnCode = ERROR_MORE_DATA;
    return S_OK;
  }
  WCHAR room[kClusterNameRoom] = {};
  HRESULT hr = OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloGetClusterName(b, ClusterName ? room : nullptr); });
  if (hr == S_OK && *lpReturnCode == 0) std::memcpy(ClusterName, room, sizeof room);
  return hr;
}

HRESULT CDurivivozu::MDSGetDiskCount(ULONG* DiskCount, ULONG* ConfigCount, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloGetDiskCount(b, L(DiskCount), L(ConfigCount)); });
}

HRESULT CDurivivozu::MDSGetPartitionCount(ULONG DiskNumber, ULONG* PartitionCount, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode,
                     [&](handle_t b) { return RpcKeloGetPartitionCount(b, LONG(DiskNumber), L(PartitionCount)); });
}

HRESULT CDurivivozu::MDSStartService(UCHAR DriveLetter, ULONG DiskNumber, const WCHAR* ServiceName, UCHAR* lpReserved,
                                     ULONG BufferCount, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  if (!connection_->IsClusterMember()) {
    return OnBoundNode(lpReturnCode, [&](handle_t b) {
      return RpcKeloStartService(b, DriveLetter, LONG(DiskNumber), ServiceName, lpReserved, LONG(BufferCount),
                                 LONG(Flags));
    });
  }
  // On a cluster the disk is served by a "ZHK Served Disk" resource, whose DiskID is the letter.
  WCHAR letter = DriveLetter >= 'a' && DriveLetter <= 'z' ? WCHAR(DriveLetter - 'a' + 'A') : WCHAR(DriveLetter);
  if (letter < u'A' || letter > u'Z') return Failed(lpReturnCode, QL_BAD_DRIVE_LETTER);
  // A virtual disk or snapshot behind the letter is served in its pool's group.
  _qlresourcename disk{}, pool{};
  bool raised = false;
  handle_t binding = connection_->GetBinding();
  ULONG status = Guarded([&] { return RpcQlQueryByDrive(binding, letter, &disk); }, &raised);
  bool in_pool = status == 0;
  if (in_pool) {
    disk.Name[kNameRoom - 1] = 0;
    status = Guarded([&] { return RpcQlQueryNameSpace(binding, disk.Name, &pool); }, &raised);
    if (status != 0) return Failed(lpReturnCode, status);
    pool.Name[kNameRoom - 1] = 0;
    // The letter is the disk's only while its pool is bound: a pool still coming online (a node just
    // started, a group on its way to another node) or offline has no such disk to serve yet, and the
    // caller learns that the pool must be bound first.
    LONG pool_state = ClusterResourceStateUnknown;
    status = connection_->GetPoolResourceState(pool.Name, &pool_state);
    if (status != 0) return Failed(lpReturnCode, status);
    if (pool_state != ClusterResourceOnline) return Failed(lpReturnCode, ULONG(STATUS_DEVICE_OFF_LINE));
  } else if (raised || status != QL_NO_SUCH_NAME) {
    return Failed(lpReturnCode, status);
  }
  _qlresourcename bound{};
  connection_->GetBoundNodeName(&bound);
  std::unique_ptr<CKeloServed> served;
  status = in_pool ? connection_->CreateServedDiskResource(letter, 0, ServiceName, pool.Name, nullptr, &served)
                   : connection_->CreateServedDiskResource(letter, DiskNumber, ServiceName, nullptr, bound.Name, &served);
  if (status == 0) status = served->Online();
  if (status != 0) return Failed(lpReturnCode, status);
  *lpReturnCode = 0;
  return S_OK;
}

HRESULT CDurivivozu::MDSStopService(ULONG DiskNumber, const WCHAR* ServiceName, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  if (!connection_->IsClusterMember()) {
    return OnBoundNode(lpReturnCode,
                       [&](handle_t b) { return RpcKeloStopService(b, LONG(DiskNumber), ServiceName, LONG(Flags)); });
  }
  std::unique_ptr<CKeloServed> served;
  ULONG status = connection_->OpenServedDiskResource(ServiceName, &served);
  if (status == 0) status = served->Offline();
  if (status == 0) status = served->Delete();
  if (status != 0) return Failed(lpReturnCode, status);
  *lpReturnCode = 0;
  return S_OK;
}

HRESULT CDurivivozu::MDSGetDiskStatus(_DISK_INFO* lpDiskInfo, ULONG BufferCount, ULONG* lpEntryCount, ULONG* ChangeID,
                                      ULONG Flags, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloGetDiskStatus(b, lpDiskInfo, LONG(BufferCount), L(lpEntryCount), L(ChangeID), LONG(Flags));
  });
}

HRESULT CDurivivozu::MDSGetServiceStatus(const WCHAR* ServiceName, _DISK_INFO* DiskInfo, ULONG* ChangeID, ULONG Flags,
                                         ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloGetServiceStatus(b, ServiceName, DiskInfo, L(ChangeID), LONG(Flags));
  });
}

HRESULT CDurivivozu::MDSGetPartitionStatus(ULONG DiskNumber, _PART_INFO* lpPartInfo, ULONG BufferCount,
                                           ULONG* lpEntryCount, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloGetPartitionStatus(b, LONG(DiskNumber), lpPartInfo, LONG(BufferCount), L(lpEntryCount));
  });
}

HRESULT CDurivivozu::MDSWaitForChangeNotification(ULONG ChangeID, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloWaitForChangeNotification(b, LONG(ChangeID)); });
}

HRESULT CDurivivozu::MDSCompleteChangeNotification(ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloCompleteChangeNotification(b); });
}

HRESULT CDurivivozu::MDSEnableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloEnableClientNode(b, ClientName); });
}

HRESULT CDurivivozu::MDSDisableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloDisableClientNode(b, ClientName); });
}

HRESULT CDurivivozu::MDSGetEnabledClientCount(ULONG* ClientCount, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloGetEnabledClientCount(b, L(ClientCount)); });
}

HRESULT CDurivivozu::MDSListEnabledClientNodes(_CLIENT_INFO* lpClientInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                               ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloListEnabledClientNodes(b, lpClientInfo, LONG(BufferCount), L(lpEntryCount));
  });
}

// ---- the client's subnets and drivers -------------------------------------------------------------------

HRESULT CDurivivozu::MDCGetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                             ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode,
                     [&](handle_t b) { return RpcKeloGetSubnetInformation(b, pSI, LONG(TableLength), L(EntryCount)); });
}

HRESULT CDurivivozu::MDCSetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloSetSubnetInformation(b, pSI, LONG(TableLength)); });
}

HRESULT CDurivivozu::MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                                    ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloGetScannedSubnetInformation(b, pSI, LONG(TableLength), L(EntryCount));
  });
}

HRESULT CDurivivozu::MDCAssignDriveLetter(ULONG dwDriveNumber, WCHAR ccDriveLetter, ULONG reserved,
                                          ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) {
    return RpcKeloAssignDriveLetter(b, LONG(dwDriveNumber), ccDriveLetter, LONG(reserved));
  });
}

HRESULT CDurivivozu::MDCGetConfiguration(ULONG* lpConfiguration, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloGetConfiguration(b, L(lpConfiguration)); });
}

// ---- connecting network disks -------------------------------------------------------------------------

// The letters of the network disk Service of Cluster connected on this computer: its drive map when
// the bound node is this computer and the disk is connected with a disk number; else 0.
ULONG CDurivivozu::ConnectedLetters(const WCHAR* Cluster, const WCHAR* Service) {
  if (!connection_->IsLocalNode()) return 0;
  _CLIENT_DISK_INFO info{};
  ULONG status = 0;
  if (MDCGetServiceInfo(Cluster, Service, &info, &status) != S_OK || status != 0) return 0;
  if (info.State != kConnected || info.DiskNumber == 0) return 0;
  return info.DriveMap;
}

HRESULT CDurivivozu::MDCMountService(const WCHAR* Cluster, const WCHAR* Service, const WCHAR* Password, ULONG Flags,
                                     ULONG* DiskNumber, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  if (!connection_->IsClusterMember()) {
    HRESULT hr = OnBoundNode(lpReturnCode, [&](handle_t b) {
      return RpcKeloClientMountService(b, Cluster, Service, Password, LONG(Flags), L(DiskNumber));
    });
    if (hr != S_OK) return hr;
  } else {
    _qlresourcename bound{};
    connection_->GetBoundNodeName(&bound);
    std::unique_ptr<CKeloClient> client;
    ULONG status = connection_->CreateClientDiskResource(Cluster, Service, u"", bound.Name, &client);
    if (status == 0) status = client->Online();
    if (status != 0) return Failed(lpReturnCode, status);
    *lpReturnCode = 0;
  }
  // Programs on this computer learn of the new disk's letters, once it is there.
  if (*lpReturnCode == 0) BroadcastVolumes(ConnectedLetters(Cluster, Service), DBT_DEVICEARRIVAL);
  return S_OK;
}

HRESULT CDurivivozu::MDCSetServiceFlags(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode,
                     [&](handle_t b) { return RpcKeloClientSetServiceFlags(b, Cluster, Service, LONG(Flags)); });
}

HRESULT CDurivivozu::MDCGetServiceInfo(const WCHAR* Cluster, const WCHAR* Service, _CLIENT_DISK_INFO* ServiceInfo,
                                       ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode,
                     [&](handle_t b) { return RpcKeloClientGetServiceInfo(b, Cluster, Service, ServiceInfo); });
}

HRESULT CDurivivozu::MDCDismountService(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Failed(lpReturnCode, VYR_NOT_CONNECTED);
  // The letters are read before the disk goes.
  const ULONG letters = ConnectedLetters(Cluster, Service);
  if (!connection_->IsClusterMember()) {
    HRESULT hr = OnBoundNode(lpReturnCode,
                             [&](handle_t b) { return RpcKeloClientDismountService(b, Cluster, Service, LONG(Flags)); });
    if (hr != S_OK) return hr;
  } else {
    std::unique_ptr<CKeloClient> client;
    ULONG status = connection_->OpenClientDiskResource(Cluster, Service, &client);
    if (status == 0) status = client->Offline();
    if (status == 0) status = client->Delete();
    if (status != 0) return Failed(lpReturnCode, status);
    *lpReturnCode = 0;
  }
  // Only a disk that went is news: a refused dismount keeps its letters.
  if (*lpReturnCode == 0) BroadcastVolumes(letters, DBT_DEVICEREMOVECOMPLETE);
  return S_OK;
}

HRESULT CDurivivozu::MDCGetServiceCount(ULONG* Count, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode, [&](handle_t b) { return RpcKeloClientGetServiceCount(b, L(Count)); });
}

HRESULT CDurivivozu::MDCGetServiceList(_CLIENT_DISK_INFO* Buffer, ULONG Size, ULONG* Count, ULONG* lpReturnCode) {
  return OnBoundNode(lpReturnCode,
                     [&](handle_t b) { return RpcKeloClientGetServiceList(b, Buffer, LONG(Size), L(Count)); });
}

// ---- not offered: E_NOTIMPL at once, every argument untouched ---------------------------------------------

HRESULT CDurivivozu::MDCOnline(const WCHAR*, const WCHAR*, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCOffline(const WCHAR*, const WCHAR*, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCGetDiskInformation(const WCHAR*, const WCHAR*, ULONG*, ULONG*, ULONG*, WCHAR*, ULONG*, ULONG*) {
  return E_NOTIMPL;
}
HRESULT CDurivivozu::MDCGetVolumeList(WCHAR*, ULONG, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCCheckOnlineStatus(const WCHAR*, const WCHAR*, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCAddDisk(const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCRemoveDisk(const WCHAR*, const WCHAR*, ULONG*) { return E_NOTIMPL; }
HRESULT CDurivivozu::MDCEditDisk(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) {
  return E_NOTIMPL;
}

}  // namespace vyrmgrc
