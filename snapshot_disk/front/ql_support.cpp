// Support routines of the driver: event log, events, names, queues, synchronous transfers and device
// controls, caller buffers, name lookups and small text helpers.
#include <cstdio>
#include <cstring>

#include "snapshot_disk/front/ql_driver.h"

// ---- Event log --------------------------------------------------------------------------------------

namespace {

// Works in two passes: the first measures each text up to its limit, so a full name field without
// a terminator is not read past its end, and sizes the packet; the second converts the texts into
// it. `chars` has two slots, so `count` may be at most 2; a count of 0 logs the message with no
// strings.
void LogStrings(PVOID io_object, NTSTATUS message_id, const PCSTR* texts, const ULONG* limits, ULONG count) {
  ULONG chars[2] = {};
  ULONG size = ULONG(sizeof(IO_ERROR_LOG_PACKET));
  for (ULONG i = 0; i < count; ++i) {
    while (chars[i] < limits[i] && texts[i][chars[i]] != '\0') ++chars[i];
    // Each text takes its characters plus a terminator in 16-bit units: "P1" adds (2 + 1) * 2 = 6
    // bytes.
    size += (chars[i] + 1) * ULONG(sizeof(WCHAR));
  }
  // The size is passed as one byte, so a longer limit or a third text must still fit an entry; the
  // assertion below checks the two-text case. Without an entry the event is dropped, and the
  // caller is not told.
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(io_object, UCHAR(size)));
  if (entry == nullptr) return;
  entry->ErrorCode = message_id;
  entry->NumberOfStrings = USHORT(count);
  entry->StringOffset = USHORT(sizeof(IO_ERROR_LOG_PACKET));
  auto* strings = reinterpret_cast<PWCHAR>(reinterpret_cast<PUCHAR>(entry) + entry->StringOffset);
  for (ULONG i = 0; i < count; ++i) {
    // Names are 8-bit text of the code page, whose bytes 0x80-0x9F are letters and signs ("€", "Œ"),
    // not the controls of the same numbers: widened through the code page, one character per byte.
    ANSI_STRING ansi{USHORT(chars[i]), USHORT(chars[i]), const_cast<PCHAR>(texts[i])};
    // The maximum length counts the terminator, and the conversion writes straight into the packet
    // because its last argument is FALSE. A failed conversion leaves an empty string instead of
    // losing the event.
    UNICODE_STRING wide{0, USHORT((chars[i] + 1) * sizeof(WCHAR)), strings};
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE))) wide.Length = 0;
    strings[wide.Length / sizeof(WCHAR)] = 0;
    strings += chars[i] + 1;
  }
  // The I/O manager owns the entry from here on and frees it, so nothing may touch it after this
  // call.
  IoWriteErrorLogEntry(entry);
}

}  // namespace

void QlLogEntry(PVOID io_object, NTSTATUS message_id, PCSTR text) {
  const ULONG limit = 32;
  // A null text gives a count of 0, so its pointer is never followed.
  LogStrings(io_object, message_id, &text, &limit, text != nullptr ? 1 : 0);
}

// A pool name and a detail fit one entry whole.
static_assert(sizeof(IO_ERROR_LOG_PACKET) + (32 + 1 + QL_LOG_DETAIL_CHARS + 1) * sizeof(WCHAR) <= ERROR_LOG_MAXIMUM_SIZE);

void QlLogEntry(PVOID io_object, NTSTATUS message_id, PCSTR text, PCSTR detail) {
  // A null becomes an empty string so that the detail stays the second string, where the message
  // text expects it.
  const PCSTR texts[2] = {text != nullptr ? text : "", detail != nullptr ? detail : ""};
  const ULONG limits[2] = {32, QL_LOG_DETAIL_CHARS};
  LogStrings(io_object, message_id, texts, limits, 2);
}

// ---- Events -----------------------------------------------------------------------------------------

PKEVENT QlAllocateEvent(EVENT_TYPE type, BOOLEAN state) {
  // A thread may wait on the event, so it must lie in memory that is never paged out.
  auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), QL_POOL_TAG));
  if (event != nullptr) KeInitializeEvent(event, type, state);
  return event;
}

void QlFreeEvent(PKEVENT event) {
  if (event != nullptr) ExFreePoolWithTag(event, QL_POOL_TAG);
}

// ---- Names ------------------------------------------------------------------------------------------

