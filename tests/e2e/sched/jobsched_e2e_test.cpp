// The job scheduler end to end on two nodes of the machine: the server on ALPHA (a test node), agents
// on ALPHA and BETA installed by `zhk-jobsched install`, vigant32 starting BETA's agent, and a
// schedule of two processes for BETA launched from a program of BETA, run there in dependency order
// as the local user the account is bound to (a throw-away user of the test), with its runs recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_user.h"
#include "jobsched/client.h"
#include "jobsched/control_ids.h"
#include "jobsched/server.h"
#include "jobsched/store.h"
#include "node/node.h"
#include "registry/store.h"
#include "tests/e2e/jobsched_nodes.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/run_as.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

using namespace zhk::jobsched;

constexpr char kPassword[] = "e2e-Pass-4417";

class JobSchedE2eTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    nodes_ = Folder("nodes");
    alpha_ = nodes_ + "/alpha";
    beta_ = nodes_ + "/beta";
    bin_ = Folder("bin");
    out_ = Folder("out");
    WriteStepProgram(bin_, out_);
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    root_ = alpha_;  // stopped by the fixture
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"alpha/log/Vigant.log", "alpha/log/JobSched.log", "beta/log/Vigant.log",
                              "alpha/log/zhk-node.log", "beta/log/zhk-node.log"}) {
        std::fprintf(stderr, "---- %s\n%s\n", log, Read(nodes_ + "/" + log).c_str());
      }
    }
    if (beta_started_) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", beta_});
    NodeTest::TearDown();
    unsetenv("ZHK_NODE_DIR");
    unsetenv("ZHK_NODE_NAME");
  }
  // This process as a program of the node named.
  void As(const std::string& name) { AsNode(nodes_ + "/" + name, name); }
  DWORD AgentState(const std::string& node) {
    As(node);
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? OpenServiceW(m, u"Vigant", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    DWORD state = s && QueryServiceStatus(s, &status) ? status.dwCurrentState : 0;
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
    return state;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string nodes_, alpha_, beta_, bin_, out_;
  bool beta_started_ = false;
  zhk::testing::TestUser user_{"zhkjse2e"};
};

TEST_F(JobSchedE2eTest, ScheduleLaunchedFromBetaRunsThereInOrder) {
  if (!user_.Available()) GTEST_SKIP() << user_.Why();
  ASSERT_EQ(chown(out_.c_str(), user_.uid(), user_.gid()), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_, "--test-clock"}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "beta", "--root", beta_, "--program-dir", bin_}), 0);
  As("alpha");
  ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
  As("beta");
  ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install", "--server", "alpha"}), 0);
  As("alpha");
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", alpha_}), 0);
  started_ = true;
  ASSERT_NO_FATAL_FAILURE(AgentOnDemand(beta_));
  As("beta");
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", beta_}), 0);
  beta_started_ = true;

  // BETA's agent is on demand: vigant32 starts it; a second start finds it running.
  std::string dir = std::filesystem::path(ZHK_JOBSCHED_PROGRAM).parent_path().string();
  EXPECT_EQ(AgentState("beta"), SERVICE_STOPPED);
  As("beta");
  EXPECT_EQ(RunProgram(dir + "/vigant32", {}), 0);
  ASSERT_TRUE(WaitFor([&] { return AgentState("beta") == SERVICE_RUNNING; }, std::chrono::seconds(60)));
  As("beta");
  EXPECT_EQ(RunProgram(dir + "/vigant32", {}), 0);

  // An account on ALPHA's server; both agents register their machines.
  {
    std::string why;
    auto store = JobStore::Open(StorePath(alpha_), &why);
    ASSERT_NE(store, nullptr) << why;
    ASSERT_EQ(store->AddAccount(Account{"ops", true, true, user_.name()}, kPassword), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] {
      Inventory inv;
      return store->LoadInventory(&inv) == ERROR_SUCCESS && inv.machines.size() == 2;
    }, std::chrono::seconds(60)));
  }

  // From a program of BETA: two processes for BETA, the second after the first; launched.
  As("beta");
  SchedulerClient client;
  ASSERT_EQ(client.Bind("alpha"), ERROR_SUCCESS);
  ASSERT_EQ(client.Logon("ops", kPassword), ERROR_SUCCESS);
  Schedule schedule;
  schedule.name = "Nightly";
  Process first, second;
  for (Process* p : {&first, &second}) {
    ASSERT_EQ(client.ReserveProcessId(&p->id), ERROR_SUCCESS);
    p->program_name = "step.exe";
    p->machine_choice = MachineChoice::kMachines;
    p->machines = {"BETA"};
  }
  first.parameters = "first 0";
  second.parameters = "second 0";
  second.parents = {Dependency{first.id}};
  schedule.processes = {second, first};
  uint64_t version = 0, launch = 0;
  ASSERT_EQ(client.SaveSchedule(schedule, false, &version), ERROR_SUCCESS);
  ASSERT_EQ(client.LaunchSchedule("Nightly", &launch), ERROR_SUCCESS);

  std::vector<RunRecord> runs;
  ASSERT_TRUE(WaitFor([&] {
    std::string why;
    auto store = JobStore::Open(StorePath(alpha_), &why);
    if (!store || store->ListRuns("Nightly", &runs) != ERROR_SUCCESS || runs.size() != 2) return false;
    return runs[0].end_ms != 0 && runs[1].end_ms != 0;
  }, std::chrono::seconds(90)));
  EXPECT_EQ(runs[0].process, first.id);
  EXPECT_EQ(runs[1].process, second.id);
  for (const RunRecord& r : runs) {
    EXPECT_TRUE(SameName(r.machine, "BETA")) << r.machine;
    EXPECT_EQ(r.outcome, "succeeded");
  }
  const std::string uid = std::to_string(user_.uid());
  EXPECT_EQ(Read(out_ + "/order"), "first " + beta_ + " " + uid + "\nsecond " + beta_ + " " + uid + "\n");
}

