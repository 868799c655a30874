// Property sheets and wizards: the page notifications and their order, the sheet's buttons and
// messages, page windows made when first shown and destroyed before their release, and the scripted
// driver over a running wizard.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::PressKey;
using zhk::ui::testing::Pump;

// Runs property sheets and wizards over three recording pages and compares the trace they leave
// with the expected one. PageProc and PageCallback append a token to g_log for each notification,
// while a PageRec per page decides the answers. SheetRun makes the pages, queues the user's
// actions as a script step and enters PropertySheetW, whose modal loop carries the actions out.
// The log is global, so it is cleared before each test and before each case of a table. A record
// is freed at its window's WM_DESTROY, or by SheetRun if the page was never shown.
constexpr int kFirstPage = 950;  // pages 0, 1, 2 use templates 950, 951, 952
constexpr int kErrorDialog = 960;
constexpr int kEdit = 1001;
constexpr int kPageButton = 1002;

// What happened, as tokens: a letter for the event and the page's index ("S1": page 1 got
// PSN_SETACTIVE). I init, S set active, K kill active, N next, B back, F finish, A apply, R reset,
// Q query cancel, H help, D WM_DESTROY, X release; P a page's PSM_PRESSBUTTON returned; C the page's own
// push button clicked.
std::string g_log;
void Log(char what, int page) {
  if (!g_log.empty()) g_log += ' ';
  g_log += what;
  // One character for each page: a digit for 0 to 9, some other character beyond that.
  g_log += char('0' + page);
}

// A page's behaviour. Records are heap objects that delete themselves on WM_DESTROY, so that the
// sanitizer sees any use of a page after its window went.
struct PageRec {
  int index = 0;
  LRESULT set_active = 0;  // answer to PSN_SETACTIVE (first time only when once_set_active)
  bool once_set_active = false;
  // TRUE keeps the page, and PSN_WIZNEXT is then not sent at all: the log shows K0 without N0.
  LRESULT kill_active = 0;
  // 0 goes on to the following page, -1 stays, and a template id jumps: kFirstPage + 2 leads to
  // page 2.
  LRESULT next = 0;
  LRESULT back = 0;
  LRESULT finish = 0;
  LRESULT apply = 0;
  int refuse_cancel = 0;  // how many PSN_QUERYCANCEL to refuse
  // Sent to the sheet each time the page accepts activation.
  DWORD buttons = PSWIZB_BACK | PSWIZB_NEXT;
  std::function<void(HWND page)> on_active;  // after PSN_SETACTIVE's logging
  std::function<LRESULT(HWND page)> on_next;  // replaces `next`
  // Points at the owner's pointer to this record, so the owner can tell which records are still
  // its to delete.
  PageRec** slot = nullptr;                   // cleared when the record deletes itself
};

// Each window finds its record through DWLP_USER, set at WM_INITDIALOG and cleared at WM_DESTROY.
// Notifications are logged first and answered from the record afterwards.
INT_PTR PageProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // A property page gets its PROPSHEETPAGEW here, and that structure's lParam carries the
    // record.
    auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lparam);
    SetWindowLongPtrW(hwnd, DWLP_USER, psp->lParam);
    Log('I', reinterpret_cast<PageRec*>(psp->lParam)->index);
    return TRUE;
  }
  auto* rec = reinterpret_cast<PageRec*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  // Messages that come before WM_INITDIALOG or after WM_DESTROY find no record.
  if (rec == nullptr) return FALSE;
  if (message == WM_DESTROY) {
    Log('D', rec->index);
    // Both pointers to the record are cleared before the delete: the window's, so that later
    // messages stop at the null test, and the owner's, so that ~SheetRun does not delete it a
    // second time.
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    if (rec->slot != nullptr) *rec->slot = nullptr;
    delete rec;
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wparam) == kPageButton) {
    Log('C', rec->index);
    return TRUE;
  }
  if (message != WM_NOTIFY) return FALSE;
  HWND sheet = GetParent(hwnd);
  LRESULT answer = 0;
  switch (reinterpret_cast<NMHDR*>(lparam)->code) {
    case PSN_SETACTIVE:
      Log('S', rec->index);
      answer = rec->set_active;
      if (rec->once_set_active) rec->set_active = 0;
      // A page that refuses activation must not change the buttons of the page shown in its place.
      if (answer == 0) PropSheet_SetWizButtons(sheet, rec->buttons);
      if (rec->on_active) rec->on_active(hwnd);
      break;
    case PSN_KILLACTIVE:
      Log('K', rec->index);
      answer = rec->kill_active;
      break;
    case PSN_WIZNEXT:
      Log('N', rec->index);
      // on_next may open a message box or dialog and so run a nested message loop before it
      // returns.
      answer = rec->on_next ? rec->on_next(hwnd) : rec->next;
      break;
    case PSN_WIZBACK:
      Log('B', rec->index);
      answer = rec->back;
      break;
    case PSN_WIZFINISH:
      Log('F', rec->index);
      answer = rec->finish;
      break;
    case PSN_APPLY:
      Log('A', rec->index);
      answer = rec->apply;
      break;
    case PSN_RESET:
      Log('R', rec->index);
      break;
    case PSN_HELP:
      Log('H', rec->index);
      break;
    case PSN_QUERYCANCEL:
      Log('Q', rec->index);
      // With refuse_cancel at 1 the first query is refused and the second accepted.
      answer = rec->refuse_cancel > 0 ? TRUE : FALSE;
      if (rec->refuse_cancel > 0) --rec->refuse_cancel;
      break;
    default:
      return FALSE;
  }
  // A dialog procedure's return value says just that the message was handled; the answer itself
  // goes through DWLP_MSGRESULT. It is set last because a handler may cause further messages to
  // this page that overwrite it.
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, answer);
  return TRUE;
}

