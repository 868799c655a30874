// The snapshot-disk driver in a node: zhk-node starts the kernel host, which loads the QlDriver
// module from the registry; this process (user mode) sends management requests to "\\.\QUILLET"
// and judges what lands in the disk image files by reading them directly.
#include <gtest/gtest.h>

#include <cstring>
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

QlMgmtRequest Request(ULONG op) {
  QlMgmtRequest r;
  std::memset(&r, 0, sizeof r);
  r.version = QL_MGMT_VERSION;
  r.operation = op;
  return r;
}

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

}  // namespace
}  // namespace zhk::e2e
