// The map engine's disk and snapshot operations and pool-level entries against image-backed units,
// with the real pool layer: the limits of a pool, what a refusal leaves, the maps a rebind rebuilds,
// and what a crash or a failure in the middle of an operation leaves on disk and in memory.
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "snapshot_disk/engine/tests/engine_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/txn/txn.h"

using namespace pooltest;
using enginetest::EnginePoolTest;

namespace {

using MapOp = void (*)(QLCB*, ULONG, PIRP, ULONG);

ULONG Api(ULONG internal) { return ULONG(MapVMSToNTError(internal)); }

class MapOpsTest : public EnginePoolTest {
 protected:
  void SetUp() override {
    EnginePoolTest::SetUp();
    ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
  }
  QLCB* Pcb() { return pool_->Pcb; }

  // Runs one disk or snapshot operation sent to `target` (the pool device when nullptr); answers
  // the request's status word (0: done).
  ULONG Run(MapOp op, ULONG code, PDEVICE_OBJECT target, const char* name, const char* third = nullptr,
            ULONGLONG capacity = 0, UCHAR letter = 0) {
    QlMgmtRequest r = QlMakeMgmtRequest(code);
    std::strcpy(reinterpret_cast<char*>(r.payload), "GOLD");
    std::strncpy(reinterpret_cast<char*>(r.payload + qlpayload::kDiskName), name, 32);
    if (third != nullptr) std::strncpy(reinterpret_cast<char*>(r.payload + qlpayload::kThirdName), third, 32);
    if (letter != 0) r.payload[qlpayload::kThirdName] = letter;
    std::memcpy(r.payload + qlpayload::kCapacity, &capacity, 8);
    PIRP irp = IoAllocateIrp(4, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->AssociatedIrp.SystemBuffer = &r;
    EXPECT_NE(AttachContext(irp, target != nullptr ? target : pool_->DeviceObject,
                                                      pool_->DeviceObject, &r),
              nullptr);
    {
      std::lock_guard<std::mutex> lock(D().mu);
      D().done = false;
      D().mgmt_success = 0xFFFFFFFF;
    }
    if (fail_nth_ != 0) zhk::kernel::FailPoolAllocationAfter(fail_nth_);
    op(nullptr, 0, irp, 0);
    Wait();
    zhk::kernel::ClearPoolFailures();
    FreeIrp(irp);  // the operation gave its stack slot back
    std::lock_guard<std::mutex> lock(D().mu);
    EXPECT_EQ(D().mgmt_success, r.status == 0 ? 1u : 0u);
    EXPECT_EQ(pool_->PoolConfigLock->Mode, QL_MODE_FREE) << "the configuration lock is released";
    return r.status;
  }
  ULONG CreateDisk(const char* name, ULONGLONG sectors) {
    return Run(mapCreateDisk, QlOpCreatePrimaryDisk, nullptr, name, nullptr, sectors);
  }
  ULONG Segments(ULONG n) { return n * kSegment; }
  ULONG CreateSnap(const char* parent, const char* name) {
    return Run(mapCreateSnap, QlOpCreateSnap, nullptr, parent, name);
  }
  ULONG Remove(const char* name) { return Run(mapRemoveDisk, QlOpDeleteQuillet, nullptr, name); }
  ULONG BindTo(QLUCB* disk, const char* name, UCHAR letter) {
    return Run(mapBindDisk, QlOpMapDisk, disk->DeviceObject, name, nullptr, 0, letter);
  }
  ULONG UnbindFrom(QLUCB* disk) { return Run(mapUnbindDisk, QlOpUnbindQuillet, disk->DeviceObject, ""); }
  QLUCB* NewDiskDevice(ULONG number) {
    QLUCB* disk = MakeDisk(pool_, number, "", 1 << 20);
    disk->Pcb = nullptr;
    return disk;
  }

  Nte* Name(const char* name) {
    Nte* e = nullptr;
    LONG index = -1;
    return mapNamTabFindName(Pcb()->NameTable, name, &index, &e) == 0 ? e : nullptr;
  }

  // Everything of the pool's maps that a rebind must rebuild, in a canonical order (a map read at
  // bind may hold its runs in another order): names, families, home runs, copies with their hash
  // chains, free space.
  std::string State() {
    QLCB* pcb = Pcb();
    std::ostringstream out;
    std::vector<std::string> names;
    for (ULONG i = 0; i < mapNamTabCount(pcb->NameTable); ++i) {
      Nte* e = mapNamTabEntry(pcb->NameTable, LONG(i));
      std::ostringstream n;
      n << "name " << std::string(e->Name, strnlen(e->Name, sizeof e->Name)) << " family " << e->Family << " snap "
        << e->Snapshot << " size " << e->Size << " flags " << (e->Flags & NTE_FLAG_OPTION) << " letter "
        << e->DriveLetter << " created " << e->CreationTime;
      names.push_back(n.str());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out << n << "\n";
    for (LONG i = 0; pcb->FamilyTable != nullptr && i <= pcb->FamilyTable->HighestUsed; ++i) {
      Fte* f = mapFamTabEntry(pcb->FamilyTable, i);
      if (f->InUse == -1) continue;
      out << "family " << i << " mask " << f->SnapshotMask << " epoch base " << f->Epochs.BaseSequence << " hash "
          << (f->Hash != nullptr) << " lock " << (f->FamilyLock != nullptr) << "\n";
      std::vector<std::string> runs;
      for (PLIST_ENTRY q = f->RootMaps.Flink; q != &f->RootMaps; q = q->Flink) {
        RootMap* map = CONTAINING_RECORD(q, RootMap, Header.Links);
        for (LONG e = 0; e <= map->HighestUsed; ++e) {
          Rme* r = mapRootMapEntry(map, e);
          if (r->Length <= 0) continue;
          runs.push_back("  home " + std::to_string(r->Segment) + "+" + std::to_string(r->Length) + " unit " +
                         std::to_string(mapRootMapMember(map)->UnitNumber) + " frame " + std::to_string(r->Frame));
        }
      }
      std::sort(runs.begin(), runs.end());
      for (const std::string& r : runs) out << r << "\n";
      std::vector<std::string> copies;
      for (PLIST_ENTRY q = f->SegMaps.Flink; q != &f->SegMaps; q = q->Flink) {
        SegMap* map = CONTAINING_RECORD(q, SegMap, Header.Links);
        for (ULONG j = 0; j <= ULONG(map->CapacityIndex); ++j) {
          SegEntry* e = mapSegMapEntry(map, j);
          if (e == nullptr || SegEntryIsFree(e)) continue;
          ULONG chained = 0;
          if (f->Hash != nullptr) {
            const ULONG bucket = mapHashBucketOf(f->Hash, SegEntrySegment(e));
            const SegRef me = SegRefMake(mapSegMapUnit(map)->UnitNumber, j);
            SegRef ref = SEGREF_NONE;
            for (mapHashGetEntry(bucket, f, SEGREF_NONE, &ref, nullptr); !SegRefIsNone(ref);
                 mapHashGetEntry(bucket, f, ref, &ref, nullptr)) {
              if (ref == me) chained = 1;
            }
          }
          copies.push_back("  copy " + std::to_string(SegEntrySegment(e)) + " unit " +
                           std::to_string(mapSegMapUnit(map)->UnitNumber) + " frame " +
                           std::to_string(SegEntryFrame(e)) + " mask " + std::to_string(SegEntryMask(e)) +
                           " hashed " + std::to_string(chained));
        }
      }
      std::sort(copies.begin(), copies.end());
      for (const std::string& c : copies) out << c << "\n";
    }
    out << "free " << pcb->FreeSegments << " of " << pcb->TotalSegments << "\n";
    for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
      out << "unit " << m->UnitNumber << " free " << m->FreeDataSegments << " map";
      EXPECT_EQ(mapFreeMapCheck(m->FreeMapRoot), nullptr);
      EXPECT_EQ(ULONG(m->FreeMapRoot->Aggregate), m->FreeDataSegments) << "unit " << m->UnitNumber;
      for (LONG i = 0; i <= m->FreeMapRoot->HighestUsed; ++i) {
        Fme* r = mapFreeMapEntry(m->FreeMapRoot, i);
        out << " " << r->Start << "+" << r->Length;
      }
      out << "\n";
    }
    return out.str();
  }

  // The offline checker's view of the units: its exit code and the part that describes the disks
  // and snapshots.
  std::pair<int, std::string> Checker() {
    qltest::PoolCheckRun run = qltest::RunPoolCheck({paths_[0], paths_[1]});
    size_t disks = run.out.find("\nDisks and snapshots");
    size_t findings = run.out.find("\nFindings:");
    std::string logical = disks != std::string::npos && findings != std::string::npos
                              ? run.out.substr(disks, findings - disks)
                              : run.out;
    return {run.exit, logical};
  }

  ULONG fail_nth_ = 0;  // the operation's n-th allocation fails (0: none)

  // Copy-on-write copies of segments of the family of `disk`, as the I/O path would record them:
  // each takes a free frame of its unit and an entry of the family's segment map on that unit
  // (crediting a sole sharer's space), and the pagelets are written as one transaction.
  struct Copy {
    ULONG unit;
    LONG segment;
    USHORT mask;
  };
  ULONG AddCopies(const char* disk, const std::vector<Copy>& copies) {
    QLCB* pcb = Pcb();
    Fte* family = mapFamTabEntry(pcb->FamilyTable, Name(disk)->Family);
    std::atomic<bool> done{false};
    std::atomic<ULONG> result{0};
    struct Waiter {
      std::atomic<bool>* done;
      std::atomic<ULONG>* result;
      static void Continue(PVOID user, ULONG, PIRP, ULONG status) {
        auto* w = static_cast<Waiter*>(user);
        *w->result = status;
        *w->done = true;
      }
    } waiter{&done, &result};
    Txb* txb = nullptr;
    EXPECT_EQ(mapTxbAlloc(&txb, nullptr, pcb), 0u);
    mapTxbSetContinuation(txb, Waiter::Continue, &waiter, 0, nullptr);
    txb->FamilyEntry = family;
    EXPECT_EQ(mapTxbStamp(txb, 0, 0, 0), 0u);
    for (const Copy& c : copies) {
      QLMB* member = nullptr;
      mapFindQLMB(pcb, c.unit, &member);
      LONG length = 0, frame = -1;
      mapFreeMapTakeFrom(1, &length, &frame, &member->FreeMapRoot);
      EXPECT_EQ(length, 1);
      member->FreeDataSegments -= 1;
      pcb->FreeSegments -= 1;
      SegMap* m = nullptr;
      EXPECT_EQ(mapSegMapDemand(pcb, family, c.unit, &m), 0u);
      SegRef ref = SEGREF_NONE;
      mapSegMapGetFreeEntry(SEGREF_NONE, m, &ref);
      EXPECT_EQ(mapSegMapRemoveFreeEntry(ref, m), 0u);
      MapSegRecord r{c.segment, frame, ref, c.mask, -1, {-1, -1}, 0};
      EXPECT_EQ(mapSegMapApplyRecord(pcb, family, &r, ref, txb->Sequence, nullptr, nullptr), 0u);
    }
    txb->SegMapParts = txb->TotalParts = mapSegMapCountStamped(family, txb->Sequence);
    mapSegMapUpdateDisk(pcb, family, txb, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (RunDeferred() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(done.load());
    return result;
  }

  // Rebinds the pool from its units.
  void Rebind() {
    ASSERT_EQ(Unbind(), 1u);
    ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
  }
};

TEST_F(MapOpsTest, LimitsOfAPoolAndTheReuseOfNumbers) {
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(CreateDisk(("vd" + std::to_string(i)).c_str(), Segments(4)), 0u) << i;
  }
  EXPECT_EQ(CreateDisk("vd9", Segments(4)), Api(MAP_STATUS_NO_FAMILY));
  for (int n = 1; n <= 12; ++n) {
    ASSERT_EQ(CreateSnap("vd1", ("s" + std::to_string(n)).c_str()), 0u) << n;
  }
  EXPECT_EQ(CreateSnap("vd1", "s13"), Api(MAP_STATUS_NO_SNAPSHOT_NUMBER));
  // The lowest free numbers come back first; a family number too.
  ASSERT_EQ(Remove("s5"), 0u);
  ASSERT_EQ(Remove("s3"), 0u);
  ASSERT_EQ(CreateSnap("s2", "t1"), 0u);
  ASSERT_EQ(CreateSnap("vd1", "t2"), 0u);
  EXPECT_EQ(Name("t1")->Snapshot, 3u);
  EXPECT_EQ(Name("t2")->Snapshot, 5u);
  ASSERT_EQ(Remove("vd3"), 0u);
  // Refusals change nothing.
  const std::string before = State();
  struct Refusal {
    const char* what;
    std::function<ULONG()> run;
    ULONG status;
  };
  const std::vector<Refusal> refusals = {
      {"a name in another letter case", [&] { return CreateDisk("VD2", Segments(4)); }, Api(MAP_STATUS_NAME_EXISTS)},
      {"a snapshot named as a disk", [&] { return CreateSnap("vd2", "Vd4"); }, Api(MAP_STATUS_NAME_EXISTS)},
      {"a virtual disk with snapshots", [&] { return Remove("vd1"); }, MAP_STATUS_HAS_SNAPSHOTS},
      {"an unknown name", [&] { return Remove("nothing"); }, Api(MAP_STATUS_NO_SUCH_NAME)},
      {"a snapshot of an unknown parent", [&] { return CreateSnap("nothing", "x"); }, Api(MAP_STATUS_NO_SUCH_NAME)},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.run(), r.status) << r.what;
    EXPECT_EQ(State(), before) << r.what;
  }
  ASSERT_EQ(CreateDisk("vd10", Segments(4)), 0u);
  EXPECT_EQ(Name("vd10")->Family, 2);
  const std::string full = State();
  // Everything still stands after a rebind, and the checker agrees.
  Rebind();
  EXPECT_EQ(State(), full);
  auto [exit, logical] = Checker();
  EXPECT_EQ(exit, 0) << logical;
}

TEST_F(MapOpsTest, CapacityAndFreeSpace) {
  QLCB* pcb = Pcb();
  const ULONG free = pcb->FreeSegments;
  const std::string empty = State();
  struct Case {
    const char* what;
    ULONGLONG sectors;
    ULONG status;
  };
  const std::vector<Case> refused = {
      {"one segment more than is free", ULONGLONG(free + 1) * kSegment, Api(MAP_STATUS_NO_SPACE)},
      {"a capacity of 0", 0, Api(QL_STATUS_BAD_PARAMETER)},
      {"a capacity beyond 32 bits", 0x100000000ull + kSegment, Api(QL_STATUS_UNIT_TOO_LARGE)},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(CreateDisk("big", c.sectors), c.status) << c.what;
    EXPECT_EQ(State(), empty) << c.what;
  }
  // Exactly the free space: the disk spans both units.
  ASSERT_EQ(CreateDisk("big", ULONGLONG(free) * kSegment - 3), 0u);
  EXPECT_EQ(pcb->FreeSegments, 0u);
  ASSERT_EQ(Remove("big"), 0u);
  EXPECT_EQ(State(), empty);

  // A unit whose root-map region has no block left refuses the disk and keeps nothing.
  ASSERT_EQ(CreateDisk("vd1", Segments(3)), 0u);
  const std::string one = State();
  std::vector<LONG> marked;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    for (LONG b = 0; b <= m->RootBitmap->HighestBit; ++b) {
      if (!bitmapTestBit(m->RootBitmap, b)) {
        bitmapSetBit(m->RootBitmap, b);
        marked.push_back(LONG(m->UnitNumber) << 16 | b);
      }
    }
  }
  EXPECT_EQ(CreateDisk("vd2", Segments(3)), Api(MAP_STATUS_ROOT_REGION_FULL));
  for (LONG v : marked) {
    QLMB* m = nullptr;
    mapFindQLMB(pcb, ULONG(v >> 16), &m);
    bitmapClearBit(m->RootBitmap, v & 0xFFFF);
  }
  EXPECT_EQ(State(), one);

