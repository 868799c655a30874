// Pools whose units come back with metadata that is whole (both halves of every block agree, the
// magic and the identities are right) but whose contents no writer of this driver produces: the
// bind refuses them, or the disks and snapshots read what they held and keep doing so.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/le.h"
#include "io_fixture.h"
#include "snapshot_disk/core/status.h"

using namespace iotest;

namespace {

constexpr ULONGLONG kUnitBytes = 16ull << 20;
constexpr ULONG kSegment = 16;
constexpr ULONG kSegmFreeHead = 60;  // "Segm": the free list's head, 24 bits
constexpr ULONG kSegmPagelet = 64;   // "Segm": sheet x 16 + pagelet
constexpr ULONG kSegmEntries = 72;   // "Segm": 27 entries of 16 bytes
constexpr ULONG kNamtEntries = 56;   // "Namt": 6 entries of 72 bytes (name, family, snapshot, ...)

class IoDamageTest : public IoTest {
 protected:
  static constexpr ULONGLONG kSectors = ULONGLONG(kSegment) * 32;

  // A pool on one unit: the virtual disk D, written behind its partition table, and its snapshot S.
  void MakeDiskAndSnapshot() {
    MakePool(1, kSegment, 0, kUnitBytes);
    MakeDisk("D", kSectors, 'D');
    ASSERT_EQ(Write("D", 1, Pattern(ULONG(kSectors) - 1, 1)), STATUS_SUCCESS);
    MakeSnapshot("D", "S", 'E');
  }
  // Binds the pool again (the bind must succeed), with D and S on their letters.
  void BindWithLetters() {
    ASSERT_EQ(PoolOp(true, 1, kSegment, 0), 0u);
    for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S", 'E'}}) {
      ASSERT_NE(Dev(name), nullptr) << name;
      if (Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
  }
  // Where the segment-map regions of the pool's first unit lie (while the pool is bound).
  void NoteSegMapRegions() {
    MapUnit* unit = nullptr;
    for (MapUnit* m : Pcb()->MapUnits) unit = unit != nullptr ? unit : m;
    ASSERT_NE(unit, nullptr);
    seg_start_[0] = unit->SegMapStart[0];
    seg_start_[1] = unit->SegMapStart[1];
    seg_sectors_ = unit->SegMapSectors;
  }
  // The sector of the newest copy of pagelet `pagelet` in those regions of `image`, 0 when none.
  ULONG NewestPagelet(const std::vector<UCHAR>& image, ULONG pagelet) const {
    ULONG best = 0;
    ULONGLONG best_sequence = 0;
    for (ULONG area = 0; area < 2; ++area) {
      for (ULONG b = 0; b < seg_sectors_; b += 2) {
        const ULONG sector = seg_start_[area] + b;
        const UCHAR* block = image.data() + size_t(sector) * 512;
        if (std::memcmp(block, "Segm", 4) != 0 || zhk::LeGet32(block, kSegmPagelet) != pagelet) continue;
        const ULONGLONG sequence = zhk::LeGet64(block, 8);
        if (best == 0 || sequence > best_sequence) {
          best = sector;
          best_sequence = sequence;
        }
      }
    }
    return best;
  }
  static std::vector<UCHAR> Image(const std::string& path) {
    std::vector<UCHAR> b(kUnitBytes);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), ssize_t(b.size()));
    close(fd);
    return b;
  }
  static void PutSector(const std::string& path, ULONG sector, const UCHAR* data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, 512, off_t(sector) * 512), 512);
    close(fd);
  }

  ULONG seg_start_[2] = {};
  ULONG seg_sectors_ = 0;
};

// A segment map's free list, as the newest pagelets on the unit give it, that names an entry in use
// (the copy a snapshot reads: the next copy-on-write would take it and the snapshot would read the
// virtual disk's new data), or that never ends (a free entry that names itself: giving an entry back
// to the list walks it, and would do so forever). The bind refuses the pool and changes nothing on
// the unit: with the damage undone, the pool binds and the snapshot reads what it held.
enum class FreeListDamage { kHeadInUse, kLoop };

class IoDamageFreeListTest : public IoDamageTest, public ::testing::WithParamInterface<FreeListDamage> {};

