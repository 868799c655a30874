// CDurivivozu: the management object. It holds at most one node connection, made by MVyrConnect and
// released by MVyrDisconnect or a new MVyrConnect, and forwards each method to the service of the node
// concerned over that connection's binding.
//
// The class is registered for the apartment model: an object is used by its apartment's thread only,
// so nothing in it is locked. Only the reference count is atomic (releasing the last reference frees
// the object and its connection).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "client/node_connection.h"
#include "client/vyrmgrc.h"
#include "win32/msgqueue.h"

namespace vyrmgrc {

class CDurivivozu final : public IDurivivozu2,
                          public IQuilletMgr,
                          public IDiskServicesMgr,
                          public IConnectionPointContainer {
 public:
  // The creation function of the class table.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IConnectionPointContainer: the map is empty.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // IDurivivozu, IDurivivozu2
  HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MVyrDisconnect(ULONG* lpReturnCode) override;
  HRESULT MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* lpDriveMask, ULONG Flags,
                                 ULONG* lpReturnCode) override;
  HRESULT MVyrGetClusterInfo(_qlresourcename* lpClusterName, _qlresourcename* lpNodeNames, ULONG BufferCount,
                             ULONG* lpEntryCount, ULONG* lpReturnCode) override;
  HRESULT MVyrGetClusterNodeState(const WCHAR* NodeName, LONG* lpNodeState, ULONG* lpReturnCode) override;
  HRESULT MVyrGetErrorString(ULONG ErrorCode, WCHAR* pBuf, ULONG BufferCount, ULONG* lpReturnCode) override;
  HRESULT MVyrGetLocalNode(_qlresourcename* lpNodeInfo, ULONG* lpReturnCode) override;
  HRESULT MVyrGetClusterResourceInfo(const WCHAR* ResourceName, const WCHAR* ResourceType,
                                     _CLUSTER_RESOURCE_INFO* lpResourceInfo, ULONG BufferCount,
                                     ULONG* lpEntryCount) override;
  HRESULT MVyrRemapDrive(const WCHAR* NewDrive, const WCHAR* OldDrive, ULONG Flags, ULONG* lpReturnCode) override;

