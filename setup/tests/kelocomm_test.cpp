// The applet "Network Disks" through the Control Panel stand-in: its answers to the CPL messages, and
// its "IP Subnets" page on this computer's "IPConfig" value, driven with real input offscreen.
#include <gtest/gtest.h>

#include <QPoint>
#include <QString>
#include <QImage>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kelo_mgt_ext/ipconfig.h"
#include "netdisk/subnet_page.h"
#include "registry/store.h"
#include "setup/tests/setup_test_env.h"
#include "ui/control/control_panel.h"
#include "ui/help/htmlhelp.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/context_help.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"

namespace {

using Bytes = std::vector<BYTE>;
using zhk::registry::Value;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using namespace zhk::netdisk;

// OpenSheet finds the property sheet by this title, so it has to match the applet's caption
// exactly.
constexpr const char16_t* kSheet = u"Network Disks Properties";

// Dotted texts as a test writes them; IpConfig turns each pair into a stored record and derives
// the broadcast address itself.
struct Subnet {
  const char* address;
  const char* mask;
};

// A text that does not parse fails the test but still returns a value. EXPECT is used because
// gtest's ASSERT macros need a function returning void.
DWORD Ip(const char* text) {
  DWORD a = 0;
  EXPECT_TRUE(zhk::kelo::ParseDottedAddress(zhk::FromUtf8(text), &a)) << text;
  return a;
}

// Builds the bytes the tests put in the registry and compare with after OK. The page's own record
// builder does the encoding, so these comparisons check which entries are saved and in which
// order, not the layout itself.
Bytes IpConfig(const std::vector<Subnet>& list, DWORD version = 1) {
  std::vector<KELOSUBNETINFORMATION> records;
  for (const Subnet& s : list) records.push_back({16, Ip(s.address), Ip(s.mask), Ip(s.address) | ~Ip(s.mask)});
  Bytes b = zhk::kelo::BuildIpConfig(records.data(), DWORD(records.size()));
  // Overwrites the first byte, with 1 by default. Passing 2 gives a value that differs from a
  // loadable one in this byte alone. An empty list goes through here too, so the built value must
  // have at least one byte.
  b[0] = BYTE(version);
  return b;
}

// Gives each test a registry in which the applet is registered and the machine is a client. A test
// changes the registry first and then calls Load or OpenSheet, because the page takes its list
// from the store when it opens.
class KeloCommTest : public zhk::setup::testing::SetupTest {
 public:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }

