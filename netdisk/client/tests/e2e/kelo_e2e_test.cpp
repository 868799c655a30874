// The client disk driver between two nodes, each in a network namespace of its own on one bridge:
// node A (Kelo_Server, Kelo_Support, a disk image) serves its disk 0 as "DISK1"; node B (Kelo, no
// local disk) mounts "\\NODEA\DISK1" through KELO_API and reads and writes it from user mode as
// "\\.\PhysicalDriveN" and through a drive letter. What B wrote is checked in A's image file, read
// directly.
//
// Each step that talks to a node runs in a child process whose device channel goes to that node's
// kernel host. Needs root (network namespaces) and iproute2; exits 77 without them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <thread>

#include "disk_information.h"
#include "kelo_api.h"
#include "kelo_api/keloapi.h"
#include "kernel/diskio.h"
#include "netns/netns.h"
#include "node/node.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

zhk::testing::TestNetwork* g_net = nullptr;

constexpr ULONGLONG kDiskBytes = 32ull << 20;
constexpr ULONGLONG kMiB = 1ull << 20;
constexpr char kMbrSignature[] = "KEL1";

// Runs `f` in a child process whose device calls go to the node at `root`; its exit code (0 is
// success; a failing step prints why on standard error).
int OnNode(const std::string& root, const std::function<int()>& f) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    int rc = f();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define STEP_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s failed (last error %u)\n", __FILE__, __LINE__, #cond, \
                   unsigned(GetLastError()));                                         \
      return 1;                                                                       \
    }                                                                                 \
  } while (0)

// One command to the server's control device; the header's status (0xFFFFFFFF when the request
// failed).
ULONG ServerCommand(std::vector<UCHAR>& record) {
  HANDLE h = CreateFileA("\\\\.\\KELO_Server", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0xFFFFFFFF;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_KELO_API, record.data(), DWORD(record.size()), record.data(),
                            DWORD(record.size()), &got, nullptr);
  CloseHandle(h);
  return ok ? reinterpret_cast<KELO_API_HEADER*>(record.data())->Status : 0xFFFFFFFF;
}

std::vector<UCHAR> Record(ULONG command, ULONG size) {
  std::vector<UCHAR> r(size, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, sizeof h);
  return r;
}

HANDLE OpenDevice(const std::string& name) {
  return CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

bool WriteAt(HANDLE h, ULONGLONG offset, const void* data, DWORD length) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD done = 0;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && WriteFile(h, data, length, &done, nullptr) &&
         done == length;
}

bool ReadAt(HANDLE h, ULONGLONG offset, void* data, DWORD length) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD done = 0;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadFile(h, data, length, &done, nullptr) &&
         done == length;
}

// The random writes of the test: sector-aligned extents with their bytes, from a seed.
struct Extent {
  ULONGLONG offset;
  std::vector<UCHAR> bytes;
};
std::vector<Extent> RandomExtents(unsigned seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<Extent> out;
  for (int i = 0; i < count; ++i) {
    ULONG sectors = ULONG(rng() % 256) + 1;
    ULONGLONG sector = rng() % (kDiskBytes / 512 - sectors);
    Extent e{sector * 512, std::vector<UCHAR>(sectors * 512)};
    for (auto& b : e.bytes) b = UCHAR(rng());
    out.push_back(std::move(e));
  }
  return out;
}

