// Handle tables (see ohtable.h).
#include "session/ohtable.h"

#include <cstring>

#include "kernel/ex.h"
#include "session/sm_pool.h"

namespace {

// Maps handles to tag, object and context in a growable slot array whose free slots form a queue
// linked through their own Context fields. Adding takes the queue's head; removing advances the
// slot's generation and appends it at the tail; lookup compares the handle's generation with the
// slot's. Slot pointers hold only under the table's or the caller's lock, since growing moves the
// array.
constexpr ULONG kNoSlot = 0xFFFFFFFF;

// Holds the table's lock for the length of one call; a null table_ means the caller's own lock
// covers it.
class TableLock {
 public:
  TableLock(POH_TABLE table, ULONG flags)
      : table_(((table->Flags | flags) & OH_CALLER_LOCKED) ? nullptr : table) {
    if (table_) {
      KIRQL irql;
      KeAcquireSpinLock(&table_->Lock, &irql);
      // Stored only once the lock is held: a waiting processor writing it earlier would overwrite
      // the IRQL the current holder must restore.
      table_->SavedIrql = irql;
    }
  }
  ~TableLock() {
    if (table_) KeReleaseSpinLock(&table_->Lock, table_->SavedIrql);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  POH_TABLE table_;
};

void AppendFree(POH_TABLE t, ULONG index) {
  t->Slots[index].Tag = 0;
  t->Slots[index].Object = nullptr;
  t->Slots[index].Context = kNoSlot;
  // In an empty queue FreeTail is stale and may name a used slot, so the head is set instead of
  // linking from it.
  if (t->FreeCount == 0) {
    t->FreeHead = index;
  } else {
    t->Slots[t->FreeTail].Context = index;
  }
  t->FreeTail = index;
  ++t->FreeCount;
}

// Appends slots [from, to) with generation 1 to the free list.
void AddFreeSlots(POH_TABLE t, ULONG from, ULONG to) {
  for (ULONG i = from; i < to; ++i) {
    t->Slots[i].Generation = 1;
    AppendFree(t, i);
  }
}

bool Grow(POH_TABLE t) {
  if (t->SlotCount >= OH_MAX_SLOTS) return false;
  ULONG step = t->GrowthStep ? t->GrowthStep : 1;
  // Comparing the step with the room left avoids overflow: 0x3FFF0 slots with a step of 0x20 grow
  // by 0x10 to 0x40000.
  ULONG count = t->SlotCount + (step < OH_MAX_SLOTS - t->SlotCount ? step : OH_MAX_SLOTS - t->SlotCount);
  auto* slots = static_cast<OH_SLOT*>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(count) * sizeof(OH_SLOT),
                                                            kSmTableTag));
  if (!slots) return false;
  // Used slots keep their index and generation, so handles already given out stay valid.
  std::memcpy(slots, t->Slots, SIZE_T(t->SlotCount) * sizeof(OH_SLOT));
  ExFreePoolWithTag(t->Slots, kSmTableTag);
  t->Slots = slots;
  ULONG old = t->SlotCount;
  t->SlotCount = count;
  AddFreeSlots(t, old, count);
  return true;
}

// The slot a handle names, or nullptr when it is out of range, free or of another generation.
OH_SLOT* Find(POH_TABLE t, ULONG handle) {
  ULONG index = handle & (OH_MAX_SLOTS - 1);
  if (index >= t->SlotCount) return nullptr;
  OH_SLOT* s = &t->Slots[index];
  // The generation alone is not enough: a free slot already carries that of its next handle, so
  // 0x40005 would match slot 5 before its first use.
  if (s->Tag == 0 || s->Generation != handle >> OH_INDEX_BITS) return nullptr;
  return s;
}

void Report(const OH_SLOT* s, PULONG tag, PVOID* object, PULONG context) {
  if (tag) *tag = s->Tag;
  if (object) *object = s->Object;
  if (context) *context = s->Context;
}

}  // namespace

