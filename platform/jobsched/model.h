// The job scheduler's model: schedules, their processes and every property of a process, the value
// shapes the scheduler accepts, and the byte form in which a whole schedule crosses the scheduler's
// pipe.
//
// One table (Properties()) names each process property by its dispatch id, its name and its type; the
// control puts properties by that id, the store keeps one column per row, and the server checks every
// value of a saved schedule with CheckProperty. A schedule's own properties (the four grants and its
// effective date) are not in the table: they belong to Schedule.
//
// Value shapes:
//   dates      "mmddyy" (years 70-99 are 19xx, 00-69 20xx) or "mmddyyyy"; "" means none
//   times      "hhmmss" on the 24-hour clock; "" means none
//   restart    "hh mm ss" or "hhmmss"; all zero (or "") means no restart
//   terminate  "-1" (end the process at its end time) or "0" (or "")
//   error code "> n", "< n", "= n", "!= n", or "n" read as "= n", n unsigned decimal; "" means none
//   week masks bit 0 Monday to bit 6 Sunday; week 1 to 5 are days 1-7, 8-14, 15-21, 22-28, 29-31
// Texts are UTF-8 here and UTF-16 on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/coding.h"

namespace zhk::jobsched {

// Caps of what the scheduler keeps.
constexpr size_t kMaxName = 64;          // account, schedule, group, class, calendar, event, machine
constexpr size_t kMaxText = 255;         // any other string property
constexpr size_t kMaxProcesses = 64;     // processes of one schedule
constexpr size_t kMaxListEntries = 256;  // selected lists, parents, run-on dates, calendars of a process

enum class PropType : uint8_t { kString, kI4, kI2, kBool };

// A calendar date.
struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// One parent of a process: it starts only after that parent ended with the condition met.
struct Dependency {
  int32_t parent = 0;
  int16_t dep_type = 0;  // 0: the parent ended without failure (the only kind accepted)
  int16_t exit_code = 0;
  bool met_by_machine = false;
  friend bool operator==(const Dependency&, const Dependency&) = default;
};

// A range of run-on dates (SetRunProcessOnDates): every date from start to end, or every year (month
// and day compared) or every month (day compared) within it.
struct RunOnDates {
  bool every_year = false, every_month = false;
  Date start, end;
  friend bool operator==(const RunOnDates&, const RunOnDates&) = default;
};

// A calendar (template) a process runs on, or, with run_on false, is kept from running on.
struct CalendarRef {
  std::string name;
  bool run_on = true;
  friend bool operator==(const CalendarRef&, const CalendarRef&) = default;
};

enum class MachineChoice : int32_t { kAny = 0, kGroupsAndClasses = 1, kMachines = 2 };

struct Process {
  int32_t id = 0;  // positive, from the store's counter

  std::string description, parameters, program_name, working_directory;
  int32_t process_type = 0;
  std::string start_time, end_time, must_start_by, effective_date, terminated_at_end_time, restart_every;
  bool use_must_start_by = false, run_today_only = false;
  std::array<int32_t, 5> week_days{};
  std::string error_ret_code;
  bool use_error_return_code = false;
  bool mail_notify_success = false, mail_notify_error = false, mail_type_success = false, mail_type_error = false;
  int32_t mail_msg_type_success = 0, mail_msg_type_error = 0;
  std::string mail_name_success, mail_name_error;
  bool use_pager_success = false, use_pager_error = false;
  bool outside_line_success = false, outside_line_error = false;
  std::string pager_number_success, pager_number_error, pager_msg_success, pager_msg_error;
  // Kept and listed; they change nothing in how the process runs.
  bool redirect_output_to_monitor = false, override_load = false, relative_to_start_end = false;
  bool stop_when_return_code = false;
  int32_t change_interval = 0, priority = 0, priority_level = 0, stop_when_return_code_type = 0;

  MachineChoice machine_choice = MachineChoice::kAny;
  std::vector<std::string> groups, classes, machines;  // the selected lists
  std::vector<Dependency> parents;
  std::vector<RunOnDates> run_on_dates;
  std::vector<CalendarRef> calendars;
  Date saved_on;  // the day it was last saved (RunTodayOnly runs only then)

