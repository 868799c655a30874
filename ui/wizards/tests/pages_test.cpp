// The wizards' sheet and pages, headless: each page in a wizards' sheet assembled in a launcher's order,
// over the scheduler control's recording double and the management object's double, with the process
// clock at 14:05 on 15 December 2026 (UTC). User actions (typed text, clicks, spin arrows, list choices,
// Next and Back) against the members, the messages in order and word for word, enabled and checked
// states and the sheet's buttons; F1 help; screenshots checked by pixels.
// First: the scheduler's headers use names that Qt's headers define as macros.
#include "wizards/tests/fixture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <functional>
#include <thread>

#include "ui/help/htmlhelp.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/layout.h"
#include "ui/win/app.h"
#include "wizards/pages/pages.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;
using zhk::jobsched::EventArgs;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;
using Q = std::deque<CtlValue>;

constexpr char16_t kCaption[] = u"ZHKWizard";
// Counted in units of 100 nanoseconds from 1601: 13441817100 seconds, of which 11644473600 lie
// before 1970.
constexpr int64_t kAt1405 = 134418171000000000;  // 2026-12-15 14:05:00 UTC

// Sets up the app as a launcher would and keeps the clock still, so that default names and times
// can be compared exactly. The doubles for the scheduler and the storage client are scripted by
// the tests, in most cases before the page that asks them is shown or left.
class Pages : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("ZHK_MODULE_DIR", ZHK_UI_MODULE_DIR, 1);
    clock_ = std::make_unique<ManualClock>(kAt1405);
    SetClock(clock_.get());
    MakeHost();
    RegisterPageResources();
    app_->m_strNode = "WIZNODE";
    app_->m_strDisk = "Virtual Disk 1";
    app_->m_strKeyword = "CreateSnapshot";
    app_->m_strWizardTitle = "Create Snapshot Wizard";
    app_->m_strBDXName = "SRV";
    app_->m_bEngineReady = TRUE;
    snprintf(app_->m_szProgramDir, sizeof app_->m_szProgramDir, "%s", ZHK_WIZARDS_HELP_DIR);
    storage_script_ = reinterpret_cast<void (*)(const char*)>(dlsym(storage_module_, "DurivivozuDoubleScript"));
    // Bit 0 stands for A:, so 0x58, binary 1011000, sets bits 3, 4 and 6.
    storage_script_("drives 0x58");  // D:, E:, G:
    ASSERT_EQ(app_->GetStorageClient().Connect(), S_OK);
  }
  void TearDown() override {
    // Called here too because a failed assertion can end a test between RunClock and its own
    // StopClock.
    StopClock();
    app_->GetStorageClient().Disconnect();
    unsetenv("ZHK_MODULE_DIR");
    WizardFixture::TearDown();
  }

  // Runs the pages in a wizards' sheet; `body` acts inside it. The sheet is then cancelled (finished
  // when Cancel is disabled).
  void RunWizard(std::vector<CPropertyPage*> pages, const std::function<void(HWND)>& body) {
    // DoModal does not return until the sheet closes, so the body has to run from a script step
    // inside the modal loop. A failed ASSERT in the body returns from the lambda alone; the click
    // that closes the sheet still follows. The pages belong to the caller and have to outlive the
    // call.
    CWizPropertySheet sheet(u"Wizard");
    for (CPropertyPage* page : pages) sheet.AddPage(page);
    sheet.SetWizardMode();
    sheet_ = &sheet;
    script_ = std::make_unique<ModalScript>();
    script_->Expect({std::nullopt, std::nullopt, std::nullopt,
                     [&body](HWND h) {
                       body(h);
                       // The body may have closed the sheet itself.
                       if (!IsWindow(h)) return;
                       HWND cancel = GetDlgItem(h, IDCANCEL);
                       // On the completion page Cancel is disabled and a click on it would leave
                       // DoModal running, so Finish is used there.
                       Click(IsWindowEnabled(cancel) ? cancel : GetDlgItem(h, ID_WIZFINISH));
                     },
                     std::chrono::milliseconds(300000)});
    sheet.DoModal();
    script_.reset();
    // The sheet is a local of this function; the pointer must not outlast it.
    sheet_ = nullptr;
  }
  // The next message box, answered with OK.
  void Expect(const std::u16string& text) { script_->ExpectMessageBox(kCaption, text, IDOK); }
  // Every expected message came.
  void Settled() { EXPECT_EQ(script_->Pending(), 0u); }
  // Looks the control up at the time of the call, so the page must already have its window, which
  // the tests ensure by going to the page first.
  HWND Item(CPropertyPage& page, int id) { return GetDlgItem(page.m_hWnd, id); }
  // Replaces the text of an edit as the user does: select all, type.
  void Type(HWND edit, const QString& text) {
    // The range 0 to -1 selects all the text, so the first key typed replaces it. An empty text
    // has no key to type, hence the Delete key.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    if (text.isEmpty()) {
      zhk::ui::testing::PressKey(edit, Qt::Key_Delete);
    } else {
      zhk::ui::testing::TypeText(edit, text);
    }
  }
  // Types digits into a masked edit from its first place.
  void TypeMasked(HWND edit, const QString& digits) {
    // Puts the caret at the start without selecting. The mask supplies its own slashes and colons,
    // so the caller passes digits only: "250000" gives 25:00:00.
    SendMessageW(edit, EM_SETSEL, 0, 0);
    zhk::ui::testing::TypeText(edit, digits);
  }
  void Next(HWND sheet) { Click(GetDlgItem(sheet, ID_WIZNEXT)); }
  void Back(HWND sheet) { Click(GetDlgItem(sheet, ID_WIZBACK)); }
  // Enabled states of the sheet's Back, Next and Cancel, as "BNC" with '-' for disabled.
  std::string Buttons(HWND sheet) {
    std::string s;
    s += IsWindowEnabled(GetDlgItem(sheet, ID_WIZBACK)) ? 'B' : '-';
    s += IsWindowEnabled(GetDlgItem(sheet, ID_WIZNEXT)) ? 'N' : '-';
    s += IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)) ? 'C' : '-';
    return s;
  }
  std::string Enabled(CPropertyPage& page, std::initializer_list<int> ids) {
    std::string s;
    for (int id : ids) s += IsWindowEnabled(Item(page, id)) ? '1' : '0';
    return s;
  }
  void Machines(std::vector<std::string> names) {
    // Id 162 answers the number of machines and 163 one name per call. Both are queued and so
    // serve a single listing; a page that asks again needs another call of Machines, or it gets
    // the standing or default answer.
    control_->queued[162] = Q{int32_t(names.size())};
    Q q;
    for (auto& n : names) q.push_back(CtlValue(n));
    control_->queued[163] = q;
  }

  void (*storage_script_)(const char*) = nullptr;
  std::unique_ptr<ModalScript> script_;
  CWizPropertySheet* sheet_ = nullptr;
};

