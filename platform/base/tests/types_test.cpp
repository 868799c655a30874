/*
 * Checks the basic types, status macros and linked lists, and the clock that tests can replace.
 * The clock is shared by the whole process, so each clock test ends its replacement with
 * SetClock(nullptr) before the object dies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/ntstatus.h"
#include "base/types.h"

namespace {

TEST(Types, SizesMatchThePlatformRecords) {
  static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(USHORT) == 2);
  // The first character lands in the lowest byte: 'D' is 0x44, 'd' 0x64, 'k' 0x6B and the space
  // 0x20.
  EXPECT_EQ(MakeTag('D', 'd', 'k', ' '), 0x206B6444u);
}

TEST(Types, StatusFamilies) {
  // The top two bits choose the family, so a pending request counts as success although it has not
  // finished.
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_FALSE(NT_SUCCESS(STATUS_MORE_PROCESSING_REQUIRED));
  EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_ERROR(STATUS_INVALID_PARAMETER));
}

TEST(Types, ListHeadsLinkBothWays) {
  struct Item { int v; LIST_ENTRY link; } a{1, {}}, b{2, {}};
  LIST_ENTRY head;
  InitializeListHead(&head);
  InsertTailList(&head, &a.link);
  InsertHeadList(&head, &b.link);
  // `a` went in at the tail and `b` in front of it, so the head gives 2 and the tail 1.
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->v, 2);
  EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->v, 1);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  zhk::ManualClock clock;
  zhk::SetClock(&clock);
  auto t0 = zhk::GetClock().SystemTime();
  auto m0 = zhk::GetClock().Monotonic();
  clock.Advance(10'000'000);
  EXPECT_EQ(zhk::GetClock().SystemTime() - t0, 10'000'000);
  EXPECT_EQ(zhk::GetClock().Monotonic() - m0, 10'000'000);
  zhk::SetClock(nullptr);
  EXPECT_GT(zhk::GetClock().SystemTime(), 130000000000000000);  // after 2012
}

// A test's clock may die as soon as SetClock has replaced it, while other threads (the kernel's
// timer and tick threads) still read the time: SetClock waits for a reading in progress.
TEST(Clock, ReplacingAClockWaitsForItsReadingsInProgress) {
  // A clock whose reading stays in progress until `release` is set; `entered` tells the test that
  // the reader is inside.
  struct HeldClock final : zhk::Clock {
    mutable std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::int64_t SystemTime() const override { return Monotonic(); }
    std::int64_t Monotonic() const override {
      entered = true;
      while (!release) std::this_thread::yield();
      return 5;
    }
  };
  auto held = std::make_unique<HeldClock>();
  zhk::SetClock(held.get());
  std::thread reader([] { EXPECT_EQ(zhk::GetClock().Monotonic(), 5); });
  while (!held->entered) std::this_thread::yield();
  std::atomic<bool> replaced{false};
  std::thread setter([&] {
    zhk::SetClock(nullptr);
    replaced = true;
  });
  // Gives the setter time to return too early. If it starts late, the check below still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced);
  // Must come before the joins: the setter waits for the reader, and the reader for this flag.
  held->release = true;
  setter.join();
  reader.join();
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(zhk::UsingRealClock());
  held.reset();
  EXPECT_GT(zhk::GetClock().Monotonic(), 0);
}

}  // namespace
