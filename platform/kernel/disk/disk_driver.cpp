// Local disks: the driver "\Driver\Disk", its devices, its dispatch routines and its start (see
// disk.h). The transfers themselves run on the I/O threads of disk_io.cpp.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "base/trust.h"
#include "kernel/disk_internal.h"
#include "kernel/handles.h"
#include "kernel/mbr.h"
#include "kernel/ob.h"
#include "kernel/rtl.h"
#include "kernel/runtime.h"
#include "kernel/zw.h"

namespace zhk::kernel::disk {
namespace {

constexpr ULONG kSectorSize = kLocalDiskSectorSize;
// 64 * 32 * 512 = 1,048,576 bytes. Widening the first factor makes the product, and the division
// in FillGeometry, 64-bit.
constexpr ULONGLONG kCylinderBytes =
    ULONGLONG(kLocalDiskTracksPerCylinder) * kLocalDiskSectorsPerTrack * kLocalDiskSectorSize;
constexpr ULONG kMaxLayoutEntries = 512;  // 128 tables of four
// The registry form accepts names of up to four digits, so "9999" parses there and is then refused
// by AddDisk with STATUS_INVALID_PARAMETER.
constexpr ULONG kMaxDiskNumber = 4095;
constexpr ULONG kWorkTag = MakeTag('L', 'D', 's', 'k');
constexpr char16_t kDriverName[] = u"\\Driver\\Disk";
constexpr char16_t kImagesKey[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Images";

// Set by EnsureDriver once the I/O threads run. Read it through CurrentState, which first drops a
// state that no longer belongs to the running kernel's driver.
DriverState* g_state = nullptr;  // guarded by GlobalMutex()
// States of drivers unloaded in the running kernel: their devices may still be referenced (and
// sent requests, which fail), so they are freed only once that kernel is gone.
std::vector<DriverState*>* g_retired = new std::vector<DriverState*>;  // guarded by GlobalMutex()

// A counted string over a std::u16string that outlives it.
struct Text {
  // Length is in bytes and leaves out the terminator: "abc" gives 6. The buffer pointer refers to
  // this object's own text, so a copied Text would still point into the original; use it in place
  // as a local.
  explicit Text(std::u16string s) : text(std::move(s)) {
    us.Buffer = text.data();
    us.Length = USHORT(text.size() * sizeof(WCHAR));
    us.MaximumLength = us.Length;
  }
  std::u16string text;
  UNICODE_STRING us;
};

std::u16string Number(ULONG n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}
std::u16string DirectoryName(ULONG disk) { return u"\\Device\\Harddisk" + Number(disk); }
std::u16string DeviceName(ULONG disk, ULONG partition) {
  return DirectoryName(disk) + u"\\Partition" + Number(partition);
}
std::u16string PhysicalDriveName(ULONG disk) { return u"\\DosDevices\\PhysicalDrive" + Number(disk); }

// The status is returned from the parameter and not read back from the request, because the
// request may be gone once IoCompleteRequest has been called.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Publishes the offset and length of `info` for ReadExtent. disk->lock held (or the device not yet
// reachable).
void PublishExtent(DiskExtension* ext) {
  std::atomic_ref<ULONG> sequence(ext->extent_sequence);
  const ULONG next = sequence.load(std::memory_order_relaxed) + 1;
  sequence.store(next, std::memory_order_relaxed);  // odd: changing
  // Keeps the odd number ahead of the new values: a reader that picks up either new value also
  // finds the number changed when it checks again.
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<LONGLONG>(ext->extent_start).store(ext->info.StartingOffset.QuadPart, std::memory_order_relaxed);
  std::atomic_ref<LONGLONG>(ext->extent_length).store(ext->info.PartitionLength.QuadPart, std::memory_order_relaxed);
  // The release store makes both values visible to whoever loads this even number with acquire.
  sequence.store(next + 1, std::memory_order_release);
}

// The partition's offset and length as one consistent pair, without the lock.
void ReadExtent(DiskExtension* ext, LONGLONG* start, LONGLONG* length) {
  std::atomic_ref<ULONG> sequence(ext->extent_sequence);
  for (;;) {
    const ULONG before = sequence.load(std::memory_order_acquire);
    *start = std::atomic_ref<LONGLONG>(ext->extent_start).load(std::memory_order_relaxed);
    *length = std::atomic_ref<LONGLONG>(ext->extent_length).load(std::memory_order_relaxed);
    // Orders the two value loads before the second look at the number; without it a torn pair
    // could pass the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && sequence.load(std::memory_order_relaxed) == before) return;
  }
}

// Copies the information and the ordinal under one hold of the lock, so the two belong to the same
// layout even while SyncPartitions is at work.
void ReadInfo(DiskExtension* ext, PARTITION_INFORMATION* info, ULONG* ordinal = nullptr) {
  KIRQL old;
  KeAcquireSpinLock(&ext->disk->lock, &old);
  *info = ext->info;
  if (ordinal) *ordinal = ext->ordinal;
  KeReleaseSpinLock(&ext->disk->lock, old);
}

// Writes one error-log entry for the driver: `status` as the code, `text` as insertion string.
void LogDiskError(PDRIVER_OBJECT driver, NTSTATUS status, const std::string& text) {
  if (!driver) return;
  std::u16string wide = FromUtf8(text);
  // Room for UTF-16 units after the packet header, less one for the terminator.
  constexpr ULONG kMaxChars = (ERROR_LOG_MAXIMUM_SIZE - sizeof(IO_ERROR_LOG_PACKET)) / 2 - 1;
  // Text that is too long loses its beginning: three dots and the last kMaxChars - 3 characters
  // make exactly kMaxChars, so the file name at the end of a path survives.
  if (wide.size() > kMaxChars) wide = u"..." + wide.substr(wide.size() - (kMaxChars - 3));
  // The cut above keeps this at or below ERROR_LOG_MAXIMUM_SIZE, which matters because the
  // allocation takes the size as a UCHAR.
  ULONG size = ULONG(sizeof(IO_ERROR_LOG_PACKET) + (wide.size() + 1) * sizeof(WCHAR));
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, UCHAR(size)));
  // With no entry to be had the error goes unlogged; callers are not told and carry on.
  if (!entry) return;
  entry->ErrorCode = status;
  entry->FinalStatus = status;
  entry->NumberOfStrings = 1;
  entry->StringOffset = USHORT(sizeof(IO_ERROR_LOG_PACKET));
  std::memcpy(reinterpret_cast<UCHAR*>(entry) + entry->StringOffset, wide.c_str(),
              (wide.size() + 1) * sizeof(WCHAR));
  IoWriteErrorLogEntry(entry);
}

// ---- Partition devices ------------------------------------------------------------------------------

PDEVICE_OBJECT CreateDiskDevice(LocalDisk* disk, ULONG partition, NTSTATUS* status) {
  Text name(DeviceName(disk->number, partition));
  PDEVICE_OBJECT device = nullptr;
  *status = IoCreateDevice(disk->state->driver, sizeof(DiskExtension), &name.us, FILE_DEVICE_DISK,
                           0, FALSE, &device);
  if (!NT_SUCCESS(*status)) return nullptr;
  // Makes the I/O manager describe the caller's buffer with an MDL, which StartTransfer insists on
  // for reads and writes.
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  auto* ext = Ext(device);
  std::memset(ext, 0, sizeof(*ext));
  ext->magic = kExtensionMagic;
  ext->partition_number = partition;
  ext->disk = disk;
  return device;
}

// Brings the partition devices in line with `entries` (a layout that is now on the disk) and puts
// each used entry's device number into its PartitionNumber. A live partition whose offset and
// length are still in the table keeps its device and number; one that is gone keeps its device with
// length 0, which a new partition may take over; further partitions get new devices. Needs
// PASSIVE_LEVEL and the disk's layout mutex.
void SyncPartitions(LocalDisk* disk, PARTITION_INFORMATION* entries, ULONG count) {
  // The device number given to each entry; 0 means that none has claimed it yet.
  std::vector<ULONG> number(count, 0);
  // The 1-based place of an entry among the used ones, 0 for the rest: used, unused, used gives 1,
  // 0, 2. This is how IoSetPartitionInformation addresses an entry, and it can differ from the
  // device number.
  std::vector<ULONG> ordinal(count, 0);
  ULONG used = 0;
  for (ULONG j = 0; j < count; ++j) {
    if (IsUsedPartition(entries[j].PartitionType)) ordinal[j] = ++used;
  }
  KIRQL old;
  for (size_t i = 0; i < disk->partitions.size(); ++i) {
    DiskExtension* ext = Ext(disk->partitions[i]);
    KeAcquireSpinLock(&disk->lock, &old);
    if (ext->info.PartitionLength.QuadPart == 0) {
      ext->ordinal = 0;  // free for a new partition
    } else {
      ULONG j = 0;
      for (; j < count; ++j) {
        // An entry that already has a number is skipped, so two devices cannot claim the same one.
        if (ordinal[j] && !number[j] &&
            entries[j].StartingOffset.QuadPart == ext->info.StartingOffset.QuadPart &&
            entries[j].PartitionLength.QuadPart == ext->info.PartitionLength.QuadPart) {
          break;
        }
      }
      if (j < count) {
        // The extent is unchanged here, so only the descriptive fields are refreshed and nothing
        // needs publishing.
        number[j] = ext->partition_number;
        ext->info.PartitionType = entries[j].PartitionType;
        ext->info.BootIndicator = entries[j].BootIndicator;
        ext->info.HiddenSectors = entries[j].HiddenSectors;
        ext->ordinal = ordinal[j];
      } else {
        // The device object stays, since open handles may refer to it. Publishing the zero length
        // makes later transfers with a length fail in StartTransfer.
        ext->info.PartitionLength.QuadPart = 0;
        ext->ordinal = 0;
        PublishExtent(ext);
      }
    }
    KeReleaseSpinLock(&disk->lock, old);
  }
  // Must follow the full first pass: only then is it known which devices are free and which
  // entries are really new.
  for (ULONG j = 0; j < count; ++j) {
    if (!ordinal[j] || number[j]) continue;
    PDEVICE_OBJECT device = nullptr;
    for (PDEVICE_OBJECT p : disk->partitions) {
      KeAcquireSpinLock(&disk->lock, &old);
      bool free = Ext(p)->info.PartitionLength.QuadPart == 0 && Ext(p)->ordinal == 0;
      // The length is still 0 at this point, so the nonzero ordinal alone marks the device as
      // taken until its information is filled in below.
      if (free) Ext(p)->ordinal = ordinal[j];  // taken
      KeReleaseSpinLock(&disk->lock, old);
      if (free) {
        device = p;
        break;
      }
    }
    if (!device) {
      NTSTATUS status;
      // PartitionM sits at index M - 1 and devices are not removed from the vector, so the next
      // number is the size plus one. LocalDiskDevice depends on this.
      ULONG partition = ULONG(disk->partitions.size() + 1);
      device = CreateDiskDevice(disk, partition, &status);
      if (!device) {
        LogDiskError(disk->state->driver, status, ToUtf8(DeviceName(disk->number, partition)));
        // The entry stays without a device and reports PartitionNumber 0. Nothing was added to the
        // vector, so the next new entry tries the same number.
        continue;
      }
      disk->partitions.push_back(device);
      device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    DiskExtension* ext = Ext(device);
    number[j] = ext->partition_number;
    KeAcquireSpinLock(&disk->lock, &old);
    // The whole entry is copied, including whatever number the caller's table carried, so the
    // number and the two flags are set right after it under the same lock.
    ext->info = entries[j];
    ext->info.PartitionNumber = number[j];
    ext->info.RecognizedPartition = TRUE;
    ext->info.RewritePartition = FALSE;
    ext->ordinal = ordinal[j];
    PublishExtent(ext);
    KeReleaseSpinLock(&disk->lock, old);
  }
  // Written back for the caller: LayoutControl hands these same entries to the requester.
  for (ULONG j = 0; j < count; ++j) entries[j].PartitionNumber = number[j];
}

// Reads the disk's tables and brings the devices in line. PASSIVE_LEVEL, layout mutex held.
NTSTATUS ReadLayout(LocalDisk* disk, PDRIVE_LAYOUT_INFORMATION* layout) {
  // FALSE asks for all entries and not just recognized partitions, so SyncPartitions has to sort
  // out the unused ones itself.
  NTSTATUS status = IoReadPartitionTable(disk->whole, kSectorSize, FALSE, layout);
  if (NT_SUCCESS(status)) SyncPartitions(disk, (*layout)->PartitionEntry, (*layout)->PartitionCount);
  return status;
}

// ---- Device controls --------------------------------------------------------------------------------

bool NeedsPassive(ULONG code) {
  return code == IOCTL_DISK_GET_DRIVE_LAYOUT || code == IOCTL_DISK_SET_DRIVE_LAYOUT ||
         code == IOCTL_DISK_SET_PARTITION_INFO;
}

// The layout controls, at PASSIVE_LEVEL. Answers the status; the caller completes the request.
NTSTATUS LayoutControl(PDEVICE_OBJECT device, PIRP irp) {
  DiskExtension* ext = Ext(device);
  LocalDisk* disk = ext->disk;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_length = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_length = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // Held across both the table access and SyncPartitions, so that the devices always follow the
  // table that was read or written last.
  std::lock_guard<std::mutex> lock(disk->layout_mutex);

  if (code == IOCTL_DISK_GET_DRIVE_LAYOUT) {
    if (out_length < sizeof(DRIVE_LAYOUT_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
    PDRIVE_LAYOUT_INFORMATION layout = nullptr;
    NTSTATUS status = ReadLayout(disk, &layout);
    if (!NT_SUCCESS(status)) return status;
    // The size is known only after the table was read, so the devices have been brought up to date
    // even when the answer turns out not to fit.
    ULONG needed = DriveLayoutSize(layout->PartitionCount);
    if (out_length < needed) {
      ExFreePool(layout);
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, layout, needed);
    ExFreePool(layout);
    irp->IoStatus.Information = needed;
    return STATUS_SUCCESS;
  }

  if (code == IOCTL_DISK_SET_DRIVE_LAYOUT) {
    if (in_length < sizeof(DRIVE_LAYOUT_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(buffer);
    // Bounds the caller's count before a size is computed from it and before the loop below
    // indexes by it.
    if (layout->PartitionCount > kMaxLayoutEntries) return STATUS_INVALID_PARAMETER;
    ULONG needed = DriveLayoutSize(layout->PartitionCount);
    if (in_length < needed) return STATUS_BUFFER_TOO_SMALL;
    for (ULONG j = 0; j < layout->PartitionCount; ++j) {
      const PARTITION_INFORMATION& e = layout->PartitionEntry[j];
      if (e.PartitionType == PARTITION_ENTRY_UNUSED) continue;
      // A partition may not cover sector 0, which holds the partition table. Negative lengths are
      // refused before the casts; two non-negative 64-bit values cannot wrap when added as
      // unsigned, so the comparison with the disk's length holds.
      if (e.StartingOffset.QuadPart < LONGLONG(kSectorSize) || e.PartitionLength.QuadPart < 0 ||
          ULONGLONG(e.StartingOffset.QuadPart) + ULONGLONG(e.PartitionLength.QuadPart) >
              disk->length) {
        return STATUS_INVALID_PARAMETER;
      }
    }
    // Comes after every entry was checked, so a refused layout leaves the tables on the disk as
    // they were.
    NTSTATUS status = IoWritePartitionTable(disk->whole, kSectorSize, kLocalDiskSectorsPerTrack,
                                            kLocalDiskTracksPerCylinder, layout);
    if (!NT_SUCCESS(status)) return status;
    // Only after the write succeeded: the devices must not show a layout that is not on the disk.
    SyncPartitions(disk, layout->PartitionEntry, layout->PartitionCount);
    // Input and output share the system buffer, where SyncPartitions has just stored the device
    // numbers. A caller whose output buffer is too small still succeeds, but gets nothing back.
    irp->IoStatus.Information = out_length >= needed ? needed : 0;
    return STATUS_SUCCESS;
  }

  // IOCTL_DISK_SET_PARTITION_INFO
  if (in_length < sizeof(SET_PARTITION_INFORMATION)) return STATUS_INVALID_PARAMETER;
  // The whole-disk device has no table entry whose type could be changed.
  if (ext->partition_number == 0) return STATUS_INVALID_DEVICE_REQUEST;
  UCHAR type = static_cast<PSET_PARTITION_INFORMATION>(buffer)->PartitionType;
  PARTITION_INFORMATION info;
  ULONG ordinal = 0;
  ReadInfo(ext, &info, &ordinal);
  // The device outlived its partition: it is open but no longer stands for an entry.
  if (info.PartitionLength.QuadPart == 0 || ordinal == 0) return STATUS_INVALID_DEVICE_REQUEST;
  // Takes the ordinal and not the device number. In the example at SyncPartitions, B is Partition2
  // but the first used entry, so the number would change the type of C.
  NTSTATUS status = IoSetPartitionInformation(disk->whole, kSectorSize, ordinal, type);
  if (NT_SUCCESS(status)) {
    KIRQL old;
    // The type is not part of the published extent, so the lock is enough here and PublishExtent
    // is not needed.
    KeAcquireSpinLock(&disk->lock, &old);
    ext->info.PartitionType = type;
    KeReleaseSpinLock(&disk->lock, old);
  }
  return status;
}

// Carries a layout control from a raised level to a system worker thread. DiskDeviceControl
// allocates it from nonpaged pool, and LayoutWorkRoutine frees it.
struct LayoutWork {
  WORK_QUEUE_ITEM item;
  PDEVICE_OBJECT device;
  PIRP irp;
};

void LayoutWorkRoutine(PVOID parameter) {
  auto* work = static_cast<LayoutWork*>(parameter);
  // Saved first, because the work item is freed before the request is completed.
  PIRP irp = work->irp;
  NTSTATUS status = LayoutControl(work->device, irp);
  ExFreePoolWithTag(work, kWorkTag);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

// The volume controls: lock, unlock, dismount.
NTSTATUS VolumeControl(PDEVICE_OBJECT device, PIRP irp, ULONG code) {
  DiskExtension* ext = Ext(device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL old;
  KeAcquireSpinLock(&ext->disk->lock, &old);
  switch (code) {
    case FSCTL_LOCK_VOLUME: {
      // The requester's own open does not count against it: a reference count of 1 leaves 0 others
      // and the lock is granted, 2 leaves 1 and it is denied. A request without a file object, or
      // with one of another device, subtracts nothing and so needs a count of 0.
      LONG others = device->ReferenceCount - ((file && file->DeviceObject == device) ? 1 : 0);
      if (ext->locked || others > 0) {
        status = STATUS_ACCESS_DENIED;
      } else {
        ext->locked = TRUE;
        ext->lock_owner = file;
        device->Vpb->Flags |= VPB_LOCKED;
      }
      break;
    }
    case FSCTL_UNLOCK_VOLUME:
      // Only the file object that took the lock may release it; another one gets the same answer
      // as if the volume were not locked.
      if (!ext->locked || ext->lock_owner != file) {
        status = STATUS_NOT_LOCKED;
      } else {
        ext->locked = FALSE;
        ext->lock_owner = nullptr;
        device->Vpb->Flags &= USHORT(~VPB_LOCKED);
      }
      break;
    case FSCTL_DISMOUNT_VOLUME:
      // Dismounting a volume that is not mounted succeeds and changes nothing; in particular it
      // does not arrange a mount at the next open.
      if (device->Vpb->Flags & VPB_MOUNTED) {
        device->Vpb->Flags &= USHORT(~VPB_MOUNTED);
        ext->remount_on_open = TRUE;
      }
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  KeReleaseSpinLock(&ext->disk->lock, old);
  return status;
}

void FillGeometry(LocalDisk* disk, DISK_GEOMETRY* g) {
  std::memset(g, 0, sizeof(*g));
  // Rounds down: an image of 10.5 MiB reports 10 cylinders, so the geometry may describe less than
  // the disk's real length.
  g->Cylinders.QuadPart = LONGLONG(disk->length / kCylinderBytes);
  g->MediaType = FixedMedia;
  g->TracksPerCylinder = kLocalDiskTracksPerCylinder;
  g->SectorsPerTrack = kLocalDiskSectorsPerTrack;
  g->BytesPerSector = kSectorSize;
}

// ---- Dispatch routines ------------------------------------------------------------------------------

NTSTATUS DiskCreate(PDEVICE_OBJECT device, PIRP irp) {
  DiskExtension* ext = Ext(device);
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL old;
  KeAcquireSpinLock(&ext->disk->lock, &old);
  if (ext->locked) {
    status = STATUS_ACCESS_DENIED;
  } else if (ext->remount_on_open) {
    device->Vpb->Flags |= VPB_MOUNTED;
    ext->remount_on_open = FALSE;
  }
  KeReleaseSpinLock(&ext->disk->lock, old);
  // Completion comes after the spin lock is released, since it can run completion routines of
  // other drivers.
  return CompleteNow(irp, status);
}

// Cleanup arrives when the last handle to the file object is closed, so a program that ends
// without unlocking does not leave the volume locked. Other file objects' cleanups leave the lock
// alone.
NTSTATUS DiskCleanup(PDEVICE_OBJECT device, PIRP irp) {
  DiskExtension* ext = Ext(device);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  KIRQL old;
  KeAcquireSpinLock(&ext->disk->lock, &old);
  if (ext->locked && file && ext->lock_owner == file) {
    ext->locked = FALSE;
    ext->lock_owner = nullptr;
    device->Vpb->Flags &= USHORT(~VPB_LOCKED);
  }
  KeReleaseSpinLock(&ext->disk->lock, old);
  return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS DiskSucceed(PDEVICE_OBJECT, PIRP irp) { return CompleteNow(irp, STATUS_SUCCESS); }

// Checks a transfer of `length` bytes at `offset` of the device and queues it at its whole-disk
// offset.
NTSTATUS StartTransfer(PDEVICE_OBJECT device, PIRP irp, Op op, LONGLONG offset, ULONG length) {
  DiskExtension* ext = Ext(device);
  LONGLONG start = 0, extent = 0;
  // One consistent snapshot serves both the range check and the translation below, even if the
  // layout changes meanwhile.
  ReadExtent(ext, &start, &extent);
  // The sign is tested first so that the unsigned sum cannot wrap. In a partition of 1,048,576
  // bytes, 512 bytes at offset 1,048,064 end exactly at its end and pass; 1,024 bytes there are
  // refused.
  if (offset < 0 || offset % kSectorSize != 0 || length % kSectorSize != 0 ||
      ULONGLONG(offset) + length > ULONGLONG(extent)) {
    return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  }
  // Verifies move no data and empty transfers need no buffer, so neither has to carry an MDL.
  if (op != Op::kVerify && length != 0 &&
      (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < length)) {
    return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  }
  // Must precede the queueing: another thread may complete the request before QueueTransfer
  // returns, and from then on it may not be touched here.
  IoMarkIrpPending(irp);
  // A partition that starts at byte 1,048,576 turns its offset 512 into whole-disk offset
  // 1,049,088. On false the request was not taken over, so it is completed here; STATUS_PENDING is
  // still returned because it is already marked pending.
  if (!QueueTransfer(ext->disk, irp, op, ULONGLONG(start + offset), length)) {
    CompleteNow(irp, STATUS_DEVICE_OFF_LINE);
  }
  return STATUS_PENDING;
}

NTSTATUS DiskReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  bool write = sp->MajorFunction == IRP_MJ_WRITE;
  return StartTransfer(device, irp, write ? Op::kWrite : Op::kRead,
                       write ? sp->Parameters.Write.ByteOffset.QuadPart
                             : sp->Parameters.Read.ByteOffset.QuadPart,
                       write ? sp->Parameters.Write.Length : sp->Parameters.Read.Length);
}

NTSTATUS DiskDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  DiskExtension* ext = Ext(device);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_length = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_length = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // LayoutControl fills this in only on success, so its failures complete with 0 bytes.
  irp->IoStatus.Information = 0;

  if (NeedsPassive(code)) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
      // Kept as a statement of its own: as an argument below, it might be evaluated after the
      // Information that it sets had been read.
      NTSTATUS status = LayoutControl(device, irp);
      return CompleteNow(irp, status, irp->IoStatus.Information);
    }
    auto* work = static_cast<LayoutWork*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(LayoutWork), kWorkTag));
    // Tested before the request is marked pending, so the failure can still be returned directly.
    if (!work) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
    work->device = device;
    work->irp = irp;
    // Marked before the item is queued, since the worker may complete the request before this
    // routine returns.
    IoMarkIrpPending(irp);
    ExInitializeWorkItem(&work->item, LayoutWorkRoutine, work);
    ExQueueWorkItem(&work->item, CriticalWorkQueue);
    return STATUS_PENDING;
  }

  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    // The media-type list has a single entry, the disk's own geometry, so both codes share one
    // answer. A partition device also answers for the whole disk.
    case IOCTL_DISK_GET_MEDIA_TYPES:
      if (out_length < sizeof(DISK_GEOMETRY)) return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL);
      FillGeometry(ext->disk, static_cast<DISK_GEOMETRY*>(buffer));
      return CompleteNow(irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (out_length < sizeof(PARTITION_INFORMATION)) {
        return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL);
      }
      PARTITION_INFORMATION info;
      // Copied out under the lock into a local, then to the requester's buffer without holding it.
      ReadInfo(ext, &info);
      std::memcpy(buffer, &info, sizeof(info));
      return CompleteNow(irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION));
    }
    case IOCTL_DISK_VERIFY: {
      if (in_length < sizeof(VERIFY_INFORMATION)) return CompleteNow(irp, STATUS_INVALID_PARAMETER);
      VERIFY_INFORMATION v;
      std::memcpy(&v, buffer, sizeof(v));
      // Goes through the same range checks and the same queue as a read, so the offset is relative
      // to this device.
      return StartTransfer(device, irp, Op::kVerify, v.StartingOffset.QuadPart, v.Length);
    }
    // Every image was opened for reading and writing at start, so both questions are answered
    // without touching it.
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_CHECK_VERIFY:
      return CompleteNow(irp, STATUS_SUCCESS);
    case FSCTL_LOCK_VOLUME:
    case FSCTL_UNLOCK_VOLUME:
    case FSCTL_DISMOUNT_VOLUME:
      return CompleteNow(irp, VolumeControl(device, irp, code));
    default:
      return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DiskFileSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MinorFunction != IRP_MN_USER_FS_REQUEST) {
    return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return CompleteNow(irp, VolumeControl(device, irp, sp->Parameters.FileSystemControl.FsControlCode));
}

void DiskUnload(PDRIVER_OBJECT driver);

NTSTATUS DiskDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = DiskCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DiskCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DiskSucceed;
  driver->MajorFunction[IRP_MJ_READ] = DiskReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DiskReadWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DiskSucceed;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = DiskSucceed;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DiskDeviceControl;
  driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = DiskFileSystemControl;
  driver->DriverUnload = DiskUnload;
  return STATUS_SUCCESS;
}

