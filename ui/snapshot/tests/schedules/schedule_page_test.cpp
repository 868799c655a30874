// The Snapshot Schedules page and its dialog in the console host, over the test build of the module and
// its ShotSched double: each user action against the exact calls it makes and the modals it shows, the
// texts of the list, the dialog's checks, the Maximum field, and the page and dialog as drawn.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "console/host/console.h"
#include "datetime/ids.h"
#include "shotsched/testing/shotsched_double.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/registration.h"
#include "snapshot/module/resources.h"
#include "snapshot/schedules/schedule_page.h"
#include "snapshot/tests/fixture.h"
#include "ui/activex/container.h"
#include "ui/controls/controls.h"
#include "ui/ole/olectl.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/context_help.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "ui/win/window_table.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"

namespace zhk::snapshot {
namespace {

using zhk::console::Console;
using zhk::shotsched::testing::ScheduleDouble;
using zhk::shotsched::testing::TestGuid;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;

// The path of the snap-in's root node in the console tree; the pool and disk names are appended to
// it with slashes to select a node.
constexpr const char16_t* kRoot = u"Vovadere Roruvez on Local Machine";
// One pool, p1, with the disks v1 and v2 and the snapshot s1, which shares family 1 with v1 and is
// listed below it. The schedules are not part of this text; they are seeded into the double.
constexpr const char* kTree =
    "pool ALPHA p1 cap=500 units=2 free=100 seg=2048 created=132000000000000000\n"
    "disk p1 v1 cap=200 units=2 del=7 family=1 snap=0 number=5 created=132000000000000000\n"
    "disk p1 s1 cap=200 units=2 del=3 family=1 snap=1 number=6 created=132000000000000000\n"
    "disk p1 v2 cap=100 units=2 del=2 family=2 snap=0 number=7 created=132000000000000000\n";
constexpr ULONG kSunMon = 0x41, kEveryDay = 127;

// Resolves the module's path to an absolute one before it is registered. If that fails, the path
// is handed on as built in, and the registration in SetUp reports the trouble.
std::string ControlsModule() {
  char resolved[PATH_MAX];
  return realpath(ZHK_DATETIME_MODULE, resolved) ? resolved : ZHK_DATETIME_MODULE;
}

std::u16string S(UINT id) { return LoadConsoleString(id); }

int Rows(HWND list) { return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// The list view copies the cell into `text`, at most 128 characters with the terminator. The
// buffer starts zeroed, so a cell that is not answered reads as empty.
std::u16string Cell(HWND list, int row, int column) {
  WCHAR text[128] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = 128;
  SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  return text;
}

// Joins the days and time columns as "days|time", for example "Everyday|12:30  PM", the form in
// which the cases below write their rows.
std::vector<std::u16string> ListRows(HWND page) {
  HWND list = GetDlgItem(page, IDC_SCHEDULE_LIST);
  std::vector<std::u16string> out;
  for (int r = 0; r < Rows(list); ++r) out.push_back(Cell(list, r, 0) + u"|" + Cell(list, r, 1));
  return out;
}

void Select(HWND page, std::initializer_list<int> rows) {
  HWND list = GetDlgItem(page, IDC_SCHEDULE_LIST);
  LVITEMW none{};
  none.stateMask = LVIS_SELECTED;
  // Index -1 addresses every item, and a mask without the state bit clears the selection. Without
  // this step rows selected earlier would stay selected, and Modify or Remove would act on them
  // too.
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&none));
  for (int r : rows) {
    LVITEMW on{};
    on.stateMask = on.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(r), reinterpret_cast<LPARAM>(&on));
  }
}

bool Enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)) != FALSE; }

// The control in a site of the module's dialogs (the module has its own control container).
IUnknown* (*g_control_of)(HWND) = nullptr;

// The dialog's time control, through its dispatch interface.
void SetControlTime(HWND dialog, USHORT hour, USHORT minute) {
  auto* control = static_cast<IDispatch*>(nullptr);
  // Query hands back a reference of its own, which the Release at the end gives up. On failure the
  // ASSERT returns before the null pointer is used.
  ASSERT_EQ(zhk::com::Query(g_control_of(GetDlgItem(dialog, IDC_TIME)), &control), S_OK);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DATE;
  // The control takes the time as a DATE, a count of days whose fraction is the time of day, so
  // 12:00 is a fraction of 0.5.
  arg.date = ScheduleTimeValue(hour, minute);
  EXPECT_EQ(zhk::ui::ole::Invoke(control, zhk::datetime::DISPID_SETVALUE, DISPATCH_METHOD, {arg}), S_OK);
  control->Release();
}

std::pair<int, int> ControlTime(HWND dialog) {
  auto* control = static_cast<IDispatch*>(nullptr);
  // EXPECT and not ASSERT, because this function returns a value; the null check below then ends
  // it with {-1, -1}, which equals no real time.
  EXPECT_EQ(zhk::com::Query(g_control_of(GetDlgItem(dialog, IDC_TIME)), &control), S_OK);
  if (control == nullptr) return {-1, -1};
  DATE value = -1;
  VARIANT out;
  VariantInit(&out);
  // Passed by reference, so the control writes its DATE into `value`.
  out.vt = VT_BYREF | VT_DATE;
  out.pdate = &value;
  EXPECT_EQ(zhk::ui::ole::Invoke(control, zhk::datetime::DISPID_GETVALUE, DISPATCH_METHOD, {out}), S_OK);
  control->Release();
  USHORT h = 0, m = 0;
  ScheduleTimeFields(value, &h, &m);
  return {h, m};
}

// What the user does in dialog 289: the days (empty: every day), the time, then OK or Cancel.
struct EntryInput {
  std::vector<int> days;  // day boxes, IDC_SUNDAY + 0..6
  // A negative hour leaves the time the dialog came up with.
  int hour = -1, minute = -1;
  int press = IDOK;
};

