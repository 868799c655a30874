// The management service VYRMGRS on nodes of zhk-node: with the snapshot-disk driver, the units its
// name space records as reserved are reserved again at every start, and the operations on storage
// units and drive letters answer through the service; on a cluster it starts after the cluster
// service; the name space lives in the cluster registry, one for both nodes.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "client/cluster_binding.h"
#include "qlapi/qlapi.h"
#include "ql_status.h"
#include "vyr_status.h"
#include "service/namespace.h"
#include "service/tests/service_client.h"
#include "tests/e2e/cluster_fixture.h"
#include "kernel/diskio.h"
#include "win32/device.h"
#include "win32/services.h"

extern char** environ;

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using namespace zhk::vyrmgrs;
using zhk::vyrmgrs::testing::CallService;
using zhk::vyrmgrs::testing::ServiceState;

// Operation 0 on this node's service: its answer, and whether it said this node is a cluster member.
ULONG CallOperation0(LONG* member = nullptr) {
  LONG answer = -1;
  ULONG status = CallService([&](handle_t b) { return RpcVyrIsClusterMember(b, &answer); });
  if (member) *member = answer;
  return status;
}

// The names the driver lists (pools, or a pool's disks and snapshots), read by this process.
std::vector<std::u16string> DriverNames(const WCHAR* pool, ULONG type) {
  _qlresourcename names[16];
  ULONG bytes = sizeof names, count = 0;
  std::vector<std::u16string> out;
  if (QlListResource(pool, type, names, &bytes, &count) != 0) return out;
  for (ULONG i = 0; i < count; ++i) out.push_back(names[i].Name);
  std::sort(out.begin(), out.end());
  return out;
}

// The name-space record `name` should hold: zero-filled, then its fields.
NamespaceRecord Expected(ULONG type, std::u16string_view pool, WCHAR letter = 0) {
  NamespaceRecord r{};
  r.Type = type;
  r.State = kStateReady;
  std::copy(pool.begin(), pool.end(), r.PoolName);
  r.DriveLetter = letter;
  return r;
}

// Whether `name`'s value is exactly `expected`, byte by byte.
::testing::AssertionResult RecordIs(const WCHAR* name, const NamespaceRecord& expected) {
  NamespaceRecord r{};
  DWORD size = 0;
  DWORD e = ReadNamespaceEntry(name, &r, sizeof r, &size);
  if (e != ERROR_SUCCESS || size != sizeof r) return ::testing::AssertionFailure() << "read " << e << ", " << size;
  if (std::memcmp(&r, &expected, sizeof r) != 0) {
    return ::testing::AssertionFailure() << "type " << r.Type << " state " << r.State << " pool "
                                         << ToUtf8(r.PoolName) << " letter " << int(r.DriveLetter);
  }
  return ::testing::AssertionSuccess();
}

bool HasEntry(const WCHAR* name) {
  NamespaceRecord r{};
  DWORD size = 0;
  return ReadNamespaceEntry(name, &r, sizeof r, &size) != ERROR_FILE_NOT_FOUND;
}

std::vector<ULONG> AvailableUnits() {
  storageinfo units[8] = {};
  ULONG bytes = sizeof units, count = 0;
  std::vector<ULONG> numbers;
  if (QlGetAvailableStorageUnits(units, &bytes, &count) != 0) return numbers;
  for (ULONG i = 0; i < count; ++i) numbers.push_back(units[i].gsiUnitNumber);
  return numbers;
}

bool Has(const std::vector<ULONG>& v, ULONG n) { return std::find(v.begin(), v.end(), n) != v.end(); }

class VyrmgrsNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    std::filesystem::create_directory(base_ + "/modules");
    // This node has no cluster software; its module folder holds the format library.
    std::filesystem::create_symlink(ZHK_FMIFS_MODULE, base_ + "/modules/libfmifs.so");
    setenv("ZHK_MODULE_DIR", (base_ + "/modules").c_str(), 1);
    QlCloseDeviceHandle();
  }
  void TearDown() override {
    QlCloseDeviceHandle();
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_MODULE_DIR");
    NodeTest::TearDown();
  }
  // This process is a program of this test's node.
  void UseNodeStore() {
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
  }
  std::unique_ptr<registry::Store> store_;
  // A node with the snapshot-disk driver and three disks (8, 16, 16 MB), the service installed and
  // running, this process a program of the node.
  void StartWithService() {
  CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  });
  UseNodeStore();
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
  Restart();
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  }
  void Restart() {
    QlCloseDeviceHandle();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  }
};

