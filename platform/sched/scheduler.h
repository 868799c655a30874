// The runner's rules: which slot of which job is due, what a clock change does, and what each run
// leaves on its job. No threads and no clock of its own: the service (or a test, with ManualClock)
// hands it the wall time and a monotonic time at every call, and it starts runs through a Launcher.
//
// Rules
//   - A job's next slot is its earliest slot (slots.h) on a day after the last day dealt with, at an
//     instant after the job was added. A periodic job runs on every day of its masks; a one-time job
//     at its first slot, and is deleted once that slot is dealt with (as `at` does).
//   - Before a run starts, its day is stored as dealt with, so no restart or clock move runs a slot
//     twice. A job whose previous run is still going when its next slot comes is not started again
//     (warning event); the slot counts as dealt with.
//   - Wall time that moves against the monotonic time is a clock change. Forward by at most
//     kMaxCatchUp: the slots passed are due now and run at once. Further forward: a new time; the
//     slots passed are dealt with without running (one warning event per job names the latest).
//     Backward by at most kMaxCatchUp: nothing runs again, since days dealt with stay dealt with.
//     Further backward (a clock that stood far ahead, corrected): a job whose last slot dealt with,
//     or whose adding, lies that far ahead goes on from the new time, as if added now; its slot still
//     ahead today runs, one passed does not. Otherwise it would wait until the clock came back there.
//   - At start (Load), the same holds for a clock set back while the service was down; slots that
//     passed while the service was down are not made up: one warning event per job names the latest.
//   - A run's result stays on its job: start time, exit code, start error (which sets JOB_EXEC_ERROR).
//     A start failure writes an error event, a non-zero exit a warning event.
// Not thread-safe: the service calls it under one lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sched/job.h"
#include "sched/job_store.h"
#include "sched/slots.h"

namespace zhk::sched {

constexpr int64_t kMaxCatchUpMs = 3 * 3600 * 1000;

// Event ids of the source "Schedule".
constexpr DWORD kEventStartFailed = 7901;     // error: job, command, error code
constexpr DWORD kEventExitCode = 7902;        // warning: job, command, exit code
constexpr DWORD kEventMissedSlot = 7903;      // warning: job, slot, count passed over
constexpr DWORD kEventStillRunning = 7904;    // warning: job, slot
constexpr DWORD kEventMalformedJob = 7905;    // error: value name, why
constexpr DWORD kEventStoreFailed = 7906;     // error: what, error code

// One run in progress.
class Run {
 public:
  virtual ~Run() = default;
  // True once the run has ended, with its exit code.
  virtual bool Ended(DWORD* exit_code) = 0;
  // Waits up to timeout_ms for the end; true when it ended.
  virtual bool Wait(DWORD timeout_ms) = 0;
  virtual void Terminate() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the job's command; ERROR_SUCCESS with *run, or the Win32 error of the failed start.
  virtual DWORD Start(const Job& job, std::unique_ptr<Run>* run) = 0;
};

using EventSink = std::function<void(WORD type, DWORD event_id, const std::vector<std::u16string>& strings)>;

// What happened to one slot.
struct SlotResult {
  DWORD job_id = 0;
  Slot slot;
  bool started = false;
  DWORD start_error = 0;
  bool ended = false;
  DWORD exit_code = 0;
};

// A job as listed: its fields, output flags and next run.
struct JobView {
  Job job;
  UCHAR flags = 0;       // input flags, JOB_EXEC_ERROR, JOB_RUNS_TODAY
  bool has_next = false;
  int64_t next_ms = 0;
  bool running = false;
};

class Scheduler {
 public:
  Scheduler(JobStore* store, Launcher* launcher, EventSink events)
      : store_(store), launcher_(launcher), events_(std::move(events)) {}

  // Loads the jobs and passes over the slots missed while the service was down.
  DWORD Load(int64_t wall_ms, int64_t mono_ms);

  DWORD Add(const AT_INFO& info, int64_t wall_ms, DWORD* id);
  DWORD Delete(DWORD min_id, DWORD max_id);
  std::vector<JobView> List(int64_t wall_ms) const;
  bool Get(DWORD id, int64_t wall_ms, JobView* view) const;

  // Notes how the clock moved since the last call, starts every due slot and collects ended runs.
  // Answers the slots dealt with (started, failed or still running).
  std::vector<SlotResult> Poll(int64_t wall_ms, int64_t mono_ms);
  // Collects ended runs: their results go on their jobs; a one-time job goes.
  std::vector<SlotResult> Reap();
  // The earliest next slot of any job; false when there is none.
  bool NextDue(int64_t* instant_ms) const;
  bool AnyRunning() const { return !runs_.empty(); }
  // Waits up to timeout_ms in all for the running jobs, then ends those still running.
  std::vector<SlotResult> StopRuns(DWORD timeout_ms);
  // Waits up to timeout_ms for one job's run; true when it has ended (or none runs).
  bool WaitRun(DWORD job_id, DWORD timeout_ms);

 private:
  struct Active {
    std::unique_ptr<Run> run;
    Slot slot;
  };
  bool NextOf(const Job& job, Slot* slot) const;
  void PassOver(int64_t wall_ms);
  void Rewind(int64_t wall_ms);
  void Save(const Job& job);
  void Drop(DWORD id);
  void Event(WORD type, DWORD id, std::vector<std::u16string> strings);
  SlotResult Finish(DWORD id, Active& a, DWORD exit_code);

  JobStore* store_;
  Launcher* launcher_;
  EventSink events_;
  std::map<DWORD, Job> jobs_;
  std::map<DWORD, Active> runs_;
  bool have_prev_ = false;
  int64_t prev_wall_ = 0, prev_mono_ = 0;
};

}  // namespace zhk::sched
