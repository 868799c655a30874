// Segment maps: new maps and their free-entry chains, growth and a full region, the free list,
// copy-on-write entries, snapshot of snapshot, deletion with owned-space credit, pagelets that fill
// and empty, disk-size limits.
#include "snapshot_disk/maps/tests/segmap_fixture.h"

using namespace smtest;

namespace {

class SegMapTest : public MapPoolTest {};

ULONG BitsSet(QL_BITMAP* b) {
  ULONG n = 0;
  for (LONG i = 0; i <= b->HighestBit; ++i) n += bitmapTestBit(b, i) ? 1 : 0;
  return n;
}

TEST_F(SegMapTest, FirstCopyMakesAMapWhoseSixteenPageletsAreStampedAndChainedAcrossPagelets) {
  Fte* f = NewFamily(0x3);
  SegMap* m = nullptr;
  EXPECT_EQ(mapSegMapDemand(pcb_.get(), f, 2, &m), QL_STATUS_BAD_PARAMETER) << "unit 2 is no member";
  ASSERT_EQ(mapSegMapDemand(pcb_.get(), f, 1, &m), 0u);
  SegMap* again = nullptr;
  ASSERT_EQ(mapSegMapDemand(pcb_.get(), f, 1, &again), 0u);
  EXPECT_EQ(again, m) << "found, not made twice";
  ASSERT_EQ(m->TopSheet, 0);
  SegSheet* s = mapSegMapSheet(m, 0);
  EXPECT_EQ(s->AreaBMask, 0xFFFF) << "every first write goes to area A";
  for (ULONG k = 0; k < 16; ++k) {
    EXPECT_EQ(s->Pagelets[k].Sequence, 10u) << "stamped with the current transaction";
    EXPECT_EQ(s->Pagelets[k].Block, 2 * k);
    EXPECT_EQ(s->Pagelets[k].Number, k);
  }
  EXPECT_EQ(BitsSet(Unit(1)->map.SegMapBitmap), 16u);
  EXPECT_EQ(mapSegMapCountStamped(f, 10), 16u);
  // Consecutive allocations fall into MAP_SEGM_FREE_STRIPE different pagelets before one is used
  // twice, and a group of that many pagelets is used up before the next one starts.
  std::vector<ULONG> order;
  for (SegRef r = SEGREF_NONE;;) {
    mapSegMapGetFreeEntry(r, m, &r);
    if (SegRefIsNone(r)) break;
    EXPECT_EQ(SegRefUnit(r), 1u);
    order.push_back(SegRefIndex(r));
  }
  ASSERT_EQ(order.size(), 432u);
  constexpr ULONG kStripe = MAP_SEGM_FREE_STRIPE;
  constexpr ULONG kGroup = kStripe * 27;
  for (ULONG i = 0; i < kStripe; ++i) EXPECT_EQ(order[i], i * 27) << i;
  EXPECT_EQ(order[kStripe], 1u);
  EXPECT_EQ(order[kGroup - 1], (kStripe - 1) * 27 + 26) << "slot 26 of the group's last pagelet ends it";
  if (kGroup < 432) {
    EXPECT_EQ(order[kGroup], kStripe * 27) << "the next group starts at slot 0 of its first pagelet";
  }
  std::vector<bool> seen(432, false);
  for (ULONG i : order) {
    ASSERT_LT(i, 432u);
    EXPECT_FALSE(seen[i]) << i;
    seen[i] = true;
  }
  // The 32 copies of a 1 MiB write of 32 KiB segments change one group's pagelets, two groups' where
  // they cross from one to the next.
  for (ULONG first = 0; first + 32 <= 432; ++first) {
    ULONG pagelets = 0;
    for (ULONG k = 0; k < 16; ++k) {
      bool used = false;
      for (ULONG i = first; i < first + 32; ++i) used = used || order[i] / 27 == k;
      pagelets += used;
    }
    EXPECT_LE(pagelets, (first % kGroup + 32 <= kGroup ? 1 : 2) * kStripe) << first;
  }
  EXPECT_EQ(order.back(), 431u) << "slot 26 of pagelet 15 ends the list";
}

TEST_F(SegMapTest, The433rdCopyGrowsTheMapByASheetWhosePageletsAreWritten) {
  Fte* f = NewFamily(0x3);
  for (ULONG i = 0; i < 432; ++i) Copy(f, 1, i, 0x2);
  SegMap* m = mapSegMapFind(f, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TopSheet, 0);
  EXPECT_TRUE(SegRefIsNone(m->OwnerWord)) << "every entry used";
  // A pagelet that fills: every pagelet holds 27 used entries now.
  SegSheet* s0 = mapSegMapSheet(m, 0);
  for (ULONG j = 0; j < 432; ++j) EXPECT_FALSE(SegEntryIsFree(&s0->Entries[j]));

  pcb_->LastAssignedTxSeq = 11;
  Copy(f, 1, 432, 0x2);
  m = mapSegMapFind(f, 1);
  ASSERT_EQ(m->TopSheet, 1);
  EXPECT_EQ(BitsSet(Unit(1)->map.SegMapBitmap), 32u);
  SegSheet* s1 = mapSegMapSheet(m, 1);
  for (ULONG k = 0; k < 16; ++k) {
    EXPECT_EQ(s1->Pagelets[k].Number, 16 + k);
    EXPECT_EQ(s1->Pagelets[k].Block, 32 + 2 * k);
  }
  EXPECT_EQ(mapSegMapCountFree(m), 431u);
  EXPECT_EQ(Owned(f, 1), 433u) << "the sole reader of every copy owns it";
  EXPECT_EQ(Unit(1)->free_frames, kFrames - 433);
}

TEST_F(SegMapTest, AFullSegmentMapRegionRefusesTheSheetInsteadOfReusingABlock) {
  TestUnit* small = AddUnit(5, 16);  // room for one sheet
  TestUnit* tiny = AddUnit(6, 8);    // room for none
  Fte* f = NewFamily(0x3);
  SegMap* m = nullptr;
  EXPECT_EQ(mapSegMapDemand(pcb_.get(), f, 6, &m), MAP_STATUS_NO_SPACE);
  EXPECT_EQ(mapSegMapFind(f, 6), nullptr);
  EXPECT_EQ(BitsSet(tiny->map.SegMapBitmap), 0u) << "the blocks taken were given back";

  ASSERT_EQ(mapSegMapDemand(pcb_.get(), f, 5, &m), 0u);
  for (ULONG i = 0; i < 432; ++i) Copy(f, 5, i, 0x2);
  m = mapSegMapFind(f, 5);
  EXPECT_EQ(mapSegMapGrow(&m), MAP_STATUS_NO_SPACE);
  EXPECT_EQ(m->TopSheet, 0) << "map unchanged";
  EXPECT_TRUE(SegRefIsNone(m->OwnerWord));
  EXPECT_EQ(BitsSet(small->map.SegMapBitmap), 16u);
  EXPECT_EQ(mapIdxCheck(m), nullptr);
}

TEST_F(SegMapTest, AMapThatCannotGetMemoryLeavesNothingBehind) {
  Fte* f = NewFamily(0x3);
  SegMap* m = nullptr;
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG);
  EXPECT_EQ(mapSegMapDemand(pcb_.get(), f, 1, &m), QL_STATUS_NO_MEMORY);
  zhk::kernel::ClearPoolFailures();
  EXPECT_EQ(mapSegMapFind(f, 1), nullptr);
  EXPECT_EQ(BitsSet(Unit(1)->map.SegMapBitmap), 0u);
}

