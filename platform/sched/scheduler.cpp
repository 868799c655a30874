/*
 * Keeps the jobs in memory beside their store and decides which slots run. Load fills the map and
 * sets the clock baseline; each Poll then collects ended runs, compares wall time with monotonic
 * time, and starts due slots through the launcher. A job's last_slot_day is the mark all paths
 * share: NextOf searches after it, and PassOver, Rewind and Poll move it. Runs sit in a separate
 * map under the job's id, so a run can outlive its job.
 */
#include "sched/scheduler.h"

#include <chrono>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/eventlog.h"

namespace zhk::sched {
namespace {

std::u16string Num(uint64_t v) { return FromUtf8(std::to_string(v)); }

}  // namespace

void Scheduler::Event(WORD type, DWORD id, std::vector<std::u16string> strings) {
  // The sink is optional; calling an empty std::function would throw.
  if (events_) events_(type, id, strings);
}

// A failed write is only reported: the job in memory keeps the new values and scheduling goes on
// with them.
void Scheduler::Save(const Job& job) {
  DWORD e = store_->Put(job);
  if (e != ERROR_SUCCESS) Event(EVENTLOG_ERROR_TYPE, kEventStoreFailed, {u"job " + Num(job.id), Num(e)});
}

// Erases from jobs_ even when the store fails, so it must not be called on the current element of
// a loop over jobs_, and references to the job are dead afterwards.
void Scheduler::Drop(DWORD id) {
  DWORD e = store_->Remove(id);
  if (e != ERROR_SUCCESS) Event(EVENTLOG_ERROR_TYPE, kEventStoreFailed, {u"delete job " + Num(id), Num(e)});
  jobs_.erase(id);
}

bool Scheduler::NextOf(const Job& job, Slot* slot) const {
  // A last_slot_day of 0 means that no slot has been dealt with yet.
  if (!job.periodic() && job.last_slot_day != 0) return false;  // a one-time job that has run
  return NextSlot(job, int32_t(job.last_slot_day), FromFileTimeUnits(job.added_time), slot);
}

DWORD Scheduler::Load(int64_t wall_ms, int64_t mono_ms) {
  DWORD e = store_->Open();
  if (e != ERROR_SUCCESS) return e;
  std::vector<Job> jobs;
  std::vector<JobStore::Malformed> bad;
  e = store_->Load(&jobs, &bad);
  if (e != ERROR_SUCCESS) return e;
  for (const auto& b : bad) Event(EVENTLOG_ERROR_TYPE, kEventMalformedJob, {b.name, FromUtf8(b.why)});
  jobs_.clear();
  for (Job& j : jobs) {
    if (!j.periodic() && j.last_slot_day != 0) {
      store_->Remove(j.id);  // its slot was dealt with before a restart
      continue;
    }
    jobs_[j.id] = std::move(j);
  }
  // Marks left by a clock that stood far ahead are pulled back first, so PassOver then works from
  // marks that fit the present time.
  Rewind(wall_ms);
  PassOver(wall_ms);
  have_prev_ = true;
  // With this baseline the first Poll measures clock movement from the load onwards.
  prev_wall_ = wall_ms;
  prev_mono_ = mono_ms;
  return ERROR_SUCCESS;
}

void Scheduler::PassOver(int64_t wall_ms) {
  std::vector<DWORD> done;
  // Slots further back than a year are passed over without being counted one by one.
  const int32_t floor_day = LocalDay(wall_ms) - 400;
  for (auto& [id, job] : jobs_) {
    Slot s, last;
    int count = 0;
    // Bounds the loop below: a daily job takes at most 400 rounds, even when its last_slot_day is
    // still 0.
    if (job.periodic() && int32_t(job.last_slot_day) < floor_day) job.last_slot_day = uint32_t(floor_day);
    // Each round moves the mark past the slot found; a one-time job leaves after one round,
    // because NextOf then answers false.
    while (NextOf(job, &s) && s.instant <= wall_ms) {
      last = s;
      job.last_slot_day = uint32_t(s.day);
      ++count;
    }
    if (count == 0) continue;
    Event(EVENTLOG_WARNING_TYPE, kEventMissedSlot,
          {Num(id), FromUtf8(FormatLocal(last.instant)), Num(count), job.command});
    if (job.periodic()) {
      Save(job);
    } else {
      // Dropped after the loop, since erasing here would invalidate the iterator in use.
      done.push_back(id);
    }
  }
  for (DWORD id : done) Drop(id);
}

void Scheduler::Rewind(int64_t wall_ms) {
  const int32_t today = LocalDay(wall_ms);
  // A clock set back by no more than kMaxCatchUp leaves every job as it is.
  const int64_t ahead = wall_ms + kMaxCatchUpMs;
  for (auto& [id, job] : jobs_) {
    bool changed = false;
    if (FromFileTimeUnits(job.added_time) > ahead) {
      job.added_time = ToFileTimeUnits(wall_ms);
      changed = true;
    }
    // With the clock now at 23:00 the limit is 02:00: a slot dealt with at 00:15 tomorrow stays
    // dealt with, while one at 03:00 is reopened.
    if (job.periodic() && int32_t(job.last_slot_day) > today &&
        SlotInstant(int32_t(job.last_slot_day), job.job_time) > ahead) {
      job.last_slot_day = uint32_t(today - 1);
      // Today's slot, when it has passed, stays passed.
      Slot s;
      if (NextOf(job, &s) && s.instant <= wall_ms) job.last_slot_day = uint32_t(s.day);
      changed = true;
    }
    if (changed) Save(job);
  }
}

DWORD Scheduler::Add(const AT_INFO& info, int64_t wall_ms, DWORD* id) {
  if (!info.Command || !id) return ERROR_INVALID_PARAMETER;
  // The bound is one past kMaxCommand, so an overlong command stays longer than the limit instead
  // of being cut to fit.
  std::u16string command(info.Command, WideLength(info.Command, kMaxCommand + 1));
  if (DWORD e = CheckJob(info.JobTime, info.DaysOfMonth, info.DaysOfWeek, info.Flags, command); e) return e;
  if (jobs_.size() >= kMaxJobs) return ERROR_NOT_ENOUGH_MEMORY;
  Job job;
  if (DWORD e = store_->NewId(&job.id); e) return e;
  job.job_time = DWORD(info.JobTime);
  job.days_of_month = info.DaysOfMonth;
  job.days_of_week = info.DaysOfWeek;
  job.flags = info.Flags;
  job.command = std::move(command);
  job.added_time = ToFileTimeUnits(wall_ms);
  // Stored before it enters jobs_, so a failure leaves both the map and *id untouched.
  if (DWORD e = store_->Put(job); e) return e;
  *id = job.id;
  jobs_[job.id] = std::move(job);
  return ERROR_SUCCESS;
}

// Walks the existing ids, not the numeric range, so a range up to the largest DWORD is cheap. A
// store failure stops it with the earlier ids already deleted. Runs in progress are left alone;
// Finish copes with their missing job.
DWORD Scheduler::Delete(DWORD min_id, DWORD max_id) {
  if (min_id > max_id) return ERROR_INVALID_PARAMETER;
  std::vector<DWORD> ids;
  for (auto it = jobs_.lower_bound(min_id); it != jobs_.end() && it->first <= max_id; ++it) ids.push_back(it->first);
  if (ids.empty()) return NERR_JobNotFound;
  for (DWORD id : ids) {
    if (DWORD e = store_->Remove(id); e) return e;
    jobs_.erase(id);
  }
  return ERROR_SUCCESS;
}

bool Scheduler::Get(DWORD id, int64_t wall_ms, JobView* view) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  const Job& job = it->second;
  view->job = job;
  // JOB_EXEC_ERROR is derived from the last start error for the view and is not written into the
  // job's own flags.
  view->flags = UCHAR(job.flags | (job.last_start_error ? JOB_EXEC_ERROR : 0));
  Slot s;
  view->has_next = NextOf(job, &s);
  view->next_ms = view->has_next ? s.instant : 0;
  if (view->has_next && s.day == LocalDay(wall_ms)) view->flags |= JOB_RUNS_TODAY;
  view->running = runs_.count(id) != 0;
  return true;
}

