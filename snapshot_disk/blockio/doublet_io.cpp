// The read and write state machines of doubled metadata blocks (shop-list entry types 5 and 4).
#include "snapshot_disk/blockio/doublet_io.h"

#include <cstring>

// state x outcome (0 success, 1 failed and retried, 2 failed for good) -> next state.
//   Read: 0 both copies, 1 first copy, 2 second copy into the second half, 3 second over first,
//   4 first over second; 5 done, 6 done (first repaired), 7 failed, 8 / 9 first / second copy
//   unrepaired (its half zeroed, then done).
const UCHAR abMetaReadTransitions[10][3] = {
    {5, 127, 1},     {4, 127, 2},     {3, 127, 7},     {6, 3, 8},     {5, 4, 9},
    {127, 127, 127}, {127, 127, 127}, {127, 127, 127}, {5, 127, 127}, {5, 127, 127},
};
//   Write: 0 both copies, 1 first alone, 2 second alone (both to write), 3 second alone (the first
//   failed); 4 only first written, 5 only second written, 6 failed, 7 both separately, 8 together.
const UCHAR abMetaWriteTransitions[9][3] = {
    {8, 127, 1},     {2, 1, 3},       {7, 2, 4},       {5, 3, 6},       {127, 127, 127},
    {127, 127, 127}, {127, 127, 127}, {127, 127, 127}, {127, 127, 127},
};

namespace {

// shoplistMetaAdvanceState: the next state for the outcome of the transfer; the retry counter
// grows with every retry and starts again on success and on final failure.
UCHAR AdvanceState(SHOP_ENTRY* e, bool ok) {
  const UCHAR* row = e->Type == SHOP_META_READ ? abMetaReadTransitions[e->MetaState]
                                               : abMetaWriteTransitions[e->MetaState];
  if (ok) {
    e->MetaRetries = 0;
    return row[0];
  }
  if (row[1] != SHOP_NO_TRANSITION && e->MetaRetries <= SHOP_META_MAX_RETRY) {
    ++e->MetaRetries;
    return row[1];
  }
  e->MetaRetries = 0;
  return row[2];
}

bool ValidState(const SHOP_ENTRY* e) {
  return e->Type == SHOP_META_READ ? e->MetaState < 10 : e->MetaState < 9;
}

}  // namespace

bool ShopMetaPrepare(const SHOP_ENTRY* e, ShopMetaTransfer* t) {
  if (!ValidState(e)) return false;
  ULONG half = e->Length / 2;
  ULONG half_sectors = half / 512;
  ULONG start = e->StartSector;
  if (e->Type == SHOP_META_READ) {
    switch (e->MetaState) {
      case 0:
        *t = {IRP_MJ_READ, start, e->Length, 0};
        return true;
      case 1:
        *t = {IRP_MJ_READ, start, half, 0};
        return true;
      case 2:
        *t = {IRP_MJ_READ, start + half_sectors, half, half};
        return true;
      case 3:
        *t = {IRP_MJ_WRITE, start, half, half};
        return true;
      case 4:
        *t = {IRP_MJ_WRITE, start + half_sectors, half, 0};
        return true;
      default:
        return false;
    }
  }
  switch (e->MetaState) {
    case 0:
      *t = {IRP_MJ_WRITE, start, e->Length, 0};
      return true;
    case 1:
      *t = {IRP_MJ_WRITE, start, half, 0};
      return true;
    case 2:
    case 3:
      *t = {IRP_MJ_WRITE, start + half_sectors, half, half};
      return true;
    default:
      return false;
  }
}

ShopMetaOutcome ShopMetaPost(SHOP_ENTRY* e, bool ok, ULONG bytes, PUCHAR buffer) {
  if (!ValidState(e)) return ShopMetaOutcome::kFailed;
  if (ok) e->BytesDone += bytes;
  UCHAR previous = e->MetaState;
  UCHAR next = AdvanceState(e, ok);
  if (next == SHOP_NO_TRANSITION) return ShopMetaOutcome::kFailed;
  e->MetaState = next;
  ULONG half = e->Length / 2;
  if (e->Type == SHOP_META_READ) {
    switch (next) {
      case 5:
        // The second copy was rewritten from the first: the buffer's second half still holds
        // whatever the failed whole read left there, so it gets the first copy too.
        if (previous == 4) std::memcpy(buffer + half, buffer, half);
        e->BytesDone = e->Length;
        return ShopMetaOutcome::kDone;
      case 6:
        // The first copy was rewritten from the second: the same for the first half.
        std::memcpy(buffer, buffer + half, half);
        e->BytesDone = e->Length;
        return ShopMetaOutcome::kDone;
      case 7:
        return ShopMetaOutcome::kFailed;
      case 8:
      case 9:
        // The copy that could not be repaired reads as zero; the good one stays.
        std::memset(buffer + (next == 8 ? 0 : half), 0, half);
        e->MetaState = 5;
        e->BytesDone = e->Length;
        return ShopMetaOutcome::kDone;
      default:
        return ShopMetaOutcome::kAgain;
    }
  }
  switch (next) {
    case 4:
    case 5:
      e->Flags |= next == 4 ? SHOP_ENTRY_FIRST_ONLY : SHOP_ENTRY_SECOND_ONLY;
      e->BytesDone = e->Length;
      return ShopMetaOutcome::kDone;
    case 6:
      return ShopMetaOutcome::kFailed;
    case 7:
    case 8:
      e->BytesDone = e->Length;
      return ShopMetaOutcome::kDone;
    default:
      return ShopMetaOutcome::kAgain;
  }
}
