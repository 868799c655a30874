// The disk and partition devices of network disks: creation, partitions and drive letters, the
// request path with at most five requests in flight per disk, the device controls and shutdown.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/kelo.h"
#include "ldnet.h"

namespace kelo {
namespace {

constexpr ULONG kOpRead = 0;
constexpr ULONG kOpWrite = 1;
constexpr ULONG kOpVerify = 2;

// Widens byte by byte. The cast through UCHAR keeps a byte above 0x7F from being sign-extended, so
// 0xE9 becomes 0x00E9 and not 0xFFE9.
std::u16string Wide(const char* text) {
  std::u16string out;
  while (*text) out.push_back(char16_t(UCHAR(*text++)));
  return out;
}

// Partition 0 names the whole disk. The longest result, with two ten-digit numbers, is 46
// characters and fits the buffer.
std::u16string PartitionName(ULONG disk, ULONG partition) {
  char text[64];
  std::snprintf(text, sizeof text, "\\Device\\Harddisk%u\\Partition%u", disk, partition);
  return Wide(text);
}

std::u16string LetterLink(WCHAR letter) {
  std::u16string link = u"\\DosDevices\\A:";
  link[12] = letter;
  return link;
}

std::u16string PhysicalDriveLink(ULONG disk) {
  char text[48];
  std::snprintf(text, sizeof text, "\\DosDevices\\PhysicalDrive%u", disk);
  return Wide(text);
}

// Fails if the link name already exists, which AssignLetter relies on to skip letters in use.
// RtlInitUnicodeString only points at the string's characters, so both strings must outlive the
// call.
NTSTATUS CreateLink(const std::u16string& link_name, const std::u16string& target_name) {
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, link_name.c_str());
  RtlInitUnicodeString(&target, target_name.c_str());
  return IoCreateSymbolicLink(&link, &target);
}

void DeleteLink(const std::u16string& link_name) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, link_name.c_str());
  IoDeleteSymbolicLink(&link);
}

// The disk and, for a partition device, the partition a device stands for.
bool Resolve(PDEVICE_OBJECT device, DISK_EXTENSION** disk, PARTITION_EXTENSION** part) {
  if (!device || !device->DeviceExtension) return false;
  // Disk and partition extensions both begin with their kind, so this first ULONG can be read
  // before it is known which of the two the device carries.
  const ULONG kind = *static_cast<const ULONG*>(device->DeviceExtension);
  if (kind == kDiskKind) {
    *disk = static_cast<DISK_EXTENSION*>(device->DeviceExtension);
    *part = nullptr;
    return true;
  }
  if (kind == kPartitionKind) {
    *part = static_cast<PARTITION_EXTENSION*>(device->DeviceExtension);
    *disk = (*part)->Disk;
    return true;
  }
  return false;
}

// An unchecked cast: use it only on devices from a disk's FirstPartition chain or on a partition
// device just created. Resolve is the way to classify a device that comes with a request.
PARTITION_EXTENSION* PartitionOf(PDEVICE_OBJECT device) {
  return static_cast<PARTITION_EXTENSION*>(device->DeviceExtension);
}

// The request belongs to the I/O manager again once this returns and must not be touched. The
// status is handed back so that a dispatch routine can complete and return in one statement.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool RecognisedType(UCHAR type) {
  // The fault-tolerance bit is masked off first, so a type of 0x87 is judged as 7 and accepted.
  switch (type & ~PARTITION_NTFT) {
    case 1: case 4: case 6: case 7: case 11: case 12: case 14:
      return true;
    default:
      return false;
  }
}

bool Mounted(PDEVICE_OBJECT device) { return device->Vpb && (device->Vpb->Flags & VPB_MOUNTED); }

void SetDeviceUp(PDEVICE_OBJECT device) {
  // With direct I/O the I/O manager locks the caller's buffer and passes it as an MDL, which is
  // the form StartPiece hands to the session layer.
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = FILE_WORD_ALIGNMENT;
  IoRegisterShutdownNotification(device);
  // The I/O manager clears this flag itself only for devices made during driver entry. It is
  // cleared last, because until then the device cannot be opened.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
}

// ---- The request path ----

// One read or write, in pieces under the session layer's message cap.
struct TRANSFER {
  PIRP Irp;
  DISK_EXTENSION* Disk;
  ULONGLONG Offset;  // from the start of the disk
  ULONG Length;
  // Bytes finished so far. Both the disk offset and the buffer address of the next piece are
  // reckoned from it.
  ULONG Done;
  ULONG Piece;
  bool Write;
  // Describes the current piece's share of the caller's buffer. It is null when the caller's own
  // MDL is used, and is freed after each piece.
  PMDL Partial;
};

