// zhk-kernel-demo: starts the kernel stand-in in this process, loads a small RAM-disk driver and a
// filter driver that attaches above it, sends a few requests through the filter by the disk's DOS
// name, prints what happened and shuts down, reporting any pool left over.
//
// Exit status 0 when every request answered as expected and no pool leaked.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "kernel/kernel.h"

namespace {

// Transfers must start on a multiple of this size and span a multiple of it. With 128 sectors the
// disk holds 128 * 512 = 65536 bytes, so the last valid sector starts at 65024.
constexpr ULONG kSectorSize = 512;
constexpr ULONG kDiskSectors = 128;  // 64 KiB
constexpr ULONG kRamTag = MakeTag('R', 'a', 'm', 'D');

// Answers the disk's size: { u64 bytes, u32 sector size, u32 requests served }.
constexpr ULONG IOCTL_RAMDISK_QUERY =
    CTL_CODE(FILE_DEVICE_DISK, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The reply is copied into the request's buffer as raw bytes, so the field order and widths are
// the format its reader sees.
struct RamDiskInfo {
  ULONGLONG bytes;
  ULONG sector_size;
  ULONG served;
};
// 8 + 4 + 4 bytes leaves no padding. A field change that alters the size stops the build here.
static_assert(sizeof(RamDiskInfo) == 16);

// Length counts bytes, not characters, hence the division. The view carries its own length because
// a UNICODE_STRING need not end in a zero.
std::string Utf8(const UNICODE_STRING& s) {
  return zhk::ToUtf8(std::u16string_view(s.Buffer, s.Length / sizeof(WCHAR)));
}

std::string Status(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return "STATUS_SUCCESS";
    case STATUS_INVALID_PARAMETER:
      return "STATUS_INVALID_PARAMETER";
    case STATUS_INVALID_DEVICE_REQUEST:
      return "STATUS_INVALID_DEVICE_REQUEST";
    case STATUS_PENDING:
      return "STATUS_PENDING";
    default:
      break;
  }
  // Codes without a case above print as hex, so STATUS_BUFFER_TOO_SMALL shows as 0xC0000023. That
  // takes 10 characters and the terminator, which fits in 16.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", ULONG(status));
  return text;
}

// ---- The RAM disk driver ----

struct RamDiskExtension {
  // Pool block holding the whole disk, owned by the device. RamUnload must free it before deleting
  // the device, because this extension goes away with the device.
  PUCHAR data;
  ULONG served;
};

// Finishes a request on behalf of the RAM disk's dispatch routines. The status goes both into the
// packet and back to the caller, and the two must agree. It is returned from the parameter because
// the packet may no longer exist once IoCompleteRequest has run.
NTSTATUS RamComplete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RamCreateClose(PDEVICE_OBJECT, PIRP irp) { return RamComplete(irp, STATUS_SUCCESS, 0); }

// Serves reads and writes with one routine. Parameters.Read is used for writes too, since the
// length and offset lie at the same places in both layouts. The request completes before the
// routine returns, so it never answers STATUS_PENDING.
NTSTATUS RamReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<RamDiskExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG length = sp->Parameters.Read.Length;
  LONGLONG offset = sp->Parameters.Read.ByteOffset.QuadPart;
  // The sign test must come before the unsigned sum: offset -512 with length 512 would wrap to 0
  // and pass the range check. Sector 127 gives 65024 + 512 = 65536 and is accepted, while offset
  // 65536 is refused.
  if (offset < 0 || offset % kSectorSize || length % kSectorSize ||
      ULONGLONG(offset) + length > ULONGLONG(kDiskSectors) * kSectorSize) {
    return RamComplete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  // The MDL is there because the device has DO_DIRECT_IO set. Mapping it can fail when system
  // addresses run short, hence the null test.
  auto* buffer =
      static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  if (!buffer) return RamComplete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (sp->MajorFunction == IRP_MJ_READ) {
    RtlCopyMemory(buffer, ext->data + offset, length);
  } else {
    RtlCopyMemory(ext->data + offset, buffer, length);
  }
  // Only transfers that passed the checks and were copied count, so a refused read leaves the
  // number unchanged.
  ++ext->served;
  return RamComplete(irp, STATUS_SUCCESS, length);
}

NTSTATUS RamDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<RamDiskExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_RAMDISK_QUERY) {
    return RamComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(RamDiskInfo)) {
    return RamComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  }
  // The query counts itself before reporting. In this program's run one write and one good read
  // come first, so it answers 3.
  RamDiskInfo info{ULONGLONG(kDiskSectors) * kSectorSize, kSectorSize, ++ext->served};
  // METHOD_BUFFERED makes the I/O manager supply SystemBuffer and later copy Information bytes
  // from it to the caller. That is why the output length is checked first and the size of the
  // structure is reported on completion.
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &info, sizeof info);
  return RamComplete(irp, STATUS_SUCCESS, sizeof info);
}

