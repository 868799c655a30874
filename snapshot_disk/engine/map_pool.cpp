// The map engine's pool-level entries: opening the maps of a new or bound pool, closing them, taking
// in added units; the pool-full restart, the extension accessors and the one-slot stacklets of the
// management operations.
#include <cstring>

#include "base/le.h"
#include "snapshot_disk/engine/map_internal.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/engine/io_entry.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/txn/txn.h"

using namespace mapimpl;

// ---- Extension accessors -------------------------------------------------------------------------------

namespace {

// Reads one word of a pool or disk extension under the spin lock that guards it (the pool's).
template <typename Pool, typename Disk>
auto ReadExtension(PDEVICE_OBJECT device, Pool pool_field, Disk disk_field) -> decltype(pool_field(nullptr)) {
  using T = decltype(pool_field(nullptr));
  if (device == nullptr || device->DeviceExtension == nullptr) return T{};
  QlPoolExtension* pool = nullptr;
  QLUCB* disk = nullptr;
  if (QlKindOf(device) == QlKindPool) {
    pool = static_cast<QlPoolExtension*>(device->DeviceExtension);
  } else {
    disk = QlDiskOfDevice(device);
    if (disk == nullptr) return T{};
    pool = disk->Pool;
  }
  KIRQL saved = 0;
  if (pool != nullptr) QlAcquireSpinLock(&pool->SpinLock, &saved);
  T value = disk != nullptr ? disk_field(disk) : pool_field(pool);
  if (pool != nullptr) QlReleaseSpinLock(&pool->SpinLock, saved);
  return value;
}

}  // namespace

QLRB* qlucbGetPoolConfig(PDEVICE_OBJECT device) {
  return ReadExtension(
      device, [](QlPoolExtension* p) -> QLRB* { return p == nullptr ? nullptr : p->PoolConfigLock; },
      [](QLUCB* d) -> QLRB* { return d->PoolConfigLock; });
}

QLCB* qlucbGetQLCB(PDEVICE_OBJECT device) {
  return ReadExtension(
      device, [](QlPoolExtension* p) -> QLCB* { return p == nullptr ? nullptr : p->Pcb; },
      [](QLUCB* d) -> QLCB* { return d->Pcb; });
}

// The pool extension keeps no family or snapshot number of its own: 0.
ULONG qlucbGetFamilyNum(PDEVICE_OBJECT device) {
  return ReadExtension(
      device, [](QlPoolExtension*) -> ULONG { return 0; }, [](QLUCB* d) -> ULONG { return d->FamilyNumber; });
}

ULONG qlucbGetSnapNum(PDEVICE_OBJECT device) {
  return ReadExtension(
      device, [](QlPoolExtension*) -> ULONG { return 0; }, [](QLUCB* d) -> ULONG { return d->SnapshotNumber; });
}

const CHAR* QlGetPoolName(const QlMgmtRequest* request) {
  switch (request->operation) {
    case QlOpMapDisk:
    case QlOpCreatePrimaryDisk:
    case QlOpDeleteQuillet:
      return reinterpret_cast<const CHAR*>(request->payload + qlpayload::kDiskName);
    case QlOpCreateSnap:
      return reinterpret_cast<const CHAR*>(request->payload + qlpayload::kThirdName);
    default:
      return reinterpret_cast<const CHAR*>(request->payload);
  }
}

// ---- Stacklets of the management operations ------------------------------------------------------------

// The stacklet is the request's own, so nothing else can reach it while the slot is taken.
ULONG mapGetStackletAndSlot(PIRP irp) {
  STACKLET* stacklet = nullptr;
  if (StackletAllocInit(1, &stacklet) != 0) return QL_STATUS_NO_MEMORY;
  if (StackSlotAlloc(stacklet, irp) == nullptr) {
    StackletFree(stacklet);
    return QL_STATUS_NO_MEMORY;
  }
  return 0;
}

void mapFreeStackletAndSlot(PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  if (slot == nullptr) return;
  STACKLET* stacklet = slot->Stacklet;
  StackSlotDealloc(slot, irp);
  StackletFree(stacklet);
}