// The input is captured by value because the returned action runs later, when the dialog is up and
// the caller's argument is gone.
std::function<void(HWND)> Fill(EntryInput in) {
  return [in](HWND dialog) {
    if (in.days.empty()) {
      Click(GetDlgItem(dialog, IDC_EVERY_DAY));
    } else {
      // Weekly has to come first: the day boxes are disabled while every day is chosen.
      Click(GetDlgItem(dialog, IDC_EVERY_WEEK));
      for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) {
        const bool want = std::find(in.days.begin(), in.days.end(), id) != in.days.end();
        // A click toggles a box, so just the boxes that differ from the wish are clicked; in
        // modify mode some are already ticked. The boxes run from Sunday while the mask starts
        // with Monday: Wednesday is box IDC_SUNDAY + 3 but mask 4, bit 2.
        if ((IsDlgButtonChecked(dialog, id) == BST_CHECKED) != want) Click(GetDlgItem(dialog, id));
      }
    }
    if (in.hour >= 0) SetControlTime(dialog, USHORT(in.hour), USHORT(in.minute));
    // Last, since OK or Cancel may close the dialog and take its controls with it.
    Click(GetDlgItem(dialog, in.press));
  };
}

// Runs the real module inside a console host. The service double and the control container belong
// to the loaded module, so the tests reach them through functions it exports and not through a
// copy linked into the test. Every test starts with pool p1 selected, its disks in the result pane
// and an emptied double.
class SchedulePageTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_CLUSTER_MODULE_DIR, 1);
    ResetProcessCachesForTests();
    ASSERT_EQ(zhk::com::RegisterServerModule(ControlsModule()), S_OK);
    ASSERT_EQ(RegisterSnapin(ZHK_SNAPSHOT_TESTING_MODULE), S_OK);
    // The fixture's own handle, needed for the three lookups below and given back in TearDown.
    snapin_ = dlopen(ZHK_SNAPSHOT_TESTING_MODULE, RTLD_NOW);
    ASSERT_NE(snapin_, nullptr) << dlerror();
    auto schedules = reinterpret_cast<ScheduleDouble* (*)()>(dlsym(snapin_, "SnapshotTestingSchedules"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(snapin_, "SnapshotTestingResetCaches"));
    g_control_of = reinterpret_cast<IUnknown* (*)(HWND)>(dlsym(snapin_, "SnapshotTestingControlOf"));
    // A missing export would otherwise be called as a null pointer a line later.
    ASSERT_TRUE(schedules && reset && g_control_of);
    reset();
    double_ = schedules();
    *double_ = {};
    RegisterScheduleStrings();
    // The install folder the console's help file is looked for in (F1 is recorded, the file need not exist).
    ASSERT_NO_FATAL_FAILURE(testing::SetInstallPath(dir_.string()));
    script_(kTree);
    host_ = std::make_unique<Console>();
    {
      // The wizard runs inside AddSnapin, so its answer has to be scripted before that call.
      ModalScript modals;
      modals.Expect({std::nullopt, u"Add Snap-in", std::nullopt,
                     [](HWND sheet) { Click(GetDlgItem(sheet, ID_WIZFINISH)); }});
      ASSERT_EQ(host_->AddSnapin(CLSID_ComponentData), S_OK);
    }
    ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1"));
  }
  void TearDown() override {
    // Some tests install a clock that lives on their own stack; it is gone by the time this runs,
    // so the pointer must be dropped first.
    zhk::SetClock(nullptr);
    // The host goes before the module is unloaded, because it still holds objects whose code lies
    // there. The null checks cover a SetUp that stopped half way.
    if (host_) host_->Close(false);
    host_.reset();
    if (snapin_ != nullptr) dlclose(snapin_);
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }
  // v1's schedules: Sunday and Monday at 7:05 (g1), every day at 12:30 (g2), keeping 3.
  void SeedTwo() {
    Seed(1, 7, 5, kSunMon);
    Seed(2, 12, 30, kEveryDay);
  }
  // Writes into the double directly, so nothing is logged. Call it before the Properties are
  // opened, since the page reads its schedules then.
  void Seed(ULONG guid, USHORT hour, USHORT minute, ULONG days, ULONG keep = 3, const char16_t* disk = u"v1") {
    JOBINFO job{};
    job.guid = TestGuid(guid);
    job.hour = hour;
    job.minute = minute;
    job.daysOfWeek = days;
    job.keep = keep;
    job.periodic = 1;
    double_->schedules.push_back({u"ALPHA", disk, job});
  }
  std::string Calls() {
    std::string out;
    for (const auto& line : double_->log) out += line + "\n";
    double_->log.clear();
    return out;
  }
  // The row of a disk or snapshot in the result pane by its first column, or -1 when it is not
  // there.
  int RowOf(const std::u16string& name) {
    auto rows = host_->ResultRows(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i][0] == name) return int(i);
    }
    return -1;
  }
  // Opens the Properties of `disk`; `on_page` runs on the Snapshot Schedules page (the sheet's second),
  // `modals` are the modals expected inside it, in order. The sheet is closed by `on_page` (OK or
  // Cancel) or by Cancel afterwards.
  void Schedules(const std::u16string& disk, const std::function<void(HWND sheet, HWND page)>& on_page,
                 const std::vector<zhk::ui::testing::ModalStep>& modals = {}) {
    ASSERT_TRUE(host_->SelectResults(0, {RowOf(disk)}));
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for " + disk, std::nullopt, [&](HWND sheet) {
                     // The pages count from 0, so this is the second one. Changing to it here
                     // spares the tests from doing so.
                     PropSheet_SetCurSel(sheet, nullptr, 1);
                     HWND page = PropSheet_GetCurrentPageHwnd(sheet);
                     on_page(sheet, page);
                     // `on_page` may have closed the sheet already, and then there is nothing left
                     // to cancel.
                     if (IsWindow(sheet) && IsWindowVisible(sheet)) {
                       HWND cancel = GetDlgItem(sheet, IDCANCEL);
                       // A press of Apply leaves Cancel disabled, as EachEditIsWrittenOnApplyOnly
                       // checks, so it is enabled again for the click that ends the sheet.
                       EnableWindow(cancel, TRUE);
                       Click(cancel);
                     }
                   }});
    // Queued behind the sheet itself, because they come up while it is open, in the order given.
    for (const auto& m : modals) script.Expect(m);
    // The sheet opens, runs `on_page` and closes within this call, which is why the lambda can
    // hold its arguments by reference.
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
  // With `filled` given, the string id is ignored; the range message is passed that way as Box(0,
  // range).
  static zhk::ui::testing::ModalStep Box(UINT text, std::u16string filled = u"") {
    return {std::nullopt, S(IDS_SCHEDULES_TITLE), filled.empty() ? S(text) : filled, ModalScript::Press(IDOK)};
  }
  static zhk::ui::testing::ModalStep Entry(EntryInput in) { return {int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, Fill(in)}; }

  std::unique_ptr<Console> host_;
  void* snapin_ = nullptr;
  ScheduleDouble* double_ = nullptr;
};

