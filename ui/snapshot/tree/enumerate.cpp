// The console's tree: the node lists, their lookups, and the enumeration that brings them up to date
// from the management object when MMC expands an item.
#include <algorithm>
#include <cstdio>

#include "base/filetime.h"
#include "base/strings.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot {
namespace {

// Keeps four lists of tree nodes in step with what the management object reports, and mirrors them
// into MMC's scope items. ExpandNode drives this: EnumerateChildren refreshes the lists, pruning
// nodes whose objects are gone and creating new ones, and InsertChildren then rebuilds the items
// below the expanded one. The lists own the nodes, while m_cookies leads from the cookies MMC
// holds back to them, so a node has to leave through DeleteNode. Enumeration can delete nodes,
// which is why cookies and copied names are carried across it instead of node pointers.
constexpr ULONG kMoreRoom = 0x2000000F;

// Stops at room because a fixed-width field that is completely full has no terminating null.
std::u16string Field(const WCHAR* field, std::size_t room) {
  std::size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Case does not count, here or in the lookups below, so two spellings of a name mean one object.
bool Contains(const std::vector<NodeName>& names, const std::u16string& name) {
  return std::any_of(names.begin(), names.end(), [&](const NodeName& n) { return EqualNoCase(n, name); });
}

SYSTEMTIME LocalTime(LONGLONG filetime) {
  SYSTEMTIME st{};
  TimeToLocalSystemTime(filetime, &st);
  return st;
}

// Widens one char at a time, which is right only for 7-bit text such as the digits and English
// date texts passed to it.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// ---- lists and lookups ----

std::vector<CQlNode*>& CComponentData::ListOfType(ULONG type) {
  // The root and the pools share one list, and a type not named here lands there too, so a lookup
  // by type still has to compare NodeType().
  switch (type) {
    case kVirtualDiskNodeType: return m_lists[kVirtualDisks];
    case kSnapshotNodeType: return m_lists[kSnapshots];
    case kStorageUnitNodeType: return m_lists[kStorageUnits];
    default: return m_lists[kRootAndPools];
  }
}

// Takes the node out of its list, makes its cookie unknown and frees it; pointers to it are
// invalid afterwards. The erase moves later entries down by one, so the loops that call this run
// from the end of the list.
void CComponentData::DeleteNode(int list, std::size_t index) {
  CQlNode* node = m_lists[list][index];
  m_lists[list].erase(m_lists[list].begin() + std::ptrdiff_t(index));
  // The root has cookie 0 and was never put in the map.
  if (node->Cookie() != 0) m_cookies.Remove(std::uint32_t(node->Cookie()));
  delete node;
}

void CComponentData::FreeAllNodes() {
  for (int list = 0; list < 4; ++list) {
    while (!m_lists[list].empty()) DeleteNode(list, m_lists[list].size() - 1);
  }
  m_holders.clear();
}

// Cookie 0 means the root, which is recognised only as the first entry of its list. The pool
// enumerations keep this true by creating it before the first pool.
CQlNode* CComponentData::FindNodeByCookie(MMC_COOKIE cookie) const {
  if (cookie == 0) {
    const auto& roots = m_lists[kRootAndPools];
    return !roots.empty() && roots.front()->NodeType() == kRootNodeType ? roots.front() : nullptr;
  }
  // The map's keys are 32 bits wide. Without this check the cast would cut a larger cookie down,
  // and 0x100000001 would find the node with cookie 1.
  if (cookie < 0 || cookie > MMC_COOKIE(0xFFFFFFFF)) return nullptr;
  return m_cookies.Find(std::uint32_t(cookie));
}

// The first match in list order wins, so a pool hides a virtual disk of the same name.
CQlNode* CComponentData::FindNodeByName(const WCHAR* name) const {
  if (name == nullptr) return nullptr;
  for (int list : {kRootAndPools, kVirtualDisks, kSnapshots, kStorageUnits}) {
    for (CQlNode* node : m_lists[list]) {
      if (EqualNoCase(node->Name(), name)) return node;
    }
  }
  return nullptr;
}

CQlNode* CComponentData::FindNodeByNameAndType(const WCHAR* name, ULONG type) const {
  if (name == nullptr) return nullptr;
  for (CQlNode* node : const_cast<CComponentData*>(this)->ListOfType(type)) {
    if (node->NodeType() == type && EqualNoCase(node->Name(), name)) return node;
  }
  return nullptr;
}

// Writes owner only when the name is known; after a false return the caller's string is as it was.
bool CComponentData::QueryOwner(const WCHAR* name, std::u16string* owner) {
  if (m_pQuilletMgr == nullptr || name == nullptr) return false;
  _qlresourcename pool{}, node{};
  ULONG status = 0;
  m_pQuilletMgr->MQlQueryNameSpace(name, &pool, &node, &status);
  if (status != 0) return false;
  *owner = Field(node.Name, 33);
  return true;
}

// Makes a node and hands it to the list of its type, which owns it from then on. Returns nullptr
// when no cookie can be had; the root needs none and cannot fail that way. The cookie is drawn
// first because InitNode is given it.
CQlNode* CComponentData::CreateNode(const _qlgetresource* record, ULONG type, const WCHAR* parent_name,
                                    MMC_COOKIE) {
  auto* node = new CQlNode;
  MMC_COOKIE cookie = 0;
  if (type != kRootNodeType) {
    cookie = m_cookies.Insert(node);
    if (cookie == 0) {
      delete node;
      return nullptr;
    }
  }
  node->InitNode(record, type, parent_name, cookie, m_pDurivivozu);
  ListOfType(type).push_back(node);
  node->SetClusterFlag(m_bCluster);
  if (m_bCluster) {
    std::u16string owner;
    // An object the name space does not know by its own name takes the owner of its parent.
    if (type != kRootNodeType && !node->Name().empty() &&
        (QueryOwner(node->Name().c_str(), &owner) || (parent_name != nullptr && QueryOwner(parent_name, &owner)))) {
      node->SetOwnerNodeName(owner);
    }
  } else {
    node->SetOwnerNodeName(m_strComputerName);
  }
  return node;
}

// Does nothing for a null pool.
void CComponentData::RemoveUnitNodes(const CQlNode* pool) {
  auto& units = m_lists[kStorageUnits];
  for (std::size_t i = units.size(); i-- > 0;) {
    if (pool != nullptr && units[i]->IsChildOf(*pool)) DeleteNode(kStorageUnits, i);
  }
}

// ---- messages ----

void CComponentData::ShowStatusError(UINT message, ULONG status) {
  // The dialog is modal, so an enumeration that reports an error waits here until the user closes
  // it.
  std::u16string text = LoadConsoleString(message);
  CStringW error_text = StatusText(status), code_text = StatusCodeText(status);
  CErrorDlg dialog(text.c_str(), error_text.GetString(), code_text.GetString(), nullptr);
  dialog.DoModal();
}

// ---- expansion ----

HRESULT CComponentData::ExpandNode(IDataObject* object, HSCOPEITEM item) {
  // The lists are refreshed first and the scope items built from them second. The refresh's result
  // is not passed on: if a listing failed, the nodes still known are inserted.
  CDataObject* data = GetInternalDataObject(object);
  if (data == nullptr) return S_OK;
  if (!m_bConnected) return E_UNEXPECTED;
  CQlNode* parent = nullptr;
  if (data->Cookie() == 0) {
    EnumerateChildren(nullptr, 0, kRootNodeType, item);
    parent = FindNodeByCookie(0);
  } else {
    parent = FindNodeByCookie(data->Cookie());
    // A cookie whose node was pruned or deleted meanwhile names nothing to expand.
    if (parent == nullptr) return E_UNEXPECTED;
    // A copy, because the enumeration may delete the node that holds the string.
    std::u16string name = parent->Name();
    EnumerateChildren(name.c_str(), data->Cookie(), parent->NodeType(), item);
    // Looked up again because expanding a virtual disk can prune that same disk, and the old
    // pointer would then dangle.
    parent = FindNodeByCookie(data->Cookie());
  }
  if (parent == nullptr) return E_UNEXPECTED;
  return InsertChildren(parent, object, item);
}

HRESULT CComponentData::EnumerateChildren(const WCHAR* name, MMC_COOKIE cookie, ULONG type, HSCOPEITEM item) {
  switch (type) {
    case kRootNodeType:
      return EnumeratePools(item);
    case kPoolNodeType:
      EnumerateDisks(name, cookie);
      return S_OK;
    case kVirtualDiskNodeType:
      // Snapshots are placed by matching them to the disks of their pool, so the whole pool is
      // enumerated. The pool's name is copied because this disk's node may be deleted on the way.
      if (CQlNode* disk = FindNodeByNameAndType(name, kVirtualDiskNodeType)) {
        std::u16string pool = disk->ParentName();
        EnumerateDisks(pool.c_str(), cookie);
      }
      return S_OK;
    default:
      return S_OK;
  }
}

HRESULT CComponentData::InsertChildren(CQlNode* parent, IDataObject* object, HSCOPEITEM item) {
  CDataObject* data = GetInternalDataObject(object);
  if (parent == nullptr || data == nullptr || m_pNameSpace == nullptr) return E_UNEXPECTED;
  // The expanded type picks the list that holds its children; the IsChildOf test below then leaves
  // out those of other parents.
  const int list = data->NodeType() == kRootNodeType  ? kRootAndPools
                   : data->NodeType() == kPoolNodeType ? kVirtualDisks
                                                      : kSnapshots;
  HRESULT hr = S_OK;
  // Removes the first child until none is left, so that nothing shows twice after the insertion
  // below. A failed delete must leave the loop, or the same child would come back on every turn.
  for (;;) {
    HSCOPEITEM child = 0;
    MMC_COOKIE child_cookie = 0;
    hr = m_pNameSpace->GetChildItem(item, &child, &child_cookie);
    if (FAILED(hr) || child == 0) break;
    hr = m_pNameSpace->DeleteItem(child, TRUE);
    if (FAILED(hr)) break;
  }
  for (CQlNode* node : m_lists[list]) {
    if (!node->IsChildOf(*parent)) continue;
    // InsertItem writes the new item's ID into this copy, so it is stored back in the node
    // afterwards; RemoveScopeItem needs that ID. The cookie in lParam is what leads MMC's later
    // calls back to the node.
    SCOPEDATAITEM scope = node->ScopeItem();
    scope.mask |= SDI_PARAM;
    scope.relativeID = item;
    scope.lParam = node->Cookie();
    hr = m_pNameSpace->InsertItem(&scope);
    node->SetScopeItem(scope);
  }
  return hr;
}

// Lists the names of one resource type: 2 for pools, 4 for storage units, 1 for virtual disks and
// snapshots together. names is emptied first and filled only on success. room is a first guess:
// with room 32 and 40 objects, the first call fails and sets count to 40, and the second runs with
// 40 entries. If the number grows in between, there is no third try.
HRESULT CComponentData::ListResource(IQuilletMgr* manager, const WCHAR* node, const WCHAR* pool, ULONG type,
                                     ULONG room, std::vector<NodeName>* names, ULONG* status) {
  names->clear();
  std::vector<_qlresourcename> buffer(room);
  ULONG count = 0;
  *status = 0;
  HRESULT hr = manager->MQlListResource(node, pool, type, buffer.data(), room, &count, status);
  // A node with more objects than the room names how many it has: ask again with that room.
  if (FAILED(hr) && *status == kMoreRoom && count > room) {
    buffer.assign(count, _qlresourcename{});
    room = count;
    *status = 0;
    hr = manager->MQlListResource(node, pool, type, buffer.data(), room, &count, status);
  }
  if (FAILED(hr)) return hr;
  // Bounded by room as well, so a count larger than the buffer does not lead past its end.
  for (ULONG i = 0; i < count && i < room; ++i) names->push_back(Field(buffer[i].Name, 33));
  return hr;
}

// Makes the root if needed, lists the pools, prunes, then enumerates pool by pool. A failed
// listing returns before the pruning, so it does not empty the tree.
HRESULT CComponentData::EnumeratePools(HSCOPEITEM item) {
  if (m_bCluster) return EnumerateClusterPools(item);
  if (FindNodeByCookie(0) == nullptr) {
    CQlNode* root = CreateNode(nullptr, kRootNodeType, nullptr, -1);
    SCOPEDATAITEM scope = root->ScopeItem();
    // InsertChildren inserts only what lies below an item, so the root's ID is set here from the
    // one already held.
    scope.ID = m_rootScopeItem;
    root->SetScopeItem(scope);
  }
  std::vector<NodeName> pools;
  ULONG status = 0;
  HRESULT hr = ListResource(m_pQuilletMgr, m_strComputerName.c_str(), nullptr, 2, 32, &pools, &status);
  if (FAILED(hr)) {
    ShowStatusError(IDS_LIST_FAILED, status);
    return hr;
  }
  auto& roots = m_lists[kRootAndPools];
  // Index 0 is the root and is not pruned: with three entries the loop visits 2, then 1.
  for (std::size_t i = roots.size(); i-- > 1;) {
    if (!Contains(pools, roots[i]->Name())) DeleteNode(kRootAndPools, i);
  }
  // A pool that fails does not stop the others; the result is that of the last one.
  for (const NodeName& pool : pools) hr = EnumeratePool(pool, nullptr, pools);
  return hr;
}

HRESULT CComponentData::EnumerateClusterPools(HSCOPEITEM item) {
  if (FindNodeByCookie(0) == nullptr) {
    CQlNode* root = CreateNode(nullptr, kRootNodeType, nullptr, -1);
    SCOPEDATAITEM scope = root->ScopeItem();
    scope.ID = m_rootScopeItem;
    root->SetScopeItem(scope);
  }
  std::vector<NodeName> pools;
  HRESULT hr = S_OK;
  // The pools of the holders are gathered into one list before the pruning, since pruning against
  // one holder's pools would drop those of the others.
  for (const auto& holder : m_holders) {
    if (!holder->IsSnapshotDriverInstalled()) continue;
    std::vector<NodeName> listed;
    ULONG status = 0;
    hr = ListResource(holder->m_pQuilletMgr, holder->m_szNodeName, nullptr, 2, 32, &listed, &status);
    if (SUCCEEDED(hr)) pools.insert(pools.end(), listed.begin(), listed.end());
  }
  auto& roots = m_lists[kRootAndPools];
  for (std::size_t i = roots.size(); i-- > 1;) {
    if (!Contains(pools, roots[i]->Name())) DeleteNode(kRootAndPools, i);
  }
  for (const NodeName& pool : pools) {
    // Stays empty when the name space does not know the pool; EnumeratePool still gets a string,
    // not null.
    std::u16string owner;
    QueryOwner(pool.c_str(), &owner);
    hr = EnumeratePool(pool, owner.c_str(), pools);
  }
  return hr;
}

// One pool below the root: its units, its record and node, its disks. `owner` is the pool's node in a
// cluster, else null.
HRESULT CComponentData::EnumeratePool(const NodeName& pool, const WCHAR* owner, const std::vector<NodeName>& all_pools) {
  // The listing and the records are read before RemoveUnitNodes, so an early return leaves the
  // pool's node and its unpruned unit nodes in place.
  std::vector<NodeName> units;
  std::vector<_qlgetresource> unit_records;
  ULONG status = 0;
  HRESULT hr = ListResource(m_pQuilletMgr, owner != nullptr ? owner : m_strComputerName.c_str(), pool.c_str(), 4, 50,
                            &units, &status);
  if (FAILED(hr)) return hr;
  PruneNodes(all_pools, kStorageUnits, owner);
  unit_records.assign(units.size(), _qlgetresource{});
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Every unit record must be read: a pool never gets unit nodes from a record that was not.
    hr = m_pQuilletMgr->MQlGetResourceInfo(pool.c_str(), 4, units[i].c_str(), &unit_records[i], &status);
    if (FAILED(hr)) return hr;
  }
  _qlgetresource record{};
  SYSTEMTIME creation{}, modification{};
  hr = GetObjectRecord(pool.c_str(), pool.c_str(), 2, &record, &creation, &modification);
  if (FAILED(hr)) return hr;
  CQlNode* node = FindNodeByName(pool.c_str());
  // The lookup goes by name alone and may return a node of another type; that one is left as it is
  // and a pool node is made beside it.
  if (node == nullptr || node->NodeType() != kPoolNodeType) node = CreateNode(&record, kPoolNodeType, nullptr, 0);
  if (node == nullptr) return E_OUTOFMEMORY;
  if (owner != nullptr) node->SetOwnerNodeName(owner);
  // Units are rebuilt, not matched: they get new nodes on each enumeration, and pointers to the
  // old ones dangle.
  RemoveUnitNodes(node);
  for (const _qlgetresource& unit : unit_records) CreateNode(&unit, kStorageUnitNodeType, pool.c_str(), node->Cookie());
  hr = UpdateNodeTexts(pool.c_str(), node, 1, &record, &creation, &modification);
  // UpdateNodeTexts may have set the owner from the name space; the one given by the caller is put
  // back.
  if (owner != nullptr) node->SetOwnerNodeName(owner);
  const MMC_COOKIE cookie = node->Cookie();
  if (m_bCluster) return EnumerateClusterDisks(m_pQuilletMgr, pool.c_str(), cookie, nullptr);
  return EnumerateDisks(pool.c_str(), cookie);
}

HRESULT CComponentData::EnumerateDisks(const WCHAR* pool, MMC_COOKIE cookie) {
  if (m_bCluster) return EnumerateClusterDisks(m_pQuilletMgr, pool, cookie, nullptr);
  return EnumerateDiskPasses(m_strComputerName.c_str(), pool, cookie, nullptr);
}

HRESULT CComponentData::EnumerateClusterDisks(IQuilletMgr* manager, const WCHAR* pool, MMC_COOKIE cookie,
                                              const WCHAR* owner) {
  std::u16string found;
  // With no owner given, the pool's is looked up. found has to live until the function returns
  // because owner points into it; for an unknown pool it is empty.
  if (owner == nullptr && manager != nullptr) {
    _qlresourcename pool_name{}, node{};
    ULONG status = 0;
    manager->MQlQueryNameSpace(pool, &pool_name, &node, &status);
    if (status == 0) found = Field(node.Name, 33);
    owner = found.c_str();
  }
  return EnumerateDiskPasses(owner, pool, cookie, owner);
}

// Goes over the same names twice, so that a snapshot listed before its virtual disk still finds
// it. The family number links them: a record with family 7 and snapshot number 0 enters families
// as a disk, and one with family 7 and snapshot number 2 is then put below that disk.
HRESULT CComponentData::EnumerateDiskPasses(const WCHAR* node_name, const WCHAR* pool, MMC_COOKIE cookie,
                                            const WCHAR* owner) {
  if (pool == nullptr || m_pQuilletMgr == nullptr) return E_UNEXPECTED;
  std::vector<NodeName> names, pools;
  ULONG status = 0;
  HRESULT hr = ListResource(m_pQuilletMgr, node_name, pool, 1, 104, &names, &status);
  if (FAILED(hr)) return hr;
  hr = ListResource(m_pQuilletMgr, node_name, nullptr, 2, 32, &pools, &status);
  PruneNodes(pools, kVirtualDisks, owner);
  // First pass: the virtual disks (snapshot number 0).
  std::vector<std::pair<ULONG, NodeName>> families;
  for (const NodeName& name : names) {
    _qlgetresource record{};
    SYSTEMTIME creation{};
    hr = GetObjectRecord(pool, name.c_str(), 1, &record, &creation, nullptr);
    // One unreadable object is skipped and the rest go on; GetObjectRecord has already shown the
    // error.
    if (FAILED(hr)) continue;
    if (record.geql.geSnapInfo.gsnpiSnapNumber != 0) continue;
    families.push_back({record.geql.geSnapInfo.gsnpiFamilyNumber, name});
    // A disk that is already known keeps its node, and with it its cookie and scope item; only its
    // record and texts are renewed.
    CQlNode* node = FindNodeByNameAndType(name.c_str(), kVirtualDiskNodeType);
    if (node == nullptr) node = CreateNode(&record, kVirtualDiskNodeType, pool, cookie);
    if (node == nullptr) continue;
    if (owner != nullptr) node->SetOwnerNodeName(owner);
    hr = UpdateNodeTexts(name.c_str(), node, 2, &record, &creation, nullptr);
  }
  PruneNodes(pools, kSnapshots, owner);
  // Second pass: each snapshot below the virtual disk of its family.
  for (const NodeName& name : names) {
    _qlgetresource record{};
    SYSTEMTIME creation{};
    hr = GetObjectRecord(pool, name.c_str(), 1, &record, &creation, nullptr);
    if (FAILED(hr)) continue;
    const snapinfo& info = record.geql.geSnapInfo;
    if (info.gsnpiSnapNumber == 0) continue;
    CQlNode* parent = nullptr;
    for (const auto& [family, disk] : families) {
      if (family == info.gsnpiFamilyNumber) parent = FindNodeByNameAndType(disk.c_str(), kVirtualDiskNodeType);
    }
    // Without a disk node for its family the snapshot has no place in the tree and is left out.
    if (parent == nullptr) continue;
    CQlNode* node = FindNodeByNameAndType(name.c_str(), kSnapshotNodeType);
    if (node == nullptr) node = CreateNode(&record, kSnapshotNodeType, parent->Name().c_str(), parent->Cookie());
    if (node == nullptr) continue;
    if (owner != nullptr) node->SetOwnerNodeName(owner);
    hr = UpdateNodeTexts(name.c_str(), node, 3, &record, &creation, nullptr);
  }
  return hr;
}

// Removes the nodes of one list that no given pool lists. A name found in any of the pools is
// enough, whichever pool the node is under. The pools are asked again for each node, so the number
// of calls grows with nodes times pools.
HRESULT CComponentData::PruneNodes(const std::vector<NodeName>& pools, int list, const WCHAR* owner) {
  const ULONG type = list == kStorageUnits ? 4 : 1;
  auto& nodes = m_lists[list];
  HRESULT hr = S_OK;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    bool found = false;
    for (const NodeName& pool : pools) {
      std::vector<NodeName> listed;
      ULONG status = 0;
      hr = ListResource(m_pQuilletMgr, m_strComputerName.c_str(), pool.c_str(), type, 104, &listed, &status);
      if (SUCCEEDED(hr) && Contains(listed, nodes[i]->Name())) {
        found = true;
        break;
      }
    }
    if (found) continue;
    if (m_bCluster) {
      // In a cluster a node stays unless it is a disk of the given owner that the name space no longer
      // knows: the other nodes' objects are not listed here.
      const CQlNode* node = nodes[i];
      const bool disk = node->NodeType() == kVirtualDiskNodeType || node->NodeType() == kSnapshotNodeType;
      std::u16string ignored;
      if (!disk || owner == nullptr || !EqualNoCase(node->OwnerNodeName(), owner)) continue;
      // Still known to the name space, under whatever owner, so it stays.
      if (!node->Name().empty() && QueryOwner(node->Name().c_str(), &ignored)) continue;
    }
    // Has to come before DeleteNode, which frees the node whose item ID is read here.
    RemoveScopeItem(nodes[i]);
    DeleteNode(list, i);
  }
  return hr;
}

