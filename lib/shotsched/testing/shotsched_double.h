// A recording double of ShotSched's three exports, linked into a test program in place of the library
// (a link seam: the program links this instead of ShotSched). It keeps schedules per server and disk,
// checks the arguments as the library does (87), and logs every call (server "-" for this node):
//     ShotScheduleEnum SERVER DISK ROOM = STATUS
//     ShotScheduleAdd SERVER DISK H:MM days D keep K periodic P = STATUS GUID    (GUID only on success)
//     ShotScheduleDel SERVER DISK GUID = STATUS
// A GUID made by TestGuid(n) logs as "gN"; the schedules it adds get g101, g102... in turn. Deleting a
// GUID that has no job answers 0, as the library does. It fails the calls a test names.
#pragma once

#include <string>
#include <vector>

#include "shotsched/shotsched.h"

namespace zhk::shotsched::testing {

struct ScheduleDouble {
  struct Schedule {
    std::u16string server, disk;
    JOBINFO job;
  };
  std::vector<Schedule> schedules;
  std::vector<std::string> log;
  ULONG fail_enum = 0;  // a status the next calls of each kind answer (0: none)
  ULONG fail_enum_listing = 0;  // a status the listings (calls with a table) answer
  ULONG fail_del = 0;
  ULONG fail_add = 0;
  ULONG next_guid = 101;  // the number of the next added schedule's GUID
};

// The GUID numbered `n` ({0000000N-0000-0000-0000-000000000000}), "gN" in the log.
GUID TestGuid(ULONG n);
// "gN" for a GUID of TestGuid, else its text form.
std::string GuidName(const GUID& guid);

// The double's state (one per process); Reset empties it.
ScheduleDouble& TheScheduleDouble();
void ResetScheduleDouble();

}  // namespace zhk::shotsched::testing
