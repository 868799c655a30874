// The I/O path over a real pool: requests reach the map engine as the front end sends them and
// become transfers on the units; copy-on-write keeps every snapshot as it was when it was taken.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "io_fixture.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_anchor.h"

using namespace iotest;

namespace {

constexpr ULONGLONG kUnitBytes = 8ull << 20;

class IoPathTest : public IoTest {};

// A snapshot of the pool's counters.
struct Counts {
  ULONG copy_outs, disk_reads, disk_writes, split_reads, split_writes;
  explicit Counts(const QLCB* pcb)
      : copy_outs(pcb->CopyOuts),
        disk_reads(pcb->DiskReads),
        disk_writes(pcb->DiskWrites),
        split_reads(pcb->SplitReads),
        split_writes(pcb->SplitWrites) {}
};

TEST_F(IoPathTest, ARequestInsideOneHomeRunIsOneTransfer) {
  MakePool(2, 16, 0, kUnitBytes);
  MakeDisk("D", 1024, 'D');
  const Counts before(Pcb());
  // 32 sectors across the boundary of segments 0 and 1, whose frames follow each other.
  const std::vector<UCHAR> data = Pattern(32, 1);
  ASSERT_EQ(Write("D", 8, data), STATUS_SUCCESS);
  std::vector<UCHAR> back;
  ASSERT_EQ(Read("D", 8, 32, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  const Counts after(Pcb());
  EXPECT_EQ(after.disk_writes - before.disk_writes, 1u);
  EXPECT_EQ(after.disk_reads - before.disk_reads, 1u);
  EXPECT_EQ(after.split_writes - before.split_writes, 0u);
  EXPECT_EQ(after.split_reads - before.split_reads, 0u);
  EXPECT_EQ(after.copy_outs, 0u);

  // A snapshot that reads the same home frames (segments 1 and 2; its partition table gave it a
  // copy of segment 0): the segment lookup merges them into one transfer.
  MakeSnapshot("D", "S", 'E');
  std::vector<UCHAR> d;
  ASSERT_EQ(Read("D", 16, 32, &d), STATUS_SUCCESS);
  const Counts snap(Pcb());
  ASSERT_EQ(Read("S", 16, 32, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, d);
  EXPECT_EQ(Pcb()->DiskReads - snap.disk_reads, 1u);
  EXPECT_EQ(Pcb()->SplitReads - snap.split_reads, 0u);
}

// Runs `change` while the pool configuration lock is held for writing, as a management operation
// holds it around whatever it changes.
void UnderConfigWriteLock(QLRB* config, const std::function<void()>& change) {
  std::atomic<bool> granted{false};
  {
    QlGlobalLock global;
    ASSERT_EQ(cluWriteLock(
                  config,
                  [](PVOID, ULONG_PTR flag, ULONG_PTR, ULONG) { reinterpret_cast<std::atomic<bool>*>(flag)->store(true); },
                  reinterpret_cast<ULONG_PTR>(&granted), 0),
              0u);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!granted) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the write lock was never granted";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  change();
  QlGlobalLock global;
  cluWriteUnlock(config, 0);
}

// The direct path remembers, per disk, its family and the home runs its requests fell into. Whatever
// changes under the configuration lock is seen by the next request: a run that moved is read at its
// new place, a smaller disk refuses what lies past its new end, and a snapshot makes writes copy.
TEST_F(IoPathTest, WhatADiskRemembersOfItsHomeRunsGivesWayToEveryConfigurationChange) {
  MakePool(1, 16, 0, kUnitBytes);
  MakeDisk("D", 64, 'D');
  MakeDisk("E", 64, 'E');
  const std::vector<UCHAR> d = Pattern(64, 11), e = Pattern(64, 12);
  ASSERT_EQ(Write("D", 0, d), STATUS_SUCCESS);
  ASSERT_EQ(Write("E", 0, e), STATUS_SUCCESS);
  auto run_of = [&](const char* name) {
    Fte* family = IoFamilyOf(Pcb(), Disk(name)->FamilyNumber);
    EXPECT_NE(family, nullptr);
    EXPECT_EQ(family->RootMaps.Flink->Flink, &family->RootMaps) << name << " has one root map";
    RootMap* map = CONTAINING_RECORD(family->RootMaps.Flink, Indexer, Header.Links);
    EXPECT_EQ(map->HighestUsed, 0) << name << " has one run";
    return mapRootMapEntry(map, 0);
  };
  QLRB* config = PoolExt()->PoolConfigLock;
  ASSERT_EQ(ReadAll("D", 64), d);  // learnt

  // D's run moves onto E's frames.
  Rme* run = run_of("D");
  const LONG home = run->Frame;
  UnderConfigWriteLock(config, [&] { run->Frame = run_of("E")->Frame; });
  EXPECT_EQ(ReadAll("D", 64), e) << "read at the run's old place";
  UnderConfigWriteLock(config, [&] { run->Frame = home; });
  EXPECT_EQ(ReadAll("D", 64), d);

  // D shrinks to 32 sectors.
  Nte* name = nullptr;
  LONG index = -1;
  ASSERT_EQ(mapNamTabFindSnapAndFam(Pcb()->NameTable, 0, LONG(Disk("D")->FamilyNumber), &index, &name), 0u);
  UnderConfigWriteLock(config, [&] { name->Size = 32; });
  std::vector<UCHAR> back;
  EXPECT_NE(Read("D", 32, 8, &back), STATUS_SUCCESS) << "read past the disk's new end";
  ASSERT_EQ(Read("D", 0, 8, &back), STATUS_SUCCESS);
  UnderConfigWriteLock(config, [&] { name->Size = 64; });

  // A snapshot: the next write to D copies first, and the snapshot keeps what D held (past segment
  // 0, which its partition table made its own).
  MakeSnapshot("D", "S", 'F');
  const Counts before(Pcb());
  ASSERT_EQ(Write("D", 40, Pattern(8, 13)), STATUS_SUCCESS);
  EXPECT_EQ(Pcb()->CopyOuts - before.copy_outs, 1u);
  ASSERT_EQ(Read("S", 16, 48, &back), STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), d.begin() + 16 * 512)) << "the snapshot lost what D held";
}

// A request that waited for the configuration lock while an unbind took its disk's pool away fails,
// and gives its hold on the lock back: otherwise every later change of the pool (an unmap, a
// delete) waits for that hold for ever.
TEST_F(IoPathTest, ARequestWhoseDiskLostItsPoolWhileItWaitedGivesTheConfigurationLockBack) {
  MakePool(1, 16, 0, kUnitBytes);
  MakeDisk("D", 64, 'D');
  QLRB* config = PoolExt()->PoolConfigLock;
  QLUCB* disk = Disk("D");
  QLCB* pcb = Pcb();
  auto set_pool = [&](QLCB* to) {
    KIRQL saved;
    QlAcquireSpinLock(&PoolExt()->SpinLock, &saved);
    disk->Pcb = to;
    QlReleaseSpinLock(&PoolExt()->SpinLock, saved);
  };
  NTSTATUS read = STATUS_PENDING;
  std::thread reader;
  UnderConfigWriteLock(config, [&] {
    std::vector<UCHAR> back;
    reader = std::thread([&, back]() mutable { read = Read("D", 0, 8, &back); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        QlGlobalLock global;
        if (!IsListEmpty(&config->WaitQueue)) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the read never waited for the lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What an unbind does at its end, under the lock.
    set_pool(nullptr);
  });
  reader.join();
  EXPECT_NE(read, STATUS_SUCCESS);
  const ULONG held = cluReadersHeld(config);
  EXPECT_EQ(held, 0u) << "the failed read kept its hold on the configuration lock";
  if (held != 0) {
    QlGlobalLock global;
    cluReadUnlock(config);  // so that what follows answers instead of waiting for ever
  }
  set_pool(pcb);
  Remove("D");
}

TEST_F(IoPathTest, CopyOnWriteCopiesASharedSegmentOnceForEverySharer) {
  MakePool(2, 16, 0, kUnitBytes);
  MakeDisk("D", 256, 'D');
  // Sector 0 holds the disk's partition table (each snapshot gets its own signature there).
  std::vector<UCHAR> old = ReadAll("D", 256);
  const std::vector<UCHAR> body = Pattern(255, 7);
  ASSERT_EQ(Write("D", 1, body), STATUS_SUCCESS);
  std::copy(body.begin(), body.end(), old.begin() + 512);
  MakeSnapshot("D", "S1", 'E');
  MakeSnapshot("D", "S2", 'F');
  const ULONG family = Disk("D")->FamilyNumber;
  auto without_sector0 = [](std::vector<UCHAR> v) { return std::vector<UCHAR>(v.begin() + 512, v.end()); };
  const std::vector<UCHAR> old_body = without_sector0(old);

  // One sector of the virtual disk in segment 4: one copy, read by both snapshots; the virtual
  // disk's home frame keeps only it.
  Counts before(Pcb());
  std::vector<UCHAR> expect_d = old;
  const std::vector<UCHAR> one = Pattern(1, 8);
  ASSERT_EQ(Write("D", 69, one), STATUS_SUCCESS);
  std::copy(one.begin(), one.end(), expect_d.begin() + 69 * 512);
  EXPECT_EQ(Pcb()->CopyOuts - before.copy_outs, 1u);
  auto copies = Copies(family, 4);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].second, 0x6) << "the copy is shared by snapshots 1 and 2";
  EXPECT_EQ(ReadAll("D", 256), expect_d);
  EXPECT_EQ(without_sector0(ReadAll("S1", 256)), old_body);
  EXPECT_EQ(without_sector0(ReadAll("S2", 256)), old_body);

  // Again: nothing is shared any more, nothing is copied.
  before = Counts(Pcb());
  ASSERT_EQ(Write("D", 70, one), STATUS_SUCCESS);
  std::copy(one.begin(), one.end(), expect_d.begin() + 70 * 512);
  EXPECT_EQ(Pcb()->CopyOuts - before.copy_outs, 0u);

  // Snapshot 1 writes the segment it shares with snapshot 2: its own copy; snapshot 2 keeps the
  // shared one alone.
  std::vector<UCHAR> expect_s1 = ReadAll("S1", 256);
  const std::vector<UCHAR> two = Pattern(2, 9);
  ASSERT_EQ(Write("S1", 78, two), STATUS_SUCCESS);
  std::copy(two.begin(), two.end(), expect_s1.begin() + 78 * 512);
  copies = Copies(family, 4);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].second | copies[1].second, 0x6);
  EXPECT_NE(copies[0].second, copies[1].second);

