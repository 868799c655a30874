// Windows: classes, creation and destruction, procedures and subclassing, text, state and geometry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "ui/testing/driver.h"
#include "ui/win/winuser.h"
#include "win32/errors.h"

namespace {

using zhk::ui::testing::Pump;
using zhk::ui::testing::StartTestApplication;

// Checks the window calls against a class whose procedure logs selected messages in g_seen. Tests
// create windows with Make, act on them, and compare either the log or the state that the calls
// report. The log and the WM_CREATE answer are globals shared by all windows of the class, so
// SetUp resets them, and tests clear the log again just before the step they measure. TearDown
// destroys the top-level windows that are left, and their children go with them.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
};
std::vector<Seen> g_seen;
// RecordingProc returns this for WM_CREATE: 0 lets the creation go on, -1 refuses it.
LRESULT g_create_answer = 0;

// Tests compare whole message sequences, so the log is limited to these messages. Adding one here
// can break the expected lists of tests that do not mention it.
bool Recorded(UINT message) {
  switch (message) {
    case WM_NCCREATE: case WM_CREATE: case WM_DESTROY: case WM_NCDESTROY: case WM_CHAR:
    case WM_KEYDOWN: case WM_ENABLE: case WM_SHOWWINDOW: case WM_SETFOCUS: case WM_KILLFOCUS:
    case WM_SETTEXT: case WM_USER: case WM_CLOSE:
      return true;
    default:
      return false;
  }
}

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Logging comes before handling, so a message sent from within DefWindowProcW appears after the
  // one that caused it.
  if (Recorded(message)) g_seen.push_back({hwnd, message, wparam});
  if (message == WM_CREATE) return g_create_answer;
  // Doubling gives an answer that proves the procedure ran: 21 comes back as 42, whereas an
  // undelivered send answers 0.
  if (message == WM_USER) return LRESULT(wparam * 2);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartTestApplication();
    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"ZhkRecording";
    RegisterClassW(&wc);
  }
  void SetUp() override {
    g_seen.clear();
    g_create_answer = 0;
  }
  void TearDown() override {
    // A test may have destroyed its window already, and a refused creation leaves a null entry,
    // hence the IsWindow check.
    for (HWND h : made_) {
      if (IsWindow(h)) DestroyWindow(h);
    }
    Pump();
  }
  // The rectangle holds edges, not a size: {10, 20, 110, 45} makes a window of 100 by 25. For a
  // child, the id travels in the menu parameter, which is where GetDlgItem finds it.
  HWND Make(HWND parent, DWORD style, int id = 0, RECT r = {0, 0, 100, 50}) {
    HWND h = CreateWindowExW(0, u"ZhkRecording", u"title", style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, parent, reinterpret_cast<void*>(std::uintptr_t(id)), nullptr,
                             nullptr);
    // Children are left out because destroying their parent destroys them too.
    if (parent == nullptr) made_.push_back(h);
    return h;
  }
  std::vector<UINT> Messages(HWND hwnd) {
    std::vector<UINT> out;
    for (auto& s : g_seen) {
      if (s.hwnd == hwnd) out.push_back(s.message);
    }
    return out;
  }
  std::vector<HWND> made_;
};

