/*
 * Installs a hand-driven process clock and checks system time, file time, tick count and local
 * year against it; the clock must be uninstalled before it goes out of scope.
 */
#include "win32/sysinfo.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace {

TEST(SysInfoTest, TimesFollowTheProcessClock) {
  // 2019-05-01 15:06:40 UTC plus 5 ms.
  zhk::ManualClock clock(132011968000050000);
  zhk::SetClock(&clock);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2019);
  EXPECT_EQ(st.wMonth, 5);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wHour, 15);
  EXPECT_EQ(st.wMinute, 6);
  EXPECT_EQ(st.wSecond, 40);
  EXPECT_EQ(st.wMilliseconds, 5);
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ(zhk::FromFileTime(ft), 132011968000050000);

  const DWORD before = GetTickCount();
  // The clock counts 100 ns units, so 2500 * 10000 is 2500 ms.
  clock.Advance(2500 * 10000);
  EXPECT_EQ(GetTickCount() - before, 2500u);

  SYSTEMTIME local{};
  GetLocalTime(&local);
  EXPECT_EQ(local.wYear, 2019);  // no zone moves it by a year in May
  zhk::SetClock(nullptr);
}

}  // namespace