  // Snapshot 1 writes across two segments it shares with the virtual disk and snapshot 2: each
  // gets a copy of its own; the virtual disk's frames do not change.
  const std::vector<UCHAR> more = Pattern(20, 10);
  ASSERT_EQ(Write("S1", 140, more), STATUS_SUCCESS);
  std::copy(more.begin(), more.end(), expect_s1.begin() + 140 * 512);
  ASSERT_EQ(Copies(family, 8).size(), 1u);
  ASSERT_EQ(Copies(family, 9).size(), 1u);
  EXPECT_EQ(Copies(family, 8)[0].second, 0x2);
  EXPECT_EQ(Copies(family, 9)[0].second, 0x2);

  EXPECT_EQ(ReadAll("D", 256), expect_d);
  EXPECT_EQ(ReadAll("S1", 256), expect_s1);
  EXPECT_EQ(without_sector0(ReadAll("S2", 256)), old_body);
}

// A sequential write over shared segments whose frames follow each other copies them as one run:
// one read and one write of the unit per megabyte of copies, whatever the number of segments; the
// copies' new segment-map entries fill one pagelet before the next, so the transaction writes only
// the pagelets they fall in. The unit sees copies, pagelets and the data, in this order.
constexpr ULONG kRunSegment = 16;
constexpr ULONG kRunSegmentBytes = kRunSegment * 512;
constexpr ULONG kRunSegments = (1u << 20) / kRunSegmentBytes;  // the longest run one copy moves

struct CopyRunCase {
  const char* what;
  ULONG segments;  // shared segments the write covers
  ULONG runs;      // copies expected (a read and a write each)
};

class CopyRunTest : public IoTest, public ::testing::WithParamInterface<CopyRunCase> {};

