#include "idl/vyrmgr_server.h"

#include <array>
#include <utility>

namespace zhk::vyrmgr {
namespace {

template <uint32_t N>
struct Member;
#define ZHK_VYRMGR_MEMBER(n, name, ...) \
  template <>                           \
  struct Member<n> {                    \
    static constexpr auto kPtr = &VyrmgrRpcEpv::name; \
  };
VYRMGR_RPC_OPERATIONS(ZHK_VYRMGR_MEMBER)
#undef ZHK_VYRMGR_MEMBER

using ServeFn = RPC_STATUS (*)(const VyrmgrRpcEpv&, handle_t, zhk::rpc::Decoder&, std::vector<uint8_t>*,
                               std::string*);

template <uint32_t N>
RPC_STATUS ServeOp(const VyrmgrRpcEpv& epv, handle_t call, zhk::rpc::Decoder& in, std::vector<uint8_t>* reply,
                   std::string* why) {
  auto routine = epv.*Member<N>::kPtr;
  if (!routine) {
    *why = "operation: not served";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return Op<N>::Sig::Serve(routine, call, in, reply, why, Op<N>::kArgNames);
}

template <size_t... I>
constexpr std::array<ServeFn, sizeof...(I)> MakeServeTable(std::index_sequence<I...>) {
  return {&ServeOp<uint32_t(I)>...};
}
template <size_t... I>
constexpr std::array<uint32_t, sizeof...(I)> MakeFlagTable(std::index_sequence<I...>) {
  return {Op<uint32_t(I)>::kFlags...};
}

constexpr auto kServe = MakeServeTable(std::make_index_sequence<kVyrmgrOperationCount>{});
constexpr auto kFlags = MakeFlagTable(std::make_index_sequence<kVyrmgrOperationCount>{});

}  // namespace

RPC_STATUS VyrmgrDispatch(const void* epv, uint32_t operation, zhk::rpc::ServerCall* call, zhk::rpc::Decoder& in,
                          std::vector<uint8_t>* reply, std::string* why) {
  if (operation >= kVyrmgrOperationCount) {
    *why = "operation: no such operation";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return kServe[operation](*static_cast<const VyrmgrRpcEpv*>(epv), call, in, reply, why);
}

const zhk::rpc::ServerInterface& VyrmgrRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kVyrmgrRpcId, kVyrmgrOperationCount, kFlags.data(),
                                                  &VyrmgrDispatch};
  return iface;
}

}  // namespace zhk::vyrmgr