// The administrator's mistakes with zhk-jobsched: a node root that names no node (a typo, or the node
// folder), a user who is neither root nor the node's, an account name that is not there or is taken.
// Each says what is wrong and how to go on, and nothing is made or changed.
TEST_F(JobSchedE2eTest, AdministrationMistakesSayWhatIsWrongAndChangeNothing) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_}), 0);
  As("alpha");
  const std::string program = ZHK_JOBSCHED_PROGRAM;
  ASSERT_EQ(RunProgram("/bin/sh", {"-c", "echo " + std::string(kPassword) + " | '" + program +
                                             "' account add ops --user root --launch"}),
            0);
  const std::string no_node = "zhk-jobsched: there is no node at " + nodes_ + " (zhk-node create makes one)\n";
  const std::string no_ops2 = "zhk-jobsched: there is no account ops2 (zhk-jobsched account list shows them)\n";
  const struct {
    std::string root;
    bool as_user;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {nodes_, false, {"account", "list"}, no_node},
      {nodes_, false, {"add", "machine", "m1"}, no_node},
      {nodes_, false, {"install"}, no_node},
      {alpha_, true, {"account", "list"},
       "zhk-jobsched: cannot change the registry of the node at " + alpha_ +
           ": Permission denied; only root and the node's user administer its job scheduler\n"},
      {alpha_, false, {"account", "user", "ops2", "root"}, no_ops2},
      {alpha_, false, {"account", "rights", "ops2", "--create"}, no_ops2},
      {alpha_, false, {"account", "delete", "ops2"}, no_ops2},
      {alpha_, false, {"/bin/sh", "-c", "echo other-Pass-1 | '" + program + "' account add ops --user nobody"},
       "zhk-jobsched: the account ops exists already (zhk-jobsched account password, rights or user changes it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + ": " + c.args.back());
    if (c.as_user && !user_.Available()) {
      std::fprintf(stderr, "not run as another user: %s\n", std::string(user_.Why()).c_str());
      continue;
    }
    setenv("ZHK_NODE_ROOT", c.root.c_str(), 1);
    Output out;
    const bool shell = c.args[0] == "/bin/sh";
    EXPECT_EQ(RunAs(c.as_user ? &user_ : nullptr, shell ? c.args[0] : program,
                    shell ? std::vector<std::string>(c.args.begin() + 1, c.args.end()) : c.args, &out, base_),
              1);
    EXPECT_EQ(out.err, c.says);
    EXPECT_FALSE(std::filesystem::exists(nodes_ + "/jobsched"));
  }
  setenv("ZHK_NODE_ROOT", alpha_.c_str(), 1);
  std::string listed;
  ASSERT_EQ(RunProgram(program, {"account", "list"}, &listed), 0);
  EXPECT_EQ(listed, "ops launch user=root\n");
}

// An account bound to a user outside the node's administrators group is made, with a note: the wizards'
// jobs manage the node, which refuses such a user. A member is bound without one.
TEST_F(JobSchedE2eTest, BindingAUserOutsideTheAdministratorsGroupIsNoted) {
  zhk::testing::TestGroup admins("zhkjsgrp");
  if (!admins.Available()) GTEST_SKIP() << admins.Why();
  zhk::testing::TestUser member("zhkjsadm", {admins.name()});
  if (!member.Available() || !user_.Available()) GTEST_SKIP() << member.Why() << user_.Why();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_, "--admin-group", admins.name()}),
            0);
  As("alpha");
  const std::string program = ZHK_JOBSCHED_PROGRAM;
  ASSERT_EQ(RunProgram("/bin/sh", {"-c", "echo " + std::string(kPassword) + " | '" + program +
                                             "' account add ops --user " + member.name()}),
            0);
  const struct {
    std::string user, says;
  } cases[] = {
      {user_.name(), "zhk-jobsched: note: " + user_.name() + " is not in " + admins.name() +
                         ", the node's administrators group; the wizards' jobs manage the node as " + user_.name() +
                         " only once it is (usermod -aG " + admins.name() + " " + user_.name() + ")\n"},
      {member.name(), ""},
  };
  for (const auto& c : cases) {
    Output out;
    EXPECT_EQ(RunAs(nullptr, program, {"account", "user", "ops", c.user}, &out, base_), 0);
    EXPECT_EQ(out.err, c.says);
    std::string listed;
    ASSERT_EQ(RunProgram(program, {"account", "list"}, &listed), 0);
    EXPECT_EQ(listed, "ops user=" + c.user + "\n");
  }
}

