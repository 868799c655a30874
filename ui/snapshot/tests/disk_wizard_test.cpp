// The New Virtual Disk Wizard driven through the sheet against the management object's double: the
// name and capacity checks with the capacity asked for, the drive letters offered (and asked of the
// owner in a cluster), mapping and formatting with their order and failures, a pool that went and a
// page without connection.
#include <gtest/gtest.h>

#include "snapshot/tests/wizard_run.h"

namespace zhk::snapshot::testing {
namespace {

constexpr const char16_t* kTitle = u"New Virtual Disk Wizard";
constexpr const char16_t* kErrorCaption = u"New Virtual Disk Wizard Error";
constexpr const char16_t* kExceeds = u"Invalid capacity.  Value cannot exceed the capacity of the pool.";
const std::string kName23 = "abcdefghijklmnopqrstuvw";

std::u16string Status(ULONG status) { return StatusText(status).GetString(); }

// A pool of 70,000 MB free (segments of 2048 sectors) and the records of the disks the runs make.
const std::string kPool = "pool ALPHA p1 cap=80000 units=2 free=70000 seg=2048\n";
const std::string kDisks = "disk p1 v1 cap=100 units=2 family=3 snap=0 number=9\n"
                           "disk p1 " + kName23 + " cap=100 units=2 family=4 snap=0 number=10\n";

class DiskWizardTest : public WizardRunFixture {
 protected:
  MMC_COOKIE Pool() { return CookieOf(u"p1", kPoolNodeType); }
  // The disk nodes shown under the pool.
  std::vector<std::u16string> Disks() {
    const CQlNode* pool = data_->FindNodeByCookie(Pool());
    return pool != nullptr ? Shown(pool->ScopeItem().ID) : std::vector<std::u16string>{};
  }
};

// Name and capacity: what is refused with which message, and what is asked of the pool.
TEST_F(DiskWizardTest, NameAndCapacityAreCheckedAndAskedFor) {
  struct Case {
    std::string name, capacity;
    std::u16string unit;
    std::u16string refused;  // the message, or empty
    std::string request;     // MQlCreatePrimaryDisk's name and megabytes
  } cases[] = {
      {"v1", "9", u"MB", u"Invalid capacity.  The minimum capacity is 10 MB.", ""},
      {"v1", "10", u"MB", u"", "v1 10"},
      {"v1", "70000", u"MB", u"", "v1 69999"},  // from 64 GB on, one megabyte less
      {"v1", "70001", u"MB", kExceeds, ""},
      {"v1", "", u"MB", kExceeds, ""},
      {"v1", "64", u"GB", u"", "v1 65535"},
      {"v1", "65535", u"MB", u"", "v1 65535"},
      {"v1", "1", u"TB", kExceeds, ""},
      {"", "10", u"MB", u"Invalid name; the name of a virtual disk cannot exceed 23 characters.", ""},
      {kName23 + "x", "10", u"MB", u"", kName23 + " 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.capacity + " " + ToUtf8(c.unit));
    Reopen(kPool, kPool + kDisks);
    std::vector<Modal> modals;
    if (!c.refused.empty()) modals.push_back(Box(kErrorCaption, c.refused));
    RunWizard(Pool(), kTitle, modals, [&](HWND sheet) {
      Next(sheet);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE1), u"p1");
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE2), u"70000 MB");
      EXPECT_EQ(Entries(Item(sheet, IDC_DISK_UNIT)), (std::vector<std::u16string>{u"MB", u"GB", u"TB"}));
      EXPECT_EQ(Selected(Item(sheet, IDC_DISK_UNIT)), u"MB");
      EXPECT_EQ(Buttons(sheet), "cancel");
      if (!c.name.empty()) Type(sheet, IDC_WIZ_NAME, c.name);
      if (!c.capacity.empty()) Type(sheet, IDC_DISK_CAPACITY, c.capacity + "x");  // digits only
      EXPECT_EQ(ItemText(sheet, IDC_DISK_CAPACITY), FromUtf8(c.capacity));
      if (c.unit != u"MB") Choose(Item(sheet, IDC_DISK_UNIT), c.unit);
      EXPECT_EQ(Buttons(sheet), c.name.empty() || c.capacity.empty() ? "cancel" : "next cancel");
      HWND page = Page(sheet);
      SendMessageW(sheet, WM_COMMAND, ID_WIZNEXT, 0);
      Pump();
      if (!c.refused.empty()) {
        EXPECT_EQ(Page(sheet), page) << "refused: the page stays";
        Cancel(sheet);
        Cancel(sheet);
        return;
      }
      // No drive letter: the format page is skipped.
      Click(Item(sheet, IDC_WIZ_NO_MAP));
      Calls();
      Next(sheet);
      const std::string calls = Calls();
      EXPECT_NE(calls.find("IQuilletMgr.MQlCreatePrimaryDisk p1 " + c.request + " 0 @ALPHA = 0x00000000\n"),
                std::string::npos) << calls;
      Finish(sheet);
    });
    if (c.refused.empty()) {
      EXPECT_EQ(Disks().size(), 1u);
    }
    EXPECT_EQ(Calls().find("MQlCreatePrimaryDisk"), std::string::npos) << "nothing after the run";
  }
}

