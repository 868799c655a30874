// CQlNode: the object behind one item of the console's tree (root, pool, virtual disk, snapshot) or one
// storage unit of a pool (kept for the pool's pages, never inserted into the tree).
//
// The console names a node to MMC, to pages and to wizards by its cookie: a handle of the console's node
// table (generation and slot), never its address. A cookie outlives its node harmlessly: looking it up
// after a prune or a delete answers no node.
#pragma once

#include <string>

#include "client/vyrmgrc.h"
#include "console/api/mmc.h"
#include "snapshot_console.h"

namespace zhk::snapshot {

// Pool details and statistics of a pool node; disk details of a virtual-disk or snapshot node.
struct PoolDetails {
  std::u16string creation, modification;  // long form
  ULONG segment_size = 0;                  // sectors
  ULONGLONG free_mb = 0;
};
struct DiskDetails {
  std::u16string name, creation, drive;  // creation in long form; drive empty without a letter
  ULONGLONG size_mb = 0;
};

class CQlNode {
 public:
  // An empty node: node type 5, cookie 0xFFFFFFFF, no texts, no items.
  CQlNode() = default;
  ~CQlNode();
  CQlNode(const CQlNode&) = delete;
  CQlNode& operator=(const CQlNode&) = delete;

  // Initialises the node from `record` (nullptr: the root, or a node without a record) as node type
  // `type` below `parent_name`, holding a reference to `durivivozu`. `cookie` is the node's handle (0
  // for the root).
  void InitNode(const _qlgetresource* record, ULONG type, const WCHAR* parent_name, MMC_COOKIE cookie,
                IDurivivozu* durivivozu);

  const std::u16string& Name() const { return name_; }
  const std::u16string& ParentName() const { return parent_name_; }
  ULONG NodeType() const { return type_; }
  MMC_COOKIE Cookie() const { return cookie_; }
  // The name, followed by " (drive)" when the node has a drive string.
  std::u16string GetDisplayText() const;
  const std::u16string& CapacityText() const { return capacity_; }
  const std::u16string& TypeText() const { return type_text_; }
  const std::u16string& SizeText() const { return size_; }
  const std::u16string& CreationText() const { return creation_; }
  const std::u16string& FamilyText() const { return family_; }
  const std::u16string& DriveString() const { return disk_.drive; }
  const std::u16string& OwnerNodeName() const { return owner_; }
  // The record's unit number for virtual disks and snapshots, else 0xFFFFFFFF.
  ULONG UnitNumber() const;
  BOOL ClusterFlag() const { return cluster_; }
  IDurivivozu* Durivivozu() const { return durivivozu_; }
  const _qlgetresource& Record() const { return record_; }
  const SCOPEDATAITEM& ScopeItem() const { return scope_item_; }
  const RESULTDATAITEM& ResultItem() const { return result_item_; }
  const PoolDetails& Pool() const { return pool_; }
  const DiskDetails& Disk() const { return disk_; }
  const ULONG* PoolStatistics() const { return statistics_; }

  void SetSizeText(std::u16string text) { size_ = std::move(text); }
  void SetCreationText(std::u16string text) { creation_ = std::move(text); }
  void SetFamilyText(std::u16string text) { family_ = std::move(text); }
  void SetCapacityText(std::u16string text) { capacity_ = std::move(text); }
  void SetOwnerNodeName(const std::u16string& owner) { owner_ = owner.substr(0, 32); }
  void SetClusterFlag(BOOL cluster) { cluster_ = cluster; }
  void SetUnitNumber(ULONG unit) { record_.geql.geSnapInfo.gsnpiUnitNumber = unit; }
  // The record the node was last read from (a refresh replaces it).
  void SetRecord(const _qlgetresource& record) { record_ = record; }
  void SetPoolDetails(PoolDetails details) { pool_ = std::move(details); }
  void SetDiskDetails(DiskDetails details) { disk_ = std::move(details); }
  void SetScopeItem(const SCOPEDATAITEM& item) { scope_item_ = item; }
  void SetResultItem(const RESULTDATAITEM& item) { result_item_ = item; }
  void SetPoolStatistics(const ULONG (&values)[7]);

  // This node's cookie is not 0 and its parent name equals `parent`'s name, ignoring case (two absent
  // names are equal).
  BOOL IsChildOf(const CQlNode& parent) const;
  BOOL HasSameName(const CQlNode& other) const;
  // Whether two records of a pool (`type` kPoolNodeType) or of a virtual disk or snapshot describe the
  // same object: a name deleted and made again is another object (another pool identifier, another
  // creation time or family).
  static BOOL IsSameObject(ULONG type, const _qlgetresource& a, const _qlgetresource& b);

  // The capacity text of a capacity and its units (1 KB, 3 GB, 4 TB, anything else MB).
  static std::u16string CapacityTextOf(ULONG capacity, ULONG units);

 private:
  _qlgetresource record_{};
  SCOPEDATAITEM scope_item_{};
  RESULTDATAITEM result_item_{};
  MMC_COOKIE cookie_ = 0xFFFFFFFF;
  ULONG type_ = 5;
  std::u16string parent_name_, name_, capacity_, type_text_, size_, creation_, family_, owner_;
  PoolDetails pool_;
  DiskDetails disk_;
  ULONG statistics_[7] = {};
  IDurivivozu* durivivozu_ = nullptr;
  BOOL cluster_ = FALSE;
};

}  // namespace zhk::snapshot
