// The TCP/IP transport over Linux sockets (see transport.h).
//
// Every object of the transport is an Endpoint in nonpaged pool (FILE_OBJECT::FsContext). One mutex
// guards every endpoint and the queues of requests on it; socket calls run under it and never
// block (every socket is non-blocking). Requests finish into a list that the caller of the work
// completes once the mutex is released: the dispatch routine (inline) or the epoll thread.
#include "kernel/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "kernel/ke_internal.h"
#include "kernel/kernel.h"

namespace zhk::kernel {
namespace {

// Carries TDI requests over non-blocking Linux sockets. A create request makes an Endpoint; later
// requests go through DispatchInternal to Accept, which checks and queues them, and Process, which
// attempts the socket work at once or on the epoll thread. Whatever cannot finish stays queued
// until epoll reports the socket ready again. Cleanup ends an endpoint's requests and takes it out
// of the shared set, after which close may free it. Fault rules, held completions and counters let
// a caller steer and observe all this.
constexpr ULONG kEndpointTag = MakeTag('T', 'd', 'i', 'E');
constexpr ULONG kEndpointMagic = MakeTag('t', 'E', 'n', 'd');
constexpr ULONG kMinSendSize = 512;
// The largest UDP payload over IPv4: 65535 bytes less a 20-byte IP header and an 8-byte UDP
// header.
constexpr ULONG kMaxDatagram = 65507;
constexpr int kBacklog = 16;
// How long a listening address waits before it tries to accept again when the process ran out of
// descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetry{100};

enum class Kind { kControl, kAddress, kConnection };
// A connection goes from kIdle through kListening or kConnecting to kConnected. An I/O error moves
// it to kBroken, where sends and receives report the stored status; a failed or cancelled attempt
// goes back to kIdle.
enum class ConnState { kIdle, kListening, kConnecting, kConnected, kBroken };

// One structure serves control, address and connection objects, and `kind` says which group of
// fields is in use. The links between connections and addresses are plain pointers without
// ownership, and Disassociate clears both ends together.
struct Endpoint {
  ULONG magic = kEndpointMagic;
  Kind kind = Kind::kControl;
  bool tcp = false;
  int fd = -1;
  // Address objects.
  bool any_port = false;  // opened with port 0
  bool listening = false;
  // Each entry is in state kListening and has its listen request in `pending`. ProcessAddress
  // relies on that when it hands a new peer to the front entry.
  std::deque<Endpoint*> listeners;  // connections with a posted listen, oldest first
  std::deque<PIRP> datagram_sends, datagram_receives;
  std::vector<Endpoint*> associated;
  // Connection objects.
  CONNECTION_CONTEXT context = nullptr;
  Endpoint* address = nullptr;
  ConnState state = ConnState::kIdle;
  PIRP pending = nullptr;  // the listen or connect
  std::deque<PIRP> sends, receives;
  // Belongs to the head of `sends` alone and goes back to 0 when that send finishes, so that the
  // next one starts at its first byte.
  ULONG sent = 0;  // bytes of the first send already sent
  // Set once a receive has returned 0 bytes. It must be cleared whenever the endpoint gets a new
  // socket, or the new connection's receives would finish empty.
  bool peer_closed = false;
  // What sends and receives are answered while the state is kBroken.
  NTSTATUS broken = STATUS_SUCCESS;
};

// A result kept apart from its IRP, so that it can be decided under the mutex and written and
// completed later.
struct Finished {
  PIRP irp;
  NTSTATUS status;
  ULONG_PTR information;
};
using Done = std::vector<Finished>;

// Fails the request that brings the countdown to zero. With 3, two requests pass and the third
// gets `status`; the rule then stays at 0, which means off.
struct FailRule {
  ULONG countdown = 0;
  NTSTATUS status = STATUS_SUCCESS;
};

struct TransportState {
  std::mutex mutex;
  // Set while the transport is started; StartTransport tests it to make a second start do nothing.
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT tcp = nullptr;
  PDEVICE_OBJECT udp = nullptr;
  TransportOptions options;
  // The endpoints that are open. Pointers from epoll events or callers are looked up here before
  // work is done on them, because an endpoint leaves the set at cleanup.
  std::set<Endpoint*> endpoints;
  std::vector<Endpoint*> left_over;  // not closed when the transport was last unloaded
  std::set<Endpoint*> kicked;  // to be processed by the thread
  // Listening addresses whose accept ran out of resources, processed again at retry_at.
  std::set<Endpoint*> accept_retry;
  std::chrono::steady_clock::time_point retry_at;
  Done deferred;               // to be completed by the thread
  // Atomic because CancelRoutine sets it without the mutex.
  std::atomic<bool> cancel_seen{false};
  int epoll_fd = -1;
  int wake_fd = -1;
  bool stop = false;
  std::thread thread;
  // Sockets held by endpoints: NewSocket and accept add, CloseSocket subtracts.
  ULONG sockets = 0;
  // Indexed by the minor function code.
  FailRule rules[TDI_QUERY_INFORMATION + 1];
  FailRule open_rule;
  std::deque<ULONG> send_lengths;  // the last kKeptSendLengths only: a node sends for ever
  // Completion hooks; under hold_mutex, which is taken without `mutex` held.
  std::mutex hold_mutex;
  bool hold = false;
  std::vector<Finished> held;
};

std::atomic<TransportCompletion> g_completion{TransportCompletion::kInlineWhenReady};

TransportState& State() {
  static TransportState* state = new TransportState;  // never destroyed: the thread may outlive exit
  return *state;
}

// Answers null for a missing file object, one without a context, and a context whose magic does
// not match.
Endpoint* EndpointOf(PFILE_OBJECT file) {
  if (!file) return nullptr;
  auto* e = static_cast<Endpoint*>(file->FsContext);
  return e && e->magic == kEndpointMagic ? e : nullptr;
}

// Call it with errno taken straight after the failing call, before a close or another socket call
// can overwrite it.
NTSTATUS StatusFromErrno(int error) {
  switch (error) {
    case EADDRINUSE:
      return STATUS_SHARING_VIOLATION;
    case ECONNREFUSED:
      return STATUS_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
      return STATUS_CONNECTION_RESET;
    case ECONNABORTED:
      return STATUS_CONNECTION_ABORTED;
    case ENETUNREACH:
    case ENETDOWN:
      return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return STATUS_HOST_UNREACHABLE;
    case ETIMEDOUT:
      return STATUS_IO_TIMEOUT;
    case EADDRNOTAVAIL:
      return STATUS_INVALID_ADDRESS_COMPONENT;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_UNEXPECTED_NETWORK_ERROR;
  }
}

// ---- Addresses --------------------------------------------------------------------------------

// The IPv4 address of a TRANSPORT_ADDRESS of `length` bytes; false when it holds none.
bool ParseAddress(const void* data, LONG length, sockaddr_in* out) {
  // The length is checked before the copy, and the copy lets the caller's block have any
  // alignment.
  if (!data || length < LONG(sizeof(TA_IP_ADDRESS))) return false;
  TA_IP_ADDRESS a;
  std::memcpy(&a, data, sizeof a);
  if (a.TAAddressCount < 1 || a.Address[0].AddressType != TDI_ADDRESS_TYPE_IP ||
      a.Address[0].AddressLength < TDI_ADDRESS_LENGTH_IP) {
    return false;
  }
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // Port and address are copied without swapping, so both structures hold them in network byte
  // order.
  out->sin_port = a.Address[0].Address[0].sin_port;
  out->sin_addr.s_addr = a.Address[0].Address[0].in_addr;
  return true;
}

bool ParseRemote(PTDI_CONNECTION_INFORMATION info, sockaddr_in* out) {
  return info && ParseAddress(info->RemoteAddress, info->RemoteAddressLength, out);
}

// Writes the peer's address into a connection information block, when it has room for one.
void ReturnAddress(PTDI_CONNECTION_INFORMATION info, const sockaddr_in& peer) {
  // A block that is absent or too small is left as it was, and the request that carries it still
  // succeeds.
  if (!info || !info->RemoteAddress || info->RemoteAddressLength < LONG(sizeof(TA_IP_ADDRESS))) return;
  TA_IP_ADDRESS a;
  TdiInitIpAddress(&a, peer.sin_addr.s_addr, peer.sin_port);
  std::memcpy(info->RemoteAddress, &a, sizeof a);
  info->RemoteAddressLength = sizeof a;
}

// ---- Sockets ----------------------------------------------------------------------------------

void Watch(TransportState& s, Endpoint* e) {
  epoll_event ev{};
  // Edge-triggered: epoll reports a change once and does not repeat it while data waits. The work
  // loops therefore run until the socket would block or no request is left, and a new request is
  // always tried straight away, since the edge for data already there may be long past.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = e;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, e->fd, &ev);
}

// Closes the endpoint's socket; with `reset`, a zero-linger close, so that a TCP peer sees a reset.
void CloseSocket(TransportState& s, Endpoint* e, bool reset) {
  // A descriptor of -1 means closed, which makes a second call harmless and keeps the socket count
  // right. The connection state is left for the caller to set.
  if (e->fd < 0) return;
  if (reset) {
    linger l{1, 0};
    setsockopt(e->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, e->fd, nullptr);
  close(e->fd);
  e->fd = -1;
  --s.sockets;
}

int NewSocket(TransportState& s, bool tcp) {
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Counted here, so a successful descriptor has to be stored in an endpoint, whose CloseSocket
  // takes it off the count.
  if (fd >= 0) ++s.sockets;
  return fd;
}

bool SetCongestionControl(int fd, const std::string& name) {
  return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), socklen_t(name.size())) == 0;
}

// The options of a connection's socket: no delay, and the transport's congestion control when it
// names one (the start made sure that the host takes it).
void ConfigureConnection(const TransportState& s, int fd) {
  // TCP_NODELAY turns off Nagle's algorithm, so a small message does not wait for the
  // acknowledgement of earlier data.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!s.options.congestion_control.empty()) SetCongestionControl(fd, s.options.congestion_control);
}

// Tries the congestion control on a socket of its own; when the host refuses it (not built, or not
// permitted), connections keep the host's default.
void CheckCongestionControl(TransportState& s) {
  if (s.options.congestion_control.empty()) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && SetCongestionControl(fd, s.options.congestion_control)) {
    close(fd);
    return;
  }
  // Saved before close, which may change errno.
  const int error = errno;
  if (fd >= 0) close(fd);
  DbgPrint("Tcpip: congestion control \"%s\" refused (%s): connections keep the host's default\n",
           s.options.congestion_control.c_str(), std::strerror(error));
  // An empty name makes address creation and ConfigureConnection skip the option from here on.
  s.options.congestion_control.clear();
}

