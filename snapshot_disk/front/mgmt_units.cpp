// Storage-unit operations of the management channel: reserve (13), release (14), available units
// (15), unit GUIDs (16, 17), and the unit filters they attach.
#include <cstdio>
#include <cstring>

#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"

// ---- Helpers --------------------------------------------------------------------------------------

QlPoolExtension* QlFindPool(PCSTR name) {
  QlControlExtension* ctl = QlControl();
  // The search takes the control extension's spin lock itself, so callers must not hold it. A pool
  // is returned whatever its online state; callers that need it online test that separately.
  PDEVICE_OBJECT device = QlGetDeviceObjectByName(name, &ctl->PoolList, &ctl->SpinLock, QlKindPool);
  return device == nullptr ? nullptr : static_cast<QlPoolExtension*>(device->DeviceExtension);
}

ULONG QlDiskLimit() {
  ULONG count = IoGetConfigurationInformation()->DiskCount;
  // The cap ties the system's disk count to the size of UnitTable: a disk number below this limit
  // can be used as an index into the table without another check.
  return count < QL_UNIT_TABLE_SIZE ? count : QL_UNIT_TABLE_SIZE;
}

NTSTATUS QlOpenDiskDevice(ULONG disk_number, ULONG partition, PFILE_OBJECT* file,
                          PDEVICE_OBJECT* device) {
  UNICODE_STRING name;
  NTSTATUS status = QlMakeUnicodeString("\\Device\\Harddisk%d\\Partition%d", LONG(disk_number),
                                        LONG(partition), &name);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT top = nullptr;
  status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, file, &top);
  // The name is needed only for the open, so it is freed before the status is examined, on success
  // and failure alike.
  RtlFreeUnicodeString(&name);
  // IoGetDeviceObjectPointer returns the top of the device stack in its last argument. Callers get
  // the device that the name itself opened, which is the one whose VPB QlCheckForMountedVolumes
  // inspects. The reference is on the file object: on success the caller must dereference it, and
  // only once it is done with the device.
  if (NT_SUCCESS(status)) *device = (*file)->DeviceObject;
  return status;
}

ULONG QlSavedUnitCount(const QlPoolExtension* pool) {
  if (pool->SavedRequest == nullptr) return 0;
  ULONG count = QlPayloadGetUlong(pool->SavedRequest, qlpayload::kUnitCount);
  // The count comes out of a stored request, so it is capped to keep loops within the record
  // array.
  return count < QL_MAX_UNITS ? count : QL_MAX_UNITS;
}

const UCHAR* QlSavedUnit(const QlPoolExtension* pool, ULONG i) {
  // Returns a pointer into the saved request, not a copy. The index must be below
  // QlSavedUnitCount, which is 0 when there is no saved request; nothing is checked here.
  return pool->SavedRequest + qlpayload::kUnits + i * sizeof(storageinfo);
}

