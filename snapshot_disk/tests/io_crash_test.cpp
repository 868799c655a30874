// Crash cuts in a copy-on-write: the unit's writes during one write of the virtual disk are logged,
// the image is rebuilt as it stood after every prefix of them (and with the next write torn), the
// pool is bound again from it, and every snapshot must read exactly what it held when it was taken,
// the virtual disk either the old or the new data of the interrupted write (sector by sector when
// the write of the data itself is torn); also for several first writes made at once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"

using namespace iotest;

namespace {

constexpr ULONGLONG kUnitBytes = 16ull << 20;
constexpr ULONG kSegment = 8;

struct Case {
  const char* what;
  ULONG fill;      // copies made before the write, so that the write's copy starts a new sheet or not
  ULONG segments;  // shared segments the write covers: their copy is one run (one read, one write)
};

// Rebuilds the unit's image at `image` from `base` and every prefix of `log`, and from each prefix
// with the next write torn after its first sector and, when it is longer, in the middle of a
// doublet about halfway (several pagelets written in one transfer, or the data), calling
// visit(torn) after each; stops at the first fatal failure.
template <typename Visit>
void ForEveryCut(const std::string& base, const std::vector<zhk::kernel::DiskWriteRecord>& log,
                 const std::string& image, Visit visit) {
  for (size_t p = 0; p <= log.size(); ++p) {
    std::vector<ULONG> tears = {0};
    if (p < log.size()) {
      tears.push_back(1);
      const ULONG sectors = ULONG(log[p].data.size() / 512);
      if (sectors >= 4) tears.push_back((sectors / 2) | 1);
    }
    for (ULONG torn : tears) {
      SCOPED_TRACE("cut after " + std::to_string(p) + " of " + std::to_string(log.size()) + " writes" +
                   (torn != 0 ? ", the next one torn after " + std::to_string(torn) + " sectors" : ""));
      ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(base, log, p, image, torn));
      visit(torn != 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}


class CrashCutTest : public IoTest {
 protected:
  // Binds the pool again from the unit as it is and reads both disks.
  void BindAndRead(ULONGLONG sectors, std::vector<UCHAR>* d, std::vector<UCHAR>* s) {
    ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
    for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S", 'E'}}) {
      if (Dev(name) == nullptr || Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
    *d = ReadAll("D", sectors);
    *s = ReadAll("S", sectors);
    ASSERT_EQ(UnbindPool(), 0u) << "unbind";
  }
};

class IoCrashTest : public CrashCutTest, public ::testing::WithParamInterface<Case> {};

TEST_P(IoCrashTest, EveryCutKeepsTheSnapshotAndTheOldOrNewData) {
  const Case& c = GetParam();
  const ULONGLONG sectors = ULONGLONG(kSegment) * 480;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  const std::vector<UCHAR> body = Pattern(ULONG(sectors - 1), 21);
  ASSERT_EQ(Write("D", 1, body), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');  // its partition table is the family's first copy
  if (c.fill != 0) {
    // Fill the segment map's first sheet (432 entries) with copies of segments 1 ..
    ASSERT_EQ(Write("D", kSegment, Pattern(c.fill * kSegment, 22)), STATUS_SUCCESS);
  }
  const std::vector<UCHAR> old_d = ReadAll("D", sectors);
  const std::vector<UCHAR> old_s = ReadAll("S", sectors);
  // The write under test: from the third sector of a segment the snapshot shares to the fifth of
  // the last segment it covers.
  const ULONG at = (471 - c.segments) * kSegment + 2;
  const std::vector<UCHAR> data = Pattern((c.segments - 1) * kSegment + 3, 23);
  std::vector<UCHAR> new_d = old_d;
  std::copy(data.begin(), data.end(), new_d.begin() + at * 512);

  const std::string base = (dir_ / "base.img").string();
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  ASSERT_EQ(Write("D", at, data), STATUS_SUCCESS);
  std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  ASSERT_EQ(ReadAll("D", sectors), new_d);
  ASSERT_GE(log.size(), c.fill != 0 ? 4u : 3u) << "copy, pagelets and data (and a new sheet)";
  // The copies' entries lie in neighbouring pagelets, and a new sheet's sixteen pagelets side by
  // side: one transfer writes each lot.
  std::vector<size_t> expect_pagelets;
  if (c.fill != 0) expect_pagelets.push_back(MAP_SEGM_PAGELETS * 1024);
  expect_pagelets.push_back(size_t(c.segments) * 1024);
  EXPECT_EQ(SegMapWrites(Pcb(), log), expect_pagelets);
  ASSERT_EQ(UnbindPool(), 0u);

  ForEveryCut(base, log, paths_[0], [&](bool torn) {
    std::vector<UCHAR> d, s;
    BindAndRead(sectors, &d, &s);
    if (HasFatalFailure()) return;
    EXPECT_EQ(s, old_s) << "the snapshot reads what it held";
    if (!torn) {
      EXPECT_TRUE(d == old_d || d == new_d) << "the virtual disk reads neither the old nor the new data";
    } else {
      // A torn transfer of the request's own data is atomic per sector only.
      ASSERT_EQ(d.size(), old_d.size());
      for (size_t k = 0; k < d.size(); k += 512) {
        const bool as_old = std::equal(d.begin() + k, d.begin() + k + 512, old_d.begin() + k);
        const bool as_new = std::equal(d.begin() + k, d.begin() + k + 512, new_d.begin() + k);
        ASSERT_TRUE(as_old || as_new) << "sector " << k / 512 << " of the virtual disk";
      }
    }
  });
  if (HasFatalFailure()) return;
  // Bound again for the fixture's unbind.
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(IoPath, IoCrashTest,
                         ::testing::Values(Case{"CopyOnWrite", 0, 1}, Case{"CopyOnWriteThatStartsASheet", 431, 1},
                                           Case{"CopyOnWriteOfARunOfSegments", 0, 4}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// First writes of several requesters at once: each copy-on-write is a transaction of its own, their
// entries fall into the same few pagelets of the segment map (which they lock and write in turn),
// and their copies, pagelets and data interleave on the unit. After every cut the snapshot reads
// what it held, and each request's range of the virtual disk its old or its new data, whatever the
// others show (sector by sector within the write that is torn).
TEST_F(CrashCutTest, ConcurrentFirstWritesEachKeepTheirOldOrNewData) {
  const ULONGLONG sectors = ULONGLONG(kSegment) * 480;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors - 1), 31)), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');
  const std::vector<UCHAR> old_d = ReadAll("D", sectors);
  const std::vector<UCHAR> old_s = ReadAll("S", sectors);
  // Six requests over two shared segments each (from the third sector of the first to the fifth of
  // the second), far apart.
  constexpr ULONG kRequests = 6;
  struct Request {
    ULONG at;
    std::vector<UCHAR> data;
  };
  std::vector<Request> requests;
  std::vector<UCHAR> new_d = old_d;
  for (ULONG i = 0; i < kRequests; ++i) {
    Request r{(40 + 67 * i) * kSegment + 2, Pattern(kSegment + 3, 40 + i)};
    std::copy(r.data.begin(), r.data.end(), new_d.begin() + size_t(r.at) * 512);
    requests.push_back(std::move(r));
  }

  const std::string base = (dir_ / "base.img").string();
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  {
    std::vector<NTSTATUS> status(kRequests, STATUS_PENDING);
    std::vector<std::thread> threads;
    for (ULONG i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] { status[i] = Write("D", requests[i].at, requests[i].data); });
    }
    for (std::thread& t : threads) t.join();
    for (ULONG i = 0; i < kRequests; ++i) ASSERT_EQ(status[i], STATUS_SUCCESS) << "request " << i;
  }
  std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  ASSERT_EQ(ReadAll("D", sectors), new_d);
  ASSERT_GE(log.size(), 3u * kRequests) << "a copy, a pagelet and the data of every request";
  const std::vector<size_t> pagelet_writes = SegMapWrites(Pcb(), log);
  EXPECT_TRUE(std::any_of(pagelet_writes.begin(), pagelet_writes.end(), [](size_t bytes) { return bytes > 1024; }))
      << "a request's two pagelets side by side go in one transfer";
  ASSERT_EQ(UnbindPool(), 0u);

  auto same = [](const std::vector<UCHAR>& a, const std::vector<UCHAR>& b, size_t from, size_t bytes) {
    return std::equal(a.begin() + from, a.begin() + from + bytes, b.begin() + from);
  };
  ForEveryCut(base, log, paths_[0], [&](bool torn) {
    std::vector<UCHAR> d, s;
    BindAndRead(sectors, &d, &s);
    if (HasFatalFailure()) return;
    EXPECT_EQ(s, old_s) << "the snapshot reads what it held";
    ASSERT_EQ(d.size(), old_d.size());
    std::vector<bool> in_request(d.size() / 512, false);
    for (ULONG i = 0; i < kRequests; ++i) {
      const size_t from = size_t(requests[i].at) * 512;
      const size_t bytes = requests[i].data.size();
      for (size_t k = from / 512; k < (from + bytes) / 512; ++k) in_request[k] = true;
      if (same(d, old_d, from, bytes) || same(d, new_d, from, bytes)) continue;
      EXPECT_TRUE(torn) << "request " << i << " reads neither its old nor its new data";
      for (size_t k = from; k < from + bytes; k += 512) {
        ASSERT_TRUE(same(d, old_d, k, 512) || same(d, new_d, k, 512))
            << "sector " << k / 512 << " of request " << i;
      }
    }
    for (size_t k = 0; k < in_request.size(); ++k) {
      if (!in_request[k]) {
        ASSERT_TRUE(same(d, old_d, k * 512, 512)) << "sector " << k << " outside the requests";
      }
    }
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u);
}

}  // namespace

namespace {

// A pagelet of the copy-on-write that reaches one copy of its doublet only may read back without
// its change at the next bind, which would point the snapshot at the frame being written: the
// request's data is not written then, and the request fails. Before and after a bind both disks
// read what they held.
TEST_F(IoTest, APageletThatReachesOneCopyOnlyKeepsTheRequestsDataOffTheSharedFrame) {
  const ULONGLONG sectors = ULONGLONG(kSegment) * 64;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors - 1), 31)), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');
  const std::vector<UCHAR> old_d = ReadAll("D", sectors);
  const std::vector<UCHAR> old_s = ReadAll("S", sectors);

  // Every second copy of the unit's segment-map doublets refuses writes, in both areas.
  MapUnit* unit = nullptr;
  for (MapUnit* m : Pcb()->MapUnits) unit = unit != nullptr ? unit : m;
  ASSERT_NE(unit, nullptr);
  for (ULONG area = 0; area < 2; ++area) {
    for (ULONG b = 0; b < unit->SegMapSectors; b += 2) {
      ASSERT_TRUE(zhk::kernel::FailDiskSectors(unit->Device->DiskNumber, unit->SegMapStart[area] + b + 1, 1,
                                               STATUS_DEVICE_DATA_ERROR, zhk::kernel::DiskOps::kWrites));
    }
  }
  EXPECT_EQ(Write("D", 20 * kSegment + 2, Pattern(kSegment, 32)), STATUS_DEVICE_OFF_LINE);
  ASSERT_TRUE(zhk::kernel::ClearDiskFaults(unit->Device->DiskNumber));
  EXPECT_EQ(ReadAll("D", sectors), old_d) << "the data never reached the disk";
  EXPECT_EQ(ReadAll("S", sectors), old_s);

  ASSERT_EQ(UnbindPool(), 0u);
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
  for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S", 'E'}}) {
    if (Dev(name) == nullptr || Disk(name)->DriveLetter == 0) {
      ASSERT_EQ(Letter(name, letter), 0u) << name;
    }
  }
  EXPECT_EQ(ReadAll("D", sectors), old_d);
  EXPECT_EQ(ReadAll("S", sectors), old_s);
}

}  // namespace

