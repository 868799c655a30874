// Requests on a family with snapshots: segment-map lookup, placement and copy-on-write.
#include <algorithm>
#include <cstring>
#include <functional>

#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace {

bool IsRead(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ; }

// The longest run of segments one copy moves (at least one segment): the list buffer its read
// asks for. A list short of memory moves a run through whatever buffer it gets (its spare, the
// pool's 1 KiB reserve buffer) one chunk at a time, each chunk written before the next is read.
constexpr ULONG kCopyRunBytes = 1u << 20;

// Hands the next mapStartIo state on: through the slot when the caller is mapStartIo itself
// (answer 1), else by calling mapStartIo (answer 0).
ULONG Report(PIRP irp, bool sync, ULONG state, ULONG status) {
  if (sync) {
    STSL* slot = QlTopSlot(irp);
    slot->ContinuationState = state;
    slot->ContinuationStatus = status;
    return 1;
  }
  mapStartIo(nullptr, state, irp, status);
  return 0;
}

// One entry per extent of the merged records: the request's data (a partial descriptor that the
// entry owns when the extent does not start at the buffer's beginning or is not all of it), each
// after `pred`. Answers the next position, or ~0u when the list has no room or no descriptor can
// be had.
ULONG PlaceExtents(QLCB* pcb, SHOPLIST* list, STSL* slot, const MapSegRecord* records, ULONG next,
                   LONG pred, UCHAR type) {
  const ULONG size = pcb->SegmentSize;
  PMDL whole = slot->SavedMdl;
  if (whole == nullptr) return ~0u;
  ULONG offset = 0;
  for (const MapSegRecord* r = records; r->Segment != -1; ++r) {
    QLMB* member = IoMemberOf(pcb, SegRefUnit(r->Ref));
    if (member == nullptr || member->Unit == nullptr || r->Frame < 0 || next >= list->Capacity) return ~0u;
    ULONGLONG sector = ULONGLONG(member->DataStart) + ULONGLONG(r->Frame) * size;
    if (r == records) sector += slot->SavedLbn % size;
    if (sector > 0xFFFFFFFFull) return ~0u;
    PMDL mdl = whole;
    UCHAR t = type;
    if (offset != 0 || r->Bytes != MmGetMdlByteCount(whole)) {
      PUCHAR va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(whole)) + offset;
      mdl = IoAllocateMdl(va, r->Bytes, FALSE, FALSE, nullptr);
      if (mdl == nullptr) return ~0u;
      IoBuildPartialMdl(whole, mdl, va, r->Bytes);
      t = UCHAR(t | SHOP_OWNS_MDL);
    }
    shoplistInsert(list, next++, t, pred, -1, mdl, 0, ULONG(sector), r->Bytes, member->Unit, nullptr,
                   nullptr);
    offset += r->Bytes;
  }
  return next;
}

// The family lock was granted for reading after a wait.
void FamilyReadGranted(PVOID, ULONG_PTR irp, ULONG_PTR, ULONG status) {
  mapLookupSegs(nullptr, 1, reinterpret_cast<PIRP>(irp), status);
}

void FamilyWriteGranted(PVOID, ULONG_PTR list, ULONG_PTR irp, ULONG status) {
  mapSegContigAndShared(reinterpret_cast<SHOPLIST*>(list), COW_STATE_FAMILY_LOCKED,
                        reinterpret_cast<PIRP>(irp), status);
}

void CowResume(PVOID list, ULONG state, PIRP irp, ULONG status) {
  mapSegContigAndShared(static_cast<SHOPLIST*>(list), state, irp, status);
}

// A copy-on-write that fails before its list is dispatched releases everything it holds (its
// frames and entries went back already) and hands the status to mapStartIo, which unwinds the rest.
void CowFail(SHOPLIST* list, PIRP irp, ULONG status) {
  IoMap* io = IoMapOf(list);
  MapContext* c = io->Map;
  mapDropLocks(io->Pcb, io->Family, c->SheetLocks, FALSE);
  if (io->FamilyLocked) {
    io->FamilyLocked = FALSE;
    QlGlobalLock global;
    cluWriteUnlock(io->Family->FamilyLock, 0);
  }
  mapDropLocks(io->Pcb, io->Family, c->HashLocks, TRUE);
  if (io->Tx != nullptr) {
    // A stamped transaction that wrote nothing still takes its turn (an unstamped one is freed).
    Txb* tx = io->Tx;
    io->Tx = nullptr;
    mapTxbSetContinuation(tx, nullptr, nullptr, 0, nullptr);
    mapTxbAdvanceTxHard(io->Pcb, irp, tx, 0);
  }
  mapStartIo(nullptr, IO_STATE_DISPATCH_COW, irp, status == 0 ? QL_STATUS_BAD_PARAMETER : status);
}

