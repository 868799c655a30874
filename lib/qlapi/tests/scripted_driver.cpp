/*
 * Plays two devices with one dispatch routine, which tells them apart by comparing with g_control.
 * Requests to the control device are recorded, handed to the test's script and copied back to the
 * caller; requests to the volume are counted and answered with preset statuses. Test code and
 * driver routines share this state through globals under one mutex. Loading the driver resets
 * them, so a test has to set its script and volume statuses after the load.
 */
#include "qlapi/tests/scripted_driver.h"

#include <cstring>
#include <mutex>

#include "kernel/diskio.h"
#include "kernel/caller_buffer.h"

namespace qlapi_test {
namespace {

// Guards the script, the recorded requests, the counters and the volume statuses, which the test
// and the kernel's threads both use.
std::mutex g_mu;
Script g_script;
std::vector<QlMgmtRequest> g_received;
ULONG g_opens = 0;
VolumeScript g_volume;
VolumeCalls g_calls;
PDEVICE_OBJECT g_control = nullptr;

// The IRP may be gone once it is completed, so the status is returned from the parameter and not
// read back from it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Management(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_QL_MANAGEMENT) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  // The answer replaces the request in the same system buffer, so both lengths must cover the
  // whole structure.
  if (sp->Parameters.DeviceIoControl.InputBufferLength < sizeof(QlMgmtRequest) ||
      sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QlMgmtRequest)) {
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  QlMgmtRequest request;
  std::memcpy(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
  Script script;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Recorded before the script runs, so tests see the request as it was sent. The script is
    // copied and then called without the lock: a script may then use functions that take the lock,
    // and several requests can be answered at once.
    g_received.push_back(request);
    script = g_script;
  }
  if (script) {
    script(&request, irp);
  } else {
    request.status = 0x2000000A;
  }
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &request, sizeof request);
  // The IRP succeeds even when the script refuses; the refusal travels in the request's status
  // word.
  return Complete(irp, STATUS_SUCCESS, sizeof request);
}

NTSTATUS Volume(PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  std::lock_guard<std::mutex> lock(g_mu);
  if (sp->MajorFunction == IRP_MJ_FLUSH_BUFFERS) {
    // Counted before the status is given, so a flush that is made to fail counts as well.
    ++g_calls.flushes;
    return Complete(irp, g_volume.flush, 0);
  }
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case FSCTL_LOCK_VOLUME:
      ++g_calls.locks;
      return Complete(irp, g_volume.lock, 0);
    case FSCTL_DISMOUNT_VOLUME:
      ++g_calls.dismounts;
      return Complete(irp, g_volume.dismount, 0);
    case FSCTL_UNLOCK_VOLUME:
      ++g_calls.unlocks;
      return Complete(irp, g_volume.unlock, 0);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  switch (major) {
    case IRP_MJ_CREATE:
      {
        std::lock_guard<std::mutex> lock(g_mu);
        // An open of the volume gets the scripted status and is not included in g_opens.
        if (device != g_control) return Complete(irp, g_volume.open, 0);
        ++g_opens;
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_FILE_SYSTEM_CONTROL:
    case IRP_MJ_FLUSH_BUFFERS:
      return device == g_control ? Management(irp) : Volume(irp);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Also cleans up after a load that failed half way, when the link may not exist, so the result of
// deleting it is ignored. Deleting a device takes it off the driver's list, which moves the loop
// on to the next until none is left.
void Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\QUILLET");
  IoDeleteSymbolicLink(&link);
  while (PDEVICE_OBJECT device = driver->DeviceObject) IoDeleteDevice(device);
  g_control = nullptr;
}

}  // namespace

void SetScript(Script script) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_script = std::move(script);
}

std::vector<QlMgmtRequest> ReceivedRequests() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_received;
}

void ClearReceived() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_received.clear();
}

ULONG ControlOpens() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_opens;
}

UCHAR* CallerList(PIRP irp, const QlMgmtRequest& request, ULONG length) {
  // The request carries a number and not an address, so the buffer can be found only together with
  // the IRP that brought it.
  ULONG cookie = QlPayloadGetUlong(request.payload, qlpayload::kListBuffer);
  return static_cast<UCHAR*>(zhk::kernel::CallerBufferAddress(irp, cookie, length));
}

void SetVolumeScript(const VolumeScript& script) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_volume = script;
}

VolumeCalls VolumeCallCounts() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls;
}

NTSTATUS ScriptedDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_script = nullptr;
    g_received.clear();
    g_opens = 0;
    g_volume = VolumeScript{};
    g_calls = VolumeCalls{};
  }
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL,
                      IRP_MJ_FLUSH_BUFFERS}) {
    driver->MajorFunction[major] = Dispatch;
  }
  driver->DriverUnload = Unload;
  UNICODE_STRING name, link, volume_name;
  RtlInitUnicodeString(&name, u"\\Device\\QLDRIVER");
  RtlInitUnicodeString(&link, u"\\DosDevices\\QUILLET");
  RtlInitUnicodeString(&volume_name, kTestVolumeDevice);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_control);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT volume = nullptr;
  status = IoCreateDevice(driver, 0, &volume_name, FILE_DEVICE_DISK, 0, FALSE, &volume);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
  // From here on the control device exists, so a failure has to take it down again. The first
  // failure above could return at once because nothing had been created.
  if (!NT_SUCCESS(status)) Unload(driver);
  return status;
}

}  // namespace qlapi_test