SM_STATUS OHCreateTable(POH_TABLE* table, ULONG flags, ULONG initial_slots, ULONG growth_step) {
  if (initial_slots == 0) initial_slots = 1;
  if (initial_slots > OH_MAX_SLOTS) initial_slots = OH_MAX_SLOTS;
  auto* t = static_cast<POH_TABLE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(OH_TABLE), kSmTableTag));
  if (!t) return SM_NO_MEMORY;
  *t = OH_TABLE{};
  t->Slots = static_cast<OH_SLOT*>(
      ExAllocatePoolWithTag(NonPagedPool, SIZE_T(initial_slots) * sizeof(OH_SLOT), kSmTableTag));
  if (!t->Slots) {
    ExFreePoolWithTag(t, kSmTableTag);
    return SM_NO_MEMORY;
  }
  KeInitializeSpinLock(&t->Lock);
  t->Flags = flags;
  t->GrowthStep = growth_step;
  t->SlotCount = initial_slots;
  AddFreeSlots(t, 0, initial_slots);
  *table = t;
  return SM_SUCCESS;
}

// Takes no lock, so no other call on the table may be running or follow.
void OHDestroyTable(POH_TABLE table) {
  if (!table) return;
  ExFreePoolWithTag(table->Slots, kSmTableTag);
  ExFreePoolWithTag(table, kSmTableTag);
}

SM_STATUS OHAddObject(POH_TABLE table, ULONG flags, ULONG tag, PVOID object, ULONG context, PULONG handle) {
  TableLock lock(table, flags);
  if (table->FreeCount == 0 && !Grow(table)) return SM_TABLE_FULL;
  ULONG index = table->FreeHead;
  OH_SLOT* s = &table->Slots[index];
  // The link must be read before Context takes the caller's value below.
  table->FreeHead = s->Context;
  --table->FreeCount;
  s->Tag = tag ? tag : 1;
  s->Object = object;
  s->Context = context;
  *handle = s->Generation << OH_INDEX_BITS | index;
  return SM_SUCCESS;
}

SM_STATUS OHLookupObject(POH_TABLE table, ULONG flags, ULONG handle, PULONG tag, PVOID* object, PULONG context) {
  TableLock lock(table, flags);
  OH_SLOT* s = Find(table, handle);
  if (!s) return SM_BAD_HANDLE;
  Report(s, tag, object, context);
  return SM_SUCCESS;
}

SM_STATUS OHRemoveObject(POH_TABLE table, ULONG flags, ULONG handle, PULONG tag, PVOID* object, PULONG context) {
  TableLock lock(table, flags);
  OH_SLOT* s = Find(table, handle);
  if (!s) return SM_BAD_HANDLE;
  // Must precede AppendFree, which clears the tag and object and turns Context into a link.
  Report(s, tag, object, context);
  s->Generation = s->Generation >= OH_MAX_GENERATION ? 1 : s->Generation + 1;
  AppendFree(table, handle & (OH_MAX_SLOTS - 1));
  return SM_SUCCESS;
}

ULONG OHEnumerateObjects(POH_TABLE table, ULONG flags, PULONG cursor, ULONG tag_filter, ULONG context_filter,
                         PULONG handles, ULONG room, PULONG count) {
  TableLock lock(table, flags);
  ULONG n = 0;
  ULONG result = 0;
  // Only the cursor's slot index counts, so its object may be gone by now: 0x80005 resumes at slot
  // 6.
  ULONG start = *cursor == 0 ? 0 : (*cursor & (OH_MAX_SLOTS - 1)) + 1;
  for (ULONG i = start; i < table->SlotCount; ++i) {
    const OH_SLOT& s = table->Slots[i];
    if (s.Tag == 0 || (tag_filter != OH_ANY && s.Tag != tag_filter) ||
        (context_filter != OH_ANY && s.Context != context_filter)) {
      continue;
    }
    // Tested only after a match, so OH_MORE_ENTRIES means another matching entry exists; room for
    // exactly the remaining matches answers 0.
    if (room < sizeof(ULONG)) {
      result = OH_MORE_ENTRIES;
      break;
    }
    handles[n++] = s.Generation << OH_INDEX_BITS | i;
    room -= sizeof(ULONG);
    *cursor = handles[n - 1];
  }
  *count = n;
  return result;
}
