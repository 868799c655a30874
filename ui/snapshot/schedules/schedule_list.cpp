// The snapshot schedules of one virtual disk.
#include "snapshot/schedules/schedule_list.h"

#include <algorithm>
#include <cstring>

#include "com/objbase.h"

namespace zhk::snapshot {
namespace {

// Keeps an editable copy of one disk's snapshot schedules and writes the changes back through the
// ShotSchedule calls. SetNames must succeed before Load, which fills the entries. Edits then touch
// only memory: each entry carries a state, and the GUIDs of removed jobs wait in a separate list.
// Apply writes new and modified entries, DeleteRemoved deletes the waiting jobs, and both
// recompute the modified flag from what is left.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

// A missing disk name is refused and leaves the earlier names in place; a null server is stored as
// an empty name.
bool CSnapshotScheduleList::SetNames(const WCHAR* server, const WCHAR* disk) {
  if (disk == nullptr || *disk == 0) return false;
  m_server = server != nullptr ? server : u"";
  m_disk = disk;
  return true;
}

bool CSnapshotScheduleList::Load() {
  if (m_disk.empty()) return false;
  ULONG filled = 0, total = 0;
  // With no table and a capacity of 0, this call only asks for the number of schedules, which
  // sizes the table.
  if (ShotScheduleEnum(Server(), m_disk.c_str(), nullptr, 0, &filled, &total) != 0) return false;
  std::vector<JOBINFO> table(total);
  filled = 0;
  ULONG again = 0;
  // The new total goes to a separate variable because `total` must stay the table's capacity: if 3
  // were counted and 5 exist now, at most 3 are read.
  if (total != 0 && ShotScheduleEnum(Server(), m_disk.c_str(), table.data(), total, &filled, &again) != 0) return false;
  // Schedules added since the count are left for the next reading.
  filled = std::min(filled, total);
  // The first job's keep count stands for the whole disk, and Add gives it to new entries.
  if (filled > 0) m_keep = table[0].keep;
  for (ULONG i = 0; i < filled; ++i) {
    // Entries are held by pointer, so those handed out stay valid when the vector grows.
    m_entries.push_back(std::make_unique<ScheduleEntry>(ScheduleEntry{table[i], ScheduleEntry::kUnchanged}));
  }
  return true;
}

ScheduleEntry* CSnapshotScheduleList::GetFirst(JOBINFO* job) {
  m_cursor = 0;
  return GetNext(job);
}

ScheduleEntry* CSnapshotScheduleList::GetNext(JOBINFO* job) {
  if (m_cursor >= m_entries.size()) return nullptr;
  ScheduleEntry* entry = m_entries[m_cursor++].get();
  if (job != nullptr) *job = entry->job;
  return entry;
}

ScheduleEntry* CSnapshotScheduleList::GetByGuid(const GUID& guid, JOBINFO* job) {
  for (auto& entry : m_entries) {
    if (SameGuid(entry->job.guid, guid)) {
      if (job != nullptr) *job = entry->job;
      return entry.get();
    }
  }
  return nullptr;
}

bool CSnapshotScheduleList::UpdateByGuid(const GUID& guid, const JOBINFO& values) {
  ScheduleEntry* entry = GetByGuid(guid);
  if (entry == nullptr) return false;
  // Only the time and days are taken over; the GUID, keep count and periodic flag stay as they
  // were.
  entry->job.hour = values.hour;
  entry->job.minute = values.minute;
  entry->job.daysOfWeek = values.daysOfWeek;
  // A new entry has no job yet: it stays new.
  if (entry->state != ScheduleEntry::kNew) entry->state = ScheduleEntry::kModified;
  m_bModified = TRUE;
  return true;
}

bool CSnapshotScheduleList::Changed(const GUID& guid, const JOBINFO& values) {
  const ScheduleEntry* entry = GetByGuid(guid);
  // An unknown GUID counts as not changed.
  return entry != nullptr && (entry->job.hour != values.hour || entry->job.minute != values.minute ||
                              entry->job.daysOfWeek != values.daysOfWeek);
}

ScheduleEntry* CSnapshotScheduleList::Add(USHORT hour, USHORT minute, ULONG days) {
  std::unique_ptr<ScheduleEntry> entry;
  if (!m_recycled.empty()) {
    // A recycled entry keeps its earlier GUID. Either way the GUID only identifies the entry in
    // this list until Apply puts the service's own in its place.
    entry = std::move(m_recycled.front());
    m_recycled.pop_front();
  } else {
    entry = std::make_unique<ScheduleEntry>();
    if (FAILED(CoCreateGuid(&entry->job.guid))) return nullptr;
  }
  entry->job.hour = hour;
  entry->job.minute = minute;
  entry->job.daysOfWeek = days;
  entry->job.keep = m_keep;
  entry->job.periodic = 1;
  entry->state = ScheduleEntry::kNew;
  m_entries.push_back(std::move(entry));
  m_bModified = TRUE;
  return m_entries.back().get();
}

bool CSnapshotScheduleList::Remove(const GUID& guid) {
  auto at = std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const std::unique_ptr<ScheduleEntry>& e) { return SameGuid(e->job.guid, guid); });
  if (at == m_entries.end()) return false;
  // An entry never written has no job to delete.
  if ((*at)->state != ScheduleEntry::kNew) m_removed.push_back((*at)->job.guid);
  const std::size_t index = std::size_t(at - m_entries.begin());
  // Keeps a walk in step when entries are removed during it. With A, B, C and B just returned, the
  // cursor is 2; removing B (index 1) makes it 1, where C now stands, so GetNext skips nothing.
  if (m_cursor > index) --m_cursor;
  m_recycled.push_back(std::move(*at));
  m_entries.erase(at);
  m_bModified = TRUE;
  return true;
}