NTSTATUS QlMakeUnicodeString(PCSTR format, LONG first, LONG second, PUNICODE_STRING out) {
  char text[128];
  int n;
  // -1 marks an argument as absent, so it cannot itself be formatted. Without a first number the
  // format is copied through "%s", which keeps a percent sign in it literal.
  if (first == -1) {
    n = std::snprintf(text, sizeof text, "%s", format);
  } else if (second == -1) {
    n = std::snprintf(text, sizeof text, format, int(first));
  } else {
    n = std::snprintf(text, sizeof text, format, int(first), int(second));
  }
  // snprintf returns the length it needed, so 128 or more means the name was cut off. It is
  // refused, since a shortened name could stand for another object; 127 characters still fit.
  if (n < 0 || size_t(n) >= sizeof text) return STATUS_INVALID_PARAMETER;
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, text);
  // TRUE makes the routine allocate the string's buffer: on success the caller must release it
  // with RtlFreeUnicodeString.
  return RtlAnsiStringToUnicodeString(out, &ansi, TRUE);
}

// ---- Queues -----------------------------------------------------------------------------------------

void q_enq(PLIST_ENTRY head, PLIST_ENTRY element, PKSPIN_LOCK lock) {
  KIRQL saved;
  QlAcquireSpinLock(lock, &saved);
  InsertTailList(head, element);
  QlReleaseSpinLock(lock, saved);
}

// Takes no lock, unlike q_enq: the caller must hold the one that guards the list. Relinking the
// element to itself makes a second removal harmless.
void q_deq(PLIST_ENTRY element) {
  RemoveEntryList(element);
  InitializeListHead(element);
}

void QInsertTail(PLIST_ENTRY head, PLIST_ENTRY element) { InsertTailList(head, element); }

// ---- Synchronous transfers ----------------------------------------------------------------------------

namespace {

// Sends a request built with `event` and `iosb`, waits for it and frees the event.
NTSTATUS QlCallDriverAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, IO_STATUS_BLOCK* iosb) {
  if (IoCallDriver(device, irp) == STATUS_PENDING) {
    // The wait has no timeout because the status block lies in the caller's frame and the event is
    // freed just below: both must outlive the request.
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  }
  NTSTATUS status = iosb->Status;
  QlFreeEvent(event);
  return status;
}

}  // namespace

