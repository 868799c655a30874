/*
 * Holds the rules for a schedule's contents and turns a schedule into bytes and back. One table of
 * properties drives reading, writing and checking a process by property number, and also the order
 * of those properties in the byte form. PutProperty checks each value before storing it, and
 * decoding goes through it too; CheckSchedule then judges the schedule as a whole, with names,
 * ids, lists, dates and parents. DependencyOrder gives an order in which parents come before their
 * children, and CheckSchedule uses it to find cycles. Decoding does not call CheckSchedule, so a
 * decoded schedule has had only its property values checked.
 */
#include "jobsched/model.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/strings.h"

namespace zhk::jobsched {
namespace {

using P = Process;

// These makers fill one place of PropertyInfo each: text, number, flag or week. GetProperty and
// PutProperty go by which place is set, a week being set when it is not negative. I4 and I2 both
// point at an int32_t member; the type alone makes CheckValue hold the latter to 16 bits.
PropertyInfo Text(int32_t id, const char* name, std::string P::*m) { return {id, name, PropType::kString, m}; }
PropertyInfo I4(int32_t id, const char* name, int32_t P::*m) { return {id, name, PropType::kI4, nullptr, m}; }
PropertyInfo I2(int32_t id, const char* name, int32_t P::*m) { return {id, name, PropType::kI2, nullptr, m}; }
PropertyInfo Flag(int32_t id, const char* name, bool P::*m) { return {id, name, PropType::kBool, nullptr, nullptr, m}; }
PropertyInfo Week(int32_t id, const char* name, int week) {
  return {id, name, PropType::kI4, nullptr, nullptr, nullptr, week};
}

// An empty string is not digits, so callers that allow an empty value test for it first.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// For text that has passed Digits and is at most four characters long, so it cannot overflow; text
// that does not parse would give 0.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The rules for one property's value, shared by PutProperty and CheckSchedule. On failure it puts
// the property's name and the reason in why, which must not be null; on success why is left alone.
bool CheckValue(const PropertyInfo& info, const PropValue& v, std::string* why) {
  if (v.type != info.type) {
    *why = std::string(info.name) + ": wrong type";
    return false;
  }
  auto bad = [&](const char* what) {
    *why = std::string(info.name) + ": " + what;
    return false;
  };
  switch (info.type) {
    case PropType::kBool:
      return true;
    case PropType::kI2:
      if (v.number < -32768 || v.number > 32767) return bad("not a 16-bit value");
      return true;
    case PropType::kI4:
      // A week's days are seven bits, so 0x7F (127) is the highest mask taken and 128 is refused.
      if (info.week >= 0 && (v.number < 0 || v.number > 0x7F)) return bad("not a week mask (bits 0 to 6)");
      if (info.dispid == 4 && v.number != 0) return bad("only process type 0 (a program with parameters) is served");
      return true;
    case PropType::kString:
      break;
  }
  const std::string& t = v.text;
  bool ok = true;
  // Characters as the control counts them, in UTF-16 units, not the bytes they take here.
  const size_t units = FromUtf8(t, &ok).size();
  if (!ok) return bad("not valid UTF-8");
  if (units > kMaxText) return bad("longer than 255 characters");
  // Going byte by byte is enough: in UTF-8 every byte of a multi-byte character is 0x80 or more.
  // The cast matters where char is signed, as such bytes would be negative and count as below
  // 0x20.
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20) return bad("holds a control character");
  }
  int secs = 0;
  Date d;
  ErrorCondition c;
  // Properties whose text has a form of its own. Empty text means not set and passes; any property
  // not listed here may hold any text that got this far.
  switch (info.dispid) {
    case 8: case 9: case 11:
      if (!t.empty() && !ParseTime(t, &secs)) return bad("not a time hhmmss");
      break;
    case 32:
      if (!t.empty() && !ParseDate(t, &d)) return bad("not a date mmddyy or mmddyyyy");
      break;
    case 35:
      if (!t.empty() && !ParseErrorCondition(t, &c)) return bad("not a condition such as \"> 0\"");
      break;
    case 39:
      if (!t.empty() && t != "-1" && t != "0") return bad("neither \"-1\" nor \"0\"");
      break;
    case 40:
      // No test for empty text here, since ParseRestart itself takes it as an interval of 0.
      if (!ParseRestart(t, &secs)) return bad("not an interval \"hh mm ss\" or \"hhmmss\"");
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

// Built at the first call and kept for the life of the program, so pointers to its rows stay
// valid. EncodeProcess and DecodeProcess walk the rows in this order without writing their
// numbers: adding, removing or moving a row changes the byte form, and bytes written before no
// longer decode correctly.
const std::vector<PropertyInfo>& Properties() {
  static const std::vector<PropertyInfo> table = {
      Text(1, "ProcessDescription", &P::description),
      Text(3, "ProcessParameters", &P::parameters),
      I4(4, "ProcessType", &P::process_type),
      Flag(5, "MailNotifySuccess", &P::mail_notify_success),
      Flag(6, "MailNotifyError", &P::mail_notify_error),
      Text(8, "ProcessStartTime", &P::start_time),
      Text(9, "ProcessEndTime", &P::end_time),
      Text(11, "MustStartByTime", &P::must_start_by),
      Flag(12, "RunTodayOnly", &P::run_today_only),
      Text(16, "MailNameSuccess", &P::mail_name_success),
      Text(17, "MailNameError", &P::mail_name_error),
      Flag(18, "MailTypeError", &P::mail_type_error),
      Flag(19, "MailTypeSuccess", &P::mail_type_success),
      Week(25, "Week1Days", 0),
      Week(26, "Week2Days", 1),
      Week(27, "Week3Days", 2),
      Week(28, "Week4Days", 3),
      Week(29, "Week5Days", 4),
      I4(30, "MailMsgTypeSuccess", &P::mail_msg_type_success),
      I4(31, "MailMsgTypeError", &P::mail_msg_type_error),
      Text(32, "ProcessEffectiveDate", &P::effective_date),
      Flag(34, "RedirectOutputToMonitor", &P::redirect_output_to_monitor),
      Text(35, "ErrorRetCodeStr", &P::error_ret_code),
      Flag(36, "UseErrorReturnCode", &P::use_error_return_code),
      Flag(37, "OverrideLoad", &P::override_load),
      Text(38, "ProgramName", &P::program_name),
      Text(39, "TerminatedAtEndTime", &P::terminated_at_end_time),
      Text(40, "RestartEvery", &P::restart_every),
      Flag(41, "RelativeToStartEnd", &P::relative_to_start_end),
      I2(42, "ChangeInterval", &P::change_interval),
      I2(43, "Priority", &P::priority),
      I2(44, "PriorityLevel", &P::priority_level),
      Text(45, "WorkingDirectory", &P::working_directory),
      I2(72, "StopWhenReturnCodeType", &P::stop_when_return_code_type),
      Flag(73, "StopWhenReturnCode", &P::stop_when_return_code),
      Flag(79, "UsePagerOnSuccess", &P::use_pager_success),
      Flag(80, "UsePagerOnError", &P::use_pager_error),
      Flag(81, "UseOutsideLineOnSuccess", &P::outside_line_success),
      Flag(82, "UseOutsideLineOnError", &P::outside_line_error),
      Text(83, "PagerNumberOnSuccess", &P::pager_number_success),
      Text(84, "PagerNumberOnError", &P::pager_number_error),
      Text(85, "PagerMsgOnSuccess", &P::pager_msg_success),
      Text(86, "PagerMsgOnError", &P::pager_msg_error),
      Flag(117, "UseMustStartBy", &P::use_must_start_by),
  };
  return table;
}

// Null for a number that is not in the table, which callers must test before using the row.
const PropertyInfo* FindProperty(int32_t dispid) {
  for (const PropertyInfo& p : Properties()) {
    if (p.dispid == dispid) return &p;
  }
  return nullptr;
}

// Flags come out as 1 or 0 and numbers as they are stored. Nothing is checked here; CheckSchedule
// passes the result to CheckValue to test a process whose members were set directly.
PropValue GetProperty(const Process& p, const PropertyInfo& info) {
  PropValue v;
  v.type = info.type;
  if (info.text) v.text = p.*info.text;
  if (info.number) v.number = p.*info.number;
  if (info.flag) v.number = (p.*info.flag) ? 1 : 0;
  if (info.week >= 0) v.number = p.week_days[size_t(info.week)];
  return v;
}

// The check comes first, so a refused value leaves the process as it was. A flag takes any number,
// and all but 0 store true.
bool PutProperty(Process* p, const PropertyInfo& info, const PropValue& v, std::string* why) {
  if (!CheckValue(info, v, why)) return false;
  if (info.text) p->*info.text = v.text;
  if (info.number) p->*info.number = v.number;
  if (info.flag) p->*info.flag = v.number != 0;
  if (info.week >= 0) p->week_days[size_t(info.week)] = v.number;
  return true;
}

// The kind's number is the index, so the names must stay in the order of ItemKind's values.
const char* ItemKindName(ItemKind kind) {
  static constexpr const char* kNames[] = {"group", "class", "calendar", "event", "machine"};
  return kNames[int(kind)];
}

// Every kind other than kGroup is looked up among the class memberships, so the question makes
// sense only for groups and classes. Names are compared exactly, case included, and an unknown
// item gives an empty list.
std::vector<std::string> Inventory::MachinesOf(ItemKind kind, const std::string& item) const {
  std::vector<std::string> out;
  for (const Membership& m : kind == ItemKind::kGroup ? group_members : class_members) {
    if (m.item == item) out.push_back(m.machine);
  }
  return out;
}

bool ValidDate(const Date& d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into kDays.
  if (d.year < 1970 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
  // So 2000 is a leap year (divisible by 400) and 2100 is not: February 29, 2100 is refused.
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
}

// Takes mmddyy or mmddyyyy. The date is written only when the text names a real day, so a failed
// call leaves it unchanged.
bool ParseDate(std::string_view t, Date* date) {
  if ((t.size() != 6 && t.size() != 8) || !Digits(t)) return false;
  Date d{Num(t.substr(4)), Num(t.substr(0, 2)), Num(t.substr(2, 2))};
  // Two-digit years from 70 up belong to the 1900s and the rest to the 2000s: "031599" is March
  // 15, 1999 and "031524" is March 15, 2024. This also keeps them at 1970 or later, as ValidDate
  // demands.
  if (t.size() == 6) d.year += d.year >= 70 ? 1900 : 2000;
  if (!ValidDate(d)) return false;
  *date = d;
  return true;
}

// A time of day in seconds since midnight: "083015" gives 8 * 3600 + 30 * 60 + 15 = 30615.
// "240000" is refused; the last one taken is "235959".
bool ParseTime(std::string_view t, int* seconds) {
  if (t.size() != 6 || !Digits(t)) return false;
  int h = Num(t.substr(0, 2)), m = Num(t.substr(2, 2)), s = Num(t.substr(4, 2));
  if (h > 23 || m > 59 || s > 59) return false;
  *seconds = h * 3600 + m * 60 + s;
  return true;
}

bool ParseRestart(std::string_view t, int* seconds) {
  if (t.empty()) {
    *seconds = 0;
    return true;
  }
  std::string digits;
  // The spaced form is reduced to six digits, so both forms share the checks below: "00 15 00"
  // becomes "001500", which is 900 seconds.
  if (t.size() == 8 && t[2] == ' ' && t[5] == ' ') {
    digits = std::string(t.substr(0, 2)) + std::string(t.substr(3, 2)) + std::string(t.substr(6, 2));
  } else {
    digits = std::string(t);
  }
  if (digits.size() != 6 || !Digits(digits)) return false;
  int h = Num(std::string_view(digits).substr(0, 2)), m = Num(std::string_view(digits).substr(2, 2)),
      s = Num(std::string_view(digits).substr(4, 2));
  // Hours have no limit of 23 here, as this is an interval and not a time of day; "995959" gives
  // 359999 seconds.
  if (m > 59 || s > 59) return false;
  *seconds = h * 3600 + m * 60 + s;
  return true;
}

// The comparison is unsigned: an exit code of -1 arrives as 4294967295, so it meets "> 0" and does
// not meet "< 0".
bool ErrorCondition::Holds(uint32_t code) const {
  switch (op) {
    case kGreater: return code > value;
    case kLess: return code < value;
    case kEqual: return code == value;
    case kNotEqual: return code != value;
  }
  return false;
}

// Takes a number alone, which keeps the operator a new ErrorCondition starts with, or one after an
// operator and a single space. ">0" without the space matches no prefix and then fails as a
// number.
bool ParseErrorCondition(std::string_view t, ErrorCondition* c) {
  ErrorCondition r;
  std::string_view n = t;
  struct Prefix {
    const char* text;
    ErrorCondition::Op op;
  };
  static constexpr Prefix kPrefixes[] = {{"!= ", ErrorCondition::kNotEqual},
                                         {"> ", ErrorCondition::kGreater},
                                         {"< ", ErrorCondition::kLess},
                                         {"= ", ErrorCondition::kEqual}};
  for (const Prefix& p : kPrefixes) {
    if (t.starts_with(p.text)) {
      r.op = p.op;
      n = t.substr(std::string_view(p.text).size());
      break;
    }
  }
  // Ten digits are enough for 4294967295, the highest value, and cannot overflow the 64-bit v; a
  // number such as 9999999999 is then caught by the range test.
  if (!Digits(n) || n.size() > 10) return false;
  uint64_t v = 0;
  std::from_chars(n.data(), n.data() + n.size(), v);
  if (v > 0xFFFFFFFFull) return false;
  r.value = uint32_t(v);
  *c = r;
  return true;
}

// A name must not be empty, and its length is limited in UTF-16 units, so a character outside the
// basic plane counts as two.
bool ValidName(std::string_view name) {
  bool ok = true;
  const size_t units = FromUtf8(name, &ok).size();  // as the control and the wire count it
  if (!ok || units == 0 || units > kMaxName) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '=') return false;
  }
  return true;
}

// The size is in bytes, which equals characters for every name that passes, since only ASCII
// letters, digits, '-' and '_' do.
bool ValidMachineName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Stops at the first fault and describes it in why, which must not be null. The steps build on
// each other: ids are proved positive and distinct before parents are looked up among them, and
// the cycle test comes last.
bool CheckSchedule(const Schedule& s, std::string* why) {
  auto fail = [&](std::string w) {
    *why = std::move(w);
    return false;
  };
  if (!ValidName(s.name)) return fail("bad schedule name");
  Date d;
  if (!s.effective_date.empty() && !ParseDate(s.effective_date, &d)) return fail("ScheduleEffectiveDate: not a date");
  if (s.processes.size() > kMaxProcesses) return fail("too many processes");
  std::set<int32_t> ids;
  for (const Process& p : s.processes) {
    if (p.id <= 0 || !ids.insert(p.id).second) return fail("bad or repeated process id " + std::to_string(p.id));
  }
  // A second pass, because ids must be complete before parents are checked: a process may name a
  // parent that stands after it in the list.
  for (const Process& p : s.processes) {
    std::string where = "process " + std::to_string(p.id) + ": ";
    for (const PropertyInfo& info : Properties()) {
      std::string w;
      if (!CheckValue(info, GetProperty(p, info), &w)) return fail(where + w);
    }
    if (p.machine_choice < MachineChoice::kAny || p.machine_choice > MachineChoice::kMachines) {
      return fail(where + "bad machine choice");
    }
    if (p.groups.size() > kMaxListEntries || p.classes.size() > kMaxListEntries ||
        p.machines.size() > kMaxListEntries || p.parents.size() > kMaxListEntries ||
        p.run_on_dates.size() > kMaxListEntries || p.calendars.size() > kMaxListEntries) {
      return fail(where + "a list is too long");
    }
    for (const auto* list : {&p.groups, &p.classes, &p.machines}) {
      for (const std::string& n : *list) {
        if (!ValidName(n)) return fail(where + "bad name in a selected list");
      }
    }
    for (const CalendarRef& c : p.calendars) {
      if (!ValidName(c.name)) return fail(where + "bad calendar name");
    }
    for (const RunOnDates& r : p.run_on_dates) {
      if (!ValidDate(r.start) || !ValidDate(r.end) || r.end < r.start) return fail(where + "bad run-on dates");
    }
    std::set<int32_t> parents;
    for (const Dependency& dep : p.parents) {
      if (dep.dep_type != 0) return fail(where + "only dependency type 0 is served");
      if (dep.parent == p.id || !ids.count(dep.parent)) return fail(where + "parent is not a process of the schedule");
      if (!parents.insert(dep.parent).second) return fail(where + "repeated parent");
    }
    // Year 0 stands for no save date and passes; any other year must make a real day.
    if (p.saved_on.year != 0 && !ValidDate(p.saved_on)) return fail(where + "bad save date");
  }
  // Processes on a cycle, and those that depend on them, never become ready and are left out of
  // the order, so a shorter result means a cycle. Distinct ids, checked above, are needed for the
  // sizes to be comparable.
  if (DependencyOrder(s).size() != s.processes.size()) return fail("the dependencies form a cycle");
  return true;
}

// The pointers lead into s.processes and hold only while the schedule lives and that vector is not
// changed. A parent that is not in the schedule counts as done, so it does not block its children.
std::vector<const Process*> DependencyOrder(const Schedule& s) {
  // Kahn's order, stable in the schedule's process order.
  std::map<int32_t, const Process*> by_id;
  for (const Process& p : s.processes) by_id[p.id] = &p;
  std::set<int32_t> done;
  std::vector<const Process*> out;
  // Each round adds what has become ready and the loop ends when a round adds nothing. With
  // processes 3 (parent 2), 2 (parent 1) and 1 in that order, the rounds add 1, then 2, then 3.
  for (bool moved = true; moved && out.size() < s.processes.size();) {
    moved = false;
    for (const Process& p : s.processes) {
      if (done.count(p.id)) continue;
      bool ready = std::all_of(p.parents.begin(), p.parents.end(), [&](const Dependency& d) {
        return done.count(d.parent) || !by_id.count(d.parent);
      });
      if (ready) {
        done.insert(p.id);
        out.push_back(&p);
        moved = true;
      }
    }
  }
  return out;
}

// ---- byte form ----
//
// schedule: string name, string owner, u8 grants (bit 0 launch, 1 view, 2 edit, 3 control), string
//   effective date, u64 version, u32 process count, processes
// process:  i32 id, then every property of Properties() in order (strings as strings, numbers and
//   flags as i32), i32 machine choice, three string lists, u32 parent count and parents {i32 parent,
//   i16 type, i16 exit code, u8 met by machine}, u32 count and run-on ranges {u8 every year, u8 every
//   month, u16 y, u8 m, u8 d of start and end}, u32 count and calendars {string, u8 run on}, the save
//   date {u16 y, u8 m, u8 d}

namespace {

void PutText(zhk::rpc::Encoder& e, const std::string& s) { e.PutString(FromUtf8(s)); }
// The cap goes to GetString, which reads UTF-16, while the result is UTF-8 and can take more
// bytes. The string is overwritten even when the text turns out not to be valid.
bool GetText(zhk::rpc::Decoder& d, const char* field, uint32_t cap, std::string* s) {
  std::u16string w;
  if (!d.GetString(field, cap, &w)) return false;
  bool ok = true;
  *s = ToUtf8(w, &ok);
  return ok || d.Fail(field, "not valid text");
}
void PutDate(zhk::rpc::Encoder& e, const Date& x) {
  e.PutU16(uint16_t(x.year));
  e.PutU8(uint8_t(x.month));
  e.PutU8(uint8_t(x.day));
}
// Reads the numbers without judging them, so that the empty save date with year 0 comes back too;
// CheckSchedule tests the dates.
bool GetDate(zhk::rpc::Decoder& d, Date* x) {
  uint16_t y;
  uint8_t m, dd;
  if (!d.GetU16("date", &y) || !d.GetU8("date", &m) || !d.GetU8("date", &dd)) return false;
  *x = Date{y, m, dd};
  return true;
}
void PutList(zhk::rpc::Encoder& e, const std::vector<std::string>& l) {
  e.PutU32(uint32_t(l.size()));
  for (const std::string& s : l) PutText(e, s);
}
bool GetList(zhk::rpc::Decoder& d, const char* field, std::vector<std::string>* l) {
  uint32_t n;
  if (!d.GetCount(field, kMaxListEntries, 4, &n)) return false;
  l->resize(n);
  for (auto& s : *l) {
    if (!GetText(d, field, kMaxName, &s)) return false;
  }
  return true;
}
// Signed numbers travel as their 32-bit pattern: -1 is written as 0xFFFFFFFF and comes back as -1.
bool GetI32(zhk::rpc::Decoder& d, const char* field, int32_t* v) {
  uint32_t u;
  if (!d.GetU32(field, &u)) return false;
  *v = int32_t(u);
  return true;
}

// Must write the same fields in the same order and widths as DecodeProcess reads them, as the
// bytes carry no field names. It checks nothing, so a schedule should pass CheckSchedule before it
// is encoded.
void EncodeProcess(const Process& p, zhk::rpc::Encoder& e) {
  e.PutU32(uint32_t(p.id));
  for (const PropertyInfo& info : Properties()) {
    PropValue v = GetProperty(p, info);
    if (info.type == PropType::kString) {
      PutText(e, v.text);
    } else {
      e.PutU32(uint32_t(v.number));
    }
  }
  e.PutU32(uint32_t(p.machine_choice));
  PutList(e, p.groups);
  PutList(e, p.classes);
  PutList(e, p.machines);
  e.PutU32(uint32_t(p.parents.size()));
  for (const Dependency& dep : p.parents) {
    e.PutU32(uint32_t(dep.parent));
    e.PutU16(uint16_t(dep.dep_type));
    e.PutU16(uint16_t(dep.exit_code));
    e.PutU8(dep.met_by_machine);
  }
  e.PutU32(uint32_t(p.run_on_dates.size()));
  for (const RunOnDates& r : p.run_on_dates) {
    e.PutU8(r.every_year);
    e.PutU8(r.every_month);
    PutDate(e, r.start);
    PutDate(e, r.end);
  }
  e.PutU32(uint32_t(p.calendars.size()));
  for (const CalendarRef& c : p.calendars) {
    PutText(e, c.name);
    e.PutU8(c.run_on);
  }
  PutDate(e, p.saved_on);
}

bool DecodeProcess(zhk::rpc::Decoder& d, Process* p) {
  if (!GetI32(d, "process id", &p->id)) return false;
  for (const PropertyInfo& info : Properties()) {
    PropValue v;
    v.type = info.type;
    if (info.type == PropType::kString) {
      if (!GetText(d, info.name, kMaxText, &v.text)) return false;
    } else if (!GetI32(d, info.name, &v.number)) {
      return false;
    }
    std::string why;
    // Bytes are held to the same rules as a value put by property number; the error names the
    // property, while the reason in why is dropped.
    if (!PutProperty(p, info, v, &why)) return d.Fail(info.name, "bad value");
  }
  int32_t choice;
  if (!GetI32(d, "machine choice", &choice)) return false;
  // The number is taken as it comes; CheckSchedule refuses one outside the known choices.
  p->machine_choice = MachineChoice(choice);
  if (!GetList(d, "groups", &p->groups) || !GetList(d, "classes", &p->classes) ||
      !GetList(d, "machines", &p->machines)) {
    return false;
  }
  uint32_t n;
  // One parent takes 9 bytes: 4 for the id, 2 for the type, 2 for the exit code and 1 for the
  // flag. This number has to follow any change of those fields.
  if (!d.GetCount("parents", kMaxListEntries, 9, &n)) return false;
  p->parents.resize(n);
  for (Dependency& dep : p->parents) {
    uint16_t t, c;
    uint8_t m;
    if (!GetI32(d, "parent", &dep.parent) || !d.GetU16("dep type", &t) || !d.GetU16("exit code", &c) ||
        !d.GetU8("met by machine", &m)) {
      return false;
    }
    dep.dep_type = int16_t(t);
    dep.exit_code = int16_t(c);
    dep.met_by_machine = m != 0;
  }
  // Here 10 bytes: two flags and two dates of 4 bytes each.
  if (!d.GetCount("run-on dates", kMaxListEntries, 10, &n)) return false;
  p->run_on_dates.resize(n);
  for (RunOnDates& r : p->run_on_dates) {
    uint8_t y, m;
    if (!d.GetU8("every year", &y) || !d.GetU8("every month", &m) || !GetDate(d, &r.start) || !GetDate(d, &r.end)) {
      return false;
    }
    r.every_year = y != 0;
    r.every_month = m != 0;
  }
  if (!d.GetCount("calendars", kMaxListEntries, 5, &n)) return false;
  p->calendars.resize(n);
  for (CalendarRef& c : p->calendars) {
    uint8_t r;
    if (!GetText(d, "calendar", kMaxName, &c.name) || !d.GetU8("run on", &r)) return false;
    c.run_on = r != 0;
  }
  return GetDate(d, &p->saved_on);
}

}  // namespace

void EncodeSchedule(const Schedule& s, zhk::rpc::Encoder& e) {
  PutText(e, s.name);
  PutText(e, s.owner);
  // The grants are packed in one byte: launch and edit together give 1 + 4 = 5.
  e.PutU8(uint8_t((s.grant_launch ? 1 : 0) | (s.grant_view ? 2 : 0) | (s.grant_edit ? 4 : 0) |
                  (s.grant_control ? 8 : 0)));
  PutText(e, s.effective_date);
  e.PutU64(s.version);
  e.PutU32(uint32_t(s.processes.size()));
  for (const Process& p : s.processes) EncodeProcess(p, e);
}

// Fills the schedule as it reads, so after a failure it is partly changed; the overload that takes
// a buffer shields its caller from that.
bool DecodeSchedule(zhk::rpc::Decoder& d, Schedule* s) {
  uint8_t grants;
  uint32_t n;
  if (!GetText(d, "name", kMaxName, &s->name) || !GetText(d, "owner", kMaxName, &s->owner) ||
      !d.GetU8("grants", &grants) || !GetText(d, "effective date", kMaxText, &s->effective_date) ||
      !d.GetU64("version", &s->version) || !d.GetCount("processes", kMaxProcesses, 8, &n)) {
    return false;
  }
  // A bit above the four known ones is refused instead of dropped, so a grant this code does not
  // know cannot be lost unnoticed.
  if (grants & ~0x0F) return d.Fail("grants", "unknown bits");
  s->grant_launch = grants & 1;
  s->grant_view = grants & 2;
  s->grant_edit = grants & 4;
  s->grant_control = grants & 8;
  s->processes.resize(n);
  for (Process& p : s->processes) {
    if (!DecodeProcess(d, &p)) return false;
  }
  return true;
}

std::vector<uint8_t> EncodeSchedule(const Schedule& s) {
  std::vector<uint8_t> out;
  zhk::rpc::Encoder e(&out);
  EncodeSchedule(s, e);
  return out;
}

// Decodes into a schedule of its own and moves it out only when both the fields and Finish
// succeed, so the caller's schedule stays untouched on failure. The reason is written only then.
bool DecodeSchedule(const uint8_t* data, size_t size, Schedule* s, std::string* why) {
  zhk::rpc::Decoder d(data, size);
  Schedule r;
  if (!DecodeSchedule(d, &r) || !d.Finish()) {
    *why = d.error();
    return false;
  }
  *s = std::move(r);
  return true;
}

}  // namespace zhk::jobsched
