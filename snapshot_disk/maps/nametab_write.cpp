// Writing the whole name and family tables to every unit, and reading, choosing and repairing
// them when a pool is bound.
#include <cstring>

#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/txn/txn.h"

namespace {

// ---- Writing ------------------------------------------------------------------------------------------

struct NamFamWriter {
  QLCB* Pcb;
  Txb* Tx;              // nullptr: a repair at bind
  const MapUnit* Source;  // repair: the unit whose chosen set is copied
  PIRP Irp;
  MapNamFamDone Done;
  PVOID Context;
  ULONG Cursor;         // next unit number to look at
  MapUnit* Unit;        // the unit being written
  // Stays 0 until a list cannot be had or a unit's write fails. Finish looks here to decide
  // whether the units' state may move on.
  ULONG Status;
  ULONG Written;        // bit n: unit n was written
  // Used again for each unit in turn, so one unit's list must be done before the next one is
  // filled in.
  TxnPart Parts[MAP_NAMFAM_PARTS];
};

// Puts each write's result into its own part, so that UnitDone can check repairs and transaction
// writes with the same loop over Parts.
void RepairPartDone(SHOPLIST*, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  static_cast<TxnPart*>(entry->Data)->Status = NT_SUCCESS(status) ? 0 : ULONG(status);
}
const ShopDoneCallback kRepairDone[SHOP_TYPE_COUNT] = {nullptr, nullptr, nullptr, nullptr,
                                                       RepairPartDone, nullptr, nullptr, nullptr};

void UnitDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);

// Ends the writer exactly once. The units' state moves only when all the writes succeeded: after a
// failure even the units already written keep their NextArea, so a later write goes over the same
// area and leaves the other area alone. The writer is freed before anybody is told, so nothing may
// touch it afterwards.
void Finish(NamFamWriter* w) {
  QLCB* pcb = w->Pcb;
  const ULONG status = w->Status;
  if (status == 0) {
    for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
      MapUnit* unit = mapUnitOf(pcb, u);
      if (unit == nullptr || (w->Written & (1u << u)) == 0) continue;
      // Flips between 0 and 1, so the set just written is not the one the next write goes over.
      unit->NextArea ^= 1;
      unit->NamFamFlags &= ~MAP_UNIT_NEEDS_REPAIR;
      // A repair copies an older set, so the unit takes the source's sequence and not a new one.
      unit->NamFamSequence = w->Tx != nullptr ? w->Tx->Sequence : w->Source->NamFamSequence;
    }
    if (w->Tx != nullptr) pcb->Flags |= MAP_POOL_TABLES_WRITTEN;
  }
  // The fields are taken out first because the writer is gone by the time the completion runs.
  Txb* tx = w->Tx;
  PIRP irp = w->Irp;
  MapNamFamDone done = w->Done;
  PVOID context = w->Context;
  memDeallocFunc(w, sizeof *w);
  // With no parts beyond the table parts, nobody else completes the transaction, so it is advanced
  // here and Done is not called. With other parts, Done gets the status and the caller goes on
  // from there.
  if (tx != nullptr && tx->TotalParts <= tx->NamFamParts) {
    // The tables are the whole transaction.
    mapTxbAdvanceTxHard(pcb, irp, tx, status);
    return;
  }
  if (done != nullptr) done(context, status);
}

