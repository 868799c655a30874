// Virtual-disk and snapshot operations of the management channel: create (4, 5), delete (7), assign
// and remove a drive letter (2, 3); the devices that show a disk to the system and their numbers.
#include <cstdio>
#include <cstring>

#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/blockio/shop.h"

namespace {

constexpr ULONGLONG kPartitionStart = 16384;  // the first partition starts at sector 32
constexpr UCHAR kFirstPartitionType = PARTITION_IFS;
constexpr ULONG kSectorsPerTrack = 32;
constexpr ULONG kTracksPerCylinder = 64;
// The smallest virtual disk: room for its first partition's offset and one sector.
constexpr ULONGLONG kMinimumDiskSectors = kPartitionStart / QL_SECTOR_SIZE + 1;

// During operations 4 and 5, QLNT::DeviceListLength holds the status to answer once a disk whose
// devices or partition table could not be made has been deleted again (0: not undoing).

struct QlIrpWork {
  WORK_QUEUE_ITEM Item;
  PIRP Irp;
};

QlPoolExtension* PoolOf(PDEVICE_OBJECT device) {
  return static_cast<QlPoolExtension*>(device->DeviceExtension);
}
QLUCB* DiskOf(PDEVICE_OBJECT device) { return static_cast<QLUCB*>(device->DeviceExtension); }
QlPartitionExtension* PartitionOf(PDEVICE_OBJECT device) {
  return static_cast<QlPartitionExtension*>(device->DeviceExtension);
}
QlMgmtRequest* RequestOf(PIRP irp) {
  return static_cast<QlMgmtRequest*>(QlGetIrpContext(irp)->MgmtRequest);
}

bool PoolIsOnline(QlPoolExtension* pool) {
  return pool->OnlineState == QL_ONLINE && pool->Pcb != nullptr && pool->PendingRequest == nullptr;
}

// Hands a checked request to the map engine's `start`, with `device` and the pool in its context.
NTSTATUS StartMapOperation(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT device, QlPoolExtension* pool,
                           void (*start)(QLCB*, ULONG, PIRP, ULONG)) {
  QLNT* context = QlSetupIrpContextForManagementOperation(irp, device, pool->DeviceObject, request);
  if (context == nullptr) return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  IoMarkIrpPending(irp);
  start(nullptr, 0, irp, 0);
  return STATUS_PENDING;
}

// A copy of the name-table entry of `name`, read under the pool spin lock.
bool FindName(QlPoolExtension* pool, PCSTR name, Nte* copy) {
  bool found = false;
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  Nte* entry = nullptr;
  if (pool->Pcb != nullptr && mapNamTabFindName(pool->Pcb->NameTable, name, nullptr, &entry) == 0) {
    *copy = *entry;
    found = true;
  }
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return found;
}

QLUCB* FindDisk(QlPoolExtension* pool, PCSTR name) {
  PDEVICE_OBJECT device = QlGetDeviceObjectByName(name, &pool->DiskList, &pool->SpinLock, QlKindDisk);
  return device == nullptr ? nullptr : DiskOf(device);
}

// The disk of `pool` that a request names; with `entry`, only when the name table also holds the
// name (its entry is copied there).
QLUCB* FindRequestDisk(QlPoolExtension* pool, const QlMgmtRequest* request, Nte* entry = nullptr) {
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, request->payload + qlpayload::kDiskName);
  if (entry != nullptr && !FindName(pool, name, entry)) return nullptr;
  return FindDisk(pool, name);
}

// "\DosDevices\X:" as a counted string in `buffer` (16 characters).
void LetterLinkName(CHAR letter, WCHAR* buffer, PUNICODE_STRING name) {
  static constexpr char16_t kPrefix[] = u"\\DosDevices\\";
  ULONG n = 0;
  for (; kPrefix[n] != 0; ++n) buffer[n] = kPrefix[n];
  buffer[n++] = WCHAR(letter);
  buffer[n++] = u':';
  buffer[n] = 0;
  RtlInitUnicodeString(name, buffer);
}

void DeleteLetterLink(CHAR letter) {
  WCHAR buffer[16];
  UNICODE_STRING link;
  LetterLinkName(letter, buffer, &link);
  IoDeleteSymbolicLink(&link);
}

bool IsAttached(PDEVICE_OBJECT device) { return device != nullptr && device->AttachedDevice != nullptr; }

