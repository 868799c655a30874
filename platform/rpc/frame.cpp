/*
 * Packs frame headers, interface ids and fault bodies into bytes and back, and moves whole frames
 * over a stream socket. WriteFrame joins header and body in one buffer for SendAll; ReadFrame
 * receives the fixed-size header, checks it, and only then sizes and receives the body. Both
 * transfer loops wait in WaitReady before each non-blocking transfer, against one absolute
 * deadline, so it bounds the whole frame and not each piece. Nothing is kept between calls, so a
 * frame that fails part-way cannot be resumed.
 */
#include "rpc/frame.h"

#include "base/fdio.h"
#include "base/gui_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zhk::rpc {

void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]) {
  std::vector<uint8_t> v;
  Encoder e(&v);
  e.PutU32(kFrameMagic);
  e.PutU16(h.version);
  e.PutU16(uint16_t(h.kind));
  e.PutU32(h.operation);
  e.PutU32(h.call_id);
  e.PutU32(h.length);
  // The fields take 4+2+2+4+4+4 = 20 bytes, exactly kFrameHeaderSize; the fields and that constant
  // must change together, or this copy cuts the header short or reads past v.
  std::memcpy(out, v.data(), kFrameHeaderSize);
}

RPC_STATUS DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], FrameHeader* h, std::string* why) {
  Decoder d(in, kFrameHeaderSize);
  uint32_t magic = 0;
  uint16_t kind = 0;
  d.GetU32("magic", &magic);
  d.GetU16("version", &h->version);
  d.GetU16("kind", &kind);
  d.GetU32("operation", &h->operation);
  d.GetU32("call id", &h->call_id);
  d.GetU32("length", &h->length);
  if (magic != kFrameMagic) {
    *why = "magic: not an RPC frame";
    return RPC_S_PROTOCOL_ERROR;
  }
  if (h->version != kFrameVersion) {
    *why = "version: unsupported";
    return RPC_S_PROTOCOL_ERROR;
  }
  if (kind < 1 || kind > 3) {
    *why = "kind: unknown";
    return RPC_S_PROTOCOL_ERROR;
  }
  // ReadFrame sizes its buffer from this number, so the check bounds what a peer can make it
  // allocate; a length of exactly 1048576 still passes.
  if (h->length > kMaxFrameBody) {
    *why = "length: beyond the frame cap";
    return RPC_S_PROTOCOL_ERROR;
  }
  // Set only once the number is known to be 1 to 3; after a failure h->kind is untouched while the
  // other fields already hold what was read.
  h->kind = FrameKind(kind);
  return RPC_S_OK;
}

void EncodeInterfaceId(Encoder& e, const RpcInterfaceId& id) {
  e.PutBytes(id.uuid, sizeof id.uuid);
  e.PutU16(id.major);
  e.PutU16(id.minor);
}

bool DecodeInterfaceId(Decoder& d, RpcInterfaceId* id) {
  return d.GetBytes("interface", id->uuid, sizeof id->uuid) && d.GetU16("interface", &id->major) &&
         d.GetU16("interface", &id->minor);
}

// Versions must match exactly: 1.0 and 1.1 of one uuid are different interfaces.
bool SameInterface(const RpcInterfaceId& a, const RpcInterfaceId& b) {
  return std::memcmp(a.uuid, b.uuid, sizeof a.uuid) == 0 && a.major == b.major && a.minor == b.minor;
}

std::vector<uint8_t> EncodeFault(RPC_STATUS code, const std::string& why) {
  std::vector<uint8_t> body;
  Encoder e(&body);
  e.PutU32(uint32_t(code));
  std::u16string text(why.begin(), why.end());  // the reasons are ASCII
  // The same 256 is the limit DecodeFault gives GetString, so the two must change together.
  if (text.size() > 256) text.resize(256);
  e.PutString(text);
  return body;
}

// *code and *why are written only after the whole body has decoded; on false they keep their old
// values.
bool DecodeFault(const std::vector<uint8_t>& body, RPC_STATUS* code, std::string* why) {
  Decoder d(body.data(), body.size());
  uint32_t c = 0;
  std::u16string text;
  if (!d.GetU32("fault code", &c) || !d.GetString("fault text", 256, &text) || !d.Finish()) return false;
  *code = RPC_STATUS(c);
  why->clear();
  for (char16_t ch : text) why->push_back(ch < 0x80 ? char(ch) : '?');
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) { return zhk::WriteFull(fd, p, n); }

bool ReadAll(int fd, void* p, size_t n) { return zhk::ReadFull(fd, p, n); }