// Undoes RamDriverEntry, which also calls it when the symbolic link cannot be made.
void RamUnload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\RAMDISK");
  IoDeleteSymbolicLink(&link);
  // IoDeleteDevice takes the device off the driver's list, so DeviceObject moves on to the next
  // one and the loop ends at null. The data is freed first because its pointer is kept in the
  // device's extension.
  while (PDEVICE_OBJECT device = driver->DeviceObject) {
    auto* ext = static_cast<RamDiskExtension*>(device->DeviceExtension);
    if (ext->data) ExFreePoolWithTag(ext->data, kRamTag);
    IoDeleteDevice(device);
  }
  std::printf("  RamDisk: unloaded\n");
}

// Writes one event with a single insertion string placed right behind the fixed packet. The entry
// size is passed as a UCHAR, so the text must stay short: "RamDisk0" takes (8 + 1) * 2 = 18 bytes.
// Without a packet the event is dropped and the driver carries on.
void RamLog(PDEVICE_OBJECT device, NTSTATUS code, const char16_t* text) {
  size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR);
  auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(
      IoAllocateErrorLogEntry(device, UCHAR(sizeof(IO_ERROR_LOG_PACKET) + bytes)));
  if (!packet) return;
  packet->ErrorCode = code;
  packet->NumberOfStrings = 1;
  packet->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  std::memcpy(reinterpret_cast<char*>(packet) + packet->StringOffset, text, bytes);
  // This hands the packet over to the I/O manager, so it must not be touched or freed afterwards.
  IoWriteErrorLogEntry(packet);
}

NTSTATUS RamDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  std::printf("  RamDisk: DriverEntry with registry path %s\n", Utf8(*registry_path).c_str());
  // Slots not set here keep the I/O manager's default routine, which answers
  // STATUS_INVALID_DEVICE_REQUEST. The flush request in RunRequests expects that answer.
  driver->MajorFunction[IRP_MJ_CREATE] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = RamReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = RamReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RamDeviceControl;
  driver->DriverUnload = RamUnload;

  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\RamDisk0");
  RtlInitUnicodeString(&link, u"\\DosDevices\\RAMDISK");
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(RamDiskExtension), &name, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // Makes the I/O manager describe read and write buffers with an MDL, which RamReadWrite depends
  // on. Device controls follow the method in their own code instead.
  device->Flags |= DO_DIRECT_IO;
  auto* ext = static_cast<RamDiskExtension*>(device->DeviceExtension);
  ext->data =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kDiskSectors * kSectorSize, kRamTag));
  if (!ext->data) {
    // A driver whose entry routine fails does not get its unload routine called, so each failure
    // path here has to clean up for itself.
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(ext->data, kDiskSectors * kSectorSize);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    RamUnload(driver);
    return status;
  }
  RamLog(device, NTSTATUS(0x40070001), u"RamDisk0");
  return STATUS_SUCCESS;
}

// ---- The filter driver ----

struct FilterExtension {
  PDEVICE_OBJECT lower;
  PFILE_OBJECT lower_file;
};

// Set only once the filter is fully attached, so FilterUnload can take null to mean there is
// nothing to detach.
PDEVICE_OBJECT g_filter_device = nullptr;

const char* MajorName(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE:
      return "create";
    case IRP_MJ_CLOSE:
      return "close";
    case IRP_MJ_CLEANUP:
      return "cleanup";
    case IRP_MJ_READ:
      return "read";
    case IRP_MJ_WRITE:
      return "write";
    case IRP_MJ_FLUSH_BUFFERS:
      return "flush";
    case IRP_MJ_DEVICE_CONTROL:
      return "device control";
    default:
      return "other";
  }
}