TEST_P(CopyRunTest, ASequentialCopyOnWriteMovesItsSegmentsAsRunsAndWritesOnlyTheirPagelets) {
  const CopyRunCase& c = GetParam();
  MakePool(1, kRunSegment, 0, kUnitBytes);
  const ULONG sectors = (c.segments + 8) * kRunSegment;
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(sectors - 1, 41)), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');  // its partition table takes the segment map's first entry
  const std::vector<UCHAR> old_s = ReadAll("S", sectors);
  std::vector<UCHAR> expect_d = ReadAll("D", sectors);
  const std::vector<UCHAR> data = Pattern(c.segments * kRunSegment, 42);
  const ULONG first = 2 * kRunSegment;
  std::copy(data.begin(), data.end(), expect_d.begin() + first * 512);

  const ULONGLONG requests = zhk::kernel::DiskRequestCount(0);
  ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(0));
  ASSERT_EQ(Write("D", first, data), STATUS_SUCCESS);
  const std::vector<zhk::kernel::DiskWriteRecord> log = zhk::kernel::DiskWriteLog(0);
  ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(0));
  const ULONGLONG reads = zhk::kernel::DiskRequestCount(0) - requests - log.size();

  // The writes in the order they reached the unit: copies, pagelets (1,024-byte doublets, those
  // side by side in one transfer), data.
  std::vector<std::vector<UCHAR>> copies;
  ULONG pagelets = 0, pagelet_writes = 0, data_writes = 0;
  for (const zhk::kernel::DiskWriteRecord& r : log) {
    if (r.data == data) {
      ++data_writes;
      EXPECT_EQ(copies.size(), c.runs) << "the data goes after every copy";
    } else if (!SegMapWrites(Pcb(), {r}).empty()) {
      ++pagelet_writes;
      pagelets += ULONG(r.data.size() / 1024);
      EXPECT_EQ(copies.size(), c.runs) << "a pagelet goes after every copy";
      EXPECT_EQ(data_writes, 0u) << "the data goes after every pagelet";
    } else {
      EXPECT_EQ(r.data.size() % kRunSegmentBytes, 0u);
      EXPECT_LE(r.data.size(), size_t(kRunSegments) * kRunSegmentBytes);
      copies.push_back(r.data);
    }
  }
  EXPECT_EQ(reads, c.runs) << "one read per run of copies";
  ASSERT_EQ(copies.size(), c.runs) << "one write per run of copies";
  EXPECT_EQ(data_writes, 1u);
  // The new entries are the next ones of the sheet's free list, which takes its pagelets in groups
  // of eight, slot by slot (the snapshot's partition table took the first entry, in pagelet 0): the
  // pagelets of list positions 1 to n, eight for a run within a group, not one per entry.
  std::set<ULONG> touched;
  const ULONG per_group = MAP_SEGM_FREE_STRIPE * MAP_SEGM_PER_PAGELET;
  for (ULONG position = 1; position <= c.segments; ++position) {
    touched.insert(position / per_group * MAP_SEGM_FREE_STRIPE + position % per_group % MAP_SEGM_FREE_STRIPE);
  }
  EXPECT_EQ(pagelets, touched.size()) << "the pagelets the copies' entries fall in";
  EXPECT_LE(pagelets, 2 * MAP_SEGM_FREE_STRIPE);
  // The pagelets of a group lie side by side and go in one transfer when their next homes are in
  // one area: pagelet 0, written once more before (the snapshot's entry), goes to the other area.
  EXPECT_EQ(pagelet_writes, 2u) << "pagelet 0 apart, the rest of its group in one transfer";
  // The runs go out together: every run but the last is a whole megabyte.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<UCHAR> copied;
  for (const auto& run : copies) copied.insert(copied.end(), run.begin(), run.end());
  ASSERT_EQ(copied.size(), size_t(c.segments) * kRunSegmentBytes);
  EXPECT_TRUE(std::equal(copied.begin(), copied.end(), old_s.begin() + first * 512)) << "the runs hold the old data";
  EXPECT_EQ(ReadAll("D", sectors), expect_d);
  EXPECT_EQ(ReadAll("S", sectors), old_s);
}

