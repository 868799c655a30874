// The device channel's socket: who may connect, framing, and one host thread per request.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fdio.h"
#include "kernel/host/channel.h"
#include "kernel/host/host.h"

namespace zhk::kernel::host {

bool PeerAllowed(const PeerPolicy& policy, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (uid == 0 || uid == policy.owner_uid) return true;
  if (!policy.have_admin_group) return false;
  return gid == policy.admin_gid ||
         std::find(groups.begin(), groups.end(), policy.admin_gid) != groups.end();
}

PeerPolicy PolicyForGroup(const std::string& admin_group) {
  PeerPolicy p;
  p.owner_uid = geteuid();
  if (admin_group.empty()) return p;
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (getgrnam_r(admin_group.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) {
    p.have_admin_group = true;
    p.admin_gid = found->gr_gid;
  }
  return p;
}

bool ReadPeer(int fd, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  std::vector<gid_t> g(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = socklen_t(g.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, g.data(), &glen) == 0) {
      g.resize(glen / sizeof(gid_t));
      *uid = cred.uid;
      *gid = cred.gid;
      *groups = std::move(g);
      return true;
    }
    if (errno != ERANGE) return false;  // groups unknown: refused
    g.resize(glen / sizeof(gid_t) + 16);
  }
  return false;
}

namespace {

constexpr int kMaxConnections = 256;
constexpr int kMaxInFlight = 16;  // requests of one connection served at once

using zhk::ReadFull;
using zhk::WriteFull;

std::vector<std::uint8_t> Refusal(NTSTATUS status) {
  channel::Writer w;
  w.I32(status);
  w.U32(0);
  return w.Frame(std::uint16_t(channel::Op::Hello) | channel::kReplyFlag, 0);
}

}  // namespace

struct DeviceServer::Connection {
  int fd = -1;
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  Session session;
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

DeviceServer::DeviceServer(PeerPolicy policy) : policy_(policy) {}

DeviceServer::~DeviceServer() { Stop(); }

NTSTATUS DeviceServer::Listen(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return STATUS_OBJECT_NAME_INVALID;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return STATUS_OBJECT_NAME_COLLISION;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      *error = "another kernel host serves " + path;
      return STATUS_OBJECT_NAME_COLLISION;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Nobody may connect before the mode and group are right: listen() comes after them.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "bind " + path + ": " + std::strerror(errno);
    close(fd);
    return STATUS_ACCESS_DENIED;
  }
  mode_t mode = 0600;
  if (policy_.have_admin_group && chown(path.c_str(), uid_t(-1), policy_.admin_gid) == 0) mode = 0660;
  if (chmod(path.c_str(), mode) != 0 || listen(fd, 64) != 0) {
    *error = "listen " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return STATUS_ACCESS_DENIED;
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  listen_fd_ = fd;
  path_ = path;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return STATUS_SUCCESS;
}

void DeviceServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    if (!ReadPeer(fd, &uid, &gid, &groups) || !PeerAllowed(policy_, uid, gid, groups)) {
      auto frame = Refusal(STATUS_ACCESS_DENIED);
      WriteFull(fd, frame.data(), frame.size());
      close(fd);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || int(connections_.size()) >= kMaxConnections) {
      lock.unlock();
      auto frame = Refusal(STATUS_INSUFFICIENT_RESOURCES);
      WriteFull(fd, frame.data(), frame.size());
      continue;  // the connection's destructor closes it
    }
    connections_.push_back(c);
    ++threads_;
    std::thread([this, c] { ReadLoop(c); }).detach();
  }
}

void DeviceServer::ReadLoop(std::shared_ptr<Connection> c) {
  for (;;) {
    std::uint8_t head[channel::kHeaderSize];
    channel::Header h;
    const char* why = nullptr;
    if (!ReadFull(c->fd, head, sizeof head)) break;
    if (!channel::DecodeHeader(head, sizeof head, &h, &why) || (h.op & channel::kReplyFlag)) {
      std::fprintf(stderr, "zhk-kernel-host: closing a connection: %s\n", why ? why : "reply op");
      break;
    }
    std::vector<std::uint8_t> body(h.length);
    if (h.length && !ReadFull(c->fd, body.data(), body.size())) break;
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock, [&] { return c->in_flight < kMaxInFlight; });
      ++c->in_flight;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++threads_;
    }
    std::thread([this, c, op = h.op, call = h.call, body = std::move(body)]() mutable {
      Serve(c, op, call, std::move(body));
    }).detach();
  }
  // The peer went away (or the server is stopping): wait for the connection's requests, then close
  // its devices.
  shutdown(c->fd, SHUT_RDWR);
  {
    std::unique_lock<std::mutex> lock(c->mu);
    c->cv.wait(lock, [&] { return c->in_flight == 0; });
  }
  c->session.CloseAll();
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  c.reset();
  --threads_;
  cv_.notify_all();
}

void DeviceServer::Serve(std::shared_ptr<Connection> c, std::uint16_t op, std::uint32_t call,
                         std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> reply = HandleRequest(&c->session, op, body);
  channel::Writer w;
  w.Bytes(reply.data(), reply.size());
  auto frame = w.Frame(op | channel::kReplyFlag, call);
  {
    std::lock_guard<std::mutex> lock(c->write_mu);
    WriteFull(c->fd, frame.data(), frame.size());
  }
  {
    std::lock_guard<std::mutex> lock(c->mu);
    --c->in_flight;
    c->cv.notify_all();
  }
  c.reset();
  std::lock_guard<std::mutex> lock(mu_);
  --threads_;
  cv_.notify_all();
}

void DeviceServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listen_fd_ < 0 || stopping_) return;
    stopping_ = true;
  }
  char b = 1;
  if (write(wake_[1], &b, 1) < 0) {
  }
  acceptor_.join();
  close(listen_fd_);
  unlink(path_.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (auto& c : connections_) shutdown(c->fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return threads_ == 0; });
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
}

size_t DeviceServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

}  // namespace zhk::kernel::host