// Sets up `part` as the first partition of a disk of `length` bytes.
void InitFirstPartition(QlPartitionExtension* part, QLUCB* disk) {
  part->Kind = QlKindPartition;
  part->Parent = disk;
  part->OnlineState = QL_ONLINE;
  std::memset(&part->Perf, 0, sizeof part->Perf);
  std::memset(&part->Info, 0, sizeof part->Info);
  part->Info.StartingOffset.QuadPart = LONGLONG(kPartitionStart);
  part->Info.PartitionLength.QuadPart = LONGLONG(disk->Length - kPartitionStart);
  part->Info.HiddenSectors = ULONG(kPartitionStart / QL_SECTOR_SIZE);
  part->Info.PartitionNumber = 1;
  part->Info.PartitionType = kFirstPartitionType;
  part->Info.BootIndicator = FALSE;
  part->Info.RecognizedPartition = TRUE;
  part->Info.RewritePartition = TRUE;
  part->Ordinal = 1;
  part->NextPartition = nullptr;
}

PDEVICE_OBJECT CreateFirstPartition(QLUCB* disk) {
  PDEVICE_OBJECT device = QlCreatePartitionObject(disk, 1);
  if (device == nullptr) return nullptr;
  device->AlignmentRequirement = disk->DeviceObject->AlignmentRequirement;
  auto* part = PartitionOf(device);
  part->DeviceObject = device;
  InitFirstPartition(part, disk);
  disk->FirstPartition = device;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

// Records an NT disk number in the virtual-disk number list (numbering mutex held).
bool RecordDiskNumber(QlControlExtension* ctl, ULONG number) {
  for (PLIST_ENTRY e = ctl->DiskNumberList.Flink; e != &ctl->DiskNumberList; e = e->Flink) {
    QlDiskNumberChunk* chunk = CONTAINING_RECORD(e, QlDiskNumberChunk, Link);
    for (ULONG& slot : chunk->Slots) {
      if (slot == 0) {
        slot = number;
        return true;
      }
    }
  }
  auto* chunk = static_cast<QlDiskNumberChunk*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(QlDiskNumberChunk), QL_POOL_TAG));
  if (chunk == nullptr) {
    QlLogEntry(gQlControlDevice, QL_MSG_NO_MEMORY, nullptr);
    return false;
  }
  std::memset(chunk, 0, sizeof *chunk);
  chunk->Slots[0] = number;
  InsertTailList(&ctl->DiskNumberList, &chunk->Link);
  return true;
}

// A new disk device "\Device\Harddisk<n>\Partition0" with the next NT disk number.
QLUCB* CreateDiskDevice(QlPoolExtension* pool) {
  QlControlExtension* ctl = QlControl();
  ExAcquireFastMutex(&ctl->NumberingMutex);
  PCONFIGURATION_INFORMATION config = IoGetConfigurationInformation();
  const ULONG number = config->DiskCount;
  if (!RecordDiskNumber(ctl, number)) {
    ExReleaseFastMutex(&ctl->NumberingMutex);
    return nullptr;
  }
  config->DiskCount += 1;
  ExReleaseFastMutex(&ctl->NumberingMutex);

  UNICODE_STRING dir_name;
  if (!NT_SUCCESS(QlMakeUnicodeString("\\Device\\Harddisk%d", LONG(number), -1, &dir_name))) return nullptr;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &dir_name, OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
  HANDLE dir = nullptr;
  NTSTATUS status = ZwCreateDirectoryObject(&dir, DIRECTORY_ALL_ACCESS, &attributes);
  RtlFreeUnicodeString(&dir_name);
  if (!NT_SUCCESS(status)) return nullptr;

  UNICODE_STRING device_name{};
  PDEVICE_OBJECT device = nullptr;
  status = QlMakeUnicodeString("\\Device\\Harddisk%d\\Partition%d", LONG(number), 0, &device_name);
  if (NT_SUCCESS(status)) {
    status = IoCreateDevice(gQlDriverObject, sizeof(QLUCB), &device_name, FILE_DEVICE_DISK, 0, FALSE,
                            &device);
  }
  if (!NT_SUCCESS(status)) {
    ZwMakeTemporaryObject(dir);
    ZwClose(dir);
    char text[64];
    std::snprintf(text, sizeof text, "\\Device\\Harddisk%u\\Partition0", unsigned(number));
    QlLogEntry(gQlControlDevice, QL_MSG_CANNOT_CREATE_DEVICE, text);
    if (device_name.Buffer != nullptr) RtlFreeUnicodeString(&device_name);
    return nullptr;
  }
  ZwClose(dir);
  UNICODE_STRING link;
  if (NT_SUCCESS(QlMakeUnicodeString("\\DosDevices\\PhysicalDrive%d", LONG(number), -1, &link))) {
    IoCreateSymbolicLink(&link, &device_name);
    RtlFreeUnicodeString(&link);
  }
  RtlFreeUnicodeString(&device_name);

  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = 1;  // word alignment
  device->StackSize = CCHAR(getPoolStackSize(pool->DeviceObject) + 1);
  QLUCB* disk = DiskOf(device);
  disk->Kind = QlKindDisk;
  disk->DiskNumber = number;
  disk->Parent = disk;
  disk->DeviceObject = device;
  QlInitializeSpinLock(&disk->CounterLock);
  InitializeListHead(&disk->MapList);
  InitializeListHead(&disk->Link);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return disk;
}

