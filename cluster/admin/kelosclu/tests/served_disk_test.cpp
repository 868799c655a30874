// The served-disk page and dialog 135 in a sheet and in the wizard of the host's double: what each user
// action shows and the exact controls and list bytes it sends.
#include <QImage>

#include "kelosclu/served_disk_page.h"
#include "tests/extension_fixture.h"
#include "ui/help/htmlhelp.h"

namespace {

using cluadmex_test::Bytes;
using cluadmex_test::HostData;
using cluadmex_test::kSet;
using cluadmex_test::kTypeSet;
using cluadmex_test::kTypeValidate;
using cluadmex_test::kValidate;
using cluadmex_test::SentControl;
using cluadmex_test::StringList;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;

// Serves both as the host's resource type and as the type expected in the controls that carry the
// client list.
constexpr const char16_t* kType = u"ZHK Served Disk";

// Opens the page for resource DISK1; the property values come from Script, which each test calls
// before RunPages.
class ServedDiskPageTest : public cluadmex_test::ExtensionPagesTest {
 protected:
  void SetUp() override {
    cluadmex_test::ExtensionPagesTest::SetUp();
    host_.name = u"DISK1";
    host_.type_name = kType;
  }
  // A missing optional leaves the property out of the list altogether, which is not the same as
  // sending an empty string.
  void Script(std::optional<std::u16string> disk_id, std::optional<std::u16string> clients) {
    controls_.resource_properties = disk_id ? StringList({{u"DiskID", *disk_id}}) : StringList({});
    controls_.type_properties = clients ? StringList({{u"ClientList", *clients}}) : StringList({});
  }
  static void Apply(HWND sheet, bool expected) { EXPECT_EQ(bool(SendMessageW(sheet, PSM_APPLY, 0, 0)), expected); }
  // The button is hidden and disabled, so a click would not reach it; the command is sent to the
  // page directly.
  static void Modify(HWND page) {
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_SD_MODIFY, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(page, IDC_SD_MODIFY)));
  }
  // The lines of the client list's edit.
  static std::vector<std::u16string> Lines(HWND page) {
    // Starts with one line, so an empty edit gives one empty string. Only the line feed begins a
    // new line, and the carriage return is dropped.
    std::vector<std::u16string> lines(1);
    for (char16_t c : Text(GetDlgItem(page, IDC_SD_CLIENTS))) {
      if (c == u'\n') lines.emplace_back();
      else if (c != u'\r') lines.back().push_back(c);
    }
    return lines;
  }
  static std::vector<std::u16string> Entries(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_RC_LIST);
    std::vector<std::u16string> entries;
    for (LRESULT i = 0, n = SendMessageW(list, LB_GETCOUNT, 0, 0); i < n; ++i) {
      // Enough for the short names used here, with the terminator.
      WCHAR text[64] = {};
      SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
      entries.push_back(text);
    }
    return entries;
  }
  HostData host_;
};

// The type stays empty for controls on the resource; the wizard test below relies on that to tell
// them from type controls.
SentControl Resource(DWORD code, const std::u16string& disk_id) { return {code, u"", StringList({{u"DiskID", disk_id}})}; }
SentControl Type(DWORD code, const std::u16string& clients) { return {code, kType, StringList({{u"ClientList", clients}})}; }

