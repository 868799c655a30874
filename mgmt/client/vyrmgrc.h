// The management object: the class Durivivozu of the in-process server VYRMGRC and its four interfaces,
// the one way every console, tool and wizard reaches the storage side of a node or cluster.
//
// A caller creates the object (CoCreateInstance(Ex) with CLSID_Durivivozu; one request may ask for
// several interfaces), calls MVyrConnect with a node name (null: this computer; a cluster's name: the
// cluster), and then calls the other methods. Every method returns an HRESULT and, in its last argument
// lpReturnCode, the storage status: 0, a QlApiStatus or VyrStatus code, a network-disk status, a Win32
// error, or the code of a failed remote call. S_OK goes with status 0 and E_UNEXPECTED with any other,
// except where a method says otherwise below.
//
// The interfaces are abstract classes in slot order (slots 0-2 are IUnknown's); the order is part of the
// binary contract with every caller and never changes. In-strings are zero-terminated wide strings of at
// most 32 characters for names of nodes, clusters, pools and disks.
#pragma once

#include "com/interfaces.h"
#include "idl/records.h"

// ---- identities ----
inline constexpr CLSID CLSID_Durivivozu = {0x3D9C7ECB, 0xCEE7, 0x48F9, {0xA4, 0xAC, 0x45, 0xC5, 0xF8, 0xDE, 0xAF, 0xF7}};
inline constexpr IID IID_IDurivivozu = {0x96E0A31C, 0x0BCA, 0x482A, {0x8B, 0xCB, 0x80, 0x8A, 0xC5, 0x8C, 0x87, 0xBD}};
inline constexpr IID IID_IDurivivozu2 = {0x569E2B5F, 0x82B0, 0x4011, {0xB1, 0x4A, 0xE9, 0x69, 0xD3, 0xB6, 0xB4, 0xAC}};
inline constexpr IID IID_IQuilletMgr = {0x526C096B, 0xC644, 0x4626, {0x90, 0xE8, 0x59, 0xD0, 0x62, 0x65, 0x08, 0x1D}};
inline constexpr IID IID_IDiskServicesMgr = {0x08A4538D, 0x6C39, 0x4437, {0xA7, 0x87, 0x5A, 0xD3, 0x49, 0xC3, 0x91, 0xF7}};
// The type library VYRMGRCLib 1.0.
inline constexpr GUID LIBID_VYRMGRCLib = {0xFEC4D617, 0xC13A, 0x44FB, {0xA2, 0xE0, 0x1E, 0x72, 0x20, 0x0A, 0x0D, 0x88}};

// ProgIDs of the class.
inline constexpr const WCHAR* kDurivivozuProgId = u"Vyr.Durivivozu.1";
inline constexpr const WCHAR* kDurivivozuVersionIndependentProgId = u"Vyr.Durivivozu";

// ---- IDurivivozu: the connection and the cluster view (slots 3-9) ----
struct IDurivivozu : IUnknown {
  static constexpr const IID& kIid = IID_IDurivivozu;
  // Binds the object to the management service of NodeName (null: this computer) and learns whether it
  // is a cluster member; a member's cluster name and up to 32 node names are cached. A failure leaves the
  // object without connection. Flags changes nothing.
  virtual HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG Flags, ULONG* lpReturnCode) = 0;
  // Drops the connection; S_OK with status 0, also when there is none.
  virtual HRESULT MVyrDisconnect(ULONG* lpReturnCode) = 0;
  // Bit n set: drive letter 'A'+n is free. Flags 0 on a cluster member: the letters free on every node.
  virtual HRESULT MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* lpDriveMask, ULONG Flags,
                                         ULONG* lpReturnCode) = 0;
  // The cached cluster name and node names; *lpEntryCount is always the node count, status 234 when
  // BufferCount is smaller (no names copied).
  virtual HRESULT MVyrGetClusterInfo(_qlresourcename* lpClusterName, _qlresourcename* lpNodeNames,
                                     ULONG BufferCount, ULONG* lpEntryCount, ULONG* lpReturnCode) = 0;
  // The cluster state of a node (0 up, 1 down, 2 paused, 3 joining); NodeName null: the bound node.
  virtual HRESULT MVyrGetClusterNodeState(const WCHAR* NodeName, LONG* lpNodeState, ULONG* lpReturnCode) = 0;
  // The text of a status code, into pBuf of BufferCount characters, from the bound node.
  virtual HRESULT MVyrGetErrorString(ULONG ErrorCode, WCHAR* pBuf, ULONG BufferCount, ULONG* lpReturnCode) = 0;
  // This computer's name; needs no connection.
  virtual HRESULT MVyrGetLocalNode(_qlresourcename* lpNodeInfo, ULONG* lpReturnCode) = 0;

 protected:
  ~IDurivivozu() = default;
};

