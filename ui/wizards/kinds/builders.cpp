/*
 * Turns the answers of a wizard into a job: a list of command lines with numbered rows, the
 * dependencies between the rows, and the times and days at which the job runs. PlanJob checks the
 * inputs its kind uses, adds the rows, links them and finishes with CheckTiming; nothing is run
 * here. ApplyTiming then writes the schedule into the job item and relies on CheckTiming having
 * accepted the same inputs. Both checking steps report through Checks, which keeps only the first
 * problem, so the order of the checks decides which message appears.
 */
#include "wizards/kinds/builders.h"

#include <cctype>
#include <cstdarg>
#include <climits>

#include "base/strings.h"
#include "jobsched/model.h"
#include "sched/program_path.h"
#include "wizards/job/keys.h"

namespace zhk::wizards {
namespace {

using namespace jobkey;

// Names ShotCmd makes are at most 23 characters, names it finds at most 32.
constexpr std::size_t kNewNameChars = 23;
constexpr std::size_t kNameChars = 32;
// The error text for the capacity in PlanJob spells this limit out, so the two have to change
// together.
constexpr int64_t kMinCapacityMb = 10;

// Callers pass GetString() for a CString, because a class object cannot portably go through the
// ellipsis.
CString Printf(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  zhk::ui::mfc::FormatInto(out, format, args);
  va_end(args);
  return CString(out);
}

// Collects the first problem of the values checked.
class Checks {
 public:
  explicit Checks(CString* error) : error_(error) {}
  bool ok() const { return ok_; }

  // Later failures are ignored once one is recorded. The reason is a clause without a full stop,
  // as in: The drive "X" cannot be written into the job: it is not a drive letter and a colon.
  void Fail(const char* field, const CString& value, const std::string& why) {
    if (!ok_) return;
    ok_ = false;
    if (error_) *error_ = CString(field) + " \"" + value + "\" cannot be written into the job: " + why.c_str() + ".";
  }
  // ShotCmd command lines carry the node without quotes, so a blank in it would split it into two
  // arguments.
  void Node(const CString& node) {
    if (!jobsched::ValidMachineName(node.GetString())) {
      Fail("The node", node, "it is not a computer name (1 to 15 letters, digits, '-' or '_')");
    }
  }
  void Name(const char* field, const CString& name, std::size_t max, bool shotcmd = true) {
    std::string why = NameProblem(name, max, shotcmd);
    if (!why.empty()) Fail(field, name, why);
  }
  void Drive(const char* field, const CString& drive) {
    if (!IsDriveText(drive)) Fail(field, drive, "it is not a drive letter and a colon");
  }
  void Digits(const char* field, const CString& text, int count) {
    // Testing the length first keeps the loop from reading past the end of a shorter text.
    bool good = text.GetLength() == count;
    for (int i = 0; good && i < count; ++i) good = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!good) Fail(field, text, "it is not " + std::to_string(count) + " digits");
  }

