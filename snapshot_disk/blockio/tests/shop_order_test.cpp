// Order and shape of a shop list's transfers: predecessors and barriers, the in-flight limit,
// chunking through a smaller buffer, and lower disks that complete inside the call.
#include <algorithm>

#include "snapshot_disk/blockio/tests/shop_fixture.h"

using namespace shoptest;

namespace {

// Position of the first event of `kind` (start or done) for `sector`, or -1.
long Find(const std::vector<DiskEvent>& events, bool start, ULONG sector) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].start == start && events[i].sector == sector) return long(i);
  }
  return -1;
}

class ShopOrderTest : public ShopTest {
 protected:
  void SetUp() override {
    ShopTest::SetUp();
    unit_ = AddTestUnit(4096, &disk_);
    for (ULONG i = 0; i < 4096 * 512; ++i) disk_->Data()[i] = UCHAR(i / 512 + i);
  }
  // Entry i reads sectors [i * 8, i * 8 + 8) into a buffer of the list.
  void InsertRead(SHOPLIST* list, ULONG i, LONG pred1 = -1, LONG pred2 = -1) {
    shoplistInsert(list, i, SHOP_READ_BUFFER, pred1, pred2, nullptr, 0, i * 8, 4096, unit_, nullptr,
                   nullptr);
  }
  QlUnitFilterExtension* unit_ = nullptr;
  TestDisk* disk_ = nullptr;
};

TEST_F(ShopOrderTest, PredecessorsAndBarrierHold) {
  ListResult result;
  SHOPLIST* list = NewList(10, 8, &result, nullptr, SHOP_CREATE_KEEP);
  ASSERT_NE(list, nullptr);
  InsertRead(list, 0);
  InsertRead(list, 1, 0);  // after 0
  InsertRead(list, 2);
  InsertRead(list, 3, 2, 0);  // after 2 and 0
  InsertRead(list, 4);
  shoplistInsert(list, 5, SHOP_BARRIER, -1, -1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr);
  InsertRead(list, 6, 5);
  InsertRead(list, 7);  // free to go at once
  Dispatch(list);
  ASSERT_TRUE(WaitDone(&result));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  std::vector<DiskEvent> events = disk_->Events();
  EXPECT_EQ(events.size(), 14u);
  EXPECT_GT(Find(events, true, 8), Find(events, false, 0));
  EXPECT_GT(Find(events, true, 24), Find(events, false, 16));
  EXPECT_GT(Find(events, true, 24), Find(events, false, 0));
  // The barrier (5) finished only after 0..4, and 6 went only after it.
  std::vector<LONG> order = result.done_entries;
  auto pos = [&](LONG e) { return std::find(order.begin(), order.end(), e) - order.begin(); };
  ASSERT_EQ(order.size(), 8u);
  for (LONG e = 0; e < 5; ++e) EXPECT_LT(pos(e), pos(5)) << e;
  EXPECT_LT(pos(5), pos(6));
  long last_of_0_to_4 = 0;
  for (ULONG s : {0u, 8u, 16u, 24u, 32u})
    last_of_0_to_4 = std::max(last_of_0_to_4, Find(events, false, s));
  EXPECT_GT(Find(events, true, 48), last_of_0_to_4);
  EXPECT_LE(disk_->MaxOutstanding(), 8u);
  shoplistDelete(list);
}

TEST_F(ShopOrderTest, InFlightLimitBoundsConcurrency) {
  for (ULONG limit : {1u, 3u}) {
    SCOPED_TRACE(limit);
    disks_.clear();
    units_.clear();
    unit_ = AddTestUnit(4096, &disk_);
    disk_->delay = std::chrono::microseconds(500);
    ListResult result;
    SHOPLIST* list = NewList(24, limit, &result, nullptr, SHOP_CREATE_KEEP);
    ASSERT_NE(list, nullptr);
    for (ULONG i = 0; i < 24; ++i) InsertRead(list, i);
    Dispatch(list);
    ASSERT_TRUE(WaitDone(&result));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    std::vector<DiskEvent> events = disk_->Events();
    ASSERT_EQ(events.size(), 48u);
    LONG outstanding = 0;
    LONG peak = 0;
    for (const DiskEvent& e : events) {
      outstanding += e.start ? 1 : -1;
      peak = std::max(peak, outstanding);
    }
    EXPECT_EQ(ULONG(peak), limit);
    EXPECT_EQ(disk_->MaxOutstanding(), limit);
    if (limit == 1) {
      // Strictly one after another, in entry order.
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].start, i % 2 == 0);
        EXPECT_EQ(events[i].sector, ULONG(i / 2) * 8);
      }
    }
    shoplistDelete(list);
  }
}

