// A call made on the GUI thread: its windows go on painting while the reply is awaited, with the wait
// cursor shown; posted messages, timers and the user's input wait until the call has returned.
#include <gtest/gtest.h>

// Before Qt's headers, whose keyword macros ("slots") the stubs' names would meet.
#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/stubs.h"

#include <QApplication>
#include <QCursor>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ui/gdi/wingdi.h"
#include "ui/testing/driver.h"
#include "ui/win/app.h"
#include "ui/win/winuser.h"

namespace {

using namespace std::chrono_literals;
using zhk::rpc::Decoder;
using zhk::rpc::In;
using zhk::rpc::ServerCall;
using zhk::rpc::Signature;

// The node's service: one call that answers only once the caller's window has painted (1), or after
// a long while without (0).
constexpr RpcInterfaceId kSlowId = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}, 1, 0};
using SlowSig = Signature<In<LONG>>;
const std::array<const char*, 1> kSlowNames = {"Value"};

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool painted = false;
};
Gate* g_gate = nullptr;

LONG AnswerOncePainted(handle_t, LONG) {
  std::unique_lock lock(g_gate->mu);
  return g_gate->cv.wait_for(lock, 30s, [] { return g_gate->painted; }) ? 1 : 0;
}

RPC_STATUS Dispatch(const void*, uint32_t op, ServerCall* call, Decoder& in, std::vector<uint8_t>* reply,
                    std::string* why) {
  if (op != 0) return RPC_S_PROCNUM_OUT_OF_RANGE;
  return SlowSig::Serve(&AnswerOncePainted, call, in, reply, why, kSlowNames);
}
const uint32_t kFlags[] = {0};
const zhk::rpc::ServerInterface kSlowInterface = {kSlowId, 1, kFlags, &Dispatch};
const int kEpv = 0;

// What the window heard, in order.
std::vector<std::string> g_heard;

bool WaitCursorOn() {
  const QCursor* c = QApplication::overrideCursor();
  return c != nullptr && c->shape() == Qt::WaitCursor;
}

LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
    g_heard.push_back(std::string(WaitCursorOn() ? "paint, wait cursor" : "paint") +
                      (zhk::ui::CallWaiting() ? ", call waiting" : ""));
    if (g_gate != nullptr) {
      std::lock_guard lock(g_gate->mu);
      g_gate->painted = true;
      g_gate->cv.notify_all();
    }
    return 0;
  }
  if (message == WM_USER + 7) g_heard.push_back("posted message");
  if (message == WM_TIMER) g_heard.push_back("timer");
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class CallWaitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = u"ZhkCallWait";
    RegisterClassW(&wc);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/zhk-ui-call-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZHK_NODE_DIR", (dir_ + "/nodes").c_str(), 1);
    setenv("ZHK_NODE_NAME", "THISNODE", 1);
    std::filesystem::create_directories(dir_ + "/nodes/nodea");
    g_gate = &gate_;
    ASSERT_EQ(server_.UseEndpoint(dir_ + "/nodes/nodea", u"\\pipe\\slow_pipe"), RPC_S_OK);
    ASSERT_EQ(server_.RegisterInterface(&kSlowInterface, &kEpv, nullptr), RPC_S_OK);
    ASSERT_EQ(server_.Listen({}), RPC_S_OK);
  }
  void TearDown() override {
    server_.Stop();
    g_gate = nullptr;
    unsetenv("ZHK_NODE_DIR");
    unsetenv("ZHK_NODE_NAME");
    std::filesystem::remove_all(dir_);
  }
  static ULONG SlowCall() {
    RPC_WSTR s = nullptr;
    RpcStringBindingComposeW(nullptr, u"ncacn_np", u"NODEA", u"\\pipe\\slow_pipe", nullptr, &s);
    RPC_BINDING_HANDLE b = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(s, &b), RPC_S_OK);
    RpcStringFreeW(&s);
    const ULONG status = RpcExceptionGuard([&] { return SlowSig::Call(kSlowId, 0, kSlowNames, b, 0); });
    RpcBindingFree(&b);
    return status;
  }

  std::string dir_;
  Gate gate_;
  zhk::rpc::Server server_;
};

TEST_F(CallWaitTest, APaintArrivingDuringACallIsServedAndMessagesAndTimersWaitForTheAnswer) {
  HWND hwnd = CreateWindowExW(0, u"ZhkCallWait", u"Call", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 10, 10, 120, 60,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(zhk::ui::testing::PumpUntil([] { return !g_heard.empty(); }));
  g_heard.clear();
  gate_.painted = false;
  ASSERT_FALSE(WaitCursorOn());

  // Something covered the window (it needs painting), a message was posted to it, a timer of its and
  // one of the toolkit's are due: then the call.
  InvalidateRect(hwnd, nullptr, TRUE);
  PostMessageW(hwnd, WM_USER + 7, 0, 0);
  SetTimer(hwnd, 1, 1, nullptr);
  bool toolkit_timer = false;
  QTimer::singleShot(1, [&] { toolkit_timer = true; });
  EXPECT_EQ(SlowCall(), 1u) << "the service answers once the window painted";
  EXPECT_EQ(g_heard, (std::vector<std::string>{"paint, wait cursor, call waiting"}));
  EXPECT_FALSE(zhk::ui::CallWaiting());
  EXPECT_FALSE(toolkit_timer);
  // The wait cursor stays until the thread is back in its loop, which then handles what waited.
  EXPECT_TRUE(WaitCursorOn());
  ASSERT_TRUE(zhk::ui::testing::PumpUntil([] { return g_heard.size() >= 3; }));
  KillTimer(hwnd, 1);
  EXPECT_EQ(g_heard[1], "posted message");
  EXPECT_EQ(g_heard[2], "timer");
  EXPECT_TRUE(toolkit_timer);
  EXPECT_FALSE(WaitCursorOn());
  DestroyWindow(hwnd);
}

}  // namespace
