// The management object's pool and storage-unit methods: reserving units on every node that sees
// them, creating, growing and deleting pools, and offering the units that belong to no pool.
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/durivivozu.h"
#include "idl/vyrmgr_client.h"
#include "ql_status.h"
#include "vyr_status.h"

namespace vyrmgrc {
namespace {

using namespace zhk::vyrmgr;

constexpr ULONG kMaxPoolUnits = 8;
constexpr ULONG kUnitLocal = 1;
constexpr ULONG kUnitShared = 2;
constexpr LONG kListUnits = 4;     // the storage-unit type of the service's lists and records
constexpr LONG kNodeUp = 0;
constexpr ULONG kCreateFlag = 2;   // pool creation always asks for a new pool
constexpr ULONG kDeleteFlag = 1;

HRESULT Result(ULONG status) { return status == 0 ? S_OK : E_UNEXPECTED; }
HRESULT Fail(ULONG* lpReturnCode, ULONG status) {
  *lpReturnCode = status;
  return Result(status);
}

// One call on the connection's current binding under the exception guard.
template <class Op>
ULONG OnBinding(CNodeConnection& connection, Op op) {
  handle_t b = connection.GetBinding();
  return RpcExceptionGuard([&] { return op(b); });
}

// The name of a unit's name-space entry and cluster resource: "Storage_" and the GUID text.
std::u16string UnitName(const GUID& id) {
  WCHAR text[39];
  FormatGuidText(id, text, 39);
  return u"Storage_" + std::u16string(text);
}

}  // namespace

// ---- reservations on every node ---------------------------------------------------------------------

namespace {

// One reservation this call made: the node (empty: the target without a cluster) and the record the
// service reserved there.
struct Reservation {
  _qlresourcename node;
  storageinfo unit;
};

// In a cluster: every node that is up, in the cluster's order, selected in turn, with each unit it
// holds a reservation of: the target those of choice 0 (none for choice 2), another node the shared
// ones. The first failure of visit(node, unit) ends the walk with its status.
template <class Visit>
ULONG ForEachNodeUnit(CNodeConnection& connection, const WCHAR* target, const storageinfo* units, ULONG count,
                      ULONG choice, Visit visit) {
  _qlresourcename nodes[kMaxClusterNodes];
  ULONG node_count = 0;
  ULONG status = connection.GetNodeNames(nodes, kMaxClusterNodes, &node_count);
  for (ULONG n = 0; n < node_count && status == 0; ++n) {
    LONG state = -1;
    if (connection.GetNodeState(nodes[n].Name, &state) != 0 || state != kNodeUp) continue;
    connection.SelectNode(nodes[n].Name);
    bool is_target = zhk::EqualNoCase(nodes[n].Name, target);
    for (ULONG i = 0; i < count && status == 0; ++i) {
      if ((is_target && choice == 2) || (!is_target && units[i].gsiUnitType != kUnitShared)) continue;
      status = visit(nodes[n], units[i]);
    }
  }
  return status;
}

}  // namespace

ULONG CDurivivozu::ReserveAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice) {
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  std::vector<Reservation> made;
  ULONG status = 0;
  auto call = [&](auto op) { return OnBinding(*connection_, op); };
  if (!connection_->IsClusterMember() || choice == 1) {
    if (choice != 2) {
      connection_->SelectNode(target);
      for (ULONG i = 0; i < count && status == 0; ++i) {
        status = call([&](handle_t b) { return RpcQlReserveStorageUnit(b, &units[i]); });
        if (status == 0) made.push_back({{}, units[i]});
      }
    }
  } else {
    status = ForEachNodeUnit(*connection_, target, units, count, choice,
                             [&](const _qlresourcename& node, const storageinfo& unit) {
                               storageinfo copy = unit;
                               ULONG s = call([&](handle_t b) { return RpcQlGetUnitByGuid(b, &copy); });
                               if (s == 0) s = call([&](handle_t b) { return RpcQlReserveStorageUnit(b, &copy); });
                               if (s == 0) made.push_back({node, copy});
                               return s;
                             });
  }
  if (status != 0) {
    // Only what this call reserved is released: a unit that another caller holds stays held.
    for (Reservation& r : made) {
      connection_->SelectNode(r.node.Name[0] ? r.node.Name : target);
      call([&](handle_t b) { return RpcQlReleaseStorageUnit(b, &r.unit); });
    }
  }
  connection_->SelectNode(saved.Name);
  return status;
}

