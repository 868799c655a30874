// The snapshot-disk driver in a node: zhk-node starts the kernel host, which loads the QlDriver
// module from the registry; this process (user mode) sends management requests to "\\.\QUILLET"
// and judges what lands in the disk image files by reading them directly.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "node/node.h"
#include "ql_mgmt.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

// A master boot record with one active partition: the disk counts as the system disk.
void WriteActiveMbr(const std::string& image) {
  UCHAR sector[512] = {};
  UCHAR* entry = sector + 0x1BE;
  entry[0] = 0x80;
  entry[4] = 0x07;
  ULONG first = 2048, count = 4096;
  std::memcpy(entry + 8, &first, 4);
  std::memcpy(entry + 12, &count, 4);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(out.is_open()) << image;
  out.write(reinterpret_cast<const char*>(sector), sizeof sector);
}

QlMgmtRequest Request(ULONG op) { return QlMakeMgmtRequest(op); }

// A request carrying one storageinfo at the payload's start (operations 13, 14 and 17).
QlMgmtRequest UnitRequest(ULONG op, ULONG unit, const GUID& id = GUID{}) {
  QlMgmtRequest r = Request(op);
  storageinfo info{};
  info.gsiVersion = 1;
  info.gsiUnitId = id;
  info.gsiUnitNumber = unit;
  std::memcpy(r.payload + qlpayload::kUnitRecord, &info, sizeof info);
  return r;
}

ULONG Get(const QlMgmtRequest& r, ULONG offset) { return QlPayloadGetUlong(r.payload, offset); }

// Sends `r` as the 440-byte management request; answers its status word (0xFFFFFFFF when the
// device control itself failed).
ULONG Send(HANDLE quillet, QlMgmtRequest* r) {
  DWORD n = 0;
  if (!DeviceIoControl(quillet, IOCTL_QL_MANAGEMENT, r, sizeof *r, r, sizeof *r, &n, nullptr)) {
    ADD_FAILURE() << "DeviceIoControl failed: " << GetLastError();
    return 0xFFFFFFFF;
  }
  EXPECT_EQ(n, sizeof *r);
  return r->status;
}

// Operation 15 with a caller buffer of `room` records; answers the listed unit numbers.
std::vector<ULONG> AvailableUnits(HANDLE quillet, ULONG room, std::vector<storageinfo>* records = nullptr) {
  std::vector<storageinfo> units(room);
  std::memset(units.data(), 0xAB, room * sizeof(storageinfo));
  QlMgmtRequest r = Request(QlOpGetAvailableStorageUnits);
  {
    zhk::win32::CallerBuffer list(units.data(), DWORD(room * sizeof(storageinfo)));
    QlPayloadPutUlong(r.payload, qlpayload::kListByteLength, room * ULONG(sizeof(storageinfo)));
    QlPayloadPutUlong(r.payload, qlpayload::kListBuffer, list.cookie());
    EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  }
  ULONG count = Get(r, qlpayload::kListCount);
  EXPECT_LE(count, room);
  std::vector<ULONG> numbers;
  for (ULONG i = 0; i < count && i < room; ++i) numbers.push_back(units[i].gsiUnitNumber);
  if (records) *records = units;
  return numbers;
}

