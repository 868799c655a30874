// Request dispatch: create and close, reads and writes, and the device controls of every device
// kind, with the partition-device upkeep of the disk controls.
#include <cstring>

#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"
#include "snapshot_disk/core/ql_anchor.h"

namespace {

// Admits a device to DiskOf, to the sector checks of QlReadWrite and to DiskControl. A kind added
// here must have a QLUCB, or a QlPartitionExtension with a parent, as its extension.
bool IsDiskKind(ULONG kind) {
  return kind == QlKindDisk || kind == QlKindDiskAlt || kind == QlKindPartition;
}

// The whole disk of a disk or partition device.
QLUCB* DiskOf(PDEVICE_OBJECT device) {
  // The kind must have passed IsDiskKind: whatever is not a partition is cast to QLUCB without a
  // check, so a pool or control extension would be read with the wrong layout.
  if (QlKindOf(device) == QlKindPartition) {
    return static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent;
  }
  return static_cast<QLUCB*>(device->DeviceExtension);
}

// A partition answers from its own field, which CreatePartitionDevice copies from the disk, not
// from the disk's current one. Kinds without such a field, the control device among them, count as
// online.
ULONG OnlineStateOf(PDEVICE_OBJECT device) {
  switch (QlKindOf(device)) {
    case QlKindPool:
      return static_cast<QlPoolExtension*>(device->DeviceExtension)->OnlineState;
    case QlKindDisk:
    case QlKindDiskAlt:
      return static_cast<QLUCB*>(device->DeviceExtension)->OnlineState;
    case QlKindPartition:
      return static_cast<QlPartitionExtension*>(device->DeviceExtension)->OnlineState;
    default:
      return QL_ONLINE;
  }
}

// Adds one to the pool's counter and to the driver-wide one, on the calling processor's line, so
// no lock is taken. The caller must have found the disk's Pcb to be non-null.
void CountInPool(QLCB* pcb, bool read) {
  const QlIoCounter counter = read ? QlIoReads : QlIoWrites;
  const unsigned line = zhk::ThisShardLine();
  pcb->QlIoCounts.AddOn(line, counter, 1);
  gQlAnchor.QlIoCounts.AddOn(line, counter, 1);
}

}  // namespace

NTSTATUS QlCreateClose(PDEVICE_OBJECT /*device*/, PIRP irp) {
  return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QlMisc(PDEVICE_OBJECT /*device*/, PIRP irp) {
  return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QlCompletionRoutine(PDEVICE_OBJECT /*device*/, PIRP irp, PVOID /*context*/) {
  // A driver that sets a completion routine must carry the pending mark up to its own stack
  // location itself. Without this, a request that the lower device left pending would look
  // finished at once to whoever sent it.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // Any status but STATUS_MORE_PROCESSING_REQUIRED lets completion go on up the stack.
  return STATUS_SUCCESS;
}

NTSTATUS QlPassThrough(PDEVICE_OBJECT device, PIRP irp) {
  auto* filter = static_cast<QlUnitFilterExtension*>(device->DeviceExtension);
  // The lower device gets the same parameters in its own stack location. The three TRUE values
  // below have the routine called on success, error and cancellation alike, so the pending mark is
  // carried up in each case.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, QlCompletionRoutine, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(filter->LowerDevice, irp);
}

// ---- Reads and writes ---------------------------------------------------------------------------------

NTSTATUS QlReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  ULONG kind = QlKindOf(device);
  if (kind == QlKindUnitAttached) return QlPassThrough(device, irp);
  if (kind == QlKindUnitReserved) {
    QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!IsDiskKind(kind)) {
    // The control device answers with no data; a pool device carries no data to read or write.
    return QlCompleteRequest(irp, kind == QlKindControl ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST,
                             0);
  }
  // Just QL_OFFLINE is refused here; a device in another state goes on to the checks below.
  if (OnlineStateOf(device) == QL_OFFLINE) return QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);

  // Only whole sectors inside the device; a partition's offset becomes an offset on its disk.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The Read parameters serve writes too, since both have the same layout in the stack location.
  // The length is widened to 64 bits for the comparison with the limit.
  ULONGLONG length = stack->Parameters.Read.Length;
  LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
  ULONGLONG limit;
  LONGLONG base = 0;
  if (kind == QlKindPartition) {
    auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
    // A partition device that QlUpdateDeviceObjects has retired has length 0, so the limit is 0
    // and any transfer with data fails the range check.
    limit = ULONGLONG(part->Info.PartitionLength.QuadPart);
    base = part->Info.StartingOffset.QuadPart;
  } else {
    limit = static_cast<QLUCB*>(device->DeviceExtension)->Length;
  }
  // The order matters: a negative offset is refused before the casts, and an offset past the limit
  // before the subtraction, which therefore can't wrap. With limit 0x100000, offset 0xFF000 and
  // length 0x2000, only 0x1000 bytes remain and the request is refused. Length 0 at an offset
  // equal to the limit passes.
  if (offset < 0 || length % QL_SECTOR_SIZE != 0 || ULONGLONG(offset) % QL_SECTOR_SIZE != 0 ||
      ULONGLONG(offset) > limit || length > limit - ULONGLONG(offset)) {
    return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // Rewritten in place, before the request can be queued, because a waiter is later started from
  // the irp alone. Offset 0x1000 in a partition that begins at 0x8000 becomes 0x9000 on the disk.
  // The range check above must come first, as it compares with the device's own length.
  stack->Parameters.Read.ByteOffset.QuadPart = offset + base;

  // A disk without a pool control block has no map to read through.
  QLUCB* disk = DiskOf(device);
  if (disk->Pcb == nullptr) return QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);
  // Read out now because a queued request may be started and completed on another processor before
  // the next call returns; after that the irp must not be touched.
  bool read = stack->MajorFunction == IRP_MJ_READ;
  QLNT* context = QlSetupIrpContextForReadWriteOrWait(device, irp);
  if (context == nullptr) {
    // Waiting for a context: counted now, started in arrival order when one is released.
    CountInPool(disk->Pcb, read);
    // The request was marked pending under the control spin lock when it was queued, so nothing is
    // left to do with it here.
    return STATUS_PENDING;
  }
  CountInPool(disk->Pcb, read);
  // Must precede mapStartIo: once started, the request may complete, and its stack location is
  // then no longer ours to mark. The result reaches the sender through the irp, hence
  // STATUS_PENDING whatever happens below.
  IoMarkIrpPending(irp);
  mapStartIo(nullptr, 0, irp, 0);
  return STATUS_PENDING;
}