// The pieces of the MDL chain from `skip` bytes on, at most `length` bytes in all. False when a
// piece has no system address.
bool GatherMdl(PMDL mdl, ULONG skip, ULONG length, std::vector<iovec>* pieces) {
  pieces->clear();
  // At most 64 pieces go into one call. For a stream send the rest follows in a later round, as
  // `sent` grows by what was taken.
  for (; mdl && length > 0 && pieces->size() < 64; mdl = mdl->Next) {
    ULONG count = MmGetMdlByteCount(mdl);
    // Steps over whole MDLs, empty ones included. With MDLs of 100 and 200 bytes, skip 150 and
    // length 120, the first leaves skip at 50 and the second yields 120 bytes from its offset 50.
    if (skip >= count) {
      skip -= count;
      continue;
    }
    auto* base = static_cast<char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (!base) return false;
    ULONG take = std::min(count - skip, length);
    pieces->push_back(iovec{base + skip, take});
    length -= take;
    // Only the first piece starts inside its MDL; the later ones start at byte 0.
    skip = 0;
  }
  return true;
}

ULONG MdlChainLength(PMDL mdl) {
  ULONG n = 0;
  for (; mdl; mdl = mdl->Next) n += MmGetMdlByteCount(mdl);
  return n;
}

// ---- Finishing requests -----------------------------------------------------------------------

void Finish(Done& done, PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  // Detaches the cancel routine first, so that a cancel from now on does not call into the
  // transport for this request. The caller takes the request off its queue and later completes the
  // list. This runs under the mutex and takes the cancel lock, so nothing that holds the cancel
  // lock may wait for the mutex.
  IoSetCancelRoutine(irp, nullptr);
  // A cancel routine that was already called reads the request's cancel IRQL under the cancel
  // lock: wait for it to have done so before the request can be completed and freed.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoReleaseCancelSpinLock(irql);
  done.push_back(Finished{irp, status, information});
}

void FinishAll(Done& done, std::deque<PIRP>& queue, NTSTATUS status) {
  while (!queue.empty()) {
    Finish(done, queue.front(), status);
    queue.pop_front();
  }
}

void CompleteList(Done& done) {
  for (const Finished& f : done) {
    f.irp->IoStatus.Status = f.status;
    f.irp->IoStatus.Information = f.information;
    // The IRP may be freed by this call, and a completion routine may send the transport a new
    // request, which takes the mutex: it must not be held here.
    IoCompleteRequest(f.irp, IO_NETWORK_INCREMENT);
  }
  // Emptied so that the epoll thread can use the same list again in its next round.
  done.clear();
}

// Completes the finished requests (without the transport's mutex), or keeps them while held.
void CompleteFinished(TransportState& s, Done& done) {
  if (done.empty()) return;
  {
    std::lock_guard<std::mutex> lock(s.hold_mutex);
    if (s.hold) {
      s.held.insert(s.held.end(), done.begin(), done.end());
      done.clear();
      return;
    }
  }
  CompleteList(done);
}

void Wake(TransportState& s) {
  std::uint64_t one = 1;
  // The eventfd adds up its writes, so several wakes before the thread reads it become one.
  [[maybe_unused]] ssize_t n = write(s.wake_fd, &one, sizeof one);
}

// ---- The work on one endpoint (under the mutex) -----------------------------------------------

void BreakConnection(TransportState& s, Endpoint* c, NTSTATUS status, bool reset, Done& done) {
  // Closes the socket and ends both queues with the same status. The status is also stored, so
  // that sends and receives that come later learn why the connection ended.
  CloseSocket(s, c, reset);
  c->state = ConnState::kBroken;
  c->broken = status;
  FinishAll(done, c->sends, status);
  FinishAll(done, c->receives, status);
  c->sent = 0;
}

