// The client disk driver between two nodes, each in a network namespace of its own on one bridge:
// node A (Kelo_Server, Kelo_Support, a disk image) serves its disk 0 as "DISK1"; node B (Kelo, no
// local disk) mounts "\\NODEA\DISK1" through KELO_API and reads and writes it from user mode as
// "\\.\PhysicalDriveN" and through a drive letter. What B wrote is checked in A's image file, read
// directly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "netdisk/client/tests/e2e/kelo_nodes.h"
#include "disk_information.h"
#include "kernel/diskio.h"
#include "node/node.h"

namespace zhk::e2e {
namespace {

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

// A block that differs from the first writes' 0x5A.
std::vector<UCHAR> SecondBlock() {
  std::vector<UCHAR> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = UCHAR(i * 13 + 1);
  return block;
}

// A process of node B (root `b_root`) that writes `bytes` at `offset` of its disk `disk` once: its exit
// code is 0 when the write completed, else 100 + its error (255 above 155). Killed and reaped however
// the test ends.
struct WriterOnB {
  pid_t pid = 0;
  int code = -1;
  WriterOnB(const std::string& b_root, unsigned disk, ULONGLONG offset, const std::vector<UCHAR>& bytes) {
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      setenv("ZHK_NODE_ROOT", b_root.c_str(), 1);
      HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
      if (h == INVALID_HANDLE_VALUE) _exit(99);
      const bool ok = WriteAt(h, offset, bytes.data(), DWORD(bytes.size()));
      const DWORD error = GetLastError();
      CloseHandle(h);
      std::fflush(nullptr);
      _exit(ok ? 0 : error <= 155 ? 100 + int(error) : 255);
    }
  }
  WriterOnB(const WriterOnB&) = delete;
  bool Exited() {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return pid == 0;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid = 0;
    return true;
  }
  ~WriterOnB() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Disk fault rules of a node's kernel host (the file "disk-faults" under its root) from the
// constructor until Clear or the end of the scope; `applied` tells whether the host took them.
struct FaultRules {
  std::string root, path = root + "/disk-faults";
  bool applied = false;
  FaultRules(std::string node_root, const std::string& rules) : root(std::move(node_root)) {
    std::ofstream(path) << rules;
    applied = WaitFor([&] { return HostLog().find("disk fault rules of " + path + " applied") != std::string::npos; },
                      std::chrono::seconds(30));
  }
  FaultRules(const FaultRules&) = delete;
  ~FaultRules() { std::remove(path.c_str()); }
  std::string HostLog() const {
    std::ifstream in(root + "/log/kernel-host.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Removes the rules and waits until the host has cleared the faults.
  bool Clear() {
    std::remove(path.c_str());
    return WaitFor([&] { return HostLog().find("disk fault rules cleared") != std::string::npos; },
                   std::chrono::seconds(30));
  }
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
              // Setting and clearing the verify-volume flag is for kernel callers only; checking it and
              // verifying a range are for everyone.
              constexpr DWORD kSetVerify = 0x70403, kClearVerify = 0x70407, kCheckVerify = 0x70024;
              DWORD got = 0;
              for (DWORD code : {kSetVerify, kClearVerify}) {
                SetLastError(0);
                STEP_CHECK(!DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &got, nullptr));
                STEP_CHECK(GetLastError() == ERROR_INVALID_FUNCTION);
              }
              STEP_CHECK(DeviceIoControl(h, kCheckVerify, nullptr, 0, nullptr, 0, &got, nullptr));
              VERIFY_INFORMATION range{};
              range.StartingOffset.QuadPart = LONGLONG(kDiskBytes - kMiB);
              range.Length = ULONG(kMiB);
              STEP_CHECK(DeviceIoControl(h, IOCTL_DISK_VERIFY, &range, sizeof range, nullptr, 0, &got, nullptr));
              range.Length = ULONG(kMiB) + 512;  // one sector past the disk
              STEP_CHECK(!DeviceIoControl(h, IOCTL_DISK_VERIFY, &range, sizeof range, nullptr, 0, &got, nullptr));
              STEP_CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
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
  const unsigned disk = MountOnB(u"DISK1");
  ASSERT_GE(disk, 1u);
  AckedWriters writers(base_);
  ASSERT_TRUE(writers.Start(b_, disk));
  if (!WaitFor([&] { return writers.Acks() >= 40; }, std::chrono::seconds(60))) {
    writers.Stop();
    FAIL() << "the writers made no progress";
  }

  // A's kernel host dies during the writes.
  const pid_t host = node::LivePid(a_ + "/run/kernel-host.pid");
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ULONG s = 0;
  EXPECT_TRUE(WaitFor([&] { return (s = StateOnB(u"DISK1")) == 6; }, std::chrono::seconds(60))) << "state " << s;
  const size_t before = writers.Acks();
  RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", a_});
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", a_, "--netns", net_->Name(0)}), 0);
  // The served disk comes back by itself; the writes in flight go on.
  EXPECT_TRUE(WaitFor([&] { return (s = StateOnB(u"DISK1")) == 3; }, std::chrono::seconds(120))) << "state " << s;
  EXPECT_TRUE(WaitFor([&] { return writers.Acks() >= before + 40; }, std::chrono::seconds(120)));
  ASSERT_EQ(writers.Stop(), 0);
  // Every slot holds the last round acknowledged for it (no write failed, so none is left out).
  writers.ExpectInImage(Image());

  // B's kernel host dies: A ends the circuit and releases the disk; B's restart mounts it again.
  const pid_t client_host = node::LivePid(b_ + "/run/kernel-host.pid");
  ASSERT_GT(client_host, 0);
  ASSERT_EQ(kill(client_host, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return HolderOnA(u"DISK1").empty(); }, std::chrono::seconds(60)));
  RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", b_});
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", b_, "--netns", net_->Name(1)}), 0);
  EXPECT_TRUE(WaitFor([&] { return (s = StateOnB(u"DISK1")) == 3; }, std::chrono::seconds(120))) << "state " << s;
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
}

// B's link is cut for longer than the ping limit while each of its two network disks has a write
// waiting: A ends B's circuits and releases both disks, so a client in a third namespace (NODEC) gets
// access to one; B's fail-fast volume fails its write with "not ready" (0x80000010 in the driver) and
// reports state 7 through KELO_API, while the other reports 6 and completes its write once the link
// is back, into A's image.
TEST_F(TwoNodeDisk, ALinkCutLongerThanThePingLimitReleasesTheDisksToAThirdNode) {
  const std::string c = nodes_ + "/nodec";
  CreateKeloNode("NODEC", c, 2);
  ASSERT_FALSE(HasFatalFailure());
  Start(c, 2);
  ASSERT_EQ(OnNode(a_, [] {
              STEP_CHECK(ServeDisk(1, u"DISK2") == 0);
              STEP_CHECK(KeloEnableClientNode(u"NODEC") == 0);
              return 0;
            }),
            0);
  // B mounts DISK1 failing fast (mount flag 0x2) and DISK2 waiting for reconnects; one write each.
  const std::string numbers = base_ + "/disk-numbers";
  ASSERT_EQ(OnNode(b_, [&] {
              ULONG fast = 0, patient = 0;
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK1", nullptr, 0x2, &fast) == 0);
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK2", nullptr, 0, &patient) == 0);
              std::vector<UCHAR> block(4096, 0x5A);
              for (ULONG disk : {fast, patient}) {
                HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
                STEP_CHECK(h != INVALID_HANDLE_VALUE);
                STEP_CHECK(WriteAt(h, kMiB, block.data(), DWORD(block.size())));
                CloseHandle(h);
              }
              std::ofstream(numbers) << fast << " " << patient;
              return 0;
            }),
            0);
  unsigned fast = 0, patient = 0;
  std::ifstream(numbers) >> fast >> patient;
  ASSERT_GE(fast, 1u);
  ASSERT_GE(patient, 1u);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
  EXPECT_EQ(HolderOnA(u"DISK2"), "NODEB");

  // B's link (and its default route, which goes with it), brought back however the test ends.
  struct Link {
    std::string ns;
    int Set(const char* state) const {
      int rc = zhk::testing::TestNetwork::RunIp({"-n", ns, "link", "set", "eth0", state});
      if (rc == 0 && std::string(state) == "up") {
        rc = zhk::testing::TestNetwork::RunIp({"-n", ns, "route", "replace", "default", "dev", "eth0"});
      }
      return rc;
    }
    ~Link() { Set("up"); }
  } link{net_->Name(1)};
  ASSERT_EQ(link.Set("down"), 0);

  // One writer process per disk.
  const std::vector<UCHAR> second = SecondBlock();
  WriterOnB fast_writer(b_, fast, 2 * kMiB, second), patient_writer(b_, patient, 2 * kMiB, second);
  ASSERT_GT(fast_writer.pid, 0);
  ASSERT_GT(patient_writer.pid, 0);

  // A lets go of both disks; the fail-fast write fails, the other waits.
  EXPECT_TRUE(WaitFor([&] { return HolderOnA(u"DISK1").empty() && HolderOnA(u"DISK2").empty(); },
                      std::chrono::seconds(120)));
  ASSERT_TRUE(WaitFor([&] { return fast_writer.Exited(); }, std::chrono::seconds(180)));
  EXPECT_EQ(fast_writer.code, 100 + int(ERROR_NOT_READY));
  EXPECT_EQ(StateOnB(u"DISK1"), 7u);
  EXPECT_EQ(StateOnB(u"DISK2"), 6u);
  EXPECT_FALSE(patient_writer.Exited());

  // The third node gets DISK1, writes it and lets it go again.
  ASSERT_EQ(OnNode(c, [&] {
              ULONG disk = 0;
              STEP_CHECK(KeloClientMountService(u"NODEA", u"DISK1", nullptr, 0, &disk) == 0);
              std::vector<UCHAR> block(4096, 0xC3), back(4096);
              HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
              STEP_CHECK(h != INVALID_HANDLE_VALUE);
              STEP_CHECK(WriteAt(h, 3 * kMiB, block.data(), DWORD(block.size())));
              STEP_CHECK(ReadAt(h, 3 * kMiB, back.data(), DWORD(back.size())));
              STEP_CHECK(back == block);
              CloseHandle(h);
              return 0;
            }),
            0);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEC");
  EXPECT_EQ(ReadImage(Image(0), 3 * kMiB, 4096), std::vector<UCHAR>(4096, 0xC3));
  EXPECT_EQ(OnNode(c, [] {
              STEP_CHECK(KeloClientDismountService(u"NODEA", u"DISK1", 0) == 0);
              return 0;
            }),
            0);

  // The link returns: DISK2's write completes and B holds it again; DISK1 stays off line on B.
  ASSERT_EQ(link.Set("up"), 0);
  ASSERT_TRUE(WaitFor([&] { return patient_writer.Exited(); }, std::chrono::seconds(180)));
  EXPECT_EQ(patient_writer.code, 0);
  EXPECT_EQ(ReadImage(Image(1), 2 * kMiB, second.size()), second);
  EXPECT_EQ(ReadImage(Image(1), kMiB, 4096), std::vector<UCHAR>(4096, 0x5A));
  EXPECT_EQ(ReadImage(Image(0), 2 * kMiB, 4096), std::vector<UCHAR>(4096, 0));  // the failed write
  EXPECT_EQ(StateOnB(u"DISK2"), 3u);
  EXPECT_EQ(HolderOnA(u"DISK2"), "NODEB");
  EXPECT_EQ(StateOnB(u"DISK1"), 7u);
}

// A's disks stop answering (their completions held) while A's kernel host, and its pings, go on, so
// that nothing but the requests themselves tells B that A no longer serves. Once a write has waited
// 30 s for its reply, B ends the circuit and the write fails instead of waiting for ever: on the
// fail-fast volume with "not ready", the volume off line (7) and A no longer holding it; on the other
// with a time-out, the volume connected again. Once A's disks answer again, a write there completes.
TEST_F(TwoNodeDisk, AServerWhoseDisksHangWhileItPingsHoldsNoWriteForEver) {
  ASSERT_EQ(OnNode(a_, [] {
              STEP_CHECK(ServeDisk(1, u"DISK2") == 0);
              return 0;
            }),
            0);
  const unsigned fast = MountOnB(u"DISK1", 0x2), patient = MountOnB(u"DISK2");
  ASSERT_GE(fast, 1u);
  ASSERT_GE(patient, 1u);
  FaultRules faults(a_, "hold 0\nhold 1\n");
  ASSERT_TRUE(faults.applied);

  const std::vector<UCHAR> second = SecondBlock();
  {
    WriterOnB fast_writer(b_, fast, 2 * kMiB, second), patient_writer(b_, patient, 2 * kMiB, second);
    ASSERT_GT(fast_writer.pid, 0);
    ASSERT_GT(patient_writer.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return fast_writer.Exited() && patient_writer.Exited(); }, std::chrono::seconds(120)))
        << "a write waits for a server that answers pings only";
    EXPECT_EQ(fast_writer.code, 100 + int(ERROR_NOT_READY));
    EXPECT_EQ(patient_writer.code, 100 + int(ERROR_SEM_TIMEOUT));
  }
  EXPECT_EQ(StateOnB(u"DISK1"), 7u);
  EXPECT_TRUE(WaitFor([&] { return HolderOnA(u"DISK1").empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return StateOnB(u"DISK2") == 3u; }, std::chrono::seconds(60)));

