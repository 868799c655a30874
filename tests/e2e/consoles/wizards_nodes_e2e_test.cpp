// The batch job wizards with the job scheduler on two nodes of zhk-node: E2ENODE with the snapshot-disk
// driver, the management service and object, and the scheduler's server; BETA with its own programs.
// Both have the scheduler's agent, the one of E2ENODE started on demand only.
// - zhkwiz, run in this process as a program of E2ENODE with a keyword that names no wizard: without
//   the scheduler's options it says so and ends with 1, the agent still stopped; with them it starts
//   vigant32 (the agent then runs), connects to the node through the management service and ends
//   with 0.
// - The scheduler's real control in its invisible host, in this process as a program of BETA: a wrong
//   password is refused with its message, the right one logs on to E2ENODE's server, whose inventory
//   lists both machines; a schedule of two processes for BETA, the second after the first, is
//   written, launched and run on BETA in that order as the user the account is bound to (a
//   throw-away user of the test), its runs recorded by the server.
// First: the scheduler's headers use names that Qt's headers define as macros.
#include "jobsched/client.h"
#include "jobsched/control_ids.h"
#include "jobsched/server.h"
#include "jobsched/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/clock.h"
#include "base/test_user.h"
#include "com/objbase.h"
#include "tests/e2e/jobsched_nodes.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/activex/container.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "wizards/job/keys.h"
#include "wizards/job/properties.h"
#include "wizards/job/writer.h"
#include "wizards/profile.h"
#include "wizards/resources.h"
#include "wizards/tarvin_dlg.h"
#include "wizards/zhkwiz.h"

namespace zhk::e2e {
namespace {

using zhk::ui::testing::ModalScript;
using namespace jobkey;

constexpr char16_t kCaption[] = u"ZHKWizard";
constexpr char kPassword[] = "e2e-Ops-6203";
constexpr int kLogonDialog = 4101;
constexpr char16_t kOptionsParent[] = u"MACHINE\\Software\\Korvane\\Quenlow";

class WizardNodes : public VyrmgrsNode {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    VyrmgrsNode::SetUp();
    // The nodes of this machine: E2ENODE in the fixture's root, BETA beside it.
    nodes_ = Folder("nodes");
    beta_ = nodes_ + "/beta";
    bin_ = Folder("bin");
    out_ = Folder("out");
    std::filesystem::create_directory_symlink(root_, nodes_ + "/e2enode");
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    std::filesystem::create_symlink(ZHK_JUPANOCX_MODULE, base_ + "/modules/libJupanocx.so");
    WriteStepProgram(bin_, out_);
    AsNode(root_, "e2enode");
    // The account's processes run as a throw-away user, who writes what they leave.
    if (!user_.Available()) GTEST_SKIP() << user_.Why();
    ASSERT_EQ(chown(out_.c_str(), user_.uid(), user_.gid()), 0);

    // E2ENODE: storage, the management object, the scheduler's server and its agent on demand.
    ASSERT_NO_FATAL_FAILURE(StartWithService());
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
    ASSERT_NO_FATAL_FAILURE(AgentOnDemand(root_));
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NO_FATAL_FAILURE(OpenSchedulerStore(root_, kPassword, user_.name(), &jobs_));

