// The current user's regional texts, filled from the Linux locale when a node is created.
//
// Programs of the node read them from HKEY_CURRENT_USER "Control Panel\International" as REG_SZ values:
//   "sShortDate"   the short date picture (M, d, y for month, day and year; "M/d/yy")
//   "sDate"        the date separator
//   "sTimeFormat"  the time picture (H 24-hour or h 12-hour hours, mm minutes, ss seconds, tt AM/PM)
//   "sTime"        the time separator
//   "s1159"        the AM text
//   "s2359"        the PM text
//
// The POSIX ("C") locale gives "M/d/yy", "/", "h:mm:ss tt", ":", "AM" and "PM". Another locale's date and
// time formats (nl_langinfo D_FMT and T_FMT; T_FMT_AMPM when T_FMT names no hour) are turned into
// pictures field by field: %m/%d/%y/%Y/%H/%I/%M/%S/%p become M, d, yy, yyyy, H, h, mm, ss and tt; the
// first text between two fields is the separator.
#pragma once

#include <string>

#include "base/types.h"
#include "registry/store.h"

namespace zhk::node {

struct InternationalSettings {
  std::u16string short_date;   // sShortDate
  std::u16string date_sep;     // sDate
  std::u16string time_format;  // sTimeFormat
  std::u16string time_sep;     // sTime
  std::u16string am;           // s1159
  std::u16string pm;           // s2359
  friend bool operator==(const InternationalSettings&, const InternationalSettings&) = default;
};

// The settings of the locale named `locale` ("C", "de_DE.UTF-8"; empty: the process's LC_TIME from
// its environment). False when the system has no such locale.
bool InternationalSettingsOfLocale(const std::string& locale, InternationalSettings* settings);

// The settings of a locale's formats (nl_langinfo's D_FMT, T_FMT, T_FMT_AMPM, AM_STR and PM_STR).
InternationalSettings InternationalSettingsOfFormats(const std::string& date, const std::string& time,
                                                     const std::string& ampm, const std::string& am,
                                                     const std::string& pm);

// Writes the six values under the current user's "Control Panel\International".
DWORD WriteInternationalSettings(registry::Store& store, const InternationalSettings& settings);

}  // namespace zhk::node