// Returns 1 if the disk belongs to a pool by either of two signs: its filter points to a member,
// or a pool's saved request names its number. The second sign also covers a disk without a filter.
ULONG QlIsPoolMember(ULONG disk_number) {
  QlControlExtension* ctl = QlControl();
  ULONG member = 0;
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  // The table is read directly because the lock is already held; calling QlGetUnitFilter here
  // would try to take the same spin lock again and hang.
  QlUnitFilterExtension* filter =
      disk_number < QL_UNIT_TABLE_SIZE ? ctl->UnitTable[disk_number] : nullptr;
  if (filter != nullptr && filter->Member != nullptr) member = 1;
  for (PLIST_ENTRY e = ctl->PoolList.Flink; e != &ctl->PoolList && !member; e = e->Flink) {
    QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
    for (ULONG i = 0; i < QlSavedUnitCount(pool); ++i) {
      if (QlPayloadGetUlong(QlSavedUnit(pool, i), offsetof(storageinfo, gsiUnitNumber)) ==
          disk_number) {
        member = 1;
      }
    }
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  return member;
}

QlUnitFilterExtension* QlGetUnitFilter(ULONG disk_number) {
  // Any disk number may be passed in; one beyond the table simply has no filter.
  if (disk_number >= QL_UNIT_TABLE_SIZE) return nullptr;
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  QlUnitFilterExtension* filter = ctl->UnitTable[disk_number];
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  return filter;
}

ULONG QlSectorsToMb(ULONGLONG sectors) {
  ULONGLONG bytes = sectors * QL_SECTOR_SIZE;
  ULONGLONG mb = bytes >> 20;
  // A partial megabyte is rounded up only above the first one: 1,572,864 bytes give 2, but 524,288
  // bytes give 0. QlBytesToMbRoundedUp would answer 1 for the latter, so the two are not
  // interchangeable.
  if ((bytes & 0xFFFFF) != 0 && mb != 0) ++mb;
  return ULONG(mb);
}

// Adding one byte less than a megabyte rounds any remainder up: 1,048,576 bytes stay 1 MB, and
// 1,048,577 bytes become 2.
ULONG QlBytesToMbRoundedUp(ULONGLONG bytes) { return ULONG((bytes + 0xFFFFF) >> 20); }

QlApiStatus QlFillInStorageUnitInformation(PDEVICE_OBJECT device, ULONG* capacity_mb) {
  DISK_GEOMETRY geometry{};
  if (!NT_SUCCESS(QlDoIOControlOnDevice(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry,
                                        sizeof geometry))) {
    // Any failure of the geometry request is reported with this status, and *capacity_mb is not
    // written.
    return QL_NO_MEMORY;
  }
  // The cast makes the whole product 64-bit. With 1,000 cylinders, 255 tracks, 63 sectors and 512
  // bytes it is 8,225,280,000 bytes, too much for 32 bits, and is reported as 7,845 MB.
  ULONGLONG bytes = ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder *
                    geometry.SectorsPerTrack * geometry.BytesPerSector;
  *capacity_mb = QlBytesToMbRoundedUp(bytes);
  return QL_SUCCESS;
}

// ---- Mounted volumes and the system disk ------------------------------------------------------------

ULONG QlCheckForMountedVolumes(PDEVICE_OBJECT device, ULONG disk_number) {
  constexpr ULONG kLayoutBuffer = 4100;
  auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(
      ExAllocatePoolWithTag(NonPagedPool, kLayoutBuffer, QL_POOL_TAG));
  // Answering 1 means mounted. When the layout cannot be read the disk is treated as in use, so a
  // failure never makes a disk look free.
  if (layout == nullptr) return 1;
  std::memset(layout, 0, kLayoutBuffer);
  if (!NT_SUCCESS(QlDoIOControlOnDevice(device, IOCTL_DISK_GET_DRIVE_LAYOUT, layout, kLayoutBuffer))) {
    ExFreePoolWithTag(layout, QL_POOL_TAG);
    return 1;
  }
  // Partition numbers run from 1 to the entry count; every one that exists is looked at.
  ULONG count = layout->PartitionCount;
  ExFreePoolWithTag(layout, QL_POOL_TAG);
  // The layout structure has 8 bytes before its entries. At 32 bytes per PARTITION_INFORMATION the
  // buffer holds (4100 - 8) / 32 = 127 entries, which bounds the number of opens below.
  const ULONG max_entries = (kLayoutBuffer - 8) / sizeof(PARTITION_INFORMATION);
  if (count > max_entries) count = max_entries;
  for (ULONG number = 1; number <= count; ++number) {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT partition = nullptr;
    // A partition number that cannot be opened is passed over, unlike a failure to read the
    // layout, which counts as mounted.
    if (!NT_SUCCESS(QlOpenDiskDevice(disk_number, number, &file, &partition))) continue;
    PVPB vpb = partition->Vpb;
    // A partition device without a VPB counts as mounted too, since nothing shows that it is free.
    bool mounted = vpb == nullptr || (vpb->Flags & VPB_MOUNTED) != 0;
    // The flags have been read by now; the file object keeps the partition device referenced until
    // this point.
    ObDereferenceObject(file);
    if (mounted) return 1;
  }
  return 0;
}

ULONG QlCheckIfUnitHasMountedVolumes(ULONG disk_number) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  // A disk that cannot be opened is reported as having mounted volumes, which also keeps absent
  // disk numbers out of the available list.
  if (!NT_SUCCESS(QlOpenDiskDevice(disk_number, 0, &file, &device))) return 1;
  ULONG answer = 1;
  // The system disk test comes first, and only a disk that passes both tests gets the answer 0.
  if (QlCheckIfSystemDisk(device) == 0 && QlCheckForMountedVolumes(device, disk_number) == 0) {
    answer = 0;
  }
  ObDereferenceObject(file);
  return answer;
}

