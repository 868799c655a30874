// Crash cuts: transactions of several "Root" blocks on two units are written through the
// transaction layer onto image-backed disks that log their writes; the logs are cut at every
// prefix (and with the next write torn), bind-time recovery runs on each cut, and the offline pool
// reader judges the result: every transaction is there whole or not at all, the recovery agrees
// with the reader, and what the repair leaves needs no further repair. The repair's own writes are
// cut too (a second crash during the repair).
//
// The pool's other metadata (homeblocks, membership lists, tables, the first root maps) is laid
// out by the reader tests' encoder, which shares no code with the driver. The reader is run as its
// program, ql-poolcheck, built beside this test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "snapshot_disk/poolreader/pool_format.h"
#include "snapshot_disk/poolreader/tests/pool_fixture.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/txn/tests/txn_fixture.h"

// The encoder is test equipment of the reader's tests; this test compiles it in (it has no
// dependencies beyond the standard library).

extern char** environ;

using namespace txntest;

namespace {

constexpr uint64_t kUnitSectors = 4096;
constexpr uint32_t kSegment = 16;

// What the reader says about a pool.
struct Judgement {
  int exit = -1;
  std::string logical;       // disks, snapshots and their maps
  std::string transactions;  // the transactions above the proven commit point
  std::string all;
};

std::string PoolCheckPath() {
  return access(QL_POOLCHECK_PATH, X_OK) == 0 ? std::string(QL_POOLCHECK_PATH) : std::string();
}

Judgement Judge(const std::string& program, const std::vector<std::string>& images) {
  Judgement j;
  qltest::PoolCheckRun run = qltest::RunPoolCheck(images, program);
  j.all = run.out;
  j.exit = run.exit;
  if (j.exit < 0) return j;
  size_t tx = j.all.find("\nTransactions:");
  size_t disks = j.all.find("\nDisks and snapshots");
  size_t findings = j.all.find("\nFindings:");
  if (tx != std::string::npos && disks != std::string::npos) {
    size_t first_line_end = j.all.find('\n', tx + 1);
    j.transactions = j.all.substr(first_line_end, disks - first_line_end);
  }
  if (disks != std::string::npos && findings != std::string::npos) {
    j.logical = j.all.substr(disks, findings - disks);
  }
  return j;
}

class TxnCrashTest : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    checker_ = PoolCheckPath();
    if (checker_.empty()) GTEST_SKIP() << "ql-poolcheck is not built";
  }

  // Rebuilds both live images from `bases` plus prefixes of `logs`; with `tear0` the write after
  // disk 0's prefix reaches only its first sector.
  void Cut(const std::vector<std::string>& bases,
           const std::vector<std::vector<zhk::kernel::DiskWriteRecord>>& logs, size_t p0, size_t p1,
           bool tear0 = false) {
    ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[0], logs[0], p0, paths_[0], tear0 ? 1 : 0));
    ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[1], logs[1], p1, paths_[1]));
  }

  std::vector<TxnRecoveryKind> Kinds() {
    std::vector<TxnRecoveryKind> kinds;
    struct Region {
      ULONG magic;
      ULONG MapAreaSectors::*start;
      ULONG MapUnitLayout::*sectors;
      bool tables;
    };
    const Region regions[] = {
        {META_MAGIC_NAMT, &MapAreaSectors::NameTable, &MapUnitLayout::NameTableSectors, true},
        {META_MAGIC_FAMT, &MapAreaSectors::FamilyTable, &MapUnitLayout::FamilyTableSectors, true},
        {META_MAGIC_ROOT, &MapAreaSectors::RootMap, &MapUnitLayout::RootMapSectors, false},
        {META_MAGIC_SEGM, &MapAreaSectors::SegMap, &MapUnitLayout::SegMapSectors, false},
    };
    for (const Region& region : regions) {
      TxnRecoveryKind k{};
      k.Expect.Magic = region.magic;
      k.Expect.PoolUid = pool_uid_;
      k.Expect.RegionSectors = layout_.*region.sectors;
      k.Expect.Families = families_;
      k.Expect.FamilyCount = 8;
      k.CountOncePerBlock = region.tables;
      k.UnitCount = 2;
      for (ULONG u = 0; u < 2; ++u) {
        k.Units[u] = {units_[u], nullptr, {layout_.AreaA.*region.start, layout_.AreaB.*region.start},
                      layout_.*region.sectors};
      }
      kinds.push_back(k);
    }
    return kinds;
  }

  std::string checker_;
  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[2] = {};
  MapUnitLayout layout_{};
  UCHAR pool_uid_[16] = {};
  MetaFamilyRef families_[8] = {};
};