void DeleteDisk(QLUCB* disk) {
  PDEVICE_OBJECT partition = disk->FirstPartition;
  while (partition != nullptr) {
    PDEVICE_OBJECT next = PartitionOf(partition)->NextPartition;
    IoDeleteDevice(partition);
    partition = next;
  }
  UNICODE_STRING link;
  if (NT_SUCCESS(QlMakeUnicodeString("\\DosDevices\\PhysicalDrive%d", LONG(disk->DiskNumber), -1, &link))) {
    IoDeleteSymbolicLink(&link);
    RtlFreeUnicodeString(&link);
  }
  IoDeleteDevice(disk->DeviceObject);
}

// The master boot record written on a new virtual disk: a loader, then the boot signature. The
// partition entries are filled in by the partition-table write that follows. The loader (16-bit
// code linked at 0x600) moves itself from 0x7C00 to 0x600, finds the active entry of the table
// (none: "Invalid partition table"), reads that partition's first sector to 0x7C00 through the BIOS
// disk service with five tries ("Error loading operating system"), checks its boot signature
// ("Missing operating system") and jumps to it with the boot drive in DL; a message is shown through
// the BIOS video service and the processor halts.
void FillBootRecord(PUCHAR sector) {
  static const UCHAR kLoader[] = {
      0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0x8E, 0xC0, 0xFB, 0xFC, 0xBE, 0x00,
      0x7C, 0xBF, 0x00, 0x06, 0xB9, 0x00, 0x01, 0xF3, 0xA5, 0xEA, 0x1E, 0x06, 0x00, 0x00, 0x88, 0x16,
      0x7F, 0x06, 0xBE, 0xBE, 0x07, 0xB9, 0x04, 0x00, 0x80, 0x3C, 0x80, 0x74, 0x0A, 0x83, 0xC6, 0x10,
      0xE2, 0xF6, 0xBE, 0x80, 0x06, 0xEB, 0x37, 0xBD, 0x05, 0x00, 0xB8, 0x01, 0x02, 0xBB, 0x00, 0x7C,
      0x8A, 0x16, 0x7F, 0x06, 0x8A, 0x74, 0x01, 0x8B, 0x4C, 0x02, 0xCD, 0x13, 0x73, 0x0C, 0x31, 0xC0,
      0xCD, 0x13, 0x4D, 0x75, 0xE5, 0xBE, 0x98, 0x06, 0xEB, 0x14, 0x81, 0x3E, 0xFE, 0x7D, 0x55, 0xAA,
      0x75, 0x09, 0x8A, 0x16, 0x7F, 0x06, 0xEA, 0x00, 0x7C, 0x00, 0x00, 0xBE, 0xB7, 0x06, 0xAC, 0x84,
      0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD, 0x00,
      0x49, 0x6E, 0x76, 0x61, 0x6C, 0x69, 0x64, 0x20, 0x70, 0x61, 0x72, 0x74, 0x69, 0x74, 0x69, 0x6F,
      0x6E, 0x20, 0x74, 0x61, 0x62, 0x6C, 0x65, 0x00, 0x45, 0x72, 0x72, 0x6F, 0x72, 0x20, 0x6C, 0x6F,
      0x61, 0x64, 0x69, 0x6E, 0x67, 0x20, 0x6F, 0x70, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6E, 0x67, 0x20,
      0x73, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x00, 0x4D, 0x69, 0x73, 0x73, 0x69, 0x6E, 0x67, 0x20, 0x6F,
      0x70, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6E, 0x67, 0x20, 0x73, 0x79, 0x73, 0x74, 0x65, 0x6D, 0x00,
  };
  static_assert(sizeof kLoader <= 0x1B8);  // the signature and the table follow
  std::memset(sector, 0, QL_SECTOR_SIZE);
  std::memcpy(sector, kLoader, sizeof kLoader);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
}

