// Writing a family's stamped pagelets as parts of a transaction, at most 16 per shop list.
#include <cstring>

#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/maps/segmap.h"
#include "snapshot_disk/txn/txn.h"

namespace {

constexpr ULONG kBatch = 16;

struct SegMapWriter {
  QLCB* Pcb;
  Fte* Family;
  Txb* Tx;
  PIRP Irp;
  // Cursor: the next pagelet to look at.
  PLIST_ENTRY Map;
  LONG Sheet;
  ULONG Pagelet;
  ULONG Remaining;  // stamped pagelets not yet placed in a batch
  ULONG Failed;     // a reason to stop before the next batch
  ULONG Count;      // writes of the current batch
  SegSheet* Sheets[kBatch];
  MapUnit* Units[kBatch];
  ULONG Pagelets[kBatch];
  ULONG Areas[kBatch];
  TxnPart Parts[kBatch];
  TxnPartRun* Runs[kBatch];  // of the batch's pagelets whose homes follow each other
};

void BatchDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);

void FreeRuns(SegMapWriter* w) {
  for (TxnPartRun*& run : w->Runs) txnPartRunFree(&run);
}

void Finish(SegMapWriter* w, ULONG status) {
  FreeRuns(w);
  QLCB* pcb = w->Pcb;
  Txb* tx = w->Tx;
  PIRP irp = w->Irp;
  memDeallocFunc(w, sizeof *w);
  mapTxbAdvanceTxHard(pcb, irp, tx, status);
}

// Places the next stamped pagelets (at most 16) into a new list and dispatches it; finishes the
// transaction's map writes when none is left.
void StartBatch(SegMapWriter* w) {
  w->Count = 0;
  const ULONGLONG seq = w->Tx->Sequence;
  while (w->Count < kBatch && w->Remaining > 0 && w->Map != &w->Family->SegMaps) {
    SegMap* m = CONTAINING_RECORD(w->Map, SegMap, Header.Links);
    if (w->Sheet > m->TopSheet) {
      w->Map = w->Map->Flink;
      w->Sheet = 0;
      w->Pagelet = 0;
      continue;
    }
    SegSheet* s = mapSegMapSheet(m, w->Sheet);
    const ULONG k = w->Pagelet;
    if (++w->Pagelet == MAP_SEGM_PAGELETS) {
      w->Pagelet = 0;
      w->Sheet += 1;
    }
    if (s->Pagelets[k].Sequence != seq) continue;
    const ULONG i = w->Count++;
    w->Remaining -= 1;
    w->Sheets[i] = s;
    w->Units[i] = mapSegMapUnit(m);
    w->Pagelets[i] = k;
    // The new copy goes to the home that does not hold the current one; a pagelet whose current
    // home is unknown is not written at all (either home may hold its only current copy).
    const int home = mapSegMapPageletHome(s, k);
    if (home < 0) {
      w->Remaining += 1;
      w->Count -= 1;
      w->Failed = QL_STATUS_BAD_PARAMETER;
      break;
    }
    w->Areas[i] = home == 0 ? 1 : 0;
    TxnPart* part = &w->Parts[i];
    std::memset(static_cast<void*>(part), 0, sizeof *part);
    part->Transaction = w->Tx;
    mapSegMapFillBlock(w->Pcb, m, s->Index, k, seq, 0, w->Tx->TotalParts, part->Block);
  }
  if (w->Failed != 0) {
    // Nothing of this batch is written; the batches before it stand as written.
    Finish(w, w->Failed);
    return;
  }
  if (w->Count == 0) {
    // Every stamped pagelet is written (or the count promised more than the maps hold).
    Finish(w, w->Remaining == 0 ? w->Tx->Status : QL_STATUS_BAD_PARAMETER);
    return;
  }
  SHOPLIST* list = shoplistCreate(nullptr, w->Pcb, w->Count < SHOP_MIN_CAPACITY ? SHOP_MIN_CAPACITY : w->Count,
                                  w->Count, 0, BatchDone, w, txnShopDispatch, txnShopDone);
  if (list == nullptr) {
    Finish(w, QL_STATUS_NO_MEMORY);
    return;
  }
  // Pagelets whose homes follow each other on one unit (a new sheet's, all of them) go as one
  // transfer; the others, and a run short of memory, one doublet write each.
  auto sector_of = [w](ULONG i) {
    return w->Units[i]->SegMapStart[w->Areas[i]] + w->Sheets[i]->Pagelets[w->Pagelets[i]].Block;
  };
  constexpr ULONG kDoubletSectors = META_DOUBLET_BYTES / 512;
  ULONG pos = 0;
  for (ULONG i = 0; i < w->Count;) {
    ULONG n = 1;
    while (i + n < w->Count && w->Units[i + n] == w->Units[i] &&
           sector_of(i + n) == sector_of(i) + n * kDoubletSectors) {
      ++n;
    }
    if (n > 1 && txnPartRunAlloc(n, &w->Runs[i]) == 0) {
      for (ULONG j = 0; j < n; ++j) w->Runs[i]->Parts[j] = &w->Parts[i + j];
      txnInsertPartRun(list, pos++, -1, -1, w->Units[i]->Device, sector_of(i), w->Runs[i], META_MAGIC_SEGM,
                       w->Family->Uid);
    } else {
      for (ULONG j = 0; j < n; ++j) {
        txnInsertPart(list, pos++, -1, -1, w->Units[i + j]->Device, sector_of(i + j), &w->Parts[i + j],
                      META_MAGIC_SEGM, w->Family->Uid);
      }
    }
    i += n;
  }
  ShopLockPool(w->Pcb);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(w->Pcb);
}

void BatchDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* w = static_cast<SegMapWriter*>(data);
  FreeRuns(w);
  // Each pagelet written whole now has its current copy in the home just written.
  for (ULONG i = 0; i < w->Count; ++i) {
    if (w->Parts[i].Status != 0) continue;
    mapSegMapSetPageletHome(w->Sheets[i], w->Pagelets[i], w->Areas[i] == 0 ? 0 : 1);
  }
  if (!NT_SUCCESS(status)) {
    Finish(w, w->Tx->Status != 0 ? w->Tx->Status : ULONG(status));
    return;
  }
  StartBatch(w);
}

}  // namespace

void mapSegMapUpdateDisk(QLCB* pcb, Fte* family, Txb* txb, PIRP irp) {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(SegMapWriter), &block, nullptr) != 0) {
    mapTxbAdvanceTxHard(pcb, irp, txb, QL_STATUS_NO_MEMORY);
    return;
  }
  auto* w = static_cast<SegMapWriter*>(block);
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->Pcb = pcb;
  w->Family = family;
  w->Tx = txb;
  w->Irp = irp;
  w->Map = family->SegMaps.Flink;
  w->Remaining = txb->SegMapParts;
  // A transaction whose part count does not match its pagelets could never be judged whole, and a
  // pagelet whose current home is unknown cannot be written safely: refuse before writing anything.
  bool unknown = false;
  for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps; e = e->Flink) {
    SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
    for (LONG k = 0; k <= m->TopSheet; ++k) {
      SegSheet* s = mapSegMapSheet(m, k);
      for (ULONG p = 0; p < MAP_SEGM_PAGELETS; ++p) {
        if (s->Pagelets[p].Sequence != txb->Sequence) continue;
        if (mapSegMapPageletHome(s, p) < 0) unknown = true;
      }
    }
  }
  if (unknown || mapSegMapCountStamped(family, txb->Sequence) != txb->SegMapParts) {
    Finish(w, QL_STATUS_BAD_PARAMETER);
    return;
  }
  StartBatch(w);
}