// ---- the sheet: ConnectEngine and help ----

TEST_F(Pages, ConnectEngineLocksTheSheetWhileItWaitsAndF1OpensTheProgramsHelp) {
  // With the engine not ready, Next on the welcome page has to log on first.
  app_->m_bEngineReady = FALSE;
  // Builds a std::string first so that the value certainly holds text and not a converted pointer.
  auto S = [](const char* s) { return CtlValue(std::string(s)); };
  // The first logon is refused; the second waits for its answer.
  control_->events_after[161] = {{EventArgs{2, {S("SRV")}}}, {}};
  // The script above gives the first logon the refusal, event 2, at once. Its empty second list
  // leaves the second logon without an event, so the wait dialog has time to appear and the test
  // answers by hand.
  control_->answer[144] = int32_t(1);
  control_->answer[145] = S("SRV");
  control_->events_after[191] = {{EventArgs{6, {S("SRV")}}}};
  CPage1 welcome;
  CPage2 snapshot;
  CPageFinal final_page;
  RunWizard({&welcome, &snapshot, &final_page}, [&](HWND sheet) {
    EXPECT_EQ(Buttons(sheet), "-NC") << "a welcome page offers Next only";
    EXPECT_EQ(Text(sheet), u"Create Snapshot Wizard");
    // F1 on the page: the program folder's help file at the page's context.
    zhk::ui::ClearHelpCalls();
    // The list of calls was cleared just before, so the count of one belongs to this key press.
    zhk::ui::testing::PressKey(welcome.m_hWnd, Qt::Key_F1);
    auto calls = zhk::ui::HelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, HH_HELP_CONTEXT);
    EXPECT_EQ(calls[0].file, zhk::FromUtf8(ZHK_WIZARDS_HELP_DIR) + u"\\ZhkWiz.chm");
    EXPECT_EQ(calls[0].context, HID_BASE_RESOURCE + IDD_PAGE1);
    EXPECT_EQ(calls[0].caller, nullptr);
    EXPECT_EQ(calls[0].topic, u"welcome.htm") << "the help file's contexts carry the page's number";
    EXPECT_NE(calls[0].answer, nullptr);
    // Refused: the message, the page stays, Next and Cancel only.
    Expect(u"Connection Refused.  Please check your username and password.");
    Next(sheet);
    Settled();
    EXPECT_EQ(sheet_->GetActivePage(), &welcome);
    EXPECT_EQ(Buttons(sheet), "-NC");
    // While the logon waits (the wait dialog shows after a second), nothing of the sheet is enabled.
    std::string waiting;
    // The step runs while the wait dialog is open, the one moment when the locked buttons can be
    // seen. Firing event 3 then completes the logon and lets the dialog close.
    script_->ExpectDialog(146, [&](HWND) {
      StopClock();
      waiting = Buttons(sheet);
      fire_(EventArgs{3, {S("SRV")}});
    });
    // The clock stands still unless it is run, and the wait dialog needs a second to pass before
    // it shows.
    RunClock();
    Next(sheet);
    StopClock();
    Settled();
    // Compared out here so that a dialog that never came shows up as an empty string.
    EXPECT_EQ(waiting, "---");
    EXPECT_EQ(sheet_->GetActivePage(), &snapshot);
    EXPECT_EQ(Buttons(sheet), "BNC");
    EXPECT_TRUE(app_->m_bEngineReady);
    // F1 on a control of a data page asks for that page's context.
    zhk::ui::ClearHelpCalls();
    zhk::ui::testing::PressKey(Item(snapshot, 1013), Qt::Key_F1);
    calls = zhk::ui::HelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].context, HID_BASE_RESOURCE + IDD_PAGE2);
    EXPECT_EQ(calls[0].topic, u"snapshot.htm");
    // Closes the help that the two F1 presses opened, so that it does not stay open for later
    // tests.
    zhk::ui::HtmlHelp(nullptr, u"", HH_CLOSE_ALL, 0, false);
  });
}

// ---- welcome pages ----