TEST_P(IoDamageFreeListTest, ABindRefusesAFreeListThatHandsOutAnEntryInUseOrNeverEnds) {
  MakeDiskAndSnapshot();
  ASSERT_EQ(Write("D", kSegment * 4, Pattern(kSegment, 2)), STATUS_SUCCESS);  // the snapshot's copy
  const std::vector<UCHAR> snapshot = ReadAll("S", kSectors);
  ASSERT_EQ(Copies(0, 4).size(), 1u);
  NoteSegMapRegions();
  std::vector<UCHAR> image = Image(paths_[0]);
  ASSERT_EQ(UnbindPool(), 0u);
  ASSERT_EQ(Image(paths_[0]), image) << "an unbind writes nothing";

  // The newest copy of the pagelet that holds the copy's entry, and a free entry beside it.
  ULONG at = 0, used = 0, free = 0;
  for (ULONG p = 0; p < 16 && at == 0; ++p) {
    const ULONG sector = NewestPagelet(image, p);
    const UCHAR* block = image.data() + size_t(sector) * 512;
    for (ULONG j = 0; sector != 0 && j < 27; ++j) {
      const ULONG segment = zhk::LeGet32(block, kSegmEntries + 16 * j);
      if (segment == 4) at = sector, used = p * 27 + j;
      if (segment == 0xFFFFFFFF) free = p * 27 + j;
    }
  }
  ASSERT_NE(at, 0u) << "the copy's pagelet";
  UCHAR block[512];
  std::memcpy(block, image.data() + size_t(at) * 512, 512);
  if (GetParam() == FreeListDamage::kHeadInUse) {
    zhk::LePut32(block, kSegmFreeHead, used);
  } else {
    ASSERT_EQ(free / 27, used / 27) << "a free entry in the same pagelet";
    zhk::LePut32(block, kSegmFreeHead, free);
    zhk::LePut32(block, kSegmEntries + 16 * (free % 27) + 8, free);
  }
  PutSector(paths_[0], at, block);
  PutSector(paths_[0], at + 1, block);
  std::vector<UCHAR> damaged = Image(paths_[0]);

  QlMgmtRequest answer{};
  EXPECT_NE(PoolOp(true, 1, kSegment, 0, &answer), 0u) << "the bind refuses the pool";
  EXPECT_EQ(Pcb(), nullptr);
  EXPECT_EQ(Image(paths_[0]), damaged) << "a refused bind writes nothing";
  // The answer names the unit the damage is on (disk 0) and what the bind found there.
  EXPECT_EQ(QlPayloadGetUlong(answer.reserved, qlbindfault::kDisk), 1u);
  EXPECT_EQ(QlPayloadGetUlong(answer.reserved, qlbindfault::kStatus), MAP_STATUS_FRAMES_INCONSISTENT);

  PutSector(paths_[0], at, image.data() + size_t(at) * 512);
  PutSector(paths_[0], at + 1, image.data() + size_t(at) * 512);
  BindWithLetters();
  EXPECT_EQ(ReadAll("S", kSectors), snapshot);
}

INSTANTIATE_TEST_SUITE_P(IoDamage, IoDamageFreeListTest,
                         ::testing::Values(FreeListDamage::kHeadInUse, FreeListDamage::kLoop),
                         [](const ::testing::TestParamInfo<FreeListDamage>& info) {
                           return std::string(info.param == FreeListDamage::kHeadInUse ? "HeadInUse" : "Loop");
                         });


// A name table, as the newest copy on the unit gives it, whose snapshot has the virtual disk's name,
// or whose snapshot is named as a second virtual disk of the family: no disk may stand for another
// one (a deletion of the snapshot by its name would delete the virtual disk). The bind refuses the
// pool and says which disk; with the damage undone, the pool binds as it was.
enum class NameDamage { kSameName, kSameDisk };

class IoDamageNameTest : public IoDamageTest, public ::testing::WithParamInterface<NameDamage> {};

TEST_P(IoDamageNameTest, ABindRefusesANameTableThatNamesADiskTwice) {
  MakeDiskAndSnapshot();
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(kSectors) - 1, 2)), STATUS_SUCCESS);
  const std::vector<UCHAR> disk = ReadAll("D", kSectors), snapshot = ReadAll("S", kSectors);
  MapUnit* unit = nullptr;
  for (MapUnit* m : Pcb()->MapUnits) unit = unit != nullptr ? unit : m;
  ASSERT_NE(unit, nullptr);
  const ULONG starts[2] = {unit->NameTableStart[0], unit->NameTableStart[1]};
  ASSERT_EQ(UnbindPool(), 0u);
  const std::vector<UCHAR> image = Image(paths_[0]);

  // The newest copy of the name table's first block, and the snapshot's entry in it.
  ULONG at = 0;
  for (ULONG start : starts) {
    const UCHAR* block = image.data() + size_t(start) * 512;
    if (std::memcmp(block, "Namt", 4) == 0 &&
        (at == 0 || zhk::LeGet64(block, 8) > zhk::LeGet64(image.data() + size_t(at) * 512, 8))) {
      at = start;
    }
  }
  ASSERT_NE(at, 0u);
  UCHAR block[512];
  std::memcpy(block, image.data() + size_t(at) * 512, 512);
  ULONG entry = 0;
  for (ULONG k = 0; k < 6; ++k) {
    const ULONG at_entry = kNamtEntries + 72 * k;
    if (std::strcmp(reinterpret_cast<const char*>(block + at_entry), "S") == 0) entry = at_entry;
  }
  ASSERT_NE(entry, 0u) << "the snapshot's entry";
  if (GetParam() == NameDamage::kSameName) {
    block[entry] = 'D';
  } else {
    zhk::LePut32(block, entry + 36, 0);               // snapshot number 0: the virtual disk,
    zhk::LePut32(block, entry + 40, ULONG(kSectors));  // with its capacity
  }
  PutSector(paths_[0], at, block);
  PutSector(paths_[0], at + 1, block);

  zhk::kernel::ClearErrorLog();
  EXPECT_NE(PoolOp(true, 1, kSegment, 0), 0u) << "the bind refuses the pool";
  EXPECT_EQ(Pcb(), nullptr);
  bool said = false;
  for (const auto& e : zhk::kernel::ErrorLogEntries()) {
    said = said || (e.event_id == ULONG(QL_MSG_CANNOT_CREATE_DISK) && e.strings.size() > 1 &&
                    e.strings[1] == (GetParam() == NameDamage::kSameName ? u"D" : u"S"));
  }
  EXPECT_TRUE(said) << "the log names the disk";

  PutSector(paths_[0], at, image.data() + size_t(at) * 512);
  PutSector(paths_[0], at + 1, image.data() + size_t(at) * 512);
  BindWithLetters();
  EXPECT_EQ(ReadAll("D", kSectors), disk);
  EXPECT_EQ(ReadAll("S", kSectors), snapshot);
}

