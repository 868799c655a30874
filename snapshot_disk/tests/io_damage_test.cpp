// Pools whose units come back with metadata that is whole (both halves of every block agree, the
// magic and the identities are right) but whose contents no writer of this driver produces: the
// bind refuses them, or the disks and snapshots read what they held and keep doing so.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/le.h"
#include "io_fixture.h"

using namespace iotest;

namespace {

constexpr ULONGLONG kUnitBytes = 16ull << 20;
constexpr ULONG kSegment = 16;
constexpr ULONG kSegmFreeHead = 60;  // "Segm": the free list's head, 24 bits
constexpr ULONG kSegmPagelet = 64;   // "Segm": sheet x 16 + pagelet
constexpr ULONG kSegmEntries = 72;   // "Segm": 27 entries of 16 bytes

class IoDamageTest : public IoTest {
 protected:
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
// to the list walks it, and would do so forever). The bind refuses the pool and changes nothing on the unit: with the damage
// undone, the pool binds and the snapshot reads what it held.
enum class FreeListDamage { kHeadInUse, kLoop };

class IoDamageFreeListTest : public IoDamageTest, public ::testing::WithParamInterface<FreeListDamage> {};

TEST_P(IoDamageFreeListTest, ABindRefusesAFreeListThatHandsOutAnEntryInUseOrNeverEnds) {
  const ULONGLONG sectors = ULONGLONG(kSegment) * 32;
  MakePool(1, kSegment, 0, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors) - 1, 1)), STATUS_SUCCESS);  // behind its partition table
  MakeSnapshot("D", "S", 'E');
  ASSERT_EQ(Write("D", kSegment * 4, Pattern(kSegment, 2)), STATUS_SUCCESS);  // the snapshot's copy
  const std::vector<UCHAR> snapshot = ReadAll("S", sectors);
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

  EXPECT_NE(PoolOp(true, 1, kSegment, 0), 0u) << "the bind refuses the pool";
  EXPECT_EQ(Pcb(), nullptr);
  EXPECT_EQ(Image(paths_[0]), damaged) << "a refused bind writes nothing";

  PutSector(paths_[0], at, image.data() + size_t(at) * 512);
  PutSector(paths_[0], at + 1, image.data() + size_t(at) * 512);
  ASSERT_EQ(PoolOp(true, 1, kSegment, 0), 0u);
  if (Disk("S")->DriveLetter == 0) ASSERT_EQ(Letter("S", 'E'), 0u);
  EXPECT_EQ(ReadAll("S", sectors), snapshot);
}

INSTANTIATE_TEST_SUITE_P(IoDamage, IoDamageFreeListTest,
                         ::testing::Values(FreeListDamage::kHeadInUse, FreeListDamage::kLoop),
                         [](const ::testing::TestParamInfo<FreeListDamage>& info) {
                           return std::string(info.param == FreeListDamage::kHeadInUse ? "HeadInUse" : "Loop");
                         });

}  // namespace
