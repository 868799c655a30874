// Query operations of the management channel: resource information (9), lists (10) and a pool's
// counters (11).
#include <cstring>

#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"
#include "snapshot_disk/maps/nametab.h"

namespace {

// Answers read-only queries by rewriting the request's payload in place or, for lists, by also
// filling a buffer whose address the payload carries. QlGetResourceInfo and QlListResource choose
// a helper by a type number in the payload, and QlGetStats gathers its counters itself. Helpers
// only return an API status; the entry points pass it to QlCompleteMgmt once on each path, so a
// helper must not complete the request. A list that has entries follows a fixed order: count,
// check the room, map the buffer, write, unmap, store the count.
constexpr ULONG kNameListEntry = 66;  // room qlapi reserves per listed name (a wide name)

void PutUlong(UCHAR* record, ULONG offset, ULONG value) { QlPayloadPutUlong(record, offset, value); }
void PutLonglong(UCHAR* record, ULONG offset, LONGLONG value) {
  QlPayloadPutUlonglong(record, offset, ULONGLONG(value));
}

// The lock is dropped before the return, so the answer is the state at one moment. Do not call
// this with the pool's spin lock already held: spin locks are not recursive.
ULONG OnlineOf(QlPoolExtension* pool) {
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  ULONG state = pool->OnlineState;
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return state;
}

// Resource information of a pool (type 2).
QlApiStatus PoolInfo(QlPoolExtension* pool, UCHAR* r) {
  QLCB* pcb = pool->Pcb;
  // An online pool without a control block is reported as missing, not as offline.
  if (pcb == nullptr) return QL_NO_SUCH_POOL;
  // The pool was looked up by the name at kPoolName; the reply's resource name is a separate field
  // and is filled from the pool's own copy.
  std::memcpy(r + qlresource::kResourceName, pool->PoolName, QL_NAME_SLOT);
  // The cast comes first so that the whole product is computed in 64 bits. If a sector is 512
  // bytes, 10,000 segments of 2,048 sectors make 10,485,760,000 bytes, which no longer fits in 32
  // bits, and are reported as 10,000 MB.
  ULONGLONG bytes = ULONGLONG(pcb->TotalSegments) * pcb->SegmentSize * QL_SECTOR_SIZE;
  PutUlong(r, qlresource::kCapacity, QlBytesToMbRoundedUp(bytes));
  PutUlong(r, qlresource::kCapacityUnits, QL_CAPACITY_MB);
  PutUlong(r, qlresource::kFlags, pool->ClusterFence.load() != QL_FENCE_LOCAL ? QL_POOL_INFO_CLUSTER : 0);
  // The part of the record from kUnion on has a different layout for each resource type. Here it
  // is a _qlpoolinfo, so every field offset is added to the start of the union.
  const ULONG u = qlresource::kUnion;
  PutLonglong(r, u + offsetof(_qlpoolinfo, gpiCreationDate), pcb->CreationTime);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiHighestUnit), pcb->HighestUnit);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiLowestUnit), pcb->LowestUnit);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiNoOfFreeSeg), pcb->FreeSegments);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiODSMajorVer), pcb->OdsMajorVersion);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiMaxFamily), pcb->MaxVirtualDisks);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiMaxUnits), pcb->MaxUnits);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiODSMinorVer), pcb->OdsMinorVersion);
  PutLonglong(r, u + offsetof(_qlpoolinfo, gpiDateMemberMod), pcb->UpdateTime);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiSegSize), pcb->SegmentSize);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiHomeBlockSeqNo), pcb->HomeblockSeqNo);
  PutUlong(r, u + offsetof(_qlpoolinfo, gpiUnitCount), pcb->UnitCount);
  return QL_SUCCESS;
}

