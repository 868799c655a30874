// Dialogs from templates, the controls' notifications, modal dialogs, message boxes and the scripted
// modal driver.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QWhatsThis>

#include <cmath>
#include <thread>

#include "base/strings.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"
#include "ui/dialogs/dialogs.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "ui/tests/fixture_dialog.h"

namespace {

namespace fx = zhk::ui::fixture;
using zhk::ui::testing::Click;
using zhk::ui::testing::DoubleClick;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::PressKey;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;
using zhk::ui::testing::TypeText;

// What the fixture's dialog procedure heard: WM_COMMAND as {id, code}, WM_HELP as {id, 0xFFFF}.
// WM_NOTIFY as {id, code, detail}: LVN_ITEMCHANGED's detail is item * 16 + new state, UDN_DELTAPOS's
// the step, NM_DBLCLK's the item. WM_VSCROLL as {the control's id, kScroll | request, position}.
constexpr int kScroll = 0x20000;
// `detail` defaults to 0, so an expected command can be written as {id, code}. Equality compares
// all three fields, so an entry with the right code but the wrong step, item or position still
// fails a test.
struct Heard {
  int id;
  int code;
  int detail = 0;
  bool operator==(const Heard&) const = default;
};
// GoogleTest finds this operator by argument-dependent lookup and prints readable entries when two
// lists differ; without it a failure shows raw bytes.
std::ostream& operator<<(std::ostream& out, const Heard& h) {
  return out << "{" << h.id << ", " << h.code << ", " << h.detail << "}";
}
// FixtureProc appends in order of arrival and the tests compare whole lists, so order and repeats
// matter. SetUp and Open clear it, and a test clears it again before each part it measures.
std::vector<Heard> g_heard;
HWND g_help_window = nullptr;
// Zero means that no command ends the dialog.
int g_end_on = 0;                         // a command id that ends the dialog with itself
std::function<void(HWND)> g_on_apply;     // run when kPush is clicked

// Dialog procedure for the three fixture templates. It records what it hears and then acts on the
// two hooks, g_on_apply and g_end_on, which a test sets before the dialog gets the command. TRUE
// tells the dialog manager that the message was handled, FALSE leaves it to the default
// processing.
INT_PTR FixtureProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      // TRUE lets the dialog manager choose the first focus.
      return TRUE;
    case WM_COMMAND:
      // Recorded before the hooks run, so whatever a hook raises, such as a nested message box,
      // comes after the click in the list.
      g_heard.push_back({LOWORD(wparam), HIWORD(wparam)});
      // Only the id is compared, so a notification from kPush with any code would run the hook.
      if (LOWORD(wparam) == fx::kPush && g_on_apply) g_on_apply(hwnd);
      if (g_end_on != 0 && LOWORD(wparam) == g_end_on) EndDialog(hwnd, g_end_on);
      return TRUE;
    case WM_HELP: {
      auto* info = reinterpret_cast<HELPINFO*>(lparam);
      g_heard.push_back({info->iCtrlId, 0xFFFF});
      g_help_window = reinterpret_cast<HWND>(info->hItemHandle);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lparam);
      int detail = 0;
      if (hdr->code == LVN_ITEMCHANGED) {
        auto* lv = reinterpret_cast<NMLISTVIEW*>(lparam);
        // The item sits above the low four bits, where the selected (2) and focused (1) flags fit.
        // Item 1 becoming selected and focused gives 1 * 16 + 3 = 19; item 0 losing both gives 0.
        detail = lv->iItem * 16 + int(lv->uNewState);
      } else if (hdr->code == UDN_DELTAPOS) {
        detail = reinterpret_cast<NMUPDOWN*>(lparam)->iDelta;
      } else if (hdr->code == NM_DBLCLK || hdr->code == NM_CLICK) {
        detail = reinterpret_cast<NMITEMACTIVATE*>(lparam)->iItem;
      } else if (hdr->code == TTN_GETDISPINFOW) {
        auto* tip = reinterpret_cast<NMTTDISPINFOW*>(lparam);
        // An id of 501 gives "Tip 501". Even a 20-digit id makes 24 units plus the terminator,
        // well within the 80 of szText.
        std::u16string text = u"Tip " + zhk::FromUtf8(std::to_string(hdr->idFrom));
        std::copy(text.begin(), text.end(), tip->szText);
        tip->szText[text.size()] = 0;
      }
      // Common control codes are negative numbers held in an unsigned field. The cast to int gives
      // them the form that the expected lists use, as in int(NM_CLICK).
      g_heard.push_back({int(hdr->idFrom), int(hdr->code), detail});
      return TRUE;
    }
    case WM_VSCROLL:
      // kScroll lies above the low 16 bits, so a scroll request can't be mistaken for a WM_COMMAND
      // code or for the 0xFFFF of help. The position is cast to short to keep its sign: 0xFFFF in
      // the high word is -1.
      g_heard.push_back({GetDlgCtrlID(reinterpret_cast<HWND>(lparam)), kScroll | LOWORD(wparam), short(HIWORD(wparam))});
      return TRUE;
    case WM_CTLCOLORSTATIC:
      // The separator is painted on white in red; every other static keeps the dialog's colours.
      if (GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) != fx::kSeparator) return FALSE;
      SetTextColor(reinterpret_cast<HDC>(wparam), RGB(255, 0, 0));
      // A stock brush belongs to the system, so nobody has to delete it after the static is
      // painted.
      return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    default:
      return FALSE;
  }
}

// g_heard without the focus notifications.
std::vector<Heard> Commands() {
  // Focus codes have to be matched together with the kind of control, because the small numbers
  // are reused: 5 is LBN_KILLFOCUS from a list box but CBN_EDITCHANGE from a combo box. Dropping 5
  // for every id would lose typing in a combo.
  std::vector<Heard> out;
  for (const Heard& h : g_heard) {
    bool combo = h.id == fx::kDropDown || h.id == fx::kDropList;
    bool list = h.id == fx::kList;
    if (h.code == EN_SETFOCUS || h.code == EN_KILLFOCUS || (combo && (h.code == CBN_SETFOCUS || h.code == CBN_KILLFOCUS)) ||
        (list && (h.code == LBN_SETFOCUS || h.code == LBN_KILLFOCUS))) {
      continue;
    }
    out.push_back(h);
  }
  return out;
}

// Three templates built by the same function that differ in font face and size, so the layout test
// can run one check over all of them.
constexpr int kFixture = 900;
constexpr int kFixtureVerdana = 901;
constexpr int kFixtureLarge = 902;

