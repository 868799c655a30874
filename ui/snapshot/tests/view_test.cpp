// The console in its views: the result pane's columns and cells, verbs and toolbar per selection,
// column widths, sorting, context help and the context menus, in the console host against the
// management object's double (and the menus' exact items over a recording callback).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/filetime.h"
#include "base/strings.h"
#include "console/host/console.h"
#include "sched/program_path.h"
#include "snapshot/error_dlg.h"
#include "snapshot/view/map_drive_dlg.h"
#include "snapshot/pages/pages.h"
#include "ui/sheets/prsht.h"
#include "ui/shell/shlobj.h"
#include "ui/controls/controls.h"
#include "shotsched/testing/shotsched_double.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/registration.h"
#include "snapshot/module/resources.h"
#include "snapshot/tests/console_fake.h"
#include "snapshot/tests/fixture.h"
#include "snapshot/view/component.h"
#include "ui/help/htmlhelp.h"
#include "ui/testing/context_help.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
#include "win32/registry.h"
// Qt's keywords last: the screenshots' images.
#include <QHeaderView>
#include <QImage>
#include <QTreeWidget>

namespace zhk::snapshot {
namespace {

using zhk::console::Console;
using zhk::ui::testing::ModalScript;
using Rows = std::vector<std::vector<std::u16string>>;

// The text of the root scope item when the snap-in serves this computer. Open selects it by
// default, and scope paths are built from it by appending "/" and the displayed child names, drive
// letter included, as in "/p1/v1 (E:)". The cluster tests pass their own root text instead.
constexpr const char16_t* kRoot = u"Vovadere Roruvez on Local Machine";

// The tree most tests start from. Lines with snap=0 are disks and the others are snapshots, tied
// to their disk by family: s1 and s2 share family 1 with v1, so they appear under it, while v2 has
// none. v1 and s2 carry a letter, v2 and s1 do not, which gives both variants of each kind. It
// ends in a newline, so tests can append further script lines directly.
constexpr const char* kTree =
    "pool ALPHA p1 cap=500 units=2 free=100 seg=2048 created=132000000000000000\n"
    "unit p1 u1 cap=1 units=3 type=1 number=2\n"
    "disk p1 v1 cap=200 units=2 del=7 drive=E: family=1 snap=0 number=5 created=132000000000000000\n"
    "disk p1 v2 cap=100 units=2 del=2 family=2 snap=0 number=7 created=132000000000000000\n"
    "disk p1 s1 cap=200 units=2 del=3 family=1 snap=1 number=6 created=132000000000000000\n"
    "disk p1 s2 cap=200 units=2 del=4 drive=Z: family=1 snap=2 number=8 created=132000000000000000\n";

// kTree without the line of the disk `name`: the tree after that disk was deleted elsewhere.
std::string TreeWithout(const std::string& name) {
  std::string tree = kTree;
  // The space after the name keeps a short name from matching the start of a longer one. The disk
  // must be in kTree: with no match, erase would throw for a position past the end.
  const std::size_t at = tree.find("disk p1 " + name + " ");
  // The count runs from the start of the line to its newline, plus one for the newline itself, so
  // no blank line stays in the script.
  tree.erase(at, tree.find('\n', at) + 1 - at);
  return tree;
}

// Builds the expected text of the Created cells from the same time value as the created= fields of
// kTree. It passes through the conversion to local time, so the expectation follows the time zone
// of the machine that runs the tests.
std::u16string Created() {
  SYSTEMTIME st{};
  TimeToLocalSystemTime(132000000000000000LL, &st);
  return CComponentData::FormatNodeTime(st, FALSE);
}

// Adds or removes the registry key by which the tests switch the scheduler's menu items on and
// off. The result of the deletion is not examined, so switching off when the key was never made is
// allowed. Code that has already cached the answer needs ResetProcessCachesForTests afterwards.
void SetScheduler(bool installed) {
  if (installed) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Quenlow\\Options", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t value[] = u"/opt/kvt";
    // sizeof counts bytes and includes the terminating zero, as a REG_SZ value needs: eight
    // characters plus the zero make 18 bytes.
    RegSetValueExW(key, u"KVTDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    RegCloseKey(key);
  } else {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Quenlow\\Options");
  }
}

// ---- the console host with the test build of the module ----

class ViewTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The variable is set before the caches are reset, so nothing remembered from an earlier test
    // can stand in for it. TearDown removes it again.
    setenv("ZHK_MODULE_DIR", ZHK_CLUSTER_MODULE_DIR, 1);
    ResetProcessCachesForTests();
    ASSERT_EQ(RegisterSnapin(ZHK_SNAPSHOT_TESTING_MODULE), S_OK);
    // RTLD_NOW resolves the module's symbols at load time, so an undefined one fails here with
    // dlerror's text and not in the middle of a test. The handle also gives access to the exported
    // test hooks, and it keeps the module loaded until TearDown closes it.
    module_ = dlopen(ZHK_SNAPSHOT_TESTING_MODULE, RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    maker_log_ = reinterpret_cast<const char* (*)()>(dlsym(module_, "SnapshotTestingMakerLog"));
    schedules_ = reinterpret_cast<zhk::shotsched::testing::ScheduleDouble* (*)()>(dlsym(module_, "SnapshotTestingSchedules"));
    reset_caches_ = reinterpret_cast<void (*)()>(dlsym(module_, "SnapshotTestingResetCaches"));
    // dlsym returns null for a name it does not find, so the three pointers are checked together
    // before the first of them is called.
    ASSERT_TRUE(maker_log_ && schedules_ && reset_caches_);
    // The call to ResetProcessCachesForTests above is the test program's own; this one goes
    // through the module's export. The schedule double is then set back to an empty state, so
    // schedules and log lines do not carry over from the previous test.
    reset_caches_();
    *schedules_() = {};
  }
  void TearDown() override {
    // The console goes before dlclose: it holds objects whose code lies in the module, and
    // releasing them after the module is unloaded would call into unmapped memory. host_ is null
    // when a test never opened a console or has already reset it.
    if (host_) host_->Close(false);
    host_.reset();
    if (module_ != nullptr) dlclose(module_);
    unsetenv("ZHK_MODULE_DIR");
    ConsoleFixture::TearDown();
  }

  // A console with the snap-in added for this computer (its Select Computer page finished), its root
  // selected and expanded.
  void Open(const std::string& script, const std::u16string& root = kRoot) {
    // The script must be in place before AddSnapin, because the snap-in connects to the management
    // object while it is being added.
    script_(script.c_str());
    host_ = std::make_unique<Console>();
    {
      // AddSnapin blocks inside a modal sheet, so the answer has to be queued before the call. The
      // inner scope ends this script before the test sets up its own.
      ModalScript modals;
      modals.Expect({std::nullopt, u"Add Snap-in", std::nullopt,
                     [](HWND sheet) { zhk::ui::testing::Click(GetDlgItem(sheet, ID_WIZFINISH)); }});
      ASSERT_EQ(host_->AddSnapin(CLSID_ComponentData), S_OK);
    }
    ASSERT_TRUE(host_->SelectScope(0, root));
    // Marks the end of the log so far. The calls made while connecting and expanding the root are
    // therefore left out of the first Calls.
    seen_ = std::string(log_()).size();
  }
  // Returns what was logged since the last read and moves the mark, so a second call in a row
  // returns an empty string. Tests use this by calling it once and dropping the result just before
  // the action they want to examine.
  std::string Calls() {
    std::string all = log_();
    std::string out = all.substr(seen_);
    seen_ = all.size();
    return out;
  }
  std::vector<std::u16string> ColumnTitles(int view = 0) {
    std::vector<std::u16string> out;
    for (const auto& c : host_->Columns(view)) out.push_back(c.title);
    return out;
  }
  std::vector<int> ColumnWidths(int view = 0) {
    std::vector<int> out;
    for (const auto& c : host_->Columns(view)) out.push_back(c.width);
    return out;
  }
  // The toolbar's enabled commands.
  std::vector<int> Enabled() {
    std::vector<int> out;
    for (const auto& b : host_->Toolbar(0)) {
      if (b.enabled && !b.separator) out.push_back(b.command);
    }
    return out;
  }
  // Asks for the verbs in a fixed order: refresh, properties, delete. Expected lists must follow
  // that order, since the vectors are compared element by element.
  std::vector<MMC_CONSOLE_VERB> Verbs() {
    std::vector<MMC_CONSOLE_VERB> out;
    for (MMC_CONSOLE_VERB v : {MMC_VERB_REFRESH, MMC_VERB_PROPERTIES, MMC_VERB_DELETE}) {
      if (host_->VerbEnabled(0, v)) out.push_back(v);
    }
    return out;
  }
  // The view's window as drawn, kept as a screenshot named after `name`: its list shows the console's
  // columns at their widths, each wide enough for its title, and one row inside the window for each
  // result row.
  void CheckResultPane(const std::string& name) {
    QWidget* window = host_->Window(0);
    window->show();
    // Lets the pending layout and paint events run; before that, section sizes and row rectangles
    // need not match what is drawn.
    zhk::ui::testing::Pump();
    const auto columns = host_->Columns(0);
    for (QTreeWidget* list : window->findChildren<QTreeWidget*>()) {
      // Finds the result list among the window's tree widgets by its visible header and its number
      // of columns.
      if (list->isHeaderHidden() || list->columnCount() != int(columns.size())) continue;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        // The title and the header section's margins on either side.
        const QString title = QString::fromStdU16String(columns[i].title);
        // The 12 pixels cover both margins together: a title 40 pixels wide needs a section of at
        // least 52.
        const int needed = list->header()->fontMetrics().horizontalAdvance(title) + 12;
        EXPECT_LE(needed, list->header()->sectionSize(int(i))) << name << " column " << i;
      }
    }
    const QImage shot = window->grab().toImage();
    shot.save(QString::fromStdString(zhk::ui::testing::OutputFolder() + "/snapshot_result_" + name + ".png"));
    const zhk::console::ViewGeometry g = host_->Geometry(0);
    EXPECT_EQ(g.column_widths, ColumnWidths()) << name;
    // The counts are compared first, because the loop below looks at the drawn rectangles alone
    // and would not notice a result row that has none.
    ASSERT_EQ(g.rows.size(), host_->ResultRows(0).size()) << name;
    for (const RECT& r : g.rows) {
      // The right and bottom of a RECT lie one past the last pixel, so they may equal the image's
      // width and height. The strict comparisons reject a row with no area.
      EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= shot.width() && r.bottom <= shot.height() &&
                  r.right > r.left && r.bottom > r.top)
          << name;
    }
  }
  // Looks a row up by its displayed name, letter included ("v1 (E:)", not "v1"), and returns the
  // first match or -1. The index holds for the current selection and sort order, so it is looked
  // up again after each change of scope.
  int RowOf(const std::u16string& name) {
    auto rows = host_->ResultRows(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i][0] == name) return int(i);
    }
    return -1;
  }

  // Null until Open or a test makes a console. A test that opens several closes the old one itself
  // before replacing it.
  std::unique_ptr<Console> host_;
  void* module_ = nullptr;
  const char* (*maker_log_)() = nullptr;
  zhk::shotsched::testing::ScheduleDouble* (*schedules_)() = nullptr;
  void (*reset_caches_)() = nullptr;
  // The length of the management log at the last read. It starts at zero, so a test that does not
  // use Open gets the connection's calls from its first Calls too.
  std::size_t seen_ = 0;
};