// Copies the name-table entry of `name` and that of its family's virtual disk, under the pool spin
// lock (copy-on-write changes snapshots' owned space under it). The family's snapshot mask goes to
// *family_mask. False when either entry is missing.
bool LookUpDisk(QlPoolExtension* pool, PCSTR name, Nte* entry, Nte* family_disk, ULONG* family_mask) {
  QLCB* pcb = pool->Pcb;
  // The output parameters are left untouched on this path and whenever a lookup fails, so callers
  // must test the result before using them.
  if (pcb == nullptr) return false;
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  Nte* e = nullptr;
  Nte* vd = nullptr;
  // The order matters: the second lookup uses e->Family, and e is set only once the name has been
  // found. Snapshot number 0 selects the family's virtual disk, so for a virtual disk's own name
  // both lookups lead to the same disk.
  bool found = mapNamTabFindName(pcb->NameTable, name, nullptr, &e) == 0 &&
               mapNamTabFindSnapAndFam(pcb->NameTable, 0, e->Family, nullptr, &vd) == 0;
  if (found) {
    *entry = *e;
    *family_disk = *vd;
    *family_mask = mapFamTabSnapshotMask(pcb->FamilyTable, e->Family);
  }
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return found;
}

// Resource information of a virtual disk (type 1) or snapshot (type 3) named at 70.
QlApiStatus DiskInfo(QlPoolExtension* pool, UCHAR* r) {
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, r + qlresource::kResourceName);
  // The device supplies the drive letter and disk number, the name table the sizes and dates, so
  // the disk must be found in both places.
  PDEVICE_OBJECT device = QlGetDeviceObjectByName(name, &pool->DiskList, &pool->SpinLock, QlKindDisk);
  Nte entry{};
  Nte family_disk{};
  ULONG family_mask = 0;
  if (device == nullptr || !LookUpDisk(pool, name, &entry, &family_disk, &family_mask)) {
    return QL_NO_SUCH_DISK;
  }
  auto* disk = static_cast<QLUCB*>(device->DeviceExtension);
  // Whether this is a snapshot is decided by the name-table entry, not by the resource type the
  // caller asked for.
  const bool snapshot = entry.Snapshot != 0;
  // The capacity is that of the family's virtual disk even when a snapshot was named, because a
  // snapshot's own entry size counts only the space it owns.
  PutUlong(r, qlresource::kCapacity, QlSectorsToMb(family_disk.Size));
  PutUlong(r, qlresource::kCapacityUnits, QL_CAPACITY_MB);
  const ULONG u = qlresource::kUnion;
  PutLonglong(r, u + offsetof(snapinfo, gsnpiCreatedDate), entry.CreationTime);
  r[u + offsetof(snapinfo, gsnpiDriveString)] = static_cast<UCHAR>(disk->DriveLetter);
  PutUlong(r, u + offsetof(snapinfo, gsnpiUnitNumber), disk->DiskNumber);
  // A snapshot frees what it owns alone; a virtual disk frees its whole size only while its family
  // has no snapshot (snapshot mask 1).
  ULONG del_space = 0;
  // With mask 1, a virtual disk of 500 MB reports 500; with mask 3 it has a snapshot and reports
  // 0. A snapshot that owns 20 MB reports 20 whatever the mask is.
  if (snapshot || family_mask == 1) del_space = QlSectorsToMb(entry.Size);
  PutUlong(r, u + offsetof(snapinfo, gsnpiDelSpace), del_space);
  PutUlong(r, u + offsetof(snapinfo, gsnpiFamilyNumber), ULONG(entry.Family));
  PutUlong(r, u + offsetof(snapinfo, gsnpiSnapNumber), entry.Snapshot);
  return QL_SUCCESS;
}

