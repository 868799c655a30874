// I/O manager: drivers, devices, attachment chains, I/O request packets (IRPs) with their stack
// locations and completion, request builders, memory descriptor lists (MDLs), the device timer,
// the error log and shutdown notification.
//
// Requests. An IRP carries one stack location per driver that may handle it. IoCallDriver moves to
// the next location down and calls the target driver's routine for the location's major function;
// a request with no location left is a bug check. IoCompleteRequest walks back up one location at a
// time: a completion routine set in a location (by the driver above, with IoSetCompletionRoutine)
// runs with the device of the driver that set it (nullptr above the first driver), and a routine
// that answers STATUS_MORE_PROCESSING_REQUIRED stops the walk, leaving the request with the driver
// that owns that routine, which may forward it again or complete it again later. Past the top
// location the request is finished: a buffered device-control copies its output back to the
// caller's buffer, the caller's IO_STATUS_BLOCK and event are set, and a request built by one of
// the IoBuild* builders is freed with its buffer and MDLs. The kernel never reads a stack
// location's FileObject slot: drivers may keep their own context there.
//
// IRQL: dispatch routines run at the caller's IRQL (at most DISPATCH_LEVEL) and must return at it;
// IoCallDriver, IoCompleteRequest, IoAllocateIrp and the MDL routines take DISPATCH_LEVEL;
// creating, naming, opening, attaching and deleting devices need PASSIVE_LEVEL.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "base/devioctl.h"
#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/ex.h"
#include "kernel/ke.h"
#include "kernel/ob.h"
#include "registry/store.h"

using CSHORT = std::int16_t;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct IO_STACK_LOCATION;
struct MDL;
struct VPB;
struct IO_TIMER;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
using PMDL = MDL*;
using PVPB = VPB*;
using PIO_TIMER = IO_TIMER*;

// Object type numbers in the first field of each I/O object.
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_VPB = 10;
constexpr CSHORT IO_TYPE_TIMER = 9;
constexpr CSHORT IO_TYPE_ERROR_LOG = 11;

// ---- Major and minor functions
// --------------------------------------------------------------------

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_QUERY_EA = 0x07;
constexpr UCHAR IRP_MJ_SET_EA = 0x08;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0a;
constexpr UCHAR IRP_MJ_SET_VOLUME_INFORMATION = 0x0b;
constexpr UCHAR IRP_MJ_DIRECTORY_CONTROL = 0x0c;
constexpr UCHAR IRP_MJ_FILE_SYSTEM_CONTROL = 0x0d;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SCSI = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_LOCK_CONTROL = 0x11;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_CREATE_MAILSLOT = 0x13;
constexpr UCHAR IRP_MJ_QUERY_SECURITY = 0x14;
constexpr UCHAR IRP_MJ_SET_SECURITY = 0x15;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_DEVICE_CHANGE = 0x18;
constexpr UCHAR IRP_MJ_QUERY_QUOTA = 0x19;
constexpr UCHAR IRP_MJ_SET_QUOTA = 0x1a;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

constexpr UCHAR IRP_MN_MOUNT_VOLUME = 0x01;
constexpr UCHAR IRP_MN_VERIFY_VOLUME = 0x02;
constexpr UCHAR IRP_MN_USER_FS_REQUEST = 0x00;

// ---- Device objects
// -------------------------------------------------------------------------------

// DEVICE_OBJECT::Flags
constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_MAP_IO_BUFFER = 0x00000020;
constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_SHUTDOWN_REGISTERED = 0x00000800;

// DEVICE_OBJECT::Characteristics
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_FLOPPY_DISKETTE = 0x00000004;
constexpr ULONG FILE_WRITE_ONCE_MEDIA = 0x00000008;
constexpr ULONG FILE_REMOTE_DEVICE = 0x00000010;
constexpr ULONG FILE_DEVICE_IS_MOUNTED = 0x00000020;
constexpr ULONG FILE_VIRTUAL_VOLUME = 0x00000040;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// DEVICE_OBJECT::AlignmentRequirement
constexpr ULONG FILE_BYTE_ALIGNMENT = 0x00000000;
constexpr ULONG FILE_WORD_ALIGNMENT = 0x00000001;
constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;
constexpr ULONG FILE_QUAD_ALIGNMENT = 0x00000007;

