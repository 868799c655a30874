// The scheduler's runner: which processes of the stored schedules are due, on which machines they
// start, what their ends mean for their children, and what each run leaves in the store. No threads
// and no clock of its own: the server hands it the time (its node's clock or the test clock) at every
// call, and the agents take work and report ends through the server.
//
// Rules
//   - A process is due on day D (local time) from its effective date and its schedule's when D is in
//     one of its run-on date ranges (every date of the range, or within it every year on the start's
//     month and day, or every month on the start's day), D's weekday is in the mask of D's week (week
//     1 is days 1-7 ... week 5 days 29-31; bit 0 Monday to bit 6 Sunday), or D is a date of one of
//     the calendars it runs on; never on a date of a calendar it is kept from. With RunTodayOnly it is
//     due only on the day it was saved.
//   - Each day at midnight (or when the runner first sees the day) every schedule with due processes
//     gets a run of that day. A process starts at its start time (midnight when none); with
//     RestartEvery it starts again every interval while the next start lies before its end time (an
//     instant that passes while it still runs is skipped). With TerminatedAtEndTime "-1" a run still
//     going at the end time is ended there. With UseMustStartBy a process that cannot start by
//     MustStartByTime is missed. Starts that passed before the runner saw the day are not made up.
//   - A process with parents starts, in the same run of its schedule, only after every parent is done
//     and each dependency is met (DepType 0: the parent did not fail). One whose parent failed, was
//     missed or did not run is recorded as not run.
//   - Launch runs every process of a schedule now, once, in dependency order.
//   - A process runs with the ids of the user its schedule's owner's account names (read when it is
//     queued). It is recorded as not run instead when that account is gone or names no user, and,
//     for a start at its times (not a launch), when the account may not launch schedules.
//   - A process runs once per start on one machine: the first agent to poll whose machine the process
//     allows (MachineChoice 0 any; 1 a member of a selected group or class; 2 a selected machine).
//   - The end: with UseErrorReturnCode an exit code for which ErrorRetCodeStr holds is a failure,
//     otherwise any exit code but 0 is. A run ended at its end time is not a failure. Each end records
//     the mail and pager notifications the process asks for on success or on error.
// Not thread-safe: the server calls it under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jobsched/jobsched_rpc.h"
#include "jobsched/model.h"
#include "jobsched/store.h"

namespace zhk::jobsched {

// The local day of a time in ms since 1970, and the local midnight that begins a day.
Date LocalDay(int64_t ms);
int64_t LocalMidnight(const Date& d);
// Whether process p of schedule s is due on day d (calendars: the dates of each calendar by name).
bool DueOn(const Schedule& s, const Process& p, const Date& d,
           const std::map<std::string, std::vector<Date>>& calendars);

class Dispatcher {
 public:
  // `now_ms`: the time the runner starts; starts before it are not made up. Runs the store still
  // lists as running (a server that stopped during them) are recorded as lost.
  Dispatcher(JobStore* store, int64_t now_ms);

  // Moves the runner to now_ms: creates the day's runs, queues the processes that are due and whose
  // parents are done, records missed and not-run ones, asks for the end of runs past their end time.
  void Tick(int64_t now_ms);
  // The next time at which Tick has something to do (at most the next midnight).
  int64_t NextWake(int64_t now_ms) const;

  // A schedule was saved: when the day's runs exist already and it has none yet, it gets its run of
  // today from now on (a start that passed before now is not made up). A run of it that exists goes
  // on unchanged; the saved version runs from the next day.
  void Saved(const std::string& schedule, int64_t now_ms);

  // Runs every process of the schedule now, in dependency order. ERROR_SUCCESS with the launch's id.
  DWORD Launch(const std::string& schedule, int64_t now_ms, int64_t* launch_id);

  // An agent's poll: the queued processes its machine may run (recorded as running on it) and the
  // runs on it to end.
  Work Poll(const std::string& machine, int64_t now_ms);
  // An agent's report of a run's end. ERROR_NOT_FOUND for a run this machine does not hold.
  // start_error: the agent could not start the program (a failure, exit code = the error).
  DWORD Report(const std::string& machine, int64_t run, int32_t exit_code, bool start_error, int64_t now_ms);

  // Whether any schedule run (day's or launched) of that schedule is not finished.
  bool Active(const std::string& schedule) const;
  // A number that grows whenever a run of the schedule changes state (for the control's event 14).
  uint64_t Changes(const std::string& schedule) const;

 private:
  enum class Phase { kWaiting, kQueued, kRunning, kDone };
  struct Proc {
    Process process;
    Phase phase = Phase::kWaiting;
    int64_t next_start = 0;   // the next instant to start at
    int64_t end = 0;          // end time (0: none)
    int64_t must_start = 0;   // latest start (0: none)
    bool terminate_at_end = false;
    int64_t restart_ms = 0;
    bool failed = false;      // outcome of the last run
    std::string outcome;      // once done: "succeeded", "failed", "not run", "missed", ...
    int64_t record = 0;       // the run record while queued or running
    std::string machine;
    std::string user;         // whom it runs as, once queued
    bool terminate_sent = false;
  };
  struct ScheduleRun {
    int64_t id = 0;
    std::string schedule;
    std::string owner;        // the schedule's owner's account
    std::vector<Proc> procs;  // in dependency order
    bool launched = false;    // a launch, not a day's run
  };

  void NewDayRuns(const Date& d, int64_t not_before_ms);
  // The schedule's run of day d (nothing when no process of it is due from not_before_ms on).
  void AddDayRun(const Schedule& s, const Date& d, int64_t not_before_ms,
                 const std::map<std::string, std::vector<Date>>& calendars);
  std::map<std::string, std::vector<Date>> CalendarDates();
  void Advance(ScheduleRun& r, int64_t now_ms);
  // Whether a process of the run may be queued now: true with whom it runs as, or false with the
  // outcome that ends it (empty when the store could not tell: it waits for the next tick).
  bool MayQueue(const ScheduleRun& r, std::string* user, std::string* refusal);
  void Finish(ScheduleRun& r, Proc& p, const std::string& outcome, bool failed, int64_t now_ms);
  void Record(const ScheduleRun& r, const Proc& p, const std::string& outcome, int64_t now_ms);
  void Notify(const ScheduleRun& r, const Proc& p, bool failed, int64_t now_ms);
  bool MayRunOn(const Proc& p, const std::string& machine) const;
  void Touch(const std::string& schedule) { ++changes_[schedule]; }

  JobStore* store_;
  Date last_day_;
  int64_t last_tick_ms_;
  int64_t next_id_ = 1;
  std::vector<ScheduleRun> runs_;
  Inventory inventory_;  // read at each day's start and each launch (memberships)
  std::map<std::string, uint64_t> changes_;
};

}  // namespace zhk::jobsched
