// The driver's spin-lock wrapper.
//
// Every spin lock of the driver (the control spin lock, each pool's and disk's spin lock and the
// lock manager's global lock) is taken through these three routines, with the IRQL to return to
// kept by the caller beside the lock:
//
//   KIRQL saved;
//   QlAcquireSpinLock(&ext->SpinLock, &saved);
//   ...
//   QlReleaseSpinLock(&ext->SpinLock, saved);
//
// The wrapper always uses the platform's spin lock (the kernel reports at least two processors).
// It is not re-entrant: a caller never takes a lock that it already holds (the kernel bug-checks
// when it does). Acquire is callable at or below DISPATCH_LEVEL and leaves the caller at
// DISPATCH_LEVEL until the release.
#pragma once

#include "base/types.h"
#include "kernel/ke.h"

// Initialises a free lock. `saved_irql`, when given, is set to PASSIVE_LEVEL.
void QlInitializeSpinLock(PKSPIN_LOCK lock, PKIRQL saved_irql = nullptr);
// Takes the lock, raising to DISPATCH_LEVEL; *saved_irql receives the level to return to.
void QlAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL saved_irql);
// Releases the lock and returns to `saved_irql` (the value that the acquire stored).
void QlReleaseSpinLock(PKSPIN_LOCK lock, KIRQL saved_irql);
