// List boxes, list views, up-down controls, toolbars and the masked edit: their messages and rules.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "ui/controls/commctrl.h"
#include "ui/controls/maskedit.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "ui/testing/driver.h"

namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::PressKey;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;
using zhk::ui::testing::TypeText;

// Works the controls of one dialog by messages, simulated keys and clicks, and checks their
// answers, texts and notifications. The dialog procedure records the id of each WM_COMMAND and the
// code of each WM_NOTIFY in shared vectors, and answers what the up-down and the toolbar's tips
// ask of their parent. Each test gets a new dialog, shown and pumped before the records are
// cleared, so what a test finds in them comes from its own steps. The ids below tie the template,
// the helpers and the tests together.
enum : int { kList = 10, kMultiList, kView, kEdit, kSpin, kBar, kMasked };
constexpr int kTemplate = 950;

int g_refuse_steps = 0;  // UDN_DELTAPOS answers: non-zero refuses
std::vector<UINT> g_notified;
std::vector<int> g_commands;

INT_PTR Proc(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      // The id alone is kept and the notification code dropped, so an edit's EN_CHANGE and a
      // toolbar click count alike.
      g_commands.push_back(LOWORD(wparam));
      return TRUE;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lparam);
      g_notified.push_back(hdr->code);
      if (hdr->code == UDN_DELTAPOS) {
        // The return value of a dialog procedure says just whether the message was handled; the
        // answer itself goes into DWLP_MSGRESULT. A non-zero answer to UDN_DELTAPOS cancels the
        // step.
        SetWindowLongPtrW(GetParent(hdr->hwndFrom), DWLP_MSGRESULT, g_refuse_steps);
        return TRUE;
      }
      if (hdr->code == TTN_GETDISPINFOW) {
        auto* tip = reinterpret_cast<NMTTDISPINFOW*>(lparam);
        // The two buttons cover the two ways to supply a tip: 601 copies its text and a terminator
        // into the record's own buffer, the other names a string resource.
        if (hdr->idFrom == 601) {
          std::u16string t = u"New subnet";
          std::copy(t.begin(), t.end(), tip->szText);
          tip->szText[t.size()] = 0;
        } else {
          tip->hinst = nullptr;
          // The id of the string that SetUpTestSuite registers under the same null module.
          tip->lpszText = MAKEINTRESOURCEW(4242);
        }
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class CommonControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    zhk::ui::RegisterString(nullptr, 4242, u"Delete subnet");
    // The styles carry the tests: the first list box and the list view sort, the list view allows
    // several selected rows, and the up-down neither wraps nor picks a buddy by itself.
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kTemplate, u"Controls", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 250, 160,
                                {
                                    {kList, WC_LISTBOX, nullptr, LBS_SORT | LBS_NOTIFY | WS_TABSTOP, 5, 5, 60, 50},
                                    {kMultiList, WC_LISTBOX, nullptr, LBS_MULTIPLESEL, 5, 60, 60, 50},
                                    {kView, WC_LISTVIEW, nullptr, LVS_REPORT | LVS_SORTASCENDING | WS_TABSTOP, 70, 5, 170, 60},
                                    {kEdit, WC_EDIT, u"", WS_TABSTOP, 70, 70, 40, 14},
                                    {kSpin, UPDOWN_CLASS, nullptr, UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 0, 0, 10, 14},
                                    {kBar, TOOLBARCLASSNAME, nullptr, TBSTYLE_TOOLTIPS | CCS_NODIVIDER, 120, 70, 100, 14},
                                    {kMasked, WC_EDIT, u"", WS_TABSTOP, 70, 90, 60, 14},
                                }});
  }
  void SetUp() override {
    dialog_ = CreateDialogParamW(nullptr, kTemplate, nullptr, Proc, 0);
    ASSERT_NE(dialog_, nullptr);
    ShowWindow(dialog_, SW_SHOW);
    // Lets the events of showing the dialog run now; what they notify would otherwise land in the
    // records after they are cleared.
    Pump();
    g_notified.clear();
    g_commands.clear();
    g_refuse_steps = 0;
  }
  void TearDown() override {
    DestroyWindow(dialog_);
    // Handles what the destroyed dialog left behind before the next test makes its own.
    Pump();
  }
  HWND Item(int id) { return GetDlgItem(dialog_, id); }
  LRESULT Send(int id, UINT m, WPARAM w, LPARAM l) { return SendDlgItemMessageW(dialog_, id, m, w, l); }
  // Takes strings, records and arrays without a cast at each call. A plain 0 cannot deduce T, so
  // it goes to the overload above.
  template <typename T>
  LRESULT Send(int id, UINT m, WPARAM w, T* l) {
    return Send(id, m, w, reinterpret_cast<LPARAM>(l));
  }
  std::u16string ItemText(int item, int sub) {
    WCHAR buffer[64];
    LVITEMW it{};
    it.iSubItem = sub;
    it.pszText = buffer;
    it.cchTextMax = 64;
    // The answer is the number of characters copied, and the string is built from that count; the
    // room of 64 includes the terminator.
    LRESULT n = Send(kView, LVM_GETITEMTEXTW, WPARAM(item), &it);
    return std::u16string(buffer, std::size_t(n));
  }
  HWND dialog_ = nullptr;
};

