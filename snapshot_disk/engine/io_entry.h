// The map engine's request entry: how the front end starts a read or write of a virtual disk or
// snapshot, and how a request the engine stalled is restarted.
#pragma once

#include "kernel/kernel.h"

// The per-request state machine of virtual-disk reads and writes; state 0 starts a request whose
// QLNT context is attached. The engine completes the request (handing it back to the front end
// first, QlReleaseRequestContext).
void mapStartIo(PVOID unused, ULONG state, PIRP irp, ULONG status);

// Parameter block of a deferred start: the work item and what mapStartIo is called with.
struct QlForkBlock {
  WORK_QUEUE_ITEM Item;
  ULONG State;
  PIRP Irp;
};
// Work-item routine (parameter: its QlForkBlock): calls mapStartIo(nullptr, State, Irp, 0), then
// frees the block (pool tag "Ddk ").
void mapStartIoFork(PVOID fork_block);
// Restarts a request at `state` through a critical work item (mapStartIoFork). Never fails: the
// block comes from must-succeed pool.
void QlForkStartIo(PIRP irp, ULONG state);
