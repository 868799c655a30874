// Metadata blocks on the units: the common transaction header and the doublet rule.
//
// Every metadata block is 512 bytes written twice (a doublet) to two adjacent sectors in one
// 1,024-byte transfer, and has two homes, one per side (area A and its segment-map region, area B
// and its). "Namt", "Famt", "Root" and "Segm" blocks open with the transaction header
// (little-endian):
//
//   +0  u32  magic
//   +4  u16  distance: low 16 bits of (sequence - the pool's committed sequence when filled)
//   +6  u16  low 16 bits of the transaction's part count
//   +8  u64  transaction sequence
//   +16 16   UID: the family's ("Root", "Segm") or the pool's ("Namt", "Famt")
//   +32 u16  high 16 bits of the transaction's part count
//   +34 6    zero
//
// A block proves that every transaction up to (sequence - distance) had completed when it was
// written; a writer never lets the distance exceed the sequence.
//
// The doublet rule decides whether one home's 1,024 bytes are a valid copy: the transfer was whole,
// the halves are identical, the magic is the kind's, and by kind:
//   "Segm"  the family UID (+16) and family index (+58) name an in-use family of the family table,
//           its pool UID (+40) is the pool's, and its sequence is not below the family's epoch base;
//   "Root"  the family UID (+16) and family index (+42) name an in-use family of the table;
//   "Namt", "Famt"  the pool UID (+16) is the pool's and the u32 at +40 is the unit's sector count
//           of the region (36 or 24);
//   "HBlk", "MBer"  the magic only (the pool layer checks the rest);
// and, for the four kinds with the transaction header, the distance does not exceed the sequence.
// A copy that fails and has exactly one all-zero half (a half the read could not get) is judged
// again with the good half standing for both.
//
// The on-disk format as a whole (areas, every block kind, the commit rule): FORMAT.md.
#pragma once

#include <bit>
#include <cstddef>

#include "base/types.h"

static_assert(std::endian::native == std::endian::little, "metadata blocks are little-endian");

constexpr ULONG META_BLOCK_BYTES = 512;
constexpr ULONG META_DOUBLET_BYTES = 2 * META_BLOCK_BYTES;

// Magic words (the first u32 of a block; the name's letters in byte order).
constexpr ULONG META_MAGIC_HBLK = 0x6B6C4248;  // "HBlk"
constexpr ULONG META_MAGIC_MBER = 0x7265424D;  // "MBer"
constexpr ULONG META_MAGIC_NAMT = 0x746D614E;  // "Namt"
constexpr ULONG META_MAGIC_FAMT = 0x746D6146;  // "Famt"
constexpr ULONG META_MAGIC_ROOT = 0x746F6F52;  // "Root"
constexpr ULONG META_MAGIC_SEGM = 0x6D676553;  // "Segm"

// The common header, as it lies at the start of a block.
struct META_TX_HEADER {
  ULONG Magic;
  USHORT Distance;
  USHORT PartsLow;
  ULONGLONG Sequence;
  UCHAR Uid[16];
  USHORT PartsHigh;
  UCHAR Zero[6];
};
static_assert(sizeof(META_TX_HEADER) == 40);
static_assert(offsetof(META_TX_HEADER, Distance) == 4 && offsetof(META_TX_HEADER, PartsLow) == 6 &&
              offsetof(META_TX_HEADER, Sequence) == 8 && offsetof(META_TX_HEADER, Uid) == 16 &&
              offsetof(META_TX_HEADER, PartsHigh) == 32 && offsetof(META_TX_HEADER, Zero) == 34);

// Kind-specific offsets that the doublet rule reads.
constexpr ULONG META_SEGM_POOL_UID = 40;      // 16 bytes
constexpr ULONG META_SEGM_FAMILY_INDEX = 58;  // u8
constexpr ULONG META_ROOT_FAMILY_INDEX = 42;  // u8
constexpr ULONG META_TABLE_REGION_SECTORS = 40;  // u32, "Namt" and "Famt"

// Reads the header of a block (which need not be aligned).
META_TX_HEADER metaGetHeader(const UCHAR* block);
// Writes magic, distance, part count (split in its two halves), sequence, UID and the zero bytes
// into the first 40 bytes of a block. The distance is the low 16 bits of (sequence - committed).
void metaPutHeader(PUCHAR block, ULONG magic, ULONGLONG sequence, ULONGLONG committed, ULONG parts,
                   const UCHAR uid[16]);
// The transaction's part count: low half + high half x 65,536.
inline ULONG metaTxParts(const META_TX_HEADER& h) { return ULONG(h.PartsLow) | (ULONG(h.PartsHigh) << 16); }
// The sequence up to which the block proves completion: sequence - distance. False when the
// distance exceeds the sequence (the block proves nothing).
bool metaProvenSequence(const META_TX_HEADER& h, ULONGLONG* proven);

// A family of the pool's family table, as the doublet rule needs it; the table is indexed by
// family index.
struct MetaFamilyRef {
  BOOLEAN InUse;
  UCHAR Uid[16];
  ULONGLONG EpochBase;  // "Segm" copies below it are stale
};

// What a copy is checked against.
struct MetaExpect {
  ULONG Magic;                     // the kind
  const UCHAR* PoolUid;            // 16 bytes; "Segm", "Namt", "Famt"
  ULONG RegionSectors;             // "Namt" 36, "Famt" 24
  const MetaFamilyRef* Families;   // "Root", "Segm"
  ULONG FamilyCount;
};

enum MetaVerdict : ULONG {
  META_VALID = 0,
  META_SHORT_TRANSFER,    // fewer than 1,024 bytes arrived
  META_TORN,              // the halves differ and neither is all zero
  META_NO_MAGIC,          // never written, or another kind
  META_BAD_DISTANCE,      // the distance exceeds the sequence
  META_FOREIGN_POOL,      // the pool UID is not this pool's
  META_FOREIGN_FAMILY,    // the family index or UID names no in-use family of the table
  META_BELOW_EPOCH_BASE,  // a "Segm" copy older than its family's epoch base
  META_WRONG_REGION_SIZE, // a table copy laid out for another region size
};

// The doublet rule over one home's copy, given as its two halves; `transferred` is the byte count
// the read delivered. On META_VALID, *chosen (512 bytes, may be nullptr) receives the block; the
// inputs are not changed. When a copy fails and exactly one half is all zero, the other half is
// judged on its own and that verdict is answered.
MetaVerdict metaCheckDoublet(const UCHAR* first_half, const UCHAR* second_half, ULONG transferred,
                             const MetaExpect& expect, PUCHAR chosen);

// The same over a 1,024-byte read buffer, repairing it in place as the metadata read does: when
// the good half of a copy with one all-zero half passes, it is copied over the zero half.
MetaVerdict metaCheckDoubletBuffer(PUCHAR buffer, ULONG transferred, const MetaExpect& expect);

// Printable name of a verdict.
const char* metaVerdictText(MetaVerdict verdict);

// The state a pool bind goes on with after reading the blocks of `magic` ("Segm" 38, "Famt" 30,
// "Namt" 29, "Root" 35); any other value answers itself.
ULONG mapMetaGetNextRebindProgress(ULONG magic);
