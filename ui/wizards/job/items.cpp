/*
 * Turns the text properties of jobs and processes into typed links between items, and back. A job
 * refers to its processes by id, in list texts that JoinRecords writes and ParseRecords splits;
 * the getters look the ids up again through FindProcItem on every call, so they follow the
 * catalogue's present contents. A job's modified state is worked out from that same list. Item
 * images nest, with the base's part first and the process's own value after it.
 */
#include "wizards/job/items.h"

#include <array>

#include "wizards/job/keys.h"
#include "wizards/zhkwiz.h"

CWbxProcItem* FindProcItem(int32_t id) {
  CZHKWizApp* app = ZhkWizApp();
  // The range test must precede the cast to uint16_t, which would wrap: 65537 would otherwise find
  // item 1.
  if (app == nullptr || id < 0 || id > UINT16_MAX) return nullptr;
  // A job listed as a process would make the job's modified test call itself.
  return dynamic_cast<CWbxProcItem*>(app->FindItem(uint16_t(id)));
}

CString CWbxCatItem::GetString(const char* key) const {
  CString value;
  // Lookup leaves value untouched when it finds nothing, so a key without a value or default reads
  // as an empty string.
  m_props.Lookup(key, value);
  return value;
}

CString CWbxCatItem::GetName() const { return GetString(jobkey::Name); }

void CWbxCatItem::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteInt32(m_nId);
    m_props.Serialize(ar);
    return;
  }
  // Held in a local until the properties have read, because that load can throw. The order must
  // match the storing branch.
  int32_t id = ar.ReadInt32("item id");
  m_props.Serialize(ar);  // changes nothing unless the whole map reads
  m_nId = id;
}

void CWbxProcItem::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    CWbxCatItem::Serialize(ar);
    ar.WriteInt32(m_nValue);
    return;
  }
  // Loaded into a copy first, so that a short image changes nothing.
  CWbxProcItem loaded = *this;
  // The qualified call runs the base version; an unqualified one would re-enter this override. As
  // a copy, loaded also carries over the modified flag and the "#" properties, which no image
  // holds.
  loaded.CWbxCatItem::Serialize(ar);
  loaded.m_nValue = ar.ReadInt32("process value");
  *this = loaded;
  // Must follow the assignment, which brings in any value the image held for this key.
  SetBool(jobkey::EventUseJobProps, false);
}

namespace {

// Splits a list text into records of five integers: each record runs to the next ",", each of its
// first four fields to the next ":"; a record without a further ":" is its last field's text, and
// the fields after it are 0.
std::vector<std::array<int32_t, 5>> ParseRecords(const CString& text) {
  std::vector<std::array<int32_t, 5>> records;
  CString rest = text;
  while (!rest.IsEmpty()) {
    CString record;
    int comma = rest.Find(',');
    if (comma < 0) {
      record = rest;
      rest.Empty();
    } else {
      record = rest.Left(comma);
      rest = rest.Mid(comma + 1);
    }
    std::array<int32_t, 5> fields{};
    bool consumed = false;
    for (int i = 0; i < 4 && !consumed; ++i) {
      int colon = record.Find(':');
      if (colon < 0) {
        fields[size_t(i)] = PropertyTextToInt(record);
        consumed = true;
      } else {
        fields[size_t(i)] = PropertyTextToInt(record.Left(colon));
        record = record.Mid(colon + 1);
      }
    }
    // Text is left over only after four colons. "7:1:2:3:9" fills all five fields, while "7:1"
    // gives 7, 1, 0, 0, 0.
    if (!consumed) fields[4] = PropertyTextToInt(record);
    records.push_back(fields);
  }
  return records;
}

CString JoinRecords(const std::vector<std::array<int32_t, 5>>& records) {
  CString text;
  for (const auto& r : records) {
    if (!text.IsEmpty()) text += ",";
    text.AppendFormat("%d:%d:%d:%d:%d", int(r[0]), int(r[1]), int(r[2]), int(r[3]), int(r[4]));
  }
  return text;
}

}  // namespace

void CWbxJobItem::SetProcessList(const std::vector<ProcessListEntry>& entries) {
  std::vector<std::array<int32_t, 5>> records;
  for (const auto& e : entries) records.push_back({e.id, e.field2, e.field3, e.field4, e.field5});
  // Only the property changes here; m_bModified stays as it was.
  SetString(jobkey::JobProcessList, JoinRecords(records));
}

std::vector<ProcessListEntry> CWbxJobItem::GetProcessList() const {
  std::vector<ProcessListEntry> entries;
  for (const auto& r : ParseRecords(GetString(jobkey::JobProcessList))) {
    // A record whose id finds no process is skipped, but it stays in the stored text.
    if (FindProcItem(r[0]) != nullptr) entries.push_back({r[0], r[1], r[2], r[3], r[4]});
  }
  return entries;
}

void CWbxJobItem::SetDependList(const std::vector<DependencyEntry>& entries) {
  std::vector<std::array<int32_t, 5>> records;
  for (const auto& e : entries) records.push_back({e.parent, e.child, e.DepType, e.ExitCode, e.IsMetByMachine});
  SetString(jobkey::JobDependList, JoinRecords(records));
}

std::vector<DependencyEntry> CWbxJobItem::GetDependList() const {
  std::vector<DependencyEntry> entries;
  for (const auto& r : ParseRecords(GetString(jobkey::JobDependList))) {
    if (FindProcItem(r[0]) != nullptr && FindProcItem(r[1]) != nullptr) {
      // Any nonzero last field is reduced to 1, so a stored 5 comes back as 1.
      entries.push_back({r[0], r[1], r[2], r[3], r[4] != 0 ? 1 : 0});
    }
  }
  return entries;
}

bool CWbxJobItem::IsModified() const {
  if (m_bModified != 0) return true;
  for (const auto& e : GetProcessList()) {
    // The pointer is used without a null test because GetProcessList returns only ids that
    // FindProcItem has just resolved.
    if (FindProcItem(e.id)->IsModified()) return true;
  }
  return false;
}

void CWbxJobItem::SetModified(int32_t flag) {
  m_bModified = flag;
  // Setting the flag stops at the job; only clearing goes on to the processes.
  if (flag != 0) return;
  for (const auto& e : GetProcessList()) FindProcItem(e.id)->SetModified(0);
}
