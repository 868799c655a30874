// Epoch tables and modernisation, lock contexts and map contexts, and "Segm" pagelets on disk:
// the round trip through a block, the loading at bind, and a crash cut in a pagelet write.
#include "snapshot_disk/maps/tests/segmap_fixture.h"
#include "snapshot_disk/txn/metablock.h"

using namespace smtest;

namespace {

class EpochTest : public MapPoolTest {};

TEST_F(EpochTest, DeletesMergeAndTheSeventeenthEpochNeedsAModernisation) {
  EpochTab t;
  mapEpochTabInit(&t, MAP_EPOCH_SIZE, 4);
  EXPECT_EQ(t.Reserved, 0xFFFF);
  EXPECT_EQ(t.Entries[0].Kind, MAP_EPE_EMPTY);
  ASSERT_EQ(mapEpochTabAddEpe(&t, 20, MAP_EPE_CREATE, 0, 1, 2), 0u);
  EXPECT_EQ(t.Entries[0].Bits, 0x0201) << "source in the low byte, new snapshot in the high";
  ASSERT_EQ(mapEpochTabAddEpe(&t, 21, MAP_EPE_DELETE, 0x4, 0, 0), 0u);
  ASSERT_EQ(mapEpochTabAddEpe(&t, 22, MAP_EPE_DELETE, 0x8, 0, 0), 0u);
  EXPECT_EQ(t.Head, 2) << "a delete after a delete merges";
  EXPECT_EQ(t.Entries[1].Bits, 0xC);
  EXPECT_EQ(t.Entries[1].Sequence, 21u);
  for (ULONG i = 2; i < 16; ++i) ASSERT_EQ(mapEpochTabAddEpe(&t, 30 + i, MAP_EPE_CREATE, 0, 1, 3), 0u);
  EXPECT_EQ(t.Head, 0) << "wrapped";
  EXPECT_EQ(mapEpochTabAddEpe(&t, 50, MAP_EPE_CREATE, 0, 1, 4), MAP_STATUS_EPOCH_FULL);
  // A delete still merges into a delete at the end even when the table is full.
  t.Entries[15].Kind = MAP_EPE_DELETE;
  t.Entries[15].Bits = 0x10;
  EXPECT_EQ(mapEpochTabAddEpe(&t, 51, MAP_EPE_DELETE, 0x20, 0, 0), 0u);
  EXPECT_EQ(t.Entries[15].Bits, 0x30);
}

TEST_F(EpochTest, ModernisationRewritesThePageletsOfTheOldestEpochOnEveryUnit) {
  Fte* f = NewFamily(0x3);
  Copy(f, 1, 1, 0x2);
  Copy(f, 3, 2, 0x2);
  mapEpochTabInit(&f->Epochs, MAP_EPOCH_SIZE, 5);
  ASSERT_EQ(mapEpochTabAddEpe(&f->Epochs, 8, MAP_EPE_DELETE, 0x4, 0, 0), 0u);
  ASSERT_EQ(mapEpochTabAddEpe(&f->Epochs, 12, MAP_EPE_CREATE, 0, 1, 2), 0u);
  // Pagelets written at 5, 6 and 7 belong to the oldest epoch; 8 and later stay.
  SegSheet* s1 = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  SegSheet* s3 = mapSegMapSheet(mapSegMapFind(f, 3), 0);
  for (ULONG k = 0; k < 16; ++k) {
    s1->Pagelets[k].Sequence = 5 + k % 4;  // 5, 6, 7, 8, ...
    s3->Pagelets[k].Sequence = 7;
  }
  pcb_->LastAssignedTxSeq = 13;
  EXPECT_EQ(mapSegMapModernise(pcb_.get(), f), 12u + 16u);
  EXPECT_EQ(f->Epochs.BaseSequence, 8u);
  EXPECT_EQ(f->Epochs.Tail, 1);
  EXPECT_EQ(f->Epochs.Entries[0].Kind, MAP_EPE_EMPTY);
  EXPECT_EQ(s1->Pagelets[3].Sequence, 8u);
  EXPECT_EQ(s3->Pagelets[15].Sequence, 13u);
  EXPECT_EQ(mapSegMapModernise(pcb_.get(), f), 4u) << "the epoch at 12 retires the pagelets at 8";
  // With no epoch left nothing moves: the base never jumps past every pagelet.
  EXPECT_EQ(mapSegMapModernise(pcb_.get(), f), 0u);
  EXPECT_EQ(f->Epochs.BaseSequence, 12u);
}

TEST_F(EpochTest, LockContextsStaySortedWithoutDuplicatesAndRefuseWhenFull) {
  QLRB* r[4];
  for (int i = 0; i < 4; ++i) r[i] = reinterpret_cast<QLRB*>(0x1000 + 0x10 * i);
  MapLockRecord c[4] = {};
  EXPECT_EQ(MAP_INSERT_INTO_LOCK_CONTEXT(c, 4, r[0], 30, MAP_LOCK_NOT_HELD, 0), 0);
  EXPECT_EQ(MAP_INSERT_INTO_LOCK_CONTEXT(c, 4, r[1], 3, MAP_LOCK_NOT_HELD, 0), 0);
  EXPECT_EQ(MAP_INSERT_INTO_LOCK_CONTEXT(c, 4, r[0], 30, MAP_LOCK_NOT_HELD, 0), 1) << "present already";
  EXPECT_EQ(MAP_INSERT_INTO_LOCK_CONTEXT(c, 4, r[2], 16, MAP_LOCK_NOT_HELD, 0), 1);
  EXPECT_EQ(MAP_INSERT_INTO_LOCK_CONTEXT(c, 4, r[3], 1, MAP_LOCK_NOT_HELD, 0), -1) << "terminator's slot";
  EXPECT_EQ(c[0].Key, 3u);
  EXPECT_EQ(c[1].Key, 16u);
  EXPECT_EQ(c[2].Key, 30u);
  EXPECT_EQ(c[3].Resource, nullptr);
}

TEST_F(EpochTest, AMapContextCoversTheSegmentsOfARequestWithTheirHashLocks) {
  Fte* f = NewFamily(0x3);
  RSG groups[2] = {};
  for (UCHAR g = 0; g < 2; ++g) {
    groups[g].Key = g;
    for (int k = 0; k < 16; ++k) groups[g].Resources[k] = reinterpret_cast<QLRB*>(0x10000 + 0x100 * g + 8 * k);
    InsertTailList(&f->HashGroups, &groups[g].Header.Links);
  }
  MapContext* c = nullptr;
  ASSERT_EQ(mapContextAlloc(3, &c), 0u);
  // 64-sector segments; sectors 60 .. 60 + 80 - 1 touch segments 0, 1 and 2.
  ASSERT_EQ(mapContextInit(f, 64, 60, 80 * 512, c), 0u);
  EXPECT_EQ(c->Segments[0].Segment, 0);
  EXPECT_EQ(c->Segments[0].Bytes, 4u * 512);
  EXPECT_EQ(c->Segments[1].Bytes, 64u * 512);
  EXPECT_EQ(c->Segments[2].Bytes, 12u * 512);
  EXPECT_EQ(c->Segments[3].Segment, -1);
  EXPECT_EQ(c->Segments[1].Mask, 0x3);
  EXPECT_EQ(c->HashLocks[0].Key, 0u);
  EXPECT_EQ(c->HashLocks[2].Key, 2u);
  EXPECT_EQ(c->HashLocks[3].Resource, nullptr);
  EXPECT_EQ(mapContextInit(f, 64, 60, 200 * 512, c), QL_STATUS_BAD_PARAMETER) << "five segments";

  // Contiguous frames on one unit merge into one extent.
  c->Segments[0].Frame = 7;
  c->Segments[1].Frame = 8;
  c->Segments[2].Frame = 9;
  for (int i = 0; i < 3; ++i) c->Segments[i].Ref = SegRefMake(1, ULONG(i));
  EXPECT_EQ(mapContextContiguify(c->Segments), 0u);
  EXPECT_EQ(c->Segments[0].Bytes, 80u * 512);
  EXPECT_EQ(c->Segments[1].Segment, -1);
  mapContextDealloc(c);
  for (RSG& g : groups) QRemove(&g.Header.Links);
}

// ---- "Segm" blocks -------------------------------------------------------------------------------------

class PageletDiskTest : public MapPoolTest {
 protected:
  // Puts the pool back to its state before any map was read: maps gone, every frame free.
  void ForgetMaps() {
    DropMaps();
    for (auto& u : units_) {
      mapFreeMapOld(&u->free_map);
      ASSERT_EQ(mapFreeMapNew(MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW,
                              MAP_FREEMAP_SHRINK, &u->free_map), 0u);
      ASSERT_EQ(mapFreeMapAddTo(0, LONG(kFrames), &u->free_map), 0u);
      u->free_frames = kFrames;
    }
    pcb_->FreeSegments = kFrames * ULONG(units_.size());
    for (LONG i = 0; i <= pcb_->NameTable->HighestUsed; ++i) {
      Nte* e = mapNamTabEntry(pcb_->NameTable, i);
      if (e->Snapshot != 0) e->Size = 0;
    }
  }
  MetaExpect Expect(Fte* f) {
    fam_.InUse = TRUE;
    std::memcpy(fam_.Uid, f->Uid, 16);
    fam_.EpochBase = f->Epochs.BaseSequence;
    return MetaExpect{META_MAGIC_SEGM, pcb_->PoolGuid, 0, &fam_, 1};
  }
  MetaFamilyRef fam_{};
};

TEST_F(PageletDiskTest, APageletGoesThroughItsBlockAndBackAtBind) {
  Fte* f = NewFamily(0x7);
  Copy(f, 1, 40, 0x6);  // pagelet 0, slot 0
  Copy(f, 1, 41, 0x4);  // pagelet 1, slot 0
  Copy(f, 1, 42, 0x2);  // pagelet 2
  SegMap* m = mapSegMapFind(f, 1);
  const SegRef head = m->OwnerWord;
  UCHAR blocks[3][512];
  for (ULONG k = 0; k < 3; ++k) mapSegMapFillBlock(pcb_.get(), m, 0, k, 10, 9, 3, blocks[k]);
  META_TX_HEADER h = metaGetHeader(blocks[0]);
  EXPECT_EQ(h.Magic, META_MAGIC_SEGM);
  EXPECT_EQ(h.Distance, 1);
  EXPECT_EQ(metaTxParts(h), 3u);
  EXPECT_EQ(blocks[0][58], f->OwnIndex);
  UCHAR doublet[1024];
  std::memcpy(doublet, blocks[0], 512);
  std::memcpy(doublet + 512, blocks[0], 512);
  EXPECT_EQ(metaCheckDoubletBuffer(doublet, 1024, Expect(f)), META_VALID);

  ForgetMaps();
  for (ULONG k = 0; k < 3; ++k) {
    ASSERT_EQ(mapSegMapCopyOdsSegMap(pcb_.get(), &Unit(1)->map, blocks[k], k == 1 ? 1 : 0, 2 * k), 0u);
  }
  m = mapSegMapFind(f, 1);
  ASSERT_NE(m, nullptr);
  auto used = Used(f);
  ASSERT_EQ(used.size(), 3u);
  EXPECT_EQ(used[0], std::make_pair(40u, USHORT(0x6)));
  EXPECT_EQ(used[1], std::make_pair(41u, USHORT(0x4)));
  EXPECT_EQ(m->OwnerWord, head) << "the free-list head of the newest block";
  SegSheet* s = mapSegMapSheet(m, 0);
  EXPECT_EQ(s->AreaAMask, 0x5);
  EXPECT_EQ(s->AreaBMask, 0x2);
  EXPECT_TRUE(bitmapTestBit(Unit(1)->map.SegMapBitmap, 1));
  EXPECT_EQ(Unit(1)->free_frames, kFrames - 3) << "the copies' frames left the free map";
  EXPECT_EQ(Owned(f, 2), 1u) << "owned space is rebuilt from the maps";
  EXPECT_EQ(Owned(f, 1), 1u);
  // Free entries of a loaded pagelet keep their links: slot 1 of pagelet 0 leads to slot 1 of
  // pagelet 1.
  SegRef next = SEGREF_NONE;
  mapSegMapGetFreeEntry(SegRefMake(1, 1), m, &next);
  EXPECT_EQ(next, SegRefMake(1, 28));

  // Loading the same block again replaces what it held (no frame taken twice, no double credit).
  ASSERT_EQ(mapSegMapCopyOdsSegMap(pcb_.get(), &Unit(1)->map, blocks[0], 0, 0), 0u);
  EXPECT_EQ(Unit(1)->free_frames, kFrames - 3);
  EXPECT_EQ(Owned(f, 1), 1u);
  EXPECT_EQ(mapFreeMapCheck(Unit(1)->free_map), nullptr);

  // A block naming a frame that is not free fails the read; one naming a free family is ignored.
  UCHAR other[512];
  std::memcpy(other, blocks[0], 512);
  other[64] = 5;  // pagelet 5: its entry claims segment 40's frame, already taken
  EXPECT_EQ(mapSegMapCopyOdsSegMap(pcb_.get(), &Unit(1)->map, other, 0, 10), MAP_STATUS_FRAMES_INCONSISTENT);
  other[58] = 7;
  EXPECT_EQ(mapSegMapCopyOdsSegMap(pcb_.get(), &Unit(1)->map, other, 0, 10), 0u);
}

TEST_F(PageletDiskTest, ACrashCutInAPageletWriteReadsBackAsBeforeOrAfter) {
  Fte* f = NewFamily(0x3);
  Copy(f, 1, 40, 0x2);
  SegMap* m = mapSegMapFind(f, 1);
  UCHAR older[512], before[512], after[512];
  mapSegMapFillBlock(pcb_.get(), m, 0, 0, 8, 7, 16, older);
  mapSegMapFillBlock(pcb_.get(), m, 0, 0, 10, 9, 1, before);
  // The next transaction frees the copy.
  mapSegMapInsertFreeHead(SegRefMake(1, 0), m);
  mapSegMapFillBlock(pcb_.get(), m, 0, 0, 11, 10, 1, after);

  // Area A holds the current copy; the new one goes to area B, which held nothing or an older
  // copy. The 1,024-byte write is cut after 0, 1 or 2 sectors (a sector is written whole or not).
  struct Case {
    bool b_held_older;
    ULONG sectors;
    bool after_state;
  };
  const Case cases[] = {{false, 0, false}, {false, 1, true}, {false, 2, true},
                        {true, 0, false},  {true, 1, false}, {true, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "older " << c.b_held_older << " sectors " << c.sectors);
    UCHAR home_a[1024], home_b[1024];
    std::memcpy(home_a, before, 512);
    std::memcpy(home_a + 512, before, 512);
    std::memset(home_b, 0, sizeof home_b);
    if (c.b_held_older) {
      std::memcpy(home_b, older, 512);
      std::memcpy(home_b + 512, older, 512);
    }
    for (ULONG k = 0; k < c.sectors; ++k) std::memcpy(home_b + 512 * k, after, 512);
    MetaExpect x = Expect(f);
    ASSERT_EQ(metaCheckDoubletBuffer(home_a, 1024, x), META_VALID);
    const bool b_valid = metaCheckDoubletBuffer(home_b, 1024, x) == META_VALID;
    // The newer valid copy is the block's (its transaction's one part was found whole).
    const bool take_b = b_valid && metaGetHeader(home_b).Sequence > metaGetHeader(home_a).Sequence;
    ForgetMaps();
    ASSERT_EQ(mapSegMapCopyOdsSegMap(pcb_.get(), &Unit(1)->map, take_b ? home_b : home_a, take_b ? 1 : 0, 0), 0u);
    auto used = Used(f);
    EXPECT_EQ(take_b, c.after_state);
    if (c.after_state) {
      EXPECT_TRUE(used.empty());
      EXPECT_EQ(Unit(1)->free_frames, kFrames);
    } else {
      ASSERT_EQ(used.size(), 1u);
      EXPECT_EQ(used[0], std::make_pair(40u, USHORT(0x2)));
      EXPECT_EQ(Unit(1)->free_frames, kFrames - 1);
    }
  }
}

}  // namespace
