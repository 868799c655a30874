/*
 * Binds the operation list to the manager's routine table: the list macro expands into one Member
 * specialization per operation, each naming its field of VyrmgrRpcEpv, and the DispatchTable built
 * from them serves both the dispatch function and the flags of the interface record.
 */
#include "idl/vyrmgr_server.h"

#include "rpc/dispatch.h"

namespace zhk::vyrmgr {
namespace {

// Left undefined on purpose of use: an operation number without a specialization fails to compile.
template <uint32_t N>
struct Member;
#define ZHK_VYRMGR_MEMBER(n, name, ...) \
  template <>                           \
  struct Member<n> {                    \
    static constexpr auto kPtr = &VyrmgrRpcEpv::name; \
  };
VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_MEMBER)
#undef ZHK_VYRMGR_MEMBER

using Table = zhk::rpc::DispatchTable<VyrmgrRpcEpv, Op, Member, kVyrmgrOperationCount>;

}  // namespace

RPC_STATUS VyrmgrDispatch(const void* epv, uint32_t operation, zhk::rpc::ServerCall* call, zhk::rpc::Decoder& in,
                          std::vector<uint8_t>* reply, std::string* why) {
  return Table::Dispatch(epv, operation, call, in, reply, why);
}

const zhk::rpc::ServerInterface& VyrmgrRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kVyrmgrRpcId, kVyrmgrOperationCount, Table::kFlags.data(),
                                                  &VyrmgrDispatch};
  return iface;
}

}  // namespace zhk::vyrmgr
