// Automation dates and calendar dates.
#include <cmath>
#include <cstdint>

#include "ui/ole/oleauto.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil-calendar algorithm over
// 400-year eras).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and a
  // year of era of 399, never a negative one.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  // Months run from March as 0, so 1 March gives day 0 and 1 April gives (153 + 2) / 5 = 31.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399, not 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = std::int64_t(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

constexpr std::int64_t kEpochDays = -25569;  // 1899-12-30 in days since 1970-01-01

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, which is why the caller tests it before the day.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) {
  if (st == nullptr || date == nullptr) return FALSE;
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    return FALSE;
  }
  std::int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kEpochDays;
  std::int64_t seconds = st->wHour * 3600 + st->wMinute * 60 + st->wSecond + (st->wMilliseconds >= 500 ? 1 : 0);
  double fraction = double(seconds) / 86400.0;
  *date = days >= 0 ? double(days) + fraction : double(days) - fraction;
  return TRUE;
}

int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) {
  // The finite test is needed because a NaN would pass both range comparisons.
  if (st == nullptr || !std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return FALSE;
  double whole = std::trunc(date);
  double fraction = std::fabs(date - whole);
  std::int64_t seconds = std::llround(fraction * 86400.0);
  std::int64_t days = std::int64_t(whole);
  // Rounding can fill the day: 1.999999 gives 86400 seconds, which becomes midnight of day 2.
  if (seconds >= 86400) {
    seconds -= 86400;
    days += 1;
  }
  // Negative dates count their time forwards from the day's midnight.
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days + kEpochDays, &y, &m, &d);
  // That carry can also leave the range: 2958465.999999 lands in year 10000 and is refused with
  // the output untouched.
  if (y < 100 || y > 9999) return FALSE;
  st->wYear = WORD(y);
  st->wMonth = WORD(m);
  st->wDay = WORD(d);
  // The remainder is negative for early days: 30 December 1899 gives -1, corrected below to 6, a
  // Saturday.
  std::int64_t weekday = (days + kEpochDays + 4) % 7;  // 1970-01-01 was a Thursday
  st->wDayOfWeek = WORD(weekday < 0 ? weekday + 7 : weekday);
  st->wHour = WORD(seconds / 3600);
  st->wMinute = WORD(seconds / 60 % 60);
  st->wSecond = WORD(seconds % 60);
  st->wMilliseconds = 0;
  return TRUE;
}
