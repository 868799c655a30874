// The RPC server: end points, registered interfaces, listening threads and call threads.
//
// A connection is read by its own reader thread; each request it reads is checked (interface, operation
// number, call limits) and handed to one of max_calls call threads, so a client may have several calls
// in flight on one connection, each answered under its call id. Before any routine runs the interface's
// security callback sees the caller's identity (taken from the socket when the connection was accepted);
// a refused call is answered with fault 5 (RPC_S_SERVER_TOO_BUSY when the callback says so: it could
// not check for want of resources) and never reaches its routine.
//
// Limits: at most max_calls calls run at once in the whole server, at most max_calls_per_connection on
// one connection (its further requests are not read until one ends), and operations marked as waiting (they block until something outside happens) at
// most max_waiting_per_connection on one connection and max_calls / 2 in all, so waiting calls can
// never take every call thread; a fifth of max_calls is kept for privileged callers (see below). A call
// beyond the other limits is answered with RPC_S_SERVER_TOO_BUSY.
//
// A call's stop token is requested when its connection closes or the server stops; a waiting routine
// waits on it and returns. Stop lets the calls in flight finish and sends their replies before the
// connections are closed.
//
// No thread ever blocks on a client's socket. A connection's reader polls it for requests and for
// room to send; call threads put their replies in the connection's output and send what the socket
// takes at once. A connection whose unsent output passes max_output_per_connection, or that takes no
// byte of it for write_timeout_ms, is dropped. A connection with no call in flight that sends nothing
// for idle_timeout_ms is closed. A call refused by the security callback is answered with one fault,
// and the connection is closed: the requests it had sent behind that call get no answer.
//
// Connection slots: every caller shares max_connections, one user (uid) at most
// max_connections_per_user of them; privileged callers (root, and whom options.privileged names: the
// node's administrators) are not bound by the per-user limit and have reserved_connections more, so
// that no other user can keep them out. A connection beyond its limit gets one fault
// (RPC_S_SERVER_TOO_BUSY) and is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rpc/coding.h"
#include "rpc/frame.h"
#include "rpc/rpc.h"

namespace zhk::rpc {

class ServerCall;

// Operation flags of a served interface.
constexpr uint32_t kOpWaits = 1;  // may block until an outside event or its connection closes

// An interface as its server stubs present it to the run time.
struct ServerInterface {
  RpcInterfaceId id;
  uint32_t operation_count;
  const uint32_t* operation_flags;  // operation_count entries
  // Decodes the [in] arguments from in, runs the routine of the manager table epv and encodes the
  // reply body. Answers 0, or a fault code with *why set. Never throws.
  RPC_STATUS (*dispatch)(const void* epv, uint32_t operation, ServerCall* call, Decoder& in,
                         std::vector<uint8_t>* reply, std::string* why);
};

// Called before every call's routine with the call's binding handle; answers 0 to allow the call or
// RPC_S_ACCESS_DENIED (5) to refuse it.
using SecurityCallback = std::function<RPC_STATUS(const RpcInterfaceId& iface, handle_t call)>;

// The binding handle a server routine receives.
class ServerCall : public RpcBindingObject {
 public:
  ServerCall(const CallerIdentity* caller, std::stop_token stop, uint32_t operation)
      : RpcBindingObject(Kind::kServerCall), caller_(caller), stop_(std::move(stop)), operation_(operation) {}
  const CallerIdentity& caller() const { return *caller_; }
  // Requested when the call's connection closes or the server stops.
  std::stop_token stop_token() const { return stop_; }
  uint32_t operation() const { return operation_; }

 private:
  const CallerIdentity* caller_;
  std::stop_token stop_;
  uint32_t operation_;
};

// The call behind a server routine's binding handle, or nullptr for any other handle.
ServerCall* ServerCallFromHandle(handle_t h);

struct ServerOptions {
  uint32_t max_calls = 20;
  uint32_t listen_threads = 3;
  uint32_t max_connections = 64;
  uint32_t max_connections_per_user = 8;
  uint32_t reserved_connections = 8;  // for privileged callers only
  uint32_t max_calls_per_connection = 4;
  uint32_t max_waiting_per_connection = 1;
  uint32_t idle_timeout_ms = 60000;
  uint32_t write_timeout_ms = 5000;
  size_t max_output_per_connection = 2 * (size_t(kMaxFrameBody) + kFrameHeaderSize);
  // Whether a caller is privileged; empty: only uid 0 is.
  std::function<bool(const CallerIdentity&)> privileged;
};

class Server {
 public:
  Server();
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the end point "\pipe\NAME" of the node whose root is node_root: the socket
  // run/pipe/name, open to every local user (mode) -- the security callback decides who may call.
  RPC_STATUS UseEndpoint(const std::string& node_root, std::u16string_view endpoint, unsigned mode = 0666);
  RPC_STATUS RegisterInterface(const ServerInterface* iface, const void* epv, SecurityCallback callback);
  RPC_STATUS UnregisterInterface(const ServerInterface* iface);
  // Starts the listening and call threads and returns.
  RPC_STATUS Listen(const ServerOptions& options);
  // Stops accepting connections and requests, lets the calls in flight finish, closes every
  // connection and removes the end points. Safe to call more than once.
  void Stop();

  std::string SocketPath() const;  // of the first end point, for tests

 private:
  struct Connection;
  struct Registration;
  struct Task;

  void AcceptLoop(int listen_fd);
  void ReadLoop(std::shared_ptr<Connection> c);
  // Handles one whole request frame; false when the connection cannot go on.
  bool HandleFrame(const std::shared_ptr<Connection>& c, const FrameHeader& h, std::vector<uint8_t>& body);
  void Send(Connection& c, const FrameHeader& h, const std::vector<uint8_t>& body);
  void CallLoop();
  void RunCall(Task& t);
  bool AdmitCall(Connection& c, bool waits);
  void ReleaseCall(Connection& c, bool waits);
  void SendFault(Connection& c, uint32_t operation, uint32_t call_id, RPC_STATUS code, const std::string& why);

  std::mutex mu_;
  std::condition_variable cv_;        // a call ended, a reader ended
  std::condition_variable queue_cv_;  // a request was queued, or the call threads must end
  bool listening_ = false;
  bool stopping_ = false;
  ServerOptions options_;
  std::vector<int> listen_fds_;
  std::vector<std::string> socket_paths_;
  std::vector<std::shared_ptr<Registration>> interfaces_;
  std::vector<std::thread> listen_threads_;
  std::vector<std::thread> call_threads_;
  std::list<std::shared_ptr<Connection>> connections_;
  uint32_t live_readers_ = 0;
  uint32_t privileged_connections_ = 0;
  std::map<uid_t, uint32_t> user_connections_;  // unprivileged connections per uid
  uint32_t active_calls_ = 0;
  uint32_t waiting_calls_ = 0;
  std::list<std::unique_ptr<Task>> queue_;
  std::stop_source server_stop_;
};

}  // namespace zhk::rpc
