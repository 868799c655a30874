#include "snapshot_disk/txn/region.h"

#include <cstring>

namespace {

constexpr ULONGLONG kMaxSectorEnd = 0x100000000ULL;  // last sector 0xFFFFFFFF

ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

MapAreaSectors AreaAt(ULONG start, ULONG segmap) {
  return MapAreaSectors{start + MAP_AREA_HBLK, start + MAP_AREA_MBER, start + MAP_AREA_NAMT,
                        start + MAP_AREA_FAMT, start + MAP_AREA_ROOT, segmap};
}

}  // namespace

ULONG regionMetadataSectors(ULONGLONG unit_sectors, ULONG segment_size) {
  if (segment_size == 0) return 0;
  ULONGLONG m = ((unit_sectors / segment_size + 38) / 39) * 4 + 128;
  return m > 0xFFFFFFFFULL ? 0xFFFFFFFFu : ULONG(m);
}

ULONG regionLayoutUnit(ULONG metadata_sectors, ULONG data_start, ULONG data_sectors,
                       ULONG segment_size, MapUnitLayout* out) {
  std::memset(out, 0, sizeof *out);
  if (segment_size == 0) return QL_STATUS_BAD_PARAMETER;

  // Too large: frames beyond the freed-frame bitmaps, or sectors beyond the 32-bit fields.
  const ULONGLONG frames = data_sectors / segment_size;
  if (frames > MAP_MAX_UNIT_FRAMES) return QL_STATUS_UNIT_TOO_LARGE;
  if (ULONGLONG(data_start) + data_sectors > kMaxSectorEnd) return QL_STATUS_UNIT_TOO_LARGE;

  // K, which sizes the root-map and segment-map regions and places the latter, is the unit's
  // capacity in segments: all of its sectors, the metadata's among them.
  const ULONGLONG k = (ULONGLONG(data_start) + data_sectors) / segment_size;

  // Both areas must fit before the data: area A from sector 1 up to area B at M / 2 + 1, area B
  // from there up to the first data sector.
  const ULONGLONG root_sectors = CeilDiv(k, MAP_ROOT_ENTRIES_PER_BLOCK) * 2;
  const ULONGLONG area = MAP_AREA_ROOT + root_sectors;
  const ULONGLONG area_b = ULONGLONG(metadata_sectors) / 2 + MAP_AREA_A_START;
  if (MAP_AREA_A_START + area > area_b || area_b + area > data_start)
    return QL_STATUS_UNIT_TOO_SMALL;

  // The segment-map regions must fit in the data space at frame K / 2 - J - 1, with data beside.
  // A family's map on the unit takes whole sheets of 16 blocks, its first one at its first copy
  // there, so a region holds the sheets every copy the unit's frames allow can fill and one more
  // sheet for each family: without it a small unit's region was full after a few families' first
  // copies, and later snapshots and writes failed while the pool still had free space.
  ULONGLONG segmap_sectors =
      (CeilDiv(k, MAP_SEGM_ENTRIES_PER_BLOCK * MAP_SEGM_BLOCKS_PER_SHEET) + MAP_MAX_FAMILIES) *
      MAP_SEGM_BLOCKS_PER_SHEET * 2;
  segmap_sectors = CeilDiv(segmap_sectors, segment_size) * segment_size;
  const ULONGLONG j = segmap_sectors / segment_size;
  if (k / 2 < j + 1) return QL_STATUS_UNIT_TOO_SMALL;
  const ULONGLONG e = k / 2 - j - 1;
  if (e + 2 * j >= frames) return QL_STATUS_UNIT_TOO_SMALL;

  out->SegmentSize = segment_size;
  out->MetadataSectors = metadata_sectors;
  out->DataStart = data_start;
  out->DataSectors = data_sectors;
  out->UnitSegments = ULONG(k);
  out->CapacitySegments = ULONG(frames);
  out->DataSegments = ULONG(frames - 2 * j);
  out->MembershipSectors = MAP_MBER_SECTORS;
  out->NameTableSectors = MAP_NAMT_SECTORS;
  out->FamilyTableSectors = MAP_FAMT_SECTORS;
  out->RootMapSectors = ULONG(root_sectors);
  out->SegMapSectors = ULONG(segmap_sectors);
  out->SegMapSegments = ULONG(j);
  out->SegMapFirstFrame = ULONG(e);
  const ULONG segmap_a = ULONG(data_start + e * segment_size);
  const ULONG segmap_b = ULONG(segmap_a + j * segment_size);
  out->AreaA = AreaAt(MAP_AREA_A_START, segmap_a);
  out->AreaB = AreaAt(ULONG(area_b), segmap_b);
  out->RootBitmapBits = ULONG((root_sectors + 1) / 2);
  out->SegMapBitmapBits = ULONG((segmap_sectors + 1) / 2);
  out->FreeRunStart[0] = 0;
  out->FreeRunLength[0] = LONG(e);
  out->FreeRunStart[1] = LONG(e + 2 * j);
  out->FreeRunLength[1] = LONG(frames - (e + 2 * j));
  return 0;
}

ULONG regionLayoutWholeUnit(ULONGLONG unit_sectors, ULONG segment_size, MapUnitLayout* out) {
  std::memset(out, 0, sizeof *out);
  if (segment_size == 0) return QL_STATUS_BAD_PARAMETER;
  if (unit_sectors > kMaxSectorEnd) return QL_STATUS_UNIT_TOO_LARGE;
  const ULONG m = regionMetadataSectors(unit_sectors, segment_size);
  if (ULONGLONG(m) + 1 >= unit_sectors) return QL_STATUS_UNIT_TOO_SMALL;  // no data sector
  return regionLayoutUnit(m, m + 1, ULONG(unit_sectors - m - 1), segment_size, out);
}

ULONG regionCheckPoolAdd(ULONG units, ULONGLONG total_segments, ULONG new_units,
                         ULONGLONG new_segments) {
  if (ULONGLONG(units) + new_units > MAP_MAX_UNITS) return QL_STATUS_TOO_MANY_UNITS;
  if (total_segments + new_segments > MAP_MAX_POOL_SEGMENTS) return QL_STATUS_UNIT_TOO_LARGE;
  return 0;
}

ULONG regionFreeRuns(ULONG data_start, ULONG data_sectors, ULONG segment_size, ULONG segmap_a,
                     ULONG segmap_b, ULONG segmap_sectors, LONG start[2], LONG length[2]) {
  start[0] = start[1] = length[0] = length[1] = 0;
  if (segment_size == 0) return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG frames = data_sectors / segment_size;
  if (frames > MAP_MAX_UNIT_FRAMES) return QL_STATUS_UNIT_TOO_LARGE;
  // Both regions whole segments of the data space, B right after A.
  if (segmap_sectors == 0 || segmap_sectors % segment_size != 0 || segmap_a < data_start ||
      (segmap_a - data_start) % segment_size != 0 || ULONGLONG(segmap_b) != ULONGLONG(segmap_a) + segmap_sectors)
    return QL_STATUS_BAD_PARAMETER;
  const ULONGLONG e = (segmap_a - data_start) / segment_size;
  const ULONGLONG j = segmap_sectors / segment_size;
  if (e + 2 * j > frames) return QL_STATUS_BAD_PARAMETER;
  start[0] = 0;
  length[0] = LONG(e);
  start[1] = LONG(e + 2 * j);
  length[1] = LONG(frames - (e + 2 * j));
  return 0;
}