// ---- Start and stop ---------------------------------------------------------------------------------

// Frees the state of a driver whose kernel is gone (or which was unloaded): its threads and devices
// went with the kernel; what is left are the images' descriptors and the memory.
void DiscardState(DriverState* state) {
  for (LocalDisk* disk : state->disks) {
    if (disk->fd >= 0) close(disk->fd);
    if (disk->batch_fd >= 0) close(disk->batch_fd);
    delete disk;
  }
  delete state;
}

// Closes the images of a driver whose I/O threads have ended.
void CloseImages(DriverState* state) {
  for (LocalDisk* disk : state->disks) {
    if (disk->fd >= 0) close(disk->fd);
    if (disk->batch_fd >= 0) close(disk->batch_fd);
    // CurrentState may call this again on a state that DiskUnload has already closed, and
    // DiscardState closes what is left. The -1 keeps them from closing a descriptor number that
    // has since been reused.
    disk->fd = -1;
    disk->batch_fd = -1;
  }
}

// EnsureDriver reaches this through UnloadDriver while it holds GlobalMutex, which is one reason
// for the mutex to be recursive.
void DiskUnload(PDRIVER_OBJECT driver) {
  std::lock_guard<std::recursive_mutex> lock(GlobalMutex());
  DriverState* state = g_state;
  if (!state || state->driver != driver) return;
  // Comes first: no I/O thread may still use the devices or descriptors that are taken away below.
  StopIoThreads(state);
  for (LocalDisk* disk : state->disks) {
    Text link(PhysicalDriveName(disk->number));
    IoDeleteSymbolicLink(&link.us);
    for (PDEVICE_OBJECT p : disk->partitions) IoDeleteDevice(p);
    IoDeleteDevice(disk->whole);
    Text dir(DirectoryName(disk->number));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &dir.us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (NT_SUCCESS(ZwOpenDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &oa))) {
      // AddDisk made the directory permanent, so closing a handle alone would leave it in the
      // namespace. Once temporary, it can go with its last reference.
      ZwMakeTemporaryObject(handle);
      ZwClose(handle);
    }
  }
  // The disks stay allocated until the kernel is gone: a device still referenced above may send
  // requests, which find the driver stopping and fail.
  CloseImages(state);
  // Marks the state as unloaded. It stays in g_state until the next CurrentState call sees this
  // and retires it.
  state->driver = nullptr;
}