// A snapshot's partition table: the parent's, with the snapshot's own signature.
NTSTATUS WriteSnapshotPartitionTable(QLUCB* disk) {
  PDRIVE_LAYOUT_INFORMATION layout = nullptr;
  NTSTATUS status = IoReadPartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, FALSE, &layout);
  if (!NT_SUCCESS(status)) return status;
  layout->Signature = disk->Signature;
  QLCB* pcb = disk->Pcb;
  if (pcb == nullptr || !(pcb->Flags & QLCB_POOL_FULL)) {
    status = IoWritePartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, kSectorsPerTrack, kTracksPerCylinder,
                                   layout);
  }
  ExFreePool(layout);
  return status;
}

void AppendToPool(QlPoolExtension* pool, QLUCB* disk) {
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  InsertTailList(&pool->DiskList, &disk->Link);
  QlReleaseSpinLock(&pool->SpinLock, saved);
}

// Deletes the name of a disk whose devices could not be made, or whose partition table could not be
// written (`made`: its devices, kept until the deletion is done): the request answers `answer` once
// the map engine is done. A deletion that fails leaves the disk in the pool (FinishUndoneCreation).
void UndoCreation(PIRP irp, QlPoolExtension* pool, ULONG answer, QLUCB* made = nullptr) {
  QLNT* context = QlGetIrpContext(irp);
  context->DeviceListLength = answer;
  context->Device1 = made != nullptr ? made->DeviceObject : pool->DeviceObject;
  context->Device2 = pool->DeviceObject;
  mapRemoveDisk(nullptr, 0, irp, 0);
}

// The end of an undone creation. Deleted again: the devices go and the request answers the failure
// that started the undo. A deletion that failed (the pool's metadata stopped by the failure of the
// write that needed room) leaves the disk or snapshot in the pool, now and after the next bind: it
// keeps its devices, offline and reachable by its name like any other, and the creation answers
// success (the failed partition-table write is in the event log). Without devices (they could not
// be made) the pool makes them at its next bind.
void FinishUndoneCreation(PIRP irp, QlMgmtRequest* request, ULONG success) {
  QLNT* context = QlGetIrpContext(irp);
  const ULONG answer = context->DeviceListLength;
  context->DeviceListLength = 0;
  QLUCB* made = QlKindOf(context->Device1) == QlKindDisk ? DiskOf(context->Device1) : nullptr;
  if (made == nullptr) return QlCompleteMgmtWithContext(irp, request, answer);
  if (success) {
    QlDiscardDisk(made);
    return QlCompleteMgmtWithContext(irp, request, answer);
  }
  QlSetDiskOnline(made, QL_OFFLINE);
  AppendToPool(PoolOf(context->Device2), made);
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

}  // namespace

QlTableState QlPartitionTableState(const UCHAR* sector) {
  bool blank = true;
  for (ULONG i = 0; blank && i < QL_SECTOR_SIZE; ++i) blank = sector[i] == 0;
  if (blank) return QlTableBlank;
  UCHAR boot[QL_SECTOR_SIZE];
  FillBootRecord(boot);
  return std::memcmp(boot, sector, QL_SECTOR_SIZE) == 0 ? QlTableBootRecordOnly : QlTableWritten;
}