// ---- IDurivivozu2 (slots 3-9 as IDurivivozu, then 10-11) ----
struct IDurivivozu2 : IDurivivozu {
  static constexpr const IID& kIid = IID_IDurivivozu2;
  // The connected cluster's resources, from the cluster itself (no status argument): the one resource
  // named ResourceName (case-insensitive), or every resource of ResourceType (every resource when both
  // are null). S_OK; for an absent name S_OK with count 0 and a zero-filled first record;
  // E_OUTOFMEMORY with the needed count when BufferCount is short; E_FAIL without a cluster; E_POINTER.
  virtual HRESULT MVyrGetClusterResourceInfo(const WCHAR* ResourceName, const WCHAR* ResourceType,
                                             _CLUSTER_RESOURCE_INFO* lpResourceInfo, ULONG BufferCount,
                                             ULONG* lpEntryCount) = 0;
  // Gives the device behind OldDrive the letter NewDrive on the bound node. S_OK whenever the request was
  // made: the outcome is in lpReturnCode. E_POINTER for a null lpReturnCode.
  virtual HRESULT MVyrRemapDrive(const WCHAR* NewDrive, const WCHAR* OldDrive, ULONG Flags, ULONG* lpReturnCode) = 0;

 protected:
  ~IDurivivozu2() = default;
};