 protected:
  // The base SetUp comes first because the lines after it already use store_. A test that needs
  // another client value overwrites this one before it opens the sheet.
  void SetUp() override {
    SetupTest::SetUp();
    store_->SetValue(Key(u"SOFTWARE\\ZHK Platform\\Control Panel\\Cpls"), u"KeloComm",
                     Value::Sz(zhk::FromUtf8(KELOCOMM_MODULE)));
    Client(1);
  }
  // The applet is unloaded and the events still queued are run while the base fixture is up; the
  // base is torn down last.
  void TearDown() override {
    panel_.Unload();
    zhk::ui::testing::Pump();
    SetupTest::TearDown();
  }
  // 1 makes the page editable; with 0 it opens disabled after an error message.
  void Client(DWORD value) {
    store_->SetValue(Key(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000"), u"NetDisk Client", Value::Dword(value));
  }
  void Store(const Bytes& b) {
    store_->SetValue(Key(u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM"), u"IPConfig", Value::Binary(b));
  }
  // Reads the raw bytes back without looking at the value's type. Both registry calls return
  // nonzero on failure, and a missing key or value then gives nullopt. That is not equal to any
  // byte list, so a value that was never written cannot pass for an empty one.
  std::optional<Bytes> Stored() {
    zhk::registry::KeyId hklm = 0, key = 0;
    store_->RootKey(zhk::registry::Root::LocalMachine, &hklm);
    if (store_->OpenKey(hklm, u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM", &key)) return {};
    Value v;
    if (store_->GetValue(key, u"IPConfig", &v)) return {};
    return v.data;
  }
  // Loads the applet and opens it; `actions` runs in the sheet, `steps` adds the modals it expects
  // before the sheet (the page's initialisation) and inside it.
  void OpenSheet(const std::function<void(HWND sheet)>& actions,
                 const std::function<void(ModalScript&)>& before = nullptr,
                 const std::function<void(ModalScript&)>& inside = nullptr) {
    Load();
    // The steps are queued in the order in which the windows appear: boxes from the page's
    // initialisation, the sheet, then whatever the actions open. The script is a local that has to
    // outlive the Open call below.
    ModalScript script;
    if (before) before(script);
    // The limit is a whole minute because this one step covers everything `actions` does,
    // including the dialogs it opens.
    script.Expect(ModalStep{std::nullopt, std::u16string(kSheet), std::nullopt, actions, std::chrono::seconds(60)});
    if (inside) inside(script);
    // Open returns once the sheet is closed, so `actions` must close it, normally with PressOk.
    // After this line a test can read what OK stored.
    EXPECT_EQ(panel_.Open(0, nullptr), 0);
  }

  // Returns void because ASSERT needs it. If the applet count is not one, the first problem
  // reported by the panel is printed, when there is one.
  void Load() {
    std::vector<std::string> problems;
    panel_.Load(&problems);
    ASSERT_EQ(panel_.Applets().size(), 1u) << (problems.empty() ? std::string() : problems[0]);
  }
  static HWND Page(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
  // Gives the C++ object behind the page, for state the window messages do not show, such as
  // Loaded. FromHandlePermanent creates no temporary wrapper, so a handle without an object of its
  // own gives null, as does an object of another class.
  static CKELOCommGeneralPage* PageObject(HWND sheet) {
    return dynamic_cast<CKELOCommGeneralPage*>(CWnd::FromHandlePermanent(Page(sheet)));
  }
  // The list's rows as "address mask broadcast".
  static std::vector<std::string> Rows(HWND sheet) {
    HWND list = GetDlgItem(Page(sheet), IDC_SUBNET_LIST);
    std::vector<std::string> rows;
    const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      std::string row;
      for (int c = 0; c < 3; ++c) {
        // Cleared for each cell, so a cell that returns no text reads as empty and not as the text
        // of the one before.
        WCHAR text[64] = {};
        LVITEMW item{};
        item.iSubItem = c;
        item.pszText = text;
        item.cchTextMax = 64;
        SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
        row += (c ? " " : "") + zhk::ToUtf8(text);
      }
      rows.push_back(row);
    }
    return rows;
  }
  // A real click on a toolbar button.
  static void Button(HWND sheet, int command) {
    HWND toolbar = GetDlgItem(Page(sheet), IDC_SUBNET_TOOLBAR);
    // TB_GETITEMRECT takes a position and not a command id, so the id is translated first.
    const int index = int(SendMessageW(toolbar, TB_COMMANDTOINDEX, WPARAM(command), 0));
    RECT r{};
    SendMessageW(toolbar, TB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&r));
    zhk::ui::testing::Click(toolbar, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    // Runs the events the click left queued, so the caller can check the list and the selection
    // straight away.
    zhk::ui::testing::Pump();
  }
  static bool Enabled(HWND sheet, int command) {
    HWND toolbar = GetDlgItem(Page(sheet), IDC_SUBNET_TOOLBAR);
    // This message takes the command id itself, so no index is looked up as in Button.
    return SendMessageW(toolbar, TB_ISBUTTONENABLED, WPARAM(command), 0) != 0;
  }
  static void Select(HWND sheet, int item) {
    HWND list = GetDlgItem(Page(sheet), IDC_SUBNET_LIST);
    LVITEMW state{};
    // The mask names the bits to change; both are then set, so the row becomes selected and
    // focused together.
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(item), reinterpret_cast<LPARAM>(&state));
  }
  // Types an address and a mask into the entry dialog, one octet per field.
  static std::function<void(HWND)> Enter(const char* address, const char* mask, int button = IDOK) {
    return [=](HWND dialog) {
      for (int group = 0; group < 2; ++group) {
        const QStringList octets = QString::fromUtf8(group == 0 ? address : mask).split('.');
        for (int i = 0; i < 4; ++i) {
          // Relies on the four fields of each group having consecutive ids, counted from the
          // group's first.
          HWND field = GetDlgItem(dialog, (group == 0 ? IDC_ADDRESS_FIRST : IDC_MASK_FIRST) + i);
          // The focus is set for every field because the dialog moves it on by itself after a
          // third digit.
          SetFocus(field);
          // Selects the old content so that the typed octet replaces it instead of being added to
          // it.
          SendMessageW(field, EM_SETSEL, 0, -1);
          zhk::ui::testing::TypeText(field, octets.value(i));
        }
      }
      ModalScript::Press(button)(dialog);
    };
  }
  // Closes the sheet the way a user accepts it, which saves the list where saving is allowed and
  // lets OpenSheet go on.
  static void PressOk(HWND sheet) { PropSheet_PressButton(sheet, PSBTN_OK); }

  zhk::ui::control::ControlPanel panel_;
};

TEST_F(KeloCommTest, CplAnswers) {
  Load();
  const auto& a = panel_.Applets()[0];
  EXPECT_EQ(a.name, "Network Disks");
  EXPECT_EQ(a.info, "Configure network disk properties.");
  EXPECT_EQ(a.help_file, "snapin.chm");
  EXPECT_NE(a.icon, nullptr);
  EXPECT_EQ(panel_.Send(0, CPL_SELECT, 0, 0), 1);
  // 99 is none of the CPL_ messages, and the applet answers it with 1.
  EXPECT_EQ(panel_.Send(0, 99, 0, 0), 1);
  // Unloading sends CPL_STOP and CPL_EXIT, so it has to come before the record of sent messages is
  // read.
  panel_.Unload();
  std::vector<std::pair<UINT, LONG>> sent;
  for (const auto& m : panel_.Sent()) sent.push_back({m.message, m.answer});
  const std::vector<std::pair<UINT, LONG>> expected = {
      {CPL_INIT, 1}, {CPL_GETCOUNT, 1}, {CPL_INQUIRE, 0}, {CPL_NEWINQUIRE, 0}, {CPL_SELECT, 1}, {99, 1},
      {CPL_STOP, 1}, {CPL_EXIT, 0}};
  // Compares the whole exchange, so a missing, extra or reordered message fails as well as a wrong
  // answer.
  EXPECT_EQ(sent, expected);
}

// The applet's texts and pictures are its module's own: a host program with resources of the same ids
// keeps them, and the applet shows its own.
TEST_F(KeloCommTest, TheAppletsResourcesAreItsOwnBesideTheHosts) {
  // Registered for the host, the null module, before the applet loads, so that a mix-up of the two
  // would show in either direction.
  zhk::ui::RegisterString(nullptr, 14, u"The host's");
  Load();
  EXPECT_EQ(panel_.Applets()[0].name, "Network Disks");
  EXPECT_EQ(panel_.Applets()[0].info, "Configure network disk properties.");
  WCHAR text[32];
  // The buffer is not initialised, so the comparison below may run only if a string was loaded.
  ASSERT_GT(LoadStringW(nullptr, 14, text, 32), 0);
  EXPECT_EQ(std::u16string(text), u"The host's");
}

// F1 on a control of the page: a popup from the help file in the installation folder for the page's
// help ids; any other id opens the applet's help window at its home page.
TEST_F(KeloCommTest, ContextHelp) {
  setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
  // The help file is looked up in this folder; the first help call below must name snapin.chm
  // inside it.
  store_->SetValue(Key(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000"), u"Path",
                   Value::Sz(zhk::FromUtf8(ZHK_HELP_DIR)));
  Store(IpConfig({{"10.1.2.3", "255.255.0.0"}}));
  OpenSheet([](HWND sheet) {
    HWND page = Page(sheet);
    using Topics = std::vector<std::pair<int, DWORD>>;
    EXPECT_EQ(zhk::ui::testing::ContextHelpTopics(page, {IDC_SUBNET_LIST, IDC_SUBNET_TEXT}),
              (Topics{{IDC_SUBNET_LIST, 48}, {IDC_SUBNET_TEXT, 61}}));
    HELPINFO info{};
    info.cbSize = sizeof info;
    info.iContextType = HELPINFO_WINDOW;
    info.iCtrlId = IDC_SUBNET_LIST;
    info.hItemHandle = GetDlgItem(page, IDC_SUBNET_LIST);
    SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    // A control whose help id is not one of the applet's popups.
    info.iCtrlId = IDC_SUBNET_COMPUTER;
    info.hItemHandle = GetDlgItem(page, IDC_SUBNET_COMPUTER);
    SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    // The calls are copied and the sheet closed before the ASSERT. A failing ASSERT leaves the
    // function at once, and an open sheet would then keep OpenSheet waiting.
    const std::vector<zhk::ui::HelpCall> calls = zhk::ui::HelpCalls();
    PressOk(sheet);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, HH_TP_HELP_CONTEXTMENU);
    EXPECT_EQ(calls[0].file, zhk::FromUtf8(std::string(ZHK_HELP_DIR) + "\\snapin.chm"));
    EXPECT_EQ(calls[0].inner, u"/snapin.txt");
    EXPECT_FALSE(calls[0].popup_text.empty());
    EXPECT_EQ(calls[1].command, HH_DISPLAY_TOPIC);
    EXPECT_EQ(calls[1].window_type, u"ZHKHelp_NDCONTROL");
    EXPECT_EQ(calls[1].topic, u"start.htm");
  });
}

// zhk-control lists the applets it finds registered in the node.
TEST_F(KeloCommTest, ControlPanelProgram) {
  zhk::setup::testing::SuppressGuiLibraryLeaks(dir_);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  // Without arguments the program lists the applet registered in SetUp and exits with 0. An
  // unknown applet name gives 1 and an unknown argument 2.
  const Case cases[] = {
      {{}, 0, "Network Disks\tConfigure network disk properties.\ticon\n"},
      {{"--open", "Nothing"}, 1, "zhk-control: no applet named Nothing\n"},
      {{"--list"}, 2, "zhk-control: unknown argument --list\ntry zhk-control --help\n"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(zhk::setup::testing::Run(ZHK_CONTROL_PROGRAM, c.args, &output, dir_), c.exit_code);
    // Searches for the text as a part of the output, so other lines around it do not matter.
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
}

TEST_F(KeloCommTest, NotAClientGetsADisabledPageThatWritesNothing) {
  // Replaces the 1 from SetUp, and must do so before the sheet opens, since the page checks it
  // while initialising.
  Client(0);
  const Bytes stored = IpConfig({{"10.1.2.3", "255.255.0.0"}});
  Store(stored);
  OpenSheet(
      [](HWND sheet) {
        HWND page = Page(sheet);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_SUBNET_LIST)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, IDC_SUBNET_TEXT)));
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(page, IDC_SUBNET_TOOLBAR)));
        // A subnet is stored, yet the list stays empty: a machine that is no client does not get
        // to see it.
        EXPECT_TRUE(Rows(sheet).empty());
        // No Apply button on this sheet.
        EXPECT_EQ(GetDlgItem(sheet, 0x3021), nullptr);
        PressOk(sheet);
      },
      [](ModalScript& s) {
        // Expected ahead of the sheet, because the box comes from the page's initialisation.
        s.ExpectMessageBox(u"Error",
                           u"This machine is not a network disk client.\r\n\r\nYou will not be able to set properties.",
                           IDOK);
      });
  EXPECT_EQ(Stored(), stored);
}

TEST_F(KeloCommTest, EditsChangeTheStoredListByteForByte) {
  Store(IpConfig({{"10.1.2.3", "255.255.0.0"}, {"192.168.5.0", "255.255.255.0"}}));
  // The scan finds one adapter on a known subnet and one on a new one.
  store_->SetValue(Key(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage"), u"Route",
                   Value::MultiSz({u"\"N1\""}));
  auto adapter = Key(u"SYSTEM\\CurrentControlSet\\Services\\N1\\Parameters\\Tcpip");
  store_->SetValue(adapter, u"EnableDHCP", Value::Dword(0));
  store_->SetValue(adapter, u"IPAddress", Value::MultiSz({u"192.168.5.7", u"10.9.0.1"}));
  store_->SetValue(adapter, u"SubnetMask", Value::MultiSz({u"255.255.255.0", u"255.255.0.0"}));

  OpenSheet(
      [this](HWND sheet) {
        EXPECT_EQ(Rows(sheet), (std::vector<std::string>{"10.1.2.3 255.255.0.0 10.1.255.255",
                                                         "192.168.5.0 255.255.255.0 192.168.5.255"}));
        // The first row is selected on opening, which is why moving up is disabled and moving down
        // is not.
        EXPECT_EQ(PageObject(sheet)->SelectedItem(), 0);
        EXPECT_FALSE(Enabled(sheet, ID_SUBNET_MOVE_UP));
        EXPECT_TRUE(Enabled(sheet, ID_SUBNET_MOVE_DOWN));
        zhk::ui::testing::Grab(sheet, "kelocomm_subnet_page");
        // The page's texts and column titles fit, and so do those of every template of the applet.
        using Problems = std::vector<std::string>;
        EXPECT_EQ(zhk::ui::testing::TextProblems(Page(sheet)), Problems{});
        // The instance is taken from the page's window, so the templates checked are those of the
        // applet's module and not the host's.
        EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(
                      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(Page(sheet), GWLP_HINSTANCE)), "kelocomm_template"),
                  Problems{});

        // The steps at the end of this test answer these clicks in the same order: a dialog for
        // the first, a dialog and a message box for each of the next two, and a dialog for the
        // edit. Moving or adding a click means doing the same to its steps.
        Button(sheet, ID_SUBNET_NEW);  // 172.16.0.1/24: added at the end
        Button(sheet, ID_SUBNET_NEW);  // the same as the first: text 11
        Button(sheet, ID_SUBNET_NEW);  // the first's broadcast address: text 12
        ASSERT_EQ(Rows(sheet).size(), 3u);
        Select(sheet, 2);
        EXPECT_FALSE(Enabled(sheet, ID_SUBNET_MOVE_DOWN));
        Button(sheet, ID_SUBNET_MOVE_UP);  // 10.1, 172.16, 192.168.5
        // The selection follows the moved entry from row 2 to row 1, so the edit below acts on
        // 172.16.0.1.
        EXPECT_EQ(PageObject(sheet)->SelectedItem(), 1);
        // The new address has the same broadcast address as the old one, 172.16.0.255. No message
        // is expected, so an entry must not be taken for a duplicate of itself.
        Button(sheet, ID_SUBNET_EDIT);  // 172.16.0.1 becomes 172.16.0.2
        Select(sheet, 0);
        Button(sheet, ID_SUBNET_DELETE);  // 172.16, 192.168.5
        // The next entry has moved up into row 0 and is selected in place of the deleted one.
        EXPECT_EQ(PageObject(sheet)->SelectedItem(), 0);
        Button(sheet, ID_SUBNET_SCAN);  // adds 10.9.0.1 quietly, skips 192.168.5.7
        EXPECT_EQ(Rows(sheet), (std::vector<std::string>{"172.16.0.2 255.255.255.0 172.16.0.255",
                                                         "192.168.5.0 255.255.255.0 192.168.5.255",
                                                         "10.9.0.1 255.255.0.0 10.9.255.255"}));
        PressOk(sheet);
      },
      nullptr,
      [](ModalScript& s) {
        s.ExpectDialog(IDD_ADD_SUBNET, Enter("172.16.0.1", "255.255.255.0"));
        // This entry also shares its broadcast address with the first row, but the message
        // expected is the one for an identical entry, which therefore takes precedence.
        s.ExpectDialog(IDD_ADD_SUBNET, Enter("10.1.2.3", "255.255.0.0"));
        s.ExpectMessageBox(u"Information", u"This entry is already in the list.  No changes will be made.", IDOK);
        s.ExpectDialog(IDD_ADD_SUBNET, Enter("10.1.9.9", "255.255.0.0"));
        s.ExpectMessageBox(u"Information",
                           u"An entry with the same broadcast address is already in the list.  No changes will be made.",
                           IDOK);
        s.ExpectDialog(132, [](HWND dialog) {
          // Preset with the entry; only the last octet changes.
          EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(dialog, IDC_ADDRESS_FIRST)), u"172");
          HWND last = GetDlgItem(dialog, IDC_ADDRESS_FIRST + 3);
          SetFocus(last);
          // Without the selection the 2 would join the 1 already there instead of replacing it.
          SendMessageW(last, EM_SETSEL, 0, -1);
          zhk::ui::testing::TypeText(last, "2");
          ModalScript::Press(IDOK)(dialog);
        });
      });
  EXPECT_EQ(Stored(), IpConfig({{"172.16.0.2", "255.255.255.0"}, {"192.168.5.0", "255.255.255.0"},
                                {"10.9.0.1", "255.255.0.0"}}));
}

