// The disk property pages through the console host: Properties on a row opens the sheet, and each page
// shows what the node and the management object's stand-in say (texts, enabled and hidden controls),
// answers help for its controls, and is deleted once when the sheet closes. Byte counts directly.
#include <QImage>

#include "base/strings.h"
#include "netdisk/disk_pages.h"
#include "netdisk/resources.h"
#include "netdisk/tests/console_fixture.h"
#include "ui/help/htmlhelp.h"
#include "ui/testing/context_help.h"
#include "win32/registry.h"

namespace zhk::netdisk {
namespace {

using testing::Box;
using testing::Connection;
using testing::Disk;
using testing::ErrorDialog;
using testing::kAvailable;
using testing::kConnected;
using testing::kServed;
using testing::Resource;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;

// What a page shows: each value field's text, and the fields disabled or hidden.
struct Shown {
  // Read with operator[], so a field that was not asked for gives an empty text instead of an
  // error.
  std::map<int, std::u16string> texts;
  std::vector<int> disabled;
  std::vector<int> hidden;
};

// The disabled and hidden lists follow the order of `ids`, and the tests compare them as vectors,
// so an expected list must keep that order. A control counts as hidden also when its page is, so
// the page must be the one on show.
Shown Look(HWND page, std::initializer_list<int> ids) {
  Shown s;
  for (int id : ids) {
    HWND control = GetDlgItem(page, id);
    s.texts[id] = Text(control);
    if (!IsWindowEnabled(control)) s.disabled.push_back(id);
    if (!IsWindowVisible(control)) s.hidden.push_back(id);
  }
  return s;
}

class DiskPagesTest : public testing::ConsoleFixture {
 protected:
  // Properties on row `row` of `folder`: `on_sheet` runs inside the sheet, which is then closed with OK.
  // `before` are modals that come before the sheet (while its pages are made and first shown).
  void Properties(const char16_t* folder, int row, std::function<void(HWND)> on_sheet,
                  std::vector<ModalStep> before = {}) {
    // A test that needs its own setup can add the snap-in before this; otherwise the first call
    // adds it for the local computer, and later calls reuse the console.
    if (console_ == nullptr) {
      Add(nullptr);
      Folders();
    }
    Show(folder);
    ASSERT_TRUE(console_->SelectResults(0, {row}));
    std::vector<ModalStep> modals = std::move(before);
    // This step names no template, caption or text, so it must stay behind the `before` steps,
    // which describe the dialogs that come ahead of the sheet.
    modals.push_back({std::nullopt, std::nullopt, std::nullopt, [on_sheet](HWND sheet) {
                        on_sheet(sheet);
                        Click(GetDlgItem(sheet, IDOK));
                      }});
    Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); }, modals);
  }
  // The number of property pages alive in the snap-in's module: 2 while a served disk's sheet is
  // open, 0 once the pages are deleted.
  int Pages() { return reinterpret_cast<KeloPartsPageCountFunction>(dlsym(snapin_module_, "KeloPartsPageCount"))(); }
};

constexpr std::initializer_list<int> kServedFields = {IDC_STATUS, IDC_CLIENT_LABEL, IDC_CLIENT, IDC_DRIVE, IDC_DISK,
                                                      IDC_RESOURCE_GROUP, IDC_RESOURCE_TEXT, IDC_OWNER, IDC_TITLE};