// The install says which of the wizards' programs the node's program path lacks: their jobs would not
// start.
TEST_F(JobSchedE2eTest, InstallNotesTheWizardsProgramsThatThePathLacks) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_, "--program-dir", bin_}), 0);
  As("alpha");
  auto note = [&](const char* program) {
    return std::string("zhk-jobsched: note: no ") + program + " in the node's program path (" + bin_ +
           "); the wizards' jobs that run it do not start until it is there\n";
  };
  const struct {
    std::vector<std::string> programs;  // put into the program path first
    std::string says;
  } cases[] = {
      {{}, note("ShotCmd") + note("ZHKWatchdog") + note("xcopy")},
      {{"shotcmd"}, note("ZHKWatchdog") + note("xcopy")},
      {{"ZHKWatchdog", "XCOPY"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    for (const std::string& program : c.programs) {
      std::filesystem::copy_file(bin_ + "/step", bin_ + "/" + program);
    }
    Output out;
    EXPECT_EQ(RunAs(nullptr, ZHK_JOBSCHED_PROGRAM, {"install"}, &out, base_), 0);
    EXPECT_EQ(out.out, "The job scheduler is installed; its server is ALPHA.\n");
    EXPECT_EQ(out.err, c.says);
  }
}

// A node installed and started from a shell of another node (its ZHK_NODE_NAME still that node's, as in
// a session that goes from one node to the next) is the scheduler's server and machine by its own name.
TEST_F(JobSchedE2eTest, AnotherNodesShellLeavesTheNodeItsOwnName) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_}), 0);
  AsNode(alpha_, "beta");
  std::string out;
  ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}, &out), 0) << out;
  EXPECT_NE(out.find("The job scheduler is installed; its server is ALPHA.\n"), std::string::npos) << out;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", alpha_}), 0);
  started_ = true;
  std::string why;
  auto store = JobStore::Open(StorePath(alpha_), &why);
  ASSERT_NE(store, nullptr) << why;
  Inventory inv;
  EXPECT_TRUE(WaitFor([&] { return store->LoadInventory(&inv) == ERROR_SUCCESS && !inv.machines.empty(); },
                      std::chrono::seconds(60)));
  ASSERT_EQ(inv.machines.size(), 1u);
  EXPECT_TRUE(SameName(inv.machines[0], "alpha")) << inv.machines[0];
}

// The scheduler removed from a running node stops its server and agent first: nothing of it runs on
// without a registration that could stop it. Installed and started again it serves; removed from a
// stopped node it leaves nothing either.
TEST_F(JobSchedE2eTest, RemoveStopsTheServerAndTheAgentBeforeTheyGo) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_}), 0);
  As("alpha");
  ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", alpha_}), 0);
  started_ = true;
  // This process's service control on ALPHA's registry.
  auto registry = registry::Store::Open(alpha_ + "/registry.db");
  ASSERT_TRUE(registry);
  registry::SetNodeStore(registry.get());
  struct Unset {
    ~Unset() { registry::SetNodeStore(nullptr); }
  } unset;
  auto running = [&](const char* name) { return node::LivePid(node::PidFile(alpha_, name)) != 0; };
  auto registered = [&](const char16_t* name) {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? OpenServiceW(m, name, SERVICE_QUERY_STATUS) : nullptr;
    if (s) CloseServiceHandle(s);
    if (m) CloseServiceHandle(m);
    return s != nullptr;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"JobSched") && ServiceRunning(u"Vigant"); },
                        std::chrono::seconds(60)));
    std::string out;
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"remove"}, &out), 0) << out;
    EXPECT_EQ(out, "The job scheduler is removed.\n");
    EXPECT_FALSE(running("JobSched"));
    EXPECT_FALSE(running("Vigant"));
    EXPECT_FALSE(registered(u"JobSched"));
    EXPECT_FALSE(registered(u"Vigant"));
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
    for (const char* service : {"JobSched", "Vigant"}) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"service", "start", service, "--root", alpha_}), 0);
    }
  }
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", alpha_}), 0);
  started_ = false;
  ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"remove"}), 0);
  EXPECT_FALSE(registered(u"JobSched"));
  EXPECT_FALSE(registered(u"Vigant"));
}

}  // namespace
}  // namespace zhk::e2e
