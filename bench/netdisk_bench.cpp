// netdisk_bench: reads and writes of a network disk from a user-mode program of the client node, as
// ratios against the server's local disk and against NBD servers measured in the same run.
//
// Two nodes of zhk-node, each in a network namespace of its own on one bridge: NODEA (Kelo_Server,
// Kelo_Support) serves its disk 0, an image file written in full before the run (no sparse holes to
// fill during it), as "DISK1" to NODEB (Kelo), which mounts it through KELO_API. Every pattern runs
// at depth 1 and 5 (that many requesters, each waiting for its transfer before the next), random
// reads at depth 8 as well, on:
//   kelo        a program of NODEB on "\\.\PhysicalDriveN", the network disk;
//   local       a program of NODEA on "\\.\PhysicalDrive1", A's second disk: an image like the served
//               one (same size, written in full, same durability) through A's kernel host (the
//               served disk itself is the client's while served);
//   qemu-nbd    qemu-nbd in A's namespace exporting the same image with cache mode writethrough,
//               driven by qemu-io from B's namespace;
//   nbd-server  nbd-server in A's namespace exporting the same image with "sync" (an fsync after
//               every write), driven the same way; left out where it is not installed.
// On every target a write is durable before it is acknowledged (A's images are open with O_DSYNC).
// qemu-io runs depth N as batches of N (see bench_qcow2.h); its start-up is taken off its time.
// For each pattern and depth the targets run one after the other, the network disk last, so that the
// image ends with what B wrote: a sample of its blocks is checked in A's image file at the end.
//
// Prints MiB/s and operations per second per target, the ratios of the network disk to each other
// target, and the processor time per transfer that the network disk's runs cost (the program's and
// both kernel hosts'). With --rounds N every pattern and depth runs N times over (all targets in each
// round, the network disk last), the table shows each target's median, and each ratio is the median
// of the rounds' ratios with their range, "[low-high]" (on a shared machine one run's depth-1
// figures move by a quarter). Each target is printed after its ratio, "(target >= T: met|MISSED)".
// Targets: at least the qemu-nbd figure for every pattern and depth; sequential transfers
// at least 0.8 of the local disk, sequential reads at depth 5 and above at least 0.9 of it. Needs
// root (network namespaces) and iproute2; without them it prints why and exits 0. Exit status 1
// when a run failed or B's data was not in the image.
// The nodes, images and logs go to a new folder under --dir whose name holds the process id; the
// network namespaces are named after --netns and the process id, so that runs side by side on one
// machine keep apart.
//
// --only TEXT runs only the patterns whose name holds TEXT (for profiling one of them).
//
//   netdisk_bench [--dir DIR] [--netns NAME] [--disk-mib N] [--seq-mib N] [--random N] [--rounds N]
//                 [--only TEXT] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "bench_io.h"
#include "bench_qcow2.h"
#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "registry/store.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace {

using qlbench::kMiB;
using qlbench::Pattern;
using qlbench::Timing;

constexpr uint16_t kQemuNbdPort = 10809;
constexpr uint16_t kNbdServerPort = 10810;
constexpr double kSeqOfLocal = 0.8;       // sequential transfers, of the local disk
constexpr double kDeepReadOfLocal = 0.9;  // sequential reads at depth 5 and above, of the local disk

struct Options {
  std::string dir = "/var/tmp";
  std::string netns = "ndbench";
  uint64_t disk_mib = 256;
  uint64_t seq_mib = 64;
  uint64_t random = 1500;
  unsigned rounds = 1;
  std::string only;  // run only the patterns whose name holds this (empty: all)
  bool keep = false;
};

// In a child process: the program `argv` (by its path) in place of this one, its output appended to
// `log`.
[[noreturn]] void ExecLogged(const std::vector<std::string>& argv, const std::string& log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Runs a program and waits for it; its exit status (output to /dev/null unless `log` is given).
int Run(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) ExecLogged(argv, log);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts a program in namespace `ns` of `net` without waiting; its process id, or -1.
pid_t SpawnIn(const zhk::testing::TestNetwork& net, int ns, const std::vector<std::string>& argv,
              const std::string& log) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!net.Enter(ns)) _exit(126);
    ExecLogged(argv, log);
  }
  return pid;
}

