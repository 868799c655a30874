// The agent: how it splits parameters, which programs it runs and as whom, then an agent polling a
// server in-process that runs a launched schedule's processes with their arguments arriving
// literally, as the user the owner's account is bound to (a throw-away local user of the test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/test_user.h"
#include "jobsched/agent.h"
#include "jobsched/tests/jobsched_fixture.h"
#include "sched/program_path.h"

namespace zhk::jobsched {
namespace {

TEST(AgentParameters, SplitsOnBlanksAndKeepsQuotedRuns) {
  struct Row {
    const char* text;
    bool ok;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"", true, {}},
      {"  NODE1   LIST  ", true, {"NODE1", "LIST"}},
      {"a;b $(id) \"x y\"", true, {"a;b", "$(id)", "x y"}},
      {"pre\"fix a\"post", true, {"prefix apost"}},
      {"\"\" x", true, {"", "x"}},
      {"back\\slash \\\"", false, {}},
      {"unclosed \"quote", false, {}},
      {"tab\tsep", true, {"tab", "sep"}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> args;
    EXPECT_EQ(SplitParameters(r.text, &args), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(args, r.args) << r.text;
    }
  }
}

class AgentTest : public testing::JobSchedFixture {
 protected:
  void SetUp() override {
    JobSchedFixture::SetUp();
    bin_ = root_ + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    ASSERT_EQ(sched::SetNodeProgramPath(registry_.get(), {bin_}), ERROR_SUCCESS);
    out_ = root_ + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    // Writes each argument on a line of its own into <working directory>/args-<first argument>, then
    // the folder it runs in, its user id and its user's name as the environment gives it.
    Script("argwriter", "#!/bin/sh\nf=\"args-$1\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$f\"; done\n"
                        "pwd >> \"$f\"\nid -u >> \"$f\"\necho \"$USER\" >> \"$f\"\nexit 0\n");
    Script("fail1", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(seed_->AddItem(ItemKind::kMachine, "NODEA"), ERROR_SUCCESS);
    // The user the processes of "ops" run as may write into out_.
    if (!user_.Available()) GTEST_SKIP() << user_.Why();
    ASSERT_EQ(chown(out_.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(seed_->SetUser("ops", user_.name()), ERROR_SUCCESS);
  }
  void Script(const std::string& name, const std::string& text, mode_t mode = 0755) {
    std::string path = bin_ + "/" + name;
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Polls until every run of the schedule has ended (or 60 s).
  std::vector<RunRecord> RunUntilDone(Agent& agent, const std::string& schedule, size_t want) {
    std::vector<RunRecord> runs;
    for (int i = 0; i < 1200; ++i) {
      EXPECT_EQ(agent.PollOnce(), ERROR_SUCCESS);
      EXPECT_EQ(seed_->ListRuns(schedule, &runs), ERROR_SUCCESS);
      size_t ended = 0;
      for (const RunRecord& r : runs) ended += r.end_ms != 0 ? 1 : 0;
      if (runs.size() >= want && ended == runs.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return runs;
  }
  AgentOptions Options() {
    AgentOptions o;
    o.root = root_;
    o.machine = "NODEA";
    o.trusted_uid = geteuid();
    return o;
  }
  // Launches a schedule of "ops" whose one process runs argwriter with `first` as its first argument,
  // and answers its outcome once the agent has run it.
  std::string LaunchArgwriter(const std::string& name, const std::string& first) {
    auto ops = LogOn("ops", testing::kOpsPassword);
    Schedule s;
    s.name = name;
    Process p;
    EXPECT_EQ(ops->ReserveProcessId(&p.id), ERROR_SUCCESS);
    p.program_name = "argwriter";
    p.parameters = first;
    p.working_directory = out_;
    s.processes = {p};
    uint64_t v = 0, launch = 0;
    EXPECT_EQ(ops->SaveSchedule(s, false, &v), ERROR_SUCCESS);
    EXPECT_EQ(ops->LaunchSchedule(name, &launch), ERROR_SUCCESS);
    Agent agent(registry_.get(), Options());
    std::vector<RunRecord> runs = RunUntilDone(agent, name, 1);
    return runs.size() == 1 ? runs[0].outcome : "runs: " + std::to_string(runs.size());
  }
  std::string bin_, out_;
  zhk::testing::TestUser user_{"zhkjsagent"};
};

TEST_F(AgentTest, ResolvesOnlyProgramsOfTheProgramPath) {
  Script("writable", "#!/bin/sh\nexit 0\n", 0777);
  struct Row {
    std::string name;
    DWORD result;
  };
  const Row rows[] = {{"ARGWRITER.EXE", ERROR_SUCCESS},
                      {"writable", ERROR_ACCESS_DENIED},       // others may change it
                      {"sh", ERROR_FILE_NOT_FOUND},            // not in the program path
                      {"../bin/sh", ERROR_INVALID_PARAMETER},
                      {"/bin/sh", ERROR_INVALID_PARAMETER},    // a path, however trusted its folders
                      {bin_ + "/argwriter", ERROR_INVALID_PARAMETER},
                      {"", ERROR_INVALID_PARAMETER}};
  for (const Row& r : rows) {
    std::string path;
    EXPECT_EQ(ResolveJobProgram(r.name, registry_.get(), geteuid(), &path), r.result) << r.name;
    if (r.result == ERROR_SUCCESS) {
      EXPECT_EQ(path, bin_ + "/argwriter");
    }
  }
}

TEST_F(AgentTest, ResolvesTheUserToRunAs) {
  win32::ProcessUser u;
  std::string home;
  ASSERT_EQ(ResolveRunUser(user_.name(), &u, &home), ERROR_SUCCESS);
  EXPECT_EQ(u.uid, user_.uid());
  EXPECT_EQ(u.gid, user_.gid());
  EXPECT_NE(std::find(u.groups.begin(), u.groups.end(), user_.gid()), u.groups.end());
  ASSERT_EQ(ResolveRunUser("root", &u, &home), ERROR_SUCCESS);  // root only by that name
  EXPECT_EQ(u.uid, 0u);
  EXPECT_EQ(ResolveRunUser("", &u, &home), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ResolveRunUser("zhk-no-such-user", &u, &home), ERROR_NO_SUCH_USER);
}

// What an administrator binds the owner's account to decides whom the process runs as: the user
// named, "root" only by that name, and nothing at all without a user this node knows.
TEST_F(AgentTest, RunsAsTheBoundUser) {
  EXPECT_EQ(LaunchArgwriter("AsUser", "user"), "succeeded");
  EXPECT_EQ(Read(out_ + "/args-user"), "user\n" + out_ + "\n" + std::to_string(user_.uid()) + "\n" + user_.name() + "\n");
  ASSERT_EQ(seed_->SetUser("ops", "root"), ERROR_SUCCESS);
  EXPECT_EQ(LaunchArgwriter("AsRoot", "root"), "succeeded");
  EXPECT_EQ(Read(out_ + "/args-root"), "root\n" + out_ + "\n0\nroot\n");
  ASSERT_EQ(seed_->SetUser("ops", "zhk-no-such-user"), ERROR_SUCCESS);
  EXPECT_EQ(LaunchArgwriter("AsNobody", "nobody"), "not started");
  ASSERT_EQ(seed_->SetUser("ops", ""), ERROR_SUCCESS);
  EXPECT_EQ(LaunchArgwriter("AsNone", "none"), "not run: the owner's account has no user");
  EXPECT_NE(access((out_ + "/args-nobody").c_str(), F_OK), 0);
  EXPECT_NE(access((out_ + "/args-none").c_str(), F_OK), 0);
}

TEST_F(AgentTest, RunsALaunchedScheduleInOrderWithLiteralArguments) {
  auto ops = LogOn("ops", testing::kOpsPassword);
  Schedule s;
  s.name = "Args";
  Process first, second, after_failure, writable;
  for (Process* p : {&first, &second, &after_failure, &writable}) ASSERT_EQ(ops->ReserveProcessId(&p->id), ERROR_SUCCESS);
  first.program_name = "argwriter";
  first.parameters = "one a;b $(id) \"x y\"";
  first.working_directory = out_;
  second.program_name = "fail1.exe";
  second.use_error_return_code = true;
  second.error_ret_code = "!= 0";
  second.parents = {Dependency{first.id}};
  second.mail_notify_error = true;
  second.mail_name_error = "ops@example.com";
  after_failure.program_name = "argwriter";
  after_failure.parameters = "three";
  after_failure.working_directory = out_;
  after_failure.parents = {Dependency{second.id}};
  Script("open", "#!/bin/sh\nexit 0\n", 0777);
  writable.program_name = "open";
  s.processes = {after_failure, second, first, writable};
  uint64_t v = 0;
  ASSERT_EQ(ops->SaveSchedule(s, false, &v), ERROR_SUCCESS);
  uint64_t launch = 0;
  ASSERT_EQ(ops->LaunchSchedule("Args", &launch), ERROR_SUCCESS);

  Agent agent(registry_.get(), Options());
  std::vector<RunRecord> runs = RunUntilDone(agent, "Args", 4);
  std::map<int32_t, std::string> outcome;
  for (const RunRecord& r : runs) outcome[r.process] = r.outcome;
  EXPECT_EQ(outcome[first.id], "succeeded");
  EXPECT_EQ(outcome[second.id], "failed");
  EXPECT_EQ(outcome[after_failure.id], "not run");
  EXPECT_EQ(outcome[writable.id], "not started");
  EXPECT_EQ(Read(out_ + "/args-one"),
            "one\na;b\n$(id)\nx y\n" + out_ + "\n" + std::to_string(user_.uid()) + "\n" + user_.name() + "\n");
  EXPECT_NE(access((out_ + "/args-three").c_str(), F_OK), 0);
  std::vector<NotificationRecord> notes;
  ASSERT_EQ(seed_->ListNotifications("Args", &notes), ERROR_SUCCESS);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].address, "ops@example.com");
  // The output of each run is in its log.
  EXPECT_EQ(access((root_ + "/log/vigant").c_str(), F_OK), 0);

  // The agents' operations are for administrators only; a launch needs the right and the grant.
  EXPECT_EQ(ops->LaunchSchedule("NoSuch", &launch), ERROR_FILE_NOT_FOUND);
  auto dev = LogOn("dev", "dev-pw");
  EXPECT_EQ(dev->LaunchSchedule("Args", &launch), kJsNoLaunchRight);
}

// An agent runs jobs for weeks: it keeps the logs of its newest runs only, a capped log's moved part
// going with its log, and leaves other files of the folder alone.
TEST_F(AgentTest, KeepsTheLogsOfItsNewestRunsOnly) {
  const std::string logs = root_ + "/log/vigant";
  std::filesystem::create_directories(logs);
  for (const char* planted : {"run-0.log.1", "notes.txt"}) std::ofstream(logs + "/" + planted) << "x\n";
  auto ops = LogOn("ops", testing::kOpsPassword);
  Schedule s;
  s.name = "Many";
  for (int i = 0; i < 5; ++i) {
    Process p;
    ASSERT_EQ(ops->ReserveProcessId(&p.id), ERROR_SUCCESS);
    p.program_name = "argwriter";
    p.parameters = "many" + std::to_string(i);
    p.working_directory = out_;
    if (!s.processes.empty()) p.parents = {Dependency{s.processes.back().id}};  // one after another
    s.processes.push_back(p);
  }
  uint64_t v = 0, launch = 0;
  ASSERT_EQ(ops->SaveSchedule(s, false, &v), ERROR_SUCCESS);
  ASSERT_EQ(ops->LaunchSchedule("Many", &launch), ERROR_SUCCESS);
  AgentOptions options = Options();
  options.max_run_logs = 3;
  Agent agent(registry_.get(), options);
  std::vector<RunRecord> runs = RunUntilDone(agent, "Many", 5);
  ASSERT_EQ(runs.size(), 5u);
  std::vector<int64_t> ids;
  for (const RunRecord& r : runs) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  std::set<std::string> expected = {"notes.txt"}, found;
  for (size_t i = ids.size() - 3; i < ids.size(); ++i) expected.insert("run-" + std::to_string(ids[i]) + ".log");
  for (const auto& f : std::filesystem::directory_iterator(logs)) found.insert(f.path().filename().string());
  EXPECT_EQ(found, expected);
}

TEST_F(AgentTest, TestClockAndFaultsOnlyOnTestNodes) {
  SchedulerClient admin;
  ASSERT_EQ(admin.Bind(""), ERROR_SUCCESS);
  int64_t now = 0;
  EXPECT_EQ(admin.TestClock(0, 0, &now), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(admin.SetFault("JsSaveSchedule", 1004, 0, 0), ERROR_NOT_SUPPORTED);

  // The same server on a test node.
  server_.reset();
  ServerOptions options;
  options.root = root_;
  options.owner_uid = geteuid();
  options.store = FastHashOptions();
  options.test_node = true;
  server_ = std::make_unique<JobSchedServer>(options);
  std::string why;
  ASSERT_EQ(server_->Start(&why), ERROR_SUCCESS) << why;
  ASSERT_EQ(admin.Bind(""), ERROR_SUCCESS);
  ASSERT_EQ(admin.TestClock(1, 1772438400000, &now), ERROR_SUCCESS);  // 2026-03-02 08:00 UTC
  EXPECT_EQ(now, 1772438400000);
  ASSERT_EQ(admin.TestClock(2, 1772438400000 + 3600000, &now), ERROR_SUCCESS);
  EXPECT_EQ(now, 1772438400000 + 3600000);
  EXPECT_EQ(admin.TestClock(2, 0, &now), ERROR_INVALID_PARAMETER);  // an advance goes forward only

  ASSERT_EQ(admin.SetFault("JsSaveSchedule", 1004, 0, 2), ERROR_SUCCESS);
  DWORD repeat = 0;
  ASSERT_EQ(admin.FaultRepeat("JsSaveSchedule", &repeat), ERROR_SUCCESS);
  EXPECT_EQ(repeat, 2u);
  auto ops = LogOn("ops", testing::kOpsPassword);
  Schedule s = Draft(*ops, "Faulty", 1);
  uint64_t v = 0;
  EXPECT_EQ(ops->SaveSchedule(s, false, &v), 1004u);
  ASSERT_EQ(admin.SetFault("JsSaveSchedule", 0, 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(ops->SaveSchedule(s, false, &v), ERROR_SUCCESS);
}

}  // namespace
}  // namespace zhk::jobsched
