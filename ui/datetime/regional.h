// The regional texts of the date and time controls and what follows from them: the order of the
// fields, the 12- or 24-hour clock, and where the fields, separators and spin button stand.
//
// The texts come from the current user's "Control Panel\International" once per process, when the
// module starts (LoadLocaleSettings); later changes of the user's settings apply after a restart.
#pragma once

#include <string>
#include <string_view>

#include "ui/win/winuser.h"

namespace zhk::datetime {

struct RegionalTexts {
  std::string date_sep;     // "sDate"
  std::string time_sep;     // "sTime"
  std::string am;           // "s1159"; "AM" when the value is missing
  std::string pm;           // "s2359"; "PM" when the value is missing
  std::string short_date;   // "sShortDate"
  std::string time_format;  // "sTimeFormat"; "hh:mm:ss tt" when the value is missing
};

// Reads the six values, each on its own: a value that cannot be read leaves only its own text empty
// (or at its default). When the key cannot be opened the texts are empty but AM and PM.
void LoadLocaleSettings();
const RegionalTexts& Regional();

// The position index (0, 1, 2) of each date field, from the first 'M'/'m', 'D'/'d' and 'Y'/'y' of the
// short date picture. A field the picture does not name takes the next free index in the order month,
// day, year.
struct DateOrder {
  int month = -1;
  int day = -1;
  int year = -1;
};
DateOrder DateFieldOrder(std::string_view picture);

// The hour and minute indices (0, 1) from the first 'H' (24-hour) or 'h' (12-hour) and the first
// 'M'/'m' of the time picture; a missing field takes the next free index (hour before minute), and a
// picture without an hour is on the 12-hour clock.
struct TimeOrder {
  int hour = -1;
  int minute = -1;
  bool h24 = false;
};
TimeOrder TimeFieldOrder(std::string_view picture);

// Where the children of a panel of client width `width` and height `height` stand.
struct DateLayout {
  RECT field[3];  // by position index
  RECT sep[2];
  RECT spin;
};
DateLayout LayOutDate(int width, int height, const DateOrder& order);

struct TimeLayout {
  RECT hour;
  RECT minute;
  RECT sep;
  RECT ampm;
  RECT spin;
};
TimeLayout LayOutTime(int width, int height, const TimeOrder& order);

// Days of `month` (1-12) in `year` of the Gregorian calendar; 0 for a month out of range.
int DaysInMonth(int year, int month);

}  // namespace zhk::datetime
