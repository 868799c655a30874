/*
 * Answers the kelo exports from one shared in-memory model. An export formats its arguments as a
 * line and hands it to Enter, which records the line, runs the hook and looks up a scripted
 * status; a non-zero status ends the call before the export touches the services, names or disks.
 * Otherwise the export locks the model's mutex and works on its maps. Starts and stops that
 * succeed move the change id on, which wakes the calls pending in KeloWaitForChangeNotification.
 * Hold parks calls by installing itself as the hook, so one Hold at a time can be in effect.
 */
#include "resources/tests/kelo_api_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "kelo_api/keloapi.h"

namespace kelo_double {

Model& State() {
  // Never destroyed, so a thread still inside an export while the process exits finds a live
  // mutex.
  static auto* model = new Model();
  return *model;
}

// Has its own mutex, apart from the model's, so a parked call does not keep other exports from the
// model. The calls parked at any moment number entered minus left.
struct Hold::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0, left = 0;
};

Hold::Hold(const std::string& prefix) : gate_(std::make_shared<Gate>()) {
  std::lock_guard lock(State().mu);
  // The hook owns a share of the gate. Enter runs a copy of the hook, which may outlive the Hold,
  // and that copy must still find the mutex and condition variable alive.
  State().on_call = [gate = gate_, prefix](const std::string& line) {
    if (line.compare(0, prefix.size(), prefix) != 0) return;
    std::unique_lock l(gate->mu);
    ++gate->entered;
    gate->cv.wait(l, [&] { return gate->open; });
    ++gate->left;
    gate->cv.notify_all();
  };
}

Hold::~Hold() {
  {
    // Unhooking comes before Release so that later calls are not counted. A call that has copied
    // the hook but not yet reached the gate finds it open and passes straight through.
    std::lock_guard lock(State().mu);
    State().on_call = nullptr;
  }
  Release();
  std::unique_lock l(gate_->mu);
  gate_->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate_->left == gate_->entered; });
}

void Hold::Release() {
  std::lock_guard l(gate_->mu);
  gate_->open = true;
  gate_->cv.notify_all();
}

int Hold::Entered() const {
  std::lock_guard l(gate_->mu);
  return gate_->entered;
}

int Hold::Left() const {
  std::lock_guard l(gate_->mu);
  return gate_->left;
}

void Reset() {
  Model& m = State();
  std::lock_guard lock(m.mu);
  m.calls.clear();
  m.fail.clear();
  m.services.clear();
  // F and H share disk 0, so the model has three letters but two disks. The waiting count is not
  // reset here, because each pending wait takes back its own increment.
  m.disk_of_letter = {{'F', 0}, {'G', 1}, {'H', 0}};
  m.cluster_name.clear();
  m.clients.clear();
  m.change_id = 1;
  m.completions = 0;
  m.on_call = nullptr;
  m.client_disks.clear();
  m.mount_as = ClientDisk{};
}

std::vector<std::string> Calls(const std::string& prefix) {
  Model& m = State();
  std::lock_guard lock(m.mu);
  std::vector<std::string> out;
  for (const auto& c : m.calls) {
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

void ClearCalls() {
  std::lock_guard lock(State().mu);
  State().calls.clear();
}

void Change() {
  Model& m = State();
  std::lock_guard lock(m.mu);
  ++m.change_id;
  m.cv.notify_all();
}

namespace {

std::string Name(const WCHAR* s) { return s ? zhk::ToUtf8(s) : "NULL"; }
std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes of non-ASCII UTF-8
  // text can be where char is signed.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Only the low byte counts, and its case is kept: 'f' is recorded as f although the model files it
// under F.
std::string Letter(ULONG v) { return (v & 0xFF) ? std::string(1, char(v & 0xFF)) : "0"; }

// Records the call, runs the hook, and answers a scripted failure (0 when none).
ULONG Enter(const std::string& fn, const std::string& line) {
  Model& m = State();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(m.mu);
    m.calls.push_back(line);
    // The hook is copied under the lock but run without it. Run under the lock, a parked call
    // would block every other export, as well as Calls and the unhooking in ~Hold.
    hook = m.on_call;
  }
  if (hook) hook(line);
  std::lock_guard lock(m.mu);
  // Looked up after the hook returns, so a status scripted while the call was held still applies
  // to it.
  auto it = m.fail.find(fn);
  return it == m.fail.end() ? 0 : it->second;
}

}  // namespace

// The status from Enter is dropped; the calling driver's own script decides its answer.
void DriverCall(const std::string& line) { Enter("", line); }

namespace {

// The caller must already hold m.mu. Change locks it itself, so calling that from an export would
// lock a non-recursive mutex twice.
void Bump(Model& m) {
  ++m.change_id;
  m.cv.notify_all();
}

}  // namespace
}  // namespace kelo_double

