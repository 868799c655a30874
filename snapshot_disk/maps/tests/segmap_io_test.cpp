// Pagelet writes on the units and their reading at bind through the transaction recovery: a new
// map writes its 16 pagelets to area A, a later change goes to area B, a transaction whose count
// does not match its pagelets or whose pagelet's home is unknown is refused, and a crash cut in a
// pagelet write binds to the maps before or after it. Also the sheet locks of a copy-on-write.
#include "snapshot_disk/maps/tests/segmap_io_fixture.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/core/ql_spinlock.h"

using namespace smiotest;

namespace {

class SegMapIoTest : public MapIoTest {
 protected:
  Fte* NewFamily(ULONG mask) {
    Fte* f = nullptr;
    LONG index = -1;
    EXPECT_EQ(mapFamTabGetFte(&pcb_->FamilyTable, &f, &index), 0u);
    f->SnapshotMask = mask;
    EXPECT_EQ(mapHashAlloc(64, &f->Hash), 0u);
    for (ULONG n = 0; n < 16; ++n) {
      if ((mask & (1u << n)) == 0) continue;
      Nte* e = nullptr;
      LONG i = -1;
      EXPECT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &i), 0u);
      mapNamTabInitNte(e, ("N" + std::to_string(n)).c_str(), n == 0 ? 16000 : 0, 0, n, index, 1, 0, 0, 0);
    }
    return f;
  }
  // A copy of `segment` on unit 1 (frame from its free map, entry from its map's free list).
  void Copy(Fte* f, ULONG segment, USHORT mask) {
    SegMap* m = nullptr;
    ASSERT_EQ(mapSegMapDemand(pcb_, f, 1, &m), 0u);
    SegRef ref = SEGREF_NONE;
    mapSegMapGetFreeEntry(SEGREF_NONE, m, &ref);
    ASSERT_EQ(mapSegMapRemoveFreeEntry(ref, m), 0u);
    LONG got = 0, start = -1;
    mapFreeMapTakeFrom(1, &got, &start, &Io(1)->free_map);
    ASSERT_EQ(got, 1);
    Io(1)->free_frames -= 1;
    MapSegRecord r{LONG(segment), start, ref, mask, -1, {-1, -1}, 0};
    ASSERT_EQ(mapSegMapApplyRecord(pcb_, f, &r, ref, pcb_->LastAssignedTxSeq, nullptr, nullptr), 0u);
  }
  // Stamps a transaction, runs `change` under it and writes the family's stamped pagelets.
  template <typename F>
  ULONG Transaction(Fte* f, F change) {
    txntest::Resumed resumed;
    Txb* txb = NewTx(&resumed, 7, 0, 0);
    change();
    txb->SegMapParts = mapSegMapCountStamped(f, txb->Sequence);
    txb->TotalParts = txb->SegMapParts;
    mapSegMapUpdateDisk(pcb_, f, txb, nullptr);
    EXPECT_TRUE(resumed.WaitFor(1));
    return resumed.status.empty() ? ULONG(-1) : resumed.status[0];
  }
  std::vector<std::pair<ULONG, USHORT>> Used(Fte* f) {
    std::vector<std::pair<ULONG, USHORT>> out;
    SegMap* m = mapSegMapFind(f, 1);
    for (ULONG i = 0; m != nullptr && i <= ULONG(m->CapacityIndex); ++i) {
      SegEntry* s = mapSegMapEntry(m, i);
      if (!SegEntryIsFree(s)) out.emplace_back(SegEntrySegment(s), SegEntryMask(s));
    }
    return out;
  }
  // Runs Transaction after a bind and checks each pagelet write: it went to the home that does not
  // hold the pagelet's current copy, which is left untouched. Answers the status; *areas (when
  // given) receives the area of each pagelet written (0 A, 1 B) in completion order.
  template <typename F>
  ULONG TransactionSparingCurrentCopies(Fte* f, F change, std::vector<ULONG>* areas = nullptr) {
    const std::vector<UCHAR> image = Io(1)->disk->Data();
    const size_t mark = Io(1)->disk->Events().size();
    const ULONG status = Transaction(f, change);
    const ULONG start[2] = {Io(1)->map.SegMapStart[0], Io(1)->map.SegMapStart[1]};
    const ULONG sectors = Io(1)->map.SegMapSectors;
    const auto writes = CompletedWrites(Io(1)->disk, mark);
    EXPECT_FALSE(writes.empty());
    std::vector<ULONG> doublets;  // the first sector of every doublet written
    for (const auto& [sector, length] : writes) {
      EXPECT_EQ(length % 1024, 0u) << sector;
      for (ULONG k = 0; k < length / 1024; ++k) doublets.push_back(sector + 2 * k);
    }
    for (const ULONG sector : doublets) {
      const ULONG area = sector >= start[1] && sector < start[1] + sectors ? 1 : 0;
      const ULONG offset = sector - start[area];
      EXPECT_LT(offset, sectors) << sector;
      const size_t kept = size_t(start[1 - area] + offset) * 512;
      EXPECT_EQ(std::memcmp(Io(1)->disk->Data().data() + kept, image.data() + kept, 1024), 0)
          << "sector " << sector << ": the other home was written too";
      EXPECT_EQ(metaGetHeader(image.data() + kept).Magic, META_MAGIC_SEGM) << sector;
      // (After a repair both homes may hold the same copy.)
      EXPECT_GE(metaGetHeader(image.data() + kept).Sequence,
                metaGetHeader(image.data() + size_t(sector) * 512).Sequence)
          << "sector " << sector << " held the pagelet's current copy";
      if (areas != nullptr) areas->push_back(area);
    }
    return status;
  }
  // Forgets the maps and free space as an unbind would, then runs a bind's recovery of "Segm"
  // with the map engine's copy-in routine.
  ULONG Rebind() {
    FreeFamilies();
    for (auto& u : io_units_) {
      mapFreeMapOld(&u->free_map);
      EXPECT_EQ(mapFreeMapNew(MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW,
                              MAP_FREEMAP_SHRINK, &u->free_map), 0u);
      EXPECT_EQ(mapFreeMapAddTo(0, 1000, &u->free_map), 0u);
      u->free_frames = 1000;
    }
    MetaFamilyRef refs[MAP_MAX_FAMILIES];
    ULONG count = mapSegMapFamilyRefs(pcb_, refs, MAP_MAX_FAMILIES);
    TxnRecoveryKind kind;
    mapSegMapRecoveryKind(pcb_, refs, count, &kind);
    EXPECT_EQ(kind.CopyIn, &mapSegMapCopyIn);
    return Recover({kind}).status;
  }
};

