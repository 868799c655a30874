// The client side: bindings made from string bindings, and the call path of client stubs.
//
// A string binding reads "ncacn_np:NODE[\pipe\NAME]". The binding connects when its first call is
// made: to the end point's socket when the node is on this machine (endpoint.h), otherwise through the
// system's ssh to the node's bridge program (zhk-rpc-bridge), which relays to that node's socket on its
// machine, so the caller the server sees is the user ssh authenticated (the node's address and ssh user
// come from the node's table of remote nodes when it names the node, endpoint.h). ssh is started with an argument
// vector; the words of its remote command are node and end-point names checked to hold only letters,
// digits, '-', '_' and '.', so the remote shell has nothing to interpret.
//   ZHK_SSH_CONFIG  an ssh configuration file passed with -F (hosts, ports, keys, known hosts); only
//                   one that nobody but root or the caller's user could change (base/trust.h) is used:
//                   another makes a call to another machine fail with 1722
//   ZHK_RPC_BRIDGE  the bridge's path on the other machine (default "zhk-rpc-bridge")
// A node that cannot be reached raises RPC_S_SERVER_UNAVAILABLE (1722). A node on another machine that
// is cut off from the network fails the caller within seconds: ssh gives up when the node does not
// take the connection and greet within kRemoteConnectMs, and, once connected (logging in included),
// when it stops answering for kRemoteSilenceMs, so a call in flight to a node cut off ends then. The
// node is reached when its bridge says so (frame.h, kBridgeReady); a node that answers ssh but does
// not bring the bridge up within kRemoteStartMs (its ssh service or bridge hung) counts as out of reach.
//
// One binding carries one call at a time; calls from several threads on one binding wait their turn.
//
// A binding may be given a call time-out (RpcBindingSetOption, RPC_C_OPT_CALL_TIMEOUT, in milliseconds;
// 0, the default, waits as long as the connection lasts). It bounds the whole call: waiting for the
// binding, connecting, sending the request and receiving the reply. A call that has not ended by then
// raises RPC_S_CALL_FAILED (RPC_S_SERVER_UNAVAILABLE when nothing ever came back over a connection to
// another machine, which is what a node cut off from the network looks like) and the connection is
// dropped, so a late reply is never taken for the next call's; the next call connects afresh. The
// server may still carry out a call that timed out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/frame.h"
#include "rpc/rpc.h"

using RPC_WSTR = char16_t*;
using RPC_AUTH_IDENTITY_HANDLE = void*;

// How long a node on another machine may take to take ssh's connection and greet (ssh's ConnectTimeout).
constexpr uint32_t kRemoteConnectMs = 4000;
// How long ssh waits for a node that stopped answering, while it logs in and afterwards (its keep-alive:
// one a second, three unanswered, set in SshArgv).
constexpr uint32_t kRemoteSilenceMs = 3000;
// How long logging in and starting the bridge may take on a node that answers: a loaded machine's
// figure, which only a hung ssh service or bridge exceeds.
constexpr uint32_t kRemoteStartMs = 30000;

// Binding options.
constexpr ULONG RPC_C_OPT_CALL_TIMEOUT = 12;  // bound of each call in milliseconds; 0: none

// Composes "protseq:address[endpoint]"; the result is freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingComposeW(const char16_t* obj_uuid, const char16_t* protseq, const char16_t* network_addr,
                                    const char16_t* endpoint, const char16_t* options, RPC_WSTR* string_binding);
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);
// Makes a binding from a string binding; only the protocol sequence "ncacn_np" is known.
RPC_STATUS RpcBindingFromStringBindingW(const char16_t* string_binding, RPC_BINDING_HANDLE* binding);
// Authentication settings: level none, connect or default; service none or Windows NT; the caller's own
// identity only (identity must be null). The caller is always the process that connects.
RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE binding, const char16_t* principal, ULONG authn_level,
                                  ULONG authn_svc, RPC_AUTH_IDENTITY_HANDLE identity, ULONG authz_svc);
// Sets or reads an option of a client binding; RPC_S_INVALID_ARG for an unknown option.
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value);
RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR* value);
// Closes the binding's connection and frees it; *binding becomes null.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);

namespace zhk::rpc {

class ClientBinding : public RpcBindingObject {
 public:
  ClientBinding(std::u16string node, std::u16string endpoint)
      : RpcBindingObject(Kind::kClient), node_(std::move(node)), endpoint_(std::move(endpoint)) {}
  ~ClientBinding() override;

  const std::u16string& node() const { return node_; }
  const std::u16string& endpoint() const { return endpoint_; }

  // Sends one request and answers the reply body. Raises RpcException: RPC_S_SERVER_UNAVAILABLE when
  // the node cannot be reached, RPC_S_CALL_FAILED when the connection breaks during the call, the
  // server's fault code for a fault.
  // With a call time-out set, a call that has not ended within it raises as client.h's header says.
  std::vector<uint8_t> Call(const RpcInterfaceId& iface, uint32_t operation, const std::vector<uint8_t>& args);

  void SetCallTimeout(uint32_t ms) { call_timeout_ms_ = ms; }
  uint32_t CallTimeout() const { return call_timeout_ms_; }

  void Disconnect();

 private:
  RPC_STATUS Connect(FrameDeadline deadline, std::string* why);
  std::vector<uint8_t> CallLocked(const RpcInterfaceId& iface, uint32_t operation, const std::vector<uint8_t>& args,
                                  FrameDeadline deadline);
  [[noreturn]] void TimedOut();

  std::u16string node_;
  std::u16string endpoint_;
  std::timed_mutex mu_;
  std::atomic<uint32_t> call_timeout_ms_{0};
  int fd_ = -1;
  pid_t ssh_pid_ = -1;
  int ssh_err_fd_ = -1;   // ssh's standard error: kept for the failure's reason, never the caller's terminal
  std::string ssh_said_;  // its last line, read when the connection ended
  bool fresh_ = false;  // no reply has come over this connection yet
  uint32_t next_call_id_ = 1;
};

// The binding behind a client handle; raises RPC_S_INVALID_BINDING or RPC_S_WRONG_KIND_OF_BINDING.
ClientBinding& ClientBindingFromHandle(handle_t h);

// The argument vector with which a remote node is reached (exposed for tests): `host` is the node's
// name, which ssh's configuration may resolve; an address and a user from the node's table of remote
// nodes (endpoint.h) are given to ssh as HostName and User, ahead of its configuration.
std::vector<std::string> SshArgv(const std::string& host, const std::string& endpoint_file,
                                 const std::string& address = "", const std::string& user = "");

}  // namespace zhk::rpc
