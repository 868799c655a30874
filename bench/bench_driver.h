// The snapshot-disk driver in this process for the I/O benchmark: a kernel, local disks on image
// files, the driver module loaded into it, and the management requests that make a pool, a
// virtual disk and snapshots, sent to the control device as any caller sends them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench_io.h"
#include "base/types.h"
#include "ql_mgmt.h"

struct DEVICE_OBJECT;
struct FILE_OBJECT;

namespace qlbench {

class DriverBench {
 public:
  ~DriverBench();

  // Starts the kernel with one local disk per image (NT disk numbers 0, 1, ...) and loads the
  // driver module at `module_path` (its DriverEntry). False after printing why.
  bool Start(const std::string& module_path, const std::vector<std::string>& unit_images);
  // Stops the kernel (also done by the destructor).
  void Stop();

  // Sends one management request and answers its status word; QL_STATUS_ONE with a message when
  // the request itself failed.
  ULONG Send(QlMgmtRequest* request);

  // Reserves the units and creates pool `pool` over them (operations 13 and 6).
  ULONG CreatePool(const char* pool, ULONG units, ULONG segment_sectors);
  // A virtual disk of `bytes` (operation 4).
  ULONG CreateDisk(const char* pool, const char* disk, uint64_t bytes);
  // A snapshot `snapshot` of `parent` (operation 5).
  ULONG CreateSnapshot(const char* pool, const char* parent, const char* snapshot);
  // Gives the disk or snapshot a drive letter, which brings its devices online (operation 2).
  ULONG MapLetter(const char* pool, const char* disk, char letter);
  // The NT disk number of a virtual disk (type 1) or snapshot (type 3) (operation 9).
  ULONG DiskNumber(const char* pool, const char* disk, ULONG type, ULONG* number);
  // The pool's counters (operation 11).
  ULONG Stats(const char* pool, _qlgetpoolstats* stats);

  // Reads, writes and verifies that reached the units' local disks so far.
  uint64_t UnitRequests(ULONG units) const;
  // Times the units' local disks made writes durable so far (a write alone, or a batch's flush).
  uint64_t UnitFlushes(ULONG units) const;

  // The whole-disk device "\Device\Harddisk<number>\Partition0" as a target, or nullptr.
  std::unique_ptr<Target> OpenDisk(ULONG number);

 private:
  bool running_ = false;
  DEVICE_OBJECT* control_ = nullptr;
  FILE_OBJECT* control_file_ = nullptr;
  void* module_ = nullptr;
};

}  // namespace qlbench
