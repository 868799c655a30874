// Free maps of units: the run operations against a table of cases, a randomised comparison with a
// set of free frames, growing and shrinking by sheets and slots, and the refusals.

#include <map>
#include <random>
#include <set>
#include <string>

#include "snapshot_disk/space/tests/freemap_fixture.h"

namespace {

using fmtest::MapWith;
using fmtest::Runs;
using fmtest::RunsOf;

class FreeMapTest : public fmtest::PoolBalanceTest {};

enum class Op { AddTo, TakeFrom, AllocFrames, RemoveSingle };

struct OpCase {
  const char* name;
  Runs before;
  Op op;
  LONG a;  // start, frame, or the wanted count of TakeFrom
  LONG n;  // length (AddTo, AllocFrames)
  ULONG status;
  Runs after;
  LONG taken_start = -1;  // TakeFrom only
  LONG taken_length = 0;
};

const OpCase kCases[] = {
    // Returning frames.
    {"merge across the gap", {{0, 10}, {20, 10}}, Op::AddTo, 10, 10, 0, {{0, 30}}},
    {"lengthen the run before", {{0, 10}, {30, 5}}, Op::AddTo, 10, 5, 0, {{0, 15}, {30, 5}}},
    {"extend the run after at its front", {{0, 5}, {20, 10}}, Op::AddTo, 15, 5, 0, {{0, 5}, {15, 15}}},
    {"insert between two runs", {{0, 5}, {20, 5}}, Op::AddTo, 10, 3, 0, {{0, 5}, {10, 3}, {20, 5}}},
    {"insert before every run", {{10, 5}}, Op::AddTo, 0, 3, 0, {{0, 3}, {10, 5}}},
    {"insert after every run", {{0, 5}}, Op::AddTo, 9, 1, 0, {{0, 5}, {9, 1}}},
    {"into an empty map", {}, Op::AddTo, 7, 2, 0, {{7, 2}}},
    {"nothing to return", {{0, 5}}, Op::AddTo, 9, 0, 0, {{0, 5}}},
    {"overlap with the run before is refused", {{0, 10}}, Op::AddTo, 5, 10, MAP_STATUS_FRAMES_INCONSISTENT, {{0, 10}}},
    {"overlap with the run after is refused", {{10, 10}}, Op::AddTo, 5, 6, MAP_STATUS_FRAMES_INCONSISTENT, {{10, 10}}},
    {"a run covering free runs is refused", {{10, 2}}, Op::AddTo, 0, 30, MAP_STATUS_FRAMES_INCONSISTENT, {{10, 2}}},
    {"a negative frame is refused", {}, Op::AddTo, -1, 1, MAP_STATUS_FRAMES_INCONSISTENT, {}},
    {"a frame beyond the unit is refused", {}, Op::AddTo, LONG(MAP_MAX_UNIT_FRAMES) - 1, 2, MAP_STATUS_FRAMES_INCONSISTENT, {}},
    // Taking a run for allocation.
    {"best fit takes the lower of two longest runs", {{0, 3}, {10, 8}, {30, 8}}, Op::TakeFrom, 5, 0, 0,
     {{0, 3}, {15, 3}, {30, 8}}, 10, 5},
    {"one frame comes from the first run", {{0, 3}, {10, 8}}, Op::TakeFrom, 1, 0, 0, {{1, 2}, {10, 8}}, 0, 1},
    {"more than the longest run takes all of it", {{0, 3}, {10, 8}}, Op::TakeFrom, 20, 0, 0, {{0, 3}}, 10, 8},
    {"an empty map gives nothing", {}, Op::TakeFrom, 4, 0, 0, {}, -1, 0},
    {"wanting nothing takes nothing", {{0, 3}}, Op::TakeFrom, 0, 0, 0, {{0, 3}}, -1, 0},
    // Taking given frames out.
    {"single-frame split", {{0, 10}}, Op::RemoveSingle, 4, 0, 0, {{0, 4}, {5, 5}}},
    {"single frame at a run's start", {{0, 10}}, Op::RemoveSingle, 0, 0, 0, {{1, 9}}},
    {"single frame at a run's end", {{0, 10}}, Op::RemoveSingle, 9, 0, 0, {{0, 9}}},
    {"a run's only frame", {{0, 2}, {5, 1}, {9, 2}}, Op::RemoveSingle, 5, 0, 0, {{0, 2}, {9, 2}}},
    {"a frame in a gap is refused", {{0, 4}, {5, 5}}, Op::RemoveSingle, 4, 0, MAP_STATUS_FRAMES_INCONSISTENT, {{0, 4}, {5, 5}}},
    {"a frame after every run is refused", {{0, 4}}, Op::RemoveSingle, 100, 0, MAP_STATUS_FRAMES_INCONSISTENT, {{0, 4}}},
    {"a frame before every run is refused", {{10, 4}}, Op::RemoveSingle, 3, 0, MAP_STATUS_FRAMES_INCONSISTENT, {{10, 4}}},
    {"a frame of an empty map is refused", {}, Op::RemoveSingle, 0, 0, MAP_STATUS_FRAMES_INCONSISTENT, {}},
    {"home run equal to a free run", {{0, 4}, {10, 6}}, Op::AllocFrames, 10, 6, 0, {{0, 4}}},
    {"home run at a free run's start", {{10, 6}}, Op::AllocFrames, 10, 2, 0, {{12, 4}}},
    {"home run at a free run's end", {{10, 6}}, Op::AllocFrames, 14, 2, 0, {{10, 4}}},
    {"home run inside a free run", {{10, 6}}, Op::AllocFrames, 12, 2, 0, {{10, 2}, {14, 2}}},
    {"home run across two free runs is refused", {{0, 4}, {5, 5}}, Op::AllocFrames, 3, 3, MAP_STATUS_FRAMES_INCONSISTENT, {{0, 4}, {5, 5}}},
    {"home run beyond a free run's end is refused", {{10, 6}}, Op::AllocFrames, 14, 4, MAP_STATUS_FRAMES_INCONSISTENT, {{10, 6}}},
};

TEST_F(FreeMapTest, OperationTable) {
  for (const OpCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FreeMap* map = MapWith(c.before);
    ULONG status = 0;
    LONG start = -2, length = -2;
    switch (c.op) {
      case Op::AddTo: status = mapFreeMapAddTo(c.a, c.n, &map); break;
      case Op::TakeFrom: mapFreeMapTakeFrom(c.a, &length, &start, &map); break;
      case Op::AllocFrames: status = mapFreeMapAllocFrames(c.a, c.n, &map); break;
      case Op::RemoveSingle: status = mapFreeMapRemoveSingleFrame(c.a, &map); break;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(RunsOf(map), c.after);
    if (c.op == Op::TakeFrom) {
      EXPECT_EQ(start, c.taken_start);
      EXPECT_EQ(length, c.taken_length);
    }
    const char* why = mapFreeMapCheck(map);
    EXPECT_EQ(why, nullptr) << why;
    mapFreeMapOld(&map);
    EXPECT_EQ(map, nullptr);
  }
}

// Runs of a set of free frames.
Runs RunsOfSet(const std::set<LONG>& free) {
  Runs runs;
  for (LONG f : free) {
    if (!runs.empty() && runs.back().first + runs.back().second == f)
      ++runs.back().second;
    else
      runs.emplace_back(f, 1);
  }
  return runs;
}

bool AllFree(const std::set<LONG>& free, LONG a, LONG n) {
  for (LONG f = a; f < a + n; ++f)
    if (!free.count(f)) return false;
  return true;
}

bool NoneFree(const std::set<LONG>& free, LONG a, LONG n) {
  auto it = free.lower_bound(a);
  return it == free.end() || *it >= a + n;
}

struct Shape {
  USHORT slots, per_sheet, grow, shrink;
};

// Random returns and takes, compared after every step with a plain set of free frames. Some steps
// run with the next allocation failing: they must either succeed without allocating or fail with
// no memory and leave the map as it was.
void RunModel(const Shape& shape, unsigned seed, int steps, LONG frames,
              std::map<std::string, int>& seen) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " per sheet " + std::to_string(shape.per_sheet));
  std::mt19937 rng(seed);
  auto pick = [&](LONG lo, LONG hi) { return std::uniform_int_distribution<LONG>(lo, hi)(rng); };
  FreeMap* map = nullptr;
  ASSERT_EQ(mapFreeMapNew(shape.slots, shape.per_sheet, shape.grow, shape.shrink, &map), 0u);
  std::set<LONG> free;
  LONG max_sheets = 0;