 private:
  // Not owned, and may be null when the caller wants only the yes or no of ok().
  CString* error_;
  bool ok_ = true;
};

// For node SRV1 and snapshot Snap this gives: SRV1 Snapshot "Snap" /DELETE /UNMAP. The quotes hold
// only because NameProblem refuses a name with a double quote in it.
CString DeleteParams(const CString& node, const CString& snapshot) {
  return Printf("%s Snapshot \"%s\" /DELETE /UNMAP", node.GetString(), snapshot.GetString());
}
CString CreateParams(const JobInputs& in) {
  return Printf("%s Snapshot \"%s\" /PARENT: \"%s\"", in.node.GetString(), in.snapshot.GetString(),
                in.virtualDisk.GetString());
}
// Takes just the letter, so "E:" gives /MAP:E. The drive must have passed Checks::Drive, since an
// empty text has no first character.
CString MapParams(const JobInputs& in) {
  return Printf("%s Snapshot \"%s\" /MAP:%c", in.node.GetString(), in.snapshot.GetString(), in.drive[0]);
}

// Links neighbouring rows, so 3 gives (1,2) and (2,3), whether or not the rows were planned;
// DropMissing removes the surplus afterwards.
void Chain(JobPlan* plan, int rows) {
  for (int row = 1; row < rows; ++row) plan->dependencies.emplace_back(row, row + 1);
}

// Keeps only the dependencies whose processes were made.
void DropMissing(JobPlan* plan) {
  auto made = [&](int row) {
    for (const PlannedProcess& p : plan->processes) {
      if (p.row == row) return true;
    }
    return false;
  };
  std::vector<std::pair<int, int>> kept;
  for (auto d : plan->dependencies) {
    // A gap is not bridged: without row 3, both (2,3) and (3,4) would go and row 4 would wait for
    // nothing. The plans below leave out rows only at the ends of a chain, where this does no
    // harm; a new optional row in the middle would need its own link.
    if (made(d.first) && made(d.second)) kept.push_back(d);
  }
  plan->dependencies = std::move(kept);
}

// The size limit in MB: v, v x 1024 or v x 1048576 by the units, worked out in 64 bits.
bool SizeLimitMb(const JobInputs& in, int32_t* mb, std::string* why) {
  int32_t v = 0;
  if (!DecimalValue(in.size, &v)) {
    *why = "it is too large";
    return false;
  }
  // Units are matched exactly, capitals included; 0 marks a text that is none of the three.
  int64_t scale = in.units == "MB" ? 1 : in.units == "GB" ? 1024 : in.units == "TB" ? 1048576 : 0;
  if (scale == 0) {
    *why = "its units are not MB, GB or TB";
    return false;
  }
  int64_t limit = int64_t(v) * scale;
  // 2047 TB is 2146435072 MB and passes, while 2048 TB is 2147483648, one more than an int32_t
  // holds.
  if (limit > INT32_MAX || limit < INT32_MIN) {
    *why = "it is too large";
    return false;
  }
  *mb = int32_t(limit);
  return true;
}

// The row is the number the dependencies refer to, not the position in the list, so it stays the
// same when an earlier row is left out.
void Add(JobPlan* plan, int row, const char* title, const CString& command, const CString& params, bool error_rule) {
  PlannedProcess p;
  p.row = row;
  p.title = title;
  p.command = command;
  p.params = params;
  p.errorRule = error_rule;
  plan->processes.push_back(p);
}

// The processes that make a snapshot (rows 1 to 3 of the create, workday and backup kinds).
void PlanSnapshotSteps(const JobInputs& in, bool drive_always, JobPlan* plan) {
  if (in.deletePrevious) Add(plan, 1, "Delete Previous", "ShotCmd", DeleteParams(in.node, in.snapshot), false);
  Add(plan, 2, "Create Snapshot", "ShotCmd", CreateParams(in), true);
  // The condition has to stay the same as in CheckSnapshotSteps, or an unchecked drive such as
  // "<None>" would reach MapParams. With drive_always there is no way to skip the row.
  if (drive_always || in.drive != "<None>") Add(plan, 3, "Assign Drive", "ShotCmd", MapParams(in), true);
}

void CheckSnapshotSteps(const JobInputs& in, bool drive_always, Checks* checks) {
  checks->Name("The snapshot name", in.snapshot, kNewNameChars);
  checks->Name("The virtual disk name", in.virtualDisk, kNameChars);
  if (drive_always || in.drive != "<None>") checks->Drive("The drive", in.drive);
}

// Writes all four flags each time, so no choice made earlier stays set beside the new one. Null
// masks leave the week masks in the job as they were.
void SetRunDays(CWbxJobItem* job, bool on_date, int32_t masks[5]) {
  job->SetBool(WhenRunTodayOnly, false);
  job->SetBool(WhenRunOnDate, on_date);
  job->SetBool(WhenRunOnWeekDays, !on_date);
  job->SetBool(WhenOnCal, false);
  if (masks == nullptr) return;
  const char* keys[] = {WhenWeek1Days, WhenWeek2Days, WhenWeek3Days, WhenWeek4Days, WhenWeek5Days};
  for (int i = 0; i < 5; ++i) job->SetInt(keys[i], masks[i]);
}

void EveryDay(CWbxJobItem* job) {
  // 127 is 1+2+4+8+16+32+64, the sum of the seven DayMask bits.
  int32_t masks[5] = {127, 127, 127, 127, 127};
  SetRunDays(job, false, masks);
}

// The week of a "Week N" text, 0 for another.
int WeekNumber(const CString& text) {
  for (int n = 1; n <= 5; ++n) {
    if (text == Printf("Week %d", n)) return n;
  }
  return 0;
}

// Names the kinds that take their schedule from time and runType. ApplyTiming makes the same split
// by returning early for the other two, so a new kind has to be placed in both.
bool UsesRunTimeBlock(JobKind kind) {
  return kind == JobKind::kCreateSnapshot || kind == JobKind::kDeleteSnapshot ||
         kind == JobKind::kSnapshotForBackup || kind == JobKind::kRestoreFromSnapshot;
}

}  // namespace