// The drive page and the completion page: letters offered, what is mapped and formatted in which order,
// and the failures of each step.
TEST_F(DiskWizardTest, TheCompletionPageCreatesMapsAndFormatsAsChosen) {
  enum Path { kNoLetter, kLetterFormat, kLetterNoFormat, kFormatThenBackToNoLetter };
  struct Case {
    const char* what;
    std::string model;
    Path path;
    std::u16string letter;  // chosen on the drive page (empty: the one selected)
    std::string calls;      // from the completion page's connection on
    std::u16string title, message;
    std::string buttons;
    std::vector<std::u16string> disks;
    bool map_call, format_call;
  } cases[] = {
      {"no letter", "", kNoLetter, u"",
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlCreatePrimaryDisk p1 v1 100 0 @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetResourceInfo p1 1 v1 @ALPHA = 0x00000000\n",
       u"Completing the New Virtual Disk Wizard.", u"The virtual disk was successfully created.\r\n", "finish", {u"v1"}, false, false},
      {"letter and format", "", kLetterFormat, u"",
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlCreatePrimaryDisk p1 v1 100 0 @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetResourceInfo p1 1 v1 @ALPHA = 0x00000000\n",
       u"Completing the New Virtual Disk Wizard.",
       u"The virtual disk was successfully created.\r\nThe drive letter was mapped.\r\nThe virtual disk was formatted.\r\n",
       "finish", {u"v1 (Z:)"}, true, true},
      {"letter without format", "", kLetterNoFormat, u"E:", "", u"Completing the New Virtual Disk Wizard.",
       u"The virtual disk was successfully created.\r\nThe drive letter was mapped.\r\n", "finish", {u"v1 (E:)"}, true, false},
      {"format chosen, then back to no letter", "", kFormatThenBackToNoLetter, u"", "",
       u"Completing the New Virtual Disk Wizard.", u"The virtual disk was successfully created.\r\n", "finish", {u"v1"},
       false, false},
      {"mapping failing", "fail MQlMapDriveLetter 0x20000018\n", kLetterFormat, u"", "", u"An error occurred.",
       Status(0x20000018), "cancel", {u"v1"}, true, false},
      {"formatting failing", "fail MQlFormatPrimaryDisk 0x2000000C\n", kLetterFormat, u"", "", u"An error occurred.",
       Status(0x2000000C), "cancel", {u"v1 (Z:)"}, true, true},
      {"creation failing", "fail MQlCreatePrimaryDisk 0x20000013\n", kLetterFormat, u"",
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlCreatePrimaryDisk p1 v1 100 0 @ALPHA = 0x20000013\n",
       u"An error occurred.", Status(0x20000013), "cancel", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen(kPool, kPool + kDisks + "drives 0x02000018\n" + c.model);
    RunWizard(Pool(), kTitle, {}, [&](HWND sheet) {
      Next(sheet);
      Type(sheet, IDC_WIZ_NAME, "v1");
      Type(sheet, IDC_DISK_CAPACITY, "100");
      Next(sheet);
      EXPECT_EQ(Entries(Item(sheet, IDC_WIZ_DRIVES)), (std::vector<std::u16string>{u"D:", u"E:", u"Z:"}));
      EXPECT_EQ(Selected(Item(sheet, IDC_WIZ_DRIVES)), u"Z:") << "the highest free letter";
      EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_MAP), BST_CHECKED) << "letters were found";
      EXPECT_EQ(Buttons(sheet), "back next cancel");
      if (!c.letter.empty()) Choose(Item(sheet, IDC_WIZ_DRIVES), c.letter);
      if (c.path == kNoLetter) Click(Item(sheet, IDC_WIZ_NO_MAP));
      Pump();
      EXPECT_EQ(bool(IsWindowEnabled(Item(sheet, IDC_WIZ_DRIVES))), c.path != kNoLetter);
      Calls();
      Next(sheet);
      if (c.path != kNoLetter) {
        EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_DISK_FORMAT_YES), BST_CHECKED);
        if (c.path == kLetterNoFormat) Click(Item(sheet, IDC_DISK_FORMAT_NO));
        if (c.path == kFormatThenBackToNoLetter) {
          Back(sheet);
          EXPECT_EQ(Selected(Item(sheet, IDC_WIZ_DRIVES)), u"Z:") << "the chosen letter kept";
          Click(Item(sheet, IDC_WIZ_NO_MAP));
          Pump();
        }
        Calls();
        Next(sheet);
      }
      const std::string calls = Calls();
      if (!c.calls.empty()) {
        EXPECT_EQ(calls.substr(0, c.calls.size()), c.calls);
      }
      const std::string letter = ToUtf8(c.letter.empty() ? u"Z:" : c.letter);
      EXPECT_EQ(calls.find("MQlMapDriveLetter p1 " + letter + " v1 0") != std::string::npos, c.map_call) << calls;
      EXPECT_EQ(calls.find("MQlFormatPrimaryDisk p1 v1 (null) 0") != std::string::npos, c.format_call) << calls;
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), c.title);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), c.message);
      EXPECT_EQ(Buttons(sheet), c.buttons);
      Press(sheet, c.buttons == "finish" ? ID_WIZFINISH : IDCANCEL);
    });
    EXPECT_EQ(Disks(), c.disks);
  }
}

