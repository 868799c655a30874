// The frames and segment-map entries of a copy-on-write, and their return.
#include <cstring>

#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace {

// The round of entry taking that starts with a fresh transaction.
constexpr ULONG kRound = 5;

SHOPLIST* ListOf(PIRP irp) { return QlTopSlot(irp)->ShopList; }

void FreeMapGranted(PVOID, ULONG_PTR irp, ULONG_PTR state, ULONG status) {
  PIRP request = reinterpret_cast<PIRP>(irp);
  QLCB* pcb = IoMapOf(ListOf(request))->Pcb;
  if (state == ALLOC_STATE_LOCKED) {
    mapAllocSegmentsAndFrames(pcb, ULONG(state), request, status);
  } else {
    mapDeallocSegmentsAndFrames(pcb, ULONG(state), request, status);
  }
}

// Takes the free-map lock for writing; the grant resumes `state`. 0 or the lock's refusal.
ULONG LockFreeMap(QLCB* pcb, PIRP irp, ULONG state) {
  if (pcb->FreeMapLock == nullptr) return QL_STATUS_BAD_PARAMETER;
  QlGlobalLock global;
  return cluWriteLock(pcb->FreeMapLock, FreeMapGranted, reinterpret_cast<ULONG_PTR>(irp), state);
}

void UnlockFreeMap(IoMap* io) {
  if (!io->FreeMapLocked) return;
  io->FreeMapLocked = FALSE;
  QlGlobalLock global;
  cluWriteUnlock(io->Pcb->FreeMapLock, 0);
}

void FlagPoolFull(QLCB* pcb) {
  ShopLockPool(pcb);
  pcb->Flags |= QLCB_POOL_FULL;
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
}

// Returns the frames and entries the copy records hold, from the last record to the first. The
// caller holds the free-map lock and the family lock; the entries were not applied yet.
void ReturnFramesAndEntries(IoMap* io) {
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  ULONG n = 0;
  while (c->Copies[n].Segment != -1) ++n;
  for (ULONG k = n; k-- > 0;) {
    MapSegRecord& copy = c->Copies[k];
    const ULONG unit = SegRefUnit(copy.Ref);
    if (copy.Frame >= 0) {
      MapUnit* u = mapUnitOf(pcb, io->CopyUnit);
      if (u != nullptr && mapFreeMapAddTo(copy.Frame, 1, u->FreeMap) == 0) {
        *u->FreeFrames += 1;
        pcb->FreeSegments += 1;
      }
      copy.Frame = -1;
    }
    if (!SegRefIsNone(copy.Ref)) {
      SegMap* map = mapSegMapFind(io->Family, unit);
      if (map != nullptr) {
        SegEntry* e = mapSegMapEntry(map, SegRefIndex(copy.Ref));
        if (e != nullptr && SegEntryIsTaken(e)) mapSegMapInsertFreeHead(copy.Ref, map);
      }
      copy.Ref = SEGREF_NONE;
    }
  }
}

// Ends the allocation: the free-map lock goes, and the copy-on-write continues at state 27.
void Finish(IoMap* io, PIRP irp, ULONG status) {
  SHOPLIST* list = ListOf(irp);
  if (status != 0) {
    if (status == MAP_STATUS_NO_SPACE) FlagPoolFull(io->Pcb);
    ReturnFramesAndEntries(io);
  }
  UnlockFreeMap(io);
  mapSegContigAndShared(list, COW_STATE_ALLOCATED, irp, status);
}

void NewSheetsWritten(PVOID list, ULONG state, PIRP irp, ULONG status) {
  IoMap* io = IoMapOf(static_cast<SHOPLIST*>(list));
  mapAllocSegmentsAndFrames(io->Pcb, state, irp, status);
}