namespace {

// A snapshot that writes whole segments it shares (one with the virtual disk and its other
// snapshot through their home frames, one with the other snapshot through a copy) copies nothing:
// its data goes to its new frames first, the pagelets that point it there after. Every cut leaves
// the snapshot with its old or its new data and the others as they were; a failed data write
// fails the request and changes nothing.
class SnapshotWholeWriteTest : public IoTest {
 protected:
  static constexpr ULONGLONG kSectors = ULONGLONG(kSegment) * 64;
  void SetUp() override {
    IoTest::SetUp();
    MakePool(1, kSegment, 2, kUnitBytes);
    MakeDisk("D", kSectors, 'D');
    ASSERT_EQ(Write("D", 1, Pattern(ULONG(kSectors - 1), 51)), STATUS_SUCCESS);
    MakeSnapshot("D", "S1", 'E');
    MakeSnapshot("D", "S2", 'F');
    // Segment 4 is copied for both snapshots: they share the copy.
    ASSERT_EQ(Write("D", 4 * kSegment + 1, Pattern(1, 52)), STATUS_SUCCESS);
  }
  // The three disks as they read now.
  std::vector<std::vector<UCHAR>> ReadDisks() {
    return {ReadAll("D", kSectors), ReadAll("S1", kSectors), ReadAll("S2", kSectors)};
  }
  // Binds the pool again from the unit as it is and reads the three disks.
  void BindAndRead(std::vector<std::vector<UCHAR>>* disks) {
    ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
    for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S1", 'E'}, {"S2", 'F'}}) {
      if (Dev(name) == nullptr || Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
    *disks = ReadDisks();
    ASSERT_EQ(UnbindPool(), 0u) << "unbind";
  }
  // Segments 3 to 5 of S1, whole.
  static constexpr ULONG kAt = 3 * kSegment;
  const std::vector<UCHAR> data_ = Pattern(3 * kSegment, 53);
};

TEST_F(SnapshotWholeWriteTest, CopiesNothingAndEveryCutKeepsTheOldOrNewData) {
  const std::vector<std::vector<UCHAR>> old = ReadDisks();
  std::vector<UCHAR> new_s1 = old[1];
  std::copy(data_.begin(), data_.end(), new_s1.begin() + kAt * 512);

  const std::string base = (dir_ / "base.img").string();
  const ULONGLONG requests = zhk::kernel::DiskRequestCount(0);
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  ASSERT_EQ(Write("S1", kAt, data_), STATUS_SUCCESS);
  std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  EXPECT_EQ(zhk::kernel::DiskRequestCount(0) - requests, log.size()) << "no copy reads the old contents";
  size_t last_data = 0, first_pagelet = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (!SegMapWrites(Pcb(), {log[i]}).empty()) {
      first_pagelet = std::min(first_pagelet, i);
    } else {
      last_data = i;
    }
  }
  ASSERT_LT(first_pagelet, log.size()) << "the pagelets are written";
  EXPECT_LT(last_data, first_pagelet) << "the data goes before the pagelets that point the snapshot at it";
  ASSERT_EQ(ReadDisks(), (std::vector<std::vector<UCHAR>>{old[0], new_s1, old[2]}));
  ASSERT_EQ(UnbindPool(), 0u);

