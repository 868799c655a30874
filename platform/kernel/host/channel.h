// The device channel between user-mode programs and the kernel host.
//
// The kernel host listens on the Unix stream socket <node root>/run/kernel.sock. A user-mode process
// keeps one connection and sends framed requests on it; several may be in flight at once (each
// carries a call id, and replies come back in any order). Handles of opened devices belong to the
// connection: when it closes, the host closes every device it opened.
//
// Frame: a 16-byte header, then `length` body bytes. All fields little-endian.
//
//   offset 0   u32 magic   kMagic
//   offset 4   u16 version kVersion
//   offset 6   u16 op      the operation; a reply has kReplyFlag set
//   offset 8   u32 call    the caller's call id, echoed in the reply
//   offset 12  u32 length  body bytes, at most kMaxBody
//
// A header that fails these checks ends the connection (the stream cannot be resynchronised); a
// body that does not decode is answered with STATUS_INVALID_PARAMETER and the connection goes on.
//
// Bodies (strings are u32 count of UTF-16 code units, then the units; a decoder rejects trailing
// bytes). Every reply body starts with the i32 NT status; a request refused before it reached a
// driver (a malformed body, an unknown handle, no access) is answered with the status alone.
//
//   Hello           -> {u32 version}                     <- {status, u32 host pid}
//   Open            -> {u32 access, u32 share, str name}  <- {status, u32 handle}
//                      name is a DOS device name ("QUILLET", "PhysicalDrive0", "E:")
//   Close           -> {u32 handle}                      <- {status}
//   Read            -> {u32 handle, u32 length, i64 offset}
//                                                        <- {status, u32 information, bytes}
//   Write           -> {u32 handle, u32 length, i64 offset, bytes[length]}
//                                                        <- {status, u32 information}
//   DeviceControl   -> {u32 handle, u32 code, u32 flags, u32 input length, bytes,
//                       u32 output room, u32 output bytes sent, bytes,
//                       u32 side count, side count x {u32 cookie, u32 length, u32 side flags,
//                                                     u32 bytes sent, bytes}}
//                                                        <- {status, u32 information,
//                       u32 output length, bytes, u32 side count, x {u32 cookie, u32 length, bytes}}
//                      The output buffer's contents travel only where the driver reads them
//                      (METHOD_IN_DIRECT, METHOD_NEITHER); kSameBuffer (METHOD_NEITHER only) says
//                      that input and output are one buffer of the caller, which the host rebuilds
//                      from both (output bytes, then the input over its start) and hands to the
//                      driver as both addresses. Side buffers carry the buffers whose address a
//                      request keeps in a 32-bit field (see kernel/caller_buffer.h).
//   QueryDosDevice  -> {str name}                        <- {status, u32 count, count x str}
//                      empty name: every DOS device name; else the name's targets, latest first
//   DefineDosDevice -> {u32 flags, str name, str target} <- {status}
//   Flush           -> {u32 handle}                      <- {status}
//   ListNameSpace   -> {str path}                        <- {status, u32 count,
//                                                            count x {str path, str type, str target}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/le.h"

