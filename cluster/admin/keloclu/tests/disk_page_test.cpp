// The connected-disk page in a sheet and in the wizard of the host's double: the required names, Next
// only with both, and "Comment" never sent.
#include "keloclu/disk_page.h"
#include "tests/extension_fixture.h"
#include "ui/help/htmlhelp.h"

namespace {

using cluadmex_test::HostData;
using cluadmex_test::kSet;
using cluadmex_test::kValidate;
using cluadmex_test::SentControl;
using cluadmex_test::StringList;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;
using zhk::ui::testing::Text;

// Starts each test from a resource that has all three properties; a test that needs others
// replaces them before it opens the pages.
class ConnectedDiskPageTest : public cluadmex_test::ExtensionPagesTest {
 protected:
  void SetUp() override {
    cluadmex_test::ExtensionPagesTest::SetUp();
    host_.name = u"\\\\SRV\\DISK1";
    host_.type_name = u"ZHK Connected Disk";
    // "Comment" is present here so that a control carrying it would show up in the comparisons.
    controls_.resource_properties =
        StringList({{u"Server name", u"SRV"}, {u"Network disk name", u"DISK1"}, {u"Comment", u"kept"}});
  }
  HostData host_;
};

TEST_F(ConnectedDiskPageTest, SheetActionsAndTheControlsTheySend) {
  // The message quotes the label's text without its ampersand and colon: "&Server name:" gives
  // 'Server name'.
  const std::u16string empty_server = u"A value must be entered in the 'Server name' field.";
  const std::u16string empty_disk = u"A value must be entered in the 'Network disk name' field.";
  // One run of the sheet: act works on the open page, want lists the controls expected in order,
  // and modals the message boxes expected meanwhile.
  struct Case {
    const char* what;
    std::function<void(HWND sheet, HWND page)> act;
    std::vector<SentControl> want;
    std::vector<ModalStep> modals;
  };
  const Case cases[] = {
      {"the values shown; Apply with nothing changed sends nothing",
       [](HWND sheet, HWND page) {
         EXPECT_EQ(Text(GetDlgItem(page, IDC_CD_SERVER)), u"SRV");
         EXPECT_EQ(Text(GetDlgItem(page, IDC_CD_DISK)), u"DISK1");
         // Apply succeeds even though there is nothing to send.
         EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
       },
       {}, {}},
      {"a changed server name alone is validated and set, without the comment",
       [](HWND sheet, HWND page) {
         // Only the server differs from its previous value, so the two validations and the set
         // each carry SRV2 without the disk name.
         Change(page, IDC_CD_SERVER, u"SRV2");
         EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
       },
       {{kValidate, u"", StringList({{u"Server name", u"SRV2"}})},
        {kValidate, u"", StringList({{u"Server name", u"SRV2"}})},
        {kSet, u"", StringList({{u"Server name", u"SRV2"}})}},
       {}},
      {"an empty server name on Apply names the field and sends nothing",
       [](HWND sheet, HWND page) {
         Change(page, IDC_CD_SERVER, u"");
         EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
         // The refusal also puts the focus on the edit that has to be filled.
         EXPECT_EQ(GetFocus(), GetDlgItem(page, IDC_CD_SERVER));
       },
       {}, {{std::nullopt, std::nullopt, empty_server, ModalScript::Press(IDOK)}}},
      {"an empty disk name likewise",
       [](HWND sheet, HWND page) {
         Change(page, IDC_CD_DISK, u"");
         EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
       },
       {}, {{std::nullopt, std::nullopt, empty_disk, ModalScript::Press(IDOK)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record belongs to the fixture and outlives a run, so the controls of the case before
    // must go first.
    controls_.sent.clear();
    std::vector<ModalStep> modals(c.modals.begin(), c.modals.end());
    // A refused page leaves the sheet open; its Cancel closes it.
    RunPages(host_, false, c.act, modals);
    EXPECT_EQ(controls_.sent, c.want);
  }
}

// The wizard: Next only while both names hold text; Finish sends both names and never the comment.
TEST_F(ConnectedDiskPageTest, WizardNextOnlyWithBothNames) {
  // Replaces the properties of SetUp, so both names start empty.
  controls_.resource_properties = StringList({{u"Comment", u"kept"}});
  INT_PTR result = RunPages(host_, true, [&](HWND sheet, HWND page) {
    std::vector<BOOL> seen;
    // The latest state given to Next; -1 tells "not called yet" apart from FALSE.
    auto last = [&] { return callbacks_.enable_next.empty() ? -1 : int(callbacks_.enable_next.back().second); };
    // This call comes from OnSetActive, since no edit has changed yet.
    EXPECT_EQ(last(), FALSE) << "no names yet";
    Change(page, IDC_CD_SERVER, u"SRV");
    EXPECT_EQ(last(), FALSE) << "the server alone";
    Change(page, IDC_CD_DISK, u"DISK2");
    EXPECT_EQ(last(), TRUE);
    // Emptying one edit takes Next away again although the other still holds DISK2.
    Change(page, IDC_CD_SERVER, u"");
    EXPECT_EQ(last(), FALSE);
    Change(page, IDC_CD_SERVER, u"SRV");
    EXPECT_EQ(last(), TRUE);
    // The wizard is given its Finish button before the test presses it.
    PropSheet_SetWizButtons(sheet, PSWIZB_FINISH);
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  });
  EXPECT_EQ(result, 1);
  // An assertion that stops the test, because back() below needs at least one element.
  ASSERT_FALSE(controls_.sent.empty());
  // Both names were empty before, so both count as changed, in the validations as well as in the
  // set.
  for (const SentControl& s : controls_.sent)
    EXPECT_EQ(s.in, StringList({{u"Server name", u"SRV"}, {u"Network disk name", u"DISK2"}})) << s;
  EXPECT_EQ(controls_.sent.back().code, kSet);
}

TEST_F(ConnectedDiskPageTest, HelpPopupsByControl) {
  zhk::ui::ClearHelpCalls();
  RunPages(host_, false, [&](HWND, HWND page) {
    // The first call recorded is the help window type that OnInitDialog defined.
    auto calls = zhk::ui::HelpCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().type_name, u"ZHKHelp_KELOCLIRES");
    struct {
      int control;
      DWORD topic;
    } const table[] = {{IDC_PP_TITLE, 4}, {IDC_CD_SERVER_LABEL, 1}, {IDC_CD_SERVER, 1}, {IDC_CD_DISK, 2}};
    // Clearing the record for each row lets the size check prove that one request makes exactly
    // one call.
    for (auto row : table) {
      zhk::ui::ClearHelpCalls();
      HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, row.control, GetDlgItem(page, row.control), 0, {0, 0}};
      SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
      calls = zhk::ui::HelpCalls();
      // Inside a lambda this assertion leaves only the lambda, so the remaining rows are skipped
      // but the sheet still closes normally.
      ASSERT_EQ(calls.size(), 1u) << row.control;
      EXPECT_EQ(calls[0].inner, u"/keloclusres.txt");
      EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{DWORD(row.control), row.topic}}));
    }
  });
}

}  // namespace
