// The virtual-disk and snapshot operations of the management channel: create a virtual disk, create
// a snapshot, delete either, bind either to a disk device and unbind it.
//
// Every operation holds the pool configuration lock for writing from its checks to its end, so no
// read or write of the pool's disks runs meanwhile. Its metadata is one transaction: the name and
// family tables on every unit, then the root maps (a new virtual disk) or the segment maps (a
// snapshot of a snapshot, the deletion of a snapshot). A failure at any point, a failed write
// included, leaves memory as it was before the operation, as the transaction rules leave the disk:
// what an operation changed in memory before its writes is put back (names, family masks and
// epochs, segment maps with the frames they held, drive letters), and what a successful write
// makes unreachable (the frames of a deleted virtual disk, the maps and first-snapshot structures
// of a family's last snapshot) is released only once the write has succeeded.
#include <cstring>

#include "snapshot_disk/engine/map_internal.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/core/status_map.h"
#include "snapshot_disk/maps/rootmap.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/txn/txn.h"

using namespace mapimpl;

namespace {

enum class OpKind { kCreateDisk, kCreateSnap, kRemove, kBind, kUnbind };

// What an operation changed in the segment maps of one family, to put back after a failure: every
// sheet's pagelets, entries and hash links, each map's free-list head, and the hash chain heads.
struct SavedMap {
  SegMap* Map;
  LONG TopSheet;
  LONG HighestUsed;
  LONG Aggregate;
  ULONG OwnerWord;
  ULONGLONG OwnerSequence;
};
constexpr ULONG kSheetTail = sizeof(SegSheet) - offsetof(SegSheet, AreaBMask);
struct SegMapsSave {
  ULONG Bytes;
  ULONG MapCount;
  SavedMap Maps[MAP_MAX_UNITS];
  ULONG Buckets;
  // The sheets' tails (from AreaBMask on), map by map, then the bucket heads.
};

struct MapOp {
  OpKind Kind;
  PIRP Irp;
  QLCB* Pcb;
  QLRB* ConfigLock;
  BOOLEAN LockHeld;
  BOOLEAN SlotTaken;
  Txb* Tx;
  // The family and names the operation works on.
  LONG FamilyIndex;
  Fte* Family;
  ULONG Snapshot;  // the snapshot created or deleted (or bound)
  BOOLEAN NewFamily;
  BOOLEAN FirstSnapBuilt;
  BOOLEAN LastSnapshot;
  // Undo records.
  ULONG SavedMask;
  LONG SavedInUse;
  EpochTab SavedEpochs;
  Nte* SavedNames;
  ULONG SavedNameCount;
  SegMapsSave* SavedMaps;
  QLUCB* Disk;
  ULONG SavedDiskFamily;
  ULONG SavedDiskSnapshot;
  ULONG Status;
  MapFirstSnap FirstSnap;
};

QlMgmtRequest* Request(PIRP irp) { return static_cast<QlMgmtRequest*>(QlGetIrpContext(irp)->MgmtRequest); }
PDEVICE_OBJECT Target(PIRP irp) { return QlGetIrpContext(irp)->Device1; }
PDEVICE_OBJECT PoolDevice(PIRP irp) {
  QLNT* c = QlGetIrpContext(irp);
  return c->Device2 != nullptr ? c->Device2 : c->Device1;
}
QLUCB* DiskExtension(PDEVICE_OBJECT device) {
  if (device == nullptr) return nullptr;
  const ULONG kind = QlKindOf(device);
  if (kind == QlKindDisk || kind == QlKindDiskAlt) return static_cast<QLUCB*>(device->DeviceExtension);
  if (kind == QlKindPartition) return static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent;
  return nullptr;
}
void NameAt(const QlMgmtRequest* r, ULONG offset, CHAR name[QL_NAME_SLOT]) { QlCopyName(name, r->payload + offset); }

// ---- Undo records -------------------------------------------------------------------------------------

ULONG SaveNames(MapOp* op) {
  NamTab* t = op->Pcb->NameTable;
  const ULONG count = mapNamTabCount(t);
  op->SavedNameCount = count;
  if (count == 0) return 0;
  PVOID block = nullptr;
  if (memAllocFunc(count * sizeof(Nte), &block, nullptr) != 0) return QL_STATUS_NO_MEMORY;
  op->SavedNames = static_cast<Nte*>(block);
  for (ULONG i = 0; i < count; ++i) op->SavedNames[i] = *mapNamTabEntry(t, LONG(i));
  return 0;
}

// The table gets back its entries as they were, in their order. Growing it back may need a sheet.
ULONG RestoreNames(MapOp* op) {
  if (op->SavedNames == nullptr && op->SavedNameCount != 0) return 0;
  NamTab** t = &op->Pcb->NameTable;
  while (mapNamTabCount(*t) > op->SavedNameCount) {
    const LONG last = LONG(mapNamTabCount(*t)) - 1;
    mapNamTabReturnNte(*t, last);
    mapNamTabRippleDown(*t, last);
  }
  while (mapNamTabCount(*t) < op->SavedNameCount) {
    Nte* e = nullptr;
    LONG index = -1;
    if (ULONG status = mapNamTabGetNte(t, &e, &index)) return status;
  }
  for (ULONG i = 0; i < op->SavedNameCount; ++i) *mapNamTabEntry(*t, LONG(i)) = op->SavedNames[i];
  return 0;
}

void FreeSavedNames(MapOp* op) {
  if (op->SavedNames != nullptr) memDeallocFunc(op->SavedNames, op->SavedNameCount * sizeof(Nte));
  op->SavedNames = nullptr;
}

ULONG SaveSegMaps(MapOp* op) {
  Fte* f = op->Family;
  ULONG sheets = 0, maps = 0;
  for (PLIST_ENTRY q = f->SegMaps.Flink; q != &f->SegMaps; q = q->Flink) {
    SegMap* m = CONTAINING_RECORD(q, SegMap, Header.Links);
    if (maps == MAP_MAX_UNITS) return QL_STATUS_BAD_PARAMETER;
    ++maps;
    sheets += ULONG(m->TopSheet + 1);
  }
  const ULONG buckets = f->Hash != nullptr ? f->Hash->LastBucket + 1 : 0;
  const ULONG bytes = sizeof(SegMapsSave) + sheets * kSheetTail + buckets * sizeof(SegRef);
  PVOID block = nullptr;
  if (memAllocFunc(bytes, &block, nullptr) != 0) return QL_STATUS_NO_MEMORY;
  auto* save = static_cast<SegMapsSave*>(block);
  std::memset(save, 0, sizeof *save);
  save->Bytes = bytes;
  save->Buckets = buckets;
  PUCHAR out = reinterpret_cast<PUCHAR>(save + 1);
  for (PLIST_ENTRY q = f->SegMaps.Flink; q != &f->SegMaps; q = q->Flink) {
    SegMap* m = CONTAINING_RECORD(q, SegMap, Header.Links);
    save->Maps[save->MapCount++] = SavedMap{m, m->TopSheet, m->HighestUsed, m->Aggregate, m->OwnerWord, m->OwnerSequence};
    for (LONG k = 0; k <= m->TopSheet; ++k, out += kSheetTail) {
      std::memcpy(out, &mapSegMapSheet(m, k)->AreaBMask, kSheetTail);
    }
  }
  if (buckets != 0) std::memcpy(out, mapHashHeads(f->Hash), buckets * sizeof(SegRef));
  op->SavedMaps = save;
  return 0;
}

// Puts the maps back. A copy whose entry the operation freed gets its frame back out of the free
// map (the release flushed it there).
void RestoreSegMaps(MapOp* op) {
  SegMapsSave* save = op->SavedMaps;
  if (save == nullptr) return;
  QLCB* pcb = op->Pcb;
  Fte* f = op->Family;
  PUCHAR in = reinterpret_cast<PUCHAR>(save + 1);
  for (ULONG i = 0; i < save->MapCount; ++i) {
    const SavedMap& s = save->Maps[i];
    SegMap* m = s.Map;
    if (mapSegMapFind(f, mapSegMapUnit(m)->UnitNumber) != m || m->TopSheet != s.TopSheet) {
      in += ULONG(s.TopSheet + 1) * kSheetTail;  // not changed in its shape by the operations here
      continue;
    }
    MapUnit* unit = mapSegMapUnit(m);
    for (LONG k = 0; k <= m->TopSheet; ++k, in += kSheetTail) {
      SegSheet* sheet = mapSegMapSheet(m, k);
      const auto* before = reinterpret_cast<const SegEntry*>(in + (offsetof(SegSheet, Entries) - offsetof(SegSheet, AreaBMask)));
      for (ULONG j = 0; j < MAP_SEGM_PER_SHEET; ++j) {
        if (SegEntryIsFree(&before[j]) || !SegEntryIsFree(&sheet->Entries[j])) continue;
        if (mapFreeMapRemoveSingleFrame(LONG(SegEntryFrame(&before[j])), unit->FreeMap) == 0) {
          if (unit->FreeFrames != nullptr && *unit->FreeFrames > 0) *unit->FreeFrames -= 1;
          if (pcb->FreeSegments > 0) pcb->FreeSegments -= 1;
        }
      }
      std::memcpy(&sheet->AreaBMask, in, kSheetTail);
    }
    m->HighestUsed = s.HighestUsed;
    m->Aggregate = s.Aggregate;
    m->OwnerWord = s.OwnerWord;
    m->OwnerSequence = s.OwnerSequence;
  }
  if (save->Buckets != 0 && f->Hash != nullptr && f->Hash->LastBucket + 1 == save->Buckets) {
    std::memcpy(mapHashHeads(f->Hash), in, save->Buckets * sizeof(SegRef));
  }
}

void FreeSavedMaps(MapOp* op) {
  if (op->SavedMaps != nullptr) memDeallocFunc(op->SavedMaps, op->SavedMaps->Bytes);
  op->SavedMaps = nullptr;
}

void SaveFamily(MapOp* op) {
  op->SavedMask = op->Family->SnapshotMask;
  op->SavedInUse = op->Family->InUse;
  op->SavedEpochs = op->Family->Epochs;
}

void RestoreFamily(MapOp* op) {
  Fte* f = op->Family;
  f->SnapshotMask = op->SavedMask;
  f->InUse = op->SavedInUse;
  f->Epochs = op->SavedEpochs;
  FamTab* t = op->Pcb->FamilyTable;
  if (f->InUse != -1 && op->FamilyIndex > t->HighestUsed) t->HighestUsed = op->FamilyIndex;
}

void ClearRootWriteFlags(QLCB* pcb) {
  for (QLMB* m = FirstMember(pcb); m != nullptr; m = NextMember(pcb, m)) m->Flags &= ~QLMB_ROOT_WRITE;
}

// ---- The common frame ----------------------------------------------------------------------------------

void Finish(MapOp* op, ULONG status) {
  PIRP irp = op->Irp;
  if (op->Tx != nullptr) mapTxbDealloc(&op->Tx);
  FreeSavedNames(op);
  FreeSavedMaps(op);
  if (op->SlotTaken) mapFreeStackletAndSlot(irp);
  if (op->LockHeld) {
    QLRB* lock = op->ConfigLock;
    Locked([&] { cluWriteUnlock(lock, 0); return 0u; });
  }
  memDeallocFunc(op, sizeof *op);
  Request(irp)->status = status == 0 ? 0 : ULONG(MapVMSToNTError(status));
  poolCompleteOperation(irp, Target(irp), status == 0 ? 1 : 0);
}

void Body(MapOp* op);

void LockGranted(PVOID, ULONG_PTR op_value, ULONG_PTR, ULONG status) {
  auto* op = reinterpret_cast<MapOp*>(op_value);
  if (status != 0) return Finish(op, status);
  op->LockHeld = TRUE;
  op->Pcb = qlucbGetQLCB(PoolDevice(op->Irp));
  if (op->Pcb == nullptr) return Finish(op, QL_STATUS_NO_POOL);
  if (ULONG s = mapGetStackletAndSlot(op->Irp)) return Finish(op, s);
  op->SlotTaken = TRUE;
  STSL* slot = QlTopSlot(op->Irp);
  slot->Pcb = op->Pcb;
  Body(op);
}

void Start(OpKind kind, PIRP irp) {
  PVOID block = nullptr;
  if (memAllocFunc(sizeof(MapOp), &block, nullptr) != 0) {
    Request(irp)->status = ULONG(MapVMSToNTError(QL_STATUS_NO_MEMORY));
    poolCompleteOperation(irp, Target(irp), 0);
    return;
  }
  auto* op = static_cast<MapOp*>(block);
  std::memset(static_cast<void*>(op), 0, sizeof *op);
  op->Kind = kind;
  op->Irp = irp;
  op->FamilyIndex = -1;
  if (kind == OpKind::kCreateDisk && qlucbGetQLCB(PoolDevice(irp)) == nullptr) {
    return Finish(op, MAP_STATUS_NO_PCB_AT_CREATE);
  }
  op->ConfigLock = qlucbGetPoolConfig(PoolDevice(irp));
  if (op->ConfigLock == nullptr) return Finish(op, QL_STATUS_NO_POOL);
  QLRB* lock = op->ConfigLock;
  if (ULONG s = Locked([&] { return cluWriteLock(lock, LockGranted, ULONG_PTR(op), 0); })) Finish(op, s);
}

// ---- The transaction --------------------------------------------------------------------------------------

void Written(MapOp* op, ULONG status);

void TxDone(PVOID user, ULONG, PIRP, ULONG status) {
  auto* op = static_cast<MapOp*>(user);
  op->Tx = nullptr;  // retired and freed by the transaction layer
  Written(op, TransferStatus(status));
}

void TablesDone(PVOID context, ULONG status) {
  auto* op = static_cast<MapOp*>(context);
  Txb* tx = op->Tx;
  if (status != 0) return mapTxbAdvanceTxHard(op->Pcb, op->Irp, tx, status);
  if (tx->RootMapParts != 0) return mapRootMapUpdateDisk(op->Pcb, tx, op->Irp);
  mapSegMapUpdateDisk(op->Pcb, op->Family, tx, op->Irp);
}

// Stamps the operation's Txb (allocated before its changes) with the tables and `root_parts`.
ULONG Stamp(MapOp* op, ULONG root_parts) {
  mapTxbSetContinuation(op->Tx, TxDone, op, 0, op->Irp);
  op->Tx->FamilyEntry = op->Family;
  return mapTxbStamp(op->Tx, 0, root_parts, mapNamFamCountTxParts(op->Pcb));
}

void AddSegMapParts(MapOp* op, ULONG parts) {
  op->Tx->SegMapParts += parts;
  op->Tx->TotalParts += parts;
}

// Writes the stamped transaction; Written follows in every case (a failure after the stamp also
// goes through the in-order completion, so later transactions never wait for this one).
void Write(MapOp* op, ULONG status) {
  if (status != 0) return mapTxbAdvanceTxHard(op->Pcb, op->Irp, op->Tx, status);
  mapNamFamUpdateDisk(op->Pcb, op->Tx, op->Irp, TablesDone, op);
}

// ---- Create a virtual disk (4) -------------------------------------------------------------------------

void CreateDiskUndo(MapOp* op) {
  ClearRootWriteFlags(op->Pcb);
  if (op->NewFamily) {
    mapDeallocFrames(op->Pcb, op->FamilyIndex);
    mapFamTabReturnFte(op->Pcb->FamilyTable, op->FamilyIndex);
  }
  RestoreNames(op);
}

// Writes zeros over one piece of a new disk's head on its unit and waits for the write: the
// operation runs at passive level here (the configuration lock is granted in a work item).
ULONG ClearPiece(PVOID zeros, const RootMapPiece& piece) {
  if (piece.Member == nullptr || piece.Member->Unit == nullptr || piece.Member->Unit->LowerDevice == nullptr) {
    return QL_STATUS_BAD_PARAMETER;
  }
  auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), QL_POOL_TAG));
  if (event == nullptr) return QL_STATUS_NO_MEMORY;
  KeInitializeEvent(event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = LONGLONG(piece.UnitSector * QL_SECTOR_SIZE);
  PDEVICE_OBJECT device = piece.Member->Unit->LowerDevice;
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, device, zeros, piece.Bytes, &offset, event, &iosb);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp != nullptr) {
    if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ExFreePoolWithTag(event, QL_POOL_TAG);
  if (irp == nullptr) return QL_STATUS_NO_MEMORY;
  return NT_SUCCESS(status) ? 0 : QL_STATUS_TRANSFER_FAILED;
}

