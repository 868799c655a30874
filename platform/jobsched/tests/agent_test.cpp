// The agent: how it splits parameters and which programs it runs, then an agent polling a server
// in-process that runs a launched schedule's processes with their arguments arriving literally.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
    // Writes each argument on a line of its own into <working directory>/args-<first argument>.
    Script("argwriter", "#!/bin/sh\nf=\"args-$1\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$f\"; done\n"
                        "pwd >> \"$f\"\nexit 0\n");
    Script("fail1", "#!/bin/sh\nexit 1\n");
    ASSERT_EQ(seed_->AddItem(ItemKind::kMachine, "NODEA"), ERROR_SUCCESS);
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
  std::string bin_, out_;
};

TEST_F(AgentTest, ResolvesOnlyTrustedPrograms) {
  Script("writable", "#!/bin/sh\nexit 0\n", 0777);
  std::string path;
  EXPECT_EQ(ResolveJobProgram("ARGWRITER.EXE", registry_.get(), geteuid(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, bin_ + "/argwriter");
  EXPECT_EQ(ResolveJobProgram("writable", registry_.get(), geteuid(), &path), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ResolveJobProgram("sh", registry_.get(), geteuid(), &path), ERROR_FILE_NOT_FOUND);  // not in the path
  EXPECT_EQ(ResolveJobProgram("../bin/sh", registry_.get(), geteuid(), &path), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ResolveJobProgram("/bin/sh", registry_.get(), geteuid(), &path), ERROR_SUCCESS);
  // Under /tmp, whose folder everyone may write, an absolute path is refused.
  EXPECT_EQ(ResolveJobProgram(bin_ + "/argwriter", registry_.get(), geteuid(), &path), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ResolveJobProgram("/nonexistent/x", registry_.get(), geteuid(), &path), ERROR_FILE_NOT_FOUND);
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
  EXPECT_EQ(Read(out_ + "/args-one"), "one\na;b\n$(id)\nx y\n" + out_ + "\n");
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
