// The session layer's small base: its lock shape and its system threads.
//
// An owner's lock is a spin lock with the IRQL it was taken from kept beside it, so that a routine
// handed only the lock (the timer service's DPC, a completion) can release it again.
#pragma once

#include "base/types.h"
#include "kernel/ex.h"
#include "kernel/ke.h"
#include "sm_status.h"

struct SM_LOCK {
  KSPIN_LOCK Lock;
  KIRQL SavedIrql;
};
using PSM_LOCK = SM_LOCK*;

inline void smInitLock(PSM_LOCK lock) {
  KeInitializeSpinLock(&lock->Lock);
  lock->SavedIrql = PASSIVE_LEVEL;
}
// At or below DISPATCH_LEVEL.
inline void smAcquire(PSM_LOCK lock) {
  KIRQL irql;
  KeAcquireSpinLock(&lock->Lock, &irql);
  lock->SavedIrql = irql;
}
inline void smRelease(PSM_LOCK lock) { KeReleaseSpinLock(&lock->Lock, lock->SavedIrql); }

// Starts routine(context) on a system thread and answers its thread object (referenced), or
// nullptr when the thread cannot start. PASSIVE_LEVEL.
PETHREAD smStartThread(PKSTART_ROUTINE routine, PVOID context);
// Waits for the thread to end and drops the reference. PASSIVE_LEVEL.
void smJoinThread(PETHREAD thread);
