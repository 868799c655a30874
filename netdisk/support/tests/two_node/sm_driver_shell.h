// The control device of the two session-manager test drivers: "\Device\NAME" with its link
// "\DosDevices\NAME", buffered I/O, create and close completed at once, device controls handed to the
// driver's own routine.
#pragma once

#include "kernel/kernel.h"

namespace smnode {

inline NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS CreateCloseRequest(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS, 0); }

// Makes the device and its link and sets the driver's routines; on a failure nothing is left made.
inline NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const WCHAR* device_name, const WCHAR* link_name,
                                    PDRIVER_DISPATCH control, PDRIVER_UNLOAD unload, PDEVICE_OBJECT* device) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, device_name);
  RtlInitUnicodeString(&link, link_name);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  (*device)->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(*device);
    *device = nullptr;
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = CreateCloseRequest;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateCloseRequest;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

inline void DeleteControlDevice(const WCHAR* link_name, PDEVICE_OBJECT device) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, link_name);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
}

}  // namespace smnode