// In a cluster a failed query of free letters asks the pool's owner; when that fails too, the error
// dialog, and "No drive letter" with the list disabled.
TEST_F(DiskWizardTest, FreeLettersFailingLeaveNoDriveLetter) {
  const std::string tree = "cluster CL NODE1,NODE2\n" + kPool.substr(0, 5) + "NODE1" + kPool.substr(10);
  Reopen(tree, tree + kDisks + "fail MVyrGetAvailableDrives 0x21000033\n");
  RunWizard(Pool(), kTitle,
            {ErrorDialog(u"Unable to find out which drive letters are available.", u"MVyrGetAvailableDrives failed",
                         u"21000033")},
            [&](HWND sheet) {
              Next(sheet);
              Type(sheet, IDC_WIZ_NAME, "v1");
              Type(sheet, IDC_DISK_CAPACITY, "100");
              Calls();
              Next(sheet);
              EXPECT_EQ(Calls(),
                        "IDurivivozu.MVyrConnect CL @CL = 0x00000000\n"
                        "IDurivivozu.MVyrGetAvailableDrives CL 0 @CL = 0x21000033\n"
                        "IDurivivozu.MVyrGetAvailableDrives NODE1 1 @CL = 0x21000033\n");
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_NO_MAP), BST_CHECKED);
              EXPECT_FALSE(IsWindowEnabled(Item(sheet, IDC_WIZ_DRIVES)));
              EXPECT_TRUE(Entries(Item(sheet, IDC_WIZ_DRIVES)).empty());
              Cancel(sheet);
              Cancel(sheet);
            });
}

// A pool that went before the completion page, and pages whose connection failed: the completion page
// tells so and nothing is asked of the management object.
TEST_F(DiskWizardTest, AGonePoolOrAMissingConnectionCreatesNothing) {
  Reopen(kPool, kPool + kDisks + "drives 0x10\n");
  RunWizard(Pool(), kTitle, {}, [&](HWND sheet) {
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "v1");
    Type(sheet, IDC_DISK_CAPACITY, "100");
    Next(sheet);
    Click(Item(sheet, IDC_WIZ_NO_MAP));
    // The pool goes from the tree: the root is expanded again while the model has none.
    script_("");
    ASSERT_EQ(Expand(0), S_OK);
    ASSERT_EQ(data_->FindNodeByNameAndType(u"p1", kPoolNodeType), nullptr);
    Calls();
    Next(sheet);
    EXPECT_EQ(Calls(), "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n") << "only the page's connection";
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), Status(0x20000003));
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"An error occurred.");
    EXPECT_EQ(Buttons(sheet), "cancel");
    Cancel(sheet);
  });

  Reopen(kPool, kPool + kDisks + "drives 0x10\n");
  RunWizard(Pool(), kTitle,
            {ErrorDialog(u"Unable to find out which drive letters are available.", u"MVyrGetAvailableDrives failed",
                         u"21000031")},
            [&](HWND sheet) {
              Next(sheet);
              Type(sheet, IDC_WIZ_NAME, "v1");
              Type(sheet, IDC_DISK_CAPACITY, "100");
              double_->fail_connects = 10;
              Calls();
              Next(sheet);
              EXPECT_EQ(IsDlgButtonChecked(Page(sheet), IDC_WIZ_NO_MAP), BST_CHECKED);
              Next(sheet);
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), Status(0x21000031));
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"An error occurred.");
              EXPECT_EQ(Buttons(sheet), "cancel");
              EXPECT_EQ(Calls(),
                        "IDurivivozu.MVyrConnect ALPHA @- = 0x21000031\n"
                        "IDurivivozu.MVyrConnect ALPHA @- = 0x21000031\n")
                  << "the two pages connected and called nothing";
              Cancel(sheet);
            });
  EXPECT_TRUE(Disks().empty());
}

}  // namespace
}  // namespace zhk::snapshot::testing
