// Root maps on disk: a transaction's sheets written in batches through shop lists, read back at
// bind through the transaction layer's recovery.
#include <algorithm>
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/maps/tests/map_txn_fixture.h"

using namespace txntest;

namespace {

constexpr ULONG kAreaARoot = 65;
constexpr ULONG kAreaBRoot = 2065;
constexpr ULONG kRootBlocks = 32;

class RootDiskTest : public maptest::MapTxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    QlUnitFilterExtension* unit = AddTestUnit(4096, &disk_);
    member_ = std::make_unique<QLMB>();
    member_->UnitNumber = 1;
    member_->Unit = unit;
    member_->AreaA.RootMap = kAreaARoot;
    member_->AreaB.RootMap = kAreaBRoot;
    member_->RootMapSectors = kRootBlocks * 2;
    member_->DataSegments = 100000;
    member_->DataStart = 4000;
    ASSERT_EQ(bitmapAllocate(kRootBlocks, &member_->RootBitmap), 0u);
    InitializeListHead(&pcb_->MemberQueue);
    InsertTailList(&pcb_->MemberQueue, &member_->Header.Links);
    ASSERT_EQ(mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                           &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapFamTabGrowAndGetFte(&pcb_->FamilyTable, 2, &family_), 0u);
    for (int i = 0; i < 16; ++i) family_->Uid[i] = UCHAR(0xA0 + i);
    family_->SnapshotMask = 1;
  }
  void TearDown() override {
    if (family_ != nullptr) mapRootMapOldAll(&family_->RootMaps);
    mapFamTabOld(&pcb_->FamilyTable);
    RemoveEntryList(&member_->Header.Links);
    bitmapDeallocate(member_->RootBitmap);
    TxnTest::TearDown();
  }

  // `count` runs that do not merge: ceil(count / 39) sheets.
  void Build(LONG count, LONG first = 0) {
    RootMap* map = nullptr;
    ASSERT_EQ(mapRootMapDemand(&family_->RootMaps, family_, member_.get(), &map), 0u);
    for (LONG i = first; i < first + count; ++i) ASSERT_EQ(mapRootMapAddTo(i * 2, i * 2, 1, &map), 0u);
  }
  RootMap* Map() { return mapRootMapFind(&family_->RootMaps, member_.get()); }

  // Stamps a transaction of `parts` root-map parts for the family and writes it; answers the
  // status its requester was resumed with.
  ULONG Write(ULONG parts, bool no_memory = false) {
    Txb* txb = nullptr;
    EXPECT_EQ(mapTxbAlloc(&txb, nullptr, pcb_), 0u);
    Resumed resumed;
    mapTxbSetContinuation(txb, Resumed::Continuation, &resumed, 9, nullptr);
    txb->FamilyEntry = family_;
    EXPECT_EQ(mapTxbStamp(txb, 0, parts, 0), 0u);
    if (no_memory) zhk::kernel::FailPoolAllocationAfter(1);
    mapRootMapUpdateDisk(pcb_, txb, nullptr);
    zhk::kernel::ClearPoolFailures();
    EXPECT_TRUE(resumed.WaitFor(1));
    EXPECT_EQ(resumed.order[0], 9u);
    return resumed.status[0];
  }

  // The maps are gone from memory and come back from the disk through a bind's recovery.
  ULONG Rebind() {
    mapRootMapOldAll(&family_->RootMaps);
    MetaFamilyRef families[MAP_MAX_FAMILIES];
    TxnRecoveryKind kind;
    mapRootMapRecoveryKind(pcb_, families, &kind);
    EXPECT_EQ(kind.UnitCount, 1u);
    return Recover({kind}).status;
  }
  // Area marks of every sheet (ROOTMAP_SHEET_IN_A / _IN_B), and its block.
  std::vector<std::pair<ULONG, ULONG>> Homes() {
    std::vector<std::pair<ULONG, ULONG>> out;
    for (LONG k = 0; Map() != nullptr && k <= Map()->TopSheet; ++k) {
      const RootSheet* sheet = mapRootMapSheet(Map(), k);
      out.emplace_back(sheet->Flags & (ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B), sheet->Block);
    }
    return out;
  }
  // Adds one more run after a bind and writes it; checks that each sheet written went to the home
  // that did not hold its copy and that the home holding it is untouched. Answers the areas the
  // written sheets went to (0 A, 1 B).
  std::vector<ULONG> AddAndWrite(LONG run) {
    std::vector<ULONG> areas;
    Build(1, run);
    const std::vector<std::pair<ULONG, ULONG>> before = Homes();
    std::vector<bool> dirty;
    for (LONG k = 0; k <= Map()->TopSheet; ++k)
      dirty.push_back((mapRootMapSheet(Map(), k)->Flags & ROOTMAP_SHEET_DIRTY) != 0);
    const std::vector<UCHAR> image = disk_->Data();
    const ULONG parts = mapRootMapCountTxParts(&family_->RootMaps);
    EXPECT_GE(parts, 1u);
    EXPECT_EQ(Write(parts), 0u);
    const std::vector<std::pair<ULONG, ULONG>> after = Homes();
    EXPECT_EQ(after.size(), before.size());
    for (size_t k = 0; k < before.size() && k < after.size(); ++k) {
      const auto [was, block] = before[k];
      if (!dirty[k]) {
        EXPECT_EQ(after[k].first, was) << k;
        continue;
      }
      EXPECT_TRUE(was == ROOTMAP_SHEET_IN_A || was == ROOTMAP_SHEET_IN_B) << k;
      const ULONG kept = was == ROOTMAP_SHEET_IN_A ? kAreaARoot : kAreaBRoot;
      const ULONG written = was == ROOTMAP_SHEET_IN_A ? kAreaBRoot : kAreaARoot;
      EXPECT_EQ(after[k].first, was == ROOTMAP_SHEET_IN_A ? ROOTMAP_SHEET_IN_B : ROOTMAP_SHEET_IN_A) << k;
      EXPECT_EQ(std::memcmp(Sector(kept + block), image.data() + size_t(kept + block) * 512, 1024), 0)
          << "sheet " << k << ": the home holding its copy was written over";
      EXPECT_GT(metaGetHeader(Sector(written + block)).Sequence,
                metaGetHeader(image.data() + size_t(kept + block) * 512).Sequence) << k;
      areas.push_back(was == ROOTMAP_SHEET_IN_A ? 1 : 0);
    }
    return areas;
  }
  void ExpectRuns(LONG runs) {
    ASSERT_NE(Map(), nullptr);
    EXPECT_EQ(mapRootMapRunCount(Map()), ULONG(runs));
    EXPECT_EQ(mapRootMapCheck(Map()), nullptr);
    for (LONG s = 0; s < runs * 2; ++s) {
      LONG frame = -1, remaining = -1;
      EXPECT_EQ(mapRootMapTranslateSegNum(Map(), s, &frame, &remaining), s % 2 == 0 ? 0u : QL_STATUS_BAD_PARAMETER);
    }
  }

  const UCHAR* Sector(ULONG sector) { return disk_->Data().data() + size_t(sector) * 512; }
  ULONG Writes() {
    ULONG n = 0;
    for (const shoptest::DiskEvent& e : disk_->Events()) n += e.start && e.major == IRP_MJ_WRITE ? 1 : 0;
    return n;
  }

  shoptest::TestDisk* disk_ = nullptr;
  std::unique_ptr<QLMB> member_;
  Fte* family_ = nullptr;
};