// Clears the head of the new disk of `family` (MAP_NEW_DISK_CLEARED_SECTORS, at most its capacity).
// A pool whose metadata is stopped or fenced writes nothing: the creation is refused as its
// transaction would be.
ULONG ClearNewDiskHead(QLCB* pcb, Fte* family, ULONGLONG capacity) {
  if (txnFailStopped(pcb) || QlPoolFenced(ShopPoolOf(pcb))) return QL_STATUS_TRANSFER_FAILED;
  const ULONG sectors = capacity < MAP_NEW_DISK_CLEARED_SECTORS ? ULONG(capacity) : MAP_NEW_DISK_CLEARED_SECTORS;
  const ULONG bytes = sectors * QL_SECTOR_SIZE;
  PVOID zeros = ExAllocatePoolWithTag(NonPagedPool, bytes, QL_POOL_TAG);
  if (zeros == nullptr) return QL_STATUS_NO_MEMORY;
  std::memset(zeros, 0, bytes);
  ULONG s = mapRootMapForEachPiece(&family->RootMaps, pcb->SegmentSize, 0, bytes, ClearPiece, zeros);
  ExFreePoolWithTag(zeros, QL_POOL_TAG);
  return s;
}

void CreateDisk(MapOp* op) {
  QLCB* pcb = op->Pcb;
  const QlMgmtRequest* r = Request(op->Irp);
  CHAR name[QL_NAME_SLOT];
  NameAt(r, qlpayload::kDiskName, name);
  const ULONGLONG capacity = QlPayloadGetUlonglong(r->payload, qlpayload::kCapacity);
  const ULONG option = QlPayloadGetUlong(r->payload, qlpayload::kSnapOption);
  // The capacity is kept in a 32-bit word: a larger one is refused, never cut.
  if (capacity == 0 || pcb->SegmentSize == 0) return Finish(op, QL_STATUS_BAD_PARAMETER);
  if (capacity > 0xFFFFFFFFull) return Finish(op, QL_STATUS_UNIT_TOO_LARGE);
  if (ULONG s = mapSegMapCheckDiskSize(capacity, pcb->SegmentSize)) return Finish(op, s);
  const LONG free_index = mapFamTabGetFirstFreeFamIndex(pcb->FamilyTable);
  const LONG next_index = pcb->FamilyTable->HighestUsed + 1;
  const LONG index = free_index >= 0 ? free_index : next_index;
  if (index >= LONG(pcb->MaxVirtualDisks) || index >= LONG(MAP_MAX_FAMILIES)) return Finish(op, MAP_STATUS_NO_FAMILY);
  const ULONG needed = ULONG((capacity + pcb->SegmentSize - 1) / pcb->SegmentSize);
  if (pcb->FreeSegments < needed) return Finish(op, MAP_STATUS_NO_SPACE);
  LONG found = -1;
  Nte* existing = nullptr;
  if (mapNamTabFindName(pcb->NameTable, name, &found, &existing) == 0) return Finish(op, MAP_STATUS_NAME_EXISTS);
  ULONG s = SaveNames(op);
  if (s == 0) s = mapTxbAlloc(&op->Tx, op->Irp, pcb);
  if (s != 0) return Finish(op, s);
  Fte* f = nullptr;
  LONG family = -1;
  if ((s = mapFamTabGetFte(&pcb->FamilyTable, &f, &family)) != 0) return Finish(op, s);
  op->Family = f;
  op->FamilyIndex = family;
  op->NewFamily = TRUE;
  f->SnapshotMask = 1;
  Nte* e = nullptr;
  LONG entry = -1;
  s = mapNamTabGetNte(&pcb->NameTable, &e, &entry);
  if (s == 0) {
    mapNamTabInitNte(e, name, ULONG(capacity), option & NTE_FLAG_OPTION, 0, family, 0, 0, 0, 0);
    s = mapAllocFrames(pcb, family, needed);
  }
  if (s == 0) s = ClearNewDiskHead(pcb, f, capacity);
  if (s == 0) s = Stamp(op, mapRootMapCountTxParts(&f->RootMaps));
  if (s != 0) {
    CreateDiskUndo(op);
    return Finish(op, s);
  }
  Write(op, 0);
}