NTSTATUS QlWritePartitionTableForDisk(QLUCB* disk, bool blank_first_partition) {
  auto* sector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, QL_SECTOR_SIZE, QL_POOL_TAG));
  if (sector == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  FillBootRecord(sector);
  NTSTATUS status = QlReadWriteBlockFromDisk(disk->DeviceObject, sector, 0, IRP_MJ_WRITE);
  if (NT_SUCCESS(status) && blank_first_partition) {
    std::memset(sector, 0, QL_SECTOR_SIZE);
    status = QlReadWriteBlockFromDisk(disk->DeviceObject, sector, LONGLONG(kPartitionStart), IRP_MJ_WRITE);
  }
  ExFreePoolWithTag(sector, QL_POOL_TAG);
  if (!NT_SUCCESS(status)) return status;
  const ULONG bytes = DriveLayoutSize(4);
  auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, bytes, QL_POOL_TAG));
  if (layout == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(layout, 0, bytes);
  layout->PartitionCount = 4;
  layout->Signature = disk->Signature;
  layout->PartitionEntry[0] = PartitionOf(disk->FirstPartition)->Info;
  status = IoWritePartitionTable(disk->DeviceObject, QL_SECTOR_SIZE, kSectorsPerTrack, kTracksPerCylinder,
                                 layout);
  ExFreePoolWithTag(layout, QL_POOL_TAG);
  return status;
}

// ---- Work items ---------------------------------------------------------------------------------------------

bool QlQueueIrpWork(PWORKER_THREAD_ROUTINE routine, PIRP irp) {
  auto* work = static_cast<QlIrpWork*>(
      ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(QlIrpWork), QL_POOL_TAG));
  work->Irp = irp;
  ExInitializeWorkItem(&work->Item, routine, work);
  ExQueueWorkItem(&work->Item, CriticalWorkQueue);
  return true;
}

PIRP QlTakeIrpWork(PVOID item) {
  auto* work = static_cast<QlIrpWork*>(item);
  PIRP irp = work->Irp;
  ExFreePoolWithTag(work, QL_POOL_TAG);
  return irp;
}

// ---- Devices --------------------------------------------------------------------------------------------------

void QlSetDiskOnline(QLUCB* disk, ULONG state) {
  disk->OnlineState = state;
  if (disk->FirstPartition != nullptr) PartitionOf(disk->FirstPartition)->OnlineState = state;
}

bool QlIsDiskInUse(QLUCB* disk) {
  if (IsAttached(disk->DeviceObject) || IsAttached(disk->FirstPartition)) return true;
  if (disk->FirstPartition == nullptr) return false;
  QlPartitionExtension* part = PartitionOf(disk->FirstPartition);
  UCHAR type = part->Info.PartitionType;
  if (type == PARTITION_FAT_12 || type == PARTITION_FAT_16 || type == PARTITION_HUGE) return false;
  PVPB vpb = disk->FirstPartition->Vpb;
  return vpb != nullptr && (vpb->Flags & VPB_MOUNTED) != 0;
}

NTSTATUS QlLinkDriveLetter(QLUCB* disk, CHAR letter) {
  WCHAR buffer[16];
  UNICODE_STRING link;
  LetterLinkName(letter, buffer, &link);
  UNICODE_STRING target;
  NTSTATUS status = QlMakeUnicodeString("\\Device\\Harddisk%d\\Partition%d", LONG(disk->DiskNumber), 1, &target);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link, &target);
  RtlFreeUnicodeString(&target);
  return status;
}

void QlUnlinkDriveLetter(QLUCB* disk) {
  QlSetDiskOnline(disk, QL_OFFLINE);
  if (disk->DriveLetter != 0) DeleteLetterLink(disk->DriveLetter);
  disk->DriveLetter = 0;
}

void QlDiscardDisk(QLUCB* disk) {
  QlSetDiskOnline(disk, QL_OFFLINE);
  disk->Pcb = nullptr;
  disk->PoolConfigLock = nullptr;
  disk->Pool = nullptr;
  bool held = IsAttached(disk->DeviceObject);
  for (PDEVICE_OBJECT p = disk->FirstPartition; p != nullptr; p = PartitionOf(p)->NextPartition) {
    held = held || IsAttached(p);
  }
  QlControlExtension* ctl = QlControl();
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  InsertTailList(held ? &ctl->HeldDiskList : &ctl->FreeDiskList, &disk->Link);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
}

