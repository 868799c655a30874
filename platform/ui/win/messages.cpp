// Sent and posted messages, the GUI thread's queue and its loops, and timers.
//
// The queue is a list under its own lock, so that any thread may post. A post also posts one wake-up
// event to Qt (at most one outstanding), so that a Qt loop that runs at the time (a modal dialog,
// QApplication::exec) dispatches the queued messages. While GetMessageW or PeekMessageW lets Qt run,
// the wake-up leaves the messages to them.
//
// While the GUI thread waits for a call's reply (base/gui_wait.h), a loop of its own runs until the
// reply's descriptor is ready: it serves painting and the window system's other non-input events, so
// that the windows repaint, move and answer the window manager, and it shows the wait cursor. The
// user's input, the queued messages and the timers wait until the call has returned: nothing the
// program does on a message, a timer or a click runs in the middle of the call. The wait cursor stays
// until the thread is back in a loop with no call waiting, so that a run of calls shows it once
// rather than flickering.
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/gui_wait.h"
#include "base/winerror.h"
#include "ui/win/app.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"

namespace zhk::ui {
namespace {

const QEvent::Type kWake = QEvent::Type(QEvent::User + 41);

struct TimerKey {
  HWND hwnd;
  UINT_PTR id;
  bool operator<(const TimerKey& o) const {
    return hwnd != o.hwnd ? std::less<HWND>()(hwnd, o.hwnd) : id < o.id;
  }
};

class Pump : public QObject {
 public:
  bool event(QEvent* e) override;
};

struct Queue {
  std::mutex mu;
  std::deque<MSG> messages;
  bool wake_posted = false;
  Pump* pump = nullptr;
  // GUI thread only.
  int explicit_loops = 0;  // GetMessageW / PeekMessageW letting Qt run
  bool call_waiting = false;  // a call's wait serves the windows (queued messages wait)
  bool call_cursor = false;   // the wait cursor of calls is shown
  unsigned call_waits = 0;    // calls' waits begun, so that a later one keeps the cursor
  std::map<TimerKey, QTimer*> timers;
  UINT_PTR next_timer_id = 0x7F00;
};

Queue& queue() {
  static Queue* q = new Queue;  // lives as long as the process
  return *q;
}

DWORD Now() { return DWORD(QDateTime::currentMSecsSinceEpoch()); }

// Under the lock: makes sure a wake-up is on its way.
void WakeLocked(Queue& q) {
  if (q.wake_posted || q.pump == nullptr) return;
  q.wake_posted = true;
  QCoreApplication::postEvent(static_cast<QObject*>(q.pump), new QEvent(kWake));
}

bool Matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (m.message == WM_QUIT) return true;
  if (hwnd != nullptr && m.hwnd != hwnd) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

// Takes the first matching message; WM_QUIT only once every message before it is gone.
bool Take(MSG* out, HWND hwnd, UINT min, UINT max, bool remove) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (it->message == WM_QUIT && it != q.messages.begin()) continue;
    if (!Matches(*it, hwnd, min, max)) continue;
    *out = *it;
    if (remove) q.messages.erase(it);
    if (!q.messages.empty()) WakeLocked(q);
    return true;
  }
  return false;
}

bool Pump::event(QEvent* e) {
    if (e->type() != kWake) return QObject::event(e);
    Queue& q = queue();
    {
      std::lock_guard lock(q.mu);
      q.wake_posted = false;
    }
    if (q.explicit_loops > 0 || q.call_waiting) return true;
    // A Qt loop runs: dispatch what is queued, one message at a time (a handler may post more or
    // run a loop of its own). WM_QUIT stays for the program's GetMessageW.
    for (;;) {
      MSG m;
      {
        std::lock_guard lock(q.mu);
        if (q.messages.empty() || q.messages.front().message == WM_QUIT) break;
        m = q.messages.front();
        q.messages.pop_front();
      }
      DispatchMessageW(&m);  // the window queue's dispatch (win32/msgqueue.h)
      if (q.explicit_loops > 0 || q.call_waiting) break;
    }
    return true;
}

void Enqueue(const MSG& m) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  q.messages.push_back(m);
  WakeLocked(q);
}

void TimerFired(HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  for (const MSG& m : q.messages) {
    if (m.message == WM_TIMER && m.hwnd == hwnd && m.wParam == id) return;
  }
  q.messages.push_back(MSG{hwnd, WM_TIMER, id, reinterpret_cast<LPARAM>(proc), Now(), {0, 0}});
  WakeLocked(q);
}

void DropTimerMessages(HWND hwnd, UINT_PTR id, bool all_of_window) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  std::erase_if(q.messages, [&](const MSG& m) {
    return m.message == WM_TIMER && m.hwnd == hwnd && (all_of_window || m.wParam == id);
  });
}

// The longest a call's wait runs its loop before its caller looks at the descriptor again.
constexpr int kCallWaitSliceMs = 1000;

