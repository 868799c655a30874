// On-disk metadata of a pool's storage units, as the offline pool reader decodes it.
//
// Layout of one unit (sectors of 512 bytes, numbered from 0 on the unit's partition-0 device):
//
//   sector 0          untouched (the disk's partition table)
//   sector 1          area A: homeblock doublet "HBlk" (sectors 1-2; overwrites the unit GUID sector)
//   sector 3          area A: membership list "MBer" (one sector per copy, written twice)
//   sector 5          area A: name table, 18 "Namt" doublets (36 sectors)
//   sector 41         area A: family table, 12 "Famt" doublet places (24 sectors, 8 written)
//   sector 65         area A: root maps, one "Root" doublet per root-map sheet (2 x ceil(K / 39) sectors)
//   sector M/2 + 1    area B: the same five regions at the same offsets from its start
//   sector M + 1      first data sector; frame f starts at M + 1 + f x segment size
//
// M is the unit's metadata size, ((unit sectors / segment size + 38) / 39) x 4 + 128, and K the unit's
// data segments before the segment-map regions are taken out: (unit sectors - M - 1) / segment size.
// The two segment-map regions ("Segm" doublets, one per pagelet) lie in the data space: with
// S = (ceil(K / 432) + 8) x 32 sectors rounded up to whole segments (units laid out earlier:
// ((ceil(K / 27) + 8 + 14) / 16) x 32) and J = S / segment size, area A's region starts at frame
// K / 2 - J - 1 and area B's J frames later. Those 2 x J frames never hold data.
//
// Every block is a doublet: a 512-byte block written twice, in one 1,024-byte transfer, to two
// adjacent sectors. A copy whose halves differ is torn; when exactly one half is all zero the other
// half stands for the copy. Every block has two homes (area A and area B); a new version goes to the
// home that does not hold the current one.
//
// "Namt", "Famt", "Root" and "Segm" blocks open with the transaction header:
//   +0 u32 magic, +4 u16 distance = low 16 bits of (sequence - committed sequence when filled),
//   +6 u16 part count low half, +8 u64 transaction sequence, +32 u16 part count high half.
// A valid block proves that every transaction up to (sequence - distance) had completed. A newer copy
// whose sequence lies above that proof is in doubt: it is accepted when all parts of its transaction
// are found, and otherwise rolled back to the block's older copy (or to nothing).
//
// Choices this code makes where the format leaves room (the driver writes and reads the same):
//  1. K, the capacity in segments that sizes the root-map and segment-map regions, is the unit's data
//     length (unit sectors - M - 1) divided by the segment size, before the two segment-map regions
//     are taken out.
//  2. The unit's sector count is its length; for an image file, the file's length / 512.
//  3. A name or family table set of one area is complete only when all 18 name blocks and all 8
//     written family blocks carry the sequence of name block 0 and the same entry and family counts.
//  4. "Namt" and "Famt" blocks must carry the pool's whole 16-byte GUID; "Segm" blocks must carry it
//     at +40 as well as their family's UID and index.
//  5. A block whose distance exceeds its sequence proves nothing and is not valid (no wrap-around).
//  6. Fields the format calls zero are written as zero, and counts ("bytes used") hold exactly what
//     the block uses; other values are reported but do not reject the block. The reserved u16 at +40
//     of a "Root" block, the first two fields of an empty root-map entry and all but the family field
//     of a name-table slot past the end of the table are not examined.
//  7. A transaction counts as committed when its sequence is at or below the highest proof of any
//     valid block, or when all of its parts are found. Its parts are counted over both homes of every
//     block (a part that a later transaction has since overwritten in the other home still counts);
//     the name and family tables count once, from the unit whose complete set is chosen. A later
//     complete transaction does not commit an earlier incomplete one: that one is rolled back. A block
//     shows its newest copy whose transaction stands, or nothing when neither copy's does.
//  8. Every block of every region is examined; a scan does not stop at never-written blocks.
//  9. Names (pool, virtual disks, snapshots) are 8-bit text, NUL-padded to 32 bytes; a name of 32
//     characters has no NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlpr {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kDoubletBytes = 2 * kSectorBytes;

