// CSnapshotScheduleList: the snapshot schedules of one virtual disk, read from and written to the
// Schedule service through ShotSched. This console removes a deleted disk's schedules with it (set
// names, load, remove all); the Snapshot Schedules page edits them.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "shotsched/shotsched.h"

namespace zhk::snapshot {

struct ScheduleEntry {
  JOBINFO job;
  ULONG state;  // 0 unchanged, 1 modified, 2 new
};

class CSnapshotScheduleList {
 public:
  CSnapshotScheduleList() = default;
  CSnapshotScheduleList(const CSnapshotScheduleList&) = delete;
  CSnapshotScheduleList& operator=(const CSnapshotScheduleList&) = delete;

  // The node that owns the disk and the disk: false without a disk name.
  bool SetNames(const WCHAR* server, const WCHAR* disk);
  // Reads the disk's schedules (counted first, then listed): false, and nothing loaded, on any failure.
  bool Load();
  // Deletes every schedule from the Schedule service and empties the list: false when any deletion
  // failed (the others are still tried).
  bool RemoveAll();

  std::size_t Count() const { return m_entries.size(); }
  ULONG Keep() const { return m_keep; }
  BOOL Modified() const { return m_bModified; }

 private:
  std::vector<std::unique_ptr<ScheduleEntry>> m_entries;
  std::list<std::unique_ptr<ScheduleEntry>> m_recycled;
  std::vector<GUID> m_removed;
  std::u16string m_server, m_disk;
  BOOL m_bModified = FALSE;
  ULONG m_keep = 1;
};

}  // namespace zhk::snapshot