ULONG CDurivivozu::ReleaseAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice) {
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  ULONG status = 0;
  auto call = [&](auto op) { return OnBinding(*connection_, op); };
  if (!connection_->IsClusterMember() || choice == 1) {
    if (choice != 2) {
      connection_->SelectNode(target);
      for (ULONG i = 0; i < count && status == 0; ++i)
        status = call([&](handle_t b) { return RpcQlReleaseStorageUnit(b, &units[i]); });
    }
  } else {
    // A node that is down or cannot release keeps its reservation; the others still release theirs.
    status = ForEachNodeUnit(*connection_, target, units, count, choice,
                             [&](const _qlresourcename&, const storageinfo& unit) {
                               storageinfo copy = unit;
                               if (call([&](handle_t b) { return RpcQlGetUnitByGuid(b, &copy); }) == 0)
                                 call([&](handle_t b) { return RpcQlReleaseStorageUnit(b, &copy); });
                               return 0u;
                             });
  }
  connection_->SelectNode(saved.Name);
  return status;
}

HRESULT CDurivivozu::MQlReserveStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  _qlresourcename bound{};
  if (!connection_ || connection_->GetBoundNodeName(&bound) != 0) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!lpStorageInfo || Flags > 2) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode, ReserveAll(bound.Name, lpStorageInfo, 1, Flags));
}

HRESULT CDurivivozu::MQlReleaseStorageUnit(storageinfo* lpStorageInfo, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  _qlresourcename bound{};
  if (!connection_ || connection_->GetBoundNodeName(&bound) != 0) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!lpStorageInfo || Flags > 2) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode, ReleaseAll(bound.Name, lpStorageInfo, 1, Flags));
}

HRESULT CDurivivozu::MQlRemoveStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = QL_NOT_SUPPORTED;
  return E_UNEXPECTED;
}

// ---- a pool's units -----------------------------------------------------------------------------------

ULONG CDurivivozu::PoolUnitCount(const WCHAR* PoolName, ULONG* count) {
  _qlresourcename one{};
  LONG entries = 0;
  handle_t b = connection_->GetBinding();
  ULONG status =
      RpcExceptionGuard([&] { return RpcQlListResource(b, PoolName, kListUnits, &one, 1, &entries); });
  if (status != 0 && status != QL_BUFFER_TOO_SMALL) return status;
  *count = entries < 0 ? 0 : ULONG(entries);
  return 0;
}

ULONG CDurivivozu::PoolUnits(const WCHAR* PoolName, std::vector<storageinfo>* units) {
  units->clear();
  ULONG count = 0;
  if (ULONG status = PoolUnitCount(PoolName, &count)) return status;
  if (count == 0) return 0;
  std::vector<_qlresourcename> names(count);
  LONG entries = 0;
  handle_t b = connection_->GetBinding();
  ULONG status = RpcExceptionGuard(
      [&] { return RpcQlListResource(b, PoolName, kListUnits, names.data(), LONG(count), &entries); });
  if (status != 0) return status;
  for (LONG i = 0; i < entries && ULONG(i) < count; ++i) {
    _qlgetresource record{};
    status = RpcExceptionGuard(
        [&] { return RpcQlGetResourceInfo(b, PoolName, kListUnits, names[size_t(i)].Name, &record); });
    if (status != 0) return status;
    units->push_back(record.geql.geStorageInfo);
  }
  return 0;
}

// ---- pools ----------------------------------------------------------------------------------------------