// ---- Create a snapshot (5) --------------------------------------------------------------------------------

void SnapAfterFirst(MapOp* op);

void FirstSnapDone(PVOID user, ULONG, PIRP, ULONG status) {
  auto* op = static_cast<MapOp*>(user);
  if (status != 0) {  // nothing of the structures is left
    RestoreFamily(op);
    RestoreNames(op);
    return Finish(op, status);
  }
  op->FirstSnapBuilt = TRUE;
  SnapAfterFirst(op);
}

void CreateSnap(MapOp* op) {
  QLCB* pcb = op->Pcb;
  const QlMgmtRequest* r = Request(op->Irp);
  ShopLockPool(pcb);
  const bool full = (pcb->Flags & QLCB_POOL_FULL) != 0;
  ShopUnlockPool(pcb);
  if (full) return Finish(op, MAP_STATUS_NO_SPACE);
  // The parent: the disk device the request was sent to when it is bound to this pool, else the
  // name the request carries.
  Nte* parent = nullptr;
  LONG parent_index = -1;
  ULONG s = 0;
  QLUCB* disk = DiskExtension(Target(op->Irp));
  if (disk != nullptr && qlucbGetQLCB(Target(op->Irp)) == pcb) {
    s = mapNamTabFindSnapAndFam(pcb->NameTable, qlucbGetSnapNum(Target(op->Irp)),
                                LONG(qlucbGetFamilyNum(Target(op->Irp))), &parent_index, &parent);
  } else {
    CHAR parent_name[QL_NAME_SLOT];
    NameAt(r, qlpayload::kDiskName, parent_name);
    s = mapNamTabFindName(pcb->NameTable, parent_name, &parent_index, &parent);
  }
  if (s != 0) return Finish(op, s);
  const ULONG p = parent->Snapshot;
  op->FamilyIndex = parent->Family;
  op->Family = FamilyAt(pcb, op->FamilyIndex);
  if (op->Family == nullptr) return Finish(op, MAP_STATUS_NO_SUCH_NAME);
  Fte* f = op->Family;
  ULONG n = 0;
  for (ULONG i = 1; i <= pcb->MaxSnapshots && i <= MAP_MAX_SNAPSHOTS; ++i) {
    if ((f->SnapshotMask & (1u << i)) == 0) {
      n = i;
      break;
    }
  }
  if (n == 0) return Finish(op, MAP_STATUS_NO_SNAPSHOT_NUMBER);
  CHAR name[QL_NAME_SLOT];
  NameAt(r, qlpayload::kThirdName, name);
  LONG found = -1;
  Nte* existing = nullptr;
  if (mapNamTabFindName(pcb->NameTable, name, &found, &existing) == 0) return Finish(op, MAP_STATUS_NAME_EXISTS);
  s = SaveNames(op);
  if (s == 0 && p != 0) s = SaveSegMaps(op);
  if (s == 0) s = mapTxbAlloc(&op->Tx, op->Irp, pcb);
  if (s != 0) return Finish(op, s);
  SaveFamily(op);
  op->Snapshot = n;
  Nte* e = nullptr;
  LONG entry = -1;
  if ((s = mapNamTabGetNte(&pcb->NameTable, &e, &entry)) != 0) return Finish(op, s);
  mapNamTabInitNte(e, name, 0, QlPayloadGetUlong(r->payload, qlpayload::kSnapOption) & NTE_FLAG_OPTION, n,
                   op->FamilyIndex, 0, 0, 0, 0);
  const bool first = f->SnapshotMask == 1;
  f->SnapshotMask |= 1u << n;
  if (first) {
    PrepareFirstSnap(&op->FirstSnap, pcb, f, op->Irp, FirstSnapDone, op);
    return mapCreateFirstSnap(&op->FirstSnap, MAP_FS_START, op->Irp, 0);
  }
  SnapAfterFirst(op);
}