TEST_F(ViewTest, ResultPaneListsTheChildrenWithTheColumnsOfTheNodeType) {
  Open(kTree);
  const std::u16string created = Created();
  // The cases go down one level of the tree at a time. Sizes are the script's numbers with their
  // unit: cap=200 units=2 reads "200 MB" and del=7 reads "7 MB". The Family of a snapshot is that
  // of its disk, so s1 and s2 both show 1. A snapshot has no children, but its pane still has the
  // six columns.
  struct Case {
    std::u16string path;
    std::vector<std::u16string> columns;
    Rows rows;
  } cases[] = {
      {kRoot, {u"Name", u"Type", u"Capacity", u"Free", u"Created"}, {{u"p1", u"Pool", u"500 MB", u"100 MB", created}}},
      {std::u16string(kRoot) + u"/p1",
       {u"Name", u"Type", u"Capacity", u"Delspace", u"Created", u"Family"},
       {{u"v1 (E:)", u"Virtual Disk", u"200 MB", u"7 MB", created, u"1"},
        {u"v2", u"Virtual Disk", u"100 MB", u"2 MB", created, u"2"}}},
      {std::u16string(kRoot) + u"/p1/v1 (E:)",
       {u"Name", u"Type", u"Capacity", u"Delspace", u"Created", u"Family"},
       {{u"s1", u"Snapshot", u"200 MB", u"3 MB", created, u"1"},
        {u"s2 (Z:)", u"Snapshot", u"200 MB", u"4 MB", created, u"1"}}},
      {std::u16string(kRoot) + u"/p1/v1 (E:)/s1", {u"Name", u"Type", u"Capacity", u"Delspace", u"Created", u"Family"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    ASSERT_TRUE(host_->SelectScope(0, c.path));
    EXPECT_EQ(ColumnTitles(), c.columns);
    EXPECT_EQ(host_->ResultRows(0), c.rows);
    // Each column starts at a width of 70 outside a cluster, whichever node type is shown.
    EXPECT_EQ(ColumnWidths(), std::vector<int>(c.columns.size(), 70));
    if (c.path == kRoot) CheckResultPane("root");
    if (c.path == std::u16string(kRoot) + u"/p1") CheckResultPane("pool");
  }
  // The text after << is evaluated just when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(host_->Messages().empty()) << ToUtf8(host_->Messages().front());
}

TEST_F(ViewTest, AClusteredNodeShowsItsOwnerInTheLastColumn) {
  // The cluster line changes the root's text, so it is passed to Open in place of kRoot. The pool
  // line then names the owning node, NODE1, where kTree has the computer's name.
  Open("cluster CL NODE1,NODE2\n"
       "pool NODE1 p1 cap=5 units=2 free=1 seg=2048\n"
       "disk p1 v1 cap=5 units=2 family=1 snap=0\n",
       u"Vovadere Roruvez on Local Cluster");
  // In a cluster the root lists each pool's owner at index 5, the other nodes at index 6.
  EXPECT_EQ(ColumnTitles(), (std::vector<std::u16string>{u"Name", u"Type", u"Capacity", u"Free", u"Created", u"Owner"}));
  ASSERT_EQ(host_->ResultRows(0).size(), 1u);
  EXPECT_EQ(host_->ResultRows(0)[0][5], u"NODE1");
  CheckResultPane("cluster_root");
  ASSERT_TRUE(host_->SelectScope(0, u"Vovadere Roruvez on Local Cluster/p1"));
  EXPECT_EQ(ColumnTitles(),
            (std::vector<std::u16string>{u"Name", u"Type", u"Capacity", u"Delspace", u"Created", u"Family", u"Owner"}));
  // The Owner column is twice as wide as the other columns' starting width of 70.
  EXPECT_EQ(ColumnWidths().back(), 140);
  ASSERT_EQ(host_->ResultRows(0).size(), 1u);
  EXPECT_EQ(host_->ResultRows(0)[0][6], u"NODE1");
  CheckResultPane("cluster_pool");
}

TEST_F(ViewTest, VerbsAndToolbarFollowTheSelection) {
  Open(kTree);
  const std::u16string p1 = std::u16string(kRoot) + u"/p1";
  const auto R = MMC_VERB_REFRESH, P = MMC_VERB_PROPERTIES, D = MMC_VERB_DELETE;
  // The root offers refresh alone; pools, disks and snapshots add properties and delete. A row
  // takes over from its scope item: with the root as scope and p1 selected, the button is New
  // Virtual Disk and no longer New Pool. Format needs a disk with a letter, so v1 has it and v2
  // does not, and s2 goes without it although it has a letter.
  struct Case {
    std::u16string scope;
    std::u16string row;  // empty: the scope item itself
    std::vector<MMC_CONSOLE_VERB> verbs;
    std::vector<int> buttons;
  } cases[] = {
      {kRoot, u"", {R}, {kToolbarNewPool}},
      {kRoot, u"p1", {R, P, D}, {kToolbarNewVirtualDisk}},
      {p1, u"", {R, P, D}, {kToolbarNewVirtualDisk}},
      {p1, u"v1 (E:)", {R, P, D}, {kToolbarNewSnapshot, kToolbarFormat, kToolbarMapUnmap}},
      {p1, u"v2", {R, P, D}, {kToolbarNewSnapshot, kToolbarMapUnmap}},
      {p1 + u"/v2", u"", {R, P, D}, {kToolbarNewSnapshot, kToolbarMapUnmap}},
      {p1 + u"/v1 (E:)", u"s1", {R, P, D}, {kToolbarNewSnapshot, kToolbarMapUnmap}},
      {p1 + u"/v1 (E:)/s2 (Z:)", u"", {R, P, D}, {kToolbarNewSnapshot, kToolbarMapUnmap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.scope + u" " + c.row));
    ASSERT_TRUE(host_->SelectScope(0, c.scope));
    // The row is looked up after SelectScope, since the rows belong to the node that was just
    // selected.
    if (!c.row.empty()) {
      ASSERT_TRUE(host_->SelectResults(0, {RowOf(c.row)}));
    }
    EXPECT_EQ(Verbs(), c.verbs);
    EXPECT_EQ(Enabled(), c.buttons);
  }
  // The toolbar's six buttons, with their texts.
  std::vector<zhk::console::ToolbarButtonInfo> buttons = host_->Toolbar(0);
  // The size is asserted first, because the lines below index the buttons directly. Index 3 is the
  // separator, and the commands for formatting and mapping follow it at 4 and 5.
  ASSERT_EQ(buttons.size(), 6u);
  EXPECT_TRUE(buttons[3].separator);
  EXPECT_EQ(buttons[4].text, u"Format Virtual Disk");
  EXPECT_EQ(buttons[5].tooltip, u"Map/Unmap Drive Letter");
}

TEST_F(ViewTest, WidthsCarryAcrossNodesAndViewsButTheOwnersNever) {
  Open("cluster CL NODE1,NODE2\npool NODE1 p1 cap=5 units=2\npool NODE1 p2 cap=5 units=2\n", u"Vovadere Roruvez on Local Cluster");
  const std::u16string root = u"Vovadere Roruvez on Local Cluster";
  ASSERT_TRUE(host_->SelectScope(0, root + u"/p1"));
  // Gives the seven columns the widths 100 to 106. The last one is Owner, and its 106 must not be
  // carried over: the next pool shows 140 there.
  for (int column = 0; column < 7; ++column) ASSERT_TRUE(host_->ResizeColumn(0, column, 100 + column));
  // Leaving the pool keeps its widths; the Owner column's stays as it was.
  ASSERT_TRUE(host_->SelectScope(0, root + u"/p2"));
  EXPECT_EQ(ColumnWidths(), (std::vector<int>{100, 101, 102, 103, 104, 105, 140}));
  const int second = host_->NewView();
  ASSERT_TRUE(host_->SelectScope(second, root));
  // Widths are kept by position and not by title. Index 5 is Family in a pool but Owner in the
  // root, so the root in the second view takes the 105 that was set on the pool's Family column.
  EXPECT_EQ(ColumnWidths(second), (std::vector<int>{100, 101, 102, 103, 104, 105}));
  EXPECT_TRUE(host_->IsDirty()) << "the saved widths changed";
}

TEST_F(ViewTest, AColumnClickSortsThroughTheConsole) {
  // a0 comes last in the script and first by name, so the order before the click differs from both
  // sorted orders.
  Open(kTree + std::string("disk p1 a0 cap=9 units=2 del=1 family=3 snap=0\n"));
  ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1"));
  // Reads the rows afresh on each call, so it shows the order after the latest click.
  auto names = [&] {
    std::vector<std::u16string> out;
    for (const auto& row : host_->ResultRows(0)) out.push_back(row[0]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"v1 (E:)", u"v2", u"a0"}));
  // The first click on a column sorts it in ascending order.
  ASSERT_TRUE(host_->ColumnClick(0, 0));
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"a0", u"v1 (E:)", u"v2"}));
  // A second click on the same column turns the order round.
  ASSERT_TRUE(host_->ColumnClick(0, 0));
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"v2", u"v1 (E:)", u"a0"}));
}

TEST_F(ViewTest, WizardCommandsOpenTheNodesWizardSheet) {
  Open(kTree);
  const std::u16string p1 = std::u16string(kRoot) + u"/p1";
  // Menu and toolbar must lead to the same wizard for the same node, so both ways are tried. The
  // maker's log gives the kind of wizard and the node's plain name: "v1 (E:)" is logged as v1. The
  // root has no name to pass, which leaves the space before the newline.
  struct Case {
    std::u16string scope;
    std::u16string row;
    std::u16string menu;  // empty: the toolbar's button
    int button;
    std::string made;
  } cases[] = {
      {kRoot, u"", u"New/Pool", 0, "new pool wizard \n"},
      {kRoot, u"", u"", kToolbarNewPool, "new pool wizard \n"},
      {kRoot, u"p1", u"New/Virtual Disk", 0, "new virtual disk wizard p1\n"},
      {p1, u"", u"", kToolbarNewVirtualDisk, "new virtual disk wizard p1\n"},
      {p1, u"v2", u"New/Snapshot", 0, "new snapshot wizard v2\n"},
      {p1 + u"/v1 (E:)", u"s1", u"New/Snapshot", 0, "new snapshot wizard s1\n"},
      {p1 + u"/v1 (E:)", u"", u"", kToolbarNewSnapshot, "new snapshot wizard v1\n"},
  };
  // The maker's log grows over the life of the module, so the text before the first command is the
  // baseline.
  std::string made = maker_log_();
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.scope + u" " + c.row + u" " + c.menu));
    ASSERT_TRUE(host_->SelectScope(0, c.scope));
    if (!c.row.empty()) {
      ASSERT_TRUE(host_->SelectResults(0, {RowOf(c.row)}));
    }
    if (c.menu.empty()) {
      ASSERT_TRUE(host_->ToolbarClick(0, c.button));
    } else {
      ASSERT_TRUE(host_->MenuCommand(0, c.menu));
    }
    const std::string now = maker_log_();
    // The new part of the log must equal one line exactly, so a command that made two sheets or
    // none would fail.
    EXPECT_EQ(now.substr(made.size()), c.made);
    made = now;
  }
}

}  // namespace

