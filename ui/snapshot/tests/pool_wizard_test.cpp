// The New Pool Wizard driven through the sheet against the management object's double: the list
// request on one computer and on a cluster node in each state, moving units between the lists, the
// segment-size choices, the pool name, Cancel on each page, and the completion page's creation with
// the calls it makes and the nodes it adds.
#include <gtest/gtest.h>

#include "snapshot/tests/wizard_run.h"

namespace zhk::snapshot::testing {
namespace {

// Each test describes the double's units, pools, cluster and failures in a text model, then runs
// the wizard with a callback that presses the sheet's buttons and compares rows, button states and
// texts. The list helpers read and change the unit lists by window messages. Calls() returns what
// the double logged since it was last read, so where a test reads it decides which calls an
// expectation covers; some reads only discard earlier entries. The message boxes and error dialogs
// a run has to meet are handed to RunWizard beforehand.
constexpr const char16_t* kTitle = u"New Pool Wizard";

// The text is copied into the returned string, so it outlives the temporary that StatusText gives.
std::u16string Status(ULONG status) { return StatusText(status).GetString(); }

// The rows of a unit list: "text|capacity|type|image".
std::vector<std::string> Rows(HWND list) {
  // Every column is followed by a bar, even an empty one, and the image index ends the line: a
  // unit of 7 MB without a type text and with image 0 reads "Disk 6|7 MB||0".
  std::vector<std::string> out;
  const int n = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < n; ++row) {
    std::string line;
    for (int column = 0; column < 3; ++column) {
      WCHAR text[64] = {};
      LVITEMW item{};
      item.iSubItem = column;
      item.pszText = text;
      item.cchTextMax = 64;
      // This message takes the row from wParam and needs no mask, unlike LVM_GETITEMW below, which
      // reads the row from iItem and fills only what the mask names.
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
      line += ToUtf8(text) + "|";
    }
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    out.push_back(line + std::to_string(item.iImage));
  }
  return out;
}

std::vector<int> SelectedRows(HWND list) {
  std::vector<int> out;
  // The search starts after the given row, so -1 includes row 0; it returns -1 after the last
  // selected row, and the result is in ascending order.
  for (int row = -1;;) {
    row = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED));
    if (row < 0) return out;
    out.push_back(row);
  }
}

void SelectRows(HWND list, std::initializer_list<int> rows) {
  LVITEMW none{};
  none.stateMask = LVIS_SELECTED;
  // Row -1 addresses all rows, so the old selection is gone before the new one is set. The mask
  // holds only the selected bit, which leaves the focus as it was.
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&none));
  for (int row : rows) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
  }
}

void DoubleClickRow(HWND list, int row) {
  // The message reads left as the kind of rectangle wanted; the zero here is LVIR_BOUNDS, the
  // whole row, whose centre is then clicked.
  RECT r{};
  SendMessageW(list, LVM_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&r));
  zhk::ui::testing::DoubleClick(list, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
  Pump();
}

// In the list these become rows 0 to 3: Disk 2, Disk 3, Disk 4 and Disk 6. The tests address units
// by these rows, so a change of order here changes what they move. The last unit's type 9 has no
// type text.
constexpr const char* kUnits =
    "avail cap=1000 units=2 number=2 type=1\n"
    "avail cap=2 units=3 number=3 type=2\n"
    "avail cap=500 units=2 number=4 type=4\n"
    "avail cap=7 units=2 number=6 type=9\n";

class PoolWizardTest : public WizardRunFixture {};