// Holds one modeless dialog per test in dialog_. A test calls Open first and then reaches controls
// through Item; tests that run a modal dialog skip Open and leave dialog_ null.
class DialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt needs its application object before the first widget exists, so this comes before
    // anything that opens a window. The templates are registered under a null instance, the same
    // one the tests pass when they create dialogs.
    zhk::ui::testing::StartTestApplication();
    fx::RegisterFixtureResources();
    zhk::ui::RegisterDialogTemplate(nullptr, fx::FixtureTemplate(kFixture, u"MS Sans Serif", 8));
    zhk::ui::RegisterDialogTemplate(nullptr, fx::FixtureTemplate(kFixtureVerdana, u"Verdana", 10));
    zhk::ui::RegisterDialogTemplate(nullptr, fx::FixtureTemplate(kFixtureLarge, u"MS Shell Dlg", 12));
  }
  void SetUp() override {
    // These globals outlive a test, so a hook left by one test would otherwise fire in the next.
    // The callbacks also capture locals by reference, which are gone once their test has returned.
    g_heard.clear();
    g_end_on = 0;
    g_on_apply = nullptr;
  }
  void TearDown() override {
    // A test may have destroyed the dialog itself, which leaves a stale handle in dialog_;
    // IsWindow filters that out.
    if (dialog_ != nullptr && IsWindow(dialog_)) DestroyWindow(dialog_);
    // Runs what the destruction left queued, so that it doesn't reach the next test.
    Pump();
  }
  // Shows the dialog, puts the focus on kEdit and clears the list last, after pumping. Tests can
  // therefore count on kEdit having the focus and on g_heard being empty. EXPECT_NE is used
  // because ASSERT macros can't appear in a function that returns a value.
  HWND Open(int id = kFixture) {
    dialog_ = CreateDialogParamW(nullptr, id, nullptr, FixtureProc, 0);
    EXPECT_NE(dialog_, nullptr);
    ShowWindow(dialog_, SW_SHOW);
    SetFocus(Item(fx::kEdit));
    Pump();
    g_heard.clear();
    return dialog_;
  }
  HWND Item(int id) { return GetDlgItem(dialog_, id); }
  HWND dialog_ = nullptr;
};

// Rounds to the nearest integer with halves going up: MulDiv(7, 6, 4) is 10.5, which becomes 11.
// The product is formed in double, so it can't overflow an int. `c` must not be zero.
int MulDiv(int a, int b, int c) { return int(std::floor(double(a) * b / c + 0.5)); }

// A dialog unit is a quarter of the base width across and an eighth of the base height down. With
// a base of 6 by 13, the 240 by 240 template gets a client area of 360 by 390 pixels.
TEST_F(DialogsTest, ControlsStandWhereTheDialogUnitFormulaPutsThemForEveryTemplateFont) {
  struct Font {
    int template_id;
    const char16_t* face;
    int points;
  };
  for (Font f : {Font{kFixture, u"MS Sans Serif", 8}, Font{kFixtureVerdana, u"Verdana", 10},
                 Font{kFixtureLarge, u"MS Shell Dlg", 12}}) {
    SIZE base = zhk::ui::DialogBaseUnits(f.face, f.points);
    // The bounds are only a plausibility check. Everything below is computed from `base`, so it
    // holds for whatever size the font has on this machine.
    EXPECT_GE(base.cx, 4);
    EXPECT_LE(base.cx, 12);
    EXPECT_GE(base.cy, 10);
    EXPECT_LE(base.cy, 24);
    HWND dlg = CreateDialogParamW(nullptr, f.template_id, nullptr, FixtureProc, 0);
    ASSERT_NE(dlg, nullptr);
    RECT client;
    GetClientRect(dlg, &client);
    // The template's size is that of the client area, so caption and borders come on top of it.
    EXPECT_EQ(client.right, MulDiv(240, base.cx, 4));
    EXPECT_EQ(client.bottom, MulDiv(240, base.cy, 8));
    for (const DialogItem& item : zhk::ui::FindDialogTemplate(nullptr, f.template_id)->items) {
      RECT r;
      GetWindowRect(GetDlgItem(dlg, item.id), &r);
      // Turns screen coordinates into the dialog's client coordinates. A RECT is laid out as two
      // POINTs, hence the cast and the count of 2.
      MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
      // Right and bottom edges are converted as positions, not as a rounded width added to the
      // left edge. With a base width of 6, x = 7 and cx = 7 give a right edge of 14 * 6 / 4 = 21,
      // whereas adding the two rounded halves would give 11 + 11 = 22.
      RECT expected{MulDiv(item.x, base.cx, 4), MulDiv(item.y, base.cy, 8), MulDiv(item.x + item.cx, base.cx, 4),
                    MulDiv(item.y + item.cy, base.cy, 8)};
      if (std::u16string_view(item.cls) == WC_COMBOBOX) {
        // A combo box is as high as its edit field; the template's height is that of the dropped list.
        EXPECT_LT(r.bottom - r.top, expected.bottom - expected.top);
        // Taking the real bottom makes that one comparison below trivially true for a combo box;
        // left, top and right are still checked.
        expected.bottom = r.bottom;
      }
      // RECT has no equality operator, so the edges go into vectors, which GoogleTest can both
      // compare and print.
      EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
                (std::vector<LONG>{expected.left, expected.top, expected.right, expected.bottom}))
          << "control " << item.id << " in " << zhk::ToUtf8(f.face);
      // MapDialogRect has to use the font of this dialog and the same rounding as the layout.
      RECT du{item.x, item.y, item.x + item.cx, item.y + item.cy};
      MapDialogRect(dlg, &du);
      EXPECT_EQ(du.right, expected.right);
    }
    DestroyWindow(dlg);
  }
}

TEST_F(DialogsTest, TabFollowsTheTemplateAndEnterAndEscapeGoToTheDefaultAndCancel) {
  Open();
  std::vector<int> order;
  // The focus is noted before each press, so 17 rounds list 17 stops and the last press shows the
  // wrap. kRadio2 is missing from the list because a radio group is entered by a single stop.
  for (int i = 0; i < 17; ++i) {
    order.push_back(GetDlgCtrlID(GetFocus()));
    PressKey(GetFocus(), Qt::Key_Tab);
  }
  EXPECT_EQ(order, (std::vector<int>{fx::kEdit, fx::kDigits, fx::kUpper, fx::kRightEdit, fx::kMulti, fx::kRadio1,
                                     fx::kCheck, fx::kAutoCheck, fx::kDropDown, fx::kDropList, fx::kList,
                                     fx::kListView, fx::kSpinEdit, fx::kMasked, fx::kPush, IDOK, IDCANCEL}));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), fx::kEdit) << "Tab wraps to the first control";

  g_heard.clear();
  // g_end_on is 0, so the OK and Cancel commands are only recorded. The dialog stays open for the
  // steps that follow.
  PressKey(Item(fx::kEdit), Qt::Key_Return);
  PressKey(Item(fx::kEdit), Qt::Key_Escape);
  EXPECT_EQ(Commands(), (std::vector<Heard>{{IDOK, 0}, {IDCANCEL, 0}}));

  // Another default button; a focused push button is the default while it has the focus; a multi-line
  // edit that wants Enter keeps it.
  g_heard.clear();
  SendMessageW(dialog_, DM_SETDEFID, fx::kPush, 0);
  PressKey(Item(fx::kEdit), Qt::Key_Return);
  // The default is still kPush here, so Enter reporting IDCANCEL shows that the focused button
  // takes precedence.
  SetFocus(Item(IDCANCEL));
  PressKey(Item(IDCANCEL), Qt::Key_Return);
  SetFocus(Item(fx::kMulti));
  PressKey(Item(fx::kMulti), Qt::Key_Return);
  EXPECT_EQ(Commands(), (std::vector<Heard>{{fx::kPush, 0}, {IDCANCEL, 0}, {fx::kMulti, EN_CHANGE}}));

  // A disabled Cancel button keeps Escape from cancelling.
  g_heard.clear();
  EnableWindow(Item(IDCANCEL), FALSE);
  // The counter runs on across tests, so only its increase means anything.
  int beeps = zhk::ui::BeepCount();
  PressKey(Item(fx::kEdit), Qt::Key_Escape);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(zhk::ui::BeepCount(), beeps + 1);
}