// Starts the write of the next unit that receives the tables; finishes when none is left.
void NextUnit(NamFamWriter* w) {
  MapUnit* unit = nullptr;
  while (unit == nullptr && w->Cursor <= MAP_MAX_UNITS) {
    MapUnit* u = mapUnitOf(w->Pcb, w->Cursor++);
    if (u == nullptr) continue;
    // A transaction writes each unit present, while a repair touches just the flagged ones. If
    // none is flagged, the loop runs out and the repair finishes with status 0.
    if (w->Tx == nullptr && (u->NamFamFlags & MAP_UNIT_NEEDS_REPAIR) == 0) continue;
    unit = u;
  }
  if (unit == nullptr) {
    Finish(w);
    return;
  }
  w->Unit = unit;
  SHOPLIST* list = shoplistCreate(nullptr, w->Pcb, MAP_NAMFAM_PARTS, 8, 0, UnitDone, w, txnShopDispatch,
                                  w->Tx != nullptr ? txnShopDone : kRepairDone);
  // Units written earlier in this run do not count either: the non-zero status makes Finish skip
  // their update.
  if (list == nullptr) {
    w->Status = QL_STATUS_NO_MEMORY;
    Finish(w);
    return;
  }
  const ULONG area = unit->NextArea;
  // Parts 0 to 17 are name blocks and 18 to 25 family blocks. Part 20 gives k = 2, so it goes to
  // sector FamilyTableStart[area] + 4, since each block takes a doublet of two sectors.
  for (ULONG p = 0; p < MAP_NAMFAM_PARTS; ++p) {
    const bool famt = p >= MAP_NAMT_BLOCKS;
    const ULONG k = famt ? p - MAP_NAMT_BLOCKS : p;
    const ULONG sector = (famt ? unit->FamilyTableStart[area] : unit->NameTableStart[area]) + 2 * k;
    TxnPart* part = &w->Parts[p];
    // Clears what the previous unit's write left in the part, its Status above all.
    std::memset(static_cast<void*>(part), 0, sizeof *part);
    if (w->Tx != nullptr) {
      part->Transaction = w->Tx;
      mapNamFamFillBlock(w->Pcb, famt, k, w->Tx->Sequence, 0, w->Tx->TotalParts, part->Block);
      txnInsertPart(list, p, -1, -1, unit->Device, sector, part, famt ? META_MAGIC_FAMT : META_MAGIC_NAMT,
                    w->Pcb->PoolGuid);
      continue;
    }
    // A repair copies the chosen set's blocks as they are (their own transaction headers).
    std::memcpy(part->Block,
                w->Source->NamFamBuffer + regionNamFamBufferOffset(famt, w->Source->NamFamChosenArea, 2 * k),
                META_BLOCK_BYTES);
    shoplistInsert(list, p, SHOP_META_WRITE, -1, -1, nullptr, 0, sector, META_DOUBLET_BYTES, unit->Device,
                   part, nullptr);
  }
  ShopLockPool(w->Pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(w->Pcb);
}

// Runs when a unit's whole list is done. The list's own failure counts first, then the first
// failed part. One failure stops the chain, so the units after this one are not written.
void UnitDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* w = static_cast<NamFamWriter*>(data);
  ULONG failed = NT_SUCCESS(status) ? 0 : ULONG(status);
  for (const TxnPart& p : w->Parts) {
    if (failed == 0 && p.Status != 0) failed = p.Status;
  }
  if (failed != 0) {
    // A status the transaction already carries wins over the one found here.
    w->Status = w->Tx != nullptr && w->Tx->Status != 0 ? w->Tx->Status : failed;
    Finish(w);
    return;
  }
  w->Written |= 1u << w->Unit->UnitNumber;
  NextUnit(w);
}

// Common start of both kinds of write: a transaction passes txb and no source, a repair passes
// source and no txb. The source's buffer must stay allocated until done is called, because blocks
// are copied from it for each unit.
void StartWrite(QLCB* pcb, Txb* txb, const MapUnit* source, PIRP irp, MapNamFamDone done, PVOID context) {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(NamFamWriter), &block, nullptr) != 0) {
    // The same choice as in Finish, made here because there is no writer to hand to it.
    if (txb != nullptr && txb->TotalParts <= txb->NamFamParts) {
      mapTxbAdvanceTxHard(pcb, irp, txb, QL_STATUS_NO_MEMORY);
    } else if (done != nullptr) {
      done(context, QL_STATUS_NO_MEMORY);
    }
    return;
  }
  auto* w = static_cast<NamFamWriter*>(block);
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->Pcb = pcb;
  w->Tx = txb;
  w->Source = source;
  w->Irp = irp;
  w->Done = done;
  w->Context = context;
  w->Cursor = 1;
  NextUnit(w);
}

// ---- Reading at bind ------------------------------------------------------------------------------------

constexpr ULONG kReadsPerArea = MAP_NAMT_BLOCKS + MAP_FAMT_SECTORS / 2;  // 18 + 12
constexpr ULONG kReads = 2 * kReadsPerArea;                              // 60