TEST_F(Pages, WelcomePagesShowTheirTitleInBoldVerdanaAndThePicture) {
  // Each row makes its page when its turn comes, so every sheet gets a page that no earlier sheet
  // has used.
  struct Row {
    std::function<CWelcomePage*()> make;
    const char16_t* title;
  } rows[] = {
      {[] { return new CPage1; }, u"Welcome to the Create Snapshot Wizard"},
      {[] { return new CPage8; }, u"Welcome to the Delete Snapshot Wizard"},
      {[] { return new CPage11; }, u"Welcome to the Workday Snapshot Wizard"},
      {[] { return new CPage12; }, u"Welcome to the Snapshot Watchdog Wizard"},
      {[] { return new CPage15; }, u"Welcome to the Snapshot for Backup Wizard"},
      {[] { return new CPage16; }, u"Welcome to the Restore From Snapshot Wizard"},
  };
  for (const Row& row : rows) {
    std::unique_ptr<CWelcomePage> page(row.make());
    CPage9 next;
    RunWizard({page.get(), &next}, [&](HWND sheet) {
      SCOPED_TRACE(zhk::ToUtf8(row.title));
      // The backup and restore pages look for the node among the machines on Next. The other pages
      // may leave the list unread; the next row overwrites it.
      Machines({"WIZNODE"});
      EXPECT_EQ(Text(Item(*page, IDC_WELCOME_TITLE)), row.title);
      EXPECT_EQ(Buttons(sheet), "-NC");
      auto font = reinterpret_cast<HFONT>(SendMessageW(Item(*page, IDC_WELCOME_TITLE), WM_GETFONT, 0, 0));
      LOGFONTW lf{};
      ASSERT_NE(font, nullptr);
      GetObjectW(font, sizeof lf, &lf);
      EXPECT_EQ(std::u16string(lf.lfFaceName), u"Verdana");
      EXPECT_EQ(lf.lfWeight, FW_BOLD);
      // The control uses the page's own font object and not a copy, so the font must live as long
      // as the control.
      EXPECT_EQ(font, HFONT(page->m_fontHeading));
      ASSERT_NE(page->GetBitmap(), nullptr);
      EXPECT_EQ(page->GetBitmapControl(), UINT(IDC_PICTURE));
      PALETTEENTRY entries[256];
      // The palette has as many entries as the picture has colours, which the screenshot test
      // checks as biClrUsed.
      EXPECT_EQ(GetPaletteEntries(page->GetPalette(), 0, 256, entries), 232u);
      Next(sheet);
      EXPECT_EQ(sheet_->GetActivePage(), &next);
      Back(sheet);
      EXPECT_EQ(sheet_->GetActivePage(), page.get());
      // Coming back must set the buttons again: the following page may have enabled Back, and the
      // welcome page offers none.
      EXPECT_EQ(Buttons(sheet), "-NC");
    });
  }
}

TEST_F(Pages, BackupAndRestoreWelcomePagesNeedTheNodeAmongTheSchedulersMachines) {
  for (bool restore : {false, true}) {
    // The two page types have no common type for the conditional operator, so one side is cast to
    // the base class.
    std::unique_ptr<CWelcomePage> page(restore ? static_cast<CWelcomePage*>(new CPage16) : new CPage15);
    CPage4 next;
    RunWizard({page.get(), &next}, [&](HWND sheet) {
      Machines({"M1", "OTHER"});
      Expect(u"The ZHK node WIZNODE does not support launching Korvane Quenlow jobs.\nPlease contact your system "
             u"manager.");
      Next(sheet);
      Settled();
      EXPECT_EQ(sheet_->GetActivePage(), page.get());
      EXPECT_EQ(Buttons(sheet), "-NC");
      // The refused attempt used up the first list, so it is queued anew, now with the node in
      // small letters.
      Machines({"M1", "wiznode"});  // names compare in upper case
      Next(sheet);
      EXPECT_EQ(sheet_->GetActivePage(), &next);
      EXPECT_EQ(Buttons(sheet), "BNC");
    });
  }
}

// ---- the completion page ----

TEST_F(Pages, TheCompletionPageTellsTheResultAndOffersOnlyFinish) {
  const char16_t* const body = u"Use the Korvane Quenlow to make any modifications to the scheduled snapshot operation "
                               u"or to monitor its execution.";
  struct Row {
    const char* keyword;
    const char16_t* name;
  } rows[] = {{"CreateSnapshot", u"Create Snapshot"},       {"DeleteSnapshot", u"Delete Snapshot"},
              {"WorkdaySnapshot", u"Workday Snapshot"},     {"SnapshotWatchdog", u"Snapshot Watchdog"},
              {"SnapshotForBackup", u"Snapshot For Backup"}, {"RestoreFromSnapshot", u"Restore From Snapshot"}};
  for (const Row& row : rows) {
    for (int result : {1, 0}) {
      SCOPED_TRACE(std::string(row.keyword) + " " + std::to_string(result));
      app_->m_strKeyword = row.keyword;
      app_->m_nJobResult = result;
      CPage9 before;
      // A page in front means that there is somewhere to go back to, so the hidden Back button
      // below is the completion page's own doing.
      CPageFinal page;
      RunWizard({&before, &page}, [&](HWND sheet) {
        Next(sheet);
        ASSERT_EQ(sheet_->GetActivePage(), &page);
        std::u16string name = row.name;
        if (result != 0) {
          EXPECT_EQ(Text(Item(page, IDC_FINAL_TITLE)), u"The " + name + u" Wizard Completed Successfully.");
          EXPECT_EQ(Text(Item(page, IDC_FINAL_BODY)), body);
        } else {
          EXPECT_EQ(Text(Item(page, IDC_FINAL_TITLE)), u"The " + name + u" Wizard Completed With Errors.");
          EXPECT_EQ(Text(Item(page, IDC_FINAL_BODY)),
                    u"Please correct the previously reported errors\nand rerun the wizard.");
        }
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(sheet, ID_WIZFINISH)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, ID_WIZBACK)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, ID_WIZNEXT)));
        // Finishing is the one way out at this point; RunWizard sees the disabled Cancel and
        // clicks Finish.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
        EXPECT_EQ(Text(GetDlgItem(sheet, ID_WIZFINISH)), u"Finish");
      });
    }
  }
}

// ---- CPage2, CPage4, CPage5 in the Create Snapshot wizard's order ----