// The failed copy-on-write's transaction is retired: its frames and entries go back, then the
// sheet locks go as after any transaction.
void CopiesReturned(SHOPLIST* list) { mapMetaWriteComplete(list, 0, nullptr, 0); }

// The sheet locks go before the free-map lock is waited for (the give-back takes them again once
// it holds that lock): a copy-on-write stamped after this transaction may be waiting for one of them
// while the free-map lock's holder waits for that copy-on-write's turn. The entries the copies
// took are on no list and in no hash chain meanwhile, so nobody else touches them.
void FailedTransactionRetired(PVOID list, ULONG, PIRP, ULONG) {
  auto* l = static_cast<SHOPLIST*>(list);
  IoMap* io = IoMapOf(l);
  mapDropLocks(io->Pcb, io->Family, io->Map->SheetLocks, FALSE);
  mapReturnCopies(l, CopiesReturned);
}

// Barrier after the transaction's pagelet writes: the pagelets written whole have their current
// copy in the home just written, and the transaction goes to in-order completion.
void HandOverTransaction(SHOPLIST* list, IoMap* io, NTSTATUS status) {
  if (io->TxHanded || io->Tx == nullptr) return;
  const bool failed = !NT_SUCCESS(status);
  if (failed) {
    // A copy or a pagelet write failed, so the request's data is not written either: the maps go
    // back to what they showed before (the transaction is rolled back on disk the same way), so
    // that no disk reads a frame the copy never reached, now, while the hash and sheet locks keep
    // everyone else off. The frames and entries themselves go back once the transaction is
    // retired (the free-map lock cannot be waited for before that: whoever holds it may be waiting
    // for this transaction's turn).
    mapUndoCopyEntries(io);
  }
  for (ULONG i = 0; i < io->WriteCount; ++i) {
    IoPageletWrite& w = io->Writes[i];
    if (w.Sheet == nullptr || w.Part.Status != 0 || failed) continue;
    mapSegMapSetPageletHome(w.Sheet, w.Pagelet, w.Area == 0 ? 0 : 1);
  }
  QLCB* pcb = io->Pcb;
  ShopLockPool(pcb);
  io->Map->Outstanding += 1;
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
  Txb* tx = io->Tx;
  io->Tx = nullptr;
  io->TxHanded = TRUE;
  mapTxbSetContinuation(tx, failed ? FailedTransactionRetired : mapMetaWriteComplete, list, 0, nullptr);
  ULONG failure = !failed ? 0 : (tx->Status != 0 ? tx->Status : ULONG(status));
  mapTxbAdvanceTxHard(pcb, nullptr, tx, failure);
}

// True when a pagelet write of the copy-on-write's transaction failed or reached one copy of its
// doublet only: the transaction may read back rolled back at the next bind.
bool TransactionFailed(const IoMap* io) {
  if (io->Tx == nullptr) return false;
  if (io->Tx->Status != 0 || (io->Tx->Flags & TXB_FLAG_UNPROVEN)) return true;
  for (ULONG i = 0; i < io->WriteCount; ++i) {
    if (io->Writes[i].Part.Status != 0) return true;
  }
  return false;
}

void IoBarrierDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  IoMap* io = IoMapOf(list);
  if (io == nullptr) return;
  if (entry->Data == &io->TxBarrier) {
    if (NT_SUCCESS(status) && TransactionFailed(io)) {
      // The new data would overwrite the only frame that holds what the snapshots read, while the
      // map entries that point them at their copy may not survive: the list stops here (the entry
      // counts as done for its successors only after this returns) and the request fails.
      status = STATUS_IO_DEVICE_ERROR;
      shoplistStop(list, status);
    }
    HandOverTransaction(list, io, status);
  } else if (entry->Data == &io->LocksBarrier) {
    mapDropLocks(io->Pcb, io->Family, io->Map->HashLocks, TRUE);
  }
}

// The records of the segments a snapshot copies take the copies' new frames and entries (its data
// goes there, not to the frames it shared).
void PointAtCopies(MapSegRecord* records, const MapSegRecord* copies) {
  for (const MapSegRecord* copy = copies; copy->Segment != -1; ++copy) {
    records[copy->LockIndex].Frame = copy->Frame;
    records[copy->LockIndex].Ref = copy->Ref;
  }
}