constexpr uint32_t kMagicHBlk = 0x6B6C4248;  // "HBlk"
constexpr uint32_t kMagicMBer = 0x7265424D;  // "MBer"
constexpr uint32_t kMagicRoot = 0x746F6F52;  // "Root"
constexpr uint32_t kMagicSegm = 0x6D676553;  // "Segm"
constexpr uint32_t kMagicNamt = 0x746D614E;  // "Namt"
constexpr uint32_t kMagicFamt = 0x746D6146;  // "Famt"

// Pool limits. The homeblock records them; the table sizes below are fixed by them.
constexpr uint32_t kMaxUnits = 8;
constexpr uint32_t kMaxFamilies = 8;
constexpr uint32_t kMaxSnapshots = 12;  // numbered 1 to 12; 0 is the virtual disk
constexpr uint32_t kNameBytes = 32;

// Region sizes in sectors (both halves of every doublet).
constexpr uint32_t kMembershipSectors = 2;
constexpr uint32_t kNameTableSectors = 36;    // 18 doublets of 6 entries: 8 families x 13 names
constexpr uint32_t kFamilyTableSectors = 24;  // 12 doublet places, 8 written
constexpr uint32_t kNameBlocks = kNameTableSectors / 2;
constexpr uint32_t kFamilyBlocksWritten = kMaxFamilies;
constexpr uint32_t kFamilyBlockPlaces = kFamilyTableSectors / 2;
constexpr uint32_t kNamesPerBlock = 6;
constexpr uint32_t kTableParts = kNameBlocks + kFamilyBlocksWritten;  // 26
static_assert(kNameBlocks * kNamesPerBlock >= kMaxFamilies * (kMaxSnapshots + 1));

// Offsets of the regions from the start of an area.
constexpr uint32_t kAreaHomeblock = 0;
constexpr uint32_t kAreaMembership = 2;
constexpr uint32_t kAreaNameTable = 4;
constexpr uint32_t kAreaFamilyTable = 40;
constexpr uint32_t kAreaRootMaps = 64;
static_assert(kAreaMembership == kAreaHomeblock + 2 && kAreaNameTable == kAreaMembership + kMembershipSectors);
static_assert(kAreaFamilyTable == kAreaNameTable + kNameTableSectors);
static_assert(kAreaRootMaps == kAreaFamilyTable + kFamilyTableSectors);

// Segment sizes a unit may use (sectors).
constexpr uint32_t kMinSegmentSectors = 16;
constexpr uint32_t kMaxSegmentSectors = 4096;

// ---- "HBlk": homeblock, one sector, little-endian 32-bit words --------------------------------------
namespace hblk {
constexpr size_t kMagic = 0;
constexpr size_t kBytesUsed = 4;  // 200
constexpr size_t kFormat = 8;     // bytes 0 (major), 1 (minor), 2, 2
constexpr size_t kSequence = 12;
constexpr size_t kPoolGuid = 16;
constexpr size_t kCreationTime = 32;  // FILETIME
constexpr size_t kUpdateTime = 40;    // FILETIME
constexpr size_t kPoolFlags = 48;     // bits 0 and 1
constexpr size_t kMaxDisks = 52;      // 8
constexpr size_t kMaxSnapshots = 56;  // 12
constexpr size_t kPoolName = 60;      // 32 bytes
constexpr size_t kSegmentSize = 92;
constexpr size_t kMaxUnits = 96;  // 8
constexpr size_t kUnitCount = 100;
constexpr size_t kUnitGuid = 104;
constexpr size_t kUnitNumber = 120;     // 1 to 8
constexpr size_t kMemberFlags = 124;    // bits 0 to 2
constexpr size_t kRegionSectors = 128;  // membership, name, family, root, segment map
constexpr size_t kDataStart = 148;
constexpr size_t kAreaA = 152;  // homeblock, membership, name, family, root, segment-map sectors
constexpr size_t kAreaB = 176;
constexpr size_t kUsedBytes = 200;
static_assert(kPoolName + kNameBytes == kSegmentSize);
static_assert(kRegionSectors + 5 * 4 == kDataStart && kAreaA + 6 * 4 == kAreaB && kAreaB + 6 * 4 == kUsedBytes);
}  // namespace hblk

