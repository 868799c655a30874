#include "rpc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rpc/endpoint.h"
#include "rpc/frame.h"

namespace zhk::rpc {

struct Server::Connection {
  int fd = -1;
  CallerIdentity caller;
  std::mutex write_mu;
  std::stop_source stop;
  uint32_t in_flight = 0;   // guarded by Server::mu_
  uint32_t waiting = 0;     // guarded by Server::mu_
};

struct Server::Registration {
  const ServerInterface* iface;
  const void* epv;
  SecurityCallback callback;
};

struct Server::Task {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Registration> reg;
  FrameHeader header;
  std::vector<uint8_t> body;  // the arguments, after the interface id
  bool waits = false;
};

ServerCall* ServerCallFromHandle(handle_t h) {
  if (h == nullptr || h->kind != RpcBindingObject::Kind::kServerCall) return nullptr;
  return static_cast<ServerCall*>(h);
}

Server::Server() = default;
Server::~Server() { Stop(); }

std::string Server::SocketPath() const { return socket_paths_.empty() ? std::string() : socket_paths_[0]; }

namespace {

// Creates dir (and its parents) owned by the effective user, mode 0755, and checks it can be trusted.
bool MakeTrustedDirectory(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return TrustedPipeDirectory(dir);
}

}  // namespace

RPC_STATUS Server::UseEndpoint(const std::string& node_root, std::u16string_view endpoint, unsigned mode) {
  std::string file = EndpointFileName(endpoint);
  if (file.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::string dir = PipeDirectory(node_root);
  if (!MakeTrustedDirectory(dir)) return RPC_S_CANT_CREATE_ENDPOINT;
  std::string path = dir + "/" + file;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A socket left by a server that is gone is replaced; one that answers belongs to a live server.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (live) return RPC_S_DUPLICATE_ENDPOINT;
  ::unlink(path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), mode) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  std::lock_guard lock(mu_);
  listen_fds_.push_back(fd);
  socket_paths_.push_back(path);
  return RPC_S_OK;
}

RPC_STATUS Server::RegisterInterface(const ServerInterface* iface, const void* epv, SecurityCallback callback) {
  if (!iface || !epv) return RPC_S_INVALID_ARG;
  std::lock_guard lock(mu_);
  for (auto& r : interfaces_)
    if (SameInterface(r->iface->id, iface->id)) return RPC_S_INVALID_ARG;
  interfaces_.push_back(std::make_shared<Registration>(Registration{iface, epv, std::move(callback)}));
  return RPC_S_OK;
}

RPC_STATUS Server::UnregisterInterface(const ServerInterface* iface) {
  std::lock_guard lock(mu_);
  for (auto it = interfaces_.begin(); it != interfaces_.end(); ++it) {
    if ((*it)->iface == iface) {
      interfaces_.erase(it);  // calls already running keep their registration alive
      return RPC_S_OK;
    }
  }
  return RPC_S_UNKNOWN_IF;
}

RPC_STATUS Server::Listen(const ServerOptions& options) {
  std::lock_guard lock(mu_);
  if (listening_) return RPC_S_ALREADY_LISTENING;
  if (listen_fds_.empty() || options.max_calls == 0 || options.listen_threads == 0) return RPC_S_INVALID_ARG;
  options_ = options;
  if (options_.max_calls_per_connection == 0) options_.max_calls_per_connection = 1;
  listening_ = true;
  stopping_ = false;
  for (uint32_t i = 0; i < options_.max_calls; ++i) call_threads_.emplace_back([this] { CallLoop(); });
  for (int fd : listen_fds_)
    for (uint32_t i = 0; i < options_.listen_threads; ++i) listen_threads_.emplace_back([this, fd] { AcceptLoop(fd); });
  return RPC_S_OK;
}

void Server::Stop() {
  std::vector<std::thread> listeners, callers;
  {
    std::unique_lock lock(mu_);
    if (!listening_) {
      for (int fd : listen_fds_) ::close(fd);
      for (auto& p : socket_paths_) ::unlink(p.c_str());
      listen_fds_.clear();
      socket_paths_.clear();
      return;
    }
    stopping_ = true;
    for (int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes the threads blocked in accept
    listeners.swap(listen_threads_);
  }
  for (auto& t : listeners) t.join();
  {
    std::unique_lock lock(mu_);
    // No new requests are read; waiting calls are told to end; the others run to their reply.
    for (auto& c : connections_) {
      c->stop.request_stop();
      ::shutdown(c->fd, SHUT_RD);
    }
    cv_.wait(lock, [&] { return live_readers_ == 0; });
    callers.swap(call_threads_);
    cv_.notify_all();
  }
  for (auto& t : callers) t.join();
  std::lock_guard lock(mu_);
  for (int fd : listen_fds_) ::close(fd);
  for (auto& p : socket_paths_) ::unlink(p.c_str());
  listen_fds_.clear();
  socket_paths_.clear();
  listening_ = false;
}

void Server::AcceptLoop(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->caller = ReadPeerIdentity(fd);
    std::unique_lock lock(mu_);
    if (stopping_ || connections_.size() >= options_.max_connections) {
      lock.unlock();
      SendFault(*c, 0, 0, RPC_S_SERVER_TOO_BUSY, "too many connections");
      ::close(fd);
      continue;
    }
    connections_.push_back(c);
    ++live_readers_;
    std::thread([this, c] { ReadLoop(c); }).detach();
  }
}

void Server::SendFault(Connection& c, uint32_t operation, uint32_t call_id, RPC_STATUS code,
                       const std::string& why) {
  FrameHeader h;
  h.kind = FrameKind::kFault;
  h.operation = operation;
  h.call_id = call_id;
  std::lock_guard lock(c.write_mu);
  WriteFrame(c.fd, h, EncodeFault(code, why));
}

bool Server::AdmitCall(Connection& c, bool waits) {
  if (stopping_ || active_calls_ >= options_.max_calls || c.in_flight >= options_.max_calls_per_connection)
    return false;
  if (waits) {
    uint32_t total_cap = options_.max_calls / 2 ? options_.max_calls / 2 : 1;
    if (c.waiting >= options_.max_waiting_per_connection || waiting_calls_ >= total_cap) return false;
    ++c.waiting;
    ++waiting_calls_;
  }
  ++active_calls_;
  ++c.in_flight;
  return true;
}

void Server::ReleaseCall(Connection& c, bool waits) {
  --active_calls_;
  --c.in_flight;
  if (waits) {
    --c.waiting;
    --waiting_calls_;
  }
  cv_.notify_all();
}

void Server::ReadLoop(std::shared_ptr<Connection> c) {
  for (;;) {
    FrameHeader h;
    std::vector<uint8_t> body;
    std::string why;
    RPC_STATUS s = ReadFrame(c->fd, &h, &body, &why);
    if (s == RPC_S_CALL_FAILED) break;  // closed
    if (s != RPC_S_OK) {                // the stream cannot be followed any further
      SendFault(*c, 0, 0, s, why);
      break;
    }
    if (h.kind != FrameKind::kRequest) {
      SendFault(*c, h.operation, h.call_id, RPC_S_PROTOCOL_ERROR, "kind: a server takes requests only");
      break;
    }
    Decoder d(body.data(), body.size());
    RpcInterfaceId id{};
    if (!DecodeInterfaceId(d, &id)) {
      SendFault(*c, h.operation, h.call_id, RPC_X_BAD_STUB_DATA, d.error());
      continue;
    }
    auto task = std::make_unique<Task>();
    {
      std::lock_guard lock(mu_);
      for (auto& r : interfaces_)
        if (SameInterface(r->iface->id, id)) task->reg = r;
    }
    if (!task->reg) {
      SendFault(*c, h.operation, h.call_id, RPC_S_UNKNOWN_IF, "interface: not registered");
      continue;
    }
    if (h.operation >= task->reg->iface->operation_count) {
      SendFault(*c, h.operation, h.call_id, RPC_S_PROCNUM_OUT_OF_RANGE, "operation: no such operation");
      continue;
    }
    task->waits = (task->reg->iface->operation_flags[h.operation] & kOpWaits) != 0;
    task->conn = c;
    task->header = h;
    task->body.assign(body.begin() + kInterfaceIdSize, body.end());
    bool admitted;
    {
      std::lock_guard lock(mu_);
      admitted = AdmitCall(*c, task->waits);
      if (admitted) {
        queue_.push_back(std::move(task));
        cv_.notify_all();
      }
    }
    if (!admitted) SendFault(*c, h.operation, h.call_id, RPC_S_SERVER_TOO_BUSY, "call limit reached");
  }
  // The client is gone (or the server stops): waiting calls end, the others finish first.
  c->stop.request_stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return c->in_flight == 0; });
  ::close(c->fd);
  c->fd = -1;
  connections_.remove(c);
  --live_readers_;
  cv_.notify_all();
}