using namespace kelo_double;

// Bit 1 of flags selects serving over standby. The disk number is only recorded; the disk comes
// from the letter's entry in the model.
ULONG KeloStartService(ULONG drive_letter, ULONG disk_number, const WCHAR* service_name, ULONG reserved, ULONG flags) {
  std::string line = "KeloStartService " + Letter(drive_letter) + " " + std::to_string(disk_number) + " " +
                     Name(service_name) + " " + std::to_string(reserved) + " " + std::to_string(flags);
  if (ULONG s = Enter("KeloStartService", line)) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  char letter = char(std::toupper(int(drive_letter & 0xFF)));
  if (!m.disk_of_letter.count(letter)) return 0xE0010007;
  if (!service_name || !*service_name) return 0xE001000A;
  std::string name = Upper(Name(service_name));
  bool serve = flags & 1;
  // Serving entries are keyed by name alone, standby entries by name and letter: "disk1" on f
  // becomes "DISK1" or "DISK1@F". A name can thus stand by on several letters but serve on one.
  std::string key = serve ? name : name + "@" + letter;
  // Only a repeat on the same letter is refused; serving the name from another letter replaces the
  // entry below.
  if (m.services.count(key) && m.services[key].letter == letter) return 0xE0010003;
  m.services[key] = Service{letter, serve};
  if (serve) m.services.erase(name + "@" + letter);  // standby becomes serving
  Bump(m);
  return 0;
}

// With a name, this stops the serving entry and the first argument is only recorded. With a null
// name, that argument is read as a letter, and the first standby entry on it, in key order, is
// removed.
ULONG KeloStopService(ULONG disk_number, const WCHAR* service_name, ULONG flags) {
  std::string line = "KeloStopService " + ((flags & 4) ? Letter(disk_number) : std::to_string(disk_number)) + " " +
                     Name(service_name) + " " + std::to_string(flags);
  if (ULONG s = Enter("KeloStopService", line)) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  if (service_name) {
    std::string name = Upper(Name(service_name));
    auto it = m.services.find(name);
    if (it == m.services.end() || !it->second.serving) return 0xE0010004;
    // Copied out first, since the erase invalidates the iterator and the standby key still needs
    // the letter.
    char letter = it->second.letter;
    m.services.erase(it);
    if (flags & 2) m.services[name + "@" + letter] = Service{letter, false};  // back to standby
    Bump(m);
    return 0;
  }
  char letter = char(std::toupper(int(disk_number & 0xFF)));
  if (!m.disk_of_letter.count(letter)) return 0xE0010007;
  for (auto it = m.services.begin(); it != m.services.end(); ++it) {
    if (it->second.letter == letter && !it->second.serving) {
      m.services.erase(it);
      Bump(m);
      return 0;
    }
  }
  return 0xE0010004;
}

ULONG KeloGetDiskCount(ULONG* disk_count, ULONG* configured_count) {
  if (ULONG s = Enter("KeloGetDiskCount", "KeloGetDiskCount")) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  ULONG disks = 0;
  // The count is the highest disk number plus one, not the number of letters: F=0, G=1, H=0 gives
  // 2.
  for (const auto& [letter, disk] : m.disk_of_letter) disks = std::max(disks, disk + 1);
  *disk_count = disks;
  *configured_count = 0;
  return 0;
}

// One entry per disk of a letter: its service's state (4 standby, 9 serving), 0 without one.
ULONG KeloGetDiskStatus(_DISK_INFO* table, ULONG room, ULONG* count, ULONG* change_id, ULONG flags) {
  if (ULONG s = Enter("KeloGetDiskStatus", "KeloGetDiskStatus " + std::to_string(room) + " " + std::to_string(flags)))
    return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  ULONG disks = 0;
  for (const auto& [letter, disk] : m.disk_of_letter) disks = std::max(disks, disk + 1);
  // Fills no more than room entries, while the count reported below covers all disks, so a caller
  // can tell that its table was too small.
  for (ULONG d = 0; d < disks && d < room; ++d) {
    table[d] = _DISK_INFO{};
    table[d].DiskNumber = d;
    table[d].Flags = 1;
    for (const auto& [name, service] : m.services) {
      // When services share a disk, the last in key order decides: "A" serving on F and "B@H" on
      // standby leave disk 0 with state 4.
      if (m.disk_of_letter[service.letter] == d) table[d].State = service.serving ? 9 : 4;
    }
  }
  *count = disks;
  *change_id = m.change_id;
  return 0;
}

