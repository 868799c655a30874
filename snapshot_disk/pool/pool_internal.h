// What the pool layer's files share: the request's pool-layer context and lock helpers.
#pragma once

#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/core/status_map.h"
#include "snapshot_disk/blockio/shop.h"

namespace poolimpl {

// QLNT::Work[] of a pool operation.
constexpr ULONG kWorkResource = 0;  // QLRB*: the request's configuration resource
constexpr ULONG kWorkPcb = 1;       // QLCB* being bound, added to or unbound
constexpr ULONG kWorkSlot = 2;      // STSL*: the request's stack slot
constexpr ULONG kWorkFlags = 3;
constexpr ULONG kWorkSaved = 4;     // a failure status kept while the maps are closed

constexpr ULONG kFlagClosing = 1;   // the maps are being closed after a failed homeblock update

inline QLNT* Ctx(PIRP irp) { return QlGetIrpContext(irp); }
inline QlMgmtRequest* Req(PIRP irp) { return static_cast<QlMgmtRequest*>(Ctx(irp)->MgmtRequest); }
inline PDEVICE_OBJECT PoolDevice(PIRP irp) { return Ctx(irp)->Device1; }
inline QlPoolExtension* PoolExt(PIRP irp) {
  return static_cast<QlPoolExtension*>(PoolDevice(irp)->DeviceExtension);
}
inline QLRB* Resource(PIRP irp) { return reinterpret_cast<QLRB*>(Ctx(irp)->Work[kWorkResource]); }
inline void SetResource(PIRP irp, QLRB* r) { Ctx(irp)->Work[kWorkResource] = ULONG_PTR(r); }
inline QLCB* Pcb(PIRP irp) { return reinterpret_cast<QLCB*>(Ctx(irp)->Work[kWorkPcb]); }
inline void SetPcb(PIRP irp, QLCB* pcb) { Ctx(irp)->Work[kWorkPcb] = ULONG_PTR(pcb); }

// Runs a lock-manager call with the global lock held.
template <typename F>
ULONG Locked(F f) {
  QlGlobalLock global;
  return f();
}

// Takes a stack slot of the pool for the request: false when none can be had.
bool TakeSlot(PIRP irp, QLCB* pcb);
void ReleaseSlot(PIRP irp, QLCB* pcb);
// Frees the request's device list, if it still has one.
void FreeDeviceList(PIRP irp);
// The system time as a FILETIME.
LONGLONG Now();

}  // namespace poolimpl