QLUCB* QlCreateAndInitializeDeviceObject(QlPoolExtension* pool, const Nte* entry) {
  // A snapshot is as large as its family's virtual disk.
  ULONGLONG sectors = entry->Size;
  if (entry->Snapshot != 0) {
    bool found = false;
    KIRQL saved;
    QlAcquireSpinLock(&pool->SpinLock, &saved);
    Nte* disk_entry = nullptr;
    if (pool->Pcb != nullptr &&
        mapNamTabFindSnapAndFam(pool->Pcb->NameTable, 0, entry->Family, nullptr, &disk_entry) == 0) {
      sectors = disk_entry->Size;
      found = true;
    }
    QlReleaseSpinLock(&pool->SpinLock, saved);
    if (!found) return nullptr;
  }
  if (sectors < kMinimumDiskSectors) return nullptr;

  QlControlExtension* ctl = QlControl();
  QLUCB* disk = nullptr;
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  if (!IsListEmpty(&ctl->FreeDiskList)) disk = CONTAINING_RECORD(RemoveHeadList(&ctl->FreeDiskList), QLUCB, Link);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  const bool reused = disk != nullptr;
  if (!reused) {
    disk = CreateDiskDevice(pool);
    if (disk == nullptr) return nullptr;
  }
  InitializeListHead(&disk->Link);
  disk->OnlineState = QL_ONLINE;
  disk->Length = sectors * QL_SECTOR_SIZE;
  std::memset(&disk->Perf, 0, sizeof disk->Perf);
  disk->FamilyNumber = 0;
  disk->SnapshotNumber = 0;
  disk->DriveLetter = 0;
  disk->Signature = QlGetUniqueSignature();
  std::memset(disk->Name, 0, sizeof disk->Name);
  std::memcpy(disk->Name, entry->Name, MAP_NAME_BYTES);
  disk->Name[MAP_NAME_BYTES] = 0;
  disk->DeviceObject->StackSize = CCHAR(getPoolStackSize(pool->DeviceObject) + 1);
  if (reused) {
    // Partitions beyond the first go; the first is made again for the new size.
    PDEVICE_OBJECT first = disk->FirstPartition;
    PDEVICE_OBJECT extra = first != nullptr ? PartitionOf(first)->NextPartition : nullptr;
    while (extra != nullptr) {
      PDEVICE_OBJECT next = PartitionOf(extra)->NextPartition;
      IoDeleteDevice(extra);
      extra = next;
    }
    if (first != nullptr) {
      first->StackSize = disk->DeviceObject->StackSize;
      InitFirstPartition(PartitionOf(first), disk);
    }
    disk->VerifyRequired |= 1;
  }
  if (disk->FirstPartition == nullptr && CreateFirstPartition(disk) == nullptr) {
    DeleteDisk(disk);
    return nullptr;
  }
  return disk;
}

QlPoolExtension* QlOnlinePoolOfRequest(QlMgmtRequest* request, PIRP irp, NTSTATUS* answer) {
  if (request == nullptr) {
    *answer = QlCompleteRequest(irp, STATUS_SUCCESS, 0);
    return nullptr;
  }
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, request->payload + qlpayload::kPoolName);
  QlPoolExtension* pool = QlFindPool(name);
  if (pool == nullptr || !PoolIsOnline(pool)) {
    *answer = QlCompleteMgmt(request, irp, pool == nullptr ? QL_NO_SUCH_POOL : QL_POOL_OFFLINE);
    return nullptr;
  }
  return pool;
}

// ---- Operations -------------------------------------------------------------------------------------------

NTSTATUS QlMapDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  Nte entry;
  QLUCB* disk = FindRequestDisk(pool, request, &entry);
  if (disk == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_DISK);
  if (disk->OnlineState == QL_ONLINE || disk->DriveLetter != 0) {
    return QlCompleteMgmt(request, irp, QL_LETTER_STILL_ASSIGNED);
  }
  // A disk whose partition table could not be read at start has no partition to show.
  if (disk->FirstPartition == nullptr) return QlCompleteMgmt(request, irp, QL_DISK_FAILURE);
  // The letter names a link in the DOS device directory: only A to Z.
  UCHAR letter = request->payload[qlpayload::kThirdName];
  if (letter >= 'a' && letter <= 'z') letter = UCHAR(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return QlCompleteMgmt(request, irp, QL_BAD_DRIVE_LETTER);
  request->payload[qlpayload::kThirdName] = letter;
  // The link comes first: when it cannot be made, nothing of the disk has changed.
  if (!NT_SUCCESS(QlLinkDriveLetter(disk, CHAR(letter)))) {
    return QlCompleteMgmt(request, irp, QL_LETTER_STILL_ASSIGNED);
  }
  QLNT* context = QlSetupIrpContextForManagementOperation(irp, disk->DeviceObject, pool->DeviceObject, request);
  if (context == nullptr) {
    DeleteLetterLink(CHAR(letter));
    return QlCompleteMgmt(request, irp, QL_NO_MEMORY);
  }
  IoMarkIrpPending(irp);
  mapBindDisk(nullptr, 0, irp, 0);
  return STATUS_PENDING;
}

