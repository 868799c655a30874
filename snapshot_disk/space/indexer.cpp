/*
 * Builds, resizes and tears down tables whose header carries a trailing pointer array and whose
 * entries live in separately allocated sheets. A table starts without sheets; the caller allocates
 * one and appends it, after which an entry index resolves by division to a sheet and a position.
 * Appending does not enlarge the pointer array, so a caller facing a full one resizes it first.
 * That replaces the header and leaves older pointers to it stale, while the sheets keep their
 * addresses.
 */
#include "snapshot_disk/space/indexer.h"

#include <cstring>

namespace {

// Largest slot array an indexer may have; far beyond any table of the map engine (a free map of
// the largest unit needs fewer than 100,000 sheets), and small enough that sizes fit a ULONG.
constexpr ULONGLONG kMaxSlots = 0x1000000;

ULONG HeaderBytes(ULONGLONG slots) { return ULONG(sizeof(Indexer) + slots * sizeof(Sheet*)); }

}  // namespace

PLIST_ENTRY QRemove(PLIST_ENTRY element) {
  RemoveEntryList(element);
  // Self-linking makes a repeated removal harmless and lets mapIdxGrowShrink recognise a header
  // that is on no queue.
  InitializeListHead(element);
  return element;
}

PLIST_ENTRY QInsertHead(PLIST_ENTRY element, PLIST_ENTRY added) {
  added->Flink = element->Flink;
  added->Blink = element;
  // This must precede the next assignment, which overwrites the only path from element to its old
  // successor.
  element->Flink->Blink = added;
  element->Flink = added;
  return added;
}

ULONG mapIdxNew(UCHAR kind, ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink,
                const char* tag, Indexer** out) {
  *out = nullptr;
  if (slots == 0 || slots > kMaxSlots || per_sheet == 0) return QL_STATUS_BAD_PARAMETER;
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(HeaderBytes(slots), &block, kind);
  if (status != 0) return status;
  auto* x = static_cast<Indexer*>(block);  // zero-filled, links to itself
  x->AllocSize = HeaderBytes(slots);
  x->PerSheet = per_sheet;
  x->GrowStep = grow;
  x->ShrinkStep = shrink;
  // At most three characters are copied, so the zero-filled fourth byte still terminates the tag.
  if (tag != nullptr) std::strncpy(x->Tag, tag, sizeof x->Tag - 1);
  x->LastSlot = LONG(slots) - 1;
  x->TopSheet = -1;
  x->CapacityIndex = -1;
  x->HighestUsed = -1;
  *out = x;
  return 0;
}

ULONG mapIdxAllocSheet(const Indexer* indexer, ULONG bytes, Sheet** out) {
  *out = nullptr;
  if (bytes < sizeof(Sheet)) return QL_STATUS_BAD_PARAMETER;
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(bytes, &block, indexer->Header.SubType);
  if (status != 0) return status;
  auto* sheet = static_cast<Sheet*>(block);
  sheet->AllocSize = bytes;
  *out = sheet;
  return 0;
}

void mapIdxFreeSheet(Sheet* sheet) {
  if (sheet != nullptr) memDeallocFunc(sheet, sheet->AllocSize);
}

ULONG mapIdxAddSheet(Indexer* indexer, Sheet* sheet) {
  // On refusal the sheet still belongs to the caller, who can append it after growing or free it.
  if (indexer->TopSheet >= indexer->LastSlot) return QL_STATUS_BAD_PARAMETER;
  Sheet** slots = mapIdxSlots(indexer);
  if (indexer->TopSheet < 0) {
    InitializeListHead(&sheet->Header.Links);
  } else {
    // Append at the tail of the chain headed by sheet 0.
    QInsertHead(slots[0]->Header.Links.Blink, &sheet->Header.Links);
  }
  indexer->TopSheet += 1;
  slots[indexer->TopSheet] = sheet;
  indexer->CapacityIndex += indexer->PerSheet;
  return 0;
}

Sheet* mapIdxRemoveSheet(Indexer* indexer) {
  if (indexer->TopSheet < 0) return nullptr;
  Sheet** slots = mapIdxSlots(indexer);
  Sheet* sheet = slots[indexer->TopSheet];
  // HighestUsed is not lowered here, so mapIdxCheck fails afterwards unless the entries of this
  // sheet were already out of use.
  QRemove(&sheet->Header.Links);
  slots[indexer->TopSheet] = nullptr;
  indexer->TopSheet -= 1;
  indexer->CapacityIndex -= indexer->PerSheet;
  return sheet;
}

