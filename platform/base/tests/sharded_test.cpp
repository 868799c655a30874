// Counters and the reader gate spread over processors: sums stay exact while threads on several
// processors add, enter and leave at once, and a closed gate lets nobody through.
#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sharded.h"

namespace zhk {
namespace {

// Runs `f(i)` on `count` threads, each kept on processor i (modulo the processors it may use), so
// that they change different lines, and waits for them.
template <typename F>
void OnProcessors(unsigned count, F f) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpus[i % cpus.size()], &one);
      sched_setaffinity(0, sizeof one, &one);
      f(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(ShardedCounters, ZeroFilledAtAnyAlignmentAndSumsEveryProcessorsAdditions) {
  // Placed one byte past an aligned start, in zero-filled memory, as a device extension holds it.
  auto area = std::make_unique<unsigned char[]>(sizeof(ShardedCounters<3>) + 64);
  std::memset(area.get(), 0, sizeof(ShardedCounters<3>) + 64);
  auto* counters = reinterpret_cast<ShardedCounters<3>*>(area.get() + 8);
  EXPECT_EQ(counters->Sum(0), 0);
  constexpr int kAdds = 20000;
  // A request counted in on one processor and out on another: the depth still comes back to 0.
  OnProcessors(4, [&](unsigned i) {
    for (int n = 0; n < kAdds; ++n) {
      counters->Add(0, i % 2 == 0 ? 1 : -1);
      counters->Add(1, 1);
      counters->Add(2, 4096);
    }
  });
  EXPECT_EQ(counters->Sum(0), 0);
  EXPECT_EQ(counters->Sum(1), 4 * kAdds);
  EXPECT_EQ(counters->Sum(2), 4LL * kAdds * 4096);
  counters->Set(1, 7);
  EXPECT_EQ(counters->Sum(1), 7);
  EXPECT_EQ(counters->Sum(2), 4LL * kAdds * 4096);
}

TEST(ShardedReaderGate, ClosedLetsNobodyThroughAndOpenCarriesTheReadersInside) {
  ShardedReaderGate gate;
  std::memset(&gate, 0, sizeof gate);
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_FALSE(gate.TryLeave());
  EXPECT_EQ(gate.Close(), 0);

  // Two readers held when it opens leave through it; one more comes and goes.
  gate.Open(2);
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_EQ(gate.Inside(), 2);
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_EQ(gate.Inside(), 3);
  EXPECT_TRUE(gate.TryLeave());
  EXPECT_TRUE(gate.TryLeave());
  EXPECT_EQ(gate.Close(), 1) << "one reader still inside when it closed";
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(gate.TryEnter());
  EXPECT_FALSE(gate.TryLeave()) << "the last reader leaves by the slow way";
}

// Readers on several processors enter and leave, some leaving on another processor than they
// entered on; a closer closes and reopens the gate again and again, taking over the readers inside
// as the lock's slow path does. At the end every reader is accounted for exactly.
TEST(ShardedReaderGate, CloseCountsExactlyTheReadersInsideWhileOthersPass) {
  ShardedReaderGate gate;
  std::memset(&gate, 0, sizeof gate);
  gate.Open(0);
  std::atomic<bool> stop{false};
  std::mutex closer;    // the lock's own serialisation
  long taken_over = 0;  // under `closer`: the readers the lock counts itself, as Readers
  std::thread closing([&] {
    while (!stop.load()) {
      std::lock_guard<std::mutex> hold(closer);
      taken_over += gate.Close();
      gate.Open(taken_over);
      taken_over = 0;
    }
  });
  constexpr int kPasses = 20000;
  OnProcessors(4, [&](unsigned) {
    for (int n = 0; n < kPasses; ++n) {
      if (!gate.TryEnter()) {
        std::lock_guard<std::mutex> hold(closer);
        ++taken_over;  // an ordinary read lock, counted by the lock itself
      }
      if (n % 3 == 0) std::this_thread::yield();  // may come back on another processor
      if (!gate.TryLeave()) {
        std::lock_guard<std::mutex> hold(closer);
        --taken_over;
      }
    }
  });
  stop.store(true);
  closing.join();
  std::lock_guard<std::mutex> hold(closer);
  EXPECT_EQ(gate.Close() + taken_over, 0);
}

}  // namespace
}  // namespace zhk