namespace zhk::channel {

constexpr std::uint32_t kMagic = 0x4B43485A;  // "ZHCK"
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
// The largest transfer of one request (a read, a write, a device control's buffers together).
constexpr std::uint32_t kMaxTransfer = 4u * 1024 * 1024;
// The head of a Read or Write reply before a read's data: the status and the information.
constexpr std::size_t kTransferReplyHead = 8;
constexpr std::uint32_t kMaxBody = kMaxTransfer + 64 * 1024;
constexpr std::uint32_t kMaxSideBuffers = 4;
constexpr std::uint32_t kMaxNameUnits = 1024;  // any string of a request
constexpr std::uint32_t kMaxDosNameUnits = 255;

enum class Op : std::uint16_t {
  Hello = 1,
  Open = 2,
  Close = 3,
  Read = 4,
  Write = 5,
  DeviceControl = 6,
  QueryDosDevice = 7,
  DefineDosDevice = 8,
  ListNameSpace = 9,
  Flush = 10,
};
constexpr std::uint16_t kReplyFlag = 0x8000;

// DeviceControl flags.
constexpr std::uint32_t kSameBuffer = 0x1;
// Side buffer flags: what travels in each direction.
constexpr std::uint32_t kSideIn = 0x1;
constexpr std::uint32_t kSideOut = 0x2;

struct Header {
  std::uint32_t magic = kMagic;
  std::uint16_t version = kVersion;
  std::uint16_t op = 0;
  std::uint32_t call = 0;
  std::uint32_t length = 0;
};

inline void PutU16(std::uint8_t* p, std::uint16_t v) { LePut16(p, 0, v); }
inline void PutU32(std::uint8_t* p, std::uint32_t v) { LePut32(p, 0, v); }
inline std::uint16_t GetU16(const std::uint8_t* p) { return LeGet16(p); }
inline std::uint32_t GetU32(const std::uint8_t* p) { return LeGet32(p); }

inline void EncodeHeader(const Header& h, std::uint8_t out[kHeaderSize]) {
  PutU32(out, h.magic);
  PutU16(out + 4, h.version);
  PutU16(out + 6, h.op);
  PutU32(out + 8, h.call);
  PutU32(out + 12, h.length);
}

// Decodes and checks a header. On failure answers false and names the field in *why.
inline bool DecodeHeader(const std::uint8_t* in, std::size_t size, Header* h, const char** why) {
  if (size < kHeaderSize) {
    *why = "short header";
    return false;
  }
  h->magic = GetU32(in);
  h->version = GetU16(in + 4);
  h->op = GetU16(in + 6);
  h->call = GetU32(in + 8);
  h->length = GetU32(in + 12);
  if (h->magic != kMagic) {
    *why = "bad magic";
    return false;
  }
  if (h->version != kVersion) {
    *why = "unknown version";
    return false;
  }
  if (h->length > kMaxBody) {
    *why = "body too long";
    return false;
  }
  return true;
}

// Builds a body.
class Writer {
 public:
  void U32(std::uint32_t v) {
    const std::size_t at = buf_.size();
    buf_.resize(at + 4);
    PutU32(buf_.data() + at, v);
  }
  void I32(std::int32_t v) { U32(std::uint32_t(v)); }
  void I64(std::int64_t v) {
    U32(std::uint32_t(std::uint64_t(v)));
    U32(std::uint32_t(std::uint64_t(v) >> 32));
  }
  void Bytes(const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    std::memcpy(buf_.data() + at, p, n);
  }
  void Str(std::u16string_view s) {
    U32(std::uint32_t(s.size()));
    for (char16_t c : s) {
      buf_.push_back(std::uint8_t(c));
      buf_.push_back(std::uint8_t(c >> 8));
    }
  }
  std::vector<std::uint8_t>& data() { return buf_; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::size_t size() const { return buf_.size(); }

  // The whole frame: header and body.
  std::vector<std::uint8_t> Frame(std::uint16_t op, std::uint32_t call) const {
    std::vector<std::uint8_t> frame(kHeaderSize + buf_.size());
    Header h;
    h.op = op;
    h.call = call;
    h.length = std::uint32_t(buf_.size());
    EncodeHeader(h, frame.data());
    if (!buf_.empty()) std::memcpy(frame.data() + kHeaderSize, buf_.data(), buf_.size());
    return frame;
  }

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads a body with bounds checks. After the first failure every read fails and ok() is false;
// why() names what was being read.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<std::uint8_t>& v) : p_(v.data()), n_(v.size()) {}

  bool U32(std::uint32_t* v, const char* what) {
    if (!Need(4, what)) return false;
    *v = GetU32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool I32(std::int32_t* v, const char* what) {
    std::uint32_t u;
    if (!U32(&u, what)) return false;
    *v = std::int32_t(u);
    return true;
  }
  bool I64(std::int64_t* v, const char* what) {
    std::uint32_t lo, hi;
    if (!U32(&lo, what) || !U32(&hi, what)) return false;
    *v = std::int64_t(std::uint64_t(lo) | std::uint64_t(hi) << 32);
    return true;
  }
  // Points *p at the next n bytes.
  bool Bytes(std::size_t n, const std::uint8_t** p, const char* what) {
    if (!Need(n, what)) return false;
    *p = p_ + pos_;
    pos_ += n;
    return true;
  }
  bool Str(std::u16string* s, std::uint32_t max_units, const char* what) {
    std::uint32_t count;
    if (!U32(&count, what)) return false;
    if (count > max_units) return Fail(what);
    const std::uint8_t* p;
    if (!Bytes(std::size_t(count) * 2, &p, what)) return false;
    s->resize(count);
    for (std::uint32_t i = 0; i < count; ++i) (*s)[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    return true;
  }
  // True when every byte was read; a body with trailing bytes is malformed.
  bool End(const char* what = "trailing bytes") {
    if (!ok_) return false;
    if (pos_ != n_) return Fail(what);
    return true;
  }
  bool ok() const { return ok_; }
  const char* why() const { return why_; }
  std::size_t remaining() const { return ok_ ? n_ - pos_ : 0; }

 private:
  bool Need(std::size_t n, const char* what) {
    if (!ok_ || n > n_ - pos_) return Fail(what);
    return true;
  }
  bool Fail(const char* what) {
    if (ok_) why_ = what;
    ok_ = false;
    return false;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  const char* why_ = "";
};

// A DOS device name as the channel accepts it: 1 to kMaxDosNameUnits units, no path separator, no
// NUL, not "." or "..", so that "\DosDevices\" + name never leaves that directory.
inline bool ValidDosName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxDosNameUnits) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'\\' || c == u'/' || c == 0) return false;
  }
  return true;
}

}  // namespace zhk::channel
