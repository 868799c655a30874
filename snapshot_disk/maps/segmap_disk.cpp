// "Segm" blocks: a pagelet in its on-disk form, and the loading of a pagelet read at bind.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"
#include "snapshot_disk/txn/txn.h"

namespace {

// Offsets within a "Segm" block (after the 40-byte transaction header).
constexpr ULONG kPoolUid = 40;
constexpr ULONG kSummary = 56;
constexpr ULONG kFamily = 58;
constexpr ULONG kGroup = 59;
constexpr ULONG kFreeHead = 60;
constexpr ULONG kPagelet = 64;
constexpr ULONG kEntries = 72;
constexpr ULONG kEntryBytes = 16;
static_assert(kEntries + MAP_SEGM_PER_PAGELET * kEntryBytes == 504);

// The 24-bit all-ones value becomes -1 and other values stay as they are, so 0xFFFFFF gives -1 and
// 0x10 gives 16.
LONG Sign24(ULONG v) { v &= MAP_NONE24; return v == MAP_NONE24 ? -1 : LONG(v); }

// Undoes a used entry before a pagelet is loaded over it (the same block applied twice at bind).
void ForgetEntry(QLCB* pcb, Fte* family, MapUnit* unit, SegRef ref, SegEntry* e) {
  // Takes back what loading a used entry does: its hash link, its frame and the space credited to
  // a sole snapshot. The entry is freed last because each step reads its segment, frame or mask.
  if (SegEntryIsFree(e)) return;
  if (family->Hash != nullptr) {
    mapHashRemoveEntry(mapHashBucketOf(family->Hash, SegEntrySegment(e)), family, ref);
  }
  if (unit->FreeMap != nullptr && mapFreeMapAddTo(LONG(SegEntryFrame(e)), 1, unit->FreeMap) == 0) {
    if (unit->FreeFrames != nullptr) *unit->FreeFrames += 1;
    pcb->FreeSegments += 1;
  }
  mapSegMapCreditSpace(pcb, pcb->NameTable, family, SegEntryMask(e), -1);
  SegEntrySetFree(e, SEGREF_NONE);
}

}  // namespace

void mapSegMapFillBlock(QLCB* pcb, SegMap* map, ULONG sheet, ULONG p, ULONGLONG sequence,
                        ULONGLONG committed, ULONG parts, PUCHAR block) {
  // Clearing the block first gives the bytes that no field covers a fixed value of zero.
  std::memset(block, 0, META_BLOCK_BYTES);
  auto* family = static_cast<Fte*>(map->Family);
  SegSheet* s = mapSegMapSheet(map, LONG(sheet));
  const SegPagelet& pg = s->Pagelets[p];
  metaPutHeader(block, META_MAGIC_SEGM, sequence, committed, parts, family->Uid);
  std::memcpy(block + kPoolUid, pcb->PoolGuid, 16);
  zhk::LePut16(block, kSummary, pg.SummaryMask);
  block[kFamily] = UCHAR(family->OwnIndex);
  block[kGroup] = pg.LockGroup;
  // Only the index of the free head is stored; the loader rebuilds the reference with the number
  // of the unit it reads from.
  zhk::LePut32(block, kFreeHead, SegRefIsNone(map->OwnerWord) ? MAP_NONE24 : SegRefIndex(map->OwnerWord) & MAP_NONE24);
  zhk::LePut32(block, kPagelet, pg.Number & MAP_NONE24);
  for (ULONG j = 0; j < MAP_SEGM_PER_PAGELET; ++j) {
    const SegEntry* e = &s->Entries[p * MAP_SEGM_PER_PAGELET + j];
    PUCHAR out = block + kEntries + j * kEntryBytes;
    if (!SegEntryIsFree(e)) {
      zhk::LePut32(out, 0, SegEntrySegment(e));
      zhk::LePut32(out, 4, SegEntryFrame(e));
      zhk::LePut16(out, 8, SegEntryMask(e));
      continue;
    }
    const SegRef next = SegEntryNextFree(e);
    // All ones in the first word marks a free entry for the loader; a used one has its segment
    // there. The next two words are the unit and index of the following free entry, with index -1
    // at the end of the list.
    zhk::LePut32(out, 0, 0xFFFFFFFF);
    zhk::LePut32(out, 4, ULONG(LONG(static_cast<signed char>(UCHAR(SegRefUnit(next))))));
    zhk::LePut32(out, 8, ULONG(Sign24(SegRefIndex(next))));
  }
}