// ---- Pool-full waiters ----------------------------------------------------------------------------------

void mapRestartPoolFullWaiters(QLCB* pcb) {
  ShopLockPool(pcb);
  if ((pcb->Flags & QLCB_POOL_FULL) == 0) {
    ShopUnlockPool(pcb);
    return;
  }
  pcb->Flags &= ~QLCB_POOL_FULL;
  while (!IsListEmpty(&pcb->PoolFullWaiters)) {
    PLIST_ENTRY link = RemoveHeadList(&pcb->PoolFullWaiters);
    if (pcb->PoolFullWaiterCount > 0) --pcb->PoolFullWaiterCount;
    PIRP irp = CONTAINING_RECORD(link, QLNT, Links)->Irp;
    ShopUnlockPool(pcb);
    auto* fork = static_cast<QlForkBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(QlForkBlock), QL_POOL_TAG));
    if (fork != nullptr) {
      fork->State = 0;
      fork->Irp = irp;
      ExInitializeWorkItem(&fork->Item, mapStartIoFork, fork);
      ExQueueWorkItem(&fork->Item, CriticalWorkQueue);
    } else {
      // No memory for the deferral: the request starts on this thread (its first step only asks
      // for a lock, whose grant comes later in a work item of its own).
      mapStartIo(nullptr, 0, irp, 0);
    }
    ShopLockPool(pcb);
  }
  ShopUnlockPool(pcb);
}

// ---- Free maps of new members ---------------------------------------------------------------------------

ULONG mapCreateNewFreeMaps(QLCB* pcb) {
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
    if ((m->Flags & QLMB_NEW) == 0 || m->FreeMapRoot != nullptr) continue;
    // The free runs come from where the member's segment-map regions are (as its homeblock
    // records them for a bind), not from where a new unit's would be placed.
    LONG run_start[2], run_length[2];
    ULONG status = regionFreeRuns(m->DataStart, m->DataLength, pcb->SegmentSize, m->AreaA.SegMap,
                                  m->AreaB.SegMap, m->SegMapSectors, run_start, run_length);
    if (status != 0) status = MAP_STATUS_FRAMES_INCONSISTENT;
    if (status == 0 && ULONG(run_length[0] + run_length[1]) != m->DataSegments) status = MAP_STATUS_FRAMES_INCONSISTENT;
    if (status == 0) {
      status = mapFreeMapNew(MAP_FREEMAP_SLOTS, MAP_FREEMAP_PER_SHEET, MAP_FREEMAP_GROW, MAP_FREEMAP_SHRINK,
                             &m->FreeMapRoot);
    }
    for (ULONG r = 0; status == 0 && r < 2; ++r) {
      if (run_length[r] > 0) status = mapFreeMapAddTo(run_start[r], run_length[r], &m->FreeMapRoot);
    }
    if (status != 0) {
      mapDeleteNewFreeMaps(pcb);
      return status;
    }
  }
  return 0;
}

void mapDeleteNewFreeMaps(QLCB* pcb) {
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
    if ((m->Flags & QLMB_NEW) == 0) continue;
    mapFreeMapOld(&m->FreeMapRoot);
    FreeAllTheBitmaps(&m->FreedFrames);
  }
}

// ---- Shared steps of the pool-level entries ---------------------------------------------------------------

void mapShareUnlockCallback(PVOID, ULONG_PTR routine, ULONG_PTR irp_value, ULONG) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  STSL* slot = QlTopSlot(irp);
  reinterpret_cast<MapPoolContinuation>(routine)(slot->Pcb, slot->ContinuationState, irp, slot->ContinuationStatus);
}