UINT PageCallback(HWND, UINT message, PROPSHEETPAGEW* psp) {
  // The record may be gone by now: the page is known by its template only.
  if (message == PSPCB_RELEASE) Log('X', int(reinterpret_cast<std::uintptr_t>(psp->pszTemplate)) - kFirstPage);
  // Nonzero lets the page be created when the callback is asked about creation.
  return 1;
}

// The edit is the first control with a tab stop, so it is the field that should take the focus
// when a page is shown.
DialogTemplate PageTemplate(int id, const char16_t* caption) {
  return DialogTemplate{id, caption, u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL, 0, 0, 200, 100,
                        {{kEdit, WC_EDIT, u"", ES_LEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 10, 10, 100, 14},
                         {kPageButton, WC_BUTTON, u"&Add...", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 120, 10, 50, 14}}};
}

// One sheet run: three pages (all of them get records), the user's actions inside the sheet's loop.
struct SheetRun {
  bool wizard = true;
  DWORD extra_flags = 0;
  HWND owner = nullptr;
  const char16_t* titles[3] = {nullptr, nullptr, nullptr};  // PSP_USETITLE titles, else the templates'
  PageRec* pages[3] = {nullptr, nullptr, nullptr};

  SheetRun() {
    for (int i = 0; i < 3; ++i) {
      // Allocated on the heap because PageProc deletes the record when its window is destroyed.
      pages[i] = new PageRec;
      pages[i]->index = i;
      // The record keeps the address of this array element, so a SheetRun must not be copied or
      // moved while its records live.
      pages[i]->slot = &pages[i];
    }
  }
  ~SheetRun() {
    for (PageRec* p : pages) delete p;  // pages never shown
  }
  // Runs the sheet to its end and returns what PropertySheetW returned: 1 after OK or Finish, 0
  // after Cancel. The pages go to the sheet, so a SheetRun is good for one call.
  INT_PTR Go(std::function<void(HWND sheet)> actions, const char16_t* caption = u"Test Wizard",
             std::function<void(ModalScript&)> more_steps = nullptr) {
    HPROPSHEETPAGE handles[3];
    for (int i = 0; i < 3; ++i) {
      PROPSHEETPAGEW psp{};
      psp.dwSize = sizeof(psp);
      psp.dwFlags = PSP_USECALLBACK | PSP_HASHELP | (titles[i] != nullptr ? PSP_USETITLE : 0);
      psp.pszTitle = titles[i];
      psp.pszTemplate = MAKEINTRESOURCEW(kFirstPage + i);
      psp.pfnDlgProc = PageProc;
      psp.lParam = reinterpret_cast<LPARAM>(pages[i]);
      psp.pfnCallback = PageCallback;
      // Must see the structure before CreatePropertySheetPageW copies it; a later change would not
      // reach the page.
      EXPECT_EQ(MMCPropPageCallback(&psp), S_OK);
      handles[i] = CreatePropertySheetPageW(&psp);
      EXPECT_NE(handles[i], nullptr);
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags = (wizard ? PSH_WIZARD : 0) | PSH_HASHELP | extra_flags;
    header.pszCaption = caption;
    header.hwndParent = owner;
    header.nPages = 3;
    header.phpage = handles;
    ModalScript script;
    // Queued before PropertySheetW, which does not return until the sheet closes. The step is
    // matched by the sheet's caption.
    script.Expect({std::nullopt, caption, std::nullopt, [actions](HWND sheet) { actions(sheet); }});
    // Steps added here follow the sheet's own, for modals that its actions raise.
    if (more_steps) more_steps(script);
    // The sheet takes over the page handles, so nothing here destroys them.
    return PropertySheetW(&header);
  }
};

// Works as a user's click does: a disabled button ignores it, which the cases with a disabled
// Finish or Cancel depend on.
void Press(HWND sheet, int id) { Click(GetDlgItem(sheet, id)); }
HWND Current(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }

class SheetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    zhk::ui::RegisterDialogTemplate(nullptr, PageTemplate(kFirstPage, u"First"));
    zhk::ui::RegisterDialogTemplate(nullptr, PageTemplate(kFirstPage + 1, u"Second"));
    zhk::ui::RegisterDialogTemplate(nullptr, PageTemplate(kFirstPage + 2, u"Third"));
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kErrorDialog, u"Error", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | DS_MODALFRAME, 0, 0,
                                150, 60, {{IDOK, WC_BUTTON, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 50, 40, 50, 14}}});
  }
  void SetUp() override { g_log.clear(); }
};

