// The six launchers end to end inside the program, headless: the real sheet and pages in the order of
// each wizard, filled in by typing and clicking as a user does, over the scheduler control's recording
// double and the management object's double. Each walk checks the sheet's title, that the sheet is
// the program's main window, the pages in order, what CPage6 hands the scheduler (the command lines,
// the times from the masked edits, the notification and the chosen machine), the completion page, and
// that the pages are gone (their members cleared) once the sheet has closed.
// First: the scheduler's headers use names that Qt's headers define as macros.
#include "wizards/tests/fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include "ui/sheets/prsht.h"
#include "wizards/pages/pages.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;
using Member = CPropertyPage* CZHKWizApp::*;

// The value counts 100-nanosecond ticks from 1601: 1797343500 Unix seconds plus 11644473600 make
// 13441817100 seconds, times 10,000,000. The walks that keep the offered date or time expect it
// back, as "140500" and as 12, 15, 2026, so changing it means changing those lines too.
constexpr int64_t kAt1405 = 134418171000000000;  // 2026-12-15 14:05:00 UTC

// The storage node: drives D:, E: and G: free; the restore's snapshot s1 (K:) of "other" (F:) in P2.
constexpr char kNode[] =
    "drives 0x58\npool WIZNODE P1\npool WIZNODE P2\n"
    "disk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
    "disk P2 other family=1 snap=0 drive=F: cap=100 units=2\n"
    "disk P2 s1 family=1 snap=1 parent=other drive=K: cap=65536 units=1\n";

// Selecting everything first makes the typed text replace whatever the page put in the edit,
// instead of being added to it.
void Type(HWND edit, const QString& text) {
  SendMessageW(edit, EM_SETSEL, 0, -1);
  zhk::ui::testing::TypeText(edit, text);
}
// Only the caret moves to the start and nothing is selected, so the digits fill the mask from its
// first position. The separators are not typed: "221530" goes in and comes out as
// ProcessStartTime("221530").
void TypeMasked(HWND edit, const QString& digits) {
  SendMessageW(edit, EM_SETSEL, 0, 0);
  zhk::ui::testing::TypeText(edit, digits);
}
HWND Item(HWND page, int id) { return GetDlgItem(page, id); }

// One control call as a line: Name("text", 2, TRUE).
std::string Line(const JupanocxDoubleCall& c) {
  // Strings are quoted but inner quotes are not escaped, so a command line holding quotes prints
  // with them bare, and the expected lines in Walks are written the same way. Both integer widths
  // print alike, so the transcript does not tell an int16_t from an int32_t.
  std::string out = c.name + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i) out += ", ";
    const CtlValue& a = c.args[i];
    if (auto s = std::get_if<std::string>(&a)) out += "\"" + *s + "\"";
    if (auto n = std::get_if<int32_t>(&a)) out += std::to_string(*n);
    if (auto n = std::get_if<int16_t>(&a)) out += std::to_string(*n);
    if (auto b = std::get_if<bool>(&a)) out += *b ? "TRUE" : "FALSE";
  }
  return out + ")";
}

// One wizard's run as data: what to launch, what to enter and what must come out. The test treats
// each entry alike, so a new launcher needs only a new entry here.
struct Walk {
  const char* keyword;
  void (*launch)(CZHKWizApp*);
  const char16_t* title;
  const char* disk;  // the command line's third field
  // Pointers to members rather than pages, because the page objects exist only while a wizard
  // runs; the test resolves each one when its turn comes.
  std::vector<Member> pages;
  // What the user does on a page (by its member) before pressing Next.
  std::vector<std::pair<Member, std::function<void(HWND)>>> fill;
  // How many process ids Script prepares, which has to match the number of processes the wizard
  // creates. CreateSnapshot has 3: delete the previous one, create, assign the drive.
  int processes;
  // Lines of the control's transcript, in this order (others may come between).
  std::vector<std::string> calls;
  // Whether LaunchASchedule may appear in the transcript at all. The list of calls can prove only
  // that a line is there, so a walk without a launch needs this.
  bool launched;
};