// The state of the driver loaded in the running kernel, or nullptr. States left by an earlier
// kernel are discarded; that of a driver unloaded in this kernel is retired. GlobalMutex held.
DriverState* CurrentState() {
  // With no kernel running nothing can refer to a device any more, so this is the one place where
  // retired states are freed.
  if (!KernelRunning()) {
    for (DriverState* state : *g_retired) DiscardState(state);
    g_retired->clear();
    if (g_state) DiscardState(g_state);
    g_state = nullptr;
    return nullptr;
  }
  if (!g_state) return nullptr;
  PVOID object = nullptr;
  bool current = false;
  // Compares the object registered under the name with the remembered one, so a driver of the same
  // name loaded in a later kernel is not taken for this one.
  if (g_state->driver && NT_SUCCESS(ObLookupObject(kDriverName, true, &object))) {
    current = object == g_state->driver;
    ObDereferenceObject(object);
  }
  if (!current) {
    // Unloaded, or left by an earlier kernel whose executive ended the I/O threads.
    CloseImages(g_state);
    g_retired->push_back(g_state);
    g_state = nullptr;
  }
  return g_state;
}

// On success the caller owns *fd_out; on every failure the descriptor is closed here and the
// outputs stay unset.
NTSTATUS OpenImage(const std::string& path, int* fd_out, ULONGLONG* length_out) {
  if (path.empty() || path[0] != '/') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  int fd = open(path.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT    ? STATUS_OBJECT_NAME_NOT_FOUND
           : errno == EACCES  ? STATUS_ACCESS_DENIED
           : errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                              : STATUS_UNSUCCESSFUL;
  }
  struct stat st {};
  ULONGLONG length = 0;
  bool ok = fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode)) {
    length = ULONGLONG(st.st_size);
  } else if (ok && S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    ok = ioctl(fd, BLKGETSIZE64, &bytes) == 0;
    length = bytes;
  } else {
    ok = false;
  }
  // A tail shorter than a sector is cut off: 1,300 bytes become a disk of 1,024, and 511 become 0,
  // which is refused below.
  length -= length % kSectorSize;
  if (!ok || length == 0) {
    close(fd);
    return STATUS_INVALID_PARAMETER;
  }
  // An image file is the disk itself: a user who could write it, or rename a folder above it, would
  // read and change the disk behind this driver. Only a file kept as the node's own programs are is
  // opened, and only the very file that was checked. (Block devices are the system's.)
  if (S_ISREG(st.st_mode)) {
    std::string why;
    const int checked = OpenTrustedPath(path, "the disk image", &why);
    struct stat cst {};
    // Equal device and inode numbers show that both opens reached the same file. The second
    // descriptor serves only this comparison and is closed either way.
    const bool same = checked >= 0 && fstat(checked, &cst) == 0 && cst.st_dev == st.st_dev && cst.st_ino == st.st_ino;
    if (checked >= 0) close(checked);
    if (!same) {
      std::fprintf(stderr, "zhk-kernel-host: disk image %s not opened: %s\n", path.c_str(),
                   why.empty() ? "it was replaced while it was opened" : why.c_str());
      close(fd);
      return STATUS_ACCESS_DENIED;
    }
  }
  *fd_out = fd;
  *length_out = length;
  return STATUS_SUCCESS;
}

