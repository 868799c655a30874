/*
 * Forwards descriptor waits to whatever callback one process-wide atomic pointer holds.
 */
#include "base/gui_wait.h"

#include <atomic>

namespace zhk {
namespace {
std::atomic<FdWaiter> g_waiter{nullptr};
}  // namespace

void SetFdWaiter(FdWaiter waiter) { g_waiter.store(waiter); }

bool WaitFdServingWindows(int fd, short events, int timeout_ms) {
  // Loaded once, so the null check and the call use the same pointer.
  FdWaiter waiter = g_waiter.load();
  return waiter != nullptr && waiter(fd, events, timeout_ms);
}

}  // namespace zhk