// The transaction's part of the list from position `pos`: a barrier after everything before it,
// the pagelet writes of the changed entries, then the barrier that hands the transaction over once
// they are written (at *tx_barrier, with `room` places after it). The family lock goes as soon as
// the maps are changed. 0 or a status.
ULONG PlaceTransaction(SHOPLIST* list, IoMap* io, ULONG pos, ULONG room, ULONG* tx_barrier) {
  if (pos >= list->Capacity) return QL_STATUS_BAD_PARAMETER;
  shoplistInsert(list, pos, SHOP_BARRIER, -1, -1, nullptr, 0, 0, 0, nullptr, &io->AfterCopies, nullptr);
  const ULONG u = mapSegMapUpdateEntries(io->Family, list, io->Tx, pos + 1);
  if (u == ~0u) return QL_STATUS_NO_MEMORY;
  // The maps are changed: other copy-on-writes of the family may go on.
  if (io->FamilyLocked) {
    io->FamilyLocked = FALSE;
    QlGlobalLock global;
    cluWriteUnlock(io->Family->FamilyLock, 0);
  }
  if (u + room >= list->Capacity) return QL_STATUS_BAD_PARAMETER;
  shoplistInsert(list, u, SHOP_BARRIER, -1, -1, nullptr, 0, 0, 0, nullptr, &io->TxBarrier, nullptr);
  *tx_barrier = u;
  return 0;
}

// True when the writer is a snapshot, every segment of the request is one it copies, and the request
// covers each of them whole: their old contents are overwritten before anybody can read the new
// frames, and nothing the snapshot reads now is written before the transaction.
bool WritesEveryCopyWhole(const IoMap* io, PIRP irp, ULONG segment_bytes) {
  if (io->Snapshot == 0 || IsRead(irp)) return false;
  const MapContext* c = io->Map;
  ULONG copies = 0, records = 0;
  for (const MapSegRecord* copy = c->Copies; copy->Segment != -1; ++copy, ++copies) {
    if (copy->LockIndex < 0 || c->Segments[copy->LockIndex].Bytes != segment_bytes) return false;
  }
  while (c->Segments[records].Segment != -1) ++records;
  return copies != 0 && copies == records;
}

// The list of a snapshot that writes every segment it copies whole: no copies. Its new frames are
// its own and no map points at them before the transaction, so its data goes to them first, the
// pagelet writes after it and the transaction last:
// a cut before the pagelets leaves the snapshot reading its old frames, one after them the new
// data. Answers 0, a status, or ~0u when the records cannot be copied (the caller copies then).
ULONG BuildWholeSnapshotWrite(SHOPLIST* list, IoMap* io) {
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  ULONG records = 0;
  while (c->Segments[records].Segment != -1) ++records;
  const ULONG bytes = (records + 1) * ULONG(sizeof(MapSegRecord));
  PVOID block = nullptr;
  if (memAllocFunc(bytes, &block, nullptr) != 0) return ~0u;
  // The data's extents from a copy of the records pointed at the new frames; the records
  // themselves still name the entries the writer leaves, which the transaction changes.
  auto* placed = static_cast<MapSegRecord*>(block);
  std::memcpy(placed, c->Segments, bytes);
  PointAtCopies(placed, c->Copies);
  mapContextContiguify(placed);
  const ULONG data_end = PlaceExtents(pcb, list, list->OriginatorSlot, placed, 0, -1, SHOP_WRITE);
  memDeallocFunc(block, bytes);
  if (data_end == ~0u) return QL_STATUS_BAD_PARAMETER;
  ULONG u = 0;
  if (ULONG s = PlaceTransaction(list, io, data_end, 1, &u)) return s;
  PointAtCopies(c->Segments, c->Copies);
  mapContextContiguify(c->Segments);
  shoplistInsert(list, u + 1, SHOP_BARRIER, -1, -1, nullptr, 0, 0, 0, nullptr, &io->LocksBarrier, nullptr);
  return 0;
}

