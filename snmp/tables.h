// The agent's cache: five tables of rows (pools, virtual disks, snapshots, served disks, connected
// disks), built together from the access libraries of this node and replaced as a whole once they
// are ten seconds old, so that a walk reads one consistent picture without asking the drivers for
// every cell. Row positions and row indices are the same: every table numbers its rows from 1
// without gaps. A table whose driver's service is missing, or whose library call fails, is empty.
//
// Ages are measured on the tick count (GetTickCount, the process's clock: tests move a manual one).
// Not thread-safe: the host calls the agent from one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "resources.h"

namespace zhk::snmp {

// MIB table numbers (the sub-identifier after .135.1).
enum class TableId : ULONG { kPools = 2, kVirtualDisks = 3, kSnapshots = 4, kServedDisks = 5, kConnDisks = 6 };

template <class Resource>
class CSNMPTableRow {
 public:
  explicit CSNMPTableRow(std::unique_ptr<Resource> resource) : resource_(std::move(resource)) {}
  Resource& Get() const { return *resource_; }

 private:
  std::unique_ptr<Resource> resource_;
};

template <class Row>
class CSNMPTable {
 public:
  void Add(std::unique_ptr<Row> row) { rows_.push_back(std::move(row)); }
  LONG Count() const { return LONG(rows_.size()); }
  // The row at `position` (1 to Count()), else null.
  Row* At(LONG position) const {
    return position >= 1 && position <= Count() ? rows_[size_t(position - 1)].get() : nullptr;
  }

 private:
  std::vector<std::unique_ptr<Row>> rows_;
};

using CSNMPPoolTableRow = CSNMPTableRow<CZHKPool>;
using CSNMPVirtualDiskTableRow = CSNMPTableRow<CZHKVirtualDisk>;
using CSNMPSnapshotTableRow = CSNMPTableRow<CZHKSnapshot>;
using CSNMPServedDiskTableRow = CSNMPTableRow<CZHKServedDisk>;
using CSNMPConnDiskTableRow = CSNMPTableRow<CZHKConnDisk>;
using CSNMPPoolTable = CSNMPTable<CSNMPPoolTableRow>;
using CSNMPVirtualDiskTable = CSNMPTable<CSNMPVirtualDiskTableRow>;
using CSNMPSnapshotTable = CSNMPTable<CSNMPSnapshotTableRow>;
using CSNMPServedDiskTable = CSNMPTable<CSNMPServedDiskTableRow>;
using CSNMPConnDiskTable = CSNMPTable<CSNMPConnDiskTableRow>;

inline constexpr const char* kAgentVersion = "1.0.1.0002";
inline constexpr DWORD kTableLifetimeMs = 10000;

class CSNMPAgent {
 public:
  // Builds all five tables.
  CSNMPAgent();

  // Rebuilds the tables when they are ten seconds old (or the tick count went back).
  void RefreshTables();

  LONG Count(TableId table) const;
  // The index of the row after `index` (row 1 for 0 or less); 0 when there is none.
  LONG NextRowIndex(TableId table, LONG index) const;
  const CSNMPPoolTable& Pools() const { return *pools_; }
  const CSNMPVirtualDiskTable& VirtualDisks() const { return *vdisks_; }
  const CSNMPSnapshotTable& Snapshots() const { return *snapshots_; }
  const CSNMPServedDiskTable& ServedDisks() const { return *served_; }
  const CSNMPConnDiskTable& ConnDisks() const { return *connected_; }
  const char* Version() const { return version_; }

 private:
  void Build();
  std::unique_ptr<CSNMPPoolTable> pools_;
  std::unique_ptr<CSNMPVirtualDiskTable> vdisks_;
  std::unique_ptr<CSNMPSnapshotTable> snapshots_;
  std::unique_ptr<CSNMPServedDiskTable> served_;
  std::unique_ptr<CSNMPConnDiskTable> connected_;
  char version_[32];
  DWORD build_tick_ = 0;
};

}  // namespace zhk::snmp
