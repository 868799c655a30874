// Freed-frame bitmaps (bulk releases flushed into the free map as runs) and block bitmaps.

#include "snapshot_disk/space/bitmap.h"
#include "snapshot_disk/space/tests/freemap_fixture.h"

namespace {

using fmtest::MapWith;
using fmtest::Runs;
using fmtest::RunsOf;

class FreedFramesTest : public fmtest::PoolBalanceTest {
 protected:
  void TearDown() override {
    FreeAllTheBitmaps(&freed_);
    mapFreeMapOld(&map_);
    fmtest::PoolBalanceTest::TearDown();
  }
  ULONG Flush() { return mapFreeMapFlushFreedFrames(&freed_, &map_, {&member_free_, &pool_free_}); }
  bool NoBitmaps() const {
    for (PULONG b : freed_.Bitmaps)
      if (b != nullptr) return false;
    return true;
  }

  FmFreedFrames freed_{};
  FreeMap* map_ = nullptr;
  ULONG member_free_ = 0;
  ULONG pool_free_ = 1000;  // other units' free segments are counted here as well
};

TEST_F(FreedFramesTest, FlushReturnsEachStretchAsOneRun) {
  map_ = MapWith({});
  ASSERT_EQ(mapFreeMapAddToBitmap(0, 64, &freed_), 0u);
  ASSERT_EQ(mapFreeMapAddToBitmap(70, 1, &freed_), 0u);
  // The free counts do not move until the flush.
  EXPECT_EQ(member_free_, 0u);
  ASSERT_EQ(Flush(), 0u);
  EXPECT_EQ(RunsOf(map_), (Runs{{0, 64}, {70, 1}}));
  EXPECT_EQ(member_free_, 65u);
  EXPECT_EQ(pool_free_, 1065u);
  EXPECT_TRUE(NoBitmaps());
}

TEST_F(FreedFramesTest, FlushMergesAcrossBitmapsAndWithFreeRuns) {
  map_ = MapWith({{100, 10}, {65600, 4}});
  // 90..99 and 110..119 close around the free run 100..109; 65,530..65,599 straddles bitmaps 0
  // and 1 and meets the free run at 65,600; the last frame of the unit has a bitmap of its own.
  ASSERT_EQ(mapFreeMapAddToBitmap(90, 10, &freed_), 0u);
  ASSERT_EQ(mapFreeMapAddToBitmap(110, 10, &freed_), 0u);
  ASSERT_EQ(mapFreeMapAddToBitmap(65530, 70, &freed_), 0u);
  ASSERT_EQ(mapFreeMapAddToBitmap(LONG(MAP_MAX_UNIT_FRAMES) - 1, 1, &freed_), 0u);
  EXPECT_NE(freed_.Bitmaps[0], nullptr);
  EXPECT_NE(freed_.Bitmaps[1], nullptr);
  EXPECT_NE(freed_.Bitmaps[MAP_FREED_BITMAPS - 1], nullptr);
  ASSERT_EQ(Flush(), 0u);
  EXPECT_EQ(RunsOf(map_), (Runs{{90, 30}, {65530, 74}, {LONG(MAP_MAX_UNIT_FRAMES) - 1, 1}}));
  EXPECT_EQ(member_free_, 91u);
  EXPECT_EQ(mapFreeMapCheck(map_), nullptr);
}

TEST_F(FreedFramesTest, MarkingRefusesFramesOutsideTheTableOrMarkedTwice) {
  EXPECT_EQ(mapFreeMapAddToBitmap(-1, 1, &freed_), MAP_STATUS_FRAMES_INCONSISTENT);
  EXPECT_EQ(mapFreeMapAddToBitmap(LONG(MAP_MAX_UNIT_FRAMES), 1, &freed_), MAP_STATUS_FRAMES_INCONSISTENT);
  EXPECT_EQ(mapFreeMapAddToBitmap(LONG(MAP_MAX_UNIT_FRAMES) - 1, 2, &freed_), MAP_STATUS_FRAMES_INCONSISTENT);
  EXPECT_TRUE(NoBitmaps());
  ASSERT_EQ(mapFreeMapAddToBitmap(5, 1, &freed_), 0u);
  EXPECT_EQ(mapFreeMapAddToBitmap(3, 3, &freed_), MAP_STATUS_FRAMES_INCONSISTENT);
  // A frame the free map already holds is refused at the flush and stays marked.
  map_ = MapWith({{5, 1}});
  EXPECT_EQ(Flush(), MAP_STATUS_FRAMES_INCONSISTENT);
  EXPECT_EQ(member_free_, 0u);
  EXPECT_FALSE(NoBitmaps());
}

TEST_F(FreedFramesTest, WithoutMemoryNothingIsMarkedAndAFlushKeepsWhatItCouldNotReturn) {
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG);
  EXPECT_EQ(mapFreeMapAddToBitmap(7, 1, &freed_), QL_STATUS_NO_MEMORY);
  EXPECT_TRUE(NoBitmaps());
  zhk::kernel::ClearPoolFailures();