// Whether something listens on `port` of namespace 0's address, tried from namespace 1 for 20 s.
bool Listening(const zhk::testing::TestNetwork& net, uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = net.Socket(1, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = net.AddressWord(0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// Runs `f` in a child process whose device calls go to the node at `root`; writes what the child
// hands back through `out` (up to `length` bytes). The child's exit status.
int OnNode(const std::string& root, const std::function<int(int fd)>& f, void* out = nullptr, size_t length = 0) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    int rc = f(fds[1]);
    std::fflush(nullptr);
    _exit(rc);
  }
  close(fds[1]);
  size_t got = 0;
  while (out && got < length) {
    ssize_t n = read(fds[0], static_cast<char*>(out) + got, length - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (out && got != length) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A disk device of a node, opened once; requesters of several threads transfer at offsets of their
// own on the one handle.
class DeviceTarget : public qlbench::Target {
 public:
  ~DeviceTarget() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool Open(const std::string& name) {
    handle_ = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) std::fprintf(stderr, "cannot open %s: %u\n", name.c_str(), unsigned(GetLastError()));
    return handle_ != INVALID_HANDLE_VALUE;
  }
  bool Read(uint64_t offset, void* buffer, uint32_t length) override { return Transfer(true, offset, buffer, length); }
  bool Write(uint64_t offset, const void* buffer, uint32_t length) override {
    return Transfer(false, offset, const_cast<void*>(buffer), length);
  }

 private:
  bool Transfer(bool read, uint64_t offset, void* buffer, uint32_t length) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD done = 0;
    const BOOL ok = read ? ReadFile(handle_, buffer, length, &done, &at) : WriteFile(handle_, buffer, length, &done, &at);
    if (!ok || done != length) {
      std::fprintf(stderr, "%s of %u bytes at %llu failed: %u\n", read ? "read" : "write", length,
                   (unsigned long long)offset, unsigned(GetLastError()));
      return false;
    }
    return true;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A node's image file, read directly (for the content check).
class ImageReader : public qlbench::Target {
 public:
  explicit ImageReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ImageReader() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Read(uint64_t offset, void* buffer, uint32_t length) override {
    return fd_ >= 0 && pread(fd_, buffer, length, off_t(offset)) == ssize_t(length);
  }
  bool Write(uint64_t, const void*, uint32_t) override { return false; }

 private:
  int fd_;
};

// Processor time (user and system, all threads) that process `pid` used so far, in seconds; 0 when
// it cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime and stime
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The kernel host of the node at `root`, from its pid file; -1 when unknown.
pid_t KernelHostPid(const std::string& root) {
  std::ifstream in(root + "/run/kernel-host.pid");
  long long pid = -1;
  return in >> pid && pid > 0 ? pid_t(pid) : -1;
}

// Processor time of the kernel hosts `hosts` (0 for those not known).
double HostsCpuSeconds(const std::vector<pid_t>& hosts) {
  double total = 0;
  for (pid_t pid : hosts) total += pid > 0 ? ProcessCpuSeconds(pid) : 0;
  return total;
}

// What a program on a node measured: its timing and its own processor time.
struct NodeRun {
  Timing timing;
  double cpu_seconds = 0;
};

// Runs `pattern` on disk `device` of the node at `root` from a program of that node. The processor
// time of the program and of the kernel hosts `hosts` during the run goes to *cpu_seconds.
Timing RunOnNode(const std::string& root, const std::string& device, const Pattern& pattern, unsigned depth,
                 uint16_t tag, const std::vector<pid_t>& hosts = {}, double* cpu_seconds = nullptr) {
  NodeRun run;
  const double hosts_before = HostsCpuSeconds(hosts);
  const int rc = OnNode(
      root,
      [&](int fd) {
        DeviceTarget target;
        NodeRun r;
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        if (target.Open(device)) r.timing = qlbench::Run(target, pattern, depth, tag);
        getrusage(RUSAGE_SELF, &after);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        r.cpu_seconds = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                        seconds(before.ru_stime);
        return write(fd, &r, sizeof r) == ssize_t(sizeof r) && r.timing.ok ? 0 : 1;
      },
      &run, sizeof run);
  if (rc != 0) run.timing.ok = false;
  if (cpu_seconds) *cpu_seconds = run.cpu_seconds + HostsCpuSeconds(hosts) - hosts_before;
  return run.timing;
}

bool AddService(zhk::registry::Store& store, const std::u16string& name, const std::string& image) {
  zhk::registry::KeyId key;
  if (store.CreateKey(zhk::registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, &key) != 0) {
    return false;
  }
  store.SetValue(key, u"Type", zhk::registry::Value::Dword(1));
  store.SetValue(key, u"Start", zhk::registry::Value::Dword(1));
  store.SetValue(key, u"ImagePath", zhk::registry::Value::Sz(zhk::FromUtf8(image)));
  return true;
}

// Writes every byte of the image, so that no run pays for filling holes.
bool FillImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(kMiB, char(0x5A));
  bool ok = true;
  for (uint64_t at = 0; at < bytes && ok; at += buffer.size()) {
    ok = pwrite(fd, buffer.data(), buffer.size(), off_t(at)) == ssize_t(buffer.size());
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

struct Figures {
  std::map<std::string, Timing> by_target;
  double kelo_cpu_seconds = 0;  // the program's and both kernel hosts' processor time in the kelo run
  uint64_t kelo_transfers = 0;
};

// One pattern at one depth: its figures in every round.
struct Row {
  std::string name;
  size_t case_index = 0;
  unsigned depth = 1;
  std::vector<Figures> rounds;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// MiB/s of `target` in each round that it ran in without failing.
std::vector<double> Speeds(const Row& row, const std::string& target) {
  std::vector<double> speeds;
  for (const Figures& f : row.rounds) {
    auto it = f.by_target.find(target);
    if (it != f.by_target.end() && it->second.ok) speeds.push_back(it->second.MiBps());
  }
  return speeds;
}

// The network disk's figure over `target`'s in each round where both ran.
std::vector<double> Ratios(const Row& row, const std::string& target) {
  std::vector<double> ratios;
  for (const Figures& f : row.rounds) {
    auto kelo = f.by_target.find("kelo");
    auto other = f.by_target.find(target);
    if (kelo == f.by_target.end() || other == f.by_target.end() || !kelo->second.ok || !other->second.ok ||
        other->second.MiBps() <= 0) {
      continue;
    }
    ratios.push_back(kelo->second.MiBps() / other->second.MiBps());
  }
  return ratios;
}

const char* const kTargets[] = {"kelo", "local", "qemu-nbd", "nbd-server"};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--keep") {
      o->keep = true;
    } else if (a == "--dir" && (v = next())) {
      o->dir = v;
    } else if (a == "--netns" && (v = next())) {
      o->netns = v;
    } else if (a == "--disk-mib" && (v = next())) {
      o->disk_mib = std::strtoull(v, nullptr, 10);
    } else if (a == "--seq-mib" && (v = next())) {
      o->seq_mib = std::strtoull(v, nullptr, 10);
    } else if (a == "--random" && (v = next())) {
      o->random = std::strtoull(v, nullptr, 10);
    } else if (a == "--rounds" && (v = next())) {
      o->rounds = unsigned(std::strtoul(v, nullptr, 10));
    } else if (a == "--only" && (v = next())) {
      o->only = v;
    } else {
      std::fprintf(stderr,
                   "usage: netdisk_bench [--dir DIR] [--netns NAME] [--disk-mib N] [--seq-mib N] [--random N] "
                   "[--rounds N] [--only TEXT] [--keep]\n");
      return false;
    }
  }
  if (o->dir.empty() || o->netns.empty()) {
    std::fprintf(stderr, "netdisk_bench: --dir and --netns need a name\n");
    return false;
  }
  if (o->disk_mib < 16 || o->seq_mib == 0 || o->seq_mib > o->disk_mib || o->random == 0 || o->rounds == 0 ||
      o->rounds > 99) {
    std::fprintf(stderr, "netdisk_bench: sizes out of range\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  if (geteuid() != 0) {
    std::printf("netdisk_bench: skipped: needs root for network namespaces\n");
    return 0;
  }
  std::string why;
  auto net = zhk::testing::TestNetwork::Make(options.netns, 2, &why);
  if (!net) {
    std::printf("netdisk_bench: skipped: no network namespaces: %s\n", why.c_str());
    return 0;
  }
  std::error_code made;
  std::filesystem::create_directories(options.dir, made);
  std::string tmpl = options.dir + "/zhk-netdisk-bench-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder under %s\n", options.dir.c_str());
    return 1;
  }
  const std::string base = tmpl, nodes = base + "/nodes", a = nodes + "/nodea", b = nodes + "/nodeb";
  const std::string log = base + "/bench.log";
  std::filesystem::create_directories(nodes);
  std::filesystem::create_directories(base + "/modules");  // no cluster software on these nodes
  chmod(nodes.c_str(), 0755);
  setenv("ZHK_MODULE_DIR", (base + "/modules").c_str(), 1);
  setenv("ZHK_NODE_DIR", nodes.c_str(), 1);
  setenv("ZHK_KERNEL_HOST", ZHK_KERNEL_HOST_PROGRAM, 1);
  const uint64_t disk_bytes = options.disk_mib * kMiB;
  const std::string image = a + "/disks/disk0.img", local_image = a + "/disks/disk1.img";

  int failed = 0;
  std::vector<std::string> running;
  pid_t qemu_nbd = -1, nbd_server = -1;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "netdisk_bench: %s (see %s)\n", what, log.c_str());
    failed = 1;
  };

  // ---- The nodes ----
  const std::string disk_size = std::to_string(options.disk_mib) + "M";
  bool up = Run({ZHK_NODE_PROGRAM, "create", "--name", "NODEA", "--root", a, "--disk", disk_size, "--disk", disk_size},
                log) == 0 &&
            Run({ZHK_NODE_PROGRAM, "create", "--name", "NODEB", "--root", b}, log) == 0;
  if (up) {
    auto store_a = zhk::registry::Store::Open(a + "/registry.db");
    auto store_b = zhk::registry::Store::Open(b + "/registry.db");
    zhk::registry::KeyId key;
    // B's subnet list: the bridge's broadcast address.
    ULONG words[6] = {1, 0, 1, net->AddressWord(1), 0x00FFFFFF, net->BroadcastWord()};
    up = store_a && store_b && AddService(*store_a, u"Kelo_Server", ZHK_KELO_SERVER_MODULE) &&
         AddService(*store_a, u"Kelo_Support", ZHK_KELO_SUPPORT_MODULE) && AddService(*store_b, u"Kelo", ZHK_KELO_MODULE) &&
         store_b->CreateKey(zhk::registry::kRegistryKey,
                            u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters\\SM", &key) == 0 &&
         store_b->SetValue(key, u"IPConfig", zhk::registry::Value::Binary(words, sizeof words)) == 0;
  }
  up = up && FillImage(image, disk_bytes) && FillImage(local_image, disk_bytes);
  if (up) {
    // A's hosts file gives NODEB its address, so that A takes B's access request.
    const std::string etc = a + "/system/system32/drivers/etc";
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/hosts") << net->Address(1) << " NODEB\n";
  }
  for (int i = 0; up && i < 2; ++i) {
    const std::string& root = i == 0 ? a : b;
    up = Run({ZHK_NODE_PROGRAM, "start", "--root", root, "--netns", net->Name(i)}, log) == 0;
    if (up) running.push_back(root);
  }
  up = up && OnNode(a, [](int) {
               return KeloStartService(0, 0, reinterpret_cast<const WCHAR*>(u"DISK1"), 0, 0) == 0 &&
                              KeloEnableClientNode(reinterpret_cast<const WCHAR*>(u"NODEB")) == 0
                          ? 0
                          : 1;
             }) == 0;
  ULONG disk = 0;
  up = up && OnNode(
                 b,
                 [](int fd) {
                   ULONG number = 0;
                   ULONG status = KeloClientMountService(reinterpret_cast<const WCHAR*>(u"NODEA"),
                                                         reinterpret_cast<const WCHAR*>(u"DISK1"), nullptr, 0, &number);
                   if (status != 0) std::fprintf(stderr, "mount: 0x%08X\n", unsigned(status));
                   return write(fd, &number, sizeof number) == ssize_t(sizeof number) && status == 0 ? 0 : 1;
                 },
                 &disk, sizeof disk) == 0;
  if (!up) fail("the nodes did not start or B could not mount A's disk");

  // ---- The NBD servers in A's namespace, on the same image ----
  qlbench::Qcow2Bench over_qemu, over_nbd;
  bool have_qemu = false, have_nbd = false;
  const std::string ip = qlbench::FindInPath("ip");
  const std::vector<std::string> in_b = {ip, "netns", "exec", net->Name(1)};
  const std::string address = net->Address(0);
  if (up) {
    const std::string qemu_nbd_program = qlbench::FindInPath("qemu-nbd");
    if (qemu_nbd_program.empty() || !over_qemu.Find()) {
      std::printf("qemu-nbd or qemu-io not installed (Debian's qemu-utils): the qemu-nbd peer is left out\n");
    } else {
      qemu_nbd = SpawnIn(*net, 0,
                         {qemu_nbd_program, "-f", "raw", "--cache=writethrough", "-b", address, "-p",
                          std::to_string(kQemuNbdPort), "-x", "bench", "-t", image},
                         base + "/qemu-nbd.log");
      have_qemu = qemu_nbd > 0 && Listening(*net, kQemuNbdPort) &&
                  over_qemu.Attach("nbd://" + address + ":" + std::to_string(kQemuNbdPort) + "/bench", "raw",
                                   "writeback", in_b, base + "/qemu-io-nbd.log");
      if (!have_qemu) fail("qemu-nbd did not serve");
    }
    const std::string nbd_server_program = qlbench::FindInPath("nbd-server");
    if (nbd_server_program.empty() || !over_nbd.Find()) {
      std::printf("nbd-server not installed: the nbd-server peer is left out\n");
    } else {
      std::ofstream(base + "/nbd-server.conf") << "[generic]\n  listenaddr = " << address << "\n  port = "
                                              << kNbdServerPort << "\n  user = root\n  group = root\n[bench]\n"
                                              << "  exportname = " << image << "\n  sync = true\n";
      // It leaves a daemon behind and writes that daemon's id into the file.
      const std::string pid_file = base + "/nbd-server.pid";
      pid_t starter = SpawnIn(*net, 0, {nbd_server_program, "-C", base + "/nbd-server.conf", "-p", pid_file},
                              base + "/nbd-server.log");
      int status = 0;
      if (starter > 0) waitpid(starter, &status, 0);
      if (Listening(*net, kNbdServerPort)) std::ifstream(pid_file) >> nbd_server;
      have_nbd = nbd_server > 0 && over_nbd.Attach("nbd://" + address + ":" + std::to_string(kNbdServerPort) + "/bench",
                                                   "raw", "writeback", in_b, base + "/qemu-io-nbd-server.log");
      if (!have_nbd) fail("nbd-server did not serve");
    }
  }

  // ---- The runs ----
  struct Case {
    std::string name;
    Pattern pattern;
    bool sequential;
    bool deep;  // runs at depth 8 as well
  };
  std::vector<Case> cases;
  if (up) {
    const uint64_t seq_bytes = options.seq_mib * kMiB;
    cases.push_back({"seq 1 MiB write", qlbench::Sequential(true, kMiB, seq_bytes), true, false});
    cases.push_back({"seq 1 MiB read", qlbench::Sequential(false, kMiB, seq_bytes), true, false});
    cases.push_back({"rand 4 KiB write", qlbench::Random(true, 4096, disk_bytes, options.random, 33), false, false});
    cases.push_back({"rand 4 KiB read", qlbench::Random(false, 4096, disk_bytes, options.random, 33), false, true});
    std::printf("netdisk_bench: %llu MiB image, %llu MiB sequential, %llu random transfers; B's disk %u\n",
                (unsigned long long)options.disk_mib, (unsigned long long)options.seq_mib,
                (unsigned long long)options.random, unsigned(disk));
    if (have_qemu) std::printf("qemu-io start-up taken off: %.3f s\n", over_qemu.FixedCost());
  }
  qlbench::ContentModel model(disk_bytes);
  uint16_t tag = 0;
  std::vector<Row> results;
  for (unsigned depth : {1u, 5u, 8u}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      if (depth > 5 && !c.deep) continue;
      if (!options.only.empty() && c.name.find(options.only) == std::string::npos) continue;
      Row row{c.name + " d" + std::to_string(depth), i, depth, {}};
      ++tag;
      for (unsigned round = 0; round < options.rounds; ++round) {
        Figures f;
        if (have_qemu) f.by_target["qemu-nbd"] = over_qemu.Run(c.pattern, tag, depth);
        if (have_nbd) f.by_target["nbd-server"] = over_nbd.Run(c.pattern, tag, depth);
        f.by_target["local"] = RunOnNode(a, "PhysicalDrive1", c.pattern, depth, uint16_t(tag + 1000));
        f.by_target["kelo"] = RunOnNode(b, "PhysicalDrive" + std::to_string(disk), c.pattern, depth, tag,
                                        {KernelHostPid(a), KernelHostPid(b)}, &f.kelo_cpu_seconds);
        f.kelo_transfers = c.pattern.transfers.size();
        for (const auto& [target, t] : f.by_target) {
          if (!t.ok) {
            std::fprintf(stderr, "netdisk_bench: %s at depth %u failed on %s\n", c.name.c_str(), depth,
                         target.c_str());
            failed = 1;
          }
        }
        row.rounds.push_back(f);
      }
      if (c.pattern.write) model.Record(c.pattern, tag);
      results.push_back(row);
      std::fflush(stdout);
    }
  }

  // ---- The figures ----
  if (!results.empty()) {
    std::printf("\n%-22s", options.rounds > 1 ? "MiB/s (ops/s), median" : "MiB/s (ops/s)");
    for (const char* t : kTargets) std::printf(" %20s", t);
    std::printf("\n");
    for (const Row& row : results) {
      const uint32_t block = cases[row.case_index].pattern.transfers.front().length;
      std::printf("%-22s", row.name.c_str());
      for (const char* t : kTargets) {
        const std::vector<double> speeds = Speeds(row, t);
        if (speeds.empty()) {
          std::printf(" %20s", "-");
        } else {
          const double mibps = Median(speeds);
          char cell[64];
          std::snprintf(cell, sizeof cell, "%.1f (%.0f)", mibps, mibps * double(kMiB) / double(block));
          std::printf(" %20s", cell);
        }
      }
      std::printf("\n");
    }
    std::printf("\n");
    unsigned targets_met = 0, targets_missed = 0;
    for (const Row& row : results) {
      const Case& c = cases[row.case_index];
      double of_local = 0;  // the share of the local disk's figure that is the target, if any
      if (c.sequential) of_local = !c.pattern.write && row.depth >= 5 ? kDeepReadOfLocal : kSeqOfLocal;
      std::printf("ratio %-22s", row.name.c_str());
      for (const char* t : {"local", "qemu-nbd", "nbd-server"}) {
        const std::vector<double> ratios = Ratios(row, t);
        if (ratios.empty()) continue;
        const double r = Median(ratios);
        std::printf("  kelo/%s %.2f", t, r);
        if (ratios.size() > 1) {
          std::printf(" [%.2f-%.2f]", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
        }
        double target = 0;
        if (std::string(t) == "qemu-nbd") target = 1.0;
        if (std::string(t) == "local") target = of_local;
        if (target > 0) {
          const bool met = r >= target;
          std::printf(" (target >= %.2f: %s)", target, met ? "met" : "MISSED");
          ++(met ? targets_met : targets_missed);
        }
      }
      double cpu_seconds = 0;
      uint64_t transfers = 0;
      for (const Figures& f : row.rounds) {
        if (f.by_target.count("kelo") && f.by_target.at("kelo").ok) {
          cpu_seconds += f.kelo_cpu_seconds;
          transfers += f.kelo_transfers;
        }
      }
      if (transfers > 0) std::printf("  kelo cpu %.0f us/op", cpu_seconds * 1e6 / double(transfers));
      std::printf("\n");
    }
    std::printf("targets: %u met, %u missed\n", targets_met, targets_missed);
  }

  // ---- B's data in A's image ----
  if (up && !results.empty()) {
    if (OnNode(b, [](int) {
          return KeloClientDismountService(reinterpret_cast<const WCHAR*>(u"NODEA"),
                                           reinterpret_cast<const WCHAR*>(u"DISK1"), 0) == 0
                     ? 0
                     : 1;
        }) != 0) {
      fail("B could not dismount");
    }
    ImageReader reader(image);
    const long checked = model.Check(reader, 500, 4711, "A's image");
    if (checked < 0) {
      fail("what B wrote is not in A's image");
    } else {
      std::printf("\n%ld blocks B wrote found in A's image\n", checked);
    }
  }

  Stop(qemu_nbd);
  Stop(nbd_server);
  for (auto it = running.rbegin(); it != running.rend(); ++it) Run({ZHK_NODE_PROGRAM, "stop", "--root", *it}, log);
  net.reset();
  if (options.keep || failed) {
    std::printf("netdisk_bench: nodes and logs kept in %s\n", base.c_str());
  } else {
    std::filesystem::remove_all(base);
  }
  return failed;
}
