// Due times of jobs under a zone with daylight saving time and under UTC.
#include <gtest/gtest.h>

#include "sched/slots.h"
#include "sched/tests/sched_fixture.h"

namespace zhk::sched {
namespace {

using testing::HaveZone;
using testing::Utc;
using testing::ZoneScope;

// Milliseconds since midnight: At(7, 30) is 450 minutes, or 27,000,000.
constexpr DWORD At(int h, int m) { return DWORD((h * 60 + m) * 60000); }

// One row of the due-time table. Bit 0 of days_of_month is day 1, so 1u << 30 is day 31; bit 0 of
// days_of_week is Monday, so 0x41 is Monday and Sunday and 0x10 is Friday. The rows with flags 1
// repeat, those with 0 run once.
struct DueCase {
  const char* name;
  const char* zone;
  DWORD job_time;
  DWORD days_of_month;
  UCHAR days_of_week;
  UCHAR flags;
  const char* after_day_of;  // UTC instant whose local day was dealt with, or nullptr
  const char* after;         // UTC
  const char* expected;      // UTC
};

// Berlin has 02:30 twice on 2026-10-25, at 00:30 and 01:30 UTC. The "never the second" row passes
// that local day as already dealt with, so the answer moves on to 02:30 winter time on the 26th,
// which is 01:30 UTC.
const DueCase kCases[] = {
    {"daily 07:30", "Europe/Berlin", At(7, 30), 0, 0x7F, 1, nullptr, "2026-06-10 06:00", "2026-06-11 05:30"},
    {"daily 07:30", "UTC", At(7, 30), 0, 0x7F, 1, nullptr, "2026-06-10 08:00", "2026-06-11 07:30"},
    {"daily 07:30, same day still ahead", "Europe/Berlin", At(7, 30), 0, 0x7F, 1, nullptr, "2026-01-10 06:00",
     "2026-01-10 06:30"},
    {"Monday and Sunday from a Wednesday", "Europe/Berlin", At(7, 30), 0, 0x41, 1, nullptr, "2026-06-10 06:00",
     "2026-06-14 05:30"},
    {"Monday and Sunday from a Sunday", "UTC", At(7, 30), 0, 0x41, 1, nullptr, "2026-06-14 07:31",
     "2026-06-15 07:30"},
    {"day 31 skips a 30-day month", "UTC", At(12, 0), 1u << 30, 0, 1, nullptr, "2026-04-01 00:00",
     "2026-05-31 12:00"},
    {"day 31 skips a 30-day month", "Europe/Berlin", At(12, 0), 1u << 30, 0, 1, nullptr, "2026-04-01 00:00",
     "2026-05-31 10:00"},
    {"day 15 or Fridays", "UTC", At(1, 0), 1u << 14, 0x10, 1, nullptr, "2026-06-06 00:00", "2026-06-12 01:00"},
    {"02:30 on the spring-forward day runs at 03:00", "Europe/Berlin", At(2, 30), 0, 0x7F, 1, nullptr,
     "2026-03-28 23:00", "2026-03-29 01:00"},
    {"02:30 on the fall-back day: first occurrence", "Europe/Berlin", At(2, 30), 0, 0x7F, 1, nullptr,
     "2026-10-24 22:00", "2026-10-25 00:30"},
    {"02:30 on the fall-back day: never the second", "Europe/Berlin", At(2, 30), 0, 0x7F, 1, "2026-10-25 00:30",
     "2026-10-25 00:30", "2026-10-26 01:30"},
    {"02:30 in UTC on those days", "UTC", At(2, 30), 0, 0x7F, 1, nullptr, "2026-03-29 00:00", "2026-03-29 02:30"},
    {"02:30 in UTC on those days", "UTC", At(2, 30), 0, 0x7F, 1, nullptr, "2026-10-25 00:00", "2026-10-25 02:30"},
    {"one-time, time passed today", "UTC", At(9, 0), 0, 0, 0, nullptr, "2026-06-10 10:00", "2026-06-11 09:00"},
    {"one-time, later today", "Europe/Berlin", At(23, 59), 0, 0, 0, nullptr, "2026-06-10 10:00",
     "2026-06-10 21:59"},
};

TEST(Slots, DueTimeTable) {
  for (const DueCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.zone);
    // GTEST_SKIP returns from the test body, so a missing zone also ends the rows that follow it.
    if (!HaveZone(c.zone)) GTEST_SKIP() << "time zone " << c.zone << " missing (install tzdata)";
    // The zone has to be in force before LocalDay and NextSlot run, since the job's time and days
    // are read as local ones.
    ZoneScope zone(c.zone);
    Job job;
    job.job_time = c.job_time;
    job.days_of_month = c.days_of_month;
    job.days_of_week = c.days_of_week;
    job.flags = c.flags;
    int32_t after_day = c.after_day_of ? LocalDay(Utc(c.after_day_of)) : 0;
    Slot s;
    // ASSERT rather than EXPECT, because the slot's fields mean nothing when no due time was
    // found.
    ASSERT_TRUE(NextSlot(job, after_day, Utc(c.after), &s));
    EXPECT_EQ(s.instant, Utc(c.expected)) << FormatLocal(s.instant);
    // The slot's day must be the local day of its instant, which can differ from the UTC day.
    EXPECT_EQ(s.day, LocalDay(s.instant));
  }
}

TEST(Slots, LocalTextRoundTripsAndRefusesNonsense) {
  if (!HaveZone("Europe/Berlin")) GTEST_SKIP() << "tzdata missing";
  ZoneScope zone("Europe/Berlin");
  int64_t t = 0;
  ASSERT_TRUE(ParseLocal("2026-06-10 08:15", &t));
  EXPECT_EQ(t, Utc("2026-06-10 06:15"));
  EXPECT_EQ(FormatLocal(t), "2026-06-10 08:15");
  // In turn: empty text, a day February lacks, an hour past 23, trailing text, a missing date and
  // a thirteenth month.
  for (const char* bad : {"", "2026-02-30 10:00", "2026-06-10 24:00", "2026-06-10 10:00x", "10:00", "2026-13-01 00:00"}) {
    EXPECT_FALSE(ParseLocal(bad, &t)) << bad;
  }
}

}  // namespace
}  // namespace zhk::sched
