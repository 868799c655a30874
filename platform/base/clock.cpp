#include "base/clock.h"

#include <time.h>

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

}  // namespace

std::int64_t RealClock::SystemTime() const { return Read(CLOCK_REALTIME) + kUnixEpochIn1601; }
std::int64_t RealClock::Monotonic() const { return Read(CLOCK_MONOTONIC); }

ManualClock::ManualClock(std::int64_t start_system_time) : system_(start_system_time) {}

const Clock& GetClock() { return *g_clock.load(); }
void SetClock(const Clock* clock) { g_clock.store(clock ? clock : &kRealClock); }
bool UsingRealClock() { return g_clock.load(std::memory_order_relaxed) == &kRealClock; }

}  // namespace zhk