// 21 dirty sheets go out in two batches (16, then 5), each to area A; the marks move there; a bind
// reads the same runs back.
TEST_F(RootDiskTest, SheetsAreWrittenInBatchesAndReadBack) {
  const LONG runs = 39 * 20 + 5;
  Build(runs);
  ASSERT_EQ(Map()->TopSheet, 20);
  ASSERT_EQ(mapRootMapCountTxParts(&family_->RootMaps), 21u);
  ASSERT_EQ(Write(21), 0u);
  EXPECT_LE(disk_->MaxOutstanding(), MAP_ROOTMAP_BATCH);
  EXPECT_EQ(Writes(), 21u);
  EXPECT_EQ(member_->Flags & QLMB_ROOT_WRITE, 0u);
  for (LONG k = 0; k <= Map()->TopSheet; ++k) {
    RootSheet* sheet = mapRootMapSheet(Map(), k);
    EXPECT_EQ(sheet->Flags & (ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B), ROOTMAP_SHEET_IN_A);
    const UCHAR* at = Sector(kAreaARoot + sheet->Block);
    EXPECT_EQ(std::memcmp(at, at + 512, 512), 0) << k;
    UCHAR expected[512];
    mapRootMapFillBody(sheet, 2, expected);
    EXPECT_EQ(std::memcmp(at + 40, expected + 40, 512 - 40), 0) << k;
    const META_TX_HEADER h = metaGetHeader(at);
    EXPECT_EQ(h.Magic, META_MAGIC_ROOT);
    EXPECT_EQ(metaTxParts(h), 21u);
    EXPECT_EQ(std::memcmp(h.Uid, family_->Uid, 16), 0);
    EXPECT_EQ(Sector(kAreaBRoot + sheet->Block)[0], 0);  // the other home is untouched
  }

  // Bind: the maps are gone from memory and come back from the disk, each sheet knowing its home.
  ASSERT_EQ(Rebind(), 0u);
  ExpectRuns(runs);
  for (ULONG b = 0; b < 21; ++b) EXPECT_TRUE(bitmapTestBit(member_->RootBitmap, LONG(b)));
  for (const auto& [home, block] : Homes()) EXPECT_EQ(home, ROOTMAP_SHEET_IN_A) << block;
}