void ProcessConnected(TransportState& s, Endpoint* c, Done& done) {
  std::vector<iovec> pieces;
  // One send may take several calls. If 600 of 1000 bytes are taken, `sent` is 600 and the next
  // round gathers the remaining 400; the request finishes only when all 1000 have been handed to
  // the socket. Only the head is in progress, which keeps the byte stream in request order.
  while (!c->sends.empty() && c->state == ConnState::kConnected) {
    PIRP irp = c->sends.front();
    ULONG length = TdiRequestParameters<TDI_REQUEST_KERNEL_SEND>(IoGetCurrentIrpStackLocation(irp))->SendLength;
    if (!GatherMdl(irp->MdlAddress, c->sent, length - c->sent, &pieces)) {
      c->sends.pop_front();
      Finish(done, irp, STATUS_INSUFFICIENT_RESOURCES);
      continue;
    }
    msghdr m{};
    m.msg_iov = pieces.data();
    m.msg_iovlen = pieces.size();
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // The socket buffer is full: the request stays at the head, with its progress in `sent`.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      BreakConnection(s, c, StatusFromErrno(errno), false, done);
      // BreakConnection has already finished this request along with the others, so it must not be
      // finished again here.
      return;
    }
    c->sent += ULONG(n);
    if (c->sent >= length) {
      c->sends.pop_front();
      c->sent = 0;
      Finish(done, irp, STATUS_SUCCESS, length);
    }
  }
  // A receive finishes with whatever has arrived and does not wait to fill its buffer: 100 waiting
  // bytes complete a 4096-byte receive with 100.
  while (!c->receives.empty() && c->state == ConnState::kConnected) {
    PIRP irp = c->receives.front();
    if (c->peer_closed) {
      c->receives.pop_front();
      Finish(done, irp, STATUS_SUCCESS, 0);
      continue;
    }
    ULONG length =
        TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetCurrentIrpStackLocation(irp))->ReceiveLength;
    if (!GatherMdl(irp->MdlAddress, 0, length, &pieces)) {
      c->receives.pop_front();
      Finish(done, irp, STATUS_INSUFFICIENT_RESOURCES);
      continue;
    }
    msghdr m{};
    m.msg_iov = pieces.data();
    m.msg_iovlen = pieces.size();
    ssize_t n = recvmsg(c->fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      // Nothing has arrived: the receive stays queued until the socket becomes readable.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      BreakConnection(s, c, StatusFromErrno(errno), false, done);
      return;
    }
    if (n == 0) c->peer_closed = true;  // an orderly close: this and later receives get no bytes
    c->receives.pop_front();
    Finish(done, irp, STATUS_SUCCESS, ULONG_PTR(n));
  }
}

void ProcessConnecting(TransportState& s, Endpoint* c, Done& done) {
  int error = 0;
  socklen_t len = sizeof error;
  // Reads and clears the result of the connect. Zero can also mean that it is still under way, so
  // getpeername settles it: ENOTCONN then means wait for the next event.
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  if (error == 0 && getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    if (errno == ENOTCONN) return;  // still connecting
    error = errno;
  }
  PIRP irp = c->pending;
  c->pending = nullptr;
  if (error != 0) {
    CloseSocket(s, c, false);
    // Back to idle rather than broken, so that the connection object can listen or connect again.
    c->state = ConnState::kIdle;
    Finish(done, irp, StatusFromErrno(error));
    return;
  }
  c->state = ConnState::kConnected;
  ReturnAddress(TdiRequestParameters<TDI_REQUEST_KERNEL>(IoGetCurrentIrpStackLocation(irp))->ReturnConnectionInformation,
                peer);
  Finish(done, irp, STATUS_SUCCESS);
}