// ---- Unit filters ---------------------------------------------------------------------------------

NTSTATUS QlAttachToStorageUnit(ULONG disk_number) {
  // Because of the short circuit, the number is checked against the table before anything is
  // opened. This driver's own disks and disks with mounted volumes are refused, so a filter is
  // never put on them here.
  if (disk_number >= QL_UNIT_TABLE_SIZE || QlIsDiskQuillet(disk_number) ||
      QlCheckIfUnitHasMountedVolumes(disk_number)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT target = nullptr;
  NTSTATUS status = QlOpenDiskDevice(disk_number, 0, &file, &target);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT filter_device = nullptr;
  status = IoCreateDevice(gQlDriverObject, sizeof(QlUnitFilterExtension), nullptr,
                          FILE_DEVICE_UNKNOWN, 0, FALSE, &filter_device);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  // The returned device is whatever was on top of the stack at that moment, which need not be
  // target. Requests must go to this one, or filters in between would be skipped.
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(filter_device, target);
  // Once the filter is attached the opened file is no longer needed, whether or not the attachment
  // succeeded.
  ObDereferenceObject(file);
  if (lower == nullptr) {
    IoDeleteDevice(filter_device);
    return STATUS_NO_SUCH_DEVICE;
  }
  auto* filter = static_cast<QlUnitFilterExtension*>(filter_device->DeviceExtension);
  // The filter starts as attached with an empty identity. QlReserveStorageUnit later turns it into
  // a reserved one.
  filter->Kind = QlKindUnitAttached;
  filter->ReservedAs = GUID{};
  filter->DiskNumber = disk_number;
  filter->LowerDevice = lower;
  filter->DeviceObject = filter_device;
  // The I/O manager prepares buffers according to the top device's flags, so the filter must
  // announce the same buffering method as the device below it.
  filter_device->Flags |= lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
  // The I/O manager clears this flag only for devices created in DriverEntry. Until it is cleared
  // here, nothing can open or attach to the filter device.
  filter_device->Flags &= ~DO_DEVICE_INITIALIZING;

  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  bool taken = ctl->UnitTable[disk_number] != nullptr;
  if (!taken) ctl->UnitTable[disk_number] = filter;
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  // The caller still gets success, since the disk does have a filter, though not the one made
  // here.
  if (taken) {  // another request attached a filter meanwhile: keep that one
    IoDetachDevice(lower);
    IoDeleteDevice(filter_device);
  }
  return STATUS_SUCCESS;
}

void QlDetachFromStorageUnit(ULONG disk_number) {
  if (disk_number >= QL_UNIT_TABLE_SIZE) return;
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  // The slot is read and cleared under one hold of the lock, so of two concurrent calls only one
  // gets the filter and deletes it.
  QlUnitFilterExtension* filter = ctl->UnitTable[disk_number];
  ctl->UnitTable[disk_number] = nullptr;
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  if (filter == nullptr) return;
  // Detaching and deleting need passive level, so both happen after the spin lock is released.
  // IoDetachDevice takes the lower device, not the filter itself.
  IoDetachDevice(filter->LowerDevice);
  IoDeleteDevice(filter->DeviceObject);
}

// ---- Unit GUID sector ----------------------------------------------------------------------------------

namespace {

// A byte offset, not a sector number. This same sector holds the homeblock once the disk is a
// pool's unit, so writing a GUID there would destroy it.
constexpr LONGLONG kGuidSectorOffset = 512;

// The device to transfer a unit's sectors through: the filter's lower device when the unit has a
// filter, else the disk's opened "Partition0" (the file object is handed back to drop later).
PDEVICE_OBJECT UnitTransferDevice(ULONG disk_number, PFILE_OBJECT* file) {
  *file = nullptr;
  // On this path *file stays null, which tells the caller that there is no reference to drop.
  if (QlUnitFilterExtension* filter = QlGetUnitFilter(disk_number)) return filter->LowerDevice;
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(QlOpenDiskDevice(disk_number, 0, file, &device))) {
    char name[64];
    std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition0", unsigned(disk_number));
    QlLogEntry(gQlControlDevice, QL_MSG_NO_DEVICE_POINTER, name);
    return nullptr;
  }
  return device;
}

}  // namespace