// ---- "MBer": membership list sector ------------------------------------------------------------------
namespace mber {
constexpr size_t kMagic = 0;
constexpr size_t kBytesUsed = 4;  // 32 + 40 x entries
constexpr size_t kSequence = 8;   // homeblock sequence
constexpr size_t kEntries = 12;   // at most 12
constexpr size_t kPoolGuid = 16;
constexpr size_t kFirstEntry = 32;
constexpr size_t kEntryBytes = 40;
constexpr uint32_t kMaxEntries = 12;
// Within an entry.
constexpr size_t kUnitGuid = 0;
constexpr size_t kSlotId = 16;  // the words 0x10101010, 0x4C810000
constexpr size_t kAreaAHomeblock = 24;
constexpr size_t kMetadataSize = 28;
constexpr size_t kDataStart = 32;
constexpr size_t kDataLength = 36;
constexpr uint32_t kSlotWord0 = 0x10101010;
constexpr uint32_t kSlotWord1 = 0x4C810000;
static_assert(kFirstEntry + kMaxEntries * kEntryBytes <= kSectorBytes);
static_assert(kDataLength + 4 == kEntryBytes);
}  // namespace mber

// ---- Transaction header shared by "Namt", "Famt", "Root", "Segm" ----------------------------------------
namespace txh {
constexpr size_t kMagic = 0;
constexpr size_t kDistance = 4;    // u16
constexpr size_t kPartsLow = 6;    // u16
constexpr size_t kSequence = 8;    // u64
constexpr size_t kUid = 16;        // 16 bytes: family UID ("Root", "Segm") or pool GUID (tables)
constexpr size_t kPartsHigh = 32;  // u16
constexpr size_t kZero34 = 34;     // 6 bytes zero
constexpr size_t kEnd = 40;
}  // namespace txh

// ---- "Namt": name-table block k holds entries 6k to 6k + 5 ------------------------------------------------
namespace namt {
constexpr size_t kRegionSectors = 40;  // u32 = 36
constexpr size_t kZero44 = 44;
constexpr size_t kEntryCount = 48;  // u32, entries in the whole table
constexpr size_t kZero52 = 52;
constexpr size_t kFirstEntry = 56;
constexpr size_t kEntryBytes = 72;
constexpr size_t kZeroTail = 488;  // 24 bytes zero
// Within an entry.
constexpr size_t kName = 0;     // 32 bytes
constexpr size_t kFamily = 32;  // i32, -1 for a slot past the end of the table
constexpr size_t kSnapshot = 36;
constexpr size_t kSize = 40;          // sectors: capacity (virtual disk) or owned space (snapshot)
constexpr size_t kFlags = 44;         // bit 0 only
constexpr size_t kCreationTime = 48;  // u64
constexpr size_t kSecondTime = 56;    // u64
constexpr size_t kDriveLetter = 64;   // u32, low byte the letter, 0 none
constexpr size_t kZero68 = 68;        // 4 bytes zero
static_assert(kFirstEntry + kNamesPerBlock * kEntryBytes == kZeroTail && kZeroTail + 24 == kSectorBytes);
static_assert(kZero68 + 4 == kEntryBytes);
}  // namespace namt

// ---- "Famt": family-table block k holds family k -------------------------------------------------------------
namespace famt {
constexpr size_t kRegionSectors = 40;  // u32 = 24
constexpr size_t kZero44 = 44;
constexpr size_t kFamilyCount = 48;  // u32, families in the table
constexpr size_t kZero52 = 52;
constexpr size_t kFamilyUid = 56;
constexpr size_t kSnapshotMask = 72;
constexpr size_t kInUse = 76;  // 0 in use, 0xFFFFFFFF free
constexpr size_t kFamilyIndex = 80;
constexpr size_t kZero84 = 84;
constexpr size_t kEpochSize = 88;  // u16 = 16
constexpr size_t kEpochHead = 90;
constexpr size_t kEpochTail = 92;
constexpr size_t kEpochReserved = 94;  // u16 = 0xFFFF
constexpr size_t kEpochBase = 96;      // u64
constexpr size_t kEpochEntries = 104;  // 16 x 16 bytes
constexpr size_t kEpochEntryBytes = 16;
constexpr uint32_t kEpochSlots = 16;
constexpr size_t kZeroTail = 360;
// Within an epoch entry.
constexpr size_t kEpeSequence = 0;  // u64
constexpr size_t kEpeBits = 8;      // u16 snapshot bits (delete) or u8 source, u8 new (create)
constexpr size_t kEpeKind = 10;     // 0 create, 1 delete, 255 empty
constexpr size_t kEpeZero = 11;     // 5 bytes zero
constexpr uint8_t kEpeCreate = 0;
constexpr uint8_t kEpeDelete = 1;
constexpr uint8_t kEpeEmpty = 255;
static_assert(kEpochEntries + kEpochSlots * kEpochEntryBytes == kZeroTail);
}  // namespace famt