// ---- the menus' items, exactly ----

namespace {

// Turns each menu item into one line of name, status text, command, insertion point and state,
// such as "Format|Format a virtual disk|3|TASK|gray". It lives on the test's stack: the reference
// counts are constant, and Release never deletes it.
class RecordingMenu final : public IContextMenuCallback {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT AddItem(CONTEXTMENUITEM* item) override {
    char line[512];
    // An insertion point that is neither NEW nor TASK is written as a number; items inside a
    // submenu carry the command of their popup there, such as 8. The temporary string from
    // to_string lives until the end of the full expression, so its pointer is valid throughout the
    // snprintf call.
    std::snprintf(line, sizeof line, "%s|%s|%ld|%s|%s\n", ToUtf8(item->strName).c_str(),
                  ToUtf8(item->strStatusBarText).c_str(), long(item->lCommandID),
                  item->lInsertionPointID == CCM_INSERTIONPOINTID_PRIMARY_NEW    ? "NEW"
                  : item->lInsertionPointID == CCM_INSERTIONPOINTID_PRIMARY_TASK ? "TASK"
                                                                                 : std::to_string(item->lInsertionPointID).c_str(),
                  item->fFlags == MF_GRAYED ? "gray" : item->fFlags == MF_POPUP ? "popup" : "");
    items += line;
    return S_OK;
  }
  std::string items;
};

// A saved console state naming `name` (empty: this computer).
IStream* StateStream(const std::u16string& name);

// Works on CComponentData directly, with a fake console and no host window. Nodes appear in its
// tree as their parents are expanded, so a test loads a saved state, expands from the root down,
// and then asks for menus or sends commands with data objects it releases itself.
class MenuTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    ResetProcessCachesForTests();
    data_ = new CComponentData;
    data_->Initialize(static_cast<IConsole*>(&console_));
  }
  void TearDown() override {
    // Destroy comes before the last Release, while the object is still alive to let go of the
    // console. The scheduler's key and the cached answer about it are cleared next, so the
    // following test starts without a scheduler.
    data_->Destroy();
    data_->Release();
    SetScheduler(false);
    ResetProcessCachesForTests();
    ConsoleFixture::TearDown();
  }
  // Collects the items offered for one scope item, with nullptr standing for the root, whose
  // cookie is 0. A node or object that cannot be had gives a short text in place of the items,
  // which then shows up in the failed comparison.
  std::string Menu(const char16_t* name, LONG allowed) {
    CQlNode* node = name != nullptr ? data_->FindNodeByName(name) : data_->FindNodeByCookie(0);
    if (node == nullptr) return "no node";
    IDataObject* object = nullptr;
    if (FAILED(data_->QueryDataObject(node->Cookie(), CCT_SCOPE, &object))) return "no object";
    RecordingMenu menu;
    // AddMenuItems takes the flags by pointer, so it gets a local copy.
    LONG flags = allowed;
    EXPECT_EQ(data_->AddMenuItems(object, &menu, &flags), S_OK);
    object->Release();
    return menu.items;
  }
  // The snap-in loaded for this computer over `tree`, then the root, p1 and (when asked) v1 expanded.
  void LoadAndExpand(const char* tree, bool disk) {
    script_(tree);
    IStream* stream = StateStream(u"");
    ASSERT_EQ(data_->Load(stream), S_OK);
    stream->Release();
    // The order matters: p1 is found by name after the root's expansion has added it, and v1 after
    // that of p1. The snapshots are in the tree just when v1 was expanded too.
    Expand(nullptr);
    Expand(u"p1");
    if (disk) Expand(u"v1");
  }
  // MMCN_EXPAND of the scope item of `name` (nullptr: the root).
  void Expand(const char16_t* name) {
    // A named node must already be in the tree, since its cookie and its item handle both come
    // from it. The root is addressed by cookie 0 and item 1.
    CQlNode* node = name != nullptr ? data_->FindNodeByName(name) : nullptr;
    IDataObject* object = nullptr;
    ASSERT_EQ(data_->QueryDataObject(node != nullptr ? node->Cookie() : 0, CCT_SCOPE, &object), S_OK);
    // The third argument is TRUE for expanding. Tests also send this for a node that is already
    // open, to make the snap-in read its children again.
    data_->Notify(object, MMCN_EXPAND, TRUE, node != nullptr ? console_.ItemOf(node->Cookie()) : 1);
    object->Release();
  }
  testing::FakeConsole console_;
  CComponentData* data_ = nullptr;
};

TEST_F(MenuTest, EveryNodeTypeWithAndWithoutALetterAndTheScheduler) {
  script_(kTree);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  // The same ten words that StateStream writes for an empty name: a name length of zero in the
  // third word, no characters, then 1 and six column widths of 70.
  const USHORT state[10] = {1, 0, 0, 1, 70, 70, 70, 70, 70, 70};
  ULONG written = 0;
  stream->Write(state, sizeof state, &written);
  LARGE_INTEGER zero{};
  // Writing leaves the position at the end, so it is moved back for Load to read from the first
  // word.
  stream->Seek(zero, 0, nullptr);
  ASSERT_EQ(data_->Load(stream), S_OK);
  stream->Release();
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // leave it undeduced. Parents come before children, as each expansion makes the nodes the next
  // one looks up.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"p1", u"v1"}) {
    IDataObject* object = nullptr;
    CQlNode* node = name != nullptr ? data_->FindNodeByName(name) : nullptr;
    ASSERT_EQ(data_->QueryDataObject(node != nullptr ? node->Cookie() : 0, CCT_SCOPE, &object), S_OK);
    data_->Notify(object, MMCN_EXPAND, TRUE, node != nullptr ? console_.ItemOf(node->Cookie()) : 1);
    object->Release();
  }
  // The expected lines, put together per case below. Map and unmap share one command, 4 for disks
  // and 6 for snapshots; the node's letter decides which of the two texts is shown.
  const std::string disk_new = "Snapshot|Take a new snapshot|2|NEW|\n";
  const std::string map = "Map Drive Letter|Bind a drive letter to a virtual disk|4|TASK|\n";
  const std::string unmap = "Unmap Drive Letter|Unmap a drive letter from a virtual disk|4|TASK|\n";
  const std::string snap_new = "Snapshot|Take a snapshot|5|NEW|\n";
  const std::string snap_map = "Map Drive Letter|Bind a drive letter to snapshot|6|TASK|\n";
  const std::string snap_unmap = "Unmap Drive Letter|Unmap a drive letter from a snapshot|6|TASK|\n";
  // The popup's own command, 8, is the insertion point of the job items that follow it. Those of a
  // disk have the odd commands 9, 11 and 13, those of a snapshot 10, 12 and 14.
  const std::string popup = "Korvane Ostrelle|Use Korvane Quenlow to schedule jobs for this virtual disk|8|TASK|popup\n";
  const std::string disk_jobs = "Create Snapshot|Schedule periodic snapshots of this virtual disk|9|8|\n"
                                "Workday Snapshot||11|8|\nSnapshot for Backup||13|8|\n";
  const std::string snap_jobs = "Delete Snapshot|Schedule the periodic deletion of snapshots|10|8|\n"
                                "Snapshot Watchdog||12|8|\nOnline Restore from a Snapshot||14|8|\n";
  const LONG all = CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_TOP;
  // Without a letter a disk offers to map one and shows Format grayed; with a letter it offers to
  // unmap it and Format is active. The scheduler adds its popup after these items for disks and
  // snapshots, and leaves the root's menu as it was.
  struct Case {
    const char16_t* name;
    bool scheduler;
    std::string items;
  } cases[] = {
      {nullptr, false, "Pool|Create new pool|0|NEW|\n"},
      {u"p1", false, "Virtual Disk|Create new virtual disk|1|NEW|\n"},
      {u"v2", false, disk_new + map + "Format|Format a virtual disk|3|TASK|gray\n"},
      {u"v1", false, disk_new + unmap + "Format|Format a virtual disk|3|TASK|\n"},
      {u"s1", false, snap_new + snap_map},
      {u"s2", false, snap_new + snap_unmap},
      {u"v2", true, disk_new + map + "Format|Format a virtual disk|3|TASK|gray\n" + popup + disk_jobs},
      {u"v1", true, disk_new + unmap + "Format|Format a virtual disk|3|TASK|\n" + popup + disk_jobs},
      {u"s1", true, snap_new + snap_map + popup + snap_jobs},
      {u"s2", true, snap_new + snap_unmap + popup + snap_jobs},
      {nullptr, true, "Pool|Create new pool|0|NEW|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? ToUtf8(c.name) : "root");
    SetScheduler(c.scheduler);
    // The caches are reset after each change of the registry, or the answer found for an earlier
    // case could be used again.
    ResetProcessCachesForTests();
    EXPECT_EQ(Menu(c.name, all), c.items);
    // Without the NEW point nothing at all, task items included.
    EXPECT_EQ(Menu(c.name, CCM_INSERTIONALLOWED_TASK), "");
  }
  // A storage unit has no items of its own.
  CComponent* view = nullptr;
  IComponent* component = nullptr;
  ASSERT_EQ(data_->CreateComponent(&component), S_OK);
  view = static_cast<CComponent*>(component);
  IDataObject* unit = nullptr;
  // A storage unit is a result item and not a scope item, so its object comes from the view, with
  // CCT_RESULT.
  ASSERT_EQ(view->QueryDataObject(data_->List(CComponentData::kStorageUnits)[0]->Cookie(), CCT_RESULT, &unit), S_OK);
  RecordingMenu menu;
  LONG flags = all;
  EXPECT_EQ(data_->AddMenuItems(unit, &menu, &flags), S_OK);
  EXPECT_EQ(menu.items, "");
  // The view accepts a storage unit for property pages, while the scope side answers S_FALSE.
  EXPECT_EQ(view->QueryPagesFor(unit), S_OK);
  EXPECT_EQ(data_->QueryPagesFor(unit), S_FALSE);
  unit->Release();
  component->Destroy(0);
  component->Release();
}

}  // namespace
}  // namespace zhk::snapshot

// ---- commands ----

