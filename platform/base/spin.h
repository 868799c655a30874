// Spinning for threads that expect what they wait for within microseconds: waking a thread whose
// processor went idle costs tens of microseconds, which a short poll saves.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Takes a lock word: changes it from 0 to `owner`. Locks of this kind are held for a few hundred
// instructions at most, so a taken one is normally free again within a microsecond: the thread spins
// (with the processor's spin-wait hint, which also spares the holder's sibling hyperthread) before it
// yields; a yield is a system call that costs more than most holds. Only a holder that the host
// preempted keeps the lock longer; then it is let run.
template <typename Word>
void AcquireSpinWord(std::atomic_ref<Word> word, Word owner) {
  constexpr unsigned kSpins = 256;  // a few microseconds, several times the longest hold
  bool spin = false;
  for (unsigned spins = 0;; ++spins) {
    Word expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(expected, owner, std::memory_order_acquire)) {
      return;
    }
    if (spins == 0) spin = SpinningHelps();
    if (spin && spins < kSpins) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

// Whether a waiter's next wait polls before it sleeps: while its recent waits were no longer than
// `worthwhile`. One longer wait stops the polling and two short ones in a row start it again, so that
// waits that are mostly long with a quick one now and then (durable writes, some of which the disk
// takes at once) seldom start a poll that can only miss.
class PollTrigger {
 public:
  explicit constexpr PollTrigger(std::chrono::microseconds worthwhile) : worthwhile_(worthwhile) {}

  bool Poll() const { return short_waits_ >= 2; }

  void Waited(std::chrono::steady_clock::duration wait) {
    short_waits_ = wait <= worthwhile_ && SpinningHelps() ? std::min(short_waits_ + 1, 2) : 0;
  }

 private:
  std::chrono::microseconds worthwhile_;
  int short_waits_ = 0;
};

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