// Volume parameter block: devices of the disk kinds (disk, virtual disk, CD-ROM, tape) get one when
// created. A file system that mounts the volume sets VPB_MOUNTED and DeviceObject to its volume
// device; tests set them to stand for a mounted local file system.
constexpr USHORT VPB_MOUNTED = 0x0001;
constexpr USHORT VPB_LOCKED = 0x0002;
constexpr USHORT VPB_PERSISTENT = 0x0004;
constexpr ULONG MAXIMUM_VOLUME_LABEL_LENGTH = 32 * sizeof(WCHAR);

struct VPB {
  CSHORT Type;
  CSHORT Size;
  USHORT Flags;
  USHORT VolumeLabelLength;     // bytes
  PDEVICE_OBJECT DeviceObject;  // the file system's volume device while mounted
  PDEVICE_OBJECT RealDevice;    // the device the volume lives on
  ULONG SerialNumber;
  ULONG ReferenceCount;
  WCHAR VolumeLabel[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
};

// Private part of a device object, kept by the I/O manager.
constexpr ULONG DOE_UNLOAD_PENDING = 0x00000001;
constexpr ULONG DOE_DELETE_PENDING = 0x00000002;
struct DEVOBJ_EXTENSION {
  CSHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PDEVICE_OBJECT AttachedTo;  // the device this one is attached above
  ULONG ExtensionFlags;
};
using PDEVOBJ_EXTENSION = DEVOBJ_EXTENSION*;

struct DEVICE_OBJECT {
  CSHORT Type;  // IO_TYPE_DEVICE
  USHORT Size;
  LONG ReferenceCount;  // open file objects on this device
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;      // next device of the same driver
  PDEVICE_OBJECT AttachedDevice;  // the device attached directly above this one
  PIRP CurrentIrp;
  PIO_TIMER Timer;
  ULONG Flags;
  ULONG Characteristics;
  PVPB Vpb;
  PVOID DeviceExtension;  // zero-filled, of the size given to IoCreateDevice
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;  // stack locations a request for this device needs
  ULONG AlignmentRequirement;
  USHORT SectorSize;
  PDEVOBJ_EXTENSION DeviceObjectExtension;
};

// ---- Drivers
// --------------------------------------------------------------------------------------

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using PDRIVER_STARTIO = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;  // the last component of the registry path
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
  CSHORT Type;  // IO_TYPE_DRIVER
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, linked by NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\Name"
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_STARTIO DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Every entry starts as a routine that completes the request with
  // STATUS_INVALID_DEVICE_REQUEST.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// ---- File objects
// ---------------------------------------------------------------------------------

struct FILE_OBJECT {
  CSHORT Type;  // IO_TYPE_FILE
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the device that was opened (not the top of its chain)
  PVPB Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  PVOID SectionObjectPointer;
  PVOID PrivateCacheMap;
  NTSTATUS FinalStatus;
  PFILE_OBJECT RelatedFileObject;
  BOOLEAN LockOperation;
  BOOLEAN DeletePending;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN DeleteAccess;
  BOOLEAN SharedRead;
  BOOLEAN SharedWrite;
  BOOLEAN SharedDelete;
  ULONG Flags;
  UNICODE_STRING FileName;  // the rest of the path after the device's name, often empty
  LARGE_INTEGER CurrentByteOffset;
};

// ---- Status block, memory descriptor lists
// ---------------------------------------------------------

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;
using PFN_NUMBER = ULONG_PTR;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;
constexpr CSHORT MDL_IO_PAGE_READ = 0x0040;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;

// Describes a buffer: StartVa is its first page, ByteOffset the offset in that page, ByteCount its
// length. Memory is never paged out here, so a "system address" is the buffer's own address once
// the MDL is locked, built for nonpaged pool, or partial over such an MDL.
struct MDL {
  PMDL Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
};

enum LOCK_OPERATION : ULONG { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY : ULONG {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32,
};

inline PVOID PAGE_ALIGN(const void* va) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~ULONG_PTR(PAGE_SIZE - 1));
}
inline ULONG BYTE_OFFSET(const void* va) {
  return ULONG(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1));
}
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size) {
  return ULONG((BYTE_OFFSET(va) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// ---- Stack locations and IRPs
// ---------------------------------------------------------------------

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);

// IO_STACK_LOCATION::Control
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;
// IO_STACK_LOCATION::Flags
constexpr UCHAR SL_FORCE_ACCESS_CHECK = 0x01;
constexpr UCHAR SL_OVERRIDE_VERIFY_VOLUME = 0x02;
constexpr UCHAR SL_WRITE_THROUGH = 0x04;

// Create options: disposition in the high byte of Parameters.Create.Options.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      ULONG FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      ULONG FileInformationClass;
      PFILE_OBJECT FileObject;
    } SetFile;
    struct {
      ULONG Length;
      ULONG FsInformationClass;
    } QueryVolume;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG FsControlCode;
      PVOID Type3InputBuffer;
    } FileSystemControl;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;  // METHOD_NEITHER: the caller's input address
    } DeviceIoControl;
    struct {
      PVPB Vpb;
      PDEVICE_OBJECT DeviceObject;
    } MountVolume;
    struct {
      PVOID Srb;
    } Scsi;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;  // never read by the kernel once the request is sent
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};

