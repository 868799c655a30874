// The qemu-io references of the I/O benchmarks, where Debian's qemu-utils is installed: the same
// patterns through qemu-io on a qcow2 image with internal snapshots (Create), or on any image qemu-io
// opens, such as a disk exported over NBD by another program (Attach).
//
// The image is opened with the cache mode "writethrough": every write is followed by a flush of the
// image file before it completes, the durability the driver's unit writes have (O_DSYNC). On an
// image it created, a pattern that is a stride (Sequential, Scattered) runs as a user drives qcow2:
// one `qemu-img bench` with that many requests in flight all the time, timed by the program itself
// ("Run completed in ... seconds"). Other patterns, and attached images, run in one qemu-io process:
// at depth 1 one command after the other (one request in flight); at depth N in batches of N
// asynchronous ones (aio_write or aio_read, one per requester), each batch waited for (aio_flush)
// before the next starts; its start-up and image open are measured apart (a run with one flush
// command, the fastest of three) and taken off its time.
#pragma once

#include <string>
#include <vector>

#include "bench_io.h"

namespace qlbench {

// The program `name` in an absolute directory of PATH, or "".
std::string FindInPath(const char* name);

// Runs `argv` (the program by its path) with its output in the file `log` and waits for it: true
// when it exited 0 and reported no failed command. `seconds` (when given) receives how long it ran.
// After a failure the last lines of its output go to standard error.
bool RunLogged(const std::vector<std::string>& argv, const std::string& log, double* seconds);

class Qcow2Bench {
 public:
  // Finds qemu-img and qemu-io along PATH; false when either is missing.
  bool Find();
  // Creates `path`, a qcow2 image of `bytes` with clusters of `cluster_bytes`, and measures
  // qemu-io's fixed cost on it. `log` receives the output of the program
  // that ran last.
  bool Create(const std::string& path, uint64_t bytes, uint32_t cluster_bytes, const std::string& log);
  // Uses `image` (a file or a URL such as nbd://host:port/name) of `format` instead, opened with the
  // cache mode `cache`; qemu-io runs behind `prefix` (e.g. a command that enters a network
  // namespace), and the fixed cost is measured that way too.
  bool Attach(const std::string& image, const std::string& format, const std::string& cache,
              const std::vector<std::string>& prefix, const std::string& log);
  // An internal snapshot `name` of the image (qemu-img snapshot -c).
  bool Snapshot(const std::string& name);
  // Runs a pattern (writes fill each transfer with one byte from `tag`) with `depth` requests in
  // flight: through qemu-img bench, timed by itself, when the pattern is a stride on an image that
  // Create made; otherwise through qemu-io, the fixed cost taken off the time.
  Timing Run(const Pattern& pattern, uint16_t tag, unsigned depth = 1);

  const std::string& QemuIo() const { return qemu_io_; }
  double FixedCost() const { return fixed_seconds_; }

 private:
  bool RunProgram(const std::vector<std::string>& argv, double* seconds);
  bool MeasureFixedCost();
  Timing RunBench(const Pattern& pattern, uint16_t tag, unsigned depth);
  bool created_ = false;  // the image is ours (Create), a local qcow2 file
  uint64_t image_bytes_ = 0;
  std::string qemu_img_;
  std::string qemu_io_;
  std::string image_;
  std::string format_ = "qcow2";
  std::string cache_ = "writethrough";
  std::vector<std::string> prefix_;
  std::string log_;
  double fixed_seconds_ = 0;
};

}  // namespace qlbench