  ForEveryCut(base, log, paths_[0], [&](bool) {
    std::vector<std::vector<UCHAR>> disks;
    BindAndRead(&disks);
    if (HasFatalFailure()) return;
    EXPECT_EQ(disks[0], old[0]) << "the virtual disk reads what it held";
    EXPECT_EQ(disks[2], old[2]) << "the other snapshot reads what it held";
    EXPECT_TRUE(disks[1] == old[1] || disks[1] == new_s1) << "the snapshot reads neither its old nor its new data";
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u);
}

TEST_F(SnapshotWholeWriteTest, AFailedDataWriteFailsTheRequestAndChangesNothing) {
  const std::vector<std::vector<UCHAR>> old = ReadDisks();
  ASSERT_TRUE(zhk::kernel::FailNthDiskRequest(0, 1, STATUS_IO_DEVICE_ERROR, false, zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(Write("S1", kAt, data_), STATUS_DEVICE_OFF_LINE);
  ASSERT_TRUE(zhk::kernel::ClearDiskFaults(0));
  EXPECT_EQ(ReadDisks(), old);
  Fte* f = mapFamTabEntry(Pcb()->FamilyTable, LONG(Disk("D")->FamilyNumber));
  EXPECT_TRUE(HoldsReleased(f));
  EXPECT_EQ(f->BusyCount, 0);
  // Nothing of the transaction reached the disk: metadata and I/O go on, and a bind finds the same.
  std::vector<UCHAR> new_s1 = old[1];
  std::copy(data_.begin(), data_.end(), new_s1.begin() + kAt * 512);
  ASSERT_EQ(Write("S1", kAt, data_), STATUS_SUCCESS);
  EXPECT_EQ(ReadDisks(), (std::vector<std::vector<UCHAR>>{old[0], new_s1, old[2]}));
  ASSERT_EQ(UnbindPool(), 0u);
  std::vector<std::vector<UCHAR>> disks;
  BindAndRead(&disks);
  EXPECT_EQ(disks, (std::vector<std::vector<UCHAR>>{old[0], new_s1, old[2]}));
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u);
}

}  // namespace

namespace {

// A whole-segment write of a snapshot that also covers a segment the snapshot owns already copies
// as any other (nothing it reads may change before the transaction), and reads back its data.
TEST_F(SnapshotWholeWriteTest, AWriteThatAlsoCoversAnOwnSegmentCopies) {
  ASSERT_EQ(Write("S1", 6 * kSegment + 1, Pattern(1, 54)), STATUS_SUCCESS);  // S1 owns segment 6 now
  std::vector<std::vector<UCHAR>> expect = ReadDisks();
  const std::vector<UCHAR> data = Pattern(2 * kSegment, 55);
  std::copy(data.begin(), data.end(), expect[1].begin() + 5 * kSegment * 512);
  const ULONGLONG requests = zhk::kernel::DiskRequestCount(0);
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0));
  ASSERT_EQ(Write("S1", 5 * kSegment, data), STATUS_SUCCESS);
  const size_t writes = zhk::kernel::DiskWriteLog(0).size();
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  EXPECT_GT(zhk::kernel::DiskRequestCount(0) - requests, writes) << "segment 5 is copied";
  EXPECT_EQ(ReadDisks(), expect);
}

}  // namespace

