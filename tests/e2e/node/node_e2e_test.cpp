// A node with two disk images, started by zhk-node: this process opens its disks through the
// kernel host, and standard tools judge what lands in the image files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "kernel/diskio.h"
#include "node/node.h"
#include "tests/e2e/node_fixture.h"
#include "tests/e2e/spawn.h"
#include "win32/device.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

struct SfdiskPartition {
  std::uint64_t start = 0, size = 0;
  unsigned type = 0;
  bool bootable = false;
};

// The partitions `sfdisk --dump` reads from an image.
std::vector<SfdiskPartition> Sfdisk(const std::string& image, std::string* label_id, const std::string& scratch) {
  std::string out;
  const char* sfdisk = access("/usr/sbin/sfdisk", X_OK) == 0 ? "/usr/sbin/sfdisk" : "/sbin/sfdisk";
  EXPECT_EQ(RunProgram(sfdisk, {"--dump", image}, &out, scratch), 0) << out;
  std::vector<SfdiskPartition> parts;
  std::regex line(R"(start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9a-fA-F]+)(,\s*bootable)?)");
  std::regex label(R"(label-id:\s*(0x[0-9a-fA-F]+))");
  std::smatch m;
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    if (std::regex_search(l, m, line)) {
      parts.push_back({std::stoull(m[1]), std::stoull(m[2]), unsigned(std::stoul(m[3], nullptr, 16)), m[4].matched});
    } else if (std::regex_search(l, m, label)) {
      *label_id = m[1];
    }
  }
  return parts;
}