  for (int step = 0; step < steps; ++step) {
    const bool starve = pick(0, 9) == 0;
    if (starve) zhk::kernel::FailPoolAllocationAfter(1);
    const int kind = pick(0, 9);
    if (kind < 5) {  // return a run; sometimes one that overlaps free frames
      LONG a = pick(0, frames - 1), n = pick(1, kind == 0 ? 20 : 3);
      if (a + n > frames) n = frames - a;
      ULONG status = mapFreeMapAddTo(a, n, &map);
      if (!NoneFree(free, a, n)) {
        EXPECT_EQ(status, MAP_STATUS_FRAMES_INCONSISTENT) << "return " << a << "+" << n;
        ++seen["refused return"];
      } else if (status == QL_STATUS_NO_MEMORY) {
        EXPECT_TRUE(starve);
        ++seen["return without memory"];
      } else {
        EXPECT_EQ(status, 0u) << "return " << a << "+" << n;
        for (LONG f = a; f < a + n; ++f) free.insert(f);
        ++seen["return"];
      }
    } else if (kind < 7) {  // take a run for allocation
      LONG wanted = pick(1, 12), start = 0, length = 0;
      Runs runs = RunsOfSet(free);
      mapFreeMapTakeFrom(wanted, &length, &start, &map);
      if (runs.empty()) {
        EXPECT_EQ(length, 0);
        EXPECT_EQ(start, -1);
      } else {
        size_t c = 0;
        if (wanted >= 2)
          for (size_t j = 1; j < runs.size(); ++j)
            if (runs[j].second > runs[c].second) c = j;
        EXPECT_EQ(start, runs[c].first);
        EXPECT_EQ(length, std::min(wanted, runs[c].second));
        for (LONG f = start; f < start + length; ++f) free.erase(f);
        ++seen["take"];
      }
    } else {  // take given frames out: one frame, or a home run
      LONG a = pick(0, frames - 1), n = kind == 7 ? 1 : pick(1, 6);
      Runs runs = RunsOfSet(free);
      if (!runs.empty() && pick(0, 1) == 0) {  // aim inside a free run, where it splits
        auto [start, length] = runs[size_t(pick(0, LONG(runs.size()) - 1))];
        a = start + pick(0, length - 1);
      }
      if (a + n > frames) n = frames - a;
      ULONG status = n == 1 && kind == 7 ? mapFreeMapRemoveSingleFrame(a, &map)
                                         : mapFreeMapAllocFrames(a, n, &map);
      if (!AllFree(free, a, n)) {
        EXPECT_EQ(status, MAP_STATUS_FRAMES_INCONSISTENT) << "take " << a << "+" << n;
        ++seen["refused take"];
      } else if (status == QL_STATUS_NO_MEMORY) {
        EXPECT_TRUE(starve);
        ++seen["split without memory"];
      } else {
        EXPECT_EQ(status, 0u) << "take " << a << "+" << n;
        for (LONG f = a; f < a + n; ++f) free.erase(f);
        ++seen["take frames"];
      }
    }
    zhk::kernel::ClearPoolFailures();
    const char* why = mapFreeMapCheck(map);
    ASSERT_EQ(why, nullptr) << why << " after step " << step;
    ASSERT_EQ(RunsOf(map), RunsOfSet(free)) << "after step " << step;
    ASSERT_EQ(map->Aggregate, LONG(free.size()));
    // Sheets follow the runs: never two sheets' worth of empty entries above the runs.
    ASSERT_LT(LONGLONG(map->CapacityIndex) - map->HighestUsed, 2LL * map->PerSheet);
    max_sheets = std::max(max_sheets, map->TopSheet + 1);
  }
  EXPECT_GE(max_sheets, 4);  // the map grew and shrank by several sheets
  mapFreeMapOld(&map);
}

