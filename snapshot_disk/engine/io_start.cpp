// The per-request state machine of virtual-disk reads and writes, its completions and its unwinding.
#include <cstring>

#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace {

MapStartIoHook gHook = nullptr;

// ---- Map contexts of the path's shop lists ---------------------------------------------------------

PVOID AllocIoMap(ULONG records) {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(IoMap), &block, nullptr) != 0) return nullptr;
  auto* io = static_cast<IoMap*>(block);
  std::memset(static_cast<void*>(io), 0, sizeof *io);
  if (mapContextAlloc(records == 0 ? 1 : records, &io->Map) != 0) {
    memDeallocFunc(io, sizeof *io);
    return nullptr;
  }
  return io;
}

void FreeIoMap(PVOID context) {
  auto* io = static_cast<IoMap*>(context);
  if (io == nullptr) return;
  mapContextDealloc(io->Map);
  IoFreeWrites(io);
  memDeallocFunc(io, sizeof *io);
}

// A request that the shop lists or its family's wait queue held resumes where it stalled.
void RestartFromShopList(PIRP irp, ShopRestartReason reason) {
  QlForkStartIo(irp, reason == SHOP_RESTART_SLOT_GRANTED ? IO_STATE_SLOT_GRANTED : IO_STATE_LIST);
}
void RestartFromFamily(PIRP irp) { QlForkStartIo(irp, IO_STATE_START); }

// Every shop list made through shoplistCreateStall, and every pool's reserve list, carries an
// IoMap; requests stalled below the engine are restarted by it; pools open their maps through it. The
// registration runs when the driver's image is loaded, before any pool exists.
// The pool layer opens and closes the maps through the engine's pool-level entries.
constexpr PoolMapEntries kPoolMapEntries = {mapNew, mapAdd, mapBind, mapUnbind, mapOld};

struct MapContextRegistration {
  MapContextRegistration() { mapRegisterWithLowerLayers(); }
} gRegistration;

// ---- Small helpers ---------------------------------------------------------------------------------------

bool IsRead(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ; }

ULONG RequestBytes(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length; }

ULONGLONG RequestFirstSector(PIRP irp) {
  return ULONGLONG(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart) / 512;
}

// The pool configuration lock of the disk's pool: the same resource mapDoneIo releases.
QLRB* ConfigLockOf(QLUCB* disk) {
  if (disk == nullptr) return nullptr;
  if (disk->Pcb != nullptr && disk->Pcb->PoolDevice != nullptr) return ShopPoolOf(disk->Pcb)->PoolConfigLock;
  return disk->PoolConfigLock;
}

// The virtual disk's capacity in sectors, from the name table (0 when it is not there).
ULONGLONG CapacityOf(QLCB* pcb, ULONG family) {
  Nte* entry = nullptr;
  LONG index = -1;
  if (mapNamTabFindSnapAndFam(pcb->NameTable, 0, LONG(family), &index, &entry) != 0) return 0;
  return entry->Size;
}

// Where a read or write keeps, from its start to its end, the configuration lock resource it holds
// for reading: the context's first word for the operation in progress, as a pool bind keeps its own.
// Its completion then releases the hold without going through the pool device and its extension.
constexpr int kWorkConfigLock = 0;

// Releases one read hold on `config`.
void ReleaseConfigHold(QLRB* config) {
  if (cluReadUnlockFast(config)) return;
  QlGlobalLock global;
  cluReadUnlock(config);
  cluReadOpenFast(config);
}

// The configuration lock resource the request holds for reading (from state 0 on).
QLRB* ConfigHeldBy(PIRP irp) { return reinterpret_cast<QLRB*>(QlGetIrpContext(irp)->Work[kWorkConfigLock]); }

// The home run holding `segment`, when its unit can take a request.
bool FindHomeRun(Fte* family, LONG segment, QlHomeRun* out) {
  RootHomeRun run{};
  if (mapRootMapFindHomeRun(&family->RootMaps, segment, &run) != 0) return false;
  if (run.Member == nullptr || run.Member->Unit == nullptr || run.Member->Unit->LowerDevice == nullptr) return false;
  *out = QlHomeRun{run.Segment, run.Frame, run.Length, 0, run.Member->DataStart, run.Member->Unit->LowerDevice};
  return true;
}

