// When a job is due: slots in the service's local time.
//
// A slot is a local date on which the job runs (a "day" below: days since 1970-01-01 of the local
// calendar) and the instant its JobTime falls on that date. Local time is the process's time zone
// (TZ, else the system's), read once with tzset() when the service starts.
//   - A JobTime that falls in a gap of the local clock (the hour skipped when daylight saving time
//     begins) falls at the end of the gap: a 02:30 job runs at 03:00.
//   - A JobTime that occurs twice (the hour repeated when it ends) falls on its first occurrence;
//     the day is then dealt with, so it never runs twice.
// Times are milliseconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <string>

#include "sched/job.h"

namespace zhk::sched {

struct Slot {
  int32_t day = 0;
  int64_t instant = 0;  // ms since 1970 UTC
};

// The local day of an instant.
int32_t LocalDay(int64_t instant_ms);
// The instant at which `job_time_ms` after local midnight falls on `day` (see above).
int64_t SlotInstant(int32_t day, uint32_t job_time_ms);
// True when `day` is a day of the job's masks (both masks 0: every day, for a one-time job).
bool DayMatches(int32_t day, DWORD days_of_month, UCHAR days_of_week);
// The job's earliest slot with a day after `after_day` and an instant after `after_ms`. False when
// there is none within a year (cannot happen for a job that passes CheckJob).
bool NextSlot(const Job& job, int32_t after_day, int64_t after_ms, Slot* slot);

// "YYYY-MM-DD HH:MM" (local) of an instant, for events and listings.
std::string FormatLocal(int64_t instant_ms);
// Parses "YYYY-MM-DD HH:MM[:SS]" as a local time (the first occurrence when it is repeated); false
// for anything else.
bool ParseLocal(const std::string& text, int64_t* instant_ms);

// 100 ns units since 1601 from and to ms since 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
inline int64_t ToFileTimeUnits(int64_t ms) { return ms * 10000 + kUnixEpochIn100ns; }
inline int64_t FromFileTimeUnits(int64_t t) { return (t - kUnixEpochIn100ns) / 10000; }

}  // namespace zhk::sched
