// The served disk's pages of the extension through the console host: Properties on a virtual disk of
// the snapshot console's stand-in adds "Network Disk Info" and "Network Disk Statistics" for a served
// disk, nothing for one that is not; what the pages show, and help on their controls.
#include "netdisk/disk_pages.h"
#include "netdisk_ext/tests/ext_fixture.h"
#include "ui/help/htmlhelp.h"

namespace zhk::netdisk_ext {
namespace {

using testing::Disk;
using testing::Item;
using zhk::ui::testing::Click;
using zhk::ui::testing::Text;
namespace nd = zhk::netdisk;

constexpr ULONG kAvailable = 0x0F;

class PagesTest : public testing::ExtFixture {
 protected:
  // Properties on `item`: `on_sheet` runs inside the sheet, which is then closed with OK.
  void Properties(const char16_t* item, std::function<void(HWND)> on_sheet) {
    // A failing ASSERT returns from this helper alone; the calling test goes on without the sheet.
    ASSERT_TRUE(Select(item));
    // Act() expects exactly one modal step and checks that none is left pending, so a sheet that
    // never opens fails the test rather than silently skipping the checks in `on_sheet`. Those run
    // before the click on OK because the controls are gone once the sheet closes.
    Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); },
        {{std::nullopt, std::nullopt, std::nullopt, [on_sheet](HWND sheet) {
            on_sheet(sheet);
            Click(GetDlgItem(sheet, IDOK));
          }}});
    zhk::ui::testing::Pump();
  }
  // Selecting the page comes first, as the title is read from the current page. The sheet stays on
  // that page afterwards, so checks on another page's controls belong before this call.
  static std::u16string PageTitle(HWND sheet, int index) {
    PropSheet_SetCurSel(sheet, nullptr, index);
    return Text(PropSheet_GetCurrentPageHwnd(sheet));
  }
};

TEST_F(PagesTest, TheInfoPageOfAServedDisk) {
  struct Case {
    const char* what;
    _DISK_INFO disk;
    std::function<void()> setup;
    std::u16string status, client, drives;
    bool client_enabled, box;
  };
  // The extra bits change what the page shows: with 0x10 the status reads "Connected" and the
  // client's name is enabled, with 0x40 the cluster resource box appears.
  _DISK_INFO connected = Disk(7, kAvailable | 0x10, u"ND7", u"NODEB");
  _DISK_INFO clustered = Disk(7, kAvailable | 0x40, u"ND7");
  // In the first row disk 7 has three partitions with the letters F, none and G. The one without a
  // letter is left out, which gives "FG". A disk without partitions and a failed partition count
  // both show "(none)".
  const Case cases[] = {
      {"available, two letters", Disk(7, kAvailable, u"ND7"),
       [this] { model_->nodes[u"NODEA"].partitions[7] = {{1, u'F', 0}, {2, 0, 0}, {3, u'G', 0}}; }, u"Available",
       u"", u"FG", false, false},
      {"a client connected", connected, [] {}, u"Connected", u"NODEB", u"(none)", true, false},
      {"the partitions cannot be read: no dialog",
       Disk(7, kAvailable, u"ND7"), [this] { model_->Fail(u"NODEA", "MDSGetPartitionCount", 0xE0010006); },
       u"Available", u"", u"(none)", false, false},
      {"a cluster resource", clustered, [] {}, u"Available", u"", u"(none)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    node.disks = {Disk(3, kAvailable, u"ND3"), c.disk};
    // Runs after the model was reset and NODEA added again, otherwise the row's partitions or
    // fault would be lost.
    c.setup();
    Add({Item(u"v1 (F:)", 7, u'F')});
    Properties(u"v1 (F:)", [&](HWND sheet) {
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDCANCEL)));
      HWND page = PropSheet_GetCurrentPageHwnd(sheet);
      EXPECT_EQ(Text(page), u"Network Disk Info");
      EXPECT_EQ(Text(GetDlgItem(page, IDC_EXT_TITLE)), u"ND7");
      EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_DISK)), u"7");
      EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_STATUS)), c.status);
      EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_CLIENT)), c.client);
      EXPECT_EQ(IsWindowEnabled(GetDlgItem(page, nd::IDC_CLIENT)) != FALSE, c.client_enabled);
      EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_DRIVE)), c.drives);
      EXPECT_EQ(IsWindowVisible(GetDlgItem(page, nd::IDC_RESOURCE_GROUP)) != FALSE, c.box);
      // The text is set in either case, even while the group around it is hidden, so it is checked
      // for every row; the owner is checked just for a cluster resource.
      EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_RESOURCE_TEXT)),
                c.box ? u"This network disk is a cluster resource." : u"This network disk is not a cluster resource.");
      if (c.box) {
        EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_OWNER)), u"NODEA");
      }
      EXPECT_EQ(PageTitle(sheet, 1), u"Network Disk Statistics");
    });
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(PagesTest, TheStatisticsPageShowsTheDisksCounters) {
  _DISK_INFO disk = Disk(7, kAvailable, u"ND7");
  disk.ReadCount = 12;
  // Larger than a signed 32-bit number can hold (2147483647), so a counter narrowed on its way to
  // the page would show up.
  disk.WriteCount = 3000000000LL;
  disk.ConnectSuccessCount = 4;
  disk.ReadByteCount = 1572864;
  // Divided by 1048576 this is 1.0490..., and the page shows "1.04 MB": the second decimal is cut
  // off, not rounded, as rounding would give 1.05. The read bytes come out at exactly 1.5.
  disk.WriteByteCount = 1100000;
  model_->nodes[u"NODEA"].disks = {disk};
  Add({Item(u"v1 (F:)", 7, u'F')});
  Properties(u"v1 (F:)", [&](HWND sheet) {
    // The sheet opens on the info page, so the statistics page has to be selected before its
    // window can be fetched.
    PropSheet_SetCurSel(sheet, nullptr, 1);
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_READ_COUNT)), u"12");
    EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_WRITE_COUNT)), u"3000000000");
    EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_SUCCESSES)), u"4");
    EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_READ_BYTES)), u"1.50 MB");
    EXPECT_EQ(Text(GetDlgItem(page, nd::IDC_WRITE_BYTES)), u"1.04 MB");
  });
}