// IRP::Flags
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_PAGING_IO = 0x00000002;
constexpr ULONG IRP_MOUNT_COMPLETION = 0x00000002;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
constexpr ULONG IRP_SYNCHRONOUS_PAGING_IO = 0x00000040;
constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
constexpr ULONG IRP_READ_OPERATION = 0x00000100;
constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;
constexpr ULONG IRP_DEFER_IO_COMPLETION = 0x00000800;

struct alignas(16) IRP {
  CSHORT Type;  // IO_TYPE_IRP
  USHORT Size;  // IoSizeOfIrp(StackCount)
  PMDL MdlAddress;
  ULONG Flags;
  union {
    PIRP MasterIrp;
    LONG IrpCount;
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;  // StackCount + 1 before the first IoCallDriver
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  CCHAR ApcEnvironment;
  UCHAR AllocationFlags;  // the I/O manager's own
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  union {
    struct {
      PVOID UserApcRoutine;
      PVOID UserApcContext;
    } AsynchronousParameters;
    LARGE_INTEGER AllocationSize;
  } Overlay;
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];  // free for the driver that currently owns the request
      PETHREAD Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;  // free for the driver that currently owns the request
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  ULONG UserBufferLength;  // the I/O manager's own: room of UserBuffer for the copy-back
};
// The stack locations follow the IRP in the same block.