TEST_F(NodeTest, DisksOfANodeFromAnotherProcess) {
  CreateAndStart({"8M", "16M"});
  const std::string image1 = root_ + "/disks/disk1.img";

  HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();

  // Sectors: written through the device, read back, and found in the image file.
  std::vector<UCHAR> data(3 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i % 251 + 1);
  LARGE_INTEGER at;
  at.QuadPart = 100 * 512;
  ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(disk, data.data(), DWORD(data.size()), &n, nullptr)) << GetLastError();
  EXPECT_EQ(n, data.size());
  std::vector<UCHAR> back(data.size());
  ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(disk, back.data(), DWORD(back.size()), &n, nullptr));
  EXPECT_EQ(back, data);
  EXPECT_EQ(ReadImage(image1, 100 * 512, data.size()), data);
  // The last sector, and one past the end.
  OVERLAPPED last{};
  last.Offset = 16 * 1024 * 1024 - 512;
  ASSERT_TRUE(WriteFile(disk, data.data(), 512, &n, &last)) << GetLastError();
  EXPECT_EQ(ReadImage(image1, last.Offset, 512), std::vector<UCHAR>(data.begin(), data.begin() + 512));
  OVERLAPPED past{};
  past.Offset = 16 * 1024 * 1024;
  EXPECT_FALSE(WriteFile(disk, data.data(), 512, &n, &past));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A read at the very end is refused as a raw disk refuses it; one of 0 bytes there succeeds.
  EXPECT_FALSE(ReadFile(disk, back.data(), 512, &n, &past));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  n = 99;
  EXPECT_TRUE(ReadFile(disk, back.data(), 0, &n, &past)) << GetLastError();
  EXPECT_EQ(n, 0u);
  // The other disk did not see any of it.
  EXPECT_EQ(ReadImage(root_ + "/disks/disk0.img", 100 * 512, 512), std::vector<UCHAR>(512, 0));

  // Geometry: 1 MiB cylinders of 64 tracks of 32 sectors.
  DISK_GEOMETRY geometry{};
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &n,
                              nullptr))
      << GetLastError();
  EXPECT_EQ(n, sizeof geometry);
  EXPECT_EQ(geometry.Cylinders.QuadPart, 16);
  EXPECT_EQ(geometry.MediaType, FixedMedia);
  EXPECT_EQ(geometry.TracksPerCylinder, 64u);
  EXPECT_EQ(geometry.SectorsPerTrack, 32u);
  EXPECT_EQ(geometry.BytesPerSector, 512u);

  // A drive layout of two partitions, set through the device.
  alignas(8) UCHAR layout_bytes[DriveLayoutSize(4)] = {};
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(layout_bytes);
  layout->PartitionCount = 4;
  layout->Signature = 0x5A484B31;
  PARTITION_INFORMATION* p = layout->PartitionEntry;
  p[0].StartingOffset.QuadPart = 2048LL * 512;
  p[0].PartitionLength.QuadPart = 6LL * 1024 * 1024;
  p[0].HiddenSectors = 2048;
  p[0].PartitionType = PARTITION_HUGE;
  p[0].BootIndicator = TRUE;
  p[1].StartingOffset.QuadPart = 7LL * 1024 * 1024;
  p[1].PartitionLength.QuadPart = 8LL * 1024 * 1024;
  p[1].HiddenSectors = 7 * 2048;
  p[1].PartitionType = PARTITION_IFS;
  for (int i = 0; i < 4; ++i) p[i].RewritePartition = TRUE;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout, sizeof layout_bytes, layout,
                              sizeof layout_bytes, &n, nullptr))
      << GetLastError();

  alignas(8) UCHAR got_bytes[DriveLayoutSize(16)] = {};
  auto* got = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(got_bytes);
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, got, sizeof got_bytes, &n, nullptr))
      << GetLastError();
  ASSERT_GE(got->PartitionCount, 2u);
  EXPECT_EQ(n, DriveLayoutSize(got->PartitionCount));
  EXPECT_EQ(got->PartitionEntry[0].StartingOffset.QuadPart, 2048LL * 512);
  EXPECT_EQ(got->PartitionEntry[0].PartitionType, PARTITION_HUGE);
  EXPECT_EQ(got->PartitionEntry[1].PartitionLength.QuadPart, 8LL * 1024 * 1024);
  EXPECT_EQ(got->PartitionEntry[1].PartitionType, PARTITION_IFS);
  EXPECT_NE(got->PartitionEntry[0].PartitionNumber, 0u);

  // The master boot record in the image, byte for byte where it matters, and as sfdisk reads it.
  auto mbr = ReadImage(image1, 0, 512);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  EXPECT_EQ(mbr[446], 0x80);       // bootable
  EXPECT_EQ(mbr[446 + 4], 0x06);   // type
  EXPECT_EQ(mbr[446 + 16 + 4], 0x07);
  std::string label;
  auto parts = Sfdisk(image1, &label, base_);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].start, 2048u);
  EXPECT_EQ(parts[0].size, 6u * 2048);
  EXPECT_EQ(parts[0].type, 0x06u);
  EXPECT_TRUE(parts[0].bootable);
  EXPECT_EQ(parts[1].start, 7u * 2048);
  EXPECT_EQ(parts[1].size, 8u * 2048);
  EXPECT_EQ(parts[1].type, 0x07u);
  EXPECT_FALSE(parts[1].bootable);
  EXPECT_EQ(label, "0x" + [&] {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", got->Signature);
    return std::string(text);
  }());

  // The partitions are devices now: the second one reads what lies 7 MiB into the disk.
  std::vector<zhk::win32::KernelNameEntry> names;
  ASSERT_EQ(zhk::win32::ListKernelNameSpace(u"\\Device\\Harddisk1", &names), 0u);
  std::map<std::u16string, std::u16string> kinds;
  for (auto& e : names) kinds[e.path] = e.type;
  EXPECT_EQ(kinds[u"\\Device\\Harddisk1\\Partition1"], u"Device");
  EXPECT_EQ(kinds[u"\\Device\\Harddisk1\\Partition2"], u"Device");
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"QL_Temp", u"\\Device\\Harddisk1\\Partition2"));
  HANDLE part = CreateFileA("\\\\.\\QL_Temp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(part, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED start{};
  std::vector<UCHAR> first(512), image_first = ReadImage(image1, 7 * 1024 * 1024, 512);
  ASSERT_TRUE(ReadFile(part, first.data(), 512, &n, &start));
  EXPECT_EQ(first, image_first);
  EXPECT_TRUE(CloseHandle(part));
  EXPECT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"QL_Temp",
                               u"\\Device\\Harddisk1\\Partition2"));
  EXPECT_TRUE(CloseHandle(disk));

  // zhk-devices tells the same story.
  std::string listing;
  ASSERT_EQ(RunProgram(ZHK_DEVICES_PROGRAM, {"--root", root_}, &listing, base_), 0);
  EXPECT_NE(listing.find("PhysicalDrive1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\\Device\\Harddisk1\\Partition2"), std::string::npos) << listing;
}