// The match is exact, capitals included, and keyword must not be null.
std::optional<JobKind> KindOfKeyword(const char* keyword) {
  static const std::pair<const char*, JobKind> kKinds[] = {
      {"CreateSnapshot", JobKind::kCreateSnapshot},       {"DeleteSnapshot", JobKind::kDeleteSnapshot},
      {"WorkdaySnapshot", JobKind::kWorkdaySnapshot},     {"SnapshotWatchdog", JobKind::kSnapshotWatchdog},
      {"SnapshotForBackup", JobKind::kSnapshotForBackup}, {"RestoreFromSnapshot", JobKind::kRestoreFromSnapshot}};
  for (const auto& [word, kind] : kKinds) {
    if (std::string_view(keyword) == word) return kind;
  }
  return std::nullopt;
}

// Returns an empty text for a usable name, otherwise the clause that Checks::Fail puts after the
// colon.
std::string NameProblem(const CString& name, std::size_t max, bool shotcmd) {
  if (name.IsEmpty()) return "it is empty";
  bool utf8 = true;
  std::u16string wide = FromUtf8(name.GetString(), &utf8);
  if (!utf8) return "it is not valid text";
  bool blank = false;
  for (char16_t c : wide) {
    // The name is placed between double quotes in a command line, and one inside it would end the
    // argument early.
    if (c == u'"') return "it holds a double quote";
    if (c < 0x20 || c == 0x7F) return "it holds a control character";
    if (c == u' ') blank = true;
  }
  // The length counts UTF-16 units, not bytes: an accented letter is one, a character beyond
  // U+FFFF is two.
  if (wide.size() > max) return "it is longer than " + std::to_string(max) + " characters";
  if (shotcmd) {
    if (wide[0] == u'/') return "it begins with '/'";
    // ShotCmd quotes an argument again only when it holds a blank or a '/'; unquoted, a ':' ends a word.
    if (wide.find(u':') != std::u16string::npos && !blank && wide.find(u'/') == std::u16string::npos) {
      // "Snap:1" ends up here, while "Snap 1:2" passes because its blank gets it quoted again.
      return "it holds a ':'";
    }
  }
  return "";
}

bool IsDriveText(const CString& drive) {
  // The casts matter because isalpha is undefined for negative char values, and the 0x80 test
  // rules out letters a locale might add. "e:" passes, "E:\" is too long.
  return drive.GetLength() == 2 && std::isalpha(static_cast<unsigned char>(drive[0])) &&
         static_cast<unsigned char>(drive[0]) < 0x80 && drive[1] == ':';
}

int32_t DayMask(const char* day) {
  static const char* kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    // Monday is bit 0 and Sunday bit 6, so Thursday gives 1 << 3 = 8. The 0 returned for any other
    // text is what CheckTiming reports as an error.
    if (std::string_view(day) == kDays[i]) return 1 << i;
  }
  return 0;
}

// Skips leading blanks, takes one sign and stops at the first character that is not a digit, so
// "80%" gives 80 and a text without digits gives 0. False means only that the number does not fit,
// and then *value is left alone.
bool DecimalValue(const char* text, int32_t* value) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Leaving early keeps v from overflowing on long texts. The bound is one above INT32_MAX so
    // that "-2147483648" gets through; the range test after the sign refuses the positive form.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = int32_t(v);
  return true;
}

bool CapacityInMb(ULONG capacity, ULONG units, uint32_t* mb) {
  int64_t c = capacity, v = 0;
  switch (units) {
    // Rounds up so that the result is not smaller than the capacity given: 10241 becomes 11264 /
    // 1024 = 11.
    case 1: v = (c + 1023) / 1024; break;
    case 2: v = c; break;
    case 3: v = c * 1024; break;
    case 4: v = c * 1048576; break;
    default: return false;
  }
  if (v < kMinCapacityMb || v > INT32_MAX) return false;
  *mb = uint32_t(v);
  return true;
}

