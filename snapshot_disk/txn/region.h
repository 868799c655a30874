// Where a unit's metadata lives: the two metadata areas and the two segment-map regions.
//
// Sectors of 512 bytes, numbered on the unit's partition-0 device. M is the unit's metadata size.
//
//   sector 0            the disk's partition table (not ours)
//   1 (area A)          +0 homeblock "HBlk" (2)  +2 membership "MBer" (2)  +4 name table "Namt" (36)
//                       +40 family table "Famt" (24)  +64 root maps "Root" (2 x ceil(K / 39))
//   M / 2 + 1 (area B)  the same regions at the same offsets
//   M + 1               first data sector; frame f covers sectors M + 1 + f x S .. + S - 1 (S the
//                       segment size)
//
// K is the unit's capacity in segments: all of its sectors / S (the metadata's among them), so that
// an area of 64 + 2 x ceil(K / 39) sectors is exactly M / 2. The unit's frames are those of its data
// space: its data sectors / S. Each segment-map region holds one "Segm" doublet per pagelet and is
// (ceil(K / 432) + families) x 32 sectors rounded up to whole segments, J segments: the sheets of 16
// pagelets (432 entries) that the unit's frames can fill, and one partly used sheet per family.
// Area A's region starts at frame e = K / 2 - J - 1 and area B's J frames later; those 2 x J frames
// never enter the free map, whose first runs are therefore frames 0 .. e - 1 and e + 2J .. to the
// last frame.
//
// Pools made before K counted the metadata's sectors took K from the data sectors, which sizes the
// regions a little smaller and places them two or so frames lower; units laid out before a region
// held a sheet per family have regions of ((ceil(K / 27) + families + 14) / 16) x 32 sectors. A bind
// takes every place and size from the homeblock, and the free map from the regions the homeblock
// names (regionFreeRuns), so such pools keep their layout.
//
// Every metadata block is a doublet: a 512-byte block written twice to two adjacent sectors, so
// block b of a region (b even) occupies sectors b and b + 1 of it. The block bitmaps (bitmap.h)
// have one bit per doublet: bit b stands for block 2b.
//
// Limits: frame numbers must fit the freed-frame bitmaps (MAP_MAX_UNIT_FRAMES, freemap.h) and the
// 24-bit frame fields of the segment maps; sector numbers must fit the 32-bit sector fields of the
// homeblock, membership list and member block. A unit beyond them is refused with
// QL_STATUS_UNIT_TOO_LARGE; a unit whose metadata areas or segment-map regions do not fit is
// refused with QL_STATUS_UNIT_TOO_SMALL.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include "base/types.h"
#include "snapshot_disk/space/freemap.h"

// Fixed table sizes of every pool (the homeblock records the first three).
constexpr ULONG MAP_MAX_UNITS = 8;
constexpr ULONG MAP_MAX_FAMILIES = 8;
constexpr ULONG MAP_MAX_SNAPSHOTS = 12;

// Region sizes in sectors (both halves of every doublet) and offsets within an area.
constexpr ULONG MAP_HBLK_SECTORS = 2;
constexpr ULONG MAP_MBER_SECTORS = ((MAP_MAX_UNITS + 11) / 12) * 2;                                // 2
constexpr ULONG MAP_NAMT_SECTORS = (((MAP_MAX_SNAPSHOTS + 1) * MAP_MAX_FAMILIES + 5) / 6) * 2;    // 36
constexpr ULONG MAP_FAMT_SECTORS = MAP_MAX_SNAPSHOTS * 2;                                         // 24
constexpr ULONG MAP_AREA_HBLK = 0;
constexpr ULONG MAP_AREA_MBER = MAP_AREA_HBLK + MAP_HBLK_SECTORS;  // 2
constexpr ULONG MAP_AREA_NAMT = MAP_AREA_MBER + MAP_MBER_SECTORS;  // 4
constexpr ULONG MAP_AREA_FAMT = MAP_AREA_NAMT + MAP_NAMT_SECTORS;  // 40
constexpr ULONG MAP_AREA_ROOT = MAP_AREA_FAMT + MAP_FAMT_SECTORS;  // 64
static_assert(MAP_MBER_SECTORS == 2 && MAP_NAMT_SECTORS == 36 && MAP_FAMT_SECTORS == 24);
static_assert(MAP_AREA_NAMT == 4 && MAP_AREA_FAMT == 40 && MAP_AREA_ROOT == 64);

constexpr ULONG MAP_AREA_A_START = 1;  // area A's first sector; area B's is M / 2 + 1

// Entries per block of the root and segment maps (they size the regions).
constexpr ULONG MAP_ROOT_ENTRIES_PER_BLOCK = 39;
constexpr ULONG MAP_SEGM_ENTRIES_PER_BLOCK = 27;
constexpr ULONG MAP_SEGM_BLOCKS_PER_SHEET = 16;  // a segment-map sheet's pagelets, each one block