INSTANTIATE_TEST_SUITE_P(IoDamage, IoDamageNameTest, ::testing::Values(NameDamage::kSameName, NameDamage::kSameDisk),
                         [](const ::testing::TestParamInfo<NameDamage>& info) {
                           return std::string(info.param == NameDamage::kSameName ? "SameName" : "SameDisk");
                         });

// A bind takes the pool name its units record. When another pool of the node already has that
// name (a unit set of another pool of the same name, or one whose name was changed on it), the
// pool keeps the name it was bound by: each pool stays reachable by a name of its own, and a request
// for one never reaches the other.
TEST_F(IoDamageTest, ABindNeverGivesAPoolTheNameOfAnotherPoolOfTheNode) {
  StartDisks({kUnitBytes, kUnitBytes});
  auto pool_op = [&](ULONG op, const char* name, ULONG unit) {
    if (op == QlOpBindPool || op == QlOpCreatePool) {
      QlMgmtRequest reserve = fronttest::MakeRequest(QlOpReserveStorageUnit);
      QlPayloadPutUlong(reserve.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), unit);
      Send(reserve);
    }
    QlMgmtRequest r = fronttest::MakeRequest(op);
    Name(r, qlpayload::kPoolName, name);
    storageinfo info{};
    info.gsiVersion = 1;
    info.gsiUnitId = UnitGuid(unit);
    info.gsiUnitNumber = unit;
    info.gsiUnitType = 1;
    std::memcpy(r.payload + qlpayload::kUnits, &info, sizeof info);
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, 1);
    QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, kSegment);
    QlPayloadPutUlong(r.payload, qlpayload::kPoolFlags, op == QlOpBindPool ? qlpayload::kPoolFlagSegmentSizeValid : 0);
    r.payload[qlpayload::kPoolGuid] = UCHAR(unit + 1);
    const ULONG status = Send(r);
    return std::pair<ULONG, std::string>(status, reinterpret_cast<const char*>(r.payload + qlpayload::kPoolName));
  };
  auto found = [&](const char* name) {
    PDEVICE_OBJECT d = QlGetDeviceObjectByName(name, &Ctl()->PoolList, &Ctl()->SpinLock, QlKindPool);
    return d == nullptr ? nullptr : static_cast<QlPoolExtension*>(d->DeviceExtension);
  };
  // Two pools that record the same name, one on each unit, made one after the other.
  ASSERT_EQ(pool_op(QlOpCreatePool, kPool, 0).first, 0u);
  ASSERT_EQ(pool_op(QlOpUnbindPool, kPool, 0).first, 0u);
  ASSERT_EQ(pool_op(QlOpCreatePool, kPool, 1).first, 0u);
  ASSERT_EQ(pool_op(QlOpUnbindPool, kPool, 1).first, 0u);

  ASSERT_EQ(pool_op(QlOpBindPool, kPool, 0), std::make_pair(0u, std::string(kPool)));
  QlPoolExtension* first = found(kPool);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool_op(QlOpBindPool, "SECOND", 1), std::make_pair(0u, std::string("SECOND")))
      << "bound, by the name it was asked for";
  QlPoolExtension* second = found("SECOND");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(found(kPool), first);
  EXPECT_EQ(pool_op(QlOpUnbindPool, "SECOND", 1).first, 0u);
  EXPECT_EQ(found(kPool), first) << "the unbind of one leaves the other";
  EXPECT_NE(first->Pcb, nullptr);
  pool_made_ = true;  // the fixture unbinds the first
}

}  // namespace