namespace {

// A failure of mapNew or mapRebind while the pool holds the free-map lock: the lock is released
// first, then `routine` is entered again with state 0 and the status, which closes the maps.
void FailHoldingLock(QLCB* pcb, PIRP irp, ULONG status, MapPoolContinuation routine) {
  STSL* slot = QlTopSlot(irp);
  slot->Pcb = pcb;
  slot->ContinuationState = 0;
  slot->ContinuationStatus = status;
  QLRB* lock = pcb->FreeMapLock;
  Locked([&] { return cluShareUnlock(lock, mapShareUnlockCallback, ULONG_PTR(routine), ULONG_PTR(irp)); });
}

// The unit count of the request goes to 0 so that the whole pool closes, then the maps close with
// the failure.
void CloseAfterFailedOpen(QLCB* pcb, PIRP irp, ULONG status) {
  auto* request = static_cast<QlMgmtRequest*>(QlGetIrpContext(irp)->MgmtRequest);
  QlPayloadPutUlong(request->payload, qlpayload::kUnitCount, 0);
  mapOld(pcb, 0, irp, status);
}

// Step 1 of mapNew and mapRebind: the tables, the engine's state, the free maps and the free-map
// lock resource (not yet locked).
ULONG OpenMaps(QLCB* pcb) {
  ULONG status = mapFamTabNew(MAP_FAMTAB_SLOTS, MAP_FAMTAB_PER_SHEET, MAP_FAMTAB_GROW, MAP_FAMTAB_GROW,
                              &pcb->FamilyTable);
  if (status == 0) {
    status = mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                          &pcb->NameTable);
  }
  if (status == 0) {
    PVOID block = nullptr;
    status = memAllocFunc(sizeof(MapPoolState), &block, nullptr);
    if (status == 0) {
      std::memset(block, 0, sizeof(MapPoolState));
      pcb->MapState = static_cast<MapPoolState*>(block);
    }
  }
  if (status == 0) status = mapCreateNewFreeMaps(pcb);
  if (status == 0) {
    CHAR name[QL_DEVNAM_LENGTH + 1] = {};
    ULONG length = 0;
    ioc_std$cvt_devnam(QL_DEVNAM_LENGTH, name, 0, pcb->PoolDevice, &length);
    name[length < QL_DEVNAM_LENGTH ? length : QL_DEVNAM_LENGTH] = 0;
    QLRB* lock = nullptr;
    Locked([&] {
      lock = cluInitResourceBlock(pcb->PoolDevice, nullptr, "QL$FM", name, nullptr);
      return 0u;
    });
    if (lock == nullptr) status = QL_STATUS_NO_MEMORY;
    pcb->FreeMapLock = lock;
  }
  return status;
}

// The free-map lock is taken shared for the life of the bound pool; its grant enters `routine`
// with `state`.
void NewLockGranted(PVOID, ULONG_PTR irp_value, ULONG_PTR routine_and_state, ULONG status);

ULONG TakeFreeMapLock(QLCB* pcb, PIRP irp, ULONG state) {
  STSL* slot = QlTopSlot(irp);
  slot->Pcb = pcb;
  slot->ContinuationState = state;
  slot->ContinuationStatus = 0;
  QLRB* lock = pcb->FreeMapLock;
  return Locked([&] { return cluShareLock(lock, NewLockGranted, ULONG_PTR(irp), 0); });
}

void mapNewTablesWritten(PVOID user, ULONG state, PIRP irp, ULONG status) {
  mapNew(static_cast<QLCB*>(user), state, irp, TransferStatus(status));
}

}  // namespace

// ---- mapNew -----------------------------------------------------------------------------------------------

// States: 0 open; 25 the free-map lock is held: the empty tables are written to every unit, so
// that every pool holds a complete set from its creation on; 26 done. Failures with the lock held
// release it first (the pool's state 0 with a status closes the maps).
void mapNew(QLCB* pcb, ULONG state, PIRP irp, ULONG status) {
  if (status != 0) {
    if (state >= 25 && pcb->FreeMapLock != nullptr && pcb->FreeMapLock->ShareLocked) {
      return FailHoldingLock(pcb, irp, status, mapNew);
    }
    return CloseAfterFailedOpen(pcb, irp, status);
  }
  switch (state) {
    case 0: {
      ULONG s = OpenMaps(pcb);
      if (s == 0) s = TakeFreeMapLock(pcb, irp, 25);
      if (s != 0) CloseAfterFailedOpen(pcb, irp, s);
      return;
    }
    case 25: {
      Txb* txb = nullptr;
      ULONG s = mapTxbAlloc(&txb, irp, pcb);
      if (s == 0) {
        mapTxbSetContinuation(txb, mapNewTablesWritten, pcb, 26, irp);
        s = mapTxbStamp(txb, 0, 0, mapNamFamCountTxParts(pcb));
        if (s != 0) mapTxbDealloc(&txb);
      }
      if (s != 0) return mapNew(pcb, 25, irp, s);
      return mapNamFamUpdateDisk(pcb, txb, irp, nullptr, nullptr);
    }
    default:
      poolBindDone(irp, pcb, 0);
  }
}