HRESULT CDurivivozu::MQlCreatePool(WCHAR* PoolName, const WCHAR* NodeName, storageinfo* lpStorageInfo,
                                   ULONG BufferCount, ULONG SegSize, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!PoolName || !NameFits(PoolName) || (!lpStorageInfo && BufferCount != 0) ||
      (NodeName && !NameFits(NodeName)))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  // The cluster's view of a pool (its group and resources) is kept by the cluster resource objects,
  // which this object does not have yet: in a cluster nothing is created.
  if (connection_->IsClusterMember()) return Fail(lpReturnCode, ERROR_CALL_NOT_IMPLEMENTED);
  _qlresourcename saved{};
  if (connection_->GetBoundNodeName(&saved) != 0) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  _qlresourcename target = saved;
  if (NodeName) CopyName(&target, NodeName);

  ULONG status = ReserveAll(target.Name, lpStorageInfo, BufferCount, 0);
  if (status != 0) return Fail(lpReturnCode, status);
  connection_->SelectNode(target.Name);
  storageinfo none{};
  storageinfo* units = lpStorageInfo ? lpStorageInfo : &none;
  handle_t b = connection_->GetBinding();
  status = RpcExceptionGuard([&] {
    return RpcQlCreatePool(b, PoolName, units, LONG(BufferCount), LONG(SegSize), LONG(Flags | kCreateFlag));
  });
  connection_->SelectNode(saved.Name);
  if (status != 0) ReleaseAll(target.Name, lpStorageInfo, BufferCount, 0);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MQlAddStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                        ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  if (!PoolName || !NameFits(PoolName) || !lpStorageInfo) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (connection_->IsClusterMember()) return Fail(lpReturnCode, ERROR_CALL_NOT_IMPLEMENTED);
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);

  ULONG count = 0;
  ULONG status = PoolUnitCount(PoolName, &count);
  if (status == 0 && (BufferCount > kMaxPoolUnits || count + BufferCount > kMaxPoolUnits))
    status = QL_TOO_MANY_UNITS;
  for (ULONG i = 0; i < BufferCount && status == 0; ++i) {
    status = ReserveAll(saved.Name, &lpStorageInfo[i], 1, 0);
    if (status != 0) break;
    handle_t b = connection_->GetBinding();
    status = RpcExceptionGuard([&] { return RpcQlAddStorageUnits(b, PoolName, &lpStorageInfo[i], 1); });
    if (status != 0) ReleaseAll(saved.Name, &lpStorageInfo[i], 1, 0);
  }
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MQlDeletePool(const WCHAR* PoolName, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!PoolName || !NameFits(PoolName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  *lpReturnCode = 0;
  if (connection_->IsClusterMember()) return Fail(lpReturnCode, ERROR_CALL_NOT_IMPLEMENTED);
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);

  std::vector<storageinfo> units;
  ULONG status = PoolUnits(PoolName, &units);
  if (status != 0) return Fail(lpReturnCode, status);
  // The pool goes first: while it stands (a disk still in it, for one) its units stay reserved.
  handle_t b = connection_->GetBinding();
  status = RpcExceptionGuard([&] { return RpcQlDeletePool(b, PoolName, LONG(Flags | kDeleteFlag)); });
  if (status != 0) return Fail(lpReturnCode, status);
  if (ReleaseAll(saved.Name, units.data(), ULONG(units.size()), 0) != 0) status = VYR_RELEASE_FAILED;
  return Fail(lpReturnCode, status);
}

// ---- units that belong to no pool ---------------------------------------------------------------------