TEST_F(SchedulePageTest, TheListsTextsForEachDayMaskAndTime) {
  // The spacing is part of the texts. An hour of one digit is padded with two spaces to line up
  // with 12:30, and Wednesday brings a space in front, so 0x04 gives " Wed  ". Sunday is shown
  // first although it is the highest bit, and hours 0 and 12 both read as 12, with AM and PM.
  struct Case {
    ULONG days;
    USHORT hour, minute;
    std::u16string shown;
  } cases[] = {
      {kSunMon, 7, 5, u"Sun  Mon  |  7:05  AM"},
      {kEveryDay, 12, 30, u"Everyday|12:30  PM"},
      {kEveryDay, 0, 15, u"Everyday|12:15  AM"},
      {0x04, 13, 0, u" Wed  |  1:00  PM"},
      {0x3F, 23, 59, u"Mon  Tue   Wed  Thu  Fri  Sat  |11:59  PM"},
      {0x60, 11, 0, u"Sun  Sat  |11:00  AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.shown));
    EXPECT_EQ(ScheduleDaysText(c.days) + u"|" + ScheduleTimeText(c.hour, c.minute), c.shown);
  }
  // Every minute of the day survives the control's value and back.
  for (USHORT h = 0; h < 24; ++h) {
    for (USHORT m = 0; m < 60; ++m) {
      // 99 is no valid hour or minute, so outputs left untouched would fail the comparison.
      USHORT hour = 99, minute = 99;
      ScheduleTimeFields(ScheduleTimeValue(h, m), &hour, &minute);
      ASSERT_EQ(hour * 60 + minute, h * 60 + m);
      // The value counts days, so 1e-9 is about 86 microseconds. The conversion must round to the
      // nearest minute: cutting off would turn 7:05 into 7:04, and 0:00 must not slip to the day
      // before.
      ScheduleTimeFields(ScheduleTimeValue(h, m) - 1e-9, &hour, &minute);
      ASSERT_EQ(hour * 60 + minute, h * 60 + m) << "a hair below the minute";
    }
  }
}

TEST_F(SchedulePageTest, ADiskHasGeneralThenSchedulesAndOpeningReadsItsSchedules) {
  SeedTwo();
  // A schedule of another disk, which must not show up among v1's rows.
  Seed(3, 1, 0, 1, 3, u"v2");
  Schedules(u"v1", [&](HWND sheet, HWND page) {
    EXPECT_EQ(Text(page), u"Snapshot Schedules");
    // Asking for a third page has to fail, which proves that there are two.
    EXPECT_FALSE(PropSheet_SetCurSel(sheet, nullptr, 2)) << "two pages";
    ASSERT_TRUE(PropSheet_SetCurSel(sheet, nullptr, 0));
    EXPECT_EQ(Text(PropSheet_GetCurrentPageHwnd(sheet)), u"General");
    ASSERT_TRUE(PropSheet_SetCurSel(sheet, nullptr, 1));
    // Covers the time since the sheet was opened, including the trip to General and back, so the
    // schedules are read once and not on each change of page.
    EXPECT_EQ(Calls(), "ShotScheduleEnum ALPHA v1 0 = 0\nShotScheduleEnum ALPHA v1 2 = 0\n");
    EXPECT_EQ(ListRows(page), (std::vector<std::u16string>{u"Sun  Mon  |  7:05  AM", u"Everyday|12:30  PM"}));
    // The field shows the keep count that the seeded schedules carry.
    EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), u"3");
    for (int id : {IDC_SCHEDULE_LIST, IDC_SCHEDULE_ADD, IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE, IDC_MAXIMUM,
                   IDC_MAXIMUM_SPIN}) {
      EXPECT_TRUE(Enabled(page, id)) << id;
    }
    HWND list = GetDlgItem(page, IDC_SCHEDULE_LIST);
    EXPECT_NE(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT, 0);
    // Column 0 holds the widest days text with 7 pixels to spare; column 1 the rest less 7.
    RECT r{};
    GetWindowRect(list, &r);
    const int w0 = int(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0)), w1 = int(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0));
    // Guards against a column that is just the 7 spare pixels wide because its text measured as
    // nothing.
    EXPECT_GT(w0, 7 + 40);
    EXPECT_EQ(w0 + w1 + 7, r.right - r.left);
  });
  // Cancelling the sheet writes nothing.
  EXPECT_EQ(Calls(), "");
  // A snapshot has its General page only.
  ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1/v1"));
  // s1 is listed below v1 and not in the pool's results, hence the change of node before it.
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"s1")}));
  ModalScript script;
  script.Expect({std::nullopt, u"Properties for s1", std::nullopt, [](HWND sheet) {
                   EXPECT_FALSE(PropSheet_SetCurSel(sheet, nullptr, 1)) << "one page";
                   Click(GetDlgItem(sheet, IDOK));
                 }});
  ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  EXPECT_EQ(Calls(), "");
}

TEST_F(SchedulePageTest, AnUnreadableListDisablesThePageAndAnEmptyOneTheMaximum) {
  // Set before the sheet is opened, because the first read happens then. The listing is not tried
  // once the count has failed.
  double_->fail_enum = 1060;
  Schedules(u"v1", [&](HWND, HWND page) {
    for (int id : {IDC_SCHEDULE_TEXT, IDC_SCHEDULE_LIST, IDC_SCHEDULE_ADD, IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE,
                   IDC_MAXIMUM_GROUP, IDC_MAXIMUM_TEXT, IDC_MAXIMUM_LABEL, IDC_MAXIMUM, IDC_MAXIMUM_SPIN}) {
      EXPECT_FALSE(Enabled(page, id)) << id;
    }
  }, {Box(IDS_SCHEDULES_READ_FAILED)});
  EXPECT_EQ(Calls(), "ShotScheduleEnum ALPHA v1 0 = 1060\n");

  // Opening the Properties again reads the service anew, so the earlier failure leaves no trace.
  // No job is seeded in this test, which gives the empty list.
  double_->fail_enum = 0;
  Schedules(u"v1", [&](HWND, HWND page) {
    EXPECT_TRUE(ListRows(page).empty());
    EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), u"1");
    for (int id : {IDC_MAXIMUM, IDC_MAXIMUM_SPIN, IDC_SCHEDULE_LIST, IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE}) {
      EXPECT_FALSE(Enabled(page, id)) << id;
    }
    EXPECT_TRUE(Enabled(page, IDC_SCHEDULE_ADD));
    // The list and the other buttons are disabled, so the focus goes to the one button that can be
    // used.
    EXPECT_EQ(GetFocus(), GetDlgItem(page, IDC_SCHEDULE_ADD));
  });
}