// Builds the copy-on-write's list (the copies, the pagelet writes, the data) once every lock is
// held: answers 0, or a status when it cannot (nothing of the list is dispatched then).
ULONG BuildCopyOnWrite(SHOPLIST* list, IoMap* io, PIRP irp) {
  // Stamped before the locks were waited for: refused now, before anything of it is written, when a
  // failed transaction has stopped the pool's metadata meanwhile.
  if (ULONG s = mapTxbCheckWritable(io->Tx)) return s;
  if (WritesEveryCopyWhole(io, irp, io->Pcb->SegmentSize * 512)) {
    const ULONG s = BuildWholeSnapshotWrite(list, io);
    if (s != ~0u) return s;
  }
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  STSL* slot = list->OriginatorSlot;
  const ULONG size = pcb->SegmentSize;
  ULONG pos = 0;
  // Copies whose source frames follow each other on one unit and whose new frames follow each
  // other on one unit go as one read and one write (the frames of one request are taken as runs).
  const ULONG segment_bytes = size * 512;
  const ULONG run_limit = segment_bytes > kCopyRunBytes ? segment_bytes : kCopyRunBytes;
  for (MapSegRecord* copy = c->Copies; copy->Segment != -1;) {
    const MapSegRecord& from = c->Segments[copy->LockIndex];
    QLMB* src = IoMemberOf(pcb, SegRefUnit(from.Ref));
    QLMB* dst = IoMemberOf(pcb, SegRefUnit(copy->Ref));
    if (src == nullptr || dst == nullptr || src->Unit == nullptr || dst->Unit == nullptr ||
        from.Frame < 0 || copy->Frame < 0 || pos + 2 > list->Capacity) {
      return QL_STATUS_BAD_PARAMETER;
    }
    ULONG n = 1;
    while (copy[n].Segment != -1 && (n + 1) * segment_bytes <= run_limit) {
      const MapSegRecord& next_from = c->Segments[copy[n].LockIndex];
      const bool same_units = SegRefUnit(next_from.Ref) == SegRefUnit(from.Ref) &&
                              SegRefUnit(copy[n].Ref) == SegRefUnit(copy->Ref);
      const bool following = LONGLONG(next_from.Frame) == LONGLONG(from.Frame) + n &&
                             LONGLONG(copy[n].Frame) == LONGLONG(copy->Frame) + n;
      if (!same_units || !following) break;
      ++n;
    }
    const ULONGLONG source = ULONGLONG(src->DataStart) + ULONGLONG(from.Frame) * size;
    const ULONGLONG target = ULONGLONG(dst->DataStart) + ULONGLONG(copy->Frame) * size;
    const ULONGLONG sectors = ULONGLONG(n) * size;
    if (source + sectors > 0xFFFFFFFFull || target + sectors > 0xFFFFFFFFull) return QL_STATUS_BAD_PARAMETER;
    const ULONG bytes = n * segment_bytes;
    shoplistInsert(list, pos, SHOP_READ_BUFFER, -1, -1, nullptr, 0, ULONG(source), bytes, src->Unit, nullptr,
                   nullptr);
    shoplistInsert(list, pos + 1, SHOP_REISSUE, LONG(pos), -1, nullptr, 0, ULONG(target), bytes, dst->Unit,
                   nullptr, nullptr);
    pos += 2;
    copy += n;
  }
  ULONG u = 0;
  if (ULONG s = PlaceTransaction(list, io, pos, 0, &u)) return s;
  // A snapshot writes its own new copy; the virtual disk writes its home frame.
  if (io->Snapshot != 0) PointAtCopies(c->Segments, c->Copies);
  mapContextContiguify(c->Segments);
  const ULONG next = PlaceExtents(pcb, list, slot, c->Segments, u + 1, LONG(u),
                                  IsRead(irp) ? SHOP_READ : SHOP_WRITE);
  if (next == ~0u || next >= list->Capacity) return QL_STATUS_BAD_PARAMETER;
  shoplistInsert(list, next, SHOP_BARRIER, -1, -1, nullptr, 0, 0, 0, nullptr, &io->LocksBarrier, nullptr);
  return 0;
}

// Inserts the first `count` pagelet writes of the transaction from position `first`, each after
// the barrier before it: pagelets whose homes follow each other on one unit go as one transfer (the
// pagelets a copy-on-write changes mostly lie side by side, as the free list hands out entries of
// neighbouring pagelets in turn), the others, and every one when a run cannot be had, one doublet
// write each. Answers the next position, or ~0u.
ULONG PlacePageletWrites(SHOPLIST* list, IoMap* io, ULONG count, ULONG first, const UCHAR uid[16]) {
  IoPageletWrite* writes = io->Writes;
  // The writes in the order of their homes (by unit, then sector).
  ULONG* order = nullptr;
  PVOID block = nullptr;
  if (count > 1 && memAllocFunc(count * ULONG(sizeof(ULONG)), &block, nullptr) == 0) {
    order = static_cast<ULONG*>(block);
    for (ULONG k = 0; k < count; ++k) order[k] = k;
    auto before = [writes](ULONG a, ULONG b) {
      if (writes[a].Unit != writes[b].Unit) return std::less<const void*>()(writes[a].Unit, writes[b].Unit);
      return writes[a].Sector < writes[b].Sector;
    };
    std::sort(order, order + count, before);
  }
  constexpr ULONG kDoubletSectors = META_DOUBLET_BYTES / 512;
  ULONG pos = first;
  bool failed = false;
  for (ULONG k = 0; k < count && !failed;) {
    const ULONG head = order != nullptr ? order[k] : k;
    ULONG n = 1;
    while (order != nullptr && k + n < count) {
      const IoPageletWrite& next = writes[order[k + n]];
      if (next.Unit != writes[head].Unit || next.Sector != writes[head].Sector + n * kDoubletSectors) break;
      ++n;
    }
    if (pos >= list->Capacity) {
      failed = true;
      break;
    }
    if (n > 1 && txnPartRunAlloc(n, &writes[head].Run) == 0) {
      for (ULONG j = 0; j < n; ++j) writes[head].Run->Parts[j] = &writes[order[k + j]].Part;
      txnInsertPartRun(list, pos++, LONG(first) - 1, -1, writes[head].Unit, writes[head].Sector, writes[head].Run,
                       META_MAGIC_SEGM, uid);
      k += n;
      continue;
    }
    // One doublet write (a run short of memory goes one write at a time).
    for (ULONG j = 0; j < n && !failed; ++j) {
      IoPageletWrite& w = writes[order != nullptr ? order[k + j] : k + j];
      if (pos >= list->Capacity) {
        failed = true;
        break;
      }
      txnInsertPart(list, pos++, LONG(first) - 1, -1, w.Unit, w.Sector, &w.Part, META_MAGIC_SEGM, uid);
    }
    k += n;
  }
  if (block != nullptr) memDeallocFunc(block, count * ULONG(sizeof(ULONG)));
  return failed ? ~0u : pos;
}

}  // namespace