// Bytes of an IRP with `stack_size` locations.
USHORT IoSizeOfIrp(CCHAR stack_size);
// A new IRP from nonpaged pool, or nullptr. At most DISPATCH_LEVEL.
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
// Sets up an IRP in a caller's block of `packet_size` bytes (at least IoSizeOfIrp(stack_size));
// such an IRP is never freed by the kernel, and IoFreeIrp on it is a bug check.
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size);
// Sets an IRP up again for another request, keeping its allocation; IoStatus.Status = status.
void IoReuseIrp(PIRP irp, NTSTATUS status);
// Frees an IRP from IoAllocateIrp or a builder (and the builder's system buffer; not its MDLs).
void IoFreeIrp(PIRP irp);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Copies the current location to the next one without its completion routine.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// The next driver gets the current location (the caller must set no completion routine).
void IoSkipCurrentIrpStackLocation(PIRP irp);
// Moves to the next location down without calling a driver (bug check when none is left).
void IoSetNextIrpStackLocation(PIRP irp);
// Sets the completion routine of the next location, invoked on success, error or cancel as asked.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel);
inline void IoMarkIrpPending(PIRP irp) {
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

// Sends the request to `device`'s driver through the next stack location and answers what the
// driver's routine answers. Bug check when no location is left.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Completes the request as described at the top of this file. `priority_boost` is ignored.
void IoCompleteRequest(PIRP irp, KPRIORITY priority_boost);

// Cancel. IoCancelIrp sets irp->Cancel and calls the request's cancel routine, if any, holding the
// cancel spin lock (the routine must release it with IoReleaseCancelSpinLock(irp->CancelIrql)).
using PDRIVER_CANCEL_ROUTINE = PDRIVER_CANCEL;
BOOLEAN IoCancelIrp(PIRP irp);
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
void IoAcquireCancelSpinLock(PKIRQL irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// Builders. The request is set up for the first driver (`device`'s stack size, the next location
// filled in) and is freed by the kernel on final completion; a driver that keeps it with
// STATUS_MORE_PROCESSING_REQUIRED frees it with IoFreeIrp (and its MDLs) itself. Reads and writes
// use the device's transfer method: DO_BUFFERED_IO copies through a system buffer, DO_DIRECT_IO
// describes the buffer with a locked MDL, otherwise UserBuffer is the caller's buffer. nullptr when
// pool is short or the major function is not one the builder makes.
//   Synchronous: MajorFunction READ, WRITE, FLUSH_BUFFERS or SHUTDOWN; the event is set and the
//   status block filled on final completion. The caller waits when IoCallDriver answers
//   STATUS_PENDING.
PIRP IoBuildSynchronousFsdRequest(ULONG major_function, PDEVICE_OBJECT device, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER starting_offset, PKEVENT event,
                                  PIO_STATUS_BLOCK io_status);
PIRP IoBuildAsynchronousFsdRequest(ULONG major_function, PDEVICE_OBJECT device, PVOID buffer,
                                   ULONG length, PLARGE_INTEGER starting_offset,
                                   PIO_STATUS_BLOCK io_status);
// A device control by the method of its code: METHOD_BUFFERED copies the input into a system
// buffer of the larger of the two lengths and the output back (at most the output length);
// METHOD_IN_DIRECT / METHOD_OUT_DIRECT buffer the input and describe the output with an MDL locked
// for reading / writing; METHOD_NEITHER passes both addresses (Type3InputBuffer, UserBuffer).
PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_length, PVOID output_buffer, ULONG output_length,
                                   BOOLEAN internal_device_io_control, PKEVENT event,
                                   PIO_STATUS_BLOCK io_status);

// ---- Devices, drivers, names --------------------------------------------------------------------

// Creates a device of `driver` with a zero-filled extension of `extension_size` bytes, named
// `device_name` when given (STATUS_OBJECT_NAME_COLLISION when the name exists,
// STATUS_OBJECT_PATH_NOT_FOUND when its directory does not). The device starts with StackSize 1 and
// DO_DEVICE_INITIALIZING, which the kernel clears for devices made during DriverEntry; a driver
// clears it itself for devices it makes later (an initializing device cannot be opened).
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING device_name,
                        DEVICE_TYPE device_type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device);
// Takes the device's name away, stops its timer, detaches it from the device below and unlinks it
// from its driver; the memory goes once nothing references the device any more.
void IoDeleteDevice(PDEVICE_OBJECT device);
// Attaches `source` above the top of `target`'s chain; answers that top device (the one to send
// requests to) or nullptr. The source's StackSize becomes the top's + 1.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
// The same for the device named `target_name`.
NTSTATUS IoAttachDevice(PDEVICE_OBJECT source, PUNICODE_STRING target_name,
                        PDEVICE_OBJECT* attached_device);
// Detaches whatever is attached directly above `target`.
void IoDetachDevice(PDEVICE_OBJECT target);
// The top of the attachment chain above `device` (the device itself when nothing is attached).
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);  // with a reference
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file);
// Opens the device named `name` (links followed): sends IRP_MJ_CREATE down its chain and answers a
// referenced file object and the top of the chain. The caller drops the file object with
// ObDereferenceObject, which sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE. STATUS_NO_SUCH_DEVICE for a
// device being created or deleted; STATUS_OBJECT_TYPE_MISMATCH for a name that is not a device;
// STATUS_ACCESS_DENIED for a second open of an exclusive device; else the name lookup's or the
// create request's status.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK desired_access,
                                  PFILE_OBJECT* file, PDEVICE_OBJECT* device);

