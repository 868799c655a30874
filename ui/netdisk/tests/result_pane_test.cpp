// The result pane through the console host, each step a user action, against the management object's
// stand-in: the calls a fill makes (the stand-in's exact log), the rows (texts and images) after it,
// the columns and their widths, the verbs, refresh, and two views over the same nodes.
#include <QImage>
#include <QWidget>
#include <cstring>
#include <filesystem>

#include "netdisk/tests/console_fixture.h"
#include "ui/gdi/wingdi.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {
namespace {

using testing::Box;
using testing::ErrorDialog;
using testing::kConnected;
using testing::kServed;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using testing::Rows;

using ResultPaneTest = testing::ConsoleFixture;
using testing::Connection;
using testing::Disk;
using testing::kAvailable;
using testing::Resource;

// Each case puts one computer into the model, opens a fresh console on it and shows the served
// folder once. The fill is then checked from four sides: the log of calls, the column titles, the
// row texts and the image indexes.
TEST_F(ResultPaneTest, TheServedFolderOfOneComputerListsItsServedDisks) {
  // `setup` runs before the console connects and `modals` are the dialogs the fill has to bring,
  // in order. The remaining fields are what must be seen once the folder is shown.
  struct Case {
    const char* what;
    std::function<void(vyrmgrc_double::Node&, vyrmgrc_double::Model&)> setup;
    std::vector<ModalStep> modals;
    std::string calls;
    Rows rows;
    std::vector<int> images;
  };
  const Case cases[] = {
      {"available with its client, not available, configured, and one without a name",
       [](vyrmgrc_double::Node& n, vyrmgrc_double::Model&) {
         // Four entries make the fill ask for room for 4, yet three rows come out, because the
         // entry with an empty name gets none. The flags decide the rest: D1 shows its number and
         // image 1, while 0x05 and 0x24 both show Unknown and differ in their image, 9 and 11.
         n.disks = {Disk(1, kAvailable | 0x10, u"D1", u"NODEB"), Disk(2, 0x05, u"D2"), Disk(3, 0x24, u"D3"),
                    Disk(4, kAvailable, u"")};
         n.configured = 1;
       },
       {},
       "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(4, 0)\n",
       {{u"D1", u"Disk 1", u"NODEB"}, {u"D2", u"Unknown", u""}, {u"D3", u"Unknown", u""}},
       {1, 9, 11}},
      {"no disk: no list asked for", [](vyrmgrc_double::Node&, vyrmgrc_double::Model&) {}, {},
       "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n", {}, {}},
      {"more entries than the room asked for: only the room is read",
       [](vyrmgrc_double::Node& n, vyrmgrc_double::Model&) {
         n.disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
         // The count answered is 1 although two disks exist, so the list is asked for with room
         // for 1 and D2 never becomes a row.
         n.disk_count = 1;
       },
       {},
       "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n",
       {{u"D1", u"Disk 1", u""}},
       {1}},
      {"a failing count",
       [](vyrmgrc_double::Node& n, vyrmgrc_double::Model& m) {
         n.disks = {Disk(1, kAvailable, u"D1")};
         // With the count failed there is no size to ask a list for, so the log ends after one
         // call. The dialog shows the code in lower-case hex together with a text for it.
         m.Fail(u"NODEA", "MDSGetDiskCount", 0xE0010005);
       },
       {ErrorDialog(u"Error enumerating the list of served network disks.", u"e0010005",
                    u"The network disk driver is not currently running.")},
       "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n", {}, {}},
      {"a failing list",
       [](vyrmgrc_double::Node& n, vyrmgrc_double::Model& m) {
         n.disks = {Disk(1, kAvailable, u"D1")};
         // Here the count succeeds with 1, so the list call is logged before the error. The
         // dialog's heading is the same as for a failing count.
         m.Fail(u"NODEA", "MDSGetDiskStatus", 0x21000031);
       },
       {ErrorDialog(u"Error enumerating the list of served network disks.", u"21000031")},
       "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every expected log names object #1, so each case has to start from a reset model, with seen_
    // set back along with it.
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    // The value 2 within this mask is what gets a computer's disks listed: in the cluster test
    // below, the member with mask 1 is asked for its configuration and not for its disks.
    node.driver_mask = 3;
    // Comes before Add, so that a fault or a changed count is already in place when the folder is
    // filled for the first time.
    c.setup(node, *model_);
    Add(nullptr);
    ASSERT_EQ(Folders().size(), 2u);
    EXPECT_EQ(Show(kServed, c.modals), c.calls);
    EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Name", u"Disk", u"Client"}));
    EXPECT_EQ(console_->ResultRows(0), c.rows);
    EXPECT_EQ(console_->ResultImages(0), c.images);
    // The console is closed and dropped so that the next case's Add starts a new one on the reset
    // model.
    console_->Close(false);
    console_.reset();
  }
}

// In the cases above an empty or failed count met an empty pane; here it meets a row from an
// earlier fill, which has to survive.
TEST_F(ResultPaneTest, AFailingOrEmptyCountLeavesTheRowsShown) {
  // Add answers the node already known under a name rather than a second one, which is why later
  // calls of Add(u"NODEA") edit this same computer.
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1", u"NODEB")};
  Add(nullptr);
  // Called for its effect, not its answer: it expands the root, so that the folders exist in the
  // scope tree before one of them is shown.
  Folders();
  Show(kServed);
  const Rows shown = {{u"D1", u"Disk 1", u"NODEB"}};
  ASSERT_EQ(console_->ResultRows(0), shown);
  model_->Fail(u"NODEA", "MDSGetDiskCount", 0x21000031);
  EXPECT_EQ(Refresh({ErrorDialog(u"Error enumerating the list of served network disks.", u"21000031")}),
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n");
  EXPECT_EQ(console_->ResultRows(0), shown);
  // The service answers 0 disks: the rows stay (the disk's own refresh would tell it is gone).
  model_->faults.clear();
  model_->Add(u"NODEA").disks.clear();
  // As after a failure, the refill ends with the count and asks for no list.
  EXPECT_EQ(Refresh(), "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n");
  EXPECT_EQ(console_->ResultRows(0), shown);
}

TEST_F(ResultPaneTest, TheConnectedFolderListsConnectionsButNotDisconnectedOnes) {
  // The fourth argument decides whether an entry gets a row: 1, 3 and 7 do, 5 and 8 do not. The
  // last argument is a bit mask of drive letters counted from A, so bits 4 and 5 of UP become "EF"
  // and bit 6 of OFF becomes "G".
  model_->Add(u"NODEA").connections = {
      Connection(u"SRV", u"FAILED", 4, 1, 0), Connection(u"SRV", u"UP", 5, 3, (1u << 4) | (1u << 5)),
      Connection(u"SRV", u"GONE", 6, 5, 0), Connection(u"SRV", u"OFF", 7, 7, 1u << 6),
      Connection(u"SRV", u"IDLE", 8, 8, 0)};
  Add(nullptr);
  Folders();
  std::string calls = Show(kConnected);
  // The list is asked for with room for all five entries, but details are requested for the three
  // that become rows, twice each. GONE and IDLE are dropped without a detail call.
  EXPECT_EQ(calls,
            "#1 NODEA IDiskServicesMgr.MDCGetServiceCount()\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceList(5)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, FAILED)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, FAILED)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, UP)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, UP)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, OFF)\n"
            "#1 NODEA IDiskServicesMgr.MDCGetServiceInfo(SRV, OFF)\n");
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Name", u"Disk", u"Drive Letter"}));
  // FAILED shows Unknown although its record holds disk number 4; the numbers appear for the
  // entries with 3 and 7.
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"\\\\SRV\\FAILED", u"Unknown", u""},
                                           {u"\\\\SRV\\UP", u"Disk 5", u"EF"},
                                           {u"\\\\SRV\\OFF", u"Disk 7", u"G"}}));
  // The entry with 3 gets image 3, while those with 1 and 7 share image 7.
  EXPECT_EQ(console_->ResultImages(0), (std::vector<int>{7, 3, 7}));
  // A failing count: the error dialog without parent, the rows kept.
  model_->Fail(u"NODEA", "MDCGetServiceCount", 0xE0010005);
  Refresh({ErrorDialog(u"Error enumerating the list of connected network disks.", u"e0010005")});
  EXPECT_EQ(console_->ResultRows(0).size(), 3u);
}