TEST_F(SegMapTest, FreeListInsertionsKeepRunsOfOnePageletTogether) {
  Fte* f = NewFamily(0x3);
  SegMap* m = nullptr;
  ASSERT_EQ(mapSegMapDemand(pcb_.get(), f, 1, &m), 0u);
  auto ref = [](ULONG i) { return SegRefMake(1, i); };
  // Take entries 0 (pagelet 0), 27 (pagelet 1), 1 (pagelet 0).
  for (ULONG i : {0u, 27u, 1u}) ASSERT_EQ(mapSegMapRemoveFreeEntry(ref(i), m), 0u);
  EXPECT_TRUE(SegEntryIsTaken(mapSegMapEntry(m, 0)));
  EXPECT_EQ(mapSegMapRemoveFreeEntry(ref(0), m), QL_STATUS_NOT_IN_LIST);
  EXPECT_EQ(mapSegMapCountFree(m), 429u);

  // Head is 54 (pagelet 2): entry 0 goes to the head; then entry 1 joins the leading run of
  // pagelet 0 after entry 0; entry 27 (pagelet 1) goes to the head.
  mapSegMapInsertFreeEntry(ref(0), m);
  mapSegMapInsertFreeEntry(ref(1), m);
  mapSegMapInsertFreeEntry(ref(27), m);
  std::vector<ULONG> head;
  SegRef r = SEGREF_NONE;
  for (int i = 0; i < 4; ++i) {
    mapSegMapGetFreeEntry(r, m, &r);
    head.push_back(SegRefIndex(r));
  }
  EXPECT_EQ(head, (std::vector<ULONG>{27, 0, 1, 54}));
  ASSERT_EQ(mapSegMapRemoveFreeEntry(ref(1), m), 0u);
  mapSegMapInsertFreeHead(ref(1), m);
  mapSegMapGetFreeEntry(SEGREF_NONE, m, &r);
  EXPECT_EQ(SegRefIndex(r), 1u);
  EXPECT_EQ(mapSegMapCountFree(m), 432u);
}

