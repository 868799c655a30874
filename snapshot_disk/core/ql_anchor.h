// The driver anchor: the one static block that holds driver-wide state, and the lock manager's
// global lock beside it.
//
// DriverEntry initialises both through cluInitialize before anything else of the driver runs
// (tests that use the lock manager without the driver call it after KernelStartup).
#pragma once

#include "base/sharded.h"
#include "base/types.h"
#include "kernel/ke.h"
#include "snapshot_disk/core/alloc.h"

struct QL_ANCHOR {
  QL_BLOCK_HEADER Header;  // type QL_BLOCK_TYPE, subtype QL_SUBTYPE_ANCHOR

  // Driver-wide totals of the read and write path, each the sum of the same counter of every pool.
  // Reads and writes that reached a virtual disk or snapshot (front end; QlIoReads, QlIoWrites),
  // counted on lines of each processor's; the others added to with InterlockedIncrement.
  zhk::ShardedCounters<2> QlIoCounts;
  LONG CopyOuts;       // writes that needed copy-on-write
  LONG DiskReads;      // reads passed straight to one unit
  LONG DiskWrites;     // writes passed straight to one unit
  LONG SplitQlReads;   // reads dispatched as shop lists
  LONG SplitQlWrites;  // writes dispatched as shop lists
  LONG BusyRetries;    // requests restarted because a lock was busy

  // Every pool control block (QLCB), linked through its header; guarded by the control spin lock.
  LIST_ENTRY PoolList;
  // Every lock resource block (QLRB), linked through its header; guarded by the global lock.
  LIST_ENTRY ResourceList;
  // Two queues of the map engine, for its own use.
  LIST_ENTRY MapQueues[2];
};

extern QL_ANCHOR gQlAnchor;

// The lock manager's global lock and the IRQL saved by its current holder. Every caller of a lock
// operation holds it around the call:
//   QlAcquireSpinLock(&gScsSpinLock, &gScsSavedIrql);
//   status = cluWriteLock(resource, routine, a1, a2);
//   QlReleaseSpinLock(&gScsSpinLock, gScsSavedIrql);
extern KSPIN_LOCK gScsSpinLock;
extern KIRQL gScsSavedIrql;

// Initialises the anchor (zero counters, empty lists) and the global lock. Called once per start of
// the driver, before any lock resource exists.
void cluInitialize();