// The arrows walk a group of radio buttons, round from the last, checking each one reached; Tab from a
// radio button that is no tab stop goes on to the control after it; a static's mnemonic puts the focus
// on the tab stop after the static.
TEST_F(DialogsTest, TheArrowsWalkARadioGroupAndALabelsMnemonicReachesItsField) {
  Open();
  g_heard.clear();
  SetFocus(Item(fx::kRadio1));
  std::vector<int> reached;
  // Down goes from kRadio1 to kRadio2, the second Down wraps back to kRadio1, and Up from the
  // first wraps to kRadio2.
  for (int key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) {
    PressKey(GetFocus(), key);
    reached.push_back(GetDlgCtrlID(GetFocus()));
    // Both buttons are looked at after each key: checking the one reached must also uncheck its
    // partner.
    EXPECT_EQ(IsDlgButtonChecked(dialog_, reached.back()), UINT(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog_, reached.back() == fx::kRadio1 ? fx::kRadio2 : fx::kRadio1), UINT(BST_UNCHECKED));
  }
  EXPECT_EQ(reached, (std::vector<int>{fx::kRadio2, fx::kRadio1, fx::kRadio2}));
  EXPECT_EQ(Commands(), (std::vector<Heard>{{fx::kRadio2, BN_CLICKED}, {fx::kRadio1, BN_CLICKED}, {fx::kRadio2, BN_CLICKED}}));
  // The loop ends on kRadio2, so this Tab starts from the radio button that isn't a stop itself.
  PressKey(GetFocus(), Qt::Key_Tab);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), fx::kCheck);
  PressKey(GetFocus(), Qt::Key_N, Qt::AltModifier);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), fx::kEdit);
}

// The edit's previous window procedure, stored when SwallowX is installed. SwallowX calls through
// it, so it has to be set before the edit gets another message.
WNDPROC g_edit_proc = nullptr;
// Returning 0 without calling on keeps the character from the edit, so there is neither a text
// change nor a notification. Everything else must be passed on, or the edit would stop painting
// and taking input.
LRESULT SwallowX(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CHAR && (wparam == 'x' || wparam == 'X')) return 0;
  return CallWindowProcW(g_edit_proc, hwnd, message, wparam, lparam);
}