INT_PTR ErrorDialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  // The value given to EndDialog is what DialogBoxParamW returns to the page that opened the
  // dialog.
  if (message == WM_COMMAND && LOWORD(wparam) == IDOK) EndDialog(hwnd, IDOK);
  return message == WM_INITDIALOG;
}

TEST_F(SheetsTest, WizardAndSheetCasesGiveTheirNotificationsInOrder) {
  struct Case {
    const char* name;
    bool wizard;
    std::function<void(SheetRun&)> setup;
    std::function<void(HWND)> actions;
    INT_PTR result;
    const char* log;
  };
  // The first log reads: page 0 appears (I0 S0), Next asks it to let go and then tells it (K0 N0),
  // page 1 is made (I1 S1), Cancel asks the current page alone (Q1), resets both shown pages (R0
  // R1) and destroys them (D0 D1). Page 2 was never shown, so it leaves nothing but its release,
  // X2.
  const Case cases[] = {
      {"next", true, [](SheetRun&) {}, [](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); }, 0,
       "I0 S0 K0 N0 I1 S1 Q1 R0 R1 D0 D1 X0 X1 X2"},
      {"back (heard before the page lets go)", true, [](SheetRun&) {},
       [](HWND s) { Press(s, ID_WIZNEXT); Press(s, ID_WIZBACK); Press(s, IDCANCEL); }, 0,
       "I0 S0 K0 N0 I1 S1 B1 K1 S0 Q0 R0 R1 D0 D1 X0 X1 X2"},
      {"next answered -1 stays", true, [](SheetRun& r) { r.pages[0]->next = -1; },
       [](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); }, 0, "I0 S0 K0 N0 Q0 R0 D0 X0 X1 X2"},
      {"next jumps by template id", true, [](SheetRun& r) { r.pages[0]->next = kFirstPage + 2; },
       [](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); }, 0, "I0 S0 K0 N0 I2 S2 Q2 R0 R2 D0 D2 X0 X1 X2"},
      {"a page that refuses activation is passed over", true, [](SheetRun& r) { r.pages[1]->set_active = -1; },
       [](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); }, 0,
       "I0 S0 K0 N0 I1 S1 I2 S2 Q2 R0 R1 R2 D0 D1 D2 X0 X1 X2"},
      {"a page that refuses to be left stays", true, [](SheetRun& r) { r.pages[0]->kill_active = TRUE; },
       [](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); }, 0, "I0 S0 K0 Q0 R0 D0 X0 X1 X2"},
      {"refused cancel", true, [](SheetRun& r) { r.pages[0]->refuse_cancel = 1; },
       [](HWND s) {
         Press(s, IDCANCEL);
         EXPECT_TRUE(IsWindowVisible(Current(s)));
         // Escape takes the same way as the Cancel button, which gives the second Q0; this time
         // the page agrees.
         PressKey(Current(s), Qt::Key_Escape);
       },
       0, "I0 S0 Q0 Q0 R0 D0 X0 X1 X2"},
      {"finish", true, [](SheetRun& r) { r.pages[0]->buttons = PSWIZB_FINISH; },
       [](HWND s) {
         // Finish takes the place of Next, so Next is hidden and not merely disabled.
         EXPECT_FALSE(IsWindowVisible(GetDlgItem(s, ID_WIZNEXT)));
         Press(s, ID_WIZFINISH);
       },
       1, "I0 S0 K0 F0 D0 X0 X1 X2"},
      {"disabled finish", true, [](SheetRun& r) { r.pages[0]->buttons = PSWIZB_BACK | PSWIZB_DISABLEDFINISH; },
       [](HWND s) {
         HWND finish = GetDlgItem(s, ID_WIZFINISH);
         EXPECT_TRUE(IsWindowVisible(finish));
         EXPECT_FALSE(IsWindowEnabled(finish));
         Press(s, ID_WIZFINISH);
         // Neither the click nor the message may finish the wizard, so the log has no F0. The
         // message is handled later than the call, hence the Pump before Cancel.
         PropSheet_PressButton(s, PSBTN_FINISH);
         Pump();
         Press(s, IDCANCEL);
       },
       0, "I0 S0 Q0 R0 D0 X0 X1 X2"},
      {"PSM_PRESSBUTTON is handled after the handler that sent it", true,
       [](SheetRun& r) {
         r.pages[0]->on_active = [](HWND page) {
           static bool pressed = false;
           if (std::exchange(pressed, true)) return;
           // P0 stands before K0 in the log because the press waits in the queue until this
           // handler has returned.
           PropSheet_PressButton(GetParent(page), PSBTN_NEXT);
           Log('P', 0);
         };
       },
       [](HWND s) {
         // Gives the queued Next time to run; otherwise Cancel would be pressed on page 0.
         Pump(std::chrono::milliseconds(50));
         Press(s, IDCANCEL);
       },
       0, "I0 S0 P0 K0 N0 I1 S1 Q1 R0 R1 D0 D1 X0 X1 X2"},
      {"SetActivePage", true, [](SheetRun&) {},
       [](HWND s) {
         // Choosing a page by index sends no PSN_KILLACTIVE here: the log goes from S0 straight to
         // I2. Index 7 does not exist, so the call fails and logs nothing.
         EXPECT_TRUE(PropSheet_SetCurSel(s, nullptr, 2));
         EXPECT_FALSE(PropSheet_SetCurSel(s, nullptr, 7));
         Press(s, IDCANCEL);
       },
       0, "I0 S0 I2 S2 Q2 R0 R2 D0 D2 X0 X1 X2"},
      {"Cancel disabled by its id", true,
       [](SheetRun& r) {
         r.pages[0]->buttons = PSWIZB_FINISH;
         r.pages[0]->on_active = [](HWND page) { EnableWindow(GetDlgItem(GetParent(page), IDCANCEL), FALSE); };
       },
       [](HWND s) {
         // Four ways to cancel are tried, and with the button disabled none may reach the page:
         // the log has no Q0. Finish then ends the wizard with 1.
         Press(s, IDCANCEL);
         PressKey(Current(s), Qt::Key_Escape);
         SendMessageW(s, WM_CLOSE, 0, 0);
         PropSheet_PressButton(s, PSBTN_CANCEL);
         Pump();
         Press(s, ID_WIZFINISH);
       },
       1, "I0 S0 K0 F0 D0 X0 X1 X2"},
      {"help", true, [](SheetRun&) {}, [](HWND s) { Press(s, IDHELP); Press(s, IDCANCEL); }, 0,
       "I0 S0 H0 Q0 R0 D0 X0 X1 X2"},
      {"OK applies the pages that were shown, in order", false, [](SheetRun&) {},
       [](HWND s) {
         // Page 1 is skipped and never made, so OK applies pages 0 and 2 only. The current page is
         // asked to let go first (K2), and then come A0 and A2.
         EXPECT_TRUE(PropSheet_SetCurSel(s, nullptr, 2));
         EXPECT_FALSE(IsWindowEnabled(GetDlgItem(s, ID_APPLY_NOW)));
         PropSheet_Changed(s, Current(s));
         EXPECT_TRUE(IsWindowEnabled(GetDlgItem(s, ID_APPLY_NOW)));
         Press(s, IDOK);
       },
       1, "I0 S0 I2 S2 K2 A0 A2 D0 D2 X0 X1 X2"},
      {"a page that refuses to apply keeps the sheet open on it", false,
       [](SheetRun& r) { r.pages[0]->apply = PSNRET_INVALID; },
       [](HWND s) {
         // Page 0 refuses, so page 2 is not applied and the sheet turns back to page 0 (A0 S0).
         // Cancel therefore asks page 0, although page 2 was current when OK was pressed.
         PropSheet_SetCurSel(s, nullptr, 2);
         Press(s, IDOK);
         Press(s, IDCANCEL);
       },
       0, "I0 S0 I2 S2 K2 A0 S0 Q0 R0 R2 D0 D2 X0 X1 X2"},
      {"Apply without closing, then Cancel", false, [](SheetRun&) {},
       [](HWND s) {
         // Apply is disabled until a page reports a change, and the click would otherwise do
         // nothing.
         PropSheet_Changed(s, Current(s));
         Press(s, ID_APPLY_NOW);
         EXPECT_FALSE(IsWindowEnabled(GetDlgItem(s, ID_APPLY_NOW)));
         PropSheet_CancelToClose(s);
         EXPECT_FALSE(IsWindowEnabled(GetDlgItem(s, IDCANCEL)));
         EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(s, IDOK)), u"Close");
         // Apply and the renamed OK each run a full round, which is why K0 A0 appears twice.
         Press(s, IDOK);
       },
       1, "I0 S0 K0 A0 K0 A0 D0 X0 X1 X2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the log once for the whole test, but each case compares it from the start.
    g_log.clear();
    SheetRun run;
    run.wizard = c.wizard;
    c.setup(run);
    EXPECT_EQ(run.Go(c.actions), c.result);
    EXPECT_EQ(g_log, c.log);
  }
}