// The direct path: when `run` (holding the request's first segment) holds the request whole, the
// next stack location becomes a copy of the current one aimed at the unit, as mapRootContig aims it.
bool AimAtHomeRun(PIRP irp, const QlHomeRun& run, ULONG size, ULONGLONG first, ULONG bytes) {
  ULONGLONG offset = 0;
  if (!mapRunByteOffset(run.Segment, run.Frame, run.Length, run.DataStart, size, first, bytes, &offset)) return false;
  mapAimAtUnit(irp, run.Target, offset);
  return true;
}

// The configuration lock was granted after a wait (a lock completion, in a work item).
void ConfigGranted(PVOID, ULONG_PTR irp, ULONG_PTR, ULONG status) {
  mapStartIo(nullptr, IO_STATE_CONFIG, reinterpret_cast<PIRP>(irp), status);
}

// The request's end: its completion with a failure or success of nothing transferred.
void CompleteWith(PIRP irp, ULONG status) {
  irp->IoStatus.Information = 0;
  QlReleaseRequestContext(irp);
  QlCompleteRequest(irp, status == 0 ? STATUS_SUCCESS : STATUS_DEVICE_OFF_LINE, 0);
}

// A request parked because the pool is full or a lock is busy is started again from state 0.
void Park(PIRP irp, ULONG status, QLCB* pcb, Fte* family) {
  if (status == QL_LOCK_CONVERT_BUSY) {
    if (pcb != nullptr) IoCount(&pcb->BusyRetries, &gQlAnchor.BusyRetries);
    // While a copy-on-write of the family holds converted locks the request waits for it.
    if (pcb != nullptr && family != nullptr && mapFamilyWaitIfBusy(pcb, family, irp)) return;
    QlForkStartIo(irp, IO_STATE_START);
    return;
  }
  // No space.
  bool wait = false;
  bool full = false;
  if (pcb != nullptr) {
    ShopLockPool(pcb);
    full = (pcb->Flags & QLCB_POOL_FULL) != 0;
    wait = full && (pcb->Flags & QLCB_WAIT_WHEN_FULL) != 0;
    if (wait) {
      QLNT* context = QlGetIrpContext(irp);
      InsertTailList(&pcb->PoolFullWaiters, &context->Links);
      pcb->PoolFullWaiterCount += 1;
    }
    QlPoolExtension* pool = ShopPoolOf(pcb);
    QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
  }
  if (wait) return;
  if (full) {
    // The write fails saying why: the disk is full.
    irp->IoStatus.Information = 0;
    QlReleaseRequestContext(irp);
    QlCompleteRequest(irp, STATUS_DISK_FULL, 0);
    return;
  }
  if (pcb == nullptr) {
    CompleteWith(irp, status);
    return;
  }
  // The pool is no longer full: start over.
  QlForkStartIo(irp, IO_STATE_START);
}