// True when `pid` has ended (a zombie that nobody reaped has ended too).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
}

// Drivers and services named by the registry start with the node.
TEST_F(NodeTest, RegistryDriversAndServicesStartAndStopWithTheNode) {
  mode_t old_umask = umask(0);  // pid files get their mode whatever the umask
  CreateAndStart({"4M"}, [](registry::Store& store) {
    AddService(store, u"TestDisk", 1, 1, ZHK_TEST_DRIVER_MODULE);
    AddService(store, u"Sleeper", 0x10, 2, "/bin/sleep", {u"600"});
    AddService(store, u"OnDemand", 0x10, 3, "/bin/sleep", {u"600"});
  });
  HANDLE test = CreateFileA("\\\\.\\TESTDISK", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(test, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(test);

  // Every process of the node, then none once it stopped.
  auto processes = node::NodeProcesses(root_);
  std::map<std::string, pid_t> pids;
  for (auto& p : processes) pids[p.name] = p.pid;
  ASSERT_NE(pids["zhk-node"], 0);
  ASSERT_NE(pids["kernel-host"], 0);
  ASSERT_NE(pids["Sleeper"], 0);
  EXPECT_EQ(pids.count("OnDemand"), 0u);
  umask(old_umask);
  for (const char* name : {"zhk-node", "kernel-host", "Sleeper"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/run/" + name + ".pid").c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  std::string status;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}, &status, base_), 0);
  EXPECT_NE(status.find("E2ENODE"), std::string::npos) << status;
  EXPECT_NE(status.find("running (driver)"), std::string::npos) << status;

  // Driver services open for query: the one the kernel host loaded runs.
  {
    auto store = registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store);
    registry::SetNodeStore(store.get());
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError();
    for (auto [name, state] : {std::pair<const char16_t*, DWORD>{u"testdisk", SERVICE_RUNNING}}) {
      SC_HANDLE driver = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
      ASSERT_NE(driver, nullptr) << GetLastError();
      SERVICE_STATUS s{};
      ASSERT_TRUE(QueryServiceStatus(driver, &s));
      EXPECT_EQ(s.dwCurrentState, state) << ToUtf8(name);
      EXPECT_EQ(s.dwServiceType, SERVICE_KERNEL_DRIVER);
      CloseServiceHandle(driver);
    }
    CloseServiceHandle(manager);
    registry::SetNodeStore(nullptr);
  }

  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  for (auto& [name, pid] : pids) EXPECT_TRUE(Gone(pid)) << name << " (pid " << pid << ") is still there";
  for (auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}), 3);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run/kernel.sock"));
}

// The logs that every start adds to stay at two files however often the node starts: a full one moves
// aside first (the start still finds what the kernel host wrote this time, its driver loaded).
TEST_F(NodeTest, LogsAddedToAtEveryStartKeepTwoFilesAtMost) {
  const std::string log = root_ + "/log/";
  const std::string full(size_t(node::kNodeLogCap), '~');
  const std::vector<std::string> names = {"zhk-node.log", "kernel-host.log"};
  CreateAndStart({"4M"}, [&](registry::Store& store) {
    AddService(store, u"TestDisk", 1, 1, ZHK_TEST_DRIVER_MODULE);
    std::filesystem::create_directories(log);
    for (const auto& name : names) {
      std::ofstream(log + name) << full;
      std::ofstream(log + name + ".1") << "older\n";
    }
  });
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start after the logs filled" : "the next start");
    if (start > 0) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
      started_ = true;
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    started_ = false;
    for (const auto& name : names) {
      EXPECT_EQ(ReadText(log + name + ".1"), full) << name;
      const std::string now = ReadText(log + name);
      EXPECT_LT(now.size(), size_t(node::kNodeLogCap) / 4) << name;
      EXPECT_EQ(now.find('~'), std::string::npos) << name;
    }
    const std::string host = ReadText(log + "kernel-host.log");
    size_t loaded = 0;
    for (size_t at = 0; (at = host.find("driver TestDisk loaded", at)) != std::string::npos; ++at) ++loaded;
    EXPECT_EQ(loaded, size_t(start + 1)) << host;
  }
}