// ---- Device controls ------------------------------------------------------------------------------------

namespace {

NTSTATUS GetDriveGeometry(PIRP irp, QLUCB* disk, ULONG out_length) {
  if (out_length < sizeof(DISK_GEOMETRY)) return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  auto* geometry = static_cast<PDISK_GEOMETRY>(irp->AssociatedIrp.SystemBuffer);
  // The geometry is invented: 64 tracks of 32 sectors make 2,048 sectors a cylinder, taken as
  // 0x100000 bytes. A remainder is dropped, so a disk of 0xA80000 bytes reports 10 cylinders.
  // SetDriveLayout passes the same 32 and 64 when it writes the partition table.
  geometry->Cylinders.QuadPart = LONGLONG(disk->Length / 0x100000);
  geometry->MediaType = FixedMedia;
  geometry->TracksPerCylinder = 64;
  geometry->SectorsPerTrack = 32;
  geometry->BytesPerSector = QL_SECTOR_SIZE;
  return QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
}

NTSTATUS GetPerformance(PDEVICE_OBJECT device, PIRP irp, QLUCB* disk, ULONG out_length) {
  if (out_length < sizeof(DISK_PERFORMANCE)) {
    return QlCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  // A partition reports its own traffic. The disk's counters also include that of its partitions,
  // since the context code adds partition requests to both.
  const QlPerfCounters& perf = QlKindOf(device) == QlKindPartition
                                    ? static_cast<QlPartitionExtension*>(device->DeviceExtension)->Perf
                                    : disk->Perf;
  // Requests change the counters without a lock, each on its processor's line: the sum of each.
  const DISK_PERFORMANCE copy = QlReadPerformance(perf);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &copy, sizeof copy);
  return QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(DISK_PERFORMANCE));
}