namespace zhk::snapshot {
namespace {

using zhk::ui::testing::Text;

// The calls that change something or ask for letters, without their results.
std::string Writes(const std::string& log) {
  static const char* const kKept[] = {"MQlFormatPrimaryDisk", "MQlMapDriveLetter", "MQlUnmapDriveLetter",
                                      "MQlDeleteDisk",        "MQlDeletePool",     "MVyrGetAvailableDrives",
                                      "MQlAddStorageUnits",   "MQlGetAvailableStorageUnits", "MQlGetPoolStats"};
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    for (const char* kept : kKept) {
      // The dot before and the space after make this a match of the whole method name, not of a
      // part of a longer one.
      if (line.find(std::string(".") + kept + " ") != std::string::npos) {
        // Keeps the text between the first dot and the last " @", which is where the target node
        // and the result begin.
        out += line.substr(line.find('.') + 1, line.rfind(" @") - line.find('.') - 1) + "\n";
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

// One modal a command shows: a dialog by template (checked, then ended by `press`) or a message box.
struct Modal {
  int dialog = 0;
  std::u16string caption, text;
  int press = IDOK;
  std::function<void(HWND)> check = nullptr;
};

Modal Box(std::u16string caption, std::u16string text, int press) { return Modal{0, caption, text, press}; }
Modal ErrorDialog(std::u16string message) {
  // The message is captured by value, because the check runs later, when the dialog is open and
  // this function has long returned.
  return Modal{int(IDD_ERROR_DIALOG), u"", u"", IDOK,
               [message](HWND dialog) { EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), message); }};
}
// Expects the map dialog to list exactly these letters, in this order. It reads them back from the
// combo box one at a time.
Modal MapDialog(std::vector<std::u16string> entries, int press = IDOK) {
  return Modal{int(IDD_MAP_DRIVE), u"", u"", press, [entries](HWND dialog) {
                 HWND list = GetDlgItem(dialog, IDC_DRIVE_LIST);
                 std::vector<std::u16string> shown;
                 const int count = int(SendMessageW(list, CB_GETCOUNT, 0, 0));
                 for (int i = 0; i < count; ++i) {
                   WCHAR text[16] = {};
                   SendMessageW(list, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
                   shown.push_back(text);
                 }
                 EXPECT_EQ(shown, entries);
                 // The highest free letter is selected.
                 const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
                 // An empty list has no selection and gives CB_ERR. Otherwise it is the last
                 // entry: with D:, E: and Z: listed, index 2.
                 EXPECT_EQ(selected, entries.empty() ? LRESULT(CB_ERR) : LRESULT(entries.size() - 1));
               }};
}

void Expect(ModalScript& script, const std::vector<Modal>& modals) {
  for (const Modal& m : modals) {
    if (m.dialog != 0) {
      // The lambda holds its own copy of the entry, since the dialog opens after this loop has
      // ended. The check comes before the press, which closes the dialog.
      script.ExpectDialog(m.dialog, [m](HWND dialog) {
        if (m.check) m.check(dialog);
        ModalScript::Press(m.press)(dialog);
      });
    } else {
      script.ExpectMessageBox(m.caption, m.text, m.press);
    }
  }
}

TEST_F(ViewTest, CommandsMakeTheseCallsShowTheseModalsAndLeaveThisTree) {
  const std::u16string root = kRoot, p1 = root + u"/p1";
  const std::u16string format_question = LoadConsoleString(IDS_FORMAT_QUESTION);
  const std::u16string delete_question = LoadConsoleString(IDS_DELETE_QUESTION);
  const std::u16string disk_warning = LoadConsoleString(IDS_DELETE_DISK_WARNING);
  // The text for the status that most of the failing cases inject. Message boxes show it directly,
  // while the error dialogs are recognised by a message of their own.
  const std::u16string error_text = StatusText(0x20000001).GetString();
  const std::u16string schedules_left = LoadConsoleString(IDS_SCHEDULES_NOT_REMOVED);
  // Deleting a lettered disk makes these two calls in this order. If the deletion fails, a third
  // call maps E: back. If unmapping answers 0x20000011, the deletion still goes ahead and no
  // letter is put back; with 0x20000001 the command stops before the deletion.
  const std::string unmap = "MQlUnmapDriveLetter p1 E: v1 0\n", remove = "MQlDeleteDisk p1 v1\n";
  struct Case {
    const char* what;
    std::string script;           // added to kTree
    std::u16string scope, row;    // where the user stands
    std::u16string action;        // a menu path, "delete" or "toolbar N"
    std::vector<Modal> modals;
    std::string writes;
    // These are the displayed names, so they show the letter as well. When the letter cannot be
    // put back after a failed deletion, the disk stays in the list as plain "v1".
    std::vector<std::u16string> p1_children;  // the pool's items afterwards
    // The error the schedule double returns when it is asked for a disk's schedules; 0 means it
    // succeeds.
    ULONG fail_enum = 0;
    // The expected log of the schedule double. For v1 it is asked with 0 and then with 2, the
    // number of schedules prepared below, and both are then deleted. v2 has none, so one question
    // is enough. If reading fails, the disk is gone by then and the user is told that its
    // schedules remain.
    std::string schedule_calls;
  };
  const std::vector<std::u16string> both = {u"v1 (E:)", u"v2"};
  // The drives mask has bit 0 for A, so 0x02000018 sets bits 3, 4 and 25: D, E and Z. The value 1
  // frees A alone, which the dialog does not offer, and its list stays empty. With Z preselected,
  // OK maps Z: to v2. A failed query shows its error first and then the dialog with an empty list.
  const std::vector<Case> cases = {
      {"format", "", p1, u"v1 (E:)", u"All Tasks/Format",
       {Box(u"Format Virtual Disk", format_question, IDOK), Box(u"Format Virtual Disk", u"Format Complete", IDOK)},
       "MQlFormatPrimaryDisk p1 v1 (null) 0\n", both},
      {"format from the toolbar, cancelled", "", p1 + u"/v1 (E:)", u"", u"toolbar 4",
       {Box(u"Format Virtual Disk", format_question, IDCANCEL)}, "", both},
      {"format fails", "fail MQlFormatPrimaryDisk 0x20000001\n", p1, u"v1 (E:)", u"All Tasks/Format",
       {Box(u"Format Virtual Disk", format_question, IDOK), ErrorDialog(u"Unable to format virtual disk.")},
       "MQlFormatPrimaryDisk p1 v1 (null) 0\n", both},
      {"map with D, E and Z free", "drives 0x02000018\n", p1, u"v2", u"All Tasks/Map Drive Letter",
       {MapDialog({u"D:", u"E:", u"Z:"})}, "MVyrGetAvailableDrives ALPHA 0\nMQlMapDriveLetter p1 Z: v2 0\n", both},
      {"map with only A free", "drives 1\n", p1, u"v2", u"All Tasks/Map Drive Letter", {MapDialog({})},
       "MVyrGetAvailableDrives ALPHA 0\n", both},
      {"map cancelled", "drives 0x10\n", p1 + u"/v2", u"", u"toolbar 5", {MapDialog({u"E:"}, IDCANCEL)},
       "MVyrGetAvailableDrives ALPHA 0\n", both},
      {"the letters cannot be listed", "fail MVyrGetAvailableDrives 0x20000001\n", p1, u"v2",
       u"All Tasks/Map Drive Letter",
       {ErrorDialog(u"Unable to find out which drive letters are available."), MapDialog({}, IDCANCEL)},
       "MVyrGetAvailableDrives ALPHA 0\n", both},
      {"unmap, yes", "", p1, u"v1 (E:)", u"All Tasks/Unmap Drive Letter",
       {Box(u"Confirmation", u"Do you really wish to unmap drive letter E: from disk 'v1'?", IDYES)}, unmap, both},
      {"unmap, no", "", p1, u"v1 (E:)", u"All Tasks/Unmap Drive Letter",
       {Box(u"Confirmation", u"Do you really wish to unmap drive letter E: from disk 'v1'?", IDNO)}, "", both},
      {"unmap fails", "fail MQlUnmapDriveLetter 0x20000001\n", p1 + u"/v1 (E:)", u"", u"toolbar 5",
       {Box(u"Confirmation", u"Do you really wish to unmap drive letter E: from disk 'v1'?", IDYES),
        Box(u"Error", error_text, IDOK)},
       unmap, both},
      {"delete a lettered disk, cancelled", "", p1, u"v1 (E:)", u"delete", {Box(u"Warning", disk_warning, IDCANCEL)},
       "", both},
      {"delete a lettered disk", "", p1, u"v1 (E:)", u"delete", {Box(u"Warning", disk_warning, IDOK)}, unmap + remove,
       {u"v2"}, 0,
       "ShotScheduleEnum ALPHA v1 0 = 0\nShotScheduleEnum ALPHA v1 2 = 0\nShotScheduleDel ALPHA v1 g1 = 0\n"
       "ShotScheduleDel ALPHA v1 g2 = 0\n"},
      {"its schedules cannot be read", "", p1, u"v1 (E:)", u"delete",
       {Box(u"Warning", disk_warning, IDOK), Box(u"Delete object", schedules_left, IDOK)}, unmap + remove, {u"v2"}, 5,
       "ShotScheduleEnum ALPHA v1 0 = 5\n"},
      {"the deletion fails: the letter goes back", "fail MQlDeleteDisk 0x20000001\n", p1, u"v1 (E:)", u"delete",
       {Box(u"Warning", disk_warning, IDOK), ErrorDialog(u"Unable to delete virtual disk or snapshot.")},
       unmap + remove + "MQlMapDriveLetter p1 E: v1 0\n", both},
      {"the letter cannot go back either", "fail MQlDeleteDisk 0x20000001\nfail MQlMapDriveLetter 0x20000001\n", p1,
       u"v1 (E:)", u"delete",
       {Box(u"Warning", disk_warning, IDOK), ErrorDialog(u"Unable to delete virtual disk or snapshot."),
        Box(u"Error", error_text, IDOK)},
       unmap + remove + "MQlMapDriveLetter p1 E: v1 0\n", {u"v1", u"v2"}},
      {"the letter was already gone", "fail MQlUnmapDriveLetter 0x20000011\nfail MQlDeleteDisk 0x20000001\n", p1,
       u"v1 (E:)", u"delete",
       {Box(u"Warning", disk_warning, IDOK), ErrorDialog(u"Unable to delete virtual disk or snapshot.")},
       unmap + remove, both},
      {"the unmap step fails", "fail MQlUnmapDriveLetter 0x20000001\n", p1, u"v1 (E:)", u"delete",
       {Box(u"Warning", disk_warning, IDOK), ErrorDialog(u"Unable to unmap drive letter.")}, unmap, both},
      {"delete an unlettered disk asks first", "", p1, u"v2", u"delete", {Box(u"Delete object", delete_question, IDOK)},
       "MQlDeleteDisk p1 v2\n", {u"v1 (E:)"}, 0, "ShotScheduleEnum ALPHA v2 0 = 0\n"},
      {"delete a pool", "", root, u"p1", u"delete", {Box(u"Delete object", delete_question, IDOK)},
       "MQlDeletePool p1 1\n", {}},
      {"a pool that cannot be deleted", "fail MQlDeletePool 0x20000001\n", p1, u"", u"delete",
       {Box(u"Delete object", delete_question, IDOK), ErrorDialog(u"Unable to delete pool.")}, "MQlDeletePool p1 1\n",
       both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a console of its own, as the previous one may have deleted the disk or the
    // pool.
    if (host_) host_->Close(false);
    Open(kTree + c.script);
    *schedules_() = {};
    // Prepares two schedules for v1 after Open, so that they and the cleared log belong to this
    // case alone. The identifiers made from 1 and 2 appear in the log as g1 and g2.
    for (int i = 0; i < 2; ++i) {
      zhk::shotsched::testing::ScheduleDouble::Schedule s{u"ALPHA", u"v1", JOBINFO{}};
      s.job.guid = zhk::shotsched::testing::TestGuid(ULONG(i + 1));
      s.job.keep = 3;
      schedules_()->schedules.push_back(s);
    }
    schedules_()->fail_enum = c.fail_enum;
    ASSERT_TRUE(host_->SelectScope(0, c.scope));
    if (!c.row.empty()) {
      // Stops the case with a clear failure when the row is not there, before -1 could be passed
      // on as an index.
      ASSERT_GE(RowOf(c.row), 0);
      ASSERT_TRUE(host_->SelectResults(0, {RowOf(c.row)}));
    }
    // Drops the calls made while selecting, so the comparison below sees those of the command
    // alone.
    Calls();
    {
      // The command does not return until its modals are closed, so their answers must be queued
      // before it starts.
      ModalScript script;
      Expect(script, c.modals);
      if (c.action == u"delete") {
        ASSERT_TRUE(host_->PressDelete(0));
      } else if (c.action.starts_with(u"toolbar ")) {
        // The last character is the button's command, which limits this form to one digit:
        // "toolbar 4" gives 4.
        ASSERT_TRUE(host_->ToolbarClick(0, c.action.back() - u'0'));
      } else {
        ASSERT_TRUE(host_->MenuCommand(0, c.action));
      }
    }
    EXPECT_EQ(Writes(Calls()), c.writes);
    EXPECT_EQ(host_->ScopeChildren(p1), c.p1_children);
    // An empty list fits the deleted pool and would also fit a pool without disks. The root's
    // children tell the two apart: the pool itself must be gone.
    if (c.p1_children.empty()) {
      EXPECT_TRUE(host_->ScopeChildren(root).empty());
    }
    std::string schedule_calls;
    for (const auto& line : schedules_()->log) schedule_calls += line + "\n";
    EXPECT_EQ(schedule_calls, c.schedule_calls);
    EXPECT_TRUE(host_->Messages().empty()) << ToUtf8(host_->Messages().front());
  }
}

TEST_F(ViewTest, InAClusterTheOwnerIsAskedForTheFreeLetters) {
  // The failure is limited to the cluster name CL, so the same query to NODE1 succeeds. 0x80 is
  // bit 7, which is H.
  Open("cluster CL NODE1,NODE2\n"
       "pool NODE1 p1 cap=5 units=2\n"
       "disk p1 v1 cap=5 units=2 family=1 snap=0\n"
       "drives 0x80\n"
       "fail MVyrGetAvailableDrives 0x21000031 CL\n",
       u"Vovadere Roruvez on Local Cluster");
  ASSERT_TRUE(host_->SelectScope(0, u"Vovadere Roruvez on Local Cluster/p1/v1"));
  Calls();
  {
    ModalScript script;
    Expect(script, {MapDialog({u"H:"}, IDCANCEL)});
    ASSERT_TRUE(host_->MenuCommand(0, u"All Tasks/Map Drive Letter"));
  }
  // The cluster is asked first, with 0 as the last argument, and after its failure the pool's
  // owner, with 1.
  EXPECT_EQ(Writes(Calls()), "MVyrGetAvailableDrives CL 0\nMVyrGetAvailableDrives NODE1 1\n");
}

TEST_F(ViewTest, BatchWizardCommandsStartTheWizardProgram) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto out = dir_ / "runs";
  std::filesystem::create_directories(out);
  {
    // Each run writes its arguments to a file named after its keyword, whole, by renaming.
    std::ofstream script(bin / "zhkwiz");
    // The temporary file lies in the same folder as the final one, so mv is a plain rename. The
    // wait further down polls for the final name and therefore finds the complete text.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << "/.$1\nmv " << out.string() << "/.$1 "
           << out.string() << "/$1\n";
  }
  // The file needs its execute bit, since it is started as a program.
  std::filesystem::permissions(bin / "zhkwiz", std::filesystem::perms::owner_all);
  ASSERT_EQ(zhk::sched::SetNodeProgramPath(store_.get(), {bin.string()}), ERROR_SUCCESS);
  // The key is written before the console opens, after SetUp has cleared the caches, so the
  // scheduler's items are in the menus from the first look.
  SetScheduler(true);
  Open(kTree);
  const std::u16string p1 = std::u16string(kRoot) + u"/p1", v1 = p1 + u"/v1 (E:)";
  const std::u16string jobs = u"All Tasks/Korvane Ostrelle/";
  // Three items for disks and three for snapshots. A disk is selected under its pool and a
  // snapshot under its disk, since the submenu depends on what the selected row is.
  struct Case {
    std::u16string scope, row, item;
  } cases[] = {{p1, u"v1 (E:)", u"Create Snapshot"},   {v1, u"s1", u"Delete Snapshot"},
               {p1, u"v2", u"Workday Snapshot"},       {v1, u"s2 (Z:)", u"Snapshot Watchdog"},
               {p1, u"v1 (E:)", u"Snapshot for Backup"}, {v1, u"s1", u"Online Restore from a Snapshot"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(host_->SelectScope(0, c.scope));
    ASSERT_TRUE(host_->SelectResults(0, {RowOf(c.row)}));
    ASSERT_TRUE(host_->MenuCommand(0, jobs + c.item)) << ToUtf8(c.item);
  }
  // The first argument is the keyword, which also names the file; the computer and the plain disk
  // name follow, one per line. "s2 (Z:)" is passed on as s2.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"CreateSnapshot", "ALPHA\nv1\n"},   {"DeleteSnapshot", "ALPHA\ns1\n"},    {"WorkdaySnapshot", "ALPHA\nv2\n"},
      {"SnapshotWatchdog", "ALPHA\ns2\n"}, {"SnapshotForBackup", "ALPHA\nv1\n"}, {"RestoreFromSnapshot", "ALPHA\ns1\n"}};
  for (const auto& [keyword, rest] : expected) {
    // The program runs as a separate process, so its file may appear some time after MenuCommand
    // has returned. Waiting with the message pump running keeps the console alive meanwhile.
    ASSERT_TRUE(zhk::ui::testing::PumpUntil([&] { return std::filesystem::exists(out / keyword); })) << keyword;
    std::ifstream in(out / keyword);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), keyword + "\n" + rest);
  }
  // The teardown of this fixture does not remove the scheduler's key, unlike that of MenuTest.
  SetScheduler(false);
}

}  // namespace
}  // namespace zhk::snapshot

