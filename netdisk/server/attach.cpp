// Attaching the filters to a disk and its partitions, detaching them again, and the disk queries
// (drive layout, signature, geometry). Everything here runs at PASSIVE_LEVEL.
#include <cstdio>
#include <string>

#include "base/strings.h"
#include "server/kelo_server.h"

namespace keloserver {
namespace {

constexpr ULONG kLayoutBufferSize = 4100;

std::u16string PartitionName(ULONG disk, ULONG partition) {
  // Two ten-digit numbers give 46 characters and a terminator, so the name always fits.
  char text[64];
  std::snprintf(text, sizeof text, "\\Device\\Harddisk%u\\Partition%u", unsigned(disk), unsigned(partition));
  return zhk::FromAnsi(text);
}

// Sends a buffered device control to `device` and waits for it.
NTSTATUS SendControl(PDEVICE_OBJECT device, ULONG code, PVOID in, ULONG in_length, PVOID out, ULONG out_length,
                     ULONG_PTR* information) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, in_length, out, out_length, FALSE, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(device, irp);
  // The event and the status block live on this stack frame, so the function may not return while
  // the request is still under way.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  if (information) *information = iosb.Information;
  return iosb.Status;
}

// Reads the drive layout of `device` into a fresh buffer (freed by the caller).
NTSTATUS ReadLayout(PDEVICE_OBJECT device, PDRIVE_LAYOUT_INFORMATION* layout) {
  auto* buffer = static_cast<PDRIVE_LAYOUT_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, kLayoutBufferSize, kServerTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, kLayoutBufferSize);
  ULONG_PTR got = 0;
  NTSTATUS status = SendControl(device, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buffer, kLayoutBufferSize, &got);
  // The reply must cover the fixed part before PartitionCount means anything, and then all the
  // entries that count claims. UpdateDiskInfo relies on this when it walks the entries.
  if (NT_SUCCESS(status) && (got < DriveLayoutSize(0) || DriveLayoutSize(buffer->PartitionCount) > got)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(buffer, kServerTag);
    return status;
  }
  *layout = buffer;
  return STATUS_SUCCESS;
}

// Detaches one filter from the device below it, without the mount checks (a start that fails).
void ForceDetach(FILTER_EXTENSION* ext) {
  // A filter that is not attached has a null Lower, so a repeated call does nothing.
  if (ext->Lower) IoDetachDevice(ext->Lower);
  ext->Lower = nullptr;
}

// Creates a partition filter of the block, inactive, not yet attached.
NTSTATUS CreatePartitionFilter(BSCB* bscb, ULONG partition, PDEVICE_OBJECT* device) {
  // For FILE_DEVICE_DISK, IoCreateDevice also allocates a volume parameter block. VolumeMounted
  // takes a device without one as mounted, and DetatchBSCBFromDisk would then refuse to detach the
  // filter.
  NTSTATUS status = IoCreateDevice(g.Driver, sizeof(FILTER_EXTENSION), nullptr, FILE_DEVICE_DISK, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  FILTER_EXTENSION* ext = FilterOf(*device);
  ext->Inactive = TRUE;
  ext->Bscb = bscb;
  ext->Self = *device;
  ext->WholeDisk = bscb->Device;
  ext->DiskNumber = bscb->DiskNumber;
  ext->PartitionNumber = partition;
  ext->Driver = g.Driver;
  InitializeListHead(&ext->PartitionLink);
  return STATUS_SUCCESS;
}

// Attaches the partitions from `first` upward until one does not exist (success) or fails. With
// `undo_on_failure` a failure detaches everything and is returned; otherwise it only ends the loop.
NTSTATUS AttachPartitionsFrom(BSCB* bscb, ULONG first, bool undo_on_failure) {
  for (ULONG partition = first;; ++partition) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreatePartitionFilter(bscb, partition, &device);
    PDEVICE_OBJECT lower = nullptr;
    if (NT_SUCCESS(status)) status = AttachPartition(device, bscb->DiskNumber, partition, &lower);
    if (!NT_SUCCESS(status)) {
      // On either failure the new filter is not attached to anything, so it can be deleted
      // directly.
      if (device) IoDeleteDevice(device);
      // A missing name is the normal end of the partitions. The filters attached before a real
      // failure stay on the list, and AttachBSCBToDisk removes them.
      if (status == STATUS_OBJECT_NAME_NOT_FOUND || !undo_on_failure) return STATUS_SUCCESS;
      return status;
    }
    FILTER_EXTENSION* ext = FilterOf(device);
    ext->Lower = lower;
    // The I/O manager clears this flag only for devices created in DriverEntry. For one created
    // later it must be cleared by hand, or nothing could open it or attach to it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    LockBSRV();
    FILTER_EXTENSION* whole = &bscb->Filter;
    // UpdatePartitionLayout resumes after this number, so it must cover each partition that is
    // attached.
    if (partition > whole->HighestPartition) whole->HighestPartition = partition;
    InsertTailList(&whole->PartitionList, &ext->PartitionLink);
    whole->PartitionCount++;
    bscb->PartitionsAttached++;
    ext->Inactive = FALSE;
    UnlockBSRV();
  }
}

}  // namespace

