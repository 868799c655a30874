// "Namt" and "Famt" blocks: the tables in their on-disk form, the loading of a chosen set at bind,
// and the choice of each unit's complete area.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/txn/region.h"

namespace {

// The epoch table of a "Famt" block: a 16-byte head {size, head, tail, 0xFFFF, base sequence}, then
// 16 entries {sequence, bits, kind, 5 reserved bytes written zero}.
void PutEpochs(PUCHAR at, const EpochTab& t) {
  // The ring is stored raw with its head and tail positions, so GetEpochs can put the entries back
  // in the same slots without reordering them.
  zhk::LePut16(at, 0, t.Size);
  zhk::LePut16(at, 2, t.Head);
  zhk::LePut16(at, 4, t.Tail);
  zhk::LePut16(at, 6, t.Reserved);
  zhk::LePut64(at, 8, t.BaseSequence);
  // Slots are written whether or not the head and tail cover them. Entry 15 starts at 16 + 15 * 16
  // = 256 and ends at 272, the size the offset assertion below counts on.
  for (ULONG i = 0; i < MAP_EPOCH_SIZE; ++i) {
    PUCHAR e = at + 16 + i * 16;
    zhk::LePut64(e, 0, t.Entries[i].Sequence);
    zhk::LePut16(e, 8, t.Entries[i].Bits);
    e[10] = t.Entries[i].Kind;
    std::memset(e + 11, 0, 5);
  }
}
// Mirror of PutEpochs; the two must change together. Values are taken as they stand, and the
// caller corrects the size afterwards.
void GetEpochs(const UCHAR* at, EpochTab* t) {
  t->Size = zhk::LeGet16(at, 0);
  t->Head = zhk::LeGet16(at, 2);
  t->Tail = zhk::LeGet16(at, 4);
  t->Reserved = zhk::LeGet16(at, 6);
  t->BaseSequence = zhk::LeGet64(at, 8);
  for (ULONG i = 0; i < MAP_EPOCH_SIZE; ++i) {
    const UCHAR* e = at + 16 + i * 16;
    t->Entries[i].Sequence = zhk::LeGet64(e, 0);
    t->Entries[i].Bits = zhk::LeGet16(e, 8);
    t->Entries[i].Kind = e[10];
    std::memcpy(t->Entries[i].Reserved, e + 11, 5);
  }
}

// "Namt" and "Famt" offsets after the 40-byte transaction header.
constexpr ULONG kRegionSectors = 40;
// Same offset in both block kinds: names in a "Namt" block, families in a "Famt" block. The
// completeness checks compare it across a set.
constexpr ULONG kCount = 48;
constexpr ULONG kNamtEntries = 56;
// Matches sizeof(Nte), but entries are packed field by field in little-endian order, so a change
// to the struct does not by itself change the disk form.
constexpr ULONG kNteBytes = 72;
constexpr ULONG kFamUid = 56;
constexpr ULONG kFamMask = 72;
constexpr ULONG kFamInUse = 76;
constexpr ULONG kFamIndex = 80;
constexpr ULONG kFamEpochs = 88;
// Six entries of 72 bytes from offset 56 end at 488, inside the 512-byte block. A seventh would
// not fit.
static_assert(kNamtEntries + MAP_NAMTAB_PER_SHEET * kNteBytes == 488);
static_assert(kFamEpochs + sizeof(EpochTab) == 360);


// The offset is asked for in sectors and a block takes a doublet of two, hence 2 * k: block 3 is
// looked up at sector 6 of its table.
const UCHAR* BufferBlock(const UCHAR* buffer, bool famt, ULONG area, ULONG k) {
  return buffer + regionNamFamBufferOffset(famt, area, 2 * k);
}

}  // namespace