TEST_F(DiskPagesTest, TheServedGeneralPage) {
  const std::u16string not_resource = u"This network disk is not a cluster resource.";
  struct Case {
    const char* what;
    _DISK_INFO disk;
    std::vector<_PART_INFO> partitions;
    std::vector<ModalStep> before;
    std::u16string status, client, drives, number;
    std::vector<int> disabled;
  };
  // In the order of kServedFields. Without a client its label and field are disabled along with
  // the resource box; with one, just the box is. The second list also serves as the hidden
  // controls, since no case here is a cluster resource.
  const std::vector<int> no_client = {IDC_CLIENT_LABEL, IDC_CLIENT, IDC_RESOURCE_GROUP, IDC_RESOURCE_TEXT, IDC_OWNER};
  const std::vector<int> no_box = {IDC_RESOURCE_GROUP, IDC_RESOURCE_TEXT, IDC_OWNER};
  // The drive text joins the partitions' letters and skips those with letter 0: E, none, F gives
  // "EF", and no letter at all gives "(none)". Flags 0x05 lack 0x0A of kAvailable; the disk then
  // counts as -1, so letters and number read "Unknown" and an error comes before the sheet.
  const Case cases[] = {
      {"available, two letters and a partition without one", Disk(1, kAvailable, u"D1"),
       {{1, u'E', 0}, {2, 0, 0}, {3, u'F', 0}}, {}, u"Available", u"", u"EF", u"1", no_client},
      {"a client connected", Disk(1, kAvailable | 0x10, u"D1", u"NODEB"), {{1, u'E', 0}}, {}, u"Connected", u"NODEB",
       u"E", u"1", no_box},
      {"no partition with a letter", Disk(1, kAvailable, u"D1"), {{1, 0, 0}}, {}, u"Available", u"", u"(none)", u"1",
       no_client},
      {"not available: disk -1, its partitions cannot be read", Disk(1, 0x05, u"D1"), {},
       {ErrorDialog(u"Error retrieving network disk information.", u"e0010006", u"The disk is invalid.")}, u"",
       u"", u"Unknown", u"Unknown", no_client},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    node.disks = {c.disk};
    if (!c.partitions.empty()) node.partitions[1] = c.partitions;
    Properties(kServed, 0, [&](HWND sheet) {
      EXPECT_EQ(Text(sheet), u"Properties for D1");
      // Cancel is disabled on this sheet, which is why the helper closes it with OK.
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
      Shown s = Look(PropSheet_GetCurrentPageHwnd(sheet), kServedFields);
      EXPECT_EQ(s.texts[IDC_TITLE], u"D1");
      EXPECT_EQ(s.texts[IDC_STATUS], c.status);
      EXPECT_EQ(s.texts[IDC_CLIENT], c.client);
      EXPECT_EQ(s.texts[IDC_DRIVE], c.drives);
      EXPECT_EQ(s.texts[IDC_DISK], c.number);
      EXPECT_EQ(s.texts[IDC_RESOURCE_TEXT], not_resource);
      EXPECT_EQ(s.disabled, c.disabled);
      EXPECT_EQ(s.hidden, no_box);
    }, c.before);
    // Messages left over from closing the sheet are handled before the pages are counted.
    zhk::ui::testing::Pump();
    EXPECT_EQ(Pages(), 0);
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(DiskPagesTest, TheServedGeneralPageOfClusterDisks) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  // The flag 0x40 marks the disk as a cluster resource; 0x0F alone leaves the box hidden, as in
  // the test before.
  model_->Add(u"NODEB").disks = {Disk(4, kAvailable | 0x40, u"D4")};
  model_->Add(u"NODEB").partitions[4] = {{1, u'G', 0}};
  // D4 is both a disk of NODEB and a resource. D9 is a resource alone, in state 3 (offline) and
  // with no disk on either node, and still gets a row, the second one.
  model_->resources = {Resource(u"D4", u"ZHK Served Disk", 2, u"NODEB"),
                       Resource(u"D9", u"ZHK Served Disk", 3, u"NODEA")};
  Add(nullptr);
  Folders();
  // Served by a member as a cluster resource: the box with its owner.
  Properties(kServed, 0, [&](HWND sheet) {
    Shown s = Look(PropSheet_GetCurrentPageHwnd(sheet), kServedFields);
    EXPECT_EQ(s.texts[IDC_STATUS], u"Available");
    EXPECT_EQ(s.texts[IDC_DRIVE], u"G");
    EXPECT_EQ(s.texts[IDC_DISK], u"4");
    EXPECT_EQ(s.texts[IDC_RESOURCE_TEXT], u"This network disk is a cluster resource.");
    EXPECT_EQ(s.texts[IDC_OWNER], u"NODEB");
    EXPECT_TRUE(s.hidden.empty());
  });
  // A resource that is offline: its state in the cluster, no disk.
  Properties(kServed, 1, [&](HWND sheet) {
    Shown s = Look(PropSheet_GetCurrentPageHwnd(sheet), kServedFields);
    EXPECT_EQ(s.texts[IDC_TITLE], u"D9");
    // The status comes from the resource's state, since there is no disk to ask. Number and
    // letters are unknown, and reading the partitions fails with e0010006 before the sheet shows.
    EXPECT_EQ(s.texts[IDC_STATUS], u"Offline");
    EXPECT_EQ(s.texts[IDC_DRIVE], u"Unknown");
    EXPECT_EQ(s.texts[IDC_DISK], u"Unknown");
  }, {ErrorDialog(u"Error retrieving network disk information.", u"e0010006")});
}

TEST_F(DiskPagesTest, TheStatisticsPage) {
  _DISK_INFO d1 = Disk(1, kAvailable, u"D1");
  d1.ReadCount = 12;
  // Above 2147483647, so a count passed through a signed 32-bit value would show wrongly.
  d1.WriteCount = 3000000000LL;
  d1.ConnectSuccessCount = 4;
  d1.ConnectFailCount = 0;
  // 1572864 is 1.5 times 1048576 and shows as "1.50 MB". 1100000 / 1048576 is 1.0490..., shown as
  // "1.04 MB": the digits after the second are cut, not rounded.
  d1.ReadByteCount = 1572864;
  d1.WriteByteCount = 1100000;
  model_->Add(u"NODEA").disks = {d1};
  // The disk has an entry with no partitions, and its sheet opens without an error dialog before
  // it.
  model_->Add(u"NODEA").partitions[1] = {};
  Properties(kServed, 0, [&](HWND sheet) {
    // Pages count from 0, so this is the second one. The current page is fetched after the switch,
    // as before it the general page would be answered.
    PropSheet_SetCurSel(sheet, nullptr, 1);
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, IDC_READ_COUNT)), u"12");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_WRITE_COUNT)), u"3000000000");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_SUCCESSES)), u"4");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_FAILURES)), u"0");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_READ_BYTES)), u"1.50 MB");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_WRITE_BYTES)), u"1.04 MB");
  });
}