TEST_F(CommonControlsTest, ListBoxesSortFindKeepDataAndSelectOneOrMany) {
  // The order must come out as alpha, Node10, node2. Compared with case, Node10 would be first, as
  // 'N' precedes 'a'; between the two nodes '1' precedes '2', since digits are compared as
  // characters and not as numbers.
  for (const char16_t* s : {u"node2", u"Node10", u"alpha"}) Send(kList, LB_ADDSTRING, 0, s);
  WCHAR text[32];
  Send(kList, LB_GETTEXT, 0, text);
  EXPECT_EQ(std::u16string(text), u"alpha");
  Send(kList, LB_GETTEXT, 1, text);
  EXPECT_EQ(std::u16string(text), u"Node10") << "sorted without case";
  EXPECT_EQ(Send(kList, LB_FINDSTRINGEXACT, WPARAM(-1), u"NODE2"), 2);
  // The exact search refuses a mere prefix, while LB_FINDSTRING below accepts it and stops at the
  // first match, Node10 at 1.
  EXPECT_EQ(Send(kList, LB_FINDSTRINGEXACT, WPARAM(-1), u"node"), LB_ERR);
  EXPECT_EQ(Send(kList, LB_FINDSTRING, WPARAM(-1), u"node"), 1);
  // The data is put on node2 at index 2; deleting alpha moves that entry to 1, and the 77 must
  // move with it.
  Send(kList, LB_SETITEMDATA, 2, 77);
  Send(kList, LB_DELETESTRING, 0, 0);
  EXPECT_EQ(Send(kList, LB_GETITEMDATA, 1, 0), 77) << "data stays with its entry";
  EXPECT_EQ(Send(kList, LB_GETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(Send(kList, LB_SELECTSTRING, WPARAM(-1), u"node2"), 1);
  EXPECT_EQ(Send(kList, LB_GETCURSEL, 0, 0), 1);
  EXPECT_TRUE(g_commands.empty()) << "the program's changes are not notified";

  for (const char16_t* s : {u"a", u"b", u"c"}) Send(kMultiList, LB_ADDSTRING, 0, s);
  // LB_SETSEL takes the new state in wparam and the index in lparam, the reverse of what most list
  // box messages do with an index.
  Send(kMultiList, LB_SETSEL, TRUE, 0);
  Send(kMultiList, LB_SETSEL, TRUE, 2);
  EXPECT_EQ(Send(kMultiList, LB_GETSELCOUNT, 0, 0), 2);
  int selected[4];
  EXPECT_EQ(Send(kMultiList, LB_GETSELITEMS, 4, selected), 2);
  // The indexes are filled in ascending order, so the second one is entry 2.
  EXPECT_EQ(selected[1], 2);
  // LB_SETCURSEL belongs to single-selection list boxes, so a multiple-selection one answers with
  // an error.
  EXPECT_EQ(Send(kMultiList, LB_SETCURSEL, 0, 0), LB_ERR);
}

TEST_F(CommonControlsTest, ListViewsKeepColumnsSortedItemsDataAndStates) {
  // Columns inserted out of order read in index order, as a page that inserts 0, 2, 1, 3 expects.
  const char16_t* titles[] = {u"Name", u"Type", u"Drive", u"Capacity"};
  // The second insert asks for index 2 while there is one column. Type still has to end up behind
  // Drive, which goes in at 1 afterwards.
  int at[] = {0, 2, 1, 3};
  for (int i = 0; i < 4; ++i) {
    LVCOLUMNW c{LVCF_TEXT | LVCF_WIDTH, 0, 40, const_cast<LPWSTR>(titles[i]), 0, 0};
    Send(kView, LVM_INSERTCOLUMNW, WPARAM(at[i]), &c);
  }
  std::vector<std::u16string> read;
  for (int i = 0; i < 4; ++i) {
    WCHAR buffer[32];
    LVCOLUMNW c{LVCF_TEXT | LVCF_WIDTH, 0, 0, buffer, 32, 0};
    Send(kView, LVM_GETCOLUMNW, WPARAM(i), &c);
    read.emplace_back(buffer);
    EXPECT_EQ(c.cx, 40);
  }
  EXPECT_EQ(read, (std::vector<std::u16string>{u"Name", u"Drive", u"Type", u"Capacity"}));

  // Sorted insertion, item data, sub-item texts.
  int index = 0;
  for (const char16_t* name : {u"Vd2", u"vd1", u"Vd3"}) {
    LVITEMW it{LVIF_TEXT | LVIF_PARAM, 0, 0, 0, 0, const_cast<LPWSTR>(name), 0, 0, 100 + index++, 0};
    // Each insert asks for row 0, but the sorting style picks the place, so the answer is needed
    // to give the sub-item to the right row. Vd2 lands at 0, vd1 at 0 before it, and Vd3 at 2.
    LRESULT pos = Send(kView, LVM_INSERTITEMW, 0, &it);
    LVITEMW sub{LVIF_TEXT, int(pos), 1, 0, 0, const_cast<LPWSTR>(u"E:"), 0, 0, 0, 0};
    Send(kView, LVM_SETITEMW, 0, &sub);
  }
  EXPECT_EQ(ItemText(0, 0), u"vd1");
  EXPECT_EQ(ItemText(2, 0), u"Vd3");
  EXPECT_EQ(ItemText(1, 1), u"E:");
  LVITEMW get{LVIF_PARAM, 2, 0, 0, 0, nullptr, 0, 0, 0, 0};
  Send(kView, LVM_GETITEMW, 0, &get);
  EXPECT_EQ(get.lParam, 102);
  // 100 is the data of Vd2, inserted first and pushed to row 1 by vd1.
  LVFINDINFOW find{LVFI_PARAM, nullptr, 100};
  EXPECT_EQ(Send(kView, LVM_FINDITEMW, WPARAM(-1), &find), 1);

  // States: multiple selection, the next selected item, the count, notifications for each change.
  LVITEMW sel{LVIF_STATE, 0, 0, LVIS_SELECTED, LVIS_SELECTED, nullptr, 0, 0, 0, 0};
  Send(kView, LVM_SETITEMSTATE, 0, &sel);
  Send(kView, LVM_SETITEMSTATE, 2, &sel);
  EXPECT_EQ(Send(kView, LVM_GETSELECTEDCOUNT, 0, 0), 2);
  EXPECT_EQ(Send(kView, LVM_GETNEXTITEM, WPARAM(-1), MAKELPARAM(LVNI_SELECTED, 0)), 0);
  // The search begins after the given row: from 0 it finds 2, and from 2 nothing is left, so -1.
  EXPECT_EQ(Send(kView, LVM_GETNEXTITEM, 0, MAKELPARAM(LVNI_SELECTED, 0)), 2);
  EXPECT_EQ(Send(kView, LVM_GETNEXTITEM, 2, MAKELPARAM(LVNI_SELECTED, 0)), -1);
  EXPECT_EQ(g_notified, (std::vector<UINT>{LVN_ITEMCHANGED, LVN_ITEMCHANGED}));
  LVITEMW none{LVIF_STATE, 0, 0, 0, LVIS_SELECTED, nullptr, 0, 0, 0, 0};
  // Row -1 stands for all rows. The two that were selected change and notify, which brings the
  // count from 2 to 4; row 1 had nothing to change and adds none.
  Send(kView, LVM_SETITEMSTATE, WPARAM(-1), &none);
  EXPECT_EQ(Send(kView, LVM_GETSELECTEDCOUNT, 0, 0), 0);
  EXPECT_EQ(g_notified.size(), 4u);

  // Without full-row selection a click on a sub-item selects nothing; with it, the row.
  RECT r;
  Send(kView, LVM_GETITEMRECT, 1, &r);
  // The columns are 40 wide, so 60 from the row's left edge falls into the second one, which spans
  // 40 to 80.
  QPoint sub_item(r.left + 60, (r.top + r.bottom) / 2);
  Click(Item(kView), sub_item);
  EXPECT_EQ(Send(kView, LVM_GETSELECTEDCOUNT, 0, 0), 0);
  // wparam is the mask of extended styles to change and lparam their new values.
  Send(kView, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  EXPECT_EQ(Send(kView, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), LVS_EX_FULLROWSELECT);
  Click(Item(kView), sub_item);
  EXPECT_EQ(Send(kView, LVM_GETNEXTITEM, WPARAM(-1), MAKELPARAM(LVNI_SELECTED, 0)), 1);
  EXPECT_EQ(Send(kView, LVM_GETITEMSTATE, 1, LVIS_FOCUSED | LVIS_SELECTED), LVIS_FOCUSED | LVIS_SELECTED);

  EXPECT_TRUE(Send(kView, LVM_DELETEITEM, 0, 0));
  EXPECT_EQ(Send(kView, LVM_GETITEMCOUNT, 0, 0), 2);
  Send(kView, LVM_DELETEALLITEMS, 0, 0);
  EXPECT_EQ(Send(kView, LVM_GETITEMCOUNT, 0, 0), 0);
}

TEST_F(CommonControlsTest, UpDownsStepTheirBuddyWithinTheRange) {
  // Ties the up-down to the edit: from here UDS_SETBUDDYINT writes the position into it and
  // UDS_ARROWKEYS lets its Up and Down keys step. The checks below depend on this.
  Send(kSpin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(Item(kEdit)), 0);
  RECT edit, spin;
  GetWindowRect(Item(kEdit), &edit);
  GetWindowRect(Item(kSpin), &spin);
  // The widths cancel out, so this says that the up-down's left edge meets the edit's right edge.
  EXPECT_EQ(spin.right, edit.right + (spin.right - spin.left)) << "aligned at the buddy's right end";
  EXPECT_EQ(spin.top, edit.top);
  Send(kSpin, UDM_SETRANGE, 0, MAKELPARAM(12, 1));  // upper 12, lower 1
  EXPECT_EQ(Send(kSpin, UDM_GETRANGE, 0, 0), LRESULT(MAKELONG(12, 1)));
  Send(kSpin, UDM_SETPOS, 0, MAKELPARAM(40, 0));
  EXPECT_EQ(Text(Item(kEdit)), u"12") << "clamped to the range";
  PressKey(Item(kEdit), Qt::Key_Up);
  EXPECT_EQ(Text(Item(kEdit)), u"12") << "no wrap: the top stays";
  PressKey(Item(kEdit), Qt::Key_Down);
  EXPECT_EQ(Text(Item(kEdit)), u"11");
  // Proc hands this value back for UDN_DELTAPOS, so the next key press asks for a step and is
  // turned down.
  g_refuse_steps = 1;
  PressKey(Item(kEdit), Qt::Key_Down);
  EXPECT_EQ(Text(Item(kEdit)), u"11") << "the parent refused the step";
  g_refuse_steps = 0;
  // The position follows what the user typed; text that is no number reads as an error.
  SetWindowTextW(Item(kEdit), u"7");
  // The low word of the answer is the position, read from the buddy's text; a non-zero high word
  // reports an error.
  EXPECT_EQ(LOWORD(Send(kSpin, UDM_GETPOS, 0, 0)), 7);
  SetWindowTextW(Item(kEdit), u"x");
  EXPECT_NE(HIWORD(Send(kSpin, UDM_GETPOS, 0, 0)), 0);
  // Thousands separators unless UDS_NOTHOUSANDS; the acceleration's step.
  Send(kSpin, UDM_SETRANGE32, 0, 5000);
  // From second 0 on, each step is 5, so one key press takes 1,234 to 1,239.
  UDACCEL accel{0, 5};
  Send(kSpin, UDM_SETACCEL, 1, &accel);
  Send(kSpin, UDM_SETPOS32, 0, 1234);
  EXPECT_EQ(Text(Item(kEdit)), u"1,234");
  PressKey(Item(kEdit), Qt::Key_Up);
  EXPECT_EQ(Text(Item(kEdit)), u"1,239");
  // The other style bits are kept; without UDS_SETBUDDYINT among them the next position would not
  // reach the edit.
  SetWindowLongW(Item(kSpin), GWL_STYLE, GetWindowLongW(Item(kSpin), GWL_STYLE) | UDS_NOTHOUSANDS);
  Send(kSpin, UDM_SETPOS32, 0, 2000);
  EXPECT_EQ(Text(Item(kEdit)), u"2000");
}

TEST_F(CommonControlsTest, ToolbarButtonsCommandAndAskTheirTips) {
  // The strip holds two images of 16 by 15 side by side, each pixel set to colour index 1.
  std::vector<std::uint32_t> pixels(32 * 15, 1);
  zhk::ui::RegisterBitmapResource(nullptr, 236, zhk::ui::BuildPackedDib(32, 15, 8, {RGB(0, 0, 0), RGB(0, 0, 255)}, pixels));
  TBADDBITMAP add{nullptr, 0};
  HBITMAP strip = LoadBitmapW(nullptr, MAKEINTRESOURCEW(236));
  // With a null module in TBADDBITMAP, nID is read as a bitmap handle and not as a resource id.
  add.nID = reinterpret_cast<UINT_PTR>(strip);
  // The answer is the index of the first image added, 0 on an empty toolbar, so the buttons can
  // use images 0 and 1.
  EXPECT_EQ(Send(kBar, TB_ADDBITMAP, 2, &add), 0);
  // Button 602 starts with no state bits and is therefore disabled. The ids 601 and 602 are also
  // what Proc tells apart when a tip is asked for.
  TBBUTTON buttons[] = {{0, 601, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0},
                        {0, 0, 0, TBSTYLE_SEP, {}, 0, 0},
                        {1, 602, 0, TBSTYLE_BUTTON, {}, 0, 0}};
  Send(kBar, TB_ADDBUTTONSW, 3, buttons);
  EXPECT_EQ(Send(kBar, TB_BUTTONCOUNT, 0, 0), 3);
  RECT first, last;
  Send(kBar, TB_GETITEMRECT, 0, &first);
  Send(kBar, TB_GETITEMRECT, 2, &last);
  EXPECT_EQ(last.left, first.right + 8) << "a separator between";
  EXPECT_EQ(zhk::ui::ToolbarTipAt(Item(kBar), POINT{first.left + 2, first.top + 2}), u"New subnet");
  // The button is still disabled here, and its tip is answered all the same.
  EXPECT_EQ(zhk::ui::ToolbarTipAt(Item(kBar), POINT{last.left + 2, last.top + 2}), u"Delete subnet")
      << "a string of the named module";
  Click(Item(kBar), QPoint(last.left + 2, last.top + 2));
  EXPECT_TRUE(g_commands.empty()) << "a disabled button does nothing";
  Send(kBar, TB_ENABLEBUTTON, 602, TRUE);
  EXPECT_TRUE(Send(kBar, TB_ISBUTTONENABLED, 602, 0));
  Click(Item(kBar), QPoint(last.left + 2, last.top + 2));
  Click(Item(kBar), QPoint(first.left + 2, first.top + 2));
  EXPECT_EQ(g_commands, (std::vector<int>{602, 601}));
  // The strip was loaded by the test, which also deletes it, once the toolbar has had its last
  // click.
  DeleteObject(strip);
}

// A toolbar made a tab stop takes the keyboard: Space presses the button it is on (the first it can
// press, at first), Left and Right, Home and End move along the buttons that can be pressed.
TEST_F(CommonControlsTest, AToolbarThatIsATabStopIsWorkedByTheKeyboard) {
  // The template's toolbar is no tab stop, so the test makes its own. For a child window the menu
  // argument holds the control id, 77.
  HWND bar = CreateWindowExW(0, TOOLBARCLASSNAME, nullptr, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 120, 90, 100, 14, dialog_,
                             reinterpret_cast<void*>(UINT_PTR(77)), nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  // 701 and 703 are disabled, which leaves 702 and 704 as the stops on either side of the
  // separator.
  TBBUTTON buttons[] = {{0, 701, 0, TBSTYLE_BUTTON, {}, 0, 0},
                        {0, 702, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0},
                        {0, 0, 0, TBSTYLE_SEP, {}, 0, 0},
                        {0, 703, 0, TBSTYLE_BUTTON, {}, 0, 0},
                        {0, 704, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0}};
  SendMessageW(bar, TB_ADDBUTTONSW, 5, reinterpret_cast<LPARAM>(buttons));
  SetFocus(bar);
  Pump();
  g_commands.clear();
  // Space presses 702; Right passes the separator and 703 to reach 704; a second Right has nowhere
  // to go, so 704 is pressed again. Left goes back to 702, End to 704 and Home to 702, which gives
  // the six commands expected.
  for (int key : {Qt::Key_Space, Qt::Key_Right, Qt::Key_Space, Qt::Key_Right, Qt::Key_Space, Qt::Key_Left, Qt::Key_Space,
                  Qt::Key_End, Qt::Key_Space, Qt::Key_Home, Qt::Key_Space}) {
    PressKey(bar, key);
  }
  EXPECT_EQ(g_commands, (std::vector<int>{702, 704, 704, 702, 704, 702}));
  EXPECT_EQ(GetFocus(), bar);
  DestroyWindow(bar);
}

TEST_F(CommonControlsTest, AMaskedEditTakesDigitsIntoItsPlacesAndReadsThemBack) {
  SECMaskEdit edit;
  ASSERT_TRUE(edit.AttachEdit(kMasked, dialog_));
  EXPECT_FALSE(SECMaskEdit().AttachEdit(kMasked, dialog_)) << "attached once";
  // Each # is a place for a digit; the leading blank and the colons are literals, shown in the
  // edit but absent from GetData. The mask has six places, so the data is six characters long.
  EXPECT_TRUE(edit.SetMask(" ##:##:##"));
  EXPECT_EQ(Text(Item(kMasked)), u"   :  :  ");
  EXPECT_EQ(edit.GetData(), "      ") << "unfilled places read as blanks";
  EXPECT_TRUE(edit.SetData("001000"));
  EXPECT_EQ(Text(Item(kMasked)), u" 00:10:00");
  EXPECT_EQ(edit.GetData(), "001000");

  // Typing from the start: the caret skips the literals; a letter is refused with a beep.
  SendMessageW(Item(kMasked), EM_SETSEL, 0, 0);
  // BeepCount is a running total, so the test compares it with its value before typing.
  int beeps = zhk::ui::BeepCount();
  g_commands.clear();
  // Typing overwrites: 2 and 3 fill the first pair, x is refused without moving the caret, and 5
  // passes the colon and replaces the 1 of 10, which makes 50.
  TypeText(Item(kMasked), "23x5");
  EXPECT_EQ(Text(Item(kMasked)), u" 23:50:00");
  EXPECT_EQ(zhk::ui::BeepCount(), beeps + 1);
  EXPECT_EQ(g_commands.size(), 3u) << "one EN_CHANGE per digit";
  PressKey(Item(kMasked), Qt::Key_Backspace);
  // Backspace blanks the place of the 5 and leaves the digits after it where they are, so 235000
  // becomes "23 000".
  EXPECT_EQ(edit.GetData(), "23 000");
  QApplication::clipboard()->setText("4");
  // The caret went back to the blanked place, so the pasted 4 fills it and the data reads 234000.
  PressKey(Item(kMasked), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(edit.GetDataW(), u"234000");
}

}  // namespace