TEST_F(SheetsTest, PagesLiveInsideTheSheetWithItsButtonsAsControls) {
  SheetRun run;
  run.Go([](HWND s) {
    HWND page = Current(s);
    EXPECT_EQ(GetParent(page), s);
    EXPECT_TRUE(IsChild(s, GetDlgItem(page, kEdit)));
    for (int id : {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL, IDHELP}) EXPECT_NE(GetDlgItem(s, id), nullptr) << id;
    // Enter presses the default button (Next); the page above the buttons.
    RECT pr, br;
    // Both rectangles are in screen coordinates, so the page's bottom and the button's top can be
    // compared directly.
    GetWindowRect(page, &pr);
    GetWindowRect(GetDlgItem(s, ID_WIZNEXT), &br);
    EXPECT_LE(pr.bottom, br.top);
    // PSH_PROPTITLE makes the sheet put "Properties for" in front of the text.
    PropSheet_SetTitle(s, PSH_PROPTITLE, u"Disk 3");
    EXPECT_EQ(zhk::ui::testing::Text(s), u"Properties for Disk 3");
    PressKey(GetDlgItem(page, kEdit), Qt::Key_Return);
    // The key went to the edit on the page, yet it pressed the sheet's default button and turned
    // the page.
    EXPECT_NE(Current(s), page);
    // Enter on a page's own push button that has the focus clicks that button, on its page.
    page = Current(s);
    SetFocus(GetDlgItem(page, kPageButton));
    PressKey(GetDlgItem(page, kPageButton), Qt::Key_Return);
    // Without the button's claim on Enter the sheet would have gone on to page 2; the log shows C1
    // and no N1.
    EXPECT_EQ(Current(s), page);
    Press(s, IDCANCEL);
  });
  EXPECT_EQ(g_log, "I0 S0 K0 N0 I1 S1 C1 Q1 R0 R1 D0 D1 X0 X1 X2");
}

