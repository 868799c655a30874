// Helpers shared by the kernel core's tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "kernel/ex.h"
#include "kernel/ke.h"
#include "kernel/ke_internal.h"

namespace zhk::kernel::testing {

// Installs a ManualClock for the life of the scope.
class ManualClockScope {
 public:
  ManualClockScope() { zhk::SetClock(&clock_); }
  ~ManualClockScope() { zhk::SetClock(nullptr); }
  ManualClock& clock() { return clock_; }
  void Advance(std::int64_t units) { clock_.Advance(units); }

 private:
  ManualClock clock_;
};

constexpr std::int64_t kMs = 10000;
constexpr std::int64_t kSec = 10000000;

inline LARGE_INTEGER Relative(std::int64_t units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// Number of threads waiting on a dispatcher object.
inline int WaitersOn(PVOID object) {
  std::lock_guard<std::mutex> lock(internal::DispatcherLock());
  auto* h = static_cast<DISPATCHER_HEADER*>(object);
  int n = 0;
  for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) ++n;
  return n;
}

// Polls `done` in real time for up to `limit`; true once it holds.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline void WaitForWaiters(PVOID object, int n) {
  Eventually([&] { return WaitersOn(object) >= n; });
}

// Bytes as lower-case hexadecimal, two digits each, for comparing records with typed images.
inline std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

}  // namespace zhk::kernel::testing