    // BETA: the scheduler for E2ENODE's server, its agent started with the node.
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "beta", "--root", beta_, "--program-dir", bin_}), 0);
    AsNode(beta_, "beta");
    ASSERT_EQ(RunProgram(ZHK_JOBSCHED_PROGRAM, {"install", "--server", "e2enode"}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", beta_}), 0);
    beta_started_ = true;
    AsNode(root_, "e2enode");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& log : {root_ + "/log/Vigant.log", root_ + "/log/JobSched.log",
                                     root_ + "/log/VYRMGRS.log", beta_ + "/log/Vigant.log"}) {
        std::fprintf(stderr, "---- %s\n%s\n", log.c_str(), ReadAll(log).c_str());
      }
    }
    if (app_ && app_->m_pTarvinDlg && app_->m_pTarvinDlg->m_hWnd) app_->m_pTarvinDlg->SendMessage(WM_CLOSE, 0, 0);
    app_.reset();
    zhk::ui::testing::Pump();
    if (com_) CoUninitialize();
    SetClock(nullptr);
    jobs_.reset();
    registry::SetNodeStore(store_.get());
    beta_store_.reset();
    if (beta_started_) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", beta_});
    AsNode(root_, "e2enode");
    VyrmgrsNode::TearDown();
    unsetenv("ZHK_NODE_DIR");
    unsetenv("ZHK_NODE_NAME");
  }

  // zhkwiz with `args` in this process (the caller's script answers its modals): its exit code.
  int RunZhkwiz(std::vector<std::string> args) {
    app_ = std::make_unique<CZHKWizApp>();
    app_->SetArguments(std::move(args));
    EXPECT_FALSE(app_->InitInstance());
    int code = app_->ExitInstance();
    app_.reset();
    return code;
  }

  std::string nodes_, beta_, bin_, out_;
  bool beta_started_ = false, com_ = false;
  zhk::testing::TestUser user_{"zhkwizn"};
  std::unique_ptr<jobsched::JobStore> jobs_;
  std::unique_ptr<registry::Store> beta_store_;
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<CZHKWizApp> app_;
};

TEST_F(WizardNodes, ZhkwizNeedsTheSchedulerStartsItsAgentAndConnectsToTheNode) {
  // Without the scheduler's options: the message, exit 1, and no agent started.
  registry::KeyId parent, options;
  ASSERT_EQ(store_->OpenKey(registry::kRegistryKey, kOptionsParent, &parent), ERROR_SUCCESS);
  ASSERT_EQ(store_->OpenKey(parent, u"Options", &options), ERROR_SUCCESS);
  registry::Value directory, server;
  ASSERT_EQ(store_->GetValue(options, u"KVTDirectory", &directory), ERROR_SUCCESS);
  ASSERT_EQ(store_->GetValue(options, u"Server", &server), ERROR_SUCCESS);
  ASSERT_EQ(store_->DeleteKey(parent, u"Options", true), ERROR_SUCCESS);
  {
    ModalScript script;
    script.ExpectMessageBox(
        kCaption, u"Korvane Quenlow must be properly installed\non this machine in order to use this wizard", IDOK);
    EXPECT_EQ(RunZhkwiz({"createsnapshot", "e2enode"}), 1);
  }
  EXPECT_FALSE(ServiceRunning(u"Vigant"));

  // With them: vigant32 starts the agent; the node answers through the management service; the
  // lower-case keyword names no wizard, so the program ends normally after the connection.
  ASSERT_EQ(store_->CreateKey(parent, u"Options", &options), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(options, u"KVTDirectory", directory), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(options, u"Server", server), ERROR_SUCCESS);
  {
    ModalScript script;
    script.ExpectDialog(148, [](HWND) {});
    EXPECT_EQ(RunZhkwiz({"createsnapshot", "e2enode"}), 0);
  }
  EXPECT_TRUE(WaitFor([] { return ServiceRunning(u"Vigant"); }, std::chrono::seconds(60)));
}

