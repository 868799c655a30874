// The console's items: CQlNode (the root, the two folders, each served and each connected network disk),
// the NodeDescription a node is made from, and small helpers the pages use.
#pragma once

#include <memory>
#include <vector>

#include "client/vyrmgrc.h"
#include "console/api/mmc.h"
#include "netdisk/ids.h"
#include "netdisk/node_holder.h"
#include "ui/mfc/afxstr.h"

namespace zhk::netdisk {

// What the maker of a node fills and AddNode and Init read. An in-memory description, never stored.
struct NodeDescription {
  const WCHAR* name = nullptr;
  const WCHAR* detail = nullptr;  // a served disk's client node name
  const WCHAR* type_text = nullptr;
  ULONG reserved[2] = {};
  NetDiskNodeKind kind = kUnsetNode;
  _DISK_INFO record{};                      // a connected disk: number at 0 and state at 12
  const NodeDescription* children = nullptr;  // ended by a description of kind 5
  ULONG reserved2 = 0;
};

class CQlNode {
 public:
  CQlNode();
  ~CQlNode();
  CQlNode(const CQlNode&) = delete;
  CQlNode& operator=(const CQlNode&) = delete;

  void Init(const WCHAR* name, const NodeDescription* description, int image, int open_image, NetDiskNodeKind kind,
            MMC_COOKIE parent, const WCHAR* extra);
  // 1 when the disk still exists (or the node is no disk), 0 when it cannot be found.
  int Refresh();
  // The status of the last Refresh that answered 0 because the computer could not be reached (its
  // management service does not answer), rather than because the disk is gone; 0 otherwise.
  ULONG UnreachableStatus() const { return unreachable_status_; }
  // The IDiskServicesMgr to use for this node (in a cluster: the member that holds its disk).
  IDiskServicesMgr* ResolveDiskServices();
  bool IsSameNode(CQlNode* other);

  const WCHAR* GetItemName() const { return name_.GetString(); }
  // Connected disk: the detail text; others: the record's client node name while a detail is set.
  CStringW GetClientName() const;
  LONG GetDiskNumber() const;
  ULONG GetStateWord() const { return record_.Flags; }
  CStringW GetServerPart() const;
  CStringW GetDiskPart() const;
  const CStringW& GetTypeText() const { return type_text_; }
  const CStringW& GetDetailText() const { return detail_; }
  const CStringW& GetDiskText() const { return disk_text_; }
  const CStringW& GetQualifiedDiskText() const { return qualified_disk_text_; }
  const CStringW& GetOwner() const { return owner_; }
  const _DISK_INFO& GetRecord() const { return record_; }
  NetDiskNodeKind GetKind() const { return kind_; }
  MMC_COOKIE GetCookie() const { return cookie_; }
  void SetCookie(MMC_COOKIE cookie) { cookie_ = cookie; }
  MMC_COOKIE GetParent() const { return parent_; }
  IDiskServicesMgr* GetDiskServices() const { return disk_services_; }
  ULONG GetDriveCount() const { return drive_count_; }
  void SetDriveCount(ULONG count) { drive_count_ = count; }
  BOOL IsClustered() const { return clustered_; }
  ULONG GetChangeId() const { return change_id_; }
  SCOPEDATAITEM* GetScopeItem() { return scope_item_.get(); }
  RESULTDATAITEM* GetResultItem() { return result_item_.get(); }
  // Used by the result pane's enumeration.
  BOOL m_bEnumerated = FALSE;
  // A 32-bit handle naming this node in cookies and item parameters (never 0).
  ULONG Handle() const { return handle_; }

  void SetRecord(const _DISK_INFO* record);
  void SetDiskServices(IDiskServicesMgr* services);
  void SetMembers(CNodePtrHolder* const* holders, ULONG count);
  void ClearMembers();
  const std::vector<CNodePtrHolder*>& Members() const { return members_; }
  void SetDetailText(const WCHAR* text);
  void SetOwner(const WCHAR* text);
  void SetDiskText(const WCHAR* text);

  // The live node of a handle, or nullptr.
  static CQlNode* FromHandle(ULONG handle);

 private:
  void SetNotFound();
  void FillDiskText();
  void FromClientInfo(const _CLIENT_DISK_INFO& info);

  std::unique_ptr<SCOPEDATAITEM> scope_item_;
  std::unique_ptr<RESULTDATAITEM> result_item_;
  MMC_COOKIE cookie_ = -1;
  NetDiskNodeKind kind_ = kUnsetNode;
  ULONG drive_count_ = 0;
  BOOL clustered_ = FALSE;
  CStringW name_, type_text_, detail_, disk_text_, qualified_disk_text_, owner_;
  IDiskServicesMgr* disk_services_ = nullptr;
  ULONG change_id_ = 0xFFFFFFFF;
  ULONG unreachable_status_ = 0;
  _DISK_INFO record_{};
  MMC_COOKIE parent_ = 0;
  std::vector<CNodePtrHolder*> members_;
  ULONG handle_ = 0;
};

// The text of a record's name field: at most `room` characters, a terminator not needed.
std::u16string FieldText(const WCHAR* field, std::size_t room);
// Image index in the scope and result strips of a node of `kind` with `state` (-1: none).
int GetNodeImage(NetDiskNodeKind kind, ULONG state);
int CountChildDescriptions(const NodeDescription* descriptions);
// The letters of the set bits 0-25 run together ("AC" for bits 0 and 2) and their number.
CStringW DriveMaskToText(ULONG mask, ULONG* count);
// The first drive letter of a served disk's partitions, or an empty text.
void GetFirstDriveLetter(IDiskServicesMgr* services, ULONG disk, CStringW* text);

}  // namespace zhk::netdisk