TEST_F(ResultPaneTest, AClusterListsEachMembersDisksAndTheResourcesNotOnline) {
  // Each member gets its own management object, numbered from #2 in this order, beside #1 for the
  // console's own connection. Masks 3 and 2 lead to a disk count; mask 1 ends after the
  // configuration.
  Cluster({{u"NODEA", 3}, {u"NODEB", 1}, {u"NODEC", 2}});
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable | 0x40, u"D1", u"NODEX")};
  model_->Add(u"NODEC").disks = {Disk(2, kAvailable | 0x40, u"D2")};
  // D2 is in the model but its computer's count fails, so it must not show. The failure is
  // reported with the member's name and does not end the fill, which goes on to the cluster's
  // resources.
  model_->Fail(u"NODEC", "MDSGetDiskCount", 0x21000031);
  // D1 is both a listed disk and a resource and must appear once. D9 is known only as a resource
  // and is added with its owner but without a disk number. C1 has another type, which the served
  // folder does not ask for.
  model_->resources = {Resource(u"D1", u"ZHK Served Disk", 2, u"NODEA"),
                       Resource(u"D9", u"ZHK Served Disk", 3, u"NODEC"),
                       Resource(u"C1", u"ZHK Connected Disk", 3, u"NODEB")};
  Add(nullptr);
  ASSERT_EQ(Folders().size(), 2u);
  std::string calls =
      Show(kServed, {ErrorDialog(u"Error enumerating the list of served network disks on cluster member 'NODEC'.",
                                 u"21000031")});
  // The resources are queried twice: first with room 0 to learn their number, then with room for
  // the 2 that have the requested type.
  EXPECT_EQ(calls,
            "#2 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#2 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n"
            "#3 NODEB IDiskServicesMgr.MDCGetConfiguration()\n"
            "#4 NODEC IDiskServicesMgr.MDCGetConfiguration()\n"
            "#4 NODEC IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDurivivozu2.MVyrGetClusterResourceInfo(null, ZHK Served Disk, 0)\n"
            "#1 NODEA IDurivivozu2.MVyrGetClusterResourceInfo(null, ZHK Served Disk, 2)\n");
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Name", u"Disk", u"Client", u"Owner"}));
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"D1", u"Disk 1", u"NODEX", u"NODEA"}, {u"D9", u"Unknown", u"", u"NODEC"}}));
  EXPECT_EQ(console_->ResultImages(0), (std::vector<int>{1, 9}));
}

