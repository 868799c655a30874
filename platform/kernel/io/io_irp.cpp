// I/O request packets: allocation, forwarding, completion, cancel and the request builders.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "kernel/io.h"
#include "kernel/ke_internal.h"
#include "kernel/io_internal.h"

namespace zhk::kernel {
namespace {

constexpr ULONG kIrpTag = MakeTag('I', 'r', 'p', ' ');
constexpr ULONG kSystemBufferTag = MakeTag('I', 'o', 'B', 'f');

// IRP::AllocationFlags
constexpr UCHAR kIrpFromPool = 0x01;  // IoAllocateIrp: IoFreeIrp may free it
constexpr UCHAR kIrpBuilt = 0x02;     // a builder made it: freed on final completion
// Set by FinishRequest and cleared by IoCallDriver and IoReuseIrp, so a request its owner keeps
// can be sent again.
constexpr UCHAR kIrpFinished = 0x04;  // went past its top location

// One lock shared by all requests, held while IoCancelIrp takes and calls a cancel routine.
KSPIN_LOCK g_cancel_lock = 0;

[[noreturn, gnu::cold, gnu::noinline]] void NotAnIrp(const char* what) {
  std::string text = std::string(what) + " called with something that is not an IRP";
  BugCheck(text.c_str());
}

void CheckIrp(PIRP irp, const char* what) {
  if (!irp || irp->Type != IO_TYPE_IRP) [[unlikely]]
    NotAnIrp(what);
}

// The stack locations lie directly behind the IRP in the same block; IoSizeOfIrp accounts for
// them.
IO_STACK_LOCATION* Locations(PIRP irp) { return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1); }

void FreeMdlChain(PIRP irp) {
  PMDL mdl = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  while (mdl) {
    // Read before the MDL is freed. Pages are unlocked only if locking succeeded, so a chain left
    // by a failed DescribeBuffer can be released here too.
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
}

void FreeSystemBuffer(PIRP irp) {
  // Frees only a buffer marked as belonging to the request. Clearing the pointer and the flag
  // makes a second call do nothing.
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
  }
}

// The request went past its top location: hand the result to the caller.
void FinishRequest(PIRP irp) {
  irp->AllocationFlags |= kIrpFinished;
  if (irp->Flags & IRP_BUFFERED_IO) {
    // Copies back only when the request returns data and did not fail. Warning statuses still
    // copy, except STATUS_VERIFY_REQUIRED. With 100 bytes reported and UserBufferLength 64, 64
    // bytes are copied.
    if ((irp->Flags & IRP_INPUT_OPERATION) && irp->IoStatus.Status != STATUS_VERIFY_REQUIRED &&
        !NT_ERROR(irp->IoStatus.Status) && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
      // Never more than the caller's output room, whatever the driver reported.
      SIZE_T bytes = std::min<SIZE_T>(irp->IoStatus.Information, irp->UserBufferLength);
      std::memmove(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // Saved now, because a built request is freed before the event is set.
  PKEVENT event = irp->UserEvent;
  // A request from a builder ends here, so its creator must not touch or free it after final
  // completion. One from plain IoAllocateIrp stays with its owner.
  if (irp->AllocationFlags & kIrpBuilt) {
    FreeSystemBuffer(irp);
    FreeMdlChain(irp);
    ExFreePoolWithTag(irp, kIrpTag);
  }
  // Last: the waiter may return and drop the event as soon as it is set.
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

PIRP AllocateBuilt(PDEVICE_OBJECT device) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  // Added to kIrpFromPool rather than replacing it, so IoFreeIrp accepts a built request as well.
  if (irp) irp->AllocationFlags |= kIrpBuilt;
  return irp;
}

// Frees what a builder set up when it cannot finish.
void DiscardBuilt(PIRP irp) {
  FreeSystemBuffer(irp);
  FreeMdlChain(irp);
  ExFreePoolWithTag(irp, kIrpTag);
}

// A locked MDL over `buffer` attached to the request; false when it cannot be made.
bool DescribeBuffer(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
  // Passing the request with a false secondary-buffer argument makes this MDL the request's
  // MdlAddress, which is how the cleanup finds it.
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
  if (!mdl) return false;
  try {
    MmProbeAndLockPages(mdl, KernelMode, operation);
  } catch (const RaisedStatus&) {
    return false;  // DiscardBuilt frees the chain
  }
  return true;
}

// Read/write/flush/shutdown requests of both FSD builders.
PIRP BuildFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                     PLARGE_INTEGER offset, PIO_STATUS_BLOCK io_status) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoBuild*FsdRequest");
  // Other major functions are refused with null before anything is allocated.
  if (major != IRP_MJ_READ && major != IRP_MJ_WRITE && major != IRP_MJ_FLUSH_BUFFERS &&
      major != IRP_MJ_SHUTDOWN) {
    return nullptr;
  }
  PIRP irp = AllocateBuilt(device);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = io_status;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = UCHAR(major);
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    bool read = major == IRP_MJ_READ;
    // The Read member is filled for writes too, which relies on Parameters.Write having the same
    // layout. Without an offset, ByteOffset keeps the zero from initialization.
    sp->Parameters.Read.Length = length;
    if (offset) sp->Parameters.Read.ByteOffset = *offset;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    irp->UserBuffer = buffer;
    irp->UserBufferLength = length;
    // Buffered I/O wins if a device sets both flags. With neither flag the driver gets just
    // UserBuffer, and a zero length needs no system buffer or MDL.
    if (device->Flags & DO_BUFFERED_IO) {
      if (length) {
        PVOID system = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, length, kSystemBufferTag);
        if (!system) {
          DiscardBuilt(irp);
          return nullptr;
        }
        irp->AssociatedIrp.SystemBuffer = system;
        // Set only once the buffer is attached. IRP_INPUT_OPERATION, added for reads, is what
        // makes FinishRequest copy the data back; a write copies its data in now instead.
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        if (read) {
          irp->Flags |= IRP_INPUT_OPERATION;
        } else {
          std::memcpy(system, buffer, length);
        }
      }
    } else if (device->Flags & DO_DIRECT_IO) {
      // The access is seen from the device: a read request stores into the caller's memory and
      // needs write access, a write request only fetches from it.
      if (length && !DescribeBuffer(irp, buffer, length, read ? IoWriteAccess : IoReadAccess)) {
        DiscardBuilt(irp);
        return nullptr;
      }
    }
  }
  return irp;
}

}  // namespace