TEST_F(Pages, CreateSnapshotPagesDefaultsChecksAndMessages) {
  // The node is spelt differently here from the app's WIZNODE, to show below that the match
  // ignores case and that the machine keeps the scheduler's spelling.
  Machines({"M1", "WizNode", "M3"});
  CPage2 snapshot;
  CPage4 schedule;
  CPage5 notify;
  CPage7 timing;
  RunWizard({&snapshot, &schedule, &notify, &timing}, [&](HWND sheet) {
    // Defaults at 14:05: no blank before PM in the snapshot name, one in the schedule name.
    EXPECT_EQ(Text(Item(snapshot, 1013)), u"Snap 12/15/2026 02:05PM");
    EXPECT_EQ(Text(Item(snapshot, 1008)), u"Virtual Disk 1");
    EXPECT_EQ(Text(Item(snapshot, 1007)), u"<None>");
    // The entries are <None> and the three scripted drives D:, E: and G:.
    EXPECT_EQ(SendMessageW(Item(snapshot, 1007), CB_GETCOUNT, 0, 0), 4);
    EXPECT_EQ(IsDlgButtonChecked(snapshot.m_hWnd, 1035), 0u);
    // A blank name and a bare letter: both messages in order, the page stays.
    Type(Item(snapshot, 1013), "   ");
    SetWindowTextW(Item(snapshot, 1007), u"G");
    // The name and the drive are both checked before the page refuses, so one click brings two
    // messages, the name's first.
    Expect(u"Illegal Snapshot Name\nThe name cannot be left blank.");
    Expect(u"Illegal Drive Letter\nDrive letter must be a single character of the alphabet followed by a colon or "
           u"<None>");
    Next(sheet);
    Settled();
    EXPECT_EQ(sheet_->GetActivePage(), &snapshot);
    // A name ShotCmd would split is refused.
    Type(Item(snapshot, 1013), "x/DELETE");
    // The drive is valid now, in a small letter, which leaves the name as the only complaint.
    SetWindowTextW(Item(snapshot, 1007), u"g:");
    Expect(u"Illegal Snapshot Name\nThe name cannot hold a double quote or a control character,\nbegin with '/', or "
           u"hold a '/' or ':' without a blank.");
    Next(sheet);
    Settled();
    EXPECT_EQ(sheet_->GetActivePage(), &snapshot);
    // 23 characters and a small letter with a colon pass; the box is read.
    Type(Item(snapshot, 1013), "abcdefghijklmnopqrstuvwxyz");
    // Of the 26 letters typed, the last three, x to z, do not get in.
    EXPECT_EQ(Text(Item(snapshot, 1013)), u"abcdefghijklmnopqrstuvw") << "limited to 23 characters";
    Click(Item(snapshot, 1035));
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &schedule);
    // Next copies the controls to the members, so these are read after the page has been left.
    EXPECT_EQ(std::string(snapshot.m_strSnapshot), "abcdefghijklmnopqrstuvw");
    EXPECT_EQ(std::string(snapshot.m_strDrive), "g:");
    EXPECT_EQ(snapshot.m_bDeletePrevious, 1);

    // CPage4: the default name, the node's entry as the machine.
    EXPECT_EQ(Text(Item(schedule, 1011)), u"Create Snapshot 12/15/2026 02:05 PM");
    // The default is the matching entry of the machine list, not the app's own text for the node.
    EXPECT_EQ(Text(Item(schedule, 1005)), u"WizNode");
    EXPECT_TRUE(IsWindowEnabled(Item(schedule, 1005)));
    Type(Item(schedule, 1011), "  ");
    Expect(u"Illegal Schedule Name\nName must not be left blank");
    Next(sheet);
    Settled();
    Type(Item(schedule, 1011), "Nightly");
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &notify);
    EXPECT_EQ(std::string(schedule.m_strMachine), "WizNode");

    // CPage5: both groups off, Error chosen.
    EXPECT_EQ(Enabled(notify, {1067, 1076, 1002, 1068, 1009, 1003, 1004}), "0000000");
    EXPECT_EQ(Text(Item(notify, 1068)), u"Error");
    Next(sheet);  // nothing switched on: no check applies
    ASSERT_EQ(sheet_->GetActivePage(), &timing);
    Back(sheet);
    // Switching on both groups makes their checks apply; with both off, the same blank fields
    // passed a moment ago.
    Click(Item(notify, 1024));
    Click(Item(notify, 1025));
    EXPECT_EQ(Enabled(notify, {1067, 1076, 1002, 1068, 1009, 1003, 1004}), "1111111");
    Type(Item(notify, 1003), "555a");
    // As on the snapshot page, all failures are told in one go: the blank address first, then the
    // letter in the pager number.
    Expect(u"Illegal Mail Address\nMail address must not be left blank,\n");
    Expect(u"Illegal Pager Number\nPager number must not be left blank\nand must not contain any non-numeric "
           u"characters other than\n* and #");
    Next(sheet);
    Settled();
    Type(Item(notify, 1002), "ops@example.com");
    // A blank between the digits is accepted as well as '#', although the message names only * and
    // #.
    Type(Item(notify, 1003), "555 1234#");
    Click(Item(notify, 1076));
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &timing);
    EXPECT_EQ(notify.m_nMailKind, 1);
    EXPECT_EQ(std::string(notify.m_strPagerNumber), "555 1234#");
    // Back keeps what was entered; mail off again disables its group but keeps the address.
    Back(sheet);
    Click(Item(notify, 1024));
    // 1009 belongs to the pager group, which is still on, so its place alone reads 1.
    EXPECT_EQ(Enabled(notify, {1067, 1076, 1002, 1068, 1009}), "00001");
    EXPECT_EQ(std::string(notify.m_strMailAddress), "ops@example.com");
  });
}

TEST_F(Pages, CPage2WithoutTheNodeOffersOneEmptyDrive) {
  storage_->fail_connects = 1;
  // The snapshot page connects when it is shown. A page in front gives the test time to announce
  // the message before that happens.
  CPage9 before;
  CPage2 snapshot;
  RunWizard({&before, &snapshot}, [&](HWND sheet) {
    Expect(u"Failed to connect to node WIZNODE");
    Next(sheet);
    Settled();
    ASSERT_EQ(sheet_->GetActivePage(), &snapshot);
    // With no drives to list, the box holds one empty entry, which the drive check then refuses on
    // Next.
    EXPECT_EQ(SendMessageW(Item(snapshot, 1007), CB_GETCOUNT, 0, 0), 1);
    EXPECT_EQ(Text(Item(snapshot, 1007)), u"");
    Expect(u"Illegal Drive Letter\nDrive letter must be a single character of the alphabet followed by a colon or "
           u"<None>");
    Next(sheet);
    Settled();
  });
}