// The property sheet: each case's actions on the page, the controls it sends in order, and the modals
// the actions open.
TEST_F(ServedDiskPageTest, SheetActionsAndTheControlsTheySend) {
  // One run of the sheet. The two optionals feed Script, answers maps a control code to the error
  // it returns, and want and modals hold what the actions must send and open.
  struct Case {
    const char* what;
    std::optional<std::u16string> disk_id, clients;
    std::map<DWORD, DWORD> answers;
    std::function<void(HWND sheet, HWND page)> act;
    std::vector<SentControl> want;
    std::vector<ModalStep> modals;
  };
  const std::u16string online = ErrorText(ERROR_RESOURCE_ONLINE);
  const Case cases[] = {
      {"DiskID E is shown selected; Apply with nothing changed sends nothing", u"E", u"A B", {},
       [](HWND sheet, HWND page) {
         EXPECT_EQ(Selected(page, IDC_SD_DRIVE), u"E");
         // One entry for each letter from A to Z.
         EXPECT_EQ(SendDlgItemMessageW(page, IDC_SD_DRIVE, CB_GETCOUNT, 0, 0), 26);
         EXPECT_EQ(Text(GetDlgItem(page, IDC_PP_TITLE)), u"DISK1");
         // Saving stores "E" over "E", so neither the resource nor the type has a change to send.
         Apply(sheet, true);
       },
       {}, {}},
      {"a lower-case letter selects its entry, and Apply stores the entry's upper-case text", u"g", std::nullopt,
       {},
       [](HWND sheet, HWND page) {
         // The search in the list ignores case, so "g" finds "G".
         EXPECT_EQ(Selected(page, IDC_SD_DRIVE), u"G");
         // The stored "G" differs from the "g" that was read, so this Apply sends a change
         // although the user chose nothing.
         Apply(sheet, true);
       },
       {Resource(kValidate, u"G"), Resource(kValidate, u"G"), Resource(kSet, u"G")}, {}},
      {"DiskID E: shows no selection and Apply sends nothing", u"E:", std::nullopt, {},
       [](HWND sheet, HWND page) {
         // No entry begins with "E:", and the save leaves the value alone when nothing is
         // selected.
         EXPECT_EQ(Selected(page, IDC_SD_DRIVE), u"<none>");
         Apply(sheet, true);
       },
       {}, {}},
      {"F chosen and applied: DiskID F validated and set, no type control", u"E", u"A B", {},
       [](HWND sheet, HWND page) {
         Choose(page, IDC_SD_DRIVE, u"F");
         // The client list "A B" was read too, but it equals its previous value and so no type
         // control appears.
         Apply(sheet, true);
       },
       {Resource(kValidate, u"F"), Resource(kValidate, u"F"), Resource(kSet, u"F")}, {}},
      {"a set refused with 5019 shows its text and the page keeps F", u"E", std::nullopt,
       {{kSet, ERROR_RESOURCE_ONLINE}},
       [](HWND sheet, HWND page) {
         Choose(page, IDC_SD_DRIVE, u"F");
         // Both validations pass and only the set is refused, so three controls are recorded
         // although Apply fails.
         Apply(sheet, false);
         EXPECT_EQ(Selected(page, IDC_SD_DRIVE), u"F");
       },
       {Resource(kValidate, u"F"), Resource(kValidate, u"F"), Resource(kSet, u"F")},
       {{std::nullopt, std::nullopt, online, ModalScript::Press(IDOK)}}},
      {"the client list edited through dialog 135 is sent on the type, joined by single blanks", u"E", u"a  b\r\nc",
       {},
       [](HWND sheet, HWND page) {
         EXPECT_EQ(Lines(page), (std::vector<std::u16string>{u"a", u"b", u"c"}));
         Modify(page);
         // The lines look the same, but the stored text went from two blanks and a line end to "a
         // b c", which is the change that Apply sends.
         EXPECT_EQ(Lines(page), (std::vector<std::u16string>{u"a", u"b", u"c"}));
         Apply(sheet, true);
         Apply(sheet, true);  // the type's previous value followed the set
       },
       {Type(kTypeValidate, u"a b c"), Type(kTypeValidate, u"a b c"), Type(kTypeSet, u"a b c")},
       {{IDD_REGISTERED_CLIENTS, u"Registered clients", std::nullopt,
         [](HWND dialog) {
           // The dialog splits the raw value itself, so the double blank adds no empty entry.
           EXPECT_EQ(Entries(dialog), (std::vector<std::u16string>{u"a", u"b", u"c"}));
           zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
         }}}},
      {"dialog 135 left with Cancel changes nothing", u"E", u"a b", {},
       [](HWND sheet, HWND page) {
         Modify(page);
         Apply(sheet, true);
       },
       {},
       {{IDD_REGISTERED_CLIENTS, std::nullopt, std::nullopt,
         [](HWND dialog) {
           // Removes "a" from the list box only; Cancel discards it because OnModify takes the
           // names over on OK alone.
           SendMessageW(GetDlgItem(dialog, IDC_RC_LIST), LB_DELETESTRING, 0, 0);
           zhk::ui::testing::Click(GetDlgItem(dialog, IDCANCEL));
         }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.disk_id, c.clients);
    controls_.sent.clear();
    // Replaced for each case, so the refusal scripted for one does not reach the next.
    controls_.answers = c.answers;
    std::vector<ModalStep> modals(c.modals.begin(), c.modals.end());
    RunPages(host_, false, c.act, modals);
    EXPECT_EQ(controls_.sent, c.want);
  }
}

// The wizard: Next stays disabled until a letter is chosen; Finish sends DiskID alone (the type's
// client list is not sent when the user did not change it).
TEST_F(ServedDiskPageTest, WizardNextOnlyWithALetterAndFinishSendsDiskIdAlone) {
  // There is no DiskID to select a letter, yet there is a client list that must not be sent.
  Script(std::nullopt, u"NODEC NODED");
  HPROPSHEETPAGE ours = nullptr;
  INT_PTR result = RunPages(host_, true, [&](HWND sheet, HWND page) {
    // Taken from the first call, so that the comparisons below can require the same page handle in
    // later ones.
    ours = callbacks_.enable_next.empty() ? nullptr : callbacks_.enable_next.front().first;
    using Calls = std::vector<std::pair<HPROPSHEETPAGE, BOOL>>;
    // Exactly one call so far, made when the page became active.
    EXPECT_EQ(callbacks_.enable_next, (Calls{{ours, FALSE}})) << "no letter yet";
    EXPECT_EQ(Selected(page, IDC_SD_DRIVE), u"<none>");
    Choose(page, IDC_SD_DRIVE, u"F");
    // The choice adds one call and no more.
    EXPECT_EQ(callbacks_.enable_next, (Calls{{ours, FALSE}, {ours, TRUE}}));
    // Choosing a letter only changes the page; controls go out at Finish.
    EXPECT_TRUE(controls_.sent.empty());
    PropSheet_SetWizButtons(sheet, PSWIZB_FINISH);
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  });
  EXPECT_EQ(result, 1);
  EXPECT_NE(ours, nullptr);
  ASSERT_FALSE(controls_.sent.empty());
  // Validations and the set alike carry the letter alone, since the client list still equals what
  // was read.
  for (const SentControl& s : controls_.sent) EXPECT_EQ(s.in, StringList({{u"DiskID", u"F"}})) << s;
  EXPECT_EQ(controls_.sent.back().code, kSet);
}

// The wizard of a resource whose type list the user changed sends it, as the sheet does.
TEST_F(ServedDiskPageTest, WizardSendsAClientListTheUserChanged) {
  Script(u"E", u"NODEC");
  RunPages(host_, true, [&](HWND sheet, HWND page) {
    Modify(page);
    PropSheet_SetWizButtons(sheet, PSWIZB_FINISH);
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  }, {{IDD_REGISTERED_CLIENTS, std::nullopt, std::nullopt, [](HWND dialog) {
         // Typing runs the dialog's OnNameChange, which enables Add for a name not listed, so the
         // click that follows works.
         zhk::ui::testing::TypeText(GetDlgItem(dialog, IDC_RC_NAME), "NODEB");
         zhk::ui::testing::Click(GetDlgItem(dialog, IDC_RC_ADD));
         zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
       }}});
  std::vector<SentControl> types;
  for (auto& s : controls_.sent) {
    // Keeps only the controls sent on the type; those on the resource have an empty type.
    if (!s.type.empty()) types.push_back(s);
  }
  ASSERT_FALSE(types.empty());
  // The list box sorts its entries, so NODEB comes first although it was added last.
  EXPECT_EQ(types.back(), Type(kTypeSet, u"NODEB NODEC"));
}

// Dialog 135 step by step: the list, the buttons' enabled and default states, and what OK saves.
TEST_F(ServedDiskPageTest, RegisteredClientsDialogSteps) {
  Script(u"E", u"B");
  std::vector<ModalStep> modals;
  modals.push_back({IDD_REGISTERED_CLIENTS, std::nullopt, std::nullopt, [&](HWND dialog) {
    HWND edit = GetDlgItem(dialog, IDC_RC_NAME);
    // Puts both buttons and the default id into one string: "add - default 1119" means Add
    // enabled, Remove disabled and Add the default. The id 1 is OK, and 1118 is Remove.
    auto state = [&] {
      std::string s;
      s += IsWindowEnabled(GetDlgItem(dialog, IDC_RC_ADD)) ? "add " : "- ";
      s += IsWindowEnabled(GetDlgItem(dialog, IDC_RC_REMOVE)) ? "remove " : "- ";
      s += "default " + std::to_string(LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)));
      return s;
    };
    // Empties the edit first so that the typed text replaces the old name.
    auto type = [&](const char* text) {
      SetWindowTextW(edit, u"");
      zhk::ui::testing::TypeText(edit, text);
    };
    // Sent straight to the dialog, so OnAdd runs even while the button is disabled, as it is for
    // "b" below.
    auto add = [&] {
      SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_RC_ADD, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_RC_ADD)));
    };
    EXPECT_EQ(GetFocus(), edit) << "the name has the focus when the dialog shows";
    EXPECT_EQ(state(), "- - default 1");
    type("b");
    EXPECT_EQ(state(), "- remove default 1118") << "a name listed in another case";
    add();
    EXPECT_EQ(Entries(dialog), std::vector<std::u16string>{u"B"}) << "b beside B adds nothing";
    // The default went from Remove back to OK, because OnAdd ends in BackToName.
    EXPECT_EQ(state(), "- remove default 1");
    type("");
    EXPECT_EQ(state(), "- - default 1");
    type("a b");
    // While typing, a blank is accepted; the name is judged only when it is added.
    EXPECT_EQ(state(), "add - default 1119");
    add();
    EXPECT_EQ(Entries(dialog), std::vector<std::u16string>{u"B"}) << "a name with a blank is refused";
    // After the refusal the text stays in the edit and Add stays enabled, while OK is the default
    // again.
    EXPECT_EQ(state(), "add - default 1");
    type("a");
    zhk::ui::testing::Click(GetDlgItem(dialog, IDC_RC_ADD));
    EXPECT_EQ(Entries(dialog), (std::vector<std::u16string>{u"a", u"B"})) << "sorted";
    EXPECT_EQ(state(), "- remove default 1");
    EXPECT_EQ(GetFocus(), edit);
    // Twenty letters are typed and the limit set in OnInitDialog keeps the first sixteen.
    type("abcdefghijklmnopqrst");
    EXPECT_EQ(Text(edit), u"abcdefghijklmnop") << "16 characters";
    // Choosing an entry puts it into the name; Remove takes it away.
    HWND list = GetDlgItem(dialog, IDC_RC_LIST);
    // Setting the selection by message raises no notification, so LBN_SELCHANGE is sent by hand.
    // Index 1 is "B" in the sorted list a, B.
    SendMessageW(list, LB_SETCURSEL, 1, 0);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_RC_LIST, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    EXPECT_EQ(Text(edit), u"B");
    EXPECT_EQ(state(), "- remove default 1118");
    zhk::ui::testing::Click(GetDlgItem(dialog, IDC_RC_REMOVE));
    EXPECT_EQ(Entries(dialog), std::vector<std::u16string>{u"a"});
    // "B" is still in the edit but no longer listed, so it could be added again.
    EXPECT_EQ(state(), "add - default 1");
    type("c");
    zhk::ui::testing::PressKey(edit, Qt::Key_Return);  // the default button: Add
    EXPECT_EQ(Entries(dialog), (std::vector<std::u16string>{u"a", u"c"}));
    QImage image = zhk::ui::testing::Grab(dialog, "kelosclu_registered_clients");
    // The OK button at its place in dialog units, the list's names drawn inside the list box.
    RECT want = {114, 57, 114 + 65, 57 + 14}, got{}, inner{};
    // Turns the dialog units, 114 to 179 across and 57 to 71 down, into pixels.
    MapDialogRect(dialog, &want);
    GetWindowRect(GetDlgItem(dialog, IDOK), &got);
    POINT origin{0, 0};
    // Window rectangles are in screen coordinates; subtracting the client origin makes them
    // comparable with the template and with the grabbed image.
    ClientToScreen(dialog, &origin);
    EXPECT_EQ(got.left - origin.x, want.left);
    EXPECT_EQ(got.top - origin.y, want.top);
    GetWindowRect(list, &inner);
    int dark = 0;
    // Two pixels are left out at each edge so that the border does not count as text.
    for (int y = inner.top - origin.y + 2; y < inner.bottom - origin.y - 2; ++y)
      for (int x = inner.left - origin.x + 2; x < inner.right - origin.x - 2; ++x) dark += qGray(image.pixel(x, y)) < 128;
    // The threshold asks only that something dark is drawn, not for an exact picture.
    EXPECT_GT(dark, 10) << "the names drawn";
    zhk::ui::testing::Click(GetDlgItem(dialog, IDOK));
  }});
  // The message box of "a b" opens inside the dialog: string 31201.
  modals.push_back({std::nullopt, std::nullopt, u"Whitespace characters are not allowed in client names",
                    ModalScript::Press(IDOK)});
  RunPages(host_, false, [&](HWND sheet, HWND page) {
    Modify(page);
    // B was removed and a and c were added, so the page shows the names that OK saved.
    EXPECT_EQ(Lines(page), (std::vector<std::u16string>{u"a", u"c"}));
    Apply(sheet, true);
  }, modals);
  ASSERT_FALSE(controls_.sent.empty());
  // The last control is the set on the type, with the names joined by one blank.
  EXPECT_EQ(controls_.sent.back(), Type(kTypeSet, u"a c"));
}