TEST_F(DiskPagesTest, ByteCounts) {
  // No console is made in this test, so it registers the resources itself before calling the
  // function.
  RegisterConsoleResources();
  // The unit changes at exactly 1024: 1023 stays in bytes. One byte below 1 GB is still "1023.99
  // MB" because the digits are cut; rounding would give 1024.00. A negative count gives an empty
  // text.
  const std::pair<LONGLONG, std::u16string> cases[] = {
      {0, u"0 bytes"},          {1023, u"1023 bytes"},       {1024, u"1.00 KB"},
      {1572864, u"1.50 MB"},    {1100000, u"1.04 MB"},       {(1LL << 30) - 1, u"1023.99 MB"},
      {1LL << 40, u"1.00 TB"},  {-1, u""}};
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatByteCount(value).str(), text) << value;
}

TEST_F(DiskPagesTest, TheConnectedGeneralPageInEachState) {
  const std::pair<ULONG, std::u16string> states[] = {
      {1, u"Failed"},       {2, u"Connecting"},   {3, u"Connected"}, {4, u"Disconnecting"},
      {6, u"Reconnecting"}, {7, u"Off-line"}};
  std::vector<_CLIENT_DISK_INFO> connections;
  for (const auto& [state, text] : states) {
    // State 3 gives disk C3 with number 13, so name and number tell which row a sheet belongs to.
    // Its drive map has bits 4 and 5, which are E and F counted from A at bit 0; the other states
    // have no drives. Connection() copies the name, so the temporary string may end with the
    // statement.
    connections.push_back(Connection(u"SRV", (u"C" + std::u16string(1, char16_t(u'0' + state))).c_str(), 10 + state,
                                     state, state == 3 ? (1u << 4) | (1u << 5) : 0));
  }
  model_->Add(u"NODEA").connections = connections;
  // The rows are in the order of the connections, so index i serves both. All sheets open in one
  // console, and the pages are counted once after the last of them.
  for (std::size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(states[i].first);
    Properties(kConnected, int(i), [&](HWND sheet) {
      Shown s = Look(PropSheet_GetCurrentPageHwnd(sheet),
                     {IDC_STATUS, IDC_DRIVE, IDC_DISK, IDC_TITLE, IDC_RESOURCE_GROUP, IDC_RESOURCE_TEXT, IDC_OWNER});
      EXPECT_EQ(s.texts[IDC_STATUS], states[i].second);
      EXPECT_EQ(s.texts[IDC_TITLE], u"\\\\SRV\\C" + std::u16string(1, char16_t(u'0' + states[i].first)));
      EXPECT_EQ(s.texts[IDC_DRIVE], states[i].first == 3 ? u"EF" : u"(none)");
      // A failed connection has no disk number.
      EXPECT_EQ(s.texts[IDC_DISK], states[i].first == 1 ? u"" : u"Disk " + zhk::FromUtf8(std::to_string(10 + states[i].first)));
      EXPECT_EQ(s.texts[IDC_RESOURCE_TEXT], u"This network disk is not a cluster resource.");
      EXPECT_EQ(s.hidden, (std::vector<int>{IDC_RESOURCE_GROUP, IDC_RESOURCE_TEXT, IDC_OWNER}));
    });
  }
  zhk::ui::testing::Pump();
  EXPECT_EQ(Pages(), 0);
}