void ProcessAddress(TransportState& s, Endpoint* a, Done& done) {
  if (a->fd < 0) return;
  if (a->tcp) {
    // Accepts only while a listen is posted. Other peers wait in the kernel's backlog, and the
    // next TDI_LISTEN runs this loop again to collect them.
    while (a->listening && !a->listeners.empty()) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(a->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // That one peer has gone away; another may be waiting behind it, and no new edge would
        // announce it.
        if (errno == ECONNABORTED || errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The connection stays queued, but the listening socket signals only new arrivals:
          // without a retry it would wait for the next peer to connect.
          if (s.accept_retry.empty()) s.retry_at = std::chrono::steady_clock::now() + kAcceptRetry;
          s.accept_retry.insert(a);
          Wake(s);  // the thread may be asleep without a deadline
        }
        break;  // nothing waiting (or the socket failed: the listens stay posted)
      }
      ++s.sockets;
      Endpoint* c = a->listeners.front();
      a->listeners.pop_front();
      ConfigureConnection(s, fd);
      c->fd = fd;
      c->state = ConnState::kConnected;
      c->peer_closed = false;
      // Adding a descriptor to epoll reports what is ready already, so data that came with the
      // connection is not missed.
      Watch(s, c);
      PIRP irp = c->pending;
      c->pending = nullptr;
      ReturnAddress(
          TdiRequestParameters<TDI_REQUEST_KERNEL>(IoGetCurrentIrpStackLocation(irp))->ReturnConnectionInformation,
          peer);
      Finish(done, irp, STATUS_SUCCESS);
    }
    return;
  }
  std::vector<iovec> pieces;
  // Each datagram succeeds or fails by itself: an error finishes its own request and leaves the
  // socket and the rest of the queue in use.
  while (!a->datagram_sends.empty()) {
    PIRP irp = a->datagram_sends.front();
    auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_SENDDG>(IoGetCurrentIrpStackLocation(irp));
    sockaddr_in to{};
    if (!ParseRemote(p->SendDatagramInformation, &to)) {
      a->datagram_sends.pop_front();
      Finish(done, irp, STATUS_INVALID_ADDRESS_COMPONENT);
      continue;
    }
    if (!GatherMdl(irp->MdlAddress, 0, p->SendLength, &pieces)) {
      a->datagram_sends.pop_front();
      Finish(done, irp, STATUS_INSUFFICIENT_RESOURCES);
      continue;
    }
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = pieces.data();
    m.msg_iovlen = pieces.size();
    ssize_t n = sendmsg(a->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Tested before the request leaves the queue, so that one that would block keeps its place.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    a->datagram_sends.pop_front();
    if (n < 0) {
      Finish(done, irp, StatusFromErrno(errno));
    } else {
      Finish(done, irp, STATUS_SUCCESS, ULONG_PTR(n));
    }
  }
  while (!a->datagram_receives.empty()) {
    PIRP irp = a->datagram_receives.front();
    auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVEDG>(IoGetCurrentIrpStackLocation(irp));
    if (!GatherMdl(irp->MdlAddress, 0, p->ReceiveLength, &pieces)) {
      a->datagram_receives.pop_front();
      Finish(done, irp, STATUS_INSUFFICIENT_RESOURCES);
      continue;
    }
    ULONG room = 0;
    // The space that the gathered pieces offer, which can be less than ReceiveLength when the
    // chain was cut at 64 pieces.
    for (const iovec& v : pieces) room += ULONG(v.iov_len);
    sockaddr_in from{};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = pieces.data();
    m.msg_iovlen = pieces.size();
    // MSG_TRUNC makes recvmsg answer the datagram's full length even when it did not fit. A
    // 1500-byte datagram in 1000 bytes of room then finishes with STATUS_BUFFER_OVERFLOW and
    // information 1000; the other 500 bytes are lost.
    ssize_t n = recvmsg(a->fd, &m, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    a->datagram_receives.pop_front();
    if (n < 0) {
      Finish(done, irp, StatusFromErrno(errno));
      continue;
    }
    ReturnAddress(p->ReturnDatagramInformation, from);
    if (ULONG(n) > room) {
      Finish(done, irp, STATUS_BUFFER_OVERFLOW, room);
    } else {
      Finish(done, irp, STATUS_SUCCESS, ULONG_PTR(n));
    }
  }
}

// Finishes the cancelled requests of the endpoint.
void ProcessCancelled(TransportState& s, Endpoint* e, Done& done) {
  // Looks at the Cancel flag of each queued request, because CancelRoutine records only that some
  // request was cancelled, not which.
  auto sweep = [&](std::deque<PIRP>& queue, bool head_in_progress) {
    for (auto it = queue.begin(); it != queue.end();) {
      // A send that has begun to leave cannot be taken back: it finishes.
      if ((*it)->Cancel && !(head_in_progress && it == queue.begin() && e->sent > 0)) {
        Finish(done, *it, STATUS_CANCELLED);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  };
  sweep(e->datagram_sends, false);
  sweep(e->datagram_receives, false);
  sweep(e->sends, true);
  sweep(e->receives, false);
  if (e->pending && e->pending->Cancel) {
    if (e->state == ConnState::kListening && e->address) {
      auto& l = e->address->listeners;
      // Must leave the listeners before `pending` is cleared, or ProcessAddress would hand a peer
      // to a connection with no request to finish.
      l.erase(std::remove(l.begin(), l.end(), e), l.end());
    }
    // Tested before the state is reset below. The half-made connection has no other use, so its
    // socket goes too.
    if (e->state == ConnState::kConnecting) CloseSocket(s, e, true);
    e->state = ConnState::kIdle;
    Finish(done, e->pending, STATUS_CANCELLED);
    e->pending = nullptr;
  }
}

void Process(TransportState& s, Endpoint* e, Done& done) {
  if (e->kind == Kind::kAddress) {
    ProcessAddress(s, e, done);
  } else if (e->kind == Kind::kConnection) {
    // Separate tests, not a chain: a connect that has just completed goes on to the connected work
    // in the same pass, and a connection that breaks there falls through to the last test.
    if (e->state == ConnState::kConnecting) ProcessConnecting(s, e, done);
    if (e->state == ConnState::kConnected) ProcessConnected(s, e, done);
    if (e->state == ConnState::kBroken) {
      FinishAll(done, e->sends, e->broken);
      FinishAll(done, e->receives, e->broken);
    }
  }
}

void CancelRoutine(PDEVICE_OBJECT, PIRP irp) {
  // The cancel lock is held on entry and must be released at this IRQL, which has to be read
  // before the release: once the lock is free, Finish may let the IRP be completed and freed.
  KIRQL irql = irp->CancelIrql;
  TransportState& s = State();
  // Takes no mutex, because Finish takes the cancel lock while holding it and the two orders would
  // deadlock. The flag is set before the wake, so that the thread finds it when it looks.
  s.cancel_seen = true;
  Wake(s);
  IoReleaseCancelSpinLock(irql);
}

// Queues a request that waits on the endpoint. Under the mutex.
void Enqueue(PIRP irp, Endpoint* e) {
  irp->Tail.Overlay.DriverContext[0] = e;
  IoSetCancelRoutine(irp, CancelRoutine);
  // A request cancelled before the routine was installed would not have it called, so the flag is
  // tested afterwards and raised here for the thread's next sweep.
  if (irp->Cancel) State().cancel_seen = true;
}

// ---- The epoll thread -------------------------------------------------------------------------

// A peer that waits for an answer sends its next message soon after it: having finished its work,
// the thread polls for more up to kNetSpin (about a round trip of a request to the other node) before
// it sleeps, while its recent waits were that short (a durable write's reply, mostly long and now and
// then quick, seldom starts a poll). A bound much below the round trip would let the polling stop for
// good once one wake made the round trip longer.
constexpr std::chrono::microseconds kNetSpin{200};
constexpr std::chrono::microseconds kNetSpinWorthwhile{300};

// Waits for events, at most `timeout_ms` unless it is -1; polls first when `spin`.
int WaitForEvents(TransportState* s, epoll_event* events, int room, bool spin, int timeout_ms) {
  if (spin) {
    const auto started = std::chrono::steady_clock::now();
    zhk::SpinForInput(s->epoll_fd, [&] { return std::chrono::steady_clock::now() - started < kNetSpin; });
  }
  return epoll_wait(s->epoll_fd, events, room, timeout_ms);
}

// Under the mutex: the milliseconds until the next accept retry is due, -1 when none is.
int RetryTimeout(const TransportState& s) {
  if (s.accept_retry.empty()) return -1;
  const auto left = s.retry_at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: 0.4 ms left becomes 1. Rounded down it would be 0, which means due, and the retry
  // would run early.
  return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EpollMain(TransportState* s) {
  // Gives the thread a kernel identity at DISPATCH_LEVEL, the level at which completion routines
  // called from here run.
  internal::ThreadState state;
  state.kernel_thread = true;
  state.irql = DISPATCH_LEVEL;
  internal::SetSelf(&state);
  epoll_event events[64];
  Done done;
  zhk::PollTrigger polls{kNetSpinWorthwhile};
  int timeout_ms = -1;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    int n = WaitForEvents(s, events, 64, polls.Poll(), timeout_ms);
    polls.Waited(std::chrono::steady_clock::now() - started);
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->stop) break;
      std::set<Endpoint*> ready;
      ready.swap(s->kicked);
      // Addresses whose accept failed stay in the set until the deadline, then all join this pass.
      // One that fails again puts itself back with a new deadline.
      if (!s->accept_retry.empty() && RetryTimeout(*s) == 0) {
        ready.insert(s->accept_retry.begin(), s->accept_retry.end());
        s->accept_retry.clear();
      }
      for (int i = 0; i < n; ++i) {
        // A null pointer marks the wake descriptor. It has to be read, because it is
        // level-triggered and would otherwise end every wait at once.
        if (events[i].data.ptr == nullptr) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = read(s->wake_fd, &count, sizeof count);
        } else {
          ready.insert(static_cast<Endpoint*>(events[i].data.ptr));
        }
      }
      // Cleared before the sweep, so that a cancel arriving during it sets the flag again and gets
      // another pass.
      if (s->cancel_seen.exchange(false)) {
        for (Endpoint* e : s->endpoints) ProcessCancelled(*s, e, done);
      }
      for (Endpoint* e : ready) {
        // An endpoint may have been cleaned up, and even freed, between the wait and the lock.
        // Until the lookup succeeds the pointer is only compared, not followed.
        if (s->endpoints.count(e)) Process(*s, e, done);
      }
      done.insert(done.end(), s->deferred.begin(), s->deferred.end());
      s->deferred.clear();
      // Worked out after the processing, which may have added a retry, and used for the next wait.
      timeout_ms = RetryTimeout(*s);
    }
    CompleteFinished(*s, done);
  }
  state.irql = PASSIVE_LEVEL;
  internal::SetSelf(nullptr);
}