TEST_F(ResultPaneTest, AnUpdateOfAllViewsRefillsTheFolderWithoutNewColumns) {
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1")};
  Add(nullptr);
  Folders();
  // The second view shows the connected folder while the wizard is started from the first, so the
  // update meets one view that has to refill and one that must not.
  int second = console_->NewView();
  Show(kServed);
  Show(kConnected, {}, second);
  ASSERT_EQ(console_->ResultRows(0).size(), 1u);
  // The New Network Disk wizard serves disk 2 and hands its record back.
  model_->Add(u"NODEA").disks.push_back(Disk(2, 0x02, u""));
  zhk::ui::testing::ModalScript script;
  // The step works the wizard from inside its modal loop, since MenuCommand does not return before
  // the wizard has closed.
  script.Expect({std::nullopt, u"New Network Disk Wizard", std::nullopt, [](HWND sheet) {
                   // SendMessageW returns after the button's command has been handled, so the next
                   // press already acts on the page that follows.
                   auto press = [sheet](int id) { SendMessageW(sheet, WM_COMMAND, WPARAM(id), 0); };
                   press(ID_WIZNEXT);
                   // LVM_SETITEMSTATE changes just the bits named in stateMask, hence the same
                   // value in both fields. Index 0 picks the first row of the list.
                   LVITEMW row{};
                   row.stateMask = row.state = LVIS_SELECTED;
                   SendMessageW(GetDlgItem(PropSheet_GetCurrentPageHwnd(sheet), 298), LVM_SETITEMSTATE, 0,
                                reinterpret_cast<LPARAM>(&row));
                   for (int i = 0; i < 3; ++i) press(ID_WIZNEXT);
                   press(ID_WIZFINISH);
                 }});
  // Takes the calls of the two Shows out of the log, so that the search below can match only what
  // the wizard and the refill cause.
  Calls();
  ASSERT_TRUE(console_->MenuCommand(0, u"New/Network Disk"));
  zhk::ui::testing::Pump();
  // Nothing pending proves that the wizard really came up; a menu command that opened no dialog
  // would leave its step in the script.
  EXPECT_EQ(script.Pending(), 0u);
  // The console's own refill follows the hand-off.
  EXPECT_NE(Calls().find(
                "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(3, 0)\n"
                "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 0)\n#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(DISK2, 0)\n"),
            std::string::npos);
  // Columns inserted a second time by the refill would show here as more than three titles.
  EXPECT_EQ(Titles(), (std::vector<std::u16string>{u"Name", u"Disk", u"Client"}));
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"D1", u"Disk 1", u""}, {u"DISK2", u"Disk 2", u""}}));
  // The view showing the connected disks is left as it was.
  EXPECT_EQ(Titles(second), (std::vector<std::u16string>{u"Name", u"Disk", u"Drive Letter"}));
  EXPECT_TRUE(console_->ResultRows(second).empty());
}

