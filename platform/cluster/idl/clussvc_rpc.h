// ClusSvcRpc: the interface between the cluster API library and the cluster service of each node,
// served at "\pipe\clussvc".
//
// One table, CLUSSVC_RPC_OPERATIONS, fixes every operation: number, routine name, flags, the kinds of
// its arguments after the binding handle (rpc/stubs.h) and their names. The client stubs, the server's
// dispatch and the codec tests all come from it. Numbers and argument lists are the wire contract
// between library and service: never renumber, reorder or retype a row.
//
// Every routine returns a Win32 code (api/cluster_codes.h). Object names travel as strings and come
// back in ClusNameRecord images (at most kMaxObjectName characters); cluster-registry keys are paths
// relative to the cluster registry's root ("" is the root).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cluster/api/cluster_codes.h"
#include "rpc/stubs.h"

namespace zhk::cluster {

struct ClusNameRecord {
  WCHAR name[kMaxObjectName + 1];
};
static_assert(sizeof(ClusNameRecord) == 258);

// One entry of an enumeration: its CLUSTER_ENUM_ / _GROUP_ENUM_ / _RESOURCE_ENUM_ type and name.
struct ClusEnumEntry {
  ULONG type;
  WCHAR name[kMaxObjectName + 1];
  WCHAR reserved;  // zero
};
static_assert(sizeof(ClusEnumEntry) == 264 && offsetof(ClusEnumEntry, name) == 4);

// One notification: the key of the filter that matched, the filter bit and the object's name.
struct ClusNotifyRecord {
  ULONGLONG key;
  ULONG filter;
  WCHAR name[kMaxObjectName + 1];
  WCHAR reserved;  // zero
};
static_assert(sizeof(ClusNotifyRecord) == 272 && offsetof(ClusNotifyRecord, name) == 12);

// What ClusEnum lists: the cluster's objects, a group's, or a resource's.
constexpr LONG kEnumCluster = 0;
constexpr LONG kEnumGroup = 1;
constexpr LONG kEnumResource = 2;
// What ClusOpenObject checks.
constexpr LONG kObjectNode = 0;
constexpr LONG kObjectGroup = 1;
constexpr LONG kObjectResource = 2;

constexpr uint32_t kMaxEnumEntries = 1024;
constexpr uint32_t kMaxValueData = 64 * 1024;
// Longest wait of one ClusGetNotify call; the library calls again for longer time-outs.
constexpr LONG kMaxNotifyWaitMs = 10000;

using zhk::rpc::In;
using zhk::rpc::InArray;
using zhk::rpc::Out;
using zhk::rpc::OutArray;
using zhk::rpc::String;
using zhk::rpc::UniqueString;

}  // namespace zhk::cluster


