// Root maps in memory: building runs, sheets and blocks, and the lookups of the I/O path.
#include <gtest/gtest.h>

#include "snapshot_disk/maps/tests/rootmap_fixture.h"
#include "snapshot_disk/core/ql_devices.h"

using namespace rmtest;

namespace {

constexpr ULONG kSeg = 64;  // sectors per segment

struct Piece {
  QLMB* member;
  ULONG offset;
  ULONGLONG sector;
  ULONG bytes;
};

ULONG Collect(PVOID context, const RootMapPiece& p) {
  static_cast<std::vector<Piece>*>(context)->push_back({p.Member, p.Offset, p.UnitSector, p.Bytes});
  return 0;
}

}  // namespace

// A virtual disk in three runs on one unit and two on another: two maps, every segment found,
// and a request across two runs becomes two pieces (and is refused by the direct path).
TEST_F(RootMapTest, DiskAcrossTwoUnitsTranslatesEverySegment) {
  QLMB* u1 = Member(1, 64, 1000);
  QLMB* u2 = Member(2, 64, 2000);
  Add(u1, {{0, 100, 10}, {20, 300, 5}, {40, 500, 10}});
  Add(u2, {{10, 0, 10}, {25, 50, 15}});
  ASSERT_EQ(mapRootMapFind(&queue_, u1), Demand(u1));
  EXPECT_EQ(RunsOf(Demand(u1)), (Runs{{0, 100, 10}, {20, 300, 5}, {40, 500, 10}}));

  // Every segment 0..49 has exactly one home.
  for (LONG s = 0; s < 50; ++s) {
    int homes = 0;
    for (QLMB* m : {u1, u2}) {
      LONG frame = -1, remaining = -1;
      if (mapRootMapTranslateSegNum(Demand(m), s, &frame, &remaining) == 0) ++homes;
    }
    EXPECT_EQ(homes, 1) << s;
  }
  LONG frame = 0, remaining = 0;
  ASSERT_EQ(mapRootMapTranslateSegNum(Demand(u2), 27, &frame, &remaining), 0u);
  EXPECT_EQ(frame, 52);
  EXPECT_EQ(remaining, 13);
  EXPECT_EQ(mapRootMapTranslateSegNum(Demand(u1), 50, &frame, &remaining), QL_STATUS_BAD_PARAMETER);

  // Inside one run: the direct path.
  QLMB* member = nullptr;
  ULONGLONG offset = 0;
  ASSERT_EQ(mapRootContigTranslate(&queue_, kSeg, 12 * kSeg + 3, 8 * 512, &member, &offset), 0u);
  EXPECT_EQ(member, u2);
  EXPECT_EQ(offset, (3 + kSeg * 2 + 2000ull) * 512);
  // Segment 9 (unit 1, run end) to segment 10 (unit 2): two pieces.
  const ULONGLONG first = 9 * kSeg + kSeg - 4;
  EXPECT_EQ(mapRootContigTranslate(&queue_, kSeg, first, 8 * 512, &member, &offset), QL_STATUS_BAD_PARAMETER);
  std::vector<Piece> pieces;
  ASSERT_EQ(mapRootMapForEachPiece(&queue_, kSeg, first, 8 * 512, Collect, &pieces), 0u);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].member, u1);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].sector, 1000 + 109 * kSeg + kSeg - 4);
  EXPECT_EQ(pieces[0].bytes, 4 * 512u);
  EXPECT_EQ(pieces[1].member, u2);
  EXPECT_EQ(pieces[1].offset, 4 * 512u);
  EXPECT_EQ(pieces[1].sector, 2000u);
  EXPECT_EQ(pieces[1].bytes, 4 * 512u);
  // Past the disk's end some bytes have no home.
  pieces.clear();
  EXPECT_EQ(mapRootMapForEachPiece(&queue_, kSeg, 49 * kSeg, 2 * kSeg * 512, Collect, &pieces),
            QL_STATUS_BAD_PARAMETER);
}

TEST_F(RootMapTest, RunsMergeWhenTheyFollowInSegmentAndFrame) {
  QLMB* u = Member(1);
  // Closing the gap between two runs merges all three.
  Add(u, {{0, 0, 10}, {20, 20, 10}, {10, 10, 10}});
  EXPECT_EQ(RunsOf(Demand(u)), (Runs{{0, 0, 30}}));
  // Extending a run at its front; a run that follows in segments but not frames stays apart.
  Add(u, {{40, 45, 5}, {35, 40, 5}, {30, 100, 5}});
  EXPECT_EQ(RunsOf(Demand(u)), (Runs{{0, 0, 30}, {30, 100, 5}, {35, 40, 10}}));
  // Overlaps in segments or frames, empty and negative runs are refused and change nothing.
  const MapImage before = ImageOf(Demand(u), u);
  RootMap* map = Demand(u);
  for (auto [s, f, l] : Runs{{29, 200, 2}, {60, 5, 1}, {60, 200, 0}, {-1, 200, 1}, {60, -5, 1},
                             {0x7FFFFFF0, 200, 0x20}}) {
    EXPECT_EQ(mapRootMapAddTo(s, f, l, &map), QL_STATUS_BAD_PARAMETER) << s << " " << f << " " << l;
  }
  EXPECT_EQ(ImageOf(Demand(u), u), before);
}