// The largest pool: every unit at the largest size.
constexpr ULONGLONG MAP_MAX_POOL_SEGMENTS = ULONGLONG(MAP_MAX_UNITS) * MAP_MAX_UNIT_FRAMES;
// Frame numbers also fill 24-bit fields of segment-map entries, where all ones means none.
static_assert(MAP_MAX_UNIT_FRAMES <= 0xFFFFFF);

// First sectors of the regions of one metadata area.
struct MapAreaSectors {
  ULONG Homeblock;
  ULONG Membership;
  ULONG NameTable;
  ULONG FamilyTable;
  ULONG RootMap;
  ULONG SegMap;  // the segment-map region of this side (in the data space)
};

struct MapUnitLayout {
  ULONG SegmentSize;        // sectors per segment
  ULONG MetadataSectors;    // M
  ULONG DataStart;          // first data sector
  ULONG DataSectors;        // data length in sectors
  ULONG UnitSegments;       // K = the unit's sectors / SegmentSize
  ULONG CapacitySegments;   // frames of the data space: DataSectors / SegmentSize
  ULONG DataSegments;       // CapacitySegments - 2J: the unit's frames for data
  // Region sizes in sectors, both halves of every doublet (one region of each).
  ULONG MembershipSectors;
  ULONG NameTableSectors;
  ULONG FamilyTableSectors;
  ULONG RootMapSectors;
  ULONG SegMapSectors;
  ULONG SegMapSegments;     // J
  ULONG SegMapFirstFrame;   // e: frame of area A's segment-map region
  MapAreaSectors AreaA;
  MapAreaSectors AreaB;
  ULONG RootBitmapBits;     // one per root-map doublet
  ULONG SegMapBitmapBits;   // one per segment-map doublet
  // The runs a new free map of the unit starts with (a Length of 0 is no run).
  LONG FreeRunStart[2];
  LONG FreeRunLength[2];
};

// Metadata size of a unit of `unit_sectors` sectors: ((unit sectors / S + 38) / 39) x 4 + 128.
// Answers 0 for a segment size of 0 and saturates at 0xFFFFFFFF.
ULONG regionMetadataSectors(ULONGLONG unit_sectors, ULONG segment_size);

// Computes the layout of a unit whose metadata size is `metadata_sectors`, whose data space starts
// at `data_start` and is `data_sectors` long. Answers 0 with *out filled, QL_STATUS_BAD_PARAMETER
// (20) for a segment size of 0, QL_STATUS_UNIT_TOO_LARGE when its frames or sectors exceed the
// limits above, QL_STATUS_UNIT_TOO_SMALL when either area overruns the next (M / 2 too small for
// 64 + root-map sectors, or area B running into the data), or when the data space cannot hold the
// two segment-map regions at frame K / 2 - J - 1 with data frames beside them.
ULONG regionLayoutUnit(ULONG metadata_sectors, ULONG data_start, ULONG data_sectors,
                       ULONG segment_size, MapUnitLayout* out);

// The layout of a whole unit of `unit_sectors` (a 64-bit count, before anything narrows it to a
// 32-bit field): metadata size by regionMetadataSectors, data from M + 1 to the end. Answers as
// regionLayoutUnit; QL_STATUS_UNIT_TOO_LARGE when the unit's sectors do not fit 32-bit fields.
ULONG regionLayoutWholeUnit(ULONGLONG unit_sectors, ULONG segment_size, MapUnitLayout* out);

// The runs a new free map of a unit starts with, from the places its homeblock records: every frame
// of its data space except the segment-map regions at sectors `segmap_a` and `segmap_b`, each of
// `segmap_sectors`. Answers 0, or QL_STATUS_BAD_PARAMETER when the regions are not whole segments of
// the data space, B right after A.
ULONG regionFreeRuns(ULONG data_start, ULONG data_sectors, ULONG segment_size, ULONG segmap_a,
                     ULONG segmap_b, ULONG segmap_sectors, LONG start[2], LONG length[2]);

// Check for adding `new_units` units of `new_segments` data segments in all to a pool of
// `units` units and `total_segments`: QL_STATUS_TOO_MANY_UNITS above MAP_MAX_UNITS units,
// QL_STATUS_UNIT_TOO_LARGE above MAP_MAX_POOL_SEGMENTS segments, else 0.
ULONG regionCheckPoolAdd(ULONG units, ULONGLONG total_segments, ULONG new_units,
                         ULONGLONG new_segments);

// Byte offset, in a member's name-and-family buffer, of the sector `sector` (0, 2, 4, ...) of the
// name table (famt false) or the family table (famt true) of area `area` (0 A, 1 B). The buffer
// holds both areas' name and family regions sector for sector: (36 + 24) x 1,024 bytes.
constexpr ULONG MAP_NAMFAM_BUFFER_BYTES = (MAP_NAMT_SECTORS + MAP_FAMT_SECTORS) * 2 * 512;
constexpr ULONG regionNamFamBufferOffset(bool famt, ULONG area, ULONG sector) {
  return (sector + area * (MAP_NAMT_SECTORS + MAP_FAMT_SECTORS) + (famt ? MAP_NAMT_SECTORS : 0)) *
         512;
}
