// The RPC stand-in: status codes, binding handles, the caller's identity and the client's exception.
//
// An interface is served on an end point "\pipe\NAME" of a node: a Unix socket in the node's
// run/pipe/ directory (see endpoint.h). A client binds to (protocol sequence, node, end point), calls
// operations through stubs made from the interface's operation table, and receives the run time's
// failures (node unreachable, access refused, malformed data) as an RpcException whose code the caller's
// exception guard turns into a status. Frames are described in frame.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/failure_detail.h"
#include "base/guid.h"
#include "base/types.h"

using RPC_STATUS = LONG;

// Status and exception codes of the run time, with the platform's numbers.
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
constexpr RPC_STATUS RPC_S_ALREADY_LISTENING = 1713;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
constexpr RPC_STATUS RPC_S_CALL_FAILED_DNE = 1727;
constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
constexpr RPC_STATUS RPC_X_INVALID_BOUND = 1734;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
constexpr RPC_STATUS RPC_X_NULL_REF_POINTER = 1780;
constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;

// Authentication settings a client binding accepts.
constexpr ULONG RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr ULONG RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr ULONG RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr ULONG RPC_C_AUTHN_NONE = 0;
constexpr ULONG RPC_C_AUTHN_WINNT = 10;
constexpr ULONG RPC_C_AUTHZ_NONE = 0;

// A binding handle: a client binding (client.h) or, in a server routine, the call being served
// (server.h). Passing one kind where the other is expected answers RPC_S_WRONG_KIND_OF_BINDING.
struct RpcBindingObject {
  enum class Kind : uint32_t { kClient = 0x434C4E54, kServerCall = 0x53434C4C };
  explicit RpcBindingObject(Kind k) : kind(k) {}
  virtual ~RpcBindingObject() = default;
  Kind kind;
};
using RPC_BINDING_HANDLE = RpcBindingObject*;
using handle_t = RPC_BINDING_HANDLE;

// An interface's identity: a fixed GUID of the suite and a version.
struct RpcInterfaceId {
  uint8_t uuid[16];
  uint16_t major;
  uint16_t minor;
};

// The failure of a call as the run time raises it on the client. code is an RPC_S_ or RPC_X_ value,
// or 5 when the server's security callback refused the call.
class RpcException : public std::exception {
 public:
  RpcException(RPC_STATUS code, std::string why) : code_(code), why_(std::move(why)) {}
  RPC_STATUS code() const { return code_; }
  const char* what() const noexcept override { return why_.c_str(); }

 private:
  RPC_STATUS code_;
  std::string why_;
};

// Whether `status` is one of the run time's own codes (RPC_S_ and RPC_X_ values, 1700 to 1999): a
// failure of the call itself, which the thread's failure detail may tell more of.
inline bool IsRpcStatus(ULONG status) { return status >= 1700 && status <= 1999; }

// The exception guard around an RPC call: the status of f, or the code of any exception raised in it
// (an RpcException's code; no memory 14; anything else RPC_S_CALL_FAILED). An RpcException's words
// become the thread's failure detail (base/failure_detail.h); any other outcome forgets it.
template <class F>
ULONG RpcExceptionGuard(F&& f) noexcept {
  zhk::SetFailureDetail(nullptr);
  try {
    return ULONG(f());
  } catch (const RpcException& e) {
    zhk::SetFailureDetail(e.what());
    return ULONG(e.code());
  } catch (const std::bad_alloc&) {
    return ULONG(RPC_S_OUT_OF_MEMORY);
  } catch (...) {
    return ULONG(RPC_S_CALL_FAILED);
  }
}

namespace zhk::rpc {

// Who is calling, as the server's socket reports it when the connection is accepted: the peer
// process's effective uid and gid (SO_PEERCRED) and its supplementary groups (SO_PEERGROUPS).
// valid is false when the kernel could not tell; such a caller is refused by every check.
struct CallerIdentity {
  bool valid = false;
  pid_t pid = 0;
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  std::vector<gid_t> groups;

  bool HasGroup(gid_t g) const;
};

// Reads the identity of the process at the other end of a connected Unix socket.
CallerIdentity ReadPeerIdentity(int fd);

}  // namespace zhk::rpc

// A new UUID from the system's random source; RPC_S_OK.
RPC_STATUS UuidCreate(GUID* uuid);