TEST_F(Pages, BackupPagesInTheSnapshotForBackupWizard) {
  app_->m_strKeyword = "SnapshotForBackup";
  Machines({"WIZNODE"});
  CPage2 snapshot;
  CPage3 backup;
  CPage4 schedule;
  RunWizard({&snapshot, &backup, &schedule}, [&](HWND sheet) {
    // Without a <None> entry the first scripted drive becomes the default.
    EXPECT_EQ(Text(Item(snapshot, 1007)), u"D:") << "no <None> in this wizard";
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &backup);
    EXPECT_EQ(IsDlgButtonChecked(backup.m_hWnd, 1041), 1u);
    EXPECT_EQ(IsDlgButtonChecked(backup.m_hWnd, 1035), 0u);
    Expect(u"The Backup Command must not be blank.\n");
    Next(sheet);
    Settled();
    Type(Item(backup, 1006), "/all");
    // Back does not run the checks: the command is still blank, yet the page is left and the
    // parameters are stored.
    Back(sheet);
    EXPECT_EQ(std::string(backup.m_strBackupParams), "/all") << "Back stores the controls";
    Next(sheet);
    Type(Item(backup, 1008), "backup.exe");
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &schedule);
    EXPECT_EQ(std::string(backup.m_strBackupCommand), "backup.exe");
    EXPECT_EQ(Text(Item(schedule, 1011)), u"Backup Snapshot 12/15/2026 02:05 PM");
    EXPECT_FALSE(IsWindowEnabled(Item(schedule, 1005)));
    EXPECT_EQ(Text(Item(schedule, 1005)), u"WIZNODE") << "disabled but holding the default machine";
  });
}

// ---- CPage7 ----

TEST_F(Pages, CPage7RunTypesAndBothMessagesInTurn) {
  CPage7 timing;
  CPage9 after;
  RunWizard({&timing, &after}, [&](HWND sheet) {
    EXPECT_EQ(timing.m_nRunType, 1);
    // GetData returns the digits without the mask, while the window's text has a leading blank and
    // the separators: "12152026" against " 12/15/2026".
    EXPECT_EQ(timing.m_editDate.GetData(), "12152026");
    EXPECT_EQ(timing.m_editTime.GetData(), "140500");
    EXPECT_EQ(Text(Item(timing, 1009)), u" 12/15/2026");
    EXPECT_EQ(Text(Item(timing, 1010)), u" 14:05:00");
    // The places stand for time, date and three lists. The time is enabled for every run type;
    // 1014 adds the date, 1016 the first list, 1017 the other two lists and 1015 nothing.
    EXPECT_EQ(Enabled(timing, {1010, 1009, 1005, 1006, 1007}), "11000");
    EXPECT_EQ(Text(Item(timing, 1005)), u"Sunday");
    EXPECT_EQ(Text(Item(timing, 1006)), u"Week 1");
    EXPECT_EQ(Text(Item(timing, 1007)), u"Sunday");
    Click(Item(timing, 1017));
    EXPECT_EQ(Enabled(timing, {1010, 1009, 1005, 1006, 1007}), "10011");
    Click(Item(timing, 1015));
    EXPECT_EQ(Enabled(timing, {1010, 1009, 1005, 1006, 1007}), "10000");
    Click(Item(timing, 1016));
    EXPECT_EQ(Enabled(timing, {1010, 1009, 1005, 1006, 1007}), "10100");
    EXPECT_EQ(timing.m_nRunType, 2);
    const std::u16string time_message =
        u"Invalid Start Time\nTime strings are specified in 24 hour time format\nand must be in the form hh:mm:ss";
    const std::u16string date_message =
        u"Invalid Start Date\nDate strings must be in the form mm/dd/yyy\nand be within the 20'th or 21'st century";
    // Weekly with 25:00:00: the time message only (the date, typed before, is not read).
    Click(Item(timing, 1014));
    // The date can be typed only while 1014 is chosen, so the bad month 13 goes in first and the
    // run type is switched afterwards. A date that is not in use must not be checked.
    TypeMasked(Item(timing, 1009), "13012001");
    Click(Item(timing, 1016));
    TypeMasked(Item(timing, 1010), "250000");
    Expect(time_message);
    Next(sheet);
    Settled();
    // On Date, 10:00:00 and 13/01/2001: the date message only.
    Click(Item(timing, 1014));
    // The time is good again, and the bad date from before still stands and now counts.
    TypeMasked(Item(timing, 1010), "100000");
    Expect(date_message);
    Next(sheet);
    Settled();
    // Both wrong: both in turn.
    TypeMasked(Item(timing, 1010), "246000");
    // 24:60:00 is out of range in both hour and minute, yet it brings one message for the time,
    // followed by the one for the date.
    Expect(time_message);
    Expect(date_message);
    Next(sheet);
    Settled();
    EXPECT_EQ(sheet_->GetActivePage(), &timing);
    // An unfilled place in the time fails it.
    TypeMasked(Item(timing, 1009), "01312001");
    // Set directly, because typing fills the places one after another and cannot skip one. Here
    // the tens of the seconds stay blank.
    timing.m_editTime.SetData("1000 0");
    Expect(time_message);
    Next(sheet);
    Settled();
    // Every run type passes with a good time.
    for (int id : {1015, 1016, 1017, 1014}) {
      // 1014 comes last, so the loop ends on run type 1 with the date in use; the date entered
      // above is valid by then.
      Click(Item(timing, id));
      TypeMasked(Item(timing, 1010), "235959");
      // Index 4 is the fifth entry, "Week 5". It is selected even where the list is disabled, and
      // the member checked below takes it all the same.
      SendMessageW(Item(timing, 1006), CB_SETCURSEL, 4, 0);
      Next(sheet);
      ASSERT_EQ(sheet_->GetActivePage(), &after) << id;
      Back(sheet);
    }
    EXPECT_EQ(timing.m_nRunType, 1);
    EXPECT_EQ(std::string(timing.m_strWeekOfMonth), "Week 5");
    EXPECT_EQ(timing.m_editDate.GetData(), "01312001");
  });
}

// ---- CPage9, CPage10, CPage14 ----