// One round: a fresh transaction, the family's segment map on the unit, entries from its free
// list. A new or grown map is written first, as a transaction of its own, before any entry of its
// new sheet is taken. Answers true when the round is done with every copy holding an entry.
bool Round(IoMap* io, PIRP irp, ULONG* status) {
  QLCB* pcb = io->Pcb;
  MapContext* c = io->Map;
  *status = mapTxbAlloc(&io->Tx, irp, pcb);
  if (*status == 0) *status = mapTxbStamp(io->Tx, 0, 0, 0);
  if (*status != 0) return false;
  SegMap* map = nullptr;
  *status = mapSegMapDemand(pcb, io->Family, io->CopyUnit, &map);
  if (*status != 0) return false;
  const ULONGLONG seq = io->Tx->Sequence;
  if (mapSegMapCountStamped(io->Family, seq) == 0) {
    for (MapSegRecord* copy = c->Copies; copy->Segment != -1; ++copy) {
      if (!SegRefIsNone(copy->Ref)) continue;
      SegRef ref = SEGREF_NONE;
      mapSegMapGetFreeEntry(SEGREF_NONE, map, &ref);
      if (SegRefIsNone(ref)) {
        // The free list is empty: one more sheet, written before its entries are used.
        *status = mapSegMapGrow(&map);
        if (*status != 0) return false;
        mapSegMapAssociateRSG(pcb, map, TRUE);
        break;
      }
      *status = mapSegMapRemoveFreeEntry(ref, map);
      if (*status != 0) return false;
      copy->Ref = ref;
    }
  }
  const ULONG stamped = mapSegMapCountStamped(io->Family, seq);
  if (stamped == 0) {
    io->HeadAfterTake = map->OwnerWord;
    return true;
  }
  Txb* tx = io->Tx;
  io->Tx = nullptr;
  tx->SegMapParts = stamped;
  tx->TotalParts = stamped;
  mapTxbSetContinuation(tx, NewSheetsWritten, ListOf(irp), ALLOC_STATE_NEW_SHEETS, irp);
  mapSegMapUpdateDisk(pcb, io->Family, tx, irp);
  return false;
}

// ---- The return of a failed copy-on-write's frames and entries ------------------------------------------

struct GiveBack {
  SHOPLIST* List;
  void (*Done)(SHOPLIST* list);
};

void GiveBackEnd(GiveBack* g) {
  SHOPLIST* list = g->List;
  void (*done)(SHOPLIST*) = g->Done;
  memDeallocFunc(g, sizeof *g);
  UnlockFreeMap(IoMapOf(list));
  done(list);
}

void LinkWritten(PVOID g, ULONG, PIRP, ULONG) { GiveBackEnd(static_cast<GiveBack*>(g)); }

void GiveBackLocked(PVOID g_value, ULONG, PIRP, ULONG status);

// The free-map lock is held: the sheet locks of the entries come next, in the order every
// copy-on-write takes them (free-map lock, then sheet locks in key order). The give-back waited for
// the free-map lock without them: a copy-on-write stamped after its transaction may be waiting for
// one of them, and the free-map lock's holder may be waiting for that one's turn.
void GiveBackGranted(PVOID, ULONG_PTR g_value, ULONG_PTR, ULONG status) {
  auto* g = reinterpret_cast<GiveBack*>(g_value);
  IoMap* io = IoMapOf(g->List);
  if (status != 0) {
    // The lock could not be had: the frames and entries stay taken (inert) until the next bind.
    g->Done(g->List);
    memDeallocFunc(g, sizeof *g);
    return;
  }
  io->FreeMapLocked = TRUE;
  io->Sheets = MapSheetLocking{io->Pcb, io->Family, io->Map, GiveBackLocked, g, 0, nullptr, -1};
  mapSegMapGetWriteLocks(&io->Sheets, 0, nullptr, 0);
}