ULONG mapIdxGrowShrink(Indexer** pointer, LONG n) {
  if (n == 0) return 0;
  Indexer* old = *pointer;
  // The sum is formed in 64 bits so that a large n cannot wrap past the range test. With two
  // slots, TopSheet 1 and n = -1, new_slots is 1 and 0 < 1 refuses the call.
  const LONGLONG old_slots = LONGLONG(old->LastSlot) + 1;
  const LONGLONG new_slots = old_slots + n;
  if (new_slots < 1 || new_slots - 1 < old->TopSheet || ULONGLONG(new_slots) > kMaxSlots)
    return QL_STATUS_BAD_PARAMETER;

  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(HeaderBytes(ULONGLONG(new_slots)), &block, old->Header.SubType);
  if (status != 0) return status;
  auto* x = static_cast<Indexer*>(block);
  std::memcpy(x, old, sizeof(Indexer));
  const LONGLONG kept = new_slots < old_slots ? new_slots : old_slots;
  std::memcpy(mapIdxSlots(x), mapIdxSlots(old), size_t(kept) * sizeof(Sheet*));
  // Slots beyond `kept` are already zero (the allocation is zero-filled).
  x->AllocSize = HeaderBytes(ULONGLONG(new_slots));
  // Header.Size has only 16 bits and saturates; AllocSize keeps the true size, which the later
  // free needs.
  x->Header.Size = x->AllocSize > 0xFFFF ? USHORT(0xFFFF) : USHORT(x->AllocSize);
  x->LastSlot = LONG(new_slots - 1);

  // Take the old header's place in its queue (or stand alone when it stood alone).
  if (old->Header.Links.Flink == &old->Header.Links) {
    // The copied links still point into the old block, so they cannot be kept.
    InitializeListHead(&x->Header.Links);
  } else {
    x->Header.Links.Flink = old->Header.Links.Flink;
    x->Header.Links.Blink = old->Header.Links.Blink;
    // The neighbours still point at the old header and must be redirected before it is freed. If
    // the queue head is the only neighbour, these two lines set both of its links.
    x->Header.Links.Flink->Blink = &x->Header.Links;
    x->Header.Links.Blink->Flink = &x->Header.Links;
  }
  memDeallocFunc(old, old->AllocSize);
  *pointer = x;
  return 0;
}

void mapIdxOldIndexerPlusSheets(Indexer** pointer) {
  Indexer* x = *pointer;
  if (x == nullptr) return;
  QRemove(&x->Header.Links);
  Sheet** slots = mapIdxSlots(x);
  // Empty slots pass through as nullptr, which mapIdxFreeSheet ignores. The sheets are not
  // unchained one by one because the whole chain goes.
  for (LONG k = 0; k <= x->LastSlot; ++k) {
    mapIdxFreeSheet(slots[k]);
    slots[k] = nullptr;
  }
  memDeallocFunc(x, x->AllocSize);
  *pointer = nullptr;
}

PUCHAR mapIdxEntry(Indexer* indexer, LONG i, ULONG body_offset, ULONG entry_bytes) {
  // The bound is capacity, not HighestUsed, so unused entries are reachable too. With 39 entries
  // per sheet, i = 40 gives sheet 1, position 1.
  if (i < 0 || i > indexer->CapacityIndex) return nullptr;
  Sheet* sheet = mapIdxSlots(indexer)[i / indexer->PerSheet];
  return mapIdxSheetBody(sheet) + body_offset + ULONG(i % indexer->PerSheet) * entry_bytes;
}

const char* mapIdxCheck(Indexer* x) {
  if (x->Header.Type != QL_BLOCK_TYPE) return "header type";
  if (x->TopSheet < -1 || x->TopSheet > x->LastSlot) return "top sheet outside the slots";
  if (LONGLONG(x->CapacityIndex) != (LONGLONG(x->TopSheet) + 1) * x->PerSheet - 1)
    return "capacity index does not match the sheets";
  if (x->HighestUsed < -1 || x->HighestUsed > x->CapacityIndex) return "highest used index";
  Sheet** slots = mapIdxSlots(x);
  for (LONG k = 0; k <= x->LastSlot; ++k) {
    // One comparison catches both a missing sheet and a stray one, and ensures the chain walk
    // below dereferences no null slot.
    if ((k <= x->TopSheet) != (slots[k] != nullptr)) return "slot occupancy";
  }
  if (x->TopSheet >= 0) {
    // The chain from sheet 0 visits sheets 1..TopSheet in order and comes back.
    PLIST_ENTRY head = &slots[0]->Header.Links;
    PLIST_ENTRY e = head->Flink;
    // Counting by TopSheet bounds the walk even if the links form a wrong loop. With a single
    // sheet the body is skipped and its Flink must be itself.
    for (LONG k = 1; k <= x->TopSheet; ++k, e = e->Flink) {
      if (e != &slots[k]->Header.Links || e->Blink->Flink != e) return "sheet chain";
    }
    if (e != head) return "sheet chain does not close";
  }
  return nullptr;
}
