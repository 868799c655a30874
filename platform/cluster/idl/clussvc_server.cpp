/*
 * Builds the dispatch table that links each operation number to its routine in ClusSvcRpcEpv, and
 * hands it out as one static interface.
 */
#include "cluster/idl/clussvc_server.h"

#include "rpc/dispatch.h"

namespace zhk::cluster {
namespace {

template <uint32_t N>
struct Member;
// Operation n finds its routine through this member pointer, so the number and name come from the
// same list entry.
#define ZHK_CLUSSVC_MEMBER(n, name, ...) \
  template <>                            \
  struct Member<n> {                     \
    static constexpr auto kPtr = &ClusSvcRpcEpv::name; \
  };
CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_MEMBER)
#undef ZHK_CLUSSVC_MEMBER

using Table = zhk::rpc::DispatchTable<ClusSvcRpcEpv, ClusOp, Member, kClusSvcOperationCount>;

}  // namespace

const zhk::rpc::ServerInterface& ClusSvcRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kClusSvcRpcId, kClusSvcOperationCount, Table::kFlags.data(),
                                                  &Table::Dispatch};
  return iface;
}

}  // namespace zhk::cluster