ULONG AddEpoch(MapOp* op, UCHAR kind, USHORT bits, UCHAR source, UCHAR created) {
  Fte* f = op->Family;
  ULONG s = mapEpochTabAddEpe(&f->Epochs, op->Tx->Sequence, kind, bits, source, created);
  if (s != MAP_STATUS_EPOCH_FULL) return s;
  AddSegMapParts(op, mapSegMapModernise(op->Pcb, f));
  s = mapEpochTabAddEpe(&f->Epochs, op->Tx->Sequence, kind, bits, source, created);
  // Modernising retires the oldest epoch, so the table has room now; one that is still full is a
  // fault of the engine, not a unit too small (the other meaning of its number).
  return s == MAP_STATUS_EPOCH_FULL ? QL_STATUS_BAD_PARAMETER : s;
}

void SnapAfterFirst(MapOp* op) {
  QLCB* pcb = op->Pcb;
  Fte* f = op->Family;
  ULONG s = Stamp(op, 0);
  if (s != 0) {
    op->Status = s;
    mapTxbDealloc(&op->Tx);
    return Written(op, s);
  }
  // The parent: a snapshot's new child shares every copy the parent reads.
  Nte* parent = nullptr;
  LONG parent_index = -1;
  CHAR parent_name[QL_NAME_SLOT];
  NameAt(Request(op->Irp), qlpayload::kDiskName, parent_name);
  QLUCB* disk = DiskExtension(Target(op->Irp));
  if (disk != nullptr && qlucbGetQLCB(Target(op->Irp)) == pcb) {
    s = mapNamTabFindSnapAndFam(pcb->NameTable, qlucbGetSnapNum(Target(op->Irp)), op->FamilyIndex, &parent_index, &parent);
  } else {
    s = mapNamTabFindName(pcb->NameTable, parent_name, &parent_index, &parent);
  }
  const ULONG p = s == 0 ? parent->Snapshot : 0;
  if (s == 0 && p != 0) {
    const ULONG n = op->Snapshot;
    s = AddEpoch(op, MAP_EPE_CREATE, USHORT(p | (n << 8)), UCHAR(p), UCHAR(n));
    if (s == 0) {
      AddSegMapParts(op, mapSegMapEagerSnapOfSnapCreate(pcb, f, n, p));
      parent->Size = 0;
    }
  }
  Write(op, s);
}

