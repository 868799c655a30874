// What the map engine's pool, frame and disk files share: the lock-manager wrapper and the engine's
// per-pool state.
#pragma once

#include <cstring>

#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace mapimpl {

// Runs a lock-manager call with the lock manager's global lock held.
template <typename F>
ULONG Locked(F f) {
  QlGlobalLock global;
  return f();
}

// A metadata transfer that failed reports the lower driver's NTSTATUS; the engine's callers see the
// pool's own status for it.
inline ULONG TransferStatus(ULONG status) { return (status & 0x80000000u) != 0 ? 140u : status; }

// Clears `fs` and points it at `family` of `pcb` for `irp`: the first-snapshot build or teardown
// it is handed to ends in resume(user_value, fs->ContinueState, irp, status).
inline void PrepareFirstSnap(MapFirstSnap* fs, QLCB* pcb, Fte* family, PIRP irp, MapContinuation resume,
                             PVOID user_value) {
  std::memset(static_cast<void*>(fs), 0, sizeof *fs);
  fs->Pcb = pcb;
  fs->Family = family;
  fs->Irp = irp;
  fs->Continue = resume;
  fs->UserValue = user_value;
}

// The members of a pool, in unit-number order.
QLMB* FirstMember(QLCB* pcb);
QLMB* NextMember(QLCB* pcb, QLMB* member);

// The family entry of index `family`, or nullptr when it is free or beyond the table.
Fte* FamilyAt(QLCB* pcb, LONG family);

}  // namespace mapimpl

// The map engine's own state of a bound pool (QLCB::MapState), from mapNew or mapRebind until mapOld
// of the whole pool: the teardown of a family's first-snapshot structures while the maps close needs
// a place that exists without allocating.
struct MapPoolState {
  MapFirstSnap Closing;
  ULONG ClosingStatus;  // the status mapOld reports once the maps are closed
};