struct NamFamReader {
  NamFamRecovery* Recovery;  // nullptr: a bind without a recovery session
  QLCB* Pcb;
  PIRP Irp;
  MapNamFamDone Done;
  PVOID Context;
  ULONG Cursor;
  MapUnit* Unit;
  ULONG Status;
  // Bytes received by each read, 0 for a failed one. UnitRead passes it to the check of the copy.
  ULONG Bytes[kReads];
  UCHAR Reads[kReads][META_DOUBLET_BYTES];
};

// Read r of a unit: area r / 30; within it the 18 name doublets, then the 12 family doublets.
void ReadPlace(ULONG r, bool* famt, ULONG* area, ULONG* k) {
  *area = r / kReadsPerArea;
  // Read 50 gives area 1 and i = 20, which is past the 18 name doublets, so it is family doublet 2
  // of area 1.
  ULONG i = r % kReadsPerArea;
  *famt = i >= MAP_NAMT_BLOCKS;
  *k = *famt ? i - MAP_NAMT_BLOCKS : i;
}

// A failed read is not an error here: it leaves a length of 0, and UnitRead judges the copy by
// that. The length is cut to one doublet so the copy stays inside its slot of Reads.
void ReadDone(SHOPLIST*, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP irp) {
  auto* r = static_cast<NamFamReader*>(entry->Data);
  const ULONG i = ULONG(entry->Index);
  ULONG length = 0;
  PUCHAR data = NT_SUCCESS(status) ? ShopRequestData(irp, &length) : nullptr;
  if (data == nullptr) length = 0;
  if (length > META_DOUBLET_BYTES) length = META_DOUBLET_BYTES;
  if (length != 0) std::memcpy(r->Reads[i], data, length);
  r->Bytes[i] = length;
}
const ShopDoneCallback kReadDone[SHOP_TYPE_COUNT] = {nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, ReadDone,  nullptr, nullptr};

void UnitRead(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);

void ReadFinish(NamFamReader* r, ULONG status);

// The status of the repair becomes the status of the whole read.
void RepairDone(PVOID context, ULONG status) { ReadFinish(static_cast<NamFamReader*>(context), status); }

// Last step without a recovery session. With no chosen unit there is nothing to spread, and the
// read ends with the status as it is. Otherwise the reader and the buffers stay until RepairDone,
// since the repair copies from the chosen unit's buffer.
void Choose(NamFamReader* r) {
  MapUnit* chosen = nullptr;
  ULONG status = mapNamFamChooseAndLoad(r->Pcb, &chosen);
  if (status != 0 || chosen == nullptr) {
    ReadFinish(r, status);
    return;
  }
  StartWrite(r->Pcb, nullptr, chosen, r->Irp, RepairDone, r);
}

void RecoveryChoose(NamFamReader* r);