namespace {

// Waits until fd is ready for `events` (or has ended) or the deadline passes: 1 ready, 0 timed out,
// -1 failed.
int WaitReady(int fd, short events, FrameDeadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNoFrameDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return 0;
      // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline.
      auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = whole > INT_MAX ? INT_MAX : int(whole);
    }
    pollfd p = {fd, events, 0};
    if (ms != 0) {
      // On the thread that has windows they go on painting while the reply is awaited.
      int n = ::poll(&p, 1, 0);
      if (n > 0) return 1;
      if (n < 0 && errno != EINTR) return -1;
      // After serving windows the loop starts again, so both the deadline and the descriptor are
      // looked at afresh; otherwise the plain poll below does the waiting.
      if (zhk::WaitFdServingWindows(fd, events, ms)) continue;
    }
    int n = ::poll(&p, 1, ms);
    // Also taken when poll reports an error or hang-up; the send or recv that follows then finds
    // out which.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

enum class Io { kDone, kClosed, kTimedOut };

// Sends or receives exactly n bytes on a socket by the deadline; never raises SIGPIPE.
Io SendAll(int fd, const uint8_t* p, size_t n, FrameDeadline deadline) {
  while (n) {
    int w = WaitReady(fd, POLLOUT, deadline);
    if (w == 0) return Io::kTimedOut;
    if (w < 0) return Io::kClosed;
    // MSG_DONTWAIT keeps the deadline in force even on a blocking socket: when there is no room
    // after all, the loop goes back to WaitReady.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Io::kClosed;
    }
    p += put;
    n -= size_t(put);
  }
  return Io::kDone;
}

Io ReceiveAll(int fd, uint8_t* p, size_t n, FrameDeadline deadline) {
  while (n) {
    int w = WaitReady(fd, POLLIN, deadline);
    if (w == 0) return Io::kTimedOut;
    if (w < 0) return Io::kClosed;
    ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Io::kClosed;
    }
    // n is above 0 here, so 0 bytes means the peer ended the stream, not an empty read.
    if (got == 0) return Io::kClosed;
    p += got;
    n -= size_t(got);
  }
  return Io::kDone;
}

}  // namespace

RPC_STATUS WriteFrame(int fd, const FrameHeader& h, const std::vector<uint8_t>& body, FrameDeadline deadline,
                      bool* timed_out) {
  if (timed_out) *timed_out = false;
  FrameHeader hh = h;
  // The length comes from the body; whatever the caller left in h.length is ignored.
  hh.length = uint32_t(body.size());
  std::vector<uint8_t> buf(kFrameHeaderSize);
  EncodeFrameHeader(hh, buf.data());
  buf.insert(buf.end(), body.begin(), body.end());
  const Io io = SendAll(fd, buf.data(), buf.size(), deadline);
  if (io == Io::kTimedOut && timed_out) *timed_out = true;
  return io == Io::kDone ? RPC_S_OK : RPC_S_CALL_FAILED;
}

RPC_STATUS ReadBytes(int fd, void* p, size_t n, FrameDeadline deadline, bool* timed_out) {
  const Io io = ReceiveAll(fd, static_cast<uint8_t*>(p), n, deadline);
  if (timed_out) *timed_out = io == Io::kTimedOut;
  return io == Io::kDone ? RPC_S_OK : RPC_S_CALL_FAILED;
}

RPC_STATUS ReadFrame(int fd, FrameHeader* h, std::vector<uint8_t>* body, std::string* why, FrameDeadline deadline,
                     bool* timed_out) {
  if (timed_out) *timed_out = false;
  auto failed = [&](Io io, const char* what) {
    if (io == Io::kTimedOut) {
      if (timed_out) *timed_out = true;
      *why = "no frame by the deadline";
    } else {
      *why = what;
    }
    return RPC_S_CALL_FAILED;
  };
  uint8_t raw[kFrameHeaderSize];
  if (Io io = ReceiveAll(fd, raw, sizeof raw, deadline); io != Io::kDone) return failed(io, "connection closed");
  RPC_STATUS s = DecodeFrameHeader(raw, h, why);
  // The body of a refused header stays unread in the stream, so the next read would not start at a
  // frame.
  if (s != RPC_S_OK) return s;
  body->resize(h->length);
  if (h->length) {
    if (Io io = ReceiveAll(fd, body->data(), h->length, deadline); io != Io::kDone)
      return failed(io, "connection closed inside a frame");
  }
  return RPC_S_OK;
}

}  // namespace zhk::rpc
