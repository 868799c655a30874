// Unit layout: metadata areas, segment-map regions, the first free runs, and the refusal of units
// too small or too large for their metadata.

#include <cstring>
#include <random>

#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/space/tests/freemap_fixture.h"

namespace {

TEST(FreeMapRegion, LayoutOfAFourMillionSectorUnit) {
  EXPECT_EQ(regionMetadataSectors(4000000, 64), 6540u);
  MapUnitLayout u;
  ASSERT_EQ(regionLayoutWholeUnit(4000000, 64, &u), 0u);
  EXPECT_EQ(u.MetadataSectors, 6540u);
  EXPECT_EQ(u.DataStart, 6541u);
  EXPECT_EQ(u.DataSectors, 3993459u);
  EXPECT_EQ(u.CapacitySegments, 62397u);
  EXPECT_EQ(u.RootMapSectors, 3206u);
  EXPECT_EQ(u.SegMapSectors, 4928u);  // (ceil(62500 / 432) + 8) x 32 = 4896, whole segments
  EXPECT_EQ(u.SegMapSegments, 77u);
  EXPECT_EQ(u.SegMapFirstFrame, 31172u);
  EXPECT_EQ(u.DataSegments, 62243u);
  EXPECT_EQ(u.RootBitmapBits, 1603u);
  EXPECT_EQ(u.SegMapBitmapBits, 2464u);
  const MapAreaSectors a{1, 3, 5, 41, 65, 2001549};
  const MapAreaSectors b{3271, 3273, 3275, 3311, 3335, 2006477};
  EXPECT_EQ(std::memcmp(&u.AreaA, &a, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&u.AreaB, &b, sizeof b), 0);
  EXPECT_EQ(u.FreeRunStart[0], 0);
  EXPECT_EQ(u.FreeRunLength[0], 31172);
  EXPECT_EQ(u.FreeRunStart[1], 31172 + 154);
  EXPECT_EQ(u.FreeRunLength[1], 62397 - 31326);
}

// Every accepted layout keeps its pieces apart and inside the unit; every refused one would not.
TEST(FreeMapRegion, AcceptedLayoutsNeverOverlapAndRefusalsAreForARealShortage) {
  std::mt19937 rng(7);
  const ULONG sizes[] = {16, 32, 64, 128, 512, 4096};
  int accepted = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const ULONG s = sizes[rng() % 6];
    const ULONGLONG n = i < 10000 ? rng() % 20000 : (ULONGLONG(rng()) << 2) % 0x100000000ULL;
    MapUnitLayout u;
    const ULONG status = regionLayoutWholeUnit(n, s, &u);
    const ULONG m = regionMetadataSectors(n, s);
    if (status == QL_STATUS_UNIT_TOO_SMALL) {
      ++refused;
      // The unit has no data, or no room for the regions at frame K/2 - J - 1 (K = n / s) with
      // data beside.
      if (ULONGLONG(m) + 1 < n) {
        const ULONGLONG k = n / s, frames = (n - m - 1) / s;
        const ULONGLONG j = (((k + 431) / 432 + 8) * 32 + s - 1) / s;
        EXPECT_TRUE(k / 2 < j + 1 || k / 2 - j - 1 + 2 * j >= frames) << n << " sectors, segment " << s;
      }
      continue;
    }
    if (status == QL_STATUS_UNIT_TOO_LARGE) {
      EXPECT_GT((n - m - 1) / s, MAP_MAX_UNIT_FRAMES) << n << " sectors, segment " << s;
      continue;
    }
    ASSERT_EQ(status, 0u) << n << " sectors, segment " << s;
    ++accepted;
    const ULONG area = MAP_AREA_ROOT + u.RootMapSectors;
    EXPECT_LE(u.AreaA.Homeblock + area, u.AreaB.Homeblock);
    EXPECT_LE(u.AreaB.Homeblock + area, u.DataStart);
    EXPECT_EQ(u.AreaB.Homeblock, u.MetadataSectors / 2 + 1);
    EXPECT_GE(u.AreaA.SegMap, u.DataStart);
    EXPECT_EQ(u.AreaB.SegMap, u.AreaA.SegMap + u.SegMapSectors);
    EXPECT_LE(ULONGLONG(u.AreaB.SegMap) + u.SegMapSectors,
              ULONGLONG(u.DataStart) + ULONGLONG(u.CapacitySegments) * s);
    EXPECT_LE(ULONGLONG(u.DataStart) + u.DataSectors, n);
    EXPECT_EQ(u.SegMapSectors % s, 0u);
    // The free runs and the two regions cover the frames exactly once.
    EXPECT_EQ(ULONG(u.FreeRunStart[0] + u.FreeRunLength[0]), u.SegMapFirstFrame);
    EXPECT_EQ(u.DataStart + u.SegMapFirstFrame * s, u.AreaA.SegMap);
    EXPECT_EQ(ULONG(u.FreeRunStart[1]), u.SegMapFirstFrame + 2 * u.SegMapSegments);
    EXPECT_EQ(ULONG(u.FreeRunStart[1] + u.FreeRunLength[1]), u.CapacitySegments);
    EXPECT_EQ(ULONG(u.FreeRunLength[0] + u.FreeRunLength[1]), u.DataSegments);
    EXPECT_GE(u.DataSegments, 1u);
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 100);
}