namespace zhk::snapshot {
namespace {

// Writes 16-bit words: two fixed ones, the name's length with its terminating zero, the name, then
// 1 and six widths of 70. "NODEB" has length 6 and gives 3 + 6 + 7 = 16 words; an empty name has
// length 0, no zero and 10 words. The stream is rewound, and the caller releases it.
IStream* StateStream(const std::u16string& name) {
  std::vector<USHORT> words = {1, 0, USHORT(name.empty() ? 0 : name.size() + 1)};
  words.insert(words.end(), name.begin(), name.end());
  if (!name.empty()) words.push_back(0);
  for (USHORT w : {1, 70, 70, 70, 70, 70, 70}) words.push_back(w);
  IStream* stream = nullptr;
  CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  ULONG written = 0;
  // Write counts in bytes, and a USHORT has two.
  stream->Write(words.data(), ULONG(words.size() * 2), &written);
  LARGE_INTEGER zero{};
  stream->Seek(zero, 0, nullptr);
  return stream;
}

TEST_F(MenuTest, ACommandOnAnUnconnectedConsoleConnectsFirst) {
  script_("fail MVyrConnect 0x21000031\n");
  auto failed_connect = [](HWND dialog) {
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to connect to node NODEB");
    EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), u"21000031");
    EndDialog(dialog, IDOK);
  };
  IStream* stream = StateStream(u"NODEB");
  {
    ModalScript modals;
    modals.ExpectDialog(IDD_ERROR_DIALOG, failed_connect);
    // Load reports the failed connection both ways, in the dialog and as its result, yet keeps the
    // name it read: the command below tries NODEB again.
    EXPECT_EQ(data_->Load(stream), E_UNEXPECTED);
  }
  stream->Release();
  ASSERT_FALSE(data_->IsConnected());
  IDataObject* root = nullptr;
  // The root's object can be had without a connection, which is what lets a command on it start
  // one.
  ASSERT_EQ(data_->QueryDataObject(0, CCT_SCOPE, &root), S_OK);
  {
    ModalScript modals;
    modals.ExpectDialog(IDD_ERROR_DIALOG, failed_connect);
    // The command makes a fresh attempt to connect, so the same dialog comes a second time and the
    // command ends there.
    EXPECT_EQ(data_->Command(kCommandNewPool, root), E_UNEXPECTED);
  }
  // Now the node answers: the command connects and goes on.
  script_("");
  std::string before = log_();
  EXPECT_EQ(data_->Command(7, root), S_OK);
  EXPECT_TRUE(data_->IsConnected());
  // Searches the new part of the log for the successful connection instead of comparing it whole,
  // because the calls that load the tree may follow it.
  EXPECT_NE(std::string(log_()).substr(before.size()).find("IDurivivozu.MVyrConnect NODEB @NODEB = 0x00000000"),
            std::string::npos);
  root->Release();
}

TEST_F(MenuTest, ANodeThatWentIsReportedNeverTouched) {
  // A fatal assertion inside a helper ends just the helper. The wrapper makes it end the test as
  // well, before nodes that were not loaded are used.
  ASSERT_NO_FATAL_FAILURE(LoadAndExpand(kTree, true));
  IDataObject* s1 = nullptr;
  ASSERT_EQ(data_->QueryDataObject(data_->FindNodeByName(u"s1")->Cookie(), CCT_SCOPE, &s1), S_OK);
  // The cookie is taken while the node exists; afterwards it is the way to show that the node is
  // gone. The data object s1 outlives its node, which is the situation under test.
  const MMC_COOKIE gone = GetInternalDataObject(s1)->Cookie();
  // Another view's refresh finds the snapshot deleted elsewhere.
  script_(TreeWithout("s1").c_str());
  Expand(u"v1");
  ASSERT_EQ(data_->FindNodeByCookie(gone), nullptr);
  IComponent* component = nullptr;
  ASSERT_EQ(data_->CreateComponent(&component), S_OK);
  auto* view = static_cast<CComponent*>(component);
  const std::u16string gone_text = StatusText(0x20000003).GetString();
  std::string before = log_();
  {
    ModalScript modals;
    // One message for each of the five calls below. They go through the scope side, the toolbar, a
    // refresh and a deletion by cookie, and each returns S_OK although nothing was done.
    for (int i = 0; i < 5; ++i) modals.ExpectMessageBox(u"Error", gone_text, IDOK);
    EXPECT_EQ(data_->Command(kCommandMapSnapshot, s1), S_OK);
    EXPECT_EQ(data_->Command(kCommandNewSnapshotOfSnapshot, s1), S_OK);
    EXPECT_EQ(view->OnToolbarButton(s1, kToolbarMapUnmap), S_OK);
    EXPECT_EQ(view->Notify(s1, MMCN_REFRESH, 0, 0), S_OK);
    EXPECT_EQ(data_->DeleteStorageObject(gone), S_OK);
  }
  EXPECT_EQ(std::string(log_()).substr(before.size()), "") << "no call names the snapshot that went";
  s1->Release();
  component->Destroy(0);
  component->Release();
}

