// The pool and disk operations of the management channel (operations 1 to 8, 19 and 20): what their
// completions, work items and start-up recovery share.
//
// The completions that the front end hands down to the pool layer and the map engine at driver entry
// (QlPoolBindComplete, QlManagementOperationComplete, through poolSetCompletions in pool.h) forward
// to QlFinishPoolBind and QlFinishManagementOperation.
//
// Online states: a pool is online while bound; a virtual disk or snapshot and its first partition
// are online only while a drive letter is assigned.
#pragma once

#include "kernel/kernel.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_mgmtops.h"

struct Nte;

// ---- Completions ---------------------------------------------------------------------------------------

// What the front end hands down as the pool layer's completions (mgmt_complete.cpp, alone in its file
// so that a test program may replace the pair).
void QlPoolBindComplete(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status);
void QlManagementOperationComplete(PIRP irp, PDEVICE_OBJECT device, ULONG unused1, ULONG unused2,
                                   ULONG success);
// Operations 6 and 19 (`status`: the pool layer's internal status, 0 bound). A failed bind also
// answers, in the request's reserved bytes, what it found: the storage unit it was found on and the
// layer's status (start-up recovery tells the administrator both).
void QlFinishPoolBind(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status);
namespace qlbindfault {
constexpr ULONG kDisk = 0;    // u32: the unit's NT disk number + 1; 0 when the bind named none
constexpr ULONG kStatus = 4;  // u32: the pool layer's internal status
}  // namespace qlbindfault
// Operations 1, 2, 3, 4, 5, 7, 8 and 20. On failure the request's status word already holds the
// mapped status. Completes the request (or hands it to a work item that does) and releases its
// context.
void QlFinishManagementOperation(PIRP irp, PDEVICE_OBJECT device, ULONG success);

// Detaches the request's context and completes it with `status` in its status word (440 bytes).
void QlCompleteMgmtWithContext(PIRP irp, QlMgmtRequest* request, ULONG status);

// ---- Pools ---------------------------------------------------------------------------------------------

// Metadata size of a unit of `unit_sectors` in a pool of segment size `segment_size`.
ULONG QlCalculateMetaDataSize(ULONGLONG unit_sectors, ULONG segment_size);
// Sectors of a disk from its drive geometry; 0 when it cannot be read.
ULONGLONG QlGetDiskSectors(PDEVICE_OBJECT device);
// Deletes a pool whose units are no longer bound: scrubs each unit's homeblocks, releases its
// filter, removes the pool device and completes the request (its context is released first).
void QlPoolDeleteCleanup(PVOID work_item);
// After an unbind: each disk goes offline, loses its letter and goes to the free disk list (or the
// held list while something is attached to it); the pool device is deleted. Units stay reserved.
void QlPoolUnbindCleanup(QlPoolExtension* pool);
// The cluster lease watchdog's fence routine (kernel/lease_watchdog.h): every pool bound for the
// cluster is fenced until it is unbound.
void QlFenceClusterPools(PVOID context);
// Zeroes the homeblock sectors of a unit (1, 2, M/2 + 1, M/2 + 2), stopping at the first failure.
NTSTATUS QlScrubTheDisk(QlUnitFilterExtension* unit);

// ---- Disks ---------------------------------------------------------------------------------------------

// Makes (or reuses) the disk device of a name-table entry of the pool, with its first partition
// (starting at 16,384 bytes, type 7). Online, not yet on the pool's disk list. nullptr on failure.
QLUCB* QlCreateAndInitializeDeviceObject(QlPoolExtension* pool, const Nte* entry);
// Deletes the devices of a disk that never became usable, or puts the device on the free list.
void QlDiscardDisk(QLUCB* disk);
// Creates "\DosDevices\X:" for the first partition of `disk`; on success the disk records the
// letter and it and its first partition go online.
NTSTATUS QlLinkDriveLetter(QLUCB* disk, CHAR letter);
// Deletes the letter's link (if any), clears the letter, sets the disk and partition offline.
void QlUnlinkDriveLetter(QLUCB* disk);
// What sector 0 of a virtual disk says of its partition table: never written (zeros), the boot
// record of a creation that stopped before the table (the boot record alone, no signature, no
// entries), or anything else (a table, or what someone wrote there).
enum QlTableState { QlTableBlank, QlTableBootRecordOnly, QlTableWritten };
QlTableState QlPartitionTableState(const UCHAR* sector);
// Writes the boot record and the partition table of a virtual disk (its first partition's
// information, the disk's signature) and, with `blank_first_partition` (a new disk), a zeroed first
// sector of the first partition.
NTSTATUS QlWritePartitionTableForDisk(QLUCB* disk, bool blank_first_partition);
// Sets the disk and its first partition online or offline.
void QlSetDiskOnline(QLUCB* disk, ULONG state);
// True when a device is attached above the disk or its first partition, or its volume is mounted
// (types other than 1, 4 and 6).
bool QlIsDiskInUse(QLUCB* disk);
// The online pool that a management request names, for an operation on it. nullptr when the
// operation ends here, with *answer what it returns: no request (completed with success), or no such
// pool or the pool offline (the request answered so).
QlPoolExtension* QlOnlinePoolOfRequest(QlMgmtRequest* request, PIRP irp, NTSTATUS* answer);

// Work items (parameter: the block QlQueueIrpWork queued, which carries the request).
void QlAssignDriveLetter(PVOID irp);
void QlDeAssignDriveLetter(PVOID irp);
void QlBindDisk(PVOID irp);
// Queues `routine(irp)` as a critical work item; false when no memory.
bool QlQueueIrpWork(PWORKER_THREAD_ROUTINE routine, PIRP irp);
// The IRP of a work item queued by QlQueueIrpWork (frees the item).
PIRP QlTakeIrpWork(PVOID item);

// ---- Start-up recovery ---------------------------------------------------------------------------------

// Segment size (sectors) of the pool whose metadata the disk holds, 0 when none is found.
ULONG ReGetPoolSegSizeFromDisk(ULONG disk_number);
// Work item after a successful operation 19: re-creates the pool's disks and completes the request.
void ReAttemptDisksRecovery(PVOID work_item);
// The node is in a cluster: the cluster service's "Start" value is 2.
BOOLEAN RiClusterEnvironment();

// Completion of operations 1, 8 and 20 (called by QlFinishManagementOperation).
void QlFinishPoolOperation(PIRP irp, QlPoolExtension* pool, QlMgmtRequest* request, ULONG success);

// Unbinds every bound pool (operation 20 sent to the control device, waited for); used when the
// driver unloads. PASSIVE_LEVEL.
void QlUnbindPoolsForUnload();