void CComponentData::RemoveScopeItem(CQlNode* node) {
  const HSCOPEITEM item = node->ScopeItem().ID;
  // An ID of 0 means that the node has no item.
  if (item == 0 || m_pNameSpace == nullptr) return;
  // A refresh may enumerate more than it inserts again (a virtual disk's enumerates its whole pool):
  // the item of a node that went goes with it, and the items below it with the item.
  m_pNameSpace->DeleteItem(item, TRUE);
  // The snapshots below lost their items together with this one. Their IDs are cleared so that
  // pruning them later does not ask MMC to delete an item that is already gone.
  for (CQlNode* below : m_lists[kSnapshots]) {
    if (below == node || !below->IsChildOf(*node)) continue;
    SCOPEDATAITEM scope = below->ScopeItem();
    scope.ID = 0;
    below->SetScopeItem(scope);
  }
  SCOPEDATAITEM scope = node->ScopeItem();
  scope.ID = 0;
  node->SetScopeItem(scope);
}

// ---- records and texts ----

HRESULT CComponentData::GetObjectRecord(const WCHAR* pool, const WCHAR* name, ULONG resource_type,
                                        _qlgetresource* record, SYSTEMTIME* creation, SYSTEMTIME* modification,
                                        ULONG* failed_status) {
  // Reads one record and turns its dates into local time. modification is set only for a pool
  // (type 2) and otherwise keeps the caller's value. A failure is shown to the user here, so
  // callers need not report it; failed_status hands them the code if they want it.
  ULONG status = 0;
  HRESULT hr = m_pQuilletMgr->MQlGetResourceInfo(pool, resource_type, name, record, &status);
  if (FAILED(hr)) {
    if (failed_status != nullptr) *failed_status = status;
    ShowStatusError(IDS_OBJECT_INFO_FAILED, status);
    return hr;
  }
  if (resource_type == 2) {
    if (creation != nullptr) *creation = LocalTime(record->geql.gePoolInfo.gpiCreationDate);
    if (modification != nullptr) *modification = LocalTime(record->geql.gePoolInfo.gpiDateMemberMod);
  } else if (creation != nullptr) {
    *creation = LocalTime(record->geql.geSnapInfo.gsnpiCreatedDate);
  }
  return hr;
}