// The list request alone: what is asked, what is listed and what is said, one computer and a cluster
// whose first node is up, paused or cannot tell, and the lists that end empty.
TEST_F(PoolWizardTest, TheUnitsPageListsWhatTheNodeOffers) {
  // The size limit is tried on both sides: 2 * 1024 * 1024 = 2097152 MB is 2 TB and is left out,
  // while 2097151 MB is listed. A node that is paused, or whose state cannot be read, ends the
  // sequence before the units are asked for, so its call list stops at the state query.
  struct Case {
    const char* what;
    std::string model;
    std::vector<Modal> modals;
    std::string calls;  // from the units page's connection on
    std::vector<std::string> rows;
  } cases[] = {
      {"one computer", kUnits, {},
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits ALPHA 50 0 @ALPHA = 0x00000000\n",
       {"Disk 2|1000 MB|Local|8", "Disk 3|2 MB|Shared|10", "Disk 4|500 MB|Network|12", "Disk 6|7 MB||0"}},
      {"cluster node up", std::string("cluster CL NODE1,NODE2\n") + kUnits, {},
       "IDurivivozu.MVyrConnect CL @CL = 0x00000000\n"
       "IDurivivozu.MVyrGetClusterNodeState NODE1 @CL = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits NODE1 50 0 @CL = 0x00000000\n",
       {"Disk 2|1000 MB|Local|8", "Disk 3|2 MB|Shared|10", "Disk 4|500 MB|Network|12", "Disk 6|7 MB||0"}},
      {"cluster node paused", std::string("cluster CL NODE1,NODE2\nnodestate NODE1 2\n") + kUnits,
       {Box(u"Cluster node not ready", u"Cluster node state: Paused")},
       "IDurivivozu.MVyrConnect CL @CL = 0x00000000\n"
       "IDurivivozu.MVyrGetClusterNodeState NODE1 @CL = 0x00000000\n",
       {}},
      {"cluster node state failing", std::string("cluster CL NODE1,NODE2\nfail MVyrGetClusterNodeState 0x21000040\n") + kUnits,
       {ErrorDialog(u"An error occurred.", Status(0x21000040), u"21000040")},
       "IDurivivozu.MVyrConnect CL @CL = 0x00000000\n"
       "IDurivivozu.MVyrGetClusterNodeState NODE1 @CL = 0x21000040\n",
       {}},
      {"no units", "", {Box(u"Create pool", u"There are no storage units available.")},
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits ALPHA 50 0 @ALPHA = 0x00000000\n",
       {}},
      {"only units of 2 TB or more", "avail cap=2097152 units=2 number=2 type=1\navail cap=2 units=4 number=3 type=1\n",
       {Box(u"Create pool", u"There are no storage units available.")},
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits ALPHA 50 0 @ALPHA = 0x00000000\n",
       {}},
      {"one megabyte below 2 TB", "avail cap=2097152 units=2 number=2 type=1\navail cap=2097151 units=2 number=3 type=1\n",
       {},
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits ALPHA 50 0 @ALPHA = 0x00000000\n",
       {"Disk 3|2097151 MB|Local|8"}},
      {"query failing", std::string("fail MQlGetAvailableStorageUnits 0x20000021\n") + kUnits,
       {ErrorDialog(u"An error occurred.", Status(0x20000021), u"20000021")},
       "IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
       "IQuilletMgr.MQlGetAvailableStorageUnits ALPHA 50 0 @ALPHA = 0x20000021\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first argument gets the cluster line alone; the case's nodestate and fail lines come
    // only with the full model.
    Reopen(c.model.find("cluster") != std::string::npos ? "cluster CL NODE1,NODE2\n" : "", c.model);
    RunWizard(0, kTitle, c.modals, [&](HWND sheet) {
      EXPECT_EQ(Buttons(sheet), "next cancel");
      // Connections go to the cluster by its own name, whereas the unit query in the cases names
      // the chosen node, NODE1.
      const std::string node = data_->IsCluster() ? "CL" : "ALPHA";
      // This read also empties the log, so the comparison after Next sees the units page's calls
      // alone.
      EXPECT_EQ(Calls(), "IDurivivozu.MVyrConnect " + node + " @" + node + " = 0x00000000\n")
          << "the welcome page's own connection";
      Next(sheet);
      Pump();
      EXPECT_EQ(Calls(), c.calls);
      EXPECT_EQ(Rows(Item(sheet, IDC_POOL_AVAILABLE)), c.rows);
      // Next stays off even when units are listed, because none has been moved to the Selected
      // list yet.
      EXPECT_EQ(Buttons(sheet), "cancel");
      // Add follows the selection: a filled list opens with row 0 selected, an empty one has
      // nothing to add.
      EXPECT_EQ(IsWindowEnabled(Item(sheet, IDC_POOL_ADD)), !c.rows.empty());
      EXPECT_FALSE(IsWindowEnabled(Item(sheet, IDC_POOL_REMOVE)));
      if (!c.rows.empty()) {
        EXPECT_EQ(SelectedRows(Item(sheet, IDC_POOL_AVAILABLE)), std::vector<int>{0});
      }
      EXPECT_EQ(bool(IsWindowVisible(Item(sheet, IDC_POOL_NODE))), data_->IsCluster() == TRUE);
      if (data_->IsCluster()) {
        EXPECT_EQ(Entries(Item(sheet, IDC_POOL_NODE)), (std::vector<std::u16string>{u"NODE1", u"NODE2"}));
        EXPECT_EQ(Selected(Item(sheet, IDC_POOL_NODE)), u"NODE1");
      }
      // The first Cancel leads to the completion page, the second closes the sheet from there.
      Cancel(sheet);
      Cancel(sheet);
    });
    EXPECT_EQ(Calls().find("MQlCreatePool"), std::string::npos);
  }
}

// Three units moved and one back: the total follows; a double click moves one unit, which arrives
// selected; Next with no unit selected is refused.
TEST_F(PoolWizardTest, MovingUnitsKeepsTheTotalAndTheButtons) {
  // The total is traced through the moves: 1000 + 2 + 500 = 1502, less Disk 3's 2 is 1500, plus
  // Disk 6's 7 is 1507, and 0 once all units are back.
  Open("", kUnits);
  RunWizard(0, kTitle, {Box(u"Create pool", u"Invalid number of storage units selected.")}, [&](HWND sheet) {
    Next(sheet);
    HWND available = Item(sheet, IDC_POOL_AVAILABLE), selected = Item(sheet, IDC_POOL_SELECTED);
    SelectRows(available, {0, 1, 2});
    Press(Page(sheet), IDC_POOL_ADD);
    EXPECT_EQ(Rows(selected), (std::vector<std::string>{"Disk 2|1000 MB|Local|8", "Disk 3|2 MB|Shared|10",
                                                        "Disk 4|500 MB|Network|12"}));
    EXPECT_EQ(ItemText(sheet, IDC_POOL_TOTAL), u"1502") << "the numbers of the capacity texts";
    EXPECT_EQ(Rows(available), (std::vector<std::string>{"Disk 6|7 MB||0"}));
    // The moved rows took the selection with them, so the one unit left is selected in their
    // place.
    EXPECT_EQ(SelectedRows(available), std::vector<int>{0});
    EXPECT_EQ(Buttons(sheet), "next cancel");
    EXPECT_TRUE(IsWindowEnabled(Item(sheet, IDC_POOL_REMOVE)));
    // Row 1 is Disk 3. It returns to the end of the Available list, behind Disk 6, not to its
    // former place.
    SelectRows(selected, {1});
    Press(Page(sheet), IDC_POOL_REMOVE);
    EXPECT_EQ(ItemText(sheet, IDC_POOL_TOTAL), u"1500");
    EXPECT_EQ(Rows(available), (std::vector<std::string>{"Disk 6|7 MB||0", "Disk 3|2 MB|Shared|10"}));
    EXPECT_EQ(SelectedRows(selected), std::vector<int>{1}) << "what now stands where the moved unit stood";
    // A double click moves the first selected unit, which arrives selected.
    DoubleClickRow(available, 0);
    EXPECT_EQ(Rows(selected).back(), "Disk 6|7 MB||0");
    // The arriving unit is appended as row 2, after Disk 2 and Disk 4.
    EXPECT_EQ(SelectedRows(selected).back(), 2);
    EXPECT_EQ(ItemText(sheet, IDC_POOL_TOTAL), u"1507");
    // Everything back: no button but Cancel, and Next refuses.
    SelectRows(selected, {0, 1, 2});
    Press(Page(sheet), IDC_POOL_REMOVE);
    EXPECT_EQ(ItemText(sheet, IDC_POOL_TOTAL), u"0");
    EXPECT_EQ(Buttons(sheet), "cancel");
    EXPECT_FALSE(IsWindowEnabled(Item(sheet, IDC_POOL_REMOVE)));
    // Next is disabled here, so the command is sent to the sheet itself. That reaches the page's
    // own check, which answers with the message box given to RunWizard.
    SendMessageW(sheet, WM_COMMAND, ID_WIZNEXT, 0);
    Pump();
    // The list is a child of the units page, so its parent identifies that page without a stored
    // handle.
    EXPECT_EQ(Page(sheet), GetParent(available)) << "still on the units page";
    Cancel(sheet);
    Cancel(sheet);
  });
}

// The segment sizes offered for the largest unit selected, the default kept or another chosen, and the
// pool created with it.
TEST_F(PoolWizardTest, SegmentSizeChoicesFollowTheLargestUnit) {
  // The sector counts are in units of 512 bytes: 64 is 32 KB, 128 is 64 KB and 256 is 128 KB. A
  // size is offered only if its maximum can hold the unit: 300000 MB is about 293 GB, above the
  // 256 GB of 32 KB segments, so the choice starts at 64 KB. 600000 MB is about 586 GB, above 512
  // GB, which leaves 128 KB. A unit of 1048576 MB, exactly 1 TB, gets no choice at all. Default
  // stands for the smallest size offered.
  struct Case {
    const char* unit;
    std::vector<std::u16string> entries;
    std::u16string choose;  // empty: the default
    std::u16string maximum;
    int sectors;  // -1: no choice, the page keeps Back only
  } cases[] = {
      {"cap=60000 units=2", {u"Default", u"32 KB", u"64 KB", u"128 KB"}, u"", u"256 GB", 64},
      {"cap=2 units=3", {u"Default", u"32 KB", u"64 KB", u"128 KB"}, u"128 KB", u"1 TB", 256},
      {"cap=300000 units=2", {u"Default", u"64 KB", u"128 KB"}, u"", u"512 GB", 128},
      {"cap=300000 units=2", {u"Default", u"64 KB", u"128 KB"}, u"128 KB", u"1 TB", 256},
      {"cap=600000 units=2", {u"Default", u"128 KB"}, u"", u"1 TB", 256},
      {"cap=1048576 units=2", {}, u"", u"128 GB", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    reset_();
    // The component data of the preceding case is destroyed, then released, and the pointer
    // cleared before Open is called again.
    if (data_ != nullptr) {
      data_->Destroy();
      data_->Release();
      data_ = nullptr;
    }
    // The model already holds the record of pool p1 with unit 9, because the completion page reads
    // the pool back after creating it. The seg=64 in that record is the same in every case and
    // plays no part in the check, which looks at the creation call.
    const std::string model = std::string("avail number=9 type=1 ") + c.unit + "\npool ALPHA p1 cap=1 units=2 seg=64\n"
                                                                                             "unit p1 9 number=9\n";
    Open("", model);
    RunWizard(0, kTitle, {}, [&](HWND sheet) {
      Next(sheet);
      // Row 0 is selected when the page opens, so Add moves the only unit without a selection
      // being made.
      Press(Page(sheet), IDC_POOL_ADD);
      Next(sheet);
      Pump();
      EXPECT_EQ(Entries(Item(sheet, IDC_POOL_SEGMENT)), c.entries);
      // With no segment size to choose there is nothing to create; the callback checks the page
      // and leaves through Cancel.
      if (c.sectors < 0) {
        EXPECT_EQ(Buttons(sheet), "back cancel") << "the press of Next does nothing";
        EXPECT_EQ(ItemText(sheet, IDC_POOL_MAXIMUM), c.maximum);
        Cancel(sheet);
        Cancel(sheet);
        return;
      }
      EXPECT_EQ(Selected(Item(sheet, IDC_POOL_SEGMENT)), u"Default");
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_VALUE1), u"ALPHA");
      if (!c.choose.empty()) Choose(Item(sheet, IDC_POOL_SEGMENT), c.choose);
      // The maximum follows the chosen size: for the 2 MB unit, 128 KB gives 1 TB where the
      // default would give 256 GB.
      EXPECT_EQ(ItemText(sheet, IDC_POOL_MAXIMUM), c.maximum);
      EXPECT_EQ(Buttons(sheet), "back cancel") << "no name yet";
      Type(sheet, IDC_WIZ_NAME, "p1");
      EXPECT_EQ(Buttons(sheet), "back next cancel");
      // Drops the calls of the earlier pages, so the search below covers the creation step only.
      Calls();
      Next(sheet);
      EXPECT_NE(Calls().find("IQuilletMgr.MQlCreatePool p1 ALPHA units=9 seg=" + std::to_string(c.sectors) + " flags=0"),
                std::string::npos);
      Finish(sheet);
    });
  }
}