// Declared ahead because GyrStartIrp and GyrStartNextIrp call each other.
void GyrStartIrp(DISK_EXTENSION* disk, PIRP irp);

// Gives up one place in flight. With a request waiting, the place passes straight to it and
// InFlight stays as it is; only with an empty queue does the count drop. Each request started must
// therefore lead here exactly once.
void GyrStartNextIrp(DISK_EXTENSION* disk) {
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  if (IsListEmpty(&disk->Queue)) {
    disk->InFlight--;
    KeReleaseSpinLock(&disk->QueueLock, irql);
    return;
  }
  PIRP next = CONTAINING_RECORD(RemoveHeadList(&disk->Queue), IRP, Tail.Overlay.ListEntry);
  // The lock is dropped before the start, since GyrStartIrp takes the same spin lock again.
  KeReleaseSpinLock(&disk->QueueLock, irql);
  GyrStartIrp(disk, next);
}

void FinishTransfer(TRANSFER* t, NTSTATUS status) {
  // What is needed later is copied out first, because the transfer record is freed before the next
  // request starts and before this one completes.
  PIRP irp = t->Irp;
  DISK_EXTENSION* disk = t->Disk;
  const ULONG length = t->Length;
  ExFreePoolWithTag(t, kTag);
  // The place in flight is given up before the completion, so that a caller who hears of it finds
  // the place free.
  GyrStartNextIrp(disk);
  // A transfer that fails reports 0 bytes, even if earlier pieces of it went through.
  Complete(irp, status, NT_SUCCESS(status) ? length : 0);
}

void StartPiece(TRANSFER* t);

// GyrReadWriteCompletion: one piece is done.
void GyrReadWriteCompletion(NTSTATUS status, PVOID context) {
  auto* t = static_cast<TRANSFER*>(context);
  if (t->Partial) {
    IoFreeMdl(t->Partial);
    t->Partial = nullptr;
  }
  if (!NT_SUCCESS(status)) {
    FinishTransfer(t, status);
    return;
  }
  t->Done += t->Piece;
  if (t->Done >= t->Length) {
    FinishTransfer(t, STATUS_SUCCESS);
    return;
  }
  StartPiece(t);
}

void StartPiece(TRANSFER* t) {
  DISK_EXTENSION* disk = t->Disk;
  // Whole sectors under the session layer's cap for one message.
  const ULONG cap = ULONG(LDNET_MAX_TRANSFER) / disk->BytesPerSector * disk->BytesPerSector;
  const ULONG left = t->Length - t->Done;
  // If the cap came to 65536, a request of 163840 bytes would go out as 65536, 65536 and 32768.
  t->Piece = left < cap ? left : cap;
  PMDL mdl = t->Irp->MdlAddress;
  // A request that fits in one piece uses the caller's MDL as it is. The last piece of a longer
  // request also needs a partial MDL, because its data does not begin at the start of the buffer.
  if (t->Piece != t->Length) {
    // This address only tells the MDL routines where in the buffer the piece begins; nothing is
    // read or written through it here.
    PUCHAR va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl)) + t->Done;
    t->Partial = IoAllocateMdl(va, t->Piece, FALSE, FALSE, nullptr);
    if (!t->Partial) {
      FinishTransfer(t, STATUS_INSUFFICIENT_RESOURCES);
      return;
    }
    IoBuildPartialMdl(t->Irp->MdlAddress, t->Partial, va, t->Piece);
    mdl = t->Partial;
  }
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  // The volume pointer is read and the user counted under one lock hold. DetachLogicalDisk clears
  // the pointer under the same lock and then waits for Users to reach 0, so the volume cannot be
  // taken away during the call below.
  LOGICAL_DISK* ld = disk->Volume;
  if (ld) disk->Users++;
  KeReleaseSpinLock(&disk->QueueLock, irql);
  if (!ld) {
    // Goes through the completion so that the partial MDL is freed and the place in flight is
    // given up in the usual way.
    GyrReadWriteCompletion(STATUS_DEVICE_OFF_LINE, t);
    return;
  }
  const ULONGLONG offset = t->Offset + t->Done;
  const ULONG piece = t->Piece;
  // Once the call has succeeded, the completion may already have run and freed the transfer, so
  // after it only the local variables are used. On failure the transfer is still there and is
  // passed on below.
  NTSTATUS status = t->Write ? LDwrite(ld, offset, piece, mdl, GyrReadWriteCompletion, t)
                             : LDread(ld, offset, piece, mdl, GyrReadWriteCompletion, t);
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  disk->Users--;
  KeReleaseSpinLock(&disk->QueueLock, irql);
  if (!NT_SUCCESS(status)) GyrReadWriteCompletion(status, t);  // the completion did not run
}