namespace {
void NewLockGranted(PVOID, ULONG_PTR irp_value, ULONG_PTR, ULONG status) {
  auto irp = reinterpret_cast<PIRP>(irp_value);
  STSL* slot = QlTopSlot(irp);
  QLCB* pcb = slot->Pcb;
  const ULONG state = slot->ContinuationState;
  // The slot tells which entry took the lock: mapRebind's states are 36, mapNew's 25.
  if (state == 36) {
    mapRebind(pcb, state, irp, status);
  } else {
    mapNew(pcb, state, irp, status);
  }
}
}  // namespace

// ---- mapBind, mapUnbind ------------------------------------------------------------------------------------

void mapBind(PIRP irp, QLCB* pcb) { mapRebind(pcb, 0, irp, 0); }
void mapUnbind(PIRP irp, QLCB* pcb) { mapOld(pcb, 0, irp, 0); }

// ---- mapOld -----------------------------------------------------------------------------------------------

namespace {

void OldResume(PVOID user, ULONG, PIRP irp, ULONG) {
  auto* pcb = static_cast<QLCB*>(user);
  mapOld(pcb, 1, irp, pcb->MapState->ClosingStatus);
}

bool HasFirstSnapStructures(const Fte* f) {
  return f->Hash != nullptr || f->FamilyLock != nullptr || !IsListEmpty(&f->HashGroups) ||
         !IsListEmpty(&f->SheetGroups);
}

bool Affected(const QLMB* m) { return (m->Flags & (QLMB_REMOVING | QLMB_NEW)) != 0; }

}  // namespace

// State 0 enters (and, for a pool whose free-map lock is still held, releases that lock first);
// state 1 resumes the family walk after a family's first-snapshot structures were torn down (the
// status travels in the engine's state).
void mapOld(QLCB* pcb, ULONG state, PIRP irp, ULONG status) {
  const bool whole = QlGetPoolDevcnt(irp) == 0;
  if (state == 0 && whole && pcb->FreeMapLock != nullptr && pcb->FreeMapLock->ShareLocked) {
    STSL* slot = QlTopSlot(irp);
    slot->Pcb = pcb;
    slot->ContinuationState = 0;
    slot->ContinuationStatus = status;
    QLRB* lock = pcb->FreeMapLock;
    Locked([&] { return cluShareUnlock(lock, mapShareUnlockCallback, ULONG_PTR(&mapOld), ULONG_PTR(irp)); });
    return;
  }
  // 1. The families.
  FamTab* table = pcb->FamilyTable;
  for (LONG i = 0; table != nullptr && i <= table->HighestUsed; ++i) {
    Fte* f = mapFamTabEntry(table, i);
    if (f == nullptr || f->InUse == -1) continue;
    if (!whole) {
      for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
        if (!Affected(m)) continue;
        if (SegMap* map = mapSegMapFind(f, m->UnitNumber)) mapSegMapOld(&map);
      }
      continue;
    }
    if (f->SnapshotMask > 1 || !IsListEmpty(&f->SegMaps)) {
      f->SnapshotMask = 1;
      mapSegMapEagerDeleteSnap(pcb, f, 0, ULONG(i));
    }
    if (HasFirstSnapStructures(f) && pcb->MapState != nullptr) {
      MapFirstSnap* fs = &pcb->MapState->Closing;
      PrepareFirstSnap(fs, pcb, f, irp, OldResume, pcb);
      fs->ContinueState = 1;
      pcb->MapState->ClosingStatus = status;
      return mapCreateFirstSnapError(fs, MAP_FS_TEARDOWN, irp, 0);
    }
    mapRootMapOldAll(&f->RootMaps);
    mapFamTabReturnFte(table, i);
  }
  // 2. The tables, the engine's state and the free-map lock of a whole pool.
  if (whole) {
    mapFamTabOld(&pcb->FamilyTable);
    mapNamTabOld(&pcb->NameTable);
    if (pcb->MapState != nullptr) memDeallocFunc(pcb->MapState, sizeof(MapPoolState));
    pcb->MapState = nullptr;
    if (QLRB* lock = pcb->FreeMapLock) {
      pcb->FreeMapLock = nullptr;
      Locked([&] { return cluFreeResourceBlock(lock); });
    }
  }
  // 3. The free maps of the members that go.
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) {
    if (!whole && !Affected(m)) continue;
    mapFreeMapOld(&m->FreeMapRoot);
    FreeAllTheBitmaps(&m->FreedFrames);
  }
  // 4. Report.
  if (status != 0) return poolBindDone(irp, pcb, status);
  poolUnbindDone(irp, pcb, 0);
}