// The creation of a virtual disk on frames that a deleted, larger disk held (its partition table
// still lies in the first frame), cut after every write: after the bind the new disk is either
// absent or whole, with its own partition table over its whole size, a letter and a first sector
// of its partition that holds nothing of the deleted disk.
TEST_F(CrashCutTest, EveryCutOfADiskCreationLeavesItAbsentOrWhole) {
  const ULONGLONG old_sectors = ULONGLONG(kSegment) * 96, new_sectors = ULONGLONG(kSegment) * 64;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("OLD", old_sectors, 'O');
  ASSERT_EQ(Write("OLD", 32, Pattern(1, 31)), STATUS_SUCCESS);  // a boot sector in its partition
  Remove("OLD");

  const std::string base = (dir_ / "base.img").string();
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  ASSERT_EQ(CreateDisk("NEW", new_sectors), 0u);
  std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  ASSERT_EQ(UnbindPool(), 0u);

  ForEveryCut(base, log, paths_[0], [&](bool) {
    ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
    if (Dev("NEW") != nullptr) {
      ASSERT_NE(Disk("NEW")->FirstPartition, nullptr) << "the disk has its partition";
      EXPECT_EQ(Disk("NEW")->Length, new_sectors * 512);
      EXPECT_EQ(static_cast<QlPartitionExtension*>(Disk("NEW")->FirstPartition->DeviceExtension)
                    ->Info.PartitionLength.QuadPart,
                LONGLONG(new_sectors * 512 - 16384));
      ASSERT_EQ(Letter("NEW", 'N'), 0u);
      std::vector<UCHAR> boot;
      ASSERT_EQ(Read("NEW", 32, 1, &boot), STATUS_SUCCESS);
      EXPECT_EQ(boot, std::vector<UCHAR>(512, 0)) << "the deleted disk's boot sector";
    }
    ASSERT_EQ(UnbindPool(), 0u) << "unbind";
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u);
}


namespace {

// A pool on one unit of 16-sector segments (the offline checker's smallest) holding the virtual disk
// "D" on letter D, filled with a pattern.
class Seg16Test : public IoTest {
 protected:
  static constexpr ULONG kSeg = 16;
  void MakeFilledDisk(ULONGLONG sectors, ULONG seed) {
    MakePool(1, kSeg, 2, kUnitBytes);
    MakeDisk("D", sectors, 'D');
    ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors - 1), seed)), STATUS_SUCCESS);
  }
  // After a bind: each name that lost its letter gets it again.
  void LetterAgain(std::initializer_list<std::pair<const char*, char>> names) {
    for (auto [name, letter] : names) {
      if (Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
  }
};

}  // namespace
namespace {

// The seventeenth epoch of a family moves its epoch base past the pagelets written before its first
// epoch, and its transaction writes them again after the name and family tables. A cut between the
// two leaves tables that move the base on disk while the pagelets still carry their older sequence:
// the transaction is incomplete and rolled back, and its pagelets must be read under the base that
// stands. After every cut the snapshot reads what it held and the offline checker finds the images
// clean.
TEST_F(Seg16Test, AnEpochBaseMoveCutBeforeItsPageletsKeepsTheOlderPagelets) {
  if (access(QL_POOLCHECK_PATH, X_OK) != 0) GTEST_SKIP() << "ql-poolcheck is not built";
  constexpr ULONGLONG kSectors = 16 * kSeg;
  MakeFilledDisk(kSectors, 61);
  MakeSnapshot("D", "S", 'E');
  ASSERT_EQ(Write("D", 2 * kSeg, Pattern(3 * kSeg, 62)), STATUS_SUCCESS);  // copies for S
  // Sixteen epochs: a snapshot of S and its deletion, eight times.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "C" + std::to_string(i);
    MakeSnapshot("S", name, 'F');
    Remove(name);
  }
  const std::vector<UCHAR> old_d = ReadAll("D", kSectors), old_s = ReadAll("S", kSectors);
  const std::string base = (dir_ / "base.img").string();
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  ASSERT_EQ(Snapshot("S", "C8"), 0u);  // the seventeenth epoch
  const std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  ASSERT_EQ(UnbindPool(), 0u);
  for (size_t p = 0; p <= log.size(); ++p) {
    SCOPED_TRACE("cut after " + std::to_string(p) + " of " + std::to_string(log.size()) + " writes");
    ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(base, log, p, paths_[0]));
    qltest::PoolCheckRun run = qltest::RunPoolCheck({paths_[0]});
    EXPECT_EQ(run.exit, 0) << run.out;
    ASSERT_EQ(PoolOp(true, 1, kSeg, 2), 0u) << "bind";
    LetterAgain({{"D", 'D'}, {"S", 'E'}});
    EXPECT_EQ(ReadAll("S", kSectors), old_s) << "the snapshot reads what it held";
    EXPECT_EQ(ReadAll("D", kSectors), old_d);
    ASSERT_EQ(UnbindPool(), 0u) << "unbind";
  }
  ASSERT_EQ(PoolOp(true, 1, kSeg, 2), 0u);
}

}  // namespace