HRESULT CComponentData::UpdateNodeTexts(const WCHAR* name, CQlNode* node, ULONG kind, const _qlgetresource* record,
                                        const SYSTEMTIME* creation, const SYSTEMTIME* modification) {
  if (node == nullptr || record == nullptr) return E_POINTER;
  // The node stands for the object read now, which may be another of the same name.
  node->SetRecord(*record);
  // Used when a date is not given. The long form of an all-zero time is "Sunday, December 0, 0
  // 12:00:00 AM".
  const SYSTEMTIME none{};
  const SYSTEMTIME& created = creation != nullptr ? *creation : none;
  // Kind 1 reads the record as a pool, any other value as a virtual disk or snapshot, so it has to
  // match the resource type the record was fetched with.
  if (kind == 1) {
    const _qlpoolinfo& pool = record->geql.gePoolInfo;
    // The segment size counts units of 512 bytes: 10000 free segments of 2048 units make
    // 10485760000 bytes, or 10000 MB. The cast comes first because that product does not fit in 32
    // bits.
    const ULONGLONG free_mb = ULONGLONG(pool.gpiNoOfFreeSeg) * pool.gpiSegSize * 512 / 1048576;
    node->SetSizeText(FormatConsoleNumber(IDS_SIZE_MB, ULONG(free_mb)));
    node->SetPoolDetails({FormatNodeTime(created, TRUE),
                          FormatNodeTime(modification != nullptr ? *modification : none, TRUE), pool.gpiSegSize,
                          free_mb});
  } else {
    const snapinfo& disk = record->geql.geSnapInfo;
    node->SetSizeText(FormatConsoleNumber(IDS_SIZE_MB, disk.gsnpiDelSpace));
    node->SetFamilyText(Ascii(std::to_string(disk.gsnpiFamilyNumber)));
    node->SetUnitNumber(disk.gsnpiUnitNumber);
    node->SetDiskDetails({name != nullptr ? std::u16string(name) : node->Name(), FormatNodeTime(created, TRUE),
                          Field(disk.gsnpiDriveString, 8), disk.gsnpiDelSpace});
  }
  node->SetCreationText(FormatNodeTime(created, FALSE));
  node->SetCapacityText(
      CQlNode::CapacityTextOf(record->geResourceHdr.geResourceCapacity, record->geResourceHdr.geResourceCapacityUnits));
  _qlresourcename pool_name{}, owner{};
  ULONG status = 0;
  HRESULT hr = m_pQuilletMgr->MQlQueryNameSpace(name, &pool_name, &owner, &status);
  // A name the name space does not know leaves the owner as it was.
  if (status == 0) node->SetOwnerNodeName(Field(owner.Name, 33));
  return hr;
}

