// Restarting a request of the map engine through a work item (engine/io_entry.h). Kept apart from
// the engine's state machine, so that a program may replace mapStartIo and mapStartIoFork.
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/engine/io_entry.h"

void QlForkStartIo(PIRP irp, ULONG state) {
  // A restart must happen, so its block comes from must-succeed pool.
  auto* fork = static_cast<QlForkBlock*>(
      ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(QlForkBlock), QL_POOL_TAG));
  fork->State = state;
  fork->Irp = irp;
  ExInitializeWorkItem(&fork->Item, mapStartIoFork, fork);
  ExQueueWorkItem(&fork->Item, CriticalWorkQueue);
}
