#include "rpc/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "rpc/endpoint.h"
#include "rpc/frame.h"

namespace zhk::rpc {

struct Server::Connection {
  int fd = -1;
  int wake[2] = {-1, -1};  // a byte tells the reader that output waits or the connection must end
  CallerIdentity caller;
  bool privileged = false;
  std::stop_source stop;
  std::atomic<bool> refused{false};  // a call was refused: nothing more is read or answered
  uint32_t in_flight = 0;            // guarded by Server::mu_
  uint32_t waiting = 0;              // guarded by Server::mu_

  // Output not yet taken by the socket, from out_pos on. Guarded by out_mu.
  std::mutex out_mu;
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  bool dropped = false;  // the connection is given up: output is discarded
  std::chrono::steady_clock::time_point out_progress;

  ~Connection() {
    for (int f : wake)
      if (f >= 0) ::close(f);
  }
  void Wake() {
    char b = 1;
    if (::write(wake[1], &b, 1) < 0) {
    }  // the pipe is full: the reader is awake anyway
  }
  size_t Pending() const { return out.size() - out_pos; }
  // Sends what the socket takes now. False when the socket failed. Called with out_mu held.
  bool Flush() {
    while (out_pos < out.size()) {
      ssize_t n = ::send(fd, out.data() + out_pos, out.size() - out_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        out_pos += size_t(n);
        out_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    out.clear();
    out_pos = 0;
    return true;
  }
  void Drop() {
    dropped = true;
    out.clear();
    out_pos = 0;
    Wake();
  }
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
  // What RunCall answers (a reply or a fault), sent once the call has ended; none behind a refused call.
  bool answered = false;
  FrameHeader answer_header;
  std::vector<uint8_t> answer;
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
    // Mode 0755 whatever the process's umask: every local user must reach the sockets inside.
    if (::mkdir(part.c_str(), 0755) == 0) {
      if (::chmod(part.c_str(), 0755) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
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
    queue_cv_.notify_all();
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
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
    if (c->caller.valid) {
      if (options_.privileged) {
        try {
          c->privileged = options_.privileged(c->caller);
        } catch (...) {
          c->privileged = false;
        }
      } else {
        c->privileged = c->caller.uid == 0;
      }
    }
    const char* refusal = nullptr;
    std::unique_lock lock(mu_);
    size_t total = connections_.size();
    if (stopping_) {
      refusal = "server: stopping";
    } else if (c->privileged) {
      if (total >= size_t(options_.max_connections) + options_.reserved_connections) refusal = "too many connections";
    } else if (total - privileged_connections_ >= options_.max_connections) {
      refusal = "too many connections";
    } else if (user_connections_[c->caller.uid] >= options_.max_connections_per_user) {
      refusal = "too many connections of this user";
    }
    if (!refusal && ::pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) refusal = "server: out of resources";
    if (refusal) {
      if (!c->privileged && user_connections_[c->caller.uid] == 0) user_connections_.erase(c->caller.uid);
      lock.unlock();
      // The socket's buffer is empty: the fault fits without waiting.
      FrameHeader h;
      h.kind = FrameKind::kFault;
      std::vector<uint8_t> body = EncodeFault(RPC_S_SERVER_TOO_BUSY, refusal);
      std::vector<uint8_t> frame(kFrameHeaderSize);
      h.length = uint32_t(body.size());
      EncodeFrameHeader(h, frame.data());
      frame.insert(frame.end(), body.begin(), body.end());
      (void)!::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    if (c->privileged)
      ++privileged_connections_;
    else
      ++user_connections_[c->caller.uid];
    connections_.push_back(c);
    ++live_readers_;
    std::thread([this, c] { ReadLoop(c); }).detach();
  }
}

void Server::Send(Connection& c, const FrameHeader& h, const std::vector<uint8_t>& body) {
  FrameHeader hh = h;
  hh.length = uint32_t(body.size());
  uint8_t head[kFrameHeaderSize];
  EncodeFrameHeader(hh, head);
  std::lock_guard lock(c.out_mu);
  if (c.dropped) return;
  // One whole reply is always taken; beyond that a client that does not read is given up.
  if (c.Pending() != 0 && c.Pending() + sizeof head + body.size() > options_.max_output_per_connection) {
    c.Drop();
    return;
  }
  if (c.Pending() == 0) c.out_progress = std::chrono::steady_clock::now();
  c.out.insert(c.out.end(), head, head + sizeof head);
  c.out.insert(c.out.end(), body.begin(), body.end());
  if (!c.Flush()) {
    c.Drop();
    return;
  }
  if (c.Pending() != 0) c.Wake();  // the reader sends the rest as the socket takes it
}

void Server::SendFault(Connection& c, uint32_t operation, uint32_t call_id, RPC_STATUS code,
                       const std::string& why) {
  FrameHeader h;
  h.kind = FrameKind::kFault;
  h.operation = operation;
  h.call_id = call_id;
  Send(c, h, EncodeFault(code, why));
}

bool Server::AdmitCall(Connection& c, bool waits) {
  // A fifth of the call slots is kept for privileged callers: however many calls other users have
  // running or queued, an administrator's call finds a call thread.
  const uint32_t limit = c.privileged ? options_.max_calls : options_.max_calls - options_.max_calls / 5;
  if (stopping_ || active_calls_ >= limit || c.in_flight >= options_.max_calls_per_connection) return false;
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
  c.Wake();  // its reader may read again, or starts the idle time
  if (waits) {
    --c.waiting;
    --waiting_calls_;
  }
  cv_.notify_all();
}

bool Server::HandleFrame(const std::shared_ptr<Connection>& c, const FrameHeader& h, std::vector<uint8_t>& body) {
  if (h.kind != FrameKind::kRequest) {
    SendFault(*c, h.operation, h.call_id, RPC_S_PROTOCOL_ERROR, "kind: a server takes requests only");
    return false;
  }
  Decoder d(body.data(), body.size());
  RpcInterfaceId id{};
  if (!DecodeInterfaceId(d, &id)) {
    SendFault(*c, h.operation, h.call_id, RPC_X_BAD_STUB_DATA, d.error());
    return true;
  }
  auto task = std::make_unique<Task>();
  {
    std::lock_guard lock(mu_);
    for (auto& r : interfaces_)
      if (SameInterface(r->iface->id, id)) task->reg = r;
  }
  if (!task->reg) {
    SendFault(*c, h.operation, h.call_id, RPC_S_UNKNOWN_IF, "interface: not registered");
    return true;
  }
  if (h.operation >= task->reg->iface->operation_count) {
    SendFault(*c, h.operation, h.call_id, RPC_S_PROCNUM_OUT_OF_RANGE, "operation: no such operation");
    return true;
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
      queue_cv_.notify_one();  // one call thread takes it
    }
  }
  if (!admitted) SendFault(*c, h.operation, h.call_id, RPC_S_SERVER_TOO_BUSY, "call limit reached");
  return true;
}

void Server::ReadLoop(std::shared_ptr<Connection> c) {
  using Clock = std::chrono::steady_clock;
  const auto idle_limit = std::chrono::milliseconds(options_.idle_timeout_ms);
  const auto write_limit = std::chrono::milliseconds(options_.write_timeout_ms);
  uint8_t head[kFrameHeaderSize];
  size_t head_got = 0;
  FrameHeader h;
  std::vector<uint8_t> body;  // grows as the body's bytes arrive
  auto last_input = Clock::now();
  for (;;) {
    if (c->refused || c->stop.stop_requested()) break;
    bool pending;
    Clock::time_point out_progress;
    {
      std::lock_guard lock(c->out_mu);
      if (c->dropped) break;
      pending = c->Pending() != 0;
      out_progress = c->out_progress;
    }
    uint32_t in_flight;
    {
      std::lock_guard lock(mu_);
      in_flight = c->in_flight;
    }
    auto now = Clock::now();
    if (in_flight != 0) last_input = now;  // a call in flight is activity
    Clock::time_point deadline = Clock::time_point::max();
    if (pending) {
      if (now - out_progress >= write_limit) break;  // the client does not read its replies
      deadline = out_progress + write_limit;
    } else if (in_flight == 0) {
      if (now - last_input >= idle_limit) break;  // idle (or a frame that never completes)
      deadline = last_input + idle_limit;
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max())
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    // A connection with its most calls in flight is not read until one ends: requests sent behind
    // them wait in the socket (and behind a refused call they are never read).
    bool can_read = in_flight < options_.max_calls_per_connection;
    pollfd fds[2] = {{c->fd, short((can_read ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0}, {c->wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(c->wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLOUT) {
      std::lock_guard lock(c->out_mu);
      if (!c->dropped && !c->Flush()) c->Drop();
    }
    if (!can_read && (fds[0].revents & (POLLHUP | POLLERR))) break;  // the client is gone
    if (!can_read || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Read what has arrived: the header, then the body, never more than the frame needs.
    bool closed = false, broken = false;
    for (int round = 0; round < 16 && !closed && !broken; ++round) {
      uint8_t* dst;
      size_t want;
      if (head_got < kFrameHeaderSize) {
        dst = head + head_got;
        want = kFrameHeaderSize - head_got;
      } else {
        size_t have = body.size();
        size_t chunk = std::min<size_t>(h.length - have, 64 * 1024);
        body.resize(have + chunk);
        dst = body.data() + have;
        want = chunk;
      }
      ssize_t got = ::recv(c->fd, dst, want, 0);
      if (head_got >= kFrameHeaderSize) body.resize(body.size() - want + size_t(got > 0 ? got : 0));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        closed = true;
        break;
      }
      last_input = Clock::now();
      if (head_got < kFrameHeaderSize) {
        head_got += size_t(got);
        if (head_got < kFrameHeaderSize) continue;
        std::string why;
        RPC_STATUS s = DecodeFrameHeader(head, &h, &why);
        if (s != RPC_S_OK) {  // the stream cannot be followed any further
          SendFault(*c, 0, 0, s, why);
          broken = true;
          break;
        }
        body.clear();
      }
      if (head_got == kFrameHeaderSize && body.size() == h.length) {
        if (!HandleFrame(c, h, body)) broken = true;
        head_got = 0;
        body.clear();
        std::lock_guard lock(mu_);
        if (c->refused || c->stop.stop_requested() || c->in_flight >= options_.max_calls_per_connection) break;
      }
    }
    if (closed || broken) break;
  }
  // The client is gone, does not read, or the server stops: waiting calls end, the others finish
  // first (their replies go to the output, never blocking), then what is left is sent briefly.
  c->stop.request_stop();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return c->in_flight == 0; });
  }
  auto flush_until = Clock::now() + std::min(write_limit, std::chrono::milliseconds(1000));
  for (;;) {
    {
      std::lock_guard lock(c->out_mu);
      if (c->dropped || !c->Flush() || c->Pending() == 0) break;
    }
    auto now = Clock::now();
    if (now >= flush_until) break;
    pollfd p = {c->fd, POLLOUT, 0};
    ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(flush_until - now).count()) + 1);
  }
  std::unique_lock lock(mu_);
  {
    std::lock_guard out_lock(c->out_mu);
    c->dropped = true;
    ::close(c->fd);
    c->fd = -1;
  }
  connections_.remove(c);
  if (c->privileged) {
    --privileged_connections_;
  } else if (--user_connections_[c->caller.uid] == 0) {
    user_connections_.erase(c->caller.uid);
  }
  --live_readers_;
  cv_.notify_all();
  if (stopping_ && live_readers_ == 0) queue_cv_.notify_all();
}

void Server::CallLoop() {
  for (;;) {
    std::unique_ptr<Task> t;
    {
      std::unique_lock lock(mu_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || (stopping_ && live_readers_ == 0); });
      if (queue_.empty()) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    RunCall(*t);
    // The call ends before its answer can reach the caller, so that a caller that makes its next call
    // on the answer finds this one's slot free; and the answer is in the output by the time its reader,
    // waiting for the connection's calls to end, sees it end.
    std::lock_guard lock(mu_);
    ReleaseCall(*t->conn, t->waits);
    if (t->answered) Send(*t->conn, t->answer_header, t->answer);
  }
}

void Server::RunCall(Task& t) {
  Connection& c = *t.conn;
  auto answer = [&](FrameKind kind, std::vector<uint8_t> body) {
    t.answer_header.kind = kind;
    t.answer_header.operation = t.header.operation;
    t.answer_header.call_id = t.header.call_id;
    t.answer = std::move(body);
    t.answered = true;
  };
  if (c.refused) return;  // a request sent behind a refused one gets no answer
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
    // One fault, then the connection closes.
    const bool busy = allowed == RPC_S_SERVER_TOO_BUSY;
    if (!c.refused.exchange(true))
      answer(FrameKind::kFault,
             EncodeFault(busy ? RPC_S_SERVER_TOO_BUSY : RPC_S_ACCESS_DENIED,
                         busy ? "caller: cannot be checked now (server out of resources)" : "caller: access denied"));
    c.Wake();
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
    answer(FrameKind::kFault, EncodeFault(fault, why));
    return;
  }
  answer(FrameKind::kReply, std::move(reply));
}

}  // namespace zhk::rpc