// A list that was not loaded whole is never saved; a list not stored yet is an empty one that is.
TEST_F(KeloCommTest, OkAfterAFailedLoadLeavesTheValue) {
  // The record itself is well formed; the 2 in the first byte is what makes the load fail.
  const Bytes malformed = IpConfig({{"10.1.2.3", "255.255.0.0"}}, 2);
  Store(malformed);
  // Shared by the first two sheets, each of which opens the entry dialog once.
  auto add = [](ModalScript& s) { s.ExpectDialog(IDD_ADD_SUBNET, Enter("10.5.0.1", "255.255.0.0")); };
  OpenSheet(
      [](HWND sheet) {
        EXPECT_TRUE(Rows(sheet).empty());
        EXPECT_FALSE(PageObject(sheet)->Loaded());
        // Adds an entry so that OK has a change it could write; the stored bytes must still stay
        // as they were.
        Button(sheet, ID_SUBNET_NEW);
        PressOk(sheet);
      },
      nullptr, add);
  EXPECT_EQ(Stored(), malformed);

  // Deleting the only item leaves nothing selected, and OK then saves an empty list.
  store_->DeleteKey(Key(u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters"), u"SM", true);
  Key(u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM");
  // OpenSheet loads the applet again, so the previous load is ended first.
  panel_.Unload();
  OpenSheet(
      [](HWND sheet) {
        EXPECT_TRUE(PageObject(sheet)->Loaded());
        Button(sheet, ID_SUBNET_NEW);
        EXPECT_EQ(Rows(sheet).size(), 1u);
        PressOk(sheet);
      },
      nullptr, add);
  EXPECT_EQ(Stored(), IpConfig({{"10.5.0.1", "255.255.0.0"}}));
  panel_.Unload();
  OpenSheet(
      [](HWND sheet) {
        Select(sheet, 0);
        Button(sheet, ID_SUBNET_DELETE);
        // -1 stands for no selection, and the four commands that need a selected entry are
        // disabled with it.
        EXPECT_EQ(PageObject(sheet)->SelectedItem(), -1);
        for (int c : {ID_SUBNET_DELETE, ID_SUBNET_EDIT, ID_SUBNET_MOVE_UP, ID_SUBNET_MOVE_DOWN})
          EXPECT_FALSE(Enabled(sheet, c)) << c;
        PressOk(sheet);
      });
  // The emptied list is written as a value of its own; a value that had been removed would read as
  // nullopt and fail here.
  EXPECT_EQ(Stored(), IpConfig({}));
}

TEST_F(KeloCommTest, OctetFields) {
  Store(IpConfig({}));
  OpenSheet([](HWND sheet) { Button(sheet, ID_SUBNET_NEW); PressOk(sheet); }, nullptr, [](ModalScript& s) {
    s.ExpectDialog(IDD_ADD_SUBNET, [](HWND dialog) {
      HWND a1 = GetDlgItem(dialog, IDC_ADDRESS_FIRST), a2 = GetDlgItem(dialog, IDC_ADDRESS_FIRST + 1);
      HWND a3 = GetDlgItem(dialog, IDC_ADDRESS_FIRST + 2);
      // '.' moves on without being typed; three digits move on by themselves.
      SetFocus(a1);
      SendMessageW(a1, EM_SETSEL, 0, -1);
      // The point ends the field after two digits and is swallowed: the text stays 19 and the
      // focus moves on.
      zhk::ui::testing::TypeText(a1, "19.");
      EXPECT_EQ(GetFocus(), a2);
      zhk::ui::testing::TypeText(a2, "168");
      EXPECT_EQ(GetFocus(), a3);
      EXPECT_EQ(zhk::ui::testing::Text(a1), u"19");
      EXPECT_EQ(zhk::ui::testing::Text(a2), u"168");
      // Backspace in an empty field goes back to the previous one, caret at its end.
      SendMessageW(a3, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u""));
      zhk::ui::testing::PressKey(a3, Qt::Key_Backspace);
      EXPECT_EQ(GetFocus(), a2);
      // 300 becomes 255 with text 7 (the message is the next modal step).
      HWND m2 = GetDlgItem(dialog, IDC_MASK_FIRST + 1);
      SetFocus(m2);
      SendMessageW(m2, EM_SETSEL, 0, -1);
      zhk::ui::testing::TypeText(m2, "300");
      EXPECT_EQ(zhk::ui::testing::Text(m2), u"255");
      // A first octet of 0 becomes 1.
      SetFocus(a1);
      SendMessageW(a1, EM_SETSEL, 0, -1);
      // The first octet must be from 1 to 223, so a 0 is corrected as soon as it is typed, without
      // leaving the field. The other fields start at 0.
      zhk::ui::testing::TypeText(a1, "0");
      EXPECT_EQ(zhk::ui::testing::Text(a1), u"1");
      // OK with the mask 0.255.0.0 is refused; the dialog stays, the focus on the mask.
      ModalScript::Press(IDOK)(dialog);
      EXPECT_TRUE(IsWindow(dialog));
      EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_MASK_FIRST));
      // Cancelling drops the entry, so the OK on the sheet saves an empty list again.
      ModalScript::Press(IDCANCEL)(dialog);
    });
    // These boxes come up while the dialog's step is still running, so they are queued after it,
    // in the order of the input that causes them: 300, 0, then the mask.
    s.ExpectMessageBox(u"Error", u"300 is not a valid entry.  Please specify a value between 0 and 255 for this field.",
                       IDOK);
    s.ExpectMessageBox(u"Error", u"0 is not a valid entry.  Please specify a value between 1 and 223 for this field.",
                       IDOK);
    s.ExpectMessageBox(u"Error",
                       u"0.255.0.0 is not a valid subnet mask.  Please specify a mask such as 255.255.0.0 or 255.255.255.0.",
                       IDOK);
  });
  EXPECT_EQ(Stored(), IpConfig({}));
}

}  // namespace