// ---- Dispatch ---------------------------------------------------------------------------------

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Answers the parameter, because the IRP may be gone after completion.
  return status;
}

// Finds the extended attribute `name` in the create request's buffer; false when the buffer is
// malformed or lacks it.
bool FindEa(PIRP irp, ULONG length, const char* name, const UCHAR** value, USHORT* value_length) {
  auto* base = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  if (!base) return false;
  ULONG offset = 0;
  for (;;) {
    // `offset` does not pass `length`, so the unsigned difference cannot wrap; fewer bytes than a
    // header means a malformed list.
    if (length - offset < offsetof(FILE_FULL_EA_INFORMATION, EaName)) return false;
    FILE_FULL_EA_INFORMATION ea;
    std::memcpy(&ea, base + offset, offsetof(FILE_FULL_EA_INFORMATION, EaName));
    // Header, name, its terminating zero and value. The header is 8 bytes, so a 16-byte name with
    // a 22-byte value needs 8 + 16 + 1 + 22 = 47. The entry is checked against the rest of the
    // buffer before its name is read.
    ULONG need = offsetof(FILE_FULL_EA_INFORMATION, EaName) + ea.EaNameLength + 1 + ea.EaValueLength;
    if (need > length - offset) return false;
    const char* ea_name = reinterpret_cast<const char*>(base + offset + offsetof(FILE_FULL_EA_INFORMATION, EaName));
    // An exact match, case included. The value handed out points into the request's own buffer, so
    // it has to be used before the request completes.
    if (ea.EaNameLength == std::strlen(name) && std::memcmp(ea_name, name, ea.EaNameLength) == 0) {
      *value = reinterpret_cast<const UCHAR*>(ea_name) + ea.EaNameLength + 1;
      *value_length = ea.EaValueLength;
      return true;
    }
    // Zero marks the last entry. The offset counts from this entry, and one that leads past the
    // buffer ends the search.
    if (ea.NextEntryOffset == 0 || ea.NextEntryOffset > length - offset) return false;
    offset += ea.NextEntryOffset;
  }
}

Endpoint* NewEndpoint(Kind kind, bool tcp) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Endpoint), kEndpointTag);
  if (!block) return nullptr;
  // Placement new, because the pool returns raw memory while the endpoint holds deques and a
  // vector. FreeEndpoint runs the destructor by hand for the same reason, and does not close the
  // socket.
  auto* e = new (block) Endpoint;
  e->kind = kind;
  e->tcp = tcp;
  return e;
}

void FreeEndpoint(Endpoint* e) {
  e->~Endpoint();
  ExFreePoolWithTag(e, kEndpointTag);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  TransportState& s = State();
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const bool tcp = device == s.tcp;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open_rule.countdown > 0 && --s.open_rule.countdown == 0) return CompleteNow(irp, s.open_rule.status);
  }
  const ULONG ea_length = sp->Parameters.Create.EaLength;
  const UCHAR* value = nullptr;
  USHORT value_length = 0;
  Endpoint* e = nullptr;
  // The extended attributes decide the kind of object: none gives a control object, a transport
  // address an address object, and a connection context a connection.
  if (ea_length == 0) {
    e = NewEndpoint(Kind::kControl, tcp);
  } else if (FindEa(irp, ea_length, TdiTransportAddress, &value, &value_length)) {
    sockaddr_in local{};
    if (!ParseAddress(value, value_length, &local)) return CompleteNow(irp, STATUS_INVALID_ADDRESS_COMPONENT);
    e = NewEndpoint(Kind::kAddress, tcp);
    if (!e) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
    // Remembered because bind picks a real port, after which the socket no longer shows that the
    // caller left it open. TDI_CONNECT needs to know.
    e->any_port = local.sin_port == 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    e->fd = NewSocket(s, tcp);
    if (e->fd < 0) {
      NTSTATUS status = StatusFromErrno(errno);
      FreeEndpoint(e);
      return CompleteNow(irp, status);
    }
    int one = 1;
    if (sp->Parameters.Create.ShareAccess != 0) setsockopt(e->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!tcp) setsockopt(e->fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // The connections it accepts start with its congestion control (taking another one later
    // would keep what the first one set up, such as pacing).
    if (tcp && !s.options.congestion_control.empty()) SetCongestionControl(e->fd, s.options.congestion_control);
    if (bind(e->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      NTSTATUS status = StatusFromErrno(errno);
      CloseSocket(s, e, false);
      FreeEndpoint(e);
      return CompleteNow(irp, status);
    }
    // The endpoint is not in the set yet, so the thread drops an event that comes now. Nothing is
    // lost: no request is queued, and each later one is tried when it arrives.
    Watch(s, e);
  } else if (FindEa(irp, ea_length, TdiConnectionContext, &value, &value_length)) {
    if (!tcp) return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    e = NewEndpoint(Kind::kConnection, tcp);
    // A shorter value fills only the first bytes of the context and the rest stay zero; a longer
    // one is cut.
    if (e) std::memcpy(&e->context, value, std::min<size_t>(value_length, sizeof e->context));
  } else {
    return CompleteNow(irp, STATUS_INVALID_PARAMETER);
  }
  if (!e) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.endpoints.insert(e);
  }
  sp->FileObject->FsContext = e;
  return CompleteNow(irp, STATUS_SUCCESS);
}

