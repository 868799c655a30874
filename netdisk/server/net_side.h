// The network side of Kelo_Server as its core sees it: binding the session layer, publishing a
// served disk as a session-layer service and withdrawing it.
//
// The core calls these at PASSIVE_LEVEL, never holding the BSRV lock:
//   NetStart          at server start, before any disk is served; binds the session layer when the
//                     support driver is there (the server runs without it: publishing then fails
//                     with STATUS_NETWORK_UNREACHABLE and boot-time starts are retried).
//   NetStop           at server stop, after every service was stopped.
//   NetInitBSCB       once for every new service control block (empties its clerk list).
//   NetAddService     publishes the block's disk under its service name (the cluster name for a
//                     cluster service, else this node's name); the block is attached and its gate
//                     closed.
//   NetRemoveService  withdraws it and returns once nothing references the block any more.
//
// Tests may put a double in its place through NetSideOps; without one installed the driver's own
// network side (network.h) runs.
#pragma once

#include "server/kelo_server.h"

namespace keloserver {

NTSTATUS NetStart();
void NetStop();
void NetInitBSCB(BSCB* bscb);
NTSTATUS NetAddService(BSCB* bscb);
NTSTATUS NetRemoveService(BSCB* bscb);

struct NetSideOps {
  NTSTATUS (*Start)();
  void (*Stop)();
  void (*InitBSCB)(BSCB* bscb);
  NTSTATUS (*AddService)(BSCB* bscb);
  NTSTATUS (*RemoveService)(BSCB* bscb);
};
// Installs `ops` (nullptr: none). Not while the server runs.
void SetNetSide(const NetSideOps* ops);

}  // namespace keloserver
