/*
 * Converts between a signed 64-bit count of 100 ns units, its two 32-bit halves and calendar
 * fields. Calendar work splits the count into whole days and a remainder within the day, and two
 * helper functions turn day numbers into dates and back on a scale that starts at 1970. Local time
 * goes through the same UTC conversion after the zone's offset is added. Results are built first
 * and stored last, so a refused input leaves the caller's output alone.
 */
#include "base/filetime.h"

#include <time.h>

namespace zhk {
namespace {

constexpr std::int64_t kUnitsPerMs = 10000;
constexpr std::int64_t kUnitsPerDay = 86400LL * 1000 * kUnitsPerMs;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March is month 0 and February 11; 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = std::int64_t(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

FILETIME ToFileTime(std::int64_t time) {
  auto u = std::uint64_t(time);
  return FILETIME{DWORD(u), DWORD(u >> 32)};
}

std::int64_t FromFileTime(const FILETIME& ft) {
  return std::int64_t(std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}

bool TimeToSystemTime(std::int64_t time, SYSTEMTIME* st) {
  if (time < 0) return false;
  std::int64_t days = time / kUnitsPerDay;
  std::int64_t rest = time % kUnitsPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDays1601To1970, &y, &m, &d);
  // An int64 time can reach into year 30828, which SystemTimeToTime would refuse.
  if (y > 30827) return false;
  SYSTEMTIME out{};
  out.wYear = WORD(y);
  out.wMonth = WORD(m);
  out.wDay = WORD(d);
  out.wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
  std::int64_t ms = rest / kUnitsPerMs;
  out.wMilliseconds = WORD(ms % 1000);
  out.wSecond = WORD(ms / 1000 % 60);
  out.wMinute = WORD(ms / 60000 % 60);
  out.wHour = WORD(ms / 3600000);
  *st = out;
  return true;
}

bool SystemTimeToTime(const SYSTEMTIME& st, std::int64_t* time) {
  // The month is checked before DaysInMonth, which indexes its table with it.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    return false;
  }
  std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  std::int64_t ms = ((std::int64_t(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
  *time = days * kUnitsPerDay + ms * kUnitsPerMs;
  return true;
}

bool TimeToLocalSystemTime(std::int64_t time, SYSTEMTIME* st) {
  if (time < 0) return false;
  constexpr std::int64_t kUnitsPerSecond = 1000 * kUnitsPerMs;
  const std::int64_t seconds_since_1970 = time / kUnitsPerSecond - kDays1601To1970 * 86400;
  const time_t t = time_t(seconds_since_1970);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return false;
  // The offset is added to the full time, so the fraction of a second survives. West of UTC, a
  // time in the first hours of 1601 turns negative and is refused.
  return TimeToSystemTime(time + std::int64_t(local.tm_gmtoff) * kUnitsPerSecond, st);
}

}  // namespace zhk
