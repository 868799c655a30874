// Name and family tables in memory: entries, growth, lookups and the closing of gaps.
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/txn/region.h"

namespace {

// FamTab and NamTab add no members to Indexer, as the size assertions check. The double pointer
// lets the indexer routines replace the caller's table pointer.
Indexer** AsIndexer(FamTab** t) { return reinterpret_cast<Indexer**>(t); }
Indexer** AsIndexer(NamTab** t) { return reinterpret_cast<Indexer**>(t); }

// A sheet of `per_sheet` entries of `bytes` each, every entry made free by `mark`.
template <typename Entry, typename Mark>
ULONG AddSheet(Indexer** table, Mark mark) {
  Indexer* x = *table;
  // Sheets hang in slots. When the slots are used up the indexer itself must grow first, by one
  // slot if no step was set.
  if (x->TopSheet >= x->LastSlot) {
    ULONG status = mapIdxGrowShrink(table, x->GrowStep == 0 ? 1 : x->GrowStep);
    if (status != 0) return status;
    // Growing goes through the pointer to the table and may replace it, so the old x must not be
    // used any more.
    x = *table;
  }
  Sheet* sheet = nullptr;
  // Header and entries share one allocation: a name sheet takes the header plus 6 * 72 = 432
  // bytes.
  ULONG status = mapIdxAllocSheet(x, ULONG(sizeof(Sheet) + x->PerSheet * sizeof(Entry)), &sheet);
  if (status != 0) return status;
  auto* entries = reinterpret_cast<Entry*>(mapIdxSheetBody(sheet));
  // Entries are marked before the sheet joins the table. A merely zeroed entry would read as in
  // use, since both free marks are -1.
  for (ULONG i = 0; i < x->PerSheet; ++i) mark(&entries[i]);
  return mapIdxAddSheet(x, sheet);
}

// Leaves the list heads zeroed, not initialised as empty lists; SetUpFte does that when the entry
// is taken.
void FreeFte(Fte* e) {
  std::memset(e, 0, sizeof *e);
  e->InUse = -1;
}
void FreeNte(Nte* e) {
  std::memset(e, 0, sizeof *e);
  e->Family = -1;
}

// An empty list head points at itself. It must therefore be set up where the entry lives, and an
// Fte cannot be moved by plain assignment as RippleDown moves an Nte.
void InitListHeads(Fte* e) {
  InitializeListHead(&e->HashGroups);
  InitializeListHead(&e->SheetGroups);
  InitializeListHead(&e->WaitQueue);
  InitializeListHead(&e->RootMaps);
  InitializeListHead(&e->SegMaps);
  InitializeListHead(&e->Spare);
}

// Sets a free entry up as a new family (the UID is the caller's).
void SetUpFte(Fte* e, LONG index) {
  // Overwrites the anchors without looking at them, so anything still linked to the entry would be
  // lost. The callers reach this with free entries.
  InitListHeads(e);
  e->Hash = nullptr;
  e->FamilyLock = nullptr;
  e->BusyCount = 0;
  e->OwnIndex = ULONG(index);
  // This takes the entry: from here the search for a free family passes it by.
  e->InUse = 0;
  e->SnapshotMask = 0;
  mapEpochTabInit(&e->Epochs, MAP_EPOCH_SIZE, 0);
}

}  // namespace

// ---- Family table -----------------------------------------------------------------------------------------

ULONG mapFamTabNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, FamTab** out) {
  *out = nullptr;
  Indexer* x = nullptr;
  ULONG status = mapIdxNew(QL_SUBTYPE_FAMTAB, slots, per_sheet, grow, shrink, "FTI", &x);
  if (status != 0) return status;
  // The table starts with one sheet of free entries. If that fails the indexer is released again
  // and the caller's pointer stays nullptr.
  status = AddSheet<Fte>(&x, FreeFte);
  if (status != 0) {
    mapIdxOldIndexerPlusSheets(&x);
    return status;
  }
  *out = static_cast<FamTab*>(x);
  return 0;
}

void mapFamTabOld(FamTab** table) { mapIdxOldIndexerPlusSheets(AsIndexer(table)); }

ULONG mapFamTabGrow(FamTab** table) { return AddSheet<Fte>(AsIndexer(table), FreeFte); }

Fte* mapFamTabEntry(FamTab* table, LONG i) {
  if (table == nullptr) return nullptr;
  return reinterpret_cast<Fte*>(mapIdxEntry(table, i, 0, sizeof(Fte)));
}

// Searches the whole capacity, so it finds holes as well as entries above HighestUsed. It does not
// reserve what it finds; GetFte does that through SetUpFte.
LONG mapFamTabGetFirstFreeFamIndex(FamTab* table) {
  for (LONG i = 0; table != nullptr && i <= table->CapacityIndex; ++i) {
    if (mapFamTabEntry(table, i)->InUse == -1) return i;
  }
  return -1;
}