// Starts a request that already holds a place in flight. Its operation, length and absolute offset
// were left in the driver context by QueueTransfer. Every way out of here must give the place up,
// directly or through FinishTransfer.
void GyrStartIrp(DISK_EXTENSION* disk, PIRP irp) {
  const ULONG op = ULONG(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
  const ULONG length = ULONG(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]));
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  const bool online = disk->Volume != nullptr;
  KeReleaseSpinLock(&disk->QueueLock, irql);
  // A verify sends nothing to the session layer: it succeeds with its full length if a volume is
  // attached. It still takes its turn in the queue behind earlier requests.
  if (!online || op == kOpVerify) {
    GyrStartNextIrp(disk);
    Complete(irp, online ? STATUS_SUCCESS : STATUS_DEVICE_OFF_LINE, online ? length : 0);
    return;
  }
  auto* t = static_cast<TRANSFER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TRANSFER), kTag));
  if (!t) {
    GyrStartNextIrp(disk);
    Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  // Zeroing sets Done to 0 and Partial to null, and StartPiece and the completion depend on both.
  std::memset(t, 0, sizeof *t);
  t->Irp = irp;
  t->Disk = disk;
  t->Offset = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[0]);
  t->Length = length;
  t->Write = op == kOpWrite;
  StartPiece(t);
}

// Checks a transfer of the device (offset relative to it) and queues it.
NTSTATUS QueueTransfer(DISK_EXTENSION* disk, PARTITION_EXTENSION* part, PIRP irp, LONGLONG offset, ULONG length,
                       ULONG op) {
  const ULONG bps = disk->BytesPerSector;
  const ULONGLONG base = part ? part->StartingOffset : 0;
  const ULONGLONG limit = part ? part->Length : disk->Size;
  // The extension starts out zeroed, so a sector size of 0 means the geometry has not been filled
  // in yet. The test must come before the remainders below, which divide by it.
  if (bps == 0) return Complete(irp, STATUS_DEVICE_OFF_LINE);
  // A request on a partition stays inside that partition; offsets and lengths are whole sectors.
  if (offset < 0 || ULONGLONG(offset) % bps || length % bps || ULONGLONG(offset) > limit ||
      length > limit - ULONGLONG(offset)) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  if (op != kOpVerify && !irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER);
  // The offset is stored relative to the disk, so the later steps need not know the partition. The
  // driver context and the list entry are separate fields of the request, so these values survive
  // the wait in the queue.
  irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(ULONG_PTR(base + ULONGLONG(offset)));
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(ULONG_PTR(op));
  irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(ULONG_PTR(length));
  // Must come before the request is started or queued, as it may be completed on another processor
  // at once. From then on the answer is STATUS_PENDING, and any error reaches the caller through
  // the completion.
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  // A free place is taken at once; otherwise the request waits its turn at the tail. Deciding and
  // counting under one lock hold keeps InFlight from passing Limit.
  if (disk->InFlight < disk->Limit) {
    disk->InFlight++;
    KeReleaseSpinLock(&disk->QueueLock, irql);
    GyrStartIrp(disk, irp);
  } else {
    InsertTailList(&disk->Queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&disk->QueueLock, irql);
  }
  return STATUS_PENDING;
}

// ---- Partitions and letters ----

PARTITION_EXTENSION* FindPartition(DISK_EXTENSION* disk, ULONG number) {
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) {
    if (PartitionOf(d)->PartitionNumber == number) return PartitionOf(d);
  }
  return nullptr;
}

// Whether the partition's letter still leads to it (user mode may have taken it away or given it to
// another device meanwhile).
bool LetterIsOurs(PARTITION_EXTENSION* p) {
  if (!p->DriveLetter) return false;
  std::u16string link_name = LetterLink(p->DriveLetter);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, link_name.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE link = nullptr;
  if (!NT_SUCCESS(ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &oa))) return false;
  // Room for any name PartitionName can make. A longer target makes the query fail, and the letter
  // then counts as not ours.
  WCHAR buffer[64];
  UNICODE_STRING target{0, sizeof buffer, buffer};
  NTSTATUS status = ZwQuerySymbolicLinkObject(link, &target, nullptr);
  ZwClose(link);
  if (!NT_SUCCESS(status)) return false;
  std::u16string ours = PartitionName(p->Disk->DiskNumber, p->PartitionNumber);
  // The target's length is in bytes and the string need not end in a null, so its extent comes
  // from Length and not from a terminator.
  return std::u16string(reinterpret_cast<const char16_t*>(target.Buffer), target.Length / sizeof(WCHAR)) == ours;
}