  // A pool flagged full refuses snapshots until the flag is cleared by the restart of its waiters.
  ShopLockPool(pcb);
  pcb->Flags |= QLCB_POOL_FULL;
  ShopUnlockPool(pcb);
  EXPECT_EQ(CreateSnap("vd1", "s1"), Api(MAP_STATUS_NO_SPACE));
  EXPECT_EQ(State(), one);
  mapRestartPoolFullWaiters(pcb);
  EXPECT_EQ(pcb->Flags & QLCB_POOL_FULL, 0u);
  EXPECT_EQ(CreateSnap("vd1", "s1"), 0u);
}

TEST_F(MapOpsTest, BindingAndDeletingBoundNames) {
  ASSERT_EQ(CreateDisk("vd1", Segments(5)), 0u);
  ASSERT_EQ(CreateSnap("vd1", "s1"), 0u);
  QLUCB* disk = NewDiskDevice(20);
  QLUCB* other = NewDiskDevice(21);
  // The letter recorded is the one asked for: nothing is written.
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u));
  ASSERT_EQ(BindTo(disk, "s1", 0), 0u);
  size_t written = zhk::kernel::DiskWriteLog(0).size() + zhk::kernel::DiskWriteLog(1).size();
  for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(disk->Pcb, Pcb());
  EXPECT_EQ(disk->PoolConfigLock, pool_->PoolConfigLock);
  EXPECT_EQ(disk->SnapshotNumber, 1u);
  EXPECT_NE(Name("s1")->Flags & NTE_FLAG_BOUND, 0u);
  // A bound name is neither deleted nor shown on a second device.
  EXPECT_EQ(Remove("s1"), Api(MAP_STATUS_BOUND));
  EXPECT_EQ(BindTo(other, "s1", 0), Api(MAP_STATUS_BOUND));
  EXPECT_EQ(other->Pcb, nullptr);
  ASSERT_EQ(UnbindFrom(disk), 0u);
  EXPECT_EQ(disk->Pcb, nullptr);
  EXPECT_EQ(Name("s1")->Flags & NTE_FLAG_BOUND, 0u);
  // A new letter is written and survives a rebind; the bound flag does not.
  ASSERT_EQ(BindTo(other, "vd1", 'G'), 0u);
  EXPECT_EQ(Name("vd1")->DriveLetter, ULONG('G'));
  ASSERT_EQ(UnbindFrom(other), 0u);
  EXPECT_EQ(Name("vd1")->DriveLetter, 0u) << "an unbind clears the letter";
  ASSERT_EQ(BindTo(other, "vd1", 'H'), 0u);
  other->Pcb = nullptr;  // the device goes with the pool
  Rebind();
  EXPECT_EQ(Name("vd1")->DriveLetter, ULONG('H'));
  EXPECT_EQ(Name("vd1")->Flags & NTE_FLAG_BOUND, 0u);
  ASSERT_EQ(Remove("s1"), 0u);
}

