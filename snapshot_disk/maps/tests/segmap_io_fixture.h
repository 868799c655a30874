// Test equipment for the writing and reading of segment maps and tables: a pool whose units 1 and 3
// are in-memory test disks that log their requests, with the regions of both areas laid out, and
// helpers that wait for the asynchronous routines and cut a write's log.
#pragma once

#include <algorithm>
#include <map>
#include <set>

#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"
#include "snapshot_disk/maps/tests/segmap_fixture.h"
#include "snapshot_disk/maps/tests/map_txn_fixture.h"

namespace smiotest {

constexpr ULONG kUnitSectors = 512;

struct IoUnit {
  MapUnit map{};
  FreeMap* free_map = nullptr;
  FmFreedFrames freed{};
  ULONG free_frames = 0;
  shoptest::TestDisk* disk = nullptr;
};

using Waiter = txntest::StepWaiter;

class MapIoTest : public maptest::MapTxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    pcb_->SegmentSize = 16;
    pcb_->MaxSnapshots = 12;
    for (int i = 0; i < 16; ++i) pcb_->PoolGuid[i] = UCHAR(0x50 + i);
    ASSERT_EQ(mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                           &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                           &pcb_->NameTable), 0u);
    for (ULONG n : {1u, 3u}) AddIoUnit(n);
  }
  void TearDown() override {
    txnPoolRetireBarrier(pcb_);
    FreeFamilies();
    for (auto& u : io_units_) {
      bitmapDeallocate(u->map.SegMapBitmap);
      mapFreeMapOld(&u->free_map);
      FreeAllTheBitmaps(&u->freed);
    }
    TxnTest::TearDown();
  }

  void AddIoUnit(ULONG n) {
    auto u = std::make_unique<IoUnit>();
    u->map.UnitNumber = n;
    u->map.Device = AddTestUnit(kUnitSectors, &u->disk);
    u->disk->delay = std::chrono::microseconds(50);
    u->map.NameTableStart[0] = 5;
    u->map.FamilyTableStart[0] = 41;
    u->map.NameTableStart[1] = 105;
    u->map.FamilyTableStart[1] = 141;
    u->map.SegMapStart[0] = 200;
    u->map.SegMapStart[1] = 264;
    u->map.SegMapSectors = 64;
    u->map.NamFamChosenArea = 0xFFFFFFFF;
    EXPECT_EQ(bitmapAllocate(32, &u->map.SegMapBitmap), 0u);
    EXPECT_EQ(mapFreeMapNew(MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW,
                            MAP_FREEMAP_SHRINK, &u->free_map), 0u);
    EXPECT_EQ(mapFreeMapAddTo(0, 1000, &u->free_map), 0u);
    u->free_frames = 1000;
    pcb_->FreeSegments += 1000;
    u->map.FreeMap = &u->free_map;
    u->map.FreedFrames = &u->freed;
    u->map.FreeFrames = &u->free_frames;
    pcb_->MapUnits[n] = &u->map;
    io_units_.push_back(std::move(u));
  }
  IoUnit* Io(ULONG n) {
    for (auto& u : io_units_) {
      if (u->map.UnitNumber == n) return u.get();
    }
    return nullptr;
  }

  void FreeFamilies() { smtest::DropFamilyMaps(pcb_); }

  // Empty tables, as a bind starts with.
  void FreshTables() {
    FreeFamilies();
    mapFamTabOld(&pcb_->FamilyTable);
    mapNamTabOld(&pcb_->NameTable);
    ASSERT_EQ(mapFamTabNew(2, 8, 2, 2, &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapNamTabNew(13, 6, 13, 13, &pcb_->NameTable), 0u);
  }

  // A transaction with the given part counts whose continuation records `state`.
  Txb* NewTx(txntest::Resumed* resumed, ULONG state, ULONG segmap_parts, ULONG namfam_parts) {
    Txb* txb = nullptr;
    EXPECT_EQ(mapTxbAlloc(&txb, nullptr, pcb_), 0u);
    mapTxbSetContinuation(txb, txntest::Resumed::Continuation, resumed, state, nullptr);
    EXPECT_EQ(mapTxbStamp(txb, segmap_parts, 0, namfam_parts), 0u);
    return txb;
  }

  // The writes a disk completed since `from` events: (sector, length), in completion order.
  static std::vector<std::pair<ULONG, ULONG>> CompletedWrites(shoptest::TestDisk* disk, size_t from) {
    std::vector<std::pair<ULONG, ULONG>> out;
    auto events = disk->Events();
    for (size_t i = from; i < events.size(); ++i) {
      if (!events[i].start && events[i].major == IRP_MJ_WRITE) out.emplace_back(events[i].sector, events[i].length);
    }
    return out;
  }
  // The writes cut into their sectors, in order: a crash may stop a write of several doublets after
  // any of them (or between the halves of one).
  static std::vector<std::pair<ULONG, ULONG>> Sectors(const std::vector<std::pair<ULONG, ULONG>>& writes) {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const auto& [sector, length] : writes) {
      for (ULONG k = 0; k < length / 512; ++k) out.emplace_back(sector + k, 512);
    }
    return out;
  }
  // `before` with the first `n` of `writes` taken from `after`: the disk as a crash left it.
  static std::vector<UCHAR> Cut(const std::vector<UCHAR>& before, const std::vector<UCHAR>& after,
                                const std::vector<std::pair<ULONG, ULONG>>& writes, size_t n) {
    std::vector<UCHAR> image = before;
    for (size_t i = 0; i < n && i < writes.size(); ++i) {
      const size_t at = size_t(writes[i].first) * 512;
      std::copy(after.begin() + long(at), after.begin() + long(at + writes[i].second), image.begin() + long(at));
    }
    return image;
  }

  std::vector<std::unique_ptr<IoUnit>> io_units_;
};

}  // namespace smiotest