void CancelLockInitialize() { KeInitializeSpinLock(&g_cancel_lock); }

}  // namespace zhk::kernel

using namespace zhk::kernel;

USHORT IoSizeOfIrp(CCHAR stack_size) {
  // Going through UCHAR keeps the count from being sign-extended into a huge size.
  return USHORT(sizeof(IRP) + size_t(UCHAR(stack_size)) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  if (stack_size < 1) BugCheck("IoAllocateIrp: a request needs at least one stack location");
  USHORT size = IoSizeOfIrp(stack_size);
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
  if (!irp) return nullptr;
  IoInitializeIrp(irp, size, stack_size);
  // Set after IoInitializeIrp, which clears the whole block including the flags.
  irp->AllocationFlags = kIrpFromPool;
  return irp;
}

// Also serves blocks the caller allocated itself. Those do not get kIrpFromPool, so IoFreeIrp
// refuses them.
void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  if (packet_size < IoSizeOfIrp(stack_size)) BugCheck("IoInitializeIrp: the block is too small");
  std::memset(static_cast<void*>(irp), 0, packet_size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  // Starts one above the top location, meaning that no driver owns the request yet. With three
  // locations, CurrentLocation is 4 and the pointer stands just past the array; the first
  // IoCallDriver moves both to location 3. The number and the pointer must always move together.
  irp->CurrentLocation = CHAR(stack_size + 1);
  irp->ApcEnvironment = 0;
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = Locations(irp) + UCHAR(stack_size);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  CheckIrp(irp, "IoReuseIrp");
  // The flags say who may free the block, so they must survive the clearing. Only the finished
  // mark is dropped, so that the request can be completed again.
  UCHAR flags = irp->AllocationFlags & UCHAR(~kIrpFinished);
  // Wipes the buffer and MDL pointers without releasing what they refer to, so the owner must have
  // dealt with those first.
  IoInitializeIrp(irp, irp->Size, irp->StackCount);
  irp->AllocationFlags = flags;
  irp->IoStatus.Status = status;
}

void IoFreeIrp(PIRP irp) {
  CheckIrp(irp, "IoFreeIrp");
  if (!(irp->AllocationFlags & kIrpFromPool)) {
    BugCheck("IoFreeIrp: the request was not allocated by IoAllocateIrp");
  }
  // Releases the system buffer if the request owns it; the MDL chain is not touched here.
  FreeSystemBuffer(irp);
  irp->Type = 0;  // a second free is caught by the pool
  ExFreePoolWithTag(irp, kIrpTag);
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  // Locations are numbered from 1 at the bottom, so a driver at location 1 has no next one to
  // fill.
  if (irp->CurrentLocation <= 1) {
    BugCheck(
        "NO_MORE_IRP_STACK_LOCATIONS: IoCopyCurrentIrpStackLocationToNext on the last location");
  }
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // The copy stops short of CompletionRoutine, and the routine, context and control bits are
  // cleared. Otherwise the routine set by the driver above would run once for each of the two
  // locations.
  std::memcpy(static_cast<void*>(next), cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

// Gives up the current location so that the next IoCallDriver steps back onto it: from location 2
// of 3 this moves to 3, and the call returns to 2. The lower driver sees the same parameters, and
// a completion routine from the driver above stays in place.
void IoSkipCurrentIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation > irp->StackCount) {
    BugCheck("IoSkipCurrentIrpStackLocation: the request has no current stack location");
  }
  ++irp->CurrentLocation;
  ++irp->Tail.Overlay.CurrentStackLocation;
}

// Makes the next location current without calling a driver. The creator of a request can claim a
// location this way, which costs one of those allocated.
void IoSetNextIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation <= 1) {
    BugCheck("NO_MORE_IRP_STACK_LOCATIONS: IoSetNextIrpStackLocation past the last location");
  }
  --irp->CurrentLocation;
  --irp->Tail.Overlay.CurrentStackLocation;
}

