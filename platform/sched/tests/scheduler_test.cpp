// The runner's rules in-process: a manual clock, a launcher double and a registry store in a
// temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/winerror.h"
#include "sched/scheduler.h"
#include "sched/tests/sched_fixture.h"
#include "win32/eventlog.h"

namespace zhk::sched {
namespace {

using testing::HaveZone;
using testing::TempStore;
using testing::Utc;
using testing::ZoneScope;

constexpr DWORD At(int h, int m) { return DWORD((h * 60 + m) * 60000); }

struct RunState {
  bool ended = false;
  DWORD code = 0;
};

class FakeRun : public Run {
 public:
  explicit FakeRun(std::shared_ptr<RunState> s) : s_(std::move(s)) {}
  bool Ended(DWORD* code) override {
    if (s_->ended) *code = s_->code;
    return s_->ended;
  }
  bool Wait(DWORD) override { return s_->ended; }
  void Terminate() override {
    s_->ended = true;
    s_->code = 1;
  }

 private:
  std::shared_ptr<RunState> s_;
};

class FakeLauncher : public Launcher {
 public:
  DWORD Start(const Job& job, std::unique_ptr<Run>* run) override {
    if (start_error) return start_error;
    started.push_back(job.id);
    auto s = std::make_shared<RunState>();
    s->ended = finish_at_once;
    s->code = exit_code;
    states.push_back(s);
    *run = std::make_unique<FakeRun>(s);
    return ERROR_SUCCESS;
  }
  std::vector<DWORD> started;
  std::vector<std::shared_ptr<RunState>> states;
  bool finish_at_once = true;
  DWORD exit_code = 0;
  DWORD start_error = 0;
};

struct Logged {
  WORD type;
  DWORD id;
  std::vector<std::u16string> strings;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveZone("Europe/Berlin")) GTEST_SKIP() << "tzdata missing";
    zone_ = std::make_unique<ZoneScope>("Europe/Berlin");
    Open(Utc("2026-06-10 06:00"));
  }
  // (Re)starts the scheduler over the store, as a service start does.
  void Open(int64_t wall) {
    wall_ = wall;
    sched_.reset();
    jobs_ = std::make_unique<JobStore>(store_.get());
    sched_ = std::make_unique<Scheduler>(jobs_.get(), &launcher_, [this](WORD t, DWORD id, const auto& s) {
      events_.push_back({t, id, s});
    });
    ASSERT_EQ(sched_->Load(wall_, mono_), ERROR_SUCCESS);
  }
  DWORD Add(DWORD time, DWORD dom, UCHAR dow, UCHAR flags, const char16_t* command = u"prog arg") {
    AT_INFO info{time, dom, dow, flags, const_cast<WCHAR*>(command)};
    DWORD id = 0;
    EXPECT_EQ(sched_->Add(info, wall_, &id), ERROR_SUCCESS);
    return id;
  }
  // Time passes (wall and monotonic together) to `wall`.
  std::vector<SlotResult> PassTo(int64_t wall) {
    mono_ += wall - wall_;
    wall_ = wall;
    return sched_->Poll(wall_, mono_);
  }
  // The clock is set to `wall` (the monotonic time does not move).
  std::vector<SlotResult> SetTo(int64_t wall) {
    wall_ = wall;
    return sched_->Poll(wall_, mono_);
  }
  size_t Count(DWORD event_id) const {
    return size_t(std::count_if(events_.begin(), events_.end(), [&](const Logged& l) { return l.id == event_id; }));
  }

  std::unique_ptr<ZoneScope> zone_;
  TempStore store_;
  std::unique_ptr<JobStore> jobs_;
  FakeLauncher launcher_;
  std::vector<Logged> events_;
  std::unique_ptr<Scheduler> sched_;
  int64_t wall_ = 0, mono_ = 1000;
};