// A schedule written without a keep count, or with one above 12 (from a shell), keeps 12 snapshots: the
// page shows 12 and OK alone rewrites no job (without a count it once rewrote them all to keep 1, above 12
// OK was refused); a schedule added beside one without a count gets no count either.
TEST_F(SchedulePageTest, AScheduleWithoutAKeepCountShowsTwelveAndOKAloneWritesNothing) {
  // The order matters: the last round leaves a job with keep 0 in the double, and the part after
  // the loop needs exactly that one beside its new schedule.
  for (ULONG keep : {20u, 0u}) {
    *double_ = {};
    Seed(1, 7, 5, kSunMon, keep);
    Schedules(u"v1", [&](HWND sheet, HWND page) {
      EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), u"12") << keep;
      // Drops the two reads made on opening, so that what is checked after the sheet has closed is
      // the work of OK alone.
      Calls();
      Click(GetDlgItem(sheet, IDOK));
    });
    EXPECT_EQ(Calls(), "") << keep;
  }
  Schedules(
      u"v1",
      [&](HWND sheet, HWND page) {
        Calls();
        Click(GetDlgItem(page, IDC_SCHEDULE_ADD));
        Click(GetDlgItem(sheet, IDOK));
      },
      {Entry({{}, 0, 15})});
  // The page shows 12, yet the new job is written with keep 0 like the one beside it.
  EXPECT_EQ(Calls(), "ShotScheduleAdd ALPHA v1 0:15 days 127 keep 0 periodic 1 = 0 g101\n");
}

