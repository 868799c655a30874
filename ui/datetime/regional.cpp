// Regional texts, field order and layout of the date and time controls.
#include "datetime/regional.h"

#include <algorithm>

#include "win32/registry.h"

namespace zhk::datetime {

namespace {

// Reads the user's regional strings from the registry into one process-wide record, and turns
// picture strings and panel sizes into field positions. LoadLocaleSettings replaces the record
// behind Texts() as a whole, and Regional() returns a reference to that same record, so a later
// load also changes what an earlier caller sees. The order functions give the fields their
// indices, and the layout functions place the rectangles by them.
RegionalTexts& Texts() {
  static RegionalTexts texts{"", "", "AM", "PM", "", ""};
  return texts;
}

constexpr const char* kInternationalKey = "Control Panel\\International";  // string 102
constexpr const char* kDefaultTimeFormat = "hh:mm:ss tt";                   // string 109

// The value as text in a 128-byte buffer of its own; false when it cannot be read.
bool ReadText(HKEY key, const char* name, std::string* out) {
  char buffer[128] = {};
  // One byte is held back so that the terminator written below fits even when the stored text
  // carries none; a value longer than 127 bytes fails the query.
  DWORD size = sizeof buffer - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  buffer[std::min<DWORD>(size, sizeof buffer - 1)] = '\0';
  *out = buffer;
  return true;
}

}  // namespace

void LoadLocaleSettings() {
  RegionalTexts t{"", "", "AM", "PM", "", ""};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kInternationalKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ReadText(key, "sDate", &t.date_sep);       // string 103
    ReadText(key, "sTime", &t.time_sep);       // string 104
    if (!ReadText(key, "s1159", &t.am)) t.am = "AM";  // string 105
    if (!ReadText(key, "s2359", &t.pm)) t.pm = "PM";  // string 106
    ReadText(key, "sShortDate", &t.short_date);  // string 107
    if (!ReadText(key, "sTimeFormat", &t.time_format)) t.time_format = kDefaultTimeFormat;  // string 108
    RegCloseKey(key);
  }
  // This runs after a failed open too, so no text of an earlier load survives.
  Texts() = t;
}

const RegionalTexts& Regional() { return Texts(); }

DateOrder DateFieldOrder(std::string_view picture) {
  DateOrder o;
  int next = 0;
  // The first letter of a kind takes the index and repeats are passed over: "yyyy-MM-dd" gives
  // year 0, month 1, day 2.
  for (char c : picture) {
    if ((c == 'M' || c == 'm') && o.month < 0) o.month = next++;
    if ((c == 'D' || c == 'd') && o.day < 0) o.day = next++;
    if ((c == 'Y' || c == 'y') && o.year < 0) o.year = next++;
  }
  if (o.month < 0) o.month = next++;
  if (o.day < 0) o.day = next++;
  if (o.year < 0) o.year = next++;
  return o;
}

TimeOrder TimeFieldOrder(std::string_view picture) {
  TimeOrder o;
  int next = 0;
  for (char c : picture) {
    if ((c == 'H' || c == 'h') && o.hour < 0) {
      o.hour = next++;
      o.h24 = c == 'H';
    }
    if ((c == 'M' || c == 'm') && o.minute < 0) o.minute = next++;
  }
  if (o.hour < 0) o.hour = next++;
  if (o.minute < 0) o.minute = next++;
  return o;
}

DateLayout LayOutDate(int width, int height, const DateOrder& order) {
  // Eight digits and two separators share the width left of the spin button; width 117 gives e =
  // 10.
  const int e = (width - 17) / 10;
  DateLayout l{};
  int widths[3];
  // The three indices must be 0 to 2 and distinct, as DateFieldOrder returns them; the default -1
  // would write outside the array.
  widths[order.month] = 2 * e;
  widths[order.day] = 2 * e;
  widths[order.year] = 4 * e;
  int x = 2;
  for (int i = 0; i < 3; ++i) {
    l.field[i] = RECT{x, 2, x + widths[i], 2 + height - 4};
    x += widths[i];
    if (i < 2) {
      l.sep[i] = RECT{x, 2, x + e, 2 + height - 4};
      x += e;
    }
  }
  l.spin = RECT{width - 17, 0, width - 17 + 11, height};
  return l;
}

TimeLayout LayOutTime(int width, int height, const TimeOrder& order) {
  const int d = (width - 17) / 8;
  TimeLayout l{};
  RECT first{2, 2, 2 + 2 * d, 2 + height - 6};
  RECT second{3 * d + 2, 2, 3 * d + 2 + 2 * d, 2 + height - 6};
  bool minute_first = order.minute == 0 && order.hour != 0;
  l.hour = minute_first ? second : first;
  l.minute = minute_first ? first : second;
  l.sep = RECT{2 * d + 2, 2, 2 * d + 2 + d, 2 + height - 6};
  l.ampm = RECT{5 * d + 2, 2, 5 * d + 2 + 2 * d, 2 + height - 6};
  l.spin = RECT{width - 17, 0, width - 17 + 11, height};
  return l;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Checked before the month indexes the table.
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace zhk::datetime