// Resource information of a storage unit (type 4), its number at 244.
QlApiStatus UnitInfo(QlPoolExtension* pool, UCHAR* r) {
  ULONG n = QlPayloadGetUlong(r, qlresource::kUnitNumber);
  if (n >= QlDiskLimit()) return QL_BAD_UNIT_NUMBER;
  QlUnitFilterExtension* filter = QlGetUnitFilter(n);
  // Only a disk that has a unit filter can be queried; a disk number within the limit but without
  // a filter gets the same status as one out of range.
  if (filter == nullptr) return QL_BAD_UNIT_NUMBER;
  ULONG mb = 0;
  // The geometry is asked of the device below the filter, so the request does not pass through
  // this driver's own filter device.
  QlApiStatus status = QlFillInStorageUnitInformation(filter->LowerDevice, &mb);
  if (status != QL_SUCCESS) return status;
  PutUlong(r, qlresource::kCapacity, mb);
  PutUlong(r, qlresource::kUnitCapacity, mb);
  PutUlong(r, qlresource::kCapacityUnits, QL_CAPACITY_MB);
  PutUlong(r, qlresource::kUnitCapacityUnits, QL_CAPACITY_MB);
  // The type and GUID come from the unit records saved with the pool. If none of them has number
  // n, these two fields keep the bytes the caller sent and the call still succeeds.
  for (ULONG i = 0; i < QlSavedUnitCount(pool); ++i) {
    const UCHAR* saved = QlSavedUnit(pool, i);
    if (QlPayloadGetUlong(saved, offsetof(storageinfo, gsiUnitNumber)) != n) continue;
    std::memcpy(r + qlresource::kUnitType, saved + offsetof(storageinfo, gsiUnitType), sizeof(ULONG));
    std::memcpy(r + qlresource::kUnitId, saved + offsetof(storageinfo, gsiUnitId), sizeof(GUID));
    break;
  }
  return QL_SUCCESS;
}

// Maps the caller's list buffer (address at 8, byte length at 4). nullptr when it cannot be.
PMDL MapListBuffer(const UCHAR* payload, PIRP irp, PUCHAR* address) {
  ULONG length = QlPayloadGetUlong(payload, qlpayload::kListByteLength);
  // The payload has only a 32-bit field for the address, so it is first resolved against the
  // request.
  PVOID caller = QlResolveCallerAddress(irp, QlPayloadGetUlong(payload, qlpayload::kListBuffer), length);
  PMDL mdl = QlMapUserBuffer(caller, length, irp->RequestorMode);
  if (mdl == nullptr) return nullptr;
  *address = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (*address == nullptr) {
    // The buffer is released here because the caller gets no MDL to release. On success the caller
    // owns the MDL and must pass it to QlUnMapUserBuffer.
    QlUnMapUserBuffer(mdl);
    return nullptr;
  }
  return mdl;
}

// Answers "more room" when the byte length is below `needed`; true when the caller has room.
bool HasRoom(UCHAR* payload, ULONG needed, ULONG count) {
  // Three names need 3 * 66 = 198 bytes. A caller that offered 100 finds 198 as the byte length
  // and 3 as the count, and the list function then returns QL_BUFFER_TOO_SMALL without touching
  // the list buffer.
  if (QlPayloadGetUlong(payload, qlpayload::kListByteLength) >= needed) return true;
  QlPayloadPutUlong(payload, qlpayload::kListByteLength, needed);
  QlPayloadPutUlong(payload, qlpayload::kListCount, count);
  return false;
}

// Lists the names of a pool's virtual disks and snapshots, one slot per position of the name
// table. The count returned is the table's count, including positions that yield an empty name.
QlApiStatus ListPoolDisks(UCHAR* payload, PIRP irp) {
  CHAR pool_name[QL_NAME_SLOT];
  QlCopyName(pool_name, payload + qlpayload::kListPoolName);
  QlPoolExtension* pool = QlFindPool(pool_name);
  if (pool == nullptr) return QL_NO_SUCH_POOL;
  if (OnlineOf(pool) != QL_ONLINE || pool->Pcb == nullptr) return QL_POOL_OFFLINE;
  NamTab* table = pool->Pcb->NameTable;
  ULONG n = mapNamTabCount(table);
  // Keeps the multiplication below from wrapping. 65,075,262 entries still fit in 32 bits; one
  // more would need 4,294,967,358 bytes, which wraps to 62 and would let a tiny buffer pass the
  // room check.
  if (n > 0xFFFFFFFFu / kNameListEntry) return QL_SYSTEM_ERROR;
  if (!HasRoom(payload, n * kNameListEntry, n)) return QL_BUFFER_TOO_SMALL;
  // With no entries there is nothing to map, so a caller may ask with no buffer at all.
  if (n > 0) {
    PUCHAR names = nullptr;
    PMDL mdl = MapListBuffer(payload, irp, &names);
    if (mdl == nullptr) return QL_NO_MEMORY;
    for (ULONG i = 0; i < n; ++i) {
      // Cleared on every pass, so that the bytes after a name, or the whole slot of an entry
      // without a family, reach the caller as zeros and not as leftover stack contents.
      CHAR slot[QL_NAME_SLOT] = {};
      const Nte* entry = mapNamTabEntry(table, LONG(i));
      if (entry != nullptr && entry->Family != -1) std::memcpy(slot, entry->Name, sizeof entry->Name);
      std::memcpy(names + i * QL_NAME_SLOT, slot, QL_NAME_SLOT);
    }
    QlUnMapUserBuffer(mdl);
  }
  QlPayloadPutUlong(payload, qlpayload::kListCount, n);
  return QL_SUCCESS;
}

