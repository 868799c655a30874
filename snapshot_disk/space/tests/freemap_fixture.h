// Helpers shared by the free-map, bitmap, region and doublet tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kernel/ex.h"
#include "snapshot_disk/space/freemap.h"

namespace fmtest {

using Runs = std::vector<std::pair<LONG, LONG>>;  // (first frame, length)

inline Runs RunsOf(FreeMap* map) {
  Runs out;
  for (LONG i = 0; i <= map->HighestUsed; ++i) {
    const Fme* e = mapFreeMapEntry(map, i);
    out.emplace_back(e->Start, e->Length);
  }
  return out;
}

// Every block of the driver's tag allocated by a test is freed by its end; injected failures are
// cleared.
class PoolBalanceTest : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks; }
  void TearDown() override {
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks, blocks_) << "driver blocks leaked";
  }

 private:
  ULONGLONG blocks_ = 0;
};

// A free map of the standard shape holding `runs` (ascending, not adjacent).
inline FreeMap* MapWith(const Runs& runs, USHORT slots = MAP_FREEMAP_SLOTS,
                        USHORT per_sheet = MAP_FREEMAP_PER_SHEET, USHORT grow = MAP_FREEMAP_GROW,
                        USHORT shrink = MAP_FREEMAP_SHRINK) {
  FreeMap* map = nullptr;
  EXPECT_EQ(mapFreeMapNew(slots, per_sheet, grow, shrink, &map), 0u);
  for (auto [start, length] : runs) EXPECT_EQ(mapFreeMapAddTo(start, length, &map), 0u);
  return map;
}

}  // namespace fmtest