TEST_F(VyrmgrsNode, RecordedUnitsAreReservedAgainAtEveryStart) {
  CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  });
  UseNodeStore();
  GUID on_disk = CreateGuid(), gone = CreateGuid();
  ASSERT_EQ(QlWriteGuidOnDisk(on_disk, 2), 0u);
  for (const GUID& g : {on_disk, gone}) {
    bool created = false;
    BeginReserveEntry(g, &created);
    ASSERT_TRUE(created);
    EndReserveEntry(g, created, true);
  }
  ASSERT_TRUE(Has(AvailableUnits(), 2));
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);

  for (int start = 0; start < 2; ++start) {
    Restart();
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s)) << start;
    EXPECT_EQ(CallOperation0(), 0u);  // served, behind the caller check
    // The driver reports the unit reserved: it is no longer available; the other disk still is.
    std::vector<ULONG> available = AvailableUnits();
    EXPECT_FALSE(Has(available, 2)) << start;
    EXPECT_TRUE(Has(available, 1)) << start;
  }
  // The record whose disk is gone was skipped and stays.
  DWORD count = 0;
  NamespaceRecord records[4];
  ASSERT_EQ(ListReservedStorageUnits(records, 4, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);

  // A second instance started by hand cannot serve and says so; the service goes on.
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {}, &output), 1);
  EXPECT_NE(output.find("cannot serve"), std::string::npos) << output;
  EXPECT_EQ(CallOperation0(), 0u);
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
}

// Reserve (op 25), release (op 23), available units (op 13) and the GUID operations (ops 27, 14,
// 17) through the service: the name space records exactly the units the driver holds reserved.
TEST_F(VyrmgrsNode, ReservedUnitsAreRecordedInStepWithTheDriver) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());

  auto available = [](LONG room, std::vector<ULONG>* numbers) {
    std::vector<storageinfo> units(size_t(std::max(room, LONG(1))));
    LONG entries = -1;
    ULONG status = CallService([&](handle_t b) { return ::RpcQlGetAvailableStorageUnits(b, units.data(), room, &entries); });
    numbers->clear();
    for (LONG i = 0; status == 0 && i < entries; ++i) numbers->push_back(units[size_t(i)].gsiUnitNumber);
    return std::make_pair(status, entries);
  };
  // The units the driver offers, as this process reads them.
  const std::vector<ULONG> offered = AvailableUnits();
  ASSERT_TRUE(Has(offered, 2));
  const LONG n = LONG(offered.size());
  std::vector<ULONG> numbers;
  EXPECT_EQ(available(n - 1, &numbers), std::make_pair(ULONG(QL_BUFFER_TOO_SMALL), n));
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n));
  EXPECT_EQ(numbers, offered);

  // The GUID operations answer what the driver answers.
  const GUID id = CreateGuid();
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, id, 2); }), 0u);
  storageinfo by_number{};
  by_number.gsiUnitNumber = 2;
  GUID direct_id{};
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlGetGuidByUnit(b, &by_number); }),
            QlGetGuidByUnit(&direct_id, 2));
  EXPECT_EQ(by_number.gsiUnitId, direct_id);
  storageinfo by_guid{};
  by_guid.gsiUnitId = id;
  ULONG direct_number = 0;
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlGetUnitByGuid(b, &by_guid); }),
            QlGetUnitByGuid(id, &direct_number));
  EXPECT_EQ(by_guid.gsiUnitNumber, direct_number);

  const std::u16string entry = UnitEntryName(id);
  auto recorded = [&](NamespaceRecord* r) {
    DWORD size = 0;
    return ReadNamespaceEntry(entry.c_str(), r, sizeof *r, &size) == ERROR_SUCCESS && size == sizeof *r;
  };
  storageinfo unit{};
  unit.gsiUnitId = id;
  unit.gsiUnitNumber = 2;
  auto reserve = [](storageinfo u) { return CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &u); }); };
  auto release = [](storageinfo u) { return CallService([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &u); }); };
  // Reserved twice (the second finds it reserved): one entry, type 4, ready, the unit's GUID, the rest zero.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(reserve(unit), 0u) << i;
    NamespaceRecord r{};
    ASSERT_TRUE(recorded(&r)) << i;
    NamespaceRecord expected{};
    expected.Type = kEntryStorageUnit;
    expected.State = kStateReady;
    expected.UnitId = id;
    EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0) << i;
  }
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n - 1));
  EXPECT_FALSE(Has(numbers, 2));

  // A driver failure is answered: a new unit gets no entry, a recorded one keeps its entry.
  storageinfo stranger{};
  stranger.gsiUnitId = CreateGuid();
  stranger.gsiUnitNumber = 99;
  EXPECT_EQ(reserve(stranger), ULONG(QL_BAD_UNIT_NUMBER));
  DWORD size = 0;
  NamespaceRecord none{};
  EXPECT_EQ(ReadNamespaceEntry(UnitEntryName(stranger.gsiUnitId).c_str(), &none, sizeof none, &size),
            DWORD(ERROR_FILE_NOT_FOUND));
  storageinfo wrong_number = unit;
  wrong_number.gsiUnitNumber = 99;
  EXPECT_EQ(reserve(wrong_number), ULONG(QL_BAD_UNIT_NUMBER));
  NamespaceRecord r{};
  EXPECT_TRUE(recorded(&r));

  // Released: the entry goes and the unit is available again.
  EXPECT_EQ(release(unit), 0u);
  EXPECT_FALSE(recorded(&r));
  EXPECT_EQ(available(8, &numbers), std::make_pair(ULONG(0), n));
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcQlUnsupportedOp(b, 1, u"x", 0); }), ULONG(QL_NOT_SUPPORTED));

  // Free drive letters (op 1): every DOS device "X:" of the node takes its letter; B: is never free.
  auto free_letters = [] {
    LONG mask = -1;
    EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetAvailableDrives(b, &mask); }), 0u);
    return mask;
  };
  const LONG before = free_letters();
  EXPECT_EQ(before & 2, 0);
  EXPECT_EQ(before & ~0x3FFFFFF, 0);
  ASSERT_NE(before & (1 << (u'Q' - u'A')), 0) << before;
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"q:", u"\\Device\\Harddisk1\\Partition0"));
  EXPECT_EQ(free_letters(), before & ~(1 << (u'Q' - u'A')));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"q:", nullptr));
  EXPECT_EQ(free_letters(), before);
}

