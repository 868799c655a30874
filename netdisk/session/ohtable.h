// Handle tables: the session layer reaches every object that lives across completions (transport
// connections, services, circuits, messages) through a handle, never a pointer, so that a late
// completion naming an object that is gone finds nothing instead of freed memory.
//
// A handle is generation << 18 | slot index: bits 0-17 the slot (at most 0x40000 slots), bits 18-31
// the slot's generation (1 to 0x3FFF). Removing an object advances its slot's generation (0x3FFF
// wraps to 1) and puts the slot at the end of a FIFO free list, so a freed slot is reused last and
// an old handle matches again only after 16383 reuses of its slot. No handle is 0.
//
// Locking: the table has a spin lock of its own, taken by every call at or below DISPATCH_LEVEL,
// unless the table was created with OH_CALLER_LOCKED or the call passes OH_CALLER_LOCKED in its
// flags: the caller then holds a lock of its own around every call. Growing allocates nonpaged
// pool, so calls are allowed at or below DISPATCH_LEVEL.
#pragma once

#include "base/types.h"
#include "kernel/ke.h"
#include "sm_status.h"

constexpr ULONG OH_CALLER_LOCKED = 0x2;   // flag bit 1: no locking by the table
constexpr ULONG OH_MAX_SLOTS = 0x40000;   // what the 18-bit slot index addresses
constexpr ULONG OH_MAX_GENERATION = 0x3FFF;
constexpr ULONG OH_INDEX_BITS = 18;
constexpr ULONG OH_MORE_ENTRIES = 8;      // OHEnumerateObjects: the room ran out, more remain
constexpr ULONG OH_ANY = 0;               // enumeration filter that matches every tag or context

struct OH_SLOT {
  ULONG Tag;         // 0 while free
  ULONG Generation;  // 1 to 0x3FFF
  PVOID Object;
  ULONG Context;     // while free: the index of the next free slot
};

struct OH_TABLE {
  KSPIN_LOCK Lock;
  KIRQL SavedIrql;
  ULONG Flags;
  ULONG GrowthStep;
  ULONG SlotCount;
  ULONG FreeCount;
  ULONG FreeHead;  // first and last free slot (valid while FreeCount > 0)
  ULONG FreeTail;
  OH_SLOT* Slots;
};
using POH_TABLE = OH_TABLE*;

// Creates a table of `initial_slots` (at least 1, at most OH_MAX_SLOTS) that grows by `growth_step`
// slots when full. SM_NO_MEMORY when pool is short.
SM_STATUS OHCreateTable(POH_TABLE* table, ULONG flags, ULONG initial_slots, ULONG growth_step);
// Frees the table; the objects it names stay the caller's.
void OHDestroyTable(POH_TABLE table);
// Stores (tag, object, context) in the first free slot, growing the table when none is free (never
// past OH_MAX_SLOTS: SM_TABLE_FULL, also when the larger array cannot be allocated). A tag of 0 is
// stored as 1.
SM_STATUS OHAddObject(POH_TABLE table, ULONG flags, ULONG tag, PVOID object, ULONG context, PULONG handle);
// SM_BAD_HANDLE unless the handle names a used slot of its generation. Out arguments may be null.
SM_STATUS OHLookupObject(POH_TABLE table, ULONG flags, ULONG handle, PULONG tag, PVOID* object, PULONG context);
SM_STATUS OHRemoveObject(POH_TABLE table, ULONG flags, ULONG handle, PULONG tag, PVOID* object, PULONG context);
// Collects, from the slot after the cursor's (slot 0 when *cursor is 0), the handles of used slots
// whose tag and context match the filters (OH_ANY matches all) into `handles`, `room` bytes. The
// cursor becomes the last handle returned; *count the number returned. Answers OH_MORE_ENTRIES when
// the room ran out before the end, so that the caller calls again from the cursor; else 0.
ULONG OHEnumerateObjects(POH_TABLE table, ULONG flags, PULONG cursor, ULONG tag_filter, ULONG context_filter,
                         PULONG handles, ULONG room, PULONG count);
