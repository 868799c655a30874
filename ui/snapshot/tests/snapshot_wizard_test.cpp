// The New Snapshot Wizard driven through the sheet against the management object's double: started on
// a virtual disk or on a snapshot, the name page, the drive letters offered and the choice kept over
// Back and Next, Cancel, and the completion page's creation and mapping with their failures.
#include <gtest/gtest.h>

#include "snapshot/tests/wizard_run.h"

namespace zhk::snapshot::testing {
namespace {

constexpr const char16_t* kTitle = u"New Snapshot Wizard";

std::u16string Status(ULONG status) { return StatusText(status).GetString(); }

const std::string kTree =
    "pool ALPHA p1 cap=500 units=2 free=100 seg=2048\n"
    "disk p1 v1 cap=200 units=2 drive=E: family=1 snap=0 number=5\n"
    "disk p1 s1 cap=200 units=2 family=1 snap=1 number=6\n";
// The new snapshot's record, and free letters A, C, F and Q.
const std::string kAfter = kTree + "disk p1 s9 cap=200 units=2 family=1 snap=2 number=11\ndrives 0x00010025\n";

class SnapshotWizardTest : public WizardRunFixture {
 protected:
  // The tree expanded down to v1's snapshots, then the model `after` for the run.
  void OpenExpanded(const std::string& after) {
    Reopen(kTree);
    ASSERT_EQ(Expand(CookieOf(u"p1", kPoolNodeType)), S_OK);
    ASSERT_EQ(Expand(CookieOf(u"v1", kVirtualDiskNodeType)), S_OK);
    script_(after.c_str());
    Calls();
  }
  // The display texts of the nodes shown under v1.
  std::vector<std::u16string> UnderV1() {
    const CQlNode* v1 = data_->FindNodeByNameAndType(u"v1", kVirtualDiskNodeType);
    return v1 != nullptr ? Shown(v1->ScopeItem().ID) : std::vector<std::u16string>{};
  }
};

// The name page and the drive page: the parent's texts, the name's limits, the letters offered, and the
// choice of a letter kept over Back and Next and cleared by "No drive letter".
TEST_F(SnapshotWizardTest, NameAndDrivePagesKeepTheUsersChoice) {
  OpenExpanded(kAfter);
  RunWizard(CookieOf(u"v1", kVirtualDiskNodeType), kTitle,
            {Box(u"New Snapshot Wizard Error", u"Invalid name.  The snapshot name cannot be longer than 23 characters.")},
            [&](HWND sheet) {
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_WELCOME_TITLE), u"Welcome to the New Snapshot Wizard");
              Next(sheet);
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE1), u"v1");
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE2), u"200 MB");
              EXPECT_EQ(Buttons(sheet), "cancel") << "Back stays disabled on the name page";
              Type(sheet, IDC_WIZ_NAME, "abcdefghijklmnopqrstuvwxy");
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_NAME), u"abcdefghijklmnopqrstuvw");
              EXPECT_EQ(Buttons(sheet), "next cancel");
              ClearText(sheet, IDC_WIZ_NAME);
              EXPECT_EQ(Buttons(sheet), "next cancel") << "clearing the name leaves Next";
              HWND name_page = Page(sheet);
              Next(sheet);
              EXPECT_EQ(Page(sheet), name_page);
              Type(sheet, IDC_WIZ_NAME, "s9");
              Next(sheet);
              HWND drives = Item(sheet, IDC_WIZ_DRIVES);
              EXPECT_EQ(Entries(drives), (std::vector<std::u16string>{u"C:", u"F:", u"Q:"})) << "A is never offered";
              EXPECT_EQ(Selected(drives), u"Q:");
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_NO_MAP), BST_CHECKED)
                  << "the parent's own letter is not the new snapshot's";
              EXPECT_FALSE(IsWindowEnabled(drives));
              EXPECT_EQ(Buttons(sheet), "back next cancel");
              Click(Item(sheet, IDC_WIZ_MAP));
              Pump();
              EXPECT_TRUE(IsWindowEnabled(drives));
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_NO_MAP), BST_UNCHECKED);
              Choose(drives, u"F:");
              Back(sheet);
              Next(sheet);
              drives = Item(sheet, IDC_WIZ_DRIVES);
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_MAP), BST_CHECKED) << "kept over Back and Next";
              EXPECT_EQ(Selected(drives), u"F:");
              Click(Item(sheet, IDC_WIZ_NO_MAP));
              Pump();
              Back(sheet);
              Next(sheet);
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_NO_MAP), BST_CHECKED) << "cleared by No drive letter";
              EXPECT_EQ(Selected(Item(sheet, IDC_WIZ_DRIVES)), u"Q:");
              Cancel(sheet);
              Cancel(sheet);
            });
  EXPECT_EQ(Calls().find("MQlCreateSnapshot"), std::string::npos);
}

// Cancel on the name page: the completion page says so, only Cancel closes, nothing is made.
TEST_F(SnapshotWizardTest, CancelOnTheNamePageCreatesNothing) {
  OpenExpanded(kAfter);
  RunWizard(CookieOf(u"v1", kVirtualDiskNodeType), kTitle, {}, [&](HWND sheet) {
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "s9");
    Cancel(sheet);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"Completing the New Snapshot Wizard.");
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), u"Cancel was selected.\r\n");
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_CLOSING), u"To close this wizard, click Cancel.");
    EXPECT_EQ(Buttons(sheet), "cancel");
    Cancel(sheet);
  });
  EXPECT_EQ(Calls().find("MQlCreateSnapshot"), std::string::npos);
  EXPECT_EQ(UnderV1(), std::vector<std::u16string>{u"s1"});
}