// The plan is emptied first and stays empty when an input is refused, but it is already filled
// when the timing check fails, so callers must go by the result. facts is read only for the
// restore kind.
bool PlanJob(JobKind kind, const JobInputs& in, const RestoreFacts& facts, JobPlan* plan, CString* error) {
  *plan = JobPlan{};
  Checks checks(error);
  checks.Node(in.node);
  switch (kind) {
    case JobKind::kCreateSnapshot:
    case JobKind::kWorkdaySnapshot: {
      CheckSnapshotSteps(in, false, &checks);
      // The rows are built only after the checks, because the parameter helpers take the first
      // character of a drive without testing it.
      if (!checks.ok()) return false;
      PlanSnapshotSteps(in, false, plan);
      // Row 4 of the workday kind stays outside the chain: it starts at its own time instead of
      // after row 3.
      Chain(plan, 3);
      if (kind == JobKind::kWorkdaySnapshot) {
        Add(plan, 4, "Delete Snapshot", "ShotCmd", DeleteParams(in.node, in.snapshot), false);
        plan->processes.back().ownStartTime = in.deleteTime;
      }
      break;
    }
    case JobKind::kDeleteSnapshot:
      checks.Name("The snapshot name", in.snapshotToDelete, kNameChars);
      if (!checks.ok()) return false;
      Add(plan, 1, "Delete Snapshot", "ShotCmd", DeleteParams(in.node, in.snapshotToDelete), true);
      break;
    case JobKind::kSnapshotWatchdog: {
      // The watchdog reads its own arguments: no ShotCmd joining is involved.
      checks.Name("The snapshot name", in.watchSnapshot, kNameChars, false);
      // A limit that is not chosen goes to the watchdog as -1. With only a pool limit of 80 and
      // action 0, the arguments after the names are "80" "-1" "-1" "0".
      int32_t pool = -1, disk = -1, size = -1;
      if (in.poolLimit && !DecimalValue(in.poolPercent, &pool)) checks.Fail("The pool limit", in.poolPercent, "it is too large");
      if (in.diskLimit && !DecimalValue(in.diskPercent, &disk)) checks.Fail("The disk limit", in.diskPercent, "it is too large");
      std::string why;
      if (in.sizeLimit && !SizeLimitMb(in, &size, &why)) checks.Fail("The size limit", in.size + " " + in.units, why);
      if (in.action != 0 && in.action != 1) checks.Fail("The action", Printf("%d", in.action), "it is neither 0 nor 1");
      if (!checks.ok()) return false;
      Add(plan, 1, "Snapshot Watchdog", "ZHKWatchdog",
          Printf("\"%s\" \"%s\" \"%d\" \"%d\" \"%d\" \"%d\"", in.node.GetString(), in.watchSnapshot.GetString(), pool,
                 disk, size, in.action),
          true);
      break;
    }
    case JobKind::kSnapshotForBackup:
      CheckSnapshotSteps(in, true, &checks);
      // The scheduler's agents run only programs of their node's program path, by name.
      if (!zhk::sched::ValidProgramName(zhk::FromUtf8(in.backupCommand.GetString()))) {
        checks.Fail("The backup command", in.backupCommand,
                    "the scheduler runs only a program of the node's program path, named without a folder");
      }
      if (!checks.ok()) return false;
      PlanSnapshotSteps(in, true, plan);
      // The only row whose error rule comes from the inputs; the other rows have it fixed.
      Add(plan, 4, "Backup", in.backupCommand, in.backupParams, in.nonZeroIsError);
      if (in.deleteSnapshot) Add(plan, 5, "Delete Snapshot", "ShotCmd", DeleteParams(in.node, in.snapshot), true);
      Chain(plan, 5);
      break;
    case JobKind::kRestoreFromSnapshot: {
      checks.Name("The snapshot name", in.restoreSnapshot, kNameChars);
      checks.Name("The new virtual disk name", in.newDisk, kNewNameChars);
      checks.Drive("The temporary drive", in.tempDrive);
      // The facts go into the same command lines as the typed names, so they pass the same checks.
      checks.Name("The pool name", facts.pool, kNameChars);
      checks.Name("The original virtual disk name", facts.original, kNameChars);
      checks.Drive("The snapshot's drive", facts.snapshotDrive);
      checks.Drive("The original virtual disk's drive", facts.originalDrive);
      uint32_t mb = 0;
      if (!CapacityInMb(facts.capacity, facts.capacityUnits, &mb)) {
        checks.Fail("The capacity", Printf("%u in units %u", unsigned(facts.capacity), unsigned(facts.capacityUnits)),
                    "it is not between 10 MB and 2147483647 MB");
      }
      if (!checks.ok()) return false;
      const char* node = in.node.GetString();
      const char* disk = in.newDisk.GetString();
      char temp = in.tempDrive[0];
      Add(plan, 1, "Create New Disk", "ShotCmd",
          Printf("%s VirtualDisk \"%s\" /POOL: \"%s\" /CAPACITY: %u", node, disk, facts.pool.GetString(), mb), true);
      Add(plan, 2, "Map Temp", "ShotCmd", Printf("%s VirtualDisk \"%s\" /MAP: %c", node, disk, temp), true);
      Add(plan, 3, "Format New Disk", "ShotCmd", Printf("%s VirtualDisk \"%s\" /FORMAT", node, disk), true);
      Add(plan, 4, "Restore Data", "XCOPY", Printf("/E/H/K %s\\ %c:\\", facts.snapshotDrive.GetString(), temp), true);
      Add(plan, 5, "Unmap Temp", "ShotCmd", Printf("%s VirtualDisk \"%s\" /UNMAP", node, disk), true);
      // The original disk has to give up its drive letter before row 7 can map the new disk to it.
      Add(plan, 6, "Unmap Original", "ShotCmd",
          Printf("%s VirtualDisk \"%s\" /UNMAP", node, facts.original.GetString()), true);
      Add(plan, 7, "Map New Disk", "ShotCmd",
          Printf("%s VirtualDisk \"%s\" /MAP: %s", node, disk, facts.originalDrive.GetString()), true);
      // The snapshot and the original disk go last, chained after row 7, so both still exist while
      // the data is copied and the new disk takes over the drive.
      if (in.deleteWhenDone) {
        Add(plan, 8, "Delete Snapshot", "ShotCmd", DeleteParams(in.node, in.restoreSnapshot), true);
        Add(plan, 9, "Delete Original Disk", "ShotCmd",
            Printf("%s VirtualDisk \"%s\" /DELETE", node, facts.original.GetString()), true);
      }
      Chain(plan, 9);
      break;
    }
  }
  DropMissing(plan);
  // Uses a Checks of its own, but is reached only when the inputs passed, so it cannot overwrite
  // an earlier message.
  return CheckTiming(kind, in, error);
}