TEST_F(ResultPaneTest, LeavingAFolderKeepsItsColumnWidthsButNotTheOwners) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  Add(nullptr);
  Folders();
  Show(kServed);
  EXPECT_EQ(Widths(), (std::vector<int>{150, 150, 150, 150}));
  // The widths become 90, 91, 92 and 93. On the way back the first three return and the fourth is
  // 150 again, so 93 is the value that must be lost.
  for (int column = 0; column < 4; ++column) ASSERT_TRUE(console_->ResizeColumn(0, column, 90 + column));
  ASSERT_TRUE(console_->SelectScope(0, Root()));
  EXPECT_EQ(Widths(), (std::vector<int>{150, 150}));
  // A width of the root's own, set while the served folder is not shown, so that a store shared
  // between the two would be noticed.
  console_->ResizeColumn(0, 1, 77);
  Show(kServed);
  EXPECT_EQ(Widths(), (std::vector<int>{90, 91, 92, 150}));
  // The connected folder's widths are its own; the root kept its own too.
  Show(kConnected);
  EXPECT_EQ(Widths(), (std::vector<int>{150, 150, 150, 150}));
  ASSERT_TRUE(console_->SelectScope(0, Root()));
  EXPECT_EQ(Widths(), (std::vector<int>{150, 77}));
}