// Help: the window type defined at the page's initialisation, F1 on a control asks its popup pair
// from "::/keloclusres.txt", controls without a topic ask nothing.
TEST_F(ServedDiskPageTest, HelpPopupsByControl) {
  Script(u"E", std::nullopt);
  zhk::ui::ClearHelpCalls();
  RunPages(host_, false, [&](HWND, HWND page) {
    auto types = zhk::ui::HelpCalls();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front().command, HH_SET_WIN_TYPE);
    EXPECT_EQ(types.front().type_name, u"ZHKHelp_KELOSRVRES");
    EXPECT_EQ(types.front().caption, u"Harrowmere Help");
    // The table of contents is given as the help file's name followed by the path from the
    // settings.
    EXPECT_NE(types.front().toc.find(u"keloclures.chm::\\keloclures.hhc"), std::u16string::npos);
    zhk::ui::ClearHelpCalls();
    // A real key press tests the whole way from F1 to the popup; the rows below send WM_HELP
    // themselves.
    zhk::ui::testing::PressKey(GetDlgItem(page, IDC_SD_DRIVE), Qt::Key_F1);
    auto calls = zhk::ui::HelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, HH_TP_HELP_CONTEXTMENU);
    // The path inside the help file appears without the two colons that precede it in the
    // settings.
    EXPECT_EQ(calls[0].inner, u"/keloclusres.txt");
    EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{IDC_SD_DRIVE, 3}}));
    EXPECT_NE(calls[0].answer, nullptr) << "the popup shown";
    struct {
      int control;
      DWORD topic;  // 0: no help
    } const table[] = {{IDC_PP_ICON, 4}, {IDC_PP_TITLE, 4}, {IDC_SD_DRIVE_LABEL, 3}, {IDC_SD_CLIENTS, 0}, {IDC_SD_MODIFY, 0}};
    for (auto row : table) {
      zhk::ui::ClearHelpCalls();
      HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, row.control, GetDlgItem(page, row.control), 0, {0, 0}};
      // Expected to be TRUE for controls without a topic as well, where OnHelpInfo passes the
      // request to the base class.
      EXPECT_TRUE(SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info)));
      calls = zhk::ui::HelpCalls();
      if (row.topic == 0) {
        EXPECT_TRUE(calls.empty()) << row.control;
      } else {
        ASSERT_EQ(calls.size(), 1u) << row.control;
        EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{DWORD(row.control), row.topic}}));
      }
    }
  });
}

