// FILETIME and SYSTEMTIME, the platform's two shapes of a point in time, and their conversions to and
// from the clock's time (base/clock.h: 100 ns units since 1601-01-01 UTC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

// The time as two 32-bit halves, low first.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);
using PFILETIME = FILETIME*;

// A calendar date and time (UTC unless a caller says otherwise). wDayOfWeek: 0 Sunday ... 6 Saturday.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(offsetof(SYSTEMTIME, wDay) == 6 && offsetof(SYSTEMTIME, wMilliseconds) == 14);
using PSYSTEMTIME = SYSTEMTIME*;

namespace zhk {

FILETIME ToFileTime(std::int64_t time);
std::int64_t FromFileTime(const FILETIME& ft);  // may be negative when the high bit is set

// Calendar form of a time. False (output untouched) for a negative time or one past year 30827.
bool TimeToSystemTime(std::int64_t time, SYSTEMTIME* st);
// Time of a calendar form; wDayOfWeek is ignored. False (output untouched) when a field is out of range
// (year 1601-30827, month 1-12, day within the month, hour < 24, minute and second < 60, ms < 1000).
bool SystemTimeToTime(const SYSTEMTIME& st, std::int64_t* time);
// The calendar form of a UTC time in the process's local time zone (the TZ setting, else the
// system's zone), with that day's offset. False (output untouched) as TimeToSystemTime.
bool TimeToLocalSystemTime(std::int64_t time, SYSTEMTIME* st);

}  // namespace zhk