// Creates the devices of one disk and reads its partition tables. PASSIVE_LEVEL, GlobalMutex held.
NTSTATUS AddDisk(DriverState* state, const LocalDiskImage& image) {
  if (image.number > kMaxDiskNumber) return STATUS_INVALID_PARAMETER;
  for (LocalDisk* d : state->disks) {
    if (d->number == image.number) return STATUS_OBJECT_NAME_COLLISION;
  }
  int fd = -1;
  ULONGLONG length = 0;
  NTSTATUS status = OpenImage(image.path, &fd, &length);
  if (!NT_SUCCESS(status)) return status;
  auto* disk = new LocalDisk;
  disk->state = state;
  disk->number = image.number;
  disk->path = image.path;
  disk->fd = fd;
  // Without a second descriptor every write goes alone through the first.
  disk->batch_fd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
  disk->length = length;
  KeInitializeSpinLock(&disk->lock);

  Text dir(DirectoryName(image.number));
  OBJECT_ATTRIBUTES oa;
  // OBJ_OPENIF accepts a directory that is already there. OBJ_PERMANENT keeps it alive after the
  // handle is closed; DiskUnload undoes that.
  InitializeObjectAttributes(&oa, &dir.us, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT | OBJ_OPENIF,
                             nullptr, nullptr);
  HANDLE handle = nullptr;
  status = ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &oa);
  if (NT_SUCCESS(status)) {
    ZwClose(handle);
    disk->whole = CreateDiskDevice(disk, 0, &status);
  }
  if (disk->whole) {
    DiskExtension* ext = Ext(disk->whole);
    // The remaining fields keep the zeros from CreateDiskDevice, which gives the whole disk offset
    // 0, number 0 and type 0. This must be published before ReadLayout, whose reads pass through
    // this device.
    ext->info.PartitionLength.QuadPart = LONGLONG(length);
    PublishExtent(ext);
    Text link(PhysicalDriveName(image.number));
    Text target(DeviceName(image.number, 0));
    status = IoCreateSymbolicLink(&link.us, &target.us);
    if (!NT_SUCCESS(status)) IoDeleteDevice(disk->whole);
  }
  if (!NT_SUCCESS(status)) {
    close(fd);
    if (disk->batch_fd >= 0) close(disk->batch_fd);
    delete disk;
    return status;
  }
  state->disks.push_back(disk);
  disk->whole->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    // The disk can already be found by others, so the table read takes the mutex that
    // SyncPartitions requires.
    std::lock_guard<std::mutex> lock(disk->layout_mutex);
    PDRIVE_LAYOUT_INFORMATION layout = nullptr;
    status = ReadLayout(disk, &layout);
    if (NT_SUCCESS(status)) {
      ExFreePool(layout);
    } else {
      LogDiskError(state->driver, status, image.path);  // the disk starts without partitions
    }
  }
  PCONFIGURATION_INFORMATION config = IoGetConfigurationInformation();
  // Raises the count and never lowers it: disk 5 turns a count of 2 into 6, while disk 0 leaves a
  // count of 3 alone.
  config->DiskCount = std::max(config->DiskCount, image.number + 1);
  return STATUS_SUCCESS;
}

