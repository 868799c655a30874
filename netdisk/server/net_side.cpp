// The network side's entry points, calling the installed implementation.
#include "server/net_side.h"

namespace keloserver {
namespace {
const NetSideOps* g_net = nullptr;
}

void SetNetSide(const NetSideOps* ops) { g_net = ops; }

NTSTATUS NetStart() { return g_net ? g_net->Start() : STATUS_SUCCESS; }

void NetStop() {
  if (g_net) g_net->Stop();
}

void NetInitBSCB(BSCB* bscb) {
  InitializeListHead(&bscb->ClerkList);
  bscb->ClerkCount = 0;
  if (g_net) g_net->InitBSCB(bscb);
}

NTSTATUS NetAddService(BSCB* bscb) { return g_net ? g_net->AddService(bscb) : STATUS_NETWORK_UNREACHABLE; }

NTSTATUS NetRemoveService(BSCB* bscb) { return g_net ? g_net->RemoveService(bscb) : STATUS_SUCCESS; }

}  // namespace keloserver