// Unwinds what the request holds at `state` and disposes of it by `status`.
void Unwind(PIRP irp, ULONG state, ULONG status) {
  QLUCB* disk = IoDiskOf(irp);
  QLCB* pcb = disk != nullptr ? disk->Pcb : nullptr;
  STSL* slot = QlTopSlot(irp);
  Fte* family = nullptr;
  const bool list_held = state == IO_STATE_MAP || state == IO_STATE_DISPATCH_COW ||
                         state == IO_STATE_DIRECT || state == IO_STATE_COW ||
                         state == IO_STATE_DISPATCH;
  const bool slot_held = list_held || state == IO_STATE_SLOT || state == IO_STATE_SLOT_GRANTED ||
                         state == IO_STATE_LIST;
  const bool config_held = slot_held || state == IO_STATE_CONFIG || state == IO_STATE_CONFIG_NOW;
  if (slot != nullptr && slot->Pcb != nullptr) {
    pcb = slot->Pcb;
    family = IoFamilyOf(pcb, slot->FamilyNumber);
  }
  if (list_held && slot != nullptr && slot->ShopList != nullptr) {
    SHOPLIST* list = slot->ShopList;
    IoReleaseReadLocks(list);
    slot->ShopList = nullptr;
    if (list->OriginatorSlot != nullptr) IrpContextRestore(irp, list->OriginatorSlot);
    shoplistDelete(list);
  }
  if (slot_held && slot != nullptr) mapDeallocSTSLAndRestartWaiter(irp);
  // The hold goes back to the lock the request took, which its disk may no longer lead to: an unbind
  // that ran while the request waited for the lock has taken the disk's pool away.
  if (config_held) ReleaseConfigHold(ConfigHeldBy(irp));
  if (status == QL_LOCK_CONVERT_BUSY || status == MAP_STATUS_NO_SPACE) {
    Park(irp, status, pcb, family);
    return;
  }
  CompleteWith(irp, status);
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------------------

QLUCB* IoDiskOf(PIRP irp) {
  return QlDiskOfDevice(QlGetIrpContext(irp)->Device1);
}

Fte* IoFamilyOf(QLCB* pcb, ULONG family) {
  if (pcb == nullptr || pcb->FamilyTable == nullptr) return nullptr;
  Fte* entry = mapFamTabEntry(pcb->FamilyTable, LONG(family));
  return entry != nullptr && entry->InUse != -1 ? entry : nullptr;
}

QLMB* IoMemberOf(QLCB* pcb, ULONG unit) {
  MapUnit* u = mapUnitOf(pcb, unit);
  return u == nullptr ? nullptr : CONTAINING_RECORD(u, QLMB, Map);
}

bool IoLastOfKeptList(SHOPLIST* list, QLCB* pcb) {
  IoMap* io = IoMapOf(list);
  ShopLockPool(pcb);
  const USHORT left = --io->Map->Outstanding;
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
  if (left != 0) return false;
  shoplistDelete(list);
  return true;
}

void IoReleaseReadLocks(SHOPLIST* list) {
  IoMap* io = IoMapOf(list);
  if (io == nullptr || !io->ReadLocksHeld) return;
  io->ReadLocksHeld = FALSE;
  mapDropLocks(io->Pcb, io->Family, io->Map->HashLocks, TRUE);
}

void IoCount(ULONG* pool_counter, LONG* total) {
  __atomic_add_fetch(pool_counter, 1, __ATOMIC_RELAXED);
  InterlockedIncrement(total);
}

void mapRegisterWithLowerLayers() {
  poolSetMapEntries(&kPoolMapEntries);
  shoplistSetMapContextRoutines(AllocIoMap, FreeIoMap);
  shoplistSetRestartRoutine(RestartFromShopList);
  mapFamilySetRestartRoutine(RestartFromFamily);
}

void mapSetStartIoHook(MapStartIoHook hook) { gHook = hook; }

// ---- Entries -----------------------------------------------------------------------------------------------

void mapStartIoFork(PVOID fork_block) {
  auto* fork = static_cast<QlForkBlock*>(fork_block);
  PIRP irp = fork->Irp;
  ULONG state = fork->State;
  ExFreePoolWithTag(fork, QL_POOL_TAG);
  mapStartIo(nullptr, state, irp, 0);
}

void mapStartIo(PVOID, ULONG state, PIRP irp, ULONG status) {
  if (gHook != nullptr) {
    gHook(state, irp, status);
    return;
  }
  QLUCB* disk = IoDiskOf(irp);
  for (;;) {
    if (status != 0) {
      Unwind(irp, state, status);
      return;
    }
    switch (state) {
      case IO_STATE_START: {
        QLRB* config = ConfigLockOf(disk);
        if (config == nullptr) {
          status = QL_STATUS_NO_POOL;
          continue;
        }
        // A pool the node's cluster lease fenced issues nothing to its units: every request starts
        // here, a new one, one that waited for a context and one started over after a wait.
        if (disk->Pcb != nullptr && disk->Pcb->PoolDevice != nullptr && QlPoolFenced(ShopPoolOf(disk->Pcb))) {
          status = QL_STATUS_NO_POOL;
          continue;
        }
        QlGetIrpContext(irp)->Work[kWorkConfigLock] = reinterpret_cast<ULONG_PTR>(config);
        // Every request of the pool takes this lock: while nothing but reads hold it, it is
        // taken without the lock manager's global lock.
        ULONG result = 0;
        if (!cluReadLockFast(config)) {
          QlGlobalLock global;
          result = cluReadLockNoWait(config);
          if (result != 0) {
            result = cluReadLockStall(config, ConfigGranted, reinterpret_cast<ULONG_PTR>(irp), 0);
            if (result == 0) return;  // resumes at state 3
          }
          cluReadOpenFast(config);
        }
        if (result != 0) {
          status = result;
          continue;
        }
        state = IO_STATE_CONFIG_NOW;
        continue;
      }
      case IO_STATE_CONFIG:
      case IO_STATE_CONFIG_NOW: {
        QLCB* pcb = disk != nullptr ? disk->Pcb : nullptr;
        if (pcb == nullptr || pcb->Stacklet == nullptr) {
          status = QL_STATUS_NO_POOL;
          continue;
        }
        // The processor's spare slot, if it has one, is taken without the pool's spin lock.
        if (StackSlotAllocCached(pcb->Stacklet, irp) != nullptr) {
          state = IO_STATE_SLOT;
          continue;
        }
        ShopLockPool(pcb);
        STSL* slot = StackSlotAlloc(pcb->Stacklet, irp);
        if (slot == nullptr) {
          // Resumes at state 2 with a slot when one is released.
          StackSlotAllocStall(pcb->Stacklet, irp);
          ShopUnlockPool(pcb);
          return;
        }
        ShopUnlockPool(pcb);
        state = IO_STATE_SLOT;
        continue;
      }
      case IO_STATE_SLOT:
      case IO_STATE_SLOT_GRANTED: {
        QLCB* pcb = disk->Pcb;
        STSL* slot = QlTopSlot(irp);
        slot->Pcb = pcb;
        slot->FamilyNumber = disk->FamilyNumber;
        slot->ShopList = nullptr;
        slot->MapFlags = 0;
        const ULONGLONG first = RequestFirstSector(irp);
        const ULONG bytes = RequestBytes(irp);
        slot->SavedLbn = ULONG(first);
        const ULONG size = pcb->SegmentSize;
        const LONG segment = size != 0 && first / size <= 0x7FFFFFFF ? LONG(first / size) : -1;
        // The facts of the family and the home run, from the disk's cache when it knows them for
        // the configuration this request holds.
        const ULONGLONG epoch = cluWriteEpoch(ConfigHeldBy(irp));
        IoHomeFacts facts{};
        QlHomeRun run{};
        ULONG known = IoHomeLookup(disk, pcb, epoch, segment, &facts, &run);
        if (known == IO_HOME_UNKNOWN) {
          facts.Family = IoFamilyOf(pcb, disk->FamilyNumber);
          if (facts.Family != nullptr) {
            facts.SnapshotMask = facts.Family->SnapshotMask;
            facts.Capacity = CapacityOf(pcb, disk->FamilyNumber);
            IoHomeRemember(disk, pcb, epoch, facts, nullptr);
          }
        }
        Fte* family = facts.Family;
        // A request is placed only inside its virtual disk: whatever the device claims, no byte
        // past the capacity reaches the map, so no frame the disk does not own is ever touched.
        const ULONGLONG capacity = facts.Capacity;
        const ULONGLONG sectors = (ULONGLONG(bytes) + 511) / 512;
        if (family == nullptr || first > 0xFFFFFFFFull || first + sectors > capacity || size == 0) {
          status = IO_STATUS_OUTSIDE_DISK;
          continue;
        }
        if (bytes == 0) {
          // Nothing to transfer: the request completes at once.
          mapDeallocSTSLAndRestartWaiter(irp);
          mapDoneIo(nullptr, pcb);
          CompleteWith(irp, 0);
          return;
        }
        const bool read = IsRead(irp);
        // The snapshot mask changes only under the configuration write lock, which this request's
        // read hold excludes; the pool-full flag is one word that a copy-on-write may set at any
        // moment, so a read of it, with or without the pool's spin lock, sees it before or after.
        const ULONG mask = facts.SnapshotMask;
        const bool full = (__atomic_load_n(&pcb->Flags, __ATOMIC_ACQUIRE) & QLCB_POOL_FULL) != 0;
        if (full && mask > 1 && !read) {
          status = MAP_STATUS_NO_SPACE;
          continue;
        }
        if ((mask == 1 || (read && disk->SnapshotNumber == 0)) && segment >= 0) {
          if (known != IO_HOME_RUN && FindHomeRun(family, segment, &run)) {
            known = IO_HOME_RUN;
            IoHomeRemember(disk, pcb, epoch, facts, &run);
          }
          if (known == IO_HOME_RUN && AimAtHomeRun(irp, run, size, first, bytes)) {
            state = IO_STATE_DIRECT;
            continue;
          }
        }
        state = IO_STATE_LIST;
        continue;
      }
      case IO_STATE_LIST: {
        STSL* slot = QlTopSlot(irp);
        QLCB* pcb = slot->Pcb;
        Fte* family = IoFamilyOf(pcb, slot->FamilyNumber);
        if (family == nullptr) {
          status = IO_STATUS_OUTSIDE_DISK;
          continue;
        }
        const ULONG size = pcb->SegmentSize;
        const ULONGLONG sectors = (ULONGLONG(RequestBytes(irp)) + 511) / 512;
        const ULONGLONG n = (slot->SavedLbn % size + sectors + size - 1) / size;
        const bool snapshots = family->SnapshotMask > 1;
        ULONGLONG capacity = n;
        ULONG flags = SHOP_CREATE_COMPLETE;
        if (snapshots) {
          flags = SHOP_CREATE_COMPLETE | SHOP_CREATE_KEEP;
          capacity = n <= 2 ? 16 : 5 * n + 3;
        }
        if (capacity > SHOP_MAX_CAPACITY) {
          status = IO_STATUS_OUTSIDE_DISK;
          continue;
        }
        const ShopDispatchCallback* dispatch = snapshots ? gIoDispatch : nullptr;
        const ShopDoneCallback* done = snapshots ? gIoDone : nullptr;
        constexpr ULONG kInFlight = 16;
        SHOPLIST* list = slot->ShopList;
        if (list != nullptr) {
          SL_NEW_SL_COMMON_SETUP(list, irp, kInFlight, flags, mapRootDiscontigDone, pcb, dispatch, done);
        } else {
          list = shoplistCreateStall(irp, pcb, ULONG(capacity), kInFlight, flags, mapRootDiscontigDone,
                                     pcb, dispatch, done);
          if (list == nullptr) return;  // resumes at state 7 with the pool's reserve list
        }
        slot->ShopList = list;
        IoMap* io = IoMapOf(list);
        if ((list->Flags & SHOP_RESERVE_LIST) && list->Capacity < capacity) {
          slot->ShopList = nullptr;
          IrpContextRestore(irp, list->OriginatorSlot);
          shoplistDelete(list);
          status = QL_STATUS_NO_MEMORY;
          continue;
        }
        if (snapshots && (io == nullptr || io->Map == nullptr || io->Map->Records < (capacity - 3) / 5)) {
          // A list without room for the request's records (the reserve list's is made for 9).
          slot->ShopList = nullptr;
          IrpContextRestore(irp, list->OriginatorSlot);
          shoplistDelete(list);
          status = QL_STATUS_NO_MEMORY;
          continue;
        }
        if (io != nullptr) {
          MapContext* map = io->Map;
          IoFreeWrites(io);
          std::memset(static_cast<void*>(io), 0, sizeof *io);
          io->Map = map;
          io->Pcb = pcb;
          io->Family = family;
          io->Snapshot = disk->SnapshotNumber;
          io->Irp = irp;
        }
        state = IO_STATE_MAP;
        continue;
      }
      case IO_STATE_MAP: {
        STSL* slot = QlTopSlot(irp);
        QLCB* pcb = slot->Pcb;
        Fte* family = IoFamilyOf(pcb, slot->FamilyNumber);
        if (family->SnapshotMask <= 1) {
          status = mapRootDiscontig(irp, pcb, slot->ShopList);
          state = IO_STATE_DISPATCH;
          continue;
        }
        if (mapSegContig(nullptr, 0, irp, 0) == 0) return;
        state = slot->ContinuationState;
        status = slot->ContinuationStatus;
        continue;
      }
      case IO_STATE_COW: {
        STSL* slot = QlTopSlot(irp);
        mapSegContigAndShared(slot->ShopList, COW_STATE_START, irp, 0);
        return;
      }
      case IO_STATE_DISPATCH:
      case IO_STATE_DISPATCH_COW: {
        STSL* slot = QlTopSlot(irp);
        QLCB* pcb = slot->Pcb;
        if (IsRead(irp)) {
          IoCount(&pcb->SplitReads, &gQlAnchor.SplitQlReads);
        } else {
          IoCount(&pcb->SplitWrites, &gQlAnchor.SplitQlWrites);
        }
        SHOPLIST* list = slot->ShopList;
        ShopLockPool(pcb);
        shoplistDispatch(list, 0, nullptr);
        ShopUnlockPool(pcb);
        return;
      }
      case IO_STATE_DIRECT: {
        STSL* slot = QlTopSlot(irp);
        QLCB* pcb = slot->Pcb;
        if (IsRead(irp)) {
          IoCount(&pcb->DiskReads, &gQlAnchor.DiskReads);
        } else {
          IoCount(&pcb->DiskWrites, &gQlAnchor.DiskWrites);
        }
        // The next stack location was aimed at the unit by the lookup.
        PDEVICE_OBJECT target = IoGetNextIrpStackLocation(irp)->DeviceObject;
        IoSetCompletionRoutine(irp, mapRawPost, slot, TRUE, TRUE, TRUE);
        IoCallDriver(target, irp);
        return;
      }
      default:
        zhk::kernel::BugCheck("mapStartIo: no such state");
    }
  }
}

NTSTATUS mapRawPost(PDEVICE_OBJECT, PIRP irp, PVOID) {
  STSL* slot = QlTopSlot(irp);
  QLCB* pcb = slot->Pcb;
  if (SHOPLIST* list = slot->ShopList) {
    // The request became one transfer after a segment lookup: its list was never dispatched.
    IoReleaseReadLocks(list);
    slot->ShopList = nullptr;
    IrpContextRestore(irp, list->OriginatorSlot);
    shoplistDelete(list);
  } else {
    IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart = LONGLONG(slot->SavedLbn) * 512;
  }
  // The hold mapDoneIo would release: the pool's configuration lock, which the request took at its
  // start.
  if (pcb->PoolDevice != nullptr) {
    ReleaseConfigHold(reinterpret_cast<QLRB*>(QlGetIrpContext(irp)->Work[kWorkConfigLock]));
  }
  PIRP waiter = mapDeallocSTSLAndAllocWaiter(irp);
  QlReleaseRequestContext(irp);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (waiter != nullptr) QlForkStartIo(waiter, IO_STATE_SLOT_GRANTED);
  return STATUS_SUCCESS;
}

void mapRootDiscontigDone(SHOPLIST* list, PVOID data, PIRP, NTSTATUS) {
  auto* pcb = static_cast<QLCB*>(data);
  IoReleaseReadLocks(list);
  if (list->Flags & SHOP_KEEP) {
    // A family with snapshots: the last of the data completion and the transaction completion
    // deletes the list and releases the hold.
    if (!IoLastOfKeptList(list, pcb)) return;
  }
  mapDoneIo(nullptr, pcb);
}

void mapDoneIo(PVOID, QLCB* pcb) {
  QLRB* config = pcb->PoolDevice != nullptr ? ShopPoolOf(pcb)->PoolConfigLock : nullptr;
  if (config != nullptr) ReleaseConfigHold(config);
}

void SetupIrpStackLocation(PIRP irp) { IoCopyCurrentIrpStackLocationToNext(irp); }

PIRP mapDeallocSTSLAndAllocWaiter(PIRP irp) {
  STSL* slot = QlTopSlot(irp);
  if (slot == nullptr || slot->Stacklet == nullptr) return nullptr;
  QLCB* pcb = slot->Pcb;
  STACKLET* stacklet = slot->Stacklet;
  if (pcb == nullptr) {
    QLUCB* disk = IoDiskOf(irp);
    pcb = disk != nullptr ? disk->Pcb : nullptr;
  }
  // Kept as the processor's spare slot, without the pool's spin lock, while no request waits.
  if (StackSlotDeallocCached(slot, irp)) return nullptr;
  ShopLockPool(pcb);
  PIRP waiter = StackSlotDealloc(slot, irp);
  if (waiter != nullptr && StackSlotAlloc(stacklet, waiter) == nullptr) {
    InsertHeadList(&stacklet->StallQueue, &QlGetIrpContext(waiter)->Links);
    ++stacklet->Stalled;
    waiter = nullptr;
  }
  QlPoolExtension* pool = ShopPoolOf(pcb);
  QlReleaseSpinLock(&pool->SpinLock, pool->SavedIrql);
  return waiter;
}

void mapDeallocSTSLAndRestartWaiter(PIRP irp) {
  PIRP waiter = mapDeallocSTSLAndAllocWaiter(irp);
  if (waiter != nullptr) QlForkStartIo(waiter, IO_STATE_SLOT_GRANTED);
}

// ---- A family without snapshots: one transfer per overlap with a home run --------------------------------

namespace {

struct DiscontigPlacer {
  SHOPLIST* List;
  PMDL Mdl;
  UCHAR Type;
  ULONG Next;
  ULONG Status;
};

ULONG PlacePiece(PVOID context, const RootMapPiece& piece) {
  auto* p = static_cast<DiscontigPlacer*>(context);
  if (piece.Member == nullptr || piece.Member->Unit == nullptr) return QL_STATUS_BAD_PARAMETER;
  if (piece.UnitSector > 0xFFFFFFFFull || p->Next >= p->List->Capacity) return QL_STATUS_BAD_PARAMETER;
  PMDL mdl = p->Mdl;
  UCHAR type = p->Type;
  if (piece.Offset != 0 || piece.Bytes != MmGetMdlByteCount(p->Mdl)) {
    // A part of the buffer: a partial descriptor that the entry owns.
    PUCHAR va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(p->Mdl)) + piece.Offset;
    mdl = IoAllocateMdl(va, piece.Bytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return QL_STATUS_NO_MEMORY;
    IoBuildPartialMdl(p->Mdl, mdl, va, piece.Bytes);
    type = UCHAR(type | SHOP_OWNS_MDL);
  }
  shoplistInsert(p->List, p->Next++, type, -1, -1, mdl, 0, ULONG(piece.UnitSector), piece.Bytes,
                 piece.Member->Unit, nullptr, nullptr);
  return 0;
}

}  // namespace

ULONG mapRootDiscontig(PIRP irp, QLCB* pcb, SHOPLIST* list) {
  STSL* slot = list->OriginatorSlot;
  Fte* family = IoFamilyOf(pcb, slot->FamilyNumber);
  if (family == nullptr || slot->SavedMdl == nullptr) return QL_STATUS_BAD_PARAMETER;
  DiscontigPlacer placer{list, slot->SavedMdl, UCHAR(IsRead(irp) ? SHOP_READ : SHOP_WRITE), 0, 0};
  return mapRootMapForEachPiece(&family->RootMaps, pcb->SegmentSize, slot->SavedLbn, slot->SavedLength,
                                PlacePiece, &placer);
}