const ShopDispatchCallback gIoDispatch[SHOP_TYPE_COUNT] = {
    nullptr, txnRunDispatch, nullptr, nullptr, txnPartDispatch, nullptr, nullptr, nullptr};
const ShopDoneCallback gIoDone[SHOP_TYPE_COUNT] = {
    nullptr, txnRunDone, nullptr, nullptr, txnPartDone, nullptr, nullptr, IoBarrierDone};

// ---- Lookup ---------------------------------------------------------------------------------------------

ULONG mapSegContig(PVOID, ULONG state, PIRP irp, ULONG status) {
  STSL* slot = QlTopSlot(irp);
  SHOPLIST* list = slot->ShopList;
  IoMap* io = IoMapOf(list);
  MapContext* c = io->Map;
  QLCB* pcb = slot->Pcb;
  Fte* family = io->Family;
  const bool sync = state == 0;
  if (state == 0) {
    slot->MapFlags &= ~IO_FLAG_SHARED;
    ULONG s = mapContextInit(family, pcb->SegmentSize, slot->SavedLbn, slot->SavedLength, c);
    if (s != 0) return Report(irp, true, IO_STATE_MAP, s);
    if (mapLookupSegs(nullptr, 0, irp, 0) == 0) return 0;  // resumes here at state 1
    status = slot->ContinuationStatus;
  }
  if (status != 0) return Report(irp, sync, IO_STATE_MAP, status);
  mapLookupRoots(family, c->Segments, pcb->SegmentSize);
  for (const MapSegRecord* r = c->Segments; r->Segment != -1; ++r) {
    if (r->Frame < 0) {
      // A segment with no frame at all lies outside the virtual disk.
      mapDropLocks(pcb, family, c->HashLocks, TRUE);
      return Report(irp, sync, IO_STATE_MAP, IO_STATUS_OUTSIDE_DISK);
    }
  }
  if (slot->MapFlags & IO_FLAG_SHARED) return Report(irp, sync, IO_STATE_COW, 0);
  // A snapshot that reads a frame it shares with the virtual disk (its home frame) keeps the hash
  // locks until the data is read: a write of the virtual disk converts them before it copies the
  // frame for the snapshots and then writes its new data over it, so without them the read could
  // reach the frame after the new data and return what the snapshot never held.
  bool keep = false;
  if (IsRead(irp) && io->Snapshot != 0) {
    for (const MapSegRecord* r = c->Segments; r->Segment != -1 && !keep; ++r) keep = (r->Mask & 1) != 0;
  }
  if (!keep) mapDropLocks(pcb, family, c->HashLocks, TRUE);
  auto fail = [&](ULONG s) {
    io->ReadLocksHeld = FALSE;
    if (keep) mapDropLocks(pcb, family, c->HashLocks, TRUE);
    return Report(irp, sync, IO_STATE_MAP, s);
  };
  io->ReadLocksHeld = keep ? TRUE : FALSE;
  if (mapContextContiguify(c->Segments) == 0) {
    // One extent: the request goes to that unit as it is.
    const MapSegRecord& r = c->Segments[0];
    QLMB* member = IoMemberOf(pcb, SegRefUnit(r.Ref));
    if (member == nullptr || member->Unit == nullptr) return fail(QL_STATUS_BAD_PARAMETER);
    const ULONGLONG sector = ULONGLONG(member->DataStart) + ULONGLONG(r.Frame) * pcb->SegmentSize +
                             slot->SavedLbn % pcb->SegmentSize;
    IrpContextRestore(irp, list->OriginatorSlot);
    SetupIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Read.ByteOffset.QuadPart = LONGLONG(sector * 512);
    next->DeviceObject = member->Unit->LowerDevice;
    return Report(irp, sync, IO_STATE_DIRECT, 0);
  }
  const ULONG next = PlaceExtents(pcb, list, slot, c->Segments, 0, -1, IsRead(irp) ? SHOP_READ : SHOP_WRITE);
  if (next == ~0u) return fail(QL_STATUS_NO_MEMORY);
  return Report(irp, sync, IO_STATE_DISPATCH, 0);
}