TEST_F(SegMapTest, SnapshotOfSnapshotJoinsTheSourcesCopiesAndStampsTheirPagelets) {
  Fte* f = NewFamily(0x7);  // disk, snapshots 1 and 2
  Copy(f, 1, 5, 0x2);       // pagelet 0
  Copy(f, 1, 6, 0x6);       // pagelet 1
  Copy(f, 1, 7, 0x4);       // pagelet 2
  pcb_->LastAssignedTxSeq = 11;
  f->SnapshotMask |= 0x8;
  EXPECT_EQ(mapSegMapEagerSnapOfSnapCreate(pcb_.get(), f, 3, 1), 2u);
  auto used = Used(f);
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0], std::make_pair(5u, USHORT(0xA)));
  EXPECT_EQ(used[1], std::make_pair(6u, USHORT(0xE)));
  EXPECT_EQ(used[2], std::make_pair(7u, USHORT(0x4))) << "without bit 1: unchanged";
  SegSheet* s = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  EXPECT_EQ(s->Pagelets[0].SummaryMask, 0xA);
  EXPECT_EQ(s->Pagelets[2].Sequence, 10u) << "not stamped";
  EXPECT_EQ(mapSegMapCountStamped(f, 11), 2u);
}

TEST_F(SegMapTest, DeletionCreditsTheSoleSharerAndFreesCopiesNoOneReads) {
  Fte* f = NewFamily(0x7);
  Copy(f, 1, 5, 0x6);  // shared by snapshots 1 and 2
  Copy(f, 1, 6, 0x4);  // snapshot 2 alone
  Copy(f, 3, 7, 0x2);  // snapshot 1 alone, on unit 3
  EXPECT_EQ(Owned(f, 1), 1u);
  EXPECT_EQ(Owned(f, 2), 1u);
  pcb_->LastAssignedTxSeq = 11;

  f->SnapshotMask = 0x3;  // snapshot 2 deleted
  EXPECT_EQ(mapSegMapEagerDeleteSnap(pcb_.get(), f, 2, f->OwnIndex), 2u);
  EXPECT_EQ(Owned(f, 1), 2u) << "snapshot 1 now owns segment 5 alone";
  auto used = Used(f);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], std::make_pair(5u, USHORT(0x2)));
  EXPECT_EQ(used[1], std::make_pair(7u, USHORT(0x2)));
  EXPECT_EQ(Unit(1)->free_frames, kFrames - 1) << "segment 6's frame is back";
  EXPECT_EQ(pcb_->FreeSegments, 2 * kFrames - 2);
  // A pagelet that empties: segment 6's pagelet has no used entry left and its entry is free again.
  SegMap* m = mapSegMapFind(f, 1);
  EXPECT_EQ(mapSegMapCountFree(m), 431u);
  SegSheet* s = mapSegMapSheet(m, 0);
  EXPECT_EQ(s->Pagelets[1].SummaryMask & 0x4, 0) << "bit 2 left the summary";
  EXPECT_EQ(s->Pagelets[1].Sequence, 11u) << "the emptied pagelet is written";
  EXPECT_EQ(mapFreeMapCheck(Unit(1)->free_map), nullptr);

  f->SnapshotMask = 0x1;  // the last snapshot deleted: the maps go, every frame comes back
  mapSegMapEagerDeleteSnap(pcb_.get(), f, 1, f->OwnIndex);
  EXPECT_TRUE(IsListEmpty(&f->SegMaps));
  EXPECT_EQ(BitsSet(Unit(1)->map.SegMapBitmap), 0u);
  EXPECT_EQ(BitsSet(Unit(3)->map.SegMapBitmap), 0u);
  EXPECT_EQ(pcb_->FreeSegments, 2 * kFrames);
  EXPECT_EQ(Unit(3)->free_frames, kFrames);
}