// Sheets read at bind are written again, each to the home that does not hold the copy it was read
// from (AddAndWrite checks every sheet written): sheets read from A go to B, sheets read from B go
// to A, and a bind after each finds the newest runs. (A map read at bind is put back in order at its
// first change, which may make every sheet dirty.)
TEST_F(RootDiskTest, SheetsReadAtBindAreRewrittenToTheOtherHome) {
  const LONG runs = 39 * 3 + 10;
  Build(runs);
  ASSERT_EQ(Write(4), 0u);  // every sheet in area A
  ASSERT_EQ(Rebind(), 0u);
  const std::vector<ULONG> first = AddAndWrite(runs);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::count(first.begin(), first.end(), 1u), LONG(first.size())) << "read from A, written to B";
  ASSERT_EQ(Rebind(), 0u);
  ExpectRuns(runs + 1);
  const std::vector<std::pair<ULONG, ULONG>> homes = Homes();
  EXPECT_EQ(std::count_if(homes.begin(), homes.end(), [](const auto& h) { return h.first == ROOTMAP_SHEET_IN_B; }),
            LONG(first.size()))
      << "the sheets written to B were read from B";
  const std::vector<ULONG> second = AddAndWrite(runs + 1);
  EXPECT_GT(std::count(second.begin(), second.end(), 0u), 0) << "read from B, written to A";
  ASSERT_EQ(Rebind(), 0u);
  ExpectRuns(runs + 2);
}

// The copy-in refuses what the recovery never hands over: an odd block or no area.
TEST_F(RootDiskTest, CopyInRefusesAnOddBlockOrNoArea) {
  Build(3);
  ASSERT_EQ(Write(1), 0u);
  const UCHAR* copy = Sector(kAreaARoot);
  mapRootMapOldAll(&family_->RootMaps);
  EXPECT_EQ(mapRootMapCopyIn(pcb_, nullptr, member_.get(), 1, 0, copy), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(mapRootMapCopyIn(pcb_, nullptr, member_.get(), 0, TXN_AREA_NONE, copy), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(Map(), nullptr);
  EXPECT_EQ(mapRootMapCopyIn(pcb_, nullptr, member_.get(), 0, TXN_AREA_NONE, nullptr), 0u)
      << "a block showing nothing needs no area";
  EXPECT_EQ(mapRootMapCopyIn(pcb_, nullptr, member_.get(), 0, 0, copy), 0u);
  ExpectRuns(3);
}

// A failed write fails the transaction and leaves the marks: the sheet is still to be written
// to the same area.
TEST_F(RootDiskTest, FailedWriteLeavesTheMarks) {
  Build(5);
  // Both halves of the doublet fail (one half written would still make a valid copy).
  disk_->FailSector(kAreaARoot, 100, IRP_MJ_WRITE);
  disk_->FailSector(kAreaARoot + 1, 100, IRP_MJ_WRITE);
  EXPECT_NE(Write(1), 0u);
  RootSheet* sheet = mapRootMapSheet(Map(), 0);
  EXPECT_EQ(sheet->Flags & (ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B),
            ROOTMAP_SHEET_DIRTY | ROOTMAP_SHEET_IN_B);
  EXPECT_EQ(member_->Flags & QLMB_ROOT_WRITE, 0u);
}

// Nothing is written when the dirty sheets are not the parts stamped, when a sheet's home is
// unknown, or when the writer has no memory; the requester learns the status in order.
TEST_F(RootDiskTest, RefusalsWriteNothing) {
  Build(5);
  EXPECT_EQ(Write(2), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(Writes(), 0u);

  Build(1, 100);  // the member is flagged again
  EXPECT_EQ(Write(1, true), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(Writes(), 0u);

  Build(1, 200);
  RootSheet* sheet = mapRootMapSheet(Map(), 0);
  sheet->Flags &= ~(ROOTMAP_SHEET_IN_A | ROOTMAP_SHEET_IN_B);  // as read at bind, home unknown
  EXPECT_EQ(Write(1), QL_STATUS_BAD_PARAMETER);
  EXPECT_EQ(Writes(), 0u);
}

}  // namespace
