// Local disks: volume parameter blocks and the lock, unlock and dismount controls.
#include "disk_test_util.h"

namespace zhk::kernel::disktest {
namespace {

class DiskVolumeTest : public DiskTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    PDEVICE_OBJECT disk = StartOneDisk(8 * kMiB);
    ASSERT_NE(disk, nullptr);
    std::vector<UCHAR> layout = MakeLayout(4, 1);
    SetEntry(layout, 0, 1 * kMiB, 4 * kMiB, PARTITION_IFS);
    ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()),
                      nullptr, 0).status,
              STATUS_SUCCESS);
    volume_ = LocalDiskDevice(0, 1);
    ASSERT_NE(volume_, nullptr);
  }

  NTSTATUS Open(PFILE_OBJECT* file) {
    UNICODE_STRING name = U(u"\\Device\\Harddisk0\\Partition1");
    PDEVICE_OBJECT top = nullptr;
    return IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, file, &top);
  }
  // Sends a volume control as the test's parameter says: a file-system or a device control.
  NTSTATUS Volume(ULONG code, PFILE_OBJECT file) {
    return Control(volume_, code, nullptr, 0, nullptr, 0, file, GetParam()).status;
  }
  bool Mounted() const { return (volume_->Vpb->Flags & VPB_MOUNTED) != 0; }

  PDEVICE_OBJECT volume_ = nullptr;
};

TEST_P(DiskVolumeTest, LockDismountUnlockAndTheVolumeMountsAgainOnItsNextOpen) {
  ASSERT_TRUE(SetLocalVolumeMounted(0, 1, true));
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Open(&file), STATUS_SUCCESS);
  ASSERT_EQ(Volume(FSCTL_LOCK_VOLUME, file), STATUS_SUCCESS);
  EXPECT_TRUE(volume_->Vpb->Flags & VPB_LOCKED);
  // Locked: nobody else opens it, and a second lock fails.
  PFILE_OBJECT other = nullptr;
  EXPECT_EQ(Open(&other), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Volume(FSCTL_LOCK_VOLUME, file), STATUS_ACCESS_DENIED);
  ASSERT_EQ(Volume(FSCTL_DISMOUNT_VOLUME, file), STATUS_SUCCESS);
  EXPECT_FALSE(Mounted());
  EXPECT_EQ(Volume(FSCTL_UNLOCK_VOLUME, nullptr), STATUS_NOT_LOCKED);  // not the owner
  ASSERT_EQ(Volume(FSCTL_UNLOCK_VOLUME, file), STATUS_SUCCESS);
  EXPECT_FALSE(volume_->Vpb->Flags & VPB_LOCKED);
  EXPECT_EQ(Volume(FSCTL_UNLOCK_VOLUME, file), STATUS_NOT_LOCKED);
  EXPECT_FALSE(Mounted());  // still dismounted while this handle stays open
  ObDereferenceObject(file);
  ASSERT_EQ(Open(&file), STATUS_SUCCESS);
  EXPECT_TRUE(Mounted());
  ObDereferenceObject(file);
  // A volume that was never mounted stays so: dismount changes nothing and open mounts nothing.
  ASSERT_TRUE(SetLocalVolumeMounted(0, 1, false));
  EXPECT_EQ(Volume(FSCTL_DISMOUNT_VOLUME, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Open(&file), STATUS_SUCCESS);
  EXPECT_FALSE(Mounted());
  ObDereferenceObject(file);
}

TEST_P(DiskVolumeTest, LockNeedsTheOnlyOpenHandleAndEndsWithItsCleanup) {
  PFILE_OBJECT a = nullptr, b = nullptr;
  ASSERT_EQ(Open(&a), STATUS_SUCCESS);
  ASSERT_EQ(Open(&b), STATUS_SUCCESS);
  EXPECT_EQ(Volume(FSCTL_LOCK_VOLUME, a), STATUS_ACCESS_DENIED);
  ObDereferenceObject(b);
  ASSERT_EQ(Volume(FSCTL_LOCK_VOLUME, a), STATUS_SUCCESS);
  ObDereferenceObject(a);  // cleanup of the owner ends the lock
  EXPECT_FALSE(volume_->Vpb->Flags & VPB_LOCKED);
  ASSERT_EQ(Open(&b), STATUS_SUCCESS);
  ObDereferenceObject(b);
  // The whole disk is a volume of its own: a handle on a partition does not stop its lock.
  ASSERT_EQ(Open(&a), STATUS_SUCCESS);
  PDEVICE_OBJECT whole = LocalDiskDevice(0, 0);
  EXPECT_EQ(Control(whole, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr, GetParam()).status,
            STATUS_SUCCESS);
  EXPECT_EQ(Control(whole, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, nullptr, GetParam()).status,
            STATUS_SUCCESS);
  ObDereferenceObject(a);
}

INSTANTIATE_TEST_SUITE_P(FileSystemOrDeviceControl, DiskVolumeTest, ::testing::Bool());

}  // namespace
}  // namespace zhk::kernel::disktest