// Loads the driver in the running kernel when it is not. GlobalMutex held.
NTSTATUS EnsureDriver(DriverState** out) {
  if (DriverState* state = CurrentState()) {
    *out = state;
    return STATUS_SUCCESS;
  }
  auto* state = new DriverState;
  NTSTATUS status = STATUS_SUCCESS;
  state->driver = LoadDriver(kDriverName, DiskDriverEntry, {}, &status);
  if (!state->driver) {
    delete state;
    return status;
  }
  status = StartIoThreads(state);
  if (!NT_SUCCESS(status)) {
    // DiskUnload returns early for a driver that is not the one in g_state, and would then not
    // stop the threads.
    g_state = state;  // so that the unload finds it
    UnloadDriver(state->driver);
    g_state = nullptr;
    delete state;
    return status;
  }
  g_state = state;
  *out = state;
  return STATUS_SUCCESS;
}

}  // namespace

// Recursive because holders call functions that take it again. The mutex is never destroyed, so it
// stays usable while the process is shutting down.
std::recursive_mutex& GlobalMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

// The pointer remains valid after the lock is released: disks are freed only when the kernel is
// gone, though a disk whose driver was unloaded has closed images.
LocalDisk* FindDisk(ULONG number) {
  std::lock_guard<std::recursive_mutex> lock(GlobalMutex());
  DriverState* state = CurrentState();
  if (!state) return nullptr;
  for (LocalDisk* d : state->disks) {
    if (d->number == number) return d;
  }
  return nullptr;
}

}  // namespace zhk::kernel::disk

