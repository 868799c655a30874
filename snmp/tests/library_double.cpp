/*
 * Answers the agent's storage queries from one in-memory model instead of drivers. A test fills
 * the model with records from the Make functions, and the exported calls copy those records out to
 * the caller. Each export adds to its call count before it looks at arguments or set failures, so
 * failed calls are counted too. Everything shares the single model behind State(), which takes no
 * lock, so a test must not change it while another thread queries.
 */
#include "library_double.h"

#include <algorithm>
#include <cstring>

#include "kelo_api/keloapi.h"
#include "qlapi/qlapi.h"

namespace snmp_double {

// Built on first use and handed out by reference, so a test's edit is seen by the next query.
Model& State() {
  static Model model;
  return model;
}

// Replaces the whole model, so call counts and set failures go along with the records. Pointers or
// references to pools and disks held from before are no longer valid.
void Reset() { State() = Model{}; }

// Looks up with find because operator[] would add an entry for a name that was never called.
int Calls(const std::string& name) {
  auto it = State().calls.find(name);
  return it == State().calls.end() ? 0 : it->second;
}

int TotalCalls() {
  int total = 0;
  for (auto& [name, n] : State().calls) total += n;
  return total;
}

namespace {
// The array's size is deduced from the field. Clearing it first and copying at most N - 1 units
// keeps a terminator: 40 units put into a field of 33 leave 32 and a zero.
template <size_t N>
void Put(WCHAR (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field);
}

// A null name matches nothing, not even an empty name.
bool Same(const WCHAR* a, const std::u16string& b) { return a && std::u16string(a) == b; }

// The pointer leads into the model's vector and holds only until pools are added or removed.
Pool* FindPool(const WCHAR* name) {
  for (Pool& p : State().pools) {
    if (Same(name, p.name)) return &p;
  }
  return nullptr;
}
}  // namespace

Pool MakePool(const std::u16string& name, ULONG capacity, LONGLONG created, LONGLONG modified) {
  Pool p;
  p.name = name;
  Put(p.record.geResourceHdr.gePoolName, name);
  p.record.geResourceHdr.geResourceCapacity = capacity;
  p.record.geResourceType = QL_RESOURCE_POOL;
  p.record.geql.gePoolInfo.gpiCreationDate = created;
  p.record.geql.gePoolInfo.gpiDateMemberMod = modified;
  p.record.geql.gePoolInfo.gpiSegSize = 128;
  p.record.geql.gePoolInfo.gpiUnitCount = 2;
  p.record.geql.gePoolInfo.gpiNoOfFreeSeg = 40;
  p.record.geql.gePoolInfo.gpiPoolOptions = 1;
  // The values all differ, so a counter taken from the wrong field shows up in a comparison.
  p.stats = {1, 10, 11, 12, 13, 14, 15, 16};
  return p;
}

// The disk is only returned; the caller adds it to a pool's disks. A snap_number of 0 makes a
// virtual disk record, any other number a snapshot record.
Disk MakeDisk(const std::u16string& pool, const std::u16string& name, ULONG snap_number, const std::u16string& drive,
              LONGLONG created) {
  Disk d;
  d.name = name;
  Put(d.record.geResourceHdr.gePoolName, pool);
  Put(d.record.geResourceHdr.geResourceName, name);
  d.record.geResourceHdr.geResourceCapacity = 64;
  d.record.geResourceType = snap_number ? QL_RESOURCE_SNAPSHOT : QL_RESOURCE_VIRTUAL_DISK;
  snapinfo& s = d.record.geql.gePrimaryInfo;
  s.gsnpiCreatedDate = created;
  Put(s.gsnpiDriveString, drive);
  s.gsnpiUnitNumber = 5;
  s.gsnpiDelSpace = 7;
  s.gsnpiFamilyNumber = 3;
  s.gsnpiSnapNumber = snap_number;
  return d;
}

_DISK_INFO MakeServed(const std::u16string& service, const std::u16string& client, ULONG disk_number) {
  _DISK_INFO info{};
  info.DiskNumber = disk_number;
  info.Flags = 0x11;
  Put(info.ServiceName, service);
  Put(info.ClientNodeName, client);
  info.ConnectSuccessCount = 2;
  info.ConnectFailCount = 1;
  info.ReadCount = 100;
  info.WriteCount = 50;
  // The byte counts fit the operation counts at 512 bytes each: 100 reads give 51200, 50 writes
  // give 25600.
  info.ReadByteCount = 51200;
  info.WriteByteCount = 25600;
  return info;
}

_CLIENT_DISK_INFO MakeConnected(const std::u16string& server, const std::u16string& service, ULONG disk_number,
                                ULONG state) {
  _CLIENT_DISK_INFO info{};
  Put(info.ClusterName, server);
  Put(info.ServiceName, service);
  info.DiskNumber = disk_number;
  info.State = state;
  info.Flags = 1;
  return info;
}

}  // namespace snmp_double