// ---- mapAdd -----------------------------------------------------------------------------------------------

namespace {
void AddWritten(PVOID user, ULONG, PIRP irp, ULONG status) {
  auto* pcb = static_cast<QLCB*>(user);
  status = TransferStatus(status);
  if (status != 0) {
    mapDeleteNewFreeMaps(pcb);
    return poolBindDone(irp, pcb, status);
  }
  mapRestartPoolFullWaiters(pcb);
  poolBindDone(irp, pcb, 0);
}
}  // namespace

void mapAdd(QLCB* pcb, ULONG, PIRP irp, ULONG) {
  Txb* txb = nullptr;
  ULONG status = mapTxbAlloc(&txb, irp, pcb);
  if (status == 0) status = mapCreateNewFreeMaps(pcb);
  if (status == 0) {
    mapTxbSetContinuation(txb, AddWritten, pcb, 1, irp);
    status = mapTxbStamp(txb, 0, 0, mapNamFamCountTxParts(pcb));
    if (status != 0) mapDeleteNewFreeMaps(pcb);
  }
  if (status != 0) {
    mapTxbDealloc(&txb);
    return poolBindDone(irp, pcb, status);
  }
  mapNamFamUpdateDisk(pcb, txb, irp, nullptr, nullptr);
}

// ---- mapRebind ---------------------------------------------------------------------------------------------
//
// The maps of a pool read back from its units, in one transaction recovery session: the name and
// family tables first (their set is chosen from one unit and stands only with its transaction),
// then the "Root" and "Segm" blocks of every unit; the session decides every transaction in doubt
// and repairs the homes; then the tables that stand are loaded and spread to every unit. Only then
// are the maps loaded: the blocks the session chose were kept aside meanwhile, because a block of a
// family can be judged only against the family table that stands. So an in-doubt table set can
// never name a family whose maps are not loaded with it.

