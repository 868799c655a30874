// A peer of the network-disk server written from plain sockets in a namespace of the test's network:
// it locates and connects to a service of NODEA like a client, keeps its circuit alive with pings,
// opens channels and exchanges requests on them, so that tests can speak the wire protocol as any
// host on the network could.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldnet.h"
#include "netdisk/session/sm_wire.h"
#include "netns/netns.h"

namespace zhk::e2e {

inline constexpr uint16_t kPort = 579;

inline sockaddr_in Address(uint32_t word, uint16_t port = kPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = word;
  return a;
}

// A file descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Whether the other end closed the connection: end of stream or a reset within `seconds`.
inline bool ClosedByPeer(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, seconds * 1000) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A request record (LDNET_REQUEST) of the disk protocol; an access request names `node` and asks
// for `mode`.
inline std::string LdnetRequest(ULONG opcode, ULONGLONG offset = 0, ULONG length = 0, const char* node = "",
                                ULONG mode = LDNET_MODE_READ_WRITE) {
  LDNET_REQUEST q{};
  q.Magic = LDNET_MAGIC;
  q.Version = LDNET_VERSION;
  q.One = 1;
  q.Opcode = opcode;
  q.Offset = offset;
  q.Length = length;
  if (opcode == LDNET_OP_ACCESS) {
    q.Mode = mode;
    std::memcpy(q.NodeName, node, std::min(std::strlen(node), sizeof q.NodeName));  // not terminated when full
  }
  return std::string(reinterpret_cast<const char*>(&q), sizeof q);
}

// A client of NODEA's services on the session layer, from namespace `ns` of `net` (its UDP port 579),
// with the circuit id `id`.
class RawSessionClient {
 public:
  static constexpr ULONG kId = 0x4400;
  static constexpr ULONGLONG kStamp = 0x01DB00000000F00DULL;

  RawSessionClient(const zhk::testing::TestNetwork& net, int ns, ULONG id = kId) : net_(net), ns_(ns), id_(id) {}
  ~RawSessionClient() { StopPinging(); }

  // Locate and connect for `service` of NODEA; false when A never answered.
  bool Connect(const char16_t* service) {
    udp_ = Fd(net_.Socket(ns_, SOCK_DGRAM, kPort));
    if (udp_.fd < 0) return false;
    SM_NAMED_HEADER locate{};
    locate.Header = Header(SM_DG_LOCATE_SERVER, 0, 0);
    SetName(locate.PublishingName, u"NODEA");
    SetName(locate.ServiceName, service);
    SM_HEADER answer{};
    for (int attempt = 0; attempt < 10 && !Exchange(locate, SM_DG_SERVER_HERE, &answer); ++attempt) {
    }
    if (answer.Type != SM_DG_SERVER_HERE) return false;
    service_stamp_ = answer.SenderStamp;
    SM_NAMED_HEADER connect = locate;
    connect.Header = Header(SM_DG_CONNECT_SERVER, 0, service_stamp_);
    answer = SM_HEADER{};
    for (int attempt = 0; attempt < 10 && !Exchange(connect, SM_DG_CONNECTION_ACCEPTED, &answer); ++attempt) {
    }
    if (answer.Type != SM_DG_CONNECTION_ACCEPTED) return false;
    circuit_ = answer.SenderId;
    pinger_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        SM_HEADER ping = Header(SM_DG_PING, circuit_, service_stamp_);
        Send(&ping, sizeof ping);
        wake_.wait_for(lock, std::chrono::milliseconds(500));
      }
    });
    return true;
  }
  void StopPinging() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (pinger_.joinable()) pinger_.join();
  }
  // A TCP connection to A's port 579, nothing sent yet.
  Fd Open() const {
    Fd fd(net_.Socket(ns_, SOCK_STREAM, 0));
    sockaddr_in to = Address(net_.AddressWord(0));
    if (fd.fd >= 0 && connect(fd.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
    return fd;
  }
  // A channel of the circuit: a connection that has sent its first packet for `channel`.
  Fd Channel(ULONG channel = 0) const {
    Fd fd = Open();
    SM_HEADER first = Header(channel, circuit_, service_stamp_);
    if (fd.fd >= 0 && send(fd.fd, &first, sizeof first, MSG_NOSIGNAL) != ssize_t(sizeof first)) return Fd();
    return fd;
  }
  // Sends a request (the record, and `data` as a second segment when given) on the channel's
  // connection, with reply buffers for the reply record and `read_room` bytes of data, and reads the
  // reply: false when the connection broke (or stayed silent for the socket's 5 s receive time-out).
  static bool Request(int fd, ULONG channel, ULONG transaction, const std::string& record, const std::string& data,
                      ULONG read_room, LDNET_REPLY* reply, std::string* read = nullptr) {
    SM_MSG_HEADER h{};
    h.Kind = SM_MSG_REQUEST;
    h.Channel = channel;
    h.TransactionId = transaction;
    h.SegmentCount = data.empty() ? 1 : 2;
    h.SegmentLength[0] = ULONG(record.size());
    h.SegmentLength[1] = ULONG(data.size());
    h.ReplyBufferCount = read_room ? 2 : 1;
    h.ReplyBufferLength[0] = sizeof(LDNET_REPLY);
    h.ReplyBufferLength[1] = read_room;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out += record + data;
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return false;
    SM_MSG_HEADER r{};
    if (!ReadAll(fd, &r, sizeof r) || r.Kind != 10 || r.TransactionId != transaction || r.SegmentCount < 1 ||
        r.SegmentCount > 2 || r.SegmentLength[0] != sizeof(LDNET_REPLY)) {
      return false;
    }
    if (!ReadAll(fd, reply, sizeof *reply)) return false;
    std::string got(r.SegmentCount == 2 ? r.SegmentLength[1] : 0, '\0');
    if (!got.empty() && !ReadAll(fd, got.data(), got.size())) return false;
    if (read) *read = std::move(got);
    return true;
  }
  SM_HEADER Header(ULONG type, ULONG receiver, ULONGLONG receiver_stamp) const {
    SM_HEADER h{};
    h.Version = SM_HEADER_VERSION;
    h.Type = type;
    h.SenderId = id_;
    h.ReceiverId = receiver;
    h.SenderStamp = kStamp;
    h.ReceiverStamp = receiver_stamp;
    return h;
  }
  bool Send(const void* data, size_t length) {
    sockaddr_in to = Address(net_.AddressWord(0));
    return sendto(udp_.fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(length);
  }
  ULONGLONG ServiceStamp() const { return service_stamp_; }

 private:
  static bool ReadAll(int fd, void* into, size_t length) {
    auto* p = static_cast<char*>(into);
    while (length > 0) {
      ssize_t n = recv(fd, p, length, 0);
      if (n <= 0) return false;
      p += n;
      length -= size_t(n);
    }
    return true;
  }
  static void SetName(WCHAR (&field)[SM_NAME_CHARS], const char16_t* name) {
    for (ULONG i = 0; i < SM_NAME_CHARS && name[i]; ++i) field[i] = WCHAR(name[i]);
  }
  // Sends `request` and waits (5 s) for a datagram of type `type` addressed to this peer.
  bool Exchange(const SM_NAMED_HEADER& request, ULONG type, SM_HEADER* answer) {
    if (!Send(&request, sizeof request)) return false;
    unsigned char buffer[512];
    for (;;) {
      ssize_t n = recv(udp_.fd, buffer, sizeof buffer, 0);
      if (n < 0) return false;  // the 5 s receive time-out
      if (size_t(n) < sizeof(SM_HEADER)) continue;
      std::memcpy(answer, buffer, sizeof *answer);
      if (answer->Type == type && answer->ReceiverId == id_) return true;
    }
  }

  const zhk::testing::TestNetwork& net_;
  const int ns_;
  const ULONG id_;
  Fd udp_;
  ULONG circuit_ = 0;
  ULONGLONG service_stamp_ = 0;
  std::thread pinger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

}  // namespace zhk::e2e