ULONG mapFamTabGetFte(FamTab** table, Fte** entry, PLONG index) {
  *entry = nullptr;
  *index = -1;
  // Below the capacity, the entry just above HighestUsed is free, so the search further down is
  // sure to find one.
  if ((*table)->HighestUsed == (*table)->CapacityIndex) {
    ULONG status = mapFamTabGrow(table);
    if (status != 0) return status;
  }
  FamTab* t = *table;
  LONG i = mapFamTabGetFirstFreeFamIndex(t);
  if (i < 0) return QL_STATUS_NO_MEMORY;
  Fte* e = mapFamTabEntry(t, i);
  SetUpFte(e, i);
  exe_std$generate_uid(e->Uid);
  // Filling a hole leaves HighestUsed as it is; it rises only for an entry beyond it.
  if (i > t->HighestUsed) t->HighestUsed = i;
  *entry = e;
  *index = i;
  return 0;
}

ULONG mapFamTabGrowAndGetFte(FamTab** table, LONG index, Fte** entry) {
  *entry = nullptr;
  if (index < 0 || index >= LONG(MAP_FAMT_SECTORS / 2)) return QL_STATUS_BAD_PARAMETER;
  // Adds a sheet at a time until the index exists: with 8 entries per sheet, index 9 needs a
  // second sheet, which raises the last index from 7 to 15.
  while ((*table)->CapacityIndex < index) {
    ULONG status = mapFamTabGrow(table);
    if (status != 0) return status;
  }
  FamTab* t = *table;
  Fte* e = mapFamTabEntry(t, index);
  // An entry already in use keeps its lock, hash and lists; the caller overwrites just the stored
  // fields.
  if (e->InUse == -1) SetUpFte(e, index);
  // Entries skipped below the index stay free, so unlike the name table this one may have holes.
  if (index > t->HighestUsed) t->HighestUsed = index;
  *entry = e;
  return 0;
}

void mapFamTabReturnFte(FamTab* table, LONG index) {
  Fte* e = mapFamTabEntry(table, index);
  if (e == nullptr) return;
  // Only the mark changes. The mask, UID and anchors keep their old values until the entry is set
  // up again.
  e->InUse = -1;
  if (index != table->HighestUsed) return;
  // Skips the free entries below the one released: with 0 and 3 in use, returning 3 brings
  // HighestUsed to 0, and returning 0 as well brings it to -1.
  LONG i = index - 1;
  while (i >= 0 && mapFamTabEntry(table, i)->InUse == -1) --i;
  table->HighestUsed = i;
}

ULONG mapFamTabSnapshotMask(FamTab* table, LONG index) {
  Fte* e = mapFamTabEntry(table, index);
  // The free test is needed because ReturnFte leaves the old mask in the entry.
  return e == nullptr || e->InUse == -1 ? 0 : e->SnapshotMask;
}

// ---- Name table ------------------------------------------------------------------------------------------

ULONG mapNamTabNew(ULONG slots, USHORT per_sheet, USHORT grow, USHORT shrink, NamTab** out) {
  *out = nullptr;
  Indexer* x = nullptr;
  ULONG status = mapIdxNew(QL_SUBTYPE_NAMTAB, slots, per_sheet, grow, shrink, "NTI", &x);
  if (status != 0) return status;
  status = AddSheet<Nte>(&x, FreeNte);
  if (status != 0) {
    mapIdxOldIndexerPlusSheets(&x);
    return status;
  }
  *out = static_cast<NamTab*>(x);
  return 0;
}

void mapNamTabOld(NamTab** table) { mapIdxOldIndexerPlusSheets(AsIndexer(table)); }

ULONG mapNamTabGrow(NamTab** table) { return AddSheet<Nte>(AsIndexer(table), FreeNte); }

Nte* mapNamTabEntry(NamTab* table, LONG i) {
  if (table == nullptr) return nullptr;
  return reinterpret_cast<Nte*>(mapIdxEntry(table, i, 0, sizeof(Nte)));
}

ULONG mapNamTabGetNte(NamTab** table, Nte** entry, PLONG index) {
  *entry = nullptr;
  *index = -1;
  // More names than the name-table region holds could never be written.
  if (mapNamTabCount(*table) >= MAP_NAMTAB_MAX) return MAP_STATUS_NO_SPACE;
  // Names are contiguous between operations, so a highest index equal to the capacity means the
  // table is full.
  if ((*table)->HighestUsed == (*table)->CapacityIndex) {
    if (mapNamTabGrow(table) != 0) return QL_STATUS_NO_MEMORY;
  }
  NamTab* t = *table;
  for (LONG i = 0; i <= t->CapacityIndex; ++i) {
    Nte* e = mapNamTabEntry(t, i);
    if (e->Family != -1) continue;
    // Reserves the entry at once, since -1 is the mark of a free one. The caller puts in the real
    // family index.
    e->Family = 0;
    if (i > t->HighestUsed) t->HighestUsed = i;
    *entry = e;
    *index = i;
    return 0;
  }
  return QL_STATUS_NO_MEMORY;
}