// ---- Delete a virtual disk or snapshot (7) ------------------------------------------------------------------

void Remove(MapOp* op) {
  QLCB* pcb = op->Pcb;
  CHAR name[QL_NAME_SLOT];
  // The name the request is about: a deletion's, or the new disk or snapshot whose creation is
  // undone (a snapshot's request names its parent too, which must stay).
  QlCopyName(name, reinterpret_cast<const UCHAR*>(QlGetPoolName(Request(op->Irp))));
  Nte* e = nullptr;
  LONG entry = -1;
  if (ULONG s = mapNamTabFindName(pcb->NameTable, name, &entry, &e)) return Finish(op, s);
  if (e->Flags & NTE_FLAG_BOUND) return Finish(op, MAP_STATUS_BOUND);
  op->FamilyIndex = e->Family;
  op->Family = FamilyAt(pcb, e->Family);
  if (op->Family == nullptr) return Finish(op, MAP_STATUS_NO_SUCH_NAME);
  Fte* f = op->Family;
  const ULONG s_number = e->Snapshot;
  op->Snapshot = s_number;
  if (s_number == 0 && f->SnapshotMask != 1) return Finish(op, MAP_STATUS_HAS_SNAPSHOTS);
  ULONG s = SaveNames(op);
  SaveFamily(op);
  const bool last = s_number != 0 && (f->SnapshotMask & ~(1u << s_number)) == 1;
  op->LastSnapshot = last;
  if (s == 0 && s_number != 0 && !last) s = SaveSegMaps(op);
  if (s == 0) s = mapTxbAlloc(&op->Tx, op->Irp, pcb);
  if (s != 0) return Finish(op, s);
  f->SnapshotMask &= ~(1u << s_number);
  if ((s = Stamp(op, 0)) != 0) {
    RestoreFamily(op);
    mapTxbDealloc(&op->Tx);
    return Finish(op, s);
  }
  if (s_number == 0) {
    // The family goes from the tables now; its frames only once the tables are written.
    mapFamTabReturnFte(pcb->FamilyTable, op->FamilyIndex);
  } else if (last) {
    // The family's segment maps become stale by the new epoch base; they and the first-snapshot
    // structures go once the tables are written.
    mapEpochTabInit(&f->Epochs, MAP_EPOCH_SIZE, op->Tx->Sequence);
  } else {
    s = AddEpoch(op, MAP_EPE_DELETE, USHORT(1u << s_number), 0, 0);
    if (s == 0) AddSegMapParts(op, mapSegMapEagerDeleteSnap(pcb, f, s_number, ULONG(op->FamilyIndex)));
  }
  if (s == 0 && mapNamTabFindName(pcb->NameTable, name, &entry, &e) == 0) {
    mapNamTabReturnNte(pcb->NameTable, entry);
    mapNamTabRippleDown(pcb->NameTable, entry);
  }
  Write(op, s);
}

