// The host tests' driver (see test_driver.h). Built into the tests and as a module that the kernel
// host loads from the registry.
#include "kernel/host/tests/test_driver.h"

#include <cstring>

#include "kernel/caller_buffer.h"
#include "kernel/kernel.h"

namespace {

using namespace zhk::test_driver;

constexpr ULONG kTag = MakeTag('T', 's', 't', 'D');

// Per-device state, shared by all requests. IoCreateDevice zero-fills it, so the counters and the
// verify flag start at 0 without further setup.
struct Extension {
  PUCHAR data;
  LONG creates;
  LONG closes;
  ULONG last_sum;
  KEVENT release;
  LONG verify;          // a verify is asked for
  LONG verify_answers;  // requests answered STATUS_VERIFY_REQUIRED
};


// The status is returned from the parameter, not from the IRP, because the IRP may already be
// freed once IoCompleteRequest returns. Callers must not touch the IRP afterwards either.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// True (and the request answered) when the device asks for a verify first.
bool AskedToVerify(Extension* ext, PIRP irp) {
  // Reading and clearing the flag is one atomic step, so of several requests arriving together
  // just one is answered with the verify status.
  if (InterlockedExchange(&ext->verify, 0) == 0) return false;
  InterlockedIncrement(&ext->verify_answers);
  Complete(irp, STATUS_VERIFY_REQUIRED, 0);
  return true;
}

// Also serves cleanup and flush. Only a flush can use up a pending verify here; create, close and
// cleanup leave it for a later request.
NTSTATUS CreateClose(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CREATE) InterlockedIncrement(&ext->creates);
  if (major == IRP_MJ_CLOSE) InterlockedIncrement(&ext->closes);
  if (major == IRP_MJ_FLUSH_BUFFERS && AskedToVerify(ext, irp)) return STATUS_VERIFY_REQUIRED;
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Read and Write have the same layout in the parameter union, so the Read fields serve both
  // directions.
  ULONG length = sp->Parameters.Read.Length;
  LONGLONG offset = sp->Parameters.Read.ByteOffset.QuadPart;
  // Comes before the range checks, so even a request with a bad offset uses up the pending verify.
  if (AskedToVerify(ext, irp)) return STATUS_VERIFY_REQUIRED;
  if (offset < 0 || offset % kSector || length % kSector) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (ULONGLONG(offset) >= kDiskBytes) return Complete(irp, STATUS_END_OF_FILE, 0);
  // The sum is taken in 64 bits and cannot wrap. A transfer that crosses the end is shortened:
  // offset 1048064 with length 1024 moves 512 bytes and reports 512.
  if (ULONGLONG(offset) + length > kDiskBytes) length = ULONG(kDiskBytes - offset);
  if (!length) return Complete(irp, STATUS_SUCCESS, 0);
  auto* buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  if (!buffer) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (sp->MajorFunction == IRP_MJ_READ) {
    std::memcpy(buffer, ext->data + offset, length);
  } else {
    std::memcpy(ext->data + offset, buffer, length);
  }
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  // The code is compared first because AskedToVerify clears the flag. That way the counters can be
  // read, or a verify asked for again, without using it up.
  if (code != IOCTL_TEST_INFO && code != IOCTL_TEST_ASK_VERIFY && AskedToVerify(ext, irp)) {
    return STATUS_VERIFY_REQUIRED;
  }
  switch (code) {
    case IOCTL_TEST_INFO: {
      if (out < sizeof(TestInfo)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      TestInfo info{kDiskBytes, ULONG(ext->creates), ULONG(ext->closes), ext->last_sum, ULONG(ext->verify_answers)};
      std::memcpy(system, &info, sizeof info);
      return Complete(irp, STATUS_SUCCESS, sizeof info);
    }
    case IOCTL_TEST_REVERSE_NEITHER: {
      auto* from = static_cast<const UCHAR*>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
      auto* to = static_cast<PUCHAR>(irp->UserBuffer);
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      try {
        // METHOD_NEITHER passes the caller's raw addresses, so both ranges are probed before any
        // access. A probe reports a bad range by raising RaisedStatus, whose status becomes the
        // answer.
        ProbeForRead(from, in, 1);
        ProbeForWrite(to, out, 1);
      } catch (const zhk::kernel::RaisedStatus& e) {
        return Complete(irp, e.status, 0);
      }
      UCHAR copy[256];
      if (in > sizeof copy) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      std::memcpy(copy, from, in);  // input and output may be one buffer
      // Input 1, 2, 3 gives to[0] = copy[2] = 3, then 2, then 1.
      for (ULONG i = 0; i < in; ++i) to[i] = copy[in - 1 - i];
      return Complete(irp, STATUS_SUCCESS, in);
    }
    case IOCTL_TEST_FILL_OUT_DIRECT: {
      // The fill value is system[0], so at least one input byte is needed.
      if (in < 1 || !irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto* to = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      std::memset(to, system[0], MmGetMdlByteCount(irp->MdlAddress));
      return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
    }
    case IOCTL_TEST_SUM_IN_DIRECT: {
      if (!irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      auto* from = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      ULONG sum = 0;
      for (ULONG i = 0; i < MmGetMdlByteCount(irp->MdlAddress); ++i) sum += from[i];
      ext->last_sum = sum;
      // Information is 0 because the sum is kept in the extension and fetched later with
      // IOCTL_TEST_INFO.
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_CALLER_BUFFER: {
      if (in < 8) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG cookie, length;
      std::memcpy(&cookie, system, 4);
      std::memcpy(&length, system + 4, 4);
      PVOID address = zhk::kernel::CallerBufferAddress(irp, cookie, length);
      if (!address || !length) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      // No IRP is passed, so the MDL is not tied to the request and each path below has to free
      // it.
      PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
      if (!mdl) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      try {
        MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
      } catch (const zhk::kernel::RaisedStatus& e) {
        // A failed probe leaves nothing locked, so the MDL is freed without an unlock.
        IoFreeMdl(mdl);
        return Complete(irp, e.status, 0);
      }
      auto* to = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
      // The value is cut to a byte: i = 254 writes 255, i = 255 writes 0, and i = 256 starts again
      // at 1.
      for (ULONG i = 0; i < length; ++i) to[i] = UCHAR(i + 1);
      MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_OVERFLOW: {
      // With room for 10 bytes, n is 10 and the answer is STATUS_BUFFER_OVERFLOW with Information
      // 10; with room for 16 or more, n is 16 and the answer is success.
      ULONG n = out < 16 ? out : 16;
      std::memset(system, 0xAB, n);
      return Complete(irp, out < 16 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
    }
    // Nothing is checked here; the demand for write access is carried by the access bits of the
    // control code.
    case IOCTL_TEST_NEEDS_WRITE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_WAIT: {
      LARGE_INTEGER timeout;
      // A negative timeout is relative and counts units of 100 ns: 50,000,000 of them make 5
      // seconds.
      timeout.QuadPart = -5LL * 10 * 1000 * 1000;
      // The wait blocks the calling thread inside the dispatch routine, so the release has to
      // arrive on another thread.
      NTSTATUS status = KeWaitForSingleObject(&ext->release, Executive, KernelMode, FALSE, &timeout);
      return Complete(irp, status, 0);
    }
    case IOCTL_TEST_RELEASE:
      KeSetEvent(&ext->release, IO_NO_INCREMENT, FALSE);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_ASK_VERIFY:
      InterlockedExchange(&ext->verify, 1);
      return Complete(irp, STATUS_SUCCESS, 0);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Also called by DriverEntry to undo its work when the symbolic link cannot be made.
void Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\TESTDISK");
  IoDeleteSymbolicLink(&link);
  // IoDeleteDevice unlinks the device from the driver, so the list head moves on and the loop
  // ends. The disk memory is freed first, while the extension that points to it is still valid.
  while (PDEVICE_OBJECT device = driver->DeviceObject) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    if (ext->data) ExFreePoolWithTag(ext->data, kTag);
    IoDeleteDevice(device);
  }
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = CreateClose;
  driver->MajorFunction[IRP_MJ_READ] = ReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = ReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\TestDisk0");
  RtlInitUnicodeString(&link, u"\\DosDevices\\TESTDISK");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // Makes reads and writes arrive with an MDL, which ReadWrite relies on. Device controls follow
  // the transfer method in their own code instead.
  device->Flags |= DO_DIRECT_IO;
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  // A synchronization event lets one waiter through per set and then resets itself. A release sent
  // before the wait is remembered, and that wait returns at once.
  KeInitializeEvent(&ext->release, SynchronizationEvent, FALSE);
  ext->data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kDiskBytes, kTag));
  if (!ext->data) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Pool memory comes with undefined contents; clearing it makes unwritten sectors read as zeros.
  std::memset(ext->data, 0, kDiskBytes);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) Unload(driver);
  return status;
}