// A program may own its sheets by a hidden window of no size at the screen's corner: the sheet then
// opens on the screen, wholly inside its work area. Each page shown puts the focus on its first field,
// even when Next, which had it, is disabled by the page now shown.
TEST_F(SheetsTest, ASheetOwnedByAHiddenWindowOpensOnTheScreenWithTheFocusOnItsPage) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"ZhkSheetOwner";
  RegisterClassW(&wc);
  HWND owner = CreateWindowExW(0, u"ZhkSheetOwner", u"Owner", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  SheetRun run;
  // Page 1 leaves Next disabled, and Next holds the focus at the moment the page turns.
  run.pages[1]->buttons = PSWIZB_BACK;
  std::vector<std::string> focused;
  // Gives the focus a name, so that a failed comparison tells where it went.
  auto focus_name = [](HWND page) {
    HWND f = GetFocus();
    if (f == GetDlgItem(page, kEdit)) return std::string("field");
    if (f == GetDlgItem(GetParent(page), ID_WIZNEXT)) return std::string("next");
    return std::string(f == nullptr ? "none" : "other");
  };
  run.owner = owner;
  run.Go([&](HWND s) {
    RECT r{};
    GetWindowRect(s, &r);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // A RECT's right and bottom lie just past the last pixel, while QRect::right() is the last
    // pixel itself: from 0 with width 1920 it gives 1919. The edges are therefore computed from
    // the width and height.
    const RECT work{area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
    EXPECT_GE(r.left, work.left);
    EXPECT_GE(r.top, work.top);
    EXPECT_LE(r.right, work.right);
    EXPECT_LE(r.bottom, work.bottom);
    EXPECT_GT(r.left, work.left) << "centred on the screen, not pushed into its corner";
    focused.push_back(focus_name(Current(s)));
    // Next is given the focus on purpose, so that the second "field" proves the sheet moved it.
    SetFocus(GetDlgItem(s, ID_WIZNEXT));
    Press(s, ID_WIZNEXT);
    focused.push_back(focus_name(Current(s)));
    Press(s, IDCANCEL);
  });
  EXPECT_EQ(focused, (std::vector<std::string>{"field", "field"}));
  DestroyWindow(owner);
}

// Tabs too wide for one row take further rows: every title whole, the pages and buttons lower by the
// rows added, the row of the selected tab next to the page.
TEST_F(SheetsTest, TabsThatDoNotFitGoToFurtherRows) {
  struct Seen {
    RECT sheet{}, page{}, ok{};
  };
  // Runs a sheet whose three tabs share one title and returns the window rectangles, read while it
  // is still open.
  auto run_with = [](const char16_t* title, bool pick_first) {
    Seen seen;
    SheetRun run;
    run.wizard = false;
    for (auto& t : run.titles) t = title;
    run.Go(
        [&](HWND s) {
          if (pick_first) {
            // The last tab is selected before measuring, so the layout is also checked after the
            // selection has changed.
            PropSheet_SetCurSel(s, nullptr, 2);
            Pump();
            zhk::ui::testing::Grab(s, "sheet_tab_rows");
          }
          GetWindowRect(s, &seen.sheet);
          GetWindowRect(Current(s), &seen.page);
          GetWindowRect(GetDlgItem(s, IDOK), &seen.ok);
          Press(s, IDCANCEL);
        },
        u"Tabs");
    return seen;
  };
  const Seen one = run_with(u"Tab", false);
  const Seen three = run_with(u"Network Disk Status of the Served Disk", true);
  // Distances are taken from each sheet's own top, so where the two sheets were placed on the
  // screen does not matter. If the page starts 40 pixels down in one and 80 in the other, 40 were
  // added.
  const int added = (three.page.top - three.sheet.top) - (one.page.top - one.sheet.top);
  EXPECT_GT(added, 2 * 12) << "two rows more above the pages";
  // The rows push everything below them down by one amount: OK moves as far as the page does, and
  // the sheet grows taller by the same and no wider.
  EXPECT_EQ((three.ok.top - three.sheet.top) - (one.ok.top - one.sheet.top), added);
  EXPECT_EQ((three.sheet.bottom - three.sheet.top) - (one.sheet.bottom - one.sheet.top), added);
  EXPECT_EQ(three.sheet.right - three.sheet.left, one.sheet.right - one.sheet.left);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_GE(three.sheet.top, area.top());
  EXPECT_LE(three.sheet.bottom, area.top() + area.height());
}

// The keyboard turns a sheet's pages: Ctrl+Tab and Ctrl+Page Down to the next, round from the last,
// Ctrl+Page Up and Ctrl+Shift+Tab to the one before; a wizard, which has no tabs, stays where it is.
TEST_F(SheetsTest, CtrlTabAndCtrlPageKeysTurnTheTabs) {
  for (bool wizard : {false, true}) {
    SCOPED_TRACE(wizard ? "wizard" : "sheet");
    std::vector<std::u16string> shown;
    SheetRun run;
    run.wizard = wizard;
    run.Go(
        [&](HWND s) {
          auto key = [&](int k, Qt::KeyboardModifiers more = Qt::NoModifier) {
            // The focus is looked up for each key, because turning a page moves it to the new
            // page's field.
            PressKey(GetFocus(), k, Qt::ControlModifier | more);
            Pump();
            shown.push_back(zhk::ui::testing::Text(Current(s)));
          };
          shown.push_back(zhk::ui::testing::Text(Current(s)));
          key(Qt::Key_Tab);
          key(Qt::Key_PageDown);
          key(Qt::Key_Tab);
          key(Qt::Key_PageUp);
          // Qt reports Shift+Tab as Key_Backtab, not as Key_Tab with Shift.
          key(Qt::Key_Backtab, Qt::ShiftModifier);
          Press(s, IDCANCEL);
        },
        u"Keys");
    // The first entry is the page before any key. The third key goes from Third round to First,
    // and Ctrl+Page Up goes round the other way to Third. A wizard must give First all six times.
    const std::vector<std::u16string> turned = {u"First", u"Second", u"Third", u"First", u"Third", u"Second"};
    EXPECT_EQ(shown, wizard ? std::vector<std::u16string>(6, u"First") : turned);
  }
}

TEST_F(SheetsTest, BadPagesAndHeadersAreRefused) {
  PROPSHEETPAGEW psp{};
  // One byte less than the structure's size is enough for a refusal.
  psp.dwSize = sizeof(psp) - 1;
  psp.pszTemplate = MAKEINTRESOURCEW(kFirstPage);
  EXPECT_EQ(CreatePropertySheetPageW(&psp), nullptr);
  EXPECT_EQ(CreatePropertySheetPageW(nullptr), nullptr);
  psp.dwSize = sizeof(psp);
  // Pages must name their template by number, so a string name is refused.
  psp.pszTemplate = u"named";
  EXPECT_EQ(CreatePropertySheetPageW(&psp), nullptr);

  // A sheet whose only page has no template cannot be shown; its handle is destroyed all the same.
  psp.pszTemplate = MAKEINTRESOURCEW(4711);
  // Creating the page succeeds because the template is not looked up yet; the failure comes when
  // the sheet has to show it.
  psp.dwFlags = PSP_USECALLBACK;
  psp.pfnCallback = PageCallback;
  HPROPSHEETPAGE page = CreatePropertySheetPageW(&psp);
  ASSERT_NE(page, nullptr);
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof(header);
  header.nPages = 1;
  header.phpage = &page;
  EXPECT_EQ(PropertySheetW(&header), -1);
  // The callback logs 4711 - 950 = 3761 as the page, which is no single digit, so the expected
  // character is worked out in the same way as in Log.
  EXPECT_EQ(g_log, std::string("X") + char('0' + 4711 - kFirstPage));
  EXPECT_FALSE(DestroyPropertySheetPage(page)) << "the sheet took the handle over";
  header.nPages = 0;
  EXPECT_EQ(PropertySheetW(&header), -1);
}

TEST_F(SheetsTest, AHostCollectsPagesThroughTheSheetCallback) {
  auto* host = new zhk::ui::PropertySheetPages;
  IPropertySheetCallback* callback = nullptr;
  ASSERT_EQ(host->QueryInterface(IID_IPropertySheetCallback, reinterpret_cast<void**>(&callback)), S_OK);
  // Used for its records alone: Go is not called, and the host runs the sheet. The destructor
  // frees the records of the pages that are not shown.
  SheetRun run;
  HPROPSHEETPAGE handles[3];
  for (int i = 0; i < 3; ++i) {
    PROPSHEETPAGEW psp{sizeof(psp), PSP_USECALLBACK, nullptr, MAKEINTRESOURCEW(kFirstPage + i), nullptr, nullptr,
                       PageProc, reinterpret_cast<LPARAM>(run.pages[i]), PageCallback, nullptr};
    handles[i] = CreatePropertySheetPageW(&psp);
    EXPECT_EQ(callback->AddPage(handles[i]), S_OK);
  }
  // A page can be in the collection once.
  EXPECT_EQ(callback->AddPage(handles[0]), E_INVALIDARG);
  // Removing a page also destroys it, which logs X1 before any sheet has opened.
  EXPECT_EQ(callback->RemovePage(handles[1]), S_OK);
  EXPECT_EQ(callback->RemovePage(handles[1]), E_INVALIDARG);
  EXPECT_EQ(g_log, "X1");
  // Gives back the reference taken by QueryInterface; the one from new is released at the end of
  // the test.
  callback->Release();
  EXPECT_EQ(host->Count(), 2u);
  ModalScript script;
  script.Expect({std::nullopt, u"Properties for Pool1", std::nullopt, [](HWND s) {
                   // Page 2 is the second page of this sheet now.
                   Click(GetDlgItem(s, IDOK));
                 }});
  // The header names no pages: they come from the host's collection.
  PROPSHEETHEADERW header{};
  header.dwFlags = PSH_PROPTITLE | PSH_NOAPPLYNOW;
  header.pszCaption = u"Pool1";
  EXPECT_EQ(host->Run(header), 1);
  // Page 2 was in the sheet but never selected, so its release is its only token.
  EXPECT_EQ(g_log, "X1 I0 S0 K0 A0 D0 X0 X2");
  // The sheet took the pages over, and the host must not keep handles that are already destroyed.
  EXPECT_EQ(host->Count(), 0u);
  host->Release();
}

// A modeless sheet: the call answers the shown sheet at once, the owner goes on, and the sheet ends by
// its own buttons or from outside; its pages go as a modal sheet's do (WM_DESTROY, then the release).
TEST_F(SheetsTest, AModelessSheetLivesBesideItsOwnerUntilItCloses) {
  struct Case {
    const char* name;
    std::function<void(HWND)> close;
    const char* log;
  };
  // A press on OK or Cancel asks the pages as in a modal sheet. DestroyWindow skips that: no Q, R,
  // K or A, just the destruction and the releases.
  const Case cases[] = {
      {"OK applies every shown page", [](HWND s) { PropSheet_SetCurSel(s, nullptr, 1); Press(s, IDOK); },
       "I0 S0 I1 S1 K1 A0 A1 D0 D1 X0 X1 X2"},
      {"Cancel resets", [](HWND s) { Press(s, IDCANCEL); }, "I0 S0 Q0 R0 D0 X0 X1 X2"},
      {"PSM_PRESSBUTTON", [](HWND s) { PropSheet_PressButton(s, PSBTN_OK); }, "I0 S0 K0 A0 D0 X0 X1 X2"},
      {"DestroyWindow from outside", [](HWND s) { EXPECT_TRUE(DestroyWindow(s)); }, "I0 S0 D0 X0 X1 X2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    SheetRun run;
    HPROPSHEETPAGE handles[3];
    for (int i = 0; i < 3; ++i) {
      PROPSHEETPAGEW psp{sizeof(psp), PSP_USECALLBACK, nullptr, MAKEINTRESOURCEW(kFirstPage + i), nullptr, nullptr,
                         PageProc, reinterpret_cast<LPARAM>(run.pages[i]), PageCallback, nullptr};
      handles[i] = CreatePropertySheetPageW(&psp);
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags = PSH_MODELESS | PSH_PROPTITLE;
    header.pszCaption = u"Pool1";
    header.nPages = 3;
    header.phpage = handles;
    // No modal is expected: the call comes back with the sheet open.
    ModalScript script;
    // With PSH_MODELESS the result is the sheet's window handle. A failure would give -1, which
    // IsWindow rejects.
    auto sheet = reinterpret_cast<HWND>(PropertySheetW(&header));
    ASSERT_TRUE(IsWindow(sheet));
    EXPECT_TRUE(IsWindowVisible(sheet));
    EXPECT_EQ(zhk::ui::testing::Text(sheet), u"Properties for Pool1");
    EXPECT_EQ(g_log, "I0 S0");
    EXPECT_NE(Current(sheet), nullptr);
    c.close(sheet);
    // The sheet may close later than the call that asked for it, as after PSM_PRESSBUTTON, so
    // messages are pumped until the window has gone.
    EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return !IsWindow(sheet); }));
    EXPECT_EQ(Current(sheet), nullptr) << "a closed sheet is no window";
    EXPECT_EQ(g_log, c.log);
  }
  // A modeless sheet that cannot be made answers -1 and destroys its handles.
  PROPSHEETHEADERW empty{};
  empty.dwSize = sizeof(empty);
  empty.dwFlags = PSH_MODELESS;
  EXPECT_EQ(PropertySheetW(&empty), -1);
}

