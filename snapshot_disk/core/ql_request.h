// The per-request context QLNT as every layer of the driver sees it, and how the layers below the
// front end finish a request that carries one.
//
// The front end attaches a context to every read, write and asynchronous management request it
// works on (front/ql_context.h): it sits in the FileObject slot of the request's current stack
// location. The layers below read and fill its fields; when one of them completes such a request
// (the map engine ending a read or write, a shop list completing its originating request), it first
// hands the request back to the front end through QlReleaseRequestContext, which counts it,
// restores the stack location's slot and releases the context. The front end hands that routine
// down when the driver starts (QlSetRequestRelease).
#pragma once

#include "kernel/kernel.h"

// The fields below are those the front end and the management operations use; the stack-slot and
// shop-list layers add theirs after them.
struct QLNT {
  LIST_ENTRY Links;                // on the free context queue while free
  PFILE_OBJECT SavedFileObject;    // the stack location's FileObject slot before the context
  ULONG_PTR Work[5];               // the operation in progress (a pool bind keeps its lock here)
  PVOID TopSlot;                   // top stack slot of the request
  PVOID DeviceList;                // device list or buffer of a management operation
  ULONG DeviceListLength;
  PDEVICE_OBJECT Device1;          // first device (the target of a read or write)
  PVOID MgmtRequest;               // the management request, or a value
  PDEVICE_OBJECT Device2;          // second device
  PIRP Irp;                        // the request
  LARGE_INTEGER StartTime;         // performance counter when the request started
  // What a pool bind found that made it fail: the NT disk number + 1 of the storage unit it was
  // found on (0 while none is noted) and the layer's status for it. The first one noted stands.
  ULONG BindFaultDisk;
  ULONG BindFaultStatus;
};

// The context attached to a request (its current stack location's FileObject slot).
inline QLNT* QlGetIrpContext(PIRP irp) {
  return reinterpret_cast<QLNT*>(IoGetCurrentIrpStackLocation(irp)->FileObject);
}

// Zero-fills the context's links and devices, records the request, saves the stack location's
// FileObject slot in the context and puts the context there.
void QlSetupOurIrpContext(PIRP irp, QLNT* context);
// Puts the saved FileObject slot back into the request's current stack location.
void QlRestoreIrpFileObject(PIRP irp, QLNT* context);

// Notes that the bind of `irp` fails for `status` on the storage unit `unit` (see QLNT); a unit of
// none, or a request whose bind has a fault noted already, notes nothing.
struct QlUnitFilterExtension;
void QlNoteBindFault(PIRP irp, const QlUnitFilterExtension* unit, ULONG status);

// Completes `irp` with `status` and `information`; answers `status`.
NTSTATUS QlCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// What the front end does with a finished request that carries its context (see above).
using QlRequestRelease = void (*)(PIRP irp);
void QlSetRequestRelease(QlRequestRelease release);
// Hands a finished request back to the front end before it is completed. A driver that has not
// handed its routine down cannot have attached a context: that is a bug check.
void QlReleaseRequestContext(PIRP irp);