namespace zhk::kernel {

using disk::LocalDisk;

// Holds GlobalMutex for the whole run, so two starts cannot interleave. If the driver cannot be
// loaded no image is tried; otherwise one failing image does not stop the rest.
NTSTATUS StartLocalDisks(const std::vector<LocalDiskImage>& images) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "StartLocalDisks");
  std::lock_guard<std::recursive_mutex> lock(disk::GlobalMutex());
  disk::DriverState* state = nullptr;
  NTSTATUS status = disk::EnsureDriver(&state);
  if (!NT_SUCCESS(status)) return status;
  NTSTATUS first_failure = STATUS_SUCCESS;
  std::vector<LocalDiskImage> sorted = images;
  // Disks start in ascending number whatever the order of the list. A number listed twice meets
  // STATUS_OBJECT_NAME_COLLISION once the first of the two has started.
  std::sort(sorted.begin(), sorted.end(),
            [](const LocalDiskImage& a, const LocalDiskImage& b) { return a.number < b.number; });
  for (const LocalDiskImage& image : sorted) {
    status = disk::AddDisk(state, image);
    if (!NT_SUCCESS(status)) {
      disk::LogDiskError(state->driver, status, image.path);
      if (NT_SUCCESS(first_failure)) first_failure = status;
    }
  }
  return first_failure;
}

