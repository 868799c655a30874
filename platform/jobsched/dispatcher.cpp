/*
 * Turns stored schedules into runs held in memory and moves each process in them from waiting to
 * queued, running and done. Tick creates a new day's runs, lets Advance queue or finish processes,
 * and drops runs that are wholly done. Poll hands queued processes to a machine, and Report takes
 * their end and either sets the next restart or ticks again so that children can go on. Launch and
 * Saved add runs between day changes. The methods share runs_, and the records of what ran go to
 * the store.
 */
#include "jobsched/dispatcher.h"

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "jobsched/control_ids.h"

namespace zhk::jobsched {
namespace {

// 86,400,000 ms, the length of a day without a clock change; NextWake corrects for the others.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// 0 Monday ... 6 Sunday.
int Weekday(const Date& d) {
  tm t{};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  // Noon keeps a daylight-saving shift from moving the time into a neighbouring day. mktime fills
  // in tm_wday, which counts from Sunday as 0, so Sunday becomes (0 + 6) % 7 = 6 and Monday 0.
  t.tm_hour = 12;
  t.tm_isdst = -1;
  mktime(&t);
  return (t.tm_wday + 6) % 7;
}

bool InRange(const RunOnDates& r, const Date& d) {
  // Both ends of the range are included. The yearly flag is tested before the monthly one, so it
  // decides when both are set. A monthly range that starts on a 31st matches nothing in months
  // without that day.
  if (d < r.start || r.end < d) return false;
  if (r.every_year) return d.month == r.start.month && d.day == r.start.day;
  if (r.every_month) return d.day == r.start.day;
  return true;
}

// The instant of "hhmmss" on the day that begins at midnight; `fallback` when the text is empty.
int64_t At(int64_t midnight, const std::string& text, int64_t fallback) {
  int seconds = 0;
  // Text that does not parse is treated like empty text. "013000" is 5,400 seconds, so it gives
  // midnight plus 5,400,000 ms.
  if (text.empty() || !ParseTime(text, &seconds)) return fallback;
  return midnight + int64_t(seconds) * 1000;
}

}  // namespace

Date LocalDay(int64_t ms) {
  time_t s = time_t(ms / 1000);
  tm t{};
  localtime_r(&s, &t);
  return Date{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

int64_t LocalMidnight(const Date& d) {
  tm t{};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  // -1 lets mktime work out whether daylight saving applies on that day.
  t.tm_isdst = -1;
  return int64_t(mktime(&t)) * 1000;
}

bool DueOn(const Schedule& s, const Process& p, const Date& d,
           const std::map<std::string, std::vector<Date>>& calendars) {
  Date from;
  // An effective date that is empty or does not parse sets no limit. The date itself is already
  // allowed.
  if (!s.effective_date.empty() && ParseDate(s.effective_date, &from) && d < from) return false;
  if (!p.effective_date.empty() && ParseDate(p.effective_date, &from) && d < from) return false;
  if (p.run_today_only && !(p.saved_on == d)) return false;
  auto in_calendar = [&](const std::string& name) {
    for (const auto& [cal, dates] : calendars) {
      if (SameName(cal, name)) return std::find(dates.begin(), dates.end(), d) != dates.end();
    }
    return false;
  };
  // Calendars that keep the process from running are checked before any rule that makes it due, so
  // they win over date ranges, weekdays and run-on calendars. A calendar name that is not found
  // neither blocks the day nor makes it due.
  for (const CalendarRef& c : p.calendars) {
    if (!c.run_on && in_calendar(c.name)) return false;
  }
  for (const RunOnDates& r : p.run_on_dates) {
    if (InRange(r, d)) return true;
  }
  // The 15th gives (15 - 1) / 7 = 2, the third mask; if it is a Wednesday, bit 2 (value 4) is
  // tested. Days 29 to 31 give index 4, the last mask.
  int week = std::min((d.day - 1) / 7, 4);
  if (p.week_days[size_t(week)] & (1 << Weekday(d))) return true;
  for (const CalendarRef& c : p.calendars) {
    if (c.run_on && in_calendar(c.name)) return true;
  }
  return false;
}

Dispatcher::Dispatcher(JobStore* store, int64_t now_ms) : store_(store), last_tick_ms_(now_ms) {
  std::vector<RunRecord> runs;
  if (store_->ListRuns("", &runs) == ERROR_SUCCESS) {
    for (const RunRecord& r : runs) {
      // Keeps new ids above every id found in the store: with records up to 41, the next is 42.
      next_id_ = std::max(next_id_, r.id + 1);
      // An end time of 0 marks a record that was never closed. No process in runs_ matches it
      // after a restart, so Report could not close it.
      if (r.end_ms == 0) store_->EndRun(r.id, now_ms, r.exit_code, "lost (the server stopped)");
    }
  }
}

void Dispatcher::NewDayRuns(const Date& d, int64_t not_before_ms) {
  std::vector<Schedule> all;
  if (store_->LoadAllSchedules(&all) != ERROR_SUCCESS) return;
  store_->LoadInventory(&inventory_);
  const auto calendars = CalendarDates();
  for (const Schedule& s : all) AddDayRun(s, d, not_before_ms, calendars);
}

std::map<std::string, std::vector<Date>> Dispatcher::CalendarDates() {
  std::map<std::string, std::vector<Date>> calendars;
  for (const std::string& c : inventory_.calendars) store_->CalendarDates(c, &calendars[c]);
  return calendars;
}

void Dispatcher::AddDayRun(const Schedule& s, const Date& d, int64_t not_before_ms,
                           const std::map<std::string, std::vector<Date>>& calendars) {
  int64_t midnight = LocalMidnight(d);
  ScheduleRun run;
  run.id = next_id_++;
  run.schedule = s.name;
  run.owner = s.owner;
  for (const Process* p : DependencyOrder(s)) {
    if (!DueOn(s, *p, d, calendars)) continue;
    Proc proc;
    proc.process = *p;
    // With no usable text, the start falls back to midnight, while the end and must-start times
    // fall back to 0, which the later checks read as no limit.
    proc.next_start = At(midnight, p->start_time, midnight);
    proc.end = At(midnight, p->end_time, 0);
    proc.must_start = p->use_must_start_by ? At(midnight, p->must_start_by, 0) : 0;
    proc.terminate_at_end = p->terminated_at_end_time == "-1";
    int restart = 0;
    if (ParseRestart(p->restart_every, &restart)) proc.restart_ms = int64_t(restart) * 1000;
    // Starts that passed before the runner saw the day are not made up.
    while (proc.next_start < not_before_ms && proc.restart_ms > 0) proc.next_start += proc.restart_ms;
    // A start at 08:00 repeated every 10 minutes, first seen at 08:25, has been moved to 08:30 by
    // now; with an end time of 08:30 it is left out. Without a restart interval, the end time does
    // not exclude a start.
    if (proc.next_start < not_before_ms || (proc.end && proc.next_start >= proc.end && proc.restart_ms > 0)) {
      continue;
    }
    run.procs.push_back(std::move(proc));
  }
  if (run.procs.empty()) return;
  // A process whose parent is not due this day can never start in this run.
  runs_.push_back(std::move(run));
  Touch(s.name);
}

void Dispatcher::Saved(const std::string& schedule, int64_t now_ms) {
  // Before the first tick the day's runs are still to come and will read it.
  if (last_day_ == Date{}) return;
  // A day's run of it that exists goes on as it was saved before; the change counts from the next day.
  for (const ScheduleRun& r : runs_) {
    if (!r.launched && SameName(r.schedule, schedule)) return;
  }
  Schedule s;
  if (store_->LoadSchedule(schedule, &s) != ERROR_SUCCESS) return;
  store_->LoadInventory(&inventory_);
  AddDayRun(s, last_day_, std::max(now_ms, last_tick_ms_), CalendarDates());
  // AddDayRun adds nothing when no process is due, so the last run may belong to another schedule;
  // the name is checked before advancing it.
  if (!runs_.empty() && SameName(runs_.back().schedule, schedule)) Advance(runs_.back(), now_ms);
}

void Dispatcher::Tick(int64_t now_ms) {
  Date today = LocalDay(now_ms);
  // With a last tick at 23:59:50 and this one at 00:00:05, the limit is midnight, so a 00:00 start
  // still counts. For a runner created at 10:00 it is 10:00. The inner min keeps the limit from
  // lying after now if the clock went back.
  if (!(today == last_day_)) {
    // The day's first tick: starts from the last tick on (from midnight when the runner woke there).
    int64_t not_before = std::max(LocalMidnight(today), std::min(last_tick_ms_, now_ms));
    last_day_ = today;
    NewDayRuns(today, not_before);
  }
  last_tick_ms_ = now_ms;
  for (ScheduleRun& r : runs_) Advance(r, now_ms);
  // Active depends on finished runs leaving the list. A run launched from a schedule without
  // processes goes here too, since all_of is true for an empty list.
  std::erase_if(runs_, [](const ScheduleRun& r) {
    return std::all_of(r.procs.begin(), r.procs.end(), [](const Proc& p) { return p.phase == Phase::kDone; });
  });
}

void Dispatcher::Advance(ScheduleRun& r, int64_t now_ms) {
  // Parents come before their children, so one pass settles a chain.
  for (Proc& p : r.procs) {
    if (p.phase == Phase::kRunning) {
      // Only the change counter moves here; Poll hands out the request to end the run and sets
      // terminate_sent.
      if (p.terminate_at_end && p.end && now_ms >= p.end && !p.terminate_sent) Touch(r.schedule);
      continue;
    }
    if (p.phase == Phase::kDone) continue;
    // Applies to queued processes as well, so one that no machine picks up in time is missed. A
    // start exactly at the limit is still allowed.
    if (p.must_start && now_ms > p.must_start) {
      Finish(r, p, "missed", true, now_ms);
      continue;
    }
    if (p.phase != Phase::kWaiting || now_ms < p.next_start) continue;
    bool waiting = false, broken = false;
    for (const Dependency& d : p.process.parents) {
      auto it = std::find_if(r.procs.begin(), r.procs.end(), [&](const Proc& q) { return q.process.id == d.parent; });
      if (it == r.procs.end()) {
        // A broken dependency outweighs one still pending: the process is finished at once, even
        // while another parent runs. A restarting parent holds its children back until its last
        // restart, because it is not done between runs.
        broken = true;  // not due in this run
      } else if (it->phase != Phase::kDone) {
        waiting = true;
      } else if (it->failed) {
        broken = true;
      }
    }
    if (broken) {
      Finish(r, p, "not run", true, now_ms);
    } else if (!waiting) {
      if (p.end && now_ms >= p.end && !p.outcome.empty()) {
        // A restart that came too late: the process is done with its last run's outcome.
        Finish(r, p, p.outcome, p.failed, now_ms);
        continue;
      }
      std::string refusal;
      if (!MayQueue(r, &p.user, &refusal)) {
        // An empty refusal means the store gave no clear answer; the process stays waiting and the
        // next Advance tries again.
        if (!refusal.empty()) Finish(r, p, refusal, true, now_ms);
        continue;
      }
      p.phase = Phase::kQueued;
      p.terminate_sent = false;
      Touch(r.schedule);
    }
  }
}

bool Dispatcher::MayQueue(const ScheduleRun& r, std::string* user, std::string* refusal) {
  Account owner;
  // Read again for every start, restarts included, so a changed account counts from the next
  // start. Any store error other than a missing account leaves the refusal empty. A launched run
  // skips the may_launch check.
  DWORD e = store_->GetAccount(r.owner, &owner);
  if (e == ERROR_NO_SUCH_USER) {
    *refusal = "not run: the owner's account is gone";
  } else if (e == ERROR_SUCCESS && !r.launched && !owner.may_launch) {
    *refusal = "not run: the owner may not launch";
  } else if (e == ERROR_SUCCESS && owner.user.empty()) {
    *refusal = "not run: the owner's account has no user";
  } else if (e == ERROR_SUCCESS) {
    *user = owner.user;
    return true;
  }
  return false;
}

// Records the final outcome of a process in this run.
void Dispatcher::Finish(ScheduleRun& r, Proc& p, const std::string& outcome, bool failed, int64_t now_ms) {
  p.phase = Phase::kDone;
  p.failed = failed;
  p.outcome = outcome;
  // One that never started gets its record here.
  if (outcome.rfind("not run", 0) == 0 || outcome == "missed") Record(r, p, outcome, now_ms);
  Touch(r.schedule);
}

void Dispatcher::Record(const ScheduleRun& r, const Proc& p, const std::string& outcome, int64_t now_ms) {
  RunRecord rec;
  rec.schedule = r.schedule;
  rec.process = p.process.id;
  // Start and end are equal and no machine is set, since nothing ran. The nonzero end also keeps
  // the constructor from taking the record for an interrupted run.
  rec.start_ms = rec.end_ms = now_ms;
  rec.outcome = outcome;
  int64_t id = 0;
  store_->AddRun(rec, &id);
}

int64_t Dispatcher::NextWake(int64_t now_ms) const {
  Date today = LocalDay(now_ms);
  int64_t next = LocalMidnight(today) + kDayMs;
  // A day with 23 or 25 hours: the next day's midnight is what mktime says.
  Date tomorrow = LocalDay(next + 3 * 3600 * 1000);
  next = LocalMidnight(tomorrow);
  if (!(today == last_day_)) return now_ms;
  for (const ScheduleRun& r : runs_) {
    for (const Proc& p : r.procs) {
      if (p.phase == Phase::kWaiting && p.next_start > now_ms) next = std::min(next, p.next_start);
      if ((p.phase == Phase::kWaiting || p.phase == Phase::kQueued) && p.must_start && p.must_start >= now_ms) {
        // Advance calls a process missed only once now is past the limit, so the wake comes one
        // millisecond later.
        next = std::min(next, p.must_start + 1);
      }
      if (p.phase == Phase::kRunning && p.terminate_at_end && p.end && p.end > now_ms) next = std::min(next, p.end);
    }
  }
  return std::max(next, now_ms);
}

DWORD Dispatcher::Launch(const std::string& schedule, int64_t now_ms, int64_t* launch_id) {
  Schedule s;
  if (DWORD e = store_->LoadSchedule(schedule, &s)) return e;
  store_->LoadInventory(&inventory_);
  ScheduleRun run;
  run.id = next_id_++;
  run.schedule = s.name;
  run.owner = s.owner;
  run.launched = true;
  for (const Process* p : DependencyOrder(s)) {
    // Due days, start, end, must-start and restart settings are not copied, so their defaults let
    // each process run once. As no process is left out for its dates, parents are present for
    // their children to wait on.
    Proc proc;
    proc.process = *p;
    proc.next_start = now_ms;
    run.procs.push_back(std::move(proc));
  }
  *launch_id = run.id;
  runs_.push_back(std::move(run));
  Touch(s.name);
  // Queues processes without parents right away, so the next poll can take them.
  Advance(runs_.back(), now_ms);
  return ERROR_SUCCESS;
}

bool Dispatcher::MayRunOn(const Proc& p, const std::string& machine) const {
  auto listed = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, machine); });
  };
  switch (p.process.machine_choice) {
    case MachineChoice::kAny:
      return true;
    case MachineChoice::kMachines:
      return listed(p.process.machines);
    case MachineChoice::kGroupsAndClasses:
      // Membership in one selected group or one selected class is enough. The lists come from
      // inventory_, so a membership change is seen only after a new day, a save or a launch
      // reloads it.
      for (const Membership& m : inventory_.group_members) {
        if (SameName(m.machine, machine) &&
            std::any_of(p.process.groups.begin(), p.process.groups.end(),
                        [&](const std::string& g) { return SameName(g, m.item); })) {
          return true;
        }
      }
      for (const Membership& m : inventory_.class_members) {
        if (SameName(m.machine, machine) &&
            std::any_of(p.process.classes.begin(), p.process.classes.end(),
                        [&](const std::string& c) { return SameName(c, m.item); })) {
          return true;
        }
      }
      return false;
  }
  return false;
}

