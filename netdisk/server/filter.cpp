// The filter dispatch routines and the local-I/O gate. Requests for the control device go to the
// management channel first.
#include "server/kelo_server.h"

namespace keloserver {
namespace {

// Ends the request here instead of passing it down. The status is returned as a constant because
// the IRP may already be freed once IoCompleteRequest has run.
NTSTATUS Refuse(PIRP irp) {
  irp->IoStatus.Status = STATUS_DEVICE_OFF_LINE;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_DEVICE_OFF_LINE;
}

// The gate is read from the whole disk's extension, so one value rules the disk and its
// partitions. Callers load it once into a local, so that both halves of a test see the same state
// even if the gate moves meanwhile.
ULONG GateOf(const FILTER_EXTENSION* ext) {
  return __atomic_load_n(&FilterOf(ext->WholeDisk)->Gate, __ATOMIC_ACQUIRE);
}

bool Whole(const FILTER_EXTENSION* ext) { return ext->PartitionNumber == 0; }

// PassDown returns whatever the lower driver returned. If that was STATUS_PENDING, this driver's
// stack location must carry the pending mark too, and with a completion routine set the mark is
// not carried up by itself.
NTSTATUS PropagatePending(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// The stack location is copied, not skipped, because the completion routine is stored in the next
// one. The three TRUE values run it on success, error and cancel alike.
NTSTATUS PassDown(FILTER_EXTENSION* ext, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(ext->Lower, irp);
}

// The set-drive-layout control goes to the disk as a request of its own, so that the partitions it
// makes can be attached before the caller hears of them.
NTSTATUS SetDriveLayout(FILTER_EXTENSION* ext, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // The wait below is allowed only at PASSIVE_LEVEL, so at a higher level the request goes down
  // unchanged and no partition update follows it.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return PassDown(ext, irp);
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Output comes back into the caller's own system buffer, from which completing irp returns it.
  // The event and iosb live on this stack, so the function must not return before the disk is
  // done. The I/O manager frees this request when it completes.
  PIRP own = IoBuildDeviceIoControlRequest(IOCTL_DISK_SET_DRIVE_LAYOUT, ext->Lower, buffer, in, buffer, out,
                                           FALSE, &event, &iosb);
  NTSTATUS status;
  if (!own) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    iosb.Information = 0;
  } else {
    status = IoCallDriver(ext->Lower, own);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    } else {
      status = iosb.Status;
    }
  }
  irp->IoStatus.Status = status;
  // A warning keeps its byte count: STATUS_BUFFER_OVERFLOW (0x80000005) is no NT_ERROR, yet it
  // fails NT_SUCCESS, so the partitions are not updated.
  irp->IoStatus.Information = NT_ERROR(status) ? 0 : iosb.Information;
  if (NT_SUCCESS(status)) UpdatePartitionLayout(ext->Bscb);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS FilterCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g.ControlDevice) return GyrProcessSpecialDeviceIrp(device, irp, FALSE);
  FILTER_EXTENSION* ext = FilterOf(device);
  if (ext->Inactive) return Refuse(irp);
  ULONG gate = GateOf(ext);
  if (gate == GATE_CLOSED || (gate == GATE_STANDBY && !Whole(ext))) return Refuse(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS FilterReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g.ControlDevice) return GyrProcessSpecialDeviceIrp(device, irp, FALSE);
  FILTER_EXTENSION* ext = FilterOf(device);
  if (ext->Inactive) return Refuse(irp);
  ULONG gate = GateOf(ext);
  bool read = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ;
  // On standby a read of partition number 0 goes down, while a write to it, or a read of partition
  // 1, is refused.
  if (gate == GATE_OPEN || (gate == GATE_STANDBY && read && Whole(ext))) return PassDown(ext, irp);
  return Refuse(irp);
}

NTSTATUS FilterDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g.ControlDevice) return GyrProcessSpecialDeviceIrp(device, irp, TRUE);
  FILTER_EXTENSION* ext = FilterOf(device);
  if (ext->Inactive) return Refuse(irp);
  ULONG gate = GateOf(ext);
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  // Standby lets through just the layout query on the whole disk, so SetDriveLayout is reached
  // only with the gate open.
  bool allowed = gate == GATE_OPEN || (gate == GATE_STANDBY && code == IOCTL_DISK_GET_DRIVE_LAYOUT && Whole(ext));
  if (!allowed) return Refuse(irp);
  if (code == IOCTL_DISK_SET_DRIVE_LAYOUT) return SetDriveLayout(ext, irp);
  return PassDown(ext, irp);
}

NTSTATUS FilterCleanup(PDEVICE_OBJECT device, PIRP irp) {
  FILTER_EXTENSION* ext = device == g.ControlDevice ? nullptr : FilterOf(device);
  if (ext && !ext->Inactive && ext->Lower) {
    // The last handle of a file opened before the filter came goes to the disk, whatever the gate
    // says, so that what the disk keeps for it (a volume lock) ends with it.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->Lower, irp);
  }
  // An inactive filter's cleanup succeeds here, where its other requests are refused.
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS FilterShutdownFlush(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g.ControlDevice) return GyrProcessSpecialDeviceIrp(device, irp, FALSE);
  FILTER_EXTENSION* ext = FilterOf(device);
  if (ext->Inactive || GateOf(ext) != GATE_OPEN) return Refuse(irp);
  // With no completion routine to set, the lower driver can reuse this stack location, and its
  // status, pending or not, goes straight up.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->Lower, irp);
}

}  // namespace keloserver
