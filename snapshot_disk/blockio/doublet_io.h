// Doubled metadata blocks: the read and write state machines of shop-list entries of types 4 and 5.
//
// A doublet is one block written twice, to two adjacent runs of sectors, in one transfer: the first
// half of the entry's buffer is the first copy, the second half the second copy. A read falls back
// to the copy that can be read and rewrites the other one; a write that fails whole retries its
// halves separately, each single-copy write up to 17 times before the other copy is tried.
#pragma once

#include "snapshot_disk/blockio/shop.h"

// The transfer of a metadata entry's current state: major function, first sector, bytes, and the
// offset of the data in the entry's buffer.
struct ShopMetaTransfer {
  UCHAR Major;
  ULONG Sector;
  ULONG Length;
  ULONG BufferOffset;
};
// False when the state has no transfer (a final state).
bool ShopMetaPrepare(const SHOP_ENTRY* entry, ShopMetaTransfer* transfer);

enum class ShopMetaOutcome { kDone, kFailed, kAgain };
// Advances the entry by the outcome of its transfer (`ok`, `bytes` transferred) and fixes the
// buffer (`buffer`, the entry's length in bytes) as the new state asks: kDone (the entry is done
// with success), kFailed (the entry and the list fail) or kAgain (issue the entry again).
ShopMetaOutcome ShopMetaPost(SHOP_ENTRY* entry, bool ok, ULONG bytes, PUCHAR buffer);
