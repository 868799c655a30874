/*
 * Ties each row of the operation table to the SchedRpcEpv field of the same routine, so that
 * DispatchTable can go from operation number to routine pointer, all settled at compile time.
 */
#include "sched/sched_rpc.h"

#include "rpc/dispatch.h"

namespace zhk::sched {
namespace {

template <uint32_t N>
struct Member;
#define ZHK_SCHED_MEMBER(n, name, ...)               \
  template <>                                        \
  struct Member<n> {                                 \
    static constexpr auto kPtr = &SchedRpcEpv::name; \
  };
SCHED_RPC_OPERATIONS(ZHK_SCHED_MEMBER)
#undef ZHK_SCHED_MEMBER

using Table = zhk::rpc::DispatchTable<SchedRpcEpv, Op, Member, kSchedOperationCount>;

}  // namespace

const zhk::rpc::ServerInterface& SchedRpcServerInterface() {
  // Built on the first call; later calls return the same object.
  static const zhk::rpc::ServerInterface iface = {kSchedRpcId, kSchedOperationCount, Table::kFlags.data(),
                                                  &Table::Dispatch};
  return iface;
}

}  // namespace zhk::sched
