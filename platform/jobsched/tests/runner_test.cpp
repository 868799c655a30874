// The runner under a test clock, in-process over a store: which days and times processes start,
// restarts, end times, must-start times, error conditions, dependencies and their notifications,
// launches and machine choice, and the owner's account that a process runs for. Agents are simulated: each poll takes the work and reports the exit
// code the row gives for the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <map>

#include "jobsched/dispatcher.h"
#include "jobsched/store.h"

namespace zhk::jobsched {
namespace {

constexpr int64_t kHour = 3600 * 1000;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/zhk-jobsched-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string why;
    store_ = JobStore::Open(dir_ + "/jobsched.db", &why, FastHashOptions());
    ASSERT_NE(store_, nullptr) << why;
    for (const char* m : {"NODEA", "NODEB"}) ASSERT_EQ(store_->AddItem(ItemKind::kMachine, m), ERROR_SUCCESS);
    ASSERT_EQ(store_->AddItem(ItemKind::kClass, "Disk"), ERROR_SUCCESS);
    ASSERT_EQ(store_->AddMembership(ItemKind::kClass, "Disk", "NODEB"), ERROR_SUCCESS);
    ASSERT_EQ(store_->AddItem(ItemKind::kCalendar, "Holidays"), ERROR_SUCCESS);
    // The owner of the schedules saved here.
    ASSERT_EQ(store_->AddAccount({"ops", true, true, "zhkjobs"}, "x"), ERROR_SUCCESS);
  }
  void TearDown() override {
    dispatcher_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Saves a schedule of the processes given (ids reserved here; parents name indexes + 1).
  void Save(std::vector<Process> processes, const std::string& name = "S") {
    Schedule s;
    s.name = name;
    for (Process& p : processes) {
      int32_t id = 0;
      ASSERT_EQ(store_->ReserveProcessId("ops", &id), ERROR_SUCCESS);
      for (Dependency& d : p.parents) d.parent = s.processes[size_t(d.parent - 1)].id;
      p.id = id;
      if (p.program_name.empty()) p.program_name = "job";
      s.processes.push_back(p);
    }
    uint64_t v = 0;
    ASSERT_EQ(store_->SaveSchedule(s, "ops", false, &v), ERROR_SUCCESS);
    ids_ = {};
    for (const Process& p : s.processes) ids_.push_back(p.id);
  }
  void Begin(int64_t now) {
    now_ = now;
    dispatcher_ = std::make_unique<Dispatcher>(store_.get(), now_);
    dispatcher_->Tick(now_);
  }
  // Moves the clock to `to` through every instant the runner names; at each the agent of `machine`
  // polls and ends what it takes with exit_of(process) (or keeps it running when that says -1).
  void AdvanceTo(int64_t to, const std::string& machine = "NODEA") {
    for (int guard = 0; guard < 100000; ++guard) {
      Agent(machine);
      int64_t wake = dispatcher_->NextWake(now_);
      if (wake > to) break;
      now_ = std::max(wake, now_ + 1);
      dispatcher_->Tick(now_);
    }
    now_ = to;
    dispatcher_->Tick(now_);
    Agent(machine);
  }
  // Polls again while the answers bring work (ends free children at the same instant).
  void Agent(const std::string& machine) {
    for (int round = 0; round < 100 && AgentRound(machine); ++round) {
    }
  }
  bool AgentRound(const std::string& machine) {
    Work w = dispatcher_->Poll(machine, now_);
    bool any = !w.start.empty() || !w.terminate.empty();
    for (int64_t t : w.terminate) EXPECT_EQ(dispatcher_->Report(machine, t, 143, false, now_), ERROR_SUCCESS);
    for (const WorkItem& i : w.start) {
      int exit = exit_of ? exit_of(i.process) : 0;
      if (exit >= 0) {
        EXPECT_EQ(dispatcher_->Report(machine, i.run, exit, false, now_), ERROR_SUCCESS);
      } else {
        held_.push_back(i.run);
      }
    }
    return any;
  }
  std::vector<RunRecord> Runs() {
    std::vector<RunRecord> runs;
    EXPECT_EQ(store_->ListRuns("", &runs), ERROR_SUCCESS);
    return runs;
  }
  // "hh:outcome" for every run record of the process, in order.
  std::vector<std::string> Of(int32_t process) {
    std::vector<std::string> out;
    for (const RunRecord& r : Runs()) {
      if (r.process != process) continue;
      time_t s = time_t(r.start_ms / 1000);
      tm t{};
      gmtime_r(&s, &t);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                    r.outcome.c_str());
      out.push_back(buf);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<int32_t> ids_;
  std::vector<int64_t> held_;
  int64_t now_ = 0;
  std::function<int(int32_t)> exit_of;
};

// 2026-03-02 is a Monday; March has 31 days.
int64_t March(int day, int hour = 0, int minute = 0) {
  return LocalMidnight(Date{2026, 3, day}) + hour * kHour + minute * 60000;
}

Process Every(const std::string& start = "090000") {
  Process p;
  p.start_time = start;
  p.week_days = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
  return p;
}

TEST_F(Runner, DaysAndTimes) {
  struct Row {
    const char* name;
    std::function<Process()> make;
    int from, to;  // days of March the clock passes
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"every day", [] { return Every(); }, 1, 3,
       {"03/01 09:00 succeeded", "03/02 09:00 succeeded", "03/03 09:00 succeeded"}},
      {"one date",
       [] {
         Process p;
         p.start_time = "081500";
         p.run_on_dates = {RunOnDates{false, false, Date{2026, 3, 2}, Date{2026, 3, 2}}};
         return p;
       },
       1, 4, {"03/02 08:15 succeeded"}},
      {"weekly on Monday",
       [] {
         Process p;
         p.start_time = "120000";
         p.week_days = {1, 1, 1, 1, 1};
         return p;
       },
       1, 10, {"03/02 12:00 succeeded", "03/09 12:00 succeeded"}},
      {"monthly in week 5",
       [] {
         Process p;
         p.week_days = {0, 0, 0, 0, 0x7F};
         return p;
       },
       27, 31, {"03/29 00:00 succeeded", "03/30 00:00 succeeded", "03/31 00:00 succeeded"}},
      {"a calendar",
       [] {
         Process p;
         p.start_time = "070000";
         p.calendars = {CalendarRef{"Holidays", true}};
         return p;
       },
       1, 5, {"03/04 07:00 succeeded"}},
      {"kept from a calendar's dates",
       [] {
         Process p = Every("070000");
         p.calendars = {CalendarRef{"Holidays", false}};
         return p;
       },
       3, 5, {"03/03 07:00 succeeded", "03/05 07:00 succeeded"}},
      {"run today only",
       [] {
         Process p = Every("100000");
         p.run_today_only = true;
         p.saved_on = Date{2026, 3, 2};
         return p;
       },
       1, 4, {"03/02 10:00 succeeded"}},
      {"effective from the 3rd",
       [] {
         Process p = Every("100000");
         p.effective_date = "030326";
         return p;
       },
       1, 4, {"03/03 10:00 succeeded", "03/04 10:00 succeeded"}},
      {"restart every hour until the end time",
       [] {
         Process p = Every("090000");
         p.end_time = "120000";
         p.restart_every = "01 00 00";
         return p;
       },
       2, 2, {"03/02 09:00 succeeded", "03/02 10:00 succeeded", "03/02 11:00 succeeded"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    ASSERT_EQ(store_->SetCalendarDates("Holidays", {Date{2026, 3, 4}}), ERROR_SUCCESS);
    Save({row.make()});
    Begin(March(row.from));
    AdvanceTo(March(row.to, 23, 59));
    EXPECT_EQ(Of(ids_[0]), row.want);
  }
}

TEST_F(Runner, EndTimeMustStartAndClockJumps) {
  // Ended at its end time: the agent is told to end it, and the end is no failure.
  Process p = Every("090000");
  p.end_time = "100000";
  p.terminated_at_end_time = "-1";
  Process child = Every("000000");  // due the same day, after its parent
  child.parents = {Dependency{1}};
  Save({p, child});
  exit_of = [&](int32_t id) { return id == ids_[0] ? -1 : 0; };
  Begin(March(2));
  AdvanceTo(March(2, 11));
  EXPECT_EQ(Of(ids_[0]), std::vector<std::string>{"03/02 09:00 ended at end time"});
  EXPECT_EQ(Of(ids_[1]), std::vector<std::string>{"03/02 10:00 succeeded"});

  // Must start by 09:30: no agent polls until 10:00, so it is missed; its child does not run.
  TearDown();
  SetUp();
  Process late = Every("090000");
  late.use_must_start_by = true;
  late.must_start_by = "093000";
  Save({late, child});
  Begin(March(2));
  for (now_ = March(2); now_ < March(2, 10); now_ = std::min(dispatcher_->NextWake(now_), March(2, 10))) {
    dispatcher_->Tick(now_);
  }
  AdvanceTo(March(2, 12));
  EXPECT_EQ(Of(ids_[0]), std::vector<std::string>{"03/02 09:30 missed"});
  EXPECT_EQ(Of(ids_[1]), std::vector<std::string>{"03/02 09:30 not run"});

  // A server started at 10:00 does not make up the 09:00 start.
  TearDown();
  SetUp();
  exit_of = nullptr;
  Save({Every("090000")});
  Begin(March(2, 10));
  AdvanceTo(March(3, 9, 30));
  EXPECT_EQ(Of(ids_[0]), std::vector<std::string>{"03/03 09:00 succeeded"});
}

// A schedule saved during the day runs that day from then on; one whose time has passed waits for the
// next day; saving a schedule again while its day's run waits does not give it a second run.
TEST_F(Runner, SchedulesSavedDuringTheDay) {
  Begin(March(2, 9));
  Save({Every("100000")}, "Later");
  const int32_t later = ids_[0];
  dispatcher_->Saved("Later", now_);
  dispatcher_->Saved("Later", now_);
  Save({Every("080000")}, "Passed");
  const int32_t passed = ids_[0];
  dispatcher_->Saved("Passed", now_);
  AdvanceTo(March(3, 9));
  EXPECT_EQ(Of(later), (std::vector<std::string>{"03/02 10:00 succeeded"}));
  EXPECT_EQ(Of(passed), (std::vector<std::string>{"03/03 08:00 succeeded"}));
}

TEST_F(Runner, ErrorConditionsDependenciesAndNotifications) {
  struct Row {
    const char* condition;  // "" without UseErrorReturnCode
    int exit;
    bool failed;
  };
  const Row rows[] = {{"", 0, false}, {"", 1, false},    {"> 5", 6, true},  {"> 5", 5, false}, {"< 2", 1, true},
                      {"< 2", 2, false}, {"= 3", 3, true}, {"4", 4, true},   {"4", 0, false},   {"!= 0", 7, true},
                      {"!= 0", 0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.condition) + " exit " + std::to_string(row.exit));
    TearDown();
    SetUp();
    Process parent;
    parent.use_error_return_code = *row.condition != 0;
    parent.error_ret_code = row.condition;
    parent.mail_notify_error = parent.mail_notify_success = true;
    parent.mail_name_error = "ops@example.com";
    parent.mail_name_success = "ok@example.com";
    parent.use_pager_error = true;
    parent.pager_number_error = "5550100";
    parent.pager_msg_error = "job failed";
    Process child;
    child.parents = {Dependency{1}};
    Save({parent, child});
    exit_of = [&](int32_t id) { return id == ids_[0] ? row.exit : 0; };
    Begin(March(2, 8));
    int64_t launch = 0;
    ASSERT_EQ(dispatcher_->Launch("S", now_, &launch), ERROR_SUCCESS);
    EXPECT_GT(launch, 0);
    EXPECT_TRUE(dispatcher_->Active("S"));
    AdvanceTo(March(2, 8, 1));
    EXPECT_FALSE(dispatcher_->Active("S"));
    EXPECT_EQ(Of(ids_[0]), std::vector<std::string>{std::string("03/02 08:00 ") + (row.failed ? "failed" : "succeeded")});
    EXPECT_EQ(Of(ids_[1]), std::vector<std::string>{std::string("03/02 08:00 ") + (row.failed ? "not run" : "succeeded")});
    std::vector<NotificationRecord> notes;
    ASSERT_EQ(store_->ListNotifications("S", &notes), ERROR_SUCCESS);
    if (row.failed) {
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_EQ(notes[0].kind + " " + notes[0].address, "mail ops@example.com");
      EXPECT_EQ(notes[1].kind + " " + notes[1].address + " " + notes[1].message, "pager 5550100 job failed");
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].kind + " " + notes[0].address, "mail ok@example.com");
    }
    for (const RunRecord& r : Runs()) {
      if (r.outcome != "not run") {
        EXPECT_EQ(r.machine, "NODEA");
      }
    }
  }
}