// Extended attributes given to a create request: a chain of entries, each a name (EaNameLength
// bytes, then a NUL) and a value (EaValueLength bytes) behind the fixed part; NextEntryOffset is 0
// in the last entry.
struct FILE_FULL_EA_INFORMATION {
  ULONG NextEntryOffset;
  UCHAR Flags;
  UCHAR EaNameLength;
  USHORT EaValueLength;
  CHAR EaName[1];
};
using PFILE_FULL_EA_INFORMATION = FILE_FULL_EA_INFORMATION*;
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == 8);

// IO_STATUS_BLOCK::Information of a successful create.
constexpr ULONG_PTR FILE_OPENED = 1;

// Opens the device named by object_attributes->ObjectName (absolute) as IoGetDeviceObjectPointer
// does, with the create request carrying `share_access` (Parameters.Create.ShareAccess) and the
// extended attributes `ea_buffer` (irp->AssociatedIrp.SystemBuffer, Parameters.Create.EaLength;
// the buffer stays the caller's). Answers a handle on the file object (ObReferenceObjectByHandle
// with IoFileObjectType gives the object; ZwClose closes it). Allocation size, file attributes,
// disposition and options are accepted and not used: only devices are opened. PASSIVE_LEVEL.
NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access,
                      POBJECT_ATTRIBUTES object_attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                      ULONG ea_length);

// Symbolic links in the name space ("\DosDevices\QUILLET" -> "\Device\QLDRIVER").
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING target_name);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name);

// Shutdown notification: at kernel shutdown each registered device receives IRP_MJ_SHUTDOWN, the
// most recently registered first. Registering again moves the device to the head.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device);

// The system's device counts. Drivers that create disks raise DiskCount themselves.
struct CONFIGURATION_INFORMATION {
  ULONG DiskCount;
  ULONG FloppyCount;
  ULONG CdRomCount;
  ULONG TapeCount;
  ULONG ScsiPortCount;
  ULONG SerialCount;
  ULONG ParallelCount;
  BOOLEAN AtDiskPrimaryAddressClaimed;
  BOOLEAN AtDiskSecondaryAddressClaimed;
  ULONG Version;
  ULONG Size;
};
using PCONFIGURATION_INFORMATION = CONFIGURATION_INFORMATION*;
PCONFIGURATION_INFORMATION IoGetConfigurationInformation();

// ---- Device timer
// --------------------------------------------------------------------------------- One timer per
// device; once started, its routine runs once a second (on the executive's tick, at DISPATCH_LEVEL)
// until stopped or the device is deleted.

using PIO_TIMER_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID context);
struct IO_TIMER {
  CSHORT Type;
  CSHORT TimerFlag;  // 1 while started
  LIST_ENTRY TimerList;
  PIO_TIMER_ROUTINE TimerRoutine;
  PVOID Context;
  PDEVICE_OBJECT DeviceObject;
};
NTSTATUS IoInitializeTimer(PDEVICE_OBJECT device, PIO_TIMER_ROUTINE routine, PVOID context);
void IoStartTimer(PDEVICE_OBJECT device);
void IoStopTimer(PDEVICE_OBJECT device);

// ---- Error log
// ------------------------------------------------------------------------------------ A driver
// allocates a packet, fills it and writes it. The entry goes to the node's event log
// (zhk::registry::NodeStore()) with the driver's name ("QlDriver" for "\Driver\QlDriver") as its
// source, ErrorCode as the event id, a type from the code's severity (error, warning,
// information), EventCategory as the category; its insertion strings are the name of the device (or
// of the driver when the packet was allocated for a driver or an unnamed device), then the packet's
// NumberOfStrings strings at StringOffset, so the driver's first string is %2 of its message; its
// data is DumpData (DumpDataSize bytes). Strings and data are read only within the packet. Without
// a node store the entries are kept in memory (zhk::kernel::ErrorLogEntries()).

constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

struct IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;  // bytes
  USHORT NumberOfStrings;
  USHORT StringOffset;  // from the start of the packet; NUL-terminated wide strings
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

