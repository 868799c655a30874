// A metadata transaction that fails after some of its writes reached the units leaves the pool's
// proven sequence behind it for the rest of the bind, so every later transaction would be written
// in doubt. The pool's metadata is therefore stopped until the next bind: later transactions are
// refused before they write anything, the requests that need one fail cleanly, everything else goes
// on, and the next bind decides the failed transaction and lets the pool change again.
#include <algorithm>
#include <sstream>

#include "io_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/maps/nametab.h"

using namespace iotest;

namespace {

constexpr ULONGLONG kUnitBytes = 16ull << 20;
constexpr ULONG kSegment = 16;  // the offline checker's smallest
constexpr ULONGLONG kSectors = 64 * kSegment;
const ULONG kTransferFailed = ULONG(MapVMSToNTError(140));  // "a disk transfer failed"

class TxnFailStopTest : public IoTest {
 protected:
  // The maps as the pool holds them in memory: names (without the in-memory bound flag), family
  // masks and free space.
  std::string Maps() {
    QLCB* pcb = Pcb();
    std::vector<std::string> lines;
    for (ULONG i = 0; i < mapNamTabCount(pcb->NameTable); ++i) {
      const Nte* e = mapNamTabEntry(pcb->NameTable, LONG(i));
      std::ostringstream n;
      n << "name " << std::string(e->Name, strnlen(e->Name, sizeof e->Name)) << " family " << e->Family << " snap "
        << e->Snapshot << " size " << e->Size << " letter " << e->DriveLetter;
      lines.push_back(n.str());
    }
    std::sort(lines.begin(), lines.end());
    std::ostringstream out;
    for (const std::string& l : lines) out << l << "\n";
    for (LONG i = 0; i <= pcb->FamilyTable->HighestUsed; ++i) {
      const Fte* f = mapFamTabEntry(pcb->FamilyTable, i);
      if (f->InUse != -1) out << "family " << i << " mask " << f->SnapshotMask << "\n";
    }
    out << "free " << pcb->FreeSegments << " of " << pcb->TotalSegments << "\n";
    return out.str();
  }
  bool Named(const char* name) {
    Nte* e = nullptr;
    LONG index = -1;
    return mapNamTabFindName(Pcb()->NameTable, name, &index, &e) == 0;
  }

  // A disk creation whose metadata writes fail on the second unit: its name and family tables
  // reach the first unit only, and its root maps are never written. (Writes beyond the unit's
  // metadata areas, the clearing of the new disk's first sectors, go through.)
  void FailATransaction() {
    const ULONG metadata = ULONG((kUnitBytes / 512 / kSegment + 38) / 39 * 4 + 128);
    ASSERT_TRUE(zhk::kernel::FailDiskSectors(1, 0, metadata + 1, STATUS_IO_DEVICE_ERROR, zhk::kernel::DiskOps::kWrites));
    const ULONG status = CreateDisk("T", 40 * kSegment);
    ASSERT_TRUE(zhk::kernel::ClearDiskFaults(1));
    ASSERT_EQ(status, kTransferFailed);
    ASSERT_FALSE(Named("T"));
  }

  void StartLogs() {
    for (ULONG u = 0; u < 2; ++u) ASSERT_TRUE(zhk::kernel::StartDiskWriteLog(u));
  }
  size_t StopLogs() {
    size_t n = 0;
    for (ULONG u = 0; u < 2; ++u) {
      n += zhk::kernel::DiskWriteLog(u).size();
      EXPECT_TRUE(zhk::kernel::StopDiskWriteLog(u));
    }
    return n;
  }