// Returns 1 only if the sector was written. No check is made here on whether the disk may be
// overwritten; QlWriteGuidOnDisk makes those checks before calling.
ULONG QlWriteGuidOnPhysicalDisk(const GUID* guid, ULONG disk_number) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = UnitTransferDevice(disk_number, &file);
  if (device == nullptr) return 0;
  ULONG written = 0;
  auto* sector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (sector != nullptr) {
    // The GUID takes the first 16 bytes and the rest of the sector is written as zeros, so
    // whatever it held before is lost.
    std::memset(sector, 0, QL_SECTOR_SIZE);
    std::memcpy(sector, guid, sizeof *guid);
    if (NT_SUCCESS(QlReadWriteBlockFromDisk(device, sector, kGuidSectorOffset, IRP_MJ_WRITE))) {
      written = 1;
    } else {
      QlLogEntry(gQlControlDevice, QL_MSG_DISK_IO_FAILED, nullptr);
    }
    ExFreePoolWithTag(sector, QL_POOL_TAG);
  }
  // Dropped only after the transfer, because this reference keeps an unfiltered disk's device
  // open.
  if (file != nullptr) ObDereferenceObject(file);
  return written;
}

ULONG QlCheckForGuidOnDisk(ULONG disk_number, const GUID* guid) {
  // A pool's units and this driver's own disks always answer 0 without being read, even if the
  // GUID would match.
  if (QlIsPoolMember(disk_number) || QlIsDiskQuillet(disk_number)) return 0;
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = UnitTransferDevice(disk_number, &file);
  if (device == nullptr) return 0;
  ULONG found = 0;
  auto* sector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (sector != nullptr) {
    if (NT_SUCCESS(QlReadWriteBlockFromDisk(device, sector, kGuidSectorOffset, IRP_MJ_READ))) {
      // Only the leading 16 bytes are compared. A failed read or allocation also gives 0, so the
      // answer 0 does not prove that the GUID is absent.
      found = QlMemCmp(sector, guid, sizeof *guid) == 0 ? 1 : 0;
    } else {
      QlLogEntry(gQlControlDevice, QL_MSG_DISK_IO_FAILED, nullptr);
    }
    ExFreePoolWithTag(sector, QL_POOL_TAG);
  }
  if (file != nullptr) ObDereferenceObject(file);
  return found;
}

// ---- Operations -------------------------------------------------------------------------------------

namespace {

ULONG UnitNumberOf(const UCHAR* record) {
  return QlPayloadGetUlong(record, offsetof(storageinfo, gsiUnitNumber));
}
GUID UnitIdOf(const UCHAR* record) {
  GUID guid;
  std::memcpy(&guid, record + offsetof(storageinfo, gsiUnitId), sizeof guid);
  return guid;
}

// Whether a reservation on this node holds the disk as another identity than `guid`.
bool UnitIsReservedAsOther(ULONG disk_number, const GUID& guid) {
  QlUnitFilterExtension* filter = QlGetUnitFilter(disk_number);
  // A filter that is merely attached, or reserved with an empty identity, blocks nothing. An empty
  // guid does count as different from a reserved identity, whereas QlReserveStorageUnit accepts
  // it.
  return filter != nullptr && filter->Kind == QlKindUnitReserved && filter->ReservedAs != GUID{} &&
         filter->ReservedAs != guid;
}

// A free disk: no filter, not one of this driver's disks, not a pool's unit, no mounted volume.
bool IsAvailableUnit(ULONG disk_number) {
  // The cheap table lookup comes first and the mounted-volume test, which opens the disk and its
  // partitions, last.
  return QlGetUnitFilter(disk_number) == nullptr && !QlIsDiskQuillet(disk_number) &&
         !QlIsPoolMember(disk_number) && QlCheckIfUnitHasMountedVolumes(disk_number) == 0;
}

}  // namespace

