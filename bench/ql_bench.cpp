// ql_bench: throughput of virtual-disk I/O through the snapshot-disk driver, as ratios against
// references measured in the same run.
//
// The driver runs in this process on the kernel stand-in: a pool of two storage units, each a
// local disk on an image file, and one virtual disk. Four patterns (sequential 1 MiB writes and
// reads over the disk, random 4 KiB writes and reads) run on the virtual disk and on a plain image
// file of the same size opened with the units' durability (O_DSYNC), the reference of the targets;
// also on a local disk outside the pool, which shows what the kernel's own request path costs
// (every request of the virtual disk takes that path to a unit too). Then, at each depth of
// --cow-depths (1 and 8), two write patterns (1 MiB in order, 4 KiB scattered one to a segment) run
// right after a snapshot, so every write copies its segments first, and again once the copies are
// made; where qemu-img is installed, the same patterns run on a qcow2 image, driven by qemu-img
// bench at the same depth, right after an internal snapshot. Reads check what earlier writes left
// on the virtual disk and on the snapshots.
//
// Then a scaling table: random 4 KiB reads, durable writes and writes that copy (each right after a
// snapshot of its own, scattered one to a segment) at 1, 2, 4 and 8 requests in flight, on the
// driver, the local disk and the image file, and qcow2 for the writes that copy, with ratios at each
// depth.
//
// Targets: without snapshots at least 0.9 of the image file; first writes after a snapshot at least
// 1.5 times qcow2's at the same depth, and rewrites once the copies are made at least the image
// file's. In the scaling table, at depth 8: reads through the driver at least 0.5 of the image file
// and through the local disk at least 0.7; durable writes through the driver at least 0.9 of the
// image file; writes that copy at least 1.5 times qcow2's. The exit status is 0 when every transfer
// succeeded and every check found what was written, whatever the figures; 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench_driver.h"
#include "bench_io.h"
#include "bench_qcow2.h"

using namespace qlbench;

namespace {

#ifndef QL_BENCH_DRIVER_MODULE
#define QL_BENCH_DRIVER_MODULE ""
#endif

constexpr double kPlainTarget = 0.9;  // of the image file, without snapshots
constexpr double kCopyTarget = 1.5;     // first writes after a snapshot, of qcow2's at the same depth
constexpr double kRewriteTarget = 1.0;  // rewrites once the copies are made, of the image file's
constexpr double kScaledReadTarget = 0.5;   // driver reads at depth 8, of the image file
constexpr double kScaledLocalTarget = 0.7;  // local-disk reads at depth 8, of the image file
constexpr double kScaledWriteTarget = 0.9;  // driver writes at depth 8, of the image file
constexpr double kScaledCopyTarget = 1.5;   // driver writes that copy at depth 8, of qcow2
constexpr unsigned kTargetDepth = 8;
constexpr const char* kPool = "BENCHPOOL";
constexpr const char* kDisk = "BENCHDISK";

struct Options {
  std::string dir;
  std::string module = QL_BENCH_DRIVER_MODULE;
  uint64_t disk_mib = 1024;
  uint64_t unit_mib = 0;  // 0: sized from the others
  uint64_t seq_mib = 0;   // 0: the whole disk
  uint64_t random_ops = 8192;
  uint32_t segment_sectors = 64;
  unsigned depth = 1;
  unsigned repeat = 3;
  uint64_t seed = 1;
  bool cold = false;
  bool qcow2 = true;
  bool keep = false;
  // Depths of the copy-on-write patterns.
  std::vector<unsigned> cow_depths = {1, 8};
  // The scaling table.
  std::vector<unsigned> depths = {1, 2, 4, 8};
  uint64_t scaling_reads = 65536;
  uint64_t scaling_writes = 2048;
  bool scaling = true;
  bool scaling_only = false;
  // The read loop.
  uint64_t loop_reads = 0;  // 0: no read loop
  std::string loop_side;    // empty: every side
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: ql_bench [options]\n"
               "  --dir PATH          where the temporary images go (default: $TMPDIR or /tmp)\n"
               "  --disk-mib N        size of the virtual disk (default 1024)\n"
               "  --unit-mib N        size of each of the two storage units (default: room for the\n"
               "                      disk and every copy the run makes)\n"
               "  --seq-mib N         bytes of each sequential pattern (default: the whole disk)\n"
               "  --random-ops N      transfers of each random pattern (default 8192)\n"
               "  --segment-sectors N segment size of the pool, 16 to 512 (default 64)\n"
               "  --depth N           requests in flight, one requester thread each (default 1)\n"
               "  --repeat N          passes of each pattern without snapshots; the best counts\n"
               "                      (default 3)\n"
               "  --seed N            seed of the random offsets (default 1)\n"
               "  --cold              drop the images' cached pages before each read pattern\n"
               "  --no-qcow2          skip the qcow2 reference\n"
               "  --cow-depths LIST   depths of the copy-on-write patterns (default 1,8)\n"
               "  --depths LIST       depths of the scaling table, e.g. 1,2,4,8 (the default)\n"
               "  --scaling-reads N   reads of each random read pass in the scaling table (default 65536)\n"
               "  --scaling-writes N  writes of each random write pass in the scaling table (default 2048)\n"
               "  --no-scaling        skip the scaling table\n"
               "  --scaling-only      only the first write over the disk and the scaling table\n"
               "  --read-loop N       only the first write over the disk, then N random 4 KiB reads one\n"
               "                      at a time on each side, --repeat rounds, in nanoseconds a read\n"
               "                      (for profiling the request path)\n"
               "  --loop-side NAME    the read loop on one side only: driver, local or file\n"
               "  --module PATH       the driver module to load (default: the one built with this)\n"
               "  --keep              keep the temporary images\n");
}

bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// "1,2,4,8": at most eight depths (each writes after a snapshot of its own), each 1 to 64.
bool ParseDepths(const char* text, std::vector<unsigned>* out) {
  std::vector<unsigned> depths;
  std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    uint64_t n = 0;
    if (!ParseNumber(list.substr(start, end - start).c_str(), 1, 64, &n)) return false;
    depths.push_back(unsigned(n));
    start = end + 1;
  }
  if (depths.empty() || depths.size() > 8) return false;
  *out = depths;
  return true;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](uint64_t min, uint64_t max, uint64_t* out) {
      const char* v = value();
      if (v == nullptr || !ParseNumber(v, min, max, out)) {
        std::fprintf(stderr, "%s needs a number from %llu to %llu\n", a.c_str(), (unsigned long long)min,
                     (unsigned long long)max);
        return false;
      }
      return true;
    };
    uint64_t n = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--dir") {
      const char* v = value();
      if (v == nullptr) return std::nullopt;
      o.dir = v;
    } else if (a == "--module") {
      const char* v = value();
      if (v == nullptr) return std::nullopt;
      o.module = v;
    } else if (a == "--disk-mib") {
      if (!number(16, 1 << 20, &o.disk_mib)) return std::nullopt;
    } else if (a == "--unit-mib") {
      if (!number(16, 1 << 20, &o.unit_mib)) return std::nullopt;
    } else if (a == "--seq-mib") {
      if (!number(1, 1 << 20, &o.seq_mib)) return std::nullopt;
    } else if (a == "--random-ops") {
      if (!number(1, 1 << 24, &o.random_ops)) return std::nullopt;
    } else if (a == "--segment-sectors") {
      if (!number(16, 512, &n)) return std::nullopt;
      if ((n & (n - 1)) != 0) {
        std::fprintf(stderr, "--segment-sectors must be a power of two\n");
        return std::nullopt;
      }
      o.segment_sectors = uint32_t(n);
    } else if (a == "--depth") {
      if (!number(1, 64, &n)) return std::nullopt;
      o.depth = unsigned(n);
    } else if (a == "--repeat") {
      if (!number(1, 100, &n)) return std::nullopt;
      o.repeat = unsigned(n);
    } else if (a == "--seed") {
      if (!number(0, ~0ull, &o.seed)) return std::nullopt;
    } else if (a == "--cold") {
      o.cold = true;
    } else if (a == "--no-qcow2") {
      o.qcow2 = false;
    } else if (a == "--depths") {
      const char* v = value();
      if (v == nullptr || !ParseDepths(v, &o.depths)) {
        std::fprintf(stderr, "--depths needs a list of numbers from 1 to 64, such as 1,2,4,8\n");
        return std::nullopt;
      }
    } else if (a == "--cow-depths") {
      const char* v = value();
      if (v == nullptr || !ParseDepths(v, &o.cow_depths) || o.cow_depths.size() > 4) {
        std::fprintf(stderr, "--cow-depths needs a list of at most four numbers from 1 to 64, such as 1,8\n");
        return std::nullopt;
      }
    } else if (a == "--scaling-reads") {
      if (!number(1, 1 << 24, &o.scaling_reads)) return std::nullopt;
    } else if (a == "--scaling-writes") {
      if (!number(1, 1 << 20, &o.scaling_writes)) return std::nullopt;
    } else if (a == "--no-scaling") {
      o.scaling = false;
    } else if (a == "--scaling-only") {
      o.scaling_only = true;
    } else if (a == "--read-loop") {
      if (!number(1, 1 << 28, &o.loop_reads)) return std::nullopt;
    } else if (a == "--loop-side") {
      const char* v = value();
      if (v == nullptr || (std::strcmp(v, "driver") != 0 && std::strcmp(v, "local") != 0 &&
                           std::strcmp(v, "file") != 0)) {
        std::fprintf(stderr, "--loop-side needs driver, local or file\n");
        return std::nullopt;
      }
      o.loop_side = v;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      Usage(stderr);
      return std::nullopt;
    }
  }
  if (o.scaling_only && !o.scaling) {
    std::fprintf(stderr, "--scaling-only and --no-scaling exclude each other\n");
    return std::nullopt;
  }
  if (o.seq_mib == 0 || o.seq_mib > o.disk_mib) o.seq_mib = o.disk_mib;
  if (o.unit_mib == 0) {
    // The disk, one copy of every segment each write pattern touches after its snapshot, and a
    // twentieth for the units' metadata and the segment-map regions.
    const uint64_t segment = uint64_t(o.segment_sectors) * 512;
    uint64_t copies_mib = 0;
    if (!o.scaling_only) {
      copies_mib += o.cow_depths.size() * (o.seq_mib + (o.random_ops * segment + kMiB - 1) / kMiB);
    }
    if (o.scaling) copies_mib += (o.depths.size() * o.scaling_writes * segment + kMiB - 1) / kMiB;
    uint64_t total = o.disk_mib + copies_mib;
    o.unit_mib = (total + total / 20 + 1) / 2 + 16;
  }
  return o;
}