// 40 runs need a second sheet with its own block; merging one away frees it again.
TEST_F(RootMapTest, SheetsComeAndGoWithTheirBlocks) {
  QLMB* u = Member(1, 8);
  RootMap* map = Demand(u);
  EXPECT_EQ(mapRootMapSheet(map, 0)->Block, 0u);
  EXPECT_EQ(mapRootMapSheet(map, 0)->Flags & ROOTMAP_SHEET_DIRTY, 0u);  // not dirty until a run
  Runs runs;
  for (LONG i = 0; i < 40; ++i) runs.emplace_back(i * 2, i * 2, 1);  // gaps: no merging
  Add(u, runs);
  map = Demand(u);
  EXPECT_EQ(map->TopSheet, 1);
  EXPECT_EQ(mapRootMapSheet(map, 1)->Block, 2u);
  EXPECT_EQ(mapRootMapSheet(map, 1)->Flags, ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_B | 0x8u);
  EXPECT_TRUE(bitmapTestBit(u->RootBitmap, 1));
  EXPECT_NE(u->Flags & QLMB_ROOT_WRITE, 0u);
  // Filling the gap at segment 1 merges runs 0 and 1: 39 runs fit one sheet again.
  Add(u, {{1, 1, 1}});
  map = Demand(u);
  EXPECT_EQ(map->TopSheet, 0);
  EXPECT_EQ(map->HighestUsed, 38);
  EXPECT_FALSE(bitmapTestBit(u->RootBitmap, 1));
  EXPECT_EQ(std::get<2>(RunsOf(map)[0]), 3);
}

// A unit whose root region is full refuses the sheet with a status and writes nowhere.
TEST_F(RootMapTest, FullRootRegionRefusesNewSheets) {
  QLMB* u = Member(1, 1);
  Runs runs;
  for (LONG i = 0; i < 39; ++i) runs.emplace_back(i * 2, i * 2, 1);
  Add(u, runs);
  RootMap* map = Demand(u);
  const MapImage before = ImageOf(map, u);
  EXPECT_EQ(mapRootMapAddTo(100, 100, 1, &map), MAP_STATUS_ROOT_REGION_FULL);
  EXPECT_EQ(ImageOf(map, u), before);
  EXPECT_EQ(mapRootMapCheck(map), nullptr);
  // A run that merges needs no sheet and still goes in.
  EXPECT_EQ(mapRootMapAddTo(77, 77, 1, &map), 0u);
  // No block left for a new map either: nothing is created.
  QLMB* v = Member(2, 1);
  ASSERT_EQ(bitmapSetBit(v->RootBitmap, 0), 0u);
  RootMap* none = nullptr;
  EXPECT_EQ(mapRootMapDemand(&queue_, family_, v, &none), MAP_STATUS_ROOT_REGION_FULL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mapRootMapFind(&queue_, v), nullptr);
}

// Every allocation of an insertion that needs a new sheet (and of a new map) may fail: the map,
// the bitmap and the member are left exactly as they were.
TEST_F(RootMapTest, AllocationFailuresLeaveEverythingAsItWas) {
  QLMB* u = Member(1, 8);
  Runs runs;
  for (LONG i = 0; i < 39 * 2; ++i) runs.emplace_back(i * 2, i * 2, 1);  // fills two slots' sheets
  Add(u, runs);
  RootMap* map = Demand(u);
  ASSERT_EQ(map->TopSheet, map->LastSlot);  // the next sheet also needs a bigger slot array
  for (ULONG nth = 1;; ++nth) {
    const MapImage before = ImageOf(Demand(u), u);
    zhk::kernel::FailPoolAllocationAfter(nth);
    map = Demand(u);
    ULONG status = mapRootMapAddTo(1000, 1000, 1, &map);
    zhk::kernel::ClearPoolFailures();
    if (status == 0) {
      EXPECT_GT(nth, 1u);
      break;
    }
    EXPECT_EQ(status, QL_STATUS_NO_MEMORY);
    EXPECT_EQ(ImageOf(Demand(u), u), before) << "failure " << nth;
  }
  EXPECT_EQ(mapRootMapRunCount(Demand(u)), 79u);
  EXPECT_EQ(mapRootMapCheck(Demand(u)), nullptr);

  QLMB* v = Member(2, 8);
  for (ULONG nth = 1;; ++nth) {
    zhk::kernel::FailPoolAllocationAfter(nth);
    RootMap* created = nullptr;
    ULONG status = mapRootMapDemand(&queue_, family_, v, &created);
    zhk::kernel::ClearPoolFailures();
    if (status == 0) break;
    EXPECT_EQ(status, QL_STATUS_NO_MEMORY);
    EXPECT_EQ(mapRootMapFind(&queue_, v), nullptr);
    EXPECT_FALSE(bitmapTestBit(v->RootBitmap, 0));
  }
}