TEST_F(Pages, SnapshotToDeleteAndTimeFields) {
  const std::u16string name_message =
      u"Illegal Snapshot Name\nThe name must be less than 24 characters long\nand cannot be left blank.";
  // The two names have 24 and 23 letters, one on each side of the limit. They come from the app
  // and not from typing, so an edit limit need not have cut them.
  for (const char* disk : {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvw"}) {
    app_->m_strDisk = disk;
    CPage9 page;
    CPage14 after;
    RunWizard({&page, &after}, [&](HWND sheet) {
      EXPECT_EQ(Text(Item(page, 1008)), zhk::FromUtf8(disk));
      bool too_long = std::string(disk).size() > 23;
      if (too_long) Expect(name_message);
      Next(sheet);
      Settled();
      EXPECT_EQ(sheet_->GetActivePage(), too_long ? static_cast<CPropertyPage*>(&page) : &after);
    });
  }
  // CPage10: create first, both messages; CPage14: 00:00:00 passes, 24:00:00 does not.
  CPage10 times;
  CPage14 restart;
  CPage9 last;
  RunWizard({&times, &restart, &last}, [&](HWND sheet) {
    EXPECT_EQ(Text(Item(times, 1020)), u" 00:10:00");
    EXPECT_EQ(Text(Item(times, 1011)), u" 23:50:00");
    // The seconds are left blank. The delete time is still the valid default, so a single message
    // is due.
    times.m_editCreateTime.SetData("0010  ");
    Expect(u"Illegal Create Time\nTime strings are specified in 24 hour time format\nand must be in the form "
           u"hh:mm:ss");
    Next(sheet);
    Settled();
    // The create time has not been corrected yet, so both messages come now, create before delete.
    TypeMasked(Item(times, 1011), "240000");
    Expect(u"Illegal Create Time\nTime strings are specified in 24 hour time format\nand must be in the form "
           u"hh:mm:ss");
    Expect(u"Illegal Delete Time\nTime strings are specified in 24 hour time format\nand must be in the form "
           u"hh:mm:ss");
    Next(sheet);
    Settled();
    TypeMasked(Item(times, 1020), "000500");
    TypeMasked(Item(times, 1011), "235000");
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &restart);
    EXPECT_EQ(restart.m_editRestart.GetData(), "010000");
    TypeMasked(Item(restart, 1033), "240000");
    Expect(u"Illegal Restart Interval\nTime strings are specified in 24 hour time format\nand must be in the form "
           u"hh:mm:ss");
    Next(sheet);
    Settled();
    // Midnight is the lowest valid value and is accepted as an interval, while 24:00:00 is one
    // step past the range.
    TypeMasked(Item(restart, 1033), "000000");
    Next(sheet);
    EXPECT_EQ(sheet_->GetActivePage(), &last);
    // The member keeps the text with its leading blank and colons, unlike GetData, which gives
    // digits only.
    EXPECT_EQ(std::string(restart.m_strRestart), " 00:00:00");
  });
}

// ---- CPage13 ----

TEST_F(Pages, CPage13LimitsEnablingAndChecks) {
  app_->m_strKeyword = "SnapshotWatchdog";
  CPage13 limits;
  CPage14 after;
  RunWizard({&limits, &after}, [&](HWND sheet) {
    EXPECT_EQ(Text(Item(limits, 1008)), u"Virtual Disk 1");
    EXPECT_EQ(Text(Item(limits, 1029)), u"50");
    EXPECT_EQ(Text(Item(limits, 1010)), u"50");
    EXPECT_EQ(Text(Item(limits, 1005)), u"MB");
    EXPECT_EQ(limits.m_nAction, 0);
    EXPECT_EQ(IsDlgButtonChecked(limits.m_hWnd, 1039), 1u);
    // The nine places are three groups of three: pool, disk and size. Only the pool limit is
    // switched on at first. The switches are 1035, 1036 and 1037 in that order.
    EXPECT_EQ(Enabled(limits, {1029, 1028, 1023, 1009, 1032, 1024, 1010, 1005, 1025}), "111000000");
    // The spin's arrow steps the edit.
    RECT rc;
    GetClientRect(Item(limits, 1023), &rc);
    // Two pixels from the top is inside the upper arrow, which counts up from 50 to 51.
    Click(Item(limits, 1023), QPoint(rc.right / 2, 2));
    EXPECT_EQ(Text(Item(limits, 1029)), u"51");
    // All switches cleared: only that message (the pool value stays in the member).
    Type(Item(limits, 1029), "101");
    // Switching the pool limit off stores its text and takes it out of the checks, so 101 brings
    // no range message here. It counts again once the switch is back on.
    Click(Item(limits, 1035));
    EXPECT_EQ(Enabled(limits, {1029, 1028, 1023}), "000");
    EXPECT_EQ(std::string(limits.m_strPoolPercent), "101");
    Expect(u"At least one Snapshot Limit must be selected");
    Next(sheet);
    Settled();
    // The pool switch with 101, and the size switch emptied.
    Click(Item(limits, 1035));
    Click(Item(limits, 1037));
    EXPECT_EQ(Enabled(limits, {1029, 1010, 1005, 1025}), "1111");
    Type(Item(limits, 1010), "");
    // Pool and size are both checked before the page refuses, in this order.
    Expect(u"Storage pool percentage must be between 0 and 100.");
    Expect(u"Illegal Size Limit\nThe size limit must not be left blank.");
    Next(sheet);
    Settled();
    // A size above 2147483647 MB does not fit the job's field: 2048 TB is refused, 2047 TB passes.
    Type(Item(limits, 1029), "100");
    // 2048 TB are 2048 × 1048576 = 2147483648 MB, one more than the limit. 2047 TB are 2146435072
    // MB and fit, so the check has to work on the converted size and not on the typed number.
    Type(Item(limits, 1010), "2048");
    SendMessageW(Item(limits, 1005), CB_SETCURSEL, 2, 0);
    Expect(u"Illegal Size Limit\nThe size limit must not exceed 2147483647 MB.");
    Next(sheet);
    Settled();
    Type(Item(limits, 1010), "2047");
    Click(Item(limits, 1022));
    Click(Item(limits, 1036));
    // Zero is the lower end for a percentage and the pool's 100 the upper end; both are accepted.
    Type(Item(limits, 1009), "0");
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &after);
    EXPECT_EQ(limits.m_nAction, 1);
    EXPECT_EQ(std::string(limits.m_strUnits), "TB");
    EXPECT_EQ(std::string(limits.m_strPoolPercent), "100");
    EXPECT_EQ(std::string(limits.m_strDiskPercent), "0");
    EXPECT_EQ(std::string(limits.m_strSize), "2047");
    // Size 0 passes.
    Back(sheet);
    // Zero is a valid size, whereas the emptied field was refused above.
    Type(Item(limits, 1010), "0");
    Next(sheet);
    EXPECT_EQ(sheet_->GetActivePage(), &after);
  });
}

