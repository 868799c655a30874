/*
 * Keeps item properties as text and converts them on the way in and out. Typed setters end in
 * SetString, and typed getters go through Lookup, which tries the bag's own map and then the
 * shared defaults. InitDefaultProperties fills those defaults and has to run before items are
 * read, or unset properties come back as false, 0 or empty. Storing an item writes only its own
 * persistent values, so a default in use is not saved with it.
 */
#include "wizards/job/properties.h"

#include <climits>
#include <ctime>

#include "base/clock.h"
#include "wizards/job/keys.h"

// Every other bag reads this one in Lookup, so a change here shows at once in all items that have
// no value of their own for the key.
CProperties g_defaultProperties;

std::map<CString, CString>& CProperties::MapOf(const char* key) {
  // An empty key has the terminator as its first character and so goes to the persistent map.
  return key[0] == '#' ? transient_ : persistent_;
}
const std::map<CString, CString>& CProperties::MapOf(const char* key) const {
  return key[0] == '#' ? transient_ : persistent_;
}

void CProperties::SetString(const char* key, const char* value) { MapOf(key)[CString(key)] = CString(value); }

bool CProperties::Lookup(const char* key, CString& value) const {
  const auto& own = MapOf(key);
  if (auto it = own.find(CString(key)); it != own.end()) {
    // An own value hides the default even when it is empty text.
    value = it->second;
    return true;
  }
  // The default bag has nothing further to fall back on; without this test it would search its own
  // map twice.
  if (this == &g_defaultProperties) return false;
  const auto& defaults = g_defaultProperties.MapOf(key);
  if (auto it = defaults.find(CString(key)); it != defaults.end()) {
    value = it->second;
    return true;
  }
  return false;
}

bool CProperties::GetBool(const char* key) const {
  CString value;
  if (!Lookup(key, value)) return false;
  // Empty text also counts as true, since only "0" is compared.
  return !(value == "0");
}

void CProperties::SetBool(const char* key, bool flag) { SetString(key, flag ? "1" : "0"); }

int32_t PropertyTextToInt(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The cap sits one above INT32_MAX so that "-2147483648" still reaches INT32_MIN. It also
    // keeps value small enough that the next multiplication by 10 cannot overflow 64 bits, however
    // many digits follow; "99999999999" ends as 2147483647.
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;  // saturates; clamped below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return int32_t(value);
}

int32_t CProperties::GetInt(const char* key) const {
  CString value;
  if (!Lookup(key, value)) return 0;
  return PropertyTextToInt(value);
}

void CProperties::SetInt(const char* key, int32_t number) {
  CString text;
  text.Format("%d", int(number));
  SetString(key, text);
}

void CProperties::GetList(const char* key, std::vector<CString>& list) const {
  // Cleared before the lookup, so a missing key gives an empty list and callers can reuse one
  // vector.
  list.clear();
  CString rest;
  if (!Lookup(key, rest)) return;
  // A comma at position 0 ends the splitting: "a,,b" gives "a" and then ",b" as the last element.
  for (int comma = rest.Find(','); comma > 0; comma = rest.Find(',')) {
    list.push_back(rest.Left(comma));
    rest = rest.Mid(comma + 1);
  }
  if (!rest.IsEmpty()) list.push_back(rest);
}

void CProperties::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteInt32(int32_t(persistent_.size()));
    for (const auto& [key, value] : persistent_) {
      ar.WriteString(key);
      ar.WriteString(value);
    }
    return;
  }
  // Each pair is at least its two length words.
  uint32_t count = ar.ReadCount("property count", 8);
  // Pairs collect in a separate bag because any read may throw; this bag's transient values are
  // not touched by a load.
  CProperties loaded;
  for (uint32_t i = 0; i < count; ++i) {
    CString key = ar.ReadString("property key");
    CString value = ar.ReadString("property value");
    // If the image repeats a key, the later value replaces the earlier one.
    loaded.SetString(key, value);
  }
  // A key beginning with "#" lands in the transient map as SetString puts it; it is not kept.
  persistent_ = std::move(loaded.persistent_);
}

