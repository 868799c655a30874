/*
 * Fills the agent's five tables from the snapshot and network-disk libraries and answers row
 * counts and next indices from them. Build lists the pools once and hands that list to both
 * BuildPools and BuildDisks, while served and connected disks are read by builders with their own
 * service checks. A builder that fails still returns a table, so the lookups use the table
 * pointers without a null check. Count and NextRowIndex do not refresh: they answer from the last
 * build until RefreshTables is called.
 */
#include "tables.h"

#include <cstring>

#include "driver_services.h"
#include "library_calls.h"
#include "win32/sysinfo.h"

namespace zhk::snmp {

namespace {

// A pool needs both its record and its statistics to get a row. With Pool1, Broken and Pool2
// listed and Broken unreadable, Pool2 gets index 2.
std::unique_ptr<CSNMPPoolTable> BuildPools(const std::vector<std::u16string>& pools) {
  auto table = std::make_unique<CSNMPPoolTable>();
  LONG index = 0;
  for (const std::u16string& pool : pools) {
    _qlgetresource record{};
    _qlgetpoolstats stats{};
    if (QlGetResourceInfo(pool.c_str(), QL_RESOURCE_POOL, nullptr, sizeof record, &record) != 0 ||
        QlGetPoolStats(pool.c_str(), sizeof stats, &stats) != 0) {
      continue;  // left out; the next pool takes the next index
    }
    ++index;
    table->Add(std::make_unique<CSNMPPoolTableRow>(std::make_unique<CZHKPool>(index, record, stats)));
  }
  return table;
}

// The virtual disks and the snapshots of every pool, in pool list order.
void BuildDisks(const std::vector<std::u16string>& pools, CSNMPVirtualDiskTable* vdisks,
                CSNMPSnapshotTable* snapshots) {
  // Both counters run on across pools, so an index is unique in its table and equals the row's
  // position.
  LONG vdisk_index = 0, snapshot_index = 0;
  for (const std::u16string& pool : pools) {
    std::vector<std::u16string> names;
    // Works from the full list: a pool that BuildPools left out can still contribute its disks
    // here.
    if (!ListResourceNames(pool.c_str(), QL_LIST_POOL_DISKS, &names)) continue;
    for (const std::u16string& name : names) {
      _qlgetresource record{};
      if (QlGetResourceInfo(pool.c_str(), QL_RESOURCE_VIRTUAL_DISK, name.c_str(), sizeof record, &record) != 0) {
        continue;
      }
      // Snapshot number 0 means the virtual disk itself. Each counter moves only in its own
      // branch, so Disk1, Snap1, Disk2 become virtual disks 1 and 2 and snapshot 1.
      if (record.geql.gePrimaryInfo.gsnpiSnapNumber == 0) {
        vdisks->Add(std::make_unique<CSNMPVirtualDiskTableRow>(std::make_unique<CZHKVirtualDisk>(++vdisk_index, record)));
      } else {
        snapshots->Add(std::make_unique<CSNMPSnapshotTableRow>(std::make_unique<CZHKSnapshot>(++snapshot_index, record)));
      }
    }
  }
}

// The most records a table asks the drivers for: a node's disks and configured services, or its
// connected disks (a node of 64 disks and 63 full pools has 6,616 disks), with room to spare.
constexpr std::uint64_t kMostRecords = 8192;

std::unique_ptr<CSNMPServedDiskTable> BuildServed() {
  auto table = std::make_unique<CSNMPServedDiskTable>();
  if (!DriverServicePresent(kNetdiskSupportService)) return table;
  ULONG disks = 0, configured = 0;
  if (KeloGetDiskCount(&disks, &configured) != 0) return table;
  // Widened before adding, since 4294967295 + 2 would wrap to 1 in 32 bits and pass the limit
  // below.
  const std::uint64_t room = std::uint64_t(disks) + configured;
  if (room == 0 || room > kMostRecords) return table;
  std::vector<_DISK_INFO> records(room);
  ULONG entries = 0, change_id = 0;
  if (KeloGetDiskStatus(records.data(), ULONG(room), &entries, &change_id, 0) != 0 || entries == 0) return table;
  // Keeps the loop inside the buffer if the reported count exceeds the room given.
  if (entries > room) entries = ULONG(room);
  LONG index = 0;
  for (ULONG i = 0; i < entries; ++i) {
    if (records[i].ServiceName[0] == 0) continue;
    table->Add(std::make_unique<CSNMPServedDiskTableRow>(std::make_unique<CZHKServedDisk>(++index, records[i])));
  }
  return table;
}

std::unique_ptr<CSNMPConnDiskTable> BuildConnected() {
  auto table = std::make_unique<CSNMPConnDiskTable>();
  if (!DriverServicePresent(kNetdiskClientService)) return table;
  ULONG count = 0;
  if (KeloClientGetServiceCount(&count) != 0 || count == 0 || count > kMostRecords) return table;
  std::vector<_CLIENT_DISK_INFO> records(count);
  ULONG entries = 0;
  if (KeloClientGetServiceList(records.data(), count, &entries) != 0 || entries == 0) return table;
  if (entries > count) entries = count;
  LONG index = 0;
  for (ULONG i = 0; i < entries; ++i) {
    // A skipped record uses up no index: states 3, 5, 6, 8 give rows 1 and 2.
    if (records[i].State == 5 || records[i].State == 8) continue;  // not attached
    table->Add(std::make_unique<CSNMPConnDiskTableRow>(std::make_unique<CZHKConnDisk>(++index, records[i])));
  }
  return table;
}

}  // namespace

CSNMPAgent::CSNMPAgent() {
  // The copy stops one byte short, so this zero fill supplies the terminator.
  std::memset(version_, 0, sizeof version_);
  std::strncpy(version_, kAgentVersion, sizeof version_ - 1);
  Build();
}

void CSNMPAgent::Build() {
  std::vector<std::u16string> pools;
  const bool snapshot_driver =
      DriverServicePresent(kSnapshotDriverService) && ListResourceNames(nullptr, QL_LIST_POOLS, &pools);
  // Drops any names a failed listing left behind, so pools and disks are both empty.
  if (!snapshot_driver) pools.clear();
  pools_ = BuildPools(pools);
  vdisks_ = std::make_unique<CSNMPVirtualDiskTable>();
  snapshots_ = std::make_unique<CSNMPSnapshotTable>();
  BuildDisks(pools, vdisks_.get(), snapshots_.get());
  served_ = BuildServed();
  connected_ = BuildConnected();
  // Taken after the reads, so slow drivers do not shorten the tables' life.
  build_tick_ = GetTickCount();
}

void CSNMPAgent::RefreshTables() {
  // Unsigned difference: a tick count that wrapped around still ages the tables.
  if (GetTickCount() - build_tick_ < kTableLifetimeMs) return;
  // References obtained from Pools() and its sister accessors dangle from here on.
  pools_.reset();
  vdisks_.reset();
  snapshots_.reset();
  served_.reset();
  connected_.reset();
  Build();
}

LONG CSNMPAgent::Count(TableId table) const {
  switch (table) {
    case TableId::kPools: return pools_->Count();
    case TableId::kVirtualDisks: return vdisks_->Count();
    case TableId::kSnapshots: return snapshots_->Count();
    case TableId::kServedDisks: return served_->Count();
    case TableId::kConnDisks: return connected_->Count();
  }
  return 0;
}

// Needs only the count because indices have no gaps: with 2 rows, 0 gives 1, 1 gives 2 and 2 gives
// 0.
LONG CSNMPAgent::NextRowIndex(TableId table, LONG index) const {
  const LONG next = index <= 0 ? 1 : index + 1;
  return next <= Count(table) ? next : 0;
}

}  // namespace zhk::snmp
