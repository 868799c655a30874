// Block bitmaps: allocation of on-disk metadata blocks within a region.
//
// Each member has two: one bit per root-map doublet of its root region and one per segment-map
// doublet of its segment-map region; bit b stands for block number 2b (region.h gives the sizes).
//
//   QL_BITMAP header | word 0 | word 1 | ... | word LastWord      (one allocation)
//
// Bit b is bit (b mod 32) of word b / 32. Hint is the index of the first word that may have a
// clear bit: every word below it is all ones. Bits above HighestBit (the padding of the last word)
// stay clear and are never answered.
//
// The caller serialises access (the pool's free-map lock, or the write lock of a bind). Callable
// at or below DISPATCH_LEVEL.
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/alloc.h"

constexpr UCHAR QL_SUBTYPE_BITMAP = 47;

struct QL_BITMAP {
  QL_BLOCK_HEADER Header;  // SubType QL_SUBTYPE_BITMAP
  LONG HighestBit;         // bits - 1
  LONG LastWord;           // words - 1
  LONG Hint;               // first word that may have a clear bit
  ULONG AllocSize;
  // The words follow (bitmapWords).
};
static_assert(sizeof(QL_BITMAP) % 8 == 0);

inline PULONG bitmapWords(QL_BITMAP* bitmap) { return reinterpret_cast<PULONG>(bitmap + 1); }

// A bitmap of `bits` clear bits (1 .. 0x7FFFFFE0). Answers 0, QL_STATUS_NO_MEMORY, or
// QL_STATUS_BAD_PARAMETER (20) for a size outside that range.
ULONG bitmapAllocate(ULONG bits, QL_BITMAP** out);
// Frees it; nullptr is ignored.
void bitmapDeallocate(QL_BITMAP* bitmap);

// *out = the lowest clear bit from the hint word on, or -1 when there is none.
void bitmapFindFreeBit(QL_BITMAP* bitmap, PLONG out);

// Sets / clears bit `bit`; a bit outside 0..HighestBit is refused with QL_STATUS_BAD_PARAMETER (20)
// and changes nothing. Setting the last clear bit of a word moves the hint to the first word that
// is not all ones (it stays when every word is full); clearing a bit below the hint moves the hint
// down to its word.
ULONG bitmapSetBit(QL_BITMAP* bitmap, LONG bit);
ULONG bitmapClearBit(QL_BITMAP* bitmap, LONG bit);
// Whether bit `bit` is set (false outside 0..HighestBit).
bool bitmapTestBit(QL_BITMAP* bitmap, LONG bit);