// The first entry leaves a 16 KB spare buffer behind; the 64 KB entry after it, alone in flight,
// goes through that buffer in four chunks at successive sectors.
TEST_F(ShopOrderTest, LargeEntryGoesInChunksThroughTheSpareBuffer) {
  ListResult result;
  SHOPLIST* list = NewList(10, 1, &result, nullptr, SHOP_CREATE_KEEP);
  ASSERT_NE(list, nullptr);
  shoplistInsert(list, 0, SHOP_READ_BUFFER, -1, -1, nullptr, 0, 2000, 16384, unit_, nullptr,
                 nullptr);
  shoplistInsert(list, 1, SHOP_READ_BUFFER, 0, -1, nullptr, 0, 100, 65536, unit_, nullptr, nullptr);
  Dispatch(list);
  ASSERT_TRUE(WaitDone(&result));
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  std::vector<DiskEvent> starts;
  for (const DiskEvent& e : disk_->Events()) {
    if (e.start) starts.push_back(e);
  }
  ASSERT_EQ(starts.size(), 5u);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(starts[i + 1].sector, 100 + i * 32);
    EXPECT_EQ(starts[i + 1].length, 16384u);
  }
  EXPECT_EQ(list->Entries[1].BytesDone, 65536u);
  EXPECT_EQ(result.done_entries, (std::vector<LONG>{0, 1}));
  shoplistDelete(list);
}

// A copy pair: a buffer read (type 2) hands each chunk to the rewrite after it (type 3), which
// writes it shifted by the distance between the two entries; with no memory to be had the chunks
// ping-pong through the pool's 1,024-byte reserve buffer, whatever the in-flight limit.
TEST_F(ShopOrderTest, CopyPairMovesEveryChunk) {
  for (ULONG limit : {1u, 4u}) {
    SCOPED_TRACE(limit);
    TestDisk* target = nullptr;
    QlUnitFilterExtension* target_unit = AddTestUnit(4096, &target);
    ListResult result;
    SHOPLIST* list = NewList(10, limit, &result, nullptr, SHOP_CREATE_KEEP);
    ASSERT_NE(list, nullptr);
    shoplistInsert(list, 0, SHOP_READ_BUFFER, -1, -1, nullptr, 0, 64, 8192, unit_, nullptr,
                   nullptr);
    shoplistInsert(list, 1, SHOP_REISSUE, 0, -1, nullptr, 0, 1000, 8192, target_unit, nullptr,
                   nullptr);
    // A second pair after the first, from the copy just made.
    shoplistInsert(list, 2, SHOP_READ_BUFFER, 1, -1, nullptr, 0, 1000, 8192, target_unit, nullptr,
                   nullptr);
    shoplistInsert(list, 3, SHOP_REISSUE, 2, -1, nullptr, 0, 3000, 8192, target_unit, nullptr,
                   nullptr);
    zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
    Dispatch(list);
    ASSERT_TRUE(WaitDone(&result));
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    auto source = disk_->Data().begin() + 64 * 512;
    EXPECT_TRUE(std::equal(source, source + 8192, target->Data().begin() + 1000 * 512));
    EXPECT_TRUE(std::equal(source, source + 8192, target->Data().begin() + 3000 * 512));
    std::vector<ULONG> writes;
    for (const DiskEvent& e : target->Events()) {
      if (e.start && e.major == IRP_MJ_WRITE) writes.push_back(e.sector);
    }
    ASSERT_EQ(writes.size(), 16u);
    for (ULONG i = 0; i < 8; ++i) {
      EXPECT_EQ(writes[i], 1000 + 2 * i);
      EXPECT_EQ(writes[8 + i], 3000 + 2 * i);
    }
    EXPECT_EQ(target->MaxOutstanding(), 1u);
    shoplistDelete(list);
  }
}

// A disk that completes inside the call: tens of thousands of chained transfers run in a flat
// loop, and a list longer than 16-bit counts and indexes can describe finishes whole.
TEST_F(ShopOrderTest, InlineCompletionDoesNotRecurse) {
  disk_->mode = TestDisk::Mode::kInline;
  constexpr ULONG kEntries = 70000;
  ListResult result;
  SHOPLIST* list = NewList(kEntries, 1, &result, nullptr, SHOP_CREATE_KEEP);
  ASSERT_NE(list, nullptr);
  for (ULONG i = 0; i < kEntries; ++i) {
    shoplistInsert(list, i, SHOP_READ_BUFFER, LONG(i) - 1, -1, nullptr, 0, i % 4000, 512, unit_,
                   nullptr, nullptr);
  }
  int here = 0;
  auto top = reinterpret_cast<ULONG_PTR>(&here);
  Dispatch(list);
  ASSERT_TRUE(result.done);  // everything ran inside the dispatch
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.done_entries.size(), kEntries);
  EXPECT_LT(top - disk_->LowestStack(), 256u * 1024) << "stack grew with the transfers";
  shoplistDelete(list);
}

}  // namespace