TEST_F(DiskPagesTest, TheConnectedGeneralPageOfAClusterShowsTheOwner) {
  Cluster({{u"NODEA", 1}, {u"NODEB", 1}});
  // The sheet of row 0 shows "Connected" and H (bit 7), which is C2: the connection in state 8,
  // though first in the node's list, does not take that row.
  model_->Add(u"NODEB").connections = {Connection(u"SRV", u"C1", 5, 8, 0), Connection(u"SRV", u"C2", 6, 3, 1u << 7)};
  Add(nullptr);
  Folders();
  Properties(kConnected, 0, [&](HWND sheet) {
    Shown s = Look(PropSheet_GetCurrentPageHwnd(sheet), {IDC_STATUS, IDC_DRIVE, IDC_OWNER, IDC_RESOURCE_TEXT});
    EXPECT_EQ(s.texts[IDC_STATUS], u"Connected");
    EXPECT_EQ(s.texts[IDC_DRIVE], u"H");
    // The owner is the member that holds the connection. The box shows here although the
    // connection itself carries no mark of a resource.
    EXPECT_EQ(s.texts[IDC_OWNER], u"NODEB");
    EXPECT_EQ(s.texts[IDC_RESOURCE_TEXT], u"This network disk is a cluster resource.");
    EXPECT_TRUE(s.hidden.empty());
  });
}

TEST_F(DiskPagesTest, PropertiesOfAVanishedServedDiskRemoveItsRow) {
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1"), Disk(2, kAvailable, u"D2")};
  Add(nullptr);
  Folders();
  Show(kServed);
  ASSERT_TRUE(console_->SelectResults(0, {0}));
  // The disk vanishes after its row was shown and selected, so the console still holds the old
  // row. Both Add() calls answer the same node, so the iterator belongs to the list it is erased
  // from.
  model_->Add(u"NODEA").disks.erase(model_->Add(u"NODEA").disks.begin());
  // The script has the warning and no sheet: a vanished disk must not open its properties. The row
  // that stays is D2, without a refresh.
  Act([&] { console_->Verb(0, MMC_VERB_PROPERTIES); },
      {Box(u"Warning", u"Network disk D1 cannot be found.\r\n\r\nThe network disk will be removed from the list.")});
  EXPECT_EQ(console_->ResultRows(0), (testing::Rows{{u"D2", u"Disk 2", u""}}));
  EXPECT_EQ(Pages(), 0);
}

