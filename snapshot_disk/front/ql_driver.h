// The snapshot-disk driver's front end: entry, request dispatch, and its support routines (event
// log, synchronous transfers, caller buffers, name lookups).
//
// The device kinds and extensions are in core/ql_devices.h, below every layer that uses them.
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
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/core/ql_spinlock.h"

// The pool-space timer looks at the pools every second: a pool whose free space falls to a third or to a
// twentieth of its size, or that a write finds full, is reported at once; every QL_POOL_SPACE_PERIOD
// seconds a pool still short of space is reported again.
constexpr ULONG QL_POOL_SPACE_PERIOD = 300;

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
// The pool is full: a write that needs new space fails (or, with wait-when-full, waits).
constexpr NTSTATUS QL_MSG_POOL_FULL = NTSTATUS(0xC007000A);
constexpr NTSTATUS QL_MSG_POOL_FULL_WAITING = NTSTATUS(0xC007000B);
// Start-up recovery (insertion strings: the pool's name, then which storage unit and why): a unit of a
// pool it found could not be reserved ("disk 3"); a pool it found was not bound (a unit missing, the
// disk that holds one with damaged metadata, what the bind refused and on which unit).
constexpr NTSTATUS QL_MSG_RECOVERY_UNIT_NOT_RESERVED = NTSTATUS(0xC007000C);
constexpr NTSTATUS QL_MSG_RECOVERY_POOL_NOT_BOUND = NTSTATUS(0xC007000D);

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
// The same with a second insertion string, `detail` (%3 of the message: which unit, and why), of at
// most QL_LOG_DETAIL_CHARS characters used.
constexpr ULONG QL_LOG_DETAIL_CHARS = 60;
void QlLogEntry(PVOID io_object, NTSTATUS message_id, PCSTR text, PCSTR detail);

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
ULONG QlGetUniqueSignature();
ULONG QlCheckIfDriveInServedList(CHAR letter, PCSTR served);
// Starts (start != 0) or stops network-disk standby for a disk at the network-disk server driver;
// failures are ignored. PASSIVE_LEVEL. The controls are the server's (kelo_api.h).
void QlCallKELOServer(ULONG disk_number, CHAR letter, ULONG start);

// 1 when `disk_number` is a virtual disk or snapshot this driver created (0 is never one).
ULONG QlIsDiskQuillet(ULONG disk_number);