// ---- IQuilletMgr: pools, storage units, virtual disks and snapshots (slots 3-24) ----
// Pool methods run on the node that owns the pool and return the binding to the bound node afterwards.
struct IQuilletMgr : IUnknown {
  static constexpr const IID& kIid = IID_IQuilletMgr;
  virtual HRESULT MQlAddStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                     ULONG* lpReturnCode) = 0;
  // PoolName is a buffer of 33 characters.
  virtual HRESULT MQlCreatePool(WCHAR* PoolName, const WCHAR* NodeName, storageinfo* lpStorageInfo,
                                ULONG BufferCount, ULONG SegSize, ULONG Flags, ULONG* lpReturnCode) = 0;
  // DiskCapacity in MB.
  virtual HRESULT MQlCreatePrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, LONGLONG DiskCapacity,
                                       ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlCreateSnapshot(const WCHAR* PoolName, const WCHAR* ParentName, const WCHAR* SnapshotName,
                                    ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlDeleteDisk(const WCHAR* PoolName, const WCHAR* DiskName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlDeletePool(const WCHAR* PoolName, ULONG Flags, ULONG* lpReturnCode) = 0;
  // VolumeLabel null: the disk's name. Flags 1: FAT.
  virtual HRESULT MQlFormatPrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, const WCHAR* VolumeLabel,
                                       ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlGetAllResourceInfo(const WCHAR* PoolName, _qlgetresource* lpGetResource, ULONG BufferCount,
                                        ULONG* lpEntryCount, ULONG* lpReturnCode) = 0;
  // BufferCount 0 only counts (status 0x2000000F).
  virtual HRESULT MQlGetAvailableStorageUnits(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                              ULONG* lpEntryCount, ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlGetGUIDbyUnit(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlGetPoolStats(const WCHAR* PoolName, _qlgetpoolstats* lpPoolStats, ULONG* lpReturnCode) = 0;
  // Type: 1 virtual disk, 2 pool, 3 snapshot.
  virtual HRESULT MQlGetResourceInfo(const WCHAR* PoolName, ULONG Type, const WCHAR* GetMyInfoName,
                                     _qlgetresource* lpGetResource, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlGetUnitByGUID(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) = 0;
  // Type 2 without pool: the node's pools; 1: the pool's disks and snapshots; 4: its storage units.
  // BufferCount 0 or short: status 0x2000000F with the count.
  virtual HRESULT MQlListResource(const WCHAR* NodeName, const WCHAR* PoolName, ULONG Type,
                                  _qlresourcename* lpQlResourceName, ULONG BufferCount, ULONG* lpEntryCount,
                                  ULONG* lpReturnCode) = 0;
  // DriveString "X:".
  virtual HRESULT MQlMapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName,
                                    ULONG Flags, ULONG* lpReturnCode) = 0;
  // The pool of a named disk or snapshot and the pool's node. The HRESULT is the status itself
  // (0x20000003, an unknown name, reads as a success code: compare with S_OK).
  virtual HRESULT MQlQueryNameSpace(const WCHAR* ResourceName, _qlresourcename* lpPool, _qlresourcename* lpNode,
                                    ULONG* lpReturnCode) = 0;
  // The disk or snapshot behind a drive letter; the HRESULT is the status itself, as above.
  virtual HRESULT MQlQueryByDrive(WCHAR wDrive, _qlresourcename* pNameOutResourceName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlReleaseStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) = 0;
  // Not supported: status 0x2000000A.
  virtual HRESULT MQlRemoveStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                        ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlReserveStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlUnmapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName,
                                      ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MQlWriteGuidOnDisk(const WCHAR* NodeName, GUID guid, ULONG UnitNumber, ULONG* lpReturnCode) = 0;

 protected:
  ~IQuilletMgr() = default;
};

// ---- IDiskServicesMgr: network disks of the bound node (slots 3-36) ----
// Methods that hand one request to the node answer S_OK whenever the request was made, whatever status
// the node gave: callers test lpReturnCode.
struct IDiskServicesMgr : IUnknown {
  static constexpr const IID& kIid = IID_IDiskServicesMgr;
  virtual HRESULT MDSSetClusterName(const WCHAR* ClusterName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetClusterName(WCHAR* ClusterName, ULONG* StringLen, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetDiskCount(ULONG* DiskCount, ULONG* ConfigCount, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetPartitionCount(ULONG DiskNumber, ULONG* PartitionCount, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSStartService(UCHAR DriveLetter, ULONG DiskNumber, const WCHAR* ServiceName, UCHAR* lpReserved,
                                  ULONG BufferCount, ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSStopService(ULONG DiskNumber, const WCHAR* ServiceName, ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetDiskStatus(_DISK_INFO* lpDiskInfo, ULONG BufferCount, ULONG* lpEntryCount, ULONG* ChangeID,
                                   ULONG Flags, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetServiceStatus(const WCHAR* ServiceName, _DISK_INFO* DiskInfo, ULONG* ChangeID, ULONG Flags,
                                      ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetPartitionStatus(ULONG DiskNumber, _PART_INFO* lpPartInfo, ULONG BufferCount,
                                        ULONG* lpEntryCount, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSWaitForChangeNotification(ULONG ChangeID, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSCompleteChangeNotification(ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSEnableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSDisableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSGetEnabledClientCount(ULONG* ClientCount, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDSListEnabledClientNodes(_CLIENT_INFO* lpClientInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                            ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                          ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCSetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                                 ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCAssignDriveLetter(ULONG dwDriveNumber, WCHAR ccDriveLetter, ULONG reserved,
                                       ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetConfiguration(ULONG* lpConfiguration, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCMountService(const WCHAR* Cluster, const WCHAR* Service, const WCHAR* Password, ULONG Flags,
                                  ULONG* DiskNumber, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCSetServiceFlags(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags,
                                     ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetServiceInfo(const WCHAR* Cluster, const WCHAR* Service, _CLIENT_DISK_INFO* ServiceInfo,
                                    ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCDismountService(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags,
                                     ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetServiceCount(ULONG* Count, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetServiceList(_CLIENT_DISK_INFO* Buffer, ULONG Size, ULONG* Count, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCOnline(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCOffline(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetDiskInformation(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* DiskNumber,
                                        ULONG* DiskSignature, ULONG* PartitionCount, WCHAR* DriveMappings,
                                        ULONG* DriveMappingsLength, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCGetVolumeList(WCHAR* VolumeList, ULONG VolumeListLength, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCCheckOnlineStatus(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCAddDisk(const WCHAR* ClusterName, const WCHAR* ServiceName, const WCHAR* Password,
                             ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCRemoveDisk(const WCHAR* ClusterName, const WCHAR* ServiceName, ULONG* lpReturnCode) = 0;
  virtual HRESULT MDCEditDisk(const WCHAR* OldClusterName, const WCHAR* OldServiceName, const WCHAR* NewClusterName,
                              const WCHAR* NewServiceName, const WCHAR* NewPassword, ULONG* lpReturnCode) = 0;

 protected:
  ~IDiskServicesMgr() = default;
};