// ---- "Root": one root-map sheet -------------------------------------------------------------------------
namespace root {
constexpr size_t kReserved40 = 40;   // u16, ignored
constexpr size_t kFamilyIndex = 42;  // u8
constexpr size_t kZero43 = 43;
constexpr size_t kFirstEntry = 44;
constexpr size_t kEntryBytes = 12;  // i32 first segment, i32 first frame, i32 length (-1 empty)
constexpr uint32_t kEntries = 39;
static_assert(kFirstEntry + kEntries * kEntryBytes == kSectorBytes);
}  // namespace root

// ---- "Segm": one segment-map pagelet ---------------------------------------------------------------------
namespace segm {
constexpr size_t kPoolGuid = 40;
constexpr size_t kSummaryMask = 56;  // u16
constexpr size_t kFamilyIndex = 58;  // u8
constexpr size_t kLockGroup = 59;    // u8
constexpr size_t kFreeHead = 60;     // bits 0-23 entry index of the free-list head
constexpr size_t kPagelet = 64;      // bits 0-23 pagelet number
constexpr size_t kZero68 = 68;
constexpr size_t kFirstEntry = 72;
constexpr size_t kEntryBytes = 16;
constexpr uint32_t kEntries = 27;
constexpr size_t kZeroTail = 504;
// Within an entry. Used: i32 segment, i32 frame, u16 share mask, 6 zero bytes.
// Free: i32 -1, i32 unit number (sign-extended byte), i32 next free index (24 bits sign-extended), 4 zero.
constexpr size_t kSegment = 0;
constexpr size_t kFrameOrUnit = 4;
constexpr size_t kMaskOrNext = 8;
constexpr uint32_t kNoIndex = 0xFFFFFF;
constexpr uint32_t kPageletsPerSheet = 16;
static_assert(kFirstEntry + kEntries * kEntryBytes == kZeroTail && kZeroTail + 8 == kSectorBytes);
}  // namespace segm

// Metadata size of a unit of `unit_sectors` sectors in a pool of `segment_sectors`.
constexpr uint64_t MetadataSectors(uint64_t unit_sectors, uint32_t segment_sectors) {
  return ((unit_sectors / segment_sectors + 38) / 39) * 4 + 128;
}

// Root-map region sectors for a unit of capacity `k` segments (all of its sectors / segment size).
constexpr uint64_t RootMapSectors(uint64_t k) { return ((k + 38) / 39) * 2; }

// Segment-map region sectors (one region) for a unit of capacity `k` segments: the sheets of 432
// entries its frames can fill and one sheet per family.
constexpr uint64_t SegmentMapSectors(uint64_t k, uint32_t segment_sectors) {
  uint64_t s = ((k + 431) / 432 + kMaxFamilies) * 32;
  return (s + segment_sectors - 1) / segment_sectors * segment_sectors;
}

// The same as units laid out before a region held a sheet per family had it.
constexpr uint64_t EarlierSegmentMapSectors(uint64_t k, uint32_t segment_sectors) {
  uint64_t s = ((k + 26) / 27 + kMaxFamilies + 14) / 16 * 32;
  return (s + segment_sectors - 1) / segment_sectors * segment_sectors;
}

static_assert(MetadataSectors(4000000, 64) == 6540);

}  // namespace qlpr
