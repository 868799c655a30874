// The qcow2 reference of the I/O benchmark.
#include "bench_qcow2.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs the benchmark's patterns through the qemu-img and qemu-io programs as child processes, to
// give figures to set beside the driver's. Find has to come first, since it supplies the program
// paths; then Create or Attach names the image and measures the fixed cost, and Run can follow.
// Run sends strides on a created image to RunBench and turns everything else into a list of
// qemu-io commands. All of it goes through RunProgram to RunLogged, and each run overwrites the
// one log file, which RunBench reads back for its time.
extern char** environ;

namespace qlbench {

std::string FindInPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets an empty last entry through, which the check below skips; the loop ends because
  // start moves past the closing position each time.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Only absolute directories: a relative one would depend on where the benchmark was started.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

bool RunLogged(const std::vector<std::string>& argv, const std::string& log, double* seconds) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the child has been
  // started. The cast only satisfies the parameter type.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after standard output was opened on the log, since it copies that descriptor; both
  // streams then share one file position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Does not search PATH, so the first argument has to be a path. The error comes back as the
  // return value and not in errno.
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(error));
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so only other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (seconds != nullptr) {
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // qemu-io reports a failed command on its output and still exits 0.
  std::vector<std::string> lines;
  // A child ended by a signal counts as failed as well, not just one with a nonzero exit code.
  bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (FILE* output = std::fopen(log.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      // The match is on plain text anywhere in a line, so an image path containing one of these
      // words would be enough if the program printed it.
      if (std::strstr(line, "failed") != nullptr || std::strstr(line, "error") != nullptr) clean = false;
      lines.push_back(line);
      // Keeps the last ten pieces of output for the message below.
      if (lines.size() > 10) lines.erase(lines.begin());
    }
    std::fclose(output);
  }
  if (!clean) {
    std::fprintf(stderr, "%s failed; its last output:\n", argv[0].c_str());
    for (const std::string& line : lines) std::fputs(line.c_str(), stderr);
  }
  return clean;
}

bool Qcow2Bench::Find() {
  qemu_img_ = FindInPath("qemu-img");
  qemu_io_ = FindInPath("qemu-io");
  return !qemu_img_.empty() && !qemu_io_.empty();
}

// With a prefix, the prefix's first word is the program that is started and the qemu command
// becomes its arguments.
bool Qcow2Bench::RunProgram(const std::vector<std::string>& argv, double* seconds) {
  std::vector<std::string> full = prefix_;
  full.insert(full.end(), argv.begin(), argv.end());
  return RunLogged(full, log_, seconds);
}

bool Qcow2Bench::MeasureFixedCost() {
  // Larger than any real run, so the first measurement replaces it. The fastest of the three is
  // kept, as the one least disturbed by other work.
  fixed_seconds_ = 1e9;
  for (int i = 0; i < 3; ++i) {
    double seconds = 0;
    if (!RunProgram({qemu_io_, "-f", format_, "-t", cache_, "-c", "flush", image_}, &seconds)) return false;
    fixed_seconds_ = std::min(fixed_seconds_, seconds);
  }
  return true;
}

bool Qcow2Bench::Attach(const std::string& image, const std::string& format, const std::string& cache,
                        const std::vector<std::string>& prefix, const std::string& log) {
  image_ = image;
  format_ = format;
  cache_ = cache;
  prefix_ = prefix;
  log_ = log;
  // created_ is not set here, so an object that has only been attached always runs through
  // qemu-io.
  return MeasureFixedCost();
}

bool Qcow2Bench::Create(const std::string& path, uint64_t bytes, uint32_t cluster_bytes, const std::string& log) {
  image_ = path;
  log_ = log;
  // This flag and the size let Run choose qemu-img bench. Format and cache mode keep their
  // defaults, qcow2 and writethrough, unless Attach changed them earlier.
  created_ = true;
  image_bytes_ = bytes;
  if (!RunProgram({qemu_img_, "create", "-q", "-f", "qcow2", "-o", "cluster_size=" + std::to_string(cluster_bytes),
                   image_, std::to_string(bytes)},
                  nullptr)) {
    return false;
  }
  return MeasureFixedCost();
}