bool CheckTiming(JobKind kind, const JobInputs& in, CString* error) {
  Checks checks(error);
  if (UsesRunTimeBlock(kind)) {
    checks.Digits("The start time", in.time, 6);
    switch (in.runType) {
      case 0: break;
      case 1: checks.Digits("The date", in.date, 8); break;
      case 2:
        if (DayMask(in.weekDay) == 0) checks.Fail("The day", in.weekDay, "it is not a day of the week");
        break;
      case 3:
        if (DayMask(in.monthDay) == 0) checks.Fail("The day", in.monthDay, "it is not a day of the week");
        if (WeekNumber(in.weekOfMonth) == 0) checks.Fail("The week", in.weekOfMonth, "it is not Week 1 to Week 5");
        break;
      default: checks.Fail("The run type", Printf("%d", in.runType), "it is not 0 to 3");
    }
  } else if (kind == JobKind::kWorkdaySnapshot) {
    checks.Digits("The create time", in.createTime, 6);
    checks.Digits("The delete time", in.deleteTime, 6);
  } else {
    checks.Digits("The restart interval", in.restart, 6);
  }
  return checks.ok();
}

// The inputs must have passed CheckTiming, since an unknown week would index the masks at -1. For
// the workday kind only the create time goes into the job; the delete time is already on row 4 of
// the plan.
void ApplyTiming(JobKind kind, const JobInputs& in, CWbxJobItem* job) {
  if (kind == JobKind::kWorkdaySnapshot) {
    job->SetString(WhenStartTime, in.createTime);
    EveryDay(job);
    return;
  }
  if (kind == JobKind::kSnapshotWatchdog) {
    // The watchdog has no start time to choose: it begins at "000000" each day and repeats at the
    // given interval.
    job->SetString(WhenStartTime, "000000");
    job->SetString(WhenRestartEvery, in.restart);
    job->SetBool(WhenRelativeToStart, false);
    EveryDay(job);
    return;
  }
  job->SetString(WhenStartTime, in.time);
  switch (in.runType) {
    case 0: EveryDay(job); break;
    case 1:
      SetRunDays(job, true, nullptr);
      job->SetString(WhenRunOnDateEdit, in.date);
      break;
    case 2: {
      int32_t m = DayMask(in.weekDay);
      // The same day bit in all five weeks makes the job weekly: Wednesday gives 4 in each.
      int32_t masks[5] = {m, m, m, m, m};
      SetRunDays(job, false, masks);
      break;
    }
    case 3: {
      int32_t masks[5] = {0, 0, 0, 0, 0};
      // "Week 2" with Friday gives {0, 16, 0, 0, 0}, so the other weeks have no run day.
      masks[WeekNumber(in.weekOfMonth) - 1] = DayMask(in.monthDay);
      SetRunDays(job, false, masks);
      break;
    }
  }
}

}  // namespace zhk::wizards