// A refresh of a disk deleted from the shell says so once, in words, takes its item away and succeeds.
TEST_F(MenuTest, ARefreshOfADiskDeletedElsewhereSaysSoAndSucceeds) {
  ASSERT_NO_FATAL_FAILURE(LoadAndExpand(kTree, true));
  IDataObject* v2 = nullptr;
  // v2's object is made while its node is in the tree, and the script then loses the disk. The
  // refresh below is therefore the first to learn of the deletion.
  ASSERT_EQ(data_->QueryDataObject(data_->FindNodeByName(u"v2")->Cookie(), CCT_SCOPE, &v2), S_OK);
  const MMC_COOKIE gone = GetInternalDataObject(v2)->Cookie();
  script_(TreeWithout("v2").c_str());
  IComponent* component = nullptr;
  ASSERT_EQ(data_->CreateComponent(&component), S_OK);
  {
    ModalScript modals;
    modals.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to get information about the selected object.");
      EndDialog(dialog, IDOK);
    });
    EXPECT_EQ(component->Notify(v2, MMCN_REFRESH, 0, 0), S_OK);
  }
  EXPECT_EQ(data_->FindNodeByCookie(gone), nullptr);
  // The refresh takes away the item of the deleted disk and leaves its neighbour.
  EXPECT_NE(data_->FindNodeByName(u"v1"), nullptr);
  v2->Release();
  component->Destroy(0);
  component->Release();
}

// Objects deleted elsewhere and made again under their names are other objects: the view's commands on
// the items it still shows read them again, say they went, and neither delete, format nor map the new
// ones; once a refresh shows the new objects, the commands act on them.
TEST_F(MenuTest, ANameMadeAgainElsewhereIsAnotherObjectUntilARefreshShowsIt) {
  ASSERT_NO_FATAL_FAILURE(LoadAndExpand(kTree, false));
  // p1 (its identifier's time), v1 (lettered) and v2 deleted elsewhere and made again, as a later pool and disks.
  std::string tree = kTree;
  // Finds each object's own line and then the first creation time after it. Old and new number
  // both have 18 digits, so the replacement leaves the rest of the script where it was. The
  // snapshots keep their old time.
  for (const char* line : {"pool ALPHA p1", "disk p1 v1", "disk p1 v2"}) {
    const std::size_t at = tree.find("132000000000000000", tree.find(line));
    tree.replace(at, 18, "132000000000000777");
  }
  script_(tree.c_str());
  // Hands the caller a reference to release. The node is looked up by name on each use, in the
  // tree as the view still shows it.
  auto object_of = [&](const char16_t* name) {
    IDataObject* object = nullptr;
    EXPECT_EQ(data_->QueryDataObject(data_->FindNodeByName(name)->Cookie(), CCT_SCOPE, &object), S_OK);
    return object;
  };
  const std::u16string gone_text = StatusText(0x20000003).GetString();
  const std::string before = log_();
  {
    ModalScript modals;
    // The first three are for Format, Map and the deletion of v2. Deleting v1 asks its warning
    // first, as it has a letter, and then says that the disk went. p1 and the last command on v1
    // account for the remaining two of the second group.
    for (int i = 0; i < 3; ++i) modals.ExpectMessageBox(u"Error", gone_text, IDOK);
    modals.ExpectMessageBox(u"Warning", LoadConsoleString(IDS_DELETE_DISK_WARNING), IDOK);
    for (int i = 0; i < 3; ++i) modals.ExpectMessageBox(u"Error", gone_text, IDOK);
    for (const LONG command : {kCommandFormat, kCommandMapDisk}) {
      IDataObject* v2 = object_of(u"v2");
      EXPECT_EQ(data_->Command(command, v2), S_OK);
      v2->Release();
    }
    for (const char16_t* name : {u"v2", u"v1", u"p1"}) {
      EXPECT_EQ(data_->DeleteStorageObject(data_->FindNodeByName(name)->Cookie()), S_OK);
    }
    IDataObject* v1 = object_of(u"v1");
    EXPECT_EQ(data_->Command(kCommandMapDisk, v1), S_OK) << "an unmap";
    v1->Release();
  }
  const std::string calls = std::string(log_()).substr(before.size());
  // The names are matched as parts of the text, so "MQlDelete" covers the deletion of a disk and
  // of a pool.
  for (const char* call : {"MQlDelete", "MQlFormat", "MQlMapDriveLetter", "MQlUnmapDriveLetter"}) {
    EXPECT_EQ(calls.find(call), std::string::npos) << calls;
  }
  Expand(u"p1");
  {
    // Nothing is queued here: the node now stands for the new object, so its deletion must show no
    // message.
    ModalScript modals;
    EXPECT_EQ(data_->DeleteStorageObject(data_->FindNodeByName(u"v2")->Cookie()), S_OK);
  }
  EXPECT_NE(std::string(log_()).find("MQlDeleteDisk p1 v2"), std::string::npos) << "shown by the refresh";
  EXPECT_EQ(data_->FindNodeByName(u"v2"), nullptr);
}

}  // namespace
}  // namespace zhk::snapshot

// ---- property pages ----

namespace zhk::snapshot {
namespace {

std::u16string Field(HWND page, int id) { return Text(GetDlgItem(page, id)); }

// A property sheet creates a page when it is first shown, so the page is selected before its
// window is asked for. It stays the current page afterwards, which matters to callers that go on
// using the sheet.
HWND PageAt(HWND sheet, int index) {
  PropSheet_SetCurSel(sheet, nullptr, index);
  return PropSheet_GetCurrentPageHwnd(sheet);
}

TEST_F(ViewTest, APoolsPropertiesAreGeneralStorageUnitsAndStatistics) {
  Open(kTree + std::string("stats p1 1 2 3 4 5 6 7\n"));
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"p1")}));
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for p1", std::nullopt, [](HWND sheet) {
                     HWND general = PageAt(sheet, 0);
                     EXPECT_EQ(Field(general, 296), u"p1");
                     EXPECT_EQ(Field(general, 298), u"Pool");
                     EXPECT_EQ(Field(general, 300), u"500 MB");
                     EXPECT_EQ(Field(general, 310), u"100 MB");
                     // The script's seg=2048 is displayed as 1024 KB.
                     EXPECT_EQ(Field(general, 305), u"1024 KB");
                     EXPECT_FALSE(IsWindowVisible(GetDlgItem(general, IDC_CLUSTER_GROUP)));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
                     HWND units = PageAt(sheet, 1);
                     HWND list = GetDlgItem(units, IDC_UNIT_LIST);
                     EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);
                     EXPECT_TRUE(IsWindowEnabled(GetDlgItem(units, IDC_ADD_UNIT)));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(units, IDC_REMOVE_UNIT)));
                     HWND stats = PageAt(sheet, 2);
                     // The seven statistics are the distinct numbers 1 to 7, so two fields that
                     // were swapped would show. The order on the page differs from that in the
                     // script: the first number is in field 312 and the fourth in 244.
                     const std::pair<int, const char16_t*> counters[] = {{244, u"4"}, {246, u"2"}, {245, u"6"}, {247, u"5"},
                                                                         {248, u"3"}, {249, u"7"}, {312, u"1"}};
                     for (auto [id, text] : counters) EXPECT_EQ(Field(stats, id), text) << id;
                     zhk::ui::testing::Click(GetDlgItem(sheet, IDOK));
                   }});
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
  // Without statistics the pool gets no page at all.
  script_((kTree + std::string("fail MQlGetPoolStats 0x20000001\n")).c_str());
  {
    ModalScript script;
    script.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to get I/O statistics for the pool.");
      EndDialog(dialog, IDOK);
    });
    host_->Verb(0, MMC_VERB_PROPERTIES);
  }
}

TEST_F(ViewTest, ADisksGeneralPageAndASnapshotsIcon) {
  Open(kTree);
  ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1/v1 (E:)"));
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"s1")}));
  ModalScript script;
  script.Expect({std::nullopt, u"Properties for s1", std::nullopt, [](HWND sheet) {
                   HWND page = PageAt(sheet, 0);
                   // The values come from the line of s1 in kTree: number=6, family=1 and del=3.
                   // It has no drive= entry, which the page shows as "(none)".
                   EXPECT_EQ(Field(page, 243), u"s1");
                   EXPECT_EQ(Field(page, 228), u"(none)");
                   EXPECT_EQ(Field(page, 231), u"6");
                   EXPECT_EQ(Field(page, 232), u"1");
                   EXPECT_EQ(Field(page, 226), u"p1");
                   EXPECT_EQ(Field(page, 230), u"3 MB");
                   EXPECT_NE(SendMessageW(GetDlgItem(page, IDC_DISK_ICON), STM_GETICON, 0, 0), 0);
                   zhk::ui::testing::Click(GetDlgItem(sheet, IDOK));
                 }});
  ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
}

// The Select Computer page of a snap-in being added: Finish only, the local computer checked with the
// name and Browse disabled until "Another computer"; an empty name keeps the page with string 152; a
// connection that fails is reported with the name (or "LOCAL MACHINE") and the sheet still finishes.
TEST_F(ViewTest, SelectComputerPage) {
  using zhk::ui::testing::Click;
  // The connection fails in both cases, so the name the snap-in tried can be read from the error
  // dialog.
  script_("fail MVyrConnect 0x21000031\n");
  struct Case {
    const char* name;  // nullptr: the local computer
    std::u16string shown;
  };
  const Case cases[] = {{"NODE9", u"NODE9"}, {nullptr, u"LOCAL MACHINE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.shown));
    host_ = std::make_unique<Console>();
    ModalScript modals;
    // This callback runs while the sheet is open, and its clicks open further modals inside it.
    // Those are queued below in the order of the clicks: the message about the empty name, the
    // browse dialog, then the failed connection after the last Finish.
    modals.Expect({std::nullopt, u"Add Snap-in", std::nullopt, [&](HWND sheet) {
                     HWND page = PropSheet_GetCurrentPageHwnd(sheet);
                     EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH)));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZBACK)));
                     EXPECT_EQ(IsDlgButtonChecked(page, IDC_LOCAL_COMPUTER), UINT(BST_CHECKED));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_COMPUTER_NAME)));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_BROWSE)));
                     Click(GetDlgItem(page, IDC_ANOTHER_COMPUTER));
                     EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, IDC_COMPUTER_NAME)));
                     EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, IDC_BROWSE)));
                     // No name: the page stays.
                     Click(GetDlgItem(sheet, ID_WIZFINISH));
                     EXPECT_TRUE(IsWindow(page));
                     // Browse puts the chosen computer into the name field.
                     Click(GetDlgItem(page, IDC_BROWSE));
                     EXPECT_EQ(Text(GetDlgItem(page, IDC_COMPUTER_NAME)), u"NODE7");
                     // The local computer is chosen after NODE7 was put into the name field. The
                     // error must then say LOCAL MACHINE, which shows that the field's leftover
                     // text is ignored.
                     if (c.name == nullptr) {
                       Click(GetDlgItem(page, IDC_LOCAL_COMPUTER));
                       EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_COMPUTER_NAME)));
                     } else {
                       SetWindowTextW(GetDlgItem(page, IDC_COMPUTER_NAME), FromUtf8(c.name).c_str());
                     }
                     Click(GetDlgItem(sheet, ID_WIZFINISH));
                   }});
    modals.ExpectMessageBox(u"Error", u"The computer name is invalid.\r\n\r\nPlease provide a valid computer name.", IDOK);
    modals.ExpectDialog(int(kBrowseForComputerTemplate), [](HWND dialog) {
      zhk::ui::testing::TypeText(GetDlgItem(dialog, kBrowseName), "NODE7");
      Click(GetDlgItem(dialog, IDOK));
    });
    modals.ExpectDialog(IDD_ERROR_DIALOG, [&](HWND dialog) {
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to connect to node " + c.shown);
      EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_CODE)), u"21000031");
      EndDialog(dialog, IDOK);
    });
    EXPECT_EQ(host_->AddSnapin(CLSID_ComponentData), S_OK);
    // Shows that every queued modal appeared; a step that was skipped would leave its entry
    // behind.
    EXPECT_EQ(modals.Pending(), 0u);
    const std::string calls = Calls();
    // For the local computer the method alone is looked for, since no name was entered to search
    // for.
    EXPECT_NE(calls.find(c.name ? "IDurivivozu.MVyrConnect NODE9" : "IDurivivozu.MVyrConnect"), std::string::npos)
        << calls;
    host_->Close(false);
    host_.reset();
  }
}