TEST_F(MapOpsTest, ARebindRebuildsTheMapsTheOperationsMade) {
  ASSERT_EQ(CreateDisk("vd1", Segments(30)), 0u);
  ASSERT_EQ(CreateDisk("vd2", Segments(7)), 0u);
  ASSERT_EQ(CreateDisk("vd3", Segments(11)), 0u);
  ASSERT_EQ(Remove("vd2"), 0u);  // a hole in the free space
  ASSERT_EQ(CreateDisk("vd4", Pcb()->FreeSegments / 2 * kSegment), 0u);  // spans the hole and both units
  ASSERT_EQ(CreateSnap("vd1", "s1"), 0u);
  ASSERT_EQ(AddCopies("vd1", {{1, 3, 0x2}, {2, 7, 0x2}, {2, 8, 0x2}, {1, 29, 0x2}}), 0u);
  ASSERT_EQ(CreateSnap("s1", "s2"), 0u);  // shares every copy of s1
  ASSERT_EQ(AddCopies("vd1", {{2, 4, 0x4}, {1, 9, 0x6}}), 0u);
  ASSERT_EQ(CreateSnap("vd3", "t1"), 0u);
  ASSERT_EQ(AddCopies("vd3", {{1, 2, 0x2}}), 0u);
  ASSERT_EQ(Remove("t1"), 0u);  // the family's last snapshot: its copy's frame comes back
  EXPECT_EQ(Name("s1")->Size, 0u) << "its copies went to s2 as well";
  EXPECT_EQ(Name("s2")->Size, kSegment) << "its own copy of segment 4";
  const std::string before = State();
  EXPECT_NE(before.find("copy 3 unit 1"), std::string::npos) << before;
  Rebind();
  EXPECT_EQ(State(), before);
  // The offline checker reads the same pool: free space, and no findings.
  qltest::PoolCheckRun run = qltest::RunPoolCheck({paths_[0], paths_[1]});
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("space: " + std::to_string(Pcb()->FreeSegments) + " of " +
                         std::to_string(Pcb()->TotalSegments) + " segments free"),
            std::string::npos)
      << run.out;
  for (const char* snapshot : {"s1", "s2"}) {
    const std::string owns = "\"" + std::string(snapshot) + "\" snapshot " + std::to_string(Name(snapshot)->Snapshot) +
                             ", owns " + std::to_string(Name(snapshot)->Size) + " sectors (recorded ";
    EXPECT_NE(run.out.find(owns), std::string::npos) << owns << "\n" << run.out;
  }
  // A second round trip changes nothing either.
  Rebind();
  EXPECT_EQ(State(), before);
}

}  // namespace

