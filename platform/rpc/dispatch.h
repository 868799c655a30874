// The server's dispatch of an interface, made from its operation table: operation N decodes its
// arguments with Op<N>::Sig and calls the routine that Member<N>::kPtr selects from the manager table
// (Epv). A null routine answers RPC_S_PROCNUM_OUT_OF_RANGE, as does a number beyond the table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rpc/server.h"

namespace zhk::rpc {

template <class Epv, template <uint32_t> class Op, template <uint32_t> class Member, uint32_t Count>
struct DispatchTable {
  using ServeFn = RPC_STATUS (*)(const Epv&, handle_t, Decoder&, std::vector<uint8_t>*, std::string*);

  template <uint32_t N>
  static RPC_STATUS ServeOp(const Epv& epv, handle_t call, Decoder& in, std::vector<uint8_t>* reply,
                            std::string* why) {
    auto routine = epv.*Member<N>::kPtr;
    if (!routine) {
      *why = "operation: not served";
      return RPC_S_PROCNUM_OUT_OF_RANGE;
    }
    return Op<N>::Sig::Serve(routine, call, in, reply, why, Op<N>::kArgNames);
  }
  template <size_t... I>
  static constexpr std::array<ServeFn, Count> ServeFns(std::index_sequence<I...>) {
    return {&ServeOp<uint32_t(I)>...};
  }
  template <size_t... I>
  static constexpr std::array<uint32_t, Count> FlagList(std::index_sequence<I...>) {
    return {Op<uint32_t(I)>::kFlags...};
  }
  static constexpr std::array<ServeFn, Count> kServe = ServeFns(std::make_index_sequence<Count>{});
  static constexpr std::array<uint32_t, Count> kFlags = FlagList(std::make_index_sequence<Count>{});

  // ServerInterface::dispatch of the interface; epv is an Epv.
  static RPC_STATUS Dispatch(const void* epv, uint32_t operation, ServerCall* call, Decoder& in,
                             std::vector<uint8_t>* reply, std::string* why) {
    if (operation >= Count) {
      *why = "operation: no such operation";
      return RPC_S_PROCNUM_OUT_OF_RANGE;
    }
    return kServe[operation](*static_cast<const Epv*>(epv), call, in, reply, why);
  }
};

}  // namespace zhk::rpc