TEST_F(ResultPaneTest, VerbsFollowTheSelection) {
  auto& node = model_->Add(u"NODEA");
  node.disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
  node.connections = {Connection(u"SRV", u"C1", 5, 3, 0)};
  Add(nullptr);
  Folders();
  struct Verbs {
    bool refresh, properties, del;
    MMC_CONSOLE_VERB default_verb;
  };
  auto verbs = [&] {
    return Verbs{console_->VerbEnabled(0, MMC_VERB_REFRESH), console_->VerbEnabled(0, MMC_VERB_PROPERTIES),
                 console_->VerbEnabled(0, MMC_VERB_DELETE), console_->DefaultVerb(0)};
  };
  // The trace names the selection, because the same four checks serve them all and a failure would
  // not tell which one it was.
  auto expect = [&](const char* what, Verbs want) {
    SCOPED_TRACE(what);
    Verbs got = verbs();
    EXPECT_EQ(got.refresh, want.refresh);
    EXPECT_EQ(got.properties, want.properties);
    EXPECT_EQ(got.del, want.del);
    EXPECT_EQ(got.default_verb, want.default_verb);
  };
  ASSERT_TRUE(console_->SelectScope(0, Root()));
  expect("root", {false, false, false, MMC_VERB_OPEN});
  Show(kServed);
  expect("served folder", {true, true, false, MMC_VERB_OPEN});
  ASSERT_TRUE(console_->SelectResults(0, {0}));
  expect("a served disk", {true, true, false, MMC_VERB_PROPERTIES});
  ASSERT_TRUE(console_->SelectResults(0, {0, 1}));
  // With two rows selected Refresh stays, but Properties goes and there is no default verb left.
  expect("two served disks", {true, false, false, MMC_VERB_NONE});
  Show(kConnected);
  expect("connected folder", {true, true, false, MMC_VERB_OPEN});
  ASSERT_TRUE(console_->SelectResults(0, {0}));
  // The connected disk is the one selection in this test that offers Delete.
  expect("a connected disk", {true, true, true, MMC_VERB_PROPERTIES});
}

TEST_F(ResultPaneTest, RefreshingADiskWhoseServiceIsGoneRemovesItsRow) {
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable | 0x10, u"D2", u"NODEB")};
  Add(nullptr);
  Folders();
  Show(kServed);
  // D2's client went away: its row is redrawn.
  model_->Add(u"NODEA").disks[1] = Disk(2, kAvailable, u"D2");
  ASSERT_TRUE(console_->SelectResults(0, {1}));
  // Refreshing a selected row asks about that disk alone and not for the folder's list; one answer
  // suffices while the disk is still served.
  EXPECT_EQ(Refresh(), "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D2, 0)\n");
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"D1", u"Disk 1", u""}, {u"D2", u"Disk 2", u""}}));
  // D1 is no longer served anywhere: its row goes.
  model_->Add(u"NODEA").disks.erase(model_->Add(u"NODEA").disks.begin());
  ASSERT_TRUE(console_->SelectResults(0, {0}));
  // A disk that is not found is looked for twice more before its row goes: by the same query with
  // 1 as its last argument, then among the cluster's resources.
  EXPECT_EQ(Refresh(),
            "#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 0)\n#1 NODEA IDiskServicesMgr.MDSGetServiceStatus(D1, 1)\n"
            "#1 NODEA IDurivivozu2.MVyrGetClusterResourceInfo(D1, ZHK Served Disk, 1)\n");
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"D2", u"Disk 2", u""}}));
}

TEST_F(ResultPaneTest, ARowWhoseNodeAnotherViewPrunedShowsNothing) {
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
  Add(nullptr);
  Folders();
  int second = console_->NewView();
  Show(kServed);
  Show(kServed, {}, second);
  model_->Add(u"NODEA").disks.pop_back();
  // One disk is left, so this refill has a list to work from and drops D2's node. An answer of 0
  // disks would have left both rows in place.
  Refresh();
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"D1", u"Disk 1", u""}}));
  // The second view still has D2's row: it names a node that is gone and shows nothing.
  EXPECT_EQ(console_->ResultRows(second), (Rows{{u"D1", u"Disk 1", u""}, {u"", u"", u""}}));
  // Selected, it has no data object: no help, no menu.
  EXPECT_TRUE(console_->SelectResults(second, {1}));
  EXPECT_FALSE(console_->ContextHelp(second));
  EXPECT_TRUE(console_->Menu(second).empty());
  // Its own refresh of the folder shows what there is.
  ASSERT_TRUE(console_->SelectScope(second, PathOf(kServed)));
  EXPECT_EQ(console_->ResultRows(second), (Rows{{u"D1", u"Disk 1", u""}}));
}

}  // namespace
}  // namespace zhk::netdisk

