// The driver's writers against the offline checker: a pool is created on two image-backed units by
// the pool layer, a family's name and family tables, root map and segment-map pagelets are written
// by their own layers' code through metadata transactions, and ql-poolcheck (a program written apart
// from the driver) must decode the unit images without a warning or error and find exactly what the
// driver wrote: pool GUID, units, names, families, root runs and copies.
//
// The pool's maps are opened and closed by the map engine; the family here is built by hand, so the
// test releases it before the unbind. The management completions are the pool tests' doubles
// (tests/pool_bind_test.cpp), not visible here: the operations are awaited through the pool
// device's state.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/guid.h"
#include "front_fixture.h"
#include "snapshot_disk/pool/tests/pool_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/maps/segmap.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/txn/txn.h"

extern char** environ;

using namespace fronttest;

namespace {

constexpr ULONG kSegment = 16;
constexpr ULONGLONG kUnitBytes = 8ull << 20;
constexpr ULONG kUnitSectors = ULONG(kUnitBytes / 512);
const UCHAR kPoolGuid[16] = {0x31, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x40};
const UCHAR kFamilyUid[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                              0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

// A name that fills the table's 32-byte field (no NUL is stored).
const char kLongName[] = "A-virtual-disk-name-of-32-chars!";
static_assert(sizeof kLongName == MAP_NAME_BYTES + 1);
std::string SecondUid() {
  GUID g;
  UCHAR b[16];
  for (int i = 0; i < 16; ++i) b[i] = UCHAR(0xE0 + i);
  std::memcpy(&g, b, 16);
  return zhk::GuidToAnsiString(g);
}
GUID PoolGuid() {
  GUID g;
  std::memcpy(&g, kPoolGuid, 16);
  return g;
}
GUID UnitGuid(ULONG i) {
  GUID g{};
  std::memset(&g, int(0x70 + i), sizeof g);
  return g;
}

struct Resumed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ULONG> status;
  static void Continuation(PVOID user, ULONG, PIRP, ULONG status) {
    auto* r = static_cast<Resumed*>(user);
    std::lock_guard<std::mutex> lock(r->mu);
    r->status.push_back(status);
    r->cv.notify_all();
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mu);
    return !status.empty();
  }
  ULONG Status() {
    std::lock_guard<std::mutex> lock(mu);
    return status.empty() ? ULONG(-1) : status[0];
  }
};

struct Check {
  int exit = -1;
  std::string out;
};

Check RunPoolCheck(const std::vector<std::string>& images) {
  qltest::PoolCheckRun run = qltest::RunPoolCheck(images);
  Check c;
  c.exit = run.exit;
  c.out = run.out;
  return c;
}

class CrossCheckTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    if (access(QL_POOLCHECK_PATH, X_OK) != 0) GTEST_SKIP() << "ql-poolcheck is not built";
    ASSERT_NO_FATAL_FAILURE(StartPoolUnits(2, kUnitBytes, "XCHK", &paths_, units_, &pool_));
    metadata_ = regionMetadataSectors(kUnitSectors, kSegment);
  }
  void TearDown() override {
    if (pool_ != nullptr && pool_->Pcb != nullptr) {
      FreeMaps(pool_->Pcb);
      Unbind();
    }
    FrontTest::TearDown();
  }

  // Runs the pool-bind thread's part until `done` holds.
  template <typename F>
  bool Await(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t ran = RunPosted();
      if (ran == 0 && done()) {
        // The completion double runs right after the pool device changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Drained();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Nothing left for the pool-bind thread.
  static bool Drained() {
    std::lock_guard<std::mutex> lock(Engine().mu);
    return Engine().posted.empty();
  }
  // Waits for a transaction's continuation (its writes may pass through the pool-bind thread).
  ULONG Wait(Resumed& resumed) {
    if (!Await([&] { return resumed.Done(); })) return ULONG(-1);
    return resumed.Status();
  }
  PIRP NewIrp(QlMgmtRequest* request, bool with_units) {
    PIRP irp = IoAllocateIrp(4, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->AssociatedIrp.SystemBuffer = request;
    QLNT* context = QlSetupIrpContextForManagementOperation(irp, pool_->DeviceObject, pool_->DeviceObject,
                                                            request);
    EXPECT_NE(context, nullptr);
    if (with_units) GiveDeviceList(context, {units_[0], units_[1]}, metadata_, kUnitSectors);
    return irp;
  }
  void FreeIrp(PIRP irp) {
    QLNT* context = QlGetIrpContext(irp);
    QlRestoreIrpFileObject(irp, context);
    QlDeallocQLNTAndStartWaiter(context);
    IoFreeIrp(irp);
  }
  QlMgmtRequest Request(ULONG op, ULONG units) {
    QlMgmtRequest r = MakeRequest(op);
    std::strcpy(reinterpret_cast<char*>(r.payload), "XCHK");
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, units);
    for (ULONG i = 0; i < units; ++i) {
      GUID g = UnitGuid(i);
      std::memcpy(r.payload + qlpayload::kUnits + 40 * i + 4, &g, 16);
    }
    QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, kSegment);
    std::memcpy(r.payload + qlpayload::kPoolGuid, kPoolGuid, 16);
    return r;
  }
  bool Create() {
    QlMgmtRequest r = Request(QlOpCreatePool, 2);
    PIRP irp = NewIrp(&r, true);
    Begin();
    poolBind(irp);
    bool ok = Await([&] { return Reported(); }) && pool_->Pcb != nullptr;
    if (ok) FreeIrp(irp);
    return ok;
  }
  // The pool operations go on in work items after the pool's control block changes, so a request
  // is freed only once its completion has reported.
  static void Begin() {
    std::lock_guard<std::mutex> lock(pooltest::D().mu);
    pooltest::D().done = false;
  }
  static bool Reported() {
    std::lock_guard<std::mutex> lock(pooltest::D().mu);
    return pooltest::D().done;
  }
  void Unbind() {
    QlMgmtRequest r = Request(QlOpUnbindPool, 0);
    PIRP irp = NewIrp(&r, false);
    Begin();
    poolUnbind(pool_->DeviceObject, 0, irp, 0);
    if (Await([&] { return Reported(); })) {
      EXPECT_EQ(pool_->Pcb, nullptr);
      FreeIrp(irp);
    } else {
      ADD_FAILURE() << "the unbind did not report";
    }
  }
  // What the map engine would release at an unbind.
  void FreeMaps(QLCB* pcb) {
    FamTab* t = pcb->FamilyTable;
    for (LONG i = 0; t != nullptr && i <= t->CapacityIndex; ++i) {
      Fte* f = mapFamTabEntry(t, i);
      if (f->InUse == -1) continue;
      while (!IsListEmpty(&f->SegMaps)) {
        SegMap* m = CONTAINING_RECORD(f->SegMaps.Flink, SegMap, Header.Links);
        mapSegMapOld(&m);
      }
      mapRootMapOldAll(&f->RootMaps);
      mapHashDealloc(f->Hash);
      f->Hash = nullptr;
    }
    mapFamTabOld(&pcb->FamilyTable);
    mapNamTabOld(&pcb->NameTable);
  }

  Txb* NewTx(Resumed* resumed, ULONG segmap_parts, ULONG root_parts, ULONG namfam_parts, Fte* family) {
    Txb* txb = nullptr;
    EXPECT_EQ(mapTxbAlloc(&txb, nullptr, pool_->Pcb), 0u);
    mapTxbSetContinuation(txb, Resumed::Continuation, resumed, 1, nullptr);
    txb->FamilyEntry = family;
    EXPECT_EQ(mapTxbStamp(txb, segmap_parts, root_parts, namfam_parts), 0u);
    return txb;
  }

  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[2] = {};
  QlPoolExtension* pool_ = nullptr;
  ULONG metadata_ = 0;
};

