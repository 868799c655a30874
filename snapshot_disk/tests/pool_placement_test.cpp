// Where a unit's regions lie: the places and sizes computed for new units, and a pool whose
// segment-map regions were placed by the earlier rule (the unit's data frames instead of its whole
// capacity), kept as an image, which must still bind, read back and take new data without touching
// its regions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "io_fixture.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/txn/region.h"

using namespace iotest;

namespace {

// ---- Region places and sizes ----------------------------------------------------------------------

ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

TEST(PoolPlacement, RegionPlacesAndSizesFollowTheUnitsCapacity) {
  for (ULONGLONG unit : {65536ull, 1000000ull, 4194304ull}) {
    for (ULONG s : {16u, 64u}) {
      SCOPED_TRACE(std::to_string(unit) + " sectors, segment " + std::to_string(s));
      // K is the unit's capacity in segments, all of its sectors counted.
      const ULONGLONG k = unit / s;
      const ULONGLONG m = CeilDiv(k, 39) * 4 + 128;
      const ULONGLONG root = CeilDiv(k, 39) * 2;
      // A sheet of 16 blocks for every 432 entries the frames can fill, and one for each family.
      const ULONGLONG segm = CeilDiv((CeilDiv(k, 432) + 8) * 32, s) * s;
      const ULONGLONG j = segm / s;
      const ULONGLONG first_data = m + 1;
      const ULONGLONG frames = (unit - first_data) / s;
      const ULONGLONG e = k / 2 - j - 1;
      MapUnitLayout u;
      ASSERT_EQ(regionLayoutWholeUnit(unit, s, &u), 0u);
      EXPECT_EQ(u.MetadataSectors, m);
      EXPECT_EQ(64 + root, m / 2) << "an area fills half the metadata";
      EXPECT_EQ(u.DataStart, first_data);
      EXPECT_EQ(u.RootMapSectors, root);
      EXPECT_EQ(u.SegMapSectors, segm);
      EXPECT_EQ(u.SegMapSegments, j);
      EXPECT_EQ(u.SegMapFirstFrame, e);
      EXPECT_EQ(u.CapacitySegments, frames);
      EXPECT_EQ(u.DataSegments, frames - 2 * j);
      const MapAreaSectors a{1, 3, 5, 41, 65, ULONG(first_data + e * s)};
      const ULONG b0 = ULONG(m / 2 + 1);
      const MapAreaSectors b{b0, b0 + 2, b0 + 4, b0 + 40, b0 + 64, ULONG(first_data + (e + j) * s)};
      EXPECT_EQ(std::memcmp(&u.AreaA, &a, sizeof a), 0) << u.AreaA.SegMap << " " << a.SegMap;
      EXPECT_EQ(std::memcmp(&u.AreaB, &b, sizeof b), 0) << u.AreaB.SegMap << " " << b.SegMap;
      EXPECT_EQ(u.FreeRunStart[0], 0);
      EXPECT_EQ(ULONGLONG(u.FreeRunLength[0]), e);
      EXPECT_EQ(ULONGLONG(u.FreeRunStart[1]), e + 2 * j);
      EXPECT_EQ(ULONGLONG(u.FreeRunLength[1]), frames - e - 2 * j);
    }
  }
  // The example of a unit of 65,536 sectors and segments of 64: area A's region at frame 505.
  MapUnitLayout u;
  ASSERT_EQ(regionLayoutWholeUnit(65536, 64, &u), 0u);
  EXPECT_EQ(u.AreaA.SegMap, 32557u);
}

// ---- A pool of the earlier placement ------------------------------------------------------------

constexpr ULONGLONG kUnitSectors = 65536;
constexpr ULONG kSegment = 64;
constexpr ULONGLONG kDiskSectors = 600ull * kSegment;  // its homes run past the earlier regions

std::string FixturePath() { return std::string(QL_TEST_FIXTURES) + "/old_placement_pool.txt"; }

// A sector of `disk` as written in generation `gen`: a short text, the rest zero.
std::vector<UCHAR> Tag(const char* disk, ULONGLONG sector, int gen) {
  std::vector<UCHAR> b(512, 0);
  std::snprintf(reinterpret_cast<char*>(b.data()), 64, "%s sector %llu generation %d", disk,
                static_cast<unsigned long long>(sector), gen);
  return b;
}

// What the fixture's disks hold: D's tagged sectors (generation 2 where written after the
// snapshot) and S's (all of generation 1).
const std::vector<ULONGLONG> kFirst = {1, 100 * kSegment + 5, 505 * kSegment, 510 * kSegment + 63, 599 * kSegment};
const std::vector<ULONGLONG> kSecond = {100 * kSegment + 5, 510 * kSegment + 63, 599 * kSegment + 1};

std::vector<UCHAR> Expected(bool snapshot) {
  std::vector<UCHAR> out(size_t(kDiskSectors) * 512, 0);
  auto put = [&](ULONGLONG sector, int gen) {
    std::vector<UCHAR> t = Tag("D", sector, gen);
    std::copy(t.begin(), t.end(), out.begin() + sector * 512);
  };
  for (ULONGLONG s : kFirst) put(s, 1);
  if (!snapshot) {
    for (ULONGLONG s : kSecond) put(s, 2);
  }
  return out;
}

// The fixture: "sector hex" lines of the unit's sectors that are not all zero, trailing zero bytes
// left out.
bool SaveImage(const std::string& image, const std::string& path) {
  std::ifstream in(image, std::ios::binary);
  std::ofstream out(path);
  out << "# unit of " << kUnitSectors << " sectors, segments of " << kSegment << "\n";
  std::vector<char> sector(512);
  for (ULONGLONG n = 0; in.read(sector.data(), 512); ++n) {
    size_t end = 512;
    while (end > 0 && sector[end - 1] == 0) --end;
    if (end == 0) continue;
    out << n << " ";
    for (size_t i = 0; i < end; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(sector[i]));
      out << hex;
    }
    out << "\n";
  }
  return bool(out);
}