TEST_F(WindowsTest, CreationAndDestructionSendTheirMessagesInThePlatformsOrder) {
  HWND top = Make(nullptr, WS_OVERLAPPED);
  ASSERT_NE(top, nullptr);
  HWND child = Make(top, WS_CHILD | WS_VISIBLE, 7);
  HWND grandchild = Make(child, WS_CHILD | WS_VISIBLE, 8);
  EXPECT_EQ(Messages(top), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(GetParent(grandchild), child);
  EXPECT_TRUE(IsChild(top, grandchild));
  EXPECT_EQ(GetDlgItem(top, 7), child);
  EXPECT_EQ(GetDlgItem(top, 8), nullptr) << "only direct children are dialog items";
  EXPECT_EQ(GetWindowLongW(child, GWL_ID), 7);

  // Drops the creation messages so that the comparison below covers the teardown alone.
  g_seen.clear();
  ASSERT_TRUE(DestroyWindow(top));
  // WM_DESTROY parents first, WM_NCDESTROY children first.
  std::vector<std::pair<HWND, UINT>> order;
  for (auto& s : g_seen) order.emplace_back(s.hwnd, s.message);
  std::vector<std::pair<HWND, UINT>> expected{{top, WM_DESTROY},          {child, WM_DESTROY},
                                              {grandchild, WM_DESTROY},   {grandchild, WM_NCDESTROY},
                                              {child, WM_NCDESTROY},      {top, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  for (HWND h : {top, child, grandchild}) EXPECT_FALSE(IsWindow(h));
  // A stale handle never reaches another window.
  HWND again = Make(nullptr, WS_OVERLAPPED);
  // The handle value must not be reused at once, or the old handle would reach the new window.
  EXPECT_NE(again, top);
  SetLastError(0);
  // RecordingProc would have answered 2 for this wparam, so 0 shows that it did not run.
  EXPECT_EQ(SendMessageW(top, WM_USER, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  Pump();
}

TEST_F(WindowsTest, CreationFailsForUnknownClassesBadParentsAndARefusingCreate) {
  SetLastError(0);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(CreateWindowExW(0, u"ZhkRecording", nullptr, WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
  g_create_answer = -1;
  // Emptied so that back() below can come only from the refused creation, which still logs
  // messages although no handle is returned.
  g_seen.clear();
  EXPECT_EQ(Make(nullptr, WS_OVERLAPPED), nullptr);
  // Removes the null entry that Make stored for the refused window.
  made_.pop_back();
  EXPECT_EQ(g_seen.back().message, WM_NCDESTROY) << "a refused window is destroyed again";
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = u"zhkrecording";
  EXPECT_EQ(RegisterClassW(&wc), 0) << "class names compare without case";
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

// The procedure that FilterProc passes messages on to. It must be set before the subclassed window
// receives its next message, since FilterProc calls through it.
WNDPROC g_original = nullptr;

// The digit filter of a subclassed field: swallows letters, turns '.' into '-', passes the rest.
LRESULT FilterProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CHAR) {
    // Returning without the forwarding call is what swallows the letter. The key-down before it
    // has already gone through, so that one still reaches the log.
    if (wparam >= 'a' && wparam <= 'z') return 0;
    if (wparam == '.') wparam = '-';
  }
  // Delete is caught at key-down because it produces no character message. VK_DELETE has the same
  // value as '.', 0x2E, so the message has to be tested along with the wparam.
  if (message == WM_KEYDOWN && wparam == VK_DELETE) return 0;
  return CallWindowProcW(g_original, hwnd, message, wparam, lparam);
}

TEST_F(WindowsTest, ASubclassProcedureSeesInputFirstAndMaySwallowOrChangeIt) {
  HWND top = Make(nullptr, WS_OVERLAPPED | WS_VISIBLE);
  HWND field = Make(top, WS_CHILD | WS_VISIBLE, 10);
  SetFocus(field);
  // The swap returns the former procedure, which FilterProc needs in order to forward.
  g_original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FilterProc)));
  EXPECT_EQ(g_original, RecordingProc);
  EXPECT_EQ(GetWindowLongPtrW(field, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(FilterProc));
  // Clearing after SetFocus keeps the focus messages out of the comparison.
  g_seen.clear();
  zhk::ui::testing::TypeText(field, "1a.");
  zhk::ui::testing::PressKey(field, Qt::Key_Delete);
  std::vector<std::pair<UINT, WPARAM>> got;
  for (auto& s : g_seen) {
    if (s.hwnd == field) got.emplace_back(s.message, s.wparam);
  }
  // '1' passes whole; 'a' leaves just its key-down, logged as virtual key 'A'; '.' keeps its
  // key-down but its character arrives as '-'; Delete leaves nothing.
  std::vector<std::pair<UINT, WPARAM>> expected{{WM_KEYDOWN, '1'}, {WM_CHAR, '1'}, {WM_KEYDOWN, 'A'},
                                                {WM_KEYDOWN, VK_OEM_PERIOD}, {WM_CHAR, '-'}};
  EXPECT_EQ(got, expected);
}

TEST_F(WindowsTest, TextGoesThroughTheProcedure) {
  HWND top = Make(nullptr, WS_OVERLAPPED);
  g_seen.clear();
  ASSERT_TRUE(SetWindowTextW(top, u"Select Computer"));
  EXPECT_EQ(Messages(top), std::vector<UINT>{WM_SETTEXT});
  WCHAR small[7];
  // Seven units hold six characters and the terminator, so "Select Computer" is cut to "Select"
  // and the answer is 6, not the full 15.
  EXPECT_EQ(GetWindowTextW(top, small, 7), 6);
  EXPECT_EQ(std::u16string(small), u"Select");
  EXPECT_EQ(GetWindowTextLengthW(top), 15);
  EXPECT_EQ(zhk::ui::testing::Text(top), u"Select Computer");
}

TEST_F(WindowsTest, EnableShowAndFocusAnswerThePreviousStateAndTellTheWindow) {
  HWND top = Make(nullptr, WS_OVERLAPPED | WS_VISIBLE);
  HWND a = Make(top, WS_CHILD | WS_VISIBLE, 1);
  HWND b = Make(top, WS_CHILD, 2);
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_FALSE(IsWindowVisible(b));
  g_seen.clear();
  // The answer tells whether the window was disabled before the call, not whether the call worked:
  // FALSE here, then TRUE twice.
  EXPECT_FALSE(EnableWindow(a, FALSE));
  EXPECT_TRUE(EnableWindow(a, FALSE)) << "already disabled";
  EXPECT_FALSE(IsWindowEnabled(a));
  EXPECT_NE(GetWindowLongW(a, GWL_STYLE) & WS_DISABLED, 0u);
  EXPECT_TRUE(EnableWindow(a, TRUE));
  // Three calls give two messages, because disabling an already disabled window changes nothing.
  EXPECT_EQ(Messages(a), (std::vector<UINT>{WM_ENABLE, WM_ENABLE}));

  EXPECT_FALSE(ShowWindow(b, SW_SHOW));
  EXPECT_TRUE(ShowWindow(b, SW_SHOW));
  // The second ShowWindow found the window shown already and sent nothing.
  EXPECT_EQ(Messages(b), std::vector<UINT>{WM_SHOWWINDOW});
  ShowWindow(top, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(b)) << "a child of a hidden window is not visible";
  ShowWindow(top, SW_SHOW);

  g_seen.clear();
  SetFocus(a);
  EXPECT_EQ(GetFocus(), a);
  // SetFocus answers the window that had the focus before.
  EXPECT_EQ(SetFocus(b), a);
  EXPECT_EQ(GetFocus(), b);
  EXPECT_EQ(Messages(a), (std::vector<UINT>{WM_SETFOCUS, WM_KILLFOCUS}));
  EXPECT_EQ(Messages(b), std::vector<UINT>{WM_SETFOCUS});
}

TEST_F(WindowsTest, GeometryCallsAgreeWithEachOther) {
  HWND top = Make(nullptr, WS_OVERLAPPED | WS_VISIBLE, 0, {40, 30, 340, 230});
  HWND child = Make(top, WS_CHILD | WS_VISIBLE, 1, {10, 20, 110, 45});
  HWND inner = Make(child, WS_CHILD | WS_VISIBLE, 2, {5, 6, 15, 16});
  RECT r;
  ASSERT_TRUE(GetClientRect(child, &r));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 100, 25}));
  RECT top_rect, child_rect;
  GetWindowRect(top, &top_rect);
  GetWindowRect(child, &child_rect);
  POINT origin{0, 0};
  // The screen position of the parent's client corner. Subtracting it from screen rectangles gives
  // parent client coordinates, whatever the frame size or the place on the desktop.
  ClientToScreen(top, &origin);
  EXPECT_EQ(child_rect.left - origin.x, 10);
  EXPECT_EQ(child_rect.top - origin.y, 20);
  EXPECT_EQ(child_rect.right - child_rect.left, 100);

  // Screen to client and back; from one window's client area to another's.
  POINT p{child_rect.left + 3, child_rect.top + 4};
  ScreenToClient(child, &p);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 4);
  POINT pts[2] = {{0, 0}, {1, 1}};
  MapWindowPoints(inner, top, pts, 2);
  // The offsets of both levels add up: 5 + 10 = 15 across and 6 + 20 = 26 down.
  EXPECT_EQ(pts[0].x, 15);
  EXPECT_EQ(pts[0].y, 26);
  EXPECT_EQ(pts[1].x, 16);
  RECT as_rect = child_rect;
  // A null source means screen coordinates, and a RECT passes as two points, its top-left and
  // bottom-right corners. The bottom edge is 20 + 25 = 45.
  MapWindowPoints(nullptr, top, reinterpret_cast<POINT*>(&as_rect), 2);
  EXPECT_EQ(as_rect.left, 10);
  EXPECT_EQ(as_rect.bottom, 45);

  // MoveWindow and SetWindowPos work in the parent's client coordinates.
  MoveWindow(child, 50, 60, 70, 80, TRUE);
  GetWindowRect(child, &child_rect);
  EXPECT_EQ(child_rect.left - origin.x, 50);
  EXPECT_EQ(child_rect.bottom - child_rect.top, 80);
  // SWP_NOMOVE makes the two zeros for the position ignored, so the left edge stays at 50 while
  // the width becomes 30.
  SetWindowPos(child, nullptr, 0, 0, 30, 40, SWP_NOMOVE | SWP_NOZORDER);
  GetWindowRect(child, &child_rect);
  EXPECT_EQ(child_rect.left - origin.x, 50);
  EXPECT_EQ(child_rect.right - child_rect.left, 30);
  // SWP_NOSIZE ignores the zero size, so the height stays 40 while the window moves and hides in
  // one call.
  SetWindowPos(child, nullptr, 1, 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_HIDEWINDOW);
  GetWindowRect(child, &child_rect);
  EXPECT_EQ(child_rect.top - origin.y, 2);
  EXPECT_EQ(child_rect.bottom - child_rect.top, 40);
  EXPECT_FALSE(IsWindowVisible(child));
}

