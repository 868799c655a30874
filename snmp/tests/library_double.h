// A double of the access-library calls that the agent makes (qlapi's listing and record queries,
// KELO_API's served and connected disk lists), linked in place of the libraries: a model of the
// node's pools, disks and network disks that tests change between queries, failures per call, and
// a count of the calls per export.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/types.h"
#include "kelo_records.h"
#include "ql_mgmt.h"

namespace snmp_double {

struct Disk {
  std::u16string name;
  _qlgetresource record{};
  bool readable = true;
};

struct Pool {
  std::u16string name;
  _qlgetresource record{};
  _qlgetpoolstats stats{};
  bool record_readable = true;
  bool stats_readable = true;
  bool list_fails = false;  // listing its disks fails
  std::vector<Disk> disks;
};

struct Model {
  std::vector<Pool> pools;
  ULONG pool_list_status = 0;  // non-zero: listing the pools answers it
  std::vector<_DISK_INFO> served;
  ULONG served_unconfigured = 0;  // added to the configured count that KeloGetDiskCount answers
  ULONG disk_count_status = 0, disk_status_status = 0;
  std::vector<_CLIENT_DISK_INFO> connected;
  ULONG client_count_status = 0, client_list_status = 0;
  std::map<std::string, int> calls;  // export name -> calls
};

Model& State();
void Reset();
int Calls(const std::string& name);
int TotalCalls();

// Records as the libraries fill them. Dates are FILETIMEs.
Pool MakePool(const std::u16string& name, ULONG capacity, LONGLONG created, LONGLONG modified);
Disk MakeDisk(const std::u16string& pool, const std::u16string& name, ULONG snap_number, const std::u16string& drive,
              LONGLONG created);
_DISK_INFO MakeServed(const std::u16string& service, const std::u16string& client, ULONG disk_number);
_CLIENT_DISK_INFO MakeConnected(const std::u16string& server, const std::u16string& service, ULONG disk_number,
                                ULONG state);

}  // namespace snmp_double