// The completion page on a virtual disk and on a snapshot: the call with the parent's name, the new
// node under the family's virtual disk, the letter mapped, and each step failing.
TEST_F(SnapshotWizardTest, TheCompletionPageCreatesMapsAndShowsTheSnapshot) {
  struct Case {
    const char* what;
    const char16_t* start;
    ULONG start_type;
    bool map;
    std::string model;
    std::vector<Modal> modals;
    std::string parent;
    std::u16string title, message;
    std::string buttons;
    std::vector<std::u16string> under_v1;
    bool map_call = false;
    const char* create_status = "0x00000000";
  } cases[] = {
      {"on a virtual disk, mapped", u"v1", kVirtualDiskNodeType, true, kAfter, {}, "v1",
       u"Completing the New Snapshot Wizard.",
       u"The snapshot was successfully created.\r\nThe drive letter was mapped.\r\n", "finish", {u"s1", u"s9 (Q:)"}, true},
      {"on a snapshot, no letter", u"s1", kSnapshotNodeType, false, kAfter, {}, "s1",
       u"Completing the New Snapshot Wizard.", u"The snapshot was successfully created.\r\n", "finish",
       {u"s1", u"s9"}},
      {"record unreadable", u"v1", kVirtualDiskNodeType, true, kTree + "drives 0x00010025\n",
       {ErrorDialog(u"Unable to get information about the selected object.", Status(0x20000003), u"20000003")}, "v1",
       u"An error occurred.", u"The snapshot was successfully created.\r\n" + Status(0x20000003), "cancel", {u"s1"}},
      {"mapping failing", u"v1", kVirtualDiskNodeType, true, kAfter + "fail MQlMapDriveLetter 0x20000018\n", {}, "v1",
       u"An error occurred.", Status(0x20000018), "cancel", {u"s1", u"s9"}, true},
      {"creation failing", u"s1", kSnapshotNodeType, true, kAfter + "fail MQlCreateSnapshot 0x20000013\n", {}, "s1",
       u"An error occurred.", Status(0x20000013), "cancel", {u"s1"}, false, "0x20000013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenExpanded(c.model);
    RunWizard(CookieOf(c.start, c.start_type), kTitle, c.modals, [&](HWND sheet) {
      Next(sheet);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE1), c.start);
      Type(sheet, IDC_WIZ_NAME, "s9");
      Next(sheet);
      if (c.map) Click(Item(sheet, IDC_WIZ_MAP));
      Pump();
      Calls();
      Next(sheet);
      const std::string calls = Calls();
      EXPECT_EQ(calls.substr(0, calls.find("IQuilletMgr.MQlGetResourceInfo")),
                "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
                "IQuilletMgr.MQlCreateSnapshot p1 " + c.parent + " s9 0 @ALPHA = " + c.create_status + "\n");
      EXPECT_EQ(calls.find("IQuilletMgr.MQlMapDriveLetter p1 Q: s9 0") != std::string::npos, c.map_call) << calls;
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), c.title);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), c.message);
      EXPECT_EQ(Buttons(sheet), c.buttons);
      Press(sheet, c.buttons == "finish" ? ID_WIZFINISH : IDCANCEL);
    });
    EXPECT_EQ(UnderV1(), c.under_v1);
  }
}

// A virtual disk that went while the wizard ran, and a completion page without connection.
TEST_F(SnapshotWizardTest, AGoneDiskOrAMissingConnectionCreatesNothing) {
  OpenExpanded(kAfter);
  RunWizard(CookieOf(u"v1", kVirtualDiskNodeType), kTitle, {}, [&](HWND sheet) {
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "s9");
    Next(sheet);
    script_("pool ALPHA p1 cap=500 units=2 free=100 seg=2048\n");
    ASSERT_EQ(Expand(CookieOf(u"p1", kPoolNodeType)), S_OK);
    ASSERT_EQ(data_->FindNodeByNameAndType(u"v1", kVirtualDiskNodeType), nullptr);
    Calls();
    Next(sheet);
    EXPECT_EQ(Calls(), "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n");
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), Status(0x20000003));
    EXPECT_EQ(Buttons(sheet), "cancel");
    Cancel(sheet);
  });

  OpenExpanded(kAfter);
  RunWizard(CookieOf(u"v1", kVirtualDiskNodeType), kTitle,
            {ErrorDialog(u"MVyrGetAvailableDrives failed", u"Unable to find out which drive letters are available.",
                         u"21000031")},
            [&](HWND sheet) {
              Next(sheet);
              Type(sheet, IDC_WIZ_NAME, "s9");
              double_->fail_connects = 10;
              Next(sheet);
              EXPECT_TRUE(Entries(Item(sheet, IDC_WIZ_DRIVES)).empty());
              Calls();
              Next(sheet);
              EXPECT_EQ(Calls(), "IDurivivozu.MVyrConnect ALPHA @- = 0x21000031\n");
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), Status(0x21000031));
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"An error occurred.");
              Cancel(sheet);
            });
  EXPECT_EQ(UnderV1(), std::vector<std::u16string>{u"s1"});
}

}  // namespace
}  // namespace zhk::snapshot::testing
