// RPC frames.
//
// Every message on a connection is one frame: a 20-byte header, then `length` bytes of body.
//
//   offset  size  field
//   0       4     magic      "ZRPC" (0x4350525A)
//   4       2     version    1
//   6       2     kind       1 request, 2 reply, 3 fault
//   8       4     operation  the operation number (a reply or fault repeats the request's)
//   12      4     call id    chosen by the client; the reply carries the same id
//   16      4     length     body length, at most kMaxFrameBody
//
// Request body: the interface id (16-byte uuid, u16 major, u16 minor), then the operation's [in]
// arguments in order. Reply body: the [out] arguments in order, then the u32 status the operation
// returned. Fault body: u32 fault code, then a string (coding.h) that says why.
//
// A header that does not parse (wrong magic or version, unknown kind, a length beyond the cap) leaves
// the stream unusable: the receiver answers once with a fault if it can and closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/coding.h"
#include "rpc/rpc.h"

namespace zhk::rpc {

constexpr uint32_t kFrameMagic = 0x4350525A;  // "ZRPC"
constexpr uint16_t kFrameVersion = 1;
constexpr size_t kFrameHeaderSize = 20;
constexpr uint32_t kMaxFrameBody = 1u << 20;
constexpr size_t kInterfaceIdSize = 20;

enum class FrameKind : uint16_t { kRequest = 1, kReply = 2, kFault = 3 };

struct FrameHeader {
  uint16_t version = kFrameVersion;
  FrameKind kind = FrameKind::kRequest;
  uint32_t operation = 0;
  uint32_t call_id = 0;
  uint32_t length = 0;
};

void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]);
// Parses and checks a header; on failure *why names the bad field and the answer is the fault code.
RPC_STATUS DecodeFrameHeader(const uint8_t in[kFrameHeaderSize], FrameHeader* h, std::string* why);

void EncodeInterfaceId(Encoder& e, const RpcInterfaceId& id);
bool DecodeInterfaceId(Decoder& d, RpcInterfaceId* id);
bool SameInterface(const RpcInterfaceId& a, const RpcInterfaceId& b);

// A fault body: code and reason.
std::vector<uint8_t> EncodeFault(RPC_STATUS code, const std::string& why);
bool DecodeFault(const std::vector<uint8_t>& body, RPC_STATUS* code, std::string* why);

// Frame I/O on a stream socket, by a deadline of the steady clock (kNoFrameDeadline: as long as it
// takes). Writes never raise SIGPIPE. ReadFrame answers 0 with the frame, RPC_S_CALL_FAILED when the
// peer closed or the read failed, or the fault code of a header that does not parse. When the
// deadline passes first the answer is RPC_S_CALL_FAILED with *timed_out set: the stream may stand
// inside a frame, and is good only for closing.
using FrameDeadline = std::chrono::steady_clock::time_point;
constexpr FrameDeadline kNoFrameDeadline = FrameDeadline::max();
RPC_STATUS WriteFrame(int fd, const FrameHeader& h, const std::vector<uint8_t>& body,
                      FrameDeadline deadline = kNoFrameDeadline, bool* timed_out = nullptr);
RPC_STATUS ReadFrame(int fd, FrameHeader* h, std::vector<uint8_t>* body, std::string* why,
                     FrameDeadline deadline = kNoFrameDeadline, bool* timed_out = nullptr);

// Reads exactly n bytes by the deadline: RPC_S_OK, or RPC_S_CALL_FAILED when the peer closed, the read
// failed or (*timed_out set) the deadline passed first.
RPC_STATUS ReadBytes(int fd, void* p, size_t n, FrameDeadline deadline, bool* timed_out = nullptr);

// What the bridge (zhk-rpc-bridge) writes once, before it relays anything, when it has reached the
// node's end point: a caller on another machine knows by it that ssh and the bridge got through.
constexpr char kBridgeReady[4] = {'Z', 'B', 'R', 'R'};

// Low-level helpers shared with the bridge.
bool WriteAll(int fd, const void* p, size_t n);
// Reads exactly n bytes; false on end of stream or error.
bool ReadAll(int fd, void* p, size_t n);

}  // namespace zhk::rpc