  // A's disks answer again: a write to DISK2 completes into A's image.
  ASSERT_TRUE(faults.Clear());
  WriterOnB again(b_, patient, 3 * kMiB, second);
  ASSERT_TRUE(WaitFor([&] { return again.Exited(); }, std::chrono::seconds(60)));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(ReadImage(Image(1), 3 * kMiB, second.size()), second);
  EXPECT_EQ(HolderOnA(u"DISK2"), "NODEB");
}

// A's disk takes 45 s to get to a write of B's (its transfers stall), so that B gives up on it after
// 30 s: the write fails with a time-out and B's disk connects again. B then writes the same blocks
// anew, with A's disk quick again. The old write still lands when its stall ends; the new one waits
// at A until then, so that A's image ends with the new data and not the data of the write that failed.
TEST_F(TwoNodeDisk, AWriteThatTimedOutNeverLandsOverALaterOneOfTheSameBlocks) {
  const unsigned disk = MountOnB(u"DISK1");
  ASSERT_GE(disk, 1u);
  constexpr auto kStall = std::chrono::seconds(45);
  FaultRules faults(a_, "stall 0 45000\n");
  ASSERT_TRUE(faults.applied);
  const auto stalled_from = std::chrono::steady_clock::now();
  {
    WriterOnB old_writer(b_, disk, 4 * kMiB, std::vector<UCHAR>(4096, 0x0D));
    ASSERT_GT(old_writer.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return old_writer.Exited(); }, std::chrono::seconds(120)));
    EXPECT_EQ(old_writer.code, 100 + int(ERROR_SEM_TIMEOUT));
  }
  ASSERT_LT(std::chrono::steady_clock::now(), stalled_from + kStall) << "the old write landed before the new one started";
  ASSERT_TRUE(faults.Clear());

  const std::vector<UCHAR> second = SecondBlock();
  WriterOnB new_writer(b_, disk, 4 * kMiB, second);
  ASSERT_GT(new_writer.pid, 0);
  ASSERT_TRUE(WaitFor([&] { return new_writer.Exited(); }, std::chrono::seconds(120)));
  EXPECT_EQ(new_writer.code, 0);
  // Whatever the order, the old write has landed once its stall is over.
  std::this_thread::sleep_until(stalled_from + kStall + std::chrono::seconds(5));
  EXPECT_EQ(ReadImage(Image(0), 4 * kMiB, second.size()), second);
  EXPECT_EQ(StateOnB(u"DISK1"), 3u);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
}