bool Qcow2Bench::Snapshot(const std::string& name) {
  return RunProgram({qemu_img_, "snapshot", "-q", "-c", name, image_}, nullptr);
}

Timing Qcow2Bench::RunBench(const Pattern& pattern, uint16_t tag, unsigned depth) {
  Timing timing;
  timing.bytes = pattern.Bytes();
  // Needs at least one transfer, which Run checks before it calls. One length stands for all of
  // them, because the program takes a single request size.
  const uint64_t first = pattern.transfers.front().offset;
  std::vector<std::string> argv = {qemu_img_, "bench", "-f", format_, "-t", cache_,
                                   "-c", std::to_string(pattern.transfers.size()),
                                   "-d", std::to_string(depth),
                                   "-s", std::to_string(pattern.transfers.front().length),
                                   "-S", std::to_string(pattern.step),
                                   "-o", std::to_string(first)};
  if (pattern.write) {
    argv.push_back("-w");
    // Tag 3 gives 3 * 7 + 1 = 22, so consecutive passes write different bytes.
    argv.push_back("--pattern=" + std::to_string((tag * 7u + 1) & 0xFF));
  }
  argv.push_back(image_);
  double wall = 0;
  timing.ok = RunProgram(argv, &wall);
  if (!timing.ok) return timing;
  // The program's own figure leaves out its start-up and the image's open and close.
  double seconds = 0;
  if (FILE* output = std::fopen(log_.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, output) != nullptr) {
      if (std::sscanf(line, "Run completed in %lf seconds", &seconds) == 1) break;
    }
    std::fclose(output);
  }
  // Still 0 when no line matched; failing is better than reporting the wall time, which includes
  // start-up.
  if (seconds <= 0) {
    std::fprintf(stderr, "qemu-img bench did not report its time\n");
    timing.ok = false;
    return timing;
  }
  timing.seconds = seconds;
  return timing;
}

Timing Qcow2Bench::Run(const Pattern& pattern, uint16_t tag, unsigned depth) {
  // qemu-img bench wraps its offset at the image's size: a stride over a span of that size (or one
  // that never wraps) is what it runs.
  if (created_ && pattern.step != 0 && !pattern.transfers.empty() && image_bytes_ != 0 &&
      (pattern.span == image_bytes_ ||
       pattern.transfers.front().offset + pattern.step * (pattern.transfers.size() - 1) +
               pattern.transfers.front().length <= image_bytes_)) {
    // Example for the second case: 256 transfers of 4096 bytes, step 4096, from offset 0 end at
    // 255 * 4096 + 4096 = 1 MiB, so on any image of at least that size the offset never wraps.
    return RunBench(pattern, tag, depth);
  }
  std::vector<std::string> argv = {qemu_io_, "-f", format_, "-t", cache_};
  const std::string fill = pattern.write ? "-P " + std::to_string((tag * 7u + 1) & 0xFF) + " " : "";
  const std::string command = std::string(depth > 1 ? "aio_" : "") + (pattern.write ? "write -q " : "read -q ");
  size_t in_batch = 0;
  for (const Transfer& t : pattern.transfers) {
    argv.push_back("-c");
    argv.push_back(command + fill + std::to_string(t.offset) + " " + std::to_string(t.length));
    // Ten transfers at depth 4 get a flush after the fourth and the eighth; the last two are
    // waited for after the loop. At depth 1 the commands are synchronous and need none.
    if (depth > 1 && ++in_batch == depth) {
      argv.push_back("-c");
      argv.push_back("aio_flush");
      in_batch = 0;
    }
  }
  if (in_batch != 0) {
    argv.push_back("-c");
    argv.push_back("aio_flush");
  }
  argv.push_back(image_);
  Timing timing;
  double seconds = 0;
  timing.ok = RunProgram(argv, &seconds);
  // A very short run can come out below the measured fixed cost; the floor keeps the time
  // positive, so that MiBps does not take it for an empty measurement.
  timing.seconds = std::max(seconds - fixed_seconds_, 1e-6);
  timing.bytes = pattern.Bytes();
  return timing;
}

}  // namespace qlbench
