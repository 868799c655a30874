// The resident map hash: bucket counts and chains through the segment maps' hash links.
#include <gtest/gtest.h>

#include <vector>

#include "snapshot_disk/space/tests/freemap_fixture.h"
#include "snapshot_disk/maps/maphash.h"

namespace {

// A family whose segment maps (one sheet each, on units 1 and 2) carry the hash links.
class MapHashTest : public fmtest::PoolBalanceTest {
 protected:
  // Builds the least a hash chain needs: two maps on units 1 and 2, one sheet each, with every
  // link set to SEGREF_NONE before its sheet is added, so that no entry starts out chained.
  void SetUp() override {
    fmtest::PoolBalanceTest::SetUp();
    family_ = Fte{};
    InitializeListHead(&family_.SegMaps);
    InitializeListHead(&family_.HashGroups);
    for (ULONG u = 0; u < 2; ++u) {
      units_[u].UnitNumber = u + 1;
      SegMap* map = nullptr;
      ASSERT_EQ(mapIdxNew(QL_SUBTYPE_SEGMAP, 1, MAP_SEGM_PER_SHEET, 1, 1, "SMI", &map), 0u);
      Sheet* sheet = nullptr;
      ASSERT_EQ(mapIdxAllocSheet(map, sizeof(Sheet) + sizeof(SegSheet), &sheet), 0u);
      for (SegRef& link : SegSheetOf(sheet)->HashLinks) link = SEGREF_NONE;
      ASSERT_EQ(mapIdxAddSheet(map, sheet), 0u);
      map->Member = &units_[u];
      InsertTailList(&family_.SegMaps, &map->Header.Links);
    }
    // Gives buckets 0 to 50, so bucket 51 is the first one out of range.
    ASSERT_EQ(mapHashAlloc(51, &family_.Hash), 0u);
  }
  void TearDown() override {
    mapHashDealloc(family_.Hash);
    while (!IsListEmpty(&family_.SegMaps)) {
      // The loop takes the list's first map anew on each pass, so it ends only because
      // mapIdxOldIndexerPlusSheets also unlinks the map it frees.
      SegMap* map = CONTAINING_RECORD(family_.SegMaps.Flink, Indexer, Header.Links);
      mapIdxOldIndexerPlusSheets(&map);
    }
    fmtest::PoolBalanceTest::TearDown();
  }

  // Passing SEGREF_NONE as the previous reference asks for the bucket's head; passing an entry
  // asks for the one after it. The limit of 100 lets a chain that loops back on itself fail the
  // comparison instead of hanging the test.
  std::vector<SegRef> Chain(ULONG bucket) {
    std::vector<SegRef> out;
    SegRef ref = SEGREF_NONE;
    mapHashGetEntry(bucket, &family_, SEGREF_NONE, &ref, nullptr);
    while (!SegRefIsNone(ref) && out.size() < 100) {
      out.push_back(ref);
      SegRef next;
      mapHashGetEntry(bucket, &family_, ref, &next, nullptr);
      ref = next;
    }
    return out;
  }

