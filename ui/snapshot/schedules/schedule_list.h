// CSnapshotScheduleList: the snapshot schedules of one virtual disk, an in-memory copy of the Schedule
// service's jobs read and written through ShotSched. The Snapshot Schedules page edits the copy (add,
// change, remove, the keep count) without any call, and Apply writes the changes; deleting a virtual disk
// removes all its schedules with it (set names, load, remove all).
//
// Apply never loses a schedule: a changed entry's replacement job is added before its old job is
// deleted, and whatever fails stays pending (the entry keeps its GUID and state, a GUID that could not
// be deleted stays among the removed ones), so the next Apply tries it again.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "shotsched/shotsched.h"

namespace zhk::snapshot {

struct ScheduleEntry {
  enum State : ULONG { kUnchanged = 0, kModified = 1, kNew = 2 };
  JOBINFO job;
  ULONG state;
};
static_assert(sizeof(ScheduleEntry) == 40);

class CSnapshotScheduleList {
 public:
  CSnapshotScheduleList() = default;
  CSnapshotScheduleList(const CSnapshotScheduleList&) = delete;
  CSnapshotScheduleList& operator=(const CSnapshotScheduleList&) = delete;

  // The node that owns the disk (empty or NULL: this node) and the disk: false without a disk name.
  bool SetNames(const WCHAR* server, const WCHAR* disk);
  // Reads the disk's schedules (counted first, then listed) and appends them unchanged: false, and
  // nothing loaded, on any failure. The keep count becomes the first schedule's (1 when there is none).
  bool Load();

  // Iteration over the entries: the entry, its JOBINFO copied to *job; nullptr at the end.
  ScheduleEntry* GetFirst(JOBINFO* job);
  ScheduleEntry* GetNext(JOBINFO* job);
  // The entry of a GUID, its JOBINFO copied to *job (when given); nullptr when there is none.
  ScheduleEntry* GetByGuid(const GUID& guid, JOBINFO* job = nullptr);
  // Takes hour, minute and days from `values` into the entry of `guid` (modified): false when none.
  bool UpdateByGuid(const GUID& guid, const JOBINFO& values);
  // Whether hour, minute or days of `values` differ from those of the entry of `guid`.
  bool Changed(const GUID& guid, const JOBINFO& values);
  // A new entry at the end (a recycled one, or one with a fresh GUID) with the list's keep count,
  // periodic: nullptr when no GUID can be made.
  ScheduleEntry* Add(USHORT hour, USHORT minute, ULONG days);
  // Takes the entry of `guid` out (recycled); its job is deleted on Apply: false when none.
  bool Remove(const GUID& guid);
  // Every entry keeps `keep` snapshots from now on (the entries written so far are re-added on Apply).
  void SetKeep(ULONG keep);
  // Whether another entry (another GUID) has the same days, hour and minute as `values`.
  bool SameTimeExists(const JOBINFO& values) const;

  // Deletes the jobs of the removed schedules: false when any deletion failed (the others are still
  // tried; the failed GUIDs stay for the next call).
  bool DeleteRemoved();
  // Writes every new or changed entry: false when any call failed (what failed stays pending).
  bool Apply();
  // Deletes every entry's job and empties the list: false when any deletion failed (the others are
  // still tried).
  bool RemoveAll();

  std::size_t Count() const { return m_entries.size(); }
  ULONG Keep() const { return m_keep; }
  // Something was added, changed or removed and is not written yet.
  BOOL Modified() const { return m_bModified; }
  const std::vector<GUID>& RemovedGuids() const { return m_removed; }

 private:
  const WCHAR* Server() const { return m_server.empty() ? nullptr : m_server.c_str(); }
  void Settle();

  std::vector<std::unique_ptr<ScheduleEntry>> m_entries;
  std::list<std::unique_ptr<ScheduleEntry>> m_recycled;
  std::vector<GUID> m_removed;
  std::size_t m_cursor = 0;
  std::u16string m_server, m_disk;
  BOOL m_bModified = FALSE;
  ULONG m_keep = 1;
};

}  // namespace zhk::snapshot
