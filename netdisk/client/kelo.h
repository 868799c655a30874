// Kelo, the client disk driver: each network disk it mounts ("\\SERVER\SERVICE") becomes a physical
// disk N of this node: "\Device\HarddiskN\Partition0" for the whole disk (linked as
// "\DosDevices\PhysicalDriveN"), one "\Device\HarddiskN\PartitionM" per partition, and drive letters.
// Reads and writes go to the logical-disk layer (client/ld.h), which carries them to the server.
//
// The driver remembers its network disks under its "Parameters" key (a status text per volume name,
// and the mount flags under "Flags") and mounts them again at start. User mode commands it through
// the control device "\Device\KELO" ("\\.\KELO"), commands 101 to 106 of include/kelo_api.h.
//
// Locks: the global spin lock guards the volume list, the records and their state changes; each
// disk's queue lock guards its requests in flight and its queue; disk creation is serialised by a
// fast mutex. Mounting and dismounting run at PASSIVE_LEVEL in the caller's thread and wait for the
// logical layer's completions.
#pragma once

#include "base/types.h"
#include "client/ld.h"
#include "kelo_api.h"
#include "kernel/kernel.h"

namespace kelo {

constexpr ULONG kTag = MakeTag('K', 'e', 'l', 'o');

// Volume record states; GyrGetVolumeState also reports 6 to 8.
constexpr ULONG VOLUME_FAILED = 1;         // mount failed at driver start (kept so its status shows)
constexpr ULONG VOLUME_CONNECTING = 2;
constexpr ULONG VOLUME_CONNECTED = 3;
constexpr ULONG VOLUME_DISCONNECTING = 4;
constexpr ULONG VOLUME_DISCONNECTED = 5;
constexpr ULONG VOLUME_RECONNECTING = 6;   // connected, the logical disk is reconnecting
constexpr ULONG VOLUME_OFF_LINE = 7;       // connected, the logical disk gave up
constexpr ULONG VOLUME_STALE = 8;          // disconnected by force while file systems were mounted

// Mount flags.
constexpr ULONG MOUNT_NOT_AT_START = 0x1;
constexpr ULONG MOUNT_FAIL_FAST = 0x2;
constexpr ULONG MOUNT_FAIL_AT_SHUTDOWN = 0x4;
constexpr ULONG MOUNT_STALE = 0x8;
constexpr ULONG MOUNT_FLAGS_MASK = 0x7;

// DoDismount flags.
constexpr ULONG DISMOUNT_FORCE = 0x1;
constexpr ULONG DISMOUNT_KEEP_RECORDS = 0x2;

constexpr ULONG kVolumeNameChars = 67;  // "\\" + 32 + "\" + 32
constexpr ULONG kQueueLimit = 5;
constexpr ULONG kMaxShutdownVolumes = 5;

// This system's own device controls.
constexpr ULONG IOCTL_KELO_DISMOUNT = 0x74808;
constexpr ULONG IOCTL_DISK_SET_VERIFY = 0x70403;    // kernel callers only
constexpr ULONG IOCTL_DISK_CLEAR_VERIFY = 0x70407;  // kernel callers only
constexpr ULONG IOCTL_KELO_CHECK_VERIFY = 0x70024;

struct DISK_EXTENSION;

struct VOLUME {
  LIST_ENTRY Link;
  WCHAR Name[kVolumeNameChars + 1];
  ULONG State;
  ULONG Flags;
  DISK_EXTENSION* Disk;  // while a disk device exists
  BOOLEAN StartPending;  // listed by the driver's start, its mount not yet run
};

constexpr ULONG kDiskKind = 0x4B44;       // "DK"
constexpr ULONG kPartitionKind = 0x4B50;  // "PK"

struct DISK_EXTENSION {
  ULONG Kind;  // kDiskKind
  DISK_EXTENSION* Self;
  ULONG DiskNumber;
  PDEVICE_OBJECT DeviceObject;
  LOGICAL_DISK* Volume;  // none once dismounted
  ULONGLONG Size;
  ULONG Cylinders;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
  ULONG Signature;
  PDEVICE_OBJECT FirstPartition;
  ULONG HighestPartition;
  BOOLEAN ShutdownHandled;
  VOLUME* Record;
  // The request queue.
  KSPIN_LOCK QueueLock;
  ULONG InFlight;
  ULONG Limit;
  LIST_ENTRY Queue;
  ULONG Users;  // starts using Volume right now (a dismount waits for them)
};

struct PARTITION_EXTENSION {
  ULONG Kind;  // kPartitionKind
  DISK_EXTENSION* Disk;
  ULONG PartitionNumber;
  ULONGLONG StartingOffset;
  ULONGLONG Length;
  ULONG HiddenSectors;
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  ULONG Ordinal;  // among the used entries of the partition tables, from 1
  WCHAR DriveLetter;
  PDEVICE_OBJECT NextPartition;
};

struct Globals {
  PDRIVER_OBJECT Driver = nullptr;
  KSPIN_LOCK Lock{};
  KIRQL LockIrql = PASSIVE_LEVEL;
  LIST_ENTRY Volumes{};
  ULONG VolumeCount = 0;
  LIST_ENTRY Stale{};
  PDEVICE_OBJECT ControlDevice = nullptr;
  WCHAR Parameters[128] = {};  // the driver's registry path + "\Parameters" (at most 255 bytes)
  ULONG DebugLevel = 0;
  BOOLEAN DriverStart = FALSE;
  FAST_MUTEX DiskMutex{};
  PUCHAR DiskInformation = nullptr;  // the cached "Information" value
  ULONG DiskInformationLength = 0;
  BOOLEAN ShutdownPrepared = FALSE;
  PDEVICE_OBJECT ShutdownSent[kMaxShutdownVolumes] = {};
  ULONG ShutdownSentCount = 0;
  // System threads of the driver (the start's mounts, commands 101 and 102): unload waits for them.
  LONG Threads = 0;
  KEVENT ThreadsDone{};
  BOOLEAN Unloading = FALSE;
};
extern Globals g;

void LockGlobal();
void UnlockGlobal();

// entry.cpp
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void DriverUnload(PDRIVER_OBJECT driver);
bool StartDriverThread(PKSTART_ROUTINE routine, PVOID context, NTSTATUS* status);
void EndDriverThread();

// registry.cpp
void ReadDebugLevel();
void GyrSetVolumeRegistryStatus(PCWSTR name, ULONG disk_number, ULONGLONG size, NTSTATUS failure);
void GyrSetVolumeRegistryFlags(PCWSTR name, ULONG flags);
ULONG GyrGetVolumeFlags(PCWSTR name);
void GyrDeleteVolumeRecords(PCWSTR name);
// Calls `f` for every value under "Parameters" whose name starts with two backslashes.
void EnumRecordedVolumes(void (*f)(PCWSTR name, PVOID context), PVOID context);
void RefreshDiskInformation();
// The recorded letter of a partition: 0 when none is recorded, 0xFFFF when it is recorded to have
// none.
WCHAR LookupDriveLetter(ULONG signature, ULONGLONG offset, ULONGLONG length);

// volume.cpp
VOLUME* GyrLookupVolume(PCWSTR name);  // global lock held
ULONG GyrGetVolumeState(const VOLUME* v);  // global lock held
NTSTATUS GyrInitialiseDisk(PDRIVER_OBJECT driver, PCWSTR name, ULONG flags, bool at_start = false);
NTSTATUS DoDismount(DISK_EXTENSION* disk, PCWSTR name, ULONG flags);
NTSTATUS GyrUpdateVolumeFlags(PCWSTR name, ULONG flags);
void GyrFindVolumes(bool at_start);
void StartRecordedVolumes();
void FreeVolumes();

// disk.cpp
NTSTATUS GyrCreateDiskDeviceObject(PDRIVER_OBJECT driver, DISK_EXTENSION** out);
NTSTATUS GyrCreatePartitionDeviceObject(DISK_EXTENSION* disk, ULONG number, PARTITION_EXTENSION** out);
NTSTATUS GyrSetDriveLetter(PARTITION_EXTENSION* partition, WCHAR letter);
NTSTATUS ReadPartitions(DISK_EXTENSION* disk);  // after a mount: partitions and letters
bool FileSystemMounted(DISK_EXTENSION* disk);
void DeleteDiskDevices(DISK_EXTENSION* disk);
ULONG PartitionCount(DISK_EXTENSION* disk);
NTSTATUS GyrDiskCreateClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS GyrDiskReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS GyrDiskDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS GyrShutdown(PDEVICE_OBJECT device, PIRP irp);
void GyrDiskUpdateDeviceObjects(DISK_EXTENSION* disk, PDRIVE_LAYOUT_INFORMATION layout);
// Waits until no start uses the disk's logical disk and takes it from the disk.
LOGICAL_DISK* DetachLogicalDisk(DISK_EXTENSION* disk);

// control.cpp
NTSTATUS GyrCreateSpecialDevice(PDRIVER_OBJECT driver, PCWSTR device_name, PCWSTR link_name, PDEVICE_OBJECT* device);
void GyrDeleteSpecialDevice(PDEVICE_OBJECT device, PCWSTR link_name);
NTSTATUS GyrProcessSpecialDeviceIrp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ProcessAPICmd(PVOID record, ULONG input_length, ULONG output_length, PULONG reply_length, PIRP irp);

}  // namespace kelo