// The routine goes into the location of the driver to be called. Call this after
// IoCopyCurrentIrpStackLocationToNext, which would clear it, and before IoCallDriver.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invoke_on_success, BOOLEAN invoke_on_error,
                            BOOLEAN invoke_on_cancel) {
  if (irp->CurrentLocation <= 1) {
    BugCheck("IoSetCompletionRoutine: the request has no next stack location");
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  // Starts from zero, so a second call replaces the earlier conditions instead of adding to them.
  next->Control = 0;
  if (invoke_on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invoke_on_error) next->Control |= SL_INVOKE_ON_ERROR;
  if (invoke_on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  CheckIrp(irp, "IoCallDriver");
  if (!device || device->Type != IO_TYPE_DEVICE) BugCheck("IoCallDriver: not a device object");
  // Checked before the step down, which would otherwise leave the location array and write in
  // front of it.
  if (irp->CurrentLocation <= 1) {
    BugCheck("NO_MORE_IRP_STACK_LOCATIONS: IoCallDriver on a request with no stack location left");
  }
  irp->AllocationFlags &= UCHAR(~kIrpFinished);
  --irp->CurrentLocation;
  PIO_STACK_LOCATION sp = --irp->Tail.Overlay.CurrentStackLocation;
  // Recorded for later use: completion passes it to the routine set by this driver, and
  // IoCancelIrp passes it to the cancel routine.
  sp->DeviceObject = device;
  if (sp->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    BugCheck("IoCallDriver: the stack location's major function is out of range");
  }
  KIRQL irql = internal::CurrentIrql();
  // The driver may complete the request inside this call, and a built one is then already freed.
  // Nothing after it may touch irp, which is why only the IRQL is compared.
  NTSTATUS status = device->DriverObject->MajorFunction[sp->MajorFunction](device, irp);
  if (internal::CurrentIrql() != irql) {
    BugCheck(
        "IRQL_NOT_LESS_OR_EQUAL: a dispatch routine returned at another IRQL than it was "
        "called at");
  }
  return status;
}

void IoCompleteRequest(PIRP irp, KPRIORITY priority_boost) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  CheckIrp(irp, "IoCompleteRequest");
  // After a full walk CurrentLocation is StackCount + 1, the same as in a fresh request, so the
  // number alone would let a second completion through. The finished flag tells the two apart.
  if (irp->CurrentLocation > irp->StackCount + 1 || (irp->AllocationFlags & kIrpFinished)) {
    BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS: the request was completed already");
  }
  if (irp->IoStatus.Status == STATUS_PENDING) {
    BugCheck("IoCompleteRequest: a request cannot complete with STATUS_PENDING");
  }
  // Walk up from the current location; each step makes the location above current.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
    irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
    // Read again on each step, since a completion routine may have changed the status for the
    // drivers above.
    NTSTATUS status = irp->IoStatus.Status;
    bool invoke =
        sp->CompletionRoutine && ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL)));
    // The routine and context are saved because the location holding them is cleared before the
    // call.
    PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
    PVOID context = sp->Context;
    // The finished location is cleared so that the driver above may reuse it.
    std::memset(static_cast<void*>(sp), 0, sizeof(*sp));
    if (invoke) {
      PDEVICE_OBJECT owner = irp->CurrentLocation > irp->StackCount
                                 ? nullptr
                                 : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      // The routine has taken the request back and may already have freed it, so return without
      // touching it. A later IoCompleteRequest resumes with the location above, since the step up
      // is already done.
      if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // Without a routine to do so, the pending mark is carried up here. A routine that does run
      // must mark the request itself when PendingReturned is set.
      IoMarkIrpPending(irp);
    }
  }
  FinishRequest(irp);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  CheckIrp(irp, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken, and left set even when there is none. A driver that installs
  // its routine first and then tests Cancel therefore cannot miss the request.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine needs this value to restore the IRQL when it releases the spin lock.
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  // The routine may complete the request, so irp is not used after this call.
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // The atomic exchange lets only one side obtain a given routine. A driver that gets null back
  // when removing its routine knows that cancellation has already taken it.
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

PIRP IoBuildSynchronousFsdRequest(ULONG major_function, PDEVICE_OBJECT device, PVOID buffer,
                                  ULONG length, PLARGE_INTEGER starting_offset, PKEVENT event,
                                  PIO_STATUS_BLOCK io_status) {
  PIRP irp = BuildFsdRequest(major_function, device, buffer, length, starting_offset, io_status);
  if (irp) {
    // Setting the event after the build is early enough, because the request has not been sent
    // yet.
    irp->UserEvent = event;
    irp->Flags |= IRP_SYNCHRONOUS_API;
  }
  return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG major_function, PDEVICE_OBJECT device, PVOID buffer,
                                   ULONG length, PLARGE_INTEGER starting_offset,
                                   PIO_STATUS_BLOCK io_status) {
  // No event is attached, so completion signals nothing. The status block is still written if
  // given, and the request is still freed at final completion.
  return BuildFsdRequest(major_function, device, buffer, length, starting_offset, io_status);
}

PIRP IoBuildDeviceIoControlRequest(ULONG io_control_code, PDEVICE_OBJECT device, PVOID input_buffer,
                                   ULONG input_length, PVOID output_buffer, ULONG output_length,
                                   BOOLEAN internal_device_io_control, PKEVENT event,
                                   PIO_STATUS_BLOCK io_status) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoBuildDeviceIoControlRequest");
  PIRP irp = AllocateBuilt(device);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = io_status;
  irp->UserEvent = event;
  irp->UserBuffer = output_buffer;
  irp->UserBufferLength = output_length;
  irp->Flags |= IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction =
      internal_device_io_control ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sp->Parameters.DeviceIoControl.IoControlCode = io_control_code;
  sp->Parameters.DeviceIoControl.InputBufferLength = input_length;
  sp->Parameters.DeviceIoControl.OutputBufferLength = output_length;

  // Gives the request a zeroed system buffer of the given room holding the input. It returns false
  // only when allocation fails; zero room succeeds without a buffer. The room must be at least
  // input_length.
  auto buffer_input = [&](ULONG room) {
    if (!room) return true;
    PVOID system = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, room, kSystemBufferTag);
    if (!system) return false;
    std::memset(system, 0, room);
    if (input_buffer && input_length) std::memcpy(system, input_buffer, input_length);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
  };

  switch (METHOD_FROM_CTL_CODE(io_control_code)) {
    case METHOD_BUFFERED:
      // One buffer carries both directions, so it takes the larger size. With 8 bytes in and 64
      // out it has 64 bytes: the input in the first 8 and zeros after it.
      if (!buffer_input(std::max(input_length, output_length))) {
        DiscardBuilt(irp);
        return nullptr;
      }
      if (output_length) irp->Flags |= IRP_INPUT_OPERATION;
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
      // Only the input goes through the system buffer here. IRP_INPUT_OPERATION stays clear, so
      // FinishRequest does not copy that buffer over the output.
      if (!buffer_input(input_length)) {
        DiscardBuilt(irp);
        return nullptr;
      }
      // For METHOD_IN_DIRECT the driver reads from the output buffer, so read access is enough;
      // METHOD_OUT_DIRECT has it written.
      LOCK_OPERATION op =
          METHOD_FROM_CTL_CODE(io_control_code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
      if (output_length && !DescribeBuffer(irp, output_buffer, output_length, op)) {
        DiscardBuilt(irp);
        return nullptr;
      }
      break;
    }
    case METHOD_NEITHER:
      // The driver receives the caller's own pointers: the input here and the output in
      // UserBuffer, with neither copied nor locked.
      sp->Parameters.DeviceIoControl.Type3InputBuffer = input_buffer;
      break;
  }
  return irp;
}
