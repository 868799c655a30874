// VyrmgrRpc: the management interface between the management client and the service of each node.
//
// One table, VYRMGR_RPC_OPERATIONS, fixes every operation: number, routine name, flags, the kinds of
// its arguments after the binding handle (rpc/stubs.h) and their names. The client stubs
// (vyrmgr_client.h), the server's dispatch (vyrmgr_server.h) and the codec tests all come from it.
//
// Operation numbers and argument lists are the wire contract with every deployed client and service:
// never renumber, reorder or retype a row; a retired operation keeps its number.
//
// Every routine returns a 32-bit status. The room of an [out] array is its size argument (capped per
// operation below); strings are at most 256 characters; the [in, out] strings of operations 6, 29 and
// 51 travel in buffers of the fixed room their routines need (33, 25 and 257 characters).
#pragma once

#include <array>
#include <cstdint>

#include "idl/records.h"
#include "rpc/stubs.h"

namespace zhk::vyrmgr {

using zhk::rpc::In;
using zhk::rpc::InArray;
using zhk::rpc::InOut;
using zhk::rpc::Out;
using zhk::rpc::OutArray;
using zhk::rpc::String;
using zhk::rpc::UniqueInArray;
using zhk::rpc::UniqueInOut;
using zhk::rpc::UniqueInOutArray;
using zhk::rpc::UniqueInOutString;
using zhk::rpc::UniqueString;
constexpr auto kRequired = zhk::rpc::Need::kRequired;
constexpr auto kOptional = zhk::rpc::Need::kOptional;
constexpr uint32_t kWaits = zhk::rpc::kOpWaits;

// Caps of the arrays, per kind of element.
constexpr uint32_t kMaxUnits = 256;        // storage units in one request
constexpr uint32_t kMaxNodeNames = 64;     // cluster node names
constexpr uint32_t kMaxNames = 1024;       // resource names of one pool
constexpr uint32_t kMaxResources = 1024;   // resource records of one pool
constexpr uint32_t kMaxTableRows = 256;    // partitions of a disk, subnets
// Disk records: the server lists every disk of its node (local disks, each pool's virtual disks and
// snapshots, connected network disks; a node of 64 local disks and 63 full pools holds 6,616) and
// refuses a room below their count, so the room must hold them all; 7,000 records of 144 bytes
// keep the frame below its cap. A client node's connected network disks are disks of it too.
constexpr uint32_t kMaxDiskRows = 7000;
// Registered client names: the server lists them all or none (a room below their count is refused);
// 32,000 names of 32 bytes keep the frame below its cap.
constexpr uint32_t kMaxClientRows = 32000;
constexpr uint32_t kMaxText = 4096;        // characters of a text buffer

// Fixed rooms of [in, out] strings: what their routines write.
constexpr uint32_t kPoolNameRoom = 33;       // a pool name, 32 characters and the terminator
constexpr uint32_t kClusterNameRoom = 25;    // a network-disk cluster name, 24 characters
constexpr uint32_t kDriveMappingsRoom = 257;

}  // namespace zhk::vyrmgr


