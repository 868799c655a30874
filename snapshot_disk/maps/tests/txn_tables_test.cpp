// Crash cuts through a transaction that rewrites the name and family tables on every unit together
// with "Root" blocks on two units. The tables are one set chosen from one unit, but they stand only
// when their transaction does: at every prefix of the write log (and with the next write torn) a
// bind-time recovery loads either the set before with the maps before, or the set after with the
// maps after — never the newer tables over older maps — repairs every unit to that state, and the
// offline pool reader (ql-poolcheck, built beside this test) agrees with it. A second crash during
// the repair changes nothing.
//
// The pool is laid out by the reader tests' encoder, which shares no code with the driver.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "snapshot_disk/poolreader/tests/pool_fixture.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/maps/tests/map_txn_fixture.h"

extern char** environ;

using namespace txntest;

namespace {

constexpr uint64_t kUnitSectors = 4096;
constexpr uint32_t kSegment = 16;
constexpr ULONG kLetter = 'G';

// The reader's output about a pool.
struct Judgement {
  int exit = -1;
  std::string logical;  // disks, snapshots (with their names' fields) and their maps
  std::string all;
};

Judgement Judge(const std::string& program, const std::vector<std::string>& images) {
  Judgement j;
  qltest::PoolCheckRun run = qltest::RunPoolCheck(images, program);
  j.all = run.out;
  j.exit = run.exit;
  if (j.exit < 0) return j;
  size_t disks = j.all.find("\nDisks and snapshots");
  size_t findings = j.all.find("\nFindings:");
  if (disks != std::string::npos && findings != std::string::npos) j.logical = j.all.substr(disks, findings - disks);
  return j;
}

class TxnTablesTest : public maptest::MapTxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    if (access(QL_POOLCHECK_PATH, X_OK) != 0) GTEST_SKIP() << "ql-poolcheck is not built";
    checker_ = QL_POOLCHECK_PATH;
  }
  void TearDown() override {
    mapFamTabOld(&pcb_->FamilyTable);
    mapNamTabOld(&pcb_->NameTable);
    for (ULONG u = 0; u <= MAP_MAX_UNITS; ++u) pcb_->MapUnits[u] = nullptr;
    TxnTest::TearDown();
  }

  void FreshTables() {
    mapFamTabOld(&pcb_->FamilyTable);
    mapNamTabOld(&pcb_->NameTable);
    ASSERT_EQ(mapFamTabNew(2, 8, 2, 2, &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapNamTabNew(13, 6, 13, 13, &pcb_->NameTable), 0u);
  }

  // The map engine's view of both units.
  void SetUpMapUnits() {
    for (ULONG u = 0; u < 2; ++u) {
      MapUnit& m = maps_[u];
      std::memset(static_cast<void*>(&m), 0, sizeof m);
      m.UnitNumber = u + 1;
      m.Device = units_[u];
      m.NameTableStart[0] = layout_.AreaA.NameTable;
      m.NameTableStart[1] = layout_.AreaB.NameTable;
      m.FamilyTableStart[0] = layout_.AreaA.FamilyTable;
      m.FamilyTableStart[1] = layout_.AreaB.FamilyTable;
      m.SegMapStart[0] = layout_.AreaA.SegMap;
      m.SegMapStart[1] = layout_.AreaB.SegMap;
      m.SegMapSectors = layout_.SegMapSectors;
      m.NamFamChosenArea = 0xFFFFFFFF;
      pcb_->MapUnits[u + 1] = &m;
    }
  }

  // The "Root" and "Segm" regions of both units.
  std::vector<TxnRecoveryKind> MapKinds() {
    std::vector<TxnRecoveryKind> kinds;
    struct Region {
      ULONG magic;
      ULONG MapAreaSectors::*start;
      ULONG MapUnitLayout::*sectors;
    };
    const Region regions[] = {
        {META_MAGIC_ROOT, &MapAreaSectors::RootMap, &MapUnitLayout::RootMapSectors},
        {META_MAGIC_SEGM, &MapAreaSectors::SegMap, &MapUnitLayout::SegMapSectors},
    };
    for (const Region& region : regions) {
      TxnRecoveryKind k{};
      k.Expect.Magic = region.magic;
      k.Expect.PoolUid = pcb_->PoolGuid;
      k.Expect.RegionSectors = layout_.*region.sectors;
      k.Expect.Families = families_;
      k.Expect.FamilyCount = 8;
      k.UnitCount = 2;
      for (ULONG u = 0; u < 2; ++u) {
        k.Units[u] = {units_[u], &maps_[u], {layout_.AreaA.*region.start, layout_.AreaB.*region.start},
                      layout_.*region.sectors};
      }
      kinds.push_back(k);
    }
    return kinds;
  }

  struct BindResult {
    ULONG status = 0;
    ULONG tables_rolled_back = 0;
  };
  // A whole bind-time recovery: the tables through the session, then the maps; resolve, the
  // session's repair, then the tables' repair on every unit.
  BindResult Bind() {
    BindResult r;
    FreshTables();
    TxnRecovery* session = nullptr;
    NamFamRecovery* rec = nullptr;
    r.status = txnRecoveryBegin(pcb_, nullptr, &session);
    if (r.status == 0) r.status = mapNamFamRecoveryBegin(pcb_, nullptr, &rec);
    if (r.status == 0) {
      r.status = RunStep([&](MapNamFamDone done, PVOID ctx) { mapNamFamRecoveryRead(rec, session, done, ctx); });
    }
    for (const TxnRecoveryKind& kind : MapKinds()) {
      if (r.status != 0) break;
      r.status = RunStep([&](TxnRecoveryDone done, PVOID ctx) { txnRecoveryRead(session, kind, done, ctx); });
    }
    if (r.status == 0) r.status = txnRecoveryResolve(session);
    if (r.status == 0) {
      r.tables_rolled_back = mapNamFamRecoveryRolledBack(rec);
      r.status = RunStep([&](TxnRecoveryDone done, PVOID ctx) { txnRecoveryRepair(session, done, ctx); });
    }
    if (r.status == 0) {
      r.status = RunStep([&](MapNamFamDone done, PVOID ctx) { mapNamFamRecoveryFinish(rec, done, ctx); });
      rec = nullptr;
    }
    mapNamFamRecoveryAbort(rec);
    txnRecoveryEnd(session, r.status);
    return r;
  }

  Nte* Disk() {
    Nte* e = nullptr;
    LONG index = -1;
    EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "vd1", &index, &e), 0u);
    return e;
  }

  // One transaction: the tables (vd1 gets a drive letter) on every unit, then the family's first
  // root-map sheet on each unit with new runs, to the home that does not hold its current copy.
  void WriteChange() {
    Nte* e = Disk();
    ASSERT_NE(e, nullptr);
    e->DriveLetter = kLetter;
    Resumed resumed;
    Txb* txb = nullptr;
    ASSERT_EQ(mapTxbAlloc(&txb, nullptr, pcb_), 0u);
    mapTxbSetContinuation(txb, Resumed::Continuation, &resumed, 1, nullptr);
    ASSERT_EQ(mapTxbStamp(txb, 0, 2, MAP_NAMFAM_PARTS), 0u);
    ASSERT_EQ(RunStep([&](MapNamFamDone done, PVOID ctx) { mapNamFamUpdateDisk(pcb_, txb, nullptr, done, ctx); }), 0u);

    SHOPLIST* list = shoplistCreate(nullptr, pcb_, SHOP_MIN_CAPACITY, 4, SHOP_CREATE_KEEP, txnTxbListDone, txb,
                                    txnShopDispatch, txnShopDone);
    ASSERT_NE(list, nullptr);
    const std::vector<std::array<ULONG, 3>> runs[2] = {{{0, 20, 10}}, {{10, 20, 10}}};
    std::vector<std::unique_ptr<TxnPart>> parts;
    for (ULONG u = 0; u < 2; ++u) {
      auto part = std::make_unique<TxnPart>();
      std::memset(static_cast<void*>(part.get()), 0, sizeof(TxnPart));
      part->Transaction = txb;
      std::memcpy(part->Block, RootBody(0, runs[u]).data(), META_BLOCK_BYTES);
      txnInsertPart(list, u, -1, -1, units_[u], layout_.AreaB.RootMap, part.get(), META_MAGIC_ROOT,
                    families_[0].Uid);
      parts.push_back(std::move(part));
    }
    ShopLockPool(pcb_);
    shoplistDispatch(list, 0, nullptr);
    ShopUnlockPool(pcb_);
    ASSERT_TRUE(resumed.WaitFor(1));
    EXPECT_EQ(resumed.status[0], 0u);
    shoplistDelete(list);
  }

  // Rebuilds both images from `bases` plus log prefixes; with `tear`, the next write of that unit
  // reaches only its first sector.
  void Cut(const std::vector<std::string>& bases, const std::vector<std::vector<zhk::kernel::DiskWriteRecord>>& logs,
           size_t p0, size_t p1, int tear = -1) {
    const size_t p[2] = {p0, p1};
    for (ULONG u = 0; u < 2; ++u) {
      const ULONG torn = tear == int(u) && p[u] < logs[u].size() ? 1 : 0;
      ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[u], logs[u], p[u], paths_[u], torn));
    }
  }

  std::string checker_;
  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[2] = {};
  MapUnit maps_[2] = {};
  MapUnitLayout layout_{};
  MetaFamilyRef families_[8] = {};
};

