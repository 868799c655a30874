// Completing requests and handing them back to the front end (core/ql_request.h).
#include "snapshot_disk/core/ql_request.h"

#include <atomic>
#include <cstring>

#include "kernel/ke.h"
#include "snapshot_disk/core/ql_devices.h"

namespace {
// Null until QlSetRequestRelease stores a routine; QlReleaseRequestContext bug-checks on that
// null.
std::atomic<QlRequestRelease> gRelease{nullptr};
}  // namespace

void QlSetupOurIrpContext(PIRP irp, QLNT* context) {
  // Zeroing also leaves BindFaultDisk at 0, which QlNoteBindFault takes as no fault noted yet.
  std::memset(context, 0, sizeof *context);
  InitializeListHead(&context->Links);
  context->Irp = irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  context->SavedFileObject = stack->FileObject;
  // The slot must be saved before this overwrite, because QlRestoreIrpFileObject has only
  // SavedFileObject to put back.
  stack->FileObject = reinterpret_cast<PFILE_OBJECT>(context);
}

void QlNoteBindFault(PIRP irp, const QlUnitFilterExtension* unit, ULONG status) {
  QLNT* context = irp != nullptr ? QlGetIrpContext(irp) : nullptr;
  if (context == nullptr || unit == nullptr || context->BindFaultDisk != 0) return;
  // The offset by one keeps disk 0 apart from the empty mark: disk 0 is stored as 1.
  context->BindFaultDisk = unit->DiskNumber + 1;
  context->BindFaultStatus = status;
}

void QlRestoreIrpFileObject(PIRP irp, QLNT* context) {
  IoGetCurrentIrpStackLocation(irp)->FileObject = context->SavedFileObject;
}

NTSTATUS QlCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The answer comes from the parameter, since the request may already be freed after
  // IoCompleteRequest.
  return status;
}

void QlSetRequestRelease(QlRequestRelease release) { gRelease.store(release); }

void QlReleaseRequestContext(PIRP irp) {
  QlRequestRelease release = gRelease.load();
  if (release == nullptr) zhk::kernel::BugCheck("QlReleaseRequestContext: no front end");
  release(irp);
}
