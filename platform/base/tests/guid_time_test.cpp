/*
 * Checks GUID text and creation, and the conversions between 64-bit times, their two-halves form
 * and calendar fields, in UTC and in local zones. Times count 100-nanosecond units from the start
 * of 1601, so 10000 of them make a millisecond. Most checks go through a conversion and back; the
 * refusal tests also require that a failed call leaves its output as it was. The local-time test
 * changes the process's TZ variable and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <set>

#include "base/clock.h"
#include "base/filetime.h"
#include "base/guid.h"

namespace {

// Output is expected in upper case, while parsing must take lower and mixed case.
TEST(Guid, FormatsUpperCaseAndParsesBack) {
  GUID g{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ(zhk::GuidToString(g), u"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  EXPECT_EQ(zhk::GuidToAnsiString(g), "{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  GUID back{};
  ASSERT_TRUE(zhk::ParseGuid(u"{0123abcd-4567-89ef-0123-456789ABCDEF}", &back));
  EXPECT_EQ(back, g);
  // The byte image: Data1..3 little-endian, Data4 as written.
  UCHAR image[16];
  // Data2 starts at offset 4, so its 0x4567 puts 0x67 there first; Data4 is a byte array and keeps
  // its order.
  std::memcpy(image, &g, 16);
  EXPECT_EQ(image[0], 0xCD);
  EXPECT_EQ(image[4], 0x67);
  EXPECT_EQ(image[8], 0x01);
}

TEST(Guid, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "0123ABCD-4567-89EF-0123-456789ABCDEF",     // no braces
      "{0123ABCD-4567-89EF-0123-456789ABCDEF",    // one brace
      "{0123ABCD-4567-89EF-0123-456789ABCDE}",    // short
      "{0123ABCD-4567-89EF-0123-456789ABCDEF0}",  // long
      "{0123ABCD-4567-89EF-0123456789ABCDEF-}",   // dash misplaced
      "{0123ABCG-4567-89EF-0123-456789ABCDEF}",   // not hex
      "{0123ABCD 4567-89EF-0123-456789ABCDEF}",
      " {0123ABCD-4567-89EF-0123-456789ABCDEF}",
  };
  // Non-zero content, so that a parser which clears or partly fills its output before refusing is
  // caught.
  GUID keep{1, 2, 3, {4}};
  for (const char* text : bad) {
    GUID g = keep;
    EXPECT_FALSE(zhk::ParseGuid(std::string_view(text), &g)) << text;
    EXPECT_EQ(g, keep);
  }
}

TEST(Guid, CreatedGuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g = zhk::CreateGuid();
    // The version is the top four bits of Data3, and the variant the top two bits of Data4, which
    // must be binary 10.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(zhk::GuidToAnsiString(g));
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(FileTime, HalvesAndCalendar) {
  FILETIME ft = zhk::ToFileTime(0x0123456789ABCDEF);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(zhk::FromFileTime(ft), 0x0123456789ABCDEF);

  // Each row is checked both ways. The day of week counts from Sunday as 0, and memcmp covers it
  // along with the other fields.
  struct Case {
    std::int64_t time;
    SYSTEMTIME st;
  } cases[] = {
      // {year, month, day of week, day, hour, minute, second, ms}
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                       // a Monday
      {116444736000000000, {1970, 1, 4, 1, 0, 0, 0, 0}},      // Unix epoch, a Thursday
      {125911584000000000, {2000, 1, 6, 1, 0, 0, 0, 0}},      // a Saturday
      {125963423990010000, {2000, 2, 2, 29, 23, 59, 59, 1}},  // leap day, a Tuesday
      {132000000000000000, {2019, 4, 3, 17, 18, 40, 0, 0}},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st{};
    ASSERT_TRUE(zhk::TimeToSystemTime(c.time, &st)) << c.time;
    EXPECT_EQ(std::memcmp(&st, &c.st, sizeof st), 0)
        << c.time << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow " << st.wDayOfWeek << " "
        << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
    std::int64_t back = -1;
    ASSERT_TRUE(zhk::SystemTimeToTime(c.st, &back));
    EXPECT_EQ(back, c.time);
  }
  // Sub-millisecond units are dropped by the calendar form.
  SYSTEMTIME st{};
  // 9999 units are 0.9999 ms, one short of the first millisecond, so rounding up would show.
  ASSERT_TRUE(zhk::TimeToSystemTime(9999, &st));
  EXPECT_EQ(st.wMilliseconds, 0);
  EXPECT_FALSE(zhk::TimeToSystemTime(-1, &st));

  // The clock's time round-trips through both forms to the millisecond.
  std::int64_t now = zhk::GetClock().SystemTime();
  ASSERT_TRUE(zhk::TimeToSystemTime(now, &st));
  std::int64_t back = 0;
  ASSERT_TRUE(zhk::SystemTimeToTime(st, &back));
  // The calendar form holds whole milliseconds, so the remainder below 10000 units is gone after
  // the way back.
  EXPECT_EQ(back, now - now % 10000);
}

TEST(FileTime, RefusesImpossibleDates) {
  // The last millisecond of 28 February 2001: every field is valid, so each change below is the
  // sole reason for a refusal.
  SYSTEMTIME good{2001, 2, 3, 28, 23, 59, 59, 999};
  std::int64_t t = 0;
  EXPECT_TRUE(zhk::SystemTimeToTime(good, &t));
  // Applies one change to a copy of the good date; true when the conversion fails and the 7 set
  // beforehand is still there.
  auto with = [&](auto change) {
    SYSTEMTIME st = good;
    change(st);
    std::int64_t out = 7;
    bool ok = zhk::SystemTimeToTime(st, &out);
    return !ok && out == 7;
  };
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wDay = 29; }));   // 2001 is not a leap year
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wMonth = 13; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wMonth = 0; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wDay = 0; }));
  // The count starts in 1601, so a year earlier has no time that is not negative.
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wYear = 1600; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wHour = 24; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wMinute = 60; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wSecond = 60; }));
  EXPECT_TRUE(with([](SYSTEMTIME& s) { s.wMilliseconds = 1000; }));
}

TEST(FileTime, LocalCalendarFollowsTheZoneAndItsSummerTime) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string old = saved != nullptr ? saved : "";
  // In TZ strings the offset is what is added to local time to reach UTC, so a minus means east:
  // ZHK-2 is UTC+2. The CET rule runs summer time from the last Sunday of March to the last Sunday
  // of October.
  struct Case {
    const char* zone;
    std::int64_t time;
    SYSTEMTIME local;
  } cases[] = {
      {"UTC", 132000000000000000, {2019, 4, 3, 17, 18, 40, 0, 0}},
      // Two hours east: past midnight into the next day (and month).
      {"ZHK-2", 125963423990010000, {2000, 3, 3, 1, 1, 59, 59, 1}},
      // Central European time: summer time in April (+2), winter time in January (+1).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 132000000000000000, {2019, 4, 3, 17, 20, 40, 0, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 125911584000000000, {2000, 1, 6, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    // Makes the C library take up the new TZ value before the conversion.
    tzset();
    SYSTEMTIME st{};
    ASSERT_TRUE(zhk::TimeToLocalSystemTime(c.time, &st)) << c.zone;
    EXPECT_EQ(std::memcmp(&st, &c.local, sizeof(st)), 0)
        << c.zone << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " (" << st.wDayOfWeek << ") " << st.wHour
        << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
  }
  // An unset TZ selects the system's default zone, which an empty value does not, so the two are
  // restored differently.
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