namespace {

// A "Root" or "Segm" copy chosen by the session, kept until the tables stand.
struct StagedBlock {
  StagedBlock* Next;
  ULONG Kind;  // 0 "Root", 1 "Segm"
  PVOID Member;
  ULONG Block;
  ULONG Area;
  UCHAR Copy[META_BLOCK_BYTES];
};

struct MapBindJob {
  QLCB* Pcb;
  PIRP Irp;
  ULONG Step;
  TxnRecovery* Session;
  NamFamRecovery* Tables;
  MetaFamilyRef Families[MAP_MAX_FAMILIES];
  StagedBlock* First;
  StagedBlock** Tail;
  LONG FamilyCounter;
  MapFirstSnap FirstSnap;
};

// "Famt" block fields (after the transaction header).
constexpr ULONG kFamtUid = 56;
constexpr ULONG kFamtInUse = 76;
constexpr ULONG kFamtIndex = 80;
constexpr ULONG kFamtEpochBase = 96;

ULONG StageCopyIn(PVOID arg1, PVOID arg2, PVOID member, ULONG block, ULONG area, const UCHAR* copy) {
  if (copy == nullptr) return 0;  // nothing to load; the maps start empty
  auto* job = static_cast<MapBindJob*>(arg1);
  PVOID mem = nullptr;
  if (memAllocFunc(sizeof(StagedBlock), &mem, nullptr) != 0) return QL_STATUS_NO_MEMORY;
  auto* s = static_cast<StagedBlock*>(mem);
  s->Next = nullptr;
  s->Kind = arg2 == nullptr ? 0 : 1;
  s->Member = member;
  s->Block = block;
  s->Area = area;
  std::memcpy(s->Copy, copy, META_BLOCK_BYTES);
  *job->Tail = s;
  job->Tail = &s->Next;
  return 0;
}

void FreeJob(MapBindJob* job) {
  while (StagedBlock* s = job->First) {
    job->First = s->Next;
    memDeallocFunc(s, sizeof *s);
  }
  memDeallocFunc(job, sizeof *job);
}

// The families the maps' blocks may belong to: for each index, the UID of the newest valid "Famt"
// copy on any unit that has it in use, with the lowest epoch base any copy of that family records.
// The set that will stand is one of the candidates on the units, and within them a family index is
// never reused for another family (a deletion and a new creation are two transactions), so no
// block of a family that stands is judged foreign, and none above the epoch base that stands is
// judged stale. What the judgement lets through too (blocks of a family that does not stand, or
// below the epoch base that stands) is dropped when the maps are loaded (LoadMaps).
void CandidateFamilies(QLCB* pcb, MetaFamilyRef* refs) {
  ULONGLONG newest[MAP_MAX_FAMILIES] = {};
  for (ULONG i = 0; i < MAP_MAX_FAMILIES; ++i) refs[i] = MetaFamilyRef{};
  auto each_copy = [&](auto visit) {
    for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
      MapUnit* unit = mapUnitOf(pcb, u);
      if (unit == nullptr || unit->NamFamBuffer == nullptr) continue;
      for (ULONG area = 0; area < 2; ++area) {
        for (ULONG k = 0; k < MAP_FAMT_BLOCKS; ++k) {
          const UCHAR* b = unit->NamFamBuffer + regionNamFamBufferOffset(true, area, 2 * k);
          const META_TX_HEADER h = metaGetHeader(b);
          const ULONG index = zhk::LeGet32(b, kFamtIndex);
          if (h.Magic != META_MAGIC_FAMT || index >= MAP_MAX_FAMILIES || LONG(zhk::LeGet32(b, kFamtInUse)) == -1) continue;
          visit(b, h, index);
        }
      }
    }
  };
  each_copy([&](const UCHAR* b, const META_TX_HEADER& h, ULONG index) {
    if (h.Sequence <= newest[index]) return;
    newest[index] = h.Sequence;
    refs[index].InUse = TRUE;
    std::memcpy(refs[index].Uid, b + kFamtUid, 16);
    refs[index].EpochBase = zhk::LeGet64(b, kFamtEpochBase);
  });
  each_copy([&](const UCHAR* b, const META_TX_HEADER&, ULONG index) {
    const ULONGLONG base = zhk::LeGet64(b, kFamtEpochBase);
    if (std::memcmp(refs[index].Uid, b + kFamtUid, 16) == 0 && base < refs[index].EpochBase) {
      refs[index].EpochBase = base;
    }
  });
}

// A "Segm" copy kept aside belongs to a family that stands and is not older than its epoch base.
bool SegmStands(QLCB* pcb, const UCHAR* copy) {
  const META_TX_HEADER h = metaGetHeader(copy);
  Fte* f = FamilyAt(pcb, copy[META_SEGM_FAMILY_INDEX]);
  return f != nullptr && std::memcmp(f->Uid, h.Uid, 16) == 0 && h.Sequence >= f->Epochs.BaseSequence;
}

bool AnyCompleteTables(QLCB* pcb) {
  for (ULONG u = 1; u <= MAP_MAX_UNITS; ++u) {
    MapUnit* unit = mapUnitOf(pcb, u);
    if (unit != nullptr && unit->NamFamChosenArea <= 1) return true;
  }
  return false;
}