namespace {

// Operations walked through their failures, one after the other on one pool.
struct Walked {
  const char* what;
  std::function<ULONG()> run;
};

TEST_F(MapOpsTest, AnAllocationFailureAnywhereLeavesMemoryAndDiskAsBefore) {
  ASSERT_EQ(CreateDisk("vd1", Segments(9)), 0u);
  QLUCB* disk = NewDiskDevice(20);
  const std::vector<Walked> ops = {
      {"create a virtual disk", [&] { return CreateDisk("vd2", Segments(40)); }},
      {"create the first snapshot", [&] { return CreateSnap("vd1", "s1"); }},
      {"copies", [&] { return AddCopies("vd1", {{1, 3, 0x2}, {2, 5, 0x2}, {1, 6, 0x2}}); }},
      {"create a snapshot of a snapshot", [&] { return CreateSnap("s1", "s2"); }},
      {"copies of the new snapshot", [&] { return AddCopies("vd1", {{2, 7, 0x4}, {2, 8, 0x2}}); }},
      {"bind with a letter", [&] { return BindTo(disk, "s2", 'K'); }},
      {"unbind", [&] { return UnbindFrom(disk); }},
      {"delete a snapshot", [&] { return Remove("s1"); }},
      {"delete the last snapshot", [&] { return Remove("s2"); }},
      {"delete a virtual disk", [&] { return Remove("vd2"); }},
  };
  for (const Walked& op : ops) {
    SCOPED_TRACE(op.what);
    if (std::string(op.what).rfind("copies", 0) == 0) {  // not an operation: no failure to walk
      ASSERT_EQ(op.run(), 0u);
      continue;
    }
    const std::string before = State();
    const std::string disk_before = Checker().second;
    ULONG failures = 0;
    for (ULONG nth = 1;; ++nth) {
      fail_nth_ = nth;
      const ULONG status = op.run();
      fail_nth_ = 0;
      if (status == 0) break;
      ++failures;
      ASSERT_EQ(State(), before) << "allocation " << nth;
      // The offline checker is slow to start: it judges every fourth failure.
      if (nth % 4 == 1) {
        auto [exit, logical] = Checker();
        EXPECT_EQ(exit, 0) << "allocation " << nth << logical;
        EXPECT_EQ(logical, disk_before) << "allocation " << nth;
      }
      ASSERT_LT(nth, 1000u);
    }
    EXPECT_GT(failures, 0u);
  }
  // The bind of the pool: every failure closes what was opened.
  ASSERT_EQ(CreateSnap("vd1", "s3"), 0u);
  ASSERT_EQ(AddCopies("vd1", {{1, 1, 0x8}}), 0u);
  const std::string bound = State();
  ASSERT_EQ(Unbind(), 1u);
  ULONG failures = 0;
  for (ULONG nth = 1;; ++nth) {
    const ULONG status = Bind(QlOpBindPool, {0, 1}, 0, nth);
    zhk::kernel::ClearPoolFailures();
    if (status == 0) break;
    ++failures;
    ExpectNothingLeft();
    ASSERT_LT(nth, 3000u);
  }
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(State(), bound);
  // Adding a unit: every failure leaves the pool as it was; the unit added is written its tables.
  for (ULONG nth = 1;; ++nth) {
    QlMgmtRequest r = Request(QlOpAddUnits, {2});
    PIRP irp = NewIrp(&r, {2});
    zhk::kernel::FailPoolAllocationAfter(nth);
    poolBind(irp);
    Wait();
    zhk::kernel::ClearPoolFailures();
    FreeIrp(irp);
    if (r.status == 0) break;
    ASSERT_EQ(State(), bound) << "allocation " << nth;
    ASSERT_LT(nth, 3000u);
  }
  ASSERT_EQ(Pcb()->UnitCount, 3u);
  ASSERT_EQ(Unbind(), 1u);
  ASSERT_EQ(Bind(QlOpBindPool, {0, 1, 2}), 0u);
  EXPECT_NE(State().find("unit 3 free"), std::string::npos);
}

TEST_F(MapOpsTest, APoolWithoutACompleteSetOfTablesDoesNotBind) {
  ASSERT_EQ(CreateDisk("vd1", Segments(4)), 0u);
  ASSERT_EQ(Unbind(), 1u);
  // The first name block of both areas of both units is gone.
  std::vector<std::vector<UCHAR>> saved;
  for (ULONG d = 0; d < 2; ++d) {
    for (ULONG area = 0; area < 2; ++area) {
      const ULONG sector = (area == 0 ? MAP_AREA_A_START : metadata_ / 2 + 1) + MAP_AREA_NAMT;
      saved.push_back(ReadSectors(paths_[d], sector, 2));
      WriteSectors(paths_[d], sector, std::vector<UCHAR>(1024, 0));
    }
  }
  EXPECT_EQ(Bind(QlOpBindPool, {0, 1}), MAP_STATUS_NO_TABLES);
  ExpectNothingLeft();
  for (ULONG d = 0, i = 0; d < 2; ++d) {
    for (ULONG area = 0; area < 2; ++area, ++i) {
      WriteSectors(paths_[d], (area == 0 ? MAP_AREA_A_START : metadata_ / 2 + 1) + MAP_AREA_NAMT, saved[i]);
    }
  }
  ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
  EXPECT_NE(Name("vd1"), nullptr);
}

TEST_F(MapOpsTest, CrashCutsInSnapshotOperationsBindToTheStateBeforeOrAfter) {
  ASSERT_EQ(CreateDisk("vd1", Segments(20)), 0u);
  const std::vector<Walked> steps = {
      {"first snapshot", [&] { return CreateSnap("vd1", "s1"); }},
      {"copies", [&] { return AddCopies("vd1", {{1, 3, 0x2}, {2, 5, 0x2}, {2, 6, 0x2}}); }},
      {"snapshot of a snapshot", [&] { return CreateSnap("s1", "s2"); }},
      {"deleting a snapshot", [&] { return Remove("s2"); }},
      {"deleting the last snapshot", [&] { return Remove("s1"); }},
  };
  const std::string dir = paths_[0].substr(0, paths_[0].rfind('/'));
  const std::vector<std::string> bases = {dir + "/base0.img", dir + "/base1.img"};
  for (const Walked& step : steps) {
    SCOPED_TRACE(step.what);
    if (std::string(step.what) == "deleting a snapshot" || std::string(step.what) == "copies") {  // not cut
      ASSERT_EQ(step.run(), 0u);
      continue;
    }
    const std::string before = State();
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u, bases[u]));
    ASSERT_EQ(step.run(), 0u);
    const std::vector<std::vector<zhk::kernel::DiskWriteRecord>> logs = {zhk::kernel::DiskWriteLog(0),
                                                                         zhk::kernel::DiskWriteLog(1)};
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StopDiskWriteLog(u));
    const std::string after = State();
    ASSERT_NE(before, after);
    ASSERT_EQ(Unbind(), 1u);
    // The writer finishes each unit's part before the next unit's: a crash leaves a prefix of the
    // first unit's writes, or all of them and a prefix of the second's; the next write may be torn.
    struct Cut {
      size_t p0, p1;
      bool tear;
    };
    std::vector<Cut> cuts;
    const size_t n0 = logs[0].size(), n1 = logs[1].size();
    for (size_t p : {size_t(0), size_t(1), n0 / 2, n0}) cuts.push_back({p, 0, p == 1});
    for (size_t p : {n1 / 2, n1 - 1, n1}) cuts.push_back({n0, p, p == n1 / 2});
    size_t saw_before = 0, saw_after = 0;
    for (const Cut& c : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(c.p0) + "/" + std::to_string(c.p1) + (c.tear ? " torn" : ""));
      const size_t p[2] = {c.p0, c.p1};
      // With a tear, the next write of the unit being written reached its first sector only.
      const ULONG torn = c.p1 == 0 ? 0 : 1;
      for (ULONG u = 0; u < 2; ++u) {
        const ULONG sectors = c.tear && u == torn && p[u] < logs[u].size() ? 1 : 0;
        ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[u], logs[u], p[u], paths_[u], sectors));
      }
      ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
      const std::string state = State();
      EXPECT_TRUE(state == before || state == after) << state;
      (state == after ? saw_after : saw_before) += 1;
      if (c.tear) {  // the repaired units read back clean (the checker is slow to start: torn cuts only)
        auto [exit, logical] = Checker();
        EXPECT_EQ(exit, 0) << logical;
      }
      ASSERT_EQ(Unbind(), 1u);
    }
    EXPECT_GT(saw_before, 0u);
    EXPECT_GT(saw_after, 0u);
    for (ULONG u = 0; u < 2; ++u) {
      ASSERT_TRUE(zhk::kernel::BuildImageFromWriteLog(bases[u], logs[u], logs[u].size(), paths_[u]));
    }
    ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
    ASSERT_EQ(State(), after);
  }
}

}  // namespace
