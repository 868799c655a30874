// The snapshot schedules of one virtual disk.
#include "snapshot/view/schedule_list.h"

namespace zhk::snapshot {

// Holds one disk's schedules between the service and the console. SetNames must come first, since
// Load refuses an empty disk name; RemoveAll then deletes just what Load has read. An empty server
// name is passed to the service as null.
bool CSnapshotScheduleList::SetNames(const WCHAR* server, const WCHAR* disk) {
  if (disk == nullptr) return false;
  m_server = server != nullptr ? server : u"";
  m_disk = disk;
  return true;
}

bool CSnapshotScheduleList::Load() {
  if (m_disk.empty()) return false;
  const WCHAR* server = m_server.empty() ? nullptr : m_server.c_str();
  ULONG filled = 0, total = 0;
  if (ShotScheduleEnum(server, m_disk.c_str(), nullptr, 0, &filled, &total) != 0) return false;
  std::vector<JOBINFO> table(total);
  filled = 0;
  ULONG again = 0;
  if (total != 0 && ShotScheduleEnum(server, m_disk.c_str(), table.data(), total, &filled, &again) != 0) return false;
  // Keeps the loop within the table, which was sized from the first call's count.
  if (filled > total) filled = total;
  if (filled > 0) m_keep = table[0].keep;
  for (ULONG i = 0; i < filled; ++i) m_entries.push_back(std::make_unique<ScheduleEntry>(ScheduleEntry{table[i], 0}));
  return true;
}

bool CSnapshotScheduleList::RemoveAll() {
  const WCHAR* server = m_server.empty() ? nullptr : m_server.c_str();
  bool all = true;
  for (auto& entry : m_entries) {
    if (ShotScheduleDel(server, m_disk.c_str(), &entry->job.guid) != 0) all = false;
  }
  // Entries whose deletion failed are dropped too; only the return value tells of them.
  m_entries.clear();
  m_bModified = TRUE;
  return all;
}

}  // namespace zhk::snapshot
