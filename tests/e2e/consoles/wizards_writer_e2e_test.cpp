// The schedule writer against the real scheduler control and the job scheduler stand-in installed on
// a node of zhk-node (its server and agent running as the node's services): a restore-shaped job of
// nine processes and eight dependencies is written and read back from the store field by field; with
// one dependency the control refuses, the store holds no such schedule; two programs writing one new
// name: the second is asked, No keeps the first's schedule and answers 0, Yes replaces it and answers 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/guid.h"
#include "base/strings.h"
#include "com/objbase.h"
#include "jobsched/client.h"
#include "jobsched/control_ids.h"
#include "jobsched/server.h"
#include "jobsched/store.h"
#include "tests/e2e/node_fixture.h"
#include "ui/activex/container.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "wizards/job/keys.h"
#include "wizards/profile.h"
#include "wizards/resource.h"
#include "wizards/resources.h"
#include "wizards/tarvin_dlg.h"
#include "wizards/tests/template_check.h"
#include "wizards/zhkwiz.h"

namespace zhk::wizards {
namespace {

using zhk::ui::testing::ModalScript;
using namespace jobkey;

constexpr char16_t kCaption[] = u"ZHKWizard";
constexpr int kLogonDialog = 4101;
constexpr char kOpsPassword[] = "e2e-Ops-7731";

class WriterOnServer : public zhk::e2e::NodeTest {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    NodeTest::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    const std::string modules = base_ + "/modules";
    std::filesystem::create_directories(modules);
    std::filesystem::create_symlink(ZHK_JUPANOCX_MODULE, modules + "/libJupanocx.so");
    setenv("ZHK_MODULE_DIR", modules.c_str(), 1);
    // The node, then the scheduler installed into it and the node started again with its services.
    ASSERT_NO_FATAL_FAILURE(CreateAndStart({}));
    ASSERT_EQ(zhk::e2e::RunProgram(ZHK_JOBSCHED_PROGRAM, {"install"}), 0);
    ASSERT_EQ(zhk::e2e::RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    ASSERT_EQ(zhk::e2e::RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
    registry_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(registry_, nullptr);
    registry::SetNodeStore(registry_.get());
    // The scheduler's server has made its store once its service runs.
    ASSERT_TRUE(zhk::e2e::WaitFor([] { return zhk::e2e::ServiceRunning(u"JobSched"); }, std::chrono::seconds(60)));
    std::string why;
    seed_ = zhk::jobsched::JobStore::Open(zhk::jobsched::StorePath(root_), &why);
    ASSERT_NE(seed_, nullptr) << why;
    ASSERT_EQ(seed_->AddAccount({"ops", true, true}, kOpsPassword), ERROR_SUCCESS);
    // The agent has registered this node as a machine: both services run.
    ASSERT_TRUE(zhk::e2e::WaitFor([&] {
      zhk::jobsched::Inventory inv;
      return seed_->LoadInventory(&inv) == ERROR_SUCCESS && inv.machines.size() == 1;
    }, std::chrono::seconds(60)));
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    com_ = true;
    app_ = std::make_unique<CZHKWizApp>();
    SetProfileRoot("Brannock\\Pargate\\Tallowmere", "ZHKWizard");
    RegisterResources();
    zhk::ui::ole::RegisterControlClass(zhk::jobsched::CLSID_Jupanocx);
    InitDefaultProperties();
    first_ = Program();
  }
  void TearDown() override {
    if (app_) app_->m_pTarvinDlg = nullptr;
    for (CTarvinDlg* host : {first_, second_}) {
      if (host == nullptr) continue;
      if (host->m_hWnd) host->SendMessage(WM_CLOSE, 0, 0);
      delete host;
    }
    app_.reset();
    zhk::ui::testing::Pump();
    if (com_) CoUninitialize();
    seed_.reset();
    registry::SetNodeStore(nullptr);
    registry_.reset();
    unsetenv("ZHK_MODULE_DIR");
    unsetenv("ZHK_NODE_NAME");
    NodeTest::TearDown();
  }
  // A program's control, logged on as "ops"; the application then uses it.
  CTarvinDlg* Program() {
    auto* host = new CTarvinDlg;
    EXPECT_TRUE(host->Create());
    app_->m_pTarvinDlg = host;
    app_->m_bEngineReady = FALSE;
    ModalScript modals;
    modals.Tolerate(IDD_WAIT);
    modals.ExpectDialog(kLogonDialog, [](HWND dlg) {
      testing::CheckAgainstTemplate(dlg, kLogonDialog, "jobsched-logon");
      SetDlgItemTextW(dlg, 4102, u"ops");
      SetDlgItemTextW(dlg, 4103, zhk::FromUtf8(kOpsPassword).c_str());
      ModalScript::Press(IDOK)(dlg);
    });
    EXPECT_TRUE(app_->ConnectBatchEngine());
    return host;
  }
  void Use(CTarvinDlg* host) { app_->m_pTarvinDlg = host; }

  // A job of `n` processes, each after the one before; the last dependency's kind is `last_kind`.
  CWbxJobItem* Chain(const char* name, int n, int16_t last_kind = 0, uint16_t base = 10) {
    CWbxJobItem* job = app_->NewJobItem(uint16_t(base - 1), name);
    std::vector<ProcessListEntry> processes;
    std::vector<DependencyEntry> dependencies;
    for (int i = 0; i < n; ++i) {
      uint16_t id = uint16_t(base + i);
      CWbxProcItem* p = app_->NewProcItem(id, ("Step " + std::to_string(i + 1)).c_str());
      p->SetString(ProcCommand, "ShotCmd");
      p->SetString(ProcParams, ("NODE1 STEP " + std::to_string(i + 1)).c_str());
      p->SetString(ProcDir, "/var/lib/zhk");
      p->SetBool(ProcErrorIf, true);
      p->SetInt(ProcErrorEnum, 3);
      p->SetInt(ProcErrorVal, 0);
      processes.push_back({id, 0, 0, 0, 0});
      if (i > 0) dependencies.push_back({id - 1, id, i == n - 1 ? last_kind : 0, int32_t(i % 2), i % 2});
    }
    job->SetString(WhenStartTime, "013000");
    job->SetString(WhenEffective, "03152031");
    job->SetBool(JobGrantLaunch, true);
    job->SetProcessList(processes);
    job->SetDependList(dependencies);
    job->SetModified(1);
    return job;
  }

  std::unique_ptr<registry::Store> registry_;
  std::unique_ptr<zhk::jobsched::JobStore> seed_;
  std::unique_ptr<CZHKWizApp> app_;
  CTarvinDlg* first_ = nullptr;
  CTarvinDlg* second_ = nullptr;
  bool com_ = false;
};

TEST_F(WriterOnServer, RestoreShapedJobReadsBackFieldByField) {
  CWbxJobItem* job = Chain("Restore", 9);
  EXPECT_EQ(job->SaveToScheduler(1), 1);
  zhk::jobsched::Schedule stored;
  ASSERT_EQ(seed_->LoadSchedule("Restore", &stored), ERROR_SUCCESS);
  EXPECT_TRUE(stored.grant_launch);
  EXPECT_TRUE(stored.grant_view);
  EXPECT_FALSE(stored.grant_edit);
  ASSERT_EQ(stored.processes.size(), 9u);
  int32_t previous = 0;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    int32_t id = app_->FindItem(uint16_t(10 + i))->GetInt(TarvinProcID);
    auto it = std::find_if(stored.processes.begin(), stored.processes.end(),
                           [&](const zhk::jobsched::Process& p) { return p.id == id; });
    ASSERT_NE(it, stored.processes.end());
    EXPECT_EQ(it->description, "Step " + std::to_string(i + 1));
    EXPECT_EQ(it->program_name, "ShotCmd");
    EXPECT_EQ(it->parameters, "NODE1 STEP " + std::to_string(i + 1));
    EXPECT_EQ(it->working_directory, "/var/lib/zhk");
    EXPECT_TRUE(it->use_error_return_code);
    EXPECT_EQ(it->error_ret_code, "!= 0");
    EXPECT_EQ(it->start_time, "013000");
    EXPECT_EQ(it->end_time, "235959");
    EXPECT_EQ(it->effective_date, "03152031");
    EXPECT_EQ(it->week_days, (std::array<int32_t, 5>{127, 127, 127, 127, 127}));
    EXPECT_EQ(it->priority, 2);
    EXPECT_EQ(it->priority_level, 3);
    std::vector<zhk::jobsched::Dependency> parents;
    if (i > 0) parents.push_back({previous, 0, int16_t(i % 2), i % 2 != 0});
    EXPECT_EQ(it->parents, parents);
    previous = id;
  }
  EXPECT_FALSE(job->IsModified());
  // Written again unchanged: the same processes, the dependencies removed and added again.
  job->SetModified(1);
  EXPECT_EQ(job->SaveToScheduler(1), 1);
  zhk::jobsched::Schedule again;
  ASSERT_EQ(seed_->LoadSchedule("Restore", &again), ERROR_SUCCESS);
  stored.version = again.version;
  for (auto& p : stored.processes) p.saved_on = {};
  for (auto& p : again.processes) p.saved_on = {};
  EXPECT_EQ(again, stored);
}

TEST_F(WriterOnServer, ARefusedDependencyLeavesNoSchedule) {
  CWbxJobItem* job = Chain("Restore", 9, 1);  // the control accepts only dependency kind 0
  ModalScript modals;
  modals.Tolerate(IDD_WAIT);
  modals.Expect({std::nullopt, std::u16string(kCaption), std::nullopt, ModalScript::Press(IDOK)});
  EXPECT_EQ(job->SaveToScheduler(1), 0);
  ASSERT_EQ(modals.Seen().size(), 1u);
  EXPECT_EQ(modals.Seen()[0].text.substr(0, 32), u"Call to AddProcToProcDep Failed\n");
  zhk::jobsched::Schedule stored;
  EXPECT_EQ(seed_->LoadSchedule("Restore", &stored), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(job->IsModified());
}

TEST_F(WriterOnServer, TwoProgramsWriteOneNewName) {
  second_ = Program();
  const std::u16string question =
      u"This schedule has been modified by another user.\nWould you like to overwrite those changes with your own?";
  for (int answer : {IDNO, IDYES}) {
    std::string name = answer == IDYES ? "Replaced" : "Kept";
    SCOPED_TRACE(name);
    CWbxJobItem* first = Chain(name.c_str(), 1, 0, uint16_t(answer == IDYES ? 110 : 100));
    app_->FindItem(uint16_t(answer == IDYES ? 110 : 100))->SetString(ProcParams, "FIRST");
    CWbxJobItem* second = Chain(name.c_str(), 1, 0, uint16_t(answer == IDYES ? 210 : 200));
    CWbxCatItem* late = app_->FindItem(uint16_t(answer == IDYES ? 210 : 200));
    late->SetString(ProcParams, "SECOND");
    // The second program's process date before 1970 shows its message after the second has opened
    // the new name and before it saves: the first program writes the same name meanwhile.
    late->SetString(WhenEffective, "01011969");
    int32_t first_result = -1;
    ModalScript modals;
    modals.Tolerate(IDD_WAIT);
    modals.Expect({std::nullopt, std::u16string(kCaption), std::u16string(u"Years earlier than 1970 not supported"),
                   [&](HWND box) {
                     Use(first_);
                     first_result = first->SaveToScheduler(1);
                     Use(second_);
                     ModalScript::Press(IDOK)(box);
                   },
                   std::chrono::milliseconds(120000)});
    modals.ExpectMessageBox(kCaption, question, answer);
    Use(second_);
    EXPECT_EQ(second->SaveToScheduler(1), answer == IDYES ? 1 : 0);
    EXPECT_EQ(first_result, 1);
    zhk::jobsched::Schedule stored;
    ASSERT_EQ(seed_->LoadSchedule(name, &stored), ERROR_SUCCESS);
    ASSERT_EQ(stored.processes.size(), 1u);
    EXPECT_EQ(stored.processes[0].parameters, answer == IDYES ? "SECOND" : "FIRST");
  }
}

}  // namespace
}  // namespace zhk::wizards