void RemoveLetter(PARTITION_EXTENSION* p) {
  if (!p->DriveLetter) return;
  // The link is deleted only while it still leads to this partition, so a letter since given to
  // another device stays. The partition forgets its letter in either case.
  if (LetterIsOurs(p)) DeleteLink(LetterLink(p->DriveLetter));
  p->DriveLetter = 0;
}

// Takes over what the table entry says. PartitionNumber is left alone because it is part of the
// device's name and stays the same when the device is reused for another extent.
void Fill(PARTITION_EXTENSION* p, const PARTITION_INFORMATION& e, ULONG ordinal) {
  p->StartingOffset = ULONGLONG(e.StartingOffset.QuadPart);
  p->Length = ULONGLONG(e.PartitionLength.QuadPart);
  p->HiddenSectors = e.HiddenSectors;
  p->PartitionType = e.PartitionType;
  p->BootIndicator = e.BootIndicator;
  p->Ordinal = ordinal;
}

bool UsedEntry(const PARTITION_INFORMATION& e) { return IsUsedPartition(e.PartitionType); }

// Keeps a letter that still leads here, then tries the recorded one, then the first free one from
// C to Z. Types not recognised and partitions with no extent get none. If every attempt fails, the
// partition simply stays without a letter.
void AssignLetter(DISK_EXTENSION* disk, PARTITION_EXTENSION* p) {
  if (p->DriveLetter && !LetterIsOurs(p)) p->DriveLetter = 0;
  if (p->DriveLetter || !RecognisedType(p->PartitionType) || p->Length == 0) return;
  WCHAR recorded = LookupDriveLetter(disk->Signature, p->StartingOffset, p->Length);
  if (recorded == 0xFFFF) return;  // recorded to have no letter
  // A recorded value of 0 means nothing is on record. If the recorded letter is taken, the search
  // below picks another.
  if (recorded && NT_SUCCESS(GyrSetDriveLetter(p, recorded))) return;
  for (WCHAR c = u'C'; c <= u'Z'; ++c) {
    if (NT_SUCCESS(GyrSetDriveLetter(p, c))) return;
  }
}

}  // namespace

