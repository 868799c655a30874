// The snapshot console's Snapshot Schedules page end to end: the snap-in in this process over a node made
// with `zhk-node create --test-clock` (the snapshot-disk driver, the management service and object, the
// Schedule service, keenshot in the node's program path) and ShotSched itself. The page writes the Schedule
// service's jobs: one job per schedule, a changed schedule under a new GUID with its old job gone, and the
// job runs keenshot at its time, whose snapshot the console then shows under the disk. A change made while
// the Schedule service is stopped is reported and written by Apply once the service runs again; deleting the disk
// from the console removes its job. The same page also runs inside the zhk-console program, driven by
// its script runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "com/objbase.h"
#include "datetime/ids.h"
#include "shotsched/shotsched.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "snapshot/schedules/schedule_page.h"
#include "snapshot/tests/console_fake.h"
#include "tests/e2e/console_program.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/activex/container.h"
#include "ui/controls/controls.h"
#include "ui/ole/olectl.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace zhk::e2e {
namespace {

using zhk::snapshot::CComponentData;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The jobs zhk-at lists that run keenshot for v1, each as "TIME DAYS|GUID|KEEP".
std::vector<std::string> KeenshotJobs(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  const std::regex job(R"rx(KEENSHOT\.EXE "v1" "(\{[0-9A-F-]{36}\})"( /KEEP:(\d+))?)rx");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, job)) out.push_back(line.substr(0, std::size_t(m.position(0))) + "|" + m[1].str() + "|" + m[3].str());
  }
  return out;
}

std::string GuidOf(const std::string& job) {
  const auto a = job.find('|'), b = job.rfind('|');
  return job.substr(a + 1, b - a - 1);
}

void SetControlTime(HWND dialog, USHORT hour, USHORT minute) {
  IDispatch* control = nullptr;
  ASSERT_EQ(zhk::com::Query(zhk::ui::ole::ControlOf(GetDlgItem(dialog, zhk::snapshot::IDC_TIME)), &control), S_OK);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DATE;
  arg.date = zhk::snapshot::ScheduleTimeValue(hour, minute);
  EXPECT_EQ(zhk::ui::ole::Invoke(control, zhk::datetime::DISPID_SETVALUE, DISPATCH_METHOD, {arg}), S_OK);
  control->Release();
}

class SchedulesConsoleNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    bin_ = base_ + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(KEENSHOT_PROGRAM, bin_ + "/keenshot");
    create_args_ = {"--test-clock", "--program-dir", bin_};
    zhk::ui::testing::StartTestApplication();
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    unsetenv("TZ");
    tzset();
    VyrmgrsNode::TearDown();
  }
  Output Shotcmd(const std::vector<std::string>& args) {
    Output o;
    EXPECT_EQ(RunAs(nullptr, SHOTCMD_PROGRAM, args, &o, base_), 0) << o.out << o.err;
    return o;
  }
  std::string At(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, args, &out), 0) << out;
    return out;
  }
  // The Properties of `name`: the sheet the console would show, run with `on_page` on its Snapshot
  // Schedules page and `modals` expected inside.
  void Properties(CComponentData* data, const std::u16string& name, const std::function<void(HWND, HWND)>& on_page,
                  const std::vector<ModalStep>& modals = {}) {
    const snapshot::CQlNode* node = data->FindNodeByName(name.c_str());
    ASSERT_NE(node, nullptr);
    IDataObject* object = nullptr;
    ASSERT_EQ(data->QueryDataObject(node->Cookie(), CCT_RESULT, &object), S_OK);
    auto* sheet = new zhk::ui::PropertySheetPages;
    ASSERT_EQ(data->CreatePropertyPages(sheet, 0, object), S_OK);
    object->Release();
    ASSERT_EQ(sheet->Count(), 2u);
    ModalScript script;
    script.Expect({std::nullopt, std::nullopt, std::nullopt, [&](HWND window) {
                     PropSheet_SetCurSel(window, nullptr, 1);
                     on_page(window, PropSheet_GetCurrentPageHwnd(window));
                   }});
    for (const auto& m : modals) script.Expect(m);
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.pszCaption = u"Properties for v1";
    sheet->Run(header);
    sheet->Release();
    zhk::ui::testing::Pump();
  }

  std::string bin_;
};