// Control ids have meaning only within their page: 1011 is the schedule name on m_pPage4 but a
// masked time on m_pPage10, and 1035 is a different check box on several pages. Each fill is
// therefore tied to a page member.
std::vector<Walk> Walks() {
  using A = CZHKWizApp;
  // The combo index is what reaches the control: item 2 is expected back as MailMsgTypeError(2).
  auto mail = [](HWND page) {
    Click(Item(page, 1024));
    Type(Item(page, 1002), "ops@example.org");
    SendMessageW(Item(page, 1068), CB_SETCURSEL, 2, 0);  // "Warning"
  };
  auto pager = [](HWND page) {
    Click(Item(page, 1025));
    Type(Item(page, 1003), "555 0100#");
    Type(Item(page, 1004), "911");
  };
  auto schedule = [](HWND page) { Type(Item(page, 1011), "Nightly"); };
  return {
      {"CreateSnapshot", [](A* a) { a->A::RunCreateSnapshotWizard(); }, u"Create Snapshot Wizard", "Virtual Disk 1",
       {&A::m_pPage1, &A::m_pPage2, &A::m_pPage4, &A::m_pPage7, &A::m_pPage5, &A::m_pPage6, &A::m_pPageFinal},
       {{&A::m_pPage2,
         [](HWND page) {
           // The name contains a space on purpose of the check below: it must arrive in quotes in
           // each of the three command lines.
           Type(Item(page, 1013), "Nightly Snap");
           SendMessageW(Item(page, 1007), CB_SETCURSEL, 3, 0);  // G:
           // Accounts for the "Delete Previous" process, which comes before the create. The other
           // walks through m_pPage2 leave this box alone and expect no such process.
           Click(Item(page, 1035));
         }},
        {&A::m_pPage4, schedule},
        {&A::m_pPage7, [](HWND page) { TypeMasked(Item(page, 1010), "221530"); }},  // On Date, today
        {&A::m_pPage5, mail}},
       3,
       {"NewSchedule(\"SRV\", \"Nightly\")", "ProcessDescription(\"Delete Previous\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Nightly Snap\" /DELETE /UNMAP\")",
        "SetMachineChoiceType(\"SRV\", 2)", "ProcessStartTime(\"221530\")",
        "SetRunProcessOnDates(FALSE, FALSE, 12, 15, 2026, 12, 15, 2026)", "MailNotifyError(TRUE)", "MailMsgTypeError(2)",
        "MailNameError(\"ops@example.org\")", "ProcessDescription(\"Create Snapshot\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Nightly Snap\" /PARENT: \"Virtual Disk 1\"\")",
        "ErrorRetCodeStr(\"!= 0\")", "ProcessDescription(\"Assign Drive\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Nightly Snap\" /MAP:G\")", "SaveSchedule(\"SRV\", \"Nightly\")",
        "LaunchASchedule(\"SRV\", \"Nightly\")"},
       true},
      {"DeleteSnapshot", [](A* a) { a->A::RunDeleteSnapshotWizard(); }, u"Delete Snapshot Wizard", "Old Snap",
       {&A::m_pPage8, &A::m_pPage9, &A::m_pPage4, &A::m_pPage7, &A::m_pPage5, &A::m_pPage6, &A::m_pPageFinal},
       {{&A::m_pPage4, schedule},
        {&A::m_pPage7,
         [](HWND page) {
           Click(Item(page, 1016));  // Weekly
           // The list and the scheduler number days differently: Friday is item 5 here but bit 4
           // in the mask, 1 << 4 = 16. The same mask is expected for week 1 and week 5 of the
           // month, and 127 in other walks is all seven days.
           SendMessageW(Item(page, 1005), CB_SETCURSEL, 5, 0);  // Friday
           TypeMasked(Item(page, 1010), "030000");
         }},
        {&A::m_pPage5, pager}},
       1,
       {"ProcessDescription(\"Delete Snapshot\")", "ProcessParameters(\"WIZNODE Snapshot \"Old Snap\" /DELETE /UNMAP\")",
        "ProcessStartTime(\"030000\")", "Week1Days(16)", "Week5Days(16)", "UsePagerOnError(TRUE)",
        "PagerMsgOnError(\"911\")", "PagerNumberOnError(\"555 0100#\")", "SaveSchedule(\"SRV\", \"Nightly\")",
        "LaunchASchedule(\"SRV\", \"Nightly\")"},
       true},
      {"WorkdaySnapshot", [](A* a) { a->A::RunWorkdaySnapshotWizard(); }, u"Workday Snapshot Wizard",
       "Virtual Disk 1",
       {&A::m_pPage11, &A::m_pPage2, &A::m_pPage4, &A::m_pPage10, &A::m_pPage5, &A::m_pPage6, &A::m_pPageFinal},
       {{&A::m_pPage2, [](HWND page) { Type(Item(page, 1013), "Day"); }},
        {&A::m_pPage4, schedule},
        {&A::m_pPage10,
         [](HWND page) {
           // The two times belong to two processes: the create starts at 071500 and the delete at
           // 190000, so the expected calls have each time after its own process's parameters.
           TypeMasked(Item(page, 1020), "071500");
           TypeMasked(Item(page, 1011), "190000");
         }}},
       2,
       {"ProcessDescription(\"Create Snapshot\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Day\" /PARENT: \"Virtual Disk 1\"\")", "ProcessStartTime(\"071500\")",
        "Week3Days(127)", "ProcessDescription(\"Delete Snapshot\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Day\" /DELETE /UNMAP\")", "ProcessStartTime(\"190000\")",
        "SaveSchedule(\"SRV\", \"Nightly\")"},
       true},
      {"SnapshotWatchdog", [](A* a) { a->A::RunSnapshotWatchdogWizard(); }, u"Snapshot Watchdog Wizard", "Snap 1",
       {&A::m_pPage12, &A::m_pPage13, &A::m_pPage4, &A::m_pPage14, &A::m_pPage5, &A::m_pPage6, &A::m_pPageFinal},
       {{&A::m_pPage13,
         [](HWND page) {
           // The size reaches the command line in megabytes: 2 with the second unit gives 2 * 1024
           // = "2048". The "50" and "-1" before it are not entered by this walk, so they check
           // what the page supplies by itself.
           Click(Item(page, 1037));  // the size limit on: 2 GB
           Type(Item(page, 1010), "2");
           SendMessageW(Item(page, 1005), CB_SETCURSEL, 1, 0);
           Click(Item(page, 1022));  // and delete
         }},
        {&A::m_pPage4, schedule},
        {&A::m_pPage14, [](HWND page) { TypeMasked(Item(page, 1033), "001500"); }}},
       1,
       {"ProcessDescription(\"Snapshot Watchdog\")", "ProgramName(\"ZHKWatchdog\")",
        "ProcessParameters(\"\"WIZNODE\" \"Snap 1\" \"50\" \"-1\" \"2048\" \"1\"\")", "ProcessStartTime(\"000000\")",
        "RestartEvery(\"001500\")", "SaveSchedule(\"SRV\", \"Nightly\")"},
       true},
      {"SnapshotForBackup", [](A* a) { a->A::RunSnapshotForBackupWizard(); }, u"Snapshot for Backup Wizard",
       "Virtual Disk 1",
       {&A::m_pPage15, &A::m_pPage2, &A::m_pPage3, &A::m_pPage4, &A::m_pPage7, &A::m_pPage5, &A::m_pPage6,
        &A::m_pPageFinal},
       {{&A::m_pPage2,
         [](HWND page) {
           Type(Item(page, 1013), "Backup Snap");
           // G: is item 2 here but item 3 in the CreateSnapshot walk, although the page is the
           // same; the index depends on the wizard that shows it.
           SendMessageW(Item(page, 1007), CB_SETCURSEL, 2, 0);  // G:
         }},
        {&A::m_pPage3,
         [](HWND page) {
           Type(Item(page, 1008), "backup");
           // The quotes and the space inside must pass through unchanged, as ProcessParameters
           // shows the very text typed here.
           Type(Item(page, 1006), "-o \"/backup/a b.img\" G:");
           Click(Item(page, 1035));  // delete the snapshot afterwards
           // The choice covers the backup program only: UseErrorReturnCode(FALSE) is expected
           // after "Backup", and TRUE again after the "Delete Snapshot" that follows it.
           Click(Item(page, 1041));  // a non-zero exit is no error
         }},
        {&A::m_pPage4, schedule},
        {&A::m_pPage7, [](HWND page) { Click(Item(page, 1015)); }},  // every day at 14:05
        {&A::m_pPage6, [](HWND page) { Click(Item(page, 1035)); }}},  // no launch
       4,
       {"ProcessDescription(\"Create Snapshot\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Backup Snap\" /PARENT: \"Virtual Disk 1\"\")",
        "ProcessStartTime(\"140500\")", "Week1Days(127)", "ProcessDescription(\"Assign Drive\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Backup Snap\" /MAP:G\")", "ProcessDescription(\"Backup\")",
        "ProgramName(\"backup\")", "ProcessParameters(\"-o \"/backup/a b.img\" G:\")",
        "UseErrorReturnCode(FALSE)", "ProcessDescription(\"Delete Snapshot\")",
        "ProcessParameters(\"WIZNODE Snapshot \"Backup Snap\" /DELETE /UNMAP\")", "UseErrorReturnCode(TRUE)",
        "SaveSchedule(\"SRV\", \"Nightly\")"},
       false},
      {"RestoreFromSnapshot", [](A* a) { a->A::RunRestoreFromSnapshotWizard(); }, u"Restore From Snapshot Wizard",
       "s1",
       {&A::m_pPage16, &A::m_pPage17, &A::m_pPage4, &A::m_pPage7, &A::m_pPage5, &A::m_pPage6, &A::m_pPageFinal},
       {{&A::m_pPage17,
         [](HWND page) {
           // The new disk takes its pool and size from the script: s1 lies in P2 with cap=65536,
           // and 65536 / 1024 gives /CAPACITY: 64. It is mapped to D: for the copy from K:, then
           // takes over F: once "other" has been unmapped.
           Type(Item(page, 1034), "v2");
           // Accounts for the last two deletions, of the snapshot s1 and of the old disk "other".
           Click(Item(page, 1035));  // clean up afterwards
         }},
        {&A::m_pPage4, schedule}},
       9,
       {"ProcessParameters(\"WIZNODE VirtualDisk \"v2\" /POOL: \"P2\" /CAPACITY: 64\")",
        "ProcessParameters(\"WIZNODE VirtualDisk \"v2\" /MAP: D\")", "ProgramName(\"XCOPY\")",
        "ProcessParameters(\"/E/H/K K:\\ D:\\\")", "ProcessParameters(\"WIZNODE VirtualDisk \"other\" /UNMAP\")",
        "ProcessParameters(\"WIZNODE VirtualDisk \"v2\" /MAP: F:\")",
        "ProcessParameters(\"WIZNODE Snapshot \"s1\" /DELETE /UNMAP\")",
        "ProcessParameters(\"WIZNODE VirtualDisk \"other\" /DELETE\")", "SaveSchedule(\"SRV\", \"Nightly\")",
        "LaunchASchedule(\"SRV\", \"Nightly\")"},
       true},
  };
}

