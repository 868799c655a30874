// Server side of VyrmgrRpc: the manager table of routines and the interface the run time serves.
#pragma once

#include <string>
#include <vector>

#include "idl/vyrmgr_rpc.h"
#include "rpc/server.h"

namespace zhk::vyrmgr {

// One routine per operation; a null entry answers RPC_S_PROCNUM_OUT_OF_RANGE.
struct VyrmgrRpcEpv {
#define ZHK_VYRMGR_EPV_MEMBER(n, name, ...) Op<n>::Sig::Routine name = nullptr;
  VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_EPV_MEMBER)
#undef ZHK_VYRMGR_EPV_MEMBER
};

// The interface to register with rpc::Server, its epv a VyrmgrRpcEpv.
const zhk::rpc::ServerInterface& VyrmgrRpcServerInterface();

// Decodes one request body (after the interface id), runs the routine and encodes the reply.
RPC_STATUS VyrmgrDispatch(const void* epv, uint32_t operation, zhk::rpc::ServerCall* call, zhk::rpc::Decoder& in,
                          std::vector<uint8_t>* reply, std::string* why);

}  // namespace zhk::vyrmgr