// Each row: what the user does on the page, then Apply; no call before Apply, then exactly these.
TEST_F(SchedulePageTest, EachEditIsWrittenOnApplyOnly) {
  // `rows` and `maximum` are what the page shows after the first Apply, whether or not it
  // succeeded. `retry` is looked at just for rows with a failure code.
  struct Case {
    const char* what;
    std::function<void(HWND page)> edit;
    std::vector<zhk::ui::testing::ModalStep> modals;  // inside the edit and the Apply
    std::string calls;
    std::vector<std::u16string> rows;
    ULONG fail_add = 0, fail_del = 0;
    std::string retry;  // the calls of a second Apply with the service well again
    std::u16string maximum = u"3";
  };
  const std::vector<Case> cases = {
      {"add every day at 0:15", [](HWND page) { Click(GetDlgItem(page, IDC_SCHEDULE_ADD)); },
       {Entry({{}, 0, 15})}, "ShotScheduleAdd ALPHA v1 0:15 days 127 keep 3 periodic 1 = 0 g101\n",
       {u"Sun  Mon  |  7:05  AM", u"Everyday|12:30  PM", u"Everyday|12:15  AM"}},
      {"modify the first to Wednesday at 13:00",
       [](HWND page) {
         Select(page, {0});
         Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
       },
       {Entry({{IDC_SUNDAY + 3}, 13, 0})},
       "ShotScheduleAdd ALPHA v1 13:00 days 4 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n",
       {u" Wed  |  1:00  PM", u"Everyday|12:30  PM"}},
      {"remove the second",
       [](HWND page) {
         Select(page, {1});
         Click(GetDlgItem(page, IDC_SCHEDULE_REMOVE));
       },
       {}, "ShotScheduleDel ALPHA v1 g2 = 0\n", {u"Sun  Mon  |  7:05  AM"}},
      {"a new Maximum re-adds every schedule with it",
       [](HWND page) { SetWindowTextW(GetDlgItem(page, IDC_MAXIMUM), u"5"); },
       {},
       "ShotScheduleAdd ALPHA v1 7:05 days 65 keep 5 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n"
       "ShotScheduleAdd ALPHA v1 12:30 days 127 keep 5 periodic 1 = 0 g102\nShotScheduleDel ALPHA v1 g2 = 0\n",
       {u"Sun  Mon  |  7:05  AM", u"Everyday|12:30  PM"}, 0, 0, "", u"5"},
      {"the add fails: 264, the old job stays, the next Apply writes it",
       [](HWND page) {
         Select(page, {0});
         Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
       },
       {Entry({{IDC_SUNDAY + 3}, 13, 0}), Box(IDS_SCHEDULES_NOT_UPDATED)},
       "ShotScheduleAdd ALPHA v1 13:00 days 4 keep 3 periodic 1 = 1060\n", {u" Wed  |  1:00  PM", u"Everyday|12:30  PM"},
       1060, 0, "ShotScheduleAdd ALPHA v1 13:00 days 4 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n"},
      {"the old job's deletion fails: 264, the next Apply deletes it",
       [](HWND page) {
         Select(page, {0});
         Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
       },
       {Entry({{IDC_SUNDAY + 3}, 13, 0}), Box(IDS_SCHEDULES_NOT_UPDATED)},
       "ShotScheduleAdd ALPHA v1 13:00 days 4 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 1060\n",
       {u" Wed  |  1:00  PM", u"Everyday|12:30  PM"}, 0, 1060, "ShotScheduleDel ALPHA v1 g1 = 0\n"},
      {"a removed schedule's deletion fails: 263, the next Apply deletes it",
       [](HWND page) {
         Select(page, {1});
         Click(GetDlgItem(page, IDC_SCHEDULE_REMOVE));
       },
       {Box(IDS_SCHEDULES_NOT_DELETED)}, "ShotScheduleDel ALPHA v1 g2 = 1060\n", {u"Sun  Mon  |  7:05  AM"}, 0, 1060,
       "ShotScheduleDel ALPHA v1 g2 = 0\n"},
      {"every item removed at once: Maximum 1 and disabled",
       [](HWND page) {
         // Selects both rows, so one press of Remove takes the whole list; the disabled controls
         // are checked before any Apply.
         Select(page, {0, 1});
         Click(GetDlgItem(page, IDC_SCHEDULE_REMOVE));
         EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), u"1");
         EXPECT_FALSE(Enabled(page, IDC_MAXIMUM));
         EXPECT_FALSE(Enabled(page, IDC_MAXIMUM_SPIN));
         EXPECT_FALSE(Enabled(page, IDC_SCHEDULE_MODIFY));
         EXPECT_FALSE(Enabled(page, IDC_SCHEDULE_REMOVE));
       },
       {}, "ShotScheduleDel ALPHA v1 g1 = 0\nShotScheduleDel ALPHA v1 g2 = 0\n", {}, 0, 0, "", u"1"},
      {"the last one removed: Maximum 1 and disabled",
       [](HWND page) {
         Select(page, {0});
         Click(GetDlgItem(page, IDC_SCHEDULE_REMOVE));
         // One schedule is left at this point, and the maximum still applies to it.
         EXPECT_TRUE(Enabled(page, IDC_MAXIMUM));
         // Row 0 again: the second schedule has moved up into the removed one's place.
         Select(page, {0});
         Click(GetDlgItem(page, IDC_SCHEDULE_REMOVE));
         EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), u"1");
         EXPECT_FALSE(Enabled(page, IDC_MAXIMUM));
       },
       {}, "ShotScheduleDel ALPHA v1 g1 = 0\nShotScheduleDel ALPHA v1 g2 = 0\n", {}, 0, 0, "", u"1"},
      {"add cancelled", [](HWND page) { Click(GetDlgItem(page, IDC_SCHEDULE_ADD)); },
       {Entry({{}, 0, 15, IDCANCEL})}, "", {u"Sun  Mon  |  7:05  AM", u"Everyday|12:30  PM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *double_ = {};
    SeedTwo();
    Schedules(
        u"v1",
        [&](HWND sheet, HWND page) {
          Calls();
          c.edit(page);
          EXPECT_EQ(Calls(), "") << "no call before Apply";
          // An edit that leads to no call, here the cancelled add, must leave Apply disabled.
          const bool edited = !c.calls.empty();
          EXPECT_EQ(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)) != FALSE, edited);
          // Set once the page is open, so its reads and the edit succeed and the failure meets the
          // Apply.
          double_->fail_add = c.fail_add;
          double_->fail_del = c.fail_del;
          Click(GetDlgItem(sheet, ID_APPLY_NOW));
          // Lets posted messages run before the page and its buttons are looked at.
          zhk::ui::testing::Pump();
          EXPECT_EQ(Calls(), c.calls);
          // The page keeps the user's edit even when the service refused it: a failed add still
          // shows Wednesday at 1:00 PM.
          EXPECT_EQ(ListRows(page), c.rows);
          EXPECT_EQ(Text(GetDlgItem(page, IDC_MAXIMUM)), c.maximum);
          EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
          const bool failed = c.fail_add != 0 || c.fail_del != 0;
          EXPECT_EQ(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)) != FALSE, failed) << "Apply can be pressed again";
          // Cleared before the second Apply and the final OK. The row's script holds a single
          // message box, which the first Apply has used up, so the retry is expected to show none.
          double_->fail_add = double_->fail_del = 0;
          if (failed) {
            Click(GetDlgItem(sheet, ID_APPLY_NOW));
            zhk::ui::testing::Pump();
            EXPECT_EQ(Calls(), c.retry);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
          }
          // Everything is written by now, so OK has just the sheet to close.
          Click(GetDlgItem(sheet, IDOK));
        },
        c.modals);
    EXPECT_EQ(Calls(), "") << "OK after Apply writes nothing again";
    // The service holds what the page shows.
    std::vector<std::u16string> jobs;
    for (const auto& s : double_->schedules) {
      if (s.disk == u"v1") jobs.push_back(ScheduleDaysText(s.job.daysOfWeek) + u"|" + ScheduleTimeText(s.job.hour, s.job.minute));
    }
    // The number is compared and not the rows, because a replaced job stands last in the service
    // but keeps its place on the page.
    EXPECT_EQ(jobs.size(), c.rows.size());
  }
}

