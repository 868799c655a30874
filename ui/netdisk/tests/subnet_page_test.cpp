// The console build of the "IP Subnets" page through the console host: loading, scanning and saving
// through the management object (the stand-in's exact log), failures, the cluster's member combo, tool
// tips and help. The octet fields and the list editing are the shared source's, tested in the
// control-panel build.
#include <QImage>

#include "base/strings.h"
#include "netdisk/subnet_console.h"
#include "netdisk/tests/console_fixture.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/help/htmlhelp.h"
#include "ui/testing/context_help.h"

namespace zhk::netdisk {
namespace {

using testing::Box;
using testing::ErrorDialog;
using testing::kConnected;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;
using Rows = std::vector<std::u16string>;

// Octets go in network order, the first in the lowest byte. Subnet(10, 1, 2, 3, 16) gives address
// 0x0302010A, mask 0x0000FFFF and broadcast 0xFFFF010A, which reads as 10.1.255.255. mask_bits
// must stay within 0 to 32, or the shift count below turns negative.
KELOSUBNETINFORMATION Subnet(BYTE a, BYTE b, BYTE c, BYTE d, BYTE mask_bits) {
  const DWORD address = DWORD(a) | DWORD(b) << 8 | DWORD(c) << 16 | DWORD(d) << 24;
  DWORD mask = 0;
  for (int i = 0; i < mask_bits; ++i) mask |= 1u << (31 - i);
  // The loop set the bits from the top down, so the bytes are reversed here to match the address's
  // order: /24 goes from 0xFFFFFF00 to 0x00FFFFFF. Without this the broadcast on the next line
  // would fill the wrong octets.
  mask = ((mask >> 24) & 0xFF) | ((mask >> 8) & 0xFF00) | ((mask << 8) & 0xFF0000) | ((mask << 24) & 0xFF000000);
  return {16, address, mask, address | ~mask};
}

const KELOSUBNETINFORMATION kNet1 = Subnet(10, 1, 2, 3, 16), kNet2 = Subnet(192, 168, 5, 0, 24),
                            kNet3 = Subnet(172, 16, 0, 2, 24);

HWND List(HWND page) { return GetDlgItem(page, IDC_SUBNET_LIST); }
HWND Toolbar(HWND page) { return GetDlgItem(page, IDC_SUBNET_TOOLBAR); }

// The list's addresses (first column), in order.
Rows Addresses(HWND page) {
  Rows rows;
  const int count = int(SendMessageW(List(page), LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    // Cleared for each row, so a row that yields no text reads as empty instead of repeating the
    // one before.
    WCHAR text[64] = {};
    LVITEMW item{};
    item.pszText = text;
    item.cchTextMax = 64;
    SendMessageW(List(page), LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
    rows.push_back(text);
  }
  return rows;
}

// A real click on a toolbar button.
void Button(HWND page, int command) {
  // TB_GETITEMRECT takes a button's position, not its command, so the command is translated first.
  const int index = int(SendMessageW(Toolbar(page), TB_COMMANDTOINDEX, WPARAM(command), 0));
  RECT r{};
  SendMessageW(Toolbar(page), TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
  // The rectangle is in the toolbar's client coordinates, which is what the click takes; the
  // centre keeps it off the button's edges.
  Click(Toolbar(page), QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  zhk::ui::testing::Pump();
}

// Sets selection and focus by message, without a click, and leaves the other rows' state as it is.
// Rows count from 0.
void SelectRow(HWND page, int row) {
  LVITEMW state{};
  state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(List(page), LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
}

class SubnetPageTest : public testing::ConsoleFixture {
 protected:
  // Opens the connected-disks folder's Properties (`opening`: the modals while the page loads), runs
  // `on_page` in the sheet and presses OK (`inside`: the modals of both); `then`, when given, runs after
  // OK in a sheet that stays open and closes it. Answers the calls made on opening and on OK.
  std::pair<std::string, std::string> Open(std::vector<ModalStep> opening, const std::function<void(HWND)>& on_page,
                                           std::vector<ModalStep> inside = {},
                                           std::function<void(HWND)> then = nullptr) {
    // A console that is already there is reused, so a test can open the page twice in one console
    // or build its own beforehand. A test that changes the setup has to reset console_ to get a
    // new one.
    if (console_ == nullptr) {
      Add(nullptr);
      Folders();
    }
    Show(kConnected);
    std::string on_open, on_ok;
    std::vector<ModalStep> modals = std::move(opening);
    // The sheet's step is queued behind the opening modals, because those appear while the page
    // loads, before the sheet can be driven. It captures locals by reference, which holds because
    // it runs within Act below, before Open returns.
    modals.push_back({std::nullopt, std::nullopt, std::nullopt, [&](HWND sheet) {
                        on_open = Calls();
                        on_page(PropSheet_GetCurrentPageHwnd(sheet));
                        // Calls() hands over what was logged since it was last read. This read
                        // drops what on_page caused, such as a scan, so on_ok holds only what OK
                        // sent.
                        Calls();
                        Click(GetDlgItem(sheet, IDOK));
                        on_ok = Calls();
                        // Reached with the sheet still open only when OK did not close it, as
                        // after a failed save; `then` has to close it, or the modal Properties
                        // call would not end.
                        if (then) then(PropSheet_GetCurrentPageHwnd(sheet));
                      }});
    // These come last although they appear while the sheet's step is still running: they are
    // nested in it, and it has already been taken from the queue by then.
    for (auto& m : inside) modals.push_back(m);
    Act([&] { EXPECT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES)); }, modals);
    zhk::ui::testing::Pump();
    // The module's page count must be back at zero once the sheet is gone, so a page left behind
    // fails the test that opened it.
    EXPECT_EQ(reinterpret_cast<KeloPartsPageCountFunction>(dlsym(snapin_module_, "KeloPartsPageCount"))(), 0);
    return {on_open, on_ok};
  }
};

// The load's first call passes room for 0 records to learn the count; a second call then asks with
// room for that many. With three subnets stored the log is kGet0 + Get(3).
const std::string kGet0 = "#1 NODEA IDiskServicesMgr.MDCGetSubnetInformation(0)\n";
std::string Get(int room) {
  return "#1 NODEA IDiskServicesMgr.MDCGetSubnetInformation(" + std::to_string(room) + ")\n";
}
std::string Set(int count) {
  return "#1 NODEA IDiskServicesMgr.MDCSetSubnetInformation(" + std::to_string(count) + ")\n";
}

TEST_F(SubnetPageTest, LoadingScanningAndSaving) {
  // One run of the page: what the node holds, the status of its count call and an optional failing
  // method with its status, then the modals and the edit. `rows` and `usable` are checked before
  // OK; `opened`, `sent` and `after` once the sheet has closed. A null `act` leaves the page
  // untouched.
  struct Case {
    const char* what;
    std::vector<KELOSUBNETINFORMATION> stored, scanned;
    ULONG count_status;
    std::optional<std::pair<std::string, ULONG>> fault;
    std::vector<ModalStep> opening;
    std::function<void(HWND)> act;
    std::vector<ModalStep> inside;
    Rows rows;
    bool usable;
    std::string opened, sent;
    std::vector<KELOSUBNETINFORMATION> after;
  };
  // Statuses 0 and 234 on the count call both lead to the second call. A load failing with 2
  // counts as an empty list that can be edited and saved, while 1722 disables the page and OK
  // sends nothing. The error dialogs show the status in hexadecimal, so 1722 appears as 6ba.
  const Case cases[] = {
      {"count 3 with status 0: three rows; a deletion saved", {kNet1, kNet2, kNet3}, {}, 0, {}, {},
       [](HWND page) {
         // Row 1 is the middle one, kNet2, so the deletion leaves kNet1 and kNet3 in their order.
         SelectRow(page, 1);
         Button(page, ID_SUBNET_DELETE);
       },
       {}, {u"10.1.2.3", u"172.16.0.2"}, true, kGet0 + Get(3), Set(2), {kNet1, kNet3}},
      {"count 3 with status 234", {kNet1, kNet2, kNet3}, {}, 234, {}, {}, nullptr, {},
       {u"10.1.2.3", u"192.168.5.0", u"172.16.0.2"}, true, kGet0 + Get(3), Set(3), {kNet1, kNet2, kNet3}},
      {"no list stored yet: empty, and saved", {}, {kNet2}, 0, std::pair<std::string, ULONG>{"MDCGetSubnetInformation", 2},
       {}, [](HWND page) { Button(page, ID_SUBNET_SCAN); }, {}, {u"192.168.5.0"}, true, kGet0,
       Set(1), {kNet2}},
      {"a failed load: 228, disabled, nothing saved", {kNet1}, {}, 0,
       std::pair<std::string, ULONG>{"MDCGetSubnetInformation", 1722},
       {ErrorDialog(u"Could not retrieve subnet information.", u"6ba")}, nullptr,
       {}, {}, false, kGet0, "", {kNet1}},
      {"a scan: the duplicate skipped without a word", {kNet1}, {kNet2, kNet1}, 0, {}, {},
       [](HWND page) { Button(page, ID_SUBNET_SCAN); }, {}, {u"10.1.2.3", u"192.168.5.0"}, true, kGet0 + Get(1),
       Set(2), {kNet1, kNet2}},
      {"a failed scan: 229", {kNet1}, {kNet2}, 0, std::pair<std::string, ULONG>{"MDCGetScannedSubnetInformation", 5},
       {}, [](HWND page) { Button(page, ID_SUBNET_SCAN); },
       {ErrorDialog(u"Could not scan for subnet information.", u"5")}, {u"10.1.2.3"}, true, kGet0 + Get(1), Set(1),
       {kNet1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh model here and a fresh console at the end of the loop, which lets all
    // the expected logs name object #1.
    model_->Reset();
    seen_ = 0;
    auto& node = model_->Add(u"NODEA");
    node.driver_mask = 3;
    node.subnets = c.stored;
    node.scanned = c.scanned;
    node.subnet_count_status = c.count_status;
    // Set before Open, since the load already happens while the sheet is being opened.
    if (c.fault) model_->Fail(u"NODEA", c.fault->first, c.fault->second, S_OK);
    auto [opened, sent] = Open(c.opening, [&](HWND page) {
      if (c.act) c.act(page);
      EXPECT_EQ(Addresses(page), c.rows);
      EXPECT_EQ(bool(IsWindowEnabled(List(page))), c.usable);
      EXPECT_EQ(bool(IsWindowEnabled(Toolbar(page))), c.usable);
    }, c.inside);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(sent, c.sent);
    // Add with a name the model already has answers the existing node, so this reads what the save
    // stored.
    const auto& now = model_->Add(u"NODEA").subnets;
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(now.size(), c.after.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].dwIPAddress, c.after[i].dwIPAddress) << i;
      EXPECT_EQ(now[i].dwSubnetMask, c.after[i].dwSubnetMask) << i;
      EXPECT_EQ(now[i].dwBroadcastAddress, c.after[i].dwBroadcastAddress) << i;
    }
    console_->Close(false);
    // Makes the next Open build a new console instead of reusing this one.
    console_.reset();
  }
}

// A save that fails says so (text 13) and keeps the sheet open with the list as it was edited.
TEST_F(SubnetPageTest, AFailedSaveKeepsTheEdits) {
  model_->Add(u"NODEA").subnets = {kNet1, kNet2};
  model_->Fail(u"NODEA", "MDCSetSubnetInformation", 5, S_OK);
  auto [opened, sent] = Open(
      {}, [](HWND page) {
        SelectRow(page, 0);
        Button(page, ID_SUBNET_DELETE);
      },
      {Box(u"Error", u"Error saving the subnet information to the registry.")},
      [&](HWND page) {
        EXPECT_EQ(Addresses(page), (Rows{u"192.168.5.0"}));
        // With the fault gone, the second OK goes through and closes the sheet. It must send the
        // same single record again, which shows that the edit outlived the failure.
        model_->faults.clear();
        Calls();
        Click(GetDlgItem(GetParent(page), IDOK));
        EXPECT_EQ(Calls(), Set(1));
      });
  EXPECT_EQ(sent, Set(1));
  EXPECT_EQ(model_->Add(u"NODEA").subnets.size(), 1u);
}

TEST_F(SubnetPageTest, ClusterMembers) {
  // The cluster is set up before the console is built, so that the console starts out with both
  // members. Open then finds console_ set and keeps it for both runs.
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  model_->Add(u"NODEA").subnets = {kNet1, kNet2};
  model_->Add(u"NODEB").subnets = {kNet3};
  Add(nullptr);
  Folders();
  auto change = [](HWND page, int to) {
    HWND combo = GetDlgItem(page, IDC_SUBNET_COMPUTER);
    SendMessageW(combo, CB_SETCURSEL, WPARAM(to), 0);
    // CB_SETCURSEL does not notify the parent, so the selection change is sent by hand; without it
    // the page would not learn of the new member.
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_SUBNET_COMPUTER, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  };
  const std::u16string ask = u"The current settings have been modified but not saved.\r\n\r\nDo you wish to save these changes?";
  // Yes: the edit goes to the member shown before, on its own object; then the other is loaded.
  std::string switched;
  Open({}, [&](HWND page) {
    HWND combo = GetDlgItem(page, IDC_SUBNET_COMPUTER);
    EXPECT_TRUE(IsWindowVisible(combo));
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(Addresses(page), (Rows{u"10.1.2.3", u"192.168.5.0"}));
    SelectRow(page, 0);
    Button(page, ID_SUBNET_DELETE);
    // Drops the earlier calls, so that `switched` holds only what changing the member sends.
    Calls();
    change(page, 1);
    switched = Calls();
    EXPECT_EQ(Addresses(page), (Rows{u"172.16.0.2"}));
  }, {Box(u"Warning", ask, IDYES)});
  EXPECT_EQ(switched, "#2 NODEA IDiskServicesMgr.MDCSetSubnetInformation(1)\n"
                      "#3 NODEB IDiskServicesMgr.MDCGetSubnetInformation(0)\n"
                      "#3 NODEB IDiskServicesMgr.MDCGetSubnetInformation(1)\n");
  EXPECT_EQ(model_->Add(u"NODEA").subnets.size(), 1u);
  // No: nothing is sent, the other member is loaded.
  Open({}, [&](HWND page) {
    SelectRow(page, 0);
    Button(page, ID_SUBNET_DELETE);
    Calls();
    change(page, 1);
    switched = Calls();
    EXPECT_EQ(Addresses(page), (Rows{u"172.16.0.2"}));
  }, {Box(u"Warning", ask, IDNO)});
  EXPECT_EQ(switched, "#3 NODEB IDiskServicesMgr.MDCGetSubnetInformation(0)\n"
                      "#3 NODEB IDiskServicesMgr.MDCGetSubnetInformation(1)\n");
  EXPECT_EQ(model_->Add(u"NODEA").subnets.size(), 1u);
}

TEST_F(SubnetPageTest, ToolTipsAndHelp) {
  ASSERT_NO_FATAL_FAILURE(InstallHelp());
  model_->Add(u"NODEA").subnets = {kNet1};
  Open({}, [](HWND page) {
    const std::pair<int, std::u16string> tips[] = {{ID_SUBNET_NEW, u"New Subnet"},     {ID_SUBNET_DELETE, u"Delete Subnet"},
                                                   {ID_SUBNET_EDIT, u"Edit Subnet"},   {ID_SUBNET_MOVE_UP, u"Move Up"},
                                                   {ID_SUBNET_MOVE_DOWN, u"Move Down"}, {ID_SUBNET_SCAN, u"Scan for Subnets"}};
    for (const auto& [command, text] : tips) {
      // The tool tip's request is sent to the page directly, with the button's command as its id,
      // so no hovering or delay is involved. A null text is read as empty and fails the comparison
      // instead of crashing.
      NMTTDISPINFOW info{};
      info.hdr.hwndFrom = Toolbar(page);
      info.hdr.idFrom = UINT_PTR(command);
      info.hdr.code = TTN_GETDISPINFOW;
      SendMessageW(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
      EXPECT_EQ(std::u16string(info.lpszText != nullptr ? info.lpszText : u""), text) << command;
    }
    using Topics = std::vector<std::pair<int, DWORD>>;
    EXPECT_EQ(zhk::ui::testing::ContextHelpTopics(page, {IDC_SUBNET_LIST, IDC_SUBNET_TEXT, IDC_SUBNET_COMPUTER}),
              (Topics{{IDC_SUBNET_LIST, 48}, {IDC_SUBNET_TEXT, 61}, {IDC_SUBNET_COMPUTER, 1065}}));
    // The toolbar's topic is the button's under the cursor.
    auto topic = [&](POINT at) -> DWORD {
      zhk::ui::ClearHelpCalls();
      HELPINFO info{};
      info.cbSize = sizeof info;
      info.iContextType = HELPINFO_WINDOW;
      info.iCtrlId = IDC_SUBNET_TOOLBAR;
      info.hItemHandle = Toolbar(page);
      info.MousePos = at;
      SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
      auto calls = zhk::ui::HelpCalls();
      // Anything but exactly one help call with one pair answers 0, which lies outside the
      // expected topics and so fails the check.
      return calls.size() == 1 && calls[0].pairs.size() == 1 ? calls[0].pairs[0].second : 0;
    };
    for (int i = 0; i < 6; ++i) {
      RECT r{};
      SendMessageW(Toolbar(page), TB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r));
      POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      // HELPINFO carries the mouse position in screen coordinates, while the button's rectangle is
      // relative to the toolbar.
      ClientToScreen(Toolbar(page), &at);
      // Topics follow the buttons' positions: the first button gives 49 and the sixth 54.
      EXPECT_EQ(topic(at), DWORD(49 + i)) << i;
    }
  });
}

using SubnetPageScreens = SubnetPageTest;

// The page as drawn in both layouts: without a cluster the list takes the combo box's place; the
// toolbar's last button ends at the list's right edge.
TEST_F(SubnetPageScreens, SingleAndClusterLayouts) {
  auto check = [](HWND page, bool cluster, const std::string& name) {
    RECT list{}, combo{}, last{};
    GetWindowRect(List(page), &list);
    GetWindowRect(GetDlgItem(page, IDC_SUBNET_COMPUTER), &combo);
    SendMessageW(Toolbar(page), TB_GETITEMRECT, 5, reinterpret_cast<LPARAM>(&last));
    // Converts the rectangle's two corners to screen coordinates, so that it can be compared with
    // the window rectangles above.
    MapWindowPoints(Toolbar(page), nullptr, reinterpret_cast<POINT*>(&last), 2);
    EXPECT_EQ(last.right, list.right);
    EXPECT_LE(last.bottom, list.top);
    EXPECT_EQ(bool(IsWindowVisible(GetDlgItem(page, IDC_SUBNET_COMPUTER))), cluster);
    EXPECT_EQ(bool(IsWindowVisible(GetDlgItem(page, IDC_SUBNET_COMPUTER_LABEL))), cluster);
    if (cluster) {
      EXPECT_GT(list.top, combo.bottom);
    } else {
      // A hidden window keeps its rectangle, so the invisible combo box still marks where the list
      // has to start.
      EXPECT_EQ(list.top, combo.top);
    }
    // Checks only that an image was produced; its pixels are not compared with anything.
    EXPECT_FALSE(zhk::ui::testing::Grab(page, name).isNull());
  };
  model_->Add(u"NODEA").subnets = {kNet1, kNet2};
  Open({}, [&](HWND page) { check(page, false, "kelomgr_subnets_single"); });
  console_->Close(false);
  // The second layout needs a console built after the cluster is set up, so the single-node one is
  // dropped first.
  console_.reset();
  Cluster({{u"NODEA", 3}, {u"NODEB", 3}});
  Open({}, [&](HWND page) { check(page, true, "kelomgr_subnets_cluster"); });
}

}  // namespace
}  // namespace zhk::netdisk
