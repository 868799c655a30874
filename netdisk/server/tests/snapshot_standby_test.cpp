// The snapshot-disk driver in the same kernel: its standby requests for a served virtual disk reach
// this driver when a pool is bound and unbound.
#include <stdlib.h>
#include <sys/stat.h>

#include "base/guid.h"
#include "kernel/host/host.h"
#include "qlapi/qlapi.h"
#include "server/tests/server_env.h"

namespace qldriver {
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
}

namespace keloserver_test {
namespace {

class ServerAndSnapshotDisks : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Two blank disks for the pool's storage units.
    std::vector<zhk::kernel::LocalDiskImage> units;
    for (ULONG d = kDisks; d < kDisks + 2; ++d) {
      units.push_back({d, MakeImage("disk" + std::to_string(d) + ".img", 16 * zhk::kernel::disktest::kMiB)});
    }
    ASSERT_EQ(zhk::kernel::StartLocalDisks(units), STATUS_SUCCESS);
    ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry), nullptr);
    mkdir((dir_ + "/run").c_str(), 0700);
    host_ = std::make_unique<zhk::kernel::host::DeviceServer>(zhk::kernel::host::PolicyForGroup(""));
    std::string why;
    ASSERT_TRUE(NT_SUCCESS(host_->Listen(dir_ + "/run/kernel.sock", &why))) << why;
    setenv("ZHK_NODE_ROOT", dir_.c_str(), 1);
    QlCloseDeviceHandle();
  }
  void TearDown() override {
    QlCloseDeviceHandle();
    host_->Stop();
    host_.reset();
    ServerTest::TearDown();
  }
  // Pool1 of the two blank disks, created here, with the virtual disk Disk1 (no drive letter).
  void MakePool() {
    for (ULONG i = 0; i < 2; ++i) {
      units_[i].gsiVersion = 1;
      units_[i].gsiUnitId = zhk::CreateGuid();
      units_[i].gsiUnitNumber = kDisks + i;
      units_[i].gsiUnitType = 1;
      units_[i].gsiCapacityUnits = QL_CAPACITY_MB;
      units_[i].gsiUnitCapacity = 16;
      ASSERT_EQ(QlWriteGuidOnDisk(units_[i].gsiUnitId, units_[i].gsiUnitNumber), 0u);
      ASSERT_EQ(QlReserveStorageUnit(&units_[i]), 0u);
    }
    ASSERT_EQ(QlCreatePool(pool_, 2, units_, 64, QL_POOL_CREATE, 0, nullptr), 0u);
    ASSERT_EQ(QlCreatePrimaryDisk(u"Pool1", u"Disk1", 4), 0u);
  }
  std::unique_ptr<zhk::kernel::host::DeviceServer> host_;
  storageinfo units_[2] = {};
  WCHAR pool_[33] = u"Pool1";
};

TEST_F(ServerAndSnapshotDisks, AServedVirtualDiskGoesOnStandbyAtBindAndOffItAtUnbind) {
  ASSERT_NO_FATAL_FAILURE(MakePool());
  ASSERT_EQ(QlMapDriveLetter(u"Pool1", u"Disk1", u"S:"), 0u);
  ASSERT_EQ(QlDeletePool(u"Pool1", QL_POOL_UNBIND, 0, nullptr), 0u);

  // Bound again serving S: its disk goes on standby here.
  ASSERT_EQ(QlCreatePool(pool_, 2, units_, 64, QL_POOL_BIND, 1, "S"), 0u);
  _qlgetresource disk;
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof disk, &disk), 0u);
  const ULONG number = disk.geql.gePrimaryInfo.gsnpiUnitNumber;
  ASSERT_GE(number, kDisks + 2);
  EXPECT_EQ(Block(number).state, KELO_STATE_STANDBY);
  EXPECT_EQ(Block(number).gate, keloserver::GATE_STANDBY);
  PDEVICE_OBJECT whole = keloserver::ReferencePartitionDevice(number, 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->AttachedDevice, Block(number).device);
  ObDereferenceObject(whole);

  // Unbound serving S: the standby ends before the disk goes.
  ASSERT_EQ(QlDeletePool(u"Pool1", QL_POOL_UNBIND, 1, "S"), 0u);
  EXPECT_EQ(Block(number).state, 0u);
}

// A disk the snapshot-disk driver refuses I/O to (a storage unit it holds for a pool, a virtual disk of
// a pool that is not bound) is not served: nothing is attached or recorded, where the start used to
// succeed with a service no client could read and whose stop then failed.
TEST_F(ServerAndSnapshotDisks, ADiskTheSnapshotDriverHoldsIsNotServed) {
  ASSERT_NO_FATAL_FAILURE(MakePool());
  _qlgetresource disk;
  ASSERT_EQ(QlGetResourceInfo(u"Pool1", QL_RESOURCE_VIRTUAL_DISK, u"Disk1", sizeof disk, &disk), 0u);
  const ULONG virtual_disk = disk.geql.gePrimaryInfo.gsnpiUnitNumber;

  auto refused = [&](ULONG number, const char* what) {
    EXPECT_EQ(Start(number, u"held"), ULONG(STATUS_DEVICE_OFF_LINE)) << what;
    EXPECT_EQ(Block(number).state, 0u) << what;
    PDEVICE_OBJECT whole = keloserver::ReferencePartitionDevice(number, 0);
    ASSERT_NE(whole, nullptr) << what;
    for (PDEVICE_OBJECT d = whole->AttachedDevice; d; d = d->AttachedDevice) EXPECT_NE(d->DriverObject, keloserver::g.Driver) << what;
    ObDereferenceObject(whole);
    EXPECT_TRUE(Values(u"Services").empty()) << what;
  };
  refused(kDisks, "a storage unit of a bound pool");
  refused(virtual_disk, "a virtual disk without a drive letter, which stays off line");
  ASSERT_EQ(QlMapDriveLetter(u"Pool1", u"Disk1", u"S:"), 0u);
  ASSERT_EQ(Start(virtual_disk, u"vd"), 0u) << "a virtual disk of a bound pool is served";
  ASSERT_EQ(Stop(virtual_disk, u"vd"), 0u);
  ASSERT_EQ(QlDeletePool(u"Pool1", QL_POOL_UNBIND, 0, nullptr), 0u);
  refused(kDisks, "a storage unit of an unbound pool");
}

}  // namespace
}  // namespace keloserver_test