// Three dialogs are opened in turn: an add that is refused twice and then cancelled, a modify
// accepted without a change, and a modify cancelled. The two message boxes are scripted between
// the first and second dialog because they come up inside the first.
TEST_F(SchedulePageTest, TheDialogChecksItsDaysAndDuplicatesAndReadsTheTimeItShows) {
  SeedTwo();
  // A fixed clock: the add dialog starts at its local time.
  ManualClock clock(132000000000000000 + 9 * 3600 * 10000000LL);
  zhk::SetClock(&clock);
  SYSTEMTIME now{};
  // The expected time is asked for and not written out, since the local hour of the fixed clock
  // depends on the machine's time zone.
  GetLocalTime(&now);
  Schedules(
      u"v1",
      [&](HWND, HWND page) {
        Calls();
        Click(GetDlgItem(page, IDC_SCHEDULE_ADD));
        Select(page, {0});
        Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
        Select(page, {1});
        Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
        EXPECT_EQ(Calls(), "");
        // Neither the refused add nor the unchanged modify has altered a row.
        EXPECT_EQ(ListRows(page), (std::vector<std::u16string>{u"Sun  Mon  |  7:05  AM", u"Everyday|12:30  PM"}));
      },
      {{int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt,
        [&](HWND dialog) {
          EXPECT_EQ(Text(dialog), S(IDS_ADD_SCHEDULE));
          EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_EVERY_DAY), BST_CHECKED);
          for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, id)));
          EXPECT_EQ(ControlTime(dialog), std::make_pair(int(now.wHour), int(now.wMinute)));
          // Weekly with no day; then the time of an existing schedule on its days.
          Click(GetDlgItem(dialog, IDC_EVERY_WEEK));
          for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, id)));
          // OK with no day ticked brings the first message box and leaves the dialog open, which
          // the clicks after it rely on.
          Click(GetDlgItem(dialog, IDOK));
          Click(GetDlgItem(dialog, IDC_SUNDAY));
          Click(GetDlgItem(dialog, IDC_SUNDAY + 1));
          SetControlTime(dialog, 7, 5);
          EXPECT_EQ(ControlTime(dialog), std::make_pair(7, 5)) << "7:05 reads back as 7:05";
          // Sunday and Monday at 7:05 is exactly g1's schedule, so this OK is refused as a
          // duplicate and the dialog stays open again.
          Click(GetDlgItem(dialog, IDOK));
          Click(GetDlgItem(dialog, IDCANCEL));
        }},
       Box(IDS_SCHEDULE_NO_DAY),
       Box(IDS_SCHEDULE_DUPLICATE),
       {int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt,
        [&](HWND dialog) {
          // Modify mode from the mask: weekly, Sunday and Monday ticked, focus on the weekly button.
          EXPECT_EQ(Text(dialog), S(IDS_MODIFY_SCHEDULE));
          EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_EVERY_WEEK), BST_CHECKED);
          for (int d = 0; d < 7; ++d) {
            // Boxes 0 and 1 are Sunday and Monday, the two bits of mask 0x41.
            EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SUNDAY + d) == BST_CHECKED, d <= 1) << d;
            EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_SUNDAY + d)));
          }
          EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_EVERY_WEEK));
          EXPECT_EQ(ControlTime(dialog), std::make_pair(7, 5));
          // Unchanged: accepted, and nothing to write.
          Click(GetDlgItem(dialog, IDOK));
        }},
       {int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, [&](HWND dialog) {
          EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_EVERY_DAY), BST_CHECKED);
          for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, id)));
          EXPECT_EQ(ControlTime(dialog), std::make_pair(12, 30));
          Click(GetDlgItem(dialog, IDCANCEL));
        }}});
  EXPECT_EQ(Calls(), "");
}

TEST_F(SchedulePageTest, TheMaximumFieldRefusesWhatIsOutOfRange) {
  SeedTwo();
  // Must match the shown message letter for letter, including the two spaces before "from".
  const std::u16string range = u"The maximum number of snapshots to save must be an integer value  from 1 to 12.";
  Schedules(
      u"v1",
      [&](HWND sheet, HWND page) {
        Calls();
        HWND maximum = GetDlgItem(page, IDC_MAXIMUM);
        // Typed and left: the text before it comes back, selected.
        SetFocus(maximum);
        // Selects the old text so that typing replaces it; otherwise "13" would be added to the
        // "3".
        SendMessageW(maximum, EM_SETSEL, 0, -1);
        zhk::ui::testing::TypeText(maximum, "13");
        EXPECT_EQ(Text(maximum), u"13");
        // Moving the focus away is what triggers the check and the first of the three message
        // boxes.
        SetFocus(GetDlgItem(page, IDC_SCHEDULE_LIST));
        EXPECT_EQ(Text(maximum), u"3");
        // The focus comes back to the field by way of the message queue, so the queue has to run
        // before it is checked.
        zhk::ui::testing::Pump();
        EXPECT_EQ(GetFocus(), maximum);
        DWORD from = 0, to = 0;
        SendMessageW(maximum, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        // The range 0 to 1 is the single character "3", all of the text.
        EXPECT_EQ(std::make_pair(from, to), std::make_pair(DWORD(0), DWORD(1)));
        // A valid value marks the page modified; back at the applied one, unmodified.
        zhk::ui::testing::TypeText(maximum, "4");
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
        SendMessageW(maximum, EM_SETSEL, 0, -1);
        zhk::ui::testing::TypeText(maximum, "3");
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
        // 3 is in range, so this time the field can be left without a message.
        SetFocus(GetDlgItem(page, IDC_SCHEDULE_LIST));
        // Out of range at OK: the nearest limit, the field focused, the sheet still open.
        SetWindowTextW(maximum, u"40");
        Click(GetDlgItem(sheet, IDOK));
        zhk::ui::testing::Pump();
        EXPECT_TRUE(IsWindowVisible(sheet));
        EXPECT_EQ(Text(maximum), u"12");
        EXPECT_EQ(GetFocus(), maximum);
        SetFocus(GetDlgItem(page, IDC_SCHEDULE_LIST));
        SetWindowTextW(maximum, u"0");
        Click(GetDlgItem(sheet, IDOK));
        zhk::ui::testing::Pump();
        EXPECT_TRUE(IsWindowVisible(sheet));
        EXPECT_EQ(Text(maximum), u"1");
        // Both refused OKs stopped before anything was written.
        EXPECT_EQ(Calls(), "");
      },
      {Box(0, range), Box(0, range), Box(0, range)});
}

// Pairs of control id and help topic, in the order the ids are asked for. Some controls share a
// topic, such as 243 and 270 on the page and 399, 402 and 405 in the dialog.
TEST_F(SchedulePageTest, F1OnEachControlShowsItsTopic) {
  using Topics = std::vector<std::pair<int, DWORD>>;
  SeedTwo();
  Schedules(
      u"v1",
      [&](HWND, HWND page) {
        EXPECT_EQ(zhk::ui::testing::ContextHelpTopics(page, {243, 270, 391, 392, 393, 394}),
                  (Topics{{243, 1070}, {270, 1070}, {391, 1066}, {392, 1067}, {393, 1068}, {394, 1069}}));
        Select(page, {0});
        Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
      },
      {{int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, [](HWND dialog) {
          EXPECT_EQ(zhk::ui::testing::ContextHelpTopics(dialog, {349, 350, 399, 402, 405, 406, 407, 408}),
                    (Topics{{349, 1071},
                            {350, 1072},
                            {399, 1073},
                            {402, 1073},
                            {405, 1073},
                            {406, 1075},
                            {407, 1076},
                            {408, 1074}}));
          Click(GetDlgItem(dialog, IDCANCEL));
        }}});
}

TEST_F(SchedulePageTest, DeletingAVirtualDiskDeletesItsSchedules) {
  // Both schedules belong to v2, the disk that is deleted.
  Seed(1, 7, 5, kSunMon, 3, u"v2");
  Seed(2, 12, 30, kEveryDay, 3, u"v2");
  double_->fail_del = 5;
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"v2")}));
  {
    ModalScript script;
    // First the question whether to delete, then the notice that the schedules could not be
    // removed.
    script.ExpectMessageBox(u"Delete object", S(IDS_DELETE_QUESTION), IDOK);
    script.ExpectMessageBox(u"Delete object", S(IDS_SCHEDULES_NOT_REMOVED), IDOK);
    ASSERT_TRUE(host_->PressDelete(0));
  }
  // The schedules are read from the service at the time of deletion, as no page was opened here.
  // The second one is tried although the first has failed.
  EXPECT_EQ(Calls(),
            "ShotScheduleEnum ALPHA v2 0 = 0\nShotScheduleEnum ALPHA v2 2 = 0\nShotScheduleDel ALPHA v2 g1 = 5\n"
            "ShotScheduleDel ALPHA v2 g2 = 5\n");
}

