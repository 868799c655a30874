/*
 * Turns a MonitorMessage into one packet and back, moves such packets over a descriptor, and
 * appends lines to the cluster log. Sending encodes first and then checks the size; receiving
 * checks the size first and then decodes. The packet carries no field tags, so the encoder and
 * decoder must walk the fields in the same order. Nothing is kept between calls.
 */
#include "cluster/resmon/monitor_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fdio.h"
#include "base/strings.h"
#include "cluster/api/cluster_codes.h"
#include "rpc/coding.h"

namespace zhk::cluster {
namespace {

// Guards the cast to MonitorKind in the decoder: 11 to 99 are refused, for example. A new kind
// must be added here too, or its packets fail to decode.
bool KnownKind(uint8_t k) { return (k >= 1 && k <= 10) || k == 100 || k == 101; }

}  // namespace

std::vector<uint8_t> EncodeMonitorMessage(const MonitorMessage& m) {
  std::vector<uint8_t> out;
  rpc::Encoder e(&out);
  e.PutU8(uint8_t(m.kind));
  e.PutU32(m.id);
  e.PutString(m.resource);
  e.PutString(m.type);
  e.PutString(m.dll);
  for (uint32_t v : {m.looks_ms, m.is_alive_ms, m.pending_ms, m.code, m.room, m.status, m.bytes_returned}) e.PutU32(v);
  e.PutU32(uint32_t(m.state));
  e.PutU32(uint32_t(m.data.size()));
  e.PutBytes(m.data.data(), m.data.size());
  return out;
}

bool DecodeMonitorMessage(const uint8_t* p, size_t n, MonitorMessage* m, std::string* why) {
  rpc::Decoder d(p, n);
  uint8_t kind = 0;
  uint32_t state = 0, count = 0;
  bool ok = d.GetU8("kind", &kind) && (KnownKind(kind) || d.Fail("kind", "unknown")) && d.GetU32("id", &m->id) &&
            d.GetString("resource", kMaxObjectName, &m->resource) && d.GetString("type", kMaxObjectName, &m->type) &&
            d.GetString("dll", kMaxObjectName, &m->dll) && d.GetU32("looks_ms", &m->looks_ms) &&
            d.GetU32("is_alive_ms", &m->is_alive_ms) && d.GetU32("pending_ms", &m->pending_ms) &&
            d.GetU32("code", &m->code) && d.GetU32("room", &m->room) && d.GetU32("status", &m->status) &&
            d.GetU32("bytes_returned", &m->bytes_returned) && d.GetU32("state", &state) &&
            d.GetCount("data", kMaxMonitorData, 1, &count);
  // The count is read against kMaxMonitorData first, so a packet cannot ask for an arbitrarily
  // large resize.
  if (ok) {
    m->data.resize(count);
    ok = d.GetBytes("data", m->data.data(), count) && d.Finish();
  }
  // On failure *m may hold the fields read so far, while kind and state keep their earlier values.
  if (!ok) {
    if (why) *why = d.error();
    return false;
  }
  m->kind = MonitorKind(kind);
  m->state = int32_t(state);
  return true;
}

bool SendMonitorMessage(int fd, const MonitorMessage& m) {
  std::vector<uint8_t> packet = EncodeMonitorMessage(m);
  if (packet.size() > kMaxMonitorPacket) return false;
  for (;;) {
    ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == ssize_t(packet.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ReceiveMonitorMessage(int fd, MonitorMessage* m, std::string* why) {
  // One byte over the limit. MSG_TRUNC makes recv return the packet's real length even when it was
  // cut, so anything above 69632 is refused below before the decoder could read past the buffer.
  std::vector<uint8_t> packet(kMaxMonitorPacket + 1);
  ssize_t n;
  do {
    n = recv(fd, packet.data(), packet.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (why) *why = n == 0 ? "end of channel" : "receive failed";
    return false;
  }
  if (size_t(n) > kMaxMonitorPacket) {
    if (why) *why = "packet too large";
    return false;
  }
  *m = MonitorMessage{};
  return DecodeMonitorMessage(packet.data(), size_t(n), m, why);
}

void WriteClusterLog(const std::string& root, DWORD level, std::u16string_view name, std::u16string_view text) {
  static const char* const kLevels[] = {"INFO", "WARN", "ERR ", "SEV "};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  std::string body = ToUtf8(text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // Line breaks inside the text become spaces, so one event stays on one line.
  for (char& c : body) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Levels past the table count as severe: level 7 is written as "SEV ".
  std::string line = std::string(stamp) + " [" + kLevels[level < 4 ? level : 3] + "] " +
                     (name.empty() ? std::string("-") : ToUtf8(name)) + ": " + body + "\n";
  std::string dir = root + "/log";
  // The result is ignored because the directory usually exists; a real failure shows when the log
  // is opened.
  mkdir(dir.c_str(), 0755);
  int fd = OpenCappedLog(dir + "/cluster.log", kClusterLogCap, 0640, O_NOFOLLOW);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

}  // namespace zhk::cluster