NTSTATUS QlUnbindQuillet(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  QLUCB* disk = FindRequestDisk(pool, request);
  if (disk == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_DISK);
  if (disk->DriveLetter == 0) return QlCompleteMgmt(request, irp, QL_BAD_DRIVE_LETTER);
  if (QlIsDiskInUse(disk)) return QlCompleteMgmt(request, irp, QL_DISK_IN_USE);
  return StartMapOperation(request, irp, disk->DeviceObject, pool, mapUnbindDisk);
}

NTSTATUS QlCreatePrimaryDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  // A disk must hold its first partition: 16,384 bytes before it and at least one sector in it.
  if (QlPayloadGetUlonglong(request->payload, qlpayload::kCapacity) < kMinimumDiskSectors) {
    return QlCompleteMgmt(request, irp, QL_BAD_DISK_CAPACITY);
  }
  // An empty name could be neither found nor dismounted again: the name table's walks end at it.
  if (request->payload[qlpayload::kDiskName] == 0) return QlCompleteMgmt(request, irp, QL_NULL_POINTER);
  return StartMapOperation(request, irp, pool->DeviceObject, pool, mapCreateDisk);
}

NTSTATUS QlCreateSnap(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  Nte entry;
  QLUCB* parent = FindRequestDisk(pool, request, &entry);
  if (parent == nullptr) {
    return QlCompleteMgmt(request, irp, QL_NO_SUCH_VIRTUAL_DISK);
  }
  if (request->payload[qlpayload::kThirdName] == 0) return QlCompleteMgmt(request, irp, QL_NULL_POINTER);
  return StartMapOperation(request, irp, parent->DeviceObject, pool, mapCreateSnap);
}

NTSTATUS QlDeleteQuillet(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT /*control*/) {
  NTSTATUS answer = STATUS_SUCCESS;
  QlPoolExtension* pool = QlOnlinePoolOfRequest(request, irp, &answer);
  if (pool == nullptr) return answer;
  QLUCB* disk = FindRequestDisk(pool, request);
  if (disk == nullptr) return QlCompleteMgmt(request, irp, QL_NO_SUCH_DISK);
  if (QlIsDiskInUse(disk)) return QlCompleteMgmt(request, irp, QL_DISK_IN_USE);
  if (disk->OnlineState == QL_ONLINE || disk->DriveLetter != 0 ||
      (disk->FirstPartition != nullptr && PartitionOf(disk->FirstPartition)->OnlineState == QL_ONLINE)) {
    return QlCompleteMgmt(request, irp, QL_LETTER_STILL_ASSIGNED);
  }
  return StartMapOperation(request, irp, disk->DeviceObject, pool, mapRemoveDisk);
}

// ---- Work items of operations 2, 3, 4 and 5 ----------------------------------------------------------------