void BindFail(MapBindJob* job, ULONG status) {
  status = TransferStatus(status);
  QLCB* pcb = job->Pcb;
  PIRP irp = job->Irp;
  mapNamFamRecoveryAbort(job->Tables);
  txnRecoveryEnd(job->Session, status);
  FreeJob(job);
  FailHoldingLock(pcb, irp, status, mapRebind);
}

// Loads the blocks kept aside into the maps of the families that stand, takes the virtual disks'
// home runs out of the free maps, then the segment-map copies (which take their own frames).
// A block or map of the unit `unit` that the maps cannot take: the bind fails for it, and its answer
// names the unit.
ULONG Refused(MapBindJob* job, const QlUnitFilterExtension* unit, ULONG status) {
  QlNoteBindFault(job->Irp, unit, status);
  return status;
}

ULONG LoadMaps(MapBindJob* job) {
  QLCB* pcb = job->Pcb;
  for (StagedBlock* s = job->First; s != nullptr; s = s->Next) {
    if (s->Kind != 0) continue;
    if (ULONG status = mapRootMapCopyIn(pcb, nullptr, s->Member, s->Block, s->Area, s->Copy)) {
      return Refused(job, static_cast<QLMB*>(s->Member)->Unit, status);
    }
  }
  FamTab* table = pcb->FamilyTable;
  for (LONG i = 0; table != nullptr && i <= table->HighestUsed; ++i) {
    Fte* f = FamilyAt(pcb, i);
    if (f == nullptr) continue;
    for (PLIST_ENTRY q = f->RootMaps.Flink; q != &f->RootMaps; q = q->Flink) {
      RootMap* map = CONTAINING_RECORD(q, RootMap, Header.Links);
      QLMB* member = mapRootMapMember(map);
      for (LONG e = 0; member != nullptr && e <= map->HighestUsed; ++e) {
        Rme* run = mapRootMapEntry(map, e);
        if (run == nullptr || run->Length <= 0) continue;
        if (ULONG status = mapFreeMapAllocFrames(run->Frame, run->Length, &member->FreeMapRoot)) {
          return Refused(job, member->Unit, status);
        }
        member->FreeDataSegments -= ULONG(run->Length);
        pcb->FreeSegments -= ULONG(run->Length);
      }
    }
  }
  for (StagedBlock* s = job->First; s != nullptr; s = s->Next) {
    if (s->Kind != 1 || !SegmStands(pcb, s->Copy)) continue;
    if (ULONG status = mapSegMapCopyIn(pcb, nullptr, s->Member, s->Block, s->Area, s->Copy)) {
      return Refused(job, static_cast<MapUnit*>(s->Member)->Device, status);
    }
  }
  // Copies-on-write take their entries from the free lists: a list that names an entry in use
  // would hand out a snapshot's copy, one that never ends would hold the allocation forever.
  for (LONG i = 0; table != nullptr && i <= table->HighestUsed; ++i) {
    Fte* f = FamilyAt(pcb, i);
    if (f == nullptr) continue;
    for (PLIST_ENTRY q = f->SegMaps.Flink; q != &f->SegMaps; q = q->Flink) {
      SegMap* map = CONTAINING_RECORD(q, SegMap, Header.Links);
      if (ULONG status = mapSegMapCheckFreeList(map)) return Refused(job, mapSegMapUnit(map)->Device, status);
    }
  }
  return 0;
}

void NextFirstSnap(MapBindJob* job);

void FirstSnapBuilt(PVOID user, ULONG, PIRP, ULONG status) {
  auto* job = static_cast<MapBindJob*>(user);
  if (status != 0) return BindFail(job, status);
  NextFirstSnap(job);
}