TEST_F(DiskPagesTest, EachPageIsDeletedOnceAlsoWhenTheSnapinGoesAfterwards) {
  model_->Add(u"NODEA").disks = {Disk(1, kAvailable, u"D1")};
  model_->Add(u"NODEA").partitions[1] = {};
  Properties(kServed, 0, [&](HWND sheet) {
    // Both pages exist as soon as the sheet is open, before the second was shown. Going to the
    // second makes sure that deletion is tested with both pages used.
    EXPECT_EQ(Pages(), 2);
    PropSheet_SetCurSel(sheet, nullptr, 1);
  });
  zhk::ui::testing::Pump();
  EXPECT_EQ(Pages(), 0);
  // The count is already 0 here, so a page deleted again by the closing snap-in would show as
  // another number.
  console_->Close(false);
  console_.reset();
  EXPECT_EQ(Pages(), 0);
}

TEST_F(DiskPagesTest, HelpOnTheControlsOfEachPage) {
  // A failed ASSERT inside InstallHelp would end that function alone; the macro makes it end this
  // test too, before the help is asked for.
  ASSERT_NO_FATAL_FAILURE(InstallHelp());
  auto& node = model_->Add(u"NODEA");
  node.disks = {Disk(1, kAvailable, u"D1")};
  node.partitions[1] = {};
  node.connections = {Connection(u"SRV", u"C1", 5, 3, 0)};
  // The topic each control asks for (0: none; the help window's home page).
  auto topics = zhk::ui::testing::ContextHelpTopics;
  using Topics = std::vector<std::pair<int, DWORD>>;
  // Topics belong to a page and not just to a control's number: 298 asks for topic 16 on the
  // served page and 272 on the connected one.
  Properties(kServed, 0, [&](HWND sheet) {
    EXPECT_EQ(topics(PropSheet_GetCurrentPageHwnd(sheet), {288, 291, 295, 296, 298, 299, 301, 352}),
              (Topics{{288, 11}, {291, 12}, {295, 15}, {296, 10}, {298, 16}, {299, 17}, {301, 18}, {352, 64}}));
    PropSheet_SetCurSel(sheet, nullptr, 1);
    EXPECT_EQ(topics(PropSheet_GetCurrentPageHwnd(sheet), {314, 316, 317, 319, 322, 324, 325, 328}),
              (Topics{{314, 19}, {316, 20}, {317, 21}, {319, 22}, {322, 23}, {324, 25}, {325, 26}, {328, 27}}));
  });
  Properties(kConnected, 0, [&](HWND sheet) {
    EXPECT_EQ(topics(PropSheet_GetCurrentPageHwnd(sheet), {289, 294, 297, 298, 299, 300, 353}),
              (Topics{{289, 267}, {294, 271}, {297, 266}, {298, 272}, {299, 273}, {300, 274}, {353, 65}}));
  });
}

}  // namespace
}  // namespace zhk::netdisk

namespace zhk::netdisk {
namespace {

// The place of a control in its page (pixels) and the place its template gives it.
std::pair<RECT, RECT> Places(HWND page, UINT template_id, int id) {
  // Both places end up in pixels of the page. The window's place is in screen coordinates and is
  // mapped as two points; the template's is in dialog units and depends on the page's font: with
  // base units of 8 by 16 pixels, x 10 becomes 20 and y 16 becomes 32. A control not in the
  // template leaves an empty rectangle.
  RECT at{};
  HWND control = GetDlgItem(page, id);
  GetWindowRect(control, &at);
  MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&at), 2);
  RECT want{};
  if (const DialogTemplate* t = zhk::ui::FindDialogTemplate(AfxGetResourceHandle(), int(template_id))) {
    for (const DialogItem& item : t->items) {
      if (item.id == id) want = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
    }
  }
  MapDialogRect(page, &want);
  return {at, want};
}

// Whether the image has text-dark pixels inside `r`.
bool Drawn(const QImage& image, const RECT& r) {
  // The rectangle is cut to the image, so a control that reaches over the edge reads no pixel
  // outside. An empty rectangle answers false. Lightness runs from 0 to 255, and below 100 counts
  // as text.
  for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, image.height()); ++y) {
    for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, image.width()); ++x) {
      if (image.pixelColor(x, y).lightness() < 100) return true;
    }
  }
  return false;
}

using DiskPagesScreens = DiskPagesTest;