TEST_F(FreeMapTest, RandomOperationsMatchASetOfFrames) {
  // A tiny shape makes every few runs cross a sheet and slot-array boundary.
  std::map<std::string, int> seen;
  RunModel({2, 2, 2, 2}, 1, 6000, 300, seen);
  RunModel({1, 3, 1, 1}, 2, 6000, 300, seen);
  RunModel({MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW, MAP_FREEMAP_SHRINK}, 3,
           8000, 2000, seen);
  // The walks went through every branch.
  for (const char* what : {"return", "refused return", "return without memory", "take",
                           "take frames", "refused take", "split without memory"})
    EXPECT_GT(seen[what], 0) << what;
}

TEST_F(FreeMapTest, SheetsAndSlotsGrowWithRunsAndShrinkWhenTheyMerge) {
  // Standard shape: 2,600 separate runs need 52 sheets and a second step of slots.
  FreeMap* map = MapWith({});
  for (LONG r = 0; r < 2600; ++r) ASSERT_EQ(mapFreeMapAddTo(2 * r, 1, &map), 0u);
  EXPECT_EQ(map->TopSheet, 51);
  EXPECT_EQ(map->LastSlot, 99);
  EXPECT_EQ(map->Aggregate, 2600);
  // Returning the gaps merges everything into one run; the sheets go as entries empty.
  for (LONG r = 0; r < 2599; ++r) ASSERT_EQ(mapFreeMapAddTo(2 * r + 1, 1, &map), 0u);
  EXPECT_EQ(RunsOf(map), (Runs{{0, 5199}}));
  EXPECT_EQ(map->TopSheet, 1);  // one run: 99 empty entries, less than two sheets' worth
  EXPECT_EQ(map->LastSlot, 99);
  EXPECT_EQ(mapFreeMapCheck(map), nullptr);
  mapFreeMapOld(&map);

  // With two slots and two entries per sheet, the slot array itself grows and shrinks back.
  map = MapWith({}, 2, 2, 2, 2);
  for (LONG r = 0; r < 40; ++r) ASSERT_EQ(mapFreeMapAddTo(2 * r, 1, &map), 0u);
  EXPECT_EQ(map->TopSheet, 19);
  EXPECT_GE(map->LastSlot, 19);
  for (LONG r = 0; r < 40; ++r) {
    LONG start = 0, length = 0;
    mapFreeMapTakeFrom(1, &length, &start, &map);
    ASSERT_EQ(start, 2 * r);
  }
  EXPECT_EQ(map->HighestUsed, -1);
  EXPECT_EQ(map->TopSheet, 0);
  EXPECT_LE(map->LastSlot, 4);
  EXPECT_EQ(mapFreeMapCheck(map), nullptr);
  mapFreeMapOld(&map);
}