// A pool, a virtual disk and a snapshot from creation to deletion through the service: after each
// step the name space holds exactly the expected records and the driver the expected objects.
TEST_F(VyrmgrsNode, CreateMapQueryUnmapDelete) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());

  // Not a cluster member: op 0 says so, op 2 answers that this node is not a cluster.
  LONG member = -1;
  EXPECT_EQ(CallOperation0(&member), 0u);
  EXPECT_EQ(member, 0);
  _qlresourcename cluster{}, nodes[2] = {};
  LONG node_count = -1;
  EXPECT_EQ(CallService([&](handle_t b) { return ::RpcVyrGetClusterInfo(b, &cluster, nodes, 2, &node_count); }),
            ULONG(VYR_NOT_A_CLUSTER));

  storageinfo units[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    units[i].gsiVersion = 1;
    units[i].gsiUnitId = CreateGuid();
    units[i].gsiUnitNumber = i + 1;
    units[i].gsiUnitType = 1;
    units[i].gsiCapacityUnits = QL_CAPACITY_MB;
    units[i].gsiUnitCapacity = 16;
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, units[i].gsiUnitId, LONG(i + 1)); }), 0u);
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &units[i]); }), 0u);
  }
  auto call = [](auto op) { return CallService(op); };

  // The pool: created, unbound (its record goes), bound again under another name (the record stands
  // under the name the driver found, and the name asked for is free).
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"Pool1"});
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_UNBIND); }), 0u);
  EXPECT_FALSE(HasEntry(u"Pool1"));
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  WCHAR asked[33] = u"Asked";
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePool(b, asked, units, 2, 64, QL_POOL_BIND); }), 0u);
  EXPECT_EQ(std::u16string(asked), u"Pool1");
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  EXPECT_FALSE(HasEntry(u"Asked"));
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"Pool1"});

  // A virtual disk: a name the name space holds is refused without the driver; failed creations
  // leave no record.
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"pool1", 4); }),
            ULONG(QL_NAME_ALREADY_USED));
  const struct {
    LONGLONG capacity;
    ULONG status;
  } failing[] = {{0, QL_BAD_DISK_CAPACITY}, {-1, QL_BAD_DISK_CAPACITY}, {LLONG_MAX, QL_CAPACITY_TOO_LARGE},
                 {1 << 30, QL_CAPACITY_TOO_LARGE}};
  for (const auto& f : failing) {
    EXPECT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk2", f.capacity); }),
              f.status)
        << f.capacity;
    EXPECT_FALSE(HasEntry(u"Disk2")) << f.capacity;
  }
  EXPECT_TRUE(DriverNames(u"Pool1", QL_LIST_POOL_DISKS).empty());
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", 4); }), 0u);
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlCreateSnapshot(b, u"Pool1", u"Disk1", u"Snap1", 0); }), 0u);
  EXPECT_TRUE(RecordIs(u"Snap1", Expected(kEntrySnapshot, u"Pool1")));
  const std::vector<std::u16string> both = {u"Disk1", u"Snap1"};
  EXPECT_EQ(DriverNames(u"Pool1", QL_LIST_POOL_DISKS), both);

  // Map G: (asked in lower case; stored upper-case); a bad drive string changes nothing.
  for (const WCHAR* bad : {u"", u"1:", u"GG", u"g:\\"}) {
    EXPECT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", bad, u"Disk1", 0); }),
              ULONG(QL_BAD_DRIVE_LETTER))
        << ToUtf8(bad);
  }
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"g:", u"Disk1", 0); }), 0u);
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1", u'G')));
  WCHAR target[64];
  EXPECT_NE(QueryDosDeviceW(u"G:", target, 64), 0u);

  // Queries by drive and by name.
  _qlresourcename found{};
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryByDrive(b, u'g', &found); }), 0u);
  EXPECT_EQ(std::u16string(found.Name), u"Disk1");
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryNameSpace(b, u"Snap1", &found); }), 0u);
  EXPECT_EQ(std::u16string(found.Name), u"Pool1");

  // All resource records: the pool, its disk and snapshot, its two units; a short room says how many.
  std::vector<_qlgetresource> records(8);
  LONG entries = -1;
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), 4, &entries); }),
            ULONG(QL_BUFFER_TOO_SMALL));
  EXPECT_EQ(entries, 5);
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlGetAllResourceInfo(b, u"Pool1", records.data(), 8, &entries); }),
            0u);
  ASSERT_EQ(entries, 5);
  std::vector<ULONG> types;
  for (LONG i = 0; i < entries; ++i) types.push_back(records[size_t(i)].geResourceType);
  EXPECT_EQ(types, (std::vector<ULONG>{QL_RESOURCE_POOL, QL_RESOURCE_VIRTUAL_DISK, QL_RESOURCE_VIRTUAL_DISK,
                                       QL_RESOURCE_STORAGE_UNIT, QL_RESOURCE_STORAGE_UNIT}));
  _qlgetresource direct{};
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof direct, &direct), 0u);
  const _qlgetresource* disk_record = &records[1];
  if (std::u16string(disk_record->geResourceHdr.geResourceName) != u"Disk1") disk_record = &records[2];
  EXPECT_EQ(std::memcmp(disk_record, &direct, sizeof direct), 0);
  EXPECT_EQ(std::u16string(disk_record->geql.gePrimaryInfo.gsnpiDriveString), u"G:");
  _qlgetpoolstats stats{};
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetPoolStats(b, u"Pool1", &stats); }), 0u);
  _qlgetresource pool_record{};
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlGetResourceInfo(b, u"Pool1", QL_RESOURCE_POOL, u"Pool1", &pool_record); }),
            0u);
  EXPECT_EQ(std::memcmp(&pool_record, &records[0], sizeof pool_record), 0);

  // Remap (op 62) moves a DOS device that is no disk's letter, never a disk's letter.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"P:", u"\\Device\\Harddisk1\\Partition0"));
  EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, u"r:", u"P:", 0); }), 0u);
  EXPECT_EQ(QueryDosDeviceW(u"P:", target, 64), 0u);
  ASSERT_NE(QueryDosDeviceW(u"R:", target, 64), 0u);
  EXPECT_EQ(std::u16string(target), u"\\Device\\Harddisk1\\Partition0");
  const struct {
    const WCHAR* to;
    const WCHAR* from;
    ULONG status;
  } remaps[] = {{u"R:", u"r:", 0},          {u"H:", u"g:", QL_LETTER_STILL_ASSIGNED},
                {u"G:", u"R:", QL_LETTER_STILL_ASSIGNED}, {u"H:", u"P:", QL_BAD_UNIT_NUMBER},
                {u"G:", u"G:", 0},          {u"", u"R:", QL_BAD_DRIVE_LETTER},
                {u"1:", u"R:", QL_BAD_DRIVE_LETTER}, {u"HH", u"R:", QL_BAD_DRIVE_LETTER},
                {u"h:\\", u"R:", QL_BAD_DRIVE_LETTER}};
  for (const auto& r : remaps) {
    EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, r.to, r.from, 0); }), r.status)
        << ToUtf8(r.to) << " " << ToUtf8(r.from);
  }
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"S:", u"\\Device\\Harddisk2\\Partition0"));
  EXPECT_EQ(call([&](handle_t b) { return ::RpcVyrRemapDrive(b, u"S:", u"R:", 0); }), ULONG(QL_BAD_DRIVE_LETTER));
  EXPECT_NE(QueryDosDeviceW(u"R:", target, 64), 0u);
  EXPECT_NE(QueryDosDeviceW(u"G:", target, 64), 0u);
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"R:", nullptr));
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"S:", nullptr));

  // A snapshot whose record is being deleted refuses a letter and can still be deleted.
  ASSERT_EQ(SetNamespaceEntryState(u"Snap1", kStateDeleting, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"H:", u"Snap1", 0); }),
            ULONG(QL_BAD_RESOURCE_NAME));
  EXPECT_EQ(QueryDosDeviceW(u"H:", target, 64), 0u);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u"Snap1"); }), 0u);
  EXPECT_FALSE(HasEntry(u"Snap1"));
  EXPECT_EQ(DriverNames(u"Pool1", QL_LIST_POOL_DISKS), std::vector<std::u16string>{u"Disk1"});

  // Unmap, then delete everything.
  ASSERT_EQ(call([&](handle_t b) { return ::RpcQlUnmapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);
  EXPECT_TRUE(RecordIs(u"Disk1", Expected(kEntryVirtualDisk, u"Pool1")));
  EXPECT_EQ(QueryDosDeviceW(u"G:", target, 64), 0u);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlQueryByDrive(b, u'G', &found); }), ULONG(QL_NO_SUCH_NAME));
  // The pool refuses to go while it has a disk: its record stays ready.
  EXPECT_NE(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_DELETE); }), 0u);
  EXPECT_TRUE(RecordIs(u"Pool1", Expected(kEntryPool, u"Pool1")));
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeleteDisk(b, u"Pool1", u"Disk1"); }), 0u);
  EXPECT_EQ(call([&](handle_t b) { return ::RpcQlDeletePool(b, u"Pool1", QL_POOL_DELETE); }), 0u);
  for (const WCHAR* name : {u"Pool1", u"Disk1"}) EXPECT_FALSE(HasEntry(name)) << ToUtf8(name);
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  for (storageinfo& u : units) EXPECT_EQ(call([&](handle_t b) { return ::RpcQlReleaseStorageUnit(b, &u); }), 0u);
  DWORD reserved = 0;
  EXPECT_EQ(ListReservedStorageUnits(nullptr, 0, &reserved), ERROR_SUCCESS);
  EXPECT_EQ(reserved, 0u);
}

