// Pool accounting by tag, leak reports and injected allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/ex.h"

using zhk::kernel::ClearPoolFailures;
using zhk::kernel::FailPoolAllocationAfter;
using zhk::kernel::FailPoolAllocationsOfTag;
using zhk::kernel::PoolInjectedFailures;
using zhk::kernel::PoolLeakReport;
using zhk::kernel::PoolUsageOfTag;

namespace {

constexpr ULONG kTagA = MakeTag('T', 's', 't', 'A');
constexpr ULONG kTagB = MakeTag('T', 's', 't', 'B');

class ExPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = PoolLeakReport(); }
  void TearDown() override {
    ClearPoolFailures();
    EXPECT_EQ(PoolLeakReport(), baseline_);
  }
  // `first`, freed with its bytes 0x5C under kTagA, comes back as the next kTagB block of `size`:
  // none of the last owner's bytes, and counted to kTagB alone.
  static void ExpectReusedFilledAfresh(const unsigned char* first, SIZE_T size) {
    auto* second = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, kTagB));
    ASSERT_EQ(second, first);
    EXPECT_EQ(std::memchr(second, 0x5C, size), nullptr);
    EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, 0u);
    EXPECT_EQ(PoolUsageOfTag(kTagB).bytes, size);
    ExFreePoolWithTag(second, kTagB);
  }
  std::string baseline_;
};

TEST_F(ExPoolTest, AccountsByTagAndReportsLeaks) {
  std::vector<PVOID> a;
  for (SIZE_T n : {10, 20, 30}) a.push_back(ExAllocatePoolWithTag(NonPagedPool, n, kTagA));
  PVOID b = ExAllocatePoolWithTag(PagedPool, 7, kTagB);
  for (PVOID p : a) ASSERT_NE(p, nullptr);
  ASSERT_NE(b, nullptr);

  EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, 3u);
  EXPECT_EQ(PoolUsageOfTag(kTagA).bytes, 60u);
  std::string report = PoolLeakReport();
  EXPECT_NE(report.find("pool leak: tag 'TstA' 3 blocks 60 bytes\n"), std::string::npos) << report;
  EXPECT_NE(report.find("pool leak: tag 'TstB' 1 blocks 7 bytes\n"), std::string::npos) << report;

  ExFreePoolWithTag(a[1], kTagA);
  EXPECT_EQ(PoolUsageOfTag(kTagA).bytes, 40u);
  ExFreePool(a[0]);
  ExFreePool(a[2]);
  ExFreePool(b);
  EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, 0u);
  EXPECT_EQ(PoolLeakReport().find("TstA"), std::string::npos);
}

// Threads count in shards of their own: a block allocated by one thread and freed by another, and
// tags first seen by several threads at once, still add up to what is outstanding.
TEST_F(ExPoolTest, AccountingAddsUpAcrossThreads) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<PVOID>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A fresh tag per index, so that every thread races to claim it.
        blocks[t].push_back(ExAllocatePoolWithTag(NonPagedPool, 8, MakeTag('T', 'h', 'r', char('a' + i % 20))));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(PoolUsageOfTag(MakeTag('T', 'h', 'r', 'a')).blocks, ULONGLONG(kThreads * kEach / 20));
  EXPECT_EQ(PoolUsageOfTag(MakeTag('T', 'h', 'r', 'a')).bytes, ULONGLONG(8 * kThreads * kEach / 20));
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread frees another's blocks.
    threads.emplace_back([&, t] {
      for (PVOID p : blocks[(t + 1) % kThreads]) ExFreePool(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(PoolLeakReport(), baseline_);
}

// More threads than there are shards of counters to go round, each ending before others free what
// it allocated and before the next wave of threads takes over the shards it counted in.
TEST_F(ExPoolTest, AccountingAddsUpWhenThreadsComeAndGo) {
  constexpr int kWaves = 3, kThreads = 40, kEach = 50;
  std::vector<PVOID> blocks(kThreads * kEach);
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (wave > 0) ExFreePool(blocks[((t + 7) % kThreads) * kEach + i]);
        }
      });
    }
    for (auto& th : threads) th.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          blocks[t * kEach + i] = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, ULONGLONG(kThreads * kEach));
    EXPECT_EQ(PoolUsageOfTag(kTagA).bytes, ULONGLONG(16 * kThreads * kEach));
  }
  for (PVOID p : blocks) ExFreePool(p);
  EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, 0u);
}

TEST_F(ExPoolTest, BlocksAreAlignedAndNeverHandedOutZeroed) {
  struct Case {
    POOL_TYPE type;
    std::uintptr_t alignment;
  } cases[] = {{NonPagedPool, 16}, {PagedPool, 16}, {NonPagedPoolCacheAligned, 64},
               {NonPagedPoolMustSucceed, 16}};
  for (const Case& c : cases) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(c.type, 100, kTagA));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << "type " << c.type;
    EXPECT_NE(p[0] | p[99], 0) << "type " << c.type;
    std::memset(p, 0, 100);  // the whole block is writable
    ExFreePool(p);
  }
}

