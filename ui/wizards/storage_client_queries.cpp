// The storage client's queries (see storage_client.h).
#include <cstddef>
#include <cstring>

#include "base/strings.h"
#include "wizards/storage_client.h"
#include "wizards/zhkwiz.h"

namespace {

// The record's fields read here, at their places in the 352-byte record.
static_assert(offsetof(_qlgetresource, geResourceHdr) + offsetof(_qlgetresourcehdr, gePoolName) == 4);
// Each sum is the offset of a member in the record plus the offset of the field in that member.
// The management object fills the record as raw memory, so a shifted field would read wrong data;
// these checks stop the build instead.
static_assert(offsetof(_qlgetresource, geResourceHdr) + offsetof(_qlgetresourcehdr, geResourceCapacity) == 136);
static_assert(offsetof(_qlgetresource, geResourceHdr) + offsetof(_qlgetresourcehdr, geResourceCapacityUnits) == 140);
static_assert(offsetof(_qlgetresource, geResourceHdr) + offsetof(_qlgetresourcehdr, geResourceParent) == 148);
static_assert(offsetof(_qlgetresource, geql) + offsetof(snapinfo, gsnpiDriveString) == 248);
static_assert(offsetof(_qlgetresource, geql) + offsetof(snapinfo, gsnpiFamilyNumber) == 340);
static_assert(offsetof(_qlgetresource, geql) + offsetof(snapinfo, gsnpiSnapNumber) == 344);

constexpr ULONG kCountOnly = 0x2000000F;  // the list needs more room: the answer of a count-only call
constexpr size_t kNameSlot = 33;          // characters of a name field, terminator included

// The text of a name field: up to its terminator, never past the field.
CString Narrow(const WCHAR* field, size_t slot) {
  // A field with no terminator gives its full slot: 33 non-zero characters end the loop at n = 33.
  size_t n = 0;
  while (n < slot && field[n] != 0) ++n;
  return CString(zhk::ToUtf8(std::u16string_view(field, n)).c_str());
}

std::u16string Wide(const char* text) { return zhk::FromUtf8(text != nullptr ? text : ""); }

}  // namespace

void CStorageClient::GetAvailableDrives(std::vector<CString>& list) {
  const CZHKWizApp* app = ZhkWizApp();
  CString keyword = app != nullptr ? app->m_strKeyword : CString();
  // Added before the connection is checked, so the entry is in the list even when the drives
  // cannot be read. With no application object the keyword is empty and the entry is added as
  // well.
  if (!(keyword == "SnapshotForBackup") && !(keyword == "RestoreFromSnapshot")) list.push_back("<None>");
  if (m_pDurivivozu == nullptr) {
    AfxMessageBox("Unable to get available drives");
    return;
  }
  ULONG mask = 0, code = 0;
  HRESULT hr = m_pDurivivozu->MVyrGetAvailableDrives(nullptr, &mask, 0, &code);
  if (FAILED(hr)) {
    AfxMessageBox("Unable to get available drives");
    return;
  }
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Bit 0 stands for A and bit 25 for Z; higher bits are ignored. A mask of 0x48 has bits 3 and 6
  // set and appends "D:" and "G:".
  for (int n = 0; n < 26; ++n) {
    if (mask & (1u << n)) list.push_back(CString(kLetters[n]) + ":");
  }
}

// Makes two calls, one for the count and one for the names. names is cleared first and filled only
// after the second call succeeds, so every result but kListed leaves it empty.
CStorageClient::ListResult CStorageClient::ListNames(const char* pool, ULONG type, std::vector<std::u16string>* names) {
  names->clear();
  if (m_pQuilletMgr == nullptr) return ListResult::kCountFailed;
  const CZHKWizApp* app = ZhkWizApp();
  std::u16string node = Wide(app != nullptr ? app->m_strNode.GetString() : "");
  std::u16string pool_name = Wide(pool);
  // Wide turns a null pool into an empty string, so the pointer itself is tested to keep "no pool"
  // apart from an empty name.
  const WCHAR* pool_arg = pool != nullptr ? pool_name.c_str() : nullptr;
  ULONG count = 0;
  m_hrLast = m_pQuilletMgr->MQlListResource(node.c_str(), pool_arg, type, nullptr, 0, &count, &m_nReturnCode);
  // The count-only answer may come with an HRESULT other than S_OK, so such a result is a failure
  // only when the return code is something else too.
  if (m_hrLast != S_OK && m_nReturnCode != kCountOnly) return ListResult::kCountFailed;
  if (count == 0) return ListResult::kEmpty;
  std::vector<_qlresourcename> buffer(count);
  ULONG returned = 0;
  m_hrLast =
      m_pQuilletMgr->MQlListResource(node.c_str(), pool_arg, type, buffer.data(), count, &returned, &m_nReturnCode);
  // The count-only code is not accepted here: with the buffer supplied, only S_OK means that the
  // names were listed.
  if (m_hrLast != S_OK) return ListResult::kListFailed;
  // The object may report more entries than the room it was given; only the room was filled.
  for (ULONG i = 0; i < returned && i < count; ++i) {
    size_t n = 0;
    while (n < kNameSlot && buffer[i].Name[n] != 0) ++n;
    names->emplace_back(buffer[i].Name, n);
  }
  return ListResult::kListed;
}

