// What the suite's resource DLLs share: Startup's checks, the set of live resource identifiers that every entry point
// checks before it follows one, their counted cluster workers, a string value of a cluster-registry
// key, and the disk signature read from a disk's drive layout.
//
// Each DLL links its own copy, so each has its own set and count (the module's state).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "base/types.h"
#include "cluster/resutil/resutil.h"

namespace zhk::resources {

// The records Open handed out and Close has not yet freed.
class RecordSet {
 public:
  void Add(const void* record);
  void Remove(const void* record);
  bool Contains(const void* record) const;

 private:
  mutable std::mutex mu_;
  std::set<const void*> records_;
};

// What Startup answers to the monitor's versions and type: ERROR_REVISION_MISMATCH when the range
// leaves out CLRES_VERSION_V1_00, ERROR_MOD_NOT_FOUND for a type other than `dll_type` (compared
// without case), else 0.
DWORD CheckStartup(const WCHAR* resource_type, const WCHAR* dll_type, DWORD min_version, DWORD max_version);

// Workers (cluster worker threads) counted while they hold a thread, so that tests can see that none
// outlives its record.
DWORD StartWorker(CLUS_WORKER* worker, PWORKER_START_ROUTINE routine, void* context);
void StopWorker(CLUS_WORKER* worker);
// Waits at most timeout_ms for a worker told to stop (ClusWorkerTerminateEx); WAIT_TIMEOUT while it runs.
DWORD StopWorkerWithin(CLUS_WORKER* worker, DWORD timeout_ms);
int LiveWorkers();

// Reads a string value (REG_SZ or REG_EXPAND_SZ) of a cluster-registry key whole, up to its first NUL;
// false with *error when it is missing or not a string (ERROR_INVALID_DATA).
bool ReadString(HKEY key, const WCHAR* name, std::u16string* out, DWORD* error);

// The largest drive layout read: far more than any partition table holds (4 entries per table
// sector, one extended table per logical partition).
constexpr DWORD kMaxDriveLayoutBytes = 1 << 20;

// The disk signature of an open disk device (IOCTL_DISK_GET_DRIVE_LAYOUT): the buffer starts at
// `first_size` bytes and doubles on ERROR_INSUFFICIENT_BUFFER up to kMaxDriveLayoutBytes, after which
// the answer is ERROR_INSUFFICIENT_BUFFER. 0 with *signature, or the control's error.
DWORD ReadDiskSignature(HANDLE device, DWORD first_size, DWORD* signature);

}  // namespace zhk::resources