// One "Root" sheet: its unit, block and the area holding its current copy.
struct Sheet {
  ULONG unit;
  ULONG block;
  ULONG area;
};

TEST_F(TxnCrashTest, EveryCutGivesTheStateBeforeOrAfterEachTransaction) {
  // The pool: two units, one virtual disk of 20 segments (10 on each unit) and a snapshot.
  fixture::PoolWriter w(2, kUnitSectors, kSegment);
  w.CreatePool();
  w.CreateDisk("vd1", 20, {{0, 0, 0, 10}, {1, 10, 0, 10}});
  w.CreateSnapshot("snap1", 0);
  ASSERT_EQ(w.committed(), 2u);

  // The driver's region arithmetic places the regions where the encoder put them.
  ASSERT_EQ(regionLayoutWholeUnit(kUnitSectors, kSegment, &layout_), 0u);
  ASSERT_EQ(layout_.AreaA.RootMap, w.RootRegion(0, 0));
  ASSERT_EQ(layout_.AreaB.RootMap, w.RootRegion(0, 1));
  ASSERT_EQ(layout_.AreaB.NameTable, w.NameRegion(0, 1));
  ASSERT_EQ(layout_.AreaA.SegMap, w.SegRegion(0, 0));
  ASSERT_EQ(layout_.AreaB.SegMap, w.SegRegion(0, 1));

  std::memcpy(pool_uid_, w.PoolGuid().data(), 16);
  families_[0].InUse = TRUE;
  std::memcpy(families_[0].Uid, w.images[0].data() + w.RootRegion(0, 0) * 512 + 16, 16);

  paths_ = StartDisksWithImages(w.images, kUnitSectors * 512);
  ASSERT_EQ(paths_.size(), 2u);
  for (ULONG u = 0; u < 2; ++u) units_[u] = AddLocalUnit(u);
  txnPoolInit(pcb_, w.committed());

  std::vector<std::string> bases = {(dir_ / "base0.img").string(), (dir_ / "base1.img").string()};
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, bases[u]));

  // Three transactions of two, two and three parts over both units, one after another.
  Sheet sheets[3] = {{0, 0, 0}, {1, 0, 0}, {0, 2, 1}};  // unit 0 gets a second sheet in the third
  using Runs = std::vector<std::array<ULONG, 3>>;
  const std::vector<std::vector<std::pair<int, Runs>>> txs = {
      {{0, {{0, 20, 10}}}, {1, {{10, 20, 10}}}},
      {{0, {{0, 40, 10}}}, {1, {{10, 40, 5}, {15, 60, 5}}}},
      {{0, {{0, 70, 5}}}, {2, {{5, 80, 5}}}, {1, {{10, 70, 10}}}},
  };
  std::vector<size_t> bound[2] = {{0}, {0}};  // write-log length at each transaction's end
  Resumed resumed;
  for (size_t t = 0; t < txs.size(); ++t) {
    std::vector<BlockWrite> writes;
    for (const auto& [s, runs] : txs[t]) {
      Sheet& sheet = sheets[s];
      BlockWrite bw{units_[sheet.unit], layout_.AreaA.RootMap + sheet.block, RootBody(0, runs), {}};
      if (sheet.area == 0) bw.sector = layout_.AreaB.RootMap + sheet.block;
      std::memcpy(bw.uid, families_[0].Uid, 16);
      writes.push_back(bw);
    }
    Start(Prepare(writes, &resumed, ULONG(t + 1)));
    ASSERT_TRUE(resumed.WaitFor(t + 1));
    ASSERT_EQ(resumed.status[t], 0u);
    for (const auto& [s, runs] : txs[t]) sheets[s].area ^= 1;
    for (ULONG u = 0; u < 2; ++u) bound[u].push_back(zhk::kernel::DiskWriteLog(u).size());
  }
  std::vector<std::vector<zhk::kernel::DiskWriteRecord>> logs = {zhk::kernel::DiskWriteLog(0),
                                                                 zhk::kernel::DiskWriteLog(1)};
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
  ASSERT_EQ(logs[0].size(), 4u);
  ASSERT_EQ(logs[1].size(), 3u);

  // The state before and after each transaction, as the reader sees it.
  std::vector<std::string> states;
  for (size_t t = 0; t <= txs.size(); ++t) {
    Cut(bases, logs, bound[0][t], bound[1][t]);
    Judgement j = Judge(checker_, paths_);
    ASSERT_EQ(j.exit, 0) << j.all;
    ASSERT_FALSE(j.logical.empty()) << j.all;
    if (t > 0) {
      ASSERT_NE(j.logical, states.back()) << "transaction " << t << " changed nothing";
    }
    states.push_back(j.logical);
  }

  size_t cuts = 0, repaired = 0, second_cuts = 0;
  std::vector<std::string> repair_bases = {(dir_ / "repair0.img").string(),
                                           (dir_ / "repair1.img").string()};
  auto check_recovered = [&](const std::string& expected, const char* what) {
    Judgement j = Judge(checker_, paths_);
    EXPECT_EQ(j.logical, expected) << what << "\n" << j.all;
    EXPECT_EQ(j.exit, 0) << what << "\n" << j.all;
    EXPECT_EQ(j.transactions.find("rolled back"), std::string::npos) << what << "\n" << j.all;
  };
  for (size_t t = 1; t <= txs.size(); ++t) {
    for (size_t p0 = bound[0][t - 1]; p0 <= bound[0][t]; ++p0) {
      for (size_t p1 = bound[1][t - 1]; p1 <= bound[1][t]; ++p1) {
        for (bool tear : {false, true}) {
          if (tear && p0 == bound[0][t]) continue;
          SCOPED_TRACE("transaction " + std::to_string(t) + ", cut at " + std::to_string(p0) + "/" +
                       std::to_string(p1) + (tear ? ", next write torn" : ""));
          ++cuts;
          Cut(bases, logs, p0, p1, tear);
          Judgement raw = Judge(checker_, paths_);
          ASSERT_TRUE(raw.logical == states[t - 1] || raw.logical == states[t]) << raw.all;
          if (p0 == bound[0][t] && p1 == bound[1][t]) {
            EXPECT_EQ(raw.logical, states[t]);
          }

          for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, repair_bases[u]));
          RecoveryResult r = Recover(Kinds());
          std::vector<std::vector<zhk::kernel::DiskWriteRecord>> repair = {
              zhk::kernel::DiskWriteLog(0), zhk::kernel::DiskWriteLog(1)};
          for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
          ASSERT_EQ(r.status, 0u);
          EXPECT_EQ(txnCommittedSequence(pcb_) >= w.committed() + t - 1, true);
          check_recovered(raw.logical, "after recovery");
          if (repair[0].empty() && repair[1].empty()) continue;
          ++repaired;

          // A second crash anywhere in the repair: the next bind finds the same state.
          for (size_t q0 = 0; q0 <= repair[0].size(); ++q0) {
            for (size_t q1 = 0; q1 <= repair[1].size(); ++q1) {
              if (q0 == repair[0].size() && q1 == repair[1].size()) continue;
              ++second_cuts;
              Cut(repair_bases, repair, q0, q1);
              RecoveryResult again = Recover(Kinds());
              ASSERT_EQ(again.status, 0u);
              check_recovered(raw.logical, "after a crash in the repair and a second recovery");
            }
          }
        }
      }
    }
  }
  EXPECT_GE(cuts, 20u);
  EXPECT_GT(repaired, 0u);
  EXPECT_GT(second_cuts, 0u);
}

}  // namespace