// Unlike DetatchBSCBFromDisk this asks no questions about mounted volumes and cannot fail. Each
// partition filter is unlinked under the lock and detached outside it, the last attached first and
// the whole disk at the end. The whole-disk device itself is only detached, not retired.
void DetachAllFilters(BSCB* bscb) {
  FILTER_EXTENSION* whole = &bscb->Filter;
  for (;;) {
    LockBSRV();
    if (IsListEmpty(&whole->PartitionList)) {
      UnlockBSRV();
      break;
    }
    PLIST_ENTRY e = RemoveTailList(&whole->PartitionList);
    whole->PartitionCount--;
    bscb->PartitionsAttached--;
    UnlockBSRV();
    FILTER_EXTENSION* ext = CONTAINING_RECORD(e, FILTER_EXTENSION, PartitionLink);
    ext->Inactive = TRUE;
    ForceDetach(ext);
    // RetireFilter may delete the device, and the extension goes with it, so `ext` must not be
    // used afterwards.
    RetireFilter(ext->Self);
  }
  whole->Inactive = TRUE;
  ForceDetach(whole);
  whole->HighestPartition = 0;
}

// A device without a volume parameter block counts as mounted, so the callers that attach or
// detach refuse it.
bool VolumeMounted(PDEVICE_OBJECT device) { return !device->Vpb || (device->Vpb->Flags & VPB_MOUNTED); }

// The device comes back with a reference that the caller has to drop with ObDereferenceObject.
// Null covers both a name that does not exist and one that belongs to another kind of object.
PDEVICE_OBJECT ReferencePartitionDevice(ULONG disk, ULONG partition) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(zhk::kernel::ObLookupObject(PartitionName(disk, partition), true, &object))) return nullptr;
  if (zhk::kernel::ObKindOf(object) != zhk::kernel::ObjectKind::Device) {
    ObDereferenceObject(object);
    return nullptr;
  }
  return static_cast<PDEVICE_OBJECT>(object);
}

// Partition 0 attaches the whole-disk filter. `lower` receives the device that was on top of the
// target's stack, which need not be the target itself, and it is set only on success.
NTSTATUS AttachPartition(PDEVICE_OBJECT filter, ULONG disk, ULONG partition, PDEVICE_OBJECT* lower) {
  PDEVICE_OBJECT target = ReferencePartitionDevice(disk, partition);
  if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;
  NTSTATUS status = STATUS_SUCCESS;
  if (VolumeMounted(target)) {
    // A disk with a mounted local volume cannot be served.
    status = STATUS_DEVICE_ALREADY_ATTACHED;
  } else {
    filter->Flags |= DO_DIRECT_IO;
    *lower = IoAttachDeviceToDeviceStack(filter, target);
    if (!*lower) {
      status = STATUS_NO_SUCH_DEVICE;
    } else {
      filter->AlignmentRequirement = (*lower)->AlignmentRequirement;
    }
  }
  ObDereferenceObject(target);
  return status;
}

// The whole disk comes first, then the partitions from 1 up. If one of them fails, for instance
// because its volume is mounted, DetachAllFilters undoes the whole disk too, so a failed start
// leaves no filter attached.
NTSTATUS AttachBSCBToDisk(BSCB* bscb) {
  FILTER_EXTENSION* whole = &bscb->Filter;
  PDEVICE_OBJECT lower = nullptr;
  NTSTATUS status = AttachPartition(bscb->Device, bscb->DiskNumber, 0, &lower);
  if (!NT_SUCCESS(status)) return status;
  whole->Lower = lower;
  whole->Inactive = FALSE;
  status = AttachPartitionsFrom(bscb, 1, true);
  if (!NT_SUCCESS(status)) DetachAllFilters(bscb);
  return status;
}

// Picks up partitions that appeared since the last attach: with HighestPartition at 3 the search
// starts at 4. Failures are ignored, and the filters already attached stay.
void UpdatePartitionLayout(BSCB* bscb) { AttachPartitionsFrom(bscb, bscb->Filter.HighestPartition + 1, false); }

NTSTATUS DetatchBSCBFromDisk(BSCB* bscb) {
  FILTER_EXTENSION* whole = &bscb->Filter;
  for (;;) {
    LockBSRV();
    if (IsListEmpty(&whole->PartitionList)) {
      UnlockBSRV();
      break;
    }
    // The last filter is only looked at here and stays on the list until it is detached, so a
    // refusal for a mounted volume leaves it in place. Filters behind it in the list are gone by
    // then, and a later call carries on with the rest.
    FILTER_EXTENSION* ext = CONTAINING_RECORD(whole->PartitionList.Blink, FILTER_EXTENSION, PartitionLink);
    UnlockBSRV();
    if (VolumeMounted(ext->Self) || VolumeMounted(ext->Lower)) return STATUS_INVALID_DEVICE_STATE;
    ext->Inactive = TRUE;
    ForceDetach(ext);
    LockBSRV();
    RemoveEntryList(&ext->PartitionLink);
    whole->PartitionCount--;
    bscb->PartitionsAttached--;
    UnlockBSRV();
    RetireFilter(ext->Self);
  }
  if (whole->Lower) {
    if (VolumeMounted(bscb->Device) || VolumeMounted(whole->Lower)) return STATUS_INVALID_DEVICE_STATE;
    whole->Inactive = TRUE;
    ForceDetach(whole);
  }
  whole->HighestPartition = 0;
  return STATUS_SUCCESS;
}