// ---- CPage17 ----

TEST_F(Pages, CPage17RestoreTarget) {
  app_->m_strKeyword = "RestoreFromSnapshot";
  // In this wizard the app's disk text holds the name of the snapshot to restore from.
  app_->m_strDisk = "Snap 1";
  CPage17 target;
  CPage4 after;
  RunWizard({&target, &after}, [&](HWND sheet) {
    EXPECT_EQ(Text(Item(target, 1034)), u"Disk 12/15/2026 02:05PM");
    EXPECT_EQ(Text(Item(target, 1008)), u"Snap 1");
    EXPECT_EQ(Text(Item(target, 1007)), u"D:") << "no <None> entry";
    EXPECT_EQ(IsDlgButtonChecked(target.m_hWnd, 1035), 0u);
    Type(Item(target, 1034), " ");
    SetWindowTextW(Item(target, 1007), u"G");
    // The drive "G" is wrong as well, but this page stops at the first failure, unlike CPage2. The
    // drive's message comes only once the name is good.
    Expect(u"Illegal Virtual Disk Name\nThe name cannot be left blank.");
    Next(sheet);
    Settled();
    Type(Item(target, 1034), "new:disk");
    Expect(u"Illegal Virtual Disk Name\nThe name cannot hold a double quote or a control character,\nbegin with '/', "
           u"or hold a '/' or ':' without a blank.");
    Next(sheet);
    Settled();
    Type(Item(target, 1034), "Restored");
    Expect(u"Illegal Drive Letter\nDrive letter must be a single character of the alphabet followed by a colon");
    Next(sheet);
    Settled();
    // Entry 0 is D:, a valid drive, and replaces the bare letter typed into the box.
    SendMessageW(Item(target, 1007), CB_SETCURSEL, 0, 0);
    Click(Item(target, 1035));
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &after);
    EXPECT_EQ(std::string(target.m_strNewDisk), "Restored");
    EXPECT_EQ(std::string(target.m_strTempDrive), "D:");
    EXPECT_EQ(target.m_bDeleteWhenDone, 1);
  });
}

// ---- screenshots ----

COLORREF At(const QImage& image, int x, int y) {
  // QRgb has red in the higher byte and COLORREF in the lowest, so the channels are taken apart
  // and packed again before comparing.
  QRgb p = image.pixel(x, y);
  return RGB(qRed(p), qGreen(p), qBlue(p));
}

// The picture's colour at (x, y), from its packed bytes.
COLORREF PictureAt(const std::vector<BYTE>& dib, int x, int y) {
  // The bytes are the header, then biClrUsed colours of four bytes, then the rows from the bottom
  // up. For y = 0 in a picture 200 high, row 199 is read. A row takes exactly 140 bytes because
  // 140 is a multiple of four and needs no padding.
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(dib.data());
  const auto* table = reinterpret_cast<const RGBQUAD*>(dib.data() + header->biSize);
  const BYTE* rows = dib.data() + header->biSize + 4 * header->biClrUsed;
  BYTE index = rows[(header->biHeight - 1 - y) * 140 + x];
  return RGB(table[index].rgbRed, table[index].rgbGreen, table[index].rgbBlue);
}

// The height of the first line of ink (rows with a pixel darker than mid-grey) in the image.
int FirstLineHeight(const QImage& image) {
  // Returns the number of rows from the first with ink to the next without: ink in rows 5 to 14
  // gives 10. An image without ink gives 0, and ink that reaches the lower edge is counted up to
  // that edge.
  int top = -1;
  for (int y = 0; y < image.height(); ++y) {
    bool ink = false;
    for (int x = 0; x < image.width() && !ink; ++x) ink = qGray(image.pixel(x, y)) < 128;
    if (ink && top < 0) top = y;
    if (!ink && top >= 0) return y - top;
  }
  return top < 0 ? 0 : image.height() - top;
}

// Every page as the sheet shows it, filled in, and every template of the program made as a dialog: no
// text is wider or taller than its control, no list column narrower than its title.
TEST_F(Pages, EveryPageAndTemplateFitsItsTexts) {
  using Problems = std::vector<std::string>;
  RegisterResources();
  CPage1 p1;
  CPage8 p8;
  CPage11 p11;
  CPage12 p12;
  CPage15 p15;
  CPage16 p16;
  CPage2 p2;
  CPage3 p3;
  CPage4 p4;
  CPage5 p5;
  CPage7 p7;
  CPage9 p9;
  CPage10 p10;
  CPage13 p13;
  CPage14 p14;
  CPage17 p17;
  CPageFinal final_page;
  std::vector<CPropertyPage*> pages = {&p1, &p8, &p11, &p12, &p15, &p16, &p2, &p3, &p4,
                                       &p5, &p7, &p9, &p10, &p13, &p14, &p17, &final_page};
  RunWizard(pages, [&](HWND sheet) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // Selecting by index goes to each page without the Next button, so the order of the pages
      // need not be that of any real wizard.
      SendMessageW(sheet, PSM_SETCURSEL, WPARAM(i), 0);
      Pump(std::chrono::milliseconds(20));
      // Compared with an empty list, so that a failure prints the texts that do not fit.
      EXPECT_EQ(zhk::ui::testing::TextProblems(pages[i]->m_hWnd), Problems{}) << "page " << i;
    }
  });
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(nullptr, "wizards_template"), Problems{});
}

