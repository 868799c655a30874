// ShotSched: snapshot-rotation schedules of virtual disks, kept as jobs of the Schedule service.
//
// A schedule is one job whose command runs the rotation tool with the disk's name, the schedule's
// GUID and how many snapshots to keep:
//     KEENSHOT.EXE "DISK" "{GUID}" /KEEP:K      (K from 1 to 12)
//     KEENSHOT.EXE "DISK" "{GUID}"              (no keep count given)
// The service finds the program word in the node's program path. On a cluster the same job is added
// on every node, so the schedule runs wherever the disk is.
//
// Results are Win32 or network API statuses (0 success). Not re-entrant: callers make one call at a
// time (the node table of an add is process-wide).
#pragma once

#include <cstddef>

#include "base/guid.h"
#include "base/types.h"

#define SHOTSCHED_API extern "C" __attribute__((visibility("default")))

// One schedule as listed.
struct JOBINFO {
  GUID guid;          // the schedule's identifier
  USHORT hour;        // 0 to 23
  USHORT minute;      // 0 to 59
  ULONG daysOfWeek;   // bit 0 Monday ... bit 6 Sunday
  ULONG reserved;     // not written
  ULONG keep;         // snapshots to keep; 0 when the command gives none
  ULONG periodic;     // 1 when the job runs each week on its days
};
static_assert(sizeof(JOBINFO) == 36);
static_assert(offsetof(JOBINFO, hour) == 16 && offsetof(JOBINFO, minute) == 18 &&
              offsetof(JOBINFO, daysOfWeek) == 20 && offsetof(JOBINFO, reserved) == 24 &&
              offsetof(JOBINFO, keep) == 28 && offsetof(JOBINFO, periodic) == 32);

// Adds a schedule of `disk` at hour:minute on the days of `daysOfWeek` (bit 7 must be clear),
// periodic when `periodic` is non-zero, keeping `keep` snapshots (0 to 12; 0 writes no count).
// `server` NULL is this node. The new GUID goes to *guid (when given) before anything is scheduled.
// 87 for a bad argument, or a disk name holding '"' or a control character, or one too long to be
// read back. On a cluster the job is added on every node or on none.
SHOTSCHED_API ULONG ShotScheduleAdd(const WCHAR* server, const WCHAR* disk, USHORT hour, USHORT minute,
                                    UCHAR daysOfWeek, UCHAR keep, int periodic, GUID* guid);

// Deletes the jobs of `disk`'s schedule `guid` on the server, or on every node of its cluster.
SHOTSCHED_API ULONG ShotScheduleDel(const WCHAR* server, const WCHAR* disk, GUID* guid);

// Lists the schedules of `disk` on the given server only (also in a cluster). *total counts them
// all; at most `capacity` go into `table` (NULL or capacity 0 only counts), *filled of them.
SHOTSCHED_API ULONG ShotScheduleEnum(const WCHAR* server, const WCHAR* disk, JOBINFO* table, ULONG capacity,
                                     ULONG* filled, ULONG* total);
