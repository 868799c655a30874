// Binding the session manager of Kelo_Support (see sm_bind.h).
#include "support/sm_bind.h"

#include <cstring>

// Turns the support driver's bind answer into a table of callable entry points.
// SmBindSupportDriver opens the device, sends a request block and gets the answer in the same
// memory; SmResolveApiBlock then checks the block's own status and looks up each cookie. A failure
// at any stage returns before the caller's table is written, so the table is either filled
// completely or left as it was.
NTSTATUS SmResolveApiBlock(const SM_API_BLOCK& block, SM_API_TABLE* table) {
  if (block.Status != 0) return NTSTATUS(block.Status);
  PVOID routines[SM_API_ENTRY_POINTS];
  for (ULONG i = 0; i < SM_API_ENTRY_POINTS; ++i) {
    routines[i] = zhk::kernel::ResolveExportedRoutine(block.EntryPoint[i]);
    if (!routines[i]) return STATUS_PROCEDURE_NOT_FOUND;
  }
  // Filled locally and copied out in one go, after the last cookie has resolved.
  SM_API_TABLE t;
  t.Init = reinterpret_cast<decltype(t.Init)>(routines[SM_API_INIT]);
  t.Unload = reinterpret_cast<decltype(t.Unload)>(routines[SM_API_UNLOAD]);
  t.StartService = reinterpret_cast<decltype(t.StartService)>(routines[SM_API_START_SERVICE]);
  t.StopService = reinterpret_cast<decltype(t.StopService)>(routines[SM_API_STOP_SERVICE]);
  t.RegisterEventHandler = reinterpret_cast<decltype(t.RegisterEventHandler)>(routines[SM_API_REGISTER_EVENT_HANDLER]);
  t.TransceiveData = reinterpret_cast<decltype(t.TransceiveData)>(routines[SM_API_TRANSCEIVE_DATA]);
  t.ReceiveData = reinterpret_cast<decltype(t.ReceiveData)>(routines[SM_API_RECEIVE_DATA]);
  t.ReplyData = reinterpret_cast<decltype(t.ReplyData)>(routines[SM_API_REPLY_DATA]);
  t.AbortOperations = reinterpret_cast<decltype(t.AbortOperations)>(routines[SM_API_ABORT_OPERATIONS]);
  *table = t;
  return STATUS_SUCCESS;
}

NTSTATUS SmBindSupportDriver(SM_API_TABLE* table) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KELO_SM");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device);
  if (!NT_SUCCESS(status)) return status;
  SM_API_BLOCK block{};
  block.Magic = SM_API_MAGIC;
  block.MajorVersion = SM_API_MAJOR_VERSION;
  block.MinorVersion = SM_API_MINOR_VERSION_MAX;
  block.Status = SM_API_REQUEST_STATUS;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SM_BIND, device, &block, sizeof block, &block, sizeof block, FALSE,
                                           &done, &io);
  if (!irp) {
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The block, event and I/O status live on this stack, so a pending request must be waited out
  // before returning. Only then is io.Status the result; otherwise IoCallDriver returned it
  // directly.
  status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = io.Status;
  }
  // The file reference is held across the call and dropped on success and failure alike.
  ObDereferenceObject(file);
  if (!NT_SUCCESS(status)) return status;
  // A shorter answer would leave part of the block as the request filled it, so it is not
  // resolved.
  if (io.Information < sizeof block) return STATUS_UNSUCCESSFUL;
  return SmResolveApiBlock(block, table);
}