// Runs a table of actions in order on one dialog and compares the unfiltered list after each. An
// action starts from the focus, selection and positions that the one before it left, so adding,
// removing or reordering rows changes what later rows hear.
TEST_F(DialogsTest, EachUserActionReportsExactlyItsNotifications) {
  Open();
  SendDlgItemMessageW(dialog_, fx::kDropList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
  SendDlgItemMessageW(dialog_, fx::kDropList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"two"));
  // Starts on "one", so that the later Down key has "two" to move to and reports a selection
  // change.
  SendDlgItemMessageW(dialog_, fx::kDropList, CB_SETCURSEL, 0, 0);
  // The list box sorts; the list view has one column and two items, the first selected; the spin runs
  // from 0 to 10 at 5; the toolbar has two buttons.
  SendDlgItemMessageW(dialog_, fx::kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"beta"));
  // After sorting, "alpha" is row 0 and "beta" row 1, whatever the order of insertion. The click
  // actions below use these rows.
  SendDlgItemMessageW(dialog_, fx::kList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"alpha"));
  HWND lv = Item(fx::kListView);
  LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 100, const_cast<LPWSTR>(u"Name"), 0, 0};
  SendMessageW(lv, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  for (const char16_t* name : {u"first", u"second"}) {
    // An index past the end appends, so 99 puts "first" at 0 and "second" at 1.
    LVITEMW item{LVIF_TEXT, 99, 0, 0, 0, const_cast<LPWSTR>(name), 0, 0, 0, 0};
    SendMessageW(lv, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  // The mask names the bits to change and the state gives their new values. The item comes from
  // the message's wparam. A later action sends the same structure again to move the selection back
  // to item 0.
  LVITEMW select{LVIF_STATE, 0, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED, nullptr, 0, 0, 0, 0};
  SendMessageW(lv, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select));
  SendDlgItemMessageW(dialog_, fx::kSpin, UDM_SETRANGE32, 0, 10);
  SendDlgItemMessageW(dialog_, fx::kSpin, UDM_SETPOS32, 0, 5);
  TBBUTTON buttons[] = {{0, 501, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0}, {1, 502, TBSTATE_ENABLED, TBSTYLE_BUTTON, {}, 0, 0}};
  SendDlgItemMessageW(dialog_, fx::kToolbar, TB_ADDBUTTONSW, 2, reinterpret_cast<LPARAM>(buttons));
  // Returns the centre of a row as the point to click, for the list box and the list view alike.
  // The rectangle has to start zeroed: LVM_GETITEMRECT reads `left` on entry as the part wanted,
  // and 0 asks for the whole bounds.
  auto row = [&](HWND list, UINT message, int index) {
    RECT r{};
    SendMessageW(list, message, WPARAM(index), reinterpret_cast<LPARAM>(&r));
    return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  };
  RECT spin;
  GetClientRect(Item(fx::kSpin), &spin);
  RECT tool{};
  // Index 1 is the second button, whose command 502 the toolbar action expects.
  SendDlgItemMessageW(dialog_, fx::kToolbar, TB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&tool));
  Pump();
  // Filling the controls reported changes of its own, and these must not count for the first
  // action.
  g_heard.clear();
  // `act` holds lambdas that capture the locals above by reference, so the table may only be run
  // inside this test.
  struct Action {
    const char* what;
    std::function<void()> act;
    std::vector<Heard> heard;
  };
  // Expected lists include focus changes, so a row names the control that loses the focus where
  // that control reports it. The spin rows show the order for a step: UDN_DELTAPOS with the step,
  // the buddy's EN_CHANGE, then the scroll message with the new position, 5 + 1 = 6. The key in
  // the buddy then takes it back to 5. A double click on a list view row that is already selected
  // reports no item change.
  const std::vector<Action> actions = {
      {"typed key", [&] { TypeText(Item(fx::kEdit), "a"); }, {{fx::kEdit, EN_CHANGE}}},
      {"paste",
       [&] {
         // Six characters arrive in one paste and count as one change.
         QApplication::clipboard()->setText("pasted");
         PressKey(Item(fx::kEdit), Qt::Key_V, Qt::ControlModifier);
       },
       {{fx::kEdit, EN_CHANGE}}},
      {"programmatic text", [&] { SetDlgItemTextW(dialog_, fx::kEdit, u"set"); }, {{fx::kEdit, EN_CHANGE}}},
      {"same text again", [&] { SetDlgItemTextW(dialog_, fx::kEdit, u"set"); }, {{fx::kEdit, EN_CHANGE}}},
      {"click push button", [&] { Click(Item(fx::kPush)); }, {{fx::kEdit, EN_KILLFOCUS}, {fx::kPush, BN_CLICKED}}},
      {"click auto check box", [&] { Click(Item(fx::kAutoCheck)); }, {{fx::kAutoCheck, BN_CLICKED}}},
      {"click radio", [&] { Click(Item(fx::kRadio2)); }, {{fx::kRadio2, BN_CLICKED}}},
      {"list selection by key", [&] { SetFocus(Item(fx::kDropList)); PressKey(Item(fx::kDropList), Qt::Key_Down); },
       {{fx::kDropList, CBN_SETFOCUS}, {fx::kDropList, CBN_SELCHANGE}}},
      {"programmatic selection", [&] { SendDlgItemMessageW(dialog_, fx::kDropList, CB_SETCURSEL, 0, 0); }, {}},
      {"combo typing", [&] { SetFocus(Item(fx::kDropDown)); TypeText(Item(fx::kDropDown), "q"); },
       {{fx::kDropList, CBN_KILLFOCUS}, {fx::kDropDown, CBN_SETFOCUS}, {fx::kDropDown, CBN_EDITCHANGE}}},
      {"focus to an edit", [&] { SetFocus(Item(fx::kEdit)); },
       {{fx::kDropDown, CBN_KILLFOCUS}, {fx::kEdit, EN_SETFOCUS}}},
      {"F1", [&] { PressKey(Item(fx::kEdit), Qt::Key_F1); }, {{fx::kEdit, 0xFFFF}}},
      {"spin arrow", [&] { Click(Item(fx::kSpin), QPoint(spin.right / 2, 2)); },
       {{fx::kSpin, int(UDN_DELTAPOS), 1}, {fx::kSpinEdit, EN_CHANGE}, {fx::kSpin, kScroll | SB_THUMBPOSITION, 6}}},
      {"arrow key in the buddy", [&] { SetFocus(Item(fx::kSpinEdit)); PressKey(Item(fx::kSpinEdit), Qt::Key_Down); },
       {{fx::kEdit, EN_KILLFOCUS}, {fx::kSpinEdit, EN_SETFOCUS}, {fx::kSpin, int(UDN_DELTAPOS), -1}, {fx::kSpinEdit, EN_CHANGE}, {fx::kSpin, kScroll | SB_THUMBPOSITION, 5}}},
      {"spin wraps past the top",
       [&] {
         SendDlgItemMessageW(dialog_, fx::kSpin, UDM_SETPOS32, 0, 10);
         // Leaves out whatever setting the position to 10 reported, so that only the click is
         // compared. One step above the maximum comes round to 0.
         g_heard.clear();
         Click(Item(fx::kSpin), QPoint(spin.right / 2, 2));
       },
       {{fx::kSpin, int(UDN_DELTAPOS), 1}, {fx::kSpinEdit, EN_CHANGE}, {fx::kSpin, kScroll | SB_THUMBPOSITION, 0}}},
      {"list box selection", [&] { Click(Item(fx::kList), row(Item(fx::kList), LB_GETITEMRECT, 1)); },
       {{fx::kSpinEdit, EN_KILLFOCUS}, {fx::kList, LBN_SETFOCUS}, {fx::kList, LBN_SELCHANGE}}},
      {"list box double click", [&] { DoubleClick(Item(fx::kList), row(Item(fx::kList), LB_GETITEMRECT, 0)); },
       {{fx::kList, LBN_SELCHANGE}, {fx::kList, LBN_DBLCLK}}},
      {"programmatic list box selection", [&] { SendDlgItemMessageW(dialog_, fx::kList, LB_SETCURSEL, 1, 0); }, {}},
      {"list view selection", [&] { Click(lv, row(lv, LVM_GETITEMRECT, 1)); },
       {{fx::kList, LBN_KILLFOCUS},
        {fx::kListView, int(LVN_ITEMCHANGED), 0 * 16 + 0},
        {fx::kListView, int(LVN_ITEMCHANGED), 1 * 16 + LVIS_SELECTED + LVIS_FOCUSED},
        {fx::kListView, int(NM_CLICK), 1}}},
      {"list view double click", [&] { DoubleClick(lv, row(lv, LVM_GETITEMRECT, 1)); },
       {{fx::kListView, int(NM_CLICK), 1}, {fx::kListView, int(NM_DBLCLK), 1}}},
      {"programmatic list view selection",
       [&] { SendMessageW(lv, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select)); },
       {{fx::kListView, int(LVN_ITEMCHANGED), 1 * 16 + 0},
        {fx::kListView, int(LVN_ITEMCHANGED), 0 * 16 + LVIS_SELECTED + LVIS_FOCUSED}}},
      {"F1 on the list view", [&] { PressKey(lv, Qt::Key_F1); }, {{fx::kListView, 0xFFFF}}},
      {"toolbar button", [&] { Click(Item(fx::kToolbar), QPoint((tool.left + tool.right) / 2, (tool.top + tool.bottom) / 2)); },
       {{502, 0}}},
      {"caption help button, then a control",
       [&] {
         // In this mode the next click asks for help about the control under the pointer instead
         // of pressing it.
         QWhatsThis::enterWhatsThisMode();
         Click(Item(fx::kAutoCheck));
       },
       {{fx::kAutoCheck, 0xFFFF}}},
  };
  for (const Action& a : actions) {
    // Pumping before the comparison lets queued notifications arrive; clearing first keeps a late
    // one from the previous row out.
    g_heard.clear();
    a.act();
    Pump();
    EXPECT_EQ(g_heard, a.heard) << a.what;
  }
  // Set by the last action, the help click.
  EXPECT_EQ(g_help_window, Item(fx::kAutoCheck));
  // The box was clicked once earlier in the table, which checked it. Had the help click counted as
  // a press, it would be unchecked by now.
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kAutoCheck), BST_CHECKED) << "the help click does not click";
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio2), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio1), BST_UNCHECKED);

  // A subclass procedure that swallows a key leaves the text unchanged.
  SetDlgItemTextW(dialog_, fx::kEdit, u"");
  // SetWindowLongPtrW returns the procedure it replaces, which SwallowX needs to pass messages on.
  g_edit_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(Item(fx::kEdit), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SwallowX)));
  g_heard.clear();
  TypeText(Item(fx::kEdit), "axb");
  EXPECT_EQ(Text(Item(fx::kEdit)), u"ab");
  // Three keys were typed but only "a" and "b" changed the text, hence two entries.
  EXPECT_EQ(g_heard, (std::vector<Heard>{{fx::kEdit, EN_CHANGE}, {fx::kEdit, EN_CHANGE}}));
}

