// The recording double of ShotSched's exports.
#include "shotsched/testing/shotsched_double.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace zhk::shotsched::testing {
namespace {

// For the log only: "-" keeps a null argument apart from an empty one.
std::string Name(const WCHAR* text) { return text != nullptr ? ToUtf8(text) : "-"; }
// For comparing: null and empty become the same key, so a schedule added with a null server is
// also found under an empty server name.
std::u16string Key(const WCHAR* text) { return text != nullptr ? std::u16string(text) : u""; }

std::string Number(ULONG value) { return std::to_string(static_cast<unsigned long>(value)); }

bool Matches(const ScheduleDouble::Schedule& s, const WCHAR* server, const WCHAR* disk) {
  return EqualNoCase(s.server, Key(server)) && EqualNoCase(s.disk, Key(disk));
}

// The library's refusal of a disk name to add: none, empty, or one holding '"' or a control character.
bool DiskNameBad(const WCHAR* disk) {
  // The same rule as DiskNameSafe with the answer reversed; a change to one needs the same change
  // in the other.
  if (disk == nullptr || *disk == 0) return true;
  for (const WCHAR* c = disk; *c != 0; ++c) {
    if (*c == u'"' || *c < 0x20 || *c == 0x7F) return true;
  }
  return false;
}

}  // namespace

ScheduleDouble& TheScheduleDouble() {
  static ScheduleDouble state;
  return state;
}

// Assigns over the one static object, so references to it stay valid while its log, schedules and
// settings return to their defaults.
void ResetScheduleDouble() { TheScheduleDouble() = ScheduleDouble{}; }

GUID TestGuid(ULONG n) {
  GUID guid{};
  guid.Data1 = n;
  return guid;
}

// Rebuilds a numbered GUID from Data1 and compares the whole value. Data1 of 3 with all else zero
// gives "g3"; any other non-zero field gives the full text.
std::string GuidName(const GUID& guid) {
  GUID numbered = TestGuid(guid.Data1);
  return guid == numbered ? "g" + Number(guid.Data1) : zhk::GuidToAnsiString(guid);
}

}  // namespace zhk::shotsched::testing

using namespace zhk::shotsched::testing;

SHOTSCHED_API ULONG ShotScheduleAdd(const WCHAR* server, const WCHAR* disk, USHORT hour, USHORT minute,
                                    UCHAR daysOfWeek, UCHAR keep, int periodic, GUID* guid) {
  ScheduleDouble& d = TheScheduleDouble();
  ULONG status = d.fail_add;
  // A bad argument takes precedence over the failure set in fail_add.
  if (DiskNameBad(disk) || hour > 23 || minute > 59 || (daysOfWeek & 0x80) != 0 || keep > 12) status = 87;
  std::string made;
  // A failed call stores nothing, uses up no GUID number and leaves *guid alone, but is still
  // logged below.
  if (status == 0) {
    JOBINFO job{};
    job.guid = TestGuid(d.next_guid++);
    job.hour = hour;
    job.minute = minute;
    job.daysOfWeek = daysOfWeek;
    job.keep = keep;
    job.periodic = periodic ? 1 : 0;
    if (guid != nullptr) *guid = job.guid;
    d.schedules.push_back({Key(server), Key(disk), job});
    made = " " + GuidName(job.guid);
  }
  char time[16];
  // Minutes are padded, so 7 and 5 give "7:05". Refused values are printed too, and even
  // 65535:65535 fits in the 16 characters.
  std::snprintf(time, sizeof time, "%u:%02u", unsigned(hour), unsigned(minute));
  d.log.push_back("ShotScheduleAdd " + Name(server) + " " + Name(disk) + " " + time + " days " + Number(daysOfWeek) +
                  " keep " + Number(keep) + " periodic " + Number(periodic ? 1 : 0) + " = " + Number(status) + made);
  return status;
}

SHOTSCHED_API ULONG ShotScheduleDel(const WCHAR* server, const WCHAR* disk, GUID* guid) {
  ScheduleDouble& d = TheScheduleDouble();
  ULONG status = d.fail_del;
  if (disk == nullptr || *disk == 0 || guid == nullptr) status = 87;
  if (status == 0) {
    // Finding no match is still a success, as in DeleteMatchingJobs.
    std::erase_if(d.schedules, [&](const ScheduleDouble::Schedule& s) {
      return Matches(s, server, disk) && std::memcmp(&s.job.guid, guid, sizeof(GUID)) == 0;
    });
  }
  d.log.push_back("ShotScheduleDel " + Name(server) + " " + Name(disk) + " " +
                  (guid != nullptr ? GuidName(*guid) : std::string("-")) + " = " + Number(status));
  return status;
}

SHOTSCHED_API ULONG ShotScheduleEnum(const WCHAR* server, const WCHAR* disk, JOBINFO* table, ULONG capacity,
                                     ULONG* filled, ULONG* total) {
  ScheduleDouble& d = TheScheduleDouble();
  // fail_enum_listing applies only to calls that can fill a table, so a test can let the counting
  // call succeed and the listing call after it fail.
  ULONG status = table != nullptr && capacity != 0 && d.fail_enum_listing != 0 ? d.fail_enum_listing : d.fail_enum;
  if (disk == nullptr || *disk == 0 || filled == nullptr || total == nullptr) status = 87;
  if (status == 0) {
    ULONG count = 0, put = 0;
    for (const auto& s : d.schedules) {
      if (!Matches(s, server, disk)) continue;
      // Counting goes on when the table is full: three matches with a capacity of 2 give *filled 2
      // and *total 3.
      if (table != nullptr && put < capacity) table[put++] = s.job;
      ++count;
    }
    *filled = put;
    *total = count;
  }
  d.log.push_back("ShotScheduleEnum " + Name(server) + " " + Name(disk) + " " + Number(capacity) + " = " +
                  Number(status));
  return status;
}