NTSTATUS QlReadWriteFromDisk(PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                             LONGLONG byte_offset, UCHAR major_function) {
  PKEVENT event = QlAllocateEvent(NotificationEvent, FALSE);
  if (event == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = byte_offset;
  PIRP irp = IoBuildSynchronousFsdRequest(major_function, device, buffer, length, &offset, event,
                                          &iosb);
  // The event passes to QlCallDriverAndWait only with a built request; until then it must be freed
  // here.
  if (irp == nullptr) {
    QlFreeEvent(event);
    return STATUS_INVALID_PARAMETER;
  }
  return QlCallDriverAndWait(device, irp, event, &iosb);
}

NTSTATUS QlReadWriteBlockFromDisk(PDEVICE_OBJECT device, PVOID buffer, LONGLONG byte_offset,
                                  UCHAR major_function) {
  return QlReadWriteFromDisk(device, buffer, QL_SECTOR_SIZE, byte_offset, major_function);
}

NTSTATUS QlDoIOControlOnDevice(PDEVICE_OBJECT device, ULONG code, PVOID buffer, ULONG length) {
  PKEVENT event = QlAllocateEvent(NotificationEvent, FALSE);
  if (event == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STATUS_BLOCK iosb{};
  // One buffer serves as input and output, so a reply overwrites what was sent.
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, buffer, length, buffer, length, FALSE,
                                           event, &iosb);
  if (irp == nullptr) {
    QlFreeEvent(event);
    return STATUS_UNSUCCESSFUL;
  }
  return QlCallDriverAndWait(device, irp, event, &iosb);
}

// ---- Caller buffers -------------------------------------------------------------------------------------

PMDL QlMapUserBuffer(PVOID address, ULONG length, KPROCESSOR_MODE mode) {
  if (address == nullptr || length == 0) return nullptr;
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return nullptr;
  // Locking reports a bad address by raising a status, not by returning one. No pages are locked
  // then, so only the MDL is freed. On success the caller must hand the MDL to QlUnMapUserBuffer.
  try {
    MmProbeAndLockPages(mdl, mode, IoWriteAccess);
  } catch (const zhk::kernel::RaisedStatus&) {
    IoFreeMdl(mdl);
    return nullptr;
  }
  return mdl;
}

void QlUnMapUserBuffer(PMDL mdl) {
  if (mdl == nullptr) return;
  // The pages must be unlocked first, as the MDL is what records them.
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

PVOID QlResolveCallerAddress(PIRP irp, ULONG address, ULONG length) {
  return zhk::kernel::CallerBufferAddress(irp, address, length);
}

// ---- Lookups ------------------------------------------------------------------------------------------

PDEVICE_OBJECT QlGetDeviceObjectByName(PCSTR name, PLIST_ENTRY head, PKSPIN_LOCK lock, ULONG kind) {
  PDEVICE_OBJECT found = nullptr;
  KIRQL saved;
  QlAcquireSpinLock(lock, &saved);
  for (PLIST_ENTRY e = head->Flink; e != head && found == nullptr; e = e->Flink) {
    // `kind` must match the list behind `head`, since it decides which structure each link is
    // taken to lie in.
    if (kind == QlKindPool) {
      QlPoolExtension* pool = CONTAINING_RECORD(e, QlPoolExtension, PoolLink);
      if (mystrcmpi(pool->PoolName, name) == 0) found = pool->DeviceObject;
    } else if (kind == QlKindDisk) {
      QLUCB* disk = CONTAINING_RECORD(e, QLUCB, Link);
      if (mystrcmpi(disk->Name, name) == 0) found = disk->DeviceObject;
    }
  }
  QlReleaseSpinLock(lock, saved);
  // No reference is taken on the device, so once the lock is released the caller must itself
  // ensure that it is not deleted.
  return found;
}

ULONG QlCheckIfSystemDisk(PDEVICE_OBJECT device) {
  auto* sector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (sector == nullptr) return 1;
  // Starts from "system disk", so a disk that cannot be read, like a failed allocation above, is
  // treated as one.
  ULONG answer = 1;
  if (NT_SUCCESS(QlReadWriteBlockFromDisk(device, sector, 0, IRP_MJ_READ))) {
    answer = 0;
    for (ULONG i = 0; i < 4; ++i) {
      // The four 16-byte partition entries start at bytes 446, 462, 478 and 494; a first byte of
      // 0x80 marks an active partition, and one is enough.
      if (sector[0x1BE + 16 * i] == 0x80) answer = 1;
    }
  }
  ExFreePoolWithTag(sector, QL_POOL_TAG);
  return answer;
}

ULONG QlIsDiskQuillet(ULONG disk_number) {
  if (disk_number == 0 || gQlControlDevice == nullptr) return 0;
  QlControlExtension* ctl = QlControl();
  ULONG found = 0;
  // A fast mutex is taken at APC_LEVEL or below, so this must not be called with a spin lock held.
  ExAcquireFastMutex(&ctl->NumberingMutex);
  for (PLIST_ENTRY e = ctl->DiskNumberList.Flink; e != &ctl->DiskNumberList && !found;
       e = e->Flink) {
    QlDiskNumberChunk* chunk = CONTAINING_RECORD(e, QlDiskNumberChunk, Link);
    for (ULONG slot : chunk->Slots) {
      if (slot == disk_number) {
        found = 1;
        break;
      }
    }
  }
  ExReleaseFastMutex(&ctl->NumberingMutex);
  return found;
}

ULONG QlGetUniqueSignature() {
  LARGE_INTEGER now;
  // System time counts in 100 ns units, so its low 32 bits come round again about every 429
  // seconds.
  KeQuerySystemTime(&now);
  return now.u.LowPart;
}

ULONG QlCheckIfDriveInServedList(CHAR letter, PCSTR served) {
  if (served == nullptr) return 0;
  // The bound of 26, one per letter, lets a full list go without a terminator. Case matters: 'E'
  // is found in "DEF" at index 1, 'e' is not.
  for (ULONG i = 0; i < 26 && served[i] != '\0'; ++i) {
    if (served[i] == letter) return 1;
  }
  return 0;
}

void QlCallKELOServer(ULONG disk_number, CHAR /*letter*/, ULONG start) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KELO_Server");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  // Without this device the call quietly does nothing. On success the file object's reference
  // keeps the device usable, so it is dropped only after the control has finished.
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device))) return;
  ULONG buffer = disk_number;
  (void)QlDoIOControlOnDevice(device, start != 0 ? IOCTL_KELO_START_STANDBY : IOCTL_KELO_STOP_STANDBY,
                              &buffer, sizeof buffer);
  ObDereferenceObject(file);
}
