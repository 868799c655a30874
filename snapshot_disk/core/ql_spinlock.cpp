/*
 * Forwards the driver's spin-lock calls to the kernel's routines, leaving the saved IRQL in the
 * caller's hands.
 */
#include "snapshot_disk/core/ql_spinlock.h"

void QlInitializeSpinLock(PKSPIN_LOCK lock, PKIRQL saved_irql) {
  KeInitializeSpinLock(lock);
  if (saved_irql != nullptr) *saved_irql = PASSIVE_LEVEL;
}

void QlAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL saved_irql) { KeAcquireSpinLock(lock, saved_irql); }

void QlReleaseSpinLock(PKSPIN_LOCK lock, KIRQL saved_irql) { KeReleaseSpinLock(lock, saved_irql); }
