/*
 * Gives callers events and waits on handles, built from standard mutexes and condition variables.
 * An event keeps its own flag, and a wait on one handle sleeps inside that object. A wait on
 * several handles polls the objects with a zero timeout and sleeps on a shared board between
 * rounds. Setting an event therefore works in a fixed order: it raises the flag, then bumps the
 * board. The exported functions turn handles into objects and report bad arguments through the
 * last error.
 */
#include "win32/synch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/handles.h"

namespace zhk::win32 {
namespace {

// Waits on several handles look at each object in turn and sleep on this generation counter between
// looks. Events bump it when they are set; other objects (processes) are looked at again after a
// short slice.
struct WaitBoard {
  std::mutex mu;
  std::condition_variable cv;
  unsigned long long generation = 0;
};
// Allocated once and not destroyed, so threads still waiting while the process exits find a live
// mutex.
WaitBoard& Board() {
  static WaitBoard* board = new WaitBoard;
  return *board;
}
constexpr auto kLookAgain = std::chrono::milliseconds(20);

class EventObject final : public HandleObject, public Waitable {
 public:
  EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
  const char* KindName() const override { return "Event"; }

  // The flag is raised before the board is bumped, so a waiter woken by the bump finds the signal.
  // mu_ is released first, so this thread does not hold both mutexes together.
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
    NotifyWaiters();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = false;
  }
  DWORD Wait(DWORD timeout_ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return signalled_; };
    if (timeout_ms == INFINITE) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
      return WAIT_TIMEOUT;
    }
    // An auto-reset event is consumed under mu_, so of the threads woken by one Set a single one
    // returns and the rest sleep again.
    if (!manual_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  const bool manual_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_;
};

std::shared_ptr<EventObject> EventOf(HANDLE handle) {
  auto event = ReferenceHandleAs<EventObject>(handle);
  if (!event) SetLastError(ERROR_INVALID_HANDLE);
  return event;
}

DWORD WaitMany(DWORD count, const HANDLE* handles, bool wait_all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // All handles are resolved before a signal is taken, so a bad one fails the call with no event
  // consumed. The shared pointers keep the objects alive during the wait.
  std::vector<std::shared_ptr<Waitable>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto object = ReferenceHandleAs<Waitable>(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(object));
  }
  // A single object wakes its waiter directly, without the 20 ms slices.
  if (count == 1) return objects[0]->Wait(timeout_ms);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<bool> done(count, false);
  WaitBoard& board = Board();
  for (;;) {
    unsigned long long seen;
    {
      std::lock_guard<std::mutex> lock(board.mu);
      // Read before the objects are looked at: a Set that comes during the look changes the
      // generation, and the sleep below then ends at once.
      seen = board.generation;
    }
    // A wait for all takes each object's signal as it comes; when it times out, the events it took
    // are set again.
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
      if (done[i]) continue;
      DWORD r = objects[i]->Wait(0);
      if (r == WAIT_FAILED) return WAIT_FAILED;
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
        // The lowest signalled index wins: if handles 1 and 2 are set, the answer is WAIT_OBJECT_0
        // + 1 and handle 2 keeps its signal.
        if (!wait_all) return WAIT_OBJECT_0 + i;
        done[i] = true;
      } else {
        all = false;
      }
    }
    if (wait_all && all) return WAIT_OBJECT_0;
    auto now = std::chrono::steady_clock::now();
    // Tested after a look, so a timeout of 0 still polls the objects once.
    if (timeout_ms != INFINITE && now >= deadline) {
      // A wait for all that times out gives back the event signals it took.
      for (DWORD i = 0; i < count; ++i) {
        if (!done[i]) continue;
        if (auto* event = dynamic_cast<EventObject*>(objects[i].get())) event->Set();
      }
      return WAIT_TIMEOUT;
    }
    auto until = now + kLookAgain;
    if (timeout_ms != INFINITE && deadline < until) until = deadline;
    std::unique_lock<std::mutex> lock(board.mu);
    board.cv.wait_until(lock, until, [&] { return board.generation != seen; });
  }
}

}  // namespace

void NotifyWaiters() {
  WaitBoard& board = Board();
  {
    std::lock_guard<std::mutex> lock(board.mu);
    ++board.generation;
  }
  board.cv.notify_all();
}

}  // namespace zhk::win32

using namespace zhk::win32;

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, const char16_t* name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto e = EventOf(event);
  if (!e) return FALSE;
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = EventOf(event);
  if (!e) return FALSE;
  e->Reset();
  return TRUE;
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, BOOL) { return WaitForSingleObject(handle, timeout_ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return WaitMany(count, handles, wait_all != FALSE, timeout_ms);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeout_ms, DWORD, DWORD flags) {
  // With no handles this is a plain sleep; an infinite one is refused because nothing could end
  // it.
  if (count == 0) {
    if (timeout_ms == INFINITE) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return WAIT_TIMEOUT;
  }
  return WaitMany(count, handles, (flags & MWMO_WAITALL) != 0, timeout_ms);
}