// Under the mutex: detaches the connection from its address.
void Disassociate(Endpoint* c) {
  if (!c->address) return;
  // Leaves both lists: `associated` holds every connection tied to the address, `listeners` only
  // those with a posted listen.
  auto& list = c->address->associated;
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  auto& l = c->address->listeners;
  l.erase(std::remove(l.begin(), l.end(), c), l.end());
  c->address = nullptr;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
  TransportState& s = State();
  Endpoint* e = EndpointOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
  Done done;
  if (e) {
    std::lock_guard<std::mutex> lock(s.mutex);
    FinishAll(done, e->datagram_sends, STATUS_CANCELLED);
    FinishAll(done, e->datagram_receives, STATUS_CANCELLED);
    FinishAll(done, e->sends, STATUS_CANCELLED);
    FinishAll(done, e->receives, STATUS_CANCELLED);
    // A listen or connect is finished before the state is torn down, so that its requester gets an
    // answer.
    if (e->pending) {
      Finish(done, e->pending, STATUS_CANCELLED);
      e->pending = nullptr;
    }
    if (e->kind == Kind::kConnection) {
      Disassociate(e);
      // An established connection is reset, so its peer sees an abort rather than an orderly
      // close.
      CloseSocket(s, e, e->state == ConnState::kConnected);
    } else if (e->kind == Kind::kAddress) {
      // Walks a copy because Disassociate erases from the list. Connections with a waiting listen
      // or connect lose it and become idle; established ones keep their sockets and lose only the
      // link to the address.
      for (Endpoint* c : std::vector<Endpoint*>(e->associated)) {
        if (c->pending) {
          Finish(done, c->pending, STATUS_CANCELLED);
          c->pending = nullptr;
          if (c->state == ConnState::kConnecting) CloseSocket(s, c, true);
          c->state = ConnState::kIdle;
        }
        Disassociate(c);
      }
      CloseSocket(s, e, false);
    }
    // Out of every set while the mutex is held, so the epoll thread no longer reaches the endpoint
    // and DispatchClose can free it without locking.
    s.endpoints.erase(e);
    s.kicked.erase(e);
    s.accept_retry.erase(e);
  }
  CompleteFinished(s, done);
  return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (Endpoint* e = EndpointOf(file)) {
    // The file object stops pointing at the block before it is freed, so a later EndpointOf finds
    // nothing.
    file->FsContext = nullptr;
    FreeEndpoint(e);
  }
  return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS QueryInformation(TransportState& s, bool tcp, PIRP irp) {
  auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_QUERY_INFORMATION>(IoGetCurrentIrpStackLocation(irp));
  if (p->QueryType != TDI_QUERY_PROVIDER_INFO) return CompleteNow(irp, STATUS_NOT_IMPLEMENTED);
  if (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < sizeof(TDI_PROVIDER_INFO)) {
    return CompleteNow(irp, STATUS_BUFFER_TOO_SMALL);
  }
  void* buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (!buffer) return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES);
  TDI_PROVIDER_INFO info{};
  info.Version = 0x0200;
  // For TCP this is the configured limit; UDP cannot send more than one datagram holds.
  info.MaxSendSize = tcp ? s.options.max_send_size : kMaxDatagram;
  info.MaxDatagramSize = kMaxDatagram;
  KeQuerySystemTime(&info.StartTime);
  std::memcpy(buffer, &info, sizeof info);
  return CompleteNow(irp, STATUS_SUCCESS, sizeof info);
}

