// The qcow2 reference of the I/O benchmark: the same write patterns through qemu-io on a qcow2
// image with internal snapshots, where Debian's qemu-utils is installed.
//
// qemu-io runs with the cache mode "writethrough": every write is followed by a flush of the image
// file before the next one starts, the durability the driver's unit writes have (O_DSYNC). One
// qemu-io process runs a whole pattern: at depth 1 one write command after the other (one request
// in flight); at depth N in batches of N asynchronous writes (aio_write, one per requester), each
// batch waited for (aio_flush) before the next starts. Its start-up and image open are measured
// apart (a run with one flush command, the fastest of three) and taken off its time.
#pragma once

#include <string>
#include <vector>

#include "bench_io.h"

namespace qlbench {

class Qcow2Bench {
 public:
  // Finds qemu-img and qemu-io along PATH; false when either is missing.
  bool Find();
  // Creates `path`, a qcow2 image of `bytes` with clusters of `cluster_bytes`, and measures
  // qemu-io's fixed cost on it. `log` receives the output of the program
  // that ran last.
  bool Create(const std::string& path, uint64_t bytes, uint32_t cluster_bytes, const std::string& log);
  // An internal snapshot `name` of the image (qemu-img snapshot -c).
  bool Snapshot(const std::string& name);
  // Runs a write pattern with `depth` requests in flight; the fixed cost is taken off the time.
  Timing Run(const Pattern& pattern, uint16_t tag, unsigned depth = 1);

  const std::string& QemuIo() const { return qemu_io_; }
  double FixedCost() const { return fixed_seconds_; }

 private:
  bool RunProgram(const std::vector<std::string>& argv, double* seconds);
  std::string qemu_img_;
  std::string qemu_io_;
  std::string image_;
  std::string log_;
  double fixed_seconds_ = 0;
};

}  // namespace qlbench