TEST_F(DialogsTest, ButtonsKeepThePlatformsStateRules) {
  Open();
  // A plain check box is left to the program: the click notifies, the state stays.
  Click(Item(fx::kCheck));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kCheck), BST_UNCHECKED);
  CheckDlgButton(dialog_, fx::kCheck, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kCheck), BST_CHECKED);
  Click(Item(fx::kCheck));
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kCheck), BST_CHECKED);
  // Unchecks the range from kRadio1 to kRadio2 and then checks the last argument, kRadio1.
  CheckRadioButton(dialog_, fx::kRadio1, fx::kRadio2, fx::kRadio1);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio1), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio2), BST_UNCHECKED);
  // BM_CLICK counts as a user's click: it moves the check within the group and notifies.
  SendDlgItemMessageW(dialog_, fx::kRadio2, BM_CLICK, 0, 0);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio1), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog_, fx::kRadio2), BST_CHECKED);
  // Two clicks on the check box and the BM_CLICK. CheckDlgButton and CheckRadioButton set states
  // without notifying, so they leave no entry.
  EXPECT_EQ(Commands(), (std::vector<Heard>{{fx::kCheck, BN_CLICKED}, {fx::kCheck, BN_CLICKED}, {fx::kRadio2, BN_CLICKED}}));
}

TEST_F(DialogsTest, EditsFilterTypedTextByTheirStyle) {
  Open();
  int beeps = zhk::ui::BeepCount();
  SetFocus(Item(fx::kDigits));
  // The letter is refused with one beep, and the digits on either side of it go in.
  TypeText(Item(fx::kDigits), "1a2");
  EXPECT_EQ(Text(Item(fx::kDigits)), u"12");
  EXPECT_EQ(zhk::ui::BeepCount(), beeps + 1);
  SetFocus(Item(fx::kUpper));
  TypeText(Item(fx::kUpper), "abC");
  EXPECT_EQ(Text(Item(fx::kUpper)), u"ABC");
  SetFocus(Item(fx::kReadOnly));
  TypeText(Item(fx::kReadOnly), "zz");
  EXPECT_EQ(Text(Item(fx::kReadOnly)), u"fixed");

  SendDlgItemMessageW(dialog_, fx::kEdit, EM_LIMITTEXT, 3, 0);
  SetFocus(Item(fx::kEdit));
  g_heard.clear();
  TypeText(Item(fx::kEdit), "abcd");
  EXPECT_EQ(Text(Item(fx::kEdit)), u"abc");
  // "abc" fills the limit of 3, so the "d" is dropped and EN_MAXTEXT is the last thing reported.
  EXPECT_EQ(g_heard.back(), (Heard{fx::kEdit, EN_MAXTEXT}));
  SendDlgItemMessageW(dialog_, fx::kEdit, EM_SETSEL, 1, 2);
  // EM_GETSEL writes both ends through the pointers. The end is exclusive, so 1 and 2 cover one
  // character.
  DWORD start = 0, end = 0;
  SendDlgItemMessageW(dialog_, fx::kEdit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(end, 2u);
  // 0 to -1 selects the whole text. The edit is at its limit, yet "z" is accepted because it
  // replaces the three selected characters.
  SendDlgItemMessageW(dialog_, fx::kEdit, EM_SETSEL, 0, -1);
  TypeText(Item(fx::kEdit), "z");
  EXPECT_EQ(Text(Item(fx::kEdit)), u"z");

  // The limit stops typing and pasting only: the program's text is never cut.
  SetWindowTextW(Item(fx::kEdit), u"abcdef");
  EXPECT_EQ(Text(Item(fx::kEdit)), u"abcdef");
  // Six characters are already over the limit of 3, so typing adds nothing but also takes nothing
  // away.
  TypeText(Item(fx::kEdit), "g");
  EXPECT_EQ(Text(Item(fx::kEdit)), u"abcdef");
  SetWindowTextW(Item(fx::kEdit), u"a");
  SendDlgItemMessageW(dialog_, fx::kEdit, EM_SETSEL, 1, 1);
  // One character of three is in use, so the paste is cut to the two that fit and "a" becomes
  // "axy".
  QApplication::clipboard()->setText(QStringLiteral("xyz"));
  SendDlgItemMessageW(dialog_, fx::kEdit, WM_PASTE, 0, 0);
  EXPECT_EQ(Text(Item(fx::kEdit)), u"axy");
}

// A character outside the basic plane (an emoji, a rare CJK ideograph) is two UTF-16 units: typed as
// one key, as the window system delivers it, or pasted, it goes into an edit whole or not at all.
TEST_F(DialogsTest, EditsTakeACharacterOutsideTheBasicPlaneWhole) {
  Open();
  HWND edit = Item(fx::kEdit);
  SetFocus(edit);
  // One character, but size() is 2, and the edit's limit counts these units.
  const std::u16string face = u"\U0001F600";
  // Each case fills either `typed` or `pasted`; a non-empty `typed` selects the key path below. A
  // limit of 0 stands for no limit.
  struct Case {
    const char* what;
    int limit;
    std::u16string typed, pasted, result;
  };
  // Each case starts from "ab", two units. A limit of 4 leaves room for the pair, while 3 leaves
  // one unit and the pair is dropped whole. In the last case "x" takes the third unit, the pair
  // would need a fourth and a fifth, and so the text is cut to "abx".
  const Case cases[] = {
      {"typed, no limit", 0, face + u"x", u"", u"ab" + face + u"x"},
      {"typed, room for both units", 4, face, u"", u"ab" + face},
      {"typed, room for one unit", 3, face, u"", u"ab"},
      {"pasted, room for both units", 4, u"", face, u"ab" + face},
      {"pasted, room for one unit", 3, u"", face, u"ab"},
      {"pasted, cut before the character", 4, u"", u"x" + face, u"abx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendMessageW(edit, EM_LIMITTEXT, WPARAM(c.limit), 0);
    SetWindowTextW(edit, u"ab");
    // Puts the caret behind "ab", so the new text is appended.
    SendMessageW(edit, EM_SETSEL, 2, 2);
    if (!c.typed.empty()) {
      // One key event carries both units as its text. It goes straight to the edit's widget, since
      // there is no key code for such a character.
      QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromStdU16String(c.typed));
      QApplication::sendEvent(zhk::ui::FindWindow(edit)->widget.data(), &key);
    } else {
      QApplication::clipboard()->setText(QString::fromStdU16String(c.pasted));
      SendMessageW(edit, WM_PASTE, 0, 0);
    }
    Pump();
    EXPECT_EQ(Text(edit), c.result);
  }
}

TEST_F(DialogsTest, ComboBoxesSortSelectByPrefixAndKeepItemData) {
  Open();
  HWND combo = Item(fx::kDropDown);
  for (const char16_t* s : {u"Week 3", u"week 1", u"Week 2", u"Sunday"}) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  }
  WCHAR buffer[32];
  std::vector<std::u16string> items;
  // The count is asked for on each round, and CB_GETLBTEXT copies the text into `buffer`, which
  // must hold the longest item and its terminator.
  for (int i = 0; i < SendMessageW(combo, CB_GETCOUNT, 0, 0); ++i) {
    SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buffer));
    items.emplace_back(buffer);
  }
  // Case plays no part in the sort: "week 1" comes before "Week 2", where a comparison by code
  // unit would put it last.
  EXPECT_EQ(items, (std::vector<std::u16string>{u"Sunday", u"week 1", u"Week 2", u"Week 3"}));
  // Adding items selects none of them.
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  // A start of -1 searches from the first item. "WEEK" matches "week 1" at index 1, as the prefix
  // is compared without regard to case.
  EXPECT_EQ(SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"WEEK")), 1);
  EXPECT_EQ(SendMessageW(combo, CB_SELECTSTRING, 1, reinterpret_cast<LPARAM>(u"week")), 2) << "the search starts after `start`";
  // Index 3 is the last item, so the search goes on at 0, passes "Sunday" and stops at 1.
  EXPECT_EQ(SendMessageW(combo, CB_SELECTSTRING, 3, reinterpret_cast<LPARAM>(u"week")), 1) << "and wraps";
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
  // A failed search leaves the selection alone, as the text read further down, still "week 1",
  // shows.
  EXPECT_EQ(SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"Month")), CB_ERR);
  // The whole text has to match here, again whatever its case, and the item is found without being
  // selected.
  EXPECT_EQ(SendMessageW(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(u"week 2")), 2);
  SendMessageW(combo, CB_SETITEMDATA, 3, 1024);
  EXPECT_EQ(SendMessageW(combo, CB_GETITEMDATA, 3, 0), 1024);
  EXPECT_EQ(Text(combo), u"week 1");
  EXPECT_TRUE(g_heard.empty()) << "programmatic changes send no notification";
}

