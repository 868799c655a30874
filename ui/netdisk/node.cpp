// The console's items and the helpers the pages use.
#include "netdisk/node.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "netdisk/errors.h"
#include "base/handle_table.h"
#include "rpc/rpc.h"

namespace zhk::netdisk {

namespace {

constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";
constexpr const WCHAR* kConnectedDiskType = u"ZHK Connected Disk";

// The table is a local static, so it is built at the first call and exists before the first node
// enters it, whatever the order in which global objects are set up.
zhk::HandleTable<CQlNode>& Nodes() {
  static zhk::HandleTable<CQlNode> table;
  return table;
}

// Set while ResolveDiskServices runs anywhere in the module: nested calls answer the node's interface.
bool g_resolving = false;

// Whether the cluster has a resource of this name and type; its owner node when asked.
bool ClusterResourceExists(IUnknown* through, const WCHAR* name, const WCHAR* type, CStringW* owner) {
  if (through == nullptr) return false;
  // QueryInterface hands over a reference, given back right after the one call below. The results
  // are judged only after that, so no return path can leak it.
  IDurivivozu2* cluster = nullptr;
  if (FAILED(through->QueryInterface(IID_IDurivivozu2, reinterpret_cast<void**>(&cluster))) || cluster == nullptr) {
    return false;
  }
  // There is room for a single record, and the 1 in the call says so.
  _CLUSTER_RESOURCE_INFO info{};
  ULONG count = 0;
  HRESULT hr = cluster->MVyrGetClusterResourceInfo(name, type, &info, 1, &count);
  cluster->Release();
  // An absent name answers S_OK with no record: only a record found counts.
  if (hr != S_OK || count != 1) return false;
  if (owner != nullptr) *owner = CStringW(FieldText(info.OwnerNode, 17).c_str());
  return true;
}

}  // namespace

// Tests n against room before it reads field[n], so a field filled to its end without a terminator
// is not overrun. With room 3, "ABCD" gives "ABC" and "AB" gives "AB".
std::u16string FieldText(const WCHAR* field, std::size_t room) {
  std::size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return std::u16string(field, n);
}

CQlNode* CQlNode::FromHandle(ULONG handle) { return Nodes().Find(handle); }

CQlNode::CQlNode() : handle_(Nodes().Insert(this)) {}

// The handle goes first, so FromHandle no longer finds a node that is being taken down. Setting
// null services then gives back the reference the node holds.
CQlNode::~CQlNode() {
  Nodes().Remove(handle_);
  SetDiskServices(nullptr);
}

void CQlNode::FillDiskText() {
  // Bit 0x08 of Flags says that DiskNumber can be shown. GetDiskNumber applies the same test to
  // served disks.
  CStringW text = (record_.Flags & 0x08) != 0 ? FormatText(IDS_DISK_NUMBER, {zhk::win32::FormatArg(record_.DiskNumber)})
                                               : LoadText(IDS_UNKNOWN);
  SetDiskText(text.GetString());
}

// Disks get a result item only, while the root and the folders get a scope item and a result item.
// The meaning of extra depends on the kind: it is the owner of a served disk and the detail text
// of a connected one. For a connected disk SetDiskServices has to come first if the state is to be
// read from the service here.
void CQlNode::Init(const WCHAR* name, const NodeDescription* description, int image, int open_image,
                   NetDiskNodeKind kind, MMC_COOKIE parent, const WCHAR* extra) {
  parent_ = parent;
  kind_ = kind;
  if (name != nullptr) {
    // At most 99 characters of a name.
    name_ = CStringW(FieldText(name, 99).c_str());
  }
  if (description != nullptr && description->type_text != nullptr) type_text_ = description->type_text;
  if (kind == kServedDisk || kind == kConnectedDisk) {
    result_item_ = std::make_unique<RESULTDATAITEM>();
    if (name != nullptr) {
      result_item_->mask |= RDI_STR;
      // MMC_CALLBACK makes the console ask for the text whenever it draws the item, so a changed
      // text needs no new item.
      result_item_->str = MMC_CALLBACK;
    }
    if (kind == kServedDisk) {
      // The owner must be set before FillDiskText below, because SetDiskText builds the qualified
      // text from it.
      SetOwner(extra);
      SetDetailText(description != nullptr ? description->detail : nullptr);
    } else {
      detail_ = extra != nullptr ? extra : u"";
    }
    if (description != nullptr) SetRecord(&description->record);
    FillDiskText();
    // A negative index means no image: the mask bit stays clear and the console ignores nImage.
    if (image >= 0) {
      result_item_->mask |= RDI_IMAGE;
      result_item_->nImage = image;
    }
    result_item_->mask |= RDI_PARAM;
    // The item carries the handle and not a pointer. FromHandle turns it back into a node, or into
    // nullptr once the node is gone.
    result_item_->lParam = LPARAM(handle_);
    if (kind == kConnectedDisk && disk_services_ != nullptr) {
      _CLIENT_DISK_INFO info{};
      ULONG status = 0;
      CStringW server = GetServerPart(), disk = GetDiskPart();
      HRESULT hr = disk_services_->MDCGetServiceInfo(server.GetString(), disk.GetString(), &info, &status);
      if (SUCCEEDED(hr) && status == 0) {
        // The state reported by the service replaces the one from the description. Only state 1
        // also discards the number, the drive letters and their count; in other states these stay
        // as set above.
        record_.Flags = info.State;
        if (info.State == 1) {
          record_.DiskNumber = 0xFFFFFFFF;
          SetDiskText(LoadText(IDS_UNKNOWN).GetString());
          detail_.Empty();
          drive_count_ = 0;
        }
      }
    }
  } else if (kind == kRootNode || kind == kConnectedFolder || kind == kServedFolder) {
    // These kinds appear in the tree as well as in the list of their parent, hence two items with
    // the same handle.
    scope_item_ = std::make_unique<SCOPEDATAITEM>();
    if (name != nullptr) {
      scope_item_->mask |= SDI_STR;
      scope_item_->displayname = MMC_CALLBACK;
    }
    if (image >= 0) {
      scope_item_->mask |= SDI_IMAGE;
      scope_item_->nImage = image;
    }
    if (open_image >= 0) {
      scope_item_->mask |= SDI_OPENIMAGE;
      scope_item_->nOpenImage = open_image;
    }
    scope_item_->mask |= SDI_PARAM;
    scope_item_->lParam = LPARAM(handle_);
    result_item_ = std::make_unique<RESULTDATAITEM>();
    if (name != nullptr) {
      result_item_->mask |= RDI_STR;
      result_item_->str = MMC_CALLBACK;
    }
    result_item_->mask |= RDI_IMAGE | RDI_PARAM;
    result_item_->nImage = image;
    result_item_->lParam = LPARAM(handle_);
    // Tells the console that this row stands for an item of the tree.
    result_item_->bScopeItem = TRUE;
  }
}

// Leaves record_.Flags alone, so the state can still be read afterwards. The number 0xFFFFFFFF
// comes out of GetDiskNumber as -1.
void CQlNode::SetNotFound() {
  record_.DiskNumber = 0xFFFFFFFF;
  SetDiskText(LoadText(IDS_UNKNOWN).GetString());
  detail_.Empty();
  drive_count_ = 0;
}

// Image and state are taken over before the test for state 1, so a lost disk shows its state too.
// For state 3 with DriveMap 0x5 the image is 3, the detail text "AC" and the drive count 2.
void CQlNode::FromClientInfo(const _CLIENT_DISK_INFO& info) {
  if (result_item_ != nullptr) result_item_->nImage = GetNodeImage(kConnectedDisk, info.State);
  record_.Flags = info.State;
  if (info.State == 1) {
    SetNotFound();
    return;
  }
  record_.DiskNumber = info.DiskNumber;
  SetDiskText(FormatText(IDS_DISK_NUMBER, {zhk::win32::FormatArg(info.DiskNumber)}).GetString());
  detail_ = DriveMaskToText(info.DriveMap, &drive_count_);
}

namespace {
// A management call that did not reach the computer's management service, or whose connection broke.
bool IsUnreachable(ULONG status) {
  // These four codes come from the RPC layer. Any other status is an answer about the disk itself,
  // and Refresh treats it so.
  return status == RPC_S_SERVER_UNAVAILABLE || status == RPC_S_SERVER_TOO_BUSY || status == RPC_S_CALL_FAILED ||
         status == RPC_S_CALL_FAILED_DNE;
}
}  // namespace

int CQlNode::Refresh() {
  // Cleared first, so a status left from an earlier call cannot be taken for the result of this
  // one.
  unreachable_status_ = 0;
  IDiskServicesMgr* resolved = ResolveDiskServices();
  // Skips the change when the interface is the same, as it is after ResolveDiskServices has itself
  // stored the member it found.
  if (resolved != disk_services_) SetDiskServices(resolved);
  if (disk_services_ == nullptr) return 0;
  if (kind_ == kServedDisk) {
    // The query runs with flags 0 and, only if that fails while the service can be reached, again
    // with flags 1. The first success ends the loop.
    for (ULONG flags : {0u, 1u}) {
      ULONG status = 0;
      HRESULT hr = disk_services_->MDSGetServiceStatus(name_.GetString(), &record_, &change_id_, flags, &status);
      if (SUCCEEDED(hr) && status == 0) {
        detail_ = CStringW(FieldText(record_.ClientNodeName, 16).c_str());
        FillDiskText();
        return 1;
      }
      if (IsUnreachable(status)) {
        // Nothing is known of the disk: the record stays as it was.
        unreachable_status_ = status;
        return 0;
      }
    }
    record_ = _DISK_INFO{};
    // A disk that no service reports but the cluster still lists counts as existing: it gets the
    // unknown text and the answer 1. The record was cleared above, so no old number or state
    // remains.
    if (ClusterResourceExists(disk_services_, name_.GetString(), kServedDiskType, nullptr)) {
      SetDiskText(LoadText(IDS_UNKNOWN).GetString());
      return 1;
    }
    return 0;
  }
  if (kind_ == kConnectedDisk) {
    // Index 0 stands until the service answers; FromClientInfo then sets the image that fits the
    // state.
    if (result_item_ != nullptr) result_item_->nImage = 0;
    _CLIENT_DISK_INFO info{};
    ULONG status = 0;
    CStringW server = GetServerPart(), disk = GetDiskPart();
    HRESULT hr = disk_services_->MDCGetServiceInfo(server.GetString(), disk.GetString(), &info, &status);
    if (SUCCEEDED(hr) && status == 0) {
      FromClientInfo(info);
    } else if (IsUnreachable(status)) {
      // This computer's own service does not answer: nothing is known of the connection, which the
      // client driver may well still hold; the record stays as it was.
      unreachable_status_ = status;
      return 0;
    } else {
      record_ = _DISK_INFO{};
      SetDiskText(u"");
      record_.DiskNumber = 0xFFFFFFFF;
      drive_count_ = 0;
    }
    // A connection the service does not know still answers 1, with an empty disk text and number
    // -1. For this kind 0 means only that there is no interface or that the service cannot be
    // reached.
    return 1;
  }
  return 1;
}

// Tries the node's present interface first, then the members in order, and takes the first one
// that reports the disk. A member found this way is stored in the node together with its name as
// owner, so the call can change the node. The returned pointer carries no reference for the
// caller.
IDiskServicesMgr* CQlNode::ResolveDiskServices() {
  // The Refresh below calls this method again. The flag makes that inner call return the stored
  // interface at once instead of starting another search.
  if (!clustered_ || g_resolving || (kind_ != kServedDisk && kind_ != kConnectedDisk)) return disk_services_;
  g_resolving = true;
  const bool served = kind_ == kServedDisk;
  CStringW server = GetServerPart(), disk = GetDiskPart();
  // A probe that leaves the node untouched: the served query writes to a scratch record and a copy
  // of the change id. Both the HRESULT and the status must report success.
  auto holds = [&](IDiskServicesMgr* services, _CLIENT_DISK_INFO* info) {
    if (services == nullptr) return false;
    ULONG status = 0;
    HRESULT hr;
    if (served) {
      _DISK_INFO scratch{};
      ULONG change = change_id_;
      hr = services->MDSGetServiceStatus(name_.GetString(), &scratch, &change, 1, &status);
    } else {
      hr = services->MDCGetServiceInfo(server.GetString(), disk.GetString(), info, &status);
    }
    return SUCCEEDED(hr) && status == 0;
  };
  _CLIENT_DISK_INFO info{};
  IDiskServicesMgr* answer = disk_services_;
  if (!holds(disk_services_, &info)) {
    bool found = false;
    for (CNodePtrHolder* member : members_) {
      if (member == nullptr || member->m_pDiskServicesMgr == nullptr) continue;
      answer = member->m_pDiskServicesMgr;
      if (holds(answer, &info)) {
        found = true;
        // Owner and interface are stored before Refresh, which queries through the new interface
        // and builds the qualified disk text from the new owner.
        SetOwner(member->m_szNodeName);
        if (!served) record_.Flags = info.State;
        SetDiskServices(answer);
        Refresh();
        break;
      }
    }
    if (!found) {
      CStringW owner;
      // No member reports the disk, so the cluster is asked who owns it, through the last
      // interface tried. A served disk is looked up by its whole name, a connected one by its disk
      // part alone.
      if (ClusterResourceExists(answer, served ? name_.GetString() : disk.GetString(),
                                served ? kServedDiskType : kConnectedDiskType, &owner)) {
        SetOwner(owner.GetString());
      }
    }
  }
  // Has to be reached on each path after the flag is set; otherwise later calls for any node would
  // skip the search.
  g_resolving = false;
  return answer;
}

// Disk names are compared without regard to case, folder names exactly. A kind outside the range
// tested first never matches, not even the node itself. ResolveDiskServices may store a new owner
// and interface in either node, so comparing is not a pure read.
bool CQlNode::IsSameNode(CQlNode* other) {
  if (other == nullptr || other->kind_ != kind_ || kind_ < kServedDisk || kind_ > kServedFolder) return false;
  if (kind_ == kServedDisk || kind_ == kConnectedDisk) {
    return EqualNoCase(GetServerPart().str(), other->GetServerPart().str()) &&
           ResolveDiskServices() == other->ResolveDiskServices() && EqualNoCase(name_.str(), other->name_.str());
  }
  return ResolveDiskServices() == other->ResolveDiskServices() && name_ == other->name_;
}

CStringW CQlNode::GetClientName() const {
  if (kind_ == kConnectedDisk) return detail_;
  if (!detail_.IsEmpty()) return CStringW(FieldText(record_.ClientNodeName, 16).c_str());
  return CStringW();
}

LONG CQlNode::GetDiskNumber() const {
  // Without bit 0x08 the number of a served disk means nothing, so -1 is answered. For a connected
  // disk the stored 0xFFFFFFFF turns into -1 through the cast.
  if (kind_ == kServedDisk && (record_.Flags & 0x08) == 0) return -1;
  return LONG(record_.DiskNumber);
}

CStringW CQlNode::GetServerPart() const {
  if (kind_ == kServedDisk) return owner_;
  if (kind_ != kConnectedDisk || name_.GetLength() < 2) return CStringW();
  // Searches from index 2, past the two leading backslashes. In \\SRV\D1 the separator is at 5, so
  // Mid(2, 3) gives "SRV" here and Mid(6) gives "D1" in GetDiskPart. Without a separator the rest
  // is all server and the disk part is empty.
  int end = name_.Find(u'\\', 2);
  return end < 0 ? name_.Mid(2) : name_.Mid(2, end - 2);
}

CStringW CQlNode::GetDiskPart() const {
  if (kind_ != kConnectedDisk || name_.GetLength() < 2) return CStringW();
  int end = name_.Find(u'\\', 2);
  return end < 0 ? CStringW() : name_.Mid(end + 1);
}

void CQlNode::SetRecord(const _DISK_INFO* record) {
  if (record != nullptr) record_ = *record;
}

void CQlNode::SetDiskServices(IDiskServicesMgr* services) {
  // The new reference is taken before the old one is dropped, so setting the same interface again
  // cannot destroy it in between.
  if (services != nullptr) services->AddRef();
  if (disk_services_ != nullptr) disk_services_->Release();
  disk_services_ = services;
}

// Copies the pointers, not the holders, so the holders must live until ClearMembers or the next
// SetMembers. Once set, clustered_ stays set, even after ClearMembers.
void CQlNode::SetMembers(CNodePtrHolder* const* holders, ULONG count) {
  members_.assign(holders, holders + count);
  if (count != 0) clustered_ = TRUE;
}

void CQlNode::ClearMembers() { members_.clear(); }

void CQlNode::SetDetailText(const WCHAR* text) {
  detail_ = text != nullptr ? text : u"";
  if (kind_ != kConnectedDisk) {
    // The field is zeroed first, so a short name leaves nothing of a longer one behind. At most 15
    // characters are copied: a name of 20 is cut in the record but stays whole in detail_.
    std::memset(record_.ClientNodeName, 0, sizeof record_.ClientNodeName);
    if (text != nullptr) {
      std::u16string cut = FieldText(text, 15);
      std::memcpy(record_.ClientNodeName, cut.data(), cut.size() * sizeof(WCHAR));
    }
  }
}

void CQlNode::SetOwner(const WCHAR* text) { owner_ = text != nullptr ? text : u""; }

void CQlNode::SetDiskText(const WCHAR* text) {
  disk_text_ = text != nullptr ? text : u"";
  // Without an owner the qualified text is left as it was. SetOwner does not rebuild it either, so
  // a change of owner shows only after the next SetDiskText.
  if (!owner_.IsEmpty()) {
    qualified_disk_text_ = disk_text_.IsEmpty() ? disk_text_
                                                : FormatText(IDS_QUALIFIED_DISK, {zhk::win32::FormatArg(owner_.str()),
                                                                                  zhk::win32::FormatArg(disk_text_.str())});
  }
}

int GetNodeImage(NetDiskNodeKind kind, ULONG state) {
  switch (kind) {
    case kRootNode:
      return 0;
    case kServedDisk:
      // Bit 0x08 wins over 0x20: state 0x28 gives 1, 0x20 gives 11 and 0 gives 9.
      return (state & 0x08) != 0 ? 1 : (state & 0x20) != 0 ? 11 : 9;
    case kConnectedDisk:
      if (state == 3) return 3;
      return state >= 1 && state <= 8 ? 7 : -1;
    default:
      return -1;
  }
}

int CountChildDescriptions(const NodeDescription* descriptions) {
  int n = 0;
  // Apart from null, the array must end with a description of kind kUnsetNode, since nothing else
  // stops the loop.
  if (descriptions == nullptr) return 0;
  while (descriptions[n].kind != kUnsetNode) ++n;
  return n;
}

CStringW DriveMaskToText(ULONG mask, ULONG* count) {
  CStringW text;
  ULONG n = 0;
  // Bit 0 is A and bit 25 is Z; higher bits are ignored. Mask 0xC gives "CD" and a count of 2.
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) != 0) {
      text += WCHAR(u'A' + bit);
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  return text;
}

void GetFirstDriveLetter(IDiskServicesMgr* services, ULONG disk, CStringW* text) {
  // Emptied first, so each early return below leaves an empty text.
  text->Empty();
  if (services == nullptr) return;
  ULONG count = 0, status = 0;
  if (FAILED(services->MDSGetPartitionCount(disk, &count, &status)) || status != 0 || count == 0) return;
  std::vector<_PART_INFO> parts(count);
  ULONG entries = 0;
  if (FAILED(services->MDSGetPartitionStatus(disk, parts.data(), count, &entries, &status)) || status != 0) return;
  // The smaller of the two numbers is the limit, because the second call may report more entries
  // than the vector was sized for.
  for (ULONG i = 0; i < std::min(entries, count); ++i) {
    // The letter is taken from the low 16 bits. A zero there means no letter, and the search goes
    // on to the next partition.
    WCHAR letter = WCHAR(parts[i].DriveLetter & 0xFFFF);
    if (letter != 0) {
      *text = CStringW(letter);
      return;
    }
  }
}

}  // namespace zhk::netdisk
