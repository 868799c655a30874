// Messages: sent and posted, the queue and its loops, timers, and the GUI-thread rule.
#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "base/winerror.h"
#include "ui/testing/driver.h"
#include "ui/win/winuser.h"
#include "win32/errors.h"

namespace {

using zhk::ui::testing::Pump;
using zhk::ui::testing::PumpUntil;
using zhk::ui::testing::StartTestApplication;

// One recorded message without its window, so a test that needs the receiving window reads it from
// MSG instead.
struct Got {
  UINT message;
  WPARAM wparam;
};
// Filled by QueueProc during dispatch and cleared in SetUp. The window procedure runs on the GUI
// thread and the tests read the list there too, so it has no lock, even where a worker thread does
// the posting.
std::vector<Got> g_got;

LRESULT QueueProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The messages of window creation lie below WM_USER and are left out, so the list is still empty
  // after SetUp. WM_TIMER lies below WM_USER as well and has to be named.
  if (message >= WM_USER || message == WM_TIMER) g_got.push_back({message, wparam});
  if (message == WM_USER + 1) {
    // A post made inside a handler is handled after the handler returns.
    PostMessageW(hwnd, WM_USER + 2, 0, 0);
    // A marker placed after the post. The order WM_USER + 1, WM_USER + 100, WM_USER + 2 proves
    // that the post did not run inside this handler.
    g_got.push_back({WM_USER + 100, 0});
    // A value DefWindowProcW would not give for this message, so the sender can tell that the
    // answer came from here.
    return 5;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class MessagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartTestApplication();
    WNDCLASSW wc{};
    wc.lpfnWndProc = QueueProc;
    wc.lpszClassName = u"ZhkQueue";
    RegisterClassW(&wc);
  }
  void SetUp() override {
    // Leftovers of an earlier test are taken before the window exists and are not dispatched, so
    // they cannot reach g_got.
    Drain();
    g_got.clear();
    hwnd_ = CreateWindowExW(0, u"ZhkQueue", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override {
    // A test that destroys hwnd_ itself must put a live window back before it ends.
    DestroyWindow(hwnd_);
    Drain();
  }
  // Takes whatever is queued without handling it.
  static void Drain() {
    MSG m;
    // The null window and the 0, 0 range set no filter, so posts to any window of this thread and
    // its thread messages are all removed.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  HWND hwnd_ = nullptr;
};

TEST_F(MessagesTest, SendIsSynchronousAndPostWaitsForTheRunningHandlerToReturn) {
  EXPECT_EQ(SendMessageW(hwnd_, WM_USER + 1, 0, 0), 5);
  // The two entries are the message itself and the marker. WM_USER + 2 would be a third if the
  // post had been handled early.
  ASSERT_EQ(g_got.size(), 2u);
  EXPECT_EQ(g_got[1].message, WM_USER + 100u) << "the posted message waits in the queue";
  MSG m;
  ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.hwnd, hwnd_);
  EXPECT_EQ(m.message, WM_USER + 2u);
  // WM_USER + 2 has no branch of its own in QueueProc, so the 0 comes from DefWindowProcW.
  EXPECT_EQ(DispatchMessageW(&m), 0);
  EXPECT_EQ(g_got.back().message, WM_USER + 2u);
}

TEST_F(MessagesTest, PostsFromAnotherThreadArriveInOrder) {
  constexpr int kCount = 2000;
  // Taken here because the same call inside the lambda would give the poster's own id.
  DWORD gui_thread = GetCurrentThreadId();
  std::thread poster([this, gui_thread] {
    // The index travels in wParam, which lets the receiving side check the order as well as the
    // count.
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(PostMessageW(hwnd_, WM_USER + 3, WPARAM(i), 0));
    // A thread message to the GUI thread joins the same queue.
    ASSERT_TRUE(PostThreadMessageW(gui_thread, WM_USER + 4, 0, 0));
  });
  MSG m;
  std::vector<WPARAM> order;
  while (GetMessageW(&m, nullptr, 0, 0)) {
    // The thread message is posted last by the same thread, so when it arrives all 2000 window
    // messages must already have been taken. It belongs to no window and ends the loop.
    if (m.message == WM_USER + 4) {
      EXPECT_EQ(m.hwnd, nullptr);
      break;
    }
    ASSERT_EQ(m.hwnd, hwnd_);
    order.push_back(m.wParam);
  }
  poster.join();
  ASSERT_EQ(order.size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[std::size_t(i)], WPARAM(i));
}

TEST_F(MessagesTest, AQtLoopDispatchesPostsWhenNoMessageLoopRuns) {
  // A modal dialog's loop runs; a worker thread posts; the window procedure gets the messages there.
  QDialog dialog;
  // The posts may begin before the dialog's loop runs; they then wait in the queue.
  std::thread poster([this] {
    for (int i = 0; i < 10; ++i) PostMessageW(hwnd_, WM_USER + 3, WPARAM(i), 0);
  });
  // A zero timer fires once exec() has started its loop. The lambda then pumps until the ten
  // messages are handled and ends the dialog, without which exec() would not return.
  QTimer::singleShot(0, &dialog, [&] {
    PumpUntil([] { return g_got.size() == 10; });
    dialog.accept();
  });
  dialog.exec();
  poster.join();
  ASSERT_EQ(g_got.size(), 10u);
  for (WPARAM i = 0; i < 10; ++i) EXPECT_EQ(g_got[i].wparam, i);
}

TEST_F(MessagesTest, QuitIsAnsweredAfterTheMessagesPostedBeforeIt) {
  PostMessageW(hwnd_, WM_USER + 3, 1, 0);
  // Posted between two messages to show that quit keeps its place: the results are 1, then quit
  // with code 3, then 2.
  PostQuitMessage(3);
  PostMessageW(hwnd_, WM_USER + 3, 2, 0);
  MSG m;
  EXPECT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 1u);
  // GetMessageW answers FALSE for WM_QUIT, which is what ends an ordinary message loop; the exit
  // code is in wParam.
  EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  // Taking the quit message does not close the queue, so the later post can still be fetched.
  EXPECT_TRUE(GetMessageW(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 2u);
}

TEST_F(MessagesTest, PeekFiltersByWindowAndRangeAndLeavesWhatItDoesNotRemove) {
  HWND other = CreateWindowExW(0, u"ZhkQueue", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  PostMessageW(other, WM_USER + 3, 1, 0);
  PostMessageW(hwnd_, WM_USER + 5, 2, 0);
  PostMessageW(hwnd_, WM_USER + 3, 3, 0);
  MSG m;
  // The older message for the other window is passed over because of the window filter, and 0, 0
  // sets no range. PM_NOREMOVE leaves message 2 for the last steps.
  ASSERT_TRUE(PeekMessageW(&m, hwnd_, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 2u);
  // The range holds a single message number, so the older WM_USER + 5 is skipped and 3 is taken
  // out of the middle of the queue.
  ASSERT_TRUE(PeekMessageW(&m, hwnd_, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&m, hwnd_, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  // Without filters the rest comes in posting order: 1 for the other window, then 2, then nothing.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, other);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(other);
  // Cleared first so that the code read below can come from the failed post alone.
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(other, WM_USER, 0, 0)) << "a destroyed window takes no posts";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

int g_timer_proc_calls = 0;
void TimerProc(HWND, UINT, UINT_PTR, DWORD) { ++g_timer_proc_calls; }

TEST_F(MessagesTest, TimersQueueOneMessageAtATimeAndKillTimerDropsTheWaitingOne) {
  // For a timer with a window the given id, 7, is returned and later arrives in wParam. The period
  // is 5 ms.
  ASSERT_EQ(SetTimer(hwnd_, 7, 5, nullptr), 7u);
  Pump(std::chrono::milliseconds(0));
  // Several periods pass without a loop taking messages: one WM_TIMER waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  MSG m;
  for (int i = 0; i < 5; ++i) {
    // Waits for the first expiry without taking the message, so that it is still queued while the
    // next periods pass.
    while (PeekMessageW(&m, hwnd_, WM_TIMER, WM_TIMER, PM_NOREMOVE) == FALSE) {
    }
    // Four periods pass: still one message waits for the timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 20 ms at a 5 ms period is four expiries, yet the loop below must collect one message.
    std::vector<MSG> taken;
    while (PeekMessageW(&m, hwnd_, WM_TIMER, WM_TIMER, PM_REMOVE)) taken.push_back(m);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].wParam, 7u);
  }
  KillTimer(hwnd_, 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(PeekMessageW(&m, hwnd_, WM_TIMER, WM_TIMER, PM_REMOVE));
  // The second call finds no timer 7 on the window and reports failure.
  EXPECT_FALSE(KillTimer(hwnd_, 7));

  // A timer without a window runs its procedure when dispatched.
  UINT_PTR id = SetTimer(nullptr, 0, 5, TimerProc);
  ASSERT_NE(id, 0u);
  // Blocks until the timer expires. The system chose the id, since a timer without a window
  // ignores the one passed in.
  ASSERT_TRUE(GetMessageW(&m, nullptr, WM_TIMER, WM_TIMER));
  EXPECT_EQ(m.wParam, id);
  // The message carries the procedure's address, so dispatch calls TimerProc although there is no
  // window.
  DispatchMessageW(&m);
  EXPECT_EQ(g_timer_proc_calls, 1);
  KillTimer(nullptr, id);
}

TEST_F(MessagesTest, DestroyingAWindowStopsItsTimers) {
  SetTimer(hwnd_, 1, 1, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MSG m;
  // The WM_TIMER must already be waiting when the window goes, or the check below would not show
  // that destruction drops it.
  while (PeekMessageW(&m, hwnd_, WM_TIMER, WM_TIMER, PM_NOREMOVE) == FALSE) {
  }
  DestroyWindow(hwnd_);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  // TearDown destroys hwnd_, so it needs a live window again.
  hwnd_ = CreateWindowExW(0, u"ZhkQueue", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

using MessagesDeathTest = MessagesTest;

TEST_F(MessagesDeathTest, AWindowCallFromAnotherThreadAborts) {
  // This style starts the test program afresh for the child and runs the test there again, instead
  // of forking a process that may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A local copy lets the thread lambdas capture the handle by value rather than the fixture.
  HWND hwnd = hwnd_;
  EXPECT_DEATH(
      {
        std::thread t([hwnd] { SendMessageW(hwnd, WM_USER, 0, 0); });
        t.join();
      },
      "SendMessageW called on a thread that is not the GUI thread");
  EXPECT_DEATH(
      {
        std::thread t([hwnd] { SetWindowTextW(hwnd, u"x"); });
        t.join();
      },
      "SetWindowTextW called on a thread that is not the GUI thread");
}

}  // namespace