void GiveBackLocked(PVOID g_value, ULONG, PIRP, ULONG status) {
  auto* g = static_cast<GiveBack*>(g_value);
  IoMap* io = IoMapOf(g->List);
  if (status != 0) {
    // The sheet locks could not be had (none is held now): the frames and entries stay taken
    // (inert) until the next bind.
    GiveBackEnd(g);
    return;
  }
  MapContext* c = io->Map;
  SegRef last = SEGREF_NONE;
  for (const MapSegRecord* copy = c->Copies; copy->Segment != -1; ++copy) {
    if (!SegRefIsNone(copy->Ref)) last = copy->Ref;
  }
  SegMap* map = SegRefIsNone(last) ? nullptr : mapSegMapFind(io->Family, SegRefUnit(last));
  const bool relinked = map != nullptr && map->OwnerWord != io->HeadAfterTake;
  ReturnFramesAndEntries(io);
  if (!relinked) {
    GiveBackEnd(g);
    return;
  }
  // The last entry given back now links to another entry than the disk shows: its pagelet is
  // written (with the list's new head) before anyone may take from the list again. The sheet locks
  // go first: a transaction stamped before this one may be waiting for them, and this one is
  // retired only after it.
  mapDropLocks(io->Pcb, io->Family, c->SheetLocks, FALSE);
  QLCB* pcb = io->Pcb;
  Txb* tx = nullptr;
  if (mapTxbAlloc(&tx, nullptr, pcb) != 0 || mapTxbStamp(tx, 0, 0, 0) != 0) {
    // Not written: the list in memory stays right; at the next bind the entries the disk does not
    // show on its list are not taken again.
    mapTxbDealloc(&tx);
    GiveBackEnd(g);
    return;
  }
  const ULONG i = SegRefIndex(last);
  SegSheet* sheet = mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET));
  mapSegMapStampPagelet(&sheet->Pagelets[(i % MAP_SEGM_PER_SHEET) / MAP_SEGM_PER_PAGELET], tx->Sequence);
  tx->SegMapParts = 1;
  tx->TotalParts = 1;
  mapTxbSetContinuation(tx, LinkWritten, g, 0, nullptr);
  mapSegMapUpdateDisk(pcb, io->Family, tx, nullptr);
}

}  // namespace

void mapReturnCopies(SHOPLIST* list, void (*done)(SHOPLIST* list)) {
  IoMap* io = IoMapOf(list);
  PVOID block = nullptr;
  ULONG r = memAllocFunc(sizeof(GiveBack), &block, nullptr);
  if (r == 0) {
    auto* g = static_cast<GiveBack*>(block);
    *g = GiveBack{list, done};
    {
      QlGlobalLock global;
      r = io->Pcb->FreeMapLock == nullptr
              ? QL_STATUS_BAD_PARAMETER
              : cluWriteLock(io->Pcb->FreeMapLock, GiveBackGranted, reinterpret_cast<ULONG_PTR>(g), 0);
    }
    if (r == 0) return;
    memDeallocFunc(g, sizeof *g);
  }
  // Neither memory nor the lock: the frames and entries stay taken (inert) until the next bind.
  done(list);
}