NTSTATUS StartLocalDisks(const std::vector<std::string>& paths) {
  ULONG next = IoGetConfigurationInformation()->DiskCount;
  std::vector<LocalDiskImage> images;
  // With a disk count of 2, two paths become disks 2 and 3. A path that fails to start still uses
  // up its number, so the later ones do not move.
  for (const std::string& path : paths) images.push_back({next++, path});
  return StartLocalDisks(images);
}

NTSTATUS StartLocalDisks() {
  AssertIrqlAtMost(PASSIVE_LEVEL, "StartLocalDisks");
  std::vector<LocalDiskImage> images;
  NTSTATUS first_failure = STATUS_SUCCESS;
  disk::Text key_name(disk::kImagesKey);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &key_name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  // Without the key the list stays empty; the driver is still loaded by the call below.
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) {
    std::vector<UCHAR> buffer(4096);
    for (ULONG i = 0;; ++i) {
      ULONG needed = 0;
      NTSTATUS status = ZwEnumerateKey(key, i, KeyBasicInformation, buffer.data(),
                                       ULONG(buffer.size()), &needed);
      if (status == STATUS_NO_MORE_ENTRIES) break;
      // Ends the enumeration and keeps the status, but the images collected so far are still
      // started.
      if (!NT_SUCCESS(status)) {
        if (NT_SUCCESS(first_failure)) first_failure = status;
        break;
      }
      auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
      std::u16string name(info->Name, info->NameLength / sizeof(WCHAR));
      // The subkey's name is the disk number: decimal digits only.
      bool numeric = !name.empty() && name.size() <= 4 &&
                     std::all_of(name.begin(), name.end(),
                                 [](char16_t c) { return c >= u'0' && c <= u'9'; });
      std::string path;
      // A subkey with an unsuitable name is not skipped silently: its status becomes the result
      // unless an earlier failure was recorded.
      NTSTATUS entry_status = numeric ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
      if (numeric) {
        disk::Text sub(name);
        OBJECT_ATTRIBUTES sub_oa;
        InitializeObjectAttributes(&sub_oa, &sub.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key,
                                   nullptr);
        HANDLE sub_key = nullptr;
        entry_status = ZwOpenKey(&sub_key, KEY_READ, &sub_oa);
        if (NT_SUCCESS(entry_status)) {
          disk::Text value_name(u"Path");
          // Room for 8,192 bytes of data, or 4,096 UTF-16 units; a longer value makes the query
          // fail and the entry is left out.
          std::vector<UCHAR> value(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8192);
          entry_status = ZwQueryValueKey(sub_key, &value_name.us, KeyValuePartialInformation,
                                         value.data(), ULONG(value.size()), &needed);
          auto* v = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(value.data());
          if (NT_SUCCESS(entry_status) && v->Type != REG_SZ && v->Type != REG_EXPAND_SZ) {
            entry_status = STATUS_OBJECT_TYPE_MISMATCH;
          }
          if (NT_SUCCESS(entry_status)) {
            std::u16string text(reinterpret_cast<const char16_t*>(v->Data),
                                v->DataLength / sizeof(WCHAR));
            while (!text.empty() && text.back() == u'\0') text.pop_back();
            path = ToUtf8(text);
          }
          ZwClose(sub_key);
        }
      }
      if (NT_SUCCESS(entry_status)) {
        ULONG number = 0;
        // For "12" the value goes 1, then 12. The limit of four digits keeps it at or below 9999,
        // so it cannot overflow.
        for (char16_t c : name) number = number * 10 + ULONG(c - u'0');
        images.push_back({number, path});
      } else if (NT_SUCCESS(first_failure)) {
        first_failure = entry_status;
      }
    }
    ZwClose(key);
  }
  NTSTATUS status = StartLocalDisks(images);
  // A failure met while reading the registry takes precedence over one from starting the images,
  // as it came first.
  return NT_SUCCESS(first_failure) ? status : first_failure;
}