std::vector<JobView> Scheduler::List(int64_t wall_ms) const {
  std::vector<JobView> out;
  for (const auto& [id, job] : jobs_) {
    JobView v;
    Get(id, wall_ms, &v);
    out.push_back(std::move(v));
  }
  return out;
}

bool Scheduler::NextDue(int64_t* instant_ms) const {
  bool any = false;
  for (const auto& [id, job] : jobs_) {
    Slot s;
    if (NextOf(job, &s) && (!any || s.instant < *instant_ms)) {
      *instant_ms = s.instant;
      any = true;
    }
  }
  return any;
}

// Records a run's end on its job, if that still exists; a one-time job is dropped here. Removing
// the entry from runs_ is left to the caller, which is iterating over it.
SlotResult Scheduler::Finish(DWORD id, Active& a, DWORD exit_code) {
  SlotResult r{id, a.slot, true, 0, true, exit_code};
  auto it = jobs_.find(id);
  std::u16string command = it != jobs_.end() ? it->second.command : u"";
  if (exit_code != 0) Event(EVENTLOG_WARNING_TYPE, kEventExitCode, {Num(id), command, Num(exit_code)});
  if (it != jobs_.end()) {
    it->second.last_exit_code = exit_code;
    it->second.last_start_error = 0;
    if (it->second.periodic()) {
      Save(it->second);
    } else {
      Drop(id);
    }
  }
  return r;
}

