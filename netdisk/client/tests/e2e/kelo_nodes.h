// Nodes for the client disk driver's end-to-end tests: node A (Kelo_Server, Kelo_Support, two 32 MiB
// disk images with signatures) serves its disk 0 as "DISK1" to node B (Kelo, no local disk); a third
// namespace on the bridge is free for a third node or another peer. The nodes run no management
// service: KELO_API talks to the drivers directly.
//
// Each step that talks to a node runs in a child process whose device channel goes to that node's
// kernel host (OnNode). Needs root (network namespaces) and iproute2; skips without them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelo_api/keloapi.h"
#include "tests/e2e/netdisk_two_node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {

inline constexpr ULONGLONG kDiskBytes = 32ull << 20;
inline constexpr ULONGLONG kMiB = 1ull << 20;
inline constexpr char kMbrSignature[] = "KEL1";

// Starts `f` in a child process whose device calls go to the node at `root`: its process id, or -1.
// The child runs on a copy of the calling thread alone, with every lock as the other threads held it
// at the fork (the allocator's too): a step starts only while no other thread of the test runs.
inline pid_t StartOnNode(const std::string& root, const std::function<int()>& f) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    int rc = f();
    std::fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

// The exit code of a step StartOnNode started (0 is success; a failing step prints why on standard
// error).
inline int WaitOnNode(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `f` as a step on the node at `root` (see StartOnNode) and waits for its exit code.
inline int OnNode(const std::string& root, const std::function<int()>& f) { return WaitOnNode(StartOnNode(root, f)); }

#define STEP_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s failed (last error %u)\n", __FILE__, __LINE__, #cond, \
                   unsigned(GetLastError()));                                         \
      return 1;                                                                       \
    }                                                                                 \
  } while (0)

inline HANDLE OpenDevice(const std::string& name) {
  return CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

inline bool WriteAt(HANDLE h, ULONGLONG offset, const void* data, DWORD length) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD done = 0;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && WriteFile(h, data, length, &done, nullptr) &&
         done == length;
}

inline bool ReadAt(HANDLE h, ULONGLONG offset, void* data, DWORD length) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD done = 0;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadFile(h, data, length, &done, nullptr) &&
         done == length;
}

// Writer threads in a process on a node, each with an area of its own on a disk of that node: thread
// t writes 64 KiB slots of its area slot after slot, round after round (the bytes a function of t,
// slot and round), and logs every write it saw acknowledged in `dir`.
class AckedWriters {
 public:
  static constexpr int kThreads = 4;
  static constexpr ULONG kSlots = 48;
  static constexpr ULONG kSlotBytes = 64 * 1024;
  static constexpr ULONGLONG kArea = 4ull << 20;
  static constexpr ULONGLONG kBase = 1ull << 20;  // the areas follow one another from here

  explicit AckedWriters(std::string dir) : dir_(std::move(dir)) {}
  ~AckedWriters() { Stop(); }

  static std::vector<UCHAR> Bytes(int t, ULONG slot, ULONG round) {
    std::vector<UCHAR> v(kSlotBytes);
    std::mt19937 rng(t * 100003u + slot * 101u + round);
    for (auto& b : v) b = UCHAR(rng());
    return v;
  }
  // Starts the writers on disk "\\.\PhysicalDrive<disk>" of the node at `root`.
  bool Start(const std::string& root, unsigned disk) {
    std::remove(StopFile().c_str());
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return pid_ > 0;
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
        if (h == INVALID_HANDLE_VALUE) {
          ++failures;
          return;
        }
        FILE* log = std::fopen(LogPath(t).c_str(), "w");
        for (ULONG round = 0; access(StopFile().c_str(), F_OK) != 0; ++round) {
          for (ULONG slot = 0; slot < kSlots; ++slot) {
            std::vector<UCHAR> bytes = Bytes(t, slot, round);
            if (!WriteAt(h, kBase + t * kArea + slot * kSlotBytes, bytes.data(), kSlotBytes)) {
              std::fprintf(stderr, "thread %d: write %u/%u failed: %u\n", t, round, slot, unsigned(GetLastError()));
              ++failures;
              std::fclose(log);
              CloseHandle(h);
              return;
            }
            std::fprintf(log, "%u %u\n", slot, round);
            std::fflush(log);
          }
        }
        std::fclose(log);
        CloseHandle(h);
      });
    }
    for (auto& th : threads) th.join();
    std::fflush(nullptr);
    _exit(failures == 0 ? 0 : 1);
  }
  // The writes acknowledged so far.
  size_t Acks() const {
    size_t n = 0;
    for (int t = 0; t < kThreads; ++t) {
      std::ifstream in(LogPath(t));
      std::string line;
      while (std::getline(in, line)) ++n;
    }
    return n;
  }
  // Ends the writers: 0 when no write failed, -1 when they did not end in time.
  int Stop() {
    if (pid_ <= 0) return code_;
    std::ofstream(StopFile()) << "stop";
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(120))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      code_ = -1;
    } else {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = 0;
    return code_;
  }
  // Checks that every slot of the image holds the last round acknowledged for it (after Stop).
  void ExpectInImage(const std::string& image_path) const {
    std::vector<UCHAR> image = ReadImage(image_path, 0, size_t(kBase + kThreads * kArea));
    for (int t = 0; t < kThreads; ++t) {
      std::map<ULONG, ULONG> last;
      std::ifstream in(LogPath(t));
      ULONG slot, round;
      while (in >> slot >> round) last[slot] = round;
      for (auto [sl, r] : last) {
        std::vector<UCHAR> want = Bytes(t, sl, r);
        const ULONGLONG at = kBase + t * kArea + sl * kSlotBytes;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + long(at)))
            << "thread " << t << " slot " << sl << " round " << r;
      }
    }
  }

 private:
  std::string LogPath(int t) const { return dir_ + "/acks" + std::to_string(t); }
  std::string StopFile() const { return dir_ + "/stop-writers"; }
  std::string dir_;
  pid_t pid_ = 0;
  int code_ = -1;
};

