// The routines the layers above hand down to the pool layer (pool.h).
#include "kernel/ke.h"
#include "snapshot_disk/pool/pool.h"

namespace {
// Keeps the two completion callbacks and the map-engine table that the layers above register, and
// forwards the pool layer's results through them. Registration has to come first: a forwarder
// whose pointer is still null stops the system with a bug check.
PoolBindCompletion gBindCompletion = nullptr;
PoolOperationCompletion gOperationCompletion = nullptr;
const PoolMapEntries* gMapEntries = nullptr;
}  // namespace

void poolSetCompletions(PoolBindCompletion bind, PoolOperationCompletion operation) {
  gBindCompletion = bind;
  gOperationCompletion = operation;
}

void poolCompleteBind(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status) {
  if (gBindCompletion == nullptr) zhk::kernel::BugCheck("pool layer: no bind completion");
  gBindCompletion(irp, pool_device, status);
}

void poolCompleteOperation(PIRP irp, PDEVICE_OBJECT device, ULONG success) {
  if (gOperationCompletion == nullptr) zhk::kernel::BugCheck("pool layer: no operation completion");
  gOperationCompletion(irp, device, 0, 0, success);
}

// Only the pointer is kept, so the table must outlive its use.
void poolSetMapEntries(const PoolMapEntries* entries) { gMapEntries = entries; }

const PoolMapEntries& poolMapEntries() {
  if (gMapEntries == nullptr) zhk::kernel::BugCheck("pool layer: no map engine");
  return *gMapEntries;
}