// The volume of drive `letter` (a partition), read back through its device into the file `path`.
bool SaveVolume(WCHAR letter, const std::string& path) {
  const WCHAR name[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  HANDLE volume = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "open: " << GetLastError();
    return false;
  }
  PARTITION_INFORMATION partition{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &returned,
                       nullptr)) {
    ADD_FAILURE() << "partition information: " << GetLastError();
    CloseHandle(volume);
    return false;
  }
  const size_t bytes = size_t(partition.PartitionLength.QuadPart);
  std::vector<char> data(bytes);
  bool ok = true;
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; ok && at < bytes; at += kChunk) {
    DWORD n = DWORD(std::min(kChunk, bytes - at)), got = 0;
    ok = ReadFile(volume, data.data() + at, n, &got, nullptr) && got == n;
    if (!ok) ADD_FAILURE() << "read at " << at << ": " << GetLastError() << ", " << got;
  }
  CloseHandle(volume);
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(bytes));
  return ok;
}

// Format (op 11) of a mapped virtual disk: FAT for flags 1, NTFS otherwise, with the label cut to what
// the file system holds; the volume read back is accepted by the file system's own tools. A format
// the tool refuses answers a failure.
TEST_F(VyrmgrsNode, FormatBuildsTheFileSystemOnAMappedDisk) {
  const std::string fatlabel = "/usr/sbin/fatlabel", fsck = "/usr/sbin/fsck.fat", ntfsinfo = "/usr/bin/ntfsinfo";
  for (const std::string& tool : {fatlabel, fsck, ntfsinfo}) {
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is missing (dosfstools, ntfs-3g)";
  }
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    units[i] = {1, CreateGuid(), i + 1, 1, 0, QL_CAPACITY_MB, 16};
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, units[i].gsiUnitId, LONG(i + 1)); }), 0u);
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &units[i]); }), 0u);
  }
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  constexpr LONGLONG kMegabytes = 8;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePrimaryDisk(b, u"Pool1", u"Disk1", kMegabytes); }), 0u);
  auto format = [](const WCHAR* label, LONG flags) {
    return CallService([&](handle_t b) { return ::RpcQlFormatPrimaryDisk(b, u"Pool1", u"Disk1", label, flags); });
  };
  EXPECT_EQ(format(u"NoLetter", 1), ULONG(QL_BAD_DRIVE_LETTER));
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlMapDriveLetter(b, u"Pool1", u"G:", u"Disk1", 0); }), 0u);

  const std::string image = base_ + "/volume.img";
  const struct {
    LONG flags;
    const WCHAR* label;
    bool fat;
    std::string expected;
  } rows[] = {{1, u"ZhkFat", true, "ZhkFat"},
              {0, u"Zhk Ntfs", false, "Zhk Ntfs"},
              {7, u"Seven", false, "Seven"},
              {1, u"-n Longer Than Eleven", true, "-n Longer T"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    ASSERT_EQ(format(r.label, r.flags), 0u);
    ASSERT_TRUE(SaveVolume(u'G', image));
    std::string out;
    if (r.fat) {
      EXPECT_EQ(RunProgram(fsck, {"-n", image}, &out), 0) << out;
      ASSERT_EQ(RunProgram(fatlabel, {image}, &out), 0) << out;
      EXPECT_EQ(out.substr(0, out.find('\n')), r.expected);
    } else {
      ASSERT_EQ(RunProgram(ntfsinfo, {"-m", image}, &out), 0) << out;
      EXPECT_NE(out.find("Volume Name: " + r.expected + "\n"), std::string::npos) << out;
    }
  }
  // A label the tool refuses: the format answers its failure, and the volume keeps its file system.
  EXPECT_EQ(format(u"A*B", 1), ULONG(ERROR_GEN_FAILURE));
  ASSERT_TRUE(SaveVolume(u'G', image));
  std::string out;
  EXPECT_EQ(RunProgram(fsck, {"-n", image}, &out), 0) << out;
}

