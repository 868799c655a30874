// The device channel's socket: who may connect, framing, and the workers that serve requests.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fdio.h"
#include "base/spin.h"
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
// Memory that requests and their replies may hold: a request is read only when its body and the
// reply it may get fit beside what its connection (and the whole host) holds already; one request
// always fits on a connection that holds nothing. A body is read as its bytes arrive.
constexpr std::size_t kConnectionBudget = 16u << 20;
constexpr std::size_t kHostBudget = 256u << 20;
constexpr std::size_t kReadChunk = 64u << 10;
// Workers that wait for requests, and how long an idle one stays: as many as one connection's
// requests in flight and its reader, so that a client that keeps several requests in flight does
// not have threads made and ended between its bursts.
constexpr int kIdleWorkers = kMaxInFlight + 1;
constexpr int kIdleWorkerS = 30;
// A client that does not take a reply for this long is disconnected.
constexpr int kSendTimeoutS = 10;
// A client waiting for a reply sends its next request as soon as it has it: the thread reading a
// connection polls it before it sleeps, up to kReadSpin while one of the connection's requests is
// served and kReadSpinIdle after the last reply, and only while its recent waits were that short.
constexpr std::chrono::microseconds kReadSpin{300};
constexpr std::chrono::microseconds kReadSpinIdle{50};
constexpr std::chrono::microseconds kReadSpinWorthwhile{400};
// A reader that sleeps through long requests (durable writes) is replaced by the thread that sends
// the reply of the connection's last request in flight, which is running already: it takes the
// reading back and polls for the client's next request for kReadSpinAfterReply (about one wake of
// the client and a little of its work) before it sleeps as the reader. The reader it replaces wakes
// meanwhile and leaves.
constexpr std::chrono::microseconds kReadSpinAfterReply{100};
constexpr std::size_t kTakeReadingUpTo = 64u << 10;  // what a request and its reply may hold

// The most a request's reply can carry, from its body: a read's length, a device control's output
// room and side buffers; a little for the others (and for bodies that do not decode).
std::size_t ReplyRoom(std::uint16_t op, const std::vector<std::uint8_t>& body) {
  constexpr std::size_t kSmall = 4096;
  channel::Reader r(body);
  std::uint32_t handle, length = 0, code, flags, in_length, room = 0, sent, count;
  const std::uint8_t* p;
  if (op == std::uint16_t(channel::Op::Read)) {
    if (!r.U32(&handle, "") || !r.U32(&length, "")) return kSmall;
    return kSmall + std::min(length, channel::kMaxTransfer);
  }
  if (op != std::uint16_t(channel::Op::DeviceControl)) return kSmall;
  if (!r.U32(&handle, "") || !r.U32(&code, "") || !r.U32(&flags, "") || !r.U32(&in_length, "") ||
      !r.Bytes(in_length, &p, "") || !r.U32(&room, "") || !r.U32(&sent, "") || !r.Bytes(sent, &p, "") ||
      !r.U32(&count, "")) {
    return kSmall;
  }
  std::uint64_t total = room;
  for (std::uint32_t i = 0; i < count && i < channel::kMaxSideBuffers; ++i) {
    std::uint32_t cookie, side_length, side_flags;
    if (!r.U32(&cookie, "") || !r.U32(&side_length, "") || !r.U32(&side_flags, "") || !r.U32(&sent, "") ||
        !r.Bytes(sent, &p, ""))
      break;
    total += side_length;
  }
  return kSmall + std::size_t(std::min<std::uint64_t>(total, channel::kMaxTransfer));
}