void RemoveTornDown(PVOID user, ULONG, PIRP, ULONG) {
  auto* op = static_cast<MapOp*>(user);
  mapRestartPoolFullWaiters(op->Pcb);
  Finish(op, 0);
}

// ---- Bind (2) and unbind (3) ---------------------------------------------------------------------------------

void BindDisk(MapOp* op) {
  QLCB* pcb = op->Pcb;
  const QlMgmtRequest* r = Request(op->Irp);
  QLUCB* disk = DiskExtension(Target(op->Irp));
  if (disk == nullptr) return Finish(op, QL_STATUS_BAD_PARAMETER);
  CHAR name[QL_NAME_SLOT];
  NameAt(r, qlpayload::kDiskName, name);
  Nte* e = nullptr;
  LONG entry = -1;
  if (ULONG s = mapNamTabFindName(pcb->NameTable, name, &entry, &e)) return Finish(op, s);
  Nte* disk_entry = nullptr;
  LONG disk_index = -1;
  if (e->Snapshot != 0) {
    if (ULONG s = mapNamTabFindSnapAndFam(pcb->NameTable, 0, e->Family, &disk_index, &disk_entry)) return Finish(op, s);
  }
  // A name shows on one device at a time: a second device would keep the maps after the first
  // one's unbind let the name be deleted.
  if (e->Flags & NTE_FLAG_BOUND) return Finish(op, MAP_STATUS_BOUND);
  op->Disk = disk;
  op->SavedDiskFamily = disk->FamilyNumber;
  op->SavedDiskSnapshot = disk->SnapshotNumber;
  op->FamilyIndex = e->Family;
  op->Family = FamilyAt(pcb, e->Family);
  op->Snapshot = e->Snapshot;
  disk->FamilyNumber = ULONG(e->Family);
  disk->SnapshotNumber = e->Snapshot;
  const ULONG letter = r->payload[qlpayload::kThirdName];
  if (letter == (e->DriveLetter & 0xFF)) return Written(op, 0);
  ULONG s = SaveNames(op);
  if (s == 0) s = mapTxbAlloc(&op->Tx, op->Irp, pcb);
  if (s == 0) {
    e->DriveLetter = letter;
    s = Stamp(op, 0);
    if (s != 0) mapTxbDealloc(&op->Tx);
  }
  if (s != 0) {
    RestoreNames(op);
    disk->FamilyNumber = op->SavedDiskFamily;
    disk->SnapshotNumber = op->SavedDiskSnapshot;
    return Finish(op, s);
  }
  Write(op, 0);
}