// Names: none is refused on Next, 23 characters are taken and a 24th is not.
TEST_F(PoolWizardTest, ThePoolNameBoxTakesTwentyThreeCharacters) {
  Open("", kUnits);
  RunWizard(0, kTitle,
            {Box(u"New Pool Wizard Error", u"Invalid name; a pool name cannot exceed 31 characters in length.")},
            [&](HWND sheet) {
              Next(sheet);
              Press(Page(sheet), IDC_POOL_ADD);
              Next(sheet);
              HWND page = Page(sheet);
              // Without a name Next is disabled, so the command goes straight to the sheet to
              // reach the page's check of the name.
              SendMessageW(sheet, WM_COMMAND, ID_WIZNEXT, 0);
              Pump();
              EXPECT_EQ(Page(sheet), page) << "an empty name stays";
              // Twenty-five letters are typed; x and y, the 24th and 25th, are not taken, so the
              // text ends in w.
              Type(sheet, IDC_WIZ_NAME, "abcdefghijklmnopqrstuvwxy");
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_NAME), u"abcdefghijklmnopqrstuvw");
              // Clearing the name keeps Next, as typing left it.
              ClearText(sheet, IDC_WIZ_NAME);
              EXPECT_EQ(Buttons(sheet), "back next cancel");
              Cancel(sheet);
              EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), u"Cancel was selected.\r\n");
              Cancel(sheet);
            });
}