std::vector<SlotResult> Scheduler::Reap() {
  std::vector<SlotResult> out;
  for (auto it = runs_.begin(); it != runs_.end();) {
    DWORD code = 0;
    if (it->second.run->Ended(&code)) {
      out.push_back(Finish(it->first, it->second, code));
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<SlotResult> Scheduler::Poll(int64_t wall_ms, int64_t mono_ms) {
  // Reaped first, so that a run which has just ended does not make its job's next slot count as
  // still running.
  std::vector<SlotResult> out = Reap();
  if (have_prev_) {
    const int64_t expected = prev_wall_ + (mono_ms - prev_mono_);
    // If the last call was at 10:00 and one monotonic minute has passed, 10:01 is expected. A wall
    // time of 12:01 is 2 hours ahead, so the slots between run below; 14:01 is 4 hours ahead, so
    // they are passed over.
    if (wall_ms - expected > kMaxCatchUpMs) PassOver(wall_ms);  // a new time: nothing made up
    if (wall_ms < expected) Rewind(wall_ms);
  }
  have_prev_ = true;
  prev_wall_ = wall_ms;
  prev_mono_ = mono_ms;
  for (;;) {
    Job* due = nullptr;
    Slot slot;
    for (auto& [id, job] : jobs_) {
      Slot s;
      // The strict comparison gives slots at the same instant to the lowest job id first.
      if (NextOf(job, &s) && s.instant <= wall_ms && (!due || s.instant < slot.instant)) {
        due = &job;
        slot = s;
      }
    }
    if (!due) break;
    Job& job = *due;
    const DWORD id = job.id;
    // Moving the mark before any outcome is known ensures that no path below picks this slot
    // again, so the loop ends.
    job.last_slot_day = uint32_t(slot.day);
    SlotResult r{id, slot};
    if (runs_.count(id)) {
      Event(EVENTLOG_WARNING_TYPE, kEventStillRunning, {Num(id), FromUtf8(FormatLocal(slot.instant)), job.command});
      Save(job);
      out.push_back(r);
      continue;
    }
    job.last_run_time = ToFileTimeUnits(wall_ms);
    // The slot is stored as dealt with before the run starts: a crash or restart never repeats it.
    if (DWORD e = store_->Put(job); e != ERROR_SUCCESS) {
      Event(EVENTLOG_ERROR_TYPE, kEventStoreFailed, {u"job " + Num(id), Num(e)});
      r.start_error = e;
      out.push_back(r);
      continue;
    }
    std::unique_ptr<Run> run;
    DWORD e = launcher_->Start(job, &run);
    if (e != ERROR_SUCCESS || !run) {
      job.last_start_error = e ? e : ERROR_GEN_FAILURE;
      r.start_error = job.last_start_error;
      Event(EVENTLOG_ERROR_TYPE, kEventStartFailed, {Num(id), job.command, Num(job.last_start_error)});
      if (job.periodic()) {
        Save(job);
      } else {
        // The job reference is invalid from here on; the event above has already used its command.
        Drop(id);
      }
      out.push_back(r);
      continue;
    }
    r.started = true;
    // The check above ruled out a run under this id, so no live run is replaced.
    runs_[id] = Active{std::move(run), slot};
    out.push_back(r);
  }
  return out;
}

// Leaves an ended run in runs_; its result is recorded by the next Reap or Poll.
bool Scheduler::WaitRun(DWORD job_id, DWORD timeout_ms) {
  auto it = runs_.find(job_id);
  return it == runs_.end() || it->second.run->Wait(timeout_ms);
}

std::vector<SlotResult> Scheduler::StopRuns(DWORD timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<SlotResult> out;
  for (auto& [id, a] : runs_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All runs share one deadline: with 10000 ms in all, a first run that takes 7000 leaves 3000
    // for the next, and a deadline already past gives 0.
    if (!a.run->Wait(DWORD(std::max<int64_t>(0, left.count())))) {
      a.run->Terminate();
      // This wait comes on top of timeout_ms, up to 5 seconds for each run terminated.
      a.run->Wait(5000);
    }
    DWORD code = 0;
    a.run->Ended(&code);
    out.push_back(Finish(id, a, code));
  }
  runs_.clear();
  return out;
}

}  // namespace zhk::sched