TEST_F(SchedulesConsoleNode, ThePageSchedulesKeenshotAtTheTimeItSet) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_EQ(com::RegisterServerModule(ZHK_DATETIME_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  // Saturday 13 June 2026.
  At({"--set-clock", "2026-06-13 08:00"});

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    zhk::snapshot::testing::FakeConsole console;
    auto* data = new CComponentData;
    data->Initialize(static_cast<IConsole*>(&console));
    const USHORT state[10] = {1, 0, 0, 1, 70, 70, 70, 70, 70, 70};
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    stream->Write(state, sizeof(state), &written);
    LARGE_INTEGER zero{};
    stream->Seek(zero, 0, nullptr);
    ASSERT_EQ(data->Load(stream), S_OK);
    stream->Release();
    ASSERT_TRUE(data->IsConnected());
    auto expand = [&](MMC_COOKIE cookie) {
      IDataObject* object = nullptr;
      EXPECT_EQ(data->QueryDataObject(cookie, CCT_SCOPE, &object), S_OK);
      EXPECT_EQ(data->Notify(object, MMCN_EXPAND, TRUE, cookie == 0 ? 1 : console.ItemOf(cookie)), S_OK);
      object->Release();
    };
    expand(0);
    expand(data->FindNodeByName(u"p1")->Cookie());
    ASSERT_NE(data->FindNodeByName(u"v1"), nullptr);

    // Every day at 07:30, keeping 3, then OK.
    Properties(
        data, u"v1",
        [&](HWND sheet, HWND page) {
          Click(GetDlgItem(page, snapshot::IDC_SCHEDULE_ADD));
          SetWindowTextW(GetDlgItem(page, snapshot::IDC_MAXIMUM), u"3");
          Click(GetDlgItem(sheet, IDOK));
        },
        {{int(snapshot::IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, [](HWND dialog) {
            Click(GetDlgItem(dialog, snapshot::IDC_EVERY_DAY));
            SetControlTime(dialog, 7, 30);
            Click(GetDlgItem(dialog, IDOK));
          }}});
    std::vector<std::string> jobs = KeenshotJobs(At({}));
    ASSERT_EQ(jobs.size(), 1u) << At({});
    EXPECT_TRUE(Has(jobs[0], "|3")) << jobs[0];
    EXPECT_TRUE(Has(jobs[0], "07:30")) << jobs[0];
    const std::string first = GuidOf(jobs[0]);

    // Reopened: Sunday and Monday at 07:05; one job with a new GUID, the old one gone.
    Properties(
        data, u"v1",
        [&](HWND sheet, HWND page) {
          HWND list = GetDlgItem(page, snapshot::IDC_SCHEDULE_LIST);
          ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);
          LVITEMW on{};
          on.stateMask = on.state = LVIS_SELECTED;
          SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&on));
          Click(GetDlgItem(page, snapshot::IDC_SCHEDULE_MODIFY));
          Click(GetDlgItem(sheet, IDOK));
        },
        {{int(snapshot::IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, [](HWND dialog) {
            // Every day shows all seven boxes ticked: Sunday and Monday stay.
            Click(GetDlgItem(dialog, snapshot::IDC_EVERY_WEEK));
            for (int id = snapshot::IDC_SUNDAY + 2; id <= snapshot::IDC_SATURDAY; ++id) Click(GetDlgItem(dialog, id));
            SetControlTime(dialog, 7, 5);
            Click(GetDlgItem(dialog, IDOK));
          }}});
    const std::string listing = At({});
    jobs = KeenshotJobs(listing);
    ASSERT_EQ(jobs.size(), 1u) << listing;
    EXPECT_NE(GuidOf(jobs[0]), first);
    EXPECT_TRUE(Has(jobs[0], "|3")) << jobs[0];
    EXPECT_TRUE(Has(jobs[0], "07:05")) << listing;

    // The Schedule service stopped while the page is open: Apply cannot write the change, the page says
    // so and the job stays; Apply on the same page after the service's restart writes it.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE schedule = OpenServiceW(manager, u"Schedule", SERVICE_ALL_ACCESS);
    ASSERT_NE(schedule, nullptr) << GetLastError();
    auto service_state = [&] {
      SERVICE_STATUS status{};
      return QueryServiceStatus(schedule, &status) ? status.dwCurrentState : 0;
    };
    Properties(
        data, u"v1",
        [&](HWND sheet, HWND page) {
          SERVICE_STATUS status{};
          ASSERT_TRUE(ControlService(schedule, SERVICE_CONTROL_STOP, &status)) << GetLastError();
          ASSERT_TRUE(WaitFor([&] { return service_state() == SERVICE_STOPPED; }, std::chrono::seconds(30)));
          SetWindowTextW(GetDlgItem(page, snapshot::IDC_MAXIMUM), u"4");
          Click(GetDlgItem(sheet, ID_APPLY_NOW));
          ASSERT_TRUE(StartServiceW(schedule, 0, nullptr)) << GetLastError();
          ASSERT_TRUE(WaitFor([&] { return service_state() == SERVICE_RUNNING; }, std::chrono::seconds(30)));
          EXPECT_EQ(KeenshotJobs(At({})), jobs);
          Click(GetDlgItem(sheet, ID_APPLY_NOW));
          Click(GetDlgItem(sheet, IDOK));
        },
        {{std::nullopt, std::nullopt,
          u"An error occurred while attempting to update snapshot schedules.\nOne or more Snapshot might not have "
          u"been correctly scheduled.",
          ModalScript::Press(IDOK)}});
    jobs = KeenshotJobs(At({}));
    ASSERT_EQ(jobs.size(), 1u) << At({});
    EXPECT_TRUE(Has(jobs[0], "|4")) << jobs[0];
    EXPECT_TRUE(Has(jobs[0], "07:05")) << jobs[0];
    CloseServiceHandle(schedule);
    CloseServiceHandle(manager);

    // Monday 07:05: keenshot runs, and the console shows its snapshot under v1 after a refresh.
    const std::string ran = At({"--advance", "2026-06-15 07:06"});
    EXPECT_TRUE(Has(ran, " at 2026-06-15 07:05: exit 0\n")) << ran << At({});
    expand(data->FindNodeByName(u"v1")->Cookie());
    EXPECT_NE(data->FindNodeByName(u"v1ZHK~0"), nullptr);

    // Deleting v1 from the console, after its snapshots (keenshot ran on Sunday and on Monday), deletes
    // its schedule's job with it.
    {
      ModalScript none;
      for (const char16_t* snapshot : {u"v1ZHK~0", u"v1ZHK~1"}) {
        const snapshot::CQlNode* node = data->FindNodeByName(snapshot);
        ASSERT_NE(node, nullptr) << ToUtf8(snapshot);
        EXPECT_EQ(data->DeleteStorageObject(node->Cookie()), S_OK);
        EXPECT_EQ(data->FindNodeByName(snapshot), nullptr);
      }
      EXPECT_FALSE(Has(Shotcmd({"snapshots"}).out, "v1ZHK~"));
      ASSERT_EQ(KeenshotJobs(At({})).size(), 1u);
      EXPECT_EQ(data->DeleteStorageObject(data->FindNodeByName(u"v1")->Cookie()), S_OK);
    }
    EXPECT_EQ(data->FindNodeByName(u"v1"), nullptr);
    EXPECT_EQ(KeenshotJobs(At({})), std::vector<std::string>{}) << At({});
    EXPECT_FALSE(Has(Shotcmd({"virtualdisks"}).out, "v1")) << Shotcmd({"virtualdisks"}).out;

    data->Destroy();
    data->Release();
  }
  CoUninitialize();
}