PDRIVER_OBJECT LocalDiskDriver() {
  std::lock_guard<std::recursive_mutex> lock(disk::GlobalMutex());
  disk::DriverState* state = disk::CurrentState();
  return state ? state->driver : nullptr;
}

PDEVICE_OBJECT LocalDiskDevice(ULONG number, ULONG partition) {
  // GlobalMutex is free again before the layout mutex is taken. Code that needs both takes
  // GlobalMutex first, as AddDisk does; the reverse order could deadlock.
  LocalDisk* d = disk::FindDisk(number);
  if (!d) return nullptr;
  if (partition == 0) return d->whole;
  // SyncPartitions may grow the vector, and so move its elements, while this reads it.
  std::lock_guard<std::mutex> lock(d->layout_mutex);
  // A partition that has gone from the table still answers with its device, now of length 0; null
  // means that the number was never created.
  return partition <= d->partitions.size() ? d->partitions[partition - 1] : nullptr;
}

bool SetLocalVolumeMounted(ULONG number, ULONG partition, bool mounted) {
  PDEVICE_OBJECT device = LocalDiskDevice(number, partition);
  if (!device) return false;
  disk::DiskExtension* ext = disk::Ext(device);
  KIRQL old;
  KeAcquireSpinLock(&ext->disk->lock, &old);
  if (mounted) {
    device->Vpb->Flags |= VPB_MOUNTED;
  } else {
    device->Vpb->Flags &= USHORT(~VPB_MOUNTED);
  }
  // An explicit setting replaces a mount still pending from FSCTL_DISMOUNT_VOLUME; otherwise the
  // next open would set VPB_MOUNTED again after it was cleared here.
  ext->remount_on_open = FALSE;
  KeReleaseSpinLock(&ext->disk->lock, old);
  return true;
}

}  // namespace zhk::kernel
