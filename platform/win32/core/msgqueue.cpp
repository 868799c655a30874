// Thread message queues (see win32/msgqueue.h).
#include "win32/msgqueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32/errors.h"
#include "win32/sysinfo.h"

namespace zhk::win32 {
namespace {

// Both members are guarded by Queues::mu; a queue has no lock of its own, so its cv must be waited
// on with that mutex.
struct Queue {
  std::deque<MSG> messages;
  std::condition_variable cv;
};

struct Queues {
  std::mutex mu;
  std::map<DWORD, std::shared_ptr<Queue>> by_thread;
};

Queues& TheQueues() {
  static Queues* q = new Queues;  // never destroyed: threads may post during exit
  return *q;
}

// The kernel lists each live thread of the process under /proc/self/task, so a failed stat means
// the id belongs to no thread here.
bool ThreadOfThisProcess(DWORD tid) {
  struct stat st {};
  return tid != 0 && stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Caller holds the lock.
std::shared_ptr<Queue>& QueueOf(Queues& q, DWORD tid) {
  auto& queue = q.by_thread[tid];
  if (!queue) queue = std::make_shared<Queue>();
  return queue;
}

// A pair of zeros means no filter. Otherwise both ends are included: 5 to 7 accepts 5, 6 and 7,
// while 5 to 0 accepts nothing.
bool InFilter(UINT message, UINT min, UINT max) {
  if (min == 0 && max == 0) return true;
  return message >= min && message <= max;
}

// Takes (or only looks at) the first message in the filter; WM_QUIT always matches.
bool Take(Queue& queue, MSG* msg, UINT min, UINT max, bool remove) {
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (it->message == WM_QUIT || InFilter(it->message, min, max)) {
      *msg = *it;
      if (remove) queue.messages.erase(it);
      return true;
    }
  }
  return false;
}

// Only the pointer is kept, so the object must outlive every call that may load it; null sends all
// threads to the queues above.
std::atomic<const WindowQueue*> g_window_queue{nullptr};

// The window queue when the calling thread is the one that has windows.
const WindowQueue* OnWindowThread() {
  const WindowQueue* w = g_window_queue.load();
  return w != nullptr && w->thread_id == DWORD(gettid()) ? w : nullptr;
}

BOOL Post(DWORD tid, UINT message, WPARAM wparam, LPARAM lparam) {
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> lock(q.mu);
  // A thread that has not read messages yet gets its queue here, so what is posted before its
  // first read is kept. The stat is needed only for an id without a queue.
  if (!q.by_thread.count(tid) && !ThreadOfThisProcess(tid)) return Fail(ERROR_INVALID_THREAD_ID);
  auto& queue = QueueOf(q, tid);
  queue->messages.push_back(MSG{nullptr, message, wparam, lparam, GetTickCount(), {0, 0}});
  queue->cv.notify_all();
  return TRUE;
}

}  // namespace

void SetWindowQueue(const WindowQueue* queue) { g_window_queue.store(queue); }

}  // namespace zhk::win32

DWORD GetCurrentThreadId() { return DWORD(gettid()); }

// The result has three values: -1 for bad arguments, FALSE once WM_QUIT is taken, TRUE for other
// messages. A loop that tests only for nonzero would run on after -1.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  using namespace zhk::win32;
  if (const WindowQueue* w = OnWindowThread()) return w->get(msg, hwnd, filter_min, filter_max);
  if (!msg || hwnd) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return -1;
  }
  Queues& q = TheQueues();
  std::unique_lock<std::mutex> lock(q.mu);
  std::shared_ptr<Queue> queue = QueueOf(q, GetCurrentThreadId());
  // The predicate itself removes the message, under the lock. A post outside the filter wakes the
  // thread, finds no match and leaves it waiting, with that message still queued.
  queue->cv.wait(lock, [&] { return Take(*queue, msg, filter_min, filter_max, true); });
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  using namespace zhk::win32;
  if (const WindowQueue* w = OnWindowThread()) return w->peek(msg, hwnd, filter_min, filter_max, remove);
  if (!msg || hwnd) return Fail(ERROR_INVALID_ADDRESS);
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> lock(q.mu);
  std::shared_ptr<Queue> queue = QueueOf(q, GetCurrentThreadId());
  // TRUE means a message was found, WM_QUIT included, unlike in GetMessageW. Without PM_REMOVE the
  // same message is found again next time.
  return Take(*queue, msg, filter_min, filter_max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// The target's id is compared, not the caller's, so any thread can reach the window thread.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  const zhk::win32::WindowQueue* w = zhk::win32::g_window_queue.load();
  if (w != nullptr && w->thread_id == thread_id) return w->post(message, wparam, lparam);
  return zhk::win32::Post(thread_id, message, wparam, lparam);
}

// The exit code travels in wparam, behind messages already queued.
void PostQuitMessage(int exit_code) {
  if (const zhk::win32::WindowQueue* w = zhk::win32::OnWindowThread()) return w->post_quit(exit_code);
  zhk::win32::Post(GetCurrentThreadId(), WM_QUIT, WPARAM(exit_code), 0);
}

LRESULT DispatchMessageW(const MSG* msg) {
  // A message for a window (or any message on the window thread) goes to the window queue, which
  // calls the window's procedure; a thread message elsewhere has nothing to call.
  const zhk::win32::WindowQueue* w = zhk::win32::g_window_queue.load();
  if (msg != nullptr && w != nullptr && (msg->hwnd != nullptr || zhk::win32::OnWindowThread() != nullptr)) {
    return w->dispatch(msg);
  }
  return 0;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }
