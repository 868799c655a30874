// The snapshot-disk driver's front end: device kinds and extensions, the control device, request
// dispatch, and the support routines that the driver's other layers use.
//
// Devices. Every device the driver creates carries an extension whose first word is its kind:
//   1 pool device (unnamed), one per bound pool or pool being bound
//   2 storage-unit filter reserved for a pool, attached above the unit's "Partition0"
//   3 virtual disk or snapshot, whole disk "\Device\HarddiskN\Partition0" (4 is taken as 3)
//   5 partition of a virtual disk or snapshot "\Device\HarddiskN\PartitionM"
//   6 the control device "\Device\QLDRIVER" ("\DosDevices\QUILLET")
//   7 storage-unit filter attached but not reserved (passes every request down)
// All memory of the driver is nonpaged pool with the tag "Ddk ".
//
// Locking: the control spin lock (QlControlExtension::SpinLock, through QlAcquireSpinLock) guards
// the unit filter table, every list and queue of the control extension and the timer's tick
// counter; each pool's spin lock guards its disk list; each disk's counter spin lock its
// performance counters. Spin locks are never held across calls into other drivers.
#pragma once

#include <cstddef>

#include "kernel/diskio.h"
#include "kernel/mbr.h"
#include "kernel/kernel.h"
#include "snapshot_disk/front/ql_context.h"
#include "snapshot_disk/core/alloc.h"
#include "kelo_api.h"
#include "ql_mgmt.h"
#include "snapshot_disk/core/ql_qlcb.h"
#include "snapshot_disk/core/ql_spinlock.h"

enum QlDeviceKind : ULONG {
  QlKindPool = 1,
  QlKindUnitReserved = 2,
  QlKindDisk = 3,
  QlKindDiskAlt = 4,  // not created; accepted wherever kind 3 is
  QlKindPartition = 5,
  QlKindControl = 6,
  QlKindUnitAttached = 7,
};

constexpr ULONG QL_ONLINE = 0;
constexpr ULONG QL_OFFLINE = 1;
constexpr ULONG QL_UNIT_TABLE_SIZE = 256;  // NT disk numbers 0..255
constexpr ULONG QL_DISK_NUMBER_CHUNK = 256;
constexpr ULONG QL_SECTOR_SIZE = 512;
constexpr ULONG QL_POOL_SPACE_PERIOD = 300;  // seconds between two looks at the pools' free space

// Event-log message ids of the driver.
constexpr NTSTATUS QL_MSG_STARTED = NTSTATUS(0x40070001);
constexpr NTSTATUS QL_MSG_INIT_FAILED = NTSTATUS(0xC0070002);
constexpr NTSTATUS QL_MSG_NO_MEMORY = NTSTATUS(0xC0070003);
constexpr NTSTATUS QL_MSG_CANNOT_CREATE_DEVICE = NTSTATUS(0xC0070004);
constexpr NTSTATUS QL_MSG_DISK_IO_FAILED = NTSTATUS(0xC0070005);
constexpr NTSTATUS QL_MSG_CANNOT_CREATE_DISK = NTSTATUS(0xC0070006);
constexpr NTSTATUS QL_MSG_NO_DEVICE_POINTER = NTSTATUS(0xC0070007);
constexpr NTSTATUS QL_MSG_POOL_SPACE_LOW = NTSTATUS(0x80070008);
constexpr NTSTATUS QL_MSG_POOL_SPACE_CRITICAL = NTSTATUS(0xC0070009);

struct QLRB;  // lock resource block of the lock manager
struct QLMB;  // member block of a bound pool's unit
struct QlUnitFilterExtension;

// Pool device (kind 1).
struct QlPoolExtension {
  ULONG Kind;
  DISK_PERFORMANCE Perf;   // not maintained
  ULONG OnlineState;       // QL_OFFLINE while the pool is not bound
  PDEVICE_OBJECT DeviceObject;
  LIST_ENTRY DiskList;     // QLUCB::Link of the pool's bound virtual disks and snapshots
  KSPIN_LOCK SpinLock;     // the pool spin lock
  KIRQL SavedIrql;
  QLCB* Pcb;
  QLRB* PoolConfigLock;
  PIRP PendingRequest;     // a bind or add in progress
  PUCHAR SavedRequest;     // 388 payload bytes of the request that created or bound the pool
  CHAR PoolName[QL_NAME_SLOT];
  ULONG Flags;             // bit 0: bound by a creation in this boot
  UCHAR DeepestUnitStack;
  LIST_ENTRY PoolLink;     // on the control extension's pool list
};

// Virtual disk or snapshot, whole disk (kind 3). The map engine's per-disk state follows.
struct QLUCB {
  ULONG Kind;
  ULONG DiskNumber;
  DISK_PERFORMANCE Perf;
  ULONG OnlineState;       // QL_OFFLINE while the disk has no drive letter
  QLUCB* Parent;           // itself
  PDEVICE_OBJECT FirstPartition;
  PDEVICE_OBJECT DeviceObject;
  ULONGLONG Length;        // bytes
  ULONG VerifyRequired;    // bit 0
  KSPIN_LOCK CounterLock;
  ULONG FamilyNumber;
  ULONG SnapshotNumber;    // 0 for a virtual disk
  QLCB* Pcb;
  QLRB* PoolConfigLock;
  LIST_ENTRY MapList;
  ULONG Signature;
  CHAR Name[QL_NAME_SLOT];
  CHAR DriveLetter;        // 0 for none
  LIST_ENTRY Link;         // on its pool's disk list, or the free or held disk list
  QlPoolExtension* Pool;
};

// Partition of a virtual disk or snapshot (kind 5).
struct QlPartitionExtension {
  ULONG Kind;
  DISK_PERFORMANCE Perf;
  ULONG OnlineState;       // mirrors its disk's
  PARTITION_INFORMATION Info;
  QLUCB* Parent;
  ULONG Ordinal;           // position among the used entries of the partition table
  PDEVICE_OBJECT NextPartition;  // of the same disk; nullptr ends the chain
  PDEVICE_OBJECT DeviceObject;
};

// Storage-unit filter (kinds 2 and 7).
struct QlUnitFilterExtension {
  ULONG Kind;
  ULONG DiskNumber;
  PDEVICE_OBJECT LowerDevice;  // the unit's "Partition0" chain below the filter
  PDEVICE_OBJECT DeviceObject;
  ULONG MetadataSize;          // sectors; set when the unit joins a pool
  QLMB* Member;                // while the unit belongs to a bound pool
};

// One chunk of the virtual-disk number list.
struct QlDiskNumberChunk {
  LIST_ENTRY Link;
  ULONG Slots[QL_DISK_NUMBER_CHUNK];  // 0 or an NT disk number this driver created
};

// The control device (kind 6).
struct QlControlExtension {
  ULONG Kind;
  ULONG Reserved;
  QlUnitFilterExtension* UnitTable[QL_UNIT_TABLE_SIZE];  // by NT disk number
  LIST_ENTRY FreeDiskList;     // QLUCB::Link, reusable disk devices
  LIST_ENTRY HeldDiskList;     // QLUCB::Link, unbound disks something is attached to
  LIST_ENTRY FreeContextQueue; // QLNT::Links
  LIST_ENTRY PoolList;         // QlPoolExtension::PoolLink
  KSPIN_LOCK SpinLock;         // the control spin lock
  ULONG ContextCount;          // contexts that exist (64 .. 1,024)
  LIST_ENTRY WaiterQueue;      // IRP::Tail.Overlay.ListEntry of reads and writes without a context
  ULONG TickCounter;
  KEVENT RecoveryEvent;        // notification: start-up recovery has finished
  LIST_ENTRY DiskNumberList;   // QlDiskNumberChunk::Link
  FAST_MUTEX NumberingMutex;
  // Shop-list transfers that completed while their pool was being bound, waiting for the pool-bind
  // thread: the transfer requests themselves, linked through IRP::Tail.Overlay.ListEntry (the driver
  // owns them once their completion routine answered STATUS_MORE_PROCESSING_REQUIRED). Neither the
  // thread nor unloading frees them; they belong to their shop lists.
  LIST_ENTRY DeferredEntryQueue;
  KEVENT PoolBindEvent;        // synchronisation: wakes the pool-bind thread
  // Kept for unloading.
  LIST_ENTRY ContextBlocks;    // QlContextBlock::Link
  HANDLE PoolBindThread;
  LONG StopPoolBind;
  BOOLEAN TimerInitialized;
  BOOLEAN LinkCreated;
};

// The driver object and its control device (nullptr while the driver is not loaded).
extern PDRIVER_OBJECT gQlDriverObject;
extern PDEVICE_OBJECT gQlControlDevice;
inline QlControlExtension* QlControl() {
  return static_cast<QlControlExtension*>(gQlControlDevice->DeviceExtension);
}
inline ULONG QlKindOf(PDEVICE_OBJECT device) {
  return *static_cast<const ULONG*>(device->DeviceExtension);
}
// The virtual disk that `device` shows: the disk itself, or a partition's parent; nullptr for a
// device of another kind or without an extension.
inline QLUCB* QlDiskOfDevice(PDEVICE_OBJECT device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  switch (QlKindOf(device)) {
    case QlKindDisk:
    case QlKindDiskAlt:
      return static_cast<QLUCB*>(device->DeviceExtension);
    case QlKindPartition:
      return static_cast<QlPartitionExtension*>(device->DeviceExtension)->Parent;
    default:
      return nullptr;
  }
}

// ---- Entry and dispatch -----------------------------------------------------------------------------

namespace qldriver {
// The driver's entry routine (the module exports it as DriverEntry).
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
}  // namespace qldriver
// Stops the timer and the pool-bind thread and removes every device, link and block the driver
// made. The kernel calls it when the driver is unloaded; a failed DriverEntry uses it too.
void QlUnload(PDRIVER_OBJECT driver);