ULONG mapLookupSegs(PVOID, ULONG state, PIRP irp, ULONG status) {
  STSL* slot = QlTopSlot(irp);
  IoMap* io = IoMapOf(slot->ShopList);
  MapContext* c = io->Map;
  QLCB* pcb = slot->Pcb;
  Fte* family = io->Family;
  const bool sync = state == 0;
  auto finish = [&](ULONG result) -> ULONG {
    if (sync) {
      slot->ContinuationStatus = result;
      return 1;
    }
    mapSegContig(nullptr, 1, irp, result);
    return 0;
  };
  if (state == 0) {
    // Every hash lock for reading without waiting, in key order: a busy one sends the request
    // round again (2096).
    for (MapLockRecord* l = c->HashLocks; l->Resource != nullptr; ++l) {
      ULONG r;
      {
        QlGlobalLock global;
        r = cluReadLockNoWait(l->Resource);
      }
      if (r != 0) {
        mapDropLocks(pcb, family, c->HashLocks, TRUE);
        return finish(QL_LOCK_CONVERT_BUSY);
      }
      l->State = MAP_LOCK_READ;
      c->HashLocksHeld += 1;
    }
    if (family->FamilyLock != nullptr) {
      ULONG r;
      {
        QlGlobalLock global;
        r = cluReadLockNoWait(family->FamilyLock);
        if (r != 0) {
          r = cluReadLockStall(family->FamilyLock, FamilyReadGranted, reinterpret_cast<ULONG_PTR>(irp), 0);
          if (r == 0) return 0;  // resumes at state 1
        }
      }
      if (r != 0) {
        mapDropLocks(pcb, family, c->HashLocks, TRUE);
        return finish(r);
      }
    }
  } else if (status != 0) {
    mapDropLocks(pcb, family, c->HashLocks, TRUE);
    return finish(status);
  }
  // The copies of each segment: the requester's own one, else the bits of the other copies leave
  // the record's mask (those snapshots read their copies, not this frame).
  const USHORT own = USHORT(1u << io->Snapshot);
  const bool write = !IsRead(irp);
  MapHash* hash = family->Hash;
  for (MapSegRecord* r = c->Segments; r->Segment != -1; ++r) {
    if (hash != nullptr) {
      const ULONG bucket = mapHashBucketOf(hash, ULONG(r->Segment));
      SegRef ref = SEGREF_NONE;
      mapHashGetEntry(bucket, family, SEGREF_NONE, &ref, nullptr);
      ULONG guard = 0;
      while (!SegRefIsNone(ref) && guard++ < 0x1000000) {
        SegRef next = SEGREF_NONE;
        SegEntry* e = nullptr;
        mapHashGetEntry(bucket, family, ref, &next, &e);
        if (e != nullptr && !SegEntryIsFree(e) && SegEntrySegment(e) == ULONG(r->Segment)) {
          const USHORT mask = SegEntryMask(e);
          if (mask & own) {
            r->Frame = LONG(SegEntryFrame(e));
            r->Ref = ref;
            r->Mask = mask;
            break;
          }
          r->Mask = USHORT(r->Mask & ~mask);
        }
        ref = next;
      }
    }
    if (write && (r->Mask & ~own) != 0) slot->MapFlags |= IO_FLAG_SHARED;
  }
  if (family->FamilyLock != nullptr) {
    QlGlobalLock global;
    cluReadUnlock(family->FamilyLock);
  }
  return finish(0);
}

void mapLookupRoots(Fte* family, MapSegRecord* records, ULONG) {
  for (MapSegRecord* r = records; r->Segment != -1; ++r) {
    if (r->Frame >= 0) continue;
    for (PLIST_ENTRY q = family->RootMaps.Flink; q != &family->RootMaps; q = q->Flink) {
      RootMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
      LONG frame = 0, remaining = 0;
      if (mapRootMapTranslateSegNum(map, r->Segment, &frame, &remaining) != 0) continue;
      QLMB* member = mapRootMapMember(map);
      if (member == nullptr) continue;
      r->Frame = frame;
      r->Ref = 0xFFFFFF00u | (member->UnitNumber & 0xFF);
      break;
    }
  }
}

// ---- Copy-on-write ---------------------------------------------------------------------------------------