TEST_F(RootMapTest, OverlapOfARequestWithARun) {
  const Rme run{10, 100, 2};  // disk sectors 640..767 on unit sectors 6400..6527
  struct Case {
    ULONGLONG first;
    ULONG bytes;
    ULONG status, offset;
    ULONGLONG sector;
    ULONG length;
  } cases[] = {
      {600, 20 * 512, 0, 0, 0, 0},               // ends before the run
      {768, 512, 0, 0, 0, 0},                    // starts after it
      {630, 20 * 512, 0, 10 * 512, 6400, 10 * 512},   // starts before, ends inside
      {650, 10 * 512, 0, 0, 6410, 10 * 512},     // inside
      {760, 20 * 512, 0, 0, 6520, 8 * 512},      // starts inside, runs past
      {600, 300 * 512, 0, 40 * 512, 6400, 128 * 512},  // covers the run
      {639, 1000, 0, 512, 6400, 1000 - 512},     // a short last sector
  };
  for (const Case& c : cases) {
    ULONG offset = 0xFFFFFFFF, length = 0xFFFFFFFF;
    ULONGLONG sector = ~0ull;
    const ULONG status = mapRootMapGetOverlap(&run, kSeg, c.first, c.bytes, &offset, &sector, &length);
    if (c.length == 0) {
      EXPECT_EQ(status, QL_STATUS_BAD_PARAMETER) << c.first;
      continue;
    }
    EXPECT_EQ(status, 0u) << c.first;
    EXPECT_EQ(offset, c.offset) << c.first;
    EXPECT_EQ(sector, c.sector) << c.first;
    EXPECT_EQ(length, c.length) << c.first;
  }
}

TEST_F(RootMapTest, TransactionMarksMoveToTheAreaWritten) {
  QLMB* u = Member(1);
  QLMB* idle = Member(2);
  Add(u, {{0, 0, 5}});
  Demand(idle);
  EXPECT_EQ(mapRootMapCountTxParts(&queue_), 1u);  // the idle unit's sheet is not dirty
  RootSheet* sheet = mapRootMapSheet(Demand(u), 0);
  EXPECT_EQ(mapRootMapWriteArea(sheet), 0u);  // a new sheet counts as in B: written to A
  // A failed write leaves the marks: the next attempt goes to the same area.
  mapRootMapToggle(&queue_, FALSE);
  EXPECT_EQ(sheet->Flags & (ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_B), ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_B);
  EXPECT_EQ(u->Flags & QLMB_ROOT_WRITE, 0u);
  u->Flags |= QLMB_ROOT_WRITE;
  mapRootMapToggle(&queue_, TRUE);
  EXPECT_EQ(sheet->Flags & 7u, ROOTMAP_SHEET_IN_A);
  EXPECT_EQ(mapRootMapCountTxParts(&queue_), 0u);
  // The next change is written to the other area.
  Add(u, {{10, 10, 5}});
  EXPECT_EQ(mapRootMapWriteArea(sheet), 1u);
  mapRootMapToggle(&queue_, TRUE);
  EXPECT_EQ(sheet->Flags & 7u, ROOTMAP_SHEET_IN_B);
}

TEST_F(RootMapTest, DirectPathAimsTheRequestAtTheUnit) {
  QlUnitFilterExtension unit{};
  DEVICE_OBJECT lower{};
  unit.LowerDevice = &lower;
  QLMB* u = Member(1, 8, 4000);
  u->Unit = &unit;
  Add(u, {{0, 7, 4}});
  PIRP irp = IoAllocateIrp(2, FALSE);
  ASSERT_NE(irp, nullptr);
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  current->MajorFunction = IRP_MJ_READ;
  current->Parameters.Read.Length = 4096;
  current->Parameters.Read.ByteOffset.QuadPart = (kSeg + 8) * 512;
  ASSERT_EQ(mapRootContig(irp, &queue_, kSeg), 0u);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  EXPECT_EQ(next->MajorFunction, IRP_MJ_READ);
  EXPECT_EQ(next->Parameters.Read.Length, 4096u);
  EXPECT_EQ(next->Parameters.Read.ByteOffset.QuadPart, LONGLONG((8 + kSeg * 8 + 4000) * 512));
  EXPECT_EQ(next->DeviceObject, &lower);
  // A request that runs past the disk's last segment is refused.
  current->Parameters.Read.ByteOffset.QuadPart = (4 * kSeg - 1) * 512;
  EXPECT_EQ(mapRootContig(irp, &queue_, kSeg), QL_STATUS_BAD_PARAMETER);
  IoFreeIrp(irp);
}
