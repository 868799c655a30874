/*
 * Judges whether a metadata copy read from a unit can be believed, and packs and unpacks the
 * header that the judgement rests on. Both doublet checks run the same chain: transfer length,
 * equality of the halves, then the rule for the kind of block, with a second pass over one half
 * when the other is all zero. The first failing test decides the verdict. Nothing is kept between
 * calls: the pool UID, family table and region size come from the caller's MetaExpect.
 */
#include "snapshot_disk/txn/metablock.h"

#include <cstddef>
#include <cstring>

#include "base/le.h"

namespace {

bool AllZero(const UCHAR* p, ULONG n) {
  for (ULONG i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The index comes from the block itself, so it is bounded before it is used: with FamilyCount 4,
// index 4 answers nullptr. Comparing the UID as well rejects a block whose slot now belongs to
// another family.
const MetaFamilyRef* FamilyOf(const MetaExpect& x, ULONG index, const UCHAR* uid) {
  if (x.Families == nullptr || index >= x.FamilyCount) return nullptr;
  const MetaFamilyRef* f = &x.Families[index];
  if (!f->InUse || std::memcmp(f->Uid, uid, 16) != 0) return nullptr;
  return f;
}

bool SamePool(const MetaExpect& x, const UCHAR* uid) {
  return x.PoolUid != nullptr && std::memcmp(x.PoolUid, uid, 16) == 0;
}

// The rule for one 512-byte block, the halves being known identical.
MetaVerdict CheckBlock(const UCHAR* b, const MetaExpect& x) {
  const META_TX_HEADER h = metaGetHeader(b);
  if (h.Magic != x.Magic) return META_NO_MAGIC;
  switch (x.Magic) {
    // These kinds leave before the distance test because they don't carry the transaction header,
    // so those bytes mean something else in them.
    case META_MAGIC_HBLK:
    case META_MAGIC_MBER:
      return META_VALID;
    case META_MAGIC_SEGM:
    case META_MAGIC_ROOT:
    case META_MAGIC_NAMT:
    case META_MAGIC_FAMT:
      break;
    default:
      return META_NO_MAGIC;  // not a kind of block this rule knows
  }
  ULONGLONG proven;
  if (!metaProvenSequence(h, &proven)) return META_BAD_DISTANCE;

  if (x.Magic == META_MAGIC_SEGM) {
    if (!SamePool(x, b + META_SEGM_POOL_UID)) return META_FOREIGN_POOL;
    const MetaFamilyRef* f = FamilyOf(x, b[META_SEGM_FAMILY_INDEX], h.Uid);
    if (f == nullptr) return META_FOREIGN_FAMILY;
    // The base itself still passes: with EpochBase 100, sequence 100 is valid and 99 is stale.
    if (h.Sequence < f->EpochBase) return META_BELOW_EPOCH_BASE;
    return META_VALID;
  }
  if (x.Magic == META_MAGIC_ROOT) {
    return FamilyOf(x, b[META_ROOT_FAMILY_INDEX], h.Uid) ? META_VALID : META_FOREIGN_FAMILY;
  }
  // "Namt", "Famt": the whole pool UID (a four-byte prefix could match another pool's).
  if (!SamePool(x, h.Uid)) return META_FOREIGN_POOL;
  if (zhk::LeGet32(b + META_TABLE_REGION_SECTORS) != x.RegionSectors) return META_WRONG_REGION_SIZE;
  return META_VALID;
}

MetaVerdict CheckPair(const UCHAR* first, const UCHAR* second, ULONG transferred,
                      const MetaExpect& x) {
  // Length comes first, so bytes that the read did not deliver are never compared.
  if (transferred < META_DOUBLET_BYTES) return META_SHORT_TRANSFER;
  if (std::memcmp(first, second, META_BLOCK_BYTES) != 0) return META_TORN;
  return CheckBlock(first, x);
}

}  // namespace

META_TX_HEADER metaGetHeader(const UCHAR* block) {
  META_TX_HEADER h{};
  h.Magic = zhk::LeGet32(block, offsetof(META_TX_HEADER, Magic));
  h.Distance = zhk::LeGet16(block, offsetof(META_TX_HEADER, Distance));
  h.PartsLow = zhk::LeGet16(block, offsetof(META_TX_HEADER, PartsLow));
  h.Sequence = zhk::LeGet64(block, offsetof(META_TX_HEADER, Sequence));
  std::memcpy(h.Uid, block + offsetof(META_TX_HEADER, Uid), 16);
  h.PartsHigh = zhk::LeGet16(block, offsetof(META_TX_HEADER, PartsHigh));
  std::memcpy(h.Zero, block + offsetof(META_TX_HEADER, Zero), sizeof h.Zero);
  return h;
}

void metaPutHeader(PUCHAR block, ULONG magic, ULONGLONG sequence, ULONGLONG committed, ULONG parts,
                   const UCHAR uid[16]) {
  // Clears only the 40 header bytes, so the caller fills the rest of the block. It runs before the
  // UID is copied, so uid must not point into this header.
  std::memset(block, 0, sizeof(META_TX_HEADER));
  zhk::LePut32(block, offsetof(META_TX_HEADER, Magic), magic);
  zhk::LePut16(block, offsetof(META_TX_HEADER, Distance), USHORT(sequence - committed));
  // A count of 0x12345 is stored as 0x2345 here and 0x0001 in PartsHigh.
  zhk::LePut16(block, offsetof(META_TX_HEADER, PartsLow), USHORT(parts & 0xFFFF));
  zhk::LePut64(block, offsetof(META_TX_HEADER, Sequence), sequence);
  std::memcpy(block + offsetof(META_TX_HEADER, Uid), uid, 16);
  zhk::LePut16(block, offsetof(META_TX_HEADER, PartsHigh), USHORT(parts >> 16));
}

bool metaProvenSequence(const META_TX_HEADER& h, ULONGLONG* proven) {
  // Keeps the subtraction from wrapping. Sequence 10 with distance 3 proves 7, and equal values
  // prove 0; on false, *proven is left untouched.
  if (h.Distance > h.Sequence) return false;
  *proven = h.Sequence - h.Distance;
  return true;
}

MetaVerdict metaCheckDoublet(const UCHAR* first_half, const UCHAR* second_half, ULONG transferred,
                             const MetaExpect& expect, PUCHAR chosen) {
  MetaVerdict v = CheckPair(first_half, second_half, transferred, expect);
  const UCHAR* good = first_half;
  if (v != META_VALID) {
    const bool z1 = AllZero(first_half, META_BLOCK_BYTES);
    const bool z2 = AllZero(second_half, META_BLOCK_BYTES);
    // Two zero halves leave nothing to fall back on, and two nonzero ones give no way to tell
    // which is right, so the first verdict stands.
    if (z1 == z2) return v;
    good = z1 ? second_half : first_half;
    // Passing the same half twice satisfies the equality test, but the transfer length is still
    // checked, so a short read cannot be rescued here.
    v = CheckPair(good, good, transferred, expect);
    if (v != META_VALID) return v;
  }
  if (chosen != nullptr) std::memcpy(chosen, good, META_BLOCK_BYTES);
  return META_VALID;
}

MetaVerdict metaCheckDoubletBuffer(PUCHAR buffer, ULONG transferred, const MetaExpect& expect) {
  PUCHAR first = buffer, second = buffer + META_BLOCK_BYTES;
  MetaVerdict v = metaCheckDoublet(first, second, transferred, expect, nullptr);
  // A valid copy whose halves differ must have passed through the fallback, so exactly one half is
  // zero and testing the first tells which one to overwrite. A failed copy stays as it was read.
  if (v == META_VALID && std::memcmp(first, second, META_BLOCK_BYTES) != 0) {
    // Valid through its good half: repair the zero half.
    if (AllZero(first, META_BLOCK_BYTES))
      std::memcpy(first, second, META_BLOCK_BYTES);
    else
      std::memcpy(second, first, META_BLOCK_BYTES);
  }
  return v;
}

const char* metaVerdictText(MetaVerdict verdict) {
  switch (verdict) {
    case META_VALID: return "valid";
    case META_SHORT_TRANSFER: return "short transfer";
    case META_TORN: return "halves differ";
    case META_NO_MAGIC: return "no magic";
    case META_BAD_DISTANCE: return "distance beyond sequence";
    case META_FOREIGN_POOL: return "foreign pool";
    case META_FOREIGN_FAMILY: return "foreign family";
    case META_BELOW_EPOCH_BASE: return "below the epoch base";
    case META_WRONG_REGION_SIZE: return "wrong region size";
  }
  return "unknown verdict";
}

ULONG mapMetaGetNextRebindProgress(ULONG magic) {
  switch (magic) {
    case META_MAGIC_SEGM: return 38;
    case META_MAGIC_FAMT: return 30;
    case META_MAGIC_NAMT: return 29;
    case META_MAGIC_ROOT: return 35;
    default: return magic;
  }
}