using zhk::ReadFull;
using zhk::SpinForInput;
using zhk::WriteFull;
using zhk::WriteFullV;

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
  std::size_t held = 0;  // bytes its requests in flight may hold (guarded by mu)
  std::atomic<bool> broken{false};  // a reply could not be sent: nothing more is read or served
  std::atomic<int> serving{0};       // requests in flight, for the reader's polling
  std::atomic<std::chrono::steady_clock::rep> replied{0};  // when the last reply was sent
  zhk::PollTrigger read_polls{kReadSpinWorthwhile};  // the reader's (only the reading thread uses it)
  // The reader's state: awake, asleep (its reading may be taken), or taken while it slept (it has
  // yet to wake and leave). Only the reader moves it from awake to asleep and from asleep or taken
  // to awake; a thread that replied moves it from asleep to taken, and is the reader from then on.
  enum : int { kAwake, kAsleep, kTaken };
  std::atomic<int> reader{kAwake};
  int taken_fd = -1;  // an eventfd that wakes a reader whose reading was taken (-1: never taken)
  Session session;
  ~Connection() {
    if (fd >= 0) close(fd);
    if (taken_fd >= 0) close(taken_fd);
  }

  // Sleeps until the connection has something to read (or has ended or failed: the read that
  // follows finds out which); false when another thread took the reading meanwhile.
  bool AwaitRequest() {
    // A reader that took the reading waits for the one it replaced to leave (a wake at most).
    while (reader.load() == kTaken) std::this_thread::yield();
    for (;;) {
      reader.store(kAsleep);
      pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {taken_fd, POLLIN, 0}};
      const int n = poll(p, taken_fd >= 0 ? 2 : 1, -1);
      if (taken_fd >= 0 && (p[1].revents & POLLIN)) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(taken_fd, &count, sizeof count);
      }
      if (reader.exchange(kAwake) == kTaken) return false;
      if ((n < 0 && errno != EINTR) || p[0].revents) return true;
    }
  }

  // Takes the reading from a reader asleep; true when this thread is the reader now.
  bool TakeReading() {
    int asleep = kAsleep;
    if (taken_fd < 0 || broken || !reader.compare_exchange_strong(asleep, kTaken)) return false;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(taken_fd, &one, sizeof one);
    return true;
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
    if (fd < 0) {
      // Out of descriptors (or memory) the connection stays queued and poll says so again at once:
      // wait a little for connections to end instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    if (!ReadPeer(fd, &uid, &gid, &groups) || !PeerAllowed(policy_, uid, gid, groups)) {
      auto frame = Refusal(STATUS_ACCESS_DENIED);
      WriteFull(fd, frame.data(), frame.size());
      close(fd);
      continue;
    }
    timeval send_timeout{kSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    if (zhk::SpinningHelps()) c->taken_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || int(connections_.size()) >= kMaxConnections) {
      lock.unlock();
      auto frame = Refusal(STATUS_INSUFFICIENT_RESOURCES);
      WriteFull(fd, frame.data(), frame.size());
      continue;  // the connection's destructor closes it
    }
    c->session.SetOpenLimit(open_limit_);
    connections_.push_back(c);
    ++threads_;
    // The thread lets go of the connection when its reading ends: it may stay on as an idle worker
    // for long, and a copy kept here would hold the connection's descriptors all that time.
    std::thread([this, c]() mutable {
      ReadNext(std::move(c));
      WorkLoop();
    }).detach();
  }
}

void DeviceServer::ReadNext(std::shared_ptr<Connection> c) {
  for (bool replied = false;; replied = true) {
    std::uint8_t head[channel::kHeaderSize];
    channel::Header h;
    const char* why = nullptr;
    const auto started = std::chrono::steady_clock::now();
    // A request caught right after this thread's reply says nothing of the reader's waits.
    const bool caught =
        replied && SpinForInput(c->fd, [&] { return std::chrono::steady_clock::now() - started < kReadSpinAfterReply; });
    if (caught) {
      // The request is there already.
    } else if (!c->read_polls.Poll()) {
      if (!c->AwaitRequest()) return;
    } else {
      SpinForInput(c->fd, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - started >= kReadSpin) return false;
        return c->serving.load(std::memory_order_relaxed) > 0 ||
               now.time_since_epoch().count() - c->replied.load(std::memory_order_relaxed) <
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReadSpinIdle).count();
      });
    }
    if (!ReadFull(c->fd, head, sizeof head)) break;
    if (!caught) c->read_polls.Waited(std::chrono::steady_clock::now() - started);
    if (!channel::DecodeHeader(head, sizeof head, &h, &why) || (h.op & channel::kReplyFlag)) {
      std::fprintf(stderr, "zhk-kernel-host: closing a connection: %s\n", why ? why : "reply op");
      break;
    }
    // The body grows as its bytes arrive, so a header alone pins nothing.
    std::vector<std::uint8_t> body;
    bool whole = true;
    while (body.size() < h.length) {
      std::size_t have = body.size(), chunk = std::min<std::size_t>(kReadChunk, h.length - have);
      body.resize(have + chunk);
      if (!ReadFull(c->fd, body.data() + have, chunk)) {
        whole = false;
        break;
      }
    }
    if (!whole) break;
    std::size_t charge = body.size() + ReplyRoom(h.op, body);
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock, [&] {
        return c->broken || (c->in_flight < kMaxInFlight && (c->held == 0 || c->held + charge <= kConnectionBudget));
      });
    }
    if (c->broken) break;  // requests the client sent before it went away are not served
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || held_ == 0 || held_ + charge <= kHostBudget; });
      held_ += charge;
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      ++c->in_flight;
      c->held += charge;
    }
    c->serving.fetch_add(1, std::memory_order_relaxed);
    {
      // The next request is read by another thread while this one is served here.
      std::lock_guard<std::mutex> lock(mu_);
      Dispatch(Job{c, true});
    }
    if (!Serve(Job{c, false, h.op, h.call, std::move(body), charge})) return;
  }
  // The peer went away (or the server is stopping): cancel the requests drivers hold for it, wait
  // for them, then close its devices.
  shutdown(c->fd, SHUT_RDWR);
  c->session.CancelRequests();
  {
    std::unique_lock<std::mutex> lock(c->mu);
    c->cv.wait(lock, [&] { return c->in_flight == 0; });
  }
  c->session.CloseAll();
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  c.reset();
  cv_.notify_all();
}

