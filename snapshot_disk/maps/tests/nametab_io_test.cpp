// Whole-table writes on the units and their reading at bind: every unit receives the tables, a
// bind reads them back and repairs the units that lack them, a failed write keeps the old set, and
// a crash cut anywhere in a table write binds to the set before or after it.
#include "snapshot_disk/maps/tests/segmap_io_fixture.h"

using namespace smiotest;

namespace {

class NamFamIoTest : public MapIoTest {
 protected:
  void Name(const char* name, LONG family, ULONG snapshot, ULONG size) {
    Nte* e = nullptr;
    LONG i = -1;
    ASSERT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &i), 0u);
    mapNamTabInitNte(e, name, size, 0, snapshot, family, 0x55, 0, 0, 0);
  }
  Fte* Family(ULONG mask) {
    Fte* f = nullptr;
    LONG i = -1;
    EXPECT_EQ(mapFamTabGetFte(&pcb_->FamilyTable, &f, &i), 0u);
    f->SnapshotMask = mask;
    return f;
  }
  // Writes the tables as a transaction of their own; answers its status.
  ULONG WriteTables() {
    txntest::Resumed resumed;
    Txb* txb = NewTx(&resumed, 1, 0, MAP_NAMFAM_PARTS);
    mapNamFamUpdateDisk(pcb_, txb, nullptr, nullptr, nullptr);
    EXPECT_TRUE(resumed.WaitFor(1));
    return resumed.status.empty() ? ULONG(-1) : resumed.status[0];
  }
  ULONG Bind() {
    FreshTables();
    smiotest::Waiter w;
    mapNamFamReadDisk(pcb_, nullptr, smiotest::Waiter::Done, &w);
    return w.Wait();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (ULONG i = 0; i < mapNamTabCount(pcb_->NameTable); ++i) {
      out.emplace_back(mapNamTabEntry(pcb_->NameTable, LONG(i))->Name);
    }
    return out;
  }
};

TEST_F(NamFamIoTest, EveryUnitReceivesTheTablesAndABindReadsThemBack) {
  Family(0x3);
  Name("Alpha", 0, 0, 4096);
  Name("Alpha-1", 0, 1, 0);
  ASSERT_EQ(WriteTables(), 0u);
  for (ULONG n : {1u, 3u}) {
    EXPECT_EQ(Io(n)->map.NextArea, 1u) << "the next set goes to area B";
    const auto& data = Io(n)->disk->Data();
    ULONG magic;
    std::memcpy(&magic, data.data() + 5 * 512, 4);
    EXPECT_EQ(magic, META_MAGIC_NAMT);
    EXPECT_EQ(std::memcmp(data.data() + 5 * 512, data.data() + 6 * 512, 512), 0) << "a doublet";
  }
  EXPECT_NE(pcb_->Flags & MAP_POOL_TABLES_WRITTEN, 0u);
  EXPECT_EQ(txnCommittedSequence(pcb_), 1u);

  Name("Beta", 1, 0, 100);
  Family(0x1);
  ASSERT_EQ(WriteTables(), 0u);
  EXPECT_EQ(Io(1)->map.NextArea, 0u);

  ASSERT_EQ(Bind(), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Alpha-1", "Beta"}));
  EXPECT_EQ(mapFamTabSnapshotMask(pcb_->FamilyTable, 0), 0x3u);
  EXPECT_EQ(mapFamTabSnapshotMask(pcb_->FamilyTable, 1), 0x1u);
  for (ULONG n : {1u, 3u}) {
    EXPECT_EQ(Io(n)->map.NextArea, 0u) << "area B holds the newest set";
    EXPECT_EQ(Io(n)->map.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u);
    EXPECT_EQ(Io(n)->map.NamFamBuffer, nullptr) << "buffers exist only during the bind";
  }
}

TEST_F(NamFamIoTest, AFailedWriteFailsTheTransactionAndTheBindKeepsTheOldSet) {
  Family(0x1);
  Name("Alpha", 0, 0, 4096);
  ASSERT_EQ(WriteTables(), 0u);
  Name("Beta", 0, 1, 0);
  // Area B's name block 3 on unit 3: both copies fail on every try.
  for (ULONG s : {111u, 112u}) Io(3)->disk->FailSector(s, 100, IRP_MJ_WRITE);
  EXPECT_NE(WriteTables(), 0u);
  for (ULONG s : {111u, 112u}) Io(3)->disk->FailSector(s, 0, IRP_MJ_WRITE);
  EXPECT_EQ(Io(3)->map.NextArea, 1u) << "a unit not written whole keeps its next area";
  ASSERT_EQ(Bind(), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Beta"})) << "unit 1 holds the newer set";
  EXPECT_EQ(Io(3)->map.NextArea, 0u) << "unit 3 was repaired into area B";
}

TEST_F(NamFamIoTest, ACrashCutInATableWriteBindsToTheSetBeforeOrAfterAndRepairsTheUnits) {
  Family(0x1);
  Name("Alpha", 0, 0, 4096);
  ASSERT_EQ(WriteTables(), 0u);
  const std::vector<UCHAR> before1 = Io(1)->disk->Data();
  const std::vector<UCHAR> before3 = Io(3)->disk->Data();
  const size_t mark = Io(1)->disk->Events().size();
  Name("Beta", 0, 1, 0);
  ASSERT_EQ(WriteTables(), 0u);
  const std::vector<UCHAR> after1 = Io(1)->disk->Data();
  const auto writes = CompletedWrites(Io(1)->disk, mark);
  ASSERT_EQ(writes.size(), MAP_NAMFAM_PARTS);

  // Unit 1 is written first: a crash anywhere in its writes leaves unit 3 as it was.
  for (size_t n = 0; n <= writes.size(); ++n) {
    SCOPED_TRACE(n);
    Io(1)->disk->Data() = Cut(before1, after1, writes, n);
    Io(3)->disk->Data() = before3;
    ASSERT_EQ(Bind(), 0u);
    const bool after = n == writes.size();
    EXPECT_EQ(Names(), after ? (std::vector<std::string>{"Alpha", "Beta"}) : (std::vector<std::string>{"Alpha"}));
    // The repair left every unit holding the chosen set: a second bind needs no repair.
    const std::vector<UCHAR> repaired1 = Io(1)->disk->Data();
    const std::vector<UCHAR> repaired3 = Io(3)->disk->Data();
    ASSERT_EQ(Bind(), 0u);
    EXPECT_EQ(Names(), after ? (std::vector<std::string>{"Alpha", "Beta"}) : (std::vector<std::string>{"Alpha"}));
    EXPECT_EQ(Io(1)->disk->Data(), repaired1) << "nothing rewritten";
    EXPECT_EQ(Io(3)->disk->Data(), repaired3) << "nothing rewritten";
  }
}

}  // namespace