// Lists the online pools in two passes over the control extension's pool list. The lock is
// released between them because a caller's pages cannot be faulted in and locked at the raised
// IRQL of a spin lock.
QlApiStatus ListPools(UCHAR* payload, PIRP irp) {
  QlControlExtension* ctl = QlControl();
  // Must run with ctl->SpinLock held, since it walks the pool list.
  auto bound_pools = [ctl]() {
    ULONG n = 0;
    for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList; e = e->Flink) {
      if (CONTAINING_RECORD(e, QlPoolExtension, PoolLink)->OnlineState == QL_ONLINE) ++n;
    }
    return n;
  };
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  ULONG n = bound_pools();
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  // No count is stored here; QlListResource has already set it to 0 before the call.
  if (n == 0) return QL_SUCCESS;
  if (!HasRoom(payload, n * kNameListEntry, n)) return QL_BUFFER_TOO_SMALL;
  PUCHAR names = nullptr;
  PMDL mdl = MapListBuffer(payload, irp, &names);
  if (mdl == nullptr) return QL_NO_MEMORY;
  // The names are written into locked memory; at most n of them, the room checked above.
  ULONG count = 0;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  // The list may have changed since the first pass. The bound on count keeps pools that came
  // online meanwhile from being written past the room that was checked.
  for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList && count < n; e = e->Flink) {
    QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
    if (pool->OnlineState != QL_ONLINE) continue;
    std::memcpy(names + count * QL_NAME_SLOT, pool->PoolName, QL_NAME_SLOT);
    ++count;
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  QlUnMapUserBuffer(mdl);
  // This is the number actually written, which is below n if a pool went offline between the
  // passes.
  QlPayloadPutUlong(payload, qlpayload::kListCount, count);
  return QL_SUCCESS;
}

// Lists the disk numbers of a pool's units as packed ULONGs, taken from the unit records saved
// with the pool, so three units need 12 bytes.
QlApiStatus ListPoolUnits(UCHAR* payload, PIRP irp) {
  CHAR pool_name[QL_NAME_SLOT];
  QlCopyName(pool_name, payload + qlpayload::kListPoolName);
  QlPoolExtension* pool = QlFindPool(pool_name);
  if (pool == nullptr) return QL_NO_SUCH_POOL;
  if (OnlineOf(pool) != QL_ONLINE) return QL_POOL_OFFLINE;
  ULONG n = QlSavedUnitCount(pool);
  // QlSavedUnitCount caps n at QL_MAX_UNITS, which bounds this product.
  if (!HasRoom(payload, n * ULONG(sizeof(ULONG)), n)) return QL_BUFFER_TOO_SMALL;
  if (n > 0) {
    PUCHAR numbers = nullptr;
    PMDL mdl = MapListBuffer(payload, irp, &numbers);
    if (mdl == nullptr) return QL_NO_MEMORY;
    for (ULONG i = 0; i < n; ++i) {
      std::memcpy(numbers + i * sizeof(ULONG),
                  QlSavedUnit(pool, i) + offsetof(storageinfo, gsiUnitNumber), sizeof(ULONG));
    }
    QlUnMapUserBuffer(mdl);
  }
  QlPayloadPutUlong(payload, qlpayload::kListCount, n);
  return QL_SUCCESS;
}

}  // namespace