// Runs when the disk has finished the request, with the major function passed through the context
// pointer. Returning STATUS_SUCCESS lets completion continue upwards.
NTSTATUS FilterCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto major = static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(context));
  std::printf("  Tracer: %-14s completed below with %s, %llu bytes\n", MajorName(major),
              Status(irp->IoStatus.Status).c_str(),
              static_cast<unsigned long long>(irp->IoStatus.Information));
  // FilterDispatch returns the lower driver's status unchanged, so a pending mark from below must
  // be repeated at this level. Otherwise the caller could be told STATUS_PENDING by a packet that
  // does not say so.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  std::printf("  Tracer: %-14s passes down\n", MajorName(sp->MajorFunction));
  // The copy must precede IoSetCompletionRoutine, because it clears the next location's control
  // flags and would cancel the routine.
  IoCopyCurrentIrpStackLocationToNext(irp);
  // The three TRUE values ask for the callback on success, error and cancellation, so refused
  // requests are traced too.
  IoSetCompletionRoutine(irp, FilterCompletion,
                         reinterpret_cast<PVOID>(ULONG_PTR(sp->MajorFunction)), TRUE, TRUE, TRUE);
  // The packet may already be completed and freed when this returns, so nothing may read it
  // afterwards.
  return IoCallDriver(ext->lower, irp);
}

void FilterUnload(PDRIVER_OBJECT driver) {
  if (g_filter_device) {
    auto* ext = static_cast<FilterExtension*>(g_filter_device->DeviceExtension);
    // Detaching takes the device below, not the filter itself. It must precede the deletion, or
    // the disk's chain would still lead to a deleted device.
    IoDetachDevice(ext->lower);
    IoDeleteDevice(g_filter_device);
    g_filter_device = nullptr;
  }
  std::printf("  Tracer: unloaded\n");
}

NTSTATUS FilterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every slot is filled so that the filter also forwards requests the disk does not handle, and
  // the disk's side gives the answer.
  for (auto& routine : driver->MajorFunction) routine = FilterDispatch;
  driver->DriverUnload = FilterUnload;
  PDEVICE_OBJECT filter = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &filter);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING target;
  RtlInitUnicodeString(&target, u"\\Device\\RamDisk0");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  status = IoGetDeviceObjectPointer(&target, FILE_READ_ATTRIBUTES, &file, &top);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(filter);
    return status;
  }
  auto* ext = static_cast<FilterExtension*>(filter->DeviceExtension);
  // The I/O manager prepares buffers by the flags of the device it sends to, now the filter.
  // Without the copied DO_DIRECT_IO, reads and writes would reach the disk with no MDL.
  filter->Flags |= top->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
  // Returns the device that was on top before, which is where FilterDispatch sends requests, or
  // null on failure. It also makes the filter's stack size one larger than that device's, giving
  // each level its own stack location.
  ext->lower = IoAttachDeviceToDeviceStack(filter, file->DeviceObject);
  if (ext->lower) {
    std::printf(
        "  Tracer: attached above \\Device\\RamDisk0 (stack size %d); closing the file "
        "object it opened to find the disk:\n",
        filter->StackSize);
  }
  // The close goes through the chain as it is now, the new filter included.
  ObDereferenceObject(file);
  if (!ext->lower) {
    IoDeleteDevice(filter);
    return STATUS_NO_SUCH_DEVICE;
  }
  g_filter_device = filter;
  return STATUS_SUCCESS;
}

// ---- The client ----

int g_failures = 0;

void Expect(const char* what, NTSTATUS got, NTSTATUS want) {
  std::printf("%s -> %s%s\n", what, Status(got).c_str(), got == want ? "" : "  (unexpected)");
  if (got != want) ++g_failures;
}

// Sends one read, write or flush and waits for its end. The event and status block are on this
// stack, so the function must not return while the request is pending. The I/O manager frees the
// packet on completion. If no packet can be built, transferred is left untouched.
NTSTATUS Transfer(PDEVICE_OBJECT device, ULONG major, void* buffer, ULONG length, LONGLONG offset,
                  ULONG_PTR* transferred) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = offset;
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (transferred) *transferred = iosb.Information;
  return status;
}

// Works like Transfer for a control code that takes no input. The FALSE argument selects an
// ordinary device control rather than an internal one, which matches the slot RamDriverEntry
// fills.
NTSTATUS Control(PDEVICE_OBJECT device, ULONG code, void* out, ULONG out_length, ULONG_PTR* got) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, out, out_length, FALSE, &event,
                                           &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (got) *got = iosb.Information;
  return status;
}