// The first-snapshot structures of every family with snapshots, one family at a time; then the
// maps.
void NextFirstSnap(MapBindJob* job) {
  QLCB* pcb = job->Pcb;
  FamTab* table = pcb->FamilyTable;
  for (LONG i = job->FamilyCounter; table != nullptr && i <= table->HighestUsed; ++i) {
    Fte* f = FamilyAt(pcb, i);
    if (f == nullptr || f->SnapshotMask <= 1 || !IsListEmpty(&f->SheetGroups)) continue;
    job->FamilyCounter = i + 1;
    PrepareFirstSnap(&job->FirstSnap, pcb, f, job->Irp, FirstSnapBuilt, job);
    return mapCreateFirstSnap(&job->FirstSnap, MAP_FS_START, job->Irp, 0);
  }
  if (ULONG status = LoadMaps(job)) return BindFail(job, status);
  PIRP irp = job->Irp;
  FreeJob(job);
  poolBindDone(irp, pcb, 0);
}

void BindStep(PVOID context, ULONG status) {
  auto* job = static_cast<MapBindJob*>(context);
  QLCB* pcb = job->Pcb;
  if (status != 0) return BindFail(job, status);
  switch (job->Step++) {
    case 0: {  // the tables are read: the "Root" blocks
      if (!AnyCompleteTables(pcb)) return BindFail(job, MAP_STATUS_NO_TABLES);
      CandidateFamilies(pcb, job->Families);
      TxnRecoveryKind kind;
      mapRootMapRecoveryKind(pcb, job->Families, &kind);
      CandidateFamilies(pcb, job->Families);  // the kind describer fills the refs from the (empty) table
      kind.CopyIn = StageCopyIn;
      kind.CopyInArg1 = job;
      kind.CopyInArg2 = nullptr;
      return txnRecoveryRead(job->Session, kind, BindStep, job);
    }
    case 1: {  // the "Segm" blocks
      TxnRecoveryKind kind;
      mapSegMapRecoveryKind(pcb, job->Families, MAP_MAX_FAMILIES, &kind);
      kind.CopyIn = StageCopyIn;
      kind.CopyInArg1 = job;
      kind.CopyInArg2 = job;
      return txnRecoveryRead(job->Session, kind, BindStep, job);
    }
    case 2: {  // every transaction in doubt is decided; the homes are repaired
      if (ULONG s = txnRecoveryResolve(job->Session)) return BindFail(job, s);
      return txnRecoveryRepair(job->Session, BindStep, job);
    }
    case 3: {  // the tables that stand are loaded and spread to every unit
      NamFamRecovery* tables = job->Tables;
      job->Tables = nullptr;
      return mapNamFamRecoveryFinish(tables, BindStep, job);
    }
    default:
      txnRecoveryEnd(job->Session, 0);
      job->Session = nullptr;
      job->FamilyCounter = 0;
      return NextFirstSnap(job);
  }
}

}  // namespace

// States: 0 open; 36 the free-map lock is held: the recovery session runs (BindStep), then the
// first-snapshot structures and the maps (NextFirstSnap), then poolBindDone.
void mapRebind(QLCB* pcb, ULONG state, PIRP irp, ULONG status) {
  if (status != 0) {
    if (state == 36 && pcb->FreeMapLock != nullptr && pcb->FreeMapLock->ShareLocked) {
      return FailHoldingLock(pcb, irp, status, mapRebind);
    }
    return CloseAfterFailedOpen(pcb, irp, status);
  }
  if (state == 0) {
    ULONG s = OpenMaps(pcb);
    if (s == 0) s = TakeFreeMapLock(pcb, irp, 36);
    if (s != 0) CloseAfterFailedOpen(pcb, irp, s);
    return;
  }
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(MapBindJob), &block, nullptr) != 0) return mapRebind(pcb, 36, irp, QL_STATUS_NO_MEMORY);
  auto* job = static_cast<MapBindJob*>(block);
  std::memset(static_cast<void*>(job), 0, sizeof *job);
  job->Pcb = pcb;
  job->Irp = irp;
  job->Tail = &job->First;
  ULONG s = txnRecoveryBegin(pcb, irp, &job->Session);
  if (s == 0) s = mapNamFamRecoveryBegin(pcb, irp, &job->Tables);
  if (s != 0) return BindFail(job, s);
  mapNamFamRecoveryRead(job->Tables, job->Session, BindStep, job);
}
