// The bounded call of the resource DLLs' health checks: a call that returns in time, one that hangs
// (answered as timed out, then as still running without a second thread until it returns) and its
// owner going while it hangs.
#include "cluster/resutil/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zhk::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = BoundedCall::Outcome;

// A gate a call waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedCall, ACallThatReturnsInTimeIsDoneWithItsResult) {
  BoundedCall bounded;
  auto result = std::make_shared<int>(0);
  EXPECT_EQ(bounded.Run([result] { *result = 7; }, 5000), Outcome::kDone);
  EXPECT_EQ(*result, 7);
  EXPECT_FALSE(bounded.Running());
  // The next call runs again.
  EXPECT_EQ(bounded.Run([result] { *result = 8; }, 5000), Outcome::kDone);
  EXPECT_EQ(*result, 8);
}

TEST(BoundedCall, AHungCallTimesOutAndHoldsOneThreadUntilItReturns) {
  BoundedCall bounded;
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto hung = [gate, started] {
    ++*started;
    gate->Wait();
  };
  auto t0 = Clock::now();
  EXPECT_EQ(bounded.Run(hung, 200), Outcome::kTimedOut);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(30000));  // not the call's own time: it never returns
  EXPECT_TRUE(bounded.Running());
  // Polls while it hangs start nothing and answer without waiting for their bound.
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    EXPECT_EQ(bounded.Run(hung, 20000), Outcome::kStillRunning);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(10000));
  }
  EXPECT_EQ(started->load(), 1);
  EXPECT_FALSE(bounded.WaitIdle(50));
  gate->Open();
  EXPECT_TRUE(bounded.WaitIdle(5000));
  // Once it has returned, the next poll calls again.
  EXPECT_EQ(bounded.Run(hung, 5000), Outcome::kDone);
  EXPECT_EQ(started->load(), 2);
}

TEST(BoundedCall, TheOwnerMayGoWhileItsCallHangs) {
  auto gate = std::make_shared<Gate>();
  auto result = std::make_shared<std::atomic<int>>(0);
  {
    BoundedCall bounded;
    EXPECT_EQ(bounded.Run(
                  [gate, result] {
                    gate->Wait();
                    *result = 1;
                  },
                  50),
              Outcome::kTimedOut);
  }
  gate->Open();
  // The call ends on its own with what it captured.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (result->load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(result->load(), 1);
}

}  // namespace
}  // namespace zhk::cluster