TEST_F(DialogsTest, AModalDialogReturnsWhatEndDialogGaveIt) {
  // The steps have to be queued before DialogBoxParamW, which doesn't return until the dialog has
  // ended. The script does its work from inside that call.
  ModalScript script;
  script.ExpectDialog(kFixture, [](HWND dlg) {
    TypeText(GetDlgItem(dlg, fx::kEdit), "typed");
    Click(GetDlgItem(dlg, IDOK));
  });
  // Makes FixtureProc end the dialog with IDOK when the script clicks the button; without it the
  // modal loop would have nothing to end it.
  g_end_on = IDOK;
  EXPECT_EQ(DialogBoxParamW(nullptr, kFixture, nullptr, FixtureProc, 0), IDOK);
  // Nothing pending means that the step really ran.
  EXPECT_EQ(script.Pending(), 0u);
  // No step is queued for this call because no dialog opens. The result -1 tells the failure apart
  // from the ids passed to EndDialog.
  EXPECT_EQ(DialogBoxParamW(nullptr, 12345, nullptr, FixtureProc, 0), -1) << "no such template";
}

TEST_F(DialogsTest, TheScriptedDriverAnswersAMessageBoxRaisedInsideADialogHandler) {
  ModalScript script;
  int answer = 0;
  // Runs inside FixtureProc, so the message box opens its own modal loop within the dialog's.
  // EndDialog follows only after the box has been answered. `answer` is captured by reference and
  // read once both loops have returned.
  g_on_apply = [&](HWND dlg) {
    answer = MessageBoxW(dlg, u"Stop serving network disk 'D1'?", u"Confirmation", MB_YESNOCANCEL | MB_ICONQUESTION);
    EndDialog(dlg, 77);
  };
  // Steps are queued in the order in which the windows open. The first is still inside its click
  // when the second is needed, so the script has to serve a modal from within a running step.
  script.ExpectDialog(kFixture, [](HWND dlg) { Click(GetDlgItem(dlg, fx::kPush)); })
      .ExpectMessageBox(u"Confirmation", u"Stop serving network disk 'D1'?", IDNO);
  EXPECT_EQ(DialogBoxParamW(nullptr, kFixture, nullptr, FixtureProc, 0), 77);
  EXPECT_EQ(answer, IDNO);
  // An ASSERT, because the next line indexes the second entry.
  ASSERT_EQ(script.Seen().size(), 2u);
  EXPECT_TRUE(script.Seen()[1].message_box);
}

TEST_F(DialogsTest, MessageBoxesOfferTheirTypesButtonsAndDefault) {
  struct Case {
    UINT type;
    int key;
    int expected;
  };
  // A box with only OK gives IDOK even for Escape. The default button counts by position: the
  // second of Yes/No is No, the third of Yes/No/Cancel is Cancel. MB_SYSTEMMODAL must not disturb
  // that choice.
  const Case cases[] = {
      {MB_OK, Qt::Key_Return, IDOK},
      {MB_OK, Qt::Key_Escape, IDOK},
      {MB_OKCANCEL, Qt::Key_Escape, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON2, Qt::Key_Return, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3 | MB_SYSTEMMODAL, Qt::Key_Return, IDCANCEL},
      {MB_RETRYCANCEL, Qt::Key_Return, IDRETRY},
  };
  for (const Case& c : cases) {
    // A fresh script for each case, so a step left over from one can't answer the next.
    ModalScript script;
    int key = c.key;
    // A message box has no template id, hence nullopt. The key goes to the focused button, or to
    // the box itself if nothing has the focus.
    script.Expect({std::nullopt, u"Caption", u"Text", [key](HWND box) { PressKey(GetFocus() ? GetFocus() : box, key); }});
    EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Caption", c.type), c.expected) << c.type << " " << c.key;
  }
  // Escape does nothing in a Yes/No box: the step's limit ends it.
  ModalScript script;
  // Escape leaves the box open, so the step gets a limit of 300 ms to keep the test short.
  script.Expect({std::nullopt, u"Caption", u"Text", [](HWND box) { PressKey(GetFocus(), Qt::Key_Escape); },
                 std::chrono::milliseconds(300)});
  // Passes only if the call raises exactly one non-fatal failure containing this text, so the
  // timeout itself is the expected result.
  EXPECT_NONFATAL_FAILURE(MessageBoxW(nullptr, u"Text", u"Caption", MB_YESNO), "outlived its step's limit");
}

