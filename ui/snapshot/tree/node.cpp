// The console's tree node.
#include "snapshot/tree/node.h"

#include <cstring>

#include "base/strings.h"
#include "snapshot/module/resources.h"

namespace zhk::snapshot {
namespace {

// Fills a tree or storage-unit node from a server record and answers questions about its identity
// and parentage. InitNode copies the record, cuts its fixed-width text fields with Field, which
// stops at a zero or at the field's end, and prepares either a result item or a scope item. The
// item texts are MMC callbacks, so MMC asks for them at display time. Parent links are names
// rather than pointers, which is why IsChildOf compares strings.
std::u16string Field(const WCHAR* field, std::size_t room) {
  std::size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Closed and open pictures in the scope image strip, by node type.
constexpr int kImages[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};

}  // namespace

CQlNode::~CQlNode() {
  if (durivivozu_ != nullptr) durivivozu_->Release();
}

// Expects a fresh node: a pointer already held is overwritten without a Release. The reference
// taken here is given back by the destructor.
void CQlNode::InitNode(const _qlgetresource* record, ULONG type, const WCHAR* parent_name, MMC_COOKIE cookie,
                       IDurivivozu* durivivozu) {
  type_ = type;
  cookie_ = cookie;
  parent_name_ = parent_name != nullptr ? std::u16string(parent_name) : std::u16string();
  if (durivivozu != nullptr && type <= kSnapshotNodeType) {
    durivivozu_ = durivivozu;
    durivivozu_->AddRef();
  }
  // A storage unit gets a result-pane item and returns early, so its scope item stays zeroed and
  // no interface reference is taken for it.
  if (type == kStorageUnitNodeType) {
    result_item_.mask = RDI_STR;
    result_item_.str = MMC_CALLBACK;
    result_item_.lParam = cookie;
    if (record != nullptr) {
      record_ = *record;
      name_ = Field(record->geResourceHdr.geResourceName, 33);
      const ULONG unit_type = record->geql.geStorageInfo.gsiUnitType;
      type_text_ = unit_type == 1   ? LoadConsoleString(IDS_UNIT_LOCAL)
                   : unit_type == 2 ? LoadConsoleString(IDS_UNIT_SHARED)
                   : unit_type == 4 ? LoadConsoleString(IDS_UNIT_NETWORK)
                                    : std::u16string();
      capacity_ = CapacityTextOf(record->geResourceHdr.geResourceCapacity, record->geResourceHdr.geResourceCapacityUnits);
    }
    return;
  }
  scope_item_.mask = SDI_STR;
  scope_item_.displayname = MMC_CALLBACK;
  scope_item_.lParam = cookie;
  // Without a record the node keeps just the callback item: name, type text and capacity stay
  // empty and no picture is set.
  if (record == nullptr) return;
  record_ = *record;
  name_ = Field(record->geResourceHdr.geResourceName, 33);
  if (type == kVirtualDiskNodeType || type == kSnapshotNodeType) {
    disk_.drive = Field(record->geql.geSnapInfo.gsnpiDriveString, 8);
  }
  static constexpr UINT kTypeTexts[4] = {IDS_TYPE_ROOT, IDS_TYPE_POOL, IDS_TYPE_VIRTUAL_DISK, IDS_TYPE_SNAPSHOT};
  if (type <= kSnapshotNodeType) {
    type_text_ = LoadConsoleString(kTypeTexts[type]);
    // MMC reads the picture indexes just when these mask bits are set. A type of 1, for example,
    // gives picture 2 closed and 3 open.
    scope_item_.mask |= SDI_IMAGE | SDI_OPENIMAGE;
    scope_item_.nImage = kImages[type][0];
    scope_item_.nOpenImage = kImages[type][1];
  }
  capacity_ = CapacityTextOf(record->geResourceHdr.geResourceCapacity, record->geResourceHdr.geResourceCapacityUnits);
}

std::u16string CQlNode::CapacityTextOf(ULONG capacity, ULONG units) {
  const UINT id = units == 1 ? IDS_CAPACITY_KB : units == 3 ? IDS_CAPACITY_GB : units == 4 ? IDS_CAPACITY_TB : IDS_CAPACITY_MB;
  return FormatConsoleNumber(id, capacity);
}

std::u16string CQlNode::GetDisplayText() const {
  // The suffix follows disk_.drive alone, so SetDiskDetails with an empty drive removes it.
  if (disk_.drive.empty()) return name_;
  return name_ + FormatConsoleString(IDS_DRIVE_SUFFIX, {disk_.drive});
}

ULONG CQlNode::UnitNumber() const {
  return type_ == kVirtualDiskNodeType || type_ == kSnapshotNodeType ? record_.geql.geSnapInfo.gsnpiUnitNumber
                                                                    : 0xFFFFFFFF;
}

void CQlNode::SetPoolStatistics(const ULONG (&values)[7]) {
  for (int i = 0; i < 7; ++i) statistics_[i] = values[i];
}

BOOL CQlNode::IsChildOf(const CQlNode& parent) const {
  // Types are not compared: a pool and a virtual disk of the same name would both match, so the
  // caller must choose the candidates.
  return cookie_ != 0 && EqualNoCase(parent_name_, parent.name_) ? TRUE : FALSE;
}

BOOL CQlNode::HasSameName(const CQlNode& other) const { return EqualNoCase(name_, other.name_) ? TRUE : FALSE; }

BOOL CQlNode::IsSameObject(ULONG type, const _qlgetresource& a, const _qlgetresource& b) {
  if (type == kPoolNodeType) {
    const _qlpoolinfo &x = a.geql.gePoolInfo, &y = b.geql.gePoolInfo;
    return std::memcmp(&x.gpiPoolID, &y.gpiPoolID, sizeof(GUID)) == 0 && x.gpiCreationDate == y.gpiCreationDate
               ? TRUE
               : FALSE;
  }
  // Any type other than a pool is read as a snapshot record, so callers must pass records of a
  // virtual disk or snapshot here.
  const snapinfo &x = a.geql.geSnapInfo, &y = b.geql.geSnapInfo;
  return x.gsnpiCreatedDate == y.gsnpiCreatedDate && x.gsnpiFamilyNumber == y.gsnpiFamilyNumber &&
                 x.gsnpiSnapNumber == y.gsnpiSnapNumber
             ? TRUE
             : FALSE;
}

}  // namespace zhk::snapshot