class VyrmgrsCluster : public ClusterNodesTest {
 protected:
  VyrmgrsCluster() : ClusterNodesTest({"nodea", "nodeb"}) {}
  void FormAndStart(bool install) {
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i]}), 0);
    }
    std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
              0);
    for (const std::string& root : roots_) {
      stores_.push_back(registry::Store::Open(root + "/registry.db"));
      ASSERT_NE(stores_.back(), nullptr);
    }
    for (const std::string& root : roots_) {
      setenv("ZHK_NODE_ROOT", root.c_str(), 1);
      if (install) ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);
    }
    for (int i = 0; i < 2; ++i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] {
        HCLUSTER c = clusbind::OpenCluster(nullptr);
        if (c) clusbind::CloseCluster(c);
        return c != nullptr;
      }, 20s)) << i;
    }
    OnNode(0);
  }
  void TearDown() override {
    registry::SetNodeStore(nullptr);
    stores_.clear();
    ClusterNodesTest::TearDown();
  }
  // This process as a program of node i.
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
    registry::SetNodeStore(stores_[size_t(i)].get());
  }
  std::vector<std::unique_ptr<registry::Store>> stores_;
};

TEST_F(VyrmgrsCluster, TheServiceStartsAfterTheClusterService) {
  FormAndStart(true);
  for (int i = 0; i < 2; ++i) {
    OnNode(i);
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s)) << i;
    std::ifstream in(roots_[size_t(i)] + "/log/zhk-node.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    size_t clussvc = log.find("ClusSvc: running"), vyrmgrs = log.find("Vyrmgrs:");
    ASSERT_NE(clussvc, std::string::npos) << log;
    ASSERT_NE(vyrmgrs, std::string::npos) << log;
    EXPECT_LT(clussvc, vyrmgrs) << log;
  }
}