class TwoNodeDisk : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    a_ = base_ + "/nodea";
    b_ = base_ + "/nodeb";
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", a_, "--disk", "32M"}), 0);
    // The disk carries a signature, as a served disk must for the server to start serving it again
    // after a restart.
    {
      FILE* f = std::fopen(Image().c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fseek(f, 0x1B8, SEEK_SET), 0);
      std::fwrite(kMbrSignature, 1, 4, f);
      ASSERT_EQ(std::fseek(f, 0x1FE, SEEK_SET), 0);
      std::fwrite("\x55\xAA", 1, 2, f);
      std::fclose(f);
    }
    {
      auto store = registry::Store::Open(a_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", a_, "--netns", g_net->Name(0)}), 0);
    running_.push_back(a_);
    // B has no local disk, so its first network disk must not get number 0.
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", b_}), 0);
    {
      auto store = registry::Store::Open(b_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo", 1, 1, ZHK_KELO_MODULE);
      // The subnet list: the bridge's broadcast address.
      registry::KeyId key;
      ASSERT_EQ(store->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters\\SM",
                                 &key),
                0u);
      ULONG words[6] = {1, 0, 1, g_net->AddressWord(1), 0x00FFFFFF, g_net->BroadcastWord()};
      ASSERT_EQ(store->SetValue(key, u"IPConfig", registry::Value::Binary(words, sizeof words)), 0u);
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", b_, "--netns", g_net->Name(1)}), 0);
    running_.push_back(b_);

    // A serves its disk 0 as DISK1 to NODEB.
    ASSERT_EQ(OnNode(a_, [] {
                auto start = Record(KELO_CMD_START_SERVICE, sizeof(KELO_SERVICE_REQUEST));
                auto* q = reinterpret_cast<KELO_SERVICE_REQUEST*>(start.data());
                q->DiskNumber = 0;
                std::memcpy(q->ServiceName, u"DISK1", 10);
                STEP_CHECK(ServerCommand(start) == 0);
                STEP_CHECK(KeloEnableClientNode(u"NODEB") == 0);
                return 0;
              }),
              0);
  }
  void TearDown() override {
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", *it});
    NodeTest::TearDown();
  }
  std::string Image() const { return a_ + "/disks/disk0.img"; }

  std::string a_, b_;
  std::vector<std::string> running_;
};

TEST_F(TwoNodeDisk, WhatBWritesThroughItsNetworkDiskIsInAsImage) {
  const std::string fat = base_ + "/fat.img";
  ASSERT_EQ(RunProgram("/usr/sbin/mkfs.fat", {"-C", "-n", "KELOTEST", fat, "8192"}), 0);
  const std::string number_file = base_ + "/disk-number";
  ASSERT_EQ(OnNode(b_, [&] {
              ULONG disk = 0;
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK1", nullptr, 0, &disk) == 0);
              STEP_CHECK(disk >= 1);
              _CLIENT_DISK_INFO info{};
              STEP_CHECK(KeloClientGetServiceInfo(u"NODEA", u"DISK1", &info) == 0);
              STEP_CHECK(info.State == 3 && info.DiskNumber == disk);
              FILE* f = std::fopen(number_file.c_str(), "w");
              std::fprintf(f, "%u", unsigned(disk));
              std::fclose(f);
              HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              for (const Extent& e : RandomExtents(33, 48)) {
                STEP_CHECK(WriteAt(h, e.offset, e.bytes.data(), DWORD(e.bytes.size())));
              }
              // Read back in the order written: the last write of a sector wins.
              std::vector<UCHAR> whole(kDiskBytes);
              STEP_CHECK(ReadAt(h, 0, whole.data(), DWORD(kDiskBytes)));
              for (const Extent& e : RandomExtents(33, 48)) std::memcpy(&whole[e.offset], e.bytes.data(), e.bytes.size());
              std::vector<UCHAR> again(kDiskBytes);
              STEP_CHECK(ReadAt(h, 0, again.data(), DWORD(kDiskBytes)));
              STEP_CHECK(again == whole);
              CloseHandle(h);
              return 0;
            }),
            0);
  std::vector<UCHAR> image = ReadImage(Image(), 0, kDiskBytes);
  std::vector<UCHAR> expected(kDiskBytes, 0);
  std::memcpy(&expected[0x1B8], kMbrSignature, 4);
  expected[0x1FE] = 0x55;
  expected[0x1FF] = 0xAA;
  for (const Extent& e : RandomExtents(33, 48)) std::memcpy(&expected[e.offset], e.bytes.data(), e.bytes.size());
  // Only the written extents are compared: A's image started zeroed.
  EXPECT_TRUE(image == expected) << "A's image differs from what B wrote";
  unsigned disk = 0;
  {
    FILE* f = std::fopen(number_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%u", &disk), 1);
    std::fclose(f);
  }

  // A's management library sees B holding the disk, and the bytes moved.
  ASSERT_EQ(OnNode(a_, [] {
              _DISK_INFO info{};
              ULONG change = 0;
              STEP_CHECK(KeloGetServiceStatus(u"DISK1", &info, &change, 0) == 0);
              ULONGLONG written = 0;
              for (const Extent& e : RandomExtents(33, 48)) written += e.bytes.size();
              std::fprintf(stderr, "flags %x client %s reads %lld bytes %lld writes %lld bytes %lld\n", unsigned(info.Flags),
                           ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(info.ClientNodeName))).c_str(),
                           (long long)info.ReadCount, (long long)info.ReadByteCount, (long long)info.WriteCount,
                           (long long)info.WriteByteCount);
              STEP_CHECK(info.Flags & 0x10);
              STEP_CHECK(std::u16string(reinterpret_cast<const char16_t*>(info.ClientNodeName)) == u"NODEB");
              STEP_CHECK(ULONGLONG(info.WriteByteCount) == written);
              // Two whole reads, and the master boot record read at the mount.
              STEP_CHECK(ULONGLONG(info.ReadByteCount) == 2 * kDiskBytes + 512);
              // The listing of every served disk tells the same of it.
              _DISK_INFO table[16]{};
              ULONG count = 0;
              STEP_CHECK(KeloGetDiskStatus(table, 16, &count, &change, 0) == 0);
              const _DISK_INFO* listed = nullptr;
              for (ULONG i = 0; i < count && i < 16; ++i) {
                if (std::u16string(reinterpret_cast<const char16_t*>(table[i].ServiceName)) == u"DISK1") listed = &table[i];
              }
              STEP_CHECK(listed != nullptr);
              STEP_CHECK(listed->Flags & 0x10);
              STEP_CHECK(std::u16string(reinterpret_cast<const char16_t*>(listed->ClientNodeName)) == u"NODEB");
              STEP_CHECK(ULONGLONG(listed->WriteByteCount) == written);
              STEP_CHECK(ULONGLONG(listed->ReadByteCount) == 2 * kDiskBytes + 512);
              return 0;
            }),
            0);

  // A partition table set from B is what sfdisk reads in A's image.
  ASSERT_EQ(OnNode(b_, [&] {
              HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              std::vector<UCHAR> layout(DriveLayoutSize(4), 0);
              auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(layout.data());
              l->PartitionCount = 4;
              l->Signature = 0x0DDBA11;
              const ULONGLONG parts[2][2] = {{1 * kMiB, 8 * kMiB}, {9 * kMiB, 6 * kMiB}};
              const UCHAR types[2] = {PARTITION_HUGE, PARTITION_LINUX};
              for (int i = 0; i < 2; ++i) {
                l->PartitionEntry[i].StartingOffset.QuadPart = LONGLONG(parts[i][0]);
                l->PartitionEntry[i].PartitionLength.QuadPart = LONGLONG(parts[i][1]);
                l->PartitionEntry[i].PartitionType = types[i];
                l->PartitionEntry[i].RewritePartition = TRUE;
              }
              DWORD got = 0;
              STEP_CHECK(DeviceIoControl(h, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), DWORD(layout.size()),
                                         layout.data(), DWORD(layout.size()), &got, nullptr));
              CloseHandle(h);
              return 0;
            }),
            0);
  std::string sfdisk;
  ASSERT_EQ(RunProgram("/usr/sbin/sfdisk", {"-d", Image()}, &sfdisk), 0);
  std::string compact;
  for (char c : sfdisk) {
    if (c != ' ') compact += c;
  }
  EXPECT_NE(compact.find("start=2048,size=16384,type=6"), std::string::npos) << sfdisk;
  EXPECT_NE(compact.find("start=18432,size=12288,type=83"), std::string::npos) << sfdisk;
  EXPECT_NE(compact.find("label-id:0x00ddba11"), std::string::npos) << sfdisk;

  // Mounted again, the FAT partition gets a drive letter; a FAT volume copied through it is whole on A.
  const std::string letter_file = base_ + "/letter";
  ASSERT_EQ(OnNode(b_, [&] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK1", 0) == 0);
              ULONG again = 0;
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK1", nullptr, 0, &again) == 0);
              STEP_CHECK(again == disk);  // the number is kept
              _CLIENT_DISK_INFO info{};
              STEP_CHECK(KeloClientGetServiceInfo(u"NODEA", u"DISK1", &info) == 0);
              char letter = 0;
              for (int i = 2; i < 26 && !letter; ++i) {
                if (info.DriveMap & (1u << i)) letter = char('A' + i);
              }
              STEP_CHECK(letter != 0);
              HANDLE h = OpenDevice(std::string(1, letter) + ":");
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              std::vector<UCHAR> volume = ReadImage(fat, 0, 8 * kMiB);
              STEP_CHECK(WriteAt(h, 0, volume.data(), DWORD(volume.size())));
              // Beyond the partition: refused.
              STEP_CHECK(!WriteAt(h, 8 * kMiB, volume.data(), 512));
              CloseHandle(h);
              return 0;
            }),
            0);
  const std::string copy = base_ + "/copy.img";
  {
    std::vector<UCHAR> part = ReadImage(Image(), 1 * kMiB, 8 * kMiB);
    FILE* f = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(part.data(), 1, part.size(), f), part.size());
    std::fclose(f);
  }
  EXPECT_EQ(RunProgram("/usr/sbin/fsck.fat", {"-n", copy}), 0);
  std::string blkid;
  EXPECT_EQ(RunProgram("/usr/sbin/blkid", {copy}, &blkid), 0);
  EXPECT_NE(blkid.find("TYPE=\"vfat\""), std::string::npos) << blkid;
  EXPECT_NE(blkid.find("LABEL=\"KELOTEST\""), std::string::npos) << blkid;

  ASSERT_EQ(OnNode(b_, [] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK1", 0) == 0);
              return 0;
            }),
            0);
}