// Reads one unit at a time, both areas in one list, and is called again by UnitRead. The choice
// between sets comes only after the last unit, because it needs the buffers of all units filled.
void ReadNextUnit(NamFamReader* r) {
  MapUnit* unit = nullptr;
  while (unit == nullptr && r->Cursor <= MAP_MAX_UNITS) unit = mapUnitOf(r->Pcb, r->Cursor++);
  if (unit == nullptr) {
    if (r->Recovery != nullptr) {
      RecoveryChoose(r);
    } else {
      Choose(r);
    }
    return;
  }
  r->Unit = unit;
  SHOPLIST* list = shoplistCreate(nullptr, r->Pcb, kReads, 8, 0, UnitRead, r, nullptr, kReadDone);
  if (list == nullptr) {
    ReadFinish(r, QL_STATUS_NO_MEMORY);
    return;
  }
  for (ULONG i = 0; i < kReads; ++i) {
    bool famt;
    ULONG area, k;
    ReadPlace(i, &famt, &area, &k);
    // Removes the previous unit's count, so that old bytes in Reads cannot pass for this unit's.
    r->Bytes[i] = 0;
    const ULONG sector = (famt ? unit->FamilyTableStart[area] : unit->NameTableStart[area]) + 2 * k;
    shoplistInsert(list, i, SHOP_META_READ, -1, -1, nullptr, 0, sector, META_DOUBLET_BYTES, unit->Device, r,
                   nullptr);
  }
  ShopLockPool(r->Pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(r->Pcb);
}

// Keeps the valid copies of the unit's reads in its buffer (an invalid one reads as zero).
void UnitRead(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* r = static_cast<NamFamReader*>(data);
  // A failure of the list as a whole ends the read, unlike a single failed read, which just counts
  // as a missing copy.
  if (!NT_SUCCESS(status)) {
    ReadFinish(r, ULONG(status));
    return;
  }
  MapUnit* unit = r->Unit;
  for (ULONG i = 0; i < kReads; ++i) {
    bool famt;
    ULONG area, k;
    ReadPlace(i, &famt, &area, &k);
    const MetaExpect expect{famt ? META_MAGIC_FAMT : META_MAGIC_NAMT, r->Pcb->PoolGuid,
                            famt ? MAP_FAMT_SECTORS : MAP_NAMT_SECTORS, nullptr, 0};
    PUCHAR out = unit->NamFamBuffer + regionNamFamBufferOffset(famt, area, 2 * k);
    if (metaCheckDoubletBuffer(r->Reads[i], r->Bytes[i], expect) == META_VALID) {
      std::memcpy(out, r->Reads[i], META_BLOCK_BYTES);
    } else {
      // A zeroed block has Magic 0, which is how HasMagic later tells a missing copy from a valid
      // one.
      std::memset(out, 0, META_BLOCK_BYTES);
    }
  }
  ReadNextUnit(r);
}

// Frees the reader on every path, then calls Done. Without a recovery session the work is over, so
// the buffers and the loading flag go too. With one, both are left for RecoveryEnd.
void ReadFinish(NamFamReader* r, ULONG status) {
  if (r->Recovery != nullptr) {
    // The buffers stay for the recovery's finish (or its abort).
    MapNamFamDone done = r->Done;
    PVOID context = r->Context;
    memDeallocFunc(r, sizeof *r);
    if (done != nullptr) done(context, status);
    return;
  }
  mapNamFamFreeBuffers(r->Pcb);
  r->Pcb->Flags &= ~MAP_POOL_NAMES_LOADING;
  MapNamFamDone done = r->Done;
  PVOID context = r->Context;
  memDeallocFunc(r, sizeof *r);
  if (done != nullptr) done(context, status);
}

}  // namespace

// ---- Reading at bind through a recovery session ------------------------------------------------------------

struct NamFamRecovery {
  QLCB* Pcb;
  PIRP Irp;
  TxnRecovery* Session;
  // Also tells the finish whether there is anything to load: nullptr makes it end at once with
  // status 0.
  MapUnit* Chosen;  // the unit whose complete set went to the session, nullptr none
  MapNamFamDone Done;
  PVOID Context;
  // What the session decided for each block of the set (names 0 to 17, then families 0 to 7):
  // whether a copy stands, and that copy.
  BOOLEAN Stands[MAP_NAMFAM_PARTS];
  // Full copies, so they do not depend on the session's memory. An entry counts only where Stands
  // is TRUE.
  UCHAR Blocks[MAP_NAMFAM_PARTS][META_BLOCK_BYTES];
};

