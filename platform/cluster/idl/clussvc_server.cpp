#include "cluster/idl/clussvc_server.h"

#include <array>
#include <utility>

namespace zhk::cluster {
namespace {

template <uint32_t N>
struct Member;
#define ZHK_CLUSSVC_MEMBER(n, name, ...) \
  template <>                            \
  struct Member<n> {                     \
    static constexpr auto kPtr = &ClusSvcRpcEpv::name; \
  };
CLUSSVC_RPC_OPERATIONS(ZHK_CLUSSVC_MEMBER)
#undef ZHK_CLUSSVC_MEMBER

using ServeFn = RPC_STATUS (*)(const ClusSvcRpcEpv&, handle_t, zhk::rpc::Decoder&, std::vector<uint8_t>*,
                               std::string*);

template <uint32_t N>
RPC_STATUS ServeOp(const ClusSvcRpcEpv& epv, handle_t call, zhk::rpc::Decoder& in, std::vector<uint8_t>* reply,
                   std::string* why) {
  auto routine = epv.*Member<N>::kPtr;
  if (!routine) {
    *why = "operation: not served";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return ClusOp<N>::Sig::Serve(routine, call, in, reply, why, ClusOp<N>::kArgNames);
}

template <size_t... I>
constexpr auto MakeTables(std::index_sequence<I...>) {
  return std::pair{std::array<ServeFn, sizeof...(I)>{&ServeOp<uint32_t(I)>...},
                   std::array<uint32_t, sizeof...(I)>{ClusOp<uint32_t(I)>::kFlags...}};
}
constexpr auto kTables = MakeTables(std::make_index_sequence<kClusSvcOperationCount>{});

RPC_STATUS Dispatch(const void* epv, uint32_t operation, zhk::rpc::ServerCall* call, zhk::rpc::Decoder& in,
                    std::vector<uint8_t>* reply, std::string* why) {
  if (operation >= kClusSvcOperationCount) {
    *why = "operation: no such operation";
    return RPC_S_PROCNUM_OUT_OF_RANGE;
  }
  return kTables.first[operation](*static_cast<const ClusSvcRpcEpv*>(epv), call, in, reply, why);
}

}  // namespace

const zhk::rpc::ServerInterface& ClusSvcRpcServerInterface() {
  static const zhk::rpc::ServerInterface iface = {kClusSvcRpcId, kClusSvcOperationCount, kTables.second.data(),
                                                  &Dispatch};
  return iface;
}

}  // namespace zhk::cluster