bool LoadImage(const std::string& path, const std::string& image) {
  std::ifstream in(path);
  if (!in) return false;
  int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, 0) == 0 && ftruncate(fd, off_t(kUnitSectors * 512)) == 0;
  std::string line;
  while (ok && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ULONGLONG n = 0;
    std::string hex;
    fields >> n >> hex;
    std::vector<UCHAR> sector(512, 0);
    for (size_t i = 0; i + 1 < hex.size() && i / 2 < 512; i += 2) sector[i / 2] = UCHAR(std::stoul(hex.substr(i, 2), nullptr, 16));
    ok = n < kUnitSectors && pwrite(fd, sector.data(), 512, off_t(n * 512)) == 512;
  }
  close(fd);
  return ok;
}

class PoolPlacementTest : public IoTest {
 protected:
  void WriteTags(const std::vector<ULONGLONG>& sectors, int gen) {
    for (ULONGLONG s : sectors) ASSERT_EQ(Write("D", s, Tag("D", s, gen)), STATUS_SUCCESS) << s;
  }
  // Both disks read what was written (sector 0 aside: the disks' partition tables).
  void ExpectDisks() {
    for (bool snapshot : {false, true}) {
      const std::vector<UCHAR> got = ReadAll(snapshot ? "S" : "D", kDiskSectors);
      const std::vector<UCHAR> want = Expected(snapshot);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 1; k < kDiskSectors; ++k) {
        ASSERT_TRUE(std::equal(got.begin() + k * 512, got.begin() + (k + 1) * 512, want.begin() + k * 512))
            << (snapshot ? "snapshot" : "virtual disk") << " sector " << k;
      }
    }
  }
  void Bind() {
    ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
    for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S", 'E'}, {"F", 'F'}}) {
      if (Dev(name) == nullptr && name[0] == 'F') continue;
      ASSERT_NE(Dev(name), nullptr) << name;
      if (Disk(name)->DriveLetter == 0) {
        ASSERT_EQ(Letter(name, letter), 0u) << name;
      }
    }
  }
};

// Makes the fixture with the driver as built (run with ZHK_WRITE_PLACEMENT_FIXTURE=PATH).
TEST_F(PoolPlacementTest, WriteFixture) {
  const char* out = std::getenv("ZHK_WRITE_PLACEMENT_FIXTURE");
  if (out == nullptr) GTEST_SKIP() << "writes the fixture only when asked";
  MakePool(1, kSegment, 2, kUnitSectors * 512);
  MakeDisk("D", kDiskSectors, 'D');
  WriteTags(kFirst, 1);
  MakeSnapshot("D", "S", 'E');
  WriteTags(kSecond, 2);
  ExpectDisks();
  ASSERT_EQ(UnbindPool(), 0u);
  ASSERT_TRUE(SaveImage(paths_[0], out));
  Bind();
}

TEST_F(PoolPlacementTest, APoolOfTheEarlierPlacementBindsReadsBackAndKeepsItsRegions) {
  paths_ = StartDisks({kUnitSectors * 512});
  ASSERT_TRUE(LoadImage(FixturePath(), paths_[0])) << FixturePath();
  pool_made_ = true;
  Bind();
  if (HasFatalFailure()) return;
  ExpectDisks();
  QLMB* m = nullptr;
  mapFindQLMB(Pcb(), 1, &m);
  ASSERT_NE(m, nullptr);
  // The regions stay where the homeblock says: two segments each (the earlier size) from frame
  // 507 (K taken from the data frames), where a new unit's are six from frame 505.
  MapUnitLayout now;
  ASSERT_EQ(regionLayoutWholeUnit(kUnitSectors, kSegment, &now), 0u);
  ASSERT_EQ(now.SegMapSegments, 6u);
  EXPECT_EQ(m->AreaA.SegMap, now.DataStart + 507 * kSegment);
  EXPECT_EQ(m->SegMapSectors, 2 * kSegment);
  EXPECT_EQ(m->DataSegments, now.CapacitySegments - 4);

  // Every free frame goes to a new disk, each of whose segments is written (its partition table
  // aside); the old disks and the regions
  // must come through untouched.
  const ULONG free = Pcb()->FreeSegments;
  ASSERT_GT(free, 0u);
  MakeDisk("F", ULONGLONG(free) * kSegment, 'F');
  EXPECT_EQ(Pcb()->FreeSegments, 0u);
  for (ULONG seg = 0; seg < free; ++seg) {
    ASSERT_EQ(Write("F", ULONGLONG(seg) * kSegment + 1, Pattern(kSegment - 1, seg)), STATUS_SUCCESS) << seg;
  }
  ExpectDisks();
  ASSERT_EQ(UnbindPool(), 0u);
  qltest::PoolCheckRun check = qltest::RunPoolCheck(paths_);
  EXPECT_EQ(check.exit, 0) << check.out;
  Bind();
  if (HasFatalFailure()) return;
  ExpectDisks();
  for (ULONG seg = 0; seg < free; seg += 37) {
    std::vector<UCHAR> got;
    ASSERT_EQ(Read("F", ULONGLONG(seg) * kSegment + 1, kSegment - 1, &got), STATUS_SUCCESS);
    EXPECT_TRUE(got == Pattern(kSegment - 1, seg)) << "segment " << seg << " of F";
  }
}

}  // namespace