TEST_F(SegMapIoTest, ANewMapWritesItsSixteenPageletsToAreaAAndALaterChangeGoesToB) {
  Fte* f = NewFamily(0xF);
  ASSERT_EQ(Transaction(f, [&] { Copy(f, 10, 0x2); }), 0u);
  SegSheet* s = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  EXPECT_EQ(s->AreaAMask, 0xFFFF);
  EXPECT_EQ(s->AreaBMask, 0);
  const auto& data = Io(1)->disk->Data();
  for (ULONG k = 0; k < 16; ++k) {
    const UCHAR* b = data.data() + size_t(200 + s->Pagelets[k].Block) * 512;
    META_TX_HEADER h = metaGetHeader(b);
    EXPECT_EQ(h.Magic, META_MAGIC_SEGM);
    EXPECT_EQ(metaTxParts(h), 16u);
    EXPECT_EQ(std::memcmp(b, b + 512, 512), 0);
  }
  ASSERT_EQ(Transaction(f, [&] { Copy(f, 11, 0x4); }), 0u);
  EXPECT_EQ(s->AreaBMask, 0x2) << "pagelet 1 now lives in area B";
  EXPECT_EQ(s->AreaAMask, 0xFFFD);
  EXPECT_EQ(txnCommittedSequence(pcb_), 2u);

  ASSERT_EQ(Rebind(), 0u);
  EXPECT_EQ(Used(f), (std::vector<std::pair<ULONG, USHORT>>{{10, 0x2}, {11, 0x4}}));
  s = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  EXPECT_EQ(s->AreaBMask, 0x2);
  EXPECT_EQ(s->AreaAMask, 0xFFFD);
  EXPECT_EQ(Io(1)->free_frames, 998u);

  // Pagelets read at bind are written again, each to the home its copy was not read from: the
  // snapshot change rewrites pagelet 1 (read from B) into A and pagelet 0 (read from A) into B.
  std::vector<ULONG> areas;
  ASSERT_EQ(TransactionSparingCurrentCopies(f, [&] {
              mapSegMapEagerSnapOfSnapCreate(pcb_, f, 3, 1);
              mapSegMapEagerSnapOfSnapCreate(pcb_, f, 3, 2);
            }, &areas), 0u);
  std::sort(areas.begin(), areas.end());
  EXPECT_EQ(areas, (std::vector<ULONG>{0, 1}));
  EXPECT_EQ(s->AreaAMask, 0xFFFE);
  EXPECT_EQ(s->AreaBMask, 0x1);
  ASSERT_EQ(Rebind(), 0u);
  EXPECT_EQ(Used(f), (std::vector<std::pair<ULONG, USHORT>>{{10, 0xA}, {11, 0xC}}));
  s = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  EXPECT_EQ(s->AreaAMask, 0xFFFE);
  EXPECT_EQ(s->AreaBMask, 0x1);
}

