// One fuzz input: a frame as the server reads it from a connection. The header is checked, the
// interface id and the operation number taken, and the body decoded by that operation's server stub
// with routines that do nothing. Nothing here may crash, leak or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "idl/vyrmgr_server.h"
#include "rpc/frame.h"

namespace zhk::vyrmgr {
namespace {

template <class Sig>
struct NoOp;
template <class... Ps>
struct NoOp<zhk::rpc::Signature<Ps...>> {
  static LONG Routine(handle_t, typename Ps::Arg...) { return 0; }
};

VyrmgrRpcEpv MakeNoOpEpv() {
  VyrmgrRpcEpv epv;
#define ZHK_NOOP(n, name, ...) epv.name = &NoOp<Op<n>::Sig>::Routine;
  VYRMGR_RPC_OPERATIONS(ZHK_NOOP)
#undef ZHK_NOOP
  return epv;
}

}  // namespace

int FuzzOneFrame(const uint8_t* data, size_t size) {
  using namespace zhk::rpc;
  static const VyrmgrRpcEpv epv = MakeNoOpEpv();
  if (size < kFrameHeaderSize) return 0;
  FrameHeader h;
  std::string why;
  if (DecodeFrameHeader(data, &h, &why) != RPC_S_OK) return 0;
  size_t body = size - kFrameHeaderSize;
  if (h.length < body) body = h.length;  // a short body is what a closed connection leaves
  Decoder d(data + kFrameHeaderSize, body);
  RpcInterfaceId id{};
  if (!DecodeInterfaceId(d, &id) || !SameInterface(id, kVyrmgrRpcId)) return 0;
  std::stop_source stop;
  CallerIdentity caller;
  ServerCall call(&caller, stop.get_token(), h.operation);
  std::vector<uint8_t> reply;
  VyrmgrDispatch(&epv, h.operation, &call, d, &reply, &why);
  return 0;
}

}  // namespace zhk::vyrmgr
