// Freed-frame bitmaps of a unit: frames released in bulk wait here and go back to the free map as
// runs (layout and rules in freemap.h).

#include <bit>
#include <cstring>

#include "snapshot_disk/space/freemap.h"

namespace {

bool BitSet(const ULONG* bitmap, ULONG bit) { return (bitmap[bit / 32] >> (bit % 32)) & 1u; }

void ClearBits(PULONG bitmap, ULONG first, ULONG end) {
  for (ULONG b = first; b < end;) {
    if (b % 32 == 0 && end - b >= 32) {
      bitmap[b / 32] = 0;
      b += 32;
    } else {
      bitmap[b / 32] &= ~(1u << (b % 32));
      ++b;
    }
  }
}

}  // namespace

void mapFreeMapSetBitInBitmap(PULONG bitmap, ULONG bit) { bitmap[bit / 32] |= 1u << (bit % 32); }

ULONG mapFreeMapAddToBitmap(LONG frame, LONG count, FmFreedFrames* freed) {
  if (count == 0) return 0;
  if (frame < 0 || count < 0 || LONGLONG(frame) + count > LONGLONG(MAP_MAX_UNIT_FRAMES))
    return MAP_STATUS_FRAMES_INCONSISTENT;
  const ULONG first = ULONG(frame), end = ULONG(frame) + ULONG(count);
  const ULONG k_first = first / MAP_FREED_BITMAP_BITS, k_last = (end - 1) / MAP_FREED_BITMAP_BITS;

  for (ULONG k = k_first; k <= k_last; ++k) {
    if (freed->Bitmaps[k] != nullptr) continue;
    PVOID block = nullptr;
    ULONG status = memAllocFunc(MAP_FREED_BITMAP_BYTES, &block, nullptr);
    if (status != 0) return status;  // bitmaps allocated so far stay, empty
    std::memset(block, 0, MAP_FREED_BITMAP_BYTES);
    freed->Bitmaps[k] = static_cast<PULONG>(block);
  }
  // A frame marked twice is a double release: refuse before marking anything.
  for (ULONG f = first; f < end; ++f) {
    if (BitSet(freed->Bitmaps[f / MAP_FREED_BITMAP_BITS], f % MAP_FREED_BITMAP_BITS))
      return MAP_STATUS_FRAMES_INCONSISTENT;
  }
  for (ULONG f = first; f < end; ++f)
    mapFreeMapSetBitInBitmap(freed->Bitmaps[f / MAP_FREED_BITMAP_BITS], f % MAP_FREED_BITMAP_BITS);
  return 0;
}

ULONG mapFreeMapReturnFramesToFreeMap(FmFreedFrames* freed, ULONG k, FreeMap** map,
                                      const FmSpaceCounters& counters) {
  if (k >= MAP_FREED_BITMAPS || freed->Bitmaps[k] == nullptr) return 0;
  PULONG bitmap = freed->Bitmaps[k];
  const LONG base = LONG(k * MAP_FREED_BITMAP_BITS);
  ULONG w = 0;
  while (w < MAP_FREED_BITMAP_WORDS) {
    if (bitmap[w] == 0) {
      ++w;
      continue;
    }
    // One run: from the lowest marked bit to the first unmarked bit after it.
    const ULONG first = w * 32 + ULONG(std::countr_zero(bitmap[w]));
    ULONG end = first;
    while (end < MAP_FREED_BITMAP_BITS) {
      if (end % 32 == 0 && bitmap[end / 32] == 0xFFFFFFFFu) {
        end += 32;
      } else if (BitSet(bitmap, end)) {
        ++end;
      } else {
        break;
      }
    }
    const LONG length = LONG(end - first);
    ULONG status = mapFreeMapAddTo(base + LONG(first), length, map);
    if (status != 0) return status;  // this run and the later ones stay marked
    ClearBits(bitmap, first, end);
    if (counters.MemberFreeFrames != nullptr) *counters.MemberFreeFrames += ULONG(length);
    if (counters.PoolFreeSegments != nullptr) *counters.PoolFreeSegments += ULONG(length);
    w = end / 32;
  }
  return 0;
}

ULONG mapFreeMapFlushFreedFrames(FmFreedFrames* freed, FreeMap** map,
                                 const FmSpaceCounters& counters) {
  for (ULONG k = 0; k < MAP_FREED_BITMAPS; ++k) {
    ULONG status = mapFreeMapReturnFramesToFreeMap(freed, k, map, counters);
    if (status != 0) return status;
  }
  FreeAllTheBitmaps(freed);
  return 0;
}

void FreeAllTheBitmaps(FmFreedFrames* freed) {
  for (ULONG k = 0; k < MAP_FREED_BITMAPS; ++k) {
    memDeallocFunc(freed->Bitmaps[k], MAP_FREED_BITMAP_BYTES);
    freed->Bitmaps[k] = nullptr;
  }
}