TEST_F(Runner, LaunchOrderMachinesAndReports) {
  // Three processes saved child first: the launch starts them parent first, one after another.
  Process a, b, c;
  b.parents = {Dependency{1}};
  c.parents = {Dependency{2}};
  c.machine_choice = MachineChoice::kGroupsAndClasses;
  c.classes = {"Disk"};  // NODEB only
  Save({a, b, c});
  Begin(March(2, 8));
  int64_t launch = 0;
  uint64_t before = dispatcher_->Changes("S");
  ASSERT_EQ(dispatcher_->Launch("S", now_, &launch), ERROR_SUCCESS);
  EXPECT_GT(dispatcher_->Changes("S"), before);
  EXPECT_EQ(dispatcher_->Launch("missing", now_, &launch), ERROR_FILE_NOT_FOUND);

  Work w = dispatcher_->Poll("NODEA", now_);
  ASSERT_EQ(w.start.size(), 1u);
  EXPECT_EQ(w.start[0].process, ids_[0]);
  EXPECT_TRUE(dispatcher_->Poll("NODEA", now_).start.empty());  // b waits for a
  EXPECT_EQ(dispatcher_->Report("NODEB", w.start[0].run, 0, false, now_), ERROR_NOT_FOUND);  // not NODEB's
  ASSERT_EQ(dispatcher_->Report("NODEA", w.start[0].run, 0, false, now_), ERROR_SUCCESS);
  EXPECT_EQ(dispatcher_->Report("NODEA", w.start[0].run, 0, false, now_), ERROR_NOT_FOUND);  // once only
  w = dispatcher_->Poll("NODEA", now_);
  ASSERT_EQ(w.start.size(), 1u);
  EXPECT_EQ(w.start[0].process, ids_[1]);
  ASSERT_EQ(dispatcher_->Report("NODEA", w.start[0].run, 0, false, now_), ERROR_SUCCESS);
  EXPECT_TRUE(dispatcher_->Poll("NODEA", now_).start.empty());  // c is for NODEB
  w = dispatcher_->Poll("NODEB", now_);
  ASSERT_EQ(w.start.size(), 1u);
  EXPECT_EQ(w.start[0].process, ids_[2]);
  // A start error is a failure with the error as its exit code.
  ASSERT_EQ(dispatcher_->Report("NODEB", w.start[0].run, 5, true, now_), ERROR_SUCCESS);
  EXPECT_EQ(Of(ids_[2]), std::vector<std::string>{"03/02 08:00 not started"});
  EXPECT_FALSE(dispatcher_->Active("S"));

  // A runner started over a store with a run still marked running records it as lost.
  Save({Process{}}, "T");
  ASSERT_EQ(dispatcher_->Launch("T", now_, &launch), ERROR_SUCCESS);
  ASSERT_EQ(dispatcher_->Poll("NODEA", now_).start.size(), 1u);
  Begin(now_);
  EXPECT_EQ(Of(ids_[0]), std::vector<std::string>{"03/02 08:00 lost (the server stopped)"});
}