namespace {

// The copy-in routine of the chosen set's blocks: arg1 the recovery, arg2 non-null for family
// blocks. The tables are loaded only once every block is decided (they must load in order).
ULONG StageCopyIn(PVOID arg1, PVOID arg2, PVOID, ULONG block, ULONG, const UCHAR* copy) {
  // Block is a sector within the region, two per doublet: family sector 6 gives k = 3 and slot p =
  // 21. A null copy records that nothing stands for the block, which is a valid answer and not an
  // error.
  auto* rec = static_cast<NamFamRecovery*>(arg1);
  const bool famt = arg2 != nullptr;
  const ULONG k = block / 2;
  if (k >= (famt ? MAP_FAMT_BLOCKS : MAP_NAMT_BLOCKS)) return QL_STATUS_BAD_PARAMETER;
  const ULONG p = famt ? MAP_NAMT_BLOCKS + k : k;
  rec->Stands[p] = copy != nullptr;
  if (copy != nullptr) std::memcpy(rec->Blocks[p], copy, META_BLOCK_BYTES);
  return 0;
}

bool HasMagic(const UCHAR* block) { return metaGetHeader(block).Magic != 0; }

// Every unit is read: every valid copy proves, the set is chosen, and the chosen unit's blocks go
// to the session.
void RecoveryChoose(NamFamReader* r) {
  NamFamRecovery* rec = r->Recovery;
  QLCB* pcb = r->Pcb;
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit == nullptr || unit->NamFamBuffer == nullptr) continue;
    for (ULONG area = 0; area < 2; ++area) {
      for (ULONG i = 0; i < kReadsPerArea; ++i) {
        const bool famt = i >= MAP_NAMT_BLOCKS;
        const UCHAR* b = unit->NamFamBuffer + regionNamFamBufferOffset(famt, area, 2 * (famt ? i - MAP_NAMT_BLOCKS : i));
        // Covers both areas of each unit read, whichever set is chosen below, because a copy in a
        // set that loses can still be evidence for the session.
        if (HasMagic(b)) txnRecoveryProve(rec->Session, b);
      }
    }
  }
  mapNamFamChoose(pcb, &rec->Chosen);
  MapUnit* chosen = rec->Chosen;
  ULONG status = 0;
  // Names in the first pass, families in the second. Without a chosen unit neither runs, and the
  // first non-zero status stops both.
  for (int f = 0; f < 2 && chosen != nullptr && status == 0; ++f) {
    const bool famt = f == 1;
    TxnRecoveryKind kind{};
    kind.Expect.Magic = famt ? META_MAGIC_FAMT : META_MAGIC_NAMT;
    kind.CopyIn = StageCopyIn;
    kind.CopyInArg1 = rec;
    // Serves only as a non-null mark for family blocks; StageCopyIn does not use its value.
    kind.CopyInArg2 = famt ? rec : nullptr;
    kind.CountOncePerBlock = TRUE;
    kind.UnitCount = 1;
    kind.Units[0].Unit = chosen->Device;
    kind.Units[0].Member = chosen;
    for (ULONG area = 0; area < 2; ++area) {
      kind.Units[0].RegionStart[area] = famt ? chosen->FamilyTableStart[area] : chosen->NameTableStart[area];
    }
    kind.Units[0].RegionSectors = famt ? MAP_FAMT_SECTORS : MAP_NAMT_SECTORS;
    const ULONG blocks = famt ? MAP_FAMT_BLOCKS : MAP_NAMT_BLOCKS;
    for (ULONG k = 0; k < blocks && status == 0; ++k) {
      const UCHAR* a = chosen->NamFamBuffer + regionNamFamBufferOffset(famt, 0, 2 * k);
      const UCHAR* b = chosen->NamFamBuffer + regionNamFamBufferOffset(famt, 1, 2 * k);
      // The session gets the same block from both areas, with nullptr for a missing copy, and
      // decides which of the two stands, if either.
      status = txnRecoveryAddBlock(rec->Session, kind, 0, 2 * k, HasMagic(a) ? a : nullptr,
                                   HasMagic(b) ? b : nullptr);
    }
  }
  ReadFinish(r, status);
}

// Common end of finish and abort. It frees the recovery, so the caller's pointer is dead once Done
// is called.
void RecoveryEnd(NamFamRecovery* rec, ULONG status) {
  QLCB* pcb = rec->Pcb;
  mapNamFamFreeBuffers(pcb);
  pcb->Flags &= ~MAP_POOL_NAMES_LOADING;
  MapNamFamDone done = rec->Done;
  PVOID context = rec->Context;
  memDeallocFunc(rec, sizeof *rec);
  if (done != nullptr) done(context, status);
}

void RecoveryRepairDone(PVOID context, ULONG status) {
  RecoveryEnd(static_cast<NamFamRecovery*>(context), status);
}

void StartRead(QLCB* pcb, PIRP irp, NamFamRecovery* rec, MapNamFamDone done, PVOID context);

}  // namespace

// The caller holds the recovery from here until mapNamFamRecoveryFinish or mapNamFamRecoveryAbort,
// which free it. Zeroing leaves no unit chosen and no block standing, so an abort is possible even
// before the read.
ULONG mapNamFamRecoveryBegin(QLCB* pcb, PIRP irp, NamFamRecovery** out) {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(NamFamRecovery), &block, nullptr) != 0) {
    *out = nullptr;
    return QL_STATUS_NO_MEMORY;
  }
  auto* rec = static_cast<NamFamRecovery*>(block);
  std::memset(static_cast<void*>(rec), 0, sizeof *rec);
  rec->Pcb = pcb;
  rec->Irp = irp;
  *out = rec;
  return 0;
}