  // IQuilletMgr
  HRESULT MQlAddStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                             ULONG* lpReturnCode) override;
  HRESULT MQlCreatePool(WCHAR* PoolName, const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG BufferCount,
                        ULONG SegSize, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MQlCreatePrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, LONGLONG DiskCapacity, ULONG Flags,
                               ULONG* lpReturnCode) override;
  HRESULT MQlCreateSnapshot(const WCHAR* PoolName, const WCHAR* ParentName, const WCHAR* SnapshotName, ULONG Flags,
                            ULONG* lpReturnCode) override;
  HRESULT MQlDeleteDisk(const WCHAR* PoolName, const WCHAR* DiskName, ULONG* lpReturnCode) override;
  HRESULT MQlDeletePool(const WCHAR* PoolName, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MQlFormatPrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, const WCHAR* VolumeLabel, ULONG Flags,
                               ULONG* lpReturnCode) override;
  HRESULT MQlGetAllResourceInfo(const WCHAR* PoolName, _qlgetresource* lpGetResource, ULONG BufferCount,
                                ULONG* lpEntryCount, ULONG* lpReturnCode) override;
  HRESULT MQlGetAvailableStorageUnits(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                      ULONG* lpEntryCount, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MQlGetGUIDbyUnit(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) override;
  HRESULT MQlGetPoolStats(const WCHAR* PoolName, _qlgetpoolstats* lpPoolStats, ULONG* lpReturnCode) override;
  HRESULT MQlGetResourceInfo(const WCHAR* PoolName, ULONG Type, const WCHAR* GetMyInfoName,
                             _qlgetresource* lpGetResource, ULONG* lpReturnCode) override;
  HRESULT MQlGetUnitByGUID(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) override;
  HRESULT MQlListResource(const WCHAR* NodeName, const WCHAR* PoolName, ULONG Type, _qlresourcename* lpQlResourceName,
                          ULONG BufferCount, ULONG* lpEntryCount, ULONG* lpReturnCode) override;
  HRESULT MQlMapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName, ULONG Flags,
                            ULONG* lpReturnCode) override;
  HRESULT MQlQueryNameSpace(const WCHAR* ResourceName, _qlresourcename* lpPool, _qlresourcename* lpNode,
                            ULONG* lpReturnCode) override;
  HRESULT MQlQueryByDrive(WCHAR wDrive, _qlresourcename* pNameOutResourceName, ULONG* lpReturnCode) override;
  HRESULT MQlReleaseStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MQlRemoveStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                ULONG* lpReturnCode) override;
  HRESULT MQlReserveStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MQlUnmapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName, ULONG Flags,
                              ULONG* lpReturnCode) override;
  HRESULT MQlWriteGuidOnDisk(const WCHAR* NodeName, GUID guid, ULONG UnitNumber, ULONG* lpReturnCode) override;

  // IDiskServicesMgr
  HRESULT MDSSetClusterName(const WCHAR* ClusterName, ULONG* lpReturnCode) override;
  HRESULT MDSGetClusterName(WCHAR* ClusterName, ULONG* StringLen, ULONG* lpReturnCode) override;
  HRESULT MDSGetDiskCount(ULONG* DiskCount, ULONG* ConfigCount, ULONG* lpReturnCode) override;
  HRESULT MDSGetPartitionCount(ULONG DiskNumber, ULONG* PartitionCount, ULONG* lpReturnCode) override;
  HRESULT MDSStartService(UCHAR DriveLetter, ULONG DiskNumber, const WCHAR* ServiceName, UCHAR* lpReserved,
                          ULONG BufferCount, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MDSStopService(ULONG DiskNumber, const WCHAR* ServiceName, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MDSGetDiskStatus(_DISK_INFO* lpDiskInfo, ULONG BufferCount, ULONG* lpEntryCount, ULONG* ChangeID,
                           ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MDSGetServiceStatus(const WCHAR* ServiceName, _DISK_INFO* DiskInfo, ULONG* ChangeID, ULONG Flags,
                              ULONG* lpReturnCode) override;
  HRESULT MDSGetPartitionStatus(ULONG DiskNumber, _PART_INFO* lpPartInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                ULONG* lpReturnCode) override;
  HRESULT MDSWaitForChangeNotification(ULONG ChangeID, ULONG* lpReturnCode) override;
  HRESULT MDSCompleteChangeNotification(ULONG* lpReturnCode) override;
  HRESULT MDSEnableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) override;
  HRESULT MDSDisableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) override;
  HRESULT MDSGetEnabledClientCount(ULONG* ClientCount, ULONG* lpReturnCode) override;
  HRESULT MDSListEnabledClientNodes(_CLIENT_INFO* lpClientInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                    ULONG* lpReturnCode) override;
  HRESULT MDCGetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                  ULONG* lpReturnCode) override;
  HRESULT MDCSetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* lpReturnCode) override;
  HRESULT MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                         ULONG* lpReturnCode) override;
  HRESULT MDCAssignDriveLetter(ULONG dwDriveNumber, WCHAR ccDriveLetter, ULONG reserved,
                               ULONG* lpReturnCode) override;
  HRESULT MDCGetConfiguration(ULONG* lpConfiguration, ULONG* lpReturnCode) override;
  HRESULT MDCMountService(const WCHAR* Cluster, const WCHAR* Service, const WCHAR* Password, ULONG Flags,
                          ULONG* DiskNumber, ULONG* lpReturnCode) override;
  HRESULT MDCSetServiceFlags(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MDCGetServiceInfo(const WCHAR* Cluster, const WCHAR* Service, _CLIENT_DISK_INFO* ServiceInfo,
                            ULONG* lpReturnCode) override;
  HRESULT MDCDismountService(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags, ULONG* lpReturnCode) override;
  HRESULT MDCGetServiceCount(ULONG* Count, ULONG* lpReturnCode) override;
  HRESULT MDCGetServiceList(_CLIENT_DISK_INFO* Buffer, ULONG Size, ULONG* Count, ULONG* lpReturnCode) override;
  HRESULT MDCOnline(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) override;
  HRESULT MDCOffline(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) override;
  HRESULT MDCGetDiskInformation(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* DiskNumber,
                                ULONG* DiskSignature, ULONG* PartitionCount, WCHAR* DriveMappings,
                                ULONG* DriveMappingsLength, ULONG* lpReturnCode) override;
  HRESULT MDCGetVolumeList(WCHAR* VolumeList, ULONG VolumeListLength, ULONG* lpReturnCode) override;
  HRESULT MDCCheckOnlineStatus(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) override;
  HRESULT MDCAddDisk(const WCHAR* ClusterName, const WCHAR* ServiceName, const WCHAR* Password,
                     ULONG* lpReturnCode) override;
  HRESULT MDCRemoveDisk(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) override;
  HRESULT MDCEditDisk(const WCHAR* OldClusterName, const WCHAR* OldServiceName, const WCHAR* NewClusterName,
                      const WCHAR* NewServiceName, const WCHAR* NewPassword, ULONG* lpReturnCode) override;

 private:
  CDurivivozu();
  ~CDurivivozu();

  // One RPC call on the connection's current binding under the exception guard.
  template <class Call>
  ULONG CallBound(Call call);
  // A pool-routed call: on the pool's owner node when the connection is a cluster member, else on the
  // bound node; the binding goes back afterwards. after(local) runs on the target before the binding
  // goes back; local says whether the target is this computer.
  template <class Call, class After>
  ULONG CallOnPoolNode(const WCHAR* PoolName, Call call, After after);
  // A node-routed call: on NodeName, or the bound node when null; the binding goes back afterwards.
  template <class Call>
  ULONG CallOnNode(const WCHAR* NodeName, Call call);
  // Reserves (ReserveAll) or releases (ReleaseAll) units on the nodes that see them: choice 0 the target
  // and, in a cluster, every other node that is up (there only shared units); 1 the target only; 2 the
  // other nodes only. A failed reservation undoes the reservations this call made, and only those.
  // A pool's creation or growth reserves with for_new_pool: the services record the units as held for
  // the pool, so that one cut off before the pool took them does not keep them for ever.
  ULONG ReserveAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice, bool for_new_pool = false);
  ULONG ReleaseAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice);
  // The names of a pool's storage units (on the selected node) and their records.
  ULONG PoolUnitCount(const WCHAR* PoolName, ULONG* count);
  ULONG PoolUnits(const WCHAR* PoolName, std::vector<storageinfo>* units);
  HRESULT MapOrUnmap(bool map, const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName, ULONG Flags,
                     ULONG* lpReturnCode);
  // One operation on the bound node with IDiskServicesMgr's result rule (disk_services.cpp).
  template <class Call>
  HRESULT OnBoundNode(ULONG* lpReturnCode, Call call);
  // The drive map of the network disk Service of Cluster when the bound node is this computer and the
  // disk is connected with a disk number; else 0.
  ULONG ConnectedLetters(const WCHAR* Cluster, const WCHAR* Service);

  std::atomic<ULONG> refs_{1};
  std::unique_ptr<CNodeConnection> connection_;
};

// Tells running programs that the volumes of the letters in unit_mask (bit n: 'A'+n; bits above Z are
// dropped) arrived or left (event DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE). Nothing for an empty
// mask.
void BroadcastVolumes(ULONG unit_mask, WPARAM event);

}  // namespace vyrmgrc