// Cancel on the welcome, units and name pages: the completion page says so, and no pool is made.
TEST_F(PoolWizardTest, CancelOnAnyPageBeforeTheLastCreatesNothing) {
  // The steps add up: 0 cancels on the welcome page, 1 on the units page with a unit already
  // moved, 2 on the name page with a name typed. From 1 on there is thus input that could wrongly
  // have led to a creation.
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    Reopen("", kUnits);
    RunWizard(0, kTitle, {}, [&](HWND sheet) {
      if (page >= 1) {
        Next(sheet);
        Press(Page(sheet), IDC_POOL_ADD);
      }
      if (page >= 2) {
        Next(sheet);
        Type(sheet, IDC_WIZ_NAME, "p1");
      }
      Cancel(sheet);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), u"Cancel was selected.\r\n");
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_CLOSING), u"To close this wizard, click Cancel.");
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"Completing the New Pool Wizard.");
      EXPECT_EQ(Buttons(sheet), "cancel");
      Cancel(sheet);
    });
    // The callback does not read the log, so this search covers the wizard's calls up to its
    // closing.
    EXPECT_EQ(Calls().find("MQlCreatePool"), std::string::npos);
    EXPECT_TRUE(console_.Children(kRootItem).empty());
  }
}

// The completion page: the pool made from the units in the Selected list's order, its record and its
// units' records read, its node inserted under the root with unit nodes below it; a refused creation
// and a record that cannot be read.
TEST_F(PoolWizardTest, TheCompletionPageCreatesThePoolAndItsNodes) {
  // The record lists unit 2 before unit 4, the reverse of the order in which the test selects
  // them. The order 4, 2 expected below can therefore come only from the Selected list.
  const std::string pool = "pool ALPHA p1 cap=1500 units=2 free=10 seg=64\nunit p1 2 cap=1000 units=2 number=2 type=1\n"
                           "unit p1 4 cap=500 units=2 number=4 type=4\n";
  // An empty tree marks a run that must leave no node. In the unreadable case the creation itself
  // succeeds, so the message holds both the success line and the status of the failed read, and
  // the sheet still ends with Cancel.
  struct Case {
    const char* what;
    std::string model;
    std::vector<Modal> modals;
    std::u16string title, message;
    std::string buttons;
    std::vector<std::u16string> tree;
  } cases[] = {
      {"created", pool, {}, u"Completing the New Pool Wizard.", u"The pool was successfully created.\r\n", "finish",
       {u"p1"}},
      {"refused", pool + "fail MQlCreatePool 0x20000001\n", {}, u"An error occurred.", Status(0x20000001), "cancel", {}},
      {"record unreadable", "", {ErrorDialog(u"Unable to get information about the selected object.", Status(0x2000001E), u"2000001e")},
       u"An error occurred.", u"The pool was successfully created.\r\n" + Status(0x2000001E), "cancel", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen("", std::string(kUnits) + c.model);
    RunWizard(0, kTitle, c.modals, [&](HWND sheet) {
      Next(sheet);
      HWND available = Item(sheet, IDC_POOL_AVAILABLE);
      // Taking row 2 first leaves the rows above it in place, so row 0 is still Disk 2 for the
      // second double click.
      DoubleClickRow(available, 2);  // Disk 4 first
      DoubleClickRow(available, 0);  // then Disk 2
      Next(sheet);
      Type(sheet, IDC_WIZ_NAME, "p1");
      Calls();
      Next(sheet);
      const std::string calls = Calls();
      // The expected text stops before the result, so that it also matches the refused creation.
      // The wizard connects anew directly before creating.
      EXPECT_NE(calls.find("IDurivivozu.MVyrConnect ALPHA @ALPHA = 0x00000000\n"
                           "IQuilletMgr.MQlCreatePool p1 ALPHA units=4,2 seg=64 flags=0 @ALPHA = "),
                std::string::npos)
          << calls;
      // Only the refused case has neither a tree nor a dialog: a failed creation must not be
      // followed by reading the record.
      if (c.tree.empty() && c.modals.empty()) {
        EXPECT_EQ(calls.find("MQlGetResourceInfo"), std::string::npos);
      }
      if (!c.tree.empty()) {
        EXPECT_NE(calls.find("IQuilletMgr.MQlGetResourceInfo p1 2 p1 @ALPHA = 0x00000000\n"), std::string::npos);
        // The unit records are read one straight after the other, in the order of selection.
        EXPECT_NE(calls.find("IQuilletMgr.MQlGetResourceInfo p1 4 4 @ALPHA = 0x00000000\n"
                             "IQuilletMgr.MQlGetResourceInfo p1 4 2 @ALPHA = 0x00000000\n"),
                  std::string::npos);
      }
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), c.title);
      EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_MESSAGE), c.message);
      EXPECT_EQ(Buttons(sheet), c.buttons);
      // The sheet offers Finish only after full success; otherwise Cancel is the one button that
      // closes it.
      Press(sheet, c.buttons == "finish" ? ID_WIZFINISH : IDCANCEL);
    });
    EXPECT_EQ(Shown(kRootItem), c.tree);
    if (!c.tree.empty()) {
      const CQlNode* p1 = data_->FindNodeByNameAndType(u"p1", kPoolNodeType);
      ASSERT_NE(p1, nullptr);
      std::vector<std::u16string> units;
      // The list may hold units of other pools, so only those below p1 are collected, in list
      // order.
      for (const CQlNode* unit : data_->List(CComponentData::kStorageUnits)) {
        if (unit->IsChildOf(*p1)) units.push_back(unit->Name());
      }
      EXPECT_EQ(units, (std::vector<std::u16string>{u"4", u"2"}));
      EXPECT_EQ(p1->SizeText(), u"0 MB");
    }
  }
}

}  // namespace
}  // namespace zhk::snapshot::testing