ULONG KeloGetServiceStatus(const WCHAR* service_name, _DISK_INFO* info, ULONG* change_id, ULONG flags) {
  if (ULONG s = Enter("KeloGetServiceStatus", "KeloGetServiceStatus " + Name(service_name) + " " + std::to_string(flags)))
    return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  std::string name = Upper(Name(service_name));
  auto it = m.services.find(name);
  if (it == m.services.end()) {
    for (it = m.services.begin(); it != m.services.end(); ++it) {
      // Reached only when the name is not serving; takes the standby entry with the lowest letter.
      // Comparing the "@" too keeps DISK1 from matching "DISK10@F".
      if (it->first.compare(0, name.size() + 1, name + "@") == 0) break;
    }
  }
  if (it == m.services.end()) return 0xE0010010;
  *info = _DISK_INFO{};
  info->DiskNumber = m.disk_of_letter[it->second.letter];
  info->Flags = it->second.flags_override ? it->second.flags_override : (it->second.serving ? 0x4F : 0x47);
  *change_id = m.change_id;
  return 0;
}

ULONG KeloGetClusterName(WCHAR* buffer) {
  if (ULONG s = Enter("KeloGetClusterName", "KeloGetClusterName")) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  if (m.cluster_name.empty()) return 0xE001000B;
  // The buffer must have room for 25 characters. At most 24 are copied over the zeros, so the
  // result is always terminated.
  std::memset(buffer, 0, 25 * sizeof(WCHAR));
  std::memcpy(buffer, m.cluster_name.data(), std::min<size_t>(24, m.cluster_name.size()) * sizeof(WCHAR));
  return 0;
}

ULONG KeloSetClusterName(const WCHAR* name) {
  if (ULONG s = Enter("KeloSetClusterName", "KeloSetClusterName " + Name(name))) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  m.cluster_name = zhk::FromUtf8(Upper(Name(name)));
  return 0;
}

ULONG KeloWaitForChangeNotification(ULONG change_id) {
  if (ULONG s = Enter("KeloWaitForChangeNotification", "KeloWaitForChangeNotification " + std::to_string(change_id)))
    return s;
  Model& m = State();
  std::unique_lock lock(m.mu);
  // The snapshot makes only completions from now on end this wait; an earlier one does not count.
  ULONG completions = m.completions;
  ++m.waiting;
  // Wakes anyone watching the waiting count on the same condition variable.
  m.cv.notify_all();
  // Returns at once if the id has already moved on: a caller that read 3 before a change made it 4
  // does not miss that change. The mutex is released while waiting, so other exports go on.
  m.cv.wait(lock, [&] { return m.change_id != change_id || m.completions != completions; });
  --m.waiting;
  m.cv.notify_all();
  return 0;
}

ULONG KeloCompleteChangeNotification() {
  if (ULONG s = Enter("KeloCompleteChangeNotification", "KeloCompleteChangeNotification")) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  // A counter rather than the change id, so waits end without a change being reported.
  ++m.completions;
  m.cv.notify_all();
  return 0;
}

ULONG KeloEnableClientNode(const WCHAR* node_name) {
  if (ULONG s = Enter("KeloEnableClientNode", "KeloEnableClientNode " + Name(node_name))) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  // Duplicates are kept: a node enabled twice is counted twice, and KeloDisableClientNode removes
  // one entry per call.
  m.clients.push_back(zhk::FromUtf8(Upper(Name(node_name))));
  return 0;
}

ULONG KeloDisableClientNode(const WCHAR* node_name) {
  if (ULONG s = Enter("KeloDisableClientNode", "KeloDisableClientNode " + Name(node_name))) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  std::u16string upper = zhk::FromUtf8(Upper(Name(node_name)));
  for (auto it = m.clients.begin(); it != m.clients.end(); ++it) {
    if (*it == upper) {
      m.clients.erase(it);
      return 0;
    }
  }
  return 0xE0010008;
}

