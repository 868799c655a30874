// Spinning for threads that expect what they wait for within microseconds: waking a thread whose
// processor went idle costs tens of microseconds, which a short poll saves.
#pragma once

#include <poll.h>

#include <thread>

namespace zhk {

// Whether a thread waiting for another may spin for it: not on a single processor, where spinning
// only delays the thread being waited for.
inline bool SpinningHelps() {
  static const bool helps = std::thread::hardware_concurrency() > 1;
  return helps;
}

// One step of a spin-wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `fd` without sleeping until it has something to read, has ended or failed (the read that
// follows finds out which), or `more()` answers false. True when the descriptor is ready. Between
// polls the thread yields its processor rather than pausing on it: the scheduler may well have put
// the very thread it waits for on the same processor.
template <typename More>
bool SpinForInput(int fd, More more) {
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 0) return true;
    if (!more()) return false;
    std::this_thread::yield();
  }
}

}  // namespace zhk