// After its supervisor was killed, a node keeps one kernel host: start refuses while it runs (and a
// second host refuses by itself), status finds it even without its pid file, stop ends it.
TEST_F(NodeTest, OneKernelHostAfterTheSupervisorIsKilled) {
  CreateAndStart({"4M"});
  std::map<std::string, pid_t> pids;
  for (auto& p : node::NodeProcesses(root_)) pids[p.name] = p.pid;
  ASSERT_NE(pids["zhk-node"], 0);
  const pid_t host = pids["kernel-host"];
  ASSERT_NE(host, 0);
  ASSERT_EQ(kill(pids["zhk-node"], SIGKILL), 0);
  for (int i = 0; i < 100 && node::LivePid(root_ + "/run/zhk-node.pid") != 0; ++i) usleep(50000);
  ASSERT_EQ(node::LivePid(root_ + "/run/zhk-node.pid"), 0);

  std::string out;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}, &out, base_), 1);
  EXPECT_NE(out.find("still runs without its supervisor: kernel-host (pid " + std::to_string(host) + ")"),
            std::string::npos) << out;
  EXPECT_EQ(RunProgram(ZHK_KERNEL_HOST_PROGRAM, {"--root", root_}, &out, base_), 1);
  EXPECT_NE(out.find("another kernel host runs for the node"), std::string::npos) << out;

  ASSERT_EQ(unlink((root_ + "/run/kernel-host.pid").c_str()), 0);
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}, &out, base_), 1);
  EXPECT_NE(out.find("running (pid " + std::to_string(host) + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("the supervisor does not run"), std::string::npos) << out;
  HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(disk, INVALID_HANDLE_VALUE) << "the first host still serves its disks: " << GetLastError();
  CloseHandle(disk);

  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}, &out, base_), 0);
  started_ = false;
  EXPECT_TRUE(Gone(host)) << "the kernel host still runs";
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", root_}), 3);
}

// Two starts at once: the one whose supervisor finds the node's lock taken by the other's fails and
// says so, and leaves the supervisor's pid file to the other; it had written its own there and removed
// it, so that the node ran with a supervisor that status and stop no longer found. Here the test holds
// the lock, as the other start's supervisor does before it writes its pid file over the one a killed
// supervisor left.
TEST_F(NodeTest, AStartThatFindsTheNodeLockedLeavesThePidFileAndSaysWhy) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "e2enode", "--root", root_, "--disk", "4M"}), 0);
  std::filesystem::create_directories(root_ + "/run");
  const int lock = open((root_ + "/run/zhk-node.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string pid_file = root_ + "/run/zhk-node.pid";
  const std::string earlier = std::to_string(getpid()) + " 1\n";  // a pid whose start time is not that one
  std::ofstream(pid_file) << earlier;

  std::string out;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}, &out, base_), 1);
  EXPECT_NE(out.find("zhk-node: another zhk-node is starting or running the node at " + root_), std::string::npos)
      << out;
  std::stringstream left;
  left << std::ifstream(pid_file).rdbuf();
  EXPECT_EQ(left.str(), earlier);
  for (const auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name;
  close(lock);
}

}  // namespace
}  // namespace zhk::e2e