NTSTATUS GyrCreateDiskDeviceObject(PDRIVER_OBJECT driver, DISK_EXTENSION** out) {
  PCONFIGURATION_INFORMATION config = IoGetConfigurationInformation();
  PDEVICE_OBJECT device = nullptr;
  // Begins as a collision so that the loop runs at least once; any other outcome ends it.
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  ULONG number = 0;
  for (ULONG tries = 0; tries < 64 && status == STATUS_OBJECT_NAME_COLLISION; ++tries) {
    // The number is taken from the system's count under the mutex (the names are made outside it,
    // at PASSIVE_LEVEL). Disk number 0 means "no disk device" to the callers: network disks are
    // numbered from 1. Another disk driver may hold a number: the next one is taken then.
    ExAcquireFastMutex(&g.DiskMutex);
    // With a system count of 2, the first try takes 2 and sets the count to 3; after a collision
    // the next try takes 3. With a count of 0 the first number is 1. Taking number + 1 when the
    // count has not moved on ensures that a retry never repeats a name.
    number = config->DiskCount > number ? config->DiskCount : number + 1;
    if (number == 0) number = 1;
    config->DiskCount = number + 1;
    ExReleaseFastMutex(&g.DiskMutex);
    char text[40];
    std::snprintf(text, sizeof text, "\\Device\\Harddisk%u", number);
    std::u16string dir_name = Wide(text);
    UNICODE_STRING dir_string;
    RtlInitUnicodeString(&dir_string, dir_name.c_str());
    OBJECT_ATTRIBUTES oa;
    // The directory is permanent so that it outlives the handle closed below, as the disk and its
    // partitions are named inside it. It may exist already and is then just opened.
    InitializeObjectAttributes(&oa, &dir_string, OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
    HANDLE dir = nullptr;
    status = ZwCreateDirectoryObject(&dir, DIRECTORY_ALL_ACCESS, &oa);
    if (!NT_SUCCESS(status)) break;
    ZwClose(dir);
    std::u16string name = PartitionName(number, 0);
    UNICODE_STRING name_string;
    RtlInitUnicodeString(&name_string, name.c_str());
    status = IoCreateDevice(driver, sizeof(DISK_EXTENSION), &name_string, FILE_DEVICE_DISK, 0, FALSE, &device);
  }
  if (!NT_SUCCESS(status)) return status;
  CreateLink(PhysicalDriveLink(number), PartitionName(number, 0));
  // The I/O manager hands over a zeroed extension. What is not set here, such as Volume, Users,
  // InFlight and BytesPerSector, therefore starts as null or 0, and transfers are refused as off
  // line until the geometry is set.
  auto* disk = static_cast<DISK_EXTENSION*>(device->DeviceExtension);
  disk->Kind = kDiskKind;
  disk->Self = disk;
  disk->DiskNumber = number;
  disk->DeviceObject = device;
  KeInitializeSpinLock(&disk->QueueLock);
  InitializeListHead(&disk->Queue);
  disk->Limit = kQueueLimit;
  SetDeviceUp(device);
  *out = disk;
  return STATUS_SUCCESS;
}

// Makes a device with no extent: QueueTransfer refuses any transfer of data on it until Fill
// supplies a start and a length.
NTSTATUS GyrCreatePartitionDeviceObject(DISK_EXTENSION* disk, ULONG number, PARTITION_EXTENSION** out) {
  std::u16string name = PartitionName(disk->DiskNumber, number);
  UNICODE_STRING name_string;
  RtlInitUnicodeString(&name_string, name.c_str());
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status =
      IoCreateDevice(g.Driver, sizeof(PARTITION_EXTENSION), &name_string, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* p = PartitionOf(device);
  p->Kind = kPartitionKind;
  p->Disk = disk;
  p->PartitionNumber = number;
  // Appended, so that the chain stays in partition order.
  PDEVICE_OBJECT* link = &disk->FirstPartition;
  while (*link) link = &PartitionOf(*link)->NextPartition;
  *link = device;
  // Remembers the largest number used, so that GyrDiskUpdateDeviceObjects can name a further
  // device without a clash.
  if (number > disk->HighestPartition) disk->HighestPartition = number;
  SetDeviceUp(device);
  *out = p;
  return STATUS_SUCCESS;
}

// The letter is recorded only once the link exists, so DriveLetter stays as it was if the letter
// is already in use.
NTSTATUS GyrSetDriveLetter(PARTITION_EXTENSION* partition, WCHAR letter) {
  NTSTATUS status = CreateLink(LetterLink(letter), PartitionName(partition->Disk->DiskNumber, partition->PartitionNumber));
  if (NT_SUCCESS(status)) partition->DriveLetter = letter;
  return status;
}

// Brings the devices in line with the tables on the disk. The tables are read through the disk's
// own device, so the volume must be attached and the sector size set beforehand.
NTSTATUS ReadPartitions(DISK_EXTENSION* disk) {
  PDRIVE_LAYOUT_INFORMATION layout = nullptr;
  // TRUE asks for recognised partitions only. The layout is allocated by the call and must be
  // freed here.
  NTSTATUS status = IoReadPartitionTable(disk->DeviceObject, disk->BytesPerSector, TRUE, &layout);
  if (!NT_SUCCESS(status)) return status;
  disk->Signature = layout->Signature;
  for (ULONG i = 0; i < layout->PartitionCount; ++i) {
    PARTITION_EXTENSION* p = FindPartition(disk, i + 1);
    if (!p && !NT_SUCCESS(GyrCreatePartitionDeviceObject(disk, i + 1, &p))) continue;
    // A device whose extent changes now stands for another partition, so its old letter goes
    // before the new extent is filled in. An unchanged partition keeps its letter.
    if (p->StartingOffset != ULONGLONG(layout->PartitionEntry[i].StartingOffset.QuadPart) ||
        p->Length != ULONGLONG(layout->PartitionEntry[i].PartitionLength.QuadPart)) {
      RemoveLetter(p);
    }
    Fill(p, layout->PartitionEntry[i], i + 1);
  }
  // Partitions the tables no longer hold keep their devices, with no extent.
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) {
    PARTITION_EXTENSION* p = PartitionOf(d);
    if (p->PartitionNumber > layout->PartitionCount) {
      RemoveLetter(p);
      p->StartingOffset = p->Length = 0;
    }
  }
  ExFreePool(layout);
  // Letters are given out only after all extents are settled, so that a letter released by one
  // partition is free for another.
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) AssignLetter(disk, PartitionOf(d));
  return STATUS_SUCCESS;
}

bool FileSystemMounted(DISK_EXTENSION* disk) {
  if (Mounted(disk->DeviceObject)) return true;
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) {
    if (Mounted(d)) return true;
  }
  return false;
}

// Counts only partitions with an extent, as devices left over from removed partitions stay on the
// chain with length 0.
ULONG PartitionCount(DISK_EXTENSION* disk) {
  ULONG n = 0;
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) {
    if (PartitionOf(d)->Length) ++n;
  }
  return n;
}