TEST_F(SheetsTest, PropertyChangeNotificationsArePostedToTheConsole) {
  // Static because a lambda used as a window procedure cannot capture. It outlives the test, hence
  // the clear.
  static std::vector<LPARAM> heard;
  heard.clear();
  WNDCLASSW wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    // The same message number is given to CreatePropertyNotifyHandle below, and the notified value
    // arrives as the lParam.
    if (m == WM_USER + 5) {
      heard.push_back(l);
      return 0;
    }
    return DefWindowProcW(h, m, w, l);
  };
  wc.lpszClassName = u"SheetsTestConsole";
  RegisterClassW(&wc);
  HWND console = CreateWindowExW(0, u"SheetsTestConsole", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  LONG_PTR handle = zhk::ui::CreatePropertyNotifyHandle(console, WM_USER + 5, 0);
  EXPECT_EQ(MMCPropertyChangeNotify(handle, 1), S_OK);
  // The notification must also work from a thread that does not own the window. The join fixes the
  // order, so 1 is heard before 2.
  std::thread([handle] { EXPECT_EQ(MMCPropertyChangeNotify(handle, 2), S_OK); }).join();
  EXPECT_TRUE(heard.empty()) << "posted, not sent";
  Pump(std::chrono::milliseconds(20));
  EXPECT_EQ(heard, (std::vector<LPARAM>{1, 2}));
  EXPECT_EQ(MMCFreeNotifyHandle(handle), S_OK);
  // A freed handle is recognized and refused, both here and by the notification that follows.
  EXPECT_EQ(MMCFreeNotifyHandle(handle), E_INVALIDARG);
  EXPECT_EQ(MMCPropertyChangeNotify(handle, 3), E_INVALIDARG);
  EXPECT_EQ(MMCPropPageCallback(nullptr), E_POINTER);
  DestroyWindow(console);
}