TEST_F(SchedulerTest, DailyJobRunsOncePerDayAndKeepsItsResult) {
  DWORD id = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  EXPECT_TRUE(PassTo(Utc("2026-06-10 06:59")).empty());
  auto r = PassTo(Utc("2026-06-10 07:00"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].started);
  EXPECT_EQ(PassTo(Utc("2026-06-10 07:30")).size(), 1u);  // the ended run is collected
  EXPECT_TRUE(PassTo(Utc("2026-06-11 06:59")).empty());
  EXPECT_EQ(PassTo(Utc("2026-06-11 07:00")).size(), 1u);
  EXPECT_EQ(launcher_.started, (std::vector<DWORD>{id, id}));
  JobView v;
  ASSERT_TRUE(sched_->Get(id, wall_, &v));
  EXPECT_EQ(v.job.last_run_time, ToFileTimeUnits(Utc("2026-06-11 07:00")));
  EXPECT_EQ(v.flags, JOB_RUN_PERIODICALLY);  // ran today already: not JOB_RUNS_TODAY
}

TEST_F(SchedulerTest, OneTimeJobRunsOnceAndIsGone) {
  DWORD id = Add(At(8, 30), 0, 0, 0);
  JobView v;
  ASSERT_TRUE(sched_->Get(id, wall_, &v));
  EXPECT_TRUE(v.flags & JOB_RUNS_TODAY);
  PassTo(Utc("2026-06-10 06:30"));
  PassTo(Utc("2026-06-10 06:31"));
  EXPECT_EQ(launcher_.started, std::vector<DWORD>{id});
  EXPECT_TRUE(sched_->List(wall_).empty());
  PassTo(Utc("2026-06-11 06:30"));
  EXPECT_EQ(launcher_.started.size(), 1u);
  Open(wall_);  // and not back after a restart
  EXPECT_TRUE(sched_->List(wall_).empty());
}

TEST_F(SchedulerTest, SpringForwardRunsAtThreeAndFallBackRunsOnce) {
  Open(Utc("2026-03-28 22:00"));
  DWORD id = Add(At(2, 30), 0, 0x7F, JOB_RUN_PERIODICALLY);
  EXPECT_TRUE(PassTo(Utc("2026-03-29 00:59")).empty());
  EXPECT_EQ(PassTo(Utc("2026-03-29 01:00")).size(), 1u);  // 03:00 CEST, the end of the gap
  Open(Utc("2026-10-24 22:00"));
  launcher_.started.clear();
  PassTo(Utc("2026-10-25 00:30"));  // 02:30 CEST
  PassTo(Utc("2026-10-25 01:30"));  // 02:30 CET, the same wall time again
  PassTo(Utc("2026-10-25 12:00"));
  EXPECT_EQ(launcher_.started, std::vector<DWORD>{id});
}

TEST_F(SchedulerTest, ClockSetForwardTwoHoursRunsTheSkippedSlotNow) {
  Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);  // 07:00 UTC
  auto r = SetTo(Utc("2026-06-10 08:00"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].started);
  EXPECT_EQ(Count(kEventMissedSlot), 0u);
}

TEST_F(SchedulerTest, ClockSetForwardFiveHoursMakesNothingUp) {
  DWORD id = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  EXPECT_TRUE(SetTo(Utc("2026-06-10 11:00")).empty());
  EXPECT_TRUE(launcher_.started.empty());
  EXPECT_EQ(Count(kEventMissedSlot), 1u);
  EXPECT_EQ(PassTo(Utc("2026-06-11 07:00")).size(), 1u);  // the next slot runs
  EXPECT_EQ(launcher_.started, std::vector<DWORD>{id});
}

TEST_F(SchedulerTest, ClockSetBackNeverRunsASlotAgain) {
  Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  PassTo(Utc("2026-06-10 07:05"));
  SetTo(Utc("2026-06-10 06:05"));  // back 1 hour
  PassTo(Utc("2026-06-10 07:05"));
  PassTo(Utc("2026-06-10 08:00"));
  EXPECT_EQ(launcher_.started.size(), 1u);
  // Back across midnight: the day dealt with lies ahead again, and its slot still does not run twice.
  DWORD night = Add(At(0, 15), 0, 0x7F, JOB_RUN_PERIODICALLY);
  PassTo(Utc("2026-06-10 22:30"));  // 00:30 on the 11th
  SetTo(Utc("2026-06-10 21:00"));   // back 1.5 hours, to 23:00 on the 10th
  PassTo(Utc("2026-06-10 23:00"));
  EXPECT_EQ(std::count(launcher_.started.begin(), launcher_.started.end(), night), 1);
}

