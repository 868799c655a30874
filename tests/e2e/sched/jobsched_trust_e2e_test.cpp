// The job scheduler attacked as local users attacked it, on one test node of zhk-node whose server
// and agent run as root, each attacker a throw-away local user of the test:
// - An account with only the right to create saves schedules whose processes run "/bin/sh -c id" and
//   a program of the node a minute ahead: nothing starts at those times; once the administrator
//   gives it the right to launch, the shell is still refused and the node's program runs as the
//   user the account is bound to, never as root.
// - Eight processes of one user guess another account's password as fast as the server answers
//   them: another user's calls stay fast, that user still logs on, the guessers get a few checks and
//   the event log records their fifth failure.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/test_user.h"
#include "jobsched/client.h"
#include "jobsched/server.h"
#include "jobsched/store.h"
#include "tests/e2e/jobsched_nodes.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/run_as.h"
#include "win32/eventlog.h"

namespace zhk::e2e {
namespace {

using namespace zhk::jobsched;
using Clock = std::chrono::steady_clock;

constexpr char kOpsPassword[] = "e2e-Trust-7306";
constexpr char kMakerPassword[] = "e2e-Maker-2291";
constexpr int64_t kMarch2At8 = 1772438400;  // 2026-03-02 08:00 UTC, a Monday

class JobSchedTrust : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    bin_ = Folder("bin");
    out_ = Folder("out");
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    // A program of the node: writes the user id it runs with into out_/<first argument>.
    std::ofstream(bin_ + "/idwriter") << "#!/bin/sh\nid -u > " << out_ << "/$1\n";
    chmod((bin_ + "/idwriter").c_str(), 0755);
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "e2enode", "--root", root_, "--test-clock",
                                            "--program-dir", bin_}),
              0);
    // This process a program of the node.
    registry_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(registry_, nullptr);
    registry::SetNodeStore(registry_.get());
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
    started_ = true;
    ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"JobSched"); }, std::chrono::seconds(60)));
    std::string why;
    store_ = JobStore::Open(StorePath(root_), &why);
    ASSERT_NE(store_, nullptr) << why;
    Inventory inv;
    DWORD e = 0;
    ASSERT_TRUE(WaitFor([&] {
      e = store_->LoadInventory(&inv);
      return e == ERROR_SUCCESS && inv.machines.size() == 1;
    }, std::chrono::seconds(60))) << e << " " << inv.machines.size();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"log/Vigant.log", "log/JobSched.log"}) {
        std::fprintf(stderr, "---- %s\n%s\n", log, ReadAll(root_ + "/" + log).c_str());
      }
    }
    registry::SetNodeStore(nullptr);
    registry_.reset();
    store_.reset();
    NodeTest::TearDown();
    unsetenv("ZHK_NODE_NAME");
    unsetenv("ZHK_MODULE_DIR");
    unsetenv("TZ");
    tzset();
  }
  void SchedulerClock(const std::string& how, int64_t seconds) {
    std::string out;
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"clock", how, std::to_string(seconds)}, &out), 0) << out;
  }
  // The outcomes of the schedule's runs once `count` of them have ended.
  std::vector<std::string> Outcomes(const std::string& schedule, size_t count) {
    std::vector<RunRecord> runs;
    EXPECT_TRUE(WaitFor([&] {
      return store_->ListRuns(schedule, &runs) == ERROR_SUCCESS && runs.size() >= count &&
             std::all_of(runs.begin(), runs.end(), [](const RunRecord& r) { return r.end_ms != 0; });
    }, std::chrono::seconds(90))) << schedule << ": " << runs.size() << " runs";
    std::vector<std::string> outcomes;
    for (const RunRecord& r : runs) outcomes.push_back(r.outcome);
    return outcomes;
  }

  std::string bin_, out_;
  std::unique_ptr<JobStore> store_;
  std::unique_ptr<registry::Store> registry_;
};

TEST_F(JobSchedTrust, ACreateOnlyAccountsProcessesNeverRunAsRoot) {
  zhk::testing::TestUser user("zhkjsmaker");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  ASSERT_EQ(chown(out_.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(store_->AddAccount({"maker", true, false, user.name()}, kMakerPassword), ERROR_SUCCESS);
  SchedulerClock("set", kMarch2At8);

  // A minute ahead, every day: the shell by its path, and the node's program.
  SchedulerClient client;
  ASSERT_EQ(client.Bind(""), ERROR_SUCCESS);
  ASSERT_EQ(client.Logon("maker", kMakerPassword), ERROR_SUCCESS);
  Schedule s;
  s.name = "Ahead";
  for (const auto& [program, parameters] : {std::pair<std::string, std::string>{"/bin/sh", "-c \"id > " + out_ + "/sh\""},
                                            {"idwriter", "node-program"}}) {
    Process p;
    ASSERT_EQ(client.ReserveProcessId(&p.id), ERROR_SUCCESS);
    p.program_name = program;
    p.parameters = parameters;
    p.start_time = "080100";
    p.week_days = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    s.processes.push_back(p);
  }
  uint64_t version = 0;
  ASSERT_EQ(client.SaveSchedule(s, false, &version), ERROR_SUCCESS);
  uint64_t launch = 0;
  EXPECT_EQ(client.LaunchSchedule("Ahead", &launch), kJsNoLaunchRight);

  // Its times pass: without the right to launch nothing of it starts.
  SchedulerClock("advance", 120);
  EXPECT_EQ(Outcomes("Ahead", 2),
            (std::vector<std::string>{"not run: the owner may not launch", "not run: the owner may not launch"}));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/sh"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/node-program"));

  // With the right, the next day: the shell by its path is not run; the node's program runs as the
  // account's user.
  ASSERT_EQ(store_->SetRights("maker", true, true), ERROR_SUCCESS);
  SchedulerClock("advance", 24 * 3600);
  std::vector<std::string> outcomes = Outcomes("Ahead", 4);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"not run: the owner may not launch", "not run: the owner may not launch",
                                                "not started", "succeeded"}));
  EXPECT_FALSE(std::filesystem::exists(out_ + "/sh"));
  EXPECT_EQ(ReadAll(out_ + "/node-program"), std::to_string(user.uid()) + "\n");
  EXPECT_NE(user.uid(), 0u);
}