Work Dispatcher::Poll(const std::string& machine, int64_t now_ms) {
  // Ticking first queues what has become due, so this same poll can hand it out.
  Tick(now_ms);
  Work w;
  for (ScheduleRun& r : runs_) {
    for (Proc& p : r.procs) {
      // Work above the limit stays queued for a later poll, by this machine or another that is
      // allowed.
      if (p.phase == Phase::kQueued && w.start.size() < kMaxWorkItems && MayRunOn(p, machine)) {
        RunRecord rec;
        rec.schedule = r.schedule;
        rec.process = p.process.id;
        rec.machine = machine;
        rec.start_ms = now_ms;
        rec.outcome = "running";
        if (store_->AddRun(rec, &p.record) != ERROR_SUCCESS) continue;  // offered again at the next poll
        p.phase = Phase::kRunning;
        p.machine = machine;
        w.start.push_back(WorkItem{p.record, r.schedule, p.process.id, p.process.program_name, p.process.parameters,
                                   p.process.working_directory, p.user});
        Touch(r.schedule);
      } else if (p.phase == Phase::kRunning && SameName(p.machine, machine) && p.terminate_at_end && p.end &&
                 now_ms >= p.end && w.terminate.size() < kMaxWorkItems) {
        // terminate_sent is not tested above, so the request is repeated at each poll until the
        // end is reported. Report reads the flag to tell this ending from an ordinary one.
        p.terminate_sent = true;
        w.terminate.push_back(p.record);
      }
    }
  }
  return w;
}