// Add New Storage Units from a pool's Storage Units page: the units offered (none of 2 TB or more, the
// picture by type), the selected ones added and shown, and each way it ends without adding.
TEST_F(ViewTest, AddNewStorageUnits) {
  using zhk::ui::testing::Click;
  // Four units are scripted and three are offered. The one with cap=2 units=4 is at the limit of 2
  // TB and left out, while cap=16384 units=1 is far below it.
  const std::string offered =
      "avail cap=16 units=2 number=9 type=1\n"
      "avail cap=2 units=3 number=10 type=2\n"
      "avail cap=16384 units=1 number=11 type=4\n"
      "avail cap=2 units=4 number=12 type=1\n";
  // After the add, the management object knows the new units.
  const std::string added = "unit p1 9 cap=16 units=2 type=1 number=9\nunit p1 11 cap=16384 units=1 type=4 number=11\n";
  const std::string tree = kTree + std::string("stats p1 1 2 3 4 5 6 7\n");
  // Says how a case ends. It decides which modals are queued, which rows are selected, whether the
  // add is called and how many rows the page has afterwards.
  enum Ending { kAdded, kNoneOffered, kQueryFails, kNoneSelected, kAddFails };
  struct Case {
    const char* what;
    std::string script;
    Ending ending;
  };
  const Case cases[] = {
      {"two of three added", offered, kAdded},
      {"none offered", "", kNoneOffered},
      {"the query fails", "fail MQlGetAvailableStorageUnits 0x20000001\n", kQueryFails},
      {"nothing selected", offered, kNoneSelected},
      {"the add fails", offered + "fail MQlAddStorageUnits 0x20000024\n", kAddFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(tree + c.script);
    ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"p1")}));
    // Stays -1 if the sheet never opens, which matches neither expected count.
    int rows_after = -1;
    ModalScript modals;
    modals.Expect({std::nullopt, u"Properties for p1", std::nullopt, [&](HWND sheet) {
                     HWND units = PageAt(sheet, 1);
                     // The click returns after the add dialog and its closing message are done, so
                     // the row count read next is the final one.
                     Click(GetDlgItem(units, IDC_ADD_UNIT));
                     rows_after = int(SendMessageW(GetDlgItem(units, IDC_UNIT_LIST), LVM_GETITEMCOUNT, 0, 0));
                     Click(GetDlgItem(sheet, IDOK));
                   }});
    if (c.ending == kNoneOffered) {
      modals.ExpectMessageBox(u"Add Storage Units", u"There are no storage units available.", IDOK);
    } else if (c.ending == kQueryFails) {
      modals.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
        EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"An error occurred.");
        EndDialog(dialog, IDOK);
      });
    } else {
      modals.ExpectDialog(int(IDD_ADD_UNITS), [&](HWND dialog) {
        HWND list = GetDlgItem(dialog, IDC_NEW_UNIT_LIST);
        // Sorted by text; the unit of 2 TB is not offered; pictures 8, 10 and 12 by type.
        std::vector<std::pair<std::u16string, int>> rows;
        // The order is that of text and not of numbers: "Disk 10" and "Disk 11" come before "Disk
        // 9".
        for (int row = 0; row < int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
          WCHAR text[32] = {};
          LVITEMW item{};
          item.mask = LVIF_TEXT | LVIF_IMAGE;
          item.iItem = row;
          item.pszText = text;
          item.cchTextMax = 32;
          SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
          rows.push_back({text, item.iImage});
        }
        EXPECT_EQ(rows, (std::vector<std::pair<std::u16string, int>>{{u"Disk 10", 10}, {u"Disk 11", 12}, {u"Disk 9", 8}}));
        // Leaves row 0, Disk 10, out and selects the two below it, or none at all in the case that
        // tests an empty selection. The call for the add therefore names 11 and then 9, in the
        // order of the rows.
        for (int row = 0; row < 3; ++row) {
          LVITEMW state{};
          // The list changes just the state bits named in the mask, so clearing works as well as
          // setting.
          state.stateMask = LVIS_SELECTED;
          state.state = c.ending != kNoneSelected && row != 0 ? LVIS_SELECTED : 0;
          SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
        }
        // The new units enter the script before OK is clicked, so the page finds them when it
        // reads the pool again. With the pool's first unit that makes three rows.
        if (c.ending == kAdded) script_((tree + c.script + added).c_str());
        Click(GetDlgItem(dialog, IDOK));
      });
      if (c.ending == kAdded) {
        modals.ExpectMessageBox(u"Add Storage Units", u"Storage unit(s) successfully added.", IDOK);
      } else if (c.ending == kNoneSelected) {
        modals.ExpectMessageBox(u"An error occurred.", u"Invalid number of storage units selected.", IDOK);
      } else {
        modals.ExpectDialog(IDD_ERROR_DIALOG, [](HWND dialog) {
          EXPECT_EQ(Text(GetDlgItem(dialog, IDC_ERROR_MESSAGE)), u"Unable to add storage unit.");
          EndDialog(dialog, IDOK);
        });
      }
    }
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
    EXPECT_EQ(modals.Pending(), 0u);
    const std::string calls = Calls();
    const bool asked = calls.find("IQuilletMgr.MQlAddStorageUnits p1 units=11,9") != std::string::npos;
    // The add must also have been called when it fails; in the other endings it must not have
    // been.
    EXPECT_EQ(asked, c.ending == kAdded || c.ending == kAddFails) << calls;
    EXPECT_EQ(rows_after, c.ending == kAdded ? 3 : 1);
    host_->Close(false);
    host_.reset();
  }
}

// The picture `index` of the scope strip (16 by 16, the mask colour where it is see-through).
std::vector<COLORREF> StripPicture(int index) {
  RegisterSnapinResources();
  HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
  std::vector<COLORREF> out;
  if (strip == nullptr) return out;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, strip);
  for (int y = 0; y < 16; ++y) {
    // The pictures lie side by side, each 16 wide, so picture 3 begins at x = 48.
    for (int x = 0; x < 16; ++x) out.push_back(GetPixel(dc, 16 * index + x, y));
  }
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(strip);
  return out;
}

// Whether `picture` is drawn somewhere in `area` of `shot`, pixel for pixel, its mask colour showing the
// row's background (the colour at the row's right end).
bool Drawn(const QImage& shot, const QRect& area, const std::vector<COLORREF>& picture) {
  const QColor background = shot.pixelColor(area.right() - 1, area.center().y());
  // A QRect's bottom() is its last row of pixels, hence the + 1: an area 16 high leaves exactly
  // one position for top.
  for (int top = area.top(); top + 16 <= area.bottom() + 1; ++top) {
    for (int left = area.left(); left + 16 <= area.right() + 1; ++left) {
      bool all = true;
      for (int i = 0; all && i < 256; ++i) {
        const COLORREF c = picture[std::size_t(i)];
        const QColor want = c == kScopeMaskColour ? background : QColor(GetRValue(c), GetGValue(c), GetBValue(c));
        // Turns the running index back into a column and a row: index 35 is column 3 of row 2.
        all = shot.pixelColor(left + i % 16, top + i / 16) == want;
      }
      if (all) return true;
    }
  }
  return false;
}

// The expanded scope tree as drawn: the root's text and "v1 (E:)", and each item's icon the picture of
// the scope strip for its kind, the open one for an expanded item and the closed one otherwise (the
// root carries no picture of the strip).
TEST_F(ViewTest, TheExpandedTreeAsDrawn) {
  Open(kTree);
  const std::u16string p1 = std::u16string(kRoot) + u"/p1";
  // Expanding v1 brings its snapshots into the drawing; without that neither s1 nor s2 would have
  // a row.
  ASSERT_TRUE(host_->Expand(0, p1 + u"/v1 (E:)"));
  // The selected row is drawn highlighted: s2, which the checks leave out.
  ASSERT_TRUE(host_->SelectScope(0, p1 + u"/v1 (E:)/s2 (Z:)"));
  QWidget* window = host_->Window(0);
  window->show();
  zhk::ui::testing::Pump();
  const QImage shot = window->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  shot.save(QString::fromStdString(zhk::ui::testing::OutputFolder() + "/snapshot_scope_tree.png"));
  auto* scope = window->findChild<QTreeWidget*>(QStringLiteral("scope"));
  ASSERT_NE(scope, nullptr);
  struct Row {
    std::u16string text;
    // The strip holds the pictures in pairs of closed and open. p1 and v1 are expanded and show 3
    // and 5, while v2 shows the closed picture 4 of the same pair as v1.
    int picture, other;  // the picture it shows, and the other of its pair, which it does not
  };
  EXPECT_EQ(scope->topLevelItem(0)->text(0).toStdString(), ToUtf8(kRoot));
  const Row rows[] = {{u"p1", 3, 2}, {u"v1 (E:)", 5, 4}, {u"v2", 4, 5}, {u"s1", 6, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.text));
    // Searches all levels for the exact text, and the size check makes sure that the row examined
    // is the one meant.
    const auto found = scope->findItems(QString::fromUtf16(row.text.data(), qsizetype(row.text.size())),
                                        Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(found.size(), 1);
    const QRect r = scope->visualItemRect(found[0]);
    ASSERT_TRUE(r.isValid());
    // The row across the whole tree (the icon sits after the branch lines).
    const QRect area(scope->viewport()->mapTo(window, QPoint(0, r.top())), QSize(r.right() + 1, r.height()));
    EXPECT_TRUE(Drawn(shot, area, StripPicture(row.picture)));
    // Looking for the other picture as well proves that the comparison can tell the two apart.
    EXPECT_FALSE(Drawn(shot, area, StripPicture(row.other)));
  }
}