// A process runs for its schedule's owner: with the user the owner's account names, read when it is
// queued; at its times only while that account may launch; never once the account is gone or names
// no user.
TEST_F(Runner, ProcessesRunAsTheOwnersUserAndNeedItsLaunchRight) {
  ASSERT_EQ(store_->AddAccount({"maker", true, false, "zhkmaker"}, "x"), ERROR_SUCCESS);
  Schedule s;
  s.name = "Made";
  for (int i = 0; i < 2; ++i) {
    Process p = Every("090000");
    ASSERT_EQ(store_->ReserveProcessId("maker", &p.id), ERROR_SUCCESS);
    p.program_name = "job";
    if (i > 0) p.parents = {Dependency{s.processes[0].id}};
    s.processes.push_back(p);
  }
  uint64_t v = 0;
  ASSERT_EQ(store_->SaveSchedule(s, "maker", false, &v), ERROR_SUCCESS);
  const int32_t first = s.processes[0].id, second = s.processes[1].id;
  Save({Every("090000")}, "Ops");
  const int32_t ops = ids_[0];
  std::vector<WorkItem> started;
  Begin(March(2, 8));
  auto poll = [&] {
    for (int round = 0; round < 10; ++round) {
      Work w = dispatcher_->Poll("NODEA", now_);
      if (w.start.empty()) break;
      for (const WorkItem& i : w.start) {
        started.push_back(i);
        ASSERT_EQ(dispatcher_->Report("NODEA", i.run, 0, false, now_), ERROR_SUCCESS);
      }
    }
  };
  // Its times pass: the owner may create but not launch, so nothing of it starts; its child after it
  // does not either. The other schedule runs as its owner's user.
  AdvanceTo(March(2, 10));
  poll();
  EXPECT_EQ(Of(first), std::vector<std::string>{"03/02 09:00 not run: the owner may not launch"});
  EXPECT_EQ(Of(second), std::vector<std::string>{"03/02 09:00 not run"});
  EXPECT_EQ(Of(ops), std::vector<std::string>{"03/02 09:00 succeeded"});

  // A launch by an account with the right and the grant runs it, as the owner's user.
  ASSERT_EQ(store_->SetRights("maker", true, true), ERROR_SUCCESS);
  started.clear();
  int64_t launch = 0;
  ASSERT_EQ(dispatcher_->Launch("Made", now_, &launch), ERROR_SUCCESS);
  poll();
  ASSERT_EQ(started.size(), 2u);
  for (const WorkItem& i : started) EXPECT_EQ(i.user, "zhkmaker");

  // With the right its times run it too. Rebound, the next start runs as the new user; unbound or
  // deleted, nothing of it runs.
  AdvanceTo(March(3, 10));
  EXPECT_EQ(Of(first).back(), "03/03 09:00 succeeded");
  ASSERT_EQ(store_->SetUser("maker", "zhkother"), ERROR_SUCCESS);
  started.clear();
  ASSERT_EQ(dispatcher_->Launch("Made", now_, &launch), ERROR_SUCCESS);
  poll();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].user, "zhkother");
  ASSERT_EQ(store_->SetUser("maker", ""), ERROR_SUCCESS);
  ASSERT_EQ(dispatcher_->Launch("Made", now_, &launch), ERROR_SUCCESS);
  poll();
  EXPECT_EQ(Of(first).back(), "03/03 10:00 not run: the owner's account has no user");
  ASSERT_EQ(store_->DeleteAccount("maker"), ERROR_SUCCESS);
  AdvanceTo(March(4, 10));
  EXPECT_EQ(Of(first).back(), "03/04 09:00 not run: the owner's account is gone");
  EXPECT_EQ(Of(ops).back(), "03/04 09:00 succeeded");
}

TEST(RunnerWork, ByteFormRoundTripsAndRefusesTruncation) {
  Work w;
  w.start = {WorkItem{7, "Nightly", 3, "shotcmd", "NODE1 \"a b\"", "/srv", "zhk-jobs"},
             WorkItem{8, "N", 4, "", "", "", ""}};
  w.terminate = {5, 6};
  std::vector<uint8_t> bytes = EncodeWork(w);
  Work back;
  ASSERT_TRUE(DecodeWork(bytes.data(), bytes.size(), &back));
  ASSERT_EQ(back.start.size(), 2u);
  EXPECT_EQ(back.start[0].parameters, "NODE1 \"a b\"");
  EXPECT_EQ(back.start[0].working_directory, "/srv");
  EXPECT_EQ(back.start[0].user, "zhk-jobs");
  EXPECT_EQ(back.terminate, w.terminate);
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeWork(bytes.data(), n, &back)) << n;
}

}  // namespace
}  // namespace zhk::jobsched
