// The management object's pool and storage-unit methods: reserving units on every node that sees
// them, creating, growing and deleting pools, and offering the units that belong to no pool.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_resources.h"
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
constexpr ULONG kUnitSkipped = 4;  // a unit pool creation leaves out of the cluster's view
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

// Each node's own record of each unit it holds a reservation of (node choice as in ReserveAll), found
// by the unit's GUID: so while the units still carry it (a deleted pool's units no longer do).
ULONG FindReservations(CNodeConnection& connection, const WCHAR* target, const storageinfo* units, ULONG count,
                       ULONG choice, std::vector<Reservation>* held) {
  held->clear();
  if (!connection.IsClusterMember() || choice == 1) {
    for (ULONG i = 0; i < count && choice != 2; ++i) held->push_back({{}, units[i]});
    return 0;
  }
  _qlresourcename saved{};
  connection.GetBoundNodeName(&saved);
  ULONG status = ForEachNodeUnit(connection, target, units, count, choice,
                                 [&](const _qlresourcename& node, const storageinfo& unit) {
                                   storageinfo copy = unit;
                                   if (OnBinding(connection, [&](handle_t b) { return RpcQlGetUnitByGuid(b, &copy); }) == 0)
                                     held->push_back({node, copy});
                                   return 0u;
                                 });
  connection.SelectNode(saved.Name);
  return status;
}

// Releases reservations. On the target without a cluster the first failure ends it with its status; a
// node of a cluster that cannot release keeps its reservation and the others still release theirs.
ULONG ReleaseReservations(CNodeConnection& connection, const WCHAR* target, std::vector<Reservation>& held) {
  _qlresourcename saved{};
  connection.GetBoundNodeName(&saved);
  ULONG status = 0;
  for (Reservation& r : held) {
    connection.SelectNode(r.node.Name[0] ? r.node.Name : target);
    ULONG s = OnBinding(connection, [&](handle_t b) { return RpcQlReleaseStorageUnit(b, &r.unit); });
    if (s != 0 && !r.node.Name[0]) {
      status = s;
      break;
    }
  }
  connection.SelectNode(saved.Name);
  return status;
}

}  // namespace

ULONG CDurivivozu::ReserveAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice,
                              bool for_new_pool) {
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  std::vector<Reservation> made;
  ULONG status = 0;
  auto call = [&](auto op) { return OnBinding(*connection_, op); };
  // What the service is asked to reserve: the caller's record, telling whether a pool is being made
  // (whatever the caller's own options field holds).
  auto reserve = [&](storageinfo* unit) {
    const ULONG options = unit->gsiUnitOptions;
    unit->gsiUnitOptions = for_new_pool ? kReserveForNewPool : 0;
    ULONG s = call([&](handle_t b) { return RpcQlReserveStorageUnit(b, unit); });
    unit->gsiUnitOptions = options;
    return s;
  };
  if (!connection_->IsClusterMember() || choice == 1) {
    if (choice != 2) {
      connection_->SelectNode(target);
      for (ULONG i = 0; i < count && status == 0; ++i) {
        status = reserve(&units[i]);
        if (status == 0) made.push_back({{}, units[i]});
      }
    }
  } else {
    status = ForEachNodeUnit(*connection_, target, units, count, choice,
                             [&](const _qlresourcename& node, const storageinfo& unit) {
                               storageinfo copy = unit;
                               ULONG s = call([&](handle_t b) { return RpcQlGetUnitByGuid(b, &copy); });
                               if (s == 0) s = reserve(&copy);
                               if (s == 0) made.push_back({node, copy});
                               return s;
                             });
  }
  connection_->SelectNode(saved.Name);
  // Only what this call reserved is released: a unit that another caller holds stays held.
  if (status != 0) ReleaseReservations(*connection_, target, made);
  return status;
}