// Each page grabbed: its value fields lie where the template puts them and show their text there;
// the Cluster Resource box is drawn only when shown.
TEST_F(DiskPagesScreens, ThePagesAsDrawn) {
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  // The flags add up to 0x5F: available, a client connected and a cluster resource. No entry in
  // the model's resources is made for D4, so the box must come from 0x40 alone. The client gives
  // IDC_CLIENT a text, without which Drawn() would fail for it.
  _DISK_INFO d = Disk(4, kAvailable | 0x40 | 0x10, u"D4", u"CLIENT7");
  d.ReadCount = 5;
  d.ReadByteCount = 1572864;
  d.WriteCount = 6;
  d.WriteByteCount = 2048;
  d.ConnectSuccessCount = 2;
  model_->Add(u"NODEB").disks = {d, Disk(5, kAvailable, u"D5")};
  model_->Add(u"NODEB").partitions[4] = {{1, u'G', 0}};
  model_->Add(u"NODEB").partitions[5] = {};
  model_->Add(u"NODEA").connections = {Connection(u"SRV", u"C1", 9, 3, 1u << 4)};
  Add(nullptr);
  Folders();
  // Places() looks the templates up from the test itself, so they are registered here as well.
  RegisterConsoleResources();
  auto check = [](HWND page, UINT template_id, std::initializer_list<int> values, bool box, const std::string& name) {
    QImage image = zhk::ui::testing::Grab(page, name);
    ASSERT_FALSE(image.isNull());
    for (int id : values) {
      SCOPED_TRACE(id);
      auto [at, want] = Places(page, template_id, id);
      EXPECT_EQ(at.left, want.left);
      EXPECT_EQ(at.top, want.top);
      EXPECT_EQ(at.right, want.right);
      EXPECT_EQ(at.bottom, want.bottom);
      EXPECT_TRUE(Drawn(image, at));
    }
    auto [group, want] = Places(page, template_id, IDC_RESOURCE_GROUP);
    // Looks at the place the template gives the box. With `box` false, no dark pixel may be there,
    // neither from its caption nor from the fields inside it.
    EXPECT_EQ(Drawn(image, want), box);
  };
  Properties(kServed, 0, [&](HWND sheet) {
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    check(page, IDD_SERVICE_GENERAL, {IDC_STATUS, IDC_CLIENT, IDC_DRIVE, IDC_DISK, IDC_OWNER, IDC_TITLE}, true,
          "kelomgr_served_general_cluster");
    PropSheet_SetCurSel(sheet, nullptr, 1);
    page = PropSheet_GetCurrentPageHwnd(sheet);
    QImage image = zhk::ui::testing::Grab(page, "kelomgr_served_statistics");
    // Just the left and top edges are compared here. The failures were left at 0, and that "0"
    // must be drawn too.
    for (int id : {IDC_READ_COUNT, IDC_READ_BYTES, IDC_WRITE_COUNT, IDC_WRITE_BYTES, IDC_SUCCESSES, IDC_FAILURES}) {
      SCOPED_TRACE(id);
      auto [at, want] = Places(page, IDD_SERVICE_STATISTICS, id);
      EXPECT_EQ(at.left, want.left);
      EXPECT_EQ(at.top, want.top);
      EXPECT_TRUE(Drawn(image, at));
    }
  });
  // D5 has no client, so IDC_CLIENT is empty and left out of the list; the drive field stays in,
  // as it shows "(none)". Its flags lack 0x40, so no box is drawn although its node is in the
  // cluster.
  Properties(kServed, 1, [&](HWND sheet) {
    check(PropSheet_GetCurrentPageHwnd(sheet), IDD_SERVICE_GENERAL, {IDC_STATUS, IDC_DRIVE, IDC_DISK, IDC_TITLE}, false,
          "kelomgr_served_general");
  });
  Properties(kConnected, 0, [&](HWND sheet) {
    check(PropSheet_GetCurrentPageHwnd(sheet), IDD_CLIENT_DISK_GENERAL,
          {IDC_STATUS, IDC_DRIVE, IDC_DISK, IDC_TITLE, IDC_OWNER}, true, "kelomgr_connected_general");
  });
}

}  // namespace
}  // namespace zhk::netdisk