// The Storage Units page draws each unit with the picture of its kind: local 8, shared 10, network 12.
TEST_F(ViewTest, StorageUnitsAreDrawnWithThePictureOfTheirKind) {
  // Adds a unit of type 2 and one of type 4 to the local one in kTree, so each of the three
  // pictures occurs once.
  Open(kTree + std::string("stats p1 1 2 3 4 5 6 7\n"
                           "unit p1 3 cap=1 units=3 type=2 number=3\n"
                           "unit p1 4 cap=1 units=3 type=4 number=4\n"));
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"p1")}));
  ModalScript script;
  script.Expect({std::nullopt, u"Properties for p1", std::nullopt, [&](HWND sheet) {
                   PropSheet_SetCurSel(sheet, nullptr, 1);
                   zhk::ui::testing::Pump();
                   HWND list = GetDlgItem(PageAt(sheet, 1), IDC_UNIT_LIST);
                   // The page gave the list the focus; its current row would be drawn tinted.
                   SetFocus(GetDlgItem(sheet, IDOK));
                   zhk::ui::testing::Pump();
                   const QImage shot = zhk::ui::testing::Grab(list, "snapshot_pool_units_pictures");
                   // The rows are expected in the order of their text, in which digits come before
                   // letters; that puts "Disk u1" last.
                   const std::pair<const char16_t*, int> rows[] = {
                       {u"Disk 3", kSharedUnitImage}, {u"Disk 4", kNetworkUnitImage}, {u"Disk u1", kLocalUnitImage}};
                   ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);
                   for (int row = 0; row < 3; ++row) {
                     SCOPED_TRACE(row);
                     WCHAR text[32] = {};
                     // Zeroed, so the subitem asked for is 0, the first column.
                     LVITEMW item{};
                     item.pszText = text;
                     item.cchTextMax = 32;
                     SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
                     EXPECT_EQ(std::u16string(text), rows[row].first);
                     // LVM_GETITEMRECT reads the wanted part of the row from the left field. The
                     // zero set here is LVIR_BOUNDS, the whole row with its icon.
                     RECT r{};
                     ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&r)));
                     const QRect area(int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top));
                     for (int picture : {kLocalUnitImage, kSharedUnitImage, kNetworkUnitImage}) {
                       // Checks the three pictures against the row: its own must be found and the
                       // two others must not.
                       EXPECT_EQ(Drawn(shot, area, StripPicture(picture)), picture == rows[row].second) << picture;
                     }
                   }
                   zhk::ui::testing::Click(GetDlgItem(sheet, IDOK));
                 }});
  ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
}

// F1 on the controls of the pool's three pages, of a virtual disk's and a snapshot's General page and of
// the Add New Storage Units dialog shows each control's topic; a control the table does not list none.
TEST_F(ViewTest, F1OnThePagesControlsShowsTheirTopics) {
  using Topics = std::vector<std::pair<int, DWORD>>;
  using zhk::ui::testing::Click;
  using zhk::ui::testing::ContextHelpTopics;
  // The install folder the help file is looked for in (F1 is recorded; the file need not exist).
  ASSERT_NO_FATAL_FAILURE(testing::SetInstallPath(dir_.string()));
  // The avail line is needed for the dialog to open at all; without an available unit the Add
  // button brings up a message box.
  Open(kTree + std::string("stats p1 1 2 3 4 5 6 7\navail cap=16 units=2 number=9 type=1\n"));
  // F1 in the views (topics 1000 to 1004 by node type) opens the help window at its start page.
  for (const std::u16string& scope : {std::u16string(kRoot), std::u16string(kRoot) + u"/p1",
                                      std::u16string(kRoot) + u"/p1/v1 (E:)", std::u16string(kRoot) + u"/p1/v1 (E:)/s1"}) {
    SCOPED_TRACE(ToUtf8(scope));
    ASSERT_TRUE(host_->SelectScope(0, scope));
    // Clears the record, so the last call found below belongs to this F1 and not to that of the
    // previous node.
    zhk::ui::ClearHelpCalls();
    ASSERT_TRUE(host_->ContextHelp(0));
    const auto calls = zhk::ui::HelpCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().command, HH_DISPLAY_TOPIC);
    EXPECT_EQ(calls.back().topic, u"start.htm");
  }
  ASSERT_TRUE(host_->SelectScope(0, kRoot));
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"p1")}));
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for p1", std::nullopt, [&](HWND sheet) {
                     // A caption and its value share a topic, as 297 and 298 share 1012. A topic
                     // of 0 means that nothing is shown, which the second page's 214 is there to
                     // test.
                     EXPECT_EQ(ContextHelpTopics(PageAt(sheet, 0), {251, 296, 297, 298, 299, 300, 301, 302, 303, 304,
                                                                    269, 305, 309, 310, 363, 364, 367, 368}),
                               (Topics{{251, 1010}, {296, 1011}, {297, 1012}, {298, 1012}, {299, 1013}, {300, 1013},
                                       {301, 1014}, {302, 1014}, {303, 1015}, {304, 1015}, {269, 1016}, {305, 1016},
                                       {309, 1017}, {310, 1017}, {363, 1054}, {364, 1055}, {367, 1056}, {368, 1056}}));
                     EXPECT_EQ(ContextHelpTopics(PageAt(sheet, 1), {331, 213, 214}),
                               (Topics{{331, 1018}, {213, 1019}, {214, 0}}));
                     EXPECT_EQ(ContextHelpTopics(PageAt(sheet, 2), {311, 312, 313, 246, 314, 248, 315, 244, 316, 247,
                                                                    317, 245, 318, 249, 369, 370}),
                               (Topics{{311, 1020}, {312, 1020}, {313, 1021}, {246, 1021}, {314, 1022}, {248, 1022},
                                       {315, 1023}, {244, 1023}, {316, 1024}, {247, 1024}, {317, 1025}, {245, 1025},
                                       {318, 1026}, {249, 1026}, {369, 1061}, {370, 1062}}));
                     // Opens the add dialog from within the sheet, where the entry queued below
                     // checks it and cancels it.
                     Click(GetDlgItem(PageAt(sheet, 1), IDC_ADD_UNIT));
                     Click(GetDlgItem(sheet, IDOK));
                   }});
    script.ExpectDialog(int(IDD_ADD_UNITS), [&](HWND dialog) {
      EXPECT_EQ(ContextHelpTopics(dialog, {1, 2, 362, 371}), (Topics{{1, 1044}, {2, 1063}, {362, 1043}, {371, 1064}}));
      Click(GetDlgItem(dialog, IDCANCEL));
    });
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
  // A virtual disk's and a snapshot's General page: the same controls, each kind with its own topics.
  const int disk_ids[] = {339, 243, 340, 229, 341, 225, 342, 226, 343, 227, 338, 228, 344, 230, 345, 231, 346, 232,
                          363, 364, 367, 368};
  const DWORD disk_topics[] = {1027, 1028, 1029, 1029, 1030, 1030, 1031, 1031, 1032, 1032, 1033,
                               1033, 1034, 1034, 1057, 1057, 1058, 1058, 1048, 1049, 1050, 1050};
  const DWORD snapshot_topics[] = {1035, 1036, 1037, 1037, 1038, 1038, 1039, 1039, 1040, 1040, 1041,
                                   1041, 1042, 1042, 1059, 1059, 1060, 1060, 1051, 1052, 1053, 1053};
  const struct {
    std::u16string scope, row;
    const DWORD* topics;
  } disks[] = {{std::u16string(kRoot) + u"/p1", u"v2", disk_topics},
               {std::u16string(kRoot) + u"/p1/v1 (E:)", u"s1", snapshot_topics}};
  for (const auto& d : disks) {
    SCOPED_TRACE(ToUtf8(d.row));
    ASSERT_TRUE(host_->SelectScope(0, d.scope));
    ASSERT_TRUE(host_->SelectResults(0, {RowOf(d.row)}));
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for " + d.row, std::nullopt, [&](HWND sheet) {
                     HWND page = PageAt(sheet, 0);
                     for (std::size_t i = 0; i < std::size(disk_ids); ++i) {
                       // Asks for one control at a time, so a failure names the id at fault.
                       EXPECT_EQ(ContextHelpTopics(page, {disk_ids[i]}), (Topics{{disk_ids[i], d.topics[i]}}));
                     }
                     Click(GetDlgItem(sheet, IDOK));
                   }});
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
}

// The property pages and dialogs as drawn (offscreen): each grabbed into the screenshots folder, its
// controls inside it and apart (group boxes holding theirs), its texts fitting; outside a cluster the
// cluster group is hidden, and the pool's sheet has Cancel disabled.
TEST_F(ViewTest, PagesAndDialogsAsDrawn) {
  using zhk::ui::testing::Click;
  using zhk::ui::testing::LayoutProblems;
  using Problems = std::vector<std::string>;
  // Grabs the window once its pending events have run. An empty list of layout problems is the
  // pass, and any entries are printed with the name of the window.
  auto check = [](HWND window, const std::string& name) {
    zhk::ui::testing::Pump();
    EXPECT_FALSE(zhk::ui::testing::Grab(window, "snapshot_" + name).isNull()) << name;
    EXPECT_EQ(LayoutProblems(window), Problems{}) << name;
  };
  Open(kTree + std::string("stats p1 1 2 3 4 5 6 7\navail cap=16 units=2 number=9 type=1\n"));
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"p1")}));
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for p1", std::nullopt, [&](HWND sheet) {
                     const char* names[] = {"pool_general", "pool_units", "pool_statistics"};
                     for (int i = 0; i < 3; ++i) check(PageAt(sheet, i), names[i]);
                     // Returns to the first page to look at the cluster group, so the sheet is
                     // grabbed with that page on top.
                     EXPECT_FALSE(IsWindowVisible(GetDlgItem(PageAt(sheet, 0), IDC_CLUSTER_GROUP)));
                     EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
                     check(sheet, "pool_sheet");
                     Click(GetDlgItem(PageAt(sheet, 1), IDC_ADD_UNIT));
                     Click(GetDlgItem(sheet, IDOK));
                   }});
    script.ExpectDialog(int(IDD_ADD_UNITS), [&](HWND dialog) {
      check(dialog, "add_units");
      Click(GetDlgItem(dialog, IDCANCEL));
    });
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
  ASSERT_TRUE(host_->SelectScope(0, std::u16string(kRoot) + u"/p1"));
  // v2 has no letter, which the later part relies on: its menu offers to map one, where that of v1
  // would offer to unmap.
  ASSERT_TRUE(host_->SelectResults(0, {RowOf(u"v2")}));
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for v2", std::nullopt, [&](HWND sheet) {
                     check(PageAt(sheet, 0), "disk_general");
                     Click(GetDlgItem(sheet, IDOK));
                   }});
    ASSERT_TRUE(host_->Verb(0, MMC_VERB_PROPERTIES));
  }
  {
    ModalScript script;
    script.ExpectDialog(int(IDD_MAP_DRIVE), [&](HWND dialog) {
      check(dialog, "map_drive");
      Click(GetDlgItem(dialog, IDCANCEL));
    });
    ASSERT_TRUE(host_->MenuCommand(0, u"All Tasks/Map Drive Letter"));
  }
  // The Select Computer page of a snap-in being added.
  host_->Close(false);
  // The page appears while a snap-in is being added, so this part needs a new console, and the old
  // one is closed first.
  host_ = std::make_unique<Console>();
  ModalScript script;
  script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, [&](HWND sheet) {
                   check(PropSheet_GetCurrentPageHwnd(sheet), "select_computer");
                   // Finishing with the local computer still checked needs no name, so no further
                   // modal has to be queued.
                   Click(GetDlgItem(sheet, ID_WIZFINISH));
                 }});
  EXPECT_EQ(host_->AddSnapin(CLSID_ComponentData), S_OK);
}

}  // namespace
}  // namespace zhk::snapshot