TEST_F(SegMapIoTest, TransactionsThatCannotBeWrittenSafelyAreRefusedBeforeAnyWrite) {
  Fte* f = NewFamily(0x3);
  ASSERT_EQ(Transaction(f, [&] { Copy(f, 10, 0x2); }), 0u);
  const size_t mark = Io(1)->disk->Events().size();
  // The part count promises fewer pagelets than were stamped.
  txntest::Resumed resumed;
  Txb* txb = NewTx(&resumed, 7, 1, 0);
  SegSheet* s = mapSegMapSheet(mapSegMapFind(f, 1), 0);
  s->Pagelets[3].Sequence = txb->Sequence;
  s->Pagelets[4].Sequence = txb->Sequence;
  mapSegMapUpdateDisk(pcb_, f, txb, nullptr);
  ASSERT_TRUE(resumed.WaitFor(1));
  EXPECT_EQ(resumed.status[0], QL_STATUS_BAD_PARAMETER);
  // A pagelet whose current home is unknown.
  Txb* txb2 = NewTx(&resumed, 8, 1, 0);
  s->Pagelets[5].Sequence = txb2->Sequence;
  s->AreaAMask &= USHORT(~(1u << 5));
  mapSegMapUpdateDisk(pcb_, f, txb2, nullptr);
  ASSERT_TRUE(resumed.WaitFor(2));
  EXPECT_EQ(resumed.status[1], QL_STATUS_BAD_PARAMETER);
  EXPECT_TRUE(CompletedWrites(Io(1)->disk, mark).empty()) << "nothing written";
}

TEST_F(SegMapIoTest, ACrashCutInAPageletWriteBindsToTheMapsBeforeOrAfter) {
  Fte* f = NewFamily(0x7);
  ASSERT_EQ(Transaction(f, [&] {
              Copy(f, 10, 0x2);
              Copy(f, 11, 0x2);
              Copy(f, 12, 0x2);
            }), 0u);
  const std::vector<UCHAR> before = Io(1)->disk->Data();
  const size_t mark = Io(1)->disk->Events().size();
  // Snapshot 2 is made from snapshot 1: three pagelets change in one transaction.
  ASSERT_EQ(Transaction(f, [&] {
              f->SnapshotMask |= 0x4;
              mapSegMapEagerSnapOfSnapCreate(pcb_, f, 2, 1);
            }), 0u);
  const std::vector<UCHAR> after = Io(1)->disk->Data();
  const auto written = CompletedWrites(Io(1)->disk, mark);
  // Three pagelets side by side, in one transfer; the cuts fall after every sector of it.
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].second, 3u * 1024);
  const auto writes = Sectors(written);
  const std::vector<std::pair<ULONG, USHORT>> old_maps{{10, 0x2}, {11, 0x2}, {12, 0x2}};
  const std::vector<std::pair<ULONG, USHORT>> new_maps{{10, 0x6}, {11, 0x6}, {12, 0x6}};
  for (size_t n = 0; n <= writes.size(); ++n) {
    SCOPED_TRACE(n);
    Io(1)->disk->Data() = Cut(before, after, writes, n);
    ASSERT_EQ(Rebind(), 0u);
    // With the last sector alone missing, the last doublet holds its whole block in its first half
    // and zeros (never written) in the other, which reads as a half the read could not get: the
    // transaction may stand. With any more missing it is rolled back.
    const std::vector<std::pair<ULONG, USHORT>> maps = Used(f);
    if (n + 1 == writes.size()) {
      EXPECT_TRUE(maps == old_maps || maps == new_maps);
    } else {
      EXPECT_EQ(maps, n == writes.size() ? new_maps : old_maps);
    }
    const std::vector<std::pair<ULONG, USHORT>>& expect = maps == new_maps ? new_maps : old_maps;
    EXPECT_EQ(Io(1)->free_frames, 997u);
    // The repair left nothing in doubt: a second bind reads the same.
    ASSERT_EQ(Rebind(), 0u);
    EXPECT_EQ(Used(f), expect);
    // After the repair, every pagelet read at bind can be written again without risking the copy
    // it was read from.
    ASSERT_EQ(TransactionSparingCurrentCopies(f, [&] {
                f->SnapshotMask |= 0x8;
                mapSegMapEagerSnapOfSnapCreate(pcb_, f, 3, 1);
              }), 0u);
    ASSERT_EQ(Rebind(), 0u);
    std::vector<std::pair<ULONG, USHORT>> with_three = expect;
    for (auto& [segment, mask] : with_three) mask |= 0x8;
    EXPECT_EQ(Used(f), with_three);
    f->SnapshotMask &= ~0x8u;
  }
}