// A zero-filled packet of `entry_size` bytes (at least sizeof(IO_ERROR_LOG_PACKET), at most
// ERROR_LOG_MAXIMUM_SIZE) for a device or driver object; nullptr otherwise or when pool is short.
// At most DISPATCH_LEVEL.
PVOID IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size);
// Writes the entry and frees the packet. At most DISPATCH_LEVEL.
void IoWriteErrorLogEntry(PVOID entry);
// Frees a packet without writing it.
void IoFreeErrorLogEntry(PVOID entry);

// ---- Memory descriptor lists and probes
// -----------------------------------------------------------

// A new MDL for `length` bytes at `virtual_address`, or nullptr. With an IRP it becomes the IRP's
// MdlAddress, or when `secondary_buffer` is set, the last of its chain.
PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary_buffer,
                   BOOLEAN charge_quota, PIRP irp);
void IoFreeMdl(PMDL mdl);
SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length);
// Sets up an MDL in a caller's block of at least MmSizeOfMdl bytes.
void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length);
void MmBuildMdlForNonPagedPool(PMDL mdl);
// Checks that the described range may be accessed as `operation` by a requester in `access_mode`
// and locks it. A null range, one that wraps, or (for UserMode) one that is not wholly inside the
// caller memory of the current request (zhk::kernel::UserMemoryScope; for writes a writable one)
// raises zhk::kernel::RaisedStatus with STATUS_ACCESS_VIOLATION; nothing is locked then. Locking an
// MDL twice is a bug check.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);  // bug check unless locked
// Describes part of `source` (which must be locked or built for nonpaged pool) in `target`;
// `length` 0 means up to the end of the source. A range outside the source is a bug check.
void IoBuildPartialMdl(PMDL source, PMDL target, PVOID virtual_address, ULONG length);
void MmPrepareMdlForReuse(PMDL mdl);
// The buffer's address once the MDL is locked, built or partial over such one: the Safe form
// answers nullptr for any other MDL, the other form bug-checks.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority);
PVOID MmGetSystemAddressForMdl(PMDL mdl);
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
// Raise STATUS_ACCESS_VIOLATION unless the range is caller memory of the current request
// (UserMemoryScope) and aligned to `alignment`; a zero length passes.
void ProbeForRead(const void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(void* address, SIZE_T length, ULONG alignment);
// Raises `status` as a zhk::kernel::RaisedStatus.
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

namespace zhk::kernel {

// The exception that services raise where the platform raises a status. A driver catches it where
// it would install an exception handler:
//   try {
//     MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
//   } catch (const zhk::kernel::RaisedStatus& e) {
//     IoFreeMdl(mdl);
//     return e.status;
//   }
// Catch it by this type only: catch (...) would also catch the executive's thread termination.
struct RaisedStatus : std::exception {
  explicit RaisedStatus(NTSTATUS s) : status(s) {}
  const char* what() const noexcept override { return "kernel status raised"; }
  NTSTATUS status;
};

// Marks `length` bytes at `base` as memory of a user-mode caller for the scope's lifetime: the
// kernel host opens one around a user request so that MmProbeAndLockPages(UserMode) and
// ProbeForRead/ProbeForWrite accept ranges within it. Scopes may nest and overlap, on any thread.
class UserMemoryScope {
 public:
  UserMemoryScope(const void* base, SIZE_T length, bool writable = true);
  ~UserMemoryScope();
  UserMemoryScope(const UserMemoryScope&) = delete;
  UserMemoryScope& operator=(const UserMemoryScope&) = delete;

 private:
  ULONGLONG id_;
};
// True when [base, base + length) lies wholly inside one caller-memory scope (a writable one when
// `write`).
bool IsUserMemory(const void* base, SIZE_T length, bool write);

// Error-log entries kept in memory when no node store is set (or when the store could not write),
// oldest first; cleared by KernelStartup and ClearErrorLog.
std::vector<zhk::registry::EventRecord> ErrorLogEntries();
void ClearErrorLog();

}  // namespace zhk::kernel
