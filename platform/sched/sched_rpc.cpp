#include "sched/sched_rpc.h"

#include <array>

namespace zhk::sched {
namespace {

template <uint32_t N>
struct Member;
#define ZHK_SCHED_MEMBER(n, name, ...)                   \
  template <>                                            \
  struct Member<n> {                                     \
    static constexpr auto kPtr = &SchedRpcEpv::name;     \
  };
SCHED_RPC_OPERATIONS(ZHK_SCHED_MEMBER)
#undef ZHK_SCHED_MEMBER

using ServeFn = RPC_STATUS (*)(const SchedRpcEpv&, handle_t, zhk::rpc::Decoder&, std::vector<uint8_t>*,
                               std::string*);

template <uint32_t N>
RPC_STATUS ServeOp(const SchedRpcEpv& epv, handle_t call, zhk::rpc::Decoder& in, std::vector<uint8_t>* reply,
                   std::string* why) {
  auto routine = epv.*Member<N>::kPtr;
  if (!routine) {
    *why = "operation: not served";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return Op<N>::Sig::Serve(routine, call, in, reply, why, Op<N>::kArgNames);
}

template <size_t... I>
constexpr std::array<ServeFn, sizeof...(I)> ServeTable(std::index_sequence<I...>) {
  return {&ServeOp<uint32_t(I)>...};
}
template <size_t... I>
constexpr std::array<uint32_t, sizeof...(I)> FlagTable(std::index_sequence<I...>) {
  return {Op<uint32_t(I)>::kFlags...};
}
constexpr auto kServe = ServeTable(std::make_index_sequence<kSchedOperationCount>{});
constexpr auto kFlags = FlagTable(std::make_index_sequence<kSchedOperationCount>{});

RPC_STATUS Dispatch(const void* epv, uint32_t operation, zhk::rpc::ServerCall* call, zhk::rpc::Decoder& in,
                    std::vector<uint8_t>* reply, std::string* why) {
  if (operation >= kSchedOperationCount) {
    *why = "operation: no such operation";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return kServe[operation](*static_cast<const SchedRpcEpv*>(epv), call, in, reply, why);
}

}  // namespace

const zhk::rpc::ServerInterface& SchedRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kSchedRpcId, kSchedOperationCount, kFlags.data(), &Dispatch};
  return iface;
}

}  // namespace zhk::sched