TEST_F(SegMapIoTest, SheetLocksAreTakenInKeyOrderAndAnOverlappingCopyWaitsForThem) {
  Fte* f = NewFamily(0x3);
  RSG groups[2] = {};
  {
    QlAcquireSpinLock(&gScsSpinLock, &gScsSavedIrql);
    for (UCHAR g = 0; g < 2; ++g) {
      groups[g].Key = g;
      InitializeListHead(&groups[g].Queue);
      for (auto& r : groups[g].Resources) r = cluInitResourceBlock(f, nullptr, "QL$SM", "_test", nullptr);
    }
    QlReleaseSpinLock(&gScsSpinLock, gScsSavedIrql);
  }
  for (RSG& g : groups) InsertTailList(&f->SheetGroups, &g.Header.Links);
  SegMap* m = nullptr;
  ASSERT_EQ(mapSegMapDemand(pcb_, f, 1, &m), 0u);
  EXPECT_EQ(groups[0].SheetCount, 1u) << "the sheet went to the group with the fewest sheets";

  // Copy records naming entries of pagelets 5 and 0, and 5 and 2 (their second entries).
  auto ref = [](ULONG pagelet) { return SegRefMake(1, pagelet * MAP_SEGM_PER_PAGELET); };
  auto locking = [&](MapContext* c, txntest::Resumed* resumed) {
    c->Copies[0] = MapSegRecord{7, 1, ref(5), 0x2, -1, {-1, -1}, ref(5)};
    c->Copies[1] = MapSegRecord{8, 2, ref(0), 0x2, -1, {-1, -1}, ref(2)};
    c->Copies[2].Segment = -1;
    return MapSheetLocking{pcb_, f, c, txntest::Resumed::Continuation, resumed, MAP_COW_SHEETS_LOCKED, nullptr, -1};
  };
  MapContext* c1 = nullptr;
  MapContext* c2 = nullptr;
  ASSERT_EQ(mapContextAlloc(2, &c1), 0u);
  ASSERT_EQ(mapContextAlloc(2, &c2), 0u);
  txntest::Resumed first, second;
  MapSheetLocking l1 = locking(c1, &first);
  mapSegMapGetWriteLocks(&l1, 0, nullptr, 0);
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.order[0], MAP_COW_SHEETS_LOCKED);
  EXPECT_EQ(first.status[0], 0u);
  std::vector<ULONG> keys;
  for (MapLockRecord* r = c1->SheetLocks; r->Resource != nullptr; ++r) {
    keys.push_back(r->Key);
    EXPECT_EQ(r->State, MAP_LOCK_WRITE);
  }
  EXPECT_EQ(keys, (std::vector<ULONG>{0, 2, 5}));
  EXPECT_EQ(c1->Copies[0].SheetLock[0], 2);
  EXPECT_EQ(c1->Copies[0].SheetLock[1], 2);
  EXPECT_EQ(c1->Copies[1].SheetLock[0], 0);
  EXPECT_EQ(c1->Copies[1].SheetLock[1], 1);

  MapSheetLocking l2 = locking(c2, &second);
  mapSegMapGetWriteLocks(&l2, 0, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.Count(), 0u) << "waits for the first copy's locks";
  mapDropLocks(pcb_, f, c1->SheetLocks, FALSE);
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.status[0], 0u);
  mapDropLocks(pcb_, f, c2->SheetLocks, FALSE);
  mapContextDealloc(c1);
  mapContextDealloc(c2);

  FreeFamilies();
  for (RSG& g : groups) QRemove(&g.Header.Links);
  QlAcquireSpinLock(&gScsSpinLock, &gScsSavedIrql);
  for (RSG& g : groups) {
    for (QLRB* r : g.Resources) cluFreeResourceBlock(r);
  }
  QlReleaseSpinLock(&gScsSpinLock, gScsSavedIrql);
}

}  // namespace