TEST_F(DialogsTest, TheScriptedDriverFailsFastOnAnUnexpectedModal) {
  // The unexpected box is dismissed with IDCANCEL although it offers only OK. The inner EXPECT_EQ
  // has to hold, since a second failure inside the block would break the expectation.
  EXPECT_NONFATAL_FAILURE(
      {
        ModalScript script;
        EXPECT_EQ(MessageBoxW(nullptr, u"Surprise", u"Warning", MB_OK), IDCANCEL);
      },
      "unexpected modal message box \"Warning\": \"Surprise\"");
  // The script lives inside the braces so that it is destroyed within the block, where its
  // complaint about the unused step is caught.
  EXPECT_NONFATAL_FAILURE(
      {
        ModalScript script;
        script.ExpectMessageBox(u"Error", u"never shown", IDOK);
      },
      "expected modal never opened");
}

TEST_F(DialogsTest, AnOffscreenScreenshotShowsTheClassicColours) {
  Open();
  std::string path;
  QImage image = zhk::ui::testing::Grab(dialog_, "fixture_dialog", &path);
  ASSERT_FALSE(image.isNull());
  EXPECT_FALSE(path.empty());
  // COLORREF and Qt's packed colour order red and blue differently, so the channels are taken
  // apart and put together again.
  auto colour = [](COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)).rgb(); };
  // The dialog's face, an edit's interior, the read-only edit's face, the edit's sunken border.
  EXPECT_EQ(image.pixel(2, 2), colour(GetSysColor(COLOR_BTNFACE)));
  RECT edit;
  GetWindowRect(Item(fx::kEdit), &edit);
  MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&edit), 2);
  // Six pixels in is past the border, and the edit is empty, so the pixel shows plain background.
  EXPECT_EQ(image.pixel(edit.left + 6, (edit.top + edit.bottom) / 2), colour(GetSysColor(COLOR_WINDOW)));
  QColor border(image.pixel(edit.left + (edit.right - edit.left) / 2, edit.top));
  EXPECT_LT(border.lightness(), QColor(colour(GetSysColor(COLOR_BTNFACE))).lightness()) << "a sunken edge";
  RECT ro;
  GetWindowRect(Item(fx::kReadOnly), &ro);
  MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&ro), 2);
  // Measured from the right edge, to stay clear of the text "fixed" at the left.
  EXPECT_EQ(image.pixel(ro.right - 4, (ro.top + ro.bottom) / 2), colour(GetSysColor(COLOR_BTNFACE)));

  auto rect_of = [&](int id) {
    RECT r;
    GetWindowRect(Item(id), &r);
    MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  // The painted window: a sunken 3D edge (shadow and highlight outside, dark shadow and light inside)
  // around its bitmap (blue over yellow) stretched over the window colour.
  RECT p = rect_of(fx::kPainted);
  // Edges are sampled at their middle, away from the corners where light and dark lines meet.
  // Right and bottom are exclusive, so `bottom - 1` is the outermost row and `bottom - 2` the
  // inner one.
  int mid_x = (p.left + p.right) / 2;
  EXPECT_EQ(image.pixel(mid_x, p.top), colour(GetSysColor(COLOR_BTNSHADOW)));
  EXPECT_EQ(image.pixel(p.left, (p.top + p.bottom) / 2), colour(GetSysColor(COLOR_BTNSHADOW)));
  EXPECT_EQ(image.pixel(mid_x, p.top + 1), colour(GetSysColor(COLOR_3DDKSHADOW)));
  EXPECT_EQ(image.pixel(mid_x, p.bottom - 1), colour(GetSysColor(COLOR_BTNHIGHLIGHT)));
  EXPECT_EQ(image.pixel(p.right - 1, (p.top + p.bottom) / 2), colour(GetSysColor(COLOR_BTNHIGHLIGHT)));
  EXPECT_EQ(image.pixel(mid_x, p.bottom - 2), colour(GetSysColor(COLOR_3DLIGHT)));
  EXPECT_EQ(image.pixel(mid_x, p.top + 2), colour(GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(image.pixel(mid_x, p.top + 5), colour(RGB(0, 0, 255)));
  EXPECT_EQ(image.pixel(mid_x, p.bottom - 5), colour(RGB(255, 255, 0)));
  // The static whose parent answers WM_CTLCOLORSTATIC with white paints on white in red.
  RECT sep = rect_of(fx::kSeparator);
  EXPECT_EQ(image.pixel(sep.left + 1, sep.bottom - 1), colour(RGB(255, 255, 255)));
  // Glyph edges may be blended with the white ground, so one clearly red pixel anywhere in the
  // static is enough.
  bool red = false;
  for (int y = sep.top; y < sep.bottom; ++y) {
    for (int x = sep.left; x < sep.right; ++x) red = red || (QColor(image.pixel(x, y)).red() > 200 && QColor(image.pixel(x, y)).green() < 80);
  }
  EXPECT_TRUE(red) << "the separator's text colour";
  // The icon of the template's icon static: red inside, the see-through ground shows the face.
  RECT icon = rect_of(fx::kIcon);
  // Only the size of this copy is used, as the total number of pixels.
  QRect shown = image.copy(QRect(icon.left, icon.top, icon.right - icon.left, icon.bottom - icon.top)).rect();
  int reds = 0, faces = 0;
  for (int y = icon.top; y < icon.bottom; ++y) {
    for (int x = icon.left; x < icon.right; ++x) {
      reds += image.pixel(x, y) == colour(RGB(255, 0, 0)) ? 1 : 0;
      faces += image.pixel(x, y) == colour(GetSysColor(COLOR_BTNFACE)) ? 1 : 0;
    }
  }
  EXPECT_EQ(reds, 64) << "the 8 by 8 red square";
  // Every pixel outside the square has to be exactly the face colour, so a scaled icon or blended
  // edges would fail.
  EXPECT_EQ(faces, shown.width() * shown.height() - 64);
}

TEST_F(DialogsTest, APictureFrameShowsWhatAMemoryContextCopiesIntoIt) {
  Open();
  // As a page paints its picture: a bitmap from a DIB, through a memory DC, into the frame's DC.
  HWND frame = Item(fx::kPicture);
  RECT r;
  GetClientRect(frame, &r);
  HDC dc = GetDC(frame);
  HDC memory = CreateCompatibleDC(dc);
  HBITMAP bitmap = LoadBitmapW(nullptr, MAKEINTRESOURCEW(fx::kBitmapResource));
  ASSERT_NE(bitmap, nullptr);
  // The previous bitmap is kept so that it can be put back before the memory DC is deleted. A
  // bitmap that is still selected into a DC can't be deleted.
  HGDIOBJ old = SelectObject(memory, bitmap);
  HPALETTE palette = nullptr;
  {
    // A palette with a single blue entry.
    LOGPALETTE lp{0x300, 1, {{0, 0, 255, 0}}};
    palette = CreatePalette(&lp);
  }
  SelectPalette(dc, palette, FALSE);
  EXPECT_EQ(RealizePalette(dc), 0u) << "a true-colour screen changes no entry";
  EXPECT_TRUE(BitBlt(dc, 1, 1, 8, 8, memory, 0, 0, SRCCOPY));
  // The copy at twice the size starts at column 10, beside the first one, which covers columns 1
  // to 8.
  EXPECT_TRUE(StretchBlt(dc, 10, 1, 16, 16, memory, 0, 0, 8, 8, SRCCOPY));
  SelectObject(memory, old);
  DeleteDC(memory);
  EXPECT_FALSE(DeleteObject(palette)) << "still selected";
  ReleaseDC(frame, dc);
  // Works now because releasing the frame's DC ended the selection that made the first attempt
  // fail.
  EXPECT_TRUE(DeleteObject(palette));
  DeleteObject(bitmap);
  Pump();
  // Taken after the DC is gone and events have run, so what was drawn has to survive a repaint.
  QImage image = zhk::ui::testing::Grab(dialog_, "picture_frame");
  RECT f;
  GetWindowRect(frame, &f);
  MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&f), 2);
  // Takes coordinates relative to the frame's upper left corner.
  auto at = [&](int x, int y) { return QColor(image.pixel(f.left + x, f.top + y)); };
  EXPECT_EQ(at(1, 1), QColor(0, 0, 255));
  // The plain copy fills rows 1 to 8, so row 8 is the bitmap's last, in its yellow half.
  EXPECT_EQ(at(1, 8), QColor(255, 255, 0));
  // The upper four rows of the bitmap become rows 1 to 8 and the fifth starts at row 9, so the
  // colour changes between these two samples.
  EXPECT_EQ(at(10, 8), QColor(0, 0, 255)) << "the stretched copy doubles each row";
  EXPECT_EQ(at(10, 9), QColor(255, 255, 0));
  EXPECT_EQ(at(0, 0), QColor(0, 0, 0)) << "the frame itself";
}