ULONG CDurivivozu::ReleaseAll(const WCHAR* target, storageinfo* units, ULONG count, ULONG choice) {
  std::vector<Reservation> held;
  ULONG status = FindReservations(*connection_, target, units, count, choice, &held);
  if (status != 0) return status;
  return ReleaseReservations(*connection_, target, held);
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

namespace {

// In a cluster, a target that names the cluster itself is the node that owns the cluster's core group:
// reservations, the pool and its group all go there.
void ResolveClusterTarget(const CNodeConnection& connection, _qlresourcename* target) {
  _qlresourcename cluster{}, owner{};
  if (connection.IsClusterMember() && connection.GetClusterName(&cluster) == 0 &&
      zhk::EqualNoCase(cluster.Name, target->Name) && connection.GetClusterGroupOwner(&owner) == 0 && owner.Name[0])
    *target = owner;
}

}  // namespace

namespace {

// The node whose driver holds `pool` bound, of the nodes that are up, `*node` first; it goes into
// *node. The bound node stays selected.
bool FindPoolHolder(CNodeConnection& connection, const WCHAR* pool, _qlresourcename* node) {
  _qlresourcename saved{};
  connection.GetBoundNodeName(&saved);
  _qlresourcename nodes[kMaxClusterNodes + 1];
  nodes[0] = *node;
  ULONG count = 0;
  if (connection.GetNodeNames(nodes + 1, kMaxClusterNodes, &count) != 0) count = 0;
  bool found = false;
  for (ULONG n = 0; n <= count && !found; ++n) {
    LONG state = -1;
    if (connection.GetNodeState(nodes[n].Name, &state) != 0 || state != kNodeUp) continue;
    connection.SelectNode(nodes[n].Name);
    _qlgetresource record{};
    found = OnBinding(connection, [&](handle_t b) {
              return RpcQlGetResourceInfo(b, pool, QL_RESOURCE_POOL, pool, &record);
            }) == 0;
    if (found) *node = nodes[n];
  }
  connection.SelectNode(saved.Name);
  return found;
}

}  // namespace

HRESULT CDurivivozu::MQlCreatePool(WCHAR* PoolName, const WCHAR* NodeName, storageinfo* lpStorageInfo,
                                   ULONG BufferCount, ULONG SegSize, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!PoolName || !NameFits(PoolName) || (!lpStorageInfo && BufferCount != 0) ||
      (NodeName && !NameFits(NodeName)))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  _qlresourcename saved{};
  if (connection_->GetBoundNodeName(&saved) != 0) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  _qlresourcename target = saved;
  if (NodeName) CopyName(&target, NodeName);
  ResolveClusterTarget(*connection_, &target);

  ULONG status = ReserveAll(target.Name, lpStorageInfo, BufferCount, 0, true);
  if (status != 0) return Fail(lpReturnCode, status);
  connection_->SelectNode(target.Name);
  storageinfo none{};
  storageinfo* units = lpStorageInfo ? lpStorageInfo : &none;
  auto call = [&](auto op) { return OnBinding(*connection_, op); };
  status = call([&](handle_t b) {
    return RpcQlCreatePool(b, PoolName, units, LONG(BufferCount), LONG(SegSize), LONG(Flags | kCreateFlag));
  });
  if (status != 0) {
    connection_->SelectNode(saved.Name);
    ReleaseAll(target.Name, lpStorageInfo, BufferCount, 0);
    return Fail(lpReturnCode, status);
  }
  if (connection_->IsClusterMember()) {
    // The pool's group on the target, its "ZHK Pool" resource and one resource per unit.
    std::unique_ptr<CPoolResource> pool;
    status = connection_->CreatePoolResource(PoolName, target.Name, &pool);
    for (ULONG i = 0; i < BufferCount && status == 0; ++i) {
      const std::u16string name = UnitName(units[i].gsiUnitId);
      if (units[i].gsiUnitType == kUnitShared)
        status = pool->AddSharedUnit(name.c_str(), units[i]);
      else if (units[i].gsiUnitType == kUnitLocal)
        status = pool->AddLocalUnit(name.c_str(), units[i]);
      else if (units[i].gsiUnitType != kUnitSkipped)
        status = QL_BAD_PARAMETER;
    }
    if (status != 0) {
      // The failing step's status; the pool goes first, and its cluster objects and reservations only
      // once it is gone.
      std::vector<Reservation> held;
      FindReservations(*connection_, target.Name, units, BufferCount, 0, &held);
      connection_->SelectNode(target.Name);
      if (call([&](handle_t b) { return RpcQlDeletePool(b, PoolName, LONG(kDeleteFlag)); }) == 0) {
        if (pool) pool->Delete();
        ReleaseReservations(*connection_, target.Name, held);
      }
    } else {
      status = pool->Online();  // a pool resource that does not start is reported; the pool stays
    }
  }
  connection_->SelectNode(saved.Name);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MQlAddStorageUnits(const WCHAR* PoolName, storageinfo* lpStorageInfo, ULONG BufferCount,
                                        ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  if (!PoolName || !NameFits(PoolName) || !lpStorageInfo) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  const bool member = connection_->IsClusterMember();
  _qlresourcename target = saved;
  if (member) connection_->GetPoolActiveNode(PoolName, &target);  // a failure leaves the bound node
  connection_->SelectNode(target.Name);

  ULONG count = 0;
  ULONG status = PoolUnitCount(PoolName, &count);
  if (status == 0 && (BufferCount > kMaxPoolUnits || count + BufferCount > kMaxPoolUnits))
    status = QL_TOO_MANY_UNITS;
  std::unique_ptr<CPoolResource> pool;
  if (status == 0 && member) status = connection_->OpenPoolResource(PoolName, &pool);
  for (ULONG i = 0; i < BufferCount && status == 0; ++i) {
    storageinfo* unit = &lpStorageInfo[i];
    status = ReserveAll(target.Name, unit, 1, 0, true);
    if (status != 0) break;
    const std::u16string name = UnitName(unit->gsiUnitId);
    if (member) {
      if (unit->gsiUnitType == kUnitShared)
        status = pool->AddSharedUnit(name.c_str(), *unit);
      else if (unit->gsiUnitType == kUnitLocal)
        status = pool->AddLocalUnit(name.c_str(), *unit);
      else
        status = QL_BAD_PARAMETER;
      if (status != 0) {
        ReleaseAll(target.Name, unit, 1, 0);
        break;
      }
    }
    status = OnBinding(*connection_, [&](handle_t b) { return RpcQlAddStorageUnits(b, PoolName, unit, 1); });
    if (status != 0) {
      if (member) pool->RemoveUnit(name.c_str());
      ReleaseAll(target.Name, unit, 1, 0);
    }
  }
  connection_->SelectNode(saved.Name);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MQlDeletePool(const WCHAR* PoolName, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!PoolName || !NameFits(PoolName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  *lpReturnCode = 0;
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  const bool member = connection_->IsClusterMember();
  _qlresourcename target = saved;
  if (member) connection_->GetPoolActiveNode(PoolName, &target);
  connection_->SelectNode(target.Name);

  ULONG status = 0;
  std::unique_ptr<CPoolResource> pool;
  if (member) {
    // The pool must run on its owner before it can be deleted there; nothing is released before.
    status = connection_->OpenPoolResource(PoolName, &pool);
    if (status == 0) {
      status = pool->Online();
    } else if (connection_->OpenPoolWithoutResource(PoolName, &pool) == 0) {
      // A creation cut off after the pool was made and before its resource: the pool is still bound
      // on the node that made it, the only place it can be deleted.
      if (FindPoolHolder(*connection_, PoolName, &target)) {
        connection_->SelectNode(target.Name);
        status = 0;
      }
    }
  }
  std::vector<storageinfo> units;
  if (status == 0) status = PoolUnits(PoolName, &units);
  // A pool bound by its resource or at a node's start records every unit as local (a bind cannot tell
  // shared from local), so a shared unit's reservations on the other nodes would stay. Each node is
  // asked for each unit: one that does not see a unit does not find it by its GUID, and holds nothing.
  if (member) {
    for (storageinfo& u : units) {
      if (u.gsiUnitType == kUnitLocal) u.gsiUnitType = kUnitShared;
    }
  }
  // Each node's reservations are found while the units still carry their GUIDs; the pool goes first:
  // while it stands (a disk still in it, for one) its units stay reserved.
  std::vector<Reservation> held;
  if (status == 0) status = FindReservations(*connection_, target.Name, units.data(), ULONG(units.size()), 0, &held);
  if (status == 0)
    status = OnBinding(*connection_, [&](handle_t b) { return RpcQlDeletePool(b, PoolName, LONG(Flags | kDeleteFlag)); });
  if (status == 0) {
    if (ReleaseReservations(*connection_, target.Name, held) != 0) status = VYR_RELEASE_FAILED;
    if (member) {
      ULONG removed = pool->Resource() ? pool->Offline() : 0;
      if (removed == 0) removed = pool->Delete();
      if (status == 0) status = removed;
    }
  }
  connection_->SelectNode(saved.Name);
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

  // Telling shared from local units needs every node; one that is down fails the call before any unit
  // gets a new identity.
  for (ULONG n = 0; cluster && n < node_count && status == 0; ++n) {
    LONG state = -1;
    if (connection_->GetNodeState(nodes[n].Name, &state) != 0 || state != kNodeUp) status = VYR_NODE_OFFLINE;
  }

  // A unit reserved on the target is not listed by its driver, which also refuses to give it another
  // identity: every listed unit gets a new GUID.
  for (ULONG i = 0; i < *lpEntryCount && status == 0; ++i) {
    storageinfo unit = lpStorageInfo[i];
    unit.gsiUnitType = cluster ? kUnitShared : kUnitLocal;
    if (UuidCreate(&unit.gsiUnitId) != RPC_S_OK) {
      status = QL_GUID_CREATION_FAILED;
      break;
    }
    connection_->SelectNode(target.Name);
    status = call([&](handle_t b) { return RpcQlWriteGuidOnDisk(b, unit.gsiUnitId, LONG(unit.gsiUnitNumber)); });
    if (status == 0) lpStorageInfo[i] = unit;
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
