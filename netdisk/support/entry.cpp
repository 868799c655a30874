// Kelo_Support's shell: its device, the bind device control and unload (see kelo_support.h).
#include <cstring>

#include "session/sm.h"
#include "sm_api.h"
#include "support/kelo_support.h"

namespace kelosupport {
namespace {

// Publishes the session manager's routines to other kernel drivers as numeric cookies. DriverEntry
// exports the routines into g_cookies before it creates the device, and DriverDeviceControl copies
// that array into a caller's block once its size, magic and versions pass. The caller turns the
// cookies back into pointers itself. Withdraw takes the exports back both when loading fails and
// at unload, so the cookies do not outlive the driver.
PDEVICE_OBJECT g_device = nullptr;
ULONG g_cookies[SM_API_ENTRY_POINTS];

constexpr DEVICE_TYPE kDeviceType = 0x15;
constexpr ULONG kDeviceCharacteristics = 2;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DriverCreateClose(PDEVICE_OBJECT, PIRP irp) {
  DbgPrint("KELO_SUPPORT: DriverCreateClose called\n");
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DriverCleanup(PDEVICE_OBJECT, PIRP irp) {
  DbgPrint("KELO_SUPPORT: DriverCleanup called\n");
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DriverDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  DbgPrint("KELO_SUPPORT: DriverDeviceControl called\n");
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* block = static_cast<SM_API_BLOCK*>(irp->AssociatedIrp.SystemBuffer);
  // The block is answered in place, so input and output must each hold a whole one: 56 bytes pass,
  // 55 are refused. The lengths are checked before a field is read.
  if (in < sizeof(SM_API_BLOCK) || out < sizeof(SM_API_BLOCK) || !block) {
    return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  if (block->Magic != SM_API_MAGIC) {
    DbgPrint("KELO_SUPPORT: API ERROR - Incorrect magic number\n");
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (block->MajorVersion != SM_API_MAJOR_VERSION) {
    DbgPrint("KELO_SUPPORT: API ERROR - Incorrect major version number\n");
    return Complete(irp, NTSTATUS(0xC0000058), 0);
  }
  block->Reserved = 0;
  // A minor version outside the range still completes the request with success, because the
  // refusal travels in block->Status; EntryPoint then keeps what the caller sent. A wrong magic or
  // major version fails the request itself.
  if (block->MinorVersion < SM_API_MINOR_VERSION_MIN || block->MinorVersion > SM_API_MINOR_VERSION_MAX) {
    block->Status = ULONG(STATUS_INVALID_PARAMETER);
  } else {
    block->Status = 0;
    std::memcpy(block->EntryPoint, g_cookies, sizeof g_cookies);
  }
  return Complete(irp, STATUS_SUCCESS, sizeof(SM_API_BLOCK));
}

void Withdraw() {
  // Zeroing the cookie keeps a later pass from withdrawing the same export again. When an export
  // failed midway, the slots after it are still 0 and pass through here too.
  for (ULONG& cookie : g_cookies) {
    zhk::kernel::WithdrawExportedRoutine(cookie);
    cookie = 0;
  }
}

void DriverUnload(PDRIVER_OBJECT) {
  DbgPrint("KELO_SUPPORT: DriverUnload called\n");
  Withdraw();
  if (g_device) IoDeleteDevice(g_device);
  g_device = nullptr;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  DbgPrint("KELO_SUPPORT: DriverEntry(%08X,%08X) called\n", unsigned(ULONG_PTR(driver)),
           unsigned(ULONG_PTR(registry_path)));
  // The order must agree with the SM_API_ indexes by which SmResolveApiBlock picks its routines;
  // two swapped entries would be called through the wrong function type.
  const PVOID routines[SM_API_ENTRY_POINTS] = {
      reinterpret_cast<PVOID>(&SMInit),
      reinterpret_cast<PVOID>(&SMUnload),
      reinterpret_cast<PVOID>(&SMStartService),
      reinterpret_cast<PVOID>(&SMStopService),
      reinterpret_cast<PVOID>(&SMRegisterEventHandler),
      reinterpret_cast<PVOID>(&SMTransceiveData),
      reinterpret_cast<PVOID>(&SMReceiveData),
      reinterpret_cast<PVOID>(&SMReplyData),
      reinterpret_cast<PVOID>(&SMAbortOperations),
  };
  for (ULONG i = 0; i < SM_API_ENTRY_POINTS; ++i) {
    g_cookies[i] = zhk::kernel::ExportRoutine(routines[i]);
    // A cookie of 0 means the export failed; the ones already made are taken back, since
    // DriverUnload is not set yet.
    if (!g_cookies[i]) {
      Withdraw();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KELO_SM");
  NTSTATUS status = IoCreateDevice(driver, 0, &name, kDeviceType, kDeviceCharacteristics, FALSE, &g_device);
  if (!NT_SUCCESS(status)) {
    DbgPrint("KELO_SUPPORT: IoCreateDevice() failed with status %08X", unsigned(status));
    Withdraw();
    g_device = nullptr;
    return status;
  }
  g_device->Flags |= DO_BUFFERED_IO;
  driver->MajorFunction[IRP_MJ_CREATE] = DriverCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DriverCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DriverCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DriverDeviceControl;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

}  // namespace kelosupport
