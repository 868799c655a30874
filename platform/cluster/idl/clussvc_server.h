// Server side of ClusSvcRpc: the manager table of routines and the interface the run time serves.
#pragma once

#include <string>
#include <vector>

#include "cluster/idl/clussvc_rpc.h"
#include "rpc/server.h"

namespace zhk::cluster {

// One routine per operation; a null entry answers RPC_S_PROCNUM_OUT_OF_RANGE.
struct ClusSvcRpcEpv {
#define ZHK_CLUSSVC_EPV_MEMBER(n, name, ...) ClusOp<n>::Sig::Routine name = nullptr;
  CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_EPV_MEMBER)
#undef ZHK_CLUSSVC_EPV_MEMBER
};

// The interface to register with rpc::Server, its epv a ClusSvcRpcEpv.
const zhk::rpc::ServerInterface& ClusSvcRpcServerInterface();

}  // namespace zhk::cluster