// The done given here belongs to the reader and reports the end of the reading only. The one for
// the finish is given later.
void mapNamFamRecoveryRead(NamFamRecovery* rec, TxnRecovery* session, MapNamFamDone done,
                           PVOID context) {
  rec->Session = session;
  rec->Chosen = nullptr;
  StartRead(rec->Pcb, rec->Irp, rec, done, context);
}

// Counts the blocks of the chosen set that did not survive: those with no standing copy and those
// that stand with another sequence. Ask before the finish, which may change the chosen unit's
// sequence and frees the recovery.
ULONG mapNamFamRecoveryRolledBack(const NamFamRecovery* rec) {
  if (rec->Chosen == nullptr) return 0;
  ULONG count = 0;
  for (ULONG p = 0; p < MAP_NAMFAM_PARTS; ++p) {
    if (!rec->Stands[p] || metaGetHeader(rec->Blocks[p]).Sequence != rec->Chosen->NamFamSequence) ++count;
  }
  return count;
}

// To be called once the session has decided the blocks, since Stands and Blocks are filled by its
// copy-ins. It loads what stands into memory, then repairs the units from it if it is one whole
// set.
void mapNamFamRecoveryFinish(NamFamRecovery* rec, MapNamFamDone done, PVOID context) {
  rec->Done = done;
  rec->Context = context;
  QLCB* pcb = rec->Pcb;
  MapUnit* chosen = rec->Chosen;
  if (chosen == nullptr) {
    RecoveryEnd(rec, 0);
    return;
  }
  // One pass finds how many blocks stand and whether they share a sequence; seq comes from the
  // first one standing.
  ULONG standing = 0;
  bool one_sequence = true;
  ULONGLONG seq = 0;
  for (ULONG p = 0; p < MAP_NAMFAM_PARTS; ++p) {
    if (!rec->Stands[p]) continue;
    const ULONGLONG s = metaGetHeader(rec->Blocks[p]).Sequence;
    if (standing == 0) seq = s;
    one_sequence = one_sequence && s == seq;
    ++standing;
  }
  auto clear_repair = [&] {
    for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
      if (MapUnit* unit = mapUnitOf(pcb, u)) unit->NamFamFlags &= ~MAP_UNIT_NEEDS_REPAIR;
    }
  };
  if (standing == 0) {
    // Every block of the set was rolled back to nothing: the pool's first tables never completed.
    clear_repair();
    RecoveryEnd(rec, 0);
    return;
  }
  pcb->Flags &= ~MAP_POOL_NAMES_LOADING;
  // Ascending order puts the name blocks before the family blocks, the order in which the tables
  // must load.
  for (ULONG p = 0; p < MAP_NAMFAM_PARTS; ++p) {
    if (!rec->Stands[p]) continue;
    if (ULONG status = mapNamFamCopyOdsToMemory(pcb, rec->Blocks[p])) {
      RecoveryEnd(rec, status);
      return;
    }
  }
  if (standing != MAP_NAMFAM_PARTS || !one_sequence) {
    // What stands is not one whole set: load it, but spread nothing over the other units.
    clear_repair();
    RecoveryEnd(rec, 0);
    return;
  }
  if (seq != chosen->NamFamSequence) {
    // The chosen set was rolled back to the set before it. The chosen unit's buffer holds the set
    // that stands in both halves (the repair's source); every unit that does not hold it whole is
    // rewritten, over the area of the rolled-back set when it has one, so that the set that stands
    // stays where it is until its copy is complete.
    for (ULONG p = 0; p < MAP_NAMFAM_PARTS; ++p) {
      const bool famt = p >= MAP_NAMT_BLOCKS;
      const ULONG k = famt ? p - MAP_NAMT_BLOCKS : p;
      for (ULONG area = 0; area < 2; ++area) {
        std::memcpy(chosen->NamFamBuffer + regionNamFamBufferOffset(famt, area, 2 * k), rec->Blocks[p],
                    META_BLOCK_BYTES);
      }
    }
    for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
      MapUnit* unit = mapUnitOf(pcb, u);
      if (unit == nullptr || unit == chosen) continue;
      unit->NamFamFlags &= ~MAP_UNIT_NEEDS_REPAIR;
      // The earlier choice was made against the rolled-back set, so the unit is looked at again. A
      // unit whose selected set already has sequence seq needs no rewrite.
      mapNamFamSelectArea(unit);
      if (unit->NamFamSequence == seq) continue;
      unit->NamFamFlags |= MAP_UNIT_NEEDS_REPAIR;
      // If seq is 40 and this unit has 41 in area 1, NextArea becomes 1 and the repair goes over
      // the 41. A unit with no chosen area has 0xFFFFFFFF there and keeps its NextArea.
      if (unit->NamFamChosenArea <= 1 && unit->NamFamSequence > seq) unit->NextArea = unit->NamFamChosenArea;
    }
    chosen->NextArea = chosen->NamFamChosenArea;
    // Finish copies this value to each unit repaired, so it must name the set now in the buffer
    // before the write starts.
    chosen->NamFamSequence = seq;
    chosen->NamFamFlags |= MAP_UNIT_NEEDS_REPAIR;
  }
  // Writes just the flagged units. The recovery stays allocated meanwhile and is ended by
  // RecoveryRepairDone, with the repair's status.
  StartWrite(pcb, nullptr, chosen, rec->Irp, RecoveryRepairDone, rec);
}