  // 60 separate frames need a second sheet after the first 50 runs.
  map_ = MapWith({});
  for (LONG f = 0; f < 120; f += 2) ASSERT_EQ(mapFreeMapAddToBitmap(f, 1, &freed_), 0u);
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  EXPECT_EQ(Flush(), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(map_->Aggregate, 50);
  EXPECT_EQ(member_free_, 50u);
  EXPECT_FALSE(NoBitmaps());
  zhk::kernel::ClearPoolFailures();
  ASSERT_EQ(Flush(), 0u);
  EXPECT_EQ(map_->Aggregate, 60);
  EXPECT_EQ(member_free_, 60u);
  EXPECT_EQ(pool_free_, 1060u);
  EXPECT_TRUE(NoBitmaps());
  EXPECT_EQ(mapFreeMapCheck(map_), nullptr);
}

class BlockBitmapTest : public fmtest::PoolBalanceTest {};

TEST_F(BlockBitmapTest, FindTakesTheLowestClearBitAndTheHintFollowsFullWords) {
  QL_BITMAP* bm = nullptr;
  ASSERT_EQ(bitmapAllocate(64, &bm), 0u);
  EXPECT_EQ(bm->Header.SubType, QL_SUBTYPE_BITMAP);
  EXPECT_EQ(bm->HighestBit, 63);
  EXPECT_EQ(bm->LastWord, 1);
  LONG bit = -2;
  for (LONG b = 0; b < 64; ++b) {
    bitmapFindFreeBit(bm, &bit);
    ASSERT_EQ(bit, b);
    ASSERT_EQ(bitmapSetBit(bm, bit), 0u);
    if (b == 31) {
      EXPECT_EQ(bm->Hint, 1);
    }
  }
  // The last clear bit is gone: the hint stays where it was and nothing is found.
  EXPECT_EQ(bm->Hint, 1);
  bitmapFindFreeBit(bm, &bit);
  EXPECT_EQ(bit, -1);
  // Clearing a bit below the hint brings the hint down to it.
  ASSERT_EQ(bitmapClearBit(bm, 5), 0u);
  EXPECT_EQ(bm->Hint, 0);
  bitmapFindFreeBit(bm, &bit);
  EXPECT_EQ(bit, 5);
  ASSERT_EQ(bitmapClearBit(bm, 40), 0u);
  EXPECT_EQ(bm->Hint, 0);
  ASSERT_EQ(bitmapSetBit(bm, 5), 0u);  // word 0 full again: the hint moves to word 1
  EXPECT_EQ(bm->Hint, 1);
  bitmapFindFreeBit(bm, &bit);
  EXPECT_EQ(bit, 40);
  EXPECT_TRUE(bitmapTestBit(bm, 39));
  EXPECT_FALSE(bitmapTestBit(bm, 40));
  bitmapDeallocate(bm);
}

TEST_F(BlockBitmapTest, PaddingBitsAreNeverAnsweredAndOutOfRangeBitsAreRefused) {
  QL_BITMAP* bm = nullptr;
  ASSERT_EQ(bitmapAllocate(40, &bm), 0u);
  for (LONG b = 0; b < 40; ++b) ASSERT_EQ(bitmapSetBit(bm, b), 0u);
  LONG bit = 0;
  bitmapFindFreeBit(bm, &bit);
  EXPECT_EQ(bit, -1);
  EXPECT_EQ(bitmapSetBit(bm, 40), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(bitmapSetBit(bm, -1), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(bitmapClearBit(bm, 64), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(bitmapWords(bm)[1], 0xFFu);
  bitmapDeallocate(bm);

  EXPECT_EQ(bitmapAllocate(0, &bm), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(bitmapAllocate(0xFFFFFFFFu, &bm), QL_STATUS_BAD_PARAMETER);
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG);
  EXPECT_EQ(bitmapAllocate(100, &bm), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(bm, nullptr);
}

}  // namespace