// Neither closes the gap nor lowers HighestUsed; RippleDown does both and is called after this.
void mapNamTabReturnNte(NamTab* table, LONG index) {
  Nte* e = mapNamTabEntry(table, index);
  if (e != nullptr) FreeNte(e);
}

void mapNamTabInitNte(Nte* entry, PCSTR name, ULONG size, ULONG flags, ULONG snapshot, LONG family,
                      ULONG creation_low, LONG creation_high, ULONG second_low, LONG second_high) {
  // Clears the whole field so that no bytes of an earlier, longer name remain behind the new one
  // and reach the disk.
  std::memset(entry->Name, 0, sizeof entry->Name);
  // A name of 32 characters fills the field and keeps no NUL.
  if (name != nullptr) std::memcpy(entry->Name, name, strnlen(name, sizeof entry->Name));
  entry->Size = size;
  entry->Flags = flags;
  entry->Snapshot = snapshot;
  entry->Family = family;
  // The halves join as high * 2^32 + low: high 1 and low 2 give 0x100000002.
  LONGLONG created = LONGLONG((ULONGLONG(ULONG(creation_high)) << 32) | creation_low);
  if (created == 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    created = now.QuadPart;
  }
  LONGLONG second = LONGLONG((ULONGLONG(ULONG(second_high)) << 32) | second_low);
  entry->CreationTime = created;
  // Uses the creation time after its own default is applied, so two zero inputs give the same
  // current time in both fields.
  entry->SecondTime = second == 0 ? created : second;
  entry->DriveLetter = 0;
  entry->Spare = 0;
}

ULONG mapNamTabFindName(NamTab* table, PCSTR name, PLONG index, Nte** entry) {
  // Both outputs are optional and are preset, so a failed search leaves -1 and nullptr rather than
  // old values.
  if (index != nullptr) *index = -1;
  if (entry != nullptr) *entry = nullptr;
  if (table == nullptr || name == nullptr) return MAP_STATUS_NO_SUCH_NAME;
  // Compare within the 32-byte field even when a stored name fills it.
  CHAR wanted[MAP_NAME_BYTES + 1] = {};
  std::strncpy(wanted, name, MAP_NAME_BYTES);
  // Without this test a longer name would match a stored one that equals its first 32 characters.
  if (std::strlen(name) > MAP_NAME_BYTES) return MAP_STATUS_NO_SUCH_NAME;
  for (LONG i = 0; i <= table->HighestUsed; ++i) {
    Nte* e = mapNamTabEntry(table, i);
    if (e->Family == -1) continue;
    // The extra zero byte ends a name that fills all 32 characters, which has no NUL of its own in
    // the entry.
    CHAR stored[MAP_NAME_BYTES + 1] = {};
    std::memcpy(stored, e->Name, MAP_NAME_BYTES);
    if (mystrcmpi(stored, wanted) != 0) continue;
    if (index != nullptr) *index = i;
    if (entry != nullptr) *entry = e;
    return 0;
  }
  return MAP_STATUS_NO_SUCH_NAME;
}

ULONG mapNamTabFindSnapAndFam(NamTab* table, ULONG snapshot, LONG family, PLONG index, Nte** entry) {
  if (index != nullptr) *index = -1;
  if (entry != nullptr) *entry = nullptr;
  // A negative family is refused because free entries carry family -1 and snapshot 0, and a search
  // for that pair would find one.
  if (table == nullptr || family < 0) return MAP_STATUS_NO_SUCH_NAME;
  for (LONG i = 0; i <= table->HighestUsed; ++i) {
    Nte* e = mapNamTabEntry(table, i);
    if (e->Family != family || e->Snapshot != snapshot) continue;
    if (index != nullptr) *index = i;
    if (entry != nullptr) *entry = e;
    return 0;
  }
  return MAP_STATUS_NO_SUCH_NAME;
}

void mapNamTabRippleDown(NamTab* table, LONG index) {
  const LONG top = table->HighestUsed;
  if (index < 0 || index > top) return;
  // With 0 to 4 in use and index 2, entry 3 moves to 2 and entry 4 to 3. Indexes and Nte pointers
  // from the gap upwards then refer to other names and must be looked up again.
  for (LONG i = index; i < top; ++i) *mapNamTabEntry(table, i) = *mapNamTabEntry(table, i + 1);
  // The old top is now a second copy of the entry below it, or the removed entry itself when index
  // was the top.
  FreeNte(mapNamTabEntry(table, top));
  table->HighestUsed = top - 1;
  // With 6 entries per sheet and two sheets the last index is 11; once HighestUsed falls to 5 the
  // difference is 6 and the top sheet is empty. The first sheet is kept even when no name is left.
  if (table->TopSheet > 0 && table->CapacityIndex - table->HighestUsed >= LONG(table->PerSheet)) {
    mapIdxFreeSheet(mapIdxRemoveSheet(table));
  }
}