// Checks a request against its endpoint and queues it (or finishes it at once into `done`).
// Under the mutex. Answers the endpoint to process, or nullptr.
Endpoint* Accept(TransportState& s, Endpoint* e, PIRP irp, Done& done) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  // Finishes the request at once and answers no endpoint to process. It serves successes as well,
  // for requests that have nothing to wait for.
  auto fail = [&](NTSTATUS status) -> Endpoint* {
    Finish(done, irp, status);
    return nullptr;
  };
  const bool connection = e->kind == Kind::kConnection;
  switch (sp->MinorFunction) {
    case TDI_ASSOCIATE_ADDRESS: {
      if (!connection) return fail(STATUS_INVALID_DEVICE_REQUEST);
      if (e->address) return fail(STATUS_ADDRESS_ALREADY_ASSOCIATED);
      auto* p = TdiRequestParameters<TDI_REQUEST_KERNEL_ASSOCIATE>(sp);
      Endpoint* a = nullptr;
      PVOID object = nullptr;
      // A handle that resolves wins; otherwise the object pointer is used.
      if (p->AddressHandle &&
          NT_SUCCESS(ObReferenceObjectByHandle(p->AddressHandle, 0, IoFileObjectType, KernelMode, &object, nullptr))) {
        a = EndpointOf(static_cast<PFILE_OBJECT>(object));
        // The reference can go at once: the link lasts until Disassociate, which cleanup of either
        // side calls under this same mutex.
        ObDereferenceObject(object);
      } else if (p->AddressObject) {
        a = EndpointOf(p->AddressObject);
      }
      // The last test refuses an address that has been cleaned up but not yet closed.
      if (!a || a->kind != Kind::kAddress || !a->tcp || !s.endpoints.count(a)) {
        return fail(STATUS_INVALID_HANDLE);
      }
      e->address = a;
      a->associated.push_back(e);
      return fail(STATUS_SUCCESS);
    }
    case TDI_DISASSOCIATE_ADDRESS:
      if (!connection || !e->address) return fail(STATUS_INVALID_DEVICE_REQUEST);
      // An active connection, or one with a listen or connect waiting, has to be ended first.
      if (e->pending || e->state == ConnState::kConnected) return fail(STATUS_INVALID_DEVICE_STATE);
      CloseSocket(s, e, false);
      e->state = ConnState::kIdle;
      Disassociate(e);
      return fail(STATUS_SUCCESS);
    case TDI_LISTEN: {
      if (!connection || !e->address) return fail(STATUS_INVALID_DEVICE_STATE);
      if (e->state != ConnState::kIdle) return fail(STATUS_INVALID_DEVICE_STATE);
      Endpoint* a = e->address;
      // The socket starts to listen with the first posted listen; later ones only join the queue.
      if (!a->listening) {
        if (a->fd < 0 || listen(a->fd, kBacklog) != 0) return fail(StatusFromErrno(errno));
        a->listening = true;
      }
      CloseSocket(s, e, false);
      e->peer_closed = false;
      e->state = ConnState::kListening;
      e->pending = irp;
      Enqueue(irp, e);
      a->listeners.push_back(e);
      // Answers the address, not the connection, because that is where accepting happens. A peer
      // already in the backlog can complete the listen within this call.
      return a;
    }
    case TDI_CONNECT: {
      if (!connection || !e->address) return fail(STATUS_INVALID_DEVICE_STATE);
      if (e->state != ConnState::kIdle && e->state != ConnState::kBroken) return fail(STATUS_INVALID_DEVICE_STATE);
      sockaddr_in to{};
      if (!ParseRemote(TdiRequestParameters<TDI_REQUEST_KERNEL>(sp)->RequestConnectionInformation, &to)) {
        return fail(STATUS_INVALID_ADDRESS_COMPONENT);
      }
      sockaddr_in local{};
      socklen_t len = sizeof local;
      // The connection has a socket of its own but should leave from the address object's IP,
      // which is read back from the bound socket.
      getsockname(e->address->fd, reinterpret_cast<sockaddr*>(&local), &len);
      CloseSocket(s, e, false);
      e->fd = NewSocket(s, true);
      if (e->fd < 0) return fail(StatusFromErrno(errno));
      int one = 1;
      // The address object's socket is bound to the same port, so sharing it needs this option.
      setsockopt(e->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Connections from an address opened with port 0 take a port each, so that several of them
      // may reach one peer; a listening address's port cannot be shared with an outgoing one.
      if (e->address->any_port || e->address->listening) local.sin_port = 0;
      ConfigureConnection(s, e->fd);
      // EINPROGRESS is the usual answer of a non-blocking connect; ProcessConnecting learns the
      // outcome later.
      if (bind(e->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          (connect(e->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        // Taken before CloseSocket, whose calls can change errno.
        NTSTATUS status = StatusFromErrno(errno);
        CloseSocket(s, e, false);
        e->state = ConnState::kIdle;
        return fail(status);
      }
      e->peer_closed = false;
      e->state = ConnState::kConnecting;
      e->pending = irp;
      Enqueue(irp, e);
      Watch(s, e);
      return e;
    }
    case TDI_DISCONNECT: {
      if (!connection) return fail(STATUS_INVALID_DEVICE_REQUEST);
      if (e->state != ConnState::kConnected && e->state != ConnState::kBroken) return fail(STATUS_INVALID_CONNECTION);
      if (TdiRequestParameters<TDI_REQUEST_KERNEL>(sp)->RequestFlags & TDI_DISCONNECT_RELEASE) {
        // Ends only the sending direction. The state stays kConnected, so receives go on until the
        // peer closes too.
        if (e->state == ConnState::kConnected) shutdown(e->fd, SHUT_WR);
        return fail(STATUS_SUCCESS);
      }
      BreakConnection(s, e, STATUS_CONNECTION_ABORTED, true, done);
      // An abort leaves the object idle, overriding the kBroken that BreakConnection set, so it
      // can listen or connect again.
      e->state = ConnState::kIdle;
      return fail(STATUS_SUCCESS);
    }
    case TDI_SEND:
    case TDI_RECEIVE: {
      if (!connection) return fail(STATUS_INVALID_DEVICE_REQUEST);
      // Reports the reason for the break, such as a reset, rather than a plain lack of connection.
      if (e->state == ConnState::kBroken) return fail(e->broken);
      if (e->state != ConnState::kConnected) return fail(STATUS_INVALID_CONNECTION);
      const bool send = sp->MinorFunction == TDI_SEND;
      ULONG length = send ? TdiRequestParameters<TDI_REQUEST_KERNEL_SEND>(sp)->SendLength
                          : TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVE>(sp)->ReceiveLength;
      // Zero is refused because a receive that finishes with 0 bytes means that the peer closed.
      // The MDL chain has to cover the whole length.
      if (length == 0 || MdlChainLength(irp->MdlAddress) < length) return fail(STATUS_INVALID_PARAMETER);
      if (send) {
        // The oldest length makes room for the new one, so the record does not grow beyond
        // kKeptSendLengths.
        if (s.send_lengths.size() == kKeptSendLengths) s.send_lengths.pop_front();
        s.send_lengths.push_back(length);
      }
      Enqueue(irp, e);
      (send ? e->sends : e->receives).push_back(irp);
      return e;
    }
    case TDI_SEND_DATAGRAM:
    case TDI_RECEIVE_DATAGRAM: {
      if (e->kind != Kind::kAddress || e->tcp) return fail(STATUS_INVALID_DEVICE_REQUEST);
      const bool send = sp->MinorFunction == TDI_SEND_DATAGRAM;
      ULONG length = send ? TdiRequestParameters<TDI_REQUEST_KERNEL_SENDDG>(sp)->SendLength
                          : TdiRequestParameters<TDI_REQUEST_KERNEL_RECEIVEDG>(sp)->ReceiveLength;
      // Zero-length datagrams are legal here, unlike stream requests.
      if (MdlChainLength(irp->MdlAddress) < length || (send && length > kMaxDatagram)) {
        return fail(STATUS_INVALID_PARAMETER);
      }
      Enqueue(irp, e);
      (send ? e->datagram_sends : e->datagram_receives).push_back(irp);
      return e;
    }
    default:
      return fail(STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  TransportState& s = State();
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = sp->MinorFunction;
  Endpoint* e = EndpointOf(sp->FileObject);
  // Answered before the endpoint check, because it asks about the device and needs no endpoint.
  if (minor == TDI_QUERY_INFORMATION) return QueryInformation(s, device == s.tcp, irp);
  if (!e) return CompleteNow(irp, STATUS_INVALID_HANDLE);
  const bool queued = g_completion.load() == TransportCompletion::kQueued;
  Done done;
  NTSTATUS answer = STATUS_PENDING;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    FailRule& rule = s.rules[minor <= TDI_QUERY_INFORMATION ? minor : 0];
    Endpoint* work = nullptr;
    if (rule.countdown > 0 && --rule.countdown == 0) {
      // An injected failure does not reach Accept, so there is no cancel routine to detach and the
      // result can be listed directly.
      done.push_back(Finished{irp, rule.status, 0});
    } else {
      work = Accept(s, e, irp, done);
    }
    // In queued mode even a request that failed its checks is completed by the thread, and the
    // caller sees STATUS_PENDING for all of them.
    if (queued) {
      if (work) s.kicked.insert(work);
      s.deferred.insert(s.deferred.end(), done.begin(), done.end());
      done.clear();
      Wake(s);
    } else if (work) {
      Process(s, work, done);
    }
    const bool here = std::any_of(done.begin(), done.end(), [&](const Finished& f) { return f.irp == irp; });
    // Marked while the mutex is held: once it is released, the epoll thread may complete the
    // request and the IRP may be freed.
    if (!here) IoMarkIrpPending(irp);
  }
  // The list can also hold other requests that this work finished. The answer is copied out now,
  // because the IRP may not outlive CompleteList.
  for (const Finished& f : done) {
    if (f.irp == irp) answer = f.status;
  }
  {
    std::lock_guard<std::mutex> lock(s.hold_mutex);
    if (s.hold) {
      // A held request completes later, so its caller must be told that it is pending. The IRP is
      // still valid here, since an answer other than pending means that it sits in `done`.
      if (answer != STATUS_PENDING) IoMarkIrpPending(irp);
      answer = STATUS_PENDING;
      s.held.insert(s.held.end(), done.begin(), done.end());
      done.clear();
    }
  }
  CompleteList(done);
  return answer;
}

void StopThread(TransportState& s) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stop = true;
  }
  Wake(s);
  // Joined without the mutex, which the thread needs in order to see `stop`.
  if (s.thread.joinable()) s.thread.join();
}

void TransportUnload(PDRIVER_OBJECT driver) {
  TransportState& s = State();
  // The thread goes first: the code below closes the descriptors that it waits on.
  StopThread(s);
  Done held;
  {
    std::lock_guard<std::mutex> lock(s.hold_mutex);
    // Holding is switched off before the held requests go out, or CompleteFinished would only
    // store them again.
    s.hold = false;
    held.swap(s.held);
  }
  CompleteFinished(s, held);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Objects nobody closed keep their blocks until the next start, so that the kernel's leak
    // report shows them; their sockets close now.
    for (Endpoint* e : s.endpoints) {
      CloseSocket(s, e, true);
      s.left_over.push_back(e);
    }
    s.endpoints.clear();
    s.kicked.clear();
    s.accept_retry.clear();
    s.deferred.clear();
    close(s.epoll_fd);
    close(s.wake_fd);
    s.epoll_fd = s.wake_fd = -1;
    s.driver = nullptr;
  }
  if (s.tcp) IoDeleteDevice(s.tcp);
  if (s.udp) IoDeleteDevice(s.udp);
  s.tcp = s.udp = nullptr;
}

// Carries the options to TransportEntry, whose parameters have no place for them.
TransportOptions g_start_options;

NTSTATUS TransportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  TransportState& s = State();
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
  driver->DriverUnload = TransportUnload;
  UNICODE_STRING tcp_name, udp_name;
  RtlInitUnicodeString(&tcp_name, u"\\Device\\Tcp");
  RtlInitUnicodeString(&udp_name, u"\\Device\\Udp");
  NTSTATUS status = IoCreateDevice(driver, 0, &tcp_name, FILE_DEVICE_NETWORK, 0, FALSE, &s.tcp);
  if (NT_SUCCESS(status)) status = IoCreateDevice(driver, 0, &udp_name, FILE_DEVICE_NETWORK, 0, FALSE, &s.udp);
  if (!NT_SUCCESS(status)) return status;
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.epoll_fd < 0 || s.wake_fd < 0) {
    if (s.epoll_fd >= 0) close(s.epoll_fd);
    if (s.wake_fd >= 0) close(s.wake_fd);
    s.epoll_fd = s.wake_fd = -1;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  epoll_event ev{};
  // Level-triggered, unlike the sockets: a wake stays visible until the thread reads it. The null
  // pointer tells it apart from an endpoint.
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  for (Endpoint* e : s.left_over) FreeEndpoint(e);
  s.left_over.clear();
  s.options = g_start_options;
  // A limit that is too low is raised to the minimum: 100 becomes 512.
  s.options.max_send_size = std::max(s.options.max_send_size, kMinSendSize);
  CheckCongestionControl(s);
  s.stop = false;
  s.cancel_seen = false;
  s.sockets = 0;
  for (auto& rule : s.rules) rule = FailRule{};
  s.open_rule = FailRule{};
  s.send_lengths.clear();
  s.driver = driver;
  // Started last, because the thread reads the descriptors, options and flags set above.
  s.thread = std::thread(EpollMain, &s);
  return STATUS_SUCCESS;
}

}  // namespace