HRESULT CComponentData::RefreshNode(CQlNode* node, ULONG resource_type) {
  if (node == nullptr) return E_POINTER;
  std::u16string pool = node->Name();
  // A pool is its own pool. A virtual disk's parent is the pool itself, while a snapshot's parent
  // is a disk, whose own parent is the pool; this climbs one or two steps accordingly.
  if (resource_type != 2) {
    const CQlNode* parent = FindNodeByName(node->ParentName().c_str());
    if (parent == nullptr) return E_UNEXPECTED;
    pool = parent->NodeType() == kPoolNodeType ? parent->Name() : parent->ParentName();
  }
  _qlgetresource record{};
  SYSTEMTIME creation{}, modification{};
  std::u16string name = node->Name();
  HRESULT hr = GetObjectRecord(pool.c_str(), name.c_str(), resource_type, &record, &creation, &modification);
  // UpdateNodeTexts treats kinds 2 and 3 alike, so 2 serves snapshots as well. Its result is not
  // passed on; the caller learns only whether the record was read.
  if (SUCCEEDED(hr)) UpdateNodeTexts(name.c_str(), node, resource_type == 2 ? 1 : 2, &record, &creation, &modification);
  return hr;
}

// Outside a cluster one manager serves all names. In a cluster the owner's holder supplies it, and
// the result is nullptr when the owner is unknown or has no holder, so callers must check. No
// reference is added here.
IQuilletMgr* CComponentData::GetQuilletMgrForObject(const WCHAR* name) {
  if (!m_bCluster) return m_pQuilletMgr;
  std::u16string owner;
  if (!QueryOwner(name, &owner)) return nullptr;
  for (const auto& holder : m_holders) {
    if (EqualNoCase(std::u16string_view(holder->m_szNodeName), owner)) return holder->m_pQuilletMgr;
  }
  return nullptr;
}