TEST_F(PagesTest, ADiskNotServedGetsNoPage) {
  // The same flags as the menu test's disk that is not served. The disk is in the node's list, so
  // it is its flags that keep the pages away.
  model_->nodes[u"NODEA"].disks = {Disk(7, 0x03, u"")};
  Add({Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  // No page at all: no sheet opens.
  std::string calls = Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); });
  // The log ends with the disk list: neither partitions nor anything else is read for a disk that
  // gets no page.
  EXPECT_EQ(calls,
            "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
            "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n");
}

TEST_F(PagesTest, HelpOnTheInfoPagesControls) {
  ASSERT_NO_FATAL_FAILURE(InstallHelp());
  model_->nodes[u"NODEA"].disks = {Disk(7, kAvailable, u"ND7")};
  Add({Item(u"v1 (F:)", 7, u'F')});
  using Topics = std::vector<std::pair<int, DWORD>>;
  Topics got;
  Properties(u"v1 (F:)", [&](HWND sheet) {
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    for (int id : {288, 291, 295, 297, 298, 299, 300, 314, 315, 352}) {
      // Cleared for each control, so that the size check below counts the calls of this one
      // message.
      zhk::ui::ClearHelpCalls();
      HELPINFO info{};
      info.cbSize = sizeof info;
      info.iContextType = HELPINFO_WINDOW;
      info.iCtrlId = id;
      info.hItemHandle = GetDlgItem(page, id);
      SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
      auto calls = zhk::ui::HelpCalls();
      // Stays 0 unless the message led to exactly one context help call with a single pair;
      // control 352 is expected to end up this way.
      DWORD topic = 0;
      if (calls.size() == 1 && calls[0].command == HH_TP_HELP_CONTEXTMENU && calls[0].pairs.size() == 1) {
        topic = calls[0].pairs[0].second;
      }
      got.push_back({id, topic});
    }
  });
  // Compared after the sheet has closed, in the order of the loop. If the sheet had not opened,
  // the list would be empty and fail here. Controls 314 and 315 share topic 64.
  EXPECT_EQ(got, (Topics{{288, 11}, {291, 12}, {295, 15}, {297, 10}, {298, 16}, {299, 17}, {300, 18}, {314, 64},
                         {315, 64}, {352, 0}}));
}

}  // namespace
}  // namespace zhk::netdisk_ext
