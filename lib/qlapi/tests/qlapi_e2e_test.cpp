// qlapi against a node started by zhk-node with the real QlDriver loaded from the registry: this
// process reaches the driver through the node's kernel host, as the management service does.
#include <gtest/gtest.h>

#include <cstring>

#include "base/strings.h"
#include "qlapi/driveletters.h"
#include "qlapi/qlapi.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

class QlapiNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    QlCloseDeviceHandle();
    // Disk 0 is the node's system disk; disks 1 and 2 are free for storage units.
    CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
      AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
    });
  }
  void TearDown() override {
    QlCloseDeviceHandle();
    NodeTest::TearDown();
  }
};

TEST_F(QlapiNode, QueriesAndStorageUnitsThroughTheDriver) {
  _qlresourcename names[8];
  ULONG bytes = sizeof names, count = 7;
  ASSERT_EQ(QlListResource(nullptr, QL_LIST_POOLS, names, &bytes, &count), 0u);
  EXPECT_EQ(count, 0u);
  WCHAR owner[33];
  EXPECT_EQ(QlQueryNameSpace(u"Pool1", owner), QL_NO_SUCH_NAME);
  _qlgetresource resource;
  EXPECT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_POOL, nullptr, sizeof resource, &resource), QL_NO_SUCH_POOL);
  _qlgetpoolstats stats;
  EXPECT_EQ(QlGetPoolStats(u"Pool1", sizeof stats, &stats), QL_NO_SUCH_POOL);

  // The free disks, listed after one "more room" answer.
  storageinfo units[4] = {};
  bytes = sizeof(storageinfo);
  ASSERT_EQ(QlGetAvailableStorageUnits(units, &bytes, &count), QL_BUFFER_TOO_SMALL);
  ASSERT_GE(bytes, 2 * sizeof(storageinfo));
  bytes = sizeof units;
  ASSERT_EQ(QlGetAvailableStorageUnits(units, &bytes, &count), 0u);
  ASSERT_GE(count, 2u);
  bool saw2 = false;
  for (ULONG i = 0; i < count; ++i) {
    if (units[i].gsiUnitNumber != 2) continue;
    saw2 = true;
    EXPECT_EQ(units[i].gsiUnitType, 1u);
    EXPECT_EQ(units[i].gsiCapacityUnits, QL_CAPACITY_MB);
    EXPECT_EQ(units[i].gsiUnitCapacity, 16u);
  }
  EXPECT_TRUE(saw2);

  // A unit GUID written on disk 2 is found from another disk number.
  GUID guid = CreateGuid();
  ASSERT_EQ(QlWriteGuidOnDisk(guid, 2), 0u);
  ULONG unit = 1;
  ASSERT_EQ(QlGetUnitByGuid(guid, &unit), 0u);
  EXPECT_EQ(unit, 2u);
  GUID asked{};
  EXPECT_EQ(QlGetGuidByUnit(&asked, 2), QL_NOT_SUPPORTED);

  // Reserved units are no longer available; released ones are again.
  storageinfo reserve{};
  reserve.gsiUnitNumber = 2;
  reserve.gsiUnitId = guid;
  ASSERT_EQ(QlReserveStorageUnit(&reserve), 0u);
  bytes = sizeof units;
  ASSERT_EQ(QlGetAvailableStorageUnits(units, &bytes, &count), 0u);
  for (ULONG i = 0; i < count; ++i) EXPECT_NE(units[i].gsiUnitNumber, 2u);
  ASSERT_EQ(QlReleaseStorageUnit(&reserve), 0u);

  // Requests the driver refuses pass their status through.
  EXPECT_EQ(QlRemoveStorageUnits(u"Pool1", 1, &reserve), QL_NOT_SUPPORTED);
}

// Pools, virtual disks and snapshots through qlapi, with their drive letters.
TEST_F(QlapiNode, PoolDiskAndSnapshotWithDriveLetters) {
  storageinfo units[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    units[i].gsiVersion = 1;
    units[i].gsiUnitId = CreateGuid();
    units[i].gsiUnitNumber = i + 1;
    units[i].gsiUnitType = 1;
    units[i].gsiCapacityUnits = QL_CAPACITY_MB;
    units[i].gsiUnitCapacity = 16;
  }
  for (auto& u : units) ASSERT_EQ(QlWriteGuidOnDisk(u.gsiUnitId, u.gsiUnitNumber), 0u);
  // A pool is made of reserved units (the management client reserves them first).
  for (auto& u : units) ASSERT_EQ(QlReserveStorageUnit(&u), 0u);
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_CREATE, 0, nullptr), 0u);
  ASSERT_EQ(QlCreatePrimaryDisk(u"Pool1", u"Disk1", 4), 0u);
  ASSERT_EQ(QlMapDriveLetter(u"Pool1", u"Disk1", u"S:"), 0u);
  _qlgetresource disk;
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof disk, &disk), 0u);
  EXPECT_EQ(std::u16string(disk.geql.gePrimaryInfo.gsnpiDriveString), u"S:");
  ULONG disk_number = 0;
  ASSERT_EQ(driveletters::DriveToDiskNumber(u'S', &disk_number), 1u);
  EXPECT_EQ(disk_number, disk.geql.gePrimaryInfo.gsnpiUnitNumber);

  ASSERT_EQ(QlCreateSnapshot(u"Pool1", u"Disk1", u"Snap1", 0), 0u);
  ASSERT_EQ(QlMapDriveLetter(u"Pool1", u"Snap1", u"T:"), 0u);
  _qlgetresource snap;
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_SNAPSHOT, u"Snap1", sizeof snap, &snap), 0u);
  EXPECT_EQ(std::u16string(snap.geql.geSnapInfo.gsnpiDriveString), u"T:");
  EXPECT_NE(snap.geql.geSnapInfo.gsnpiSnapNumber, 0u);

  _qlresourcename names[8];
  ULONG bytes = sizeof names, count = 0;
  ASSERT_EQ(QlListResource(u"Pool1", QL_LIST_POOL_DISKS, names, &bytes, &count), 0u);
  EXPECT_EQ(count, 2u);
  WCHAR owner[33];
  EXPECT_EQ(QlQueryNameSpace(u"snap1", owner), QL_NAME_ALREADY_USED);
  EXPECT_EQ(std::u16string(owner), u"Pool1");

  ASSERT_EQ(QlUnmapDriveLetter(u"Pool1", u"T:", u"Snap1", 0), 0u);
  ASSERT_EQ(QlUnmapDriveLetter(u"Pool1", u"S:", u"Disk1", 0), 0u);
  char16_t target[64];
  EXPECT_EQ(QueryDosDeviceW(u"S:", target, 64), 0u);
  EXPECT_EQ(QlDeleteDisk(u"Pool1", u"Snap1"), 0u);
  EXPECT_EQ(QlDeleteDisk(u"Pool1", u"Disk1"), 0u);
  EXPECT_EQ(QlDeletePool(u"Pool1", QL_POOL_DELETE, 0, nullptr), 0u);
  EXPECT_EQ(QlQueryNameSpace(u"Pool1", owner), QL_NO_SUCH_NAME);
}

}  // namespace
}  // namespace zhk::e2e