// The clock set a year ahead by mistake, a daily job run there and another added there, then the clock
// corrected, while running and across a restart: both jobs go on from the corrected time, a slot still
// ahead today runs and one already passed does not.
TEST_F(SchedulerTest, ClockCorrectedBackFromAYearAheadKeepsJobsRunning) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "corrected while stopped" : "corrected while running");
    Open(Utc("2026-06-10 06:00"));
    for (const JobView& v : sched_->List(wall_)) sched_->Delete(v.job.id, v.job.id);
    launcher_.started.clear();
    DWORD ran = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);  // 07:00 UTC
    SetTo(Utc("2027-06-10 06:00"));
    PassTo(Utc("2027-06-10 07:05"));
    DWORD added = Add(At(12, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);  // 10:00 UTC
    ASSERT_EQ(launcher_.started, std::vector<DWORD>{ran});
    if (restart) {
      Open(Utc("2026-06-10 07:30"));
    } else {
      SetTo(Utc("2026-06-10 07:30"));
    }
    for (const JobView& v : sched_->List(wall_)) {
      EXPECT_EQ(FormatLocal(v.next_ms), v.job.id == ran ? "2026-06-11 09:00" : "2026-06-10 12:00");
    }
    for (const char* t : {"2026-06-10 10:05", "2026-06-11 07:05", "2026-06-11 10:05"}) PassTo(Utc(t));
    EXPECT_EQ(launcher_.started, (std::vector<DWORD>{ran, added, ran, added}));
  }
}

TEST_F(SchedulerTest, RestartMakesNothingUpAndNeverRepeatsASlot) {
  DWORD daily = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  DWORD once = Add(At(10, 0), 0, 0, 0);
  PassTo(Utc("2026-06-10 07:00"));  // the daily job ran
  Open(Utc("2026-06-10 07:00"));    // restart right after the run
  PassTo(Utc("2026-06-10 07:01"));
  EXPECT_EQ(launcher_.started, std::vector<DWORD>{daily});
  // Down for two days: nothing made up, one warning per job, the one-time job gone.
  Open(Utc("2026-06-12 12:00"));
  EXPECT_EQ(Count(kEventMissedSlot), 2u);
  auto left = sched_->List(wall_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].job.id, daily);
  EXPECT_NE(once, daily);
  PassTo(Utc("2026-06-12 13:00"));
  EXPECT_EQ(launcher_.started.size(), 1u);
  PassTo(Utc("2026-06-13 07:00"));
  EXPECT_EQ(launcher_.started.size(), 2u);
}

TEST_F(SchedulerTest, YearsOfDowntimeAreOneWarningAndNoRunNow) {
  Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  Open(Utc("2029-06-10 12:00"));
  EXPECT_EQ(Count(kEventMissedSlot), 1u);
  EXPECT_TRUE(PassTo(Utc("2029-06-10 13:00")).empty());
  EXPECT_EQ(PassTo(Utc("2029-06-11 07:00")).size(), 1u);
}

TEST_F(SchedulerTest, RunStillGoingIsNotStartedAgain) {
  launcher_.finish_at_once = false;
  Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  PassTo(Utc("2026-06-10 07:00"));
  PassTo(Utc("2026-06-11 07:00"));
  EXPECT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(Count(kEventStillRunning), 1u);
  launcher_.states[0]->ended = true;
  launcher_.states[0]->code = 3;
  auto r = PassTo(Utc("2026-06-11 07:01"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].exit_code, 3u);
  EXPECT_EQ(Count(kEventExitCode), 1u);
}