namespace zhk::netdisk {
namespace {

// Picture `index` of the 16 x 16 strip `bitmap` of the module's resources, as the console draws it: the
// strip's mask colour (white for the snap-in's strips) is not part of the picture (transparent).
QImage StripPicture(int bitmap, int index, COLORREF mask = 0xFFFFFF) {
  // The format needs an alpha channel, because transparency is how the mask colour is marked for
  // DrawnIn.
  QImage picture(16, 16, QImage::Format_ARGB32);
  HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(bitmap));
  if (strip == nullptr) return {};
  HDC dc = CreateCompatibleDC(nullptr);
  // The previous bitmap is kept to be put back at the end: GDI does not delete a bitmap that is
  // still selected into a device context.
  HGDIOBJ old = SelectObject(dc, strip);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The pictures lie side by side in the strip, so picture 3 is read from columns 48 to 63.
      COLORREF c = GetPixel(dc, 16 * index + x, y);
      // A mask pixel becomes 0, alpha included, while qRgb sets full alpha; a black pixel of the
      // picture therefore stays distinct from a transparent one.
      picture.setPixel(x, y, c == mask ? 0 : qRgb(GetRValue(c), GetGValue(c), GetBValue(c)));
    }
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(strip);
  return picture;
}

// Whether `picture` is drawn unscaled somewhere in `area` of `image` (its transparent pixels aside).
bool DrawnIn(const QImage& image, const QImage& picture, QRect area) {
  area = area.intersected(image.rect());
  // QRect::bottom() is the last row inside the area, hence the + 1: an area 18 pixels high from 0
  // is tried at tops 0, 1 and 2. The columns work the same way.
  for (int top = area.top(); top + 16 <= area.bottom() + 1; ++top) {
    for (int left = area.left(); left + 16 <= area.right() + 1; ++left) {
      bool same = true;
      for (int y = 0; same && y < 16; ++y) {
        for (int x = 0; same && x < 16; ++x) {
          QRgb want = picture.pixel(x, y);
          // Transparent pixels match whatever lies behind them. For the others the alpha byte is
          // masked off on both sides and only the colour is compared.
          same = qAlpha(want) == 0 || (image.pixel(left + x, top + y) & 0xFFFFFF) == (want & 0xFFFFFF);
        }
      }
      if (same) return true;
    }
  }
  return false;
}

// The console's window grabbed with a folder shown: the list's header sections are the widths the
// folder keeps (the Owner column at its default), each row lies where the list draws it, and each row's
// image is the index of its picture in the strip the pane handed over, and that picture is the one drawn
// at the row's start.
TEST_F(ResultPaneTest, TheFoldersAsDrawn) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1", u"NODEX"), Disk(2, 0x24, u"D2")};
  model_->Add(u"NODEB").connections = {Connection(u"SRV", u"C1", 5, 3, 1u << 4), Connection(u"SRV", u"C2", 6, 1, 0)};
  model_->resources = {Resource(u"D9", u"ZHK Served Disk", 3, u"NODEB")};
  Add(nullptr);
  Folders();
  Show(kServed);
  // The last width comes out as 150, which is also the Owner column's default, so it reads the
  // same although it is not kept. Showing the other folder in between makes the first three pass
  // through the kept widths.
  for (int column = 0; column < 4; ++column) console_->ResizeColumn(0, column, 120 + 10 * column);
  Show(kConnected);
  Show(kServed);
  EXPECT_EQ(Widths(), (std::vector<int>{120, 130, 140, 150}));
  EXPECT_EQ(console_->ResultImages(0), (std::vector<int>{1, 11, 9}));
  auto grab = [&](const std::string& name) {
    QWidget* window = console_->Window(0);
    window->resize(900, 400);
    window->show();
    zhk::ui::testing::Pump();
    auto g = console_->Geometry(0);
    EXPECT_EQ(g.column_widths, Widths());
    EXPECT_EQ(g.rows.size(), console_->ResultRows(0).size());
    QImage image = window->grab().toImage();
    EXPECT_FALSE(image.isNull());
    // ZHK_UI_TEST_OUTPUT chooses where the screenshots go; without it they land in ui-screenshots
    // under the working directory.
    const char* out = getenv("ZHK_UI_TEST_OUTPUT");
    std::filesystem::path folder = out != nullptr ? out : "ui-screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()), "PNG");
    const std::vector<int> images = console_->ResultImages(0);
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      const RECT& r = g.rows[i];
      EXPECT_GT(r.bottom, r.top);
      // DrawnIn cuts its area to the image, so a row below the edge would otherwise fail merely as
      // a missing picture.
      EXPECT_LE(r.bottom, image.height());
      ASSERT_LT(i, images.size());
      // The 40 pixels from the row's left edge leave 25 horizontal positions for a picture 16
      // pixels wide, so its exact indent is not fixed.
      const QRect start(int(r.left), int(r.top), 40, int(r.bottom - r.top));
      EXPECT_TRUE(DrawnIn(image, StripPicture(IDB_RESULT_SMALL, images[i]), start)) << name << " row " << i;
      // The strip's pictures differ: the row does not show another one.
      const int other = images[i] == 1 ? 9 : 1;
      EXPECT_FALSE(DrawnIn(image, StripPicture(IDB_RESULT_SMALL, other), start)) << name << " row " << i;
    }
  };
  grab("kelomgr_served_cluster");
  Show(kConnected);
  EXPECT_EQ(console_->ResultImages(0), (std::vector<int>{3, 7}));
  EXPECT_EQ(console_->ResultRows(0), (Rows{{u"\\\\SRV\\C1", u"Disk 5", u"E", u"NODEB"},
                                           {u"\\\\SRV\\C2", u"Unknown", u"", u"NODEB"}}));
  grab("kelomgr_connected_cluster");
}

