#include "sched/slots.h"

#include <cstdio>
#include <ctime>
#include <algorithm>

namespace zhk::sched {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int32_t(doe) - 719468;
}

void CivilFromDays(int32_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int(yoe) + era * 400 + (*m <= 2);
}

// Local wall time of an instant (seconds) as one comparable number: seconds of the local calendar.
int64_t Wall(time_t t) {
  tm l{};
  localtime_r(&t, &l);
  return int64_t(DaysFromCivil(l.tm_year + 1900, unsigned(l.tm_mon + 1), unsigned(l.tm_mday))) * 86400 +
         l.tm_hour * 3600 + l.tm_min * 60 + l.tm_sec;
}

time_t MakeTime(int32_t day, int seconds, int isdst) {
  int y;
  unsigned m, d;
  CivilFromDays(day, &y, &m, &d);
  tm l{};
  l.tm_year = y - 1900;
  l.tm_mon = int(m) - 1;
  l.tm_mday = int(d);
  l.tm_hour = seconds / 3600;
  l.tm_min = seconds / 60 % 60;
  l.tm_sec = seconds % 60;
  l.tm_isdst = isdst;
  return mktime(&l);
}

// The first instant (seconds) whose local wall time is `wall` or later: the wall time itself when it
// exists (its first occurrence), else the end of the gap it falls in.
time_t FirstAtOrAfter(int32_t day, int seconds) {
  const int64_t wall = int64_t(day) * 86400 + seconds;
  time_t best = -1;
  time_t a = MakeTime(day, seconds, 0), b = MakeTime(day, seconds, 1);
  for (time_t t : {a, b}) {
    if (t != time_t(-1) && Wall(t) == wall && (best == -1 || t < best)) best = t;
  }
  if (best != -1) return best;
  // In a gap: the local clock runs monotonically across it; search for the first second past it.
  time_t lo = std::min(a, b) - 3 * 3600, hi = std::max(a, b) + 3 * 3600;
  while (lo < hi) {
    time_t mid = lo + (hi - lo) / 2;
    if (Wall(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

int32_t LocalDay(int64_t instant_ms) {
  time_t t = time_t(instant_ms >= 0 ? instant_ms / 1000 : (instant_ms - 999) / 1000);
  int64_t w = Wall(t);
  return int32_t(w >= 0 ? w / 86400 : (w - 86399) / 86400);
}

int64_t SlotInstant(int32_t day, uint32_t job_time_ms) {
  return int64_t(FirstAtOrAfter(day, int(job_time_ms / 1000))) * 1000 + job_time_ms % 1000;
}

bool DayMatches(int32_t day, DWORD days_of_month, UCHAR days_of_week) {
  if (days_of_month == 0 && days_of_week == 0) return true;
  int y;
  unsigned m, d;
  CivilFromDays(day, &y, &m, &d);
  // 1970-01-01 was a Thursday; bit 0 is Monday.
  const int weekday = ((day % 7) + 7 + 3) % 7;
  return (days_of_month >> (d - 1)) & 1 || (days_of_week >> weekday) & 1;
}

bool NextSlot(const Job& job, int32_t after_day, int64_t after_ms, Slot* slot) {
  int32_t day = std::max(after_day + 1, LocalDay(after_ms));
  for (int i = 0; i < 400; ++i, ++day) {
    if (!DayMatches(day, job.days_of_month, job.days_of_week)) continue;
    int64_t at = SlotInstant(day, job.job_time);
    if (at > after_ms) {
      *slot = {day, at};
      return true;
    }
  }
  return false;
}

std::string FormatLocal(int64_t instant_ms) {
  time_t t = time_t(instant_ms / 1000);
  tm l{};
  localtime_r(&t, &l);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour,
                l.tm_min);
  return buf;
}

bool ParseLocal(const std::string& text, int64_t* instant_ms) {
  int y, mo, d, h, mi, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%n", &y, &mo, &d, &h, &mi, &used) != 5) return false;
  std::string rest = text.substr(size_t(used));
  if (!rest.empty()) {
    int more = 0;
    if (rest.size() != 3 || std::sscanf(rest.c_str(), ":%2d%n", &s, &more) != 1 || more != 3) return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) {
    return false;
  }
  int32_t day = DaysFromCivil(y, unsigned(mo), unsigned(d));
  int yy;
  unsigned mm, dd;
  CivilFromDays(day, &yy, &mm, &dd);
  if (int(mm) != mo || int(dd) != d) return false;
  *instant_ms = int64_t(FirstAtOrAfter(day, h * 3600 + mi * 60 + s)) * 1000;
  return true;
}

}  // namespace zhk::sched