TEST_F(SchedulerTest, StartFailureSetsExecErrorAndWritesAnEvent) {
  launcher_.start_error = ERROR_FILE_NOT_FOUND;
  DWORD id = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  PassTo(Utc("2026-06-10 07:00"));
  JobView v;
  ASSERT_TRUE(sched_->Get(id, wall_, &v));
  EXPECT_TRUE(v.flags & JOB_EXEC_ERROR);
  EXPECT_EQ(v.job.last_start_error, DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Count(kEventStartFailed), 1u);
  Open(wall_);  // kept across a restart
  ASSERT_TRUE(sched_->Get(id, wall_, &v));
  EXPECT_TRUE(v.flags & JOB_EXEC_ERROR);
}

TEST_F(SchedulerTest, BadJobsAreRefusedAndNothingIsStored) {
  const std::u16string long_command = u"p " + std::u16string(1021, u'x');
  struct Bad {
    const char* name;
    DWORD_PTR time;
    DWORD dom;
    UCHAR dow;
    UCHAR flags;
    std::u16string command;
  } cases[] = {
      {"JobTime a whole day", kDayMs, 0, 0, 0, u"prog"},
      {"DaysOfMonth bit 31", 0, 0x80000000u, 0, 1, u"prog"},
      {"DaysOfWeek bit 7", 0, 0, 0x80, 1, u"prog"},
      {"flag 0x08", 0, 0, 1, 0x09, u"prog"},
      {"output flag as input", 0, 0, 1, JOB_EXEC_ERROR, u"prog"},
      {"periodic without days", 0, 0, 0, 1, u"prog"},
      {"empty command", 0, 0, 0, 0, u""},
      {"blank command", 0, 0, 0, 0, u"   "},
      {"unbalanced quote", 0, 0, 0, 0, u"prog \"a b"},
      {"relative path", 0, 0, 0, 0, u"../x"},
      {"absolute path", 0, 0, 0, 0, u"/bin/sh"},
      {"control character", 0, 0, 0, 0, u"prog a\nb"},
      {"1024 characters", 0, 0, 0, 0, long_command + u"x"},
  };
  ASSERT_EQ(long_command.size(), kMaxCommand);
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    AT_INFO info{b.time, b.dom, b.dow, b.flags, const_cast<WCHAR*>(b.command.c_str())};
    DWORD id = 0;
    EXPECT_EQ(sched_->Add(info, wall_, &id), DWORD(ERROR_INVALID_PARAMETER));
  }
  std::vector<Job> stored;
  std::vector<JobStore::Malformed> bad;
  ASSERT_EQ(jobs_->Load(&stored, &bad), ERROR_SUCCESS);
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(bad.empty());
  AT_INFO ok{0, 0, 0, 0, const_cast<WCHAR*>(long_command.c_str())};
  DWORD id = 0;
  EXPECT_EQ(sched_->Add(ok, wall_, &id), ERROR_SUCCESS);
  EXPECT_EQ(id, 1u);
}

