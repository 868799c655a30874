// The channel between the cluster service and its resource monitor (zhk-resmon).
//
// The service starts the monitor with one end of a SOCK_SEQPACKET socket pair as the monitor's
// descriptor 3. Every packet is one message:
//   u8 kind, u32 id, then every field of MonitorMessage in its order (strings as counts and UTF-16,
//   data as a count and bytes), little-endian (rpc/coding.h).
// The service sends requests (kOpen ... kTypeControl) with ids of its own; the monitor answers each
// with one kReply of the same id, in any order, and sends kState (id 0) when a resource's state
// changed by itself: a pending Online or Offline settled, a poll failed, a pending time-out passed.
// A malformed packet ends the channel: the receiver closes it (the service then restarts the monitor).
//
// The cluster log (log/cluster.log in the node's root) is written by both processes, one line per
// event, appended: a time, the level, the resource's name (or "-") and the text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

namespace zhk::cluster {

enum class MonitorKind : uint8_t {
  kOpen = 1,        // resource, type, dll, looks_ms, is_alive_ms, pending_ms
  kClose = 2,       // resource
  kOnline = 3,      // resource, looks_ms, is_alive_ms, pending_ms (kept for later calls too): the reply
                    // says Online will be called; the outcome comes as kState
  kOffline = 4,     // resource: likewise
  kTerminate = 5,   // resource
  kControl = 6,     // resource, code, data (input), room
  kTypeControl = 7, // type, dll, code, data (input), room
  kArbitrate = 8,   // resource: the DLL's Arbitrate (the quorum resource, before its Online); the
                    // reply carries its result, ERROR_INVALID_FUNCTION when the DLL has none
  kRelease = 9,     // resource: the DLL's Release (after the arbitrated resource stopped); likewise
  kRename = 10,     // resource (its old name), data (the new name, UTF-16 and terminated, as
                    // CLUSCTL_RESOURCE_SET_NAME takes it), code: the monitor knows the resource by
                    // the new name from now on; with code CLUSCTL_RESOURCE_SET_NAME the DLL's
                    // ResourceControl gets the new name and the reply carries its answer
                    // (ERROR_INVALID_FUNCTION when it has none or the monitor does not know the resource)
  kReply = 100,     // status, bytes_returned, data (output)
  kState = 101,     // resource, state
};

struct MonitorMessage {
  MonitorKind kind = MonitorKind::kReply;
  uint32_t id = 0;
  std::u16string resource, type, dll;
  uint32_t looks_ms = 0, is_alive_ms = 0, pending_ms = 0;
  uint32_t code = 0, room = 0;
  uint32_t status = 0, bytes_returned = 0;
  int32_t state = 0;
  std::vector<uint8_t> data;
};

// Largest packet: a control's data and the fields around it.
constexpr size_t kMaxMonitorData = 64 * 1024;
constexpr size_t kMaxMonitorPacket = kMaxMonitorData + 4096;

std::vector<uint8_t> EncodeMonitorMessage(const MonitorMessage& m);
// False (with *why) for a packet that is not one whole message of a known kind.
bool DecodeMonitorMessage(const uint8_t* p, size_t n, MonitorMessage* m, std::string* why);

// Sends one message; false when the channel is gone.
bool SendMonitorMessage(int fd, const MonitorMessage& m);
// Receives one message; false on end of channel, an error or a malformed packet (*why says which).
bool ReceiveMonitorMessage(int fd, MonitorMessage* m, std::string* why);

inline constexpr off_t kClusterLogCap = 1 << 20;
// Appends one line to the cluster log of the node at `root` (<root>/log/cluster.log; at
// kClusterLogCap bytes it moves to cluster.log.1): level 0 information, 1 warning, 2 error, 3 severe;
// `name` the resource's (empty: "-").
void WriteClusterLog(const std::string& root, DWORD level, std::u16string_view name, std::u16string_view text);

}  // namespace zhk::cluster
