// The recording double of ShotSched's exports.
#include "shotsched/testing/shotsched_double.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace zhk::shotsched::testing {
namespace {

std::string Name(const WCHAR* text) { return text != nullptr ? ToUtf8(text) : "-"; }
std::u16string Key(const WCHAR* text) { return text != nullptr ? std::u16string(text) : u""; }

std::string Hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  return text;
}

bool Matches(const ScheduleDouble::Schedule& s, const WCHAR* server, const WCHAR* disk) {
  return EqualNoCase(s.server, Key(server)) && EqualNoCase(s.disk, Key(disk));
}

}  // namespace

ScheduleDouble& TheScheduleDouble() {
  static ScheduleDouble state;
  return state;
}

void ResetScheduleDouble() { TheScheduleDouble() = ScheduleDouble{}; }

}  // namespace zhk::shotsched::testing

using zhk::shotsched::testing::TheScheduleDouble;
using namespace zhk::shotsched::testing;

SHOTSCHED_API ULONG ShotScheduleAdd(const WCHAR* server, const WCHAR* disk, USHORT hour, USHORT minute,
                                    UCHAR daysOfWeek, UCHAR keep, int periodic, GUID* guid) {
  ScheduleDouble& d = TheScheduleDouble();
  ULONG status = d.fail_add;
  if (status == 0) {
    JOBINFO job{};
    job.guid = zhk::CreateGuid();
    job.hour = hour;
    job.minute = minute;
    job.daysOfWeek = daysOfWeek;
    job.keep = keep;
    job.periodic = periodic ? 1 : 0;
    if (guid != nullptr) *guid = job.guid;
    d.schedules.push_back({Key(server), Key(disk), job});
  }
  d.log.push_back("ShotScheduleAdd " + Name(server) + " " + Name(disk) + " " + std::to_string(hour) + ":" +
                  std::to_string(minute) + " = " + Hex(status));
  return status;
}

SHOTSCHED_API ULONG ShotScheduleDel(const WCHAR* server, const WCHAR* disk, GUID* guid) {
  ScheduleDouble& d = TheScheduleDouble();
  ULONG status = d.fail_del;
  if (status == 0) {
    auto at = std::find_if(d.schedules.begin(), d.schedules.end(), [&](const ScheduleDouble::Schedule& s) {
      return Matches(s, server, disk) && guid != nullptr && std::memcmp(&s.job.guid, guid, sizeof(GUID)) == 0;
    });
    if (at == d.schedules.end()) {
      status = 3806;  // no such job
    } else {
      d.schedules.erase(at);
    }
  }
  d.log.push_back("ShotScheduleDel " + Name(server) + " " + Name(disk) + " = " + Hex(status));
  return status;
}

SHOTSCHED_API ULONG ShotScheduleEnum(const WCHAR* server, const WCHAR* disk, JOBINFO* table, ULONG capacity,
                                     ULONG* filled, ULONG* total) {
  ScheduleDouble& d = TheScheduleDouble();
  ULONG status = d.fail_enum;
  if (status == 0) {
    ULONG count = 0, put = 0;
    for (const auto& s : d.schedules) {
      if (!Matches(s, server, disk)) continue;
      if (table != nullptr && put < capacity) table[put++] = s.job;
      ++count;
    }
    if (filled != nullptr) *filled = put;
    if (total != nullptr) *total = count;
  }
  d.log.push_back("ShotScheduleEnum " + Name(server) + " " + Name(disk) + " " + std::to_string(capacity) + " = " +
                  Hex(status));
  return status;
}