void RunRequests() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\DosDevices\\RAMDISK");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  std::printf("\nOpening \\DosDevices\\RAMDISK:\n");
  NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, &file, &top);
  Expect("open", status, STATUS_SUCCESS);
  if (!NT_SUCCESS(status)) return;
  std::printf("  the name leads to %s; requests go to the top of its chain (%s)\n",
              zhk::ToUtf8(zhk::kernel::ObObjectName(file->DeviceObject)).c_str(),
              top == file->DeviceObject ? "the disk itself" : "the Tracer filter");

  // The sector is zeroed before the text goes in, so no stray stack bytes are written to the disk.
  char sector[kSectorSize];
  std::memset(sector, 0, sizeof sector);
  std::strcpy(sector, "hello from the I/O manager");
  ULONG_PTR bytes = 0;
  std::printf("\nWriting sector 3:\n");
  Expect("write", Transfer(top, IRP_MJ_WRITE, sector, kSectorSize, 3 * kSectorSize, &bytes),
         STATUS_SUCCESS);
  char back[kSectorSize] = {};
  std::printf("\nReading sector 3 back:\n");
  Expect("read", Transfer(top, IRP_MJ_READ, back, kSectorSize, 3 * kSectorSize, &bytes),
         STATUS_SUCCESS);
  std::printf("  read back: \"%s\"\n", back);
  // Compares the text up to its terminator, not all 512 bytes. Since back starts out zeroed, a
  // failed read compares as an empty string and counts here as well.
  if (std::strcmp(back, sector) != 0) ++g_failures;

  std::printf("\nReading past the end of the disk:\n");
  // The offset is 128 * 512 = 65536, one sector beyond the last, so RamReadWrite refuses it before
  // copying.
  Expect("read", Transfer(top, IRP_MJ_READ, back, kSectorSize, kDiskSectors * kSectorSize, &bytes),
         STATUS_INVALID_PARAMETER);

  std::printf("\nAsking the disk its size (buffered device control):\n");
  RamDiskInfo info{};
  Expect("query", Control(top, IOCTL_RAMDISK_QUERY, &info, sizeof info, &bytes), STATUS_SUCCESS);
  std::printf("  %llu bytes in sectors of %u; %u requests served\n",
              static_cast<unsigned long long>(info.bytes), info.sector_size, info.served);

  std::printf("\nFlushing (the disk has no flush routine):\n");
  Expect("flush", Transfer(top, IRP_MJ_FLUSH_BUFFERS, nullptr, 0, 0, nullptr),
         STATUS_INVALID_DEVICE_REQUEST);

  std::printf("\nClosing:\n");
  // Only the file object carries a reference to give back; top was returned without one of its
  // own. Dropping it sends the cleanup and close through the filter.
  ObDereferenceObject(file);
}

}  // namespace

int main() {
  std::printf("Starting the kernel\n");
  zhk::kernel::KernelStartup();

  std::printf("\nLoading \\Driver\\RamDisk:\n");
  NTSTATUS status = STATUS_SUCCESS;
  // The disk has to load before the filter, whose entry routine opens \Device\RamDisk0 by name and
  // fails if it is missing.
  if (!zhk::kernel::LoadDriver(u"\\Driver\\RamDisk", RamDriverEntry, {}, &status)) {
    Expect("load RamDisk", status, STATUS_SUCCESS);
  }
  std::printf("\nLoading \\Driver\\Tracer:\n");
  if (!zhk::kernel::LoadDriver(u"\\Driver\\Tracer", FilterDriverEntry, {}, &status)) {
    Expect("load Tracer", status, STATUS_SUCCESS);
  }

  std::printf("\nThe object name space:\n");
  for (const auto& line : zhk::kernel::DumpNameSpace()) {
    std::printf("  %s\n", zhk::ToUtf8(line).c_str());
  }

  RunRequests();

  std::printf("\nThe error log (kept in memory: no node store in this demo):\n");
  for (const auto& entry : zhk::kernel::ErrorLogEntries()) {
    std::string strings;
    for (const auto& s : entry.strings) strings += " \"" + zhk::ToUtf8(s) + "\"";
    std::printf("  source %s, event 0x%08X, strings%s\n", zhk::ToUtf8(entry.source).c_str(),
                entry.event_id, strings.c_str());
  }

  std::printf("\nShutting down:\n");
  // Returns a text describing leftover pool, empty when there is none. A leak counts as a failure
  // and so changes the exit status.
  std::string leaks = zhk::kernel::KernelShutdown();
  if (leaks.empty()) {
    std::printf("no pool leak\n");
  } else {
    std::printf("%s", leaks.c_str());
    ++g_failures;
  }
  std::printf("%s\n", g_failures ? "FAILED" : "done");
  return g_failures ? 1 : 0;
}