// Writers on B keep writing while A's kernel host is killed and A starts again, then B's kernel host
// is killed and B starts again: nothing B saw acknowledged is missing from A's image, the writes in
// flight complete after the reconnect (B shows state 6, then 3), A releases the disk of a dead client,
// and B's restart mounts its recorded volume again.
TEST_F(TwoNodeDisk, AcknowledgedWritesSurviveAKilledServerAndAKilledClientComesBack) {
  constexpr int kThreads = 4;
  constexpr ULONG kSlots = 48;
  constexpr ULONG kSlotBytes = 64 * 1024;
  constexpr ULONGLONG kArea = 4 * kMiB;
  auto pattern = [](int t, ULONG slot, ULONG round) {
    std::vector<UCHAR> v(kSlotBytes);
    std::mt19937 rng(t * 100003u + slot * 101u + round);
    for (auto& b : v) b = UCHAR(rng());
    return v;
  };
  const std::string number_file = base_ + "/disk-number";
  ASSERT_EQ(OnNode(b_, [&] {
              ULONG disk = 0;
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK1", nullptr, 0, &disk) == 0);
              FILE* f = std::fopen(number_file.c_str(), "w");
              std::fprintf(f, "%u", unsigned(disk));
              std::fclose(f);
              return 0;
            }),
            0);
  unsigned disk = 0;
  {
    std::ifstream in(number_file);
    in >> disk;
  }
  ASSERT_GE(disk, 1u);
  auto state = [&](ULONG* out) {
    const std::string file = base_ + "/state";
    std::remove(file.c_str());
    int rc = OnNode(b_, [&] {
      _CLIENT_DISK_INFO info{};
      STEP_CHECK(KeloClientGetServiceInfo(u"NODEA", u"DISK1", &info) == 0);
      FILE* f = std::fopen(file.c_str(), "w");
      std::fprintf(f, "%u", unsigned(info.State));
      std::fclose(f);
      return 0;
    });
    std::ifstream in(file);
    *out = 0;
    in >> *out;
    return rc == 0;
  };
  auto log_path = [&](int t) { return base_ + "/acks" + std::to_string(t); };
  auto acks = [&] {
    size_t n = 0;
    for (int t = 0; t < kThreads; ++t) {
      std::ifstream in(log_path(t));
      std::string line;
      while (std::getline(in, line)) ++n;
    }
    return n;
  };
  const std::string stop_file = base_ + "/stop";
  // The writers: each thread its own area, slot after slot, round after round; every acknowledged
  // write is logged.
  std::fflush(nullptr);
  pid_t writers = fork();
  if (writers == 0) {
    setenv("ZHK_NODE_ROOT", b_.c_str(), 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
        if (h == INVALID_HANDLE_VALUE) {
          ++failures;
          return;
        }
        FILE* log = std::fopen(log_path(t).c_str(), "w");
        for (ULONG round = 0; access(stop_file.c_str(), F_OK) != 0; ++round) {
          for (ULONG slot = 0; slot < kSlots; ++slot) {
            std::vector<UCHAR> bytes = pattern(t, slot, round);
            if (!WriteAt(h, kMiB + t * kArea + slot * kSlotBytes, bytes.data(), kSlotBytes)) {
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
  ASSERT_GT(writers, 0);
  auto stop_writers = [&] {
    std::ofstream(stop_file) << "stop";
    int status = 0;
    if (!WaitFor([&] { return waitpid(writers, &status, WNOHANG) == writers; }, std::chrono::seconds(120))) {
      kill(writers, SIGKILL);
      waitpid(writers, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  bool progressed = WaitFor([&] { return acks() >= 40; }, std::chrono::seconds(60));
  if (!progressed) {
    stop_writers();
    FAIL() << "the writers made no progress";
  }

  // A's kernel host dies during the writes.
  const pid_t host = node::LivePid(a_ + "/run/kernel-host.pid");
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ULONG s = 0;
  EXPECT_TRUE(WaitFor([&] { return state(&s) && s == 6; }, std::chrono::seconds(60))) << "state " << s;
  const size_t before = acks();
  RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", a_});
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", a_, "--netns", g_net->Name(0)}), 0);
  // The served disk comes back by itself; the writes in flight go on.
  EXPECT_TRUE(WaitFor([&] { return state(&s) && s == 3; }, std::chrono::seconds(120))) << "state " << s;
  EXPECT_TRUE(WaitFor([&] { return acks() >= before + 40; }, std::chrono::seconds(120)));
  ASSERT_EQ(stop_writers(), 0);

  // Every slot holds the last round acknowledged for it (no write failed, so none is left out).
  std::vector<UCHAR> image = ReadImage(Image(), 0, kDiskBytes);
  for (int t = 0; t < kThreads; ++t) {
    std::map<ULONG, ULONG> last;
    std::ifstream in(log_path(t));
    ULONG slot, round;
    while (in >> slot >> round) last[slot] = round;
    for (auto [sl, r] : last) {
      std::vector<UCHAR> want = pattern(t, sl, r);
      const ULONGLONG at = kMiB + t * kArea + sl * kSlotBytes;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + long(at)))
          << "thread " << t << " slot " << sl << " round " << r;
    }
  }

  // B's kernel host dies: A ends the circuit and releases the disk; B's restart mounts it again.
  const pid_t client_host = node::LivePid(b_ + "/run/kernel-host.pid");
  ASSERT_GT(client_host, 0);
  ASSERT_EQ(kill(client_host, SIGKILL), 0);
  auto held = [&] {
    return OnNode(a_, [] {
             _DISK_INFO info{};
             ULONG change = 0;
             STEP_CHECK(KeloGetServiceStatus(u"DISK1", &info, &change, 0) == 0);
             return (info.Flags & 0x10) ? 2 : 0;
           }) == 2;
  };
  EXPECT_TRUE(WaitFor([&] { return !held(); }, std::chrono::seconds(60)));
  RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", b_});
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", b_, "--netns", g_net->Name(1)}), 0);
  EXPECT_TRUE(WaitFor([&] { return state(&s) && s == 3; }, std::chrono::seconds(120))) << "state " << s;
  EXPECT_TRUE(held());
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("kelo", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
