/*
 * Runs a function on a detached thread and waits on a condition variable until a flag in the
 * shared state is cleared or the time is up. Run sets the flag, the thread clears it, and Running
 * and WaitIdle read it, each under the same mutex.
 */
#include "cluster/resutil/bounded_call.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zhk::cluster {

struct BoundedCall::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
};

BoundedCall::BoundedCall() : shared_(std::make_shared<Shared>()) {}

BoundedCall::~BoundedCall() = default;

BoundedCall::Outcome BoundedCall::Run(std::function<void()> call, DWORD timeout_ms) {
  std::unique_lock lock(shared_->mu);
  if (shared_->running) return Outcome::kStillRunning;
  shared_->running = true;
  try {
    std::thread([shared = shared_, call = std::move(call)] {
      call();
      std::lock_guard done(shared->mu);
      shared->running = false;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, so without this every later Run would answer
    // kStillRunning.
    shared_->running = false;
    return Outcome::kNoThread;
  }
  bool returned = shared_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !shared_->running; });
  return returned ? Outcome::kDone : Outcome::kTimedOut;
}

bool BoundedCall::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

bool BoundedCall::WaitIdle(DWORD timeout_ms) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !shared_->running; });
}

}  // namespace zhk::cluster
