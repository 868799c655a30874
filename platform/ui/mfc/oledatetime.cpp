// COleDateTime.
#include <ctime>
#include <string>

#include "base/strings.h"
#include "ui/mfc/afxdisp.h"

// Keeps a moment as an OLE DATE with a status beside it, and turns it into calendar fields on
// demand. The constructors and SetDateTime set the status by whether the conversion succeeded;
// Fields then guards the readers, so an invalid date gives -1 from the number getters and an empty
// string from Format. Both Format overloads expand their pattern through FormatFields, which reads
// UTF-16 and builds 8-bit text.
COleDateTime::COleDateTime(DATE date) : m_dt(date) {
  SYSTEMTIME st;
  m_status = VariantTimeToSystemTime(date, &st) ? valid : invalid;
}

COleDateTime::COleDateTime(int year, int month, int day, int hour, int minute, int second) {
  SetDateTime(year, month, day, hour, minute, second);
}

COleDateTime::COleDateTime(const SYSTEMTIME& st) {
  m_status = SystemTimeToVariantTime(&st, &m_dt) ? valid : invalid;
}

COleDateTime COleDateTime::GetCurrentTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  return COleDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

int COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  // Each value must fit a WORD before the casts below; otherwise month 65537 would wrap to 1 and
  // pass as January.
  bool in_range = year >= 0 && year <= 0xFFFF && month >= 0 && month <= 0xFFFF && day >= 0 && day <= 0xFFFF &&
                  hour >= 0 && minute >= 0 && second >= 0 && hour <= 0xFFFF && minute <= 0xFFFF && second <= 0xFFFF;
  if (in_range) st = SYSTEMTIME{WORD(year), WORD(month), 0, WORD(day), WORD(hour), WORD(minute), WORD(second), 0};
  m_status = in_range && SystemTimeToVariantTime(&st, &m_dt) ? valid : invalid;
  return m_status == valid ? 0 : 1;
}

// The status is tested first, and an invalid date leaves st unfilled, so callers must check the
// result before reading it.
bool COleDateTime::Fields(SYSTEMTIME* st) const { return m_status == valid && VariantTimeToSystemTime(m_dt, st); }

bool COleDateTime::GetAsSystemTime(SYSTEMTIME& st) const { return Fields(&st); }

// Each getter converts m_dt afresh, and expr reads the local st. GetDayOfWeek adds 1 because
// SYSTEMTIME counts Sunday as 0, giving 1 for Sunday to 7 for Saturday.
#define ZHK_FIELD(name, expr)        \
  int COleDateTime::name() const {   \
    SYSTEMTIME st;                   \
    return Fields(&st) ? (expr) : -1; \
  }
ZHK_FIELD(GetYear, st.wYear)
ZHK_FIELD(GetMonth, st.wMonth)
ZHK_FIELD(GetDay, st.wDay)
ZHK_FIELD(GetHour, st.wHour)
ZHK_FIELD(GetMinute, st.wMinute)
ZHK_FIELD(GetSecond, st.wSecond)
ZHK_FIELD(GetDayOfWeek, st.wDayOfWeek + 1)
#undef ZHK_FIELD

int COleDateTime::GetDayOfYear() const {
  SYSTEMTIME st;
  if (!Fields(&st)) return -1;
  // Both dates are taken at midnight, so their difference is a whole number of days: 1 February is
  // 31 after 1 January, and the added 1 makes it day 32.
  COleDateTime first(st.wYear, 1, 1, 0, 0, 0);
  return int(COleDateTime(st.wYear, st.wMonth, st.wDay, 0, 0, 0).m_dt - first.m_dt) + 1;
}

namespace {

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

std::string Number(int value, int digits, bool no_zeros) {
  std::string s = std::to_string(value);
  // Pads but does not cut: 7 with two digits gives "07", or "7" when no_zeros is set.
  if (!no_zeros && int(s.size()) < digits) s.insert(0, std::size_t(digits) - s.size(), '0');
  return s;
}

std::string FormatFields(const SYSTEMTIME& st, std::u16string_view format, int day_of_year) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out += zhk::ToAnsi(std::u16string(1, c));
      continue;
    }
    bool no_zeros = false;
    c = format[++i];
    // '#' drops the leading zeros of the next field, so "%#d" prints 7 for the 7th. As the last
    // character it falls to the default case and is written as "%#".
    if (c == u'#' && i + 1 < format.size()) {
      no_zeros = true;
      c = format[++i];
    }
    // Hours 0 and 12 both show as 12, and 13 as 1.
    int hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    switch (c) {
      case u'a': out += std::string(kDays[st.wDayOfWeek]).substr(0, 3); break;
      case u'A': out += kDays[st.wDayOfWeek]; break;
      case u'b': out += std::string(kMonths[st.wMonth - 1]).substr(0, 3); break;
      case u'B': out += kMonths[st.wMonth - 1]; break;
      case u'd': out += Number(st.wDay, 2, no_zeros); break;
      case u'm': out += Number(st.wMonth, 2, no_zeros); break;
      case u'y': out += Number(st.wYear % 100, 2, no_zeros); break;
      case u'Y': out += Number(st.wYear, 4, no_zeros); break;
      case u'H': out += Number(st.wHour, 2, no_zeros); break;
      case u'I': out += Number(hour12, 2, no_zeros); break;
      case u'M': out += Number(st.wMinute, 2, no_zeros); break;
      case u'S': out += Number(st.wSecond, 2, no_zeros); break;
      case u'p': out += st.wHour < 12 ? "AM" : "PM"; break;
      case u'j': out += Number(day_of_year, 3, no_zeros); break;
      case u'w': out += std::to_string(st.wDayOfWeek); break;
      case u'%': out += '%'; break;
      default:
        out += '%';
        out += zhk::ToAnsi(std::u16string(1, c));
        break;
    }
  }
  return out;
}

}  // namespace

CStringW COleDateTime::Format(const char16_t* format) const {
  SYSTEMTIME st;
  if (format == nullptr || !Fields(&st)) return CStringW();
  return CStringW(zhk::FromAnsi(FormatFields(st, format, GetDayOfYear())));
}

CStringA COleDateTime::Format(const char* format) const {
  SYSTEMTIME st;
  if (format == nullptr || !Fields(&st)) return CStringA();
  return CStringA(FormatFields(st, zhk::FromAnsi(format), GetDayOfYear()));
}
