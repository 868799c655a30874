// Helpers shared by the root-map tests: members with root bitmaps and a family's root-map queue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "snapshot_disk/space/tests/freemap_fixture.h"
#include "snapshot_disk/maps/rootmap.h"

namespace rmtest {

using Run = std::tuple<LONG, LONG, LONG>;  // first segment, first frame, length
using Runs = std::vector<Run>;

// The used entries of a map, in entry order.
inline Runs RunsOf(RootMap* map) {
  Runs out;
  for (LONG i = 0; i <= map->HighestUsed; ++i) {
    const Rme* e = mapRootMapEntry(map, i);
    if (e->Length > 0) out.emplace_back(e->Segment, e->Frame, e->Length);
  }
  return out;
}

// Everything about a map that an operation could change: its runs by entry, its sheets' blocks
// and flags, and the member's bitmap bits.
struct MapImage {
  std::vector<Rme> entries;
  std::vector<std::pair<ULONG, ULONG>> sheets;
  LONG highest = -2;
  std::vector<bool> bits;
  ULONG member_flags = 0;
  bool operator==(const MapImage& o) const {
    if (entries.size() != o.entries.size()) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Segment != o.entries[i].Segment || entries[i].Frame != o.entries[i].Frame ||
          entries[i].Length != o.entries[i].Length)
        return false;
    }
    return sheets == o.sheets && highest == o.highest && bits == o.bits && member_flags == o.member_flags;
  }
};

inline MapImage ImageOf(RootMap* map, QLMB* member) {
  MapImage m;
  if (map != nullptr) {
    for (LONG i = 0; i <= map->CapacityIndex; ++i) m.entries.push_back(*mapRootMapEntry(map, i));
    for (LONG k = 0; k <= map->TopSheet; ++k) {
      RootSheet* s = mapRootMapSheet(map, k);
      m.sheets.emplace_back(s->Block, s->Flags);
    }
    m.highest = map->HighestUsed;
  }
  for (LONG b = 0; b <= member->RootBitmap->HighestBit; ++b) m.bits.push_back(bitmapTestBit(member->RootBitmap, b));
  m.member_flags = member->Flags;
  return m;
}

// A family's root-map queue and the members its maps live on; everything is freed at the end and
// no driver block may be left over.
class RootMapTest : public fmtest::PoolBalanceTest {
 protected:
  void SetUp() override {
    fmtest::PoolBalanceTest::SetUp();
    InitializeListHead(&queue_);
  }
  void TearDown() override {
    zhk::kernel::ClearPoolFailures();
    mapRootMapOldAll(&queue_);
    for (auto& m : members_) bitmapDeallocate(m->RootBitmap);
    members_.clear();
    fmtest::PoolBalanceTest::TearDown();
  }

  // A member of unit `unit` whose root region holds `root_blocks` doublets.
  QLMB* Member(ULONG unit, ULONG root_blocks = 64, ULONG data_start = 1000,
               ULONG data_segments = 100000) {
    auto m = std::make_unique<QLMB>();
    m->UnitNumber = unit;
    m->DataStart = data_start;
    m->DataSegments = data_segments;
    EXPECT_EQ(bitmapAllocate(root_blocks, &m->RootBitmap), 0u);
    members_.push_back(std::move(m));
    return members_.back().get();
  }

  RootMap* Demand(QLMB* member) {
    RootMap* map = nullptr;
    EXPECT_EQ(mapRootMapDemand(&queue_, family_, member, &map), 0u);
    return map;
  }

  // Adds runs (first segment, first frame, length) to the member's map.
  void Add(QLMB* member, const Runs& runs) {
    for (auto [s, f, l] : runs) {
      RootMap* map = Demand(member);
      ASSERT_EQ(mapRootMapAddTo(s, f, l, &map), 0u) << s << " " << f << " " << l;
      ASSERT_EQ(mapRootMapCheck(map), nullptr);
    }
  }

  LIST_ENTRY queue_;
  Fte* family_ = reinterpret_cast<Fte*>(0x1000);  // recorded only, never followed
  std::vector<std::unique_ptr<QLMB>> members_;
};

}  // namespace rmtest