ULONG mapSegMapCopyOdsSegMap(QLCB* pcb, MapUnit* unit, const UCHAR* block, ULONG area,
                             ULONG block_number) {
  if (zhk::LeGet32(block, 0) != META_MAGIC_SEGM || area > MAP_AREA_UNKNOWN) return QL_STATUS_BAD_PARAMETER;
  const LONG index = block[kFamily];
  FamTab* families = pcb->FamilyTable;
  // A block of a family that is not in use is passed over with status 0, so the caller sees no
  // error.
  if (families == nullptr || index > families->HighestUsed) return 0;
  Fte* family = mapFamTabEntry(families, index);
  if (family == nullptr || family->InUse == -1) return 0;
  const ULONG number = zhk::LeGet32(block, kPagelet) & MAP_NONE24;
  SegMap* map = nullptr;
  ULONG status = mapSegMapDemandPagelet(pcb, unit, family, number, &map);
  if (status != 0) return status;
  // At 16 pagelets to a sheet, pagelet 35 is number 3 of sheet 2.
  const ULONG k = number % MAP_SEGM_PAGELETS;
  SegSheet* s = mapSegMapSheet(map, LONG(number / MAP_SEGM_PAGELETS));
  mapSegMapSetPageletHome(s, k, area == 0 || area == 1 ? int(area) : -1);
  // Each bit stands for a pair of blocks, so block 38 sets bit 19, the reverse of the doubling
  // with which MakeSheet turns a bit into a block.
  if (unit->SegMapBitmap != nullptr) bitmapSetBit(unit->SegMapBitmap, LONG(block_number / 2));
  META_TX_HEADER h = metaGetHeader(block);
  SegPagelet& pg = s->Pagelets[k];
  pg.Sequence = h.Sequence;
  pg.Block = block_number;
  pg.Number = number;
  pg.SummaryMask = zhk::LeGet16(block, kSummary);
  pg.LockGroup = block[kGroup];
  pg.Reserved[0] = 1;  // holds its bit of the bitmap
  // mapSegMapAddSheetToRSG looks up the group through the first pagelet's LockGroup, so the sheet
  // can join only once that pagelet's block is loaded.
  if (k == 0) mapSegMapAddSheetToRSG(&family->SheetGroups, s);
  // Each block carries a free head, and the one with the highest sequence wins whatever the
  // loading order: sequences 7, 9, 8 leave the head of 9. Between equal sequences the block loaded
  // later wins.
  if (h.Sequence >= map->OwnerSequence) {
    map->OwnerSequence = h.Sequence;
    const ULONG head = zhk::LeGet32(block, kFreeHead) & MAP_NONE24;
    map->OwnerWord = head == MAP_NONE24 ? SEGREF_NONE : SegRefMake(unit->UnitNumber, head);
  }
  const ULONG base = s->Index * MAP_SEGM_PER_SHEET + k * MAP_SEGM_PER_PAGELET;
  for (ULONG j = 0; j < MAP_SEGM_PER_PAGELET; ++j) {
    const UCHAR* in = block + kEntries + j * kEntryBytes;
    SegEntry* e = &s->Entries[k * MAP_SEGM_PER_PAGELET + j];
    const SegRef ref = SegRefMake(unit->UnitNumber, base + j);
    ForgetEntry(pcb, family, unit, ref, e);
    const LONG segment = LONG(zhk::LeGet32(in, 0));
    if (segment == -1) {
      const LONG next = LONG(zhk::LeGet32(in, 8));
      // The end of the list carries the unit's number (earlier versions wrote -1 there).
      SegEntrySetFree(e, next < 0 ? SegRefEnd(unit->UnitNumber) : SegRefMake(ULONG(zhk::LeGet32(in, 4)) & 0xFF, ULONG(next)));
      continue;
    }
    const LONG frame = LONG(zhk::LeGet32(in, 4));
    if (segment < 0 || ULONG(segment) >= MAP_NONE24 || frame < 0 || ULONG(frame) >= MAP_NONE24) {
      return MAP_STATUS_FRAMES_INCONSISTENT;
    }
    if (unit->FreeMap != nullptr) {
      // The frame is claimed before the entry is marked used, so a frame the free map refuses
      // leaves the entry free, off the hash chain and without credit.
      status = mapFreeMapRemoveSingleFrame(frame, unit->FreeMap);
      if (status != 0) return status;
      if (unit->FreeFrames != nullptr && *unit->FreeFrames > 0) *unit->FreeFrames -= 1;
      if (pcb->FreeSegments > 0) pcb->FreeSegments -= 1;
    }
    SegEntrySetUsed(e, ULONG(segment), ULONG(frame), zhk::LeGet16(in, 8));
    if (family->Hash != nullptr) mapHashInsertEntry(mapHashBucketOf(family->Hash, ULONG(segment)), family, ref);
    mapDelSpaceUpdate(pcb, pcb->NameTable, family, e);
  }
  return 0;
}