NTSTATUS QlGetResourceInfo(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  UCHAR* r = request->payload + qlpayload::kResource;
  CHAR pool_name[QL_NAME_SLOT];
  QlCopyName(pool_name, r + qlresource::kPoolName);
  QlPoolExtension* pool = QlFindPool(pool_name);
  if (pool == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_POOL);
  // A pool the cluster lease fenced is off line until it is unbound.
  if (OnlineOf(pool) != QL_ONLINE || QlPoolFenced(pool)) return QlCompleteMgmt(request, irp, QL_POOL_OFFLINE);
  ULONG type = QlPayloadGetUlong(r, qlresource::kType);
  QlApiStatus status;
  switch (type) {
    case QL_RESOURCE_POOL:
      status = PoolInfo(pool, r);
      break;
    case QL_RESOURCE_VIRTUAL_DISK:
    // Both types share one helper, which finds out from the name table which of the two the name
    // belongs to.
    case QL_RESOURCE_SNAPSHOT:
      status = DiskInfo(pool, r);
      break;
    case QL_RESOURCE_STORAGE_UNIT:
      status = UnitInfo(pool, r);
      break;
    default:
      status = QL_BAD_RESOURCE_TYPE;
      break;
  }
  return QlCompleteMgmt(request, irp, status);
}

NTSTATUS QlListResource(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  UCHAR* payload = request->payload;
  request->status = QL_SUCCESS;
  QlApiStatus status = QL_SUCCESS;
  switch (QlPayloadGetUlong(payload, qlpayload::kListType)) {
    case QL_LIST_POOL_DISKS:
      status = ListPoolDisks(payload, irp);
      break;
    case QL_LIST_POOLS:
      // Set beforehand because ListPools returns success without storing a count when no pool is
      // online.
      QlPayloadPutUlong(payload, qlpayload::kListCount, 0);
      status = ListPools(payload, irp);
      break;
    case QL_LIST_POOL_UNITS:
      status = ListPoolUnits(payload, irp);
      break;
    default:  // snapshots alone and unknown types: no entries
      QlPayloadPutUlong(payload, qlpayload::kListCount, 0);
      break;
  }
  return QlCompleteMgmt(request, irp, status);
}

NTSTATUS QlGetStats(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  CHAR pool_name[QL_NAME_SLOT];
  QlCopyName(pool_name, request->payload + qlpayload::kPoolName);
  QlPoolExtension* pool = QlFindPool(pool_name);
  if (pool == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_POOL);
  KIRQL saved;
  // The state, the control block pointer and the counters are read under one hold of the lock, so
  // the pool cannot be tested as online in one state and read in another.
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  QLCB* pcb = pool->Pcb;
  bool bound = pool->OnlineState == QL_ONLINE && pcb != nullptr;
  if (bound) {
    UCHAR* s = request->payload + qlpayload::kPoolStats;
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfCopyOuts), pcb->CopyOuts);
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfDiskReads), pcb->DiskReads);
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfDiskWrites), pcb->DiskWrites);
    // The sum is narrowed to the 32-bit field of the reply, so only its low 32 bits are reported.
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfQlReads), ULONG(pcb->QlIoCounts.Sum(QlIoReads)));
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfQlWrites), ULONG(pcb->QlIoCounts.Sum(QlIoWrites)));
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfSplitQlReads), pcb->SplitReads);
    PutUlong(s, offsetof(_qlgetpoolstats, gpsNoOfSplitQlWrites), pcb->SplitWrites);
  }
  QlReleaseSpinLock(&pool->SpinLock, saved);
  // The request is completed only after the lock is released; bound carries the outcome across,
  // and an unbound pool leaves the statistics fields as they were.
  return QlCompleteMgmt(request, irp, bound ? QL_SUCCESS : QL_POOL_OFFLINE);
}