// A large freed block serves the next allocation of its size: filled afresh, so that nothing of its
// last owner's data reaches the new one, accounted to the new tag only, and still behind the
// failure rules. While it waits, using it is caught as a use after free.
TEST_F(ExPoolTest, LargeFreedBlockIsReusedFilledAfresh) {
  constexpr SIZE_T kLarge = SIZE_T(1) << 20;
  auto* first = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, kLarge, kTagA));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x5C, kLarge);  // the last owner's data
  ExFreePoolWithTag(first, kTagA);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH((void)*static_cast<volatile unsigned char*>(first + kLarge / 2), "use-after-poison");
#endif

  FailPoolAllocationsOfTag(kTagB);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, kLarge, kTagB), nullptr);
  ClearPoolFailures();

  ExpectReusedFilledAfresh(first, kLarge);
}

// A small freed block waits in its thread's cache for the thread's next allocation of its size
// (a larger one does not take it): filled afresh, accounted to the new tag only; freeing it again
// while it waits is caught as a second free.
TEST_F(ExPoolTest, SmallFreedBlockIsReusedByItsThreadFilledAfresh) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer its allocator serves small blocks, holding freed ones back";
#endif
  constexpr SIZE_T kSmall = 200;
  auto* first = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, kSmall, kTagA));
  ASSERT_NE(first, nullptr);
  std::memset(first, 0x5C, kSmall);  // the last owner's data
  ExFreePoolWithTag(first, kTagA);
  EXPECT_DEATH(ExFreePool(first), "freed twice");
  EXPECT_EQ(PoolUsageOfTag(kTagA).blocks, 0u);

  PVOID larger = ExAllocatePoolWithTag(NonPagedPool, kSmall + 64, kTagB);
  EXPECT_NE(larger, first);
  ExFreePoolWithTag(larger, kTagB);

  ExpectReusedFilledAfresh(first, kSmall);
}

TEST_F(ExPoolTest, InjectedFailuresByCountAndByTag) {
  struct Case {
    const char* name;
    void (*arm)();
    std::vector<ULONG> tags;     // allocations made in order
    std::vector<bool> expected;  // true: that allocation succeeds
  } cases[] = {
      {"third from now, once", [] { FailPoolAllocationAfter(3); }, {kTagA, kTagA, kTagA, kTagA, kTagB},
       {true, true, false, true, true}},
      {"third from now, for good", [] { FailPoolAllocationAfter(3, true); }, {kTagA, kTagA, kTagA, kTagB, kTagA},
       {true, true, false, false, false}},
      {"next of a tag", [] { FailPoolAllocationsOfTag(kTagB); }, {kTagA, kTagB, kTagA, kTagB},
       {true, false, true, true}},
      {"every one of a tag", [] { FailPoolAllocationsOfTag(kTagB, true); }, {kTagB, kTagA, kTagB, kTagA},
       {false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    ULONGLONG injected_before = PoolInjectedFailures();
    ULONGLONG expected_failures = 0;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, c.tags[i]);
      EXPECT_EQ(p != nullptr, c.expected[i]) << "allocation " << i + 1;
      if (p) ExFreePool(p);
      if (!c.expected[i]) ++expected_failures;
    }
    EXPECT_EQ(PoolInjectedFailures() - injected_before, expected_failures);
    ClearPoolFailures();
  }
}

TEST_F(ExPoolTest, MustSucceedIsNeverFailedByInjection) {
  FailPoolAllocationAfter(1, true);
  FailPoolAllocationsOfTag(kTagA, true);
  PVOID p = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 8, kTagA);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTagA), nullptr);
  ClearPoolFailures();
  ExFreePool(p);
}

// The walk a caller's unwinding is tested with: fail the 1st, 2nd, ... allocation until the work
// needs no more; each failed run must leave nothing behind.
TEST_F(ExPoolTest, WalkingTheFailurePointFindsEveryUnwindPath) {
  auto build = []() -> bool {  // three blocks or none
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    if (!a) return false;
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    if (!b) {
      ExFreePool(a);
      return false;
    }
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
    if (!c) {
      ExFreePool(a);
      ExFreePool(b);
      return false;
    }
    ExFreePool(a);
    ExFreePool(b);
    ExFreePool(c);
    return true;
  };
  ULONG nth = 1;
  for (;; ++nth) {
    FailPoolAllocationAfter(nth);
    ULONGLONG before = PoolInjectedFailures();
    bool ok = build();
    bool injected = PoolInjectedFailures() != before;
    ClearPoolFailures();
    EXPECT_EQ(ok, !injected);
    EXPECT_EQ(PoolUsageOfTag(kTagA).blocks + PoolUsageOfTag(kTagB).blocks, 0u);
    if (!injected) break;
  }
  EXPECT_EQ(nth, 4u);
}

TEST_F(ExPoolTest, LookasideListKeepsItsTag) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, kTagB, 0);
  PVOID p = ExAllocateFromNPagedLookasideList(&list);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PoolUsageOfTag(kTagB).bytes, 48u);
  ExFreeToNPagedLookasideList(&list, p);
  ExDeleteNPagedLookasideList(&list);
}

TEST(ExPoolTagText, ShowsUnprintableBytesInHex) {
  EXPECT_EQ(zhk::kernel::TagText(MakeTag('D', 'd', 'k', ' ')), "Ddk ");
  EXPECT_EQ(zhk::kernel::TagText(MakeTag('A', '\0', '\n', 'z')), "A\\x00\\x0Az");
}

}  // namespace