void mapAllocSegmentsAndFrames(QLCB* pcb, ULONG state, PIRP irp, ULONG status) {
  SHOPLIST* list = ListOf(irp);
  IoMap* io = IoMapOf(list);
  MapContext* c = io->Map;
  switch (state) {
    case ALLOC_STATE_START: {
      ULONG r = LockFreeMap(pcb, irp, ALLOC_STATE_LOCKED);
      if (r != 0) mapSegContigAndShared(list, COW_STATE_ALLOCATED, irp, r);
      return;
    }
    case ALLOC_STATE_LOCKED: {
      if (status != 0) {
        mapSegContigAndShared(list, COW_STATE_ALLOCATED, irp, status);
        return;
      }
      io->FreeMapLocked = TRUE;
      // The copy records: one per shared segment record, in order.
      ULONG copies = 0;
      for (ULONG i = 0; c->Segments[i].Segment != -1; ++i) {
        MapSegRecord& r = c->Segments[i];
        if (r.LockIndex < 0) continue;
        MapSegRecord& copy = c->Copies[copies++];
        copy.Segment = r.Segment;
        copy.Frame = -1;
        copy.Ref = SEGREF_NONE;
        copy.LockIndex = SHORT(i);
        copy.SheetLock[0] = copy.SheetLock[1] = -1;
        const USHORT own = USHORT(1u << io->Snapshot);
        if (io->Snapshot == 0) {
          // The virtual disk keeps its home frame; the new frame is the snapshots' copy.
          copy.Mask = USHORT(r.Mask & ~own);
          copy.Bytes = ULONG(SEGREF_NONE);
          r.Mask = own;
        } else {
          // The snapshot gets its own copy; the frame it leaves keeps its other sharers.
          copy.Mask = own;
          copy.Bytes = SegRefIsNone(r.Ref) ? ULONG(SEGREF_NONE) : r.Ref;
          r.Mask = USHORT(r.Mask & ~own);
        }
      }
      c->Copies[copies].Segment = -1;
      c->CopiesNeeded = copies;
      if (copies == 0) {
        Finish(io, irp, QL_STATUS_BAD_PARAMETER);
        return;
      }
      FreeMap** free_map = nullptr;
      FreeMap* chosen = nullptr;
      ULONG unit = 0;
      ULONG r = mapNewSegmentsPolicy(pcb, copies, 1, &chosen, &unit);
      MapUnit* u = r == 0 ? mapUnitOf(pcb, unit) : nullptr;
      if (r == 0 && u == nullptr) r = QL_STATUS_BAD_PARAMETER;
      if (r != 0) {
        Finish(io, irp, r);
        return;
      }
      io->CopyUnit = unit;
      free_map = u->FreeMap;
      // Frames as long runs of the one unit.
      ULONG given = 0;
      while (given < copies) {
        LONG length = 0, start = -1;
        mapFreeMapTakeFrom(LONG(copies - given), &length, &start, free_map);
        if (length <= 0) {
          Finish(io, irp, MAP_STATUS_NO_SPACE);
          return;
        }
        *u->FreeFrames -= ULONG(length);
        pcb->FreeSegments -= ULONG(length);
        for (LONG k = 0; k < length; ++k) c->Copies[given++].Frame = start + k;
      }
      state = kRound;
    }
      [[fallthrough]];
    case kRound:
    case ALLOC_STATE_NEW_SHEETS: {
      if (state == ALLOC_STATE_NEW_SHEETS && status != 0) {
        Finish(io, irp, status);
        return;
      }
      for (;;) {
        ULONG r = 0;
        if (!Round(io, irp, &r)) {
          if (r == 0) return;  // a new sheet is being written; it resumes here
          if (io->Tx != nullptr) {
            Txb* tx = io->Tx;
            io->Tx = nullptr;
            mapTxbSetContinuation(tx, nullptr, nullptr, 0, nullptr);
            mapTxbAdvanceTxHard(pcb, irp, tx, 0);
          }
          Finish(io, irp, r);
          return;
        }
        bool all = true;
        for (MapSegRecord* copy = c->Copies; copy->Segment != -1; ++copy) all = all && !SegRefIsNone(copy->Ref);
        if (all) break;
        // Should not happen (a round either fills every copy or writes a new sheet).
        Finish(io, irp, QL_STATUS_BAD_PARAMETER);
        return;
      }
      Finish(io, irp, 0);
      return;
    }
    default:
      zhk::kernel::BugCheck("mapAllocSegmentsAndFrames: no such state");
  }
}

void mapDeallocSegmentsAndFrames(QLCB* pcb, ULONG state, PIRP irp, ULONG status) {
  SHOPLIST* list = ListOf(irp);
  IoMap* io = IoMapOf(list);
  if (state == ALLOC_STATE_START) {
    ULONG r = LockFreeMap(pcb, irp, ALLOC_STATE_UNDO);
    if (r == 0) return;
    status = r;
  } else {
    io->FreeMapLocked = status == 0;
    if (status == 0) ReturnFramesAndEntries(io);
  }
  UnlockFreeMap(io);
  const ULONG failure = io->Map->Status != 0 ? io->Map->Status : (status != 0 ? status : QL_STATUS_BAD_PARAMETER);
  mapSegContigAndShared(list, COW_STATE_ALLOCATED, irp, failure);
}