HRESULT CComponentData::OnDeleteNode(IDataObject* object) {
  CDataObject* data = GetInternalDataObject(object);
  if (data == nullptr) return S_OK;
  CQlNode* node = FindNodeByCookie(data->Cookie());
  // The node may have gone since the data object was made; there is then nothing to delete, which
  // is not an error.
  if (node == nullptr) return S_OK;
  const MMC_COOKIE cookie = data->Cookie();
  // The question is asked only for an object without a drive string; one that has it goes straight
  // on to DeleteStorageObject.
  if (node->DriveString().empty()) {
    std::u16string text = LoadConsoleString(IDS_DELETE_QUESTION), caption = LoadConsoleString(IDS_DELETE_CAPTION);
    if (MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK) return S_OK;
  }
  switch (data->NodeType()) {
    case kPoolNodeType:
      if (!node->Name().empty()) DeleteStorageObject(cookie);
      break;
    case kVirtualDiskNodeType:
    case kSnapshotNodeType:
      DeleteStorageObject(cookie);
      break;
    // The root and storage units are not deleted from here.
    default:
      break;
  }
  return S_OK;
}


// The short form puts the month before the day and leaves out the seconds; the long form spells
// out weekday and month.
std::u16string CComponentData::FormatNodeTime(const SYSTEMTIME& time, BOOL long_form) {
  char text[160];
  if (!long_form) {
    int hour = time.wHour;
    const char* suffix = " AM";
    if (hour == 12) {
      suffix = " PM";
    } else if (hour > 12) {
      // 13:05 becomes 1:05 PM, while hour 12 is handled above and stays 12.
      hour -= 12;
      suffix = " PM";
    }
    std::snprintf(text, sizeof text, "%01d/%01d/%d %01d:%02d%s", time.wMonth, time.wDay, time.wYear, hour,
                  time.wMinute, suffix);
    return Ascii(text);
  }
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  // Hours 0 and 12 both show as 12, and 13 as 1; the suffix below tells them apart.
  const int hour12 = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
  // The month is turned into an index by (wMonth + 11) % 12: 1 gives 0 and 12 gives 11. A zero
  // month also gives 11, so an empty time stays inside the table. wDayOfWeek counts from Sunday as
  // 0, as kDays does.
  std::snprintf(text, sizeof text, "%s, %s %d, %d %d:%02d:%02d%s", kDays[time.wDayOfWeek % 7],
                kMonths[(time.wMonth + 11) % 12], time.wDay, time.wYear, hour12, time.wMinute, time.wSecond,
                time.wHour > 11 ? " PM" : " AM");
  return Ascii(text);
}

}  // namespace zhk::snapshot