// The page inside zhk-console (the snap-in module loaded by the program, the sheet modeless, the script
// runner filling the page, the schedule dialog and its time control): every day at 07:30 keeping 3, then
// Sunday and Monday at 07:05; keenshot runs at the time set and the console shows its snapshots.
TEST_F(SchedulesConsoleNode, ThePageRunsInsideTheConsoleProgram) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_EQ(com::RegisterServerModule(ZHK_DATETIME_MODULE), S_OK);
  ASSERT_EQ(com::RegisterServerModule(ZHK_SNAPSHOT_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  // Saturday 13 June 2026.
  At({"--set-clock", "2026-06-13 08:00"});
  SuppressGuiLibraryLeaks(base_);
  auto console = [&](const std::string& name, const std::string& steps) {
    Output o;
    EXPECT_EQ(RunConsoleScript(ZHK_CONSOLE_PROGRAM, base_, name,
                               "modal Add Snap-in => 12325\n"
                               "add-snapin {6D3A21C4-58B2-4F0E-931D-2C7E41A50B11}\n" + steps + "expect-messages 0\n",
                               {}, &o),
              0)
        << name << "\n" << o.out << o.err;
  };
  const std::string p1 = "Vovadere Roruvez on Local Machine/p1";
  // v1's Properties, then its Snapshot Schedules page (the sheet's second).
  const std::string open = "select 0 " + p1 + "\nexpect-rows 0 => v1\nrows 0 0\nverb 0 properties\nexpect-sheets 1\npage 1\n";

  // Add: every day at 07:30 in the schedule dialog (289; its time control 408), Maximum 3, OK.
  console("add.txt", open +
                         "modal #289 => click 349; call 408 SetTime 07:30; 1\n"
                         "click 392\n"
                         "set 243 3\n"
                         "click 1\n"
                         "expect-sheets 0\n");
  std::vector<std::string> jobs = KeenshotJobs(At({}));
  ASSERT_EQ(jobs.size(), 1u) << At({});
  EXPECT_TRUE(Has(jobs[0], "|3")) << jobs[0];
  EXPECT_TRUE(Has(jobs[0], "07:30")) << jobs[0];
  const std::string first = GuidOf(jobs[0]);

  // Modify: weekly, Sunday and Monday only (Tuesday to Saturday, 401 to 405, cleared), at 07:05.
  console("modify.txt", open +
                            "expect-text 243 => 3\n"
                            "select-row 391 0\n"
                            "modal #289 => click 350; click 401; click 402; click 403; click 404; click 405; "
                            "call 408 SetTime 07:05; 1\n"
                            "click 393\n"
                            "click 1\n"
                            "expect-sheets 0\n");
  const std::string listing = At({});
  jobs = KeenshotJobs(listing);
  ASSERT_EQ(jobs.size(), 1u) << listing;
  EXPECT_NE(GuidOf(jobs[0]), first) << "a new job; the old one is gone";
  EXPECT_TRUE(Has(jobs[0], "|3")) << jobs[0];
  EXPECT_TRUE(Has(jobs[0], "07:05")) << listing;

  // Monday 07:05: keenshot runs (it ran on Sunday too); the console shows v1's snapshots.
  const std::string ran = At({"--advance", "2026-06-15 07:06"});
  EXPECT_TRUE(Has(ran, " at 2026-06-15 07:05: exit 0\n")) << ran << At({});
  console("shown.txt", "select 0 " + p1 + "/v1\nverb 0 refresh\nexpect-rows 0 => v1ZHK~0|v1ZHK~1\n");
  unsetenv("LSAN_OPTIONS");
}

}  // namespace
}  // namespace zhk::e2e