// Every line of `lines` must be in the checker's report.
void ExpectReport(const Check& check, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(check.out.find(line), std::string::npos) << "missing: " << line << "\n" << check.out;
  }
}
size_t CountOf(const Check& check, const std::string& what) {
  size_t n = 0;
  for (size_t at = check.out.find(what); at != std::string::npos; at = check.out.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CrossCheckTest, TheCheckerDecodesWhatTheDriverWroteWithoutComplaint) {
  ASSERT_TRUE(Create()) << "the pool creation did not report";
  QLCB* pcb = pool_->Pcb;
  ASSERT_EQ(pcb->UnitCount, 2u);
  QLMB* members[3] = {};
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    ASSERT_TRUE(m->UnitNumber == 1 || m->UnitNumber == 2);
    members[m->UnitNumber] = m;
  }
  ASSERT_NE(members[1], nullptr);
  ASSERT_NE(members[2], nullptr);

  // The map engine's creation left empty tables (written to area A of both units). Then one
  // family: a virtual disk of 64 segments and its snapshot 1.
  ASSERT_NE(pcb->FamilyTable, nullptr);
  ASSERT_EQ(mapNamTabCount(pcb->NameTable), 0u);
  Fte* family = nullptr;
  LONG family_index = -1;
  ASSERT_EQ(mapFamTabGetFte(&pcb->FamilyTable, &family, &family_index), 0u);
  ASSERT_EQ(family_index, 0);
  std::memcpy(family->Uid, kFamilyUid, 16);
  ASSERT_EQ(mapHashAlloc(64, &family->Hash), 0u);

  auto add_name = [&](const char* name, ULONG snapshot, ULONG size, LONG in_family = 0) -> Nte* {
    Nte* e = nullptr;
    LONG i = -1;
    EXPECT_EQ(mapNamTabGetNte(&pcb->NameTable, &e, &i), 0u);
    if (e != nullptr) mapNamTabInitNte(e, name, size, 0, snapshot, in_family, 0x1234, 0x1D0, 0, 0);
    return e;
  };
  auto write_tables = [&]() {
    Resumed resumed;
    Txb* txb = NewTx(&resumed, 0, 0, MAP_NAMFAM_PARTS, nullptr);
    mapNamFamUpdateDisk(pcb, txb, nullptr, nullptr, nullptr);
    return Wait(resumed);
  };
  auto write_roots = [&](Fte* of) {
    Resumed resumed;
    const ULONG parts = mapRootMapCountTxParts(&of->RootMaps);
    EXPECT_GE(parts, 1u);
    Txb* txb = NewTx(&resumed, 0, parts, 0, of);
    mapRootMapUpdateDisk(pcb, txb, nullptr);
    return Wait(resumed);
  };
  // One transaction of copies: (unit, segment, frame, snapshot mask).
  struct Copy {
    ULONG unit;
    LONG segment;
    LONG frame;
    USHORT mask;
  };
  auto write_copies = [&](const std::vector<Copy>& copies) {
    Resumed resumed;
    Txb* txb = NewTx(&resumed, 0, 0, 0, family);
    for (const Copy& c : copies) {
      SegMap* m = nullptr;
      EXPECT_EQ(mapSegMapDemand(pcb, family, c.unit, &m), 0u);
      if (m == nullptr) return ULONG(-1);
      SegRef ref = SEGREF_NONE;
      mapSegMapGetFreeEntry(SEGREF_NONE, m, &ref);
      EXPECT_EQ(mapSegMapRemoveFreeEntry(ref, m), 0u);
      MapSegRecord r{c.segment, c.frame, ref, c.mask, -1, {-1, -1}, 0};
      EXPECT_EQ(mapSegMapApplyRecord(pcb, family, &r, ref, pcb->LastAssignedTxSeq, nullptr, nullptr), 0u);
    }
    txb->SegMapParts = mapSegMapCountStamped(family, txb->Sequence);
    txb->TotalParts = txb->SegMapParts;
    mapSegMapUpdateDisk(pcb, family, txb, nullptr);
    return Wait(resumed);
  };
  const std::string uid = [] {
    GUID g;
    std::memcpy(&g, kFamilyUid, 16);
    return zhk::GuidToAnsiString(g);
  }();

  // ---- First round: the family's root map (every segment of the virtual disk has its home:
  // segments 0-39 in frames 0-39 of unit 1, 40-63 in frames 50-73), snapshot 1's copies of segment 3
  // (unit 1, frame 45) and segment 7 (unit 2, frame 40), then the tables, which record the space the
  // copies credited to snapshot 1.
  family->SnapshotMask = 0x3;
  Nte* disk = add_name("Vol", 0, 64 * kSegment);
  ASSERT_NE(disk, nullptr);
  disk->DriveLetter = 'K';
  add_name("Vol-1", 1, 0);
  {
    RootMap* map = nullptr;
    ASSERT_EQ(mapRootMapDemand(&family->RootMaps, family, members[1], &map), 0u);
    ASSERT_EQ(mapRootMapAddTo(0, 0, 40, &map), 0u);
    ASSERT_EQ(mapRootMapAddTo(40, 50, 24, &map), 0u);
  }
  ASSERT_EQ(write_roots(family), 0u) << "root map";
  ASSERT_EQ(write_copies({{1, 3, 45, 0x2}, {2, 7, 40, 0x2}}), 0u) << "segment maps";
  ASSERT_EQ(write_tables(), 0u) << "name and family tables";

  Check check = RunPoolCheck(paths_);
  EXPECT_EQ(check.exit, 0) << check.out;
  const std::string data_start = std::to_string(metadata_ + 1);
  ExpectReport(check, {
      "Pool \"XCHK\" " + zhk::GuidToAnsiString(PoolGuid()) + "\n",
      "  segment size 16 sectors, ",
      ", 2 units, ",
      " of " + std::to_string(pcb->TotalSegments) + " segments free\n",
      "  [0] " + paths_[0] + ": " + std::to_string(kUnitSectors) + " sectors, unit 1 " +
          zhk::GuidToAnsiString(UnitGuid(0)) + "\n",
      "  [1] " + paths_[1] + ": " + std::to_string(kUnitSectors) + " sectors, unit 2 " +
          zhk::GuidToAnsiString(UnitGuid(1)) + "\n",
      "      metadata " + std::to_string(metadata_) + " sectors, data from sector " + data_start,
      "65 used, " + std::to_string(members[1]->DataSegments - 65) + " free\n",
      "1 used, " + std::to_string(members[2]->DataSegments - 1) + " free\n",
      "  family 0 " + uid + " {0,1}, 64 segments, ",
      "    \"Vol\" virtual disk, 1024 sectors, letter K\n",
      "    \"Vol-1\" snapshot 1, owns 32 sectors (recorded 32)\n",
      "    home: segments 0-39 on image 0 frames 0-39\n",
      "    home: segments 40-63 on image 0 frames 50-73\n",
      "    copy: segment 3 on image 0 frame 45 for {1} (entry ",
      "    copy: segment 7 on image 1 frame 40 for {1} (entry ",
      "Findings: 0 errors, 0 warnings, ",
  });
  EXPECT_EQ(CountOf(check, "not a member"), 0u) << check.out;
  EXPECT_EQ(CountOf(check, "tables: area B sequence "), 2u) << "the creation's set is in area A\n" << check.out;
  EXPECT_EQ(CountOf(check, "    home: "), 2u) << check.out;
  EXPECT_EQ(CountOf(check, "    copy: "), 2u) << check.out;
  EXPECT_EQ(CountOf(check, "  family "), 1u) << check.out;

  // ---- Second round: every block's next version goes to its other home. Snapshot 2 appears and
  // shares with snapshot 1 a copy of segment 5 (unit 1, frame 46); the virtual disk grows to 80
  // segments (segments 64-79 in frames 80-95 of unit 2).
  family->SnapshotMask = 0x7;
  add_name("Vol-2", 2, 0);
  ASSERT_EQ(write_copies({{1, 5, 46, 0x6}}), 0u) << "segment map, second version";
  {
    RootMap* map = nullptr;
    ASSERT_EQ(mapRootMapDemand(&family->RootMaps, family, members[2], &map), 0u);
    ASSERT_EQ(mapRootMapAddTo(64, 80, 16, &map), 0u);
  }
  ASSERT_EQ(write_roots(family), 0u) << "root map, second version";
  // A second family: a virtual disk of 45 segments whose homes are single frames apart on unit 2
  // (45 runs, more than one root-map sheet), with a name that fills its field.
  Fte* second = nullptr;
  LONG second_index = -1;
  ASSERT_EQ(mapFamTabGetFte(&pcb->FamilyTable, &second, &second_index), 0u);
  ASSERT_EQ(second_index, 1);
  for (int i = 0; i < 16; ++i) second->Uid[i] = UCHAR(0xE0 + i);
  second->SnapshotMask = 0x1;
  ASSERT_EQ(mapHashAlloc(64, &second->Hash), 0u);
  add_name(kLongName, 0, 45 * kSegment, 1);
  {
    RootMap* map = nullptr;
    ASSERT_EQ(mapRootMapDemand(&second->RootMaps, second, members[2], &map), 0u);
    for (LONG i = 0; i < 45; ++i) ASSERT_EQ(mapRootMapAddTo(i, 200 + 2 * i, 1, &map), 0u);
  }
  ASSERT_EQ(write_roots(second), 0u) << "root map of the second family";
  disk->Size = 80 * kSegment;
  ASSERT_EQ(write_tables(), 0u) << "name and family tables, second set";

  check = RunPoolCheck(paths_);
  EXPECT_EQ(check.exit, 0) << check.out;
  ExpectReport(check, {
      "66 used, " + std::to_string(members[1]->DataSegments - 66) + " free\n",
      "62 used, " + std::to_string(members[2]->DataSegments - 62) + " free\n",
      "  family 1 " + SecondUid() + " {0}, 45 segments, ",
      "    \"" + std::string(kLongName) + "\" virtual disk, 720 sectors\n",
      "    home: segments 0-0 on image 1 frames 200-200\n",
      "    home: segments 44-44 on image 1 frames 288-288\n",
      "  family 0 " + uid + " {0,1,2}, 80 segments, ",
      "    \"Vol\" virtual disk, 1280 sectors, letter K\n",
      "    \"Vol-1\" snapshot 1, owns 32 sectors (recorded 32)\n",
      "    \"Vol-2\" snapshot 2, owns 0 sectors (recorded 0)\n",
      "    home: segments 0-39 on image 0 frames 0-39\n",
      "    home: segments 40-63 on image 0 frames 50-73\n",
      "    home: segments 64-79 on image 1 frames 80-95\n",
      "    copy: segment 3 on image 0 frame 45 for {1} (entry ",
      "    copy: segment 5 on image 0 frame 46 for {1,2} (entry ",
      "    copy: segment 7 on image 1 frame 40 for {1} (entry ",
      "Findings: 0 errors, 0 warnings, ",
  });
  EXPECT_EQ(CountOf(check, "tables: area A sequence "), 2u) << "the next set went to area A\n" << check.out;
  EXPECT_EQ(CountOf(check, "    home: "), 3u + 45u) << check.out;
  EXPECT_EQ(CountOf(check, "    copy: "), 3u) << check.out;
  // The transaction sequences the blocks carry are the driver's. Every transaction reached the disk
  // whole (the driver holds them all proven); the blocks prove all but the last, which no later block
  // vouches for and which counts as complete because all of its parts are found.
  const ULONGLONG last = pcb->LastAssignedTxSeq;
  EXPECT_EQ(pcb->ProvenTxSeq, last);
  ExpectReport(check, {
      "Transactions: committed up to " + std::to_string(last - 1) + ", newest block " + std::to_string(last) + "\n",
      "  " + std::to_string(last) + ": " + std::to_string(MAP_NAMFAM_PARTS) + " of " +
          std::to_string(MAP_NAMFAM_PARTS) + " parts (tables " + std::to_string(MAP_NAMFAM_PARTS) +
          ", root 0, segment map 0): complete, accepted\n",
  });
}

}  // namespace