// A template whose second edit is hidden; its procedure may move the focus when the dialog is shown.
constexpr int kSmall = 903;
constexpr int kFirst = 201, kSecond = 202, kHiddenEdit = 203;
bool g_focus_on_show = false;
std::vector<int> g_order;  // WM_INITDIALOG as 1, WM_SHOWWINDOW as 2

// Logs the two messages so that their order can be checked. A non-zero wparam means that the
// window is being shown; the WM_SHOWWINDOW for hiding is left out. FALSE for that message lets the
// default processing go on.
INT_PTR SmallProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) g_order.push_back(1);
  if (message == WM_SHOWWINDOW && wparam != 0) {
    g_order.push_back(2);
    if (g_focus_on_show) SetFocus(GetDlgItem(hwnd, kSecond));
  }
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

TEST_F(DialogsTest, HiddenTemplateControlsStayHiddenAndTheShowHandlerMayMoveTheFirstFocus) {
  zhk::ui::RegisterDialogTemplate(
      nullptr, DialogTemplate{kSmall, u"Small", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0,
                                       120, 60,
                                       {
                                           {kFirst, WC_EDIT, u"", WS_BORDER | WS_TABSTOP | WS_VISIBLE, 7, 7, 100, 14},
                                           {kSecond, WC_EDIT, u"", WS_BORDER | WS_TABSTOP | WS_VISIBLE, 7, 25, 100, 14},
                                           {kHiddenEdit, WC_EDIT, u"", WS_BORDER | WS_TABSTOP, 7, 43, 100, 14},
                                       }});
  // Without the move, the dialog manager's choice, the first tab stop, has to stand. With it, the
  // focus set while the dialog is being shown must not be overwritten afterwards.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "the show handler moves the focus" : "the first tab stop keeps it");
    g_focus_on_show = move;
    g_order.clear();
    // No ShowWindow is needed, as WS_VISIBLE in the template shows the dialog. The handle goes
    // into dialog_ so that Item works and TearDown cleans up after a failed assertion.
    dialog_ = CreateDialogParamW(nullptr, kSmall, nullptr, SmallProc, 0);
    ASSERT_NE(dialog_, nullptr);
    Pump();
    EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
    EXPECT_EQ(GetFocus(), Item(move ? kSecond : kFirst));
    EXPECT_TRUE(IsWindowVisible(Item(kFirst)));
    EXPECT_FALSE(IsWindowVisible(Item(kHiddenEdit)));
    EXPECT_EQ(GetWindowLongW(Item(kHiddenEdit), GWL_STYLE) & WS_VISIBLE, 0);
    // kHiddenEdit has WS_TABSTOP and comes next in the template, but the search passes over it and
    // wraps to the first edit.
    EXPECT_EQ(GetNextDlgTabItem(dialog_, Item(kSecond), FALSE), Item(kFirst)) << "a hidden control is no tab stop";
    // Being hidden is only the starting state; the control exists and can be shown later.
    ShowWindow(Item(kHiddenEdit), SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(Item(kHiddenEdit)));
    DestroyWindow(dialog_);
    Pump();
  }
}

TEST_F(DialogsTest, AMultiLineEditBreaksLinesWithCarriageReturnAndLineFeed) {
  Open();
  HWND multi = Item(fx::kMulti);
  SetWindowTextW(multi, u"one\r\ntwo");
  EXPECT_EQ(Text(multi), u"one\r\ntwo");
  // A line break counts as two units: 3 + 2 + 3 = 8.
  EXPECT_EQ(GetWindowTextLengthW(multi), 8);
  SetFocus(multi);
  // Moves the caret to the end of the text, so that Enter and the digit are appended.
  PressKey(multi, Qt::Key_End, Qt::ControlModifier);
  PressKey(multi, Qt::Key_Return);
  TypeText(multi, "3");
  EXPECT_EQ(Text(multi), u"one\r\ntwo\r\n3");
  g_heard.clear();
  SetWindowTextW(multi, u"one\r\ntwo\r\n3");
  EXPECT_EQ(Commands(), (std::vector<Heard>{{fx::kMulti, EN_CHANGE}})) << "setting the same text still reports";
}

// A plain TEST rather than a DialogsTest, so no fixture starts the Qt application. The box's
// return value becomes the exit code of the child process, which lets the parent check for IDNO,
// the second button, along with the text on standard error.
TEST(MessageBoxWithoutDisplay, WritesToStandardErrorAndTakesTheDefaultButton) {
  // This style starts the test program afresh for the child. A plain fork would inherit the
  // application that the tests above have already started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process starts no application, as a registration tool does not.
  EXPECT_EXIT(std::exit(MessageBoxW(nullptr, u"Registration failed.", u"Kolreg", MB_YESNO | MB_DEFBUTTON2)),
              ::testing::ExitedWithCode(IDNO), "Kolreg: Registration failed.");
}

}  // namespace