ULONG KeloGetEnabledClientCount(ULONG* count) {
  if (ULONG s = Enter("KeloGetEnabledClientCount", "KeloGetEnabledClientCount")) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  *count = ULONG(m.clients.size());
  return 0;
}

ULONG KeloListEnabledClientNodes(_CLIENT_INFO* table, ULONG room, ULONG* count) {
  if (ULONG s = Enter("KeloListEnabledClientNodes", "KeloListEnabledClientNodes " + std::to_string(room))) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  // Refused before count is written, unlike a table that is merely too small, which is filled as
  // far as it goes and gets the full count.
  if (room == 0) return 0xC000000D;
  *count = ULONG(m.clients.size());
  for (ULONG i = 0; i < room && i < m.clients.size(); ++i) {
    std::memset(table[i].NodeName, 0, sizeof table[i].NodeName);
    // A name of 16 characters fills its slot without a terminator.
    std::memcpy(table[i].NodeName, m.clients[i].data(), std::min<size_t>(16, m.clients[i].size()) * sizeof(WCHAR));
  }
  return 0;
}

// ---- the client driver ----

namespace {
std::string DiskKey(const WCHAR* server, const WCHAR* disk) { return Upper(Name(server) + "\\" + Name(disk)); }
std::string ClientLine(const char* fn, const WCHAR* server, const WCHAR* disk) {
  return std::string(fn) + " " + Name(server) + " " + Name(disk);
}
}  // namespace

ULONG KeloClientMountService(const WCHAR* server, const WCHAR* service, const WCHAR* password, ULONG flags,
                             ULONG* disk_number) {
  std::string line = ClientLine("KeloClientMountService", server, service) + " " + Name(password) + " " +
                     std::to_string(flags);
  if (ULONG s = Enter("KeloClientMountService", line)) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  std::string key = DiskKey(server, service);
  if (m.client_disks.count(key)) return 0xC0000038;
  // The entry is a copy, so changing mount_as later affects only later mounts. The flags argument
  // is merely recorded; the entry's flags come from mount_as until KeloClientSetServiceFlags
  // replaces them.
  m.client_disks[key] = m.mount_as;
  *disk_number = m.mount_as.disk_number;
  return 0;
}

ULONG KeloClientDismountService(const WCHAR* server, const WCHAR* service, ULONG flags) {
  if (ULONG s = Enter("KeloClientDismountService",
                      ClientLine("KeloClientDismountService", server, service) + " " + std::to_string(flags)))
    return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  // The map's erase returns how many entries it removed, so 0 means the disk was not attached.
  return m.client_disks.erase(DiskKey(server, service)) ? 0 : 0xC00000C0;
}

ULONG KeloClientSetServiceFlags(const WCHAR* server, const WCHAR* service, ULONG flags) {
  if (ULONG s = Enter("KeloClientSetServiceFlags",
                      ClientLine("KeloClientSetServiceFlags", server, service) + " " + std::to_string(flags)))
    return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  auto it = m.client_disks.find(DiskKey(server, service));
  if (it == m.client_disks.end()) return 0xC00000C0;
  it->second.flags = flags;
  return 0;
}

ULONG KeloClientGetServiceInfo(const WCHAR* server, const WCHAR* service, _CLIENT_DISK_INFO* info) {
  if (ULONG s = Enter("KeloClientGetServiceInfo", ClientLine("KeloClientGetServiceInfo", server, service))) return s;
  Model& m = State();
  std::lock_guard lock(m.mu);
  auto it = m.client_disks.find(DiskKey(server, service));
  if (it == m.client_disks.end()) return 0xC00000C0;
  *info = _CLIENT_DISK_INFO{};
  // The names reported are the caller's arguments upper-cased, as in the key, and each is cut to
  // 24 characters.
  std::u16string s16 = zhk::FromUtf8(Upper(Name(server))), d16 = zhk::FromUtf8(Upper(Name(service)));
  std::memcpy(info->ClusterName, s16.data(), std::min<size_t>(24, s16.size()) * sizeof(WCHAR));
  std::memcpy(info->ServiceName, d16.data(), std::min<size_t>(24, d16.size()) * sizeof(WCHAR));
  info->DiskNumber = it->second.disk_number;
  info->State = it->second.state;
  info->Flags = it->second.flags;
  info->DriveMap = it->second.drive_map;
  return 0;
}
