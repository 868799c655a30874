// The network side's entry points: the installed implementation, else the driver's own.
#include "server/net_side.h"

#include "server/network.h"

namespace keloserver {
namespace {
// Read afresh on each call without a lock, so a change between start and stop would split the pair
// across two implementations.
const NetSideOps* g_net = nullptr;
}

void SetNetSide(const NetSideOps* ops) { g_net = ops; }

NTSTATUS NetStart() { return g_net ? g_net->Start() : net::Start(); }

void NetStop() {
  if (g_net) {
    g_net->Stop();
  } else {
    net::Stop();
  }
}

void NetInitBSCB(BSCB* bscb) {
  // Done here because net::InitBSCB leaves the clerk list alone, and FindClerk's walk ends only on
  // returning to the head.
  InitializeListHead(&bscb->ClerkList);
  bscb->ClerkCount = 0;
  if (g_net) {
    g_net->InitBSCB(bscb);
  } else {
    net::InitBSCB(bscb);
  }
}

NTSTATUS NetAddService(BSCB* bscb) { return g_net ? g_net->AddService(bscb) : net::AddService(bscb); }

NTSTATUS NetRemoveService(BSCB* bscb) { return g_net ? g_net->RemoveService(bscb) : net::RemoveService(bscb); }

}  // namespace keloserver