TEST_F(VyrmgrsCluster, OneNameSpaceForBothNodes) {
  FormAndStart(false);
  NamespaceRecord disk{};
  disk.Type = kEntryVirtualDisk;
  disk.State = kStateReady;
  disk.DriveLetter = u'G';
  std::u16string_view pool = u"Pool1";
  std::copy(pool.begin(), pool.end(), disk.PoolName);
  NamespaceRecord got{};
  DWORD size = 0, length = 0, count = 0;
  ULONG state = 0;
  WCHAR name[33];
  struct Step {
    int node;
    const char* what;
    std::function<DWORD()> run;
    DWORD expected;
  };
  const Step steps[] = {
      {0, "create", [&] { return CreateNamespaceEntry(u"Disk1", &disk, sizeof disk); }, ERROR_SUCCESS},
      {1, "create the same name", [&] { return CreateNamespaceEntry(u"DISK1", &disk, sizeof disk); }, kNameTaken},
      {1, "read", [&] { return ReadNamespaceEntry(u"Disk1", &got, sizeof got, &size); }, ERROR_SUCCESS},
      {1, "short read", [&] { return ReadNamespaceEntry(u"Disk1", &got, 10, &size); }, ERROR_MORE_DATA},
      {1, "state from ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateMapping, TRUE); }, ERROR_SUCCESS},
      {0, "state seen", [&] { return GetNamespaceEntryState(u"Disk1", &state); }, ERROR_SUCCESS},
      {0, "state not from ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateUnmapping, TRUE); },
       ERROR_CANTOPEN},
      {0, "drive hidden while mapping", [&] { return FindNamespaceEntryByDrive(u'g', name, 33, &length); },
       QL_NO_SUCH_NAME},
      {1, "back to ready", [&] { return SetNamespaceEntryState(u"Disk1", kStateReady, FALSE); }, ERROR_SUCCESS},
      {0, "drive", [&] { return FindNamespaceEntryByDrive(u'g', name, 33, &length); }, ERROR_SUCCESS},
      {1, "no units", [&] { return ListReservedStorageUnits(nullptr, 0, &count); }, ERROR_SUCCESS},
      {1, "delete", [&] { return DeleteNamespaceEntry(u"Disk1"); }, ERROR_SUCCESS},
      {0, "gone", [&] { return ReadNamespaceEntry(u"Disk1", &got, sizeof got, &size); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Step& s : steps) {
    OnNode(s.node);
    EXPECT_EQ(s.run(), s.expected) << s.what;
  }
  EXPECT_EQ(state, kStateMapping);
  EXPECT_EQ(std::u16string(name), u"Disk1");
  EXPECT_EQ(size, 104u);
  OnNode(0);
  // Nothing went to either node's local registry.
  for (const std::string& root : roots_) {
    auto store = registry::Store::Open(root + "/registry.db");
    registry::KeyId key;
    EXPECT_NE(store->OpenKey(registry::kRegistryKey, u"MACHINE\\" + std::u16string(kNamespacePath), &key),
              ERROR_SUCCESS);
  }

  // Two processes, one on each node, create the same names in the same order: each name is
  // created exactly once.
  constexpr int kRounds = 20;
  int fds[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[i][1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[i][0]);
    OnNode(i);
    std::string rounds = std::to_string(kRounds);
    char* argv[] = {const_cast<char*>(ZHK_NAMESPACE_PROBE), const_cast<char*>("Race"), rounds.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pids[i], ZHK_NAMESPACE_PROBE, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[i][1]);
  }
  OnNode(0);
  std::vector<DWORD> answers[2];
  for (int i = 0; i < 2; ++i) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[i][0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[i][0]);
    int st = 0;
    waitpid(pids[i], &st, 0);
    std::istringstream lines(out);
    DWORD a;
    while (lines >> a) answers[i].push_back(a);
    ASSERT_EQ(answers[i].size(), size_t(kRounds)) << out;
  }
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_TRUE((answers[0][r] == 0 && answers[1][r] == kNameTaken) ||
                (answers[0][r] == kNameTaken && answers[1][r] == 0))
        << r << ": " << answers[0][r] << " " << answers[1][r];
  }
}

}  // namespace
}  // namespace zhk::e2e