  friend bool operator==(const Process&, const Process&) = default;
};

struct Schedule {
  std::string name;
  std::string owner;  // the account that created it
  bool grant_launch = false, grant_view = false, grant_edit = false, grant_control = false;
  std::string effective_date;
  uint64_t version = 0;  // 0 before the first save; each save adds one
  std::vector<Process> processes;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The inventory: what processes may name and run on.
enum class ItemKind : int { kGroup = 0, kClass = 1, kCalendar = 2, kEvent = 3, kMachine = 4 };
const char* ItemKindName(ItemKind kind);  // "group", "class", "calendar", "event", "machine"

struct Membership {
  std::string machine, item;  // item: a group or a class
  friend bool operator==(const Membership&, const Membership&) = default;
};

// The inventory, every list in the order its entries were added.
struct Inventory {
  std::vector<std::string> groups, classes, calendars, events, machines;
  std::vector<Membership> group_members, class_members;  // in the order of their items, then of addition
  std::vector<std::string> MachinesOf(ItemKind kind, const std::string& item) const;
};

// A process property: dispatch id, name, type and where Process keeps it.
struct PropertyInfo {
  int32_t dispid;
  const char* name;
  PropType type;
  std::string Process::*text = nullptr;
  int32_t Process::*number = nullptr;
  bool Process::*flag = nullptr;
  int week = -1;  // Week1Days..Week5Days: the index into week_days
};
// Every process property, in dispatch-id order.
const std::vector<PropertyInfo>& Properties();
// The property with that dispatch id, or null.
const PropertyInfo* FindProperty(int32_t dispid);

// Dispatch ids of the schedule's own properties.
constexpr int32_t kDispGrantLaunch = 21, kDispGrantView = 22, kDispGrantEdit = 23, kDispGrantControl = 24;
constexpr int32_t kDispScheduleEffectiveDate = 33;

// A property value as the control receives it.
struct PropValue {
  PropType type = PropType::kString;
  std::string text;
  int32_t number = 0;
};
PropValue GetProperty(const Process& p, const PropertyInfo& info);
// Checks the value against the property's type and shape; on success stores it. On failure *why says
// what is wrong and the process is unchanged.
bool PutProperty(Process* p, const PropertyInfo& info, const PropValue& v, std::string* why);

// ---- value shapes ----
bool ParseDate(std::string_view text, Date* date);  // "mmddyy" or "mmddyyyy"
bool ValidDate(const Date& d);
// Seconds since midnight of "hhmmss"; false for a bad time.
bool ParseTime(std::string_view text, int* seconds);
// Seconds of a restart interval, 0 for none.
bool ParseRestart(std::string_view text, int* seconds);

// An error return-code condition.
struct ErrorCondition {
  enum Op { kGreater, kLess, kEqual, kNotEqual } op = kEqual;
  uint32_t value = 0;
  bool Holds(uint32_t exit_code) const;
};
bool ParseErrorCondition(std::string_view text, ErrorCondition* c);

// A name the scheduler keeps: valid UTF-8 of 1 to kMaxName characters (UTF-16 units, as the control and
// the wire count them, not bytes), no control characters, no ';' or '='.
bool ValidName(std::string_view name);
// A computer name: 1 to 15 letters, digits, '-' or '_'.
bool ValidMachineName(std::string_view name);

// Checks a whole schedule as the server receives it: names, values, list caps, no duplicate process
// ids, parents only among the schedule's processes and no cycle among them. *why says what is wrong.
bool CheckSchedule(const Schedule& s, std::string* why);

// The processes in an order in which every parent comes before its children (CheckSchedule holds).
std::vector<const Process*> DependencyOrder(const Schedule& s);

// ---- byte form ----
void EncodeSchedule(const Schedule& s, zhk::rpc::Encoder& e);
bool DecodeSchedule(zhk::rpc::Decoder& d, Schedule* s);
std::vector<uint8_t> EncodeSchedule(const Schedule& s);
bool DecodeSchedule(const uint8_t* data, size_t size, Schedule* s, std::string* why);

}  // namespace zhk::jobsched