// The position in refs is the family's index. Families beyond room are left out, and the result is
// the number of positions filled.
ULONG mapSegMapFamilyRefs(QLCB* pcb, MetaFamilyRef* refs, ULONG room) {
  FamTab* t = pcb->FamilyTable;
  const ULONG count = t == nullptr ? 0 : ULONG(t->HighestUsed + 1);
  for (ULONG i = 0; i < count && i < room; ++i) {
    Fte* f = mapFamTabEntry(t, LONG(i));
    refs[i] = MetaFamilyRef{};
    refs[i].InUse = f->InUse != -1;
    std::memcpy(refs[i].Uid, f->Uid, 16);
    refs[i].EpochBase = f->Epochs.BaseSequence;
  }
  return count < room ? count : room;
}

void mapSegMapRecoveryKind(QLCB* pcb, const MetaFamilyRef* refs, ULONG count, TxnRecoveryKind* kind) {
  *kind = TxnRecoveryKind{};
  kind->Expect = MetaExpect{META_MAGIC_SEGM, pcb->PoolGuid, 0, refs, count};
  kind->CopyIn = mapSegMapCopyIn;
  kind->CopyInArg1 = pcb;
  kind->CountOncePerBlock = FALSE;
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    // Missing units are skipped, so Units has no gaps and its positions need not match unit
    // numbers.
    if (unit == nullptr) continue;
    TxnRecoveryUnit& r = kind->Units[kind->UnitCount++];
    r.Unit = unit->Device;
    r.Member = unit;
    r.RegionStart[0] = unit->SegMapStart[0];
    r.RegionStart[1] = unit->SegMapStart[1];
    r.RegionSectors = unit->SegMapSectors;
  }
}

ULONG mapSegMapCopyIn(PVOID pcb, PVOID, PVOID member, ULONG block, ULONG area, const UCHAR* copy) {
  // No copy means there is nothing to load, which counts as success. Otherwise the block number
  // must be even, because a bitmap bit covers a pair of blocks and a pagelet is known by the
  // first.
  if (copy == nullptr) return 0;
  if (area > 1 || (block & 1) != 0) return QL_STATUS_BAD_PARAMETER;
  // The pagelet's area mark records the home the chosen copy came from: its next write goes to
  // the other one.
  return mapSegMapCopyOdsSegMap(static_cast<QLCB*>(pcb), static_cast<MapUnit*>(member), copy, area, block);
}