// Takes the volume away from the disk and returns it, or null if there was none. When it returns,
// no thread is still inside a read or write call made by StartPiece with that volume. It sleeps
// while waiting, so it must be called at PASSIVE_LEVEL.
LOGICAL_DISK* DetachLogicalDisk(DISK_EXTENSION* disk) {
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  LOGICAL_DISK* ld = disk->Volume;
  // Cleared before the wait, so that no new users can join and the count can only fall.
  disk->Volume = nullptr;
  while (disk->Users) {
    KeReleaseSpinLock(&disk->QueueLock, irql);
    LARGE_INTEGER wait;
    wait.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    KeAcquireSpinLock(&disk->QueueLock, &irql);
  }
  KeReleaseSpinLock(&disk->QueueLock, irql);
  return ld;
}

void DeleteDiskDevices(DISK_EXTENSION* disk) {
  // Requests still waiting fail as off line.
  LIST_ENTRY waiting;
  // The waiting requests move to a private list so that they can be completed without holding the
  // spin lock.
  InitializeListHead(&waiting);
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  while (!IsListEmpty(&disk->Queue)) InsertTailList(&waiting, RemoveHeadList(&disk->Queue));
  KeReleaseSpinLock(&disk->QueueLock, irql);
  while (!IsListEmpty(&waiting)) {
    Complete(CONTAINING_RECORD(RemoveHeadList(&waiting), IRP, Tail.Overlay.ListEntry), STATUS_DEVICE_OFF_LINE);
  }
  PDEVICE_OBJECT d = disk->FirstPartition;
  while (d) {
    PARTITION_EXTENSION* p = PartitionOf(d);
    // Read before the device is deleted, because the extension holding the link goes with it.
    PDEVICE_OBJECT next = p->NextPartition;
    RemoveLetter(p);
    IoUnregisterShutdownNotification(d);
    IoDeleteDevice(d);
    d = next;
  }
  DeleteLink(PhysicalDriveLink(disk->DiskNumber));
  IoUnregisterShutdownNotification(disk->DeviceObject);
  // The disk device goes last: removing a letter reads the disk number from its extension, and so
  // does the deletion of the drive link above.
  IoDeleteDevice(disk->DeviceObject);
}

// Matches a layout to the existing devices and writes the device numbers into its entries. Devices
// whose extent is gone lose their letter and become empty; new entries marked for rewriting get an
// empty device, or a fresh one if there is none. With devices 1 to 3, if the extent of 2 is
// replaced by a new one, the new entry gets device 2. No letters are assigned here.
void GyrDiskUpdateDeviceObjects(DISK_EXTENSION* disk, PDRIVE_LAYOUT_INFORMATION layout) {
  const ULONG count = layout->PartitionCount;
  PPARTITION_INFORMATION entries = layout->PartitionEntry;
  // Numbers that came with the layout are dropped, since 0 marks an entry no device has claimed
  // yet.
  for (ULONG i = 0; i < count; ++i) entries[i].PartitionNumber = 0;
  // Ordinals of the used entries.
  auto ordinal = [&](ULONG index) {
    ULONG n = 0;
    for (ULONG i = 0; i <= index; ++i) n += UsedEntry(entries[i]) ? 1 : 0;
    return n;
  };
  for (PDEVICE_OBJECT d = disk->FirstPartition; d; d = PartitionOf(d)->NextPartition) {
    PARTITION_EXTENSION* p = PartitionOf(d);
    // An empty device has nothing to match and waits to be reused in the second pass.
    if (!p->StartingOffset && !p->Length) continue;
    bool matched = false;
    for (ULONG i = 0; i < count && !matched; ++i) {
      PARTITION_INFORMATION& e = entries[i];
      // An entry already numbered belongs to an earlier device, so two devices cannot claim the
      // same one. Start and length must both agree.
      if (!UsedEntry(e) || e.PartitionNumber || ULONGLONG(e.StartingOffset.QuadPart) != p->StartingOffset ||
          ULONGLONG(e.PartitionLength.QuadPart) != p->Length) {
        continue;
      }
      e.PartitionNumber = p->PartitionNumber;
      p->Ordinal = ordinal(i);
      if (e.RewritePartition) p->PartitionType = e.PartitionType;
      matched = true;
    }
    if (!matched) {
      RemoveLetter(p);
      p->StartingOffset = p->Length = 0;
    }
  }
  for (ULONG i = 0; i < count; ++i) {
    PARTITION_INFORMATION& e = entries[i];
    if (!UsedEntry(e) || !e.RewritePartition || e.PartitionNumber) continue;
    PARTITION_EXTENSION* p = nullptr;
    for (PDEVICE_OBJECT d = disk->FirstPartition; d && !p; d = PartitionOf(d)->NextPartition) {
      if (!PartitionOf(d)->StartingOffset && !PartitionOf(d)->Length) p = PartitionOf(d);
    }
    if (!p && !NT_SUCCESS(GyrCreatePartitionDeviceObject(disk, disk->HighestPartition + 1, &p))) continue;
    Fill(p, e, ordinal(i));
    e.PartitionNumber = p->PartitionNumber;
  }
}

