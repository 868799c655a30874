/*
 * Tracks taken numbers as set bits in an array of words. Finding a free bit only reports it: until
 * the caller sets it, the next search answers the same bit. Setting and clearing keep the hint
 * current, so a search skips full words.
 */
#include "snapshot_disk/space/bitmap.h"

#include <bit>

#include "snapshot_disk/space/indexer.h"

namespace {
constexpr ULONG kMaxBits = 0x7FFFFFE0;  // keeps every bit index and the size in range
constexpr ULONG kFull = 0xFFFFFFFFu;
}  // namespace

ULONG bitmapAllocate(ULONG bits, QL_BITMAP** out) {
  *out = nullptr;
  if (bits == 0 || bits > kMaxBits) return QL_STATUS_BAD_PARAMETER;
  // Rounds up: 33 bits take 2 words, giving HighestBit 32 and LastWord 1.
  const ULONG words = (bits + 31) / 32;
  const ULONG bytes = ULONG(sizeof(QL_BITMAP)) + words * 4;
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(bytes, &block, QL_SUBTYPE_BITMAP);  // zero-filled
  if (status != 0) return status;
  auto* bm = static_cast<QL_BITMAP*>(block);
  bm->HighestBit = LONG(bits - 1);
  bm->LastWord = LONG(words - 1);
  bm->Hint = 0;
  bm->AllocSize = bytes;
  *out = bm;
  return 0;
}

void bitmapDeallocate(QL_BITMAP* bitmap) {
  if (bitmap != nullptr) memDeallocFunc(bitmap, bitmap->AllocSize);
}

void bitmapFindFreeBit(QL_BITMAP* bitmap, PLONG out) {
  *out = -1;
  PULONG words = bitmapWords(bitmap);
  LONG w = bitmap->Hint;
  while (w <= bitmap->LastWord && words[w] == kFull) ++w;
  if (w > bitmap->LastWord) return;
  LONG bit = w * 32 + std::countr_one(words[w]);
  // The candidate may be padding: with 33 bits all set, word 1 holds 1, the candidate is 33, and
  // the answer stays -1.
  if (bit > bitmap->HighestBit) return;
  *out = bit;
}

ULONG bitmapSetBit(QL_BITMAP* bitmap, LONG bit) {
  if (bit < 0 || bit > bitmap->HighestBit) return QL_STATUS_BAD_PARAMETER;
  PULONG words = bitmapWords(bitmap);
  const LONG w = bit / 32;
  words[w] |= 1u << (bit % 32);
  // A last word with padding never compares as full, so the hint can rest on it with no usable bit
  // left.
  if (words[w] == kFull) {
    for (LONG k = 0; k <= bitmap->LastWord; ++k) {
      if (words[k] != kFull) {
        bitmap->Hint = k;
        break;
      }
    }
  }
  return 0;
}

ULONG bitmapClearBit(QL_BITMAP* bitmap, LONG bit) {
  if (bit < 0 || bit > bitmap->HighestBit) return QL_STATUS_BAD_PARAMETER;
  const LONG w = bit / 32;
  bitmapWords(bitmap)[w] &= ~(1u << (bit % 32));
  // Searches start at the hint, so without this step they would pass over the cleared bit.
  if (w < bitmap->Hint) bitmap->Hint = w;
  return 0;
}

bool bitmapTestBit(QL_BITMAP* bitmap, LONG bit) {
  if (bit < 0 || bit > bitmap->HighestBit) return false;
  return (bitmapWords(bitmap)[bit / 32] >> (bit % 32)) & 1u;
}