TEST_F(WindowsTest, TheUpdateRegionGrowsWithInvalidateAndShrinksWithValidate) {
  HWND top = Make(nullptr, WS_OVERLAPPED, 0, {0, 0, 200, 100});
  RECT r;
  EXPECT_FALSE(GetUpdateRect(top, &r, FALSE));
  RECT a{10, 10, 20, 20}, b{50, 5, 60, 15};
  InvalidateRect(top, &a, FALSE);
  InvalidateRect(top, &b, FALSE);
  ASSERT_TRUE(GetUpdateRect(top, &r, FALSE));
  // The answer is the box around both rectangles: the top comes from b (5), the bottom from a
  // (20).
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{10, 5, 60, 20}));
  ValidateRect(top, &b);
  GetUpdateRect(top, &r, FALSE);
  // Removing b brings back exactly a. That requires keeping the region itself, since subtracting b
  // from the box {10, 5, 60, 20} would leave more than a.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{10, 10, 20, 20}));
  ValidateRect(top, nullptr);
  EXPECT_FALSE(GetUpdateRect(top, &r, FALSE));
}

TEST_F(WindowsTest, DialogItemIntegersReadAsThePlatformReadsThem) {
  HWND top = Make(nullptr, WS_OVERLAPPED);
  Make(top, WS_CHILD, 5);
  struct Case {
    const char16_t* text;
    BOOL is_signed;
    BOOL translated;
    UINT value;
  };
  // The limits are those of 32 bits: 4294967295 is the largest unsigned value and one more fails;
  // signed reading ends at 2147483647 and accepts -2147483648, which comes back as 0x80000000.
  // Blanks around the number are skipped, but trailing letters fail the whole text, and a failure
  // gives 0.
  const Case cases[] = {
      {u"42", FALSE, TRUE, 42},        {u"  42 ", FALSE, TRUE, 42},       {u"-7", TRUE, TRUE, UINT(-7)},
      {u"-7", FALSE, FALSE, 0},        {u"4294967295", FALSE, TRUE, 4294967295u},
      {u"4294967296", FALSE, FALSE, 0}, {u"2147483648", TRUE, FALSE, 0},   {u"-2147483648", TRUE, TRUE, 0x80000000u},
      {u"12abc", FALSE, FALSE, 0},     {u"", FALSE, FALSE, 0},
  };
  for (const Case& c : cases) {
    SetDlgItemTextW(top, 5, c.text);
    // 2 is neither TRUE nor FALSE, so a flag that the call left unwritten fails the comparison.
    BOOL translated = 2;
    UINT v = GetDlgItemInt(top, 5, &translated, c.is_signed);
    EXPECT_EQ(translated, c.translated) << zhk::ToUtf8(c.text);
    EXPECT_EQ(v, c.value) << zhk::ToUtf8(c.text);
  }
  SetDlgItemInt(top, 5, UINT(-15), TRUE);
  EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(top, 5)), u"-15");
  // The same 32 bits written as unsigned: 4294967296 - 15 = 4294967281.
  SetDlgItemInt(top, 5, UINT(-15), FALSE);
  EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(top, 5)), u"4294967281");
}

TEST_F(WindowsTest, AHiddenWindowTakesMessagesWithoutEverShowing) {
  // The shape of a console's hidden window: no style, no parent, zero size.
  HWND hidden = CreateWindowExW(0, u"ZhkRecording", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // This window was not created through Make, so it is added by hand for TearDown to destroy.
  made_.push_back(hidden);
  ASSERT_NE(hidden, nullptr);
  EXPECT_FALSE(IsWindowVisible(hidden));
  EXPECT_EQ(SendMessageW(hidden, WM_USER, 21, 0), 42);
  auto tops = QApplication::topLevelWidgets();
  // The count covers the whole application, so a visible window left over from an earlier test
  // would fail here too.
  EXPECT_EQ(std::count_if(tops.begin(), tops.end(), [](QWidget* w) { return w->isVisible(); }), 0);
}

}  // namespace