void CSnapshotScheduleList::SetKeep(ULONG keep) {
  for (auto& entry : m_entries) {
    entry->job.keep = keep;
    if (entry->state != ScheduleEntry::kNew) entry->state = ScheduleEntry::kModified;
  }
  m_keep = keep;
  m_bModified = TRUE;
}

bool CSnapshotScheduleList::SameTimeExists(const JOBINFO& values) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const std::unique_ptr<ScheduleEntry>& e) {
    // The entry with the same GUID is left out, so an edited schedule does not clash with itself.
    // Days must match as a whole; a partial overlap is no match.
    return !SameGuid(e->job.guid, values.guid) && e->job.daysOfWeek == values.daysOfWeek &&
           e->job.hour == values.hour && e->job.minute == values.minute;
  });
}

bool CSnapshotScheduleList::DeleteRemoved() {
  std::vector<GUID> left;
  for (GUID& guid : m_removed) {
    // A job that could not be deleted stays listed for the next call.
    if (ShotScheduleDel(Server(), m_disk.c_str(), &guid) != 0) left.push_back(guid);
  }
  const bool all = left.empty();
  m_removed = std::move(left);
  Settle();
  return all;
}

bool CSnapshotScheduleList::Apply() {
  bool all = true;
  for (auto& entry : m_entries) {
    if (entry->state == ScheduleEntry::kUnchanged) continue;
    const JOBINFO& job = entry->job;
    // The replacement first: until it is in, the old job stays and the entry keeps its GUID and state.
    GUID fresh{};
    if (ShotScheduleAdd(Server(), m_disk.c_str(), job.hour, job.minute, UCHAR(job.daysOfWeek), UCHAR(job.keep),
                        int(job.periodic), &fresh) != 0) {
      all = false;
      continue;
    }
    GUID old = entry->job.guid;
    const bool had_job = entry->state == ScheduleEntry::kModified;
    entry->job.guid = fresh;
    // Marked as written before the old job is deleted: if that deletion fails, a later Apply must
    // not add the replacement a second time.
    entry->state = ScheduleEntry::kUnchanged;
    if (had_job && ShotScheduleDel(Server(), m_disk.c_str(), &old) != 0) {
      // Only the deletion is still owed, so the old GUID is left to DeleteRemoved.
      m_removed.push_back(old);
      all = false;
    }
  }
  Settle();
  return all;
}

bool CSnapshotScheduleList::RemoveAll() {
  bool all = true;
  for (auto& entry : m_entries) {
    if (entry->state == ScheduleEntry::kNew) continue;
    // A failure does not stop the loop; the remaining jobs are still tried.
    if (ShotScheduleDel(Server(), m_disk.c_str(), &entry->job.guid) != 0) all = false;
  }
  m_entries.clear();
  m_cursor = 0;
  m_bModified = TRUE;
  return all;
}

// The list stays modified while anything is left to write.
void CSnapshotScheduleList::Settle() {
  m_bModified = !m_removed.empty() || std::any_of(m_entries.begin(), m_entries.end(), [](const auto& e) {
    return e->state != ScheduleEntry::kUnchanged;
  });
}

}  // namespace zhk::snapshot