TEST_F(Pages, Screenshots) {
  const std::vector<BYTE> dib = WizardPicture();
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(dib.data());
  // PictureAt relies on these numbers: the width as its row length, one byte per pixel and a
  // colour count that is not zero.
  ASSERT_EQ(header->biWidth, 140);
  ASSERT_EQ(header->biHeight, 200);
  ASSERT_EQ(header->biBitCount, 8);
  ASSERT_EQ(header->biClrUsed, 232u);
  CPage1 welcome;
  CPage7 timing;
  CPage13 limits;
  CPageFinal final_page;
  app_->m_nJobResult = 1;
  RunWizard({&welcome, &timing, &limits, &final_page}, [&](HWND sheet) {
    Pump(std::chrono::milliseconds(50));
    // The title's line is taller than a line of the body text (the page itself, below the title).
    QImage page = zhk::ui::testing::Grab(welcome.m_hWnd, "wizards_welcome_page_alone");
    RECT title_rc, page_rc;
    GetWindowRect(Item(welcome, IDC_WELCOME_TITLE), &title_rc);
    GetWindowRect(welcome.m_hWnd, &page_rc);
    // Window rectangles are in screen coordinates; subtracting the page's corner gives places in
    // the grabbed image.
    int left = title_rc.left - page_rc.left, top = title_rc.top - page_rc.top;
    QImage title = page.copy(left, top, title_rc.right - title_rc.left, title_rc.bottom - title_rc.top);
    QImage body = page.copy(left, title_rc.bottom - page_rc.top + 2, title_rc.right - title_rc.left, 40);
    int title_line = FirstLineHeight(title), body_line = FirstLineHeight(body);
    // A strip without text would measure 0 and make the next comparison pass by itself, so a real
    // line of body text is required first.
    EXPECT_GT(body_line, 3);
    EXPECT_GT(title_line, body_line + 3) << title_line << " against " << body_line;
    zhk::ui::testing::Grab(sheet, "wizards_welcome_page");
    HWND picture = Item(welcome, IDC_PICTURE);
    for (int shown = 0; shown < 2; ++shown) {
      SCOPED_TRACE(shown == 0 ? "control smaller than the picture: cut" : "control larger: stretched");
      // 280 by 400 is twice the picture in both directions, so a pixel at (x, y) must show the
      // picture's (x / 2, y / 2).
      if (shown == 1) MoveWindow(picture, 0, 0, 280, 400, TRUE);
      InvalidateRect(welcome.m_hWnd, nullptr, TRUE);
      Pump(std::chrono::milliseconds(50));
      RECT rc;
      GetClientRect(picture, &rc);
      QImage image = zhk::ui::testing::Grab(picture, shown == 0 ? "wizards_welcome_picture_cut"
                                                                : "wizards_welcome_picture_stretched");
      ASSERT_EQ(image.width(), rc.right);
      if (shown == 0) {
        // If the control were not smaller in at least one direction, this pass would not show any
        // cutting.
        ASSERT_TRUE(rc.right < 140 || rc.bottom < 200) << rc.right << "x" << rc.bottom;
        // The last two points follow the control's real size, to stay inside both the control and
        // the picture.
        for (auto [x, y] : {std::pair{2, 2}, {70, 70}, {rc.right - 1, 130}, {60, std::min(199, int(rc.bottom) - 1)}}) {
          EXPECT_EQ(At(image, x, y), PictureAt(dib, x, y)) << x << "," << y;
        }
      } else {
        ASSERT_EQ(rc.right, 280);
        // The points have even coordinates, and the last, (278, 398), falls on the picture's
        // bottom right pixel (139, 199).
        for (auto [x, y] : {std::pair{4, 4}, {140, 140}, {60, 300}, {278, 398}}) {
          EXPECT_EQ(At(image, x, y), PictureAt(dib, x / 2, y / 2)) << x << "," << y;
        }
      }
    }

    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &timing);
    Pump(std::chrono::milliseconds(50));
    zhk::ui::testing::Grab(sheet, "wizards_page7_first");
    EXPECT_TRUE(IsWindowEnabled(Item(timing, 1009)));
    const COLORREF grey = GetSysColor(COLOR_GRAYTEXT);
    for (auto [id, text] : {std::pair{1005, u"Sunday"}, {1006, u"Week 1"}, {1007, u"Sunday"}}) {
      EXPECT_FALSE(IsWindowEnabled(Item(timing, id)));
      EXPECT_EQ(Text(Item(timing, id)), text);
      QImage list = zhk::ui::testing::Grab(Item(timing, id), "wizards_page7_list_" + std::to_string(id));
      // The text's darkest pixel (inside the border, left of the arrow) is the grey text colour.
      int darkest = 255;
      // Scanning three pixels in from the edges and over two thirds of the width keeps the border
      // and the arrow out of the measurement.
      for (int y = 3; y < list.height() - 3; ++y) {
        for (int x = 3; x < list.width() * 2 / 3; ++x) darkest = std::min(darkest, qGray(list.pixel(x, y)));
      }
      int grey_level = qGray(qRgb(int(grey & 0xFF), int(grey >> 8 & 0xFF), int(grey >> 16 & 0xFF)));
      // The lower bound fails for text drawn in black, the upper one for text that is missing or
      // too pale. The margin of 8 allows for smoothed edges.
      EXPECT_GE(darkest, grey_level - 8) << id;
      EXPECT_LE(darkest, grey_level + 8) << id;
    }

    TypeMasked(Item(timing, 1010), "100000");
    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &limits);
    // Turns the pool limit off and the disk limit on. One limit has to stay on, or Next below
    // would be refused with a message.
    Click(Item(limits, 1035));
    Click(Item(limits, 1036));
    Pump(std::chrono::milliseconds(50));
    QImage page13 = zhk::ui::testing::Grab(sheet, "wizards_page13_pool_cleared");
    EXPECT_FALSE(IsWindowEnabled(Item(limits, 1029)));
    EXPECT_FALSE(IsWindowEnabled(Item(limits, 1023)));
    EXPECT_TRUE(IsWindowEnabled(Item(limits, 1009)));

    Next(sheet);
    ASSERT_EQ(sheet_->GetActivePage(), &final_page);
    Pump(std::chrono::milliseconds(50));
    zhk::ui::testing::Grab(sheet, "wizards_final_page");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(sheet, ID_WIZFINISH)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, ID_WIZBACK)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, ID_WIZNEXT)));
  });
}

}  // namespace
}  // namespace zhk::wizards