void UnbindDisk(MapOp* op) {
  QLCB* pcb = op->Pcb;
  QLUCB* disk = DiskExtension(Target(op->Irp));
  if (disk == nullptr || qlucbGetQLCB(Target(op->Irp)) != pcb) return Finish(op, QL_STATUS_NO_POOL);
  op->Disk = disk;
  Nte* e = nullptr;
  LONG entry = -1;
  if (ULONG s = mapNamTabFindSnapAndFam(pcb->NameTable, disk->SnapshotNumber, LONG(disk->FamilyNumber), &entry, &e)) {
    return Finish(op, s);
  }
  op->FamilyIndex = e->Family;
  op->Family = FamilyAt(pcb, e->Family);
  ULONG s = SaveNames(op);
  if (s == 0) s = mapTxbAlloc(&op->Tx, op->Irp, pcb);
  if (s == 0) {
    e->DriveLetter = 0;
    s = Stamp(op, 0);
    if (s != 0) mapTxbDealloc(&op->Tx);
  }
  if (s != 0) {
    RestoreNames(op);
    return Finish(op, s);
  }
  Write(op, 0);
}

// ---- After the writes -------------------------------------------------------------------------------------

void SnapTornDown(PVOID user, ULONG, PIRP, ULONG) {
  auto* op = static_cast<MapOp*>(user);
  RestoreFamily(op);
  RestoreNames(op);
  Finish(op, op->Status);
}

