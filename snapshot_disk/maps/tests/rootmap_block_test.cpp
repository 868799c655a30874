// "Root" blocks: the layout the offline reader decodes, and loading them back at bind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "snapshot_disk/maps/tests/rootmap_fixture.h"
#include "snapshot_disk/poolreader/pool_format.h"

using namespace rmtest;

namespace {

const UCHAR kUid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <typename T>
T Read(const UCHAR* block, size_t offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

struct Written {
  ULONG block;  // doublet index
  ULONG area;
  std::vector<UCHAR> bytes;
};

// The blocks of every sheet of a map, as its transaction writes them.
std::vector<Written> WriteOut(RootMap* map, UCHAR family_index) {
  std::vector<Written> out;
  for (LONG k = 0; k <= map->TopSheet; ++k) {
    RootSheet* s = mapRootMapSheet(map, k);
    Written w{s->Block / 2, mapRootMapWriteArea(s), std::vector<UCHAR>(META_BLOCK_BYTES)};
    mapRootMapFillBlock(s, 7, 6, 3, kUid, family_index, w.bytes.data());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// The encoding matches the reader's layout and passes the doublet rule.
TEST_F(RootMapTest, BlockLayoutIsTheReadersLayout) {
  QLMB* u = Member(1);
  Add(u, {{0, 5, 3}, {10, 50, 2}});
  std::vector<UCHAR> block(META_BLOCK_BYTES, 0xEE);
  mapRootMapFillBlock(mapRootMapSheet(Demand(u), 0), 0x1'0000'0005ull, 0x1'0000'0001ull, 0x12345,
                      kUid, 3, block.data());
  const UCHAR* b = block.data();
  EXPECT_EQ(Read<ULONG>(b, qlpr::txh::kMagic), qlpr::kMagicRoot);
  EXPECT_EQ(Read<USHORT>(b, qlpr::txh::kDistance), 4);
  EXPECT_EQ(Read<USHORT>(b, qlpr::txh::kPartsLow), 0x2345);
  EXPECT_EQ(Read<USHORT>(b, qlpr::txh::kPartsHigh), 1);
  EXPECT_EQ(Read<ULONGLONG>(b, qlpr::txh::kSequence), 0x1'0000'0005ull);
  EXPECT_EQ(std::memcmp(b + qlpr::txh::kUid, kUid, 16), 0);
  for (size_t i = qlpr::txh::kZero34; i < qlpr::txh::kEnd; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(Read<USHORT>(b, qlpr::root::kReserved40), 0);
  EXPECT_EQ(b[qlpr::root::kFamilyIndex], 3);
  EXPECT_EQ(b[qlpr::root::kZero43], 0);
  auto entry = [&](size_t j, size_t field) {
    return Read<LONG>(b, qlpr::root::kFirstEntry + j * qlpr::root::kEntryBytes + field * 4);
  };
  EXPECT_EQ(entry(0, 0), 0);
  EXPECT_EQ(entry(0, 1), 5);
  EXPECT_EQ(entry(0, 2), 3);
  EXPECT_EQ(entry(1, 0), 10);
  EXPECT_EQ(entry(1, 1), 50);
  EXPECT_EQ(entry(1, 2), 2);
  for (size_t j = 2; j < qlpr::root::kEntries; ++j) {
    for (size_t f = 0; f < 3; ++f) EXPECT_EQ(entry(j, f), -1) << j;
  }

  MetaFamilyRef families[8] = {};
  families[3].InUse = TRUE;
  std::memcpy(families[3].Uid, kUid, 16);
  MetaExpect expect{META_MAGIC_ROOT, nullptr, 0, families, 8};
  EXPECT_EQ(metaCheckDoublet(b, b, META_DOUBLET_BYTES, expect, nullptr), META_VALID);
  families[3].InUse = FALSE;
  EXPECT_EQ(metaCheckDoublet(b, b, META_DOUBLET_BYTES, expect, nullptr), META_FOREIGN_FAMILY);
}

// Sheets come back in the order their blocks are read, which need not be the order of the runs:
// every segment is still found, and the map can be changed again afterwards.
TEST_F(RootMapTest, BlocksReadOutOfOrderStillTranslate) {
  QLMB* u = Member(1, 8);
  Runs runs;
  for (LONG i = 0; i < 45; ++i) runs.emplace_back(i * 3, i * 3, 2);  // 45 runs: two sheets
  Add(u, runs);
  std::vector<Written> blocks = WriteOut(Demand(u), 2);
  ASSERT_EQ(blocks.size(), 2u);
  mapRootMapOldAll(&queue_);
  EXPECT_FALSE(bitmapTestBit(u->RootBitmap, 0));
  EXPECT_FALSE(bitmapTestBit(u->RootBitmap, 1));

  // The short sheet first (as if its block came first on disk).
  std::reverse(blocks.begin(), blocks.end());
  for (const Written& w : blocks)
    ASSERT_EQ(mapRootMapOnDiskToInMemory(&queue_, family_, u, w.block, w.area, w.bytes.data()), 0u);
  RootMap* map = mapRootMapFind(&queue_, u);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Family, family_);
  EXPECT_EQ(map->TopSheet, 1);
  EXPECT_EQ(mapRootMapRunCount(map), 45u);
  EXPECT_EQ(map->HighestUsed, 39 + 38);  // the last entry holding a run, not the count of runs
  EXPECT_EQ(mapRootMapCheck(map), nullptr);
  EXPECT_EQ(mapRootMapSheet(map, 0)->Block, 2u);
  EXPECT_EQ(mapRootMapSheet(map, 0)->Flags & (ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_DIRTY), ROOTMAP_SHEET_IN_A);
  EXPECT_TRUE(bitmapTestBit(u->RootBitmap, 0));
  EXPECT_TRUE(bitmapTestBit(u->RootBitmap, 1));
  for (LONG s = 0; s < 45 * 3; ++s) {
    LONG frame = -1, remaining = -1;
    const ULONG status = mapRootMapTranslateSegNum(map, s, &frame, &remaining);
    if (s % 3 == 2) {
      EXPECT_EQ(status, QL_STATUS_BAD_PARAMETER) << s;
    } else {
      ASSERT_EQ(status, 0u) << s;
      EXPECT_EQ(frame, s);
      EXPECT_EQ(remaining, 2 - s % 3);
    }
  }
  // A change puts the runs back in order first.
  ASSERT_EQ(mapRootMapAddTo(2, 2, 1, &map), 0u);
  EXPECT_EQ(map->OwnerWord & ROOTMAP_UNORDERED, 0u);
  EXPECT_EQ(mapRootMapCheck(map), nullptr);
  EXPECT_EQ(mapRootMapRunCount(map), 44u);
  EXPECT_EQ(RunsOf(map)[0], rmtest::Run(0, 0, 5));
}

TEST_F(RootMapTest, BadBlocksAndFailuresAreRefusedWithoutChange) {
  QLMB* u = Member(1, 4, 1000, 100);
  Add(u, {{0, 10, 5}});
  std::vector<Written> blocks = WriteOut(Demand(u), 0);
  mapRootMapOldAll(&queue_);
  const UCHAR* good = blocks[0].bytes.data();

  auto refused = [&](std::vector<UCHAR> bytes, ULONG block, const char* what) {
    const MapImage before = ImageOf(mapRootMapFind(&queue_, u), u);
    EXPECT_EQ(mapRootMapOnDiskToInMemory(&queue_, family_, u, block, 0, bytes.data()), QL_STATUS_BAD_PARAMETER)
        << what;
    EXPECT_EQ(ImageOf(mapRootMapFind(&queue_, u), u), before) << what;
  };
  std::vector<UCHAR> bad(good, good + META_BLOCK_BYTES);
  const LONG frames_past_end = 98;  // frames 98..102 of a unit of 100
  std::memcpy(bad.data() + ROOT_BLOCK_FIRST_ENTRY + 4, &frames_past_end, 4);
  refused(bad, 0, "frames past the unit's data");
  bad.assign(good, good + META_BLOCK_BYTES);
  const LONG zero = 0;
  std::memcpy(bad.data() + ROOT_BLOCK_FIRST_ENTRY + 8, &zero, 4);
  refused(bad, 0, "a run of length 0");
  refused(blocks[0].bytes, 4, "a block beyond the region");

  // Allocation failures at every step of the copy-in.
  for (ULONG nth = 1;; ++nth) {
    zhk::kernel::FailPoolAllocationAfter(nth);
    const ULONG status = mapRootMapOnDiskToInMemory(&queue_, family_, u, 1, 1, good);
    zhk::kernel::ClearPoolFailures();
    if (status == 0) break;
    EXPECT_EQ(status, QL_STATUS_NO_MEMORY);
    EXPECT_EQ(mapRootMapFind(&queue_, u), nullptr);
    EXPECT_FALSE(bitmapTestBit(u->RootBitmap, 1));
  }
  // The same block twice is refused.
  refused(blocks[0].bytes, 1, "a block loaded twice");
  EXPECT_EQ(RunsOf(mapRootMapFind(&queue_, u)), (Runs{{0, 10, 5}}));
  EXPECT_EQ(mapRootMapSheet(mapRootMapFind(&queue_, u), 0)->Flags & 7u, ROOTMAP_SHEET_IN_B);
}