// ---- as drawn ----

// Where the control `id` of `window` stands, and where its template (of the module that made the window)
// puts it (both in client pixels).
std::pair<RECT, RECT> Places(HWND window, UINT template_id, int id) {
  RECT at{};
  GetWindowRect(GetDlgItem(window, id), &at);
  // Takes the rectangle as two points from screen to client coordinates, so it can be compared
  // with the template's.
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&at), 2);
  RECT want{};
  auto* module = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
  if (const DialogTemplate* t = zhk::ui::FindDialogTemplate(module, int(template_id))) {
    for (const DialogItem& item : t->items) {
      if (item.id == id) want = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
    }
  }
  // The template counts in dialog units, which depend on the dialog's font. An id that is not in
  // the template leaves the rectangle all zero, and the comparison then fails for a control that
  // stands anywhere else.
  MapDialogRect(window, &want);
  return {at, want};
}

// The grab of `window` with its client area's origin (a grab of a top-level window may hold its frame).
struct Shot {
  // `dx` and `dy` are the frame's width at the left and its height at the top, so the callers can
  // work in client coordinates throughout.
  QImage image;
  int dx = 0, dy = 0;
  QColor At(int x, int y) const { return image.pixelColor(dx + x, dy + y); }
  // Pixels in `r` (client coordinates) that answer `test`.
  int Count(const RECT& r, const std::function<bool(const QColor&)>& test) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        // Pixels outside the image are passed over, so a rectangle that reaches past the grab can
        // be counted without asking for a pixel that is not there.
        if (dx + x >= 0 && dy + y >= 0 && dx + x < image.width() && dy + y < image.height() && test(At(x, y))) ++n;
      }
    }
    return n;
  }
  // The lightness of the darkest pixel in `r` (255 when `r` is empty).
  int Darkest(const RECT& r) const {
    int dark = 255;
    // Uses Count just to walk the pixels; the test answers false because the number is of no
    // interest.
    Count(r, [&](const QColor& c) {
      dark = std::min(dark, c.lightness());
      return false;
    });
    return dark;
  }
};

// Text drawn in the grey text colour: its darkest pixels are that grey (glyph edges are lighter).
bool Greyed(const Shot& shot, const RECT& r) {
  const int grey = QColor(GetRValue(GetSysColor(COLOR_GRAYTEXT)), GetGValue(GetSysColor(COLOR_GRAYTEXT)),
                          GetBValue(GetSysColor(COLOR_GRAYTEXT)))
                       .lightness();
  const int darkest = shot.Darkest(r);
  // The margin works both ways: text in the normal colour is darker than the range, and an empty
  // light area never gets dark enough to enter it.
  return darkest >= grey - 20 && darkest <= grey + 20;
}

Shot Take(HWND window, const std::string& name) {
  Shot shot;
  shot.image = zhk::ui::testing::Grab(window, name);
  RECT client{};
  GetClientRect(window, &client);
  // Takes the frame as equally wide at the left, the right and the bottom, with the rest of the
  // height above as the title bar. An image of 408 by 330 around a client area of 400 by 300 gives
  // dx 4 and dy 330 - 300 - 4 = 26; a grab without a frame gives 0 and 0.
  shot.dx = (shot.image.width() - client.right) / 2;
  shot.dy = shot.image.height() - client.bottom - shot.dx;
  return shot;
}

// Lightness runs from 0 to 255, so this takes in black text and dark lines but not a light
// background.
bool Dark(const QColor& c) { return c.lightness() < 100; }

// Every control where the template puts it; those with text or a frame show something there.
void CheckLayout(const Shot& shot, HWND window, UINT template_id, std::initializer_list<int> drawn,
                 std::initializer_list<int> placed = {}, std::initializer_list<int> greyed = {}) {
  // All three groups are checked for their place. `placed` is for controls that need not show
  // anything dark, such as the empty list.
  for (std::initializer_list<int> ids : {drawn, placed, greyed}) {
    for (int id : ids) {
      SCOPED_TRACE(id);
      auto [at, want] = Places(window, template_id, id);
      EXPECT_EQ(at.left, want.left);
      EXPECT_EQ(at.top, want.top);
      EXPECT_EQ(at.bottom, want.bottom);
      // The spin button takes the right end of its buddy, the Maximum field.
      if (id != IDC_MAXIMUM) {
        EXPECT_EQ(at.right, want.right);
      }
    }
  }
  for (int id : drawn) {
    auto [at, want] = Places(window, template_id, id);
    // One dark pixel inside the control is enough, so fonts and smoothing do not matter.
    EXPECT_GT(shot.Count(at, Dark), 0) << id << " drawn";
  }
  for (int id : greyed) {
    auto [at, want] = Places(window, template_id, id);
    EXPECT_TRUE(Greyed(shot, at)) << id << " greyed, darkest " << shot.Darkest(at);
  }
}

// The texts of every window inside the time control's site, in order.
std::vector<std::u16string> TimeFields(HWND dialog) {
  std::vector<std::u16string> out;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(HWND)> walk = [&](HWND w) {
    for (HWND child : zhk::ui::ChildWindows(w)) {
      const std::u16string text = Text(child);
      if (!text.empty() && IsWindowVisible(child)) out.push_back(text);
      // The children are visited even when the window itself is hidden or has no text, so nested
      // fields are found at any depth.
      walk(child);
    }
  };
  walk(GetDlgItem(dialog, IDC_TIME));
  return out;
}

