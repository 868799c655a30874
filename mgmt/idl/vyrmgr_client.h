// Client stubs of VyrmgrRpc: one callable per operation, named as its routine, taking the binding
// handle and the operation's arguments. A stub raises RpcException for every failure of the call
// itself (node unreachable, access refused, malformed data); run it under RpcExceptionGuard.
#pragma once

#include "idl/vyrmgr_rpc.h"

namespace zhk::vyrmgr {

template <class O, class Sig = typename O::Sig>
struct ClientStub;

template <class O, class... Ps>
struct ClientStub<O, zhk::rpc::Signature<Ps...>> {
  LONG operator()(handle_t binding, typename Ps::Arg... args) const {
    return O::Sig::Call(kVyrmgrRpcId, O::kNumber, O::kArgNames, binding, args...);
  }
};

}  // namespace zhk::vyrmgr

#define ZHK_VYRMGR_CLIENT_STUB(n, name, ...) inline constexpr zhk::vyrmgr::ClientStub<zhk::vyrmgr::Op<n>> name{};
VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_CLIENT_STUB)
#undef ZHK_VYRMGR_CLIENT_STUB