void mapSegContigAndShared(SHOPLIST* list, ULONG state, PIRP irp, ULONG status) {
  IoMap* io = IoMapOf(list);
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  switch (state) {
    case COW_STATE_START: {
      IoCount(&pcb->CopyOuts, &gQlAnchor.CopyOuts);
      io->Conversion = MapHashConversion{pcb, io->Family, c, USHORT(1u << io->Snapshot), CowResume, list,
                                         COW_STATE_CONVERTED, irp, -1};
      mapHashConvertLocks(&io->Conversion, 0, irp, 0);
      return;
    }
    case COW_STATE_CONVERTED:
      if (status != 0) return CowFail(list, irp, status);  // the conversion dropped every lock
      mapGetFamilyLock(list, 0, irp, 0);
      return;
    case COW_STATE_FAMILY_LOCKED:
      if (status != 0) return CowFail(list, irp, status);
      io->FamilyLocked = io->Family->FamilyLock != nullptr;
      mapAllocSegmentsAndFrames(pcb, ALLOC_STATE_START, irp, 0);
      return;
    case COW_STATE_ALLOCATED:
      if (status != 0) return CowFail(list, irp, status);
      io->Sheets = MapSheetLocking{pcb, io->Family, c, CowResume, list, COW_STATE_SHEETS_LOCKED, irp, -1};
      mapSegMapGetWriteLocks(&io->Sheets, 0, irp, 0);
      return;
    case COW_STATE_SHEETS_LOCKED: {
      if (status == 0) status = BuildCopyOnWrite(list, io, irp);
      if (status != 0) {
        // What the records did to the entries is undone, the frames and entries go back; then the
        // copy-on-write fails with the status.
        mapUndoCopyEntries(io);
        if (io->Tx != nullptr) {
          // Its turn is taken now (nothing of it was written): whoever holds the free-map lock
          // may be waiting for it.
          Txb* tx = io->Tx;
          io->Tx = nullptr;
          mapTxbSetContinuation(tx, nullptr, nullptr, 0, nullptr);
          mapTxbAdvanceTxHard(pcb, irp, tx, 0);
        }
        // The sheet locks go before the free-map lock is waited for (a give-back holding that lock
        // may be waiting for one of them); the family lock, still held, keeps every other
        // copy-on-write of the family off the entries until they are back.
        mapDropLocks(pcb, io->Family, c->SheetLocks, FALSE);
        c->Status = status;
        mapDeallocSegmentsAndFrames(pcb, ALLOC_STATE_START, irp, status);
        return;
      }
      mapStartIo(nullptr, IO_STATE_DISPATCH_COW, irp, 0);
      return;
    }
    default:
      zhk::kernel::BugCheck("mapSegContigAndShared: no such state");
  }
}

void mapGetFamilyLock(SHOPLIST* list, ULONG, PIRP irp, ULONG) {
  IoMap* io = IoMapOf(list);
  QLRB* lock = io->Family->FamilyLock;
  if (lock == nullptr) {
    mapSegContigAndShared(list, COW_STATE_FAMILY_LOCKED, irp, 0);
    return;
  }
  ULONG r;
  {
    QlGlobalLock global;
    r = cluWriteLock(lock, FamilyWriteGranted, reinterpret_cast<ULONG_PTR>(list), reinterpret_cast<ULONG_PTR>(irp));
  }
  if (r != 0) {
    // Nothing was taken: the hash locks go with the failure.
    mapDropLocks(io->Pcb, io->Family, io->Map->HashLocks, TRUE);
    mapSegContigAndShared(list, COW_STATE_FAMILY_LOCKED, irp, r);
  }
}

void mapMetaWriteComplete(PVOID data, ULONG, PIRP, ULONG) {
  auto* list = static_cast<SHOPLIST*>(data);
  IoMap* io = IoMapOf(list);
  QLCB* pcb = io->Pcb;
  mapDropLocks(pcb, io->Family, io->Map->SheetLocks, FALSE);
  if (!IoLastOfKeptList(list, pcb)) return;
  mapDoneIo(nullptr, pcb);
}

// ---- Entries of a copy-on-write ----------------------------------------------------------------------------