TEST_F(SchedulePageTest, ThePageAndTheDialogAsDrawn) {
  const auto list_rows = [](HWND page) { return ListRows(page); };
  // The empty page: Maximum and the list greyed, Add ready.
  Schedules(u"v1", [&](HWND, HWND page) {
    Shot shot = Take(page, "snapshot_schedules_empty");
    CheckLayout(shot, page, IDD_DISK_SCHEDULES,
                {IDC_SCHEDULE_TEXT, IDC_SCHEDULE_ADD, IDC_MAXIMUM_GROUP, IDC_MAXIMUM_TEXT, IDC_MAXIMUM_LABEL},
                {IDC_SCHEDULE_LIST}, {IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE, IDC_MAXIMUM});
    EXPECT_TRUE(list_rows(page).empty());
  });
  // Two schedules: both rows drawn in the list, Maximum 3.
  SeedTwo();
  ManualClock clock(132000000000000000 + 9 * 3600 * 10000000LL);
  // The add dialog shows the current time, so the clock has to stand still for the drawn time to
  // be compared.
  zhk::SetClock(&clock);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  Schedules(
      u"v1",
      [&](HWND, HWND page) {
        Shot shot = Take(page, "snapshot_schedules_two");
        CheckLayout(shot, page, IDD_DISK_SCHEDULES,
                    {IDC_SCHEDULE_TEXT, IDC_SCHEDULE_LIST, IDC_SCHEDULE_ADD, IDC_SCHEDULE_MODIFY, IDC_SCHEDULE_REMOVE,
                     IDC_MAXIMUM_GROUP, IDC_MAXIMUM_TEXT, IDC_MAXIMUM_LABEL, IDC_MAXIMUM});
        HWND list = GetDlgItem(page, IDC_SCHEDULE_LIST);
        for (int row = 0; row < 2; ++row) {
          RECT r{};
          r.left = 0;  // the whole row
          // The message reads `left` on entry as the kind of rectangle wanted and then overwrites
          // all four fields. A false answer would mean that the row does not exist.
          ASSERT_NE(SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&r)), 0);
          // The answer is in the list's coordinates, while the picture was taken of the page.
          MapWindowPoints(list, page, reinterpret_cast<POINT*>(&r), 2);
          EXPECT_GT(shot.Count(r, Dark), 0) << "row " << row;
        }
        // The dialogs are opened after the page has been grabbed, so they cannot cover it.
        Click(GetDlgItem(page, IDC_SCHEDULE_ADD));
        Select(page, {0});
        Click(GetDlgItem(page, IDC_SCHEDULE_MODIFY));
      },
      {{int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt,
        [&](HWND dialog) {
          // Add mode: every day, the day boxes disabled and drawn in the grey text colour, the clock's time.
          zhk::ui::testing::Pump(std::chrono::milliseconds(50));
          Shot shot = Take(dialog, "snapshot_schedule_add");
          CheckLayout(shot, dialog, IDD_SCHEDULE_ENTRY,
                      {IDC_ENTRY_TEXT, IDC_DAYS_GROUP, IDC_EVERY_DAY, IDC_EVERY_WEEK, IDC_TIME_GROUP, IDC_TIME, IDOK,
                       IDCANCEL});
          for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) {
            SCOPED_TRACE(id);
            auto [at, want] = Places(dialog, IDD_SCHEDULE_ENTRY, id);
            EXPECT_EQ(at.left, want.left);
            EXPECT_EQ(at.top, want.top);
            EXPECT_TRUE(Greyed(shot, at)) << "darkest " << shot.Darkest(at);
          }
          // The field shows a 12-hour clock: 0 and 12 give 12, and 13 gives 1. The hour has no
          // leading zero, the minute has two digits.
          const std::u16string hour = FromUtf8(std::to_string(now.wHour % 12 == 0 ? 12 : now.wHour % 12));
          char minute[8];
          std::snprintf(minute, sizeof minute, "%02d", int(now.wMinute));
          const std::vector<std::u16string> fields = TimeFields(dialog);
          // Searched for among the texts and not compared with the whole list, since the control
          // may have other windows with text.
          EXPECT_NE(std::find(fields.begin(), fields.end(), hour), fields.end()) << ToUtf8(hour);
          EXPECT_NE(std::find(fields.begin(), fields.end(), FromUtf8(minute)), fields.end()) << minute;
          Click(GetDlgItem(dialog, IDCANCEL));
        }},
       {int(IDD_SCHEDULE_ENTRY), std::nullopt, std::nullopt, [&](HWND dialog) {
          // Weekly modify mode: Sunday and Monday ticked, the boxes in the text colour, 7:05 in the control.
          zhk::ui::testing::Pump(std::chrono::milliseconds(50));
          Shot shot = Take(dialog, "snapshot_schedule_modify_weekly");
          CheckLayout(shot, dialog, IDD_SCHEDULE_ENTRY, {IDC_EVERY_DAY, IDC_EVERY_WEEK, IDC_TIME, IDOK, IDCANCEL});
          for (int id = IDC_SUNDAY; id <= IDC_SATURDAY; ++id) {
            auto [at, want] = Places(dialog, IDD_SCHEDULE_ENTRY, id);
            // The opposite of Greyed: an enabled box has near-black text, and grey text would not
            // reach below 40.
            EXPECT_LT(shot.Darkest(at), 40) << id << " in the text colour";
          }
          // The control lies inside its place, and shows 7:05 in the morning.
          auto [site, want] = Places(dialog, IDD_SCHEDULE_ENTRY, IDC_TIME);
          // Pure white inside the site shows that the control has drawn its field there.
          EXPECT_GT(shot.Count(site, [](const QColor& c) { return c.red() == 255 && c.green() == 255 && c.blue() == 255; }),
                    0) << "the control's white field";
          const std::vector<std::u16string> fields = TimeFields(dialog);
          // Together with the "05" below this is g1's 7:05.
          EXPECT_NE(std::find(fields.begin(), fields.end(), u"7"), fields.end());
          EXPECT_NE(std::find(fields.begin(), fields.end(), u"05"), fields.end());
          Click(GetDlgItem(dialog, IDCANCEL));
        }}});
}

}  // namespace
}  // namespace zhk::snapshot