NTSTATUS QlCreateClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS QlReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS QlMisc(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS QlDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// Passes a request to the unit filter's lower device unchanged.
NTSTATUS QlPassThrough(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS QlCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Completes `irp` with `status` and `information`; answers `status`.
NTSTATUS QlCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Brings a disk's partition devices up to date from the layout in the request's system buffer.
void QlUpdateDeviceObjects(PDEVICE_OBJECT disk_device, PIRP irp);
// Creates the device object "\Device\Harddisk<disk number>\Partition<number>" with a partition
// extension, direct I/O and the disk's stack size; the caller fills the extension and clears
// DO_DEVICE_INITIALIZING. nullptr when it cannot be made.
PDEVICE_OBJECT QlCreatePartitionObject(QLUCB* disk, ULONG number);

// The once-a-second device timer of the control device.
void QlPoolSpaceTimerCallback(PDEVICE_OBJECT device, PVOID context);
// The pool-bind system thread: each time the pool-bind event wakes it, it takes the deferred entry
// queue's requests in order and hands each to shoplistEntryPost at passive level, without the
// control spin lock.
void QlSingleThreadPoolBind(PVOID context);

// ---- Support routines --------------------------------------------------------------------------------

// One error-log entry with `message_id` as its code and, when given, `text` (8-bit, at most 32
// characters used) as its one insertion string (%2 of the message). Nothing when no entry can be
// allocated. At or below DISPATCH_LEVEL.
void QlLogEntry(PVOID io_object, NTSTATUS message_id, PCSTR text);

PKEVENT QlAllocateEvent(EVENT_TYPE type, BOOLEAN state);
void QlFreeEvent(PKEVENT event);

// Formats `format` (8-bit, with none, one or two "%d") with the numbers that are not -1 and
// converts it into a newly allocated counted wide string (free it with RtlFreeUnicodeString).
NTSTATUS QlMakeUnicodeString(PCSTR format, LONG first, LONG second, PUNICODE_STRING out);

// Doubly linked circular queues: q_enq inserts at the tail under `lock`.
void q_enq(PLIST_ENTRY head, PLIST_ENTRY element, PKSPIN_LOCK lock);
void q_deq(PLIST_ENTRY element);
void QInsertTail(PLIST_ENTRY head, PLIST_ENTRY element);

// Synchronous transfers (PASSIVE_LEVEL).
NTSTATUS QlReadWriteFromDisk(PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                             LONGLONG byte_offset, UCHAR major_function);
NTSTATUS QlReadWriteBlockFromDisk(PDEVICE_OBJECT device, PVOID buffer, LONGLONG byte_offset,
                                  UCHAR major_function);
// Sends a device control with `buffer` as input and output and waits (PASSIVE_LEVEL).
NTSTATUS QlDoIOControlOnDevice(PDEVICE_OBJECT device, ULONG code, PVOID buffer, ULONG length);

// Describes a caller's buffer and probes and locks it for write access in `mode`; nullptr when
// the probe faults or no descriptor can be had.
PMDL QlMapUserBuffer(PVOID address, ULONG length, KPROCESSOR_MODE mode);
void QlUnMapUserBuffer(PMDL mdl);

// The caller buffer named by the 32-bit address field of a management request. Addresses do not
// fit in 32 bits, so the field holds a cookie of the caller's, and the request itself carries the
// buffer beside it (kernel/caller_buffer.h): the answer is that buffer when `irp` carries the cookie
// with at least `length` bytes, else nullptr. Resolving per request keeps two callers that use the
// same cookie apart. The buffer is still the caller's memory: map it with QlMapUserBuffer in the
// requester's mode before touching it.
PVOID QlResolveCallerAddress(PIRP irp, ULONG address, ULONG length);

// Walks the pool list (kind 1, by pool name) or a pool's disk list (kind 3, by disk name) under
// `lock`, comparing names with mystrcmpi; nullptr when none matches.
PDEVICE_OBJECT QlGetDeviceObjectByName(PCSTR name, PLIST_ENTRY head, PKSPIN_LOCK lock, ULONG kind);
// 1 when sector 0 of `device` cannot be read or has an active (0x80) partition entry, else 0.
ULONG QlCheckIfSystemDisk(PDEVICE_OBJECT device);
ULONG QlMemCmp(const void* a, const void* b, ULONG length);
LONG mystrcmpi(PCSTR a, PCSTR b);
PCHAR myitoa(ULONG value, PCHAR buffer, ULONG radix);
PWCHAR witoa(ULONG value, PWCHAR buffer, ULONG radix);
ULONG QlGetUniqueSignature();
ULONG QlCheckIfDriveInServedList(CHAR letter, PCSTR served);
// Starts (start != 0) or stops network-disk standby for a disk at the network-disk server driver;
// failures are ignored. PASSIVE_LEVEL. The controls are the server's (kelo_api.h).
void QlCallKELOServer(ULONG disk_number, CHAR letter, ULONG start);

// 1 when `disk_number` is a virtual disk or snapshot this driver created (0 is never one).
ULONG QlIsDiskQuillet(ULONG disk_number);