void CStorageClient::ListPools(std::vector<CString>& list) {
  std::vector<std::u16string> names;
  // The result can be ignored because a failed or empty listing leaves names empty and nothing is
  // appended.
  ListNames(nullptr, 2, &names);
  for (const auto& name : names) list.push_back(CString(zhk::ToUtf8(name).c_str()));
}

// Uses m_pQuilletMgr unchecked. Its callers get here only after ListNames returned kListed, which
// needs that pointer. The record is zeroed first, so fields the call does not fill read as 0.
bool CStorageClient::GetDiskRecord(const std::u16string& pool, const std::u16string& name, _qlgetresource* record) {
  std::memset(record, 0, sizeof *record);
  m_hrLast = m_pQuilletMgr->MQlGetResourceInfo(pool.c_str(), 1, name.c_str(), record, &m_nReturnCode);
  return m_hrLast == S_OK;
}

CString CStorageClient::FindPrimaryDisk(const char* pool, ULONG family) {
  std::vector<std::u16string> names;
  if (pool == nullptr || ListNames(pool, 1, &names) != ListResult::kListed) return CString();
  std::u16string pool_name = Wide(pool);
  for (const auto& name : names) {
    _qlgetresource record;
    // One unreadable record ends the search, even if a later name would have matched.
    if (!GetDiskRecord(pool_name, name, &record)) return CString();
    const snapinfo& info = record.geql.gePrimaryInfo;
    // A disk and its snapshots share the family number, so the snapshot number decides: for family
    // 3, a record with snapshot number 1 is passed over and the one with 0 is returned.
    if (info.gsnpiSnapNumber == 0 && info.gsnpiFamilyNumber == family) return CString(zhk::ToUtf8(name).c_str());
  }
  return CString();
}

// Searches the pools in listed order and answers from the first disk with this name. The numeric
// properties return an empty string just as a failure does, and *value is written only on success,
// so a caller should set *value beforehand to tell the two apart.
CString CStorageClient::GetResourceProperty(const char* name, const char* property, ULONG* value) {
  std::vector<CString> pools;
  ListPools(pools);
  for (const CString& pool : pools) {
    std::vector<std::u16string> names;
    ListResult listed = ListNames(pool, 1, &names);
    // An empty pool is normal and the search goes on; a pool that cannot be listed ends it.
    if (listed == ListResult::kEmpty) continue;
    if (listed != ListResult::kListed) return CString();
    for (const auto& candidate : names) {
      if (!(CString(zhk::ToUtf8(candidate).c_str()) == name)) continue;
      _qlgetresource record;
      if (!GetDiskRecord(Wide(pool), candidate, &record)) return CString();
      const _qlgetresourcehdr& header = record.geResourceHdr;
      const snapinfo& info = record.geql.gePrimaryInfo;
      CString p(property != nullptr ? property : "");
      if (p == "ParentName") return Narrow(header.geResourceParent, kNameSlot);
      if (p == "PoolName") return Narrow(header.gePoolName, kNameSlot);
      if (p == "Capacity" && value != nullptr) {
        *value = header.geResourceCapacity;
        return CString();
      }
      if (p == "CapacityUnits" && value != nullptr) {
        *value = header.geResourceCapacityUnits;
        return CString();
      }
      if (p == "DriveString") return Narrow(info.gsnpiDriveString, std::size(info.gsnpiDriveString));
      if (p == "FamilyNumber" && value != nullptr) {
        *value = info.gsnpiFamilyNumber;
        return CString();
      }
      // Reached only once the disk is found, so an unknown property of a missing disk gives an
      // empty result with no message. "Capacity" without value falls through to here as well.
      AfxMessageBox("Unexpected resource name");
      return CString();
    }
  }
  return CString();
}