void DeviceServer::Dispatch(Job job) {
  jobs_.push_back(std::move(job));
  if (idle_workers_ > int(jobs_.size()) - 1) {
    jobs_cv_.notify_one();
    return;
  }
  // Every worker is busy (a request may wait inside a driver for long): one more joins them.
  ++threads_;
  std::thread([this] { WorkLoop(); }).detach();
}

void DeviceServer::WorkLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      // Idle workers stay for the next requests; beyond a few, or after a while idle, they end.
      if (stopping_ || idle_workers_ >= kIdleWorkers) break;
      ++idle_workers_;
      bool woken = jobs_cv_.wait_for(lock, std::chrono::seconds(kIdleWorkerS),
                                     [&] { return stopping_ || !jobs_.empty(); });
      --idle_workers_;
      if (!woken) break;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (job.read) {
      ReadNext(std::move(job.conn));
    } else {
      std::shared_ptr<Connection> c = job.conn;
      if (Serve(std::move(job))) ReadNext(std::move(c));
    }
    lock.lock();
  }
  --threads_;
  cv_.notify_all();
}

bool DeviceServer::Serve(Job job) {
  std::shared_ptr<Connection> c = std::move(job.conn);
  const std::uint16_t op = job.op;
  const std::uint32_t call = job.call;
  const std::size_t charge = job.charge;
  std::vector<std::uint8_t> reply = HandleRequest(&c->session, op, job.body);
  job.body = {};
  channel::Header h;
  h.op = std::uint16_t(op | channel::kReplyFlag);
  h.call = call;
  h.length = std::uint32_t(reply.size());
  std::uint8_t head[channel::kHeaderSize];
  channel::EncodeHeader(h, head);
  {
    std::lock_guard<std::mutex> lock(c->write_mu);
    // A client that takes no reply for kSendTimeoutS is cut off; its reader then ends.
    iovec pieces[2] = {{head, sizeof head}, {reply.data(), reply.size()}};
    if (!c->broken && !WriteFullV(c->fd, pieces, 2)) {
      c->broken = true;
      shutdown(c->fd, SHUT_RDWR);
    }
  }
  reply = {};
  c->replied.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Only the last of the connection's requests in flight takes the reading, and only after a small
  // transfer: while others are served, the client's next request seldom waits for the reader alone,
  // and a large transfer takes far longer than a wake.
  const bool reading =
      c->serving.fetch_sub(1, std::memory_order_relaxed) == 1 && charge <= kTakeReadingUpTo && c->TakeReading();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    --c->in_flight;
    c->held -= charge;
    c->cv.notify_all();
  }
  c.reset();
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= charge;
  cv_.notify_all();
  return reading;
}

void DeviceServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listen_fd_ < 0 || stopping_) return;
    stopping_ = true;
    cv_.notify_all();
    jobs_cv_.notify_all();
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

void DeviceServer::SetOpenLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  open_limit_ = limit;
  for (auto& c : connections_) c->session.SetOpenLimit(limit);
}

size_t DeviceServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

}  // namespace zhk::kernel::host