TEST_F(SchedulerTest, AddFailingAtEveryStoreStepLeavesAWholeJobOrNone) {
  int failed = 0, added = 0;
  for (int n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    store_.get()->FailStepForTest(n);
    AT_INFO info{At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY, const_cast<WCHAR*>(u"prog \"a b\"")};
    DWORD id = 0;
    DWORD e = sched_->Add(info, wall_, &id);
    store_.get()->FailStepForTest(0);
    ++(e == ERROR_SUCCESS ? added : failed);
    // Judged from the store as a restart reads it.
    std::vector<Job> stored;
    std::vector<JobStore::Malformed> bad;
    ASSERT_EQ(jobs_->Load(&stored, &bad), ERROR_SUCCESS);
    EXPECT_TRUE(bad.empty());
    const bool there = std::any_of(stored.begin(), stored.end(), [&](const Job& j) { return j.id == id && id; });
    EXPECT_EQ(there, e == ERROR_SUCCESS);
    for (const Job& j : stored) EXPECT_EQ(j.command, u"prog \"a b\"");
    if (e == ERROR_SUCCESS) {
      // Ids stay unique whatever failed before.
      std::vector<DWORD> ids;
      for (const Job& j : stored) ids.push_back(j.id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(added, 0);
}

TEST_F(SchedulerTest, IdsAreNeverReusedAndDeleteTakesARange) {
  DWORD a = Add(At(9, 0), 0, 1, 1), b = Add(At(9, 0), 0, 1, 1), c = Add(At(9, 0), 0, 1, 1);
  EXPECT_EQ(sched_->Delete(b, c), ERROR_SUCCESS);
  EXPECT_EQ(sched_->Delete(b, b), NERR_JobNotFound);
  EXPECT_EQ(sched_->Delete(c, a), DWORD(ERROR_INVALID_PARAMETER));
  Open(wall_);
  DWORD d = Add(At(9, 0), 0, 1, 1);
  EXPECT_EQ(d, c + 1);
  ASSERT_EQ(sched_->List(wall_).size(), 2u);
}

TEST_F(SchedulerTest, MalformedRecordIsReportedAndNeverRun) {
  DWORD id = Add(At(9, 0), 0, 0x7F, JOB_RUN_PERIODICALLY);
  registry::KeyId key;
  ASSERT_EQ(store_.get()->OpenKey(registry::kRegistryKey, std::u16string(kScheduleServiceKey) + u"\\Jobs", &key),
            ERROR_SUCCESS);
  Job job;
  job.id = id + 1;
  job.job_time = At(9, 0);
  job.days_of_week = 0x7F;
  job.flags = 1;
  job.command = u"prog";
  auto bytes = EncodeJob(job);
  bytes[22] = 1;  // a reserved field
  ASSERT_EQ(store_.get()->SetValue(key, JobStore::ValueName(id + 1), registry::Value::Binary(bytes)),
            ERROR_SUCCESS);
  ASSERT_EQ(store_.get()->SetValue(key, u"0000000099", registry::Value::Binary("short", 5)), ERROR_SUCCESS);
  Open(wall_);
  EXPECT_EQ(Count(kEventMalformedJob), 2u);
  PassTo(Utc("2026-06-10 07:00"));
  EXPECT_EQ(launcher_.started, std::vector<DWORD>{id});
}

TEST(JobCommand, ArgumentVector) {
  struct Case {
    std::u16string command;
    std::vector<std::u16string> words;
  } cases[] = {
      {u"prog a  b", {u"prog", u"a", u"b"}},
      {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
      {u"prog x\"a b\"y", {u"prog", u"xa by"}},
      {u"prog \"\"", {u"prog", u""}},
      {u"prog ; $(id) * \\\"", {u"prog", u";", u"$(id)", u"*", u"\\"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> words;
    bool ok = SplitCommand(c.command, &words);
    if (c.command.find(u"\\\"") != std::u16string::npos) {
      EXPECT_FALSE(ok);  // no escapes: the quote opens a run that never closes
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(words, c.words);
  }
}

TEST(JobRecord, RoundTripsAndRefusesEveryTruncation) {
  Job job;
  job.id = 7;
  job.job_time = At(7, 30);
  job.days_of_week = 0x41;
  job.flags = 1;
  job.command = u"KEENSHOT.EXE \"disk\"";
  job.last_slot_day = 20000;
  job.last_exit_code = 3;
  job.added_time = 5;
  job.last_run_time = 6;
  auto bytes = EncodeJob(job);
  ASSERT_EQ(bytes.size(), sizeof(JobRecordHeader) + 2 * job.command.size());
  EXPECT_EQ(bytes[0], 'Z');
  Job back;
  std::string why;
  ASSERT_TRUE(DecodeJob(bytes.data(), bytes.size(), &back, &why)) << why;
  EXPECT_EQ(EncodeJob(back), bytes);
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeJob(bytes.data(), n, &back, &why)) << n;
  bytes.push_back(0);
  EXPECT_FALSE(DecodeJob(bytes.data(), bytes.size(), &back, &why));
}

}  // namespace
}  // namespace zhk::sched