TEST_F(SegMapTest, AFreedFrameStillReturnsWhenItsBitmapCannotBeAllocated) {
  Fte* f = NewFamily(0x3);
  Copy(f, 1, 9, 0x2);
  // The first frame in a fresh 65,536-frame range needs a new bitmap; none can be had.
  f->SnapshotMask = 0x1;
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  mapSegMapEagerDeleteSnap(pcb_.get(), f, 1, f->OwnIndex);
  zhk::kernel::ClearPoolFailures();
  EXPECT_EQ(Unit(1)->free_frames, kFrames);
  EXPECT_EQ(pcb_->FreeSegments, 2 * kFrames);
}

TEST_F(SegMapTest, RecordsThatTheFieldsCannotHoldAreRefused) {
  Fte* f = NewFamily(0x3);
  SegMap* m = nullptr;
  ASSERT_EQ(mapSegMapDemand(pcb_.get(), f, 1, &m), 0u);
  SegRef ref = SegRefMake(1, 0);
  ASSERT_EQ(mapSegMapRemoveFreeEntry(ref, m), 0u);
  for (LONG segment : {LONG(0xFFFFFF), -1}) {
    MapSegRecord r{segment, 3, ref, 0x2, -1, {-1, -1}, 0};
    EXPECT_EQ(mapSegMapApplyRecord(pcb_.get(), f, &r, ref, 10, nullptr, nullptr), QL_STATUS_BAD_PARAMETER);
  }
  MapSegRecord r{4, LONG(0xFFFFFF), ref, 0x2, -1, {-1, -1}, 0};
  EXPECT_EQ(mapSegMapApplyRecord(pcb_.get(), f, &r, ref, 10, nullptr, nullptr), QL_STATUS_BAD_PARAMETER);
  EXPECT_TRUE(SegEntryIsTaken(mapSegMapEntry(m, 0)));

  // A disk whose last segment number would be all ones is refused at creation.
  const ULONGLONG size = 64;
  EXPECT_EQ(mapSegMapCheckDiskSize(0xFFFFFFull * size, 64), 0u);
  EXPECT_EQ(mapSegMapCheckDiskSize(0xFFFFFFull * size + 1, 64), 11626u);
  EXPECT_EQ(mapSegMapCheckDiskSize(0x100000000ull * size, 64), 11626u);
  EXPECT_EQ(mapSegMapCheckDiskSize(100, 0), QL_STATUS_BAD_PARAMETER);
}

TEST_F(SegMapTest, TheMapHashChainsEntriesAndDeletionUnlinksThem) {
  Fte* f = NewFamily(0x7);
  SegRef a = Copy(f, 1, 5, 0x4);
  SegRef b = Copy(f, 1, 5 + 501, 0x2);  // the same bucket
  const ULONG bucket = mapHashBucketOf(f->Hash, 5);
  SegRef r = SEGREF_NONE;
  mapHashGetEntry(bucket, f, SEGREF_NONE, &r, nullptr);
  EXPECT_EQ(r, b);
  SegEntry* e = nullptr;
  mapHashGetEntry(bucket, f, r, &r, &e);
  EXPECT_EQ(r, a);
  EXPECT_EQ(SegEntrySegment(e), 506u);
  f->SnapshotMask = 0x3;
  mapSegMapEagerDeleteSnap(pcb_.get(), f, 2, f->OwnIndex);
  mapHashGetEntry(bucket, f, SEGREF_NONE, &r, nullptr);
  EXPECT_EQ(r, b);
  mapHashGetEntry(bucket, f, r, &r, nullptr);
  EXPECT_TRUE(SegRefIsNone(r)) << "segment 5's entry left the chain";
}

}  // namespace