INSTANTIATE_TEST_SUITE_P(IoPath, CopyRunTest,
                         ::testing::Values(CopyRunCase{"OneRun", 8, 1},
                                           CopyRunCase{"TwoRuns", kRunSegments + 32, 2}),
                         [](const ::testing::TestParamInfo<CopyRunCase>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(IoPathTest, EveryFamilyOfAPoolOnOneSmallUnitKeepsItsSnapshotsAndCopies) {
  // Each family with copies on a unit holds at least one segment-map sheet there (16 blocks of the
  // unit's region, whatever few entries it uses): a small unit's region must still hold one sheet
  // for every family besides the sheets its frames can fill.
  MakePool(1, 16, 0, kUnitBytes);
  const std::vector<UCHAR> before = Pattern(16, 1), after = Pattern(16, 2);
  for (int f = 0; f < 8; ++f) {
    const std::string disk = "D" + std::to_string(f), snap = "S" + std::to_string(f);
    ASSERT_NO_FATAL_FAILURE(MakeDisk(disk, 64, char('D' + f)));
    ASSERT_EQ(Write(disk, 16, before), STATUS_SUCCESS) << disk;
    ASSERT_NO_FATAL_FAILURE(MakeSnapshot(disk, snap, char('M' + f)));
    ASSERT_EQ(Write(disk, 16, after), STATUS_SUCCESS) << disk;
    std::vector<UCHAR> got;
    ASSERT_EQ(Read(snap, 16, 16, &got), STATUS_SUCCESS) << snap;
    EXPECT_EQ(got, before) << snap;
  }
  EXPECT_EQ(Pcb()->Flags & QLCB_POOL_FULL, 0u);
}

TEST_F(IoPathTest, ARequestPastTheEndOfItsDiskNeverReachesAnotherDisksFrames) {
  MakePool(1, 16, 0, kUnitBytes);
  MakeDisk("A", 256, 'A');
  MakeDisk("B", 256, 'B');
  const std::vector<UCHAR> b = Pattern(256, 3);
  ASSERT_EQ(Write("B", 0, b), STATUS_SUCCESS);
  // The device claims more than the virtual disk holds (a partition table, a stale length...).
  QLUCB* a = Disk("A");
  a->Length += 256 * 512;
  EXPECT_NE(Write("A", 250, Pattern(16, 4)), STATUS_SUCCESS);
  EXPECT_NE(Write("A", 256, Pattern(16, 4)), STATUS_SUCCESS);
  // With a snapshot the request goes through the segment maps: refused the same way.
  MakeSnapshot("A", "A1", 'C');
  EXPECT_NE(Write("A", 300, Pattern(8, 5)), STATUS_SUCCESS);
  a->Length -= 256 * 512;
  EXPECT_EQ(ReadAll("B", 256), b);
  // The pool still serves its disks.
  ASSERT_EQ(Write("A", 0, Pattern(8, 6)), STATUS_SUCCESS);
}

// ---- A full pool -------------------------------------------------------------------------------------------

// The pool's last frame goes to one copy; the next write that needs one finds the pool full. With
// wait-when-full it is parked until a deletion frees space, without it fails at once saying the disk is
// full; reads go on.
class FullPoolTest : public IoTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullPoolTest, ParksOrFailsWritesAndADeletionRestartsTheParkedOnes) {
  const bool wait = GetParam();
  {
    MakePool(1, 16, wait ? 2 | 1 : 2, kUnitBytes);
    // Every frame but two goes to the virtual disk; the snapshot's partition table takes one copy.
    const ULONG spare = 2;
    const ULONGLONG sectors = ULONGLONG(Pcb()->FreeSegments - spare) * 16;
    MakeDisk("D", sectors, 'D');
    MakeSnapshot("D", "S", 'E');
    ASSERT_EQ(Pcb()->FreeSegments, 1u);
    ASSERT_EQ(Write("D", 5 * 16, Pattern(1, 1)), STATUS_SUCCESS) << "the last frame";
    ASSERT_EQ(Pcb()->FreeSegments, 0u);
    const std::vector<UCHAR> data = Pattern(2, 2);
    NTSTATUS parked = STATUS_PENDING;
    std::thread writer([&] { parked = Write("D", 6 * 16 + 3, data); });
    if (wait) {
      // The write waits in the pool's queue; reads go on.
      for (int i = 0; i < 2000 && Pcb()->PoolFullWaiterCount == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(Pcb()->PoolFullWaiterCount, 1u);
      EXPECT_EQ(parked, STATUS_PENDING);
    } else {
      writer.join();
      EXPECT_EQ(parked, STATUS_DISK_FULL);
    }
    EXPECT_NE(Pcb()->Flags & QLCB_POOL_FULL, 0u);
    std::vector<UCHAR> back;
    EXPECT_EQ(Read("D", 6 * 16, 16, &back), STATUS_SUCCESS);
    EXPECT_EQ(Read("S", 6 * 16, 16, &back), STATUS_SUCCESS);
    // The deletion frees the copies and restarts what was parked.
    Remove("S");
    if (wait) writer.join();
    EXPECT_EQ(Pcb()->Flags & QLCB_POOL_FULL, 0u);
    if (!wait) {
      EXPECT_EQ(Write("D", 6 * 16 + 3, data), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(parked, STATUS_SUCCESS);
    }
    EXPECT_EQ(Read("D", 6 * 16 + 3, 2, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
  }
}

INSTANTIATE_TEST_SUITE_P(IoPath, FullPoolTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WaitWhenFull") : std::string("FailWhenFull");
                         });

// ---- A unit that fails -------------------------------------------------------------------------------------

// A copy-on-write whose copy cannot be read fails its request and releases every lock and hold it
// took; the snapshot still reads what it held, and later I/O and management work.
TEST_F(IoPathTest, AUnitErrorDuringCopyOnWriteReleasesEverythingItHeld) {
  MakePool(2, 16, 2, kUnitBytes);
  MakeDisk("D", 256, 'D');
  const std::vector<UCHAR> body = Pattern(255, 11);
  ASSERT_EQ(Write("D", 1, body), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');
  const std::vector<UCHAR> snap = ReadAll("S", 256);
  // The copy cannot be read: the disk is off line. The copy cannot be written because the units'
  // backing store is full: the disk is full, as a plain write into that store says.
  struct Fault {
    NTSTATUS status;
    zhk::kernel::DiskOps ops;
    NTSTATUS want;
  } faults[] = {{STATUS_IO_DEVICE_ERROR, zhk::kernel::DiskOps::kReads, STATUS_DEVICE_OFF_LINE},
                {STATUS_DISK_FULL, zhk::kernel::DiskOps::kWrites, STATUS_DISK_FULL}};
  for (const Fault& fault : faults) {
    for (ULONG u = 0; u < 2; ++u) {
      ASSERT_TRUE(zhk::kernel::FailNthDiskRequest(u, 1, fault.status, true, fault.ops));
    }
    EXPECT_EQ(Write("D", 70, Pattern(3, 12)), fault.want) << std::hex << fault.status;
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::ClearDiskFaults(u));
  }
  // A plain write into the full store, to a segment the snapshot does not share.
  const std::vector<UCHAR> fresh = Pattern(1, 14);
  ASSERT_EQ(Write("D", 70, fresh), STATUS_SUCCESS);
  for (ULONG u = 0; u < 2; ++u) {
    ASSERT_TRUE(zhk::kernel::FailNthDiskRequest(u, 1, STATUS_DISK_FULL, true, zhk::kernel::DiskOps::kWrites));
  }
  EXPECT_EQ(Write("D", 70, fresh), STATUS_DISK_FULL);
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::ClearDiskFaults(u));
  // Nothing is held any more.
  Fte* f = mapFamTabEntry(Pcb()->FamilyTable, LONG(Disk("D")->FamilyNumber));
  EXPECT_TRUE(HoldsReleased(f));
  EXPECT_EQ(f->BusyCount, 0);
  EXPECT_EQ(PoolExt()->PoolConfigLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(cluReadersHeld(PoolExt()->PoolConfigLock), 0u);
  EXPECT_EQ(f->FamilyLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(Pcb()->FreeMapLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(ReadAll("S", 256), snap) << "the snapshot reads what it held";
  // I/O and management go on.
  std::vector<UCHAR> expect = ReadAll("D", 256);
  const std::vector<UCHAR> data = Pattern(3, 13);
  ASSERT_EQ(Write("D", 70, data), STATUS_SUCCESS);
  std::copy(data.begin(), data.end(), expect.begin() + 70 * 512);
  EXPECT_EQ(ReadAll("D", 256), expect);
  EXPECT_EQ(ReadAll("S", 256), snap);
  MakeSnapshot("S", "S2", 'F');
  Remove("S");
  std::vector<UCHAR> s2 = ReadAll("S2", 256);
  EXPECT_TRUE(std::equal(s2.begin() + 512, s2.end(), snap.begin() + 512));
}

// A copy-on-write whose copy failed gives its frames and entries back once its transaction is
// retired, under the free-map lock. By then a later copy-on-write of the same family may be waiting
// for a sheet lock the failed one took, and a copy-on-write of another family may hold the free-map
// lock while the first sheet of its new segment map is written, a transaction retired only after
// the waiting one's. Every transfer is held until all three are in those places; then the failed
// one fails and the others complete.
TEST_F(IoPathTest, AFailedCopyOnWriteGivesBackWithoutHoldingUpLaterOnes) {
  MakePool(2, 16, 2, kUnitBytes);
  // Copies go to the unit with the most free frames (the first on a tie): D's home frames lie on
  // unit 1, the first copies of D and H (made when their snapshots are) and so their segment maps
  // on unit 2.
  MakeDisk("D", 512, 'D');
  MakeDisk("H", 64, 'H');
  ASSERT_EQ(Write("D", 0, Pattern(512, 41)), STATUS_SUCCESS);
  ASSERT_EQ(Write("H", 0, Pattern(64, 42)), STATUS_SUCCESS);
  MakeSnapshot("D", "S", 'E');
  MakeSnapshot("H", "T", 'F');
  auto free_frames = [&](ULONG unit) { return LONG(*mapUnitOf(Pcb(), unit)->FreeFrames); };
  // A filler on unit 2 leaves it 17 frames more than unit 1: A's 16 copies and B's one go to unit
  // 2, C's copy to unit 1, where H has no segment map yet.
  const LONG spare = free_frames(2) - free_frames(1) - 17;
  ASSERT_GT(spare, 0);
  ASSERT_EQ(CreateDisk("X", ULONGLONG(spare) * 16), 0u);
  ASSERT_EQ(free_frames(2), free_frames(1) + 17);
  std::vector<UCHAR> expect_d = ReadAll("D", 512);
  std::vector<UCHAR> expect_h = ReadAll("H", 64);
  const std::vector<UCHAR> s = ReadAll("S", 512);
  const std::vector<UCHAR> t = ReadAll("T", 64);
  Fte* f = IoFamilyOf(Pcb(), Disk("D")->FamilyNumber);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->FamilyLock, nullptr);

  struct Request {
    std::vector<UCHAR> buffer;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
  };
  auto start = [&](Request& r, const char* disk, ULONG first, std::vector<UCHAR> data) {
    r.buffer = std::move(data);
    KeInitializeEvent(&r.event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(first) * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, Dev(disk), r.buffer.data(), ULONG(r.buffer.size()), &at,
                                            &r.event, &r.iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(Dev(disk), irp);
  };
  auto reached = [](const std::function<bool()>& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!state()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  auto done = [](Request& r) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -20LL * 1000 * 1000 * 10;
    return KeWaitForSingleObject(&r.event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
  };
  auto mode = [](QLRB* lock) {
    QlGlobalLock global;
    return lock->Mode;
  };
  auto hold = [](bool on) {
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(u, on));
  };
  auto held = [] { return zhk::kernel::HeldDiskCompletions(0) + zhk::kernel::HeldDiskCompletions(1); };

  hold(true);
  // A: sixteen shared segments, so that its new entries lie in every pagelet of the sheet and it
  // takes every sheet lock of that sheet's group; its copy fails, unreported while held.
  ASSERT_TRUE(zhk::kernel::FailNthDiskRequest(0, 1, STATUS_IO_DEVICE_ERROR, false, zhk::kernel::DiskOps::kReads));
  Request a, b, c, e;
  start(a, "D", 16, Pattern(256, 44));
  ASSERT_TRUE(reached([&] { return held() >= 1; })) << "A's copy";
  // B: one more segment of D. Stamped after A, it waits for one of A's sheet locks, holding the
  // family lock.
  const std::vector<UCHAR> b_data = Pattern(4, 45);
  start(b, "D", 17 * 16 + 2, b_data);
  ASSERT_TRUE(reached([&] {
    return txnPendingCount(Pcb()) == 2 && mode(f->FamilyLock) == QL_MODE_WRITE &&
           mode(Pcb()->FreeMapLock) == QL_MODE_FREE;
  })) << "B waiting for a sheet lock";
  // E: another segment of D. Nothing of the family is stamped while B, stamped, waits for its sheet
  // locks: B holds the family lock, which the lookup and the copy-on-write of E both need.
  start(e, "D", 20 * 16, Pattern(16, 48));
  ASSERT_TRUE(reached([&] {
    bool waiting;
    {
      QlGlobalLock global;
      waiting = !IsListEmpty(&f->FamilyLock->WaitQueue);
    }
    ShopLockPool(Pcb());
    waiting = waiting || !IsListEmpty(&f->WaitQueue);
    ShopUnlockPool(Pcb());
    return waiting;
  })) << "E waiting for the family";
  EXPECT_EQ(txnPendingCount(Pcb()), 2u);
  // C: a segment of H. Stamped after B, it writes H's new segment map on unit 1 holding the
  // free-map lock.
  const std::vector<UCHAR> c_data = Pattern(4, 46);
  start(c, "H", 2 * 16 + 3, c_data);
  ASSERT_TRUE(reached([&] { return txnPendingCount(Pcb()) == 3 && mode(Pcb()->FreeMapLock) == QL_MODE_WRITE; }))
      << "C writing its new segment map";
  hold(false);
  ASSERT_TRUE(done(a)) << "A never completed";
  EXPECT_EQ(a.iosb.Status, STATUS_DEVICE_OFF_LINE);
  ASSERT_TRUE(done(b)) << "B never completed";
  ASSERT_TRUE(done(c)) << "C never completed";
  EXPECT_EQ(b.iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(c.iosb.Status, STATUS_SUCCESS);
  ASSERT_TRUE(done(e)) << "E never completed";
  EXPECT_EQ(e.iosb.Status, STATUS_SUCCESS);
  EXPECT_TRUE(HoldsReleased(f));
  std::copy(e.buffer.begin(), e.buffer.end(), expect_d.begin() + 20 * 16 * 512);
  std::copy(b_data.begin(), b_data.end(), expect_d.begin() + (17 * 16 + 2) * 512);
  std::copy(c_data.begin(), c_data.end(), expect_h.begin() + (2 * 16 + 3) * 512);
  EXPECT_EQ(ReadAll("D", 512), expect_d);
  EXPECT_EQ(ReadAll("H", 64), expect_h);
  EXPECT_EQ(ReadAll("S", 512), s);
  EXPECT_EQ(ReadAll("T", 64), t);
  // What A gave back is used again.
  ASSERT_EQ(Write("D", 16, Pattern(256, 47)), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll("S", 512), s);
}

// ---- Many requests at once ---------------------------------------------------------------------------------

// More requests than the pool has stack slots: the ones without a slot wait and start, in turn,
// as slots are released; every one completes with its data.
TEST_F(IoPathTest, RequestsBeyondThePoolsStackSlotsWaitForOneAndAllComplete) {
  MakePool(1, 16, 2, kUnitBytes);
  MakeDisk("D", 1024, 'D');
  std::vector<UCHAR> d = ReadAll("D", 1024);
  const std::vector<UCHAR> body = Pattern(1023, 31);
  ASSERT_EQ(Write("D", 1, body), STATUS_SUCCESS);
  std::copy(body.begin(), body.end(), d.begin() + 512);
  MakeSnapshot("D", "S", 'E');
  const std::vector<UCHAR> s = ReadAll("S", 1024);

  // Every transfer to the unit is held, so every request keeps its slot until the release.
  constexpr int kRequests = 72;
  struct Request {
    std::vector<UCHAR> buffer;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    ULONG first = 0;
    bool snapshot = false;
    bool write = false;
  };
  std::vector<Request> requests(kRequests);
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(0, true));
  std::vector<UCHAR> expect_d = d;
  for (int i = 0; i < kRequests; ++i) {
    Request& r = requests[size_t(i)];
    r.snapshot = i % 3 == 1;
    r.write = i % 3 == 2;  // writes of the virtual disk: copy-on-write in segments 32 .. 55
    r.first = r.write ? 512 + ULONG(i) * 4 : ULONG(i % 60) * 16 + 3;
    r.buffer = r.write ? Pattern(4, 100 + ULONG(i)) : std::vector<UCHAR>(8 * 512, 0xEE);
    if (r.write) std::copy(r.buffer.begin(), r.buffer.end(), expect_d.begin() + r.first * 512);
    KeInitializeEvent(&r.event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(r.first) * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(r.write ? IRP_MJ_WRITE : IRP_MJ_READ, Dev(r.snapshot ? "S" : "D"),
                                            r.buffer.data(), ULONG(r.buffer.size()), &at, &r.event, &r.iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(Dev(r.snapshot ? "S" : "D"), irp);
  }
  // Give the requests time to reach the engine; some wait for a slot.
  for (int i = 0; i < 2000 && Pcb()->Stacklet->Stalled == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(Pcb()->Stacklet->PeakStalled, 0u) << "no request waited for a slot";
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(0, false));
  for (Request& r : requests) {
    // Held completions are released as they finish; later transfers go through unheld.
    LARGE_INTEGER timeout;
    timeout.QuadPart = -20LL * 1000 * 1000 * 10;
    ASSERT_EQ(KeWaitForSingleObject(&r.event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    ASSERT_EQ(r.iosb.Status, STATUS_SUCCESS);
    if (r.write) continue;
    const std::vector<UCHAR>& src = r.snapshot ? s : d;
    EXPECT_TRUE(std::equal(r.buffer.begin(), r.buffer.end(), src.begin() + r.first * 512))
        << (r.snapshot ? "S" : "D") << " at " << r.first;
  }
  EXPECT_EQ(ReadAll("D", 1024), expect_d);
  EXPECT_EQ(ReadAll("S", 1024), s);
  // Spare slots kept per processor count in use until they are given back.
  ShopLockPool(Pcb());
  StackletFlushCaches(Pcb()->Stacklet);
  ShopUnlockPool(Pcb());
  EXPECT_EQ(Pcb()->Stacklet->InUse, 0u);
}

// What went wrong in a test of many threads, by kind: a count of each and the first case of each,
// so that a failure says which check it was.
enum class Failure { kWriteStatus, kReadStatus, kTornBlock, kStaleBlock, kSnapshotChanged, kCount };

class Failures {
 public:
  void Note(Failure kind, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[size_t(kind)];
    if (e.count++ == 0) e.first = what;
  }
  bool None() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(std::begin(entries_), std::end(entries_), [](const Entry& e) { return e.count == 0; });
  }
  std::string Report() const {
    static const char* const kNames[] = {"write status", "read status", "torn or misplaced block",
                                         "stale block", "changed snapshot read"};
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t k = 0; k < size_t(Failure::kCount); ++k) {
      if (entries_[k].count == 0) continue;
      text += std::string(kNames[k]) + ": " + std::to_string(entries_[k].count) + " (first: " + entries_[k].first +
              ")\n";
    }
    return text;
  }

 private:
  struct Entry {
    int count = 0;
    std::string first;
  };
  mutable std::mutex mutex_;
  Entry entries_[size_t(Failure::kCount)];
};

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

// Eight threads at once on one virtual disk with a snapshot, each writing only its own 4 KiB blocks
// (every eighth; the first write into a segment copies it for the snapshot, whose other block
// another thread writes) and reading runs of the disk and of the snapshot; with the units completing
// on their I/O threads and in the sender's thread. A read that overlaps a write of the same block may
// return old, new or mixed data (as from any disk), so a thread reads blocks of the disk only while
// no write of them is in flight: every block it reads must then be the last version written, whole
// and in its place. The snapshot never changes, and afterwards every sector of both is the model's.
TEST_F(IoPathTest, EightThreadsReadAndWriteOneVirtualDiskAgainstAModel) {
  constexpr ULONG kThreads = 8, kBlocks = 128, kBlockSectors = 8, kBlock = kBlockSectors * 512;
  MakePool(2, 16, 2, kUnitBytes);
  MakeDisk("D", kBlocks * kBlockSectors, 'D');
  const std::vector<UCHAR> before = Pattern(kBlocks * kBlockSectors, 77);
  ASSERT_EQ(Write("D", 0, before), STATUS_SUCCESS);
  // Block `block` as version v writes it (v = 0: what it held before the threads).
  auto fill = [&](std::vector<UCHAR>& data, size_t at, ULONG block, ULONG version) {
    if (version == 0) {
      std::copy_n(before.begin() + block * kBlock, kBlock, data.begin() + at);
      return;
    }
    for (ULONG s = 0; s < kBlockSectors; ++s) {
      UCHAR* sector = data.data() + at + s * 512;
      std::memset(sector, int((block * 13 + version * 7 + s) & 0xFF), 512);
      std::memcpy(sector, &block, sizeof block);
      std::memcpy(sector + 4, &version, sizeof version);
    }
  };
  // The version a block holds, or ~0u when it is torn or misplaced.
  auto version_of = [&](const std::vector<UCHAR>& data, size_t at, ULONG block) {
    std::vector<UCHAR> want(kBlock);
    ULONG version = 0;
    fill(want, 0, block, 0);
    if (std::equal(want.begin(), want.end(), data.begin() + at)) return version;
    std::memcpy(&version, data.data() + at + 4, sizeof version);
    if (version == 0) return ~0u;
    fill(want, 0, block, version);
    return std::equal(want.begin(), want.end(), data.begin() + at) ? version : ~0u;
  };
  // What each sector of a block holds: "b.v" for a sector that version v of block b wrote, "old"
  // for what the block held before the threads, "?" for anything else.
  auto describe = [&](const std::vector<UCHAR>& data, size_t at, ULONG block) {
    std::string text;
    for (ULONG s = 0; s < kBlockSectors; ++s) {
      const UCHAR* sector = data.data() + at + s * 512;
      ULONG b = 0, v = 0;
      std::memcpy(&b, sector, sizeof b);
      std::memcpy(&v, sector + 4, sizeof v);
      std::vector<UCHAR> want(kBlock);
      if (std::equal(sector, sector + 512, before.begin() + block * kBlock + s * 512)) {
        text += " old";
        continue;
      }
      if (b < kBlocks && v != 0) {
        fill(want, 0, b, v);
        if (std::equal(sector, sector + 512, want.begin() + s * 512)) {
          text += " " + std::to_string(b) + "." + std::to_string(v);
          continue;
        }
      }
      text += " ?";
    }
    return text;
  };
  struct QueuedAgain {  // the other tests' mode, however this one ends
    ~QueuedAgain() { zhk::kernel::SetLocalDiskCompletion(zhk::kernel::DiskCompletion::kQueued); }
  } queued_again;
  struct Mode {
    zhk::kernel::DiskCompletion completion;
    const char* snapshot;
    char letter;
  };
  for (const Mode& mode : {Mode{zhk::kernel::DiskCompletion::kQueued, "S1", 'E'},
                           Mode{zhk::kernel::DiskCompletion::kInlineAtPassive, "S2", 'F'}}) {
    SCOPED_TRACE(mode.snapshot);
    zhk::kernel::SetLocalDiskCompletion(mode.completion);
    MakeSnapshot("D", mode.snapshot, mode.letter);
    // (The snapshot's first sector differs from the disk's: it carries a signature of its own.)
    const std::vector<UCHAR> snapshot = ReadAll(mode.snapshot, kBlocks * kBlockSectors);
    const std::vector<UCHAR> now = ReadAll("D", kBlocks * kBlockSectors);
    std::vector<std::atomic<ULONG>> last(kBlocks);  // the owner's last completed write
    for (ULONG b = 0; b < kBlocks; ++b) last[b] = version_of(now, b * kBlock, b);
    std::vector<std::shared_mutex> guards(kBlocks);  // held while a block is written or read
    Failures failures;
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t + 1);
        std::vector<UCHAR> data(kBlock), back;
        for (ULONG i = 1; i <= 24; ++i) {
          const ULONG block = ULONG(random() % (kBlocks / kThreads)) * kThreads + t;
          const ULONG version = last[block] + 1;
          fill(data, 0, block, version);
          {
            std::unique_lock<std::shared_mutex> writing(guards[block]);
            if (NTSTATUS s = Write("D", ULONGLONG(block) * kBlockSectors, data); s != STATUS_SUCCESS) {
              failures.Note(Failure::kWriteStatus, "write of block " + std::to_string(block) + ": " + Hex(s));
            }
            last[block] = version;
          }
          const ULONG first = ULONG(random() % (kBlocks - 3)), count = 1 + ULONG(random() % 4);
          const bool of_snapshot = random() % 4 == 0;
          const char* name = of_snapshot ? mode.snapshot : "D";
          std::vector<std::shared_lock<std::shared_mutex>> reading;  // in block order: no cycle
          for (ULONG b = first; b < first + count && !of_snapshot; ++b) reading.emplace_back(guards[b]);
          if (NTSTATUS s = Read(name, ULONGLONG(first) * kBlockSectors, count * kBlockSectors, &back);
              s != STATUS_SUCCESS) {
            failures.Note(Failure::kReadStatus, std::string("read of ") + name + " at block " +
                                                    std::to_string(first) + ": " + Hex(s));
            continue;
          }
          for (ULONG b = first; b < first + count; ++b) {
            const size_t at = (b - first) * kBlock;
            if (of_snapshot) {
              if (!std::equal(back.begin() + at, back.begin() + at + kBlock, snapshot.begin() + b * kBlock)) {
                failures.Note(Failure::kSnapshotChanged, "block " + std::to_string(b) + " of the snapshot holds " +
                                                             describe(back, at, b));
              }
              continue;
            }
            const ULONG got = version_of(back, at, b);
            if (got == ~0u) {
              failures.Note(Failure::kTornBlock, "block " + std::to_string(b) + " of the disk holds " +
                                                     describe(back, at, b));
            } else if (got != last[b]) {
              failures.Note(Failure::kStaleBlock, "block " + std::to_string(b) + " read back as version " +
                                                      std::to_string(got) + ", last written " +
                                                      std::to_string(last[b]));
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(failures.None()) << failures.Report();
    const std::vector<UCHAR> d = ReadAll("D", kBlocks * kBlockSectors);
    for (ULONG b = 0; b < kBlocks; ++b) EXPECT_EQ(version_of(d, b * kBlock, b), last[b]) << "block " << b;
    EXPECT_EQ(ReadAll(mode.snapshot, kBlocks * kBlockSectors), snapshot);
    ASSERT_TRUE(HoldsReleased(mapFamTabEntry(Pcb()->FamilyTable, 0)));
  }
}

// ---- The model ---------------------------------------------------------------------------------------------

// Random writes (some in flight together), snapshots of the virtual disk and of snapshots, and
// deletions: after every step every disk reads back exactly what the model says it holds.
TEST_F(IoPathTest, EveryDiskReadsBackItsModelThroughRandomWritesSnapshotsAndDeletions) {
  const ULONG kSeed = getenv("IO_SEED") ? ULONG(atoi(getenv("IO_SEED"))) : 20261214;
  constexpr ULONG kSectors = 512;  // 64 segments of 8 sectors
  constexpr int kSteps = 160;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 rng(kSeed);
  MakePool(2, 8, 0, kUnitBytes);
  std::map<std::string, std::vector<UCHAR>> model;
  std::map<std::string, char> letters;
  std::string free_letters = "EFGHIJKLMNOPQRSTUVWXYZ";
  auto take_letter = [&]() {
    char c = free_letters.back();
    free_letters.pop_back();
    return c;
  };
  MakeDisk("V", kSectors, 'D');
  // Sector 0 holds the partition table, which a new snapshot rewrites with its own signature:
  // the random writes leave it alone, and a snapshot's sector 0 is taken as it reads.
  model["V"] = ReadAll("V", kSectors);
  const ULONG free_with_disk = Pcb()->FreeSegments;
  letters["V"] = 'D';
  ULONG serial = 0;
  auto pick = [&](bool snapshots_only) {
    std::vector<std::string> names;
    for (auto& [n, _] : model) {
      if (!snapshots_only || n != "V") names.push_back(n);
    }
    return names.empty() ? std::string() : names[rng() % names.size()];
  };
  auto check = [&](int step, const char* what) {
    for (auto& [n, contents] : model) {
      ASSERT_EQ(ReadAll(n, kSectors), contents) << "step " << step << " (" << what << "): " << n;
    }
  };
  for (int step = 0; step < kSteps; ++step) {
    const ULONG kind = rng() % 20;
    if (kind < 9) {
      const std::string n = pick(false);
      const ULONG first = 1 + rng() % (kSectors - 1);
      const ULONG count = 1 + rng() % std::min<ULONG>(40, kSectors - first);
      const std::vector<UCHAR> data = Pattern(count, ++serial);
      ASSERT_EQ(Write(n, first, data), STATUS_SUCCESS) << "step " << step;
      std::copy(data.begin(), data.end(), model[n].begin() + first * 512);
      check(step, "write");
    } else if (kind < 13) {
      // Four writes in flight together, each in its own quarter of some disk.
      struct W {
        std::string name;
        ULONG first;
        std::vector<UCHAR> data;
        NTSTATUS status = STATUS_PENDING;
      };
      std::vector<W> writes(4);
      for (ULONG q = 0; q < 4; ++q) {
        writes[q].name = pick(false);
        const ULONG quarter = kSectors / 4;
        const ULONG at = q == 0 ? 1 + rng() % (quarter - 1) : rng() % quarter;
        const ULONG count = 1 + rng() % std::min<ULONG>(24, quarter - at);
        writes[q].first = q * quarter + at;
        writes[q].data = Pattern(count, ++serial);
      }
      std::vector<std::thread> threads;
      for (W& w : writes) threads.emplace_back([&, p = &w] { p->status = Write(p->name, p->first, p->data); });
      for (auto& t : threads) t.join();
      for (W& w : writes) {
        ASSERT_EQ(w.status, STATUS_SUCCESS) << "step " << step;
        std::copy(w.data.begin(), w.data.end(), model[w.name].begin() + w.first * 512);
      }
      check(step, "writes in flight together");
    } else if (kind < 17) {
      if (model.size() >= 7) continue;
      const std::string parent = pick(false);
      const std::string n = "S" + std::to_string(++serial);
      const char letter = take_letter();
      MakeSnapshot(parent, n, letter);
      model[n] = model[parent];
      std::vector<UCHAR> sector0;
      ASSERT_EQ(Read(n, 0, 1, &sector0), STATUS_SUCCESS);
      std::copy(sector0.begin(), sector0.end(), model[n].begin());
      letters[n] = letter;
      check(step, "snapshot");
    } else {
      const std::string n = pick(true);
      if (n.empty()) continue;
      Remove(n);
      model.erase(n);
      free_letters.push_back(letters[n]);
      letters.erase(n);
      check(step, "deletion");
    }
    if (HasFatalFailure()) return;
  }
  // Every copy-on-write released what it held, and once the snapshots are gone every copy's frame
  // is free again.
  Fte* f = mapFamTabEntry(Pcb()->FamilyTable, LONG(Disk("V")->FamilyNumber));
  EXPECT_TRUE(HoldsReleased(f));
  EXPECT_EQ(f->BusyCount, 0);
  EXPECT_EQ(PoolExt()->PoolConfigLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(cluReadersHeld(PoolExt()->PoolConfigLock), 0u);
  for (auto it = letters.begin(); it != letters.end();) {
    if (it->first == "V") {
      ++it;
      continue;
    }
    Remove(it->first);
    model.erase(it->first);
    it = letters.erase(it);
  }
  EXPECT_EQ(Pcb()->FreeSegments, free_with_disk);
  check(kSteps, "every snapshot deleted");
}

}  // namespace