TEST_F(TxnTablesTest, TablesStandOnlyWithTheirTransactionAtEveryCut) {
  // Two units, one virtual disk of 20 segments (10 on each unit) and a snapshot of it.
  fixture::PoolWriter w(2, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 20, {{0, 0, 0, 10}, {1, 10, 0, 10}});
  w.CreateSnapshot("snap1", 0);
  ASSERT_EQ(regionLayoutWholeUnit(kUnitSectors, kSegment, &layout_), 0u);
  ASSERT_EQ(layout_.AreaA.NameTable, w.NameRegion(0, 0));
  ASSERT_EQ(layout_.AreaB.FamilyTable, w.FamilyRegion(0, 1));
  ASSERT_EQ(layout_.AreaB.RootMap, w.RootRegion(0, 1));
  std::memcpy(pcb_->PoolGuid, w.PoolGuid().data(), 16);
  families_[0].InUse = TRUE;
  std::memcpy(families_[0].Uid, w.images[0].data() + w.RootRegion(0, 0) * 512 + 16, 16);

  paths_ = StartDisksWithImages(w.images, kUnitSectors * 512);
  ASSERT_EQ(paths_.size(), 2u);
  for (ULONG u = 0; u < 2; ++u) units_[u] = AddLocalUnit(u);
  SetUpMapUnits();

  // The first bind: the encoder's newest set, nothing to repair.
  BindResult first = Bind();
  ASSERT_EQ(first.status, 0u);
  ASSERT_EQ(mapNamTabCount(pcb_->NameTable), 2u);
  ASSERT_EQ(Disk()->DriveLetter, 0u);
  EXPECT_EQ(txnCommittedSequence(pcb_), w.committed());

  std::vector<std::string> bases = {(dir_ / "base0.img").string(), (dir_ / "base1.img").string()};
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, bases[u]));
  WriteChange();
  std::vector<std::vector<zhk::kernel::DiskWriteRecord>> logs = {zhk::kernel::DiskWriteLog(0),
                                                                 zhk::kernel::DiskWriteLog(1)};
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
  const size_t tables = MAP_NAMFAM_PARTS;
  ASSERT_EQ(logs[0].size(), tables + 1);
  ASSERT_EQ(logs[1].size(), tables + 1);

  Cut(bases, logs, 0, 0);
  const Judgement before = Judge(checker_, paths_);
  Cut(bases, logs, tables + 1, tables + 1);
  const Judgement after = Judge(checker_, paths_);
  ASSERT_EQ(before.exit, 0) << before.all;
  ASSERT_EQ(after.exit, 0) << after.all;
  ASSERT_NE(before.logical, after.logical) << "the change shows in the reader's view";
  ASSERT_NE(after.logical.find("letter"), std::string::npos) << after.all;

  // The cuts a crash can leave: the writer finishes each unit's tables before the next unit's, and
  // the maps after all tables; then both units' maps in either order.
  struct CutAt {
    size_t p0, p1;
    int tear;
  };
  std::vector<CutAt> cuts;
  for (size_t p = 0; p <= tables; ++p) cuts.push_back({p, 0, p < tables ? 0 : 1});
  for (size_t p = 1; p <= tables; ++p) cuts.push_back({tables, p, p < tables ? 1 : 0});
  cuts.push_back({tables + 1, tables, 1});
  cuts.push_back({tables, tables + 1, -1});
  cuts.push_back({tables + 1, tables + 1, -1});
  for (size_t i = 0, n = cuts.size(); i < n; ++i) {
    if (cuts[i].tear >= 0) cuts.push_back({cuts[i].p0, cuts[i].p1, -1});
  }

  std::vector<std::string> repair_bases = {(dir_ / "repair0.img").string(), (dir_ / "repair1.img").string()};
  size_t rolled_back = 0, stood = 0, second_cuts = 0;
  for (const CutAt& c : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(c.p0) + "/" + std::to_string(c.p1) +
                 (c.tear >= 0 ? ", next write of unit " + std::to_string(c.tear) + " torn" : ""));
    Cut(bases, logs, c.p0, c.p1, c.tear);
    const Judgement raw = Judge(checker_, paths_);
    ASSERT_TRUE(raw.logical == before.logical || raw.logical == after.logical) << raw.all;
    const bool is_after = raw.logical == after.logical;
    // A root-map home never written before reads a torn write's first half as the block (its other
    // half is zero), so a tear there lands the part.
    const bool roots = (c.p0 > tables || (c.p0 == tables && c.tear == 0)) &&
                       (c.p1 > tables || (c.p1 == tables && c.tear == 1));
    EXPECT_EQ(is_after, roots);

    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, repair_bases[u]));
    BindResult r = Bind();
    std::vector<std::vector<zhk::kernel::DiskWriteRecord>> repair = {zhk::kernel::DiskWriteLog(0),
                                                                     zhk::kernel::DiskWriteLog(1)};
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
    ASSERT_EQ(r.status, 0u);
    // The tables in memory belong to the same side as the maps.
    ASSERT_EQ(mapNamTabCount(pcb_->NameTable), 2u);
    EXPECT_EQ(Disk()->DriveLetter, is_after ? kLetter : 0u);
    (is_after ? stood : rolled_back) += 1;
    if (!is_after && c.p0 >= tables) {
      EXPECT_GT(r.tables_rolled_back, 0u) << "the chosen set was the newer one";
    }
    for (const MapUnit& m : maps_) {
      EXPECT_EQ(m.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u);
      EXPECT_EQ(m.NamFamBuffer, nullptr);
    }
    const Judgement repaired = Judge(checker_, paths_);
    EXPECT_EQ(repaired.logical, raw.logical) << repaired.all;
    EXPECT_EQ(repaired.exit, 0) << repaired.all;

    // Once repaired, a bind finds the same and writes nothing.
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, (dir_ / ("again" + std::to_string(u))).string()));
    BindResult again = Bind();
    const size_t rewritten = zhk::kernel::DiskWriteLog(0).size() + zhk::kernel::DiskWriteLog(1).size();
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
    ASSERT_EQ(again.status, 0u);
    EXPECT_EQ(again.tables_rolled_back, 0u);
    EXPECT_EQ(rewritten, 0u) << "the repair left something to repair";
    EXPECT_EQ(Disk()->DriveLetter, is_after ? kLetter : 0u);

    // A second crash in the repair of a rolled-back set, at prefixes of the repair writes in the
    // order they were made (a unit's tables are rewritten one unit after the other).
    if (r.tables_rolled_back == 0 || c.tear >= 0 || c.p1 % 13 != 0) continue;
    for (size_t q = 0; q < repair[0].size() + repair[1].size(); q += 3) {
      const size_t q0 = std::min(q, repair[0].size());
      const size_t q1 = q - q0;
      ++second_cuts;
      Cut(repair_bases, repair, q0, q1);
      ASSERT_EQ(Bind().status, 0u);
      EXPECT_EQ(Disk()->DriveLetter, is_after ? kLetter : 0u) << "second crash at " << q0 << "/" << q1;
      EXPECT_EQ(Judge(checker_, paths_).logical, raw.logical) << "second crash at " << q0 << "/" << q1;
    }
  }
  EXPECT_GT(rolled_back, 40u);
  EXPECT_GT(stood, 0u);
  EXPECT_GT(second_cuts, 0u);
}

}  // namespace