// A slow link (a rate of 900 kbit/s each way, where a 4 MiB transfer takes some 37 s) is no dead
// server: B writes numbered 4 MiB blocks through it and reads them back whole, no request fails and
// the disk stays connected. Pings keep the circuit meanwhile, as the link queues no more than a
// fraction of a second ahead of them.
TEST_F(TwoNodeDisk, ASlowLinkCarriesTransfersLongerThanTheRequestLimit) {
  const unsigned disk = MountOnB(u"DISK1");
  ASSERT_GE(disk, 1u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zhk::testing::TestNetwork::RunIp({"netns", "exec", net_->Name(i), "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                                  "rate", "900kbit", "burst", "16kbit", "latency", "200ms"}),
              0)
        << "tc with the tbf queue is needed";
  }
  auto block = [](int n) {
    std::vector<UCHAR> bytes(4 * kMiB);
    std::mt19937 rng(n);
    for (auto& b : bytes) b = UCHAR(rng());
    return bytes;
  };
  const int rc = OnNode(b_, [&] {
    HANDLE h = OpenDevice("PhysicalDrive" + std::to_string(disk));
    STEP_CHECK(h != INVALID_HANDLE_VALUE);
    const std::vector<UCHAR> want = block(1);
    STEP_CHECK(WriteAt(h, 8 * kMiB, want.data(), DWORD(want.size())));
    std::vector<UCHAR> got(want.size());
    STEP_CHECK(ReadAt(h, 8 * kMiB, got.data(), DWORD(got.size())));
    STEP_CHECK(got == want);
    CloseHandle(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(ReadImage(Image(0), 8 * kMiB, 4 * kMiB) == block(1)) << "the block is not whole in the image";
  EXPECT_EQ(StateOnB(u"DISK1"), 3u);
  EXPECT_EQ(HolderOnA(u"DISK1"), "NODEB");
}

}  // namespace
}  // namespace zhk::e2e