NTSTATUS QlReserveStorageUnit(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  // The number is the caller's; the limit test that follows must come before it is used as an
  // index into UnitTable.
  ULONG n = UnitNumberOf(request->payload + qlpayload::kUnitRecord);
  // This driver's own virtual disks and snapshots never become storage units.
  if (n >= QlDiskLimit() || QlIsDiskQuillet(n)) return QlCompleteMgmt(request, irp, QL_BAD_UNIT_NUMBER);
  // Attaching makes its own checks for mounted volumes, so a disk in use is refused here with the
  // same status as a bad number.
  if (QlGetUnitFilter(n) == nullptr && !NT_SUCCESS(QlAttachToStorageUnit(n))) {
    return QlCompleteMgmt(request, irp, QL_BAD_UNIT_NUMBER);
  }
  // A unit is reserved again under the identity it was reserved as (each node's start, each pool
  // resource's online does so), never under another: two pool creations racing for one disk from two
  // nodes gave it two identities, and both went on to make a pool of it. The first reservation on the
  // node decides.
  const GUID id = UnitIdOf(request->payload + qlpayload::kUnitRecord);
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  // Looked up again under the lock, since a release may have removed the filter after the test
  // above. In that case filter is null and the request ends with QL_BAD_UNIT_NUMBER.
  QlUnitFilterExtension* filter = ctl->UnitTable[n];
  bool other = false;
  if (filter != nullptr) {
    // An empty GUID on either side is no conflict. A unit reserved as A accepts A or an empty id,
    // and refuses B with QL_DISK_IN_USE.
    other = filter->ReservedAs != GUID{} && id != GUID{} && filter->ReservedAs != id;
    if (!other) {
      filter->Kind = QlKindUnitReserved;
      // The identity is set only while it is empty, so reserving again without an id does not
      // erase it.
      if (filter->ReservedAs == GUID{}) filter->ReservedAs = id;
    }
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  if (other) return QlCompleteMgmt(request, irp, QL_DISK_IN_USE);
  return QlCompleteMgmt(request, irp, filter != nullptr ? QL_SUCCESS : QL_BAD_UNIT_NUMBER);
}

NTSTATUS QlReleaseStorageUnit(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  ULONG n = UnitNumberOf(request->payload + qlpayload::kUnitRecord);
  if (n >= QlDiskLimit()) return QlCompleteMgmt(request, irp, QL_BAD_UNIT_NUMBER);
  // Releasing a disk that has no filter succeeds, so a repeated release does no harm.
  if (QlGetUnitFilter(n) == nullptr) return QlCompleteMgmt(request, irp, QL_SUCCESS);
  // A pool's unit must keep its filter, so the request is refused before anything is detached.
  if (QlIsPoolMember(n) || QlIsDiskQuillet(n)) return QlCompleteMgmt(request, irp, QL_DISK_IN_USE);
  QlDetachFromStorageUnit(n);
  return QlCompleteMgmt(request, irp, QL_SUCCESS);
}

// Works in two passes over the disk numbers: the first only counts, to check the caller's room,
// and the second tests each disk again and writes its record.
NTSTATUS QlGetAvailableStorageUnits(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  UCHAR* payload = request->payload;
  QlPayloadPutUlong(payload, qlpayload::kListCount, 0);
  ULONG limit = QlDiskLimit();
  ULONG n = 0;
  for (ULONG i = 0; i < limit; ++i) {
    if (IsAvailableUnit(i)) ++n;
  }
  ULONG byte_length = QlPayloadGetUlong(payload, qlpayload::kListByteLength);
  if (n == 0) return QlCompleteMgmt(request, irp, QL_SUCCESS);
  // Only the needed byte length is reported; unlike in HasRoom, the list count stays 0.
  if (byte_length < n * sizeof(storageinfo)) {
    QlPayloadPutUlong(payload, qlpayload::kListByteLength, n * ULONG(sizeof(storageinfo)));
    return QlCompleteMgmt(request, irp, QL_BUFFER_TOO_SMALL);
  }
  PVOID address =
      QlResolveCallerAddress(irp, QlPayloadGetUlong(payload, qlpayload::kListBuffer), byte_length);
  PMDL mdl = QlMapUserBuffer(address, byte_length, irp->RequestorMode);
  if (mdl == nullptr) return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  auto* units = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ULONG count = 0;
  // Disks may have become free since the count was taken, so writing stops after n records, the
  // number the room was checked for.
  for (ULONG i = 0; i < limit && count < n && units != nullptr; ++i) {
    if (!IsAvailableUnit(i)) continue;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(QlOpenDiskDevice(i, 0, &file, &device))) continue;
    ULONG mb = 0;
    QlApiStatus filled = QlFillInStorageUnitInformation(device, &mb);
    ObDereferenceObject(file);
    // A disk whose capacity cannot be read is left out. Since count does not advance, the records
    // stay packed without gaps.
    if (filled != QL_SUCCESS) continue;
    UCHAR* record = units + count * sizeof(storageinfo);
    QlPayloadPutUlong(record, offsetof(storageinfo, gsiUnitNumber), i);
    QlPayloadPutUlong(record, offsetof(storageinfo, gsiUnitType), 1);
    QlPayloadPutUlong(record, offsetof(storageinfo, gsiCapacityUnits), QL_CAPACITY_MB);
    QlPayloadPutUlong(record, offsetof(storageinfo, gsiUnitCapacity), mb);
    ++count;
  }
  QlUnMapUserBuffer(mdl);
  // Stores the number of records written, which may be lower than the n counted in the first pass.
  QlPayloadPutUlong(payload, qlpayload::kListCount, count);
  return QlCompleteMgmt(request, irp, QL_SUCCESS);
}