NTSTATUS GyrDiskCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS GyrDiskReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  DISK_EXTENSION* disk;
  PARTITION_EXTENSION* part;
  if (device == g.ControlDevice || !Resolve(device, &disk, &part)) return Complete(irp, STATUS_INVALID_PARAMETER);
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG op = sp->MajorFunction == IRP_MJ_WRITE ? kOpWrite : kOpRead;
  // Read and write parameters have the same layout in the stack location, so the read member
  // serves both operations.
  return QueueTransfer(disk, part, irp, sp->Parameters.Read.ByteOffset.QuadPart, sp->Parameters.Read.Length, op);
}

NTSTATUS GyrDiskDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  if (device == g.ControlDevice) return GyrProcessSpecialDeviceIrp(device, irp);
  DISK_EXTENSION* disk;
  PARTITION_EXTENSION* part;
  if (!Resolve(device, &disk, &part)) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  IoRegisterShutdownNotification(device);  // moves it to the head of the shutdown list
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  KeAcquireSpinLock(&disk->QueueLock, &irql);
  const bool online = disk->Volume != nullptr;
  KeReleaseSpinLock(&disk->QueueLock, irql);
  // Dismounting is the one control let through without a volume, so that a disk that has gone off
  // line can still be removed.
  if (!online && code != IOCTL_KELO_DISMOUNT) return Complete(irp, STATUS_DEVICE_OFF_LINE);

  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
      if (out < sizeof(DISK_GEOMETRY) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      DISK_GEOMETRY geometry{};
      geometry.Cylinders.QuadPart = disk->Cylinders;
      geometry.MediaType = FixedMedia;
      geometry.TracksPerCylinder = disk->TracksPerCylinder;
      geometry.SectorsPerTrack = disk->SectorsPerTrack;
      geometry.BytesPerSector = disk->BytesPerSector;
      std::memcpy(buffer, &geometry, sizeof geometry);
      return Complete(irp, STATUS_SUCCESS, sizeof geometry);
    }
    case IOCTL_DISK_VERIFY: {
      if (in < sizeof(VERIFY_INFORMATION) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      VERIFY_INFORMATION verify;
      // Copied out because the system buffer belongs to the request, and is used for input and
      // output alike.
      std::memcpy(&verify, buffer, sizeof verify);
      return QueueTransfer(disk, part, irp, verify.StartingOffset.QuadPart, verify.Length, kOpVerify);
    }
    case IOCTL_DISK_SET_VERIFY:
    case IOCTL_DISK_CLEAR_VERIFY:
      if (irp->RequestorMode != KernelMode) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (code == IOCTL_DISK_SET_VERIFY) {
        device->Flags |= DO_VERIFY_VOLUME;
      } else {
        device->Flags &= ~DO_VERIFY_VOLUME;
      }
      return Complete(irp, STATUS_SUCCESS);
    case IOCTL_KELO_CHECK_VERIFY:
      return Complete(irp, STATUS_SUCCESS);
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (out < sizeof(PARTITION_INFORMATION) || !buffer) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      if (!part) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      PARTITION_INFORMATION info{};
      info.StartingOffset.QuadPart = LONGLONG(part->StartingOffset);
      info.PartitionLength.QuadPart = LONGLONG(part->Length);
      info.HiddenSectors = part->HiddenSectors;
      info.PartitionNumber = part->PartitionNumber;
      info.PartitionType = part->PartitionType;
      info.BootIndicator = part->BootIndicator;
      info.RecognizedPartition = TRUE;
      info.RewritePartition = FALSE;
      std::memcpy(buffer, &info, sizeof info);
      return Complete(irp, STATUS_SUCCESS, sizeof info);
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      if (out < sizeof(DRIVE_LAYOUT_INFORMATION) || !buffer) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      PDRIVE_LAYOUT_INFORMATION layout = nullptr;
      NTSTATUS status = IoReadPartitionTable(disk->DeviceObject, disk->BytesPerSector, FALSE, &layout);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      // The caller must have room for all entries. This is checked before any device is changed,
      // so a call with too small a buffer has no effect.
      const ULONG size = DriveLayoutSize(layout->PartitionCount);
      if (out < size) {
        ExFreePool(layout);
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      }
      // The tables on disk hold no device numbers; this fills them in before the layout is copied
      // to the caller.
      GyrDiskUpdateDeviceObjects(disk, layout);
      std::memcpy(buffer, layout, size);
      ExFreePool(layout);
      return Complete(irp, STATUS_SUCCESS, size);
    }
    case IOCTL_DISK_SET_PARTITION_INFO: {
      if (in < sizeof(SET_PARTITION_INFORMATION) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER);
      if (!part) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      // The partition type is the only member of the input structure, so it is its first byte.
      const UCHAR type = static_cast<const UCHAR*>(buffer)[0];
      // The entry is addressed by its ordinal in the tables, not by the device number. The type
      // kept in memory changes only after the write has succeeded.
      NTSTATUS status = IoSetPartitionInformation(disk->DeviceObject, disk->BytesPerSector, part->Ordinal, type);
      if (NT_SUCCESS(status)) part->PartitionType = type;
      return Complete(irp, status);
    }
    case IOCTL_DISK_SET_DRIVE_LAYOUT: {
      if (in < sizeof(DRIVE_LAYOUT_INFORMATION) || !buffer) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
      auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(buffer);
      // The structure already contains one entry, hence the subtraction: four entries need 40 - 32
      // + 4 * 32 = 136 bytes. The product is taken in 64 bits, because a count of 0x08000001 would
      // wrap to 32 in 32 bits and pass the size check.
      const ULONGLONG size = sizeof(DRIVE_LAYOUT_INFORMATION) - sizeof(PARTITION_INFORMATION) +
                             ULONGLONG(layout->PartitionCount) * sizeof(PARTITION_INFORMATION);
      if (in < size) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      GyrDiskUpdateDeviceObjects(disk, layout);
      NTSTATUS status = IoWritePartitionTable(disk->DeviceObject, disk->BytesPerSector, disk->SectorsPerTrack,
                                              disk->TracksPerCylinder, layout);
      return Complete(irp, status, NT_SUCCESS(status) && out >= size ? ULONG_PTR(size) : 0);
    }
    case IOCTL_KELO_DISMOUNT:
      return Complete(irp, DoDismount(disk, nullptr, 0));
    case IOCTL_KELO_RESCAN:
      GyrFindVolumes(false);
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Each device registered for shutdown gets its own request, so this can run several times for one
// disk. Two flags set under the global lock divide the work: one lets the first call prepare all
// volumes, the other lets one call per disk notify the file systems and dismount.
NTSTATUS GyrShutdown(PDEVICE_OBJECT device, PIRP irp) {
  // Once for the system: volumes that fail at shutdown stop reconnecting.
  LockGlobal();
  const bool first = !g.ShutdownPrepared;
  g.ShutdownPrepared = TRUE;
  if (first) {
    for (PLIST_ENTRY e = g.Volumes.Flink; e != &g.Volumes; e = e->Flink) {
      VOLUME* v = CONTAINING_RECORD(e, VOLUME, Link);
      if (v->State == VOLUME_CONNECTED && (v->Flags & MOUNT_FAIL_AT_SHUTDOWN) && v->Disk && v->Disk->Volume) {
        LDsetFlags(v->Disk->Volume, LD_FAIL_FAST);
      }
    }
  }
  UnlockGlobal();
  DISK_EXTENSION* disk;
  PARTITION_EXTENSION* part;
  if (device == g.ControlDevice || !Resolve(device, &disk, &part)) return Complete(irp, STATUS_SUCCESS);
  LockGlobal();
  const bool handle = !disk->ShutdownHandled;
  disk->ShutdownHandled = TRUE;
  UnlockGlobal();
  if (!handle) return Complete(irp, STATUS_SUCCESS);
  // File systems on the disk's volumes are told first (each once).
  for (PDEVICE_OBJECT d = disk->DeviceObject; d;
       d = d == disk->DeviceObject ? disk->FirstPartition : PartitionOf(d)->NextPartition) {
    if (!Mounted(d) || !d->Vpb->DeviceObject) continue;
    PDEVICE_OBJECT volume = d->Vpb->DeviceObject;
    bool sent = false;
    for (ULONG i = 0; i < g.ShutdownSentCount; ++i) sent |= g.ShutdownSent[i] == volume;
    if (sent) continue;
    // When the table is full the file system is still told; it is just not remembered.
    if (g.ShutdownSentCount < kMaxShutdownVolumes) g.ShutdownSent[g.ShutdownSentCount++] = volume;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP request = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, volume, nullptr, 0, nullptr, &event, &iosb);
    if (request && IoCallDriver(volume, request) == STATUS_PENDING) {
      // The event and the status block live on this stack, so a pending request must finish before
      // the loop goes on.
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
  }
  // Comes after the file systems have been told, because what they still write at shutdown needs
  // the volume attached.
  DoDismount(disk, nullptr, DISMOUNT_FORCE | DISMOUNT_KEEP_RECORDS);
  return Complete(irp, STATUS_SUCCESS);
}

}  // namespace kelo