using namespace snmp_double;

ULONG QlListResource(const WCHAR* pool_name, ULONG type, _qlresourcename* names, ULONG* byte_length, ULONG* count) {
  Model& m = State();
  ++m.calls["QlListResource"];
  std::vector<std::u16string> list;
  if (type == QL_LIST_POOLS) {
    if (m.pool_list_status) return m.pool_list_status;
    for (const Pool& p : m.pools) list.push_back(p.name);
  } else if (type == QL_LIST_POOL_DISKS) {
    Pool* p = FindPool(pool_name);
    if (!p) return QL_NO_SUCH_POOL;
    if (p->list_fails) return QL_DRIVER_NOT_RUNNING;
    for (const Disk& d : p->disks) list.push_back(d.name);
  } else {
    return 0x20000013;
  }
  const ULONG need = ULONG(list.size() * sizeof(_qlresourcename));
  // A short buffer gets no names at all, only the size needed: with three pools and room for two,
  // byte_length becomes three records and count 0, so the caller can retry.
  if (*byte_length < need) {
    *byte_length = need;
    *count = 0;
    return QL_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    std::memset(&names[i], 0, sizeof names[i]);
    std::copy_n(list[i].begin(), std::min<size_t>(list[i].size(), 32), names[i].Name);
  }
  *count = ULONG(list.size());
  return 0;
}

ULONG QlGetResourceInfo(const WCHAR* pool_name, ULONG type, const WCHAR* name, ULONG length, _qlgetresource* resource) {
  ++State().calls["QlGetResourceInfo"];
  if (length < sizeof(_qlgetresource)) return QL_BUFFER_TOO_SMALL;
  Pool* p = FindPool(pool_name);
  if (!p) return QL_NO_SUCH_POOL;
  if (type == QL_RESOURCE_POOL) {
    if (!p->record_readable) return QL_DRIVER_NOT_RUNNING;
    *resource = p->record;
    return 0;
  }
  // Disks and snapshots share one list and are matched by name alone; the type asked for only
  // selects the error when no name matches.
  for (const Disk& d : p->disks) {
    if (!Same(name, d.name)) continue;
    if (!d.readable) return QL_DRIVER_NOT_RUNNING;
    *resource = d.record;
    return 0;
  }
  return type == QL_RESOURCE_SNAPSHOT ? QL_NO_SUCH_SNAPSHOT : QL_NO_SUCH_VIRTUAL_DISK;
}

ULONG QlGetPoolStats(const WCHAR* pool_name, ULONG length, _qlgetpoolstats* stats) {
  ++State().calls["QlGetPoolStats"];
  Pool* p = FindPool(pool_name);
  if (!p) return QL_NO_SUCH_POOL;
  if (!p->stats_readable || length < sizeof *stats) return QL_DRIVER_NOT_RUNNING;
  *stats = p->stats;
  return 0;
}

// The two counts are separate and callers add them for room: two served and one unconfigured give
// 2 and 1, yet the status call then fills two records.
ULONG KeloGetDiskCount(ULONG* disk_count, ULONG* configured_count) {
  Model& m = State();
  ++m.calls["KeloGetDiskCount"];
  if (m.disk_count_status) return m.disk_count_status;
  *disk_count = ULONG(m.served.size());
  *configured_count = m.served_unconfigured;
  return 0;
}

ULONG KeloGetDiskStatus(_DISK_INFO* table, ULONG room, ULONG* count, ULONG* change_id, ULONG) {
  Model& m = State();
  ++m.calls["KeloGetDiskStatus"];
  if (m.disk_status_status) return m.disk_status_status;
  // Too little room is no error: with room for one of two disks, one is copied and count is 1.
  const ULONG n = std::min<ULONG>(room, ULONG(m.served.size()));
  std::copy_n(m.served.begin(), n, table);
  *count = n;
  *change_id = 1;
  return 0;
}

ULONG KeloClientGetServiceCount(ULONG* count) {
  Model& m = State();
  ++m.calls["KeloClientGetServiceCount"];
  if (m.client_count_status) return m.client_count_status;
  *count = ULONG(m.connected.size());
  return 0;
}

// Its failure status is separate from the count's, so a test can let the count succeed and the
// list fail.
ULONG KeloClientGetServiceList(_CLIENT_DISK_INFO* table, ULONG room, ULONG* count) {
  Model& m = State();
  ++m.calls["KeloClientGetServiceList"];
  if (m.client_list_status) return m.client_list_status;
  const ULONG n = std::min<ULONG>(room, ULONG(m.connected.size()));
  std::copy_n(m.connected.begin(), n, table);
  *count = n;
  return 0;
}