class Launchers : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    // The clock is set in UTC while the pages show local time; with another zone on the machine
    // the expected "140500" and date would shift. tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    clock_ = std::make_unique<ManualClock>(kAt1405);
    // SetClock gets a bare pointer, so clock_ keeps the object alive while the pages read the
    // time.
    SetClock(clock_.get());
    MakeHost();
    InitDefaultProperties();
    // These names must agree with the rest of the data: "WIZNODE" with the pools in kNode and the
    // machine answered in Script, "SRV" with the first argument of the scheduler's events and
    // expected calls.
    app_->m_strNode = "WIZNODE";
    app_->m_strBDXName = "SRV";
    app_->m_bEngineReady = TRUE;
    // The double lives in a module loaded at run time, so its script function is looked up by name
    // and cast to its signature. The node is described before Connect, so the client finds the
    // disks there from the start.
    reinterpret_cast<void (*)(const char*)>(dlsym(storage_module_, "DurivivozuDoubleScript"))(kNode);
    // A failure here ends SetUp, and the test body is then not run; TearDown still is.
    ASSERT_EQ(app_->GetStorageClient().Connect(), S_OK);
  }
  void TearDown() override {
    // The client is reached through app_, so it disconnects before the base fixture takes things
    // down.
    app_->GetStorageClient().Disconnect();
    WizardFixture::TearDown();
  }
  // The scheduler: this node is its machine; no schedules yet; new processes 101...; the save and the
  // launch of "Nightly" answered.
  void Script(int processes) {
    *control_ = JupanocxDoubleState{};
    // The answers follow the reset above, which drops the previous walk's recorded calls;
    // otherwise its lines could satisfy this walk's search.
    Answer("MachineInvGetHeadPosition", int32_t(1));
    Answer("MachineInvGetNext", std::string("WIZNODE"));
    AnswerWith("RequestScheduleList", {zhk::jobsched::kEvScheduleListReceived, {std::string("SRV")}});
    std::vector<CtlValue> ids;
    for (int i = 0; i < processes; ++i) ids.push_back(int32_t(101 + i));
    Queue("GetCurrentProcessID", ids);
    // The process list is prepared for two readings. With 3 processes the head position 3 is
    // queued twice, and the ids 101, 102, 103 go in twice below.
    Queue("ProcessGetHeadPosition", {int32_t(processes), int32_t(processes)});
    Queue("ProcessGetNext", ids);
    Queue("ProcessGetNext", ids);
    // The event names the schedule, so "Nightly" has to be the name that the schedule fill types
    // on m_pPage4.
    AnswerWith("SaveSchedule", {zhk::jobsched::kEvScheduleSaved, {std::string("SRV"), std::string("Nightly")}});
    AnswerWith("LaunchASchedule", {zhk::jobsched::kEvScheduleLaunched, {std::string("Nightly"), int32_t(7)}});
  }
};