// A temporary directory, removed at the end unless kept.
struct TempDir {
  std::filesystem::path path;
  bool keep = false;
  ~TempDir() {
    if (path.empty()) return;
    if (keep) {
      std::printf("images kept in %s\n", path.c_str());
    } else {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

bool MakeSparse(const std::string& path, uint64_t bytes) {
  FileTarget file;  // closes at once; the local disk opens it again
  return file.Open(path, bytes);
}

const char* Verdict(double ratio, double target) { return ratio >= target ? "met" : "MISSED"; }

struct Report {
  int missed = 0;
  int met = 0;
  void Target(double ratio, double target) { ++(ratio >= target ? met : missed); }
  // Counts the target and answers "  ratio NAME 0.42 (target >= 1.50: met)".
  std::string TargetText(const char* name, double ratio, double target) {
    Target(ratio, target);
    char text[128];
    std::snprintf(text, sizeof text, "  ratio %s %.2f (target >= %.2f: %s)", name, ratio, target,
                  Verdict(ratio, target));
    return text;
  }
};

std::string Rate(const Timing& t, const Pattern& p) {
  char text[64];
  double ops = t.seconds > 0 ? double(p.transfers.size()) / t.seconds : 0;
  if (p.transfers.empty() || p.transfers[0].length >= kMiB) {
    std::snprintf(text, sizeof text, "%8.1f MiB/s", t.MiBps());
  } else {
    std::snprintf(text, sizeof text, "%8.1f MiB/s (%7.0f/s)", t.MiBps(), ops);
  }
  return text;
}

// "phase: pattern", padded so that the figures line up.
std::string Label(const char* phase, const Pattern& p) {
  char text[96];
  std::snprintf(text, sizeof text, "%-44s", (std::string(phase) + ": " + p.name).c_str());
  return text;
}

bool Failed(const Timing& t, const char* where, const Pattern& p) {
  if (t.ok) return false;
  std::fprintf(stderr, "%s: %s did not finish\n", where, p.name.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  std::optional<Options> parsed = Parse(argc, argv);
  if (!parsed) return 2;
  const Options& o = *parsed;
  const uint64_t disk_bytes = o.disk_mib * kMiB;
  const uint32_t segment_bytes = o.segment_sectors * 512;

  TempDir dir;
  dir.keep = o.keep;
  {
    // The directory given is made, with its parents, when it does not exist yet.
    std::error_code made;
    std::filesystem::create_directories(o.dir, made);
    if (made) {
      std::fprintf(stderr, "cannot make the directory %s: %s\n", o.dir.c_str(), made.message().c_str());
      return 1;
    }
    std::string pattern = (std::filesystem::path(o.dir) / "ql-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a directory in %s: %s\n", o.dir.c_str(), std::strerror(errno));
      return 1;
    }
    dir.path = pattern;
  }
  const std::vector<std::string> units = {(dir.path / "unit0.img").string(), (dir.path / "unit1.img").string()};
  const std::string file_path = (dir.path / "file.img").string();
  const std::string local_path = (dir.path / "local.img").string();

  Pattern seq_write = Sequential(true, kMiB, o.seq_mib * kMiB);
  seq_write.name = "seq 1 MiB write";
  Pattern seq_read = Sequential(false, kMiB, o.seq_mib * kMiB);
  seq_read.name = "seq 1 MiB read";
  Pattern random_write = Random(true, 4096, disk_bytes, o.random_ops, o.seed);
  random_write.name = "random 4 KiB write";
  Pattern random_read = Random(false, 4096, disk_bytes, o.random_ops, o.seed + 1);
  random_read.name = "random 4 KiB read";

  std::printf("ql_bench: virtual disk %llu MiB in a pool of 2 units of %llu MiB (image files), segment %u "
              "sectors; %u request(s) in flight; %s page cache; images in %s\n",
              (unsigned long long)o.disk_mib, (unsigned long long)o.unit_mib, o.segment_sectors, o.depth,
              o.cold ? "cold (dropped before reads)" : "warm", dir.path.c_str());
  std::printf("reference: an image file of %llu MiB opened O_DSYNC, as the units are; also a local disk of "
              "the same size outside the pool; same transfers, same order; best of %u passes\n",
              (unsigned long long)o.disk_mib, o.repeat);

  Report report;
  FileTarget file;
  if (!MakeSparse(units[0], o.unit_mib * kMiB) || !MakeSparse(units[1], o.unit_mib * kMiB) ||
      !file.Open(file_path, disk_bytes)) {
    return 1;
  }

  // ---- The driver: pool, virtual disk, drive letter ---------------------------------------------------------
  // A third image starts as a local disk outside the pool: the same patterns on it measure the
  // kernel's own request path, which the driver's requests also take on their way to the units.
  DriverBench driver;
  std::unique_ptr<Target> disk;
  std::unique_ptr<Target> local;
  std::string driver_missing;
  if (o.module.empty()) {
    driver_missing = "no driver module was built with this program (use --module)";
  } else if (!MakeSparse(local_path, disk_bytes) || !driver.Start(o.module, {units[0], units[1], local_path})) {
    driver_missing = "the kernel or the driver did not start";
  } else {
    local = driver.OpenDisk(2);
    ULONG number = 0;
    char step[160] = {};
    if (ULONG s = driver.CreatePool(kPool, 2, o.segment_sectors)) {
      std::snprintf(step, sizeof step, "pool creation answered 0x%08X", unsigned(s));
    } else if (ULONG s = driver.CreateDisk(kPool, kDisk, disk_bytes)) {
      std::snprintf(step, sizeof step, "virtual-disk creation answered 0x%08X", unsigned(s));
    } else if (ULONG s = driver.MapLetter(kPool, kDisk, 'Q')) {
      std::snprintf(step, sizeof step, "the drive letter answered 0x%08X", unsigned(s));
    } else if (ULONG s = driver.DiskNumber(kPool, kDisk, QL_RESOURCE_VIRTUAL_DISK, &number)) {
      std::snprintf(step, sizeof step, "the disk's description answered 0x%08X", unsigned(s));
    } else if (!(disk = driver.OpenDisk(number))) {
      std::snprintf(step, sizeof step, "the virtual disk's device did not open");
    }
    driver_missing = step;
  }
  // A driver that was there but refused an operation is a failure of the run.
  int exit_status = driver_missing.empty() || o.module.empty() ? 0 : 1;
  if (!driver_missing.empty()) {
    std::printf("driver: not measured: %s; the reference figures follow alone\n", driver_missing.c_str());
  }

  // ---- Without snapshots ------------------------------------------------------------------------------------
  // Every side is first written once over the whole disk (untimed for the targets), so that the
  // timed writes overwrite blocks the image files hold already, on every side alike. Each pattern
  // then runs --repeat times on each side in turn; the best pass of each side counts.
  struct Side {
    const char* name;
    Target* target;
    Timing best[4];
  };
  std::vector<Side> sides;
  if (disk) sides.push_back({"driver", disk.get(), {}});
  if (local) sides.push_back({"local disk", local.get(), {}});
  sides.push_back({"image file", &file, {}});
  auto drop_caches = [&] {
    for (const std::string& path : {units[0], units[1], local_path, file_path}) DropCachedPages(path);
  };
  ContentModel model(disk_bytes);
  uint16_t tag = 1;
  {
    Pattern fill = Sequential(true, kMiB, disk_bytes);
    fill.name = "seq 1 MiB write";
    std::string line = Label("first write over the disk", fill);
    for (Side& side : sides) {
      Timing t = Run(*side.target, fill, o.depth, tag);
      if (Failed(t, side.name, fill)) return 1;
      line += std::string(" ") + side.name + " " + Rate(t, fill) + " ";
    }
    std::printf("%s (not a target: the image files grow)\n", line.c_str());
    model.Record(fill, tag);
  }

  // ---- The read loop: what one read costs on each side ---------------------------------------------------------
  // The same random reads, one at a time, on each side in turn, --repeat rounds. What the driver
  // takes over the local disk is what it adds to a read that a unit serves from the page cache.
  if (o.loop_reads > 0) {
    Pattern reads = Random(false, 4096, disk_bytes, o.loop_reads, o.seed + 300);
    std::vector<double> best(sides.size(), 0), worst(sides.size(), 0);
    for (unsigned rep = 0; rep < o.repeat; ++rep) {
      for (size_t i = 0; i < sides.size(); ++i) {
        if (!o.loop_side.empty() && std::string(sides[i].name).find(o.loop_side) == std::string::npos) continue;
        Timing t = Run(*sides[i].target, reads, 1, 0);
        if (Failed(t, sides[i].name, reads)) return 1;
        const double ns = t.seconds * 1e9 / double(reads.transfers.size());
        if (best[i] == 0 || ns < best[i]) best[i] = ns;
        worst[i] = std::max(worst[i], ns);
      }
    }
    std::string line;
    char text[96];
    for (size_t i = 0; i < sides.size(); ++i) {
      if (best[i] == 0) continue;
      std::snprintf(text, sizeof text, "  %s %.0f ns (worst %.0f)", sides[i].name, best[i], worst[i]);
      line += text;
    }
    if (disk && local && best[0] > 0 && best[1] > 0) {
      std::snprintf(text, sizeof text, "  driver - local disk %.0f ns", best[0] - best[1]);
      line += text;
    }
    if (disk && best[0] > 0 && best.back() > 0) {
      std::snprintf(text, sizeof text, "  ratio driver/file %.2f", best.back() / best[0]);
      line += text;
    }
    std::printf("read loop: %llu random 4 KiB reads one at a time, best of %u rounds:%s\n",
                (unsigned long long)o.loop_reads, o.repeat, line.c_str());
    disk.reset();
    local.reset();
    driver.Stop();
    return exit_status;
  }
  const Pattern* plain_patterns[4] = {&seq_write, &seq_read, &random_write, &random_read};
  for (int i = 0; i < (o.scaling_only ? 0 : 4); ++i) {
    const Pattern& p = *plain_patterns[i];
    uint16_t pass = p.write ? ++tag : 0;
    for (unsigned rep = 0; rep < o.repeat; ++rep) {
      for (Side& side : sides) {
        if (o.cold && !p.write) drop_caches();
        Timing t = Run(*side.target, p, o.depth, pass);
        if (Failed(t, side.name, p)) return 1;
        if (!side.best[i].ok || t.MiBps() > side.best[i].MiBps()) side.best[i] = t;
      }
    }
    if (p.write) model.Record(p, pass);
    const Timing& reference = sides.back().best[i];
    std::string line = Label("no snapshots", p);
    for (const Side& side : sides) line += std::string(" ") + side.name + " " + Rate(side.best[i], p) + " ";
    if (disk) {
      double ratio = sides.front().best[i].MiBps() / reference.MiBps();
      report.Target(ratio, kPlainTarget);
      char tail[96];
      std::snprintf(tail, sizeof tail, " ratio %.2f (target >= %.2f: %s)", ratio, kPlainTarget,
                    Verdict(ratio, kPlainTarget));
      line += tail;
      if (local) {
        std::snprintf(tail, sizeof tail, "; of the local disk %.2f",
                      sides.front().best[i].MiBps() / sides[1].best[i].MiBps());
        line += tail;
      }
    }
    std::printf("%s\n", line.c_str());
  }
  if (disk && model.Check(*disk, 256, o.seed, "virtual disk") < 0) return 1;

  // ---- qcow2: a reference image written as the disk was ---------------------------------------------------
  Qcow2Bench qcow2;
  bool qcow2_ok = false;
  if (!o.qcow2) {
    std::printf("qcow2: skipped (--no-qcow2)\n");
  } else if (!qcow2.Find()) {
    std::printf("qcow2: skipped: qemu-img or qemu-io not found (Debian package qemu-utils)\n");
  } else if (!qcow2.Create((dir.path / "ref.qcow2").string(), disk_bytes, segment_bytes,
                           (dir.path / "qemu.log").string())) {
    std::printf("qcow2: skipped: the image could not be made\n");
  } else {
    std::printf("qcow2: -t writethrough (a flush after every write), clusters of %u bytes (the segment size), "
                "internal snapshots (qemu-img snapshot -c); patterns in order or scattered run through qemu-img "
                "bench at the driver's depth (its own timing), others through %s (start-up of %.3f s taken off)\n",
                segment_bytes, qcow2.QemuIo().c_str(), qcow2.FixedCost());
    // The same writes as the disk had before its snapshots, so that the image holds data where the
    // disk does.
    qcow2_ok = true;
    std::vector<const Pattern*> before = {&seq_write};
    if (!o.scaling_only) before.push_back(&random_write);
    for (const Pattern* p : before) {
      Timing t = qcow2.Run(*p, 0);
      if (!t.ok) {
        qcow2_ok = false;
        std::printf("qcow2: stopped: qemu-io failed\n");
        break;
      }
      std::printf("%s qcow2 %s\n", Label("qcow2, no snapshots", *p).c_str(), Rate(t, *p).c_str());
    }
  }

  // ---- Scaling: random 4 KiB transfers at several depths ---------------------------------------------------
  // Each depth has read and write passes of its own (fresh offsets), run --repeat times on every
  // side in turn, the best pass of each side counting; all before any snapshot of the disk, so that
  // no write copies. Then, depth by depth, right after a snapshot of its own, the depth's write pass
  // runs once more on the driver, where every write copies the segment it falls into first (unless
  // an earlier write of the pass copied it), and on qcow2 right after an internal snapshot.
  struct Snapshot {
    std::string name;
    char letter;
    ContentModel model;
  };
  std::vector<Snapshot> scaled;
  if (o.scaling) {
    std::printf("scaling: random 4 KiB transfers (%llu reads, %llu durable writes a pass), transfers per second, "
                "best of %u passes; writes that copy run once, right after a snapshot; ratios at the same "
                "depth\n",
                (unsigned long long)o.scaling_reads, (unsigned long long)o.scaling_writes, o.repeat);
    auto per_second = [](const Timing& t, const Pattern& p) {
      return t.ok && t.seconds > 0 ? double(p.transfers.size()) / t.seconds : 0.0;
    };
    auto figure = [](const char* name, double rate) {
      char text[64];
      std::snprintf(text, sizeof text, "  %s %9.0f/s", name, rate);
      return std::string(text);
    };
    // " NAME 0.42", with the verdict where the depth has a target.
    auto ratio_text = [&](const char* name, double ratio, unsigned depth, double target) {
      char text[96];
      if (depth == kTargetDepth && target > 0) return report.TargetText(name, ratio, target);
      std::snprintf(text, sizeof text, "  ratio %s %.2f", name, ratio);
      return std::string(text);
    };
    std::vector<Pattern> depth_writes;
    std::vector<double> driver_writes;  // the driver's plain write rate at each depth
    for (size_t d = 0; d < o.depths.size(); ++d) {
      const unsigned depth = o.depths[d];
      Pattern reads = Random(false, 4096, disk_bytes, o.scaling_reads, o.seed + 100 + d);
      // Scattered one to a segment, from a start of the depth's own: after the snapshot every write
      // copies, and qemu-img bench runs the same list on qcow2.
      depth_writes.push_back(Scattered(true, 4096, disk_bytes,
                                       std::min<uint64_t>(o.scaling_writes, disk_bytes / segment_bytes),
                                       segment_bytes, (d + 1) * 7919 * uint64_t(segment_bytes)));
      const Pattern& writes = depth_writes.back();
      std::vector<Timing> read_best(sides.size()), write_best(sides.size());
      const uint16_t pass = ++tag;
      for (unsigned rep = 0; rep < o.repeat; ++rep) {
        for (size_t i = 0; i < sides.size(); ++i) {
          if (o.cold) drop_caches();
          Timing r = Run(*sides[i].target, reads, depth, 0);
          if (Failed(r, sides[i].name, reads)) return 1;
          if (!read_best[i].ok || r.seconds < read_best[i].seconds) read_best[i] = r;
        }
        for (size_t i = 0; i < sides.size(); ++i) {
          Timing w = Run(*sides[i].target, writes, depth, pass);
          if (Failed(w, sides[i].name, writes)) return 1;
          if (!write_best[i].ok || w.seconds < write_best[i].seconds) write_best[i] = w;
        }
      }
      model.Record(writes, pass);
      const size_t file_side = sides.size() - 1;
      for (int kind = 0; kind < 2; ++kind) {
        const Pattern& p = kind == 0 ? reads : writes;
        const std::vector<Timing>& best = kind == 0 ? read_best : write_best;
        char head[64];
        std::snprintf(head, sizeof head, "scaling: %-24s depth %u:", kind == 0 ? "random read" : "random durable write",
                      depth);
        std::string line = head;
        for (size_t i = 0; i < sides.size(); ++i) line += figure(sides[i].name, per_second(best[i], p));
        const double file_rate = per_second(best[file_side], p);
        if (disk) {
          line += ratio_text("driver/file", per_second(best[0], p) / file_rate, depth,
                             kind == 0 ? kScaledReadTarget : kScaledWriteTarget);
        }
        if (local) {
          line += ratio_text("local/file", per_second(best[sides.size() - 2], p) / file_rate, depth,
                             kind == 0 ? kScaledLocalTarget : 0);
        }
        std::printf("%s\n", line.c_str());
      }
      driver_writes.push_back(disk ? per_second(write_best[0], writes) : 0.0);
    }
    for (size_t d = 0; d < o.depths.size(); ++d) {
      const unsigned depth = o.depths[d];
      const Pattern& writes = depth_writes[d];
      char head[64];
      std::snprintf(head, sizeof head, "scaling: %-24s depth %u:", "copy-on-write write", depth);
      std::string line = head;
      Timing copy, qcow2_copy;
      char name[QL_NAME_SLOT];
      std::snprintf(name, sizeof name, "BENCHSCALE%u", unsigned(d + 1));
      if (disk) {
        if (ULONG s = driver.CreateSnapshot(kPool, kDisk, name)) {
          std::printf("%s not measured: snapshot creation answered 0x%08X\n", line.c_str(), unsigned(s));
          exit_status = 1;
          continue;
        }
        scaled.push_back({name, char('T' + d), model});
        copy = Run(*disk, writes, depth, ++tag);
        if (Failed(copy, "driver after a snapshot", writes)) return 1;
        model.Record(writes, tag);
        line += figure("driver", per_second(copy, writes));
      }
      if (qcow2_ok) {
        qcow2_ok = qcow2.Snapshot(name) && (qcow2_copy = qcow2.Run(writes, tag, depth)).ok;
        if (!qcow2_ok) std::printf("qcow2: stopped: qemu-img or qemu-io failed\n");
      }
      if (qcow2_copy.ok) line += figure("qcow2", per_second(qcow2_copy, writes));
      if (disk && qcow2_copy.ok) {
        line += ratio_text("driver/qcow2", per_second(copy, writes) / per_second(qcow2_copy, writes), depth,
                           kScaledCopyTarget);
      }
      if (disk) {
        line += ratio_text("of plain driver writes", per_second(copy, writes) / driver_writes[d], depth, 0);
      }
      std::printf("%s\n", line.c_str());
    }
  }

  // ---- Copy-on-write: first writes right after a snapshot, then again -------------------------------------
  // At each depth of --cow-depths, two patterns: 1 MiB writes in order over the sequential range,
  // and 4 KiB writes scattered one to a segment, so that every write copies a segment of its own.
  // Each runs on the driver right after a snapshot of its own (the first writes) and once more (the
  // copies made); then the same on qcow2, driven by qemu-img bench at the same depth, right after an
  // internal snapshot; and the rewrite on the image file. The targets: first writes at least
  // kCopyTarget times qcow2's, rewrites at least kRewriteTarget of the image file's.
  struct CopyRun {
    std::string snapshot;
    char letter;
    ContentModel snapshot_model;
  };
  std::vector<CopyRun> copies;
  Pattern scatter_write = Scattered(true, 4096, disk_bytes, std::min<uint64_t>(o.random_ops, disk_bytes / segment_bytes),
                                    segment_bytes);
  scatter_write.name = "scattered 4 KiB write";
  if (!o.scaling_only && (disk || qcow2_ok)) {
    std::printf("copy-on-write: each pattern right after a snapshot of its own (first writes: every segment it "
                "touches is copied), then again (rewrites); qcow2 through qemu-img bench at the same depth; "
                "%s\n",
                disk ? "unit transfers counted per write (reads and writes of the units), and durable flushes (a unit "
                       "write made durable alone, or a batch of them by one flush)"
                     : "driver not measured");
  }
  const Pattern* cow_patterns[2] = {&seq_write, &scatter_write};
  bool driver_copies = bool(disk);
  for (size_t d = 0; d < o.cow_depths.size() && !o.scaling_only; ++d) {
    const unsigned depth = o.cow_depths[d];
    for (int k = 0; k < 2; ++k) {
      const Pattern& p = *cow_patterns[k];
      Timing first, again, q_first, q_again, plain_file;
      double transfers_first = 0, transfers_again = 0, flushes_first = 0, flushes_again = 0;
      unsigned copy_outs = 0;
      char name[QL_NAME_SLOT];
      std::snprintf(name, sizeof name, "BENCHSNAP%u", unsigned(copies.size() + 1));
      if (driver_copies) {
        if (ULONG s = driver.CreateSnapshot(kPool, kDisk, name)) {
          std::printf("copy-on-write: not measured: snapshot creation answered 0x%08X\n", unsigned(s));
          exit_status = 1;
          driver_copies = false;
        }
      }
      if (driver_copies) {
        copies.push_back({name, char('E' + copies.size()), model});
        _qlgetpoolstats before{}, middle{};
        driver.Stats(kPool, &before);
        const uint64_t transfers_before = driver.UnitRequests(2);
        const uint64_t flushes_before = driver.UnitFlushes(2);
        first = Run(*disk, p, depth, ++tag);
        if (Failed(first, "driver after a snapshot", p)) {
          std::fprintf(stderr, "(a pool without room for the copies fails writes: see --unit-mib)\n");
          return 1;
        }
        model.Record(p, tag);
        driver.Stats(kPool, &middle);
        const uint64_t transfers_middle = driver.UnitRequests(2);
        const uint64_t flushes_middle = driver.UnitFlushes(2);
        again = Run(*disk, p, depth, ++tag);
        if (Failed(again, "driver after the copies", p)) return 1;
        model.Record(p, tag);
        const uint64_t transfers_after = driver.UnitRequests(2);
        const uint64_t flushes_after = driver.UnitFlushes(2);
        copy_outs = unsigned(middle.gpsNoOfCopyOuts - before.gpsNoOfCopyOuts);
        transfers_first = double(transfers_middle - transfers_before) / double(p.transfers.size());
        transfers_again = double(transfers_after - transfers_middle) / double(p.transfers.size());
        flushes_first = double(flushes_middle - flushes_before) / double(p.transfers.size());
        flushes_again = double(flushes_after - flushes_middle) / double(p.transfers.size());
      }
      plain_file = Run(file, p, depth, tag);
      if (Failed(plain_file, "image file", p)) return 1;
      if (qcow2_ok) {
        qcow2_ok = qcow2.Snapshot(name) && (q_first = qcow2.Run(p, 1, depth)).ok && (q_again = qcow2.Run(p, 2, depth)).ok;
        if (!qcow2_ok) std::printf("qcow2: stopped: qemu-img failed\n");
      }
      char head[96];
      std::snprintf(head, sizeof head, "copy-on-write depth %u: %s", depth, p.name.c_str());
      std::string line = head;
      line.resize(std::max<size_t>(line.size(), 48), ' ');
      char text[160];
      if (first.ok) line += std::string(" driver ") + Rate(first, p);
      if (q_first.ok) line += std::string("  qcow2 ") + Rate(q_first, p);
      if (first.ok && q_first.ok) {
        line += report.TargetText("driver/qcow2", first.MiBps() / q_first.MiBps(), kCopyTarget);
      }
      if (first.ok) {
        std::snprintf(text, sizeof text, "  (%u copy-outs; %.1f unit transfers, %.2f durable flushes a write)", copy_outs,
                      transfers_first, flushes_first);
        line += text;
      }
      std::printf("%s\n", line.c_str());
      std::snprintf(head, sizeof head, "after the copies depth %u: %s", depth, p.name.c_str());
      line = head;
      line.resize(std::max<size_t>(line.size(), 48), ' ');
      if (again.ok) line += std::string(" driver ") + Rate(again, p);
      line += std::string("  image file ") + Rate(plain_file, p);
      if (q_again.ok) line += std::string("  qcow2 ") + Rate(q_again, p);
      if (again.ok) {
        line += report.TargetText("driver/file", again.MiBps() / plain_file.MiBps(), kRewriteTarget);
        if (q_again.ok) {
          std::snprintf(text, sizeof text, "; driver/qcow2 %.2f", again.MiBps() / q_again.MiBps());
          line += text;
        }
        std::snprintf(text, sizeof text, "  (%.1f unit transfers, %.2f durable flushes a write)", transfers_again,
                      flushes_again);
        line += text;
      }
      std::printf("%s\n", line.c_str());
    }
  }

  // ---- What the disk and its snapshots hold -------------------------------------------------------------------
  if (disk) {
    // The virtual disk holds the last writes; each snapshot what the disk held when it was taken.
    if (model.Check(*disk, 256, o.seed + 2, "virtual disk") < 0) return 1;
    // Answers false when the snapshot does not hold what it held when it was taken.
    auto check_snapshot = [&](const char* name, char letter, const ContentModel& snapshot_model) {
      ULONG number = 0;
      std::unique_ptr<Target> snapshot;
      if (ULONG s = driver.MapLetter(kPool, name, letter)) {
        std::printf("snapshot %s: not checked: the drive letter answered 0x%08X\n", name, unsigned(s));
        exit_status = 1;
      } else if (ULONG s = driver.DiskNumber(kPool, name, QL_RESOURCE_SNAPSHOT, &number)) {
        std::printf("snapshot %s: not checked: its description answered 0x%08X\n", name, unsigned(s));
        exit_status = 1;
      } else if ((snapshot = driver.OpenDisk(number))) {
        long checked = snapshot_model.Check(*snapshot, 256, o.seed + 3, name);
        if (checked < 0) return false;
        std::printf("snapshot %s: %ld blocks read back as they were when it was taken\n", name, checked);
      } else {
        exit_status = 1;
      }
      return true;
    };
    for (const CopyRun& c : copies) {
      if (!check_snapshot(c.snapshot.c_str(), c.letter, c.snapshot_model)) return 1;
    }
    for (const Snapshot& c : scaled) {
      if (!check_snapshot(c.name.c_str(), c.letter, c.model)) return 1;
    }
  }

  // The devices are closed while the kernel still runs.
  disk.reset();
  local.reset();
  driver.Stop();
  if (report.met + report.missed > 0) {
    std::printf("targets: %d met, %d missed\n", report.met, report.missed);
  }
  return exit_status;
}