// X(number, routine, flags, (argument kinds...), (argument names...))
#define CLUSSVC_RPC_OPERATIONS(X)                                                                         \
  X(0, ClusGetClusterName, 0, (Out<ClusNameRecord>, Out<ClusNameRecord>), ("ClusterName", "NodeName"))     \
  X(1, ClusOpenObject, 0, (In<LONG>, String), ("Kind", "Name"))                                           \
  X(2, ClusGetNodeState, 0, (String, Out<LONG>), ("NodeName", "State"))                                   \
  X(3, ClusEnum, 0,                                                                                       \
    (In<LONG>, In<LONG>, String, OutArray<ClusEnumEntry, 4, kMaxEnumEntries>, In<LONG>, Out<LONG>),        \
    ("Kind", "Types", "Scope", "Entries", "Room", "Count"))                                               \
  X(4, ClusCreateGroup, 0, (String), ("GroupName"))                                                       \
  X(5, ClusGetGroupState, 0, (String, Out<LONG>, Out<ClusNameRecord>), ("GroupName", "State", "OwnerNode")) \
  X(6, ClusMoveGroup, 0, (String, UniqueString<>), ("GroupName", "NodeName"))                             \
  X(7, ClusOnlineGroup, 0, (String, UniqueString<>), ("GroupName", "NodeName"))                           \
  X(8, ClusOfflineGroup, 0, (String), ("GroupName"))                                                      \
  X(9, ClusDeleteGroup, 0, (String), ("GroupName"))                                                       \
  X(10, ClusCreateResource, 0, (String, String, String, In<LONG>),                                        \
    ("GroupName", "ResourceName", "TypeName", "Flags"))                                                   \
  X(11, ClusGetResourceState, 0, (String, Out<LONG>, Out<ClusNameRecord>, Out<ClusNameRecord>),           \
    ("ResourceName", "State", "OwnerNode", "GroupName"))                                                  \
  X(12, ClusOnlineResource, 0, (String), ("ResourceName"))                                                \
  X(13, ClusOfflineResource, 0, (String), ("ResourceName"))                                               \
  X(14, ClusDeleteResource, 0, (String), ("ResourceName"))                                                \
  X(15, ClusAddDependency, 0, (String, String), ("ResourceName", "ProviderName"))                         \
  X(16, ClusRemoveDependency, 0, (String, String), ("ResourceName", "ProviderName"))                      \
  X(17, ClusAddResourceNode, 0, (String, String), ("ResourceName", "NodeName"))                           \
  X(18, ClusRemoveResourceNode, 0, (String, String), ("ResourceName", "NodeName"))                        \
  X(19, ClusCreateNotifyPort, 0, (In<ULONGLONG>, In<LONG>, In<ULONGLONG>, Out<ULONGLONG>),                \
    ("Port", "Filter", "Key", "NewPort"))                                                                 \
  X(20, ClusGetNotify, zhk::rpc::kOpWaits, (In<ULONGLONG>, In<LONG>, In<LONG>, Out<ClusNotifyRecord>, Out<LONG>), \
    ("Port", "TimeoutMs", "NameRoom", "Event", "NameLength"))                                             \
  X(21, ClusCloseNotifyPort, 0, (In<ULONGLONG>), ("Port"))                                                \
  X(22, ClusRegOpenKey, 0, (String, In<LONG>, Out<LONG>), ("KeyPath", "Create", "Disposition"))           \
  X(23, ClusRegQueryValue, 0,                                                                             \
    (String, String, Out<LONG>, OutArray<UCHAR, 4, kMaxValueData>, In<LONG>, Out<LONG>),                  \
    ("KeyPath", "ValueName", "Type", "Data", "Room", "Size"))                                             \
  X(24, ClusRegSetValue, 0, (String, String, In<LONG>, InArray<UCHAR, 4, kMaxValueData>, In<LONG>, In<LONG>), \
    ("KeyPath", "ValueName", "Type", "Data", "Size", "IfAbsent"))                                         \
  X(25, ClusRegEnumValue, 0,                                                                              \
    (String, In<LONG>, Out<ClusNameRecord>, Out<LONG>, OutArray<UCHAR, 5, kMaxValueData>, In<LONG>, Out<LONG>), \
    ("KeyPath", "Index", "ValueName", "Type", "Data", "Room", "Size"))                                    \
  X(26, ClusRegDeleteValue, 0, (String, String), ("KeyPath", "ValueName"))                                \
  X(27, ClusCreateResourceType, 0, (String, String, In<LONG>, In<LONG>),                                  \
    ("TypeName", "DllName", "LooksAlive", "IsAlive"))                                                     \
  X(28, ClusResourceControl, 0,                                                                           \
    (String, In<LONG>, InArray<UCHAR, 3, kMaxValueData>, In<LONG>, OutArray<UCHAR, 5, kMaxValueData>, In<LONG>, \
     Out<LONG>),                                                                                          \
    ("ResourceName", "ControlCode", "InBuffer", "InSize", "OutBuffer", "Room", "BytesReturned"))          \
  X(29, ClusResourceTypeControl, 0,                                                                       \
    (String, In<LONG>, InArray<UCHAR, 3, kMaxValueData>, In<LONG>, OutArray<UCHAR, 5, kMaxValueData>, In<LONG>, \
     Out<LONG>),                                                                                          \
    ("TypeName", "ControlCode", "InBuffer", "InSize", "OutBuffer", "Room", "BytesReturned"))            \
  X(30, ClusNodeControl, 0,                                                                               \
    (String, In<LONG>, InArray<UCHAR, 3, kMaxValueData>, In<LONG>, OutArray<UCHAR, 5, kMaxValueData>, In<LONG>, \
     Out<LONG>),                                                                                          \
    ("NodeName", "ControlCode", "InBuffer", "InSize", "OutBuffer", "Room", "BytesReturned"))              \
  X(31, ClusGroupControl, 0,                                                                              \
    (String, In<LONG>, InArray<UCHAR, 3, kMaxValueData>, In<LONG>, OutArray<UCHAR, 5, kMaxValueData>, In<LONG>, \
     Out<LONG>),                                                                                          \
    ("GroupName", "ControlCode", "InBuffer", "InSize", "OutBuffer", "Room", "BytesReturned"))                \
  X(32, ClusRegEnumKey, 0, (String, In<LONG>, Out<ClusNameRecord>), ("KeyPath", "Index", "SubkeyName"))   \
  X(33, ClusDeleteResourceType, 0, (String), ("TypeName"))                                               \
  X(34, ClusSetResourceName, 0, (String, String), ("ResourceName", "NewName"))                             \
  X(35, ClusGetResourceKey, 0, (String, Out<ClusNameRecord>), ("ResourceName", "KeyName"))

namespace zhk::cluster {

// {3B8E51A4-6C0D-4E29-A7F3-91D2C5E08B6F}, version 1.0.
constexpr RpcInterfaceId kClusSvcRpcId = {
    {0xA4, 0x51, 0x8E, 0x3B, 0x0D, 0x6C, 0x29, 0x4E, 0xA7, 0xF3, 0x91, 0xD2, 0xC5, 0xE0, 0x8B, 0x6F}, 1, 0};
constexpr uint32_t kClusSvcOperationCount = 36;
constexpr const char16_t* kClusSvcEndpoint = u"\\pipe\\clussvc";

template <uint32_t N>
struct ClusOp;

#define ZHK_CLUSSVC_DECLARE_OP(...) ZHK_RPC_DECLARE_OP(ClusOp, __VA_ARGS__)
CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_DECLARE_OP)
#undef ZHK_CLUSSVC_DECLARE_OP

#define ZHK_CLUSSVC_COUNT(n, ...) +1
static_assert(0 CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_COUNT) == kClusSvcOperationCount);
#undef ZHK_CLUSSVC_COUNT
static_assert(zhk::rpc::AllOperationsNumbered<ClusOp>(std::make_index_sequence<kClusSvcOperationCount>{}));

// The client stubs: one callable per operation, named as its routine; they raise RpcException for
// failures of the call itself (run them under RpcExceptionGuard).
template <class O, class Sig = typename O::Sig>
struct ClusClientStub;
template <class O, class... Ps>
struct ClusClientStub<O, zhk::rpc::Signature<Ps...>> {
  LONG operator()(handle_t binding, typename Ps::Arg... args) const {
    return O::Sig::Call(kClusSvcRpcId, O::kNumber, O::kArgNames, binding, args...);
  }
};
namespace stub {
#define ZHK_CLUSSVC_CLIENT_STUB(n, name, ...) inline constexpr ClusClientStub<ClusOp<n>> name{};
CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_CLIENT_STUB)
#undef ZHK_CLUSSVC_CLIENT_STUB
}  // namespace stub

}  // namespace zhk::cluster
