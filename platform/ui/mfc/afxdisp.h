// COleDateTime: a point in time as an automation DATE, with its calendar fields and strftime-style
// formatting.
//
// Format takes %a %A (weekday), %b %B (month name), %d %m %y %Y (day, month, year), %H %I %M %S %p
// (hours, 12-hour hours, minutes, seconds, AM/PM), %j (day of the year), %w (weekday 0-6) and %%;
// a '#' after the '%' drops the leading zeros of a number ("%#d", "%#I"). Names are English. An
// invalid date formats as the empty text.
#pragma once

#include "ui/mfc/afxstr.h"
#include "ui/ole/oleauto.h"

class COleDateTime {
 public:
  enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

  COleDateTime() = default;  // 30 December 1899, midnight
  COleDateTime(DATE date);
  COleDateTime(int year, int month, int day, int hour, int minute, int second);
  explicit COleDateTime(const SYSTEMTIME& st);

  // The local time now.
  static COleDateTime GetCurrentTime();

  int SetDateTime(int year, int month, int day, int hour, int minute, int second);  // 0 when valid
  int SetDate(int year, int month, int day) { return SetDateTime(year, month, day, 0, 0, 0); }
  int SetTime(int hour, int minute, int second) { return SetDateTime(1899, 12, 30, hour, minute, second); }
  bool GetAsSystemTime(SYSTEMTIME& st) const;
  DateTimeStatus GetStatus() const { return m_status; }

  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 Sunday ... 7 Saturday
  int GetDayOfYear() const;  // 1 ... 366

  CStringW Format(const char16_t* format) const;
  CStringA Format(const char* format) const;

  operator DATE() const { return m_dt; }
  bool operator==(const COleDateTime& o) const { return m_dt == o.m_dt && m_status == o.m_status; }
  bool operator<(const COleDateTime& o) const { return m_dt < o.m_dt; }

  DATE m_dt = 0;
  DateTimeStatus m_status = valid;

 private:
  bool Fields(SYSTEMTIME* st) const;
};