void mapNamFamFillBlock(QLCB* pcb, BOOLEAN famt, ULONG k, ULONGLONG sequence, ULONGLONG committed,
                        ULONG parts, PUCHAR block) {
  // Zeroing first gives free entries, gaps and the tail of the block a fixed content; the code
  // below writes just the fields that carry something.
  std::memset(block, 0, META_BLOCK_BYTES);
  metaPutHeader(block, famt ? META_MAGIC_FAMT : META_MAGIC_NAMT, sequence, committed, parts, pcb->PoolGuid);
  if (!famt) {
    NamTab* names = pcb->NameTable;
    // Table-wide count, not the names in this block. It goes into every name block so that
    // mapNamTabAreaComplete can compare them.
    const ULONG count = mapNamTabCount(names);
    zhk::LePut32(block, kRegionSectors, MAP_NAMT_SECTORS);
    zhk::LePut32(block, kCount, count);
    for (ULONG i = 0; i < MAP_NAMTAB_PER_SHEET; ++i) {
      PUCHAR out = block + kNamtEntries + i * kNteBytes;
      const ULONG index = k * MAP_NAMTAB_PER_SHEET + i;
      // Block 2, entry 3 is table index 2 * 6 + 3 = 15. With 10 names that is past the count, so
      // the slot is written as free.
      Nte* e = index < count ? mapNamTabEntry(names, LONG(index)) : nullptr;
      if (e == nullptr || e->Family == -1) {
        // The family word alone marks a free slot. Zero would not do, as 0 is a valid family
        // index.
        zhk::LePut32(out, 32, 0xFFFFFFFF);
        continue;
      }
      std::memcpy(out, e->Name, MAP_NAME_BYTES);
      zhk::LePut32(out, 32, ULONG(e->Family));
      zhk::LePut32(out, 36, e->Snapshot);
      zhk::LePut32(out, 40, e->Size);
      // The bound flag describes the running system, so it is masked out here and again on
      // loading.
      zhk::LePut32(out, 44, e->Flags & NTE_FLAG_OPTION);
      zhk::LePut64(out, 48, ULONGLONG(e->CreationTime));
      zhk::LePut64(out, 56, ULONGLONG(e->SecondTime));
      zhk::LePut32(out, 64, e->DriveLetter);
    }
    return;
  }
  FamTab* families = pcb->FamilyTable;
  zhk::LePut32(block, kRegionSectors, MAP_FAMT_SECTORS);
  // Highest used index plus one, so holes count too: with families 0 and 2 in use the block says
  // 3.
  zhk::LePut32(block, kCount, families == nullptr ? 0 : ULONG(families->HighestUsed + 1));
  Fte* f = families != nullptr && LONG(k) <= families->HighestUsed ? mapFamTabEntry(families, LONG(k)) : nullptr;
  // Written for a free family as well, because the loader uses it to find the entry to release.
  zhk::LePut32(block, kFamIndex, k);
  if (f == nullptr || f->InUse == -1) {
    zhk::LePut32(block, kFamInUse, 0xFFFFFFFF);
    return;
  }
  std::memcpy(block + kFamUid, f->Uid, 16);
  zhk::LePut32(block, kFamMask, f->SnapshotMask);
  zhk::LePut32(block, kFamInUse, ULONG(f->InUse));
  PutEpochs(block + kFamEpochs, f->Epochs);
}

ULONG mapNamTabOnDiskToInMemory(QLCB* pcb, const UCHAR* block) {
  // Used names are contiguous, so a free first slot means the whole block lies past the last name
  // and there is nothing to load.
  if (zhk::LeGet32(block, kNamtEntries + 32) == 0xFFFFFFFF) return 0;
  const ULONG count = zhk::LeGet32(block, kCount);
  // The 18 blocks have 108 slots, but a table holds at most 104 names; a larger count is refused
  // before an entry is taken.
  if (count > MAP_NAMTAB_MAX) return QL_STATUS_BAD_PARAMETER;
  // The block number is not in the block: the caller hands blocks 0 to 17 in order, and entries
  // land after those loaded so far (the table is contiguous).
  for (ULONG i = 0; i < MAP_NAMTAB_PER_SHEET && mapNamTabCount(pcb->NameTable) < count; ++i) {
    const UCHAR* in = block + kNamtEntries + i * kNteBytes;
    if (LONG(zhk::LeGet32(in, 32)) == -1) break;
    Nte* e = nullptr;
    LONG index = -1;
    // Takes the lowest free entry, which is the next index in a table emptied beforehand. With a
    // count of 8, block 0 fills 0 to 5 and block 1 fills 6 and 7.
    ULONG status = mapNamTabGetNte(&pcb->NameTable, &e, &index);
    if (status != 0) return status;
    // This also clears the family index GetNte set as its mark of use; 0 still reads as taken
    // until the stored value is copied below.
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->Name, in, MAP_NAME_BYTES);
    e->Family = LONG(zhk::LeGet32(in, 32));
    e->Snapshot = zhk::LeGet32(in, 36);
    // A snapshot's owned space is rebuilt while its family's segment maps are read.
    e->Size = e->Snapshot == 0 ? zhk::LeGet32(in, 40) : 0;
    e->Flags = zhk::LeGet32(in, 44) & NTE_FLAG_OPTION;
    e->CreationTime = LONGLONG(zhk::LeGet64(in, 48));
    e->SecondTime = LONGLONG(zhk::LeGet64(in, 56));
    e->DriveLetter = zhk::LeGet32(in, 64);
  }
  return 0;
}