TEST_F(JobSchedTrust, PasswordGuessingLeavesOtherUsersFast) {
  zhk::testing::TestUser guesser("zhkjsguess");
  if (!guesser.Available()) GTEST_SKIP() << guesser.Why();
  ASSERT_EQ(store_->AddAccount({"ops", true, true, "nobody"}, kOpsPassword), ERROR_SUCCESS);
  const std::vector<registry::EventRecord> before = win32::ReadNodeEvents();
  const int64_t after = before.empty() ? 0 : before.back().record;
  SchedulerClient victim;
  ASSERT_EQ(victim.Bind(""), ERROR_SUCCESS);
  ASSERT_EQ(victim.Logon("ops", kOpsPassword), ERROR_SUCCESS);

  // Eight processes of the guessing user, each logging on with wrong passwords for four seconds.
  constexpr int kGuessers = 8;
  std::vector<Output> outputs(kGuessers);
  std::vector<int> codes(kGuessers, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuessers; ++i) {
    std::string dir = Folder("guess" + std::to_string(i));
    threads.emplace_back([&, i, dir] {
      codes[size_t(i)] = RunAs(&guesser, ZHK_JOBSCHED_PROBE, {"guess", "ops", "4000"}, &outputs[size_t(i)], dir);
    });
  }
  // Meanwhile this user's calls: the schedule list again and again, and a logon of its own.
  std::vector<double> list_ms;
  double logon_ms = 0;
  bool logon_tried = false;
  auto end = Clock::now() + std::chrono::milliseconds(3500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (Clock::now() < end) {
    std::vector<std::string> names;
    auto begun = Clock::now();
    EXPECT_EQ(victim.ListSchedules(&names), ERROR_SUCCESS);
    list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    // The logon after 20 calls, or halfway through if the calls are slower (a loaded machine).
    if (!logon_tried && (list_ms.size() == 20 || Clock::now() > end - std::chrono::milliseconds(1700))) {
      logon_tried = true;
      SchedulerClient again;
      ASSERT_EQ(again.Bind(""), ERROR_SUCCESS);
      begun = Clock::now();
      EXPECT_EQ(again.Logon("ops", kOpsPassword), ERROR_SUCCESS);
      logon_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& t : threads) t.join();

  long checked = 0, delayed = 0, other = 0;
  std::string said;
  for (int i = 0; i < kGuessers; ++i) {
    said += outputs[size_t(i)].out;
    ASSERT_EQ(codes[size_t(i)], 0) << outputs[size_t(i)].err;
    long c = 0, d = 0, o = 0;
    ASSERT_EQ(std::sscanf(outputs[size_t(i)].out.c_str(), "checked %ld delayed %ld other %ld", &c, &d, &o), 3)
        << outputs[size_t(i)].out;
    checked += c;
    delayed += d;
    other += o;
  }
  std::sort(list_ms.begin(), list_ms.end());
  ASSERT_FALSE(list_ms.empty());
  std::fprintf(stderr, "guessers: %ld checked, %ld delayed, %ld other; schedule list: %zu calls, median %.1f ms, "
               "slowest %.1f ms; logon during the guessing %.1f ms\n",
               checked, delayed, other, list_ms.size(), list_ms[list_ms.size() / 2], list_ms.back(), logon_ms);
  // Bounds that hold on a loaded machine (the guessers' own busy loops share its processors): calls
  // that queued behind the guessers' hashes took seconds each (a median of 2.75 s, up to 13 s).
  EXPECT_LT(list_ms[list_ms.size() / 2], 250.0);
  EXPECT_LT(list_ms.back(), 3000.0);
  EXPECT_GT(logon_ms, 0.0);  // logged on
  // One user: two checks at a time (one once it has failed), five free, then one after a second's
  // wait, one after two more; every other attempt is answered at once, unchecked.
  EXPECT_GE(checked, 1);
  EXPECT_LE(checked, 10);
  EXPECT_GT(delayed, 0);
  EXPECT_EQ(other, 0) << said;

  bool reported = false;
  for (const registry::EventRecord& e : win32::ReadNodeEvents(after)) {
    if (e.source == u"JobSched" && e.event_id == kEventCallerLogonFailures && !e.strings.empty() &&
        ToUtf8(e.strings[0]) == guesser.name()) {
      reported = true;
    }
  }
  // The fifth failure in a row is recorded (on a loaded machine the guessers' few checks may not
  // have come so far).
  EXPECT_EQ(reported, checked >= 5) << checked << " checked";
}

}  // namespace
}  // namespace zhk::e2e