  // Binds the pool again (the offline checker must find the units consistent then); the disks
  // named get their letters back when they have none.
  void Rebind(const std::vector<std::pair<const char*, char>>& letters) {
    ASSERT_EQ(UnbindPool(), 0u);
    ASSERT_EQ(PoolOp(true, 2, kSegment, 0), 0u) << "bind";
    qltest::PoolCheckRun check = qltest::RunPoolCheck(paths_);
    EXPECT_EQ(check.exit, 0) << check.out;
    for (auto [name, letter] : letters) {
      if (!Named(name)) continue;
      if (Dev(name) == nullptr || Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
  }
};

TEST_F(TxnFailStopTest, AFailedTransactionStopsMetadataChangesUntilTheNextBind) {
  MakePool(2, kSegment, 0, kUnitBytes);
  MakeDisk("A", kSectors, 'D');
  ASSERT_EQ(Write("A", 1, Pattern(ULONG(kSectors - 1), 1)), STATUS_SUCCESS);
  MakeSnapshot("A", "S", 'E');
  ASSERT_EQ(Write("A", 3 * kSegment, Pattern(kSegment, 2)), STATUS_SUCCESS);  // segment 3 is A's alone now
  ASSERT_EQ(CreateDisk("E", 4 * kSegment), 0u);  // no letter: it can be deleted
  std::vector<UCHAR> a = ReadAll("A", kSectors);
  const std::vector<UCHAR> s = ReadAll("S", kSectors);
  const std::string before = Maps();

  FailATransaction();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Maps(), before);

  // Every change of the maps is refused before it writes anything, and changes nothing.
  StartLogs();
  EXPECT_EQ(CreateDisk("B", 16 * kSegment), kTransferFailed);
  EXPECT_EQ(Snapshot("A", "S2"), kTransferFailed);
  EXPECT_EQ(Unletter("S"), kTransferFailed);
  EXPECT_EQ(Disk("S")->DriveLetter, 'E');
  EXPECT_EQ(Letter("E", 'G'), kTransferFailed);
  EXPECT_EQ(Delete("E"), kTransferFailed);
  // A write that needs a copy fails; a write to a segment that A holds alone, and reads, go on.
  EXPECT_EQ(Write("A", 9 * kSegment + 1, Pattern(2, 3)), STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(StopLogs(), 0u) << "nothing reaches the units";
  EXPECT_EQ(Maps(), before);
  const Fte* family = mapFamTabEntry(Pcb()->FamilyTable, LONG(Disk("A")->FamilyNumber));
  EXPECT_EQ(family->BusyCount, 0);
  EXPECT_EQ(family->FamilyLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(Pcb()->FreeMapLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(PoolExt()->PoolConfigLock->Mode, QL_MODE_FREE);
  EXPECT_EQ(cluReadersHeld(PoolExt()->PoolConfigLock), 0u);
  const std::vector<UCHAR> own = Pattern(3, 4);
  ASSERT_EQ(Write("A", 3 * kSegment + 2, own), STATUS_SUCCESS);
  std::copy(own.begin(), own.end(), a.begin() + (3 * kSegment + 2) * 512);
  EXPECT_EQ(ReadAll("A", kSectors), a);
  EXPECT_EQ(ReadAll("S", kSectors), s);

  // The next bind rolls the failed creation back (its root maps never reached a unit), repairs the
  // tables, and the pool changes again.
  Rebind({{"A", 'D'}, {"S", 'E'}});
  if (HasFatalFailure()) return;
  EXPECT_FALSE(Named("T"));
  EXPECT_EQ(Maps(), before);
  EXPECT_EQ(ReadAll("A", kSectors), a);
  EXPECT_EQ(ReadAll("S", kSectors), s);
  ASSERT_EQ(CreateDisk("B", 16 * kSegment), 0u);
  ASSERT_EQ(Snapshot("A", "S2"), 0u);
  const std::vector<UCHAR> cow = Pattern(2, 5);
  ASSERT_EQ(Write("A", 9 * kSegment + 1, cow), STATUS_SUCCESS);
  std::copy(cow.begin(), cow.end(), a.begin() + (9 * kSegment + 1) * 512);
  EXPECT_EQ(ReadAll("A", kSectors), a);
  EXPECT_EQ(ReadAll("S", kSectors), s);
}

// The sequence that used to lose an acknowledged disk: after the failed transaction a disk is
// created and two more operations rewrite the tables (whose parts of the creation they overwrite);
// the creation is in doubt at the next bind and, its table parts gone, was rolled back. Now every
// disk whose creation was acknowledged is whole after the bind.
TEST_F(TxnFailStopTest, NoAcknowledgedDiskIsLostWhenTheTablesAreRewrittenAfterAFailure) {
  MakePool(2, kSegment, 0, kUnitBytes);
  MakeDisk("A", kSectors, 'D');
  ASSERT_EQ(Write("A", 1, Pattern(ULONG(kSectors - 1), 1)), STATUS_SUCCESS);
  FailATransaction();
  if (HasFatalFailure()) return;

  std::vector<std::pair<std::string, std::vector<UCHAR>>> acknowledged;
  acknowledged.push_back({"A", ReadAll("A", kSectors)});
  const ULONG created = CreateDisk("C", kSectors);
  if (created == 0) {
    ASSERT_EQ(Letter("C", 'F'), 0u);
    ASSERT_EQ(Write("C", 1, Pattern(ULONG(kSectors - 1), 6)), STATUS_SUCCESS);
    acknowledged.push_back({"C", ReadAll("C", kSectors)});
  }
  const ULONG unlettered = Unletter("A");
  const ULONG lettered = unlettered == 0 ? Letter("A", 'D') : Unletter("A");
  EXPECT_EQ(created, kTransferFailed);
  EXPECT_EQ(unlettered, kTransferFailed);
  EXPECT_EQ(lettered, kTransferFailed);
  // A's first snapshot is refused too (its family lock and hash are built, then torn down again).
  EXPECT_EQ(Snapshot("A", "S1"), kTransferFailed);
  EXPECT_FALSE(Named("S1"));

  Rebind({{"A", 'D'}, {"C", 'F'}});
  if (HasFatalFailure()) return;
  for (const auto& [name, data] : acknowledged) {
    ASSERT_NE(Dev(name), nullptr) << name;
    EXPECT_EQ(ReadAll(name, kSectors), data) << name;
  }
}

}  // namespace