ULONG mapSegMapUpdateEntries(Fte* family, SHOPLIST* list, Txb* txb, ULONG first) {
  IoMap* io = IoMapOf(list);
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  if (txb == nullptr) return ~0u;
  ULONG copies = 0;
  for (const MapSegRecord* r = c->Copies; r->Segment != -1; ++r) ++copies;
  // Each copy changes at most two entries: its new one and the one it leaves.
  const ULONG room = 2 * copies;
  IoFreeWrites(io);
  if (room == 0) return first;
  PVOID block = nullptr;
  if (memAllocFunc(room * ULONG(sizeof(IoPageletWrite)), &block, nullptr) != 0) return ~0u;
  io->Writes = static_cast<IoPageletWrite*>(block);
  std::memset(block, 0, room * sizeof(IoPageletWrite));
  io->WriteCount = room;
  ULONG count = 0;
  auto apply = [&](const MapSegRecord& record) -> bool {
    if (SegRefIsNone(record.Ref)) return true;
    SegMap* map = mapSegMapFind(family, SegRefUnit(record.Ref));
    const ULONG i = SegRefIndex(record.Ref);
    SegSheet* sheet = map != nullptr ? mapSegMapSheet(map, LONG(i / MAP_SEGM_PER_SHEET)) : nullptr;
    if (sheet == nullptr) return false;
    const ULONG k = (i % MAP_SEGM_PER_SHEET) / MAP_SEGM_PER_PAGELET;
    const ULONGLONG previous = sheet->Pagelets[k].Sequence;
    BOOLEAN stamped = FALSE;
    if (mapSegMapApplyRecord(pcb, family, &record, record.Ref, txb->Sequence, nullptr, &stamped) != 0) {
      return false;
    }
    if (!stamped) return true;
    IoPageletWrite& w = io->Writes[count++];
    w.Sheet = sheet;
    w.Pagelet = k;
    w.PreviousSequence = previous;
    return true;
  };
  for (const MapSegRecord* copy = c->Copies; copy->Segment != -1; ++copy) {
    // The entry the writer leaves (a snapshot's shared copy) and the new copy's entry.
    const MapSegRecord& from = c->Segments[copy->LockIndex];
    if (io->Snapshot != 0 && !apply(from)) return ~0u;
    if (!apply(*copy)) return ~0u;
  }
  txb->SegMapParts += count;
  txb->TotalParts += count;
  for (ULONG k = 0; k < count; ++k) {
    IoPageletWrite& w = io->Writes[k];
    SegMap* map = nullptr;
    for (PLIST_ENTRY e = family->SegMaps.Flink; e != &family->SegMaps && map == nullptr; e = e->Flink) {
      SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
      if (mapSegMapSheet(m, LONG(w.Sheet->Index)) == w.Sheet) map = m;
    }
    MapUnit* unit = map != nullptr ? mapSegMapUnit(map) : nullptr;
    const int home = mapSegMapPageletHome(w.Sheet, w.Pagelet);
    // The new copy goes to the home that does not hold the current one; a pagelet whose home is
    // unknown is never written (either home may hold its only current copy).
    if (unit == nullptr || home < 0) return ~0u;
    w.Area = home == 0 ? 1 : 0;
    w.Unit = unit->Device;
    w.Sector = unit->SegMapStart[w.Area] + w.Sheet->Pagelets[w.Pagelet].Block;
    w.Part.Transaction = txb;
    mapSegMapFillBlock(pcb, map, w.Sheet->Index, w.Pagelet, txb->Sequence, 0, txb->TotalParts, w.Part.Block);
  }
  return PlacePageletWrites(list, io, count, first, family->Uid);
}

void IoFreeWrites(IoMap* io) {
  if (io->Writes == nullptr) return;
  for (ULONG i = 0; i < io->WriteCount; ++i) txnPartRunFree(&io->Writes[i].Run);
  memDeallocFunc(io->Writes, io->WriteCount * ULONG(sizeof(IoPageletWrite)));
  io->Writes = nullptr;
  io->WriteCount = 0;
}

void mapUndoCopyEntries(IoMap* io) {
  MapContext* c = io->Map;
  QLCB* pcb = io->Pcb;
  Fte* family = io->Family;
  const USHORT own = USHORT(1u << io->Snapshot);
  ULONG n = 0;
  while (c->Copies[n].Segment != -1) ++n;
  for (ULONG k = n; k-- > 0;) {
    MapSegRecord& copy = c->Copies[k];
    if (SegEntry* e = SegRefIsNone(copy.Ref) ? nullptr : mapSegMapEntryOf(family, copy.Ref);
        e != nullptr && !SegEntryIsFree(e)) {
      if (family->Hash != nullptr) {
        mapHashRemoveEntry(mapHashBucketOf(family->Hash, SegEntrySegment(e)), family, copy.Ref);
      }
      mapSegMapCreditSpace(pcb, pcb->NameTable, family, SegEntryMask(e), -1);
      SegEntrySetTaken(e);
    }
    const SegRef previous = SegRef(copy.Bytes);
    if (io->Snapshot == 0 || SegRefIsNone(previous)) continue;
    if (SegEntry* e = mapSegMapEntryOf(family, previous); e != nullptr && !SegEntryIsFree(e)) {
      const USHORT mask = SegEntryMask(e);
      if ((mask & own) == 0) {
        mapSegMapCreditSpace(pcb, pcb->NameTable, family, mask, -1);
        SegEntrySetMask(e, USHORT(mask | own));
      }
    }
  }
  // The pagelets were not written for the transaction: they show the sequence they were last
  // written in again (what the epochs go by).
  for (ULONG i = 0; io->Writes != nullptr && i < io->WriteCount; ++i) {
    IoPageletWrite& w = io->Writes[i];
    if (w.Sheet != nullptr) w.Sheet->Pagelets[w.Pagelet].Sequence = w.PreviousSequence;
  }
}