// Unlike a name block, a family block names its own index, so the order in which family blocks
// arrive does not matter.
ULONG mapFamTabOnDiskToInMemory(QLCB* pcb, const UCHAR* block) {
  const LONG k = LONG(zhk::LeGet32(block, kFamIndex));
  // The limit is the number of doublets the region has room for, not MAP_FAMT_BLOCKS.
  if (k < 0 || k >= LONG(MAP_FAMT_SECTORS / 2)) return QL_STATUS_BAD_PARAMETER;
  if (LONG(zhk::LeGet32(block, kFamInUse)) == -1) {
    // A free family releases whatever the table holds at that index. Above HighestUsed there is
    // nothing to release, and the table need not grow for it.
    if (pcb->FamilyTable != nullptr && k <= pcb->FamilyTable->HighestUsed) {
      mapFamTabReturnFte(pcb->FamilyTable, k);
    }
    return 0;
  }
  Fte* f = nullptr;
  // Must come before the copies below: setting up a free entry resets its mask and epoch table,
  // which would wipe the loaded values.
  ULONG status = mapFamTabGrowAndGetFte(&pcb->FamilyTable, k, &f);
  if (status != 0) return status;
  f->SnapshotMask = zhk::LeGet32(block, kFamMask);
  f->InUse = LONG(zhk::LeGet32(block, kFamInUse));
  std::memcpy(f->Uid, block + kFamUid, 16);
  GetEpochs(block + kFamEpochs, &f->Epochs);
  // A size of 0 or above 16 cannot describe the 16-entry array, so a stored 0 or 20 becomes 16.
  if (f->Epochs.Size == 0 || f->Epochs.Size > MAP_EPOCH_SIZE) f->Epochs.Size = MAP_EPOCH_SIZE;
  return 0;
}

ULONG mapNamFamCopyOdsToMemory(QLCB* pcb, const UCHAR* block) {
  if ((pcb->Flags & MAP_POOL_NAMES_LOADING) == 0) {
    NamTab* t = pcb->NameTable;
    // Goes up to the capacity rather than HighestUsed, so that no entry keeps an old family index
    // and is skipped by GetNte.
    for (LONG i = 0; t != nullptr && i <= t->CapacityIndex; ++i) mapNamTabReturnNte(t, i);
    // ReturnNte leaves HighestUsed alone. With the old value the table would still seem to hold
    // names, and the name loader could stop before taking its entries.
    if (t != nullptr) t->HighestUsed = -1;
    // From here on, blocks add to the table instead of emptying it. mapNamFamChooseAndLoad clears
    // the flag before its first block.
    pcb->Flags |= MAP_POOL_NAMES_LOADING;
  }
  switch (zhk::LeGet32(block, 0)) {
    case META_MAGIC_NAMT: return mapNamTabOnDiskToInMemory(pcb, block);
    case META_MAGIC_FAMT: return mapFamTabOnDiskToInMemory(pcb, block);
    default: return QL_STATUS_BAD_PARAMETER;
  }
}

// ---- Area selection -----------------------------------------------------------------------------------------

BOOLEAN mapNamTabAreaComplete(const UCHAR* buffer, ULONG area, ULONGLONG* sequence) {
  *sequence = 0;
  // Block 0 is the reference for the other 17. A mismatch returns early and leaves *sequence at 0.
  const UCHAR* first = BufferBlock(buffer, false, area, 0);
  if (zhk::LeGet32(first, 0) != META_MAGIC_NAMT) return FALSE;
  const ULONGLONG seq = metaGetHeader(first).Sequence;
  const ULONG count = zhk::LeGet32(first, kCount);
  for (ULONG k = 1; k < MAP_NAMT_BLOCKS; ++k) {
    const UCHAR* b = BufferBlock(buffer, false, area, k);
    if (zhk::LeGet32(b, 0) != META_MAGIC_NAMT || metaGetHeader(b).Sequence != seq || zhk::LeGet32(b, kCount) != count) {
      return FALSE;
    }
  }
  *sequence = seq;
  return seq != 0;
}

BOOLEAN mapFamTabAreaComplete(const UCHAR* buffer, ULONG area, ULONGLONG sequence) {
  // Read before the magic is checked; the loop starts at block 0, so a wrong magic there still
  // fails the set.
  const ULONG count = zhk::LeGet32(BufferBlock(buffer, true, area, 0), kCount);
  for (ULONG k = 0; k < MAP_FAMT_BLOCKS; ++k) {
    const UCHAR* b = BufferBlock(buffer, true, area, k);
    // The sequence comes from the name blocks of the same area. This ties the two tables together:
    // names of one write and families of another do not pass.
    if (zhk::LeGet32(b, 0) != META_MAGIC_FAMT || metaGetHeader(b).Sequence != sequence || zhk::LeGet32(b, kCount) != count) {
      return FALSE;
    }
  }
  return sequence != 0;
}