NTSTATUS GetPartitionInfo(PDEVICE_OBJECT device, PIRP irp, ULONG out_length) {
  if (out_length < sizeof(PARTITION_INFORMATION)) {
    return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (QlKindOf(device) != QlKindPartition) {
    return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
  auto* info = static_cast<PPARTITION_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
  *info = part->Info;
  // Both flags are set in the answer, not in the stored Info. An entry handed back in a new layout
  // with RewritePartition set is one that QlUpdateDeviceObjects will act on.
  info->RecognizedPartition = TRUE;
  info->RewritePartition = TRUE;
  return QlCompleteRequest(irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION));
}

NTSTATUS GetDriveLayout(PIRP irp, QLUCB* disk, ULONG out_length) {
  if (out_length < sizeof(DRIVE_LAYOUT_INFORMATION)) {
    return QlCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  PDRIVE_LAYOUT_INFORMATION layout = nullptr;
  // On success the table comes in a pool block that this function owns, so each path below frees
  // it.
  NTSTATUS status = IoReadPartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, FALSE, &layout);
  if (!NT_SUCCESS(status)) return QlCompleteRequest(irp, status, 0);
  // The first length check covers the fixed structure with its one entry; this one covers the
  // entries really found. Four entries need 8 + 4 * 32 = 136 bytes, so a buffer of 40 passes the
  // first and fails here.
  ULONG needed = DriveLayoutSize(layout->PartitionCount);
  if (out_length < needed) {
    ExFreePool(layout);
    return QlCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  // The caller sees the signature held for the disk, whatever the table on it says.
  layout->Signature = disk->Signature;
  std::memcpy(irp->AssociatedIrp.SystemBuffer, layout, needed);
  ExFreePool(layout);
  // Must follow the copy, because it works on the layout in the system buffer. It writes the
  // partition numbers into those entries, which are then returned to the caller.
  QlUpdateDeviceObjects(disk->DeviceObject, irp);
  return QlCompleteRequest(irp, STATUS_SUCCESS, needed);
}

NTSTATUS SetPartitionInfo(PDEVICE_OBJECT device, PIRP irp, QLUCB* disk, ULONG in_length) {
  if (in_length == 0) return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  if (QlKindOf(device) != QlKindPartition) {
    return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
  // Just the first input byte, the new type, is used, so an input length of 1 is enough.
  UCHAR type = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer)[0];
  NTSTATUS status = IoSetPartitionInformation(disk->DeviceObject, QL_SECTOR_SIZE,
                                              part->Info.PartitionNumber, type);
  // The stored type follows the table: if the table could not be changed, it keeps its old value.
  if (NT_SUCCESS(status)) part->Info.PartitionType = type;
  return QlCompleteRequest(irp, status, 0);
}

NTSTATUS SetDriveLayout(PIRP irp, QLUCB* disk, ULONG in_length, ULONG out_length) {
  constexpr ULONG kFourEntries = DriveLayoutSize(4);  // 136
  if (in_length < sizeof(DRIVE_LAYOUT_INFORMATION)) {
    return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
  // Read only after the length check above has shown that the count lies inside the input. Exactly
  // four entries are accepted, and an input of 40 bytes that claims four then fails the next
  // check.
  if (layout->PartitionCount != 4) return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (in_length < kFourEntries) return QlCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
  // Runs before the table is written, so the layout given to IoWritePartitionTable already has its
  // partition numbers filled in.
  QlUpdateDeviceObjects(disk->DeviceObject, irp);
  layout->Signature = disk->Signature;
  NTSTATUS status = IoWritePartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, 32, 64, layout);
  return QlCompleteRequest(irp, status, NT_SUCCESS(status) ? out_length : 0);
}

// The device controls of a virtual disk or partition (kinds 3, 4, 5).
NTSTATUS DiskControl(PDEVICE_OBJECT device, PIRP irp, ULONG code, ULONG in_length,
                     ULONG out_length) {
  QLUCB* disk = DiskOf(device);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
      return GetDriveGeometry(irp, disk, out_length);
    case IOCTL_DISK_PERFORMANCE:
      return GetPerformance(device, irp, disk, out_length);
    case IOCTL_DISK_GET_PARTITION_INFO:
      return GetPartitionInfo(device, irp, out_length);
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
      return GetDriveLayout(irp, disk, out_length);
    case IOCTL_DISK_SET_PARTITION_INFO:
      return SetPartitionInfo(device, irp, disk, in_length);
    case IOCTL_DISK_SET_DRIVE_LAYOUT:
      return SetDriveLayout(irp, disk, in_length, out_length);
    // These are answered as done without any work.
    case IOCTL_DISK_VERIFY:
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_LOGGING:
    case 0x00070034:  // histogram data
    case 0x00070038:  // histogram reset
    case 0x0007003C:  // request structure
    case 0x00070040:  // request data
    case IOCTL_DISK_REASSIGN_BLOCKS:
      return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
    // Known codes that the disk does not support; they get a different status from the unknown
    // ones under default.
    case 0x00070030:  // histogram structure
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_DISK_FORMAT_TRACKS:
    case IOCTL_DISK_FORMAT_TRACKS_EX:
      return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    default:
      return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

// The device type is the upper 16 bits of a control code: 0x00070034 gives 7, which is
// FILE_DEVICE_DISK.
bool IsDiskControlCode(ULONG code) { return DEVICE_TYPE_FROM_CTL_CODE(code) == FILE_DEVICE_DISK; }

}  // namespace

NTSTATUS QlDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Information = 0;
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG kind = QlKindOf(device);
  if (kind == QlKindUnitAttached) return QlPassThrough(device, irp);
  if (kind == QlKindUnitReserved) {
    QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (kind != QlKindPool && kind != QlKindControl && !IsDiskKind(kind)) {
    return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (IsDiskKind(kind)) {
    QLUCB* disk = DiskOf(device);
    KIRQL saved;
    // The bit is tested and cleared in one hold of the lock, so of several requests arriving
    // together one alone is answered with STATUS_VERIFY_REQUIRED. The bit belongs to the disk, so
    // a request to any of its partitions can use it up.
    QlAcquireSpinLock(&disk->CounterLock, &saved);
    bool verify = (disk->VerifyRequired & 1) != 0;
    disk->VerifyRequired &= ~1u;
    QlReleaseSpinLock(&disk->CounterLock, saved);
    if (verify) return QlCompleteRequest(irp, STATUS_VERIFY_REQUIRED, 0);
  }
  if (kind != QlKindControl && OnlineStateOf(device) == QL_OFFLINE) {
    QlCompleteRequest(irp, STATUS_DEVICE_OFF_LINE, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  switch (code) {
    case IOCTL_QL_MANAGEMENT:
      // Management requests are accepted on pool, disk and partition devices too, but are run
      // against the control device whichever one received them.
      return QlManagementOperations(irp, gQlControlDevice);
    case IOCTL_QL_WOLFPACK_OPERATION:
    case IOCTL_QL_PERFORMANCE_DATA_COLLECTION:
      return QlCompleteRequest(irp, STATUS_SUCCESS, 0);
    default:
      break;
  }
  if (!IsDiskControlCode(code)) return QlCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  // Disk controls read and write a disk's fields: only virtual disks and their partitions have them.
  if (!IsDiskKind(kind)) return QlCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return DiskControl(device, irp, code, in_length, out_length);
}

// ---- Partition devices ---------------------------------------------------------------------------------

namespace {

// Extended entries are containers for other partitions and get no device. Both passes of
// QlUpdateDeviceObjects count ordinals with this test, so they agree on the numbering.
bool IsUsedEntry(const PARTITION_INFORMATION& entry) {
  return entry.PartitionType != PARTITION_ENTRY_UNUSED && entry.PartitionType != PARTITION_EXTENDED;
}

// Creates partition device `number` of `disk` (kind 5), appended to the disk's chain.
PDEVICE_OBJECT CreatePartitionDevice(QLUCB* disk, ULONG number) {
  PDEVICE_OBJECT device = QlCreatePartitionObject(disk, number);
  if (device == nullptr) return nullptr;
  auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
  part->Kind = QlKindPartition;
  part->Parent = disk;
  part->OnlineState = disk->OnlineState;
  part->DeviceObject = device;
  part->NextPartition = nullptr;
  // Appended at the tail, so the chain keeps the order of creation, in which QlUpdateDeviceObjects
  // looks for a device to reuse.
  if (disk->FirstPartition == nullptr) {
    disk->FirstPartition = device;
  } else {
    PDEVICE_OBJECT last = disk->FirstPartition;
    while (static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition != nullptr) {
      last = static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition;
    }
    static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition = device;
  }
  // Cleared last, once the extension is linked and filled, because the I/O manager refuses opens
  // while the flag is set. Info is still zero here, so transfers with data are refused until the
  // caller stores the entry.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

}  // namespace

PDEVICE_OBJECT QlCreatePartitionObject(QLUCB* disk, ULONG number) {
  UNICODE_STRING name;
  // Disk 2 with number 1 gives \Device\Harddisk2\Partition1. The number is thus part of the
  // device's name and stays with it for life.
  if (!NT_SUCCESS(QlMakeUnicodeString("\\Device\\Harddisk%d\\Partition%d", LONG(disk->DiskNumber),
                                      LONG(number), &name))) {
    return nullptr;
  }
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(gQlDriverObject, sizeof(QlPartitionExtension), &name,
                                   FILE_DEVICE_DISK, 0, FALSE, &device);
  // IoCreateDevice keeps its own copy of the name, so ours is freed whether or not it succeeded.
  RtlFreeUnicodeString(&name);
  if (!NT_SUCCESS(status)) return nullptr;
  device->Flags |= DO_DIRECT_IO;
  // Partition requests are worked on in the same irp as disk requests, so they need as many stack
  // locations.
  device->StackSize = disk->DeviceObject->StackSize;
  return device;
}

// Brings the disk's partition devices into line with the layout in the request's system buffer.
// The first pass pairs existing devices with entries and retires those without one; the second
// gives the remaining entries a retired or new device. No device is deleted.
void QlUpdateDeviceObjects(PDEVICE_OBJECT disk_device, PIRP irp) {
  QLUCB* disk = DiskOf(disk_device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // A buffered control has one system buffer for both directions, as large as the longer of the
  // two lengths. Taking the larger lets this serve both reading and setting a layout.
  ULONG room = stack->Parameters.DeviceIoControl.InputBufferLength;
  if (stack->Parameters.DeviceIoControl.OutputBufferLength > room) {
    room = stack->Parameters.DeviceIoControl.OutputBufferLength;
  }
  auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
  if (room < sizeof(DRIVE_LAYOUT_INFORMATION)) return;
  // The entries to look at: the count raised to a multiple of four, but never past the buffer.
  ULONG count = (layout->PartitionCount + 3) / 4 * 4;
  ULONG fits = (room - ULONG(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry))) /
               ULONG(sizeof(PARTITION_INFORMATION));
  // A count of 5 is raised to 8, but a room of 136 bytes holds (136 - 8) / 32 = 4 entries, so 4
  // are used. A count near the 32-bit maximum wraps to a small number when raised; the second test
  // catches that.
  if (count > fits || count < layout->PartitionCount) count = fits;
  PARTITION_INFORMATION* entries = layout->PartitionEntry;
  // Zero means that no device has been found yet. A number left in by the caller would make the
  // second pass skip the entry.
  for (ULONG i = 0; i < count; ++i) entries[i].PartitionNumber = 0;

  ULONG highest = 0;
  for (PDEVICE_OBJECT p = disk->FirstPartition; p != nullptr;) {
    auto* part = static_cast<QlPartitionExtension*>(p->DeviceExtension);
    // Taken over retired devices as well, since their names still exist and a new device must not
    // get the same number.
    if (part->Info.PartitionNumber > highest) highest = part->Info.PartitionNumber;
    if (part->Info.PartitionLength.QuadPart != 0) {
      ULONG ordinal = 0;
      bool matched = false;
      for (ULONG i = 0; i < count; ++i) {
        if (!IsUsedEntry(entries[i])) continue;
        ++ordinal;
        // Start and length together identify a partition; one that was moved or resized counts as
        // gone and its entry as new.
        if (entries[i].StartingOffset.QuadPart == part->Info.StartingOffset.QuadPart &&
            entries[i].PartitionLength.QuadPart == part->Info.PartitionLength.QuadPart) {
          entries[i].PartitionNumber = part->Info.PartitionNumber;
          part->Ordinal = ordinal;
          if (entries[i].RewritePartition) part->Info.PartitionType = entries[i].PartitionType;
          matched = true;
          break;
        }
      }
      // Length 0 marks the device as retired: it stays in the chain under its number, fails
      // transfers with data and may be reused below.
      if (!matched) part->Info.PartitionLength.QuadPart = 0;
    }
    p = part->NextPartition;
  }

  ULONG ordinal = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (!IsUsedEntry(entries[i])) continue;
    // Counted before the entries already served are skipped, so the ordinal is the position among
    // all used entries.
    ++ordinal;
    if (!entries[i].RewritePartition || entries[i].PartitionNumber != 0) continue;
    QlPartitionExtension* part = nullptr;
    for (PDEVICE_OBJECT p = disk->FirstPartition; p != nullptr && part == nullptr;) {
      auto* candidate = static_cast<QlPartitionExtension*>(p->DeviceExtension);
      // The first retired device in the chain is taken. With devices 1, 2 and 3 and 2 retired, the
      // first new entry reuses 2 and the next creates 4.
      if (candidate->Info.PartitionLength.QuadPart == 0) part = candidate;
      p = candidate->NextPartition;
    }
    ULONG number;
    if (part != nullptr) {
      number = part->Info.PartitionNumber;
    } else {
      number = highest + 1;
      PDEVICE_OBJECT device = CreatePartitionDevice(disk, number);
      // The entry keeps number 0, and the entries after it are still tried with the same next
      // number.
      if (device == nullptr) continue;
      highest = number;
      part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
    }
    // Set before the copy, so that Info receives the number too. With a nonzero length in the
    // entry, the copy also ends the device's retirement, and the next entry won't pick it again.
    entries[i].PartitionNumber = number;
    part->Info = entries[i];
    part->Ordinal = ordinal;
  }
}