HANDLE Open(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

TEST_F(NodeTest, SnapshotDiskDriverServesManagementRequestsFromUserMode) {
  const std::string root = root_;
  CreateAndStart({"8M", "8M", "8M"}, [&root](registry::Store& store) {
    WriteActiveMbr(root + "/disks/disk0.img");
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  });
  HANDLE quillet = Open("\\\\.\\QUILLET");
  ASSERT_NE(quillet, INVALID_HANDLE_VALUE) << GetLastError();

  // Operation 0 and a version other than 1 are not supported; a request shorter than 440 bytes is
  // refused as a whole.
  QlMgmtRequest r = Request(QlOpInvalid);
  EXPECT_EQ(Send(quillet, &r), QL_NOT_SUPPORTED);
  r = Request(QlOpGetAvailableStorageUnits);
  r.version = 2;
  EXPECT_EQ(Send(quillet, &r), QL_NOT_SUPPORTED);
  r = Request(QlOpGetAvailableStorageUnits);
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(quillet, IOCTL_QL_MANAGEMENT, &r, 100, &r, 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // Available units: without room the driver asks for 2 x 40 bytes (disk 0 is the system disk);
  // with a caller buffer it fills the records there and leaves their other fields alone.
  r = Request(QlOpGetAvailableStorageUnits);
  EXPECT_EQ(Send(quillet, &r), QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(Get(r, qlpayload::kListByteLength), 80u);
  std::vector<storageinfo> records;
  EXPECT_EQ(AvailableUnits(quillet, 2, &records), (std::vector<ULONG>{1, 2}));
  for (const storageinfo& u : records) {
    EXPECT_EQ(u.gsiUnitType, 1u);
    EXPECT_EQ(u.gsiCapacityUnits, QL_CAPACITY_MB);
    EXPECT_EQ(u.gsiUnitCapacity, 8u);
    EXPECT_EQ(u.gsiUnitOptions, 0xABABABABu);
  }

  // Reserving: never the system disk. A reserved unit leaves the list, and its disk answers no
  // reads while the driver's filter sits on it; released, it is back.
  r = UnitRequest(QlOpReserveStorageUnit, 0);
  EXPECT_EQ(Send(quillet, &r), QL_BAD_UNIT_NUMBER);
  r = UnitRequest(QlOpReserveStorageUnit, 1);
  EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  EXPECT_EQ(AvailableUnits(quillet, 2), (std::vector<ULONG>{2}));
  {
    HANDLE disk = Open("\\\\.\\PhysicalDrive1");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<UCHAR> sector(512);
    EXPECT_FALSE(ReadFile(disk, sector.data(), 512, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    CloseHandle(disk);
  }
  r = UnitRequest(QlOpReleaseStorageUnit, 1);
  EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  EXPECT_EQ(AvailableUnits(quillet, 2), (std::vector<ULONG>{1, 2}));
  {
    HANDLE disk = Open("\\\\.\\PhysicalDrive1");
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<UCHAR> sector(512);
    EXPECT_TRUE(ReadFile(disk, sector.data(), 512, &n, nullptr)) << GetLastError();
    CloseHandle(disk);
  }

  // A unit GUID lands in sector 1 of the disk's image, the rest of the sector zero; the driver
  // finds the disk again by it.
  const GUID id = {0x1C2B3A49, 0x5D6E, 0x7F80, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08}};
  r = Request(QlOpWriteGuidOnDisk);
  QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, 1);
  storageinfo unit{};
  unit.gsiVersion = 1;
  unit.gsiUnitId = id;
  unit.gsiUnitNumber = 2;
  std::memcpy(r.payload + qlpayload::kUnits, &unit, sizeof unit);
  EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  std::vector<UCHAR> sector = ReadImage(root_ + "/disks/disk2.img", 512, 512);
  std::vector<UCHAR> expected(512, 0);
  std::memcpy(expected.data(), &id, sizeof id);
  EXPECT_EQ(sector, expected);
  EXPECT_EQ(ReadImage(root_ + "/disks/disk1.img", 512, 512), std::vector<UCHAR>(512, 0));
  r = UnitRequest(QlOpGetUnitNoByGuid, 0, id);
  EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  EXPECT_EQ(Get(r, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber)), 2u);

  // Without pools: no pool to describe, an empty pool list.
  r = Request(QlOpGetResourceInfo);
  std::strcpy(reinterpret_cast<char*>(r.payload + qlresource::kPoolName), "Pool1");
  QlPayloadPutUlong(r.payload, qlresource::kType, QL_RESOURCE_POOL);
  EXPECT_EQ(Send(quillet, &r), QL_NO_SUCH_POOL);
  r = Request(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOLS);
  EXPECT_EQ(Send(quillet, &r), QL_SUCCESS);
  EXPECT_EQ(Get(r, qlpayload::kListCount), 0u);
  CloseHandle(quillet);

  // The node stops whole: the kernel host unloads the driver and no process of the node is left.
  std::map<std::string, pid_t> pids;
  for (auto& p : node::NodeProcesses(root_)) pids[p.name] = p.pid;
  ASSERT_NE(pids["kernel-host"], 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  for (auto& [name, pid] : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    bool gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    EXPECT_TRUE(gone) << name << " (pid " << pid << ") is still there: " << line;
  }
  for (auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name;
  // The host loaded the module, and neither the driver nor its unloading tripped a check there or
  // left pool behind.
  std::ifstream log(root_ + "/log/kernel-host.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("driver QlDriver loaded"), std::string::npos) << text.str();
  for (const char* fault : {"Sanitizer", "runtime error", "*** STOP", "pool left"}) {
    EXPECT_EQ(text.str().find(fault), std::string::npos) << text.str();
  }
}

// ---- Pools, virtual disks and snapshots ---------------------------------------------------------------

constexpr ULONG kGetDriveLayout = 0x0007400C;  // IOCTL_DISK_GET_DRIVE_LAYOUT

void Name(QlMgmtRequest& r, ULONG offset, const char* name) {
  std::strncpy(reinterpret_cast<char*>(r.payload + offset), name, QL_NAME_SLOT - 1);
}

// The NT disk number behind a drive letter ("\Device\Harddisk<n>\Partition1"), or -1.
int DiskOfLetter(char letter) {
  char device[3] = {letter, ':', 0};
  char target[256] = {};
  if (QueryDosDeviceA(device, target, sizeof target) == 0) return -1;
  int n = -1;
  if (std::sscanf(target, "\\Device\\Harddisk%d\\Partition1", &n) != 1) return -1;
  return n;
}

HANDLE OpenDrive(int number) { return Open(("\\\\.\\PhysicalDrive" + std::to_string(number)).c_str()); }

bool Transfer(HANDLE h, bool write, ULONGLONG offset, std::vector<UCHAR>* data) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return false;
  DWORD n = 0;
  BOOL ok = write ? WriteFile(h, data->data(), DWORD(data->size()), &n, nullptr)
                  : ReadFile(h, data->data(), DWORD(data->size()), &n, nullptr);
  return ok && n == data->size();
}
std::vector<UCHAR> ReadDrive(int number, ULONGLONG offset, size_t length) {
  std::vector<UCHAR> out(length, 0xEE);
  HANDLE h = OpenDrive(number);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "PhysicalDrive" << number;
  if (h == INVALID_HANDLE_VALUE) return out;
  EXPECT_TRUE(Transfer(h, false, offset, &out)) << GetLastError();
  CloseHandle(h);
  return out;
}
std::vector<UCHAR> Pattern(size_t bytes, ULONG seed) {
  std::vector<UCHAR> b(bytes);
  ULONG x = seed * 2654435761u + 7;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = UCHAR(x >> 16);
  }
  return b;
}

class PoolNodeTest : public NodeTest {
 protected:
  static constexpr ULONGLONG kDiskSectors = 16384;     // 8 MB virtual disk
  static constexpr ULONGLONG kUnitSectors = 65536;     // 32 MB units
  static constexpr ULONG kSegment = 64;

  void Start() {
    const std::string root = root_;
    CreateAndStart({"8M", "32M", "32M"}, [&root](registry::Store& store) {
      WriteActiveMbr(root + "/disks/disk0.img");
      AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
    });
    Connect();
  }
  void Connect() {
    quillet_ = Open("\\\\.\\QUILLET");
    ASSERT_NE(quillet_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void Disconnect() {
    if (quillet_ != INVALID_HANDLE_VALUE) CloseHandle(quillet_);
    quillet_ = INVALID_HANDLE_VALUE;
  }
  void Restart() {
    Disconnect();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
    Connect();
  }
  void TearDown() override {
    Disconnect();
    NodeTest::TearDown();
  }
  ULONG Op(QlMgmtRequest r) { return Send(quillet_, &r); }
  ULONG DiskOp(ULONG op, const char* disk, const char* third = nullptr) {
    QlMgmtRequest r = Request(op);
    Name(r, qlpayload::kPoolName, "E2E");
    Name(r, qlpayload::kDiskName, disk);
    if (third != nullptr) Name(r, qlpayload::kThirdName, third);
    return Op(r);
  }
  // The pool "E2E" on units 1 and 2 and its virtual disk "VD" with the letter V.
  void MakePoolAndDisk() {
    for (ULONG u : {1u, 2u}) {
      QlMgmtRequest r = UnitRequest(QlOpReserveStorageUnit, u);
      ASSERT_EQ(Op(r), QL_SUCCESS) << u;
    }
    QlMgmtRequest create = Request(QlOpCreatePool);
    Name(create, qlpayload::kPoolName, "E2E");
    QlPayloadPutUlong(create.payload, qlpayload::kUnitCount, 2);
    for (ULONG i = 0; i < 2; ++i) {
      storageinfo info{};
      info.gsiVersion = 1;
      info.gsiUnitId = GUID{0xE2E00000u + i, 1, 2, {3, 4, 5, 6, 7, 8, 9, UCHAR(i)}};
      info.gsiUnitNumber = i + 1;
      info.gsiUnitType = 1;
      std::memcpy(create.payload + qlpayload::kUnits + i * sizeof info, &info, sizeof info);
    }
    QlPayloadPutUlong(create.payload, qlpayload::kSegmentSize, kSegment);
    const UCHAR pool_guid[16] = {0xE2, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::memcpy(create.payload + qlpayload::kPoolGuid, pool_guid, 16);
    ASSERT_EQ(Op(create), QL_SUCCESS);
    QlMgmtRequest disk = Request(QlOpCreatePrimaryDisk);
    Name(disk, qlpayload::kPoolName, "E2E");
    Name(disk, qlpayload::kDiskName, "VD");
    QlPayloadPutUlonglong(disk.payload, qlpayload::kCapacity, kDiskSectors);
    ASSERT_EQ(Op(disk), QL_SUCCESS);
    ASSERT_EQ(DiskOp(QlOpMapDisk, "VD", "V"), QL_SUCCESS);
  }
  // Puts the disk fault rules of the running node (an empty text removes the file) and waits, up
  // to 20 s, until the kernel host reports them taken.
  bool SetDiskFaults(const std::string& rules) {
    const std::string path = root_ + "/disk-faults";
    const std::string mark = rules.empty() ? "disk fault rules cleared" : "disk fault rules of " + path + " applied";
    size_t seen = 0;
    for (size_t at = KernelHostLog().find(mark); at != std::string::npos;
         at = KernelHostLog().find(mark, at + 1)) {
      ++seen;
    }
    if (rules.empty()) {
      unlink(path.c_str());
    } else {
      std::ofstream out(path, std::ios::trunc);
      out << rules;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t now = 0;
      const std::string log = KernelHostLog();
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++now;
      if (now > seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Image(int n) { return root_ + "/disks/disk" + std::to_string(n) + ".img"; }
  std::string KernelHostLog() {
    std::ifstream log(root_ + "/log/kernel-host.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  HANDLE quillet_ = INVALID_HANDLE_VALUE;
};

TEST_F(PoolNodeTest, PoolDiskAndSnapshotLiveThroughRestartsAndACrashAndGoAwayWhole) {
  Start();
  MakePoolAndDisk();
  const int vd = DiskOfLetter('V');
  ASSERT_GT(vd, 2);

  // Its first sectors as sfdisk reads them: one partition at sector 32 of type 7, and the disk
  // identifier is the signature the disk reports.
  {
    HANDLE h = OpenDrive(vd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<UCHAR> layout(8 + 32 * 4);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, kGetDriveLayout, nullptr, 0, layout.data(), DWORD(layout.size()), &n, nullptr))
        << GetLastError();
    CloseHandle(h);
    const ULONG signature = QlPayloadGetUlong(layout.data(), 4);
    const std::string copy = base_ + "/vd-head.img";
    {
      std::vector<UCHAR> head = ReadDrive(vd, 0, 64 * 512);
      std::ofstream out(copy, std::ios::binary);
      out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    }
    ASSERT_EQ(truncate(copy.c_str(), off_t(kDiskSectors * 512)), 0);
    std::string dump;
    ASSERT_EQ(RunProgram("/usr/sbin/sfdisk", {"--dump", copy}, &dump, base_), 0) << dump;
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", unsigned(signature));
    EXPECT_NE(dump.find(std::string("label-id: ") + id), std::string::npos) << dump;
    size_t partitions = 0;
    for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) ++partitions;
    EXPECT_EQ(partitions, 1u) << dump;
    EXPECT_NE(dump.find("start=          32, size=       16352, type=7"), std::string::npos) << dump;
  }

  // A pattern, a snapshot with the letter W, and new data over the pattern: the snapshot keeps it.
  const ULONGLONG at = 1 << 20;
  std::vector<UCHAR> old_data = Pattern(256 << 10, 1), new_data = Pattern(256 << 10, 2);
  {
    HANDLE h = OpenDrive(vd);
    ASSERT_TRUE(Transfer(h, true, at, &old_data)) << GetLastError();
    CloseHandle(h);
  }
  ASSERT_EQ(DiskOp(QlOpCreateSnap, "VD", "SN"), QL_SUCCESS);
  ASSERT_EQ(DiskOp(QlOpMapDisk, "SN", "W"), QL_SUCCESS);
  const int sn = DiskOfLetter('W');
  ASSERT_GT(sn, 2);
  {
    HANDLE h = OpenDrive(vd);
    ASSERT_TRUE(Transfer(h, true, at, &new_data)) << GetLastError();
    CloseHandle(h);
  }
  EXPECT_EQ(ReadDrive(sn, at, old_data.size()), old_data);
  EXPECT_EQ(ReadDrive(vd, at, new_data.size()), new_data);

  // A clean restart: start-up recovery binds the pool and brings both disks and letters back.
  Restart();
  ASSERT_EQ(DiskOfLetter('V'), vd);
  ASSERT_EQ(DiskOfLetter('W'), sn);
  EXPECT_EQ(ReadDrive(vd, at, new_data.size()), new_data);
  EXPECT_EQ(ReadDrive(sn, at, old_data.size()), old_data);

  // The kernel host dies in the middle of writes: every write it acknowledged is there afterwards.
  std::vector<std::pair<ULONGLONG, ULONG>> acknowledged;  // the writer's until it is joined
  {
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      HANDLE h = OpenDrive(vd);
      if (h == INVALID_HANDLE_VALUE) return;
      for (ULONG i = 0; !stop; ++i) {
        const ULONGLONG offset = (2ull << 20) + (i % 64) * (32 << 10);
        std::vector<UCHAR> chunk = Pattern(32 << 10, 100 + i);
        if (!Transfer(h, true, offset, &chunk)) break;
        acknowledged.emplace_back(offset, 100 + i);
        ++written;
      }
      CloseHandle(h);
    });
    while (written < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t host = 0;
    for (auto& p : node::NodeProcesses(root_)) {
      if (p.name == "kernel-host") host = p.pid;
    }
    ASSERT_NE(host, 0);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    stop = true;
    writer.join();
  }
  ASSERT_FALSE(acknowledged.empty());
  Restart();
  ASSERT_EQ(DiskOfLetter('V'), vd);
  std::map<ULONGLONG, ULONG> last;  // the last acknowledged write of each place
  for (auto& [offset, seed] : acknowledged) last[offset] = seed;
  for (auto& [offset, seed] : last) {
    EXPECT_EQ(ReadDrive(vd, offset, 32 << 10), Pattern(32 << 10, seed)) << "offset " << offset;
  }
  EXPECT_EQ(ReadDrive(sn, at, old_data.size()), old_data) << "the snapshot still holds its pattern";

  // Everything goes: letters, snapshot, disk, pool. The units' homeblocks are scrubbed in the
  // image files and the units are free again.
  const ULONG metadata = ULONG((kUnitSectors / kSegment + 38) / 39 * 4 + 128);
  const ULONG homeblocks[4] = {1, 2, metadata / 2 + 1, metadata / 2 + 2};
  for (int u : {1, 2}) {
    EXPECT_EQ(QlPayloadGetUlong(ReadImage(Image(u), 512, 4).data(), 0), 0x6B6C4248u) << "unit " << u;
  }
  ASSERT_EQ(DiskOp(QlOpUnbindQuillet, "SN"), QL_SUCCESS);
  ASSERT_EQ(DiskOp(QlOpUnbindQuillet, "VD"), QL_SUCCESS);
  EXPECT_EQ(DiskOfLetter('V'), -1);
  QlMgmtRequest remove = Request(QlOpDeletePool);
  Name(remove, qlpayload::kPoolName, "E2E");
  EXPECT_EQ(Op(remove), QL_POOL_NOT_EMPTY);
  ASSERT_EQ(DiskOp(QlOpDeleteQuillet, "SN"), QL_SUCCESS);
  ASSERT_EQ(DiskOp(QlOpDeleteQuillet, "VD"), QL_SUCCESS);
  ASSERT_EQ(Op(remove), QL_SUCCESS);
  for (int u : {1, 2}) {
    for (ULONG s : homeblocks) {
      EXPECT_EQ(ReadImage(Image(u), off_t(s) * 512, 512), std::vector<UCHAR>(512, 0)) << "unit " << u << " sector " << s;
    }
  }
  EXPECT_EQ(AvailableUnits(quillet_, 2), (std::vector<ULONG>{1, 2}));
  Disconnect();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  const std::string log = KernelHostLog();
  for (const char* fault : {"Sanitizer", "runtime error", "*** STOP", "pool left"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << log;
  }
}

// A pool whose unit came back damaged is left unbound when the driver starts, and the node's event
// log, as zhk-node events prints it, names the pool, the disk to look at and why.
TEST_F(PoolNodeTest, APoolLeftUnboundAtStartNamesTheDiskAndWhyInTheEventLog) {
  create_args_ = {"--driver", ZHK_QLDRIVER_MODULE};  // registers the driver's messages with the log
  const std::string root = root_;
  CreateAndStart({"8M", "32M", "32M"}, [&root](registry::Store&) { WriteActiveMbr(root + "/disks/disk0.img"); });
  Connect();
  MakePoolAndDisk();
  Disconnect();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  // Unit 2 keeps one of its four homeblock copies: area A's second copy and both of area B's go (area
  // B lies half way into the unit's metadata).
  const ULONG metadata = ULONG(((kUnitSectors / kSegment + 38) / 39) * 4 + 128);
  for (ULONG sector : {2u, metadata / 2 + 1, metadata / 2 + 2}) {
    const std::vector<char> zero(512, 0);
    std::fstream image(Image(2), std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(std::streamoff(sector) * 512);
    image.write(zero.data(), 512);
    ASSERT_TRUE(image.good()) << sector;
  }
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  Connect();
  std::string events;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"events", "--root", root_}, &events), 0) << events;
  bool told = false;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    told = told || (line.find("QlDriver ") != std::string::npos && line.find(" Error ") != std::string::npos &&
                    line.find("  The pool E2E was not bound when the driver started: disk 2 holds a unit of it, "
                              "with damaged metadata.") != std::string::npos);
  }
  EXPECT_TRUE(told) << events;
}

// Disk faults on a running node come from the rules file in its root: with every write to the
// units failing, a write of the virtual disk fails and reads go on; once the rules are gone the same
// write goes through.
TEST_F(PoolNodeTest, DiskFaultRulesFileFailsTheUnitsOfARunningNode) {
  Start();
  MakePoolAndDisk();
  const int vd = DiskOfLetter('V');
  ASSERT_GT(vd, 2);
  std::vector<UCHAR> old_data = Pattern(64 << 10, 5), new_data = Pattern(64 << 10, 6);
  HANDLE h = OpenDrive(vd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Transfer(h, true, 1 << 20, &old_data)) << GetLastError();

  ASSERT_TRUE(SetDiskFaults("# both units refuse writes\n"
                            "fail-sectors 1 0 " + std::to_string(kUnitSectors) + " writes\n"
                            "fail-sectors 2 0 " + std::to_string(kUnitSectors) + " writes status 0xC0000185\n"))
      << KernelHostLog();
  std::vector<UCHAR> attempt = new_data;
  EXPECT_FALSE(Transfer(h, true, 1 << 20, &attempt));
  std::vector<UCHAR> back(old_data.size());
  EXPECT_TRUE(Transfer(h, false, 1 << 20, &back)) << GetLastError();
  EXPECT_EQ(back, old_data);

  ASSERT_TRUE(SetDiskFaults("")) << KernelHostLog();
  attempt = new_data;
  EXPECT_TRUE(Transfer(h, true, 1 << 20, &attempt)) << GetLastError();
  EXPECT_TRUE(Transfer(h, false, 1 << 20, &back)) << GetLastError();
  EXPECT_EQ(back, new_data);
  CloseHandle(h);

  // A text that does not parse is reported in the log.
  ASSERT_TRUE(SetDiskFaults("fail-sectors 1 0 100\n")) << KernelHostLog();
  std::ofstream(root_ + "/disk-faults", std::ios::trunc) << "break 1 2\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (KernelHostLog().find("line 1: unknown rule \"break\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(KernelHostLog().find("line 1: unknown rule \"break\""), std::string::npos) << KernelHostLog();
}

}  // namespace
}  // namespace zhk::e2e