// X(number, routine, flags, (argument kinds...), (argument names...))
#define VYRMGR_RPC_OPERATIONS(X)                                                                          \
  X(0, RpcVyrIsClusterMember, 0, (Out<LONG>), ("IsClusterMember"))                                         \
  X(1, RpcVyrGetAvailableDrives, 0, (Out<LONG>), ("DriveMask"))                                            \
  X(2, RpcVyrGetClusterInfo, 0,                                                                            \
    (Out<_qlresourcename>, OutArray<_qlresourcename, 2, kMaxNodeNames>, In<LONG>, Out<LONG>),              \
    ("ClusterName", "NodeNames", "BufferCount", "EntryCount"))                                             \
  X(3, RpcVyrGetInstalledComponents, 0, (Out<LONG>), ("Mask"))                                             \
  X(4, RpcQlGetErrorString, 0, (In<LONG>, UniqueInOutArray<WCHAR, 2, kMaxText, kRequired>, In<LONG>),     \
    ("ErrorCode", "Buf", "BufferCount"))                                                                   \
  X(5, RpcQlAddStorageUnits, 0, (String, InArray<storageinfo, 2, kMaxUnits>, In<LONG>),                    \
    ("PoolName", "Units", "BufferCount"))                                                                  \
  X(6, RpcQlCreatePool, 0,                                                                                 \
    (UniqueInOutString<kPoolNameRoom, kRequired>, InArray<storageinfo, 2, kMaxUnits>, In<LONG>, In<LONG>,  \
     In<LONG>),                                                                                            \
    ("PoolName", "Units", "BufferCount", "SegSize", "Flags"))                                              \
  X(7, RpcQlCreatePrimaryDisk, 0, (String, String, In<LONGLONG>), ("PoolName", "DiskName", "DiskCapacity")) \
  X(8, RpcQlCreateSnapshot, 0, (String, String, String, In<LONG>),                                         \
    ("PoolName", "ParentName", "SnapshotName", "Flags"))                                                   \
  X(9, RpcQlDeleteDisk, 0, (String, String), ("PoolName", "DiskName"))                                     \
  X(10, RpcQlDeletePool, 0, (String, In<LONG>), ("PoolName", "Flags"))                                     \
  X(11, RpcQlFormatPrimaryDisk, 0, (String, String, String, In<LONG>),                                     \
    ("PoolName", "DiskName", "VolumeLabel", "Flags"))                                                      \
  X(12, RpcQlGetAllResourceInfo, 0,                                                                        \
    (String, OutArray<_qlgetresource, 2, kMaxResources>, In<LONG>, Out<LONG>),                             \
    ("PoolName", "Records", "BufferCount", "EntryCount"))                                                  \
  X(13, RpcQlGetAvailableStorageUnits, 0, (OutArray<storageinfo, 1, kMaxUnits>, In<LONG>, Out<LONG>),     \
    ("Units", "BufferCount", "EntryCount"))                                                                \
  X(14, RpcQlGetGuidByUnit, 0, (InOut<storageinfo>), ("Unit"))                                             \
  X(15, RpcQlGetPoolStats, 0, (String, InOut<_qlgetpoolstats>), ("PoolName", "Stats"))                    \
  X(16, RpcQlGetResourceInfo, 0, (String, In<LONG>, String, InOut<_qlgetresource>),                       \
    ("PoolName", "Type", "Name", "Record"))                                                                \
  X(17, RpcQlGetUnitByGuid, 0, (InOut<storageinfo>), ("Unit"))                                             \
  X(18, RpcQlListResource, 0,                                                                              \
    (UniqueString<kOptional>, In<LONG>, OutArray<_qlresourcename, 3, kMaxNames>, In<LONG>, Out<LONG>),     \
    ("PoolName", "Type", "Names", "BufferCount", "EntryCount"))                                            \
  X(19, RpcQlMapDriveLetter, 0, (String, String, String, In<LONG>),                                        \
    ("PoolName", "DriveString", "DiskName", "Flags"))                                                      \
  X(20, RpcQlUnsupportedOp, 0, (In<SHORT>, String, In<LONG>), ("Code", "Name", "Flags"))                   \
  X(21, RpcQlQueryByDrive, 0, (In<WCHAR>, Out<_qlresourcename>), ("Drive", "Name"))                        \
  X(22, RpcQlQueryNameSpace, 0, (String, Out<_qlresourcename>), ("ResourceName", "PoolName"))              \
  X(23, RpcQlReleaseStorageUnit, 0, (InOut<storageinfo>), ("Unit"))                                        \
  X(24, RpcQlRemoveStorageUnits, 0, (String, InArray<storageinfo, 2, kMaxUnits>, In<LONG>),                \
    ("PoolName", "Units", "BufferCount"))                                                                  \
  X(25, RpcQlReserveStorageUnit, 0, (InOut<storageinfo>), ("Unit"))                                        \
  X(26, RpcQlUnmapDriveLetter, 0, (String, String, String, In<LONG>),                                      \
    ("PoolName", "DriveString", "DiskName", "Flags"))                                                      \
  X(27, RpcQlWriteGuidOnDisk, 0, (In<GUID>, In<LONG>), ("UnitId", "UnitNumber"))                           \
  X(28, RpcKeloSetClusterName, 0, (UniqueString<kRequired>), ("ClusterName"))                              \
  X(29, RpcKeloGetClusterName, 0, (UniqueInOutString<kClusterNameRoom, kRequired>), ("ClusterName"))       \
  X(30, RpcKeloGetDiskCount, 0, (UniqueInOut<LONG, kRequired>, UniqueInOut<LONG, kRequired>),              \
    ("DiskCount", "ConfigCount"))                                                                          \
  X(31, RpcKeloGetPartitionCount, 0, (In<LONG>, UniqueInOut<LONG, kRequired>),                             \
    ("DiskNumber", "PartitionCount"))                                                                      \
  X(32, RpcKeloStartService, 0,                                                                            \
    (In<UCHAR>, In<LONG>, UniqueString<kRequired>, UniqueInOutArray<UCHAR, 4, kMaxText>, In<LONG>,         \
     In<LONG>),                                                                                            \
    ("DriveLetter", "DiskNumber", "ServiceName", "Reserved", "BufferCount", "Flags"))                      \
  X(33, RpcKeloStopService, 0, (In<LONG>, UniqueString<kOptional>, In<LONG>),                              \
    ("DiskNumber", "ServiceName", "Flags"))                                                                \
  X(34, RpcKeloGetDiskStatus, 0,                                                                           \
    (UniqueInOutArray<_DISK_INFO, 1, kMaxDiskRows, kRequired>, In<LONG>, UniqueInOut<LONG, kRequired>,     \
     UniqueInOut<LONG, kRequired>, In<LONG>),                                                              \
    ("Disks", "BufferCount", "EntryCount", "ChangeID", "Flags"))                                           \
  X(35, RpcKeloGetServiceStatus, 0,                                                                        \
    (UniqueString<kRequired>, UniqueInOut<_DISK_INFO, kRequired>, UniqueInOut<LONG, kRequired>, In<LONG>), \
    ("ServiceName", "Disk", "ChangeID", "Flags"))                                                          \
  X(36, RpcKeloGetPartitionStatus, 0,                                                                      \
    (In<LONG>, UniqueInOutArray<_PART_INFO, 2, kMaxTableRows, kRequired>, In<LONG>,                        \
     UniqueInOut<LONG, kRequired>),                                                                        \
    ("DiskNumber", "Parts", "BufferCount", "EntryCount"))                                                  \
  X(37, RpcKeloWaitForChangeNotification, kWaits, (In<LONG>), ("ChangeID"))                                \
  X(38, RpcKeloCompleteChangeNotification, 0, (), ())                                                      \
  X(39, RpcKeloEnableClientNode, 0, (UniqueString<kRequired>), ("ClientName"))                             \
  X(40, RpcKeloDisableClientNode, 0, (UniqueString<kRequired>), ("ClientName"))                            \
  X(41, RpcKeloGetEnabledClientCount, 0, (UniqueInOut<LONG, kRequired>), ("ClientCount"))                  \
  X(42, RpcKeloListEnabledClientNodes, 0,                                                                  \
    (UniqueInOutArray<_CLIENT_INFO, 1, kMaxClientRows, kRequired>, In<LONG>, UniqueInOut<LONG, kRequired>), \
    ("Clients", "BufferCount", "EntryCount"))                                                              \
  X(43, RpcKeloClientMountService, 0,                                                                      \
    (UniqueString<kRequired>, UniqueString<kRequired>, UniqueString<kOptional>, In<LONG>,                  \
     UniqueInOut<LONG, kRequired>),                                                                        \
    ("Cluster", "Service", "Password", "Flags", "DiskNumber"))                                             \
  X(44, RpcKeloClientSetServiceFlags, 0, (UniqueString<kRequired>, UniqueString<kRequired>, In<LONG>),    \
    ("Cluster", "Service", "Flags"))                                                                       \
  X(45, RpcKeloClientGetServiceInfo, 0,                                                                    \
    (UniqueString<kRequired>, UniqueString<kRequired>, UniqueInOut<_CLIENT_DISK_INFO, kRequired>),         \
    ("Cluster", "Service", "Info"))                                                                        \
  X(46, RpcKeloClientDismountService, 0, (UniqueString<kRequired>, UniqueString<kRequired>, In<LONG>),    \
    ("Cluster", "Service", "Flags"))                                                                       \
  X(47, RpcKeloClientGetServiceCount, 0, (UniqueInOut<LONG, kRequired>), ("Count"))                        \
  X(48, RpcKeloClientGetServiceList, 0,                                                                    \
    (UniqueInOutArray<_CLIENT_DISK_INFO, 1, kMaxDiskRows, kRequired>, In<LONG>,                            \
     UniqueInOut<LONG, kRequired>),                                                                        \
    ("List", "Size", "Count"))                                                                             \
  X(49, RpcKeloClientOnline, 0, (UniqueString<>, UniqueString<>), ("Cluster", "Service"))                  \
  X(50, RpcKeloClientOffline, 0, (UniqueString<>, UniqueString<>), ("Cluster", "Service"))                 \
  X(51, RpcKeloClientGetDiskInformation, 0,                                                                \
    (UniqueString<>, UniqueString<>, UniqueInOut<LONG>, UniqueInOut<LONG>, UniqueInOut<LONG>,              \
     UniqueInOutString<kDriveMappingsRoom>, UniqueInOut<LONG>),                                            \
    ("Cluster", "Service", "DiskNumber", "DiskSignature", "PartitionCount", "DriveMappings",               \
     "DriveMappingsLength"))                                                                               \
  X(52, RpcKeloClientGetVolumeList, 0, (OutArray<WCHAR, 1, kMaxText>, In<LONG>),                           \
    ("VolumeList", "VolumeListLength"))                                                                    \
  X(53, RpcKeloClientCheckOnlineStatus, 0, (UniqueString<>, UniqueString<>), ("Cluster", "Service"))       \
  X(54, RpcKeloClientAddDisk, 0, (UniqueString<>, UniqueString<>, UniqueString<>),                         \
    ("Cluster", "Service", "Password"))                                                                    \
  X(55, RpcKeloClientRemoveDisk, 0, (UniqueString<>, UniqueString<>), ("Cluster", "Service"))              \
  X(56, RpcKeloClientEditDisk, 0,                                                                          \
    (UniqueString<>, UniqueString<>, UniqueString<>, UniqueString<>, UniqueString<>),                      \
    ("OldCluster", "OldService", "NewCluster", "NewService", "NewPassword"))                               \
  X(57, RpcKeloGetConfiguration, 0, (UniqueInOut<LONG, kRequired>), ("Configuration"))                     \
  X(58, RpcKeloGetSubnetInformation, 0,                                                                    \
    (UniqueInOutArray<KELOSUBNETINFORMATION, 1, kMaxTableRows>, In<LONG>, Out<LONG>),                      \
    ("Table", "TableLength", "EntryCount"))                                                                \
  X(59, RpcKeloSetSubnetInformation, 0, (UniqueInArray<KELOSUBNETINFORMATION, 1, kMaxTableRows>, In<LONG>), \
    ("Table", "TableLength"))                                                                              \
  X(60, RpcKeloGetScannedSubnetInformation, 0,                                                             \
    (UniqueInOutArray<KELOSUBNETINFORMATION, 1, kMaxTableRows>, In<LONG>, Out<LONG>),                      \
    ("Table", "TableLength", "EntryCount"))                                                                \
  X(61, RpcKeloAssignDriveLetter, 0, (In<LONG>, In<WCHAR>, In<LONG>), ("DriveNumber", "DriveLetter", "Reserved")) \
  X(62, RpcVyrRemapDrive, 0, (String, String, In<LONG>), ("NewDrive", "OldDrive", "Flags"))