TEST_F(FreeMapTest, AMovedMapStaysOnItsMembersQueue) {
  // The member's free-map queue holds the map; growing the slot array moves the header.
  LIST_ENTRY queue;
  InitializeListHead(&queue);
  FreeMap* map = MapWith({}, 1, 1, 1, 1);
  QInsertHead(&queue, &map->Header.Links);
  FreeMap* first = map;
  for (LONG r = 0; r < 5; ++r) ASSERT_EQ(mapFreeMapAddTo(3 * r, 1, &map), 0u);
  EXPECT_NE(map, first);
  EXPECT_EQ(queue.Flink, &map->Header.Links);
  EXPECT_EQ(queue.Blink, &map->Header.Links);
  EXPECT_EQ(map->Header.Links.Flink, &queue);
  EXPECT_EQ(map->Header.Links.Blink, &queue);
  mapFreeMapOld(&map);  // leaves the queue
  EXPECT_TRUE(IsListEmpty(&queue));
}

TEST_F(FreeMapTest, AFullMapWithoutMemoryRefusesAndStaysAsItWas) {
  FreeMap* map = MapWith({}, 1, 2, 1, 1);
  ASSERT_EQ(mapFreeMapAddTo(0, 1, &map), 0u);
  ASSERT_EQ(mapFreeMapAddTo(10, 5, &map), 0u);  // one sheet, full
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  EXPECT_EQ(mapFreeMapAddTo(5, 1, &map), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(mapFreeMapAllocFrames(12, 1, &map), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(mapFreeMapRemoveSingleFrame(11, &map), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(RunsOf(map), (Runs{{0, 1}, {10, 5}}));
  EXPECT_EQ(map->Aggregate, 6);
  // Merging and trimming need no entry and still work.
  EXPECT_EQ(mapFreeMapAddTo(1, 2, &map), 0u);
  EXPECT_EQ(mapFreeMapRemoveSingleFrame(14, &map), 0u);
  EXPECT_EQ(RunsOf(map), (Runs{{0, 3}, {10, 4}}));
  zhk::kernel::ClearPoolFailures();
  EXPECT_EQ(mapFreeMapCheck(map), nullptr);
  mapFreeMapOld(&map);

  zhk::kernel::FailPoolAllocationAfter(1);
  EXPECT_EQ(mapFreeMapNew(50, 50, 50, 50, &map), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(map, nullptr);
  zhk::kernel::FailPoolAllocationAfter(2);  // the header comes, its first sheet does not
  EXPECT_EQ(mapFreeMapNew(50, 50, 50, 50, &map), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(map, nullptr);
}

TEST_F(FreeMapTest, IndexerRefusesImpossibleShapes) {
  Indexer* x = nullptr;
  EXPECT_EQ(mapIdxNew(QL_SUBTYPE_ROOTMAP, 0, 39, 2, 2, "RMI", &x), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(mapIdxNew(QL_SUBTYPE_ROOTMAP, 2, 0, 2, 2, "RMI", &x), QL_STATUS_BAD_PARAMETER);
  ASSERT_EQ(mapIdxNew(QL_SUBTYPE_ROOTMAP, 1, 39, 2, 2, "RMI", &x), 0u);
  EXPECT_STREQ(x->Tag, "RMI");
  EXPECT_EQ(x->Header.SubType, QL_SUBTYPE_ROOTMAP);
  Sheet* a = nullptr;
  Sheet* b = nullptr;
  ASSERT_EQ(mapIdxAllocSheet(x, sizeof(Sheet) + 39 * 12, &a), 0u);
  ASSERT_EQ(mapIdxAllocSheet(x, sizeof(Sheet) + 39 * 12, &b), 0u);
  EXPECT_EQ(mapIdxAddSheet(x, a), 0u);
  EXPECT_EQ(mapIdxAddSheet(x, b), QL_STATUS_BAD_PARAMETER);  // no slot left
  EXPECT_EQ(mapIdxGrowShrink(&x, -1), QL_STATUS_BAD_PARAMETER);  // would drop sheet 0
  ASSERT_EQ(mapIdxGrowShrink(&x, 1), 0u);
  EXPECT_EQ(mapIdxAddSheet(x, b), 0u);
  EXPECT_EQ(x->CapacityIndex, 77);
  EXPECT_EQ(mapIdxEntry(x, 78, 0, 12), nullptr);
  EXPECT_EQ(mapIdxEntry(x, 40, 8, 12), mapIdxSheetBody(b) + 8 + 12);
  EXPECT_EQ(mapIdxCheck(x), nullptr);
  EXPECT_EQ(mapIdxRemoveSheet(x), b);
  mapIdxFreeSheet(b);
  EXPECT_EQ(mapIdxCheck(x), nullptr);
  mapIdxOldIndexerPlusSheets(&x);
  EXPECT_EQ(x, nullptr);
}

}  // namespace