// Accepts nullptr. Clearing Done first means nobody is called back, while the buffers, the loading
// flag and the recovery are still cleaned up.
void mapNamFamRecoveryAbort(NamFamRecovery* rec) {
  if (rec == nullptr) return;
  rec->Done = nullptr;
  RecoveryEnd(rec, 0);
}

void mapNamFamUpdateDisk(QLCB* pcb, Txb* txb, PIRP irp, MapNamFamDone done, PVOID context) {
  StartWrite(pcb, txb, nullptr, irp, done, context);
}

// All or nothing: if one unit's buffer cannot be had, the buffers of all units are freed,
// including those that existed before the call. Units that already have one keep it as it is.
ULONG mapNamFamAllocBuffers(QLCB* pcb) {
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit == nullptr || unit->NamFamBuffer != nullptr) continue;
    PVOID block = nullptr;
    if (memAllocFunc(MAP_NAMFAM_BUFFER_BYTES, &block, nullptr) != 0) {
      mapNamFamFreeBuffers(pcb);
      return QL_STATUS_NO_MEMORY;
    }
    std::memset(block, 0, MAP_NAMFAM_BUFFER_BYTES);
    unit->NamFamBuffer = static_cast<PUCHAR>(block);
  }
  return 0;
}

// May be called repeatedly, as units without a buffer are skipped.
void mapNamFamFreeBuffers(QLCB* pcb) {
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit == nullptr || unit->NamFamBuffer == nullptr) continue;
    memDeallocFunc(unit->NamFamBuffer, MAP_NAMFAM_BUFFER_BYTES);
    unit->NamFamBuffer = nullptr;
  }
}

void mapNamFamReadDisk(QLCB* pcb, PIRP irp, MapNamFamDone done, PVOID context) {
  StartRead(pcb, irp, nullptr, done, context);
}

namespace {

// Takes a recovery or nullptr, which decides how the read ends. When memory runs out, done is
// called before this returns, and a recovery passed in still belongs to its caller.
void StartRead(QLCB* pcb, PIRP irp, NamFamRecovery* rec, MapNamFamDone done, PVOID context) {
  ULONG status = mapNamFamAllocBuffers(pcb);
  PVOID block = nullptr;
  if (status == 0 && memAllocFunc(sizeof(NamFamReader), &block, nullptr) != 0) status = QL_STATUS_NO_MEMORY;
  if (status != 0) {
    mapNamFamFreeBuffers(pcb);
    if (done != nullptr) done(context, status);
    return;
  }
  auto* r = static_cast<NamFamReader*>(block);
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->Recovery = rec;
  r->Pcb = pcb;
  r->Irp = irp;
  r->Done = done;
  r->Context = context;
  r->Cursor = 1;
  // Forgets any earlier choice before reading: no repair pending, no area chosen, sequence 0.
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    if (MapUnit* unit = mapUnitOf(pcb, u)) {
      unit->NamFamFlags &= ~MAP_UNIT_NEEDS_REPAIR;
      unit->NamFamChosenArea = 0xFFFFFFFF;
      unit->NamFamSequence = 0;
    }
  }
  ReadNextUnit(r);
}

}  // namespace