TEST_F(Launchers, EachWizardRunsItsPagesInOrderAndHandsTheSchedulerWhatWasEntered) {
  // The walks share one application object, one after another, so anything a wizard leaves behind
  // is carried into the next; the checks after each launch catch that.
  for (const Walk& w : Walks()) {
    SCOPED_TRACE(w.keyword);
    app_->m_strKeyword = w.keyword;
    app_->m_strDisk = w.disk;
    // Cleared so that the 1 checked after the launch can come only from this walk.
    app_->m_nJobResult = 0;
    Script(w.processes);
    std::vector<CPropertyPage*> shown;
    {
      ModalScript modals;
      // The launch returns only when the sheet has closed, so the whole conversation with the
      // sheet is handed over beforehand and runs from inside it.
      modals.Expect({std::nullopt, std::nullopt, std::nullopt,
                     [&](HWND sheet) {
                       auto* main = dynamic_cast<CPropertySheet*>(app_->m_pMainWnd);
                       // A failed ASSERT leaves only this handler, not the test. The count of
                       // shown pages is compared after the launch, so a walk cut short is noticed
                       // there as well.
                       ASSERT_NE(main, nullptr) << "the sheet is the program's main window";
                       EXPECT_EQ(main->m_hWnd, sheet);
                       EXPECT_EQ(Text(sheet), w.title);
                       for (size_t i = 0; i < w.pages.size(); ++i) {
                         CPropertyPage* page = app_.get()->*w.pages[i];
                         ASSERT_NE(page, nullptr) << "page " << i;
                         // Checked before filling, so a page that refused Next, or a wrong order,
                         // is reported at the step where it happened.
                         ASSERT_EQ(main->GetActivePage(), page) << "page " << i;
                         shown.push_back(page);
                         for (const auto& [member, fill] : w.fill) {
                           // A page without an entry in fill is passed with what it offers by
                           // itself, which tests its defaults.
                           if (member == w.pages[i]) fill(page->m_hWnd);
                         }
                         // The last page has Finish instead of Next: seven pages take six clicks
                         // on Next and one on Finish.
                         if (i + 1 < w.pages.size()) {
                           Click(GetDlgItem(sheet, ID_WIZNEXT));
                           continue;
                         }
                         std::u16string result = Text(GetDlgItem(page->m_hWnd, IDC_FINAL_TITLE));
                         EXPECT_NE(result.find(u"Wizard Completed Successfully."), std::u16string::npos);
                         Click(GetDlgItem(sheet, ID_WIZFINISH));
                       }
                     },
                     std::chrono::milliseconds(300000)});
      w.launch(app_.get());
    }
    EXPECT_EQ(shown.size(), w.pages.size());
    EXPECT_EQ(app_->m_nJobResult, 1);
    EXPECT_EQ(app_->m_pMainWnd, nullptr);
    // Covers the pages of all the wizards, not just this one's, so a page created by the wrong
    // launcher and left set would show too.
    for (Member m : {&CZHKWizApp::m_pPage1, &CZHKWizApp::m_pPage2, &CZHKWizApp::m_pPage3, &CZHKWizApp::m_pPage4,
                     &CZHKWizApp::m_pPage5, &CZHKWizApp::m_pPage6, &CZHKWizApp::m_pPage7, &CZHKWizApp::m_pPage8,
                     &CZHKWizApp::m_pPage9, &CZHKWizApp::m_pPage10, &CZHKWizApp::m_pPage11, &CZHKWizApp::m_pPage12,
                     &CZHKWizApp::m_pPage13, &CZHKWizApp::m_pPage14, &CZHKWizApp::m_pPage15, &CZHKWizApp::m_pPage16,
                     &CZHKWizApp::m_pPage17, &CZHKWizApp::m_pPageFinal}) {
      EXPECT_EQ(app_.get()->*m, nullptr) << "a page member still set after the sheet closed";
    }
    // The transcript holds the expected lines in order.
    std::string transcript;
    for (const auto& c : control_->calls) transcript += Line(c) + "\n";
    size_t at = 0;
    for (const std::string& line : w.calls) {
      // The added newline makes the match run to the end of a recorded line. The search resumes
      // after the previous hit, so a line expected twice needs two calls; after a miss the
      // position stays put and the remaining lines are still checked.
      size_t found = transcript.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << " (in order) missing from\n" << transcript;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(transcript.find("LaunchASchedule") != std::string::npos, w.launched);
    EXPECT_TRUE(app_->m_itemMap.empty());
  }
}

}  // namespace
}  // namespace zhk::wizards