TEST_F(WizardNodes, ControlOnBetaLogsOnAndRunsAScheduleThereInOrder) {
  // E2ENODE's agent runs too: both machines are in the server's inventory.
  const std::string vigant32 = std::filesystem::path(ZHK_JOBSCHED_PROGRAM).parent_path().string() + "/vigant32";
  ASSERT_EQ(RunProgram(vigant32, {}), 0);
  ASSERT_TRUE(WaitFor([&] {
    jobsched::Inventory inv;
    return jobs_->LoadInventory(&inv) == ERROR_SUCCESS && inv.machines.size() == 2;
  }, std::chrono::seconds(60)));

  // This process a program of BETA, with the wizards' application and the control in its host. The
  // process clock stands still, so no wait dialog comes up while the server answers.
  AsNode(beta_, "beta");
  beta_store_ = registry::Store::Open(beta_ + "/registry.db");
  ASSERT_NE(beta_store_, nullptr);
  registry::SetNodeStore(beta_store_.get());
  clock_ = std::make_unique<ManualClock>(zhk::GetClock().SystemTime());
  SetClock(clock_.get());
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  com_ = true;
  app_ = std::make_unique<CZHKWizApp>();
  zhk::wizards::SetProfileRoot("Brannock\\Pargate\\Tallowmere", "ZHKWizard");
  zhk::wizards::RegisterResources();
  zhk::ui::ole::RegisterControlClass(jobsched::CLSID_Jupanocx);
  InitDefaultProperties();
  app_->m_pTarvinDlg = new CTarvinDlg;
  ASSERT_TRUE(app_->m_pTarvinDlg->Create());

  auto logon = [](const char* password) {
    return [password](HWND dlg) {
      SetDlgItemTextW(dlg, 4102, u"ops");
      SetDlgItemTextW(dlg, 4103, zhk::FromUtf8(password).c_str());
      ModalScript::Press(IDOK)(dlg);
    };
  };
  {
    ModalScript script;
    script.ExpectDialog(kLogonDialog, logon("not-the-password"));
    script.ExpectMessageBox(kCaption, u"Connection Refused.  Please check your username and password.", IDOK);
    EXPECT_FALSE(app_->ConnectBatchEngine());
    EXPECT_FALSE(app_->m_bEngineReady);
  }
  {
    ModalScript script;
    script.ExpectDialog(kLogonDialog, logon(kPassword));
    ASSERT_TRUE(app_->ConnectBatchEngine());
  }
  EXPECT_TRUE(jobsched::SameName(app_->m_strBDXName.GetString(), "e2enode")) << app_->m_strBDXName.GetString();
  std::vector<std::string> machines;
  for (const CString& m : app_->m_machineList) {
    std::string name = m.GetString();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    machines.push_back(name);
  }
  std::sort(machines.begin(), machines.end());
  EXPECT_EQ(machines, (std::vector<std::string>{"BETA", "E2ENODE"}));

  // Two processes on BETA, the second after the first; the job's own date lies years ahead, so
  // only the launch runs it.
  CWbxJobItem* job = app_->NewJobItem(9, "Pair");
  for (uint16_t id : {10, 11}) {
    CWbxProcItem* p = app_->NewProcItem(id, id == 10 ? "First" : "Second");
    p->SetString(ProcCommand, "step.exe");
    p->SetString(ProcParams, id == 10 ? "first 0" : "second 0");
  }
  job->SetProcessList({{10, 0, 0, 0, 0}, {11, 0, 0, 0, 0}});
  job->SetDependList({{10, 11, 0, 0, 0}});
  job->SetInt(MachineUseChoice, 2);
  job->SetString(MachineMachineList, "BETA");
  job->SetString(WhenEffective, "03152031");
  job->SetBool(JobGrantLaunch, true);
  job->SetModified(1);
  {
    ModalScript none;
    EXPECT_EQ(job->SaveToScheduler(1), 1);
    app_->m_nJobResult = 1;
    LaunchSchedule("Pair");
    EXPECT_EQ(app_->m_nJobResult, 1);
  }
  const int32_t first = app_->FindItem(10)->GetInt(TarvinProcID), second = app_->FindItem(11)->GetInt(TarvinProcID);

  std::vector<jobsched::RunRecord> runs;
  ASSERT_TRUE(WaitFor([&] {
    return jobs_->ListRuns("Pair", &runs) == ERROR_SUCCESS && runs.size() == 2 && runs[0].end_ms != 0 &&
           runs[1].end_ms != 0;
  }, std::chrono::seconds(90))) << runs.size() << " runs";
  EXPECT_EQ(runs[0].process, first);
  EXPECT_EQ(runs[1].process, second);
  for (const jobsched::RunRecord& r : runs) {
    EXPECT_TRUE(jobsched::SameName(r.machine, "BETA")) << r.machine;
    EXPECT_EQ(r.outcome, "succeeded");
  }
  const std::string uid = std::to_string(user_.uid());
  EXPECT_EQ(ReadAll(out_ + "/order"), "first " + beta_ + " " + uid + "\nsecond " + beta_ + " " + uid + "\n");
}

}  // namespace
}  // namespace zhk::e2e