// A serves its disk 0 as "DISK1" to NODEB; its disk 1 is served by the tests that need it.
class TwoNodeDisk : public TwoNetdiskNodes {
 protected:
  TwoNodeDisk() : TwoNetdiskNodes("kelo", {"32M", "32M"}) {
    extra_namespaces_ = 1;  // a third node's
    management_ = false;
  }
  // Each disk carries a signature, as a served disk must for the server to start serving it again
  // after a restart.
  void PrepareNodeA() override {
    for (int d = 0; d < 2; ++d) {
      FILE* f = std::fopen(Image(d).c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fseek(f, 0x1B8, SEEK_SET), 0);
      std::fwrite(kMbrSignature, 1, 3, f);
      std::fputc('1' + d, f);
      ASSERT_EQ(std::fseek(f, 0x1FE, SEEK_SET), 0);
      std::fwrite("\x55\xAA", 1, 2, f);
      std::fclose(f);
    }
  }
  void SetUp() override {
    TwoNetdiskNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A serves its disk 0 as DISK1 to NODEB.
    ASSERT_EQ(OnNode(a_, [] {
                STEP_CHECK(ServeDisk(0, u"DISK1") == 0);
                STEP_CHECK(KeloEnableClientNode(u"NODEB") == 0);
                return 0;
              }),
              0);
  }
  // A serves its disk `disk` as `name`.
  static ULONG ServeDisk(ULONG disk, const std::u16string& name) {
    return KeloStartService(0, disk, reinterpret_cast<const WCHAR*>(name.c_str()), 0, 0);
  }
  std::string Image(int disk = 0) const { return a_ + "/disks/disk" + std::to_string(disk) + ".img"; }
  // Starts the node at `root` in namespace i; TearDown stops it.
  void Start(const std::string& root, int i) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root, "--netns", net_->Name(i)}), 0);
    if (std::find(running_.begin(), running_.end(), root) == running_.end()) running_.push_back(root);
  }
  // Mounts A's `service` on B through KELO_API with mount `flags`: its disk number, 0 when it failed.
  unsigned MountOnB(const std::u16string& service, ULONG flags = 0) {
    const std::string file = base_ + "/disk-number";
    std::remove(file.c_str());
    const int rc = OnNode(b_, [&] {
      ULONG disk = 0;
      STEP_CHECK(KeloClientMountService(u"NODEA", reinterpret_cast<const WCHAR*>(service.c_str()), nullptr, flags,
                                        &disk) == 0);
      std::ofstream(file) << disk;
      return 0;
    });
    unsigned disk = 0;
    std::ifstream(file) >> disk;
    return rc == 0 ? disk : 0;
  }
  // B's view of a volume of A through KELO_API: its state (1-8), 0 when unknown or the call failed.
  ULONG StateOnB(const std::u16string& service) {
    const int rc = OnNode(b_, [&] {
      _CLIENT_DISK_INFO info{};
      if (KeloClientGetServiceInfo(u"NODEA", reinterpret_cast<const WCHAR*>(service.c_str()), &info) != 0) return 0;
      return int(info.State);
    });
    return rc >= 1 && rc <= 8 ? ULONG(rc) : 0;
  }
  // The node holding the service as A's server shows it: empty when none holds it, "?" when the
  // call failed.
  std::string HolderOnA(const std::u16string& service) {
    const std::string file = base_ + "/holder";
    std::remove(file.c_str());
    const int rc = OnNode(a_, [&] {
      _DISK_INFO info{};
      ULONG change = 0;
      STEP_CHECK(KeloGetServiceStatus(reinterpret_cast<const WCHAR*>(service.c_str()), &info, &change, 0) == 0);
      std::ofstream out(file);
      if (info.Flags & 0x10) out << ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(info.ClientNodeName)));
      return 0;
    });
    if (rc != 0) return "?";
    std::ifstream in(file);
    std::string name;
    in >> name;
    return name;
  }
};

}  // namespace zhk::e2e