HRESULT CDurivivozu::MQlGetAvailableStorageUnits(const WCHAR* NodeName, storageinfo* lpStorageInfo,
                                                 ULONG BufferCount, ULONG* lpEntryCount, ULONG Flags,
                                                 ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  if ((!lpStorageInfo && BufferCount != 0) || !lpEntryCount || (NodeName && !NameFits(NodeName)))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  _qlresourcename saved{};
  if (connection_->GetBoundNodeName(&saved) != 0) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  _qlresourcename target = saved;
  if (NodeName) CopyName(&target, NodeName);
  ULONG status = connection_->SelectNode(target.Name);
  if (status != 0) return Fail(lpReturnCode, status);
  auto call = [&](auto op) { return OnBinding(*connection_, op); };
  const bool cluster = connection_->IsClusterMember() && Flags == 0;

  if (BufferCount == 0) {
    // Counting only: a room of one scratch record; the answer always asks for more room.
    storageinfo scratch{};
    LONG entries = 0;
    status = call([&](handle_t b) { return RpcQlGetAvailableStorageUnits(b, &scratch, 1, &entries); });
    *lpEntryCount = entries < 0 ? 0 : ULONG(entries);
    connection_->SelectNode(saved.Name);
    return Fail(lpReturnCode, status == 0 ? QL_BUFFER_TOO_SMALL : status);
  }

  LONG entries = 0;
  status = call([&](handle_t b) {
    return RpcQlGetAvailableStorageUnits(b, lpStorageInfo, LONG(BufferCount), &entries);
  });
  *lpEntryCount = entries < 0 ? 0 : ULONG(entries);
  if (status != 0) {
    connection_->SelectNode(saved.Name);
    return Fail(lpReturnCode, status);
  }

  _qlresourcename nodes[kMaxClusterNodes];
  ULONG node_count = 0;
  if (connection_->IsClusterMember() &&
      (status = connection_->GetNodeNames(nodes, kMaxClusterNodes, &node_count)) != 0) {
    connection_->SelectNode(saved.Name);
    return Fail(lpReturnCode, status);
  }
  if (!connection_->IsClusterMember()) {
    node_count = 1;
    nodes[0] = target;
  }

  // Telling shared from local units needs every node; one that is down fails the call before any unit
  // gets a new identity.
  for (ULONG n = 0; cluster && n < node_count && status == 0; ++n) {
    LONG state = -1;
    if (connection_->GetNodeState(nodes[n].Name, &state) != 0 || state != kNodeUp) status = VYR_NODE_OFFLINE;
  }

  // A unit that some node's name space records as reserved keeps its identity and is not offered: a
  // new GUID on it would part it from its reservation.
  ULONG kept = 0;
  for (ULONG i = 0; i < *lpEntryCount && status == 0; ++i) {
    bool reserved = false;
    const std::u16string name = UnitName(lpStorageInfo[i].gsiUnitId);
    for (ULONG n = 0; n < node_count && !reserved; ++n) {
      LONG state = kNodeUp;
      if (connection_->IsClusterMember() && (connection_->GetNodeState(nodes[n].Name, &state) != 0 ||
                                             state != kNodeUp))
        continue;
      connection_->SelectNode(nodes[n].Name);
      _qlresourcename pool{};
      reserved = call([&](handle_t b) { return RpcQlQueryNameSpace(b, name.c_str(), &pool); }) == 0;
    }
    if (reserved) continue;
    storageinfo unit = lpStorageInfo[i];
    unit.gsiUnitType = cluster ? kUnitShared : kUnitLocal;
    if (UuidCreate(&unit.gsiUnitId) != RPC_S_OK) {
      status = QL_GUID_CREATION_FAILED;
      break;
    }
    connection_->SelectNode(target.Name);
    status = call([&](handle_t b) { return RpcQlWriteGuidOnDisk(b, unit.gsiUnitId, LONG(unit.gsiUnitNumber)); });
    if (status == 0) lpStorageInfo[kept++] = unit;
  }
  if (status == 0) {
    for (ULONG i = kept; i < *lpEntryCount; ++i) lpStorageInfo[i] = {};
    *lpEntryCount = kept;
  }

  // Shared or local: a unit every node finds by its new GUID is shared.
  if (status == 0 && cluster) {
    for (ULONG n = 0; n < node_count && status == 0; ++n) {
      connection_->SelectNode(nodes[n].Name);
      for (ULONG i = 0; i < *lpEntryCount && status == 0; ++i) {
        if (lpStorageInfo[i].gsiUnitType != kUnitShared) continue;
        storageinfo copy = lpStorageInfo[i];
        ULONG found = call([&](handle_t b) { return RpcQlGetUnitByGuid(b, &copy); });
        if (found == QL_BAD_UNIT_ID)
          lpStorageInfo[i].gsiUnitType = kUnitLocal;
        else if (found != 0)
          status = found;
      }
    }
  }
  connection_->SelectNode(saved.Name);
  return Fail(lpReturnCode, status);
}

}  // namespace vyrmgrc
