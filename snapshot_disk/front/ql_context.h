// The per-request context QLNT and the driver-wide context pool.
//
// Every read, write and asynchronous management request that the driver works on carries one QLNT
// context. The context is attached to the request by putting it into the FileObject slot of the
// request's current stack location (the slot's previous value is saved in the context and put back
// before the request completes); the kernel never reads that slot once a request is sent.
//
// Contexts are allocated 64 at a time (one pool block per 64) and never freed while the driver is
// loaded: the pool starts with one block and grows a block at a time up to 1,024 contexts. A read or
// write that finds none free waits in the control extension's waiter queue and starts, in arrival
// order, as contexts are released.
//
// Free contexts are kept in the control extension's free queue and, in front of it, in small
// per-processor caches, so that requests on different processors do not all take the control spin
// lock twice. A context is taken from the caller's cache first, then from the free queue, then from
// any cache; the pool grows only when none of them holds a free context, exactly as if there were
// only the free queue. A released context goes to the releasing processor's cache unless the cache
// is full or a request waits (or is looking for a context), in which case it goes through the free
// queue and its waiter as before.
//
// The context itself (QLNT) is in core/ql_request.h, below the layers that read it.
#pragma once

#include "kernel/kernel.h"
#include "snapshot_disk/core/ql_request.h"

struct QlControlExtension;

constexpr ULONG QL_CONTEXT_BLOCK = 64;   // contexts per allocation
constexpr ULONG QL_CONTEXT_MAX = 1024;   // the pool never grows beyond this

// One block of contexts as it is allocated.
struct QlContextBlock {
  LIST_ENTRY Link;  // on the control extension's block list
  QLNT Contexts[QL_CONTEXT_BLOCK];
};

// Empties the per-processor caches and sets their locks up (the control extension is being set up
// or torn down: nothing else runs on it).
void QlInitializeContextShards(QlControlExtension* ctl);
// Moves every cached free context to the free queue, so that the free queue holds every free context
// (for looking at the pool as a whole). At or below DISPATCH_LEVEL.
void QlFlushContextCaches();

// Takes a free context, growing the pool by one block when the free queue is empty and fewer than
// 1,024 contexts exist; nullptr when none can be had. At or below DISPATCH_LEVEL.
QLNT* QlAllocateQLNT();
// Takes a context for a read or write of `device` and attaches it: records the request, the device
// and the start time, and adds one to the queue depth of the device (and of its disk for a
// partition). nullptr when none is free (nothing is changed then).
QLNT* QlSetupIrpContextForReadWrite(PDEVICE_OBJECT device, PIRP irp);
// As QlSetupIrpContextForReadWrite, but when no context can be had the request is marked pending
// and appended to the waiter queue in the same hold of the control spin lock (answer nullptr). The
// request counts in the queue depth and is timed from its arrival either way.
QLNT* QlSetupIrpContextForReadWriteOrWait(PDEVICE_OBJECT device, PIRP irp);
// Takes a context for an asynchronous management operation on `irp` and attaches it, recording the
// two devices and the management request. nullptr when none is free; management operations never
// wait for one.
QLNT* QlSetupIrpContextForManagementOperation(PIRP irp, PDEVICE_OBJECT device1,
                                              PDEVICE_OBJECT device2, PVOID mgmt_request);
// Releases a context. When a read or write is waiting, the context goes to the first waiter, which
// is started through a critical work item (mapStartIoFork); otherwise it goes back to the free
// queue. At or below DISPATCH_LEVEL; the context must be detached from its request already.
void QlDeallocQLNTAndStartWaiter(QLNT* context);
// Called by the map engine before it completes a read or write: updates the performance counters,
// restores the stack location's FileObject slot and releases the context.
void QlReadWriteComplete(PIRP irp);
// The counters of a finished read or write (see QlReadWriteComplete).
void QlUpdatePerfStats(PIRP irp, QLNT* context);