TEST(FreeMapRegion, SmallUnitsAreRefusedAsTooSmall) {
  MapUnitLayout u;
  // No data sector at all, a data space of a few frames, and a metadata size too small for the
  // areas given by the caller.
  EXPECT_EQ(regionLayoutWholeUnit(0, 16, &u), QL_STATUS_UNIT_TOO_SMALL);
  EXPECT_EQ(regionLayoutWholeUnit(129, 16, &u), QL_STATUS_UNIT_TOO_SMALL);
  EXPECT_EQ(regionLayoutWholeUnit(200, 16, &u), QL_STATUS_UNIT_TOO_SMALL);
  EXPECT_EQ(regionLayoutUnit(100, 101, 100000, 16, &u), QL_STATUS_UNIT_TOO_SMALL);
  EXPECT_EQ(regionLayoutUnit(1000, 800, 100000, 16, &u), QL_STATUS_UNIT_TOO_SMALL);  // B into data
  // The smallest unit of segment size 16 that fits: 825 sectors (K = 51, 136 sectors of metadata),
  // J = 18 (a sheet for each of the 8 families and one for the entries), so the regions at frames
  // 6 to 41 of its 43 frames, and one frame after them.
  ULONGLONG n = 1;
  while (regionLayoutWholeUnit(n, 16, &u) != 0) ++n;
  EXPECT_EQ(n, 825u);
  EXPECT_EQ(u.CapacitySegments, 43u);
  EXPECT_EQ(u.FreeRunLength[0], 6);
  EXPECT_EQ(u.FreeRunLength[1], 1);
  EXPECT_EQ(u.DataSegments, 7u);
  EXPECT_EQ(regionLayoutWholeUnit(n - 1, 16, &u), QL_STATUS_UNIT_TOO_SMALL);
  EXPECT_EQ(regionLayoutWholeUnit(4000000, 0, &u), QL_STATUS_BAD_PARAMETER);
}

TEST(FreeMapRegion, UnitsAndPoolsBeyondTheBitmapsAndFieldsAreRefusedAsTooLarge) {
  MapUnitLayout u;
  // Segment size 16: 8,388,608 frames is the most the freed-frame bitmaps cover.
  // The metadata size of a unit whose data space is that many frames (K counts the metadata too).
  ULONG m = regionMetadataSectors(ULONGLONG(MAP_MAX_UNIT_FRAMES) * 16, 16);
  for (int i = 0; i < 4; ++i) m = regionMetadataSectors(ULONGLONG(m) + 1 + MAP_MAX_UNIT_FRAMES * 16 + 15, 16);
  EXPECT_EQ(regionLayoutUnit(m, m + 1, MAP_MAX_UNIT_FRAMES * 16 + 15, 16, &u), 0u);
  EXPECT_EQ(u.CapacitySegments, MAP_MAX_UNIT_FRAMES);
  EXPECT_EQ(regionLayoutUnit(m, m + 1, (MAP_MAX_UNIT_FRAMES + 1) * 16, 16, &u), QL_STATUS_UNIT_TOO_LARGE);
  EXPECT_EQ(regionLayoutWholeUnit(100ULL << 30, 16, &u), QL_STATUS_UNIT_TOO_LARGE);  // 50 TiB
  // Segment size 512: the 32-bit sector fields run out first.
  EXPECT_EQ(regionLayoutWholeUnit(0xFFFFFFFFULL, 512, &u), 0u);
  EXPECT_EQ(regionLayoutWholeUnit(0x100000001ULL, 512, &u), QL_STATUS_UNIT_TOO_LARGE);
  EXPECT_EQ(regionLayoutUnit(1000, 0xFFFFFF00u, 0x200u, 16, &u), QL_STATUS_UNIT_TOO_LARGE);

  EXPECT_EQ(regionCheckPoolAdd(7, 1000, 1, 1000), 0u);
  EXPECT_EQ(regionCheckPoolAdd(8, 1000, 1, 1000), QL_STATUS_TOO_MANY_UNITS);
  EXPECT_EQ(regionCheckPoolAdd(1, MAP_MAX_POOL_SEGMENTS - 10, 1, 11), QL_STATUS_UNIT_TOO_LARGE);
}

TEST(FreeMapRegion, NameAndFamilyBufferPlaces) {
  EXPECT_EQ(MAP_NAMFAM_BUFFER_BYTES, 61440u);
  EXPECT_EQ(regionNamFamBufferOffset(false, 0, 0), 0u);
  EXPECT_EQ(regionNamFamBufferOffset(false, 0, 34), 34u * 512);
  EXPECT_EQ(regionNamFamBufferOffset(true, 0, 0), 36u * 512);
  EXPECT_EQ(regionNamFamBufferOffset(false, 1, 2), (60u + 2) * 512);
  EXPECT_EQ(regionNamFamBufferOffset(true, 1, 22) + 1024, MAP_NAMFAM_BUFFER_BYTES);
}

}  // namespace
