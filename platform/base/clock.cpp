#include "base/clock.h"

#include <time.h>

#include <thread>

namespace zhk {
namespace {

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochIn1601 = 116444736000000000;

std::int64_t Read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

const RealClock kRealClock;
std::atomic<const Clock*> g_clock{&kRealClock};
// ClockRefs that may hold an installed clock other than the real one.
std::atomic<int> g_holders{0};

}  // namespace

std::int64_t RealClock::SystemTime() const { return Read(CLOCK_REALTIME) + kUnixEpochIn1601; }
std::int64_t RealClock::Monotonic() const { return Read(CLOCK_MONOTONIC); }

ManualClock::ManualClock(std::int64_t start_system_time) : system_(start_system_time) {}

ClockRef::ClockRef() : clock_(g_clock.load()), counted_(false) {
  if (clock_ == &kRealClock) return;
  // Counted before the clock is read again: a SetClock that finds no holder after its store knows
  // that every later ClockRef reads the clock it stored.
  g_holders.fetch_add(1);
  counted_ = true;
  clock_ = g_clock.load();
}

ClockRef::~ClockRef() {
  if (counted_) g_holders.fetch_sub(1);
}

void SetClock(const Clock* clock) {
  const Clock* old = g_clock.exchange(clock ? clock : &kRealClock);
  if (old == &kRealClock) return;
  while (g_holders.load() != 0) std::this_thread::yield();
}
bool UsingRealClock() { return g_clock.load(std::memory_order_relaxed) == &kRealClock; }

}  // namespace zhk