// A screenshot of the page: the drive letter shown, the hidden client controls not drawn.
TEST_F(ServedDiskPageTest, ScreenshotShowsTheDriveLetterOnly) {
  Script(u"E", u"NODEC");
  RunPages(host_, false, [&](HWND, HWND page) {
    // Gives the page time to paint before it is grabbed.
    zhk::ui::testing::Pump(std::chrono::milliseconds(50));
    QImage image = zhk::ui::testing::Grab(page, "kelosclu_served_disk_page");
    POINT origin{0, 0};
    ClientToScreen(page, &origin);
    // The corner pixel is taken as the page's background colour.
    QRgb face = image.pixel(image.width() - 2, image.height() - 2);
    // Counts the pixels inside a control's rectangle that differ from the background. The
    // rectangle is clipped to the image, so a control reaching past the edge is read only where
    // pixels exist.
    auto drawn = [&](int id) {
      RECT r{};
      GetWindowRect(GetDlgItem(page, id), &r);
      int n = 0;
      for (int y = std::max<int>(0, r.top - origin.y); y < std::min<int>(image.height(), r.bottom - origin.y); ++y)
        for (int x = std::max<int>(0, r.left - origin.x); x < std::min<int>(image.width(), r.right - origin.x); ++x)
          n += image.pixel(x, y) != face;
      return n;
    };
    for (int id : {IDC_SD_CLIENTS_LABEL, IDC_SD_CLIENTS, IDC_SD_MODIFY, IDC_SD_NOTE, IDC_SD_NAME}) {
      EXPECT_FALSE(IsWindowVisible(GetDlgItem(page, id))) << id;
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, id))) << id;
      // A count of 0 checks the picture itself, beyond the window state asked above.
      EXPECT_EQ(drawn(id), 0) << "control " << id << " is not drawn";
    }
    EXPECT_GT(drawn(IDC_SD_DRIVE), 20) << "the drop-down list is drawn";
    EXPECT_GT(drawn(IDC_SD_DRIVE_LABEL), 5) << "its label";
  });
}

}  // namespace

namespace {

// The display text of a client list: its names, split at any white space, one per line.
TEST(ServedDiskClientNames, DisplayTextJoinsTheNamesWithLineEnds) {
  // Covers mixed separators, an empty list, blanks at both ends, and the plain case of two names.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"a  b\r\nc", u"a\r\nb\r\nc"}, {u"", u""}, {u" \t x \n", u"x"}, {u"NODEB NODEC", u"NODEB\r\nNODEC"}};
  for (auto& [list, display] : cases) EXPECT_EQ(JoinClientNames(list, u"\r\n"), display);
}

}  // namespace
