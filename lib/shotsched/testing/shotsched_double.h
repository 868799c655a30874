// A recording double of ShotSched's three exports, linked into a test program in place of the library
// (a link seam: the program links this instead of ShotSched). It keeps schedules per server and disk,
// logs every call as "ShotScheduleEnum SERVER DISK ROOM = STATUS" (server "-" for this node), and fails
// the calls a test names.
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
  ULONG fail_del = 0;
  ULONG fail_add = 0;
};

// The double's state (one per process); Reset empties it.
ScheduleDouble& TheScheduleDouble();
void ResetScheduleDouble();

}  // namespace zhk::shotsched::testing