DWORD Dispatcher::Report(const std::string& machine, int64_t run, int32_t exit_code, bool start_error,
                         int64_t now_ms) {
  for (ScheduleRun& r : runs_) {
    for (Proc& p : r.procs) {
      // A repeated report finds the process no longer running under that record and gets
      // ERROR_NOT_FOUND, so an end is counted and notified once.
      if (p.phase != Phase::kRunning || p.record != run || !SameName(p.machine, machine)) continue;
      bool ended_at_end = p.terminate_sent;
      bool failed;
      std::string outcome;
      if (start_error) {
        failed = true;
        outcome = "not started";
      } else if (ended_at_end) {
        failed = false;
        outcome = "ended at end time";
      } else {
        // Only a process that names an error condition can fail by its exit code; any other ends
        // without failure whatever it exits with (its exit code is still recorded).
        ErrorCondition c;
        failed = p.process.use_error_return_code && ParseErrorCondition(p.process.error_ret_code, &c) &&
                 c.Holds(uint32_t(exit_code));
        outcome = failed ? "failed" : "succeeded";
      }
      store_->EndRun(p.record, now_ms, exit_code, outcome);
      // The record now sits in the store with the machine it ran on.
      Notify(r, p, failed, now_ms);
      p.record = 0;
      p.failed = failed;
      p.outcome = outcome;
      Touch(r.schedule);
      // The next start of a restarting process, skipping the instants that passed while it ran.
      if (p.restart_ms > 0 && !ended_at_end) {
        // A run started at 08:00 with a 10-minute interval that ends at 08:25 skips 08:10 and
        // 08:20 and starts next at 08:30. Without an end time, restarts stop 24 hours after the
        // midnight of the start's day.
        int64_t next = p.next_start + p.restart_ms;
        while (next <= now_ms) next += p.restart_ms;
        int64_t end = p.end ? p.end : LocalMidnight(LocalDay(p.next_start)) + kDayMs;
        if (next < end) {
          p.next_start = next;
          p.phase = Phase::kWaiting;
          p.must_start = 0;  // the must-start time is for the first start only
          return ERROR_SUCCESS;
        }
      }
      p.phase = Phase::kDone;
      // Settles the children at once. Tick may erase this run from runs_, so r and p must not be
      // used after it.
      Tick(now_ms);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_FOUND;
}

void Dispatcher::Notify(const ScheduleRun& r, const Proc& p, bool failed, int64_t now_ms) {
  const Process& q = p.process;
  auto add = [&](const char* kind, const std::string& address, int32_t type, const std::string& message) {
    NotificationRecord n;
    n.schedule = r.schedule;
    n.process = q.id;
    n.kind = kind;
    n.address = address;
    n.msg_type = type;
    n.message = message;
    n.time_ms = now_ms;
    store_->AddNotification(n);
  };
  // Called only from Report, so missed and not-run processes notify nobody, while each run of a
  // restarting process does. A run ended at its end time takes the success branch.
  if (failed) {
    if (q.mail_notify_error) add("mail", q.mail_name_error, q.mail_msg_type_error, "failed");
    if (q.use_pager_error) add("pager", q.pager_number_error, 0, q.pager_msg_error);
  } else {
    if (q.mail_notify_success) add("mail", q.mail_name_success, q.mail_msg_type_success, "succeeded");
    if (q.use_pager_success) add("pager", q.pager_number_success, 0, q.pager_msg_success);
  }
}

bool Dispatcher::Active(const std::string& schedule) const {
  return std::any_of(runs_.begin(), runs_.end(), [&](const ScheduleRun& r) { return SameName(r.schedule, schedule); });
}

uint64_t Dispatcher::Changes(const std::string& schedule) const {
  // The counts live only in memory and begin again at 0 with a new runner, so compare them for a
  // difference, not as a total.
  for (const auto& [name, n] : changes_) {
    if (SameName(name, schedule)) return n;
  }
  return 0;
}

}  // namespace zhk::jobsched