  Fte family_{};
  MapUnit units_[2]{};
};

// The expected counts fit half the segments, rounded down, plus one, with a cap of 8176: 100
// segments give 51, 16349 give 8174 + 1 = 8175, and 16352 would give 8177.
TEST(MapHashBuckets, CountsAtTheBoundaries) {
  struct Case {
    ULONGLONG sectors;
    ULONG segment;
    ULONG buckets;
  } cases[] = {
      {100 * 64, 64, 51},       // 100 segments
      {20000ull * 64, 64, 8176},  // capped
      {99 * 64 + 1, 64, 51},    // a partial last segment counts
      {64, 64, 1},
      {1, 64, 1},
      {16349ull * 64, 64, 8175},
      {16350ull * 64, 64, 8176},  // the first disk that reaches the cap
      {16352ull * 64, 64, 8176},  // would be 8,177
      {0xFFFFFFFFull, 16, 8176},
  };
  for (const Case& c : cases) EXPECT_EQ(mapHashBucketsForDisk(c.sectors, c.segment), c.buckets) << c.sectors;
  // A segment size of zero answers 0 buckets instead of dividing by it.
  EXPECT_EQ(mapHashBucketsForDisk(1000, 0), 0u);
}

TEST_F(MapHashTest, AllocationCapsAndStartsEmpty) {
  MapHash* hash = nullptr;
  // A request above the maximum succeeds with the capped size, while zero buckets are refused.
  ASSERT_EQ(mapHashAlloc(9000, &hash), 0u);
  EXPECT_EQ(hash->LastBucket, MAP_HASH_MAX_BUCKETS - 1);
  for (ULONG b = 0; b <= hash->LastBucket; ++b) ASSERT_EQ(mapHashHeads(hash)[b], SEGREF_NONE);
  mapHashDealloc(hash);
  EXPECT_EQ(mapHashAlloc(0, &hash), QL_STATUS_BAD_PARAMETER);
  zhk::kernel::FailPoolAllocationAfter(1);
  EXPECT_EQ(mapHashAlloc(51, &hash), QL_STATUS_NO_MEMORY);
  // mapHashDealloc took the pointer by value and could not clear it, so the null here comes from a
  // failed mapHashAlloc.
  EXPECT_EQ(hash, nullptr);
}

TEST_F(MapHashTest, ChainsPushAtTheHeadAndUnlinkAnywhere) {
  const SegRef a = SegRefMake(1, 5), b = SegRefMake(2, 431), c = SegRefMake(1, 0);
  for (SegRef r : {a, b, c}) mapHashInsertEntry(7, &family_, r);
  mapHashInsertEntry(8, &family_, SegRefMake(2, 1));
  EXPECT_EQ(Chain(7), (std::vector<SegRef>{c, b, a}));
  EXPECT_EQ(mapHashChainLength(&family_, 8), 1u);

  SegEntry* entry = nullptr;
  SegRef next = 0;
  mapHashGetEntry(7, &family_, b, &next, &entry);
  EXPECT_EQ(next, a);
  // The entry answered belongs to b, the reference passed in (unit 2, the last map in the list),
  // while next names its successor a.
  EXPECT_EQ(entry, &SegSheetOf(mapIdxSlots(CONTAINING_RECORD(family_.SegMaps.Blink, Indexer, Header.Links))[0])->Entries[431]);

  EXPECT_EQ(mapHashRemoveEntry(7, &family_, b), 0u);  // the middle
  EXPECT_EQ(Chain(7), (std::vector<SegRef>{c, a}));
  EXPECT_EQ(mapHashRemoveEntry(7, &family_, c), 0u);  // the head
  EXPECT_EQ(Chain(7), (std::vector<SegRef>{a}));
  EXPECT_EQ(mapHashRemoveEntry(7, &family_, b), QL_STATUS_NOT_IN_LIST);
  EXPECT_EQ(mapHashRemoveEntry(8, &family_, a), QL_STATUS_NOT_IN_LIST);  // on another chain
  EXPECT_EQ(mapHashRemoveEntry(7, &family_, a), 0u);  // the last
  EXPECT_TRUE(Chain(7).empty());
  // References that name no entry of the family change nothing.
  mapHashInsertEntry(7, &family_, SegRefMake(3, 0));
  // The index is one past the last entry of unit 1's only sheet.
  mapHashInsertEntry(7, &family_, SegRefMake(1, MAP_SEGM_PER_SHEET));
  mapHashInsertEntry(51, &family_, a);
  EXPECT_TRUE(Chain(7).empty());
  // next still holds a from the lookup above, so SEGREF_NONE must have been stored by this call.
  mapHashGetEntry(51, &family_, SEGREF_NONE, &next, nullptr);
  EXPECT_EQ(next, SEGREF_NONE);
}

}  // namespace