NTSTATUS QlWriteGuidOnDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  ULONG count = QlPayloadGetUlong(request->payload, qlpayload::kUnitCount);
  // Keeps the loop within the payload's array of unit records.
  if (count > QL_MAX_UNITS) return QlCompleteMgmt(request, irp, QL_BAD_UNIT_ID);
  bool all_written = true;
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* record = request->payload + qlpayload::kUnits + i * sizeof(storageinfo);
    ULONG n = UnitNumberOf(record);
    if (n >= QlDiskLimit()) {
      all_written = false;
      // A number out of range ends the loop, while a disk that is refused or fails to write only
      // marks the result and the remaining units are still tried. GUIDs already written are not
      // undone, so QL_BAD_UNIT_ID can follow a partial write.
      break;
    }
    // Sector 1 of a pool's unit holds its homeblock, and this driver's disks hold user data. A unit
    // reserved here keeps the identity it is reserved as: a pool creation on another node of a
    // cluster gave it and may be about to write the homeblock.
    GUID guid = UnitIdOf(record);
    // The write comes last in the chain, so it is reached only when none of the three tests
    // objects.
    if (QlIsPoolMember(n) || QlIsDiskQuillet(n) || UnitIsReservedAsOther(n, guid) ||
        !QlWriteGuidOnPhysicalDisk(&guid, n)) {
      all_written = false;
    }
  }
  return QlCompleteMgmt(request, irp, all_written ? QL_SUCCESS : QL_BAD_UNIT_ID);
}

NTSTATUS QlGetUnitNoByGuid(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  UCHAR* record = request->payload + qlpayload::kUnitRecord;
  GUID guid = UnitIdOf(record);
  ULONG limit = QlDiskLimit();
  ULONG n = UnitNumberOf(record);
  // The number in the record serves as a hint. If that disk carries the GUID the record is already
  // right and no other disk needs to be read.
  if (n < limit && QlCheckForGuidOnDisk(n, &guid)) return QlCompleteMgmt(request, irp, QL_SUCCESS);
  for (ULONG i = 0; i < limit; ++i) {
    if (QlIsDiskQuillet(i)) continue;
    // QlCheckForGuidOnDisk answers 0 for a pool's units, so such a disk can be found here only
    // through ReDoesGuidMatch. The first match in ascending order wins.
    if (QlCheckForGuidOnDisk(i, &guid) || ReDoesGuidMatch(&guid, i)) {
      QlPayloadPutUlong(record, offsetof(storageinfo, gsiUnitNumber), i);
      return QlCompleteMgmt(request, irp, QL_SUCCESS);
    }
  }
  return QlCompleteMgmt(request, irp, QL_BAD_UNIT_ID);
}