namespace zhk::vyrmgr {

// The interface's identity: {6E3A0C52-9B1D-4F7A-8C35-2D41E7B9A0F3}, version 1.1.
constexpr RpcInterfaceId kVyrmgrRpcId = {
    {0x52, 0x0C, 0x3A, 0x6E, 0x1D, 0x9B, 0x7A, 0x4F, 0x8C, 0x35, 0x2D, 0x41, 0xE7, 0xB9, 0xA0, 0xF3}, 1, 1};
constexpr uint32_t kVyrmgrOperationCount = 63;
// The end point of the management service on every node.
constexpr const char16_t* kVyrmgrEndpoint = u"\\pipe\\vyrmgr_rpc_namedpipe";
constexpr const char16_t* kVyrmgrProtseq = u"ncacn_np";

// Operation N of the table: its signature, routine name, flags and argument names.
template <uint32_t N>
struct Op;

#define ZHK_VYRMGR_DECLARE_OP(...) ZHK_RPC_DECLARE_OP(Op, __VA_ARGS__)
VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_DECLARE_OP)
#undef ZHK_VYRMGR_DECLARE_OP

// Checks that the table has every number from 0 to 62 once: Op<N> exists for each (a missing row fails
// to compile here) and there are exactly 63 rows.
#define ZHK_VYRMGR_COUNT(n, ...) +1
static_assert(0 VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_COUNT) == kVyrmgrOperationCount);
#undef ZHK_VYRMGR_COUNT
static_assert(zhk::rpc::AllOperationsNumbered<Op>(std::make_index_sequence<kVyrmgrOperationCount>{}));

}  // namespace zhk::vyrmgr