void QlAssignDriveLetter(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  QlMgmtRequest* request = RequestOf(irp);
  QLUCB* disk = DiskOf(context->Device1);
  QlPoolExtension* pool = PoolOf(context->Device2);
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  disk->DriveLetter = CHAR(request->payload[qlpayload::kThirdName]);
  QlSetDiskOnline(disk, QL_ONLINE);
  QlReleaseSpinLock(&pool->SpinLock, saved);
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

namespace {
// A letter whose recording failed: its link goes again and the request answers the failure.
void UnlinkRefusedDriveLetter(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QlMgmtRequest* request = RequestOf(irp);
  DeleteLetterLink(CHAR(request->payload[qlpayload::kThirdName]));
  QlCompleteMgmtWithContext(irp, request, request->status);
}
}  // namespace

void QlDeAssignDriveLetter(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  QlUnlinkDriveLetter(DiskOf(context->Device1));
  QlCompleteMgmtWithContext(irp, RequestOf(irp), QL_SUCCESS);
}

void QlBindDisk(PVOID item) {
  PIRP irp = QlTakeIrpWork(item);
  QLNT* context = QlGetIrpContext(irp);
  QlMgmtRequest* request = RequestOf(irp);
  QlPoolExtension* pool = PoolOf(context->Device2);
  const bool snapshot = request->operation == QlOpCreateSnap;
  CHAR name[QL_NAME_SLOT];
  QlCopyName(name, request->payload + (snapshot ? qlpayload::kThirdName : qlpayload::kDiskName));
  Nte entry;
  if (!FindName(pool, name, &entry)) return QlCompleteMgmtWithContext(irp, request, QL_NO_SUCH_DISK);

  QLUCB* disk = QlCreateAndInitializeDeviceObject(pool, &entry);
  if (disk == nullptr) {
    QlLogEntry(gQlControlDevice, QL_MSG_CANNOT_CREATE_DISK, name);
    return UndoCreation(irp, pool, QL_SYSTEM_ERROR);
  }
  disk->Pcb = pool->Pcb;
  disk->FamilyNumber = ULONG(entry.Family);
  disk->SnapshotNumber = entry.Snapshot;
  disk->PoolConfigLock = pool->PoolConfigLock;
  disk->Pool = pool;
  NTSTATUS status;
  if (snapshot) {
    QLUCB* parent = DiskOf(context->Device1);
    if (parent->FirstPartition != nullptr && disk->FirstPartition != nullptr) {
      QlPartitionExtension* from = PartitionOf(parent->FirstPartition);
      QlPartitionExtension* to = PartitionOf(disk->FirstPartition);
      to->Info = from->Info;
      to->Ordinal = from->Ordinal;
    }
    status = WriteSnapshotPartitionTable(disk);
  } else {
    status = QlWritePartitionTableForDisk(disk, true);
  }
  if (!NT_SUCCESS(status)) {
    QlLogEntry(gQlControlDevice, QL_MSG_DISK_IO_FAILED, name);
    return UndoCreation(irp, pool, QL_DISK_FAILURE, disk);
  }
  QlSetDiskOnline(disk, QL_OFFLINE);  // no drive letter yet
  AppendToPool(pool, disk);
  QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
}

// ---- Completion of the operations that the map engine and the pool layer end ----------------------------------

void QlFinishManagementOperation(PIRP irp, PDEVICE_OBJECT device, ULONG success) {
  QLNT* context = QlGetIrpContext(irp);
  QlMgmtRequest* request = RequestOf(irp);
  // A failure always answers a failure, even when no status was set.
  if (!success && request->status == QL_SUCCESS) request->status = QL_UNKNOWN_ERROR;
  switch (request->operation) {
    case QlOpAddUnits:
    case QlOpDeletePool:
    case QlOpUnbindPool:
      return QlFinishPoolOperation(irp, PoolOf(context->Device1), request, success);
    case QlOpMapDisk:
      if (success) {
        QlQueueIrpWork(QlAssignDriveLetter, irp);
        return;
      }
      // The failure may arrive from a unit's completion at a raised level: the link made for the
      // letter goes in a work item.
      QlQueueIrpWork(UnlinkRefusedDriveLetter, irp);
      return;
    case QlOpUnbindQuillet:
      if (success) {
        QlQueueIrpWork(QlDeAssignDriveLetter, irp);
        return;
      }
      return QlCompleteMgmtWithContext(irp, request, request->status);
    case QlOpCreatePrimaryDisk:
    case QlOpCreateSnap:
      if (context->DeviceListLength != 0) return FinishUndoneCreation(irp, request, success);
      if (success) {
        QlQueueIrpWork(QlBindDisk, irp);
        return;
      }
      return QlCompleteMgmtWithContext(irp, request, request->status);
    case QlOpDeleteQuillet:
      if (success) {
        QLUCB* disk = DiskOf(device);
        QlPoolExtension* pool = PoolOf(context->Device2);
        KIRQL saved;
        QlAcquireSpinLock(&pool->SpinLock, &saved);
        RemoveEntryList(&disk->Link);
        QlReleaseSpinLock(&pool->SpinLock, saved);
        QlDiscardDisk(disk);
        return QlCompleteMgmtWithContext(irp, request, QL_SUCCESS);
      }
      return QlCompleteMgmtWithContext(irp, request, request->status);
    default:
      return QlCompleteMgmtWithContext(irp, request, request->status);
  }
}