void Written(MapOp* op, ULONG status) {
  QLCB* pcb = op->Pcb;
  switch (op->Kind) {
    case OpKind::kCreateDisk:
      if (status != 0) CreateDiskUndo(op);
      return Finish(op, status);
    case OpKind::kCreateSnap:
      if (status == 0) return Finish(op, 0);
      RestoreSegMaps(op);
      if (op->FirstSnapBuilt) {
        op->Status = status;
        MapFirstSnap* fs = &op->FirstSnap;
        fs->Continue = SnapTornDown;
        fs->UserValue = op;
        fs->Status = status;
        return mapCreateFirstSnapError(fs, MAP_FS_TEARDOWN, op->Irp, 0);
      }
      RestoreFamily(op);
      RestoreNames(op);
      return Finish(op, status);
    case OpKind::kRemove: {
      if (status != 0) {
        RestoreSegMaps(op);
        RestoreFamily(op);
        RestoreNames(op);
        return Finish(op, status);
      }
      Fte* f = op->Family;
      if (op->Snapshot == 0) {
        mapDeallocFrames(pcb, op->FamilyIndex);
      } else if (op->LastSnapshot) {
        mapSegMapEagerDeleteSnap(pcb, f, op->Snapshot, ULONG(op->FamilyIndex));
        PrepareFirstSnap(&op->FirstSnap, pcb, f, op->Irp, RemoveTornDown, op);
        return mapCreateFirstSnapError(&op->FirstSnap, MAP_FS_TEARDOWN, op->Irp, 0);
      }
      mapRestartPoolFullWaiters(pcb);
      return Finish(op, 0);
    }
    case OpKind::kBind: {
      if (status != 0) {
        RestoreNames(op);
        op->Disk->FamilyNumber = op->SavedDiskFamily;
        op->Disk->SnapshotNumber = op->SavedDiskSnapshot;
        return Finish(op, status);
      }
      Nte* e = nullptr;
      LONG entry = -1;
      if (ULONG s = mapNamTabFindSnapAndFam(pcb->NameTable, op->Snapshot, op->FamilyIndex, &entry, &e)) {
        return Finish(op, s);
      }
      e->Flags |= NTE_FLAG_BOUND;
      QlPoolExtension* pool = ShopPoolOf(pcb);
      KIRQL saved;
      QlAcquireSpinLock(&pool->SpinLock, &saved);
      op->Disk->Pcb = pcb;
      op->Disk->PoolConfigLock = op->ConfigLock;
      QlReleaseSpinLock(&pool->SpinLock, saved);
      return Finish(op, 0);
    }
    case OpKind::kUnbind: {
      if (status != 0) {
        RestoreNames(op);
        return Finish(op, status);
      }
      Nte* e = nullptr;
      LONG entry = -1;
      ULONG s = mapNamTabFindSnapAndFam(pcb->NameTable, op->Disk->SnapshotNumber, LONG(op->Disk->FamilyNumber),
                                        &entry, &e);
      if (s == 0) e->Flags &= ~NTE_FLAG_BOUND;
      QlPoolExtension* pool = ShopPoolOf(pcb);
      KIRQL saved;
      QlAcquireSpinLock(&pool->SpinLock, &saved);
      op->Disk->Pcb = nullptr;
      QlReleaseSpinLock(&pool->SpinLock, saved);
      return Finish(op, s);
    }
  }
}

void Body(MapOp* op) {
  switch (op->Kind) {
    case OpKind::kCreateDisk:
      return CreateDisk(op);
    case OpKind::kCreateSnap:
      return CreateSnap(op);
    case OpKind::kRemove:
      return Remove(op);
    case OpKind::kBind:
      return BindDisk(op);
    case OpKind::kUnbind:
      return UnbindDisk(op);
  }
}

}  // namespace

void mapCreateDisk(QLCB*, ULONG, PIRP irp, ULONG) { Start(OpKind::kCreateDisk, irp); }
void mapCreateSnap(QLCB*, ULONG, PIRP irp, ULONG) { Start(OpKind::kCreateSnap, irp); }
void mapRemoveDisk(QLCB*, ULONG, PIRP irp, ULONG) { Start(OpKind::kRemove, irp); }
void mapBindDisk(QLCB*, ULONG, PIRP irp, ULONG) { Start(OpKind::kBind, irp); }
void mapUnbindDisk(QLCB*, ULONG, PIRP irp, ULONG) { Start(OpKind::kUnbind, irp); }