namespace {

// A deleted virtual disk leaves its root-map blocks, and the older copy of the family table that
// held it, behind: the offline checker counts them as what the next bind drops, no fault.
TEST_F(Seg16Test, ADeletedVirtualDiskLeavesNoFaultForTheChecker) {
  if (access(QL_POOLCHECK_PATH, X_OK) != 0) GTEST_SKIP() << "ql-poolcheck is not built";
  MakeFilledDisk(64 * kSeg, 65);
  MakeDisk("E", 32 * kSeg, 'E');
  Remove("D");
  ASSERT_EQ(UnbindPool(), 0u);
  qltest::PoolCheckRun run = qltest::RunPoolCheck({paths_[0]});
  EXPECT_EQ(run.exit, 0) << run.out;
  ASSERT_EQ(PoolOp(true, 1, kSeg, 2), 0u);
}

}  // namespace

namespace {

// A copy-on-write is stamped before it waits for the sheet locks of its pagelets. When it waits for
// a pagelet that an earlier transaction holds, that one completes meanwhile, and its copy of the
// pagelet is then overwritten by a third write of the pagelet: only the second one's blocks can
// still prove at the next bind that the first one completed (its other pagelets alone make it
// incomplete). Every cut from the third write on, the next write torn, keeps both earlier writes,
// which had been acknowledged.
TEST_F(Seg16Test, AWriteAcknowledgedBeforeItsPageletIsOverwrittenStaysAfterACut) {
  constexpr ULONGLONG kSectors = 64 * kSeg;
  MakeFilledDisk(kSectors, 71);
  MakeSnapshot("D", "S1", 'E');
  MakeSnapshot("D", "S2", 'F');
  MakeSnapshot("D", "S3", 'G');
  // Copies of segments 10 to 26 for the three snapshots: the free list hands out one entry of each
  // of the 16 pagelets in turn, so the copies of segments 10 and 26 share pagelet 0.
  for (ULONG segment = 10; segment <= 26; ++segment) {
    ASSERT_EQ(Write("D", segment * kSeg + 3, Pattern(1, 72 + segment)), STATUS_SUCCESS);
  }
  const std::vector<UCHAR> old_s3 = ReadAll("S3", kSectors);
  const std::vector<UCHAR> d = ReadAll("D", kSectors);
  std::vector<UCHAR> s1 = ReadAll("S1", kSectors), s2 = ReadAll("S2", kSectors);
  const std::vector<UCHAR> first = Pattern(2 * kSeg - 4, 91), second = Pattern(5, 92), third = Pattern(3, 93);
  std::copy(first.begin(), first.end(), s1.begin() + (10 * kSeg + 2) * 512);
  std::copy(second.begin(), second.end(), s2.begin() + (26 * kSeg + 4) * 512);
  std::vector<UCHAR> new_s3 = old_s3;
  std::copy(third.begin(), third.end(), new_s3.begin() + (10 * kSeg + 6) * 512);

  const std::string base = (dir_ / "base.img").string();
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0, base));
  // The first write (S1, segments 10 and 11: pagelets 0, 1 and 2) stamped and held at its copies;
  // the second (S2, segment 26: pagelets 0 and 3) stamped behind it, waiting for pagelet 0.
  const ULONGLONG stamped = Pcb()->LastAssignedTxSeq;
  auto wait_stamped = [&](ULONGLONG n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&Pcb()->LastAssignedTxSeq, __ATOMIC_ACQUIRE) < stamped + n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(0, true));
  NTSTATUS status1 = STATUS_PENDING, status2 = STATUS_PENDING;
  std::thread t1([&] { status1 = Write("S1", 10 * kSeg + 2, first); });
  const bool first_stamped = wait_stamped(1);
  std::thread t2([&] { status2 = Write("S2", 26 * kSeg + 4, second); });
  const bool second_stamped = wait_stamped(2);
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(0, false));
  t1.join();
  t2.join();
  ASSERT_TRUE(first_stamped && second_stamped);
  ASSERT_EQ(status1, STATUS_SUCCESS);
  ASSERT_EQ(status2, STATUS_SUCCESS);
  const size_t acknowledged = zhk::kernel::DiskWriteLog(0).size();
  // The third (S3, segment 10: pagelets 0 and 4) writes pagelet 0 over the first one's copy.
  ASSERT_EQ(Write("S3", 10 * kSeg + 6, third), STATUS_SUCCESS);
  const std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  ASSERT_EQ(ReadAll("S1", kSectors), s1);
  ASSERT_EQ(ReadAll("S2", kSectors), s2);
  ASSERT_EQ(UnbindPool(), 0u);

  for (size_t p = acknowledged; p <= log.size(); ++p) {
    for (ULONG torn : {0u, 1u}) {
      if (torn != 0 && p == log.size()) continue;
      SCOPED_TRACE("cut after " + std::to_string(p) + " of " + std::to_string(log.size()) + " writes" +
                   (torn != 0 ? ", the next one torn" : ""));
      ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(base, log, p, paths_[0], torn));
      ASSERT_EQ(PoolOp(true, 1, kSeg, 2), 0u) << "bind";
      LetterAgain({{"D", 'D'}, {"S1", 'E'}, {"S2", 'F'}, {"S3", 'G'}});
      EXPECT_EQ(ReadAll("S1", kSectors), s1) << "the first write was acknowledged";
      EXPECT_EQ(ReadAll("S2", kSectors), s2) << "the second write was acknowledged";
      EXPECT_EQ(ReadAll("D", kSectors), d);
      const std::vector<UCHAR> s3 = ReadAll("S3", kSectors);
      for (size_t k = 0; k < s3.size(); k += 512) {
        const bool as_old = std::equal(s3.begin() + k, s3.begin() + k + 512, old_s3.begin() + k);
        const bool as_new = std::equal(s3.begin() + k, s3.begin() + k + 512, new_s3.begin() + k);
        ASSERT_TRUE(as_old || as_new) << "sector " << k / 512 << " of S3";
      }
      ASSERT_EQ(UnbindPool(), 0u) << "unbind";
    }
  }
  ASSERT_EQ(PoolOp(true, 1, kSeg, 2), 0u);
}

}  // namespace