ULONG TransportMaxSendSizeSetting() {
  ULONG value = TransportOptions{}.max_send_size;
  // The registry call may write to `value`, so the built-in default is kept separately for a
  // failed query.
  ULONG fallback = value;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(u"MaxSendSize");
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Tcpip\\Parameters", table, nullptr, nullptr))) {
    return fallback;
  }
  // A setting below the minimum is dropped in favour of the default, not raised: 100 gives the
  // default, not 512.
  return value < kMinSendSize ? fallback : value;
}

std::string TransportCongestionControlSetting() {
  WCHAR buffer[32] = {};
  // The capacity leaves out one character, so the buffer stays zero-terminated: 32 characters of 2
  // bytes give 62 usable bytes, or 31 characters.
  UNICODE_STRING text{0, sizeof buffer - sizeof(WCHAR), buffer};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  const std::string built_in = kDefaultCongestionControl;
  std::u16string fallback(built_in.begin(), built_in.end());
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(u"CongestionControl");
  table[0].EntryContext = &text;
  table[0].DefaultType = REG_SZ;
  table[0].DefaultData = fallback.data();
  // Counts bytes with the terminator: a five-letter name takes (5 + 1) * 2 = 12.
  table[0].DefaultLength = ULONG((fallback.size() + 1) * sizeof(WCHAR));
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Tcpip\\Parameters", table, nullptr, nullptr))) {
    return kDefaultCongestionControl;
  }
  std::string name;
  for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i) {
    // Only printable ASCII without spaces is accepted, which also makes the narrowing to char
    // exact.
    if (buffer[i] > 0x7E || buffer[i] < 0x21) return kDefaultCongestionControl;  // no such name
    name.push_back(char(buffer[i]));
  }
  return name;
}

NTSTATUS StartTransport() {
  TransportOptions options;
  options.max_send_size = TransportMaxSendSizeSetting();
  options.congestion_control = TransportCongestionControlSetting();
  return StartTransport(options);
}

NTSTATUS StartTransport(const TransportOptions& options) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "StartTransport");
  // Already started: the new options are not applied until the transport has been unloaded and
  // started again.
  if (State().driver) return STATUS_SUCCESS;
  g_start_options = options;
  NTSTATUS status = STATUS_SUCCESS;
  if (!LoadDriver(u"\\Driver\\Tcpip", TransportEntry, {}, &status)) {
    TransportState& s = State();
    // The entry may have failed at any step, so the thread is stopped if it was started and the
    // pointers are cleared for the next attempt.
    if (s.thread.joinable()) StopThread(s);
    s.tcp = s.udp = nullptr;
    s.driver = nullptr;
    // A load that fails without an error status must still not be reported as a success.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT TransportDriver() { return State().driver; }

// Takes effect from the next request; DispatchInternal reads the mode once for each.
void SetTransportCompletion(TransportCompletion mode) { g_completion.store(mode); }

void FailNthTransportRequest(UCHAR minor, ULONG nth, NTSTATUS status) {
  if (minor > TDI_QUERY_INFORMATION) return;
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces the earlier rule for this minor function along with its count; an `nth` of 0 switches
  // the rule off.
  s.rules[minor] = FailRule{nth, status};
}

void FailNthTransportOpen(ULONG nth, NTSTATUS status) {
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open_rule = FailRule{nth, status};
}

std::vector<ULONG> TransportSendLengths() {
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A copy made under the mutex, oldest length first.
  return {s.send_lengths.begin(), s.send_lengths.end()};
}

bool ResetTransportConnection(PFILE_OBJECT connection) {
  TransportState& s = State();
  Done done;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    Endpoint* c = EndpointOf(connection);
    if (!c || !s.endpoints.count(c) || c->kind != Kind::kConnection || c->state != ConnState::kConnected) {
      return false;
    }
    // The zero-linger close makes the peer see a reset, while requests here end with
    // STATUS_CONNECTION_RESET as if the peer had sent one.
    BreakConnection(s, c, STATUS_CONNECTION_RESET, true, done);
    // Handed to the thread rather than completed here, so completion routines do not run inside
    // the caller's call.
    s.deferred.insert(s.deferred.end(), done.begin(), done.end());
    Wake(s);
  }
  return true;
}

void HoldTransportCompletions(bool hold) {
  TransportState& s = State();
  Done release;
  {
    std::lock_guard<std::mutex> lock(s.hold_mutex);
    s.hold = hold;
    // Taken out under the lock and completed after it, because a completion routine can come back
    // to the transport and need hold_mutex.
    if (!hold) release.swap(s.held);
  }
  CompleteFinished(s, release);
}

ULONG HeldTransportCompletions() {
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.hold_mutex);
  return ULONG(s.held.size());
}

void ClearTransportFaults() {
  TransportState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& rule : s.rules) rule = FailRule{};
    s.open_rule = FailRule{};
    s.send_lengths.clear();
  }
  // Called after the mutex is released, since it completes requests and their routines may send
  // new ones.
  HoldTransportCompletions(false);
}

bool QueryTransportSocket(PFILE_OBJECT object, TransportSocketOptions* out) {
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Endpoint* c = EndpointOf(object);
  // Only an open TCP socket has these options; that includes an address object's.
  if (!c || !s.endpoints.count(c) || c->kind == Kind::kControl || !c->tcp || c->fd < 0) return false;
  char name[32] = {};
  // One byte less than the buffer, so the name stays zero-terminated even when the kernel fills
  // all the room it is given.
  socklen_t length = sizeof name - 1;
  int no_delay = 0;
  socklen_t no_delay_length = sizeof no_delay;
  if (getsockopt(c->fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0 ||
      getsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &no_delay_length) != 0) {
    return false;
  }
  out->congestion_control = name;
  out->no_delay = no_delay != 0;
  return true;
}

ULONG OpenTransportSockets() {
  TransportState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sockets;
}

}  // namespace zhk::kernel