// The filter must be off its block's partition list before this call, because the same
// PartitionLink is used to put it on g.Retired. With nothing attached above, it is deleted on the
// spot.
void RetireFilter(PDEVICE_OBJECT filter) {
  FilterOf(filter)->Inactive = TRUE;
  if (!filter->AttachedDevice) {
    IoDeleteDevice(filter);
    return;
  }
  // Something sits above it: it stays, refusing everything, until that goes.
  LockBSRV();
  InsertTailList(&g.Retired, &FilterOf(filter)->PartitionLink);
  UnlockBSRV();
}

void SweepRetiredFilters() {
  LIST_ENTRY free_now;
  InitializeListHead(&free_now);
  LockBSRV();
  for (PLIST_ENTRY e = g.Retired.Flink; e != &g.Retired;) {
    // The successor is saved first, because moving the entry to `free_now` overwrites its links.
    // The deletions themselves wait until the lock is released.
    PLIST_ENTRY next = e->Flink;
    FILTER_EXTENSION* ext = CONTAINING_RECORD(e, FILTER_EXTENSION, PartitionLink);
    if (!ext->Self->AttachedDevice) {
      RemoveEntryList(e);
      InsertTailList(&free_now, e);
    }
    e = next;
  }
  UnlockBSRV();
  while (!IsListEmpty(&free_now)) {
    PLIST_ENTRY e = RemoveHeadList(&free_now);
    IoDeleteDevice(CONTAINING_RECORD(e, FILTER_EXTENSION, PartitionLink)->Self);
  }
}

NTSTATUS GetDiskInfo(PDEVICE_OBJECT device, PULONG partition_count, PULONG signature) {
  PDRIVE_LAYOUT_INFORMATION layout = nullptr;
  NTSTATUS status = ReadLayout(device, &layout);
  if (!NT_SUCCESS(status)) return status;
  if (partition_count) *partition_count = layout->PartitionCount;
  if (signature) *signature = layout->Signature;
  ExFreePoolWithTag(layout, kServerTag);
  return STATUS_SUCCESS;
}

// Zero stands for an unknown signature: no such disk, a mounted volume or a failed query. The
// query goes to the top of the device stack, under a reference of its own.
ULONG ReadDiskSignature(ULONG disk) {
  PDEVICE_OBJECT device = ReferencePartitionDevice(disk, 0);
  if (!device) return 0;
  ULONG signature = 0;
  if (!VolumeMounted(device)) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    if (!NT_SUCCESS(GetDiskInfo(top, nullptr, &signature))) signature = 0;
    ObDereferenceObject(top);
  }
  ObDereferenceObject(device);
  return signature;
}

NTSTATUS UpdateDiskInfo(BSCB* bscb) {
  PDEVICE_OBJECT lower = bscb->Filter.Lower;
  if (!lower) return STATUS_INVALID_DEVICE_STATE;
  PDRIVE_LAYOUT_INFORMATION layout = nullptr;
  NTSTATUS status = ReadLayout(lower, &layout);
  if (!NT_SUCCESS(status)) return status;
  // The layout is written back just as it was read. Only entries marked for rewriting are updated
  // by the set request, so each one is marked.
  for (ULONG i = 0; i < layout->PartitionCount; ++i) layout->PartitionEntry[i].RewritePartition = TRUE;
  ULONG size = DriveLayoutSize(layout->PartitionCount);
  status = SendControl(lower, IOCTL_DISK_SET_DRIVE_LAYOUT, layout, size, layout, size, nullptr);
  ExFreePoolWithTag(layout, kServerTag);
  return status;
}

NTSTATUS UpdateDiskGeometry(BSCB* bscb) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || !bscb->Filter.Lower) return STATUS_UNSUCCESSFUL;
  DISK_GEOMETRY geometry{};
  ULONG_PTR got = 0;
  NTSTATUS status =
      SendControl(bscb->Filter.Lower, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got);
  if (!NT_SUCCESS(status)) return status;
  if (got < sizeof geometry || geometry.MediaType != FixedMedia) return STATUS_UNSUCCESSFUL;
  bscb->Geometry = geometry;
  // The first factor is widened so that the whole product is computed in 64 bits: 1000 cylinders
  // of 255 tracks, 63 sectors and 512 bytes make 8,225,280,000 bytes, more than 32 bits hold. A
  // failed query leaves the old geometry and size in place.
  bscb->DiskSize = ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder * geometry.SectorsPerTrack *
                   geometry.BytesPerSector;
  return STATUS_SUCCESS;
}

}  // namespace keloserver
