// A pool's map state without devices, for the segment-map and table tests: a pool control block
// with its family and name tables and units 1 and 3 (segment-map block bitmaps, free maps and
// freed-frame bitmaps).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/ex.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"

namespace smtest {

// Frees every family's segment maps and hash, as closing the pool does.
inline void DropFamilyMaps(QLCB* pcb) {
  FamTab* t = pcb->FamilyTable;
  for (LONG i = 0; t != nullptr && i <= t->CapacityIndex; ++i) {
    Fte* f = mapFamTabEntry(t, i);
    if (f->InUse == -1) continue;
    while (!IsListEmpty(&f->SegMaps)) {
      SegMap* m = CONTAINING_RECORD(f->SegMaps.Flink, SegMap, Header.Links);
      mapSegMapOld(&m);
    }
    mapHashDealloc(f->Hash);
    f->Hash = nullptr;
  }
}

struct TestUnit {
  MapUnit map{};
  FreeMap* free_map = nullptr;
  FmFreedFrames freed{};
  ULONG free_frames = 0;
};

class MapPoolTest : public ::testing::Test {
 protected:
  static constexpr ULONG kFrames = 100000;

  void SetUp() override {
    blocks_ = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks;
    pcb_ = std::make_unique<QLCB>();
    pcb_->SegmentSize = 64;
    pcb_->MaxSnapshots = 12;
    pcb_->MaxVirtualDisks = 8;
    pcb_->LastAssignedTxSeq = 10;
    pcb_->LastCommittedTxSeq = 9;
    for (int i = 0; i < 16; ++i) pcb_->PoolGuid[i] = UCHAR(0xA0 + i);
    ASSERT_EQ(mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                           &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                           &pcb_->NameTable), 0u);
    AddUnit(1, 64);
    AddUnit(3, 64);
  }

  void TearDown() override {
    DropMaps();
    mapFamTabOld(&pcb_->FamilyTable);
    mapNamTabOld(&pcb_->NameTable);
    for (auto& u : units_) {
      bitmapDeallocate(u->map.SegMapBitmap);
      mapFreeMapOld(&u->free_map);
      FreeAllTheBitmaps(&u->freed);
      delete[] u->map.NamFamBuffer;
    }
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks, blocks_) << "driver blocks leaked";
  }

  // Frees every family's segment maps and hash (what closing the pool does).
  void DropMaps() { DropFamilyMaps(pcb_.get()); }

  // Unit `n` with `doublets` segment-map blocks (16 per sheet) and kFrames free frames.
  TestUnit* AddUnit(ULONG n, ULONG doublets) {
    auto u = std::make_unique<TestUnit>();
    u->map.UnitNumber = n;
    EXPECT_EQ(bitmapAllocate(doublets, &u->map.SegMapBitmap), 0u);
    EXPECT_EQ(mapFreeMapNew(MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW,
                            MAP_FREEMAP_SHRINK, &u->free_map), 0u);
    EXPECT_EQ(mapFreeMapAddTo(0, LONG(kFrames), &u->free_map), 0u);
    u->free_frames = kFrames;
    pcb_->FreeSegments += kFrames;
    u->map.FreeMap = &u->free_map;
    u->map.FreedFrames = &u->freed;
    u->map.FreeFrames = &u->free_frames;
    u->map.NamFamChosenArea = 0xFFFFFFFF;
    pcb_->MapUnits[n] = &u->map;
    units_.push_back(std::move(u));
    return units_.back().get();
  }
  TestUnit* Unit(ULONG n) {
    for (auto& u : units_) {
      if (u->map.UnitNumber == n) return u.get();
    }
    return nullptr;
  }

  // A family with the virtual disk and snapshots of `mask`, its name entries (virtual disk
  // "Disk<index>" of 1000 segments, snapshots "S<index>.<n>" of size 0) and a map hash.
  Fte* NewFamily(ULONG mask) {
    Fte* f = nullptr;
    LONG index = -1;
    EXPECT_EQ(mapFamTabGetFte(&pcb_->FamilyTable, &f, &index), 0u);
    f->SnapshotMask = mask;
    EXPECT_EQ(mapHashAlloc(501, &f->Hash), 0u);
    for (ULONG n = 0; n < 16; ++n) {
      if ((mask & (1u << n)) == 0) continue;
      Nte* e = nullptr;
      LONG i = -1;
      EXPECT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &i), 0u);
      std::string name = n == 0 ? "Disk" + std::to_string(index)
                                : "S" + std::to_string(index) + "." + std::to_string(n);
      mapNamTabInitNte(e, name.c_str(), n == 0 ? 64000 : 0, 0, n, index, 1, 0, 0, 0);
    }
    return f;
  }

  // Owned space of snapshot `n` of the family, in segments.
  ULONG Owned(Fte* f, ULONG n) {
    Nte* e = nullptr;
    EXPECT_EQ(mapNamTabFindSnapAndFam(pcb_->NameTable, n, LONG(f->OwnIndex), nullptr, &e), 0u);
    return e == nullptr ? 0 : e->Size / pcb_->SegmentSize;
  }

  // A copy of `segment` on `unit` for `mask`: takes a frame and a free entry and applies the record
  // as a copy-on-write does. Answers the entry's SegRef.
  SegRef Copy(Fte* f, ULONG unit, ULONG segment, USHORT mask) {
    SegMap* m = nullptr;
    EXPECT_EQ(mapSegMapDemand(pcb_.get(), f, unit, &m), 0u);
    SegRef ref = SEGREF_NONE;
    mapSegMapGetFreeEntry(SEGREF_NONE, m, &ref);
    if (SegRefIsNone(ref)) {
      EXPECT_EQ(mapSegMapGrow(&m), 0u);
      mapSegMapGetFreeEntry(SEGREF_NONE, m, &ref);
    }
    EXPECT_EQ(mapSegMapRemoveFreeEntry(ref, m), 0u);
    LONG got = 0, start = -1;
    mapFreeMapTakeFrom(1, &got, &start, &Unit(unit)->free_map);
    EXPECT_EQ(got, 1);
    Unit(unit)->free_frames -= 1;
    pcb_->FreeSegments -= 1;
    MapSegRecord r{LONG(segment), start, ref, mask, -1, {-1, -1}, 0};
    EXPECT_EQ(mapSegMapApplyRecord(pcb_.get(), f, &r, ref, pcb_->LastAssignedTxSeq, nullptr, nullptr), 0u);
    return ref;
  }

  // Used entries of the family: (segment, mask), in map order.
  std::vector<std::pair<ULONG, USHORT>> Used(Fte* f) {
    std::vector<std::pair<ULONG, USHORT>> out;
    for (PLIST_ENTRY e = f->SegMaps.Flink; e != &f->SegMaps; e = e->Flink) {
      SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
      for (ULONG i = 0; i <= ULONG(m->CapacityIndex); ++i) {
        SegEntry* s = mapSegMapEntry(m, i);
        if (!SegEntryIsFree(s)) out.emplace_back(SegEntrySegment(s), SegEntryMask(s));
      }
    }
    return out;
  }

  std::unique_ptr<QLCB> pcb_;
  std::vector<std::unique_ptr<TestUnit>> units_;

 private:
  ULONGLONG blocks_ = 0;
};

}  // namespace smtest
