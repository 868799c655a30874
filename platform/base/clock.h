// System time for the whole process, with a controllable clock for tests.
//
// Times are in 100-nanosecond units. Absolute times count from 1 January 1601 UTC (the FILETIME epoch);
// the monotonic counter counts from an arbitrary origin.
#pragma once

#include <atomic>
#include <cstdint>

namespace zhk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in 100 ns units since 1601-01-01 UTC.
  virtual std::int64_t SystemTime() const = 0;
  // Monotonic time in 100 ns units.
  virtual std::int64_t Monotonic() const = 0;
};

// The real clock.
class RealClock final : public Clock {
 public:
  std::int64_t SystemTime() const override;
  std::int64_t Monotonic() const override;
};

// A clock that moves only when a test moves it. Both readings move together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_system_time = 132000000000000000);  // in 2019
  std::int64_t SystemTime() const override { return system_.load(); }
  std::int64_t Monotonic() const override { return monotonic_.load(); }
  void Advance(std::int64_t units_100ns) {
    system_ += units_100ns;
    monotonic_ += units_100ns;
  }

 private:
  std::atomic<std::int64_t> system_;
  std::atomic<std::int64_t> monotonic_{0};
};

// The process-wide clock, held installed while this lives: the real clock unless a test installs
// another. SetClock does not return while a ClockRef of the clock it replaces lives, so a test may
// let its own clock die once SetClock has put another in its place, even while kernel threads are
// still reading the time. Hold one only for a reading or two, never across a wait.
class ClockRef {
 public:
  ClockRef();
  ~ClockRef();
  ClockRef(const ClockRef&) = delete;
  ClockRef& operator=(const ClockRef&) = delete;

  std::int64_t SystemTime() const { return clock_->SystemTime(); }
  std::int64_t Monotonic() const { return clock_->Monotonic(); }
  // Which clock is held; for telling clocks apart only (the pointer is not to be kept and used).
  const Clock* get() const { return clock_; }

 private:
  const Clock* clock_;
  bool counted_;  // whether this holds back SetClock (the real clock is never destroyed)
};

inline ClockRef GetClock() { return ClockRef(); }
// Installs `clock` (nullptr: the real clock again), which must live until a later SetClock returns.
void SetClock(const Clock* clock);
// Whether the process-wide clock is the real one (no test installed another).
bool UsingRealClock();

}  // namespace zhk