// The scripted driver over a running wizard: a message box and an error dialog that page handlers
// raise are answered in order, inside the wizard's own loop.
TEST_F(SheetsTest, TheScriptedDriverAnswersModalsRaisedInsideAWizard) {
  SheetRun run;
  int box_answer = 0;
  INT_PTR dialog_answer = 0;
  // Captures by reference, which works because the handlers run inside Go, while these locals
  // still live.
  run.pages[0]->on_next = [&](HWND page) -> LRESULT {
    box_answer = MessageBoxW(page, u"The snapshot name is empty.", u"New Snapshot", MB_OK | MB_ICONEXCLAMATION);
    return box_answer == IDOK ? 0 : -1;
  };
  run.pages[1]->on_next = [&](HWND page) -> LRESULT {
    dialog_answer = DialogBoxParamW(nullptr, kErrorDialog, page, ErrorDialogProc, 0);
    // Stays on page 1, so the log has N1 followed by Q1 and page 2 is never made.
    return -1;
  };
  // The first press does not return until the message box has been answered, nor the second until
  // the dialog has, so the steps below must be in that order.
  EXPECT_EQ(run.Go([](HWND s) { Press(s, ID_WIZNEXT); Press(s, ID_WIZNEXT); Press(s, IDCANCEL); },
                   u"New Snapshot Wizard",
                   [](ModalScript& script) {
                     script.ExpectMessageBox(u"New Snapshot", u"The snapshot name is empty.", IDOK)
                         .ExpectDialog(kErrorDialog, ModalScript::Press(IDOK));
                   }),
            0);
  EXPECT_EQ(box_answer, IDOK);
  EXPECT_EQ(dialog_answer, IDOK);
  EXPECT_EQ(g_log, "I0 S0 K0 N0 I1 S1 K1 N1 Q1 R0 R1 D0 D1 X0 X1 X2");
}

// A free function because the statement given to EXPECT_NONFATAL_FAILURE may not use a test's
// local variables or members. No step expects the message box, so the driver has to report it and
// end it.
void WizardWithAnUnexpectedMessageBox() {
  SheetRun run;
  run.pages[0]->on_next = [](HWND page) -> LRESULT {
    MessageBoxW(page, u"Unable to connect to node N1", u"Error", MB_OK);
    return -1;
  };
  auto started = std::chrono::steady_clock::now();
  run.Go([](HWND s) { Press(s, ID_WIZNEXT); Press(s, IDCANCEL); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "ended at once, not by a limit";
}

TEST_F(SheetsTest, TheScriptedDriverFailsFastOnAnUnexpectedModalOverAWizard) {
  // Exactly one failure with this text is required. Were the run to take two seconds or more, the
  // time check inside would add a second failure and this test would fail.
  EXPECT_NONFATAL_FAILURE(WizardWithAnUnexpectedMessageBox(),
                          "unexpected modal message box \"Error\": \"Unable to connect to node N1\"");
}

}  // namespace
