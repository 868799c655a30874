// The control device "\Device\KELO": its dispatch and the management commands 101 to 106.
#include <cstddef>
#include <cstring>

#include "base/le.h"
#include "client/kelo.h"

namespace kelo {
namespace {

// Answers device-control requests in the caller's own record: GyrProcessSpecialDeviceIrp takes the
// IRP, ProcessAPICmd checks the header and lengths, and the row found in kCommands names the
// handler that reads and fills the record in place. Quick commands finish in the calling thread,
// while mount and dismount pass to a system thread that completes the IRP itself. A handler's
// status travels in the record's header; the IRP's status tells only whether the request was
// accepted and run. Handlers read the volume list in g between LockGlobal and UnlockGlobal.
constexpr ULONG kHeader = sizeof(KELO_API_HEADER);
constexpr ULONG kFirstCommand = KELO_CMD_MOUNT_SERVICE;


// The volume name "\\SERVER\SERVICE" of a record's server and service fields.
void VolumeName(const UCHAR* record, WCHAR* name) {
  // Server "FS1" and service "DATA" give "\\FS1\DATA". A field ends at its first zero or after
  // KELO_NAME_CHARS characters, so name needs room for 3 + 2 * KELO_NAME_CHARS characters and the
  // terminator.
  ULONG n = 0;
  name[n++] = u'\\';
  name[n++] = u'\\';
  for (ULONG field : {ULONG(offsetof(KELO_MOUNT_SERVICE, Server)), ULONG(offsetof(KELO_MOUNT_SERVICE, Service))}) {
    if (field != offsetof(KELO_MOUNT_SERVICE, Server)) name[n++] = u'\\';
    for (ULONG i = 0; i < KELO_NAME_CHARS; ++i) {
      WCHAR c;
      std::memcpy(&c, record + field + 2 * i, 2);
      if (!c) break;
      name[n++] = c;
    }
  }
  name[n] = 0;
}

// The server and service parts of a volume name, each at most 32 characters and terminated when
// there is room.
void SplitName(const WCHAR* name, WCHAR* server, WCHAR* service) {
  // "\\FS1\DATA" leaves "FS1\DATA", split stops at 3 and the service is "DATA". With "\\\X\Y" the
  // search starts past the third backslash, so the server is "\X" and the service "Y".
  const WCHAR* rest = name + 2;
  ULONG split = 1;  // a server part that begins with a backslash (a local kind) keeps it
  while (rest[split] && rest[split] != u'\\') ++split;
  if (!rest[0]) split = 0;
  // No terminator is written here or for the service, so the caller passes zeroed arrays.
  for (ULONG i = 0; i < split && i < KELO_NAME_CHARS; ++i) server[i] = rest[i];
  const WCHAR* svc = rest[split] ? rest + split + 1 : rest + split;
  for (ULONG i = 0; svc[i] && i < KELO_NAME_CHARS; ++i) service[i] = svc[i];
}

NTSTATUS MountService(UCHAR* r, ULONG) {
  WCHAR name[kVolumeNameChars + 1];
  VolumeName(r, name);
  const ULONG flags = zhk::LeGet32(r, offsetof(KELO_MOUNT_SERVICE, MountFlags)) & MOUNT_FLAGS_MASK;
  NTSTATUS status = GyrInitialiseDisk(g.Driver, name, flags);
  ULONG number = 0;
  ULONGLONG size = 0;
  // The mount has run outside this lock, so the volume is looked up again by name. Number and size
  // are copied out so that the registry is written after the unlock; both stay 0 if the volume or
  // its disk is gone.
  LockGlobal();
  if (VOLUME* v = GyrLookupVolume(name); v && v->Disk && NT_SUCCESS(status)) {
    number = v->Disk->DiskNumber;
    size = v->Disk->Size;
  }
  UnlockGlobal();
  if (NT_SUCCESS(status)) {
    GyrSetVolumeRegistryStatus(name, number, size, STATUS_SUCCESS);
    GyrSetVolumeRegistryFlags(name, flags);
  }
  zhk::LePut32(r, offsetof(KELO_MOUNT_SERVICE, DiskNumber), number);
  return status;
}

NTSTATUS DismountService(UCHAR* r, ULONG) {
  WCHAR name[kVolumeNameChars + 1];
  VolumeName(r, name);
  const ULONG flags = zhk::LeGet32(r, offsetof(KELO_SERVICE_FLAGS, Flags));
  return DoDismount(nullptr, name, (flags & KELO_DISMOUNT_FORCE) ? DISMOUNT_FORCE : 0);
}

NTSTATUS SetService(UCHAR* r, ULONG) {
  WCHAR name[kVolumeNameChars + 1];
  VolumeName(r, name);
  const ULONG flags = zhk::LeGet32(r, offsetof(KELO_SERVICE_FLAGS, Flags)) & MOUNT_FLAGS_MASK;
  // The live volume changes first; flags it refuses are not written to the registry.
  NTSTATUS status = GyrUpdateVolumeFlags(name, flags);
  if (NT_SUCCESS(status)) GyrSetVolumeRegistryFlags(name, flags);
  return status;
}

NTSTATUS GetServiceInfo(UCHAR* r, ULONG) {
  WCHAR name[kVolumeNameChars + 1];
  VolumeName(r, name);
  // v and its disk are used only while the lock is held. A volume with no disk reports disk number
  // 0 and no partitions.
  LockGlobal();
  VOLUME* v = GyrLookupVolume(name);
  if (!v) {
    UnlockGlobal();
    return STATUS_DEVICE_DOES_NOT_EXIST;
  }
  zhk::LePut32(r, offsetof(KELO_SERVICE_INFO, DiskNumber), v->Disk ? v->Disk->DiskNumber : 0);
  zhk::LePut32(r, offsetof(KELO_SERVICE_INFO, State), GyrGetVolumeState(v));
  zhk::LePut32(r, offsetof(KELO_SERVICE_INFO, MountFlags), v->Flags & MOUNT_FLAGS_MASK);
  zhk::LePut32(r, offsetof(KELO_SERVICE_INFO, PartitionCount), v->Disk ? PartitionCount(v->Disk) : 0);
  UnlockGlobal();
  return STATUS_SUCCESS;
}

NTSTATUS GetServiceCount(UCHAR* r, ULONG) {
  LockGlobal();
  zhk::LePut32(r, offsetof(KELO_SERVICE_COUNT, Count), g.VolumeCount);
  UnlockGlobal();
  return STATUS_SUCCESS;
}

NTSTATUS GetServiceList(UCHAR* r, ULONG) {
  const ULONG room = zhk::LeGet32(r, offsetof(KELO_SERVICE_LIST, Room));
  LockGlobal();
  // Checked under the same lock as the walk, so the list cannot outgrow the room in between.
  // ProcessAPICmd has already matched the output length to this room.
  if (room < g.VolumeCount) {
    UnlockGlobal();
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG i = 0;
  // Following Blink lists the volumes from the tail of the list to its head.
  for (PLIST_ENTRY e = g.Volumes.Blink; e != &g.Volumes; e = e->Blink, ++i) {
    VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
    KELO_SERVICE_ENTRY entry{};
    SplitName(v->Name, entry.Server, entry.Service);
    entry.DiskNumber = v->Disk ? v->Disk->DiskNumber : 0;
    entry.State = GyrGetVolumeState(v);
    entry.MountFlags = v->Flags & MOUNT_FLAGS_MASK;
    std::memcpy(r + offsetof(KELO_SERVICE_LIST, Entries) + i * sizeof entry, &entry, sizeof entry);
  }
  UnlockGlobal();
  zhk::LePut32(r, offsetof(KELO_SERVICE_LIST, EntryCount), i);
  return STATUS_SUCCESS;
}

using Handler = NTSTATUS (*)(UCHAR* record, ULONG room);

struct Command {
  Handler handler;
  // ProcessAPICmd enforces both minimum lengths before the handler runs, so handlers read and
  // write their fixed fields without checking lengths.
  ULONG min_in;
  ULONG min_out;
  ULONG room_offset;  // where n is, for a command with a variable part; 0 for none
  ULONG entry_size;
  bool own_thread;
};

// The index is the command number less kFirstCommand, so rows stay in number order without gaps.
// The 168 bytes of command 106 already include one entry.
constexpr Command kCommands[] = {
    /* 101 */ {MountService, 188, 188, 0, 0, true},
    /* 102 */ {DismountService, 152, 152, 0, 0, true},
    /* 103 */ {SetService, 152, 152, 0, 0, false},
    /* 104 */ {GetServiceInfo, 164, 164, 0, 0, false},
    /* 105 */ {GetServiceCount, 24, 24, 0, 0, false},
    /* 106 */ {GetServiceList, 28, 168, offsetof(KELO_SERVICE_LIST, Room), sizeof(KELO_SERVICE_ENTRY), false},
};
constexpr ULONG kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The IRP must not be touched after IoCompleteRequest, so the status returned comes from the
// parameter.
NTSTATUS CompleteControl(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Commands 101 and 102 run in a system thread of their own, so that a long mount holds up no
// other command.
struct ASYNC_OP {
  Handler handler;
  UCHAR* record;
  ULONG full;
  PIRP irp;
};

void AsyncOpThread(PVOID context) {
  auto* op = static_cast<ASYNC_OP*>(context);
  NTSTATUS status = op->handler(op->record, op->full);
  zhk::LePut32(op->record, offsetof(KELO_API_HEADER, Status), ULONG(status));
  // The IRP is copied out before op is freed. The record must be filled before completion, which
  // hands the buffer back; a failed command returns only the header with its status.
  PIRP irp = op->irp;
  const ULONG reply = status < 0 ? kHeader : op->full;
  ExFreePoolWithTag(op, kTag);
  CompleteControl(irp, STATUS_SUCCESS, reply);
}

NTSTATUS InitiateAsyncOp(Handler handler, UCHAR* record, ULONG full, PIRP irp) {
  auto* op = static_cast<ASYNC_OP*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ASYNC_OP), kTag));
  if (!op) return STATUS_INSUFFICIENT_RESOURCES;
  *op = ASYNC_OP{handler, record, full, irp};
  // Must come before the thread starts, since the thread may complete the IRP at once. Once it has
  // started, op, the record and the IRP belong to it.
  IoMarkIrpPending(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = full;
  NTSTATUS status;
  // The IRP is already marked pending, so a failed start completes it here and the function still
  // returns STATUS_PENDING. The allocation failure above comes before the mark and leaves
  // completion to the caller.
  if (!StartDriverThread(AsyncOpThread, op, &status)) {
    ExFreePoolWithTag(op, kTag);
    CompleteControl(irp, status, 0);
  }
  return STATUS_PENDING;
}

}  // namespace

// STATUS_PENDING means the IRP has been handed over and the caller must leave it alone. With any
// other result the caller completes it, using reply_length.
NTSTATUS ProcessAPICmd(PVOID record, ULONG input_length, ULONG output_length, PULONG reply_length, PIRP irp) {
  auto* r = static_cast<UCHAR*>(record);
  *reply_length = 0;
  if (input_length < kHeader) return STATUS_INFO_LENGTH_MISMATCH;
  KELO_API_HEADER header;
  std::memcpy(&header, r, sizeof header);
  if (header.Magic != KELO_API_MAGIC) return STATUS_INVALID_DEVICE_REQUEST;
  if (header.MajorVersion != KELO_API_VERSION) return STATUS_REVISION_MISMATCH;
  if (header.Command < kFirstCommand || header.Command >= kFirstCommand + kCommandCount) {
    return STATUS_INVALID_PARAMETER;
  }
  const Command& c = kCommands[header.Command - kFirstCommand];
  // The room of a variable part: (n - 1) more entries for n of 2 or more, in 64 bits so that no n
  // wraps it.
  ULONGLONG extra = 0;
  // The input length is checked here because min_in is tested only later. For n = 3, extra is two
  // entries and full is 168 + 2 * entry_size; n of 0 or 1 adds nothing.
  if (c.room_offset && input_length >= c.room_offset + 4) {
    const ULONG n = zhk::LeGet32(r, c.room_offset);
    if (n >= 2) extra = ULONGLONG(n - 1) * c.entry_size;
  }
  if (input_length < c.min_in) return STATUS_INFO_LENGTH_MISMATCH;
  const ULONGLONG full = c.min_out + extra;
  // output_length is a ULONG, so a full that passes this test fits one too and the casts below
  // lose nothing.
  if (output_length < full) return STATUS_BUFFER_TOO_SMALL;
  if (c.own_thread) return InitiateAsyncOp(c.handler, r, ULONG(full), irp);
  NTSTATUS status = c.handler(r, ULONG(full));
  zhk::LePut32(r, offsetof(KELO_API_HEADER, Status), ULONG(status));
  *reply_length = status < 0 ? kHeader : ULONG(full);
  return STATUS_SUCCESS;
}

NTSTATUS GyrCreateSpecialDevice(PDRIVER_OBJECT driver, PCWSTR device_name, PCWSTR link_name, PDEVICE_OBJECT* device) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, device_name);
  RtlInitUnicodeString(&link, link_name);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
  if (!NT_SUCCESS(status)) return status;
  (*device)->Flags |= DO_DIRECT_IO;
  (*device)->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  status = IoCreateSymbolicLink(&link, &name);
  // Without its link the device is deleted again and the pointer cleared, so a failure leaves the
  // caller nothing to undo.
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(*device);
    *device = nullptr;
  }
  return status;
}

void GyrDeleteSpecialDevice(PDEVICE_OBJECT device, PCWSTR link_name) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, link_name);
  // The link goes first, so that it never names a deleted device.
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(device);
}

NTSTATUS GyrProcessSpecialDeviceIrp(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  switch (code) {
    case IOCTL_KELO_API: {
      // A missing buffer with no input length goes on and fails the header length check before the
      // record is read.
      if (!buffer && in) return CompleteControl(irp, STATUS_INVALID_PARAMETER, 0);
      ULONG reply = 0;
      NTSTATUS status = ProcessAPICmd(buffer, buffer ? in : 0, out, &reply, irp);
      // The worker thread may already have completed the IRP, so it is not touched again.
      if (status == STATUS_PENDING) return status;
      return CompleteControl(irp, status, NT_SUCCESS(status) ? reply : 0);
    }
    case IOCTL_KELO_RESCAN:
      GyrFindVolumes(false);
      return CompleteControl(irp, STATUS_SUCCESS, 0);
    default:
      // The dismount control (0x74808) included: the control device goes at unload only.
      return CompleteControl(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

}  // namespace kelo