bool WaitForCall(int fd, short events, int timeout_ms) {
  if (!IsGuiThread()) return false;
  Queue& q = queue();
  if (q.call_waiting) return false;  // a wait inside the painting of a wait waits plainly
  // The loop's end by time comes from a timer descriptor: the loop runs no timers, whose handlers
  // act for the program or its user as a message would.
  const int slice_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (slice_fd < 0) return false;
  const int slice_ms = timeout_ms < 0 ? kCallWaitSliceMs : std::min(timeout_ms, kCallWaitSliceMs);
  itimerspec slice{};
  slice.it_value.tv_sec = slice_ms / 1000;
  slice.it_value.tv_nsec = long(slice_ms % 1000) * 1000000 + (slice_ms == 0 ? 1 : 0);
  ::timerfd_settime(slice_fd, 0, &slice, nullptr);

  q.call_waiting = true;
  const unsigned wait = ++q.call_waits;
  if (!q.call_cursor) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    q.call_cursor = true;
  }
  {
    QEventLoop loop;
    QSocketNotifier read(qintptr(fd), QSocketNotifier::Read);
    QSocketNotifier write(qintptr(fd), QSocketNotifier::Write);
    QSocketNotifier timer(qintptr(slice_fd), QSocketNotifier::Read);
    read.setEnabled((events & POLLIN) != 0);
    write.setEnabled((events & POLLOUT) != 0);
    for (QSocketNotifier* n : {&read, &write, &timer})
      QObject::connect(n, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers);
  }
  ::close(slice_fd);
  q.call_waiting = false;
  {
    std::lock_guard lock(q.mu);
    if (!q.messages.empty()) WakeLocked(q);
  }
  // The cursor goes once the thread is back in a loop and no other call has waited since.
  QMetaObject::invokeMethod(
      static_cast<QObject*>(q.pump),
      [wait] {
        Queue& q = queue();
        if (q.call_cursor && !q.call_waiting && q.call_waits == wait) {
          QApplication::restoreOverrideCursor();
          q.call_cursor = false;
        }
      },
      Qt::QueuedConnection);
  return true;
}

}  // namespace

bool CallWaiting() { return IsGuiThread() && queue().call_waiting; }

void StartQueue() {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (q.pump == nullptr) q.pump = new Pump;
    if (!q.messages.empty()) WakeLocked(q);
  }
  SetFdWaiter(&WaitForCall);
}

void ForgetWindowTimers(HWND hwnd) {
  Queue& q = queue();
  for (auto it = q.timers.begin(); it != q.timers.end();) {
    if (it->first.hwnd == hwnd) {
      delete it->second;
      it = q.timers.erase(it);
    } else {
      ++it;
    }
  }
  DropTimerMessages(hwnd, 0, true);
}

}  // namespace zhk::ui

using namespace zhk::ui;

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  RequireGuiThread("SendMessageW");
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallWindowProcW(w->proc, hwnd, message, wparam, lparam);
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (Application() == nullptr) return zhk::win32::Fail(ERROR_INVALID_THREAD_ID);
  if (hwnd != nullptr && !IsLiveWindow(hwnd)) return zhk::win32::Fail(ERROR_INVALID_WINDOW_HANDLE);
  Enqueue(MSG{hwnd, message, wparam, lparam, Now(), {0, 0}});
  return TRUE;
}

namespace {

BOOL QueueGet(MSG* msg, HWND hwnd, UINT min, UINT max) {
  RequireGuiThread("GetMessageW");
  Queue& q = queue();
  while (!Take(msg, hwnd, min, max, true)) {
    ++q.explicit_loops;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    --q.explicit_loops;
  }
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL QueuePeek(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  RequireGuiThread("PeekMessageW");
  Queue& q = queue();
  ++q.explicit_loops;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  --q.explicit_loops;
  return Take(msg, hwnd, min, max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

LRESULT QueueDispatch(const MSG* msg) {
  RequireGuiThread("DispatchMessageW");
  if (msg == nullptr) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (msg->hwnd == nullptr || !IsLiveWindow(msg->hwnd)) return 0;
  return SendMessageW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void QueuePostQuit(int exit_code) {
  RequireGuiThread("PostQuitMessage");
  Enqueue(MSG{nullptr, WM_QUIT, WPARAM(exit_code), 0, Now(), {0, 0}});
}

BOOL QueuePostThread(UINT message, WPARAM wparam, LPARAM lparam) {
  Enqueue(MSG{nullptr, message, wparam, lparam, Now(), {0, 0}});
  return TRUE;
}

}  // namespace

namespace zhk::ui {

void StartWindowQueue() {
  static const zhk::win32::WindowQueue queue{GetCurrentThreadId(), QueueGet, QueuePeek, QueuePostThread,
                                             QueuePostQuit, QueueDispatch};
  zhk::win32::SetWindowQueue(&queue);
}

}  // namespace zhk::ui

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  RequireGuiThread("SetTimer");
  if (hwnd != nullptr && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Queue& q = queue();
  if (hwnd == nullptr) id = ++q.next_timer_id;
  QTimer*& timer = q.timers[TimerKey{hwnd, id}];
  if (timer == nullptr) timer = new QTimer;
  timer->disconnect();
  QObject::connect(timer, &QTimer::timeout, [hwnd, id, proc] { TimerFired(hwnd, id, proc); });
  timer->start(int(std::max<UINT>(ms, 1)));
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  RequireGuiThread("KillTimer");
  Queue& q = queue();
  auto it = q.timers.find(TimerKey{hwnd, id});
  if (it == q.timers.end()) return zhk::win32::Fail(ERROR_INVALID_PARAMETER);
  delete it->second;
  q.timers.erase(it);
  DropTimerMessages(hwnd, id, false);
  return TRUE;
}