void mapNamFamSelectArea(MapUnit* unit) {
  ULONGLONG seq[2] = {0, 0};
  BOOLEAN complete[2] = {FALSE, FALSE};
  for (ULONG a = 0; a < 2; ++a) {
    // The family check needs the sequence the name check delivers, so the order matters. seq[a]
    // may be set although the family blocks fail; it counts only where complete[a] is TRUE.
    complete[a] = unit->NamFamBuffer != nullptr && mapNamTabAreaComplete(unit->NamFamBuffer, a, &seq[a]) &&
                  mapFamTabAreaComplete(unit->NamFamBuffer, a, seq[a]);
  }
  if (complete[0] && complete[1]) {
    // With sequences 7 and 8 area 1 is chosen and area 0 is written next; on a tie area 0 is
    // chosen.
    const ULONG chosen = seq[1] > seq[0] ? 1 : 0;
    unit->NamFamChosenArea = chosen;
    unit->NamFamSequence = seq[chosen];
    // The next write goes to the other area, so the chosen set stays on disk if that write fails
    // halfway.
    unit->NextArea = chosen ^ 1;
    return;
  }
  // Reached when at most one area is complete: the unit then lacks its second whole copy.
  unit->NamFamFlags |= MAP_UNIT_NEEDS_REPAIR;
  if (complete[0] || complete[1]) {
    const ULONG chosen = complete[0] ? 0 : 1;
    unit->NamFamChosenArea = chosen;
    unit->NamFamSequence = seq[chosen];
    unit->NextArea = chosen ^ 1;
    return;
  }
  // Any value above 1 means no area, which is how mapNamFamChoose tests it. Sequence 0 ranks below
  // every complete set.
  unit->NamFamChosenArea = 0xFFFFFFFF;
  unit->NamFamSequence = 0;
  unit->NextArea = 0;
}

void mapNamFamChoose(QLCB* pcb, MapUnit** chosen) {
  *chosen = nullptr;
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit == nullptr) continue;
    mapNamFamSelectArea(unit);
    if (unit->NamFamChosenArea > 1) continue;
    // Strictly greater keeps the earlier unit on a tie.
    if (*chosen == nullptr || unit->NamFamSequence > (*chosen)->NamFamSequence) *chosen = unit;
  }
  MapUnit* best = *chosen;
  if (best == nullptr) {
    for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
      // Takes back the flags the selection above has just set, as there is no set to write to
      // these units.
      if (MapUnit* unit = mapUnitOf(pcb, u)) unit->NamFamFlags &= ~MAP_UNIT_NEEDS_REPAIR;
    }
    return;
  }
  // The chosen unit's other area is rewritten from its chosen one: make both halves of its buffer
  // hold the set, so that the repair writes the same blocks whichever area it reads.
  const ULONG area = best->NamFamChosenArea;
  if ((best->NamFamFlags & MAP_UNIT_NEEDS_REPAIR) != 0) {
    const ULONG half = MAP_NAMFAM_BUFFER_BYTES / 2;
    // The buffer is two equal halves, area 0 first. If area 1 is the complete one, its half is
    // copied over the first.
    std::memcpy(best->NamFamBuffer + (area ^ 1) * half, best->NamFamBuffer + area * half, half);
  }
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    // With sequences 9, 9 and 7 the third unit is flagged. A unit with an equal sequence keeps the
    // flag its own selection gave it, for instance for a missing second copy.
    if (unit != nullptr && unit != best && unit->NamFamSequence < best->NamFamSequence) {
      unit->NamFamFlags |= MAP_UNIT_NEEDS_REPAIR;
    }
  }
}

ULONG mapNamFamChooseAndLoad(QLCB* pcb, MapUnit** chosen) {
  mapNamFamChoose(pcb, chosen);
  MapUnit* best = *chosen;
  if (best == nullptr) return 0;
  const ULONG area = best->NamFamChosenArea;
  // Makes the first copy-in empty the name table, so names left from before do not mix with the
  // set.
  pcb->Flags &= ~MAP_POOL_NAMES_LOADING;
  // Ascending order is required: name blocks carry no number, and their entries are appended as
  // they come.
  for (ULONG k = 0; k < MAP_NAMT_BLOCKS; ++k) {
    ULONG status = mapNamFamCopyOdsToMemory(pcb, BufferBlock(best->NamFamBuffer, false, area, k));
    if (status != 0) return status;
  }
  for (ULONG k = 0; k < MAP_FAMT_BLOCKS; ++k) {
    ULONG status = mapNamFamCopyOdsToMemory(pcb, BufferBlock(best->NamFamBuffer, true, area, k));
    // A failure leaves the blocks loaded so far in the tables.
    if (status != 0) return status;
  }
  return 0;
}