// The scope tree as drawn: the root shows the static folder's picture the snap-in's About object hands
// out (red its mask colour), the closed one until it is expanded and the open one after; the two
// folders under it have no picture of their own and show neither.
TEST_F(ResultPaneTest, TheTreeAsDrawn) {
  Add(nullptr);
  const QImage closed = StripPicture(IDB_FOLDER_SMALL, 0, RGB(255, 0, 0));
  const QImage open = StripPicture(IDB_FOLDER_SMALL_OPEN, 0, RGB(255, 0, 0));
  // The checks below expect one picture and rule out the other at the same place, which can hold
  // only if the two differ.
  ASSERT_NE(closed, open);
  // The lambda returns a value, so gtest's ASSERT macros cannot be used inside it; the callers
  // assert the number of rows before they index them.
  auto grab = [&](const std::string& name, std::size_t rows) {
    QWidget* window = console_->Window(0);
    window->resize(900, 400);
    window->show();
    zhk::ui::testing::Pump();
    auto g = console_->Geometry(0);
    QImage image = window->grab().toImage();
    const char* out = getenv("ZHK_UI_TEST_OUTPUT");
    std::filesystem::path folder = out != nullptr ? out : "ui-screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()), "PNG");
    EXPECT_EQ(g.scope_rows.size(), rows) << name;
    std::vector<QRect> starts;
    for (const RECT& r : g.scope_rows) starts.emplace_back(int(r.left), int(r.top), 40, int(r.bottom - r.top));
    return std::make_pair(image, starts);
  };
  auto [before, one] = grab("kelomgr_tree_closed", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(DrawnIn(before, closed, one[0]));
  EXPECT_FALSE(DrawnIn(before, open, one[0]));
  // The expected order is connected before served. The call also expands the root, which turns the
  // one row of the first grab into the three of the second.
  EXPECT_EQ(Folders(), (std::vector<std::u16string>{kConnected, kServed}));
  auto [after, three] = grab("kelomgr_tree_expanded", 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(DrawnIn(after, open, three[0]));
  EXPECT_FALSE(DrawnIn(after, closed, three[0]));
  for (int row : {1, 2}) {
    EXPECT_FALSE(DrawnIn(after, open, three[row])) << row;
    EXPECT_FALSE(DrawnIn(after, closed, three[row])) << row;
  }
}

}  // namespace
}  // namespace zhk::netdisk