void Server::CallLoop() {
  for (;;) {
    std::unique_ptr<Task> t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || (stopping_ && live_readers_ == 0); });
      if (queue_.empty()) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    RunCall(*t);
    std::lock_guard lock(mu_);
    ReleaseCall(*t->conn, t->waits);
  }
}

void Server::RunCall(Task& t) {
  Connection& c = *t.conn;
  ServerCall call(&c.caller, c.stop.get_token(), t.header.operation);
  RPC_STATUS allowed = RPC_S_ACCESS_DENIED;
  if (t.reg->callback) {
    try {
      allowed = t.reg->callback(t.reg->iface->id, &call);
    } catch (...) {
      allowed = RPC_S_ACCESS_DENIED;
    }
  } else {
    allowed = RPC_S_OK;
  }
  if (allowed != RPC_S_OK) {
    SendFault(c, t.header.operation, t.header.call_id, RPC_S_ACCESS_DENIED, "caller: access denied");
    return;
  }
  Decoder d(t.body.data(), t.body.size());
  std::vector<uint8_t> reply;
  std::string why;
  RPC_STATUS fault;
  try {
    fault = t.reg->iface->dispatch(t.reg->epv, t.header.operation, &call, d, &reply, &why);
  } catch (const std::bad_alloc&) {
    fault = RPC_S_OUT_OF_MEMORY;
    why = "server: out of memory";
  } catch (...) {
    fault = RPC_S_CALL_FAILED;
    why = "server: routine failed";
  }
  if (fault != RPC_S_OK) {
    SendFault(c, t.header.operation, t.header.call_id, fault, why);
    return;
  }
  FrameHeader h;
  h.kind = FrameKind::kReply;
  h.operation = t.header.operation;
  h.call_id = t.header.call_id;
  std::lock_guard lock(c.write_mu);
  WriteFrame(c.fd, h, reply);
}

}  // namespace zhk::rpc