void InitDefaultProperties() {
  using namespace jobkey;
  // SetString replaces values, so a second run would refresh the dates and reset the other
  // defaults listed here.
  CProperties& d = g_defaultProperties;
  // The local date of the process clock (100 ns units since 1601).
  time_t now = time_t(zhk::GetClock().SystemTime() / 10000000 - 11644473600LL);
  // Dividing by 10000000 gives seconds, and the subtraction moves the start from 1601 to 1970: a
  // clock value of 116444736000000000 becomes 0.
  tm local{};
  localtime_r(&now, &local);
  char date6[16], date8[16];
  // The two forms differ only in the year, "010170" against "01011970". The schedule writer cuts
  // WhenRunOnDateEdit at fixed positions and takes four year digits from position 4, so that
  // default needs the long form.
  strftime(date6, sizeof date6, "%m%d%y", &local);
  strftime(date8, sizeof date8, "%m%d%Y", &local);

  d.SetString(Name, "No Name");
  d.SetString(JobEffective, date6);
  d.SetBool(JobGrantView, true);
  d.SetBool(JobGrantEdit, false);
  d.SetBool(JobGrantLaunch, false);
  d.SetBool(JobGrantControl, false);
  // The schedule writer takes -1 to mean that the process has no scheduler id yet, and creates a
  // new one.
  d.SetInt(TarvinProcID, -1);
  d.SetInt(ProcPriority, 2);
  d.SetInt(ProcPrioLevel, 3);
  // With this true, a process without its own setting takes its machines from the job; the When
  // and Notify switches below work the same way.
  d.SetBool(MachineUseJobProps, true);
  // The writer sends the individual machine list only for choice 2, so by default that list is not
  // used.
  d.SetInt(MachineUseChoice, 0);
  d.SetBool(WhenUseJobProps, true);
  d.SetBool(WhenUseProcessingDay, true);
  d.SetString(WhenEffective, date8);
  d.SetString(WhenStartTime, "000000");
  d.SetString(WhenEndTime, "235959");
  d.SetBool(WhenMustStart, false);
  d.SetString(WhenMustStartTime, "000000");
  d.SetBool(WhenTermAtEndTime, false);
  d.SetString(WhenRestartEvery, "00 00 00");
  d.SetInt(WhenErrorEnum, -1);
  d.SetInt(WhenErrorVal, 0);
  d.SetInt(WhenStopOnReturnCode, 0);
  d.SetBool(WhenRelativeToStart, false);
  d.SetBool(WhenRunTodayOnly, false);
  d.SetBool(WhenRunOnDate, false);
  d.SetString(WhenRunOnDateEdit, date8);
  d.SetBool(WhenRunOnWeekDays, true);
  for (const char* week : {WhenWeek1Days, WhenWeek2Days, WhenWeek3Days, WhenWeek4Days, WhenWeek5Days}) {
    d.SetInt(week, 127);
  }
  d.SetInt(WhenOnCal, 0);
  d.SetBool(EventUseJobProps, false);
  d.SetBool(NotifyUseJobProps, true);
  for (const char* key : {NotifyMailS, NotifyMailF, NotifyMailUseSMTPS, NotifyMailUseSMTPF, NotifyPagerS, NotifyPagerF,
                          NotifyPagerOutsideLineS, NotifyPagerOutsideLineF, NotifyNTlogS, NotifyNTlogF, NotifySNMPS,
                          NotifySNMPF, NotifyEventS, NotifyEventF}) {
    d.SetBool(key, false);
  }
  d.SetBool(NotifyMailUseMSS, true);
  d.SetBool(NotifyMailUseMSF, true);
  d.SetInt(NotifyMailMsgTypeS, -1);
  d.SetInt(NotifyMailMsgTypeF, -1);
  for (const char* key : {NotifyNTlogCatS, NotifyNTlogCatF, NotifyNTlogIdS, NotifyNTlogIdF}) d.SetInt(key, 0);
  d.SetBool(Visible, true);
  d.SetInt(RTRunState, 0);
}
