// Bodies of the device-extension fixture (device_fixture.h).
#include "snapshot_disk/core/tests/device_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"
#include "snapshot_disk/core/alloc.h"
#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace devtest {

namespace {

// The stand-in driver: the control device with the lists the layers use, and the lock manager.
NTSTATUS StandInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Builds just enough of a driver for the layers under test: one unnamed control device, whose
  // extension holds the shared lists, locks and events, and the lock manager. The unload routine
  // set here undoes what MakePool leaves on the pool list.
  PDEVICE_OBJECT control = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(QlControlExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &control);
  if (!NT_SUCCESS(status)) return status;
  auto* ctl = static_cast<QlControlExtension*>(control->DeviceExtension);
  std::memset(ctl, 0, sizeof *ctl);
  QlInitializeSpinLock(&ctl->SpinLock);
  // An empty list head points at itself, so the zeroed links are not yet valid lists; IsListEmpty
  // and InsertTailList need this step first.
  for (PLIST_ENTRY list : {&ctl->FreeDiskList, &ctl->HeldDiskList, &ctl->FreeContextQueue, &ctl->PoolList,
                           &ctl->WaiterQueue, &ctl->DiskNumberList, &ctl->DeferredEntryQueue,
                           &ctl->ContextBlocks}) {
    InitializeListHead(list);
  }
  ExInitializeFastMutex(&ctl->NumberingMutex);
  // A synchronization event resets itself after releasing one waiter, while the notification event
  // below stays signaled until it is cleared explicitly.
  KeInitializeEvent(&ctl->PoolBindEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&ctl->RecoveryEvent, NotificationEvent, FALSE);
  control->Flags &= ~DO_DEVICE_INITIALIZING;
  gQlDriverObject = driver;
  gQlControlDevice = control;
  cluInitialize();
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    QlControlExtension* ctl = QlControl();
    // Unlinking the head on each pass ends the loop. SavedRequest is freed here because MakePool
    // allocates it separately from the device extension.
    while (!IsListEmpty(&ctl->PoolList)) {
      auto* pool = CONTAINING_RECORD(RemoveHeadList(&ctl->PoolList), QlPoolExtension, PoolLink);
      if (pool->SavedRequest != nullptr) ExFreePoolWithTag(pool->SavedRequest, QL_POOL_TAG);
      pool->SavedRequest = nullptr;
    }
    gQlControlDevice = nullptr;
    gQlDriverObject = nullptr;
  };
  return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT DeviceTest::StartDriver() {
  NTSTATUS status = STATUS_SUCCESS;
  PDRIVER_OBJECT driver = zhk::kernel::LoadDriver(u"\\Driver\\QlLayerTest", StandInEntry, {}, &status);
  // A function that returns a value cannot use ASSERT_NE, so the failure is recorded here and
  // SetUp stops the test on the null driver.
  EXPECT_NE(driver, nullptr) << std::hex << status;
  return driver;
}

void DeviceTest::SetUp() {
  // The kernel has to be up before LoadDriver can run the entry routine.
  zhk::kernel::KernelStartup({});
  driver_ = StartDriver();
  ASSERT_NE(driver_, nullptr);
}

void DeviceTest::TearDown() {
  ReleasePcbs();
  // The shutdown answers a text, and anything but an empty one fails the test. The image files are
  // deleted only afterwards, once the kernel that was given them has stopped.
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::vector<std::string> DeviceTest::StartDisks(const std::vector<ULONGLONG>& sizes) {
  // The directory is made once per test and reused by later calls. mkdtemp replaces the X
  // characters in place, so the pattern must be a writable array.
  if (dir_.empty()) {
    char pattern[] = "/tmp/zhk-qldev-XXXXXX";
    char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made;
  }
  std::vector<std::string> paths;
  std::vector<zhk::kernel::LocalDiskImage> images;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string path = (dir_ / ("disk" + std::to_string(i) + ".img")).string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Extending a new file this way gives it its full size reading as zeros, without writing any
    // data.
    EXPECT_EQ(ftruncate(fd, off_t(sizes[i])), 0);
    close(fd);
    paths.push_back(path);
    // The position in `sizes` becomes the disk number: the second size gives disk1.img and disk
    // number 1.
    images.push_back({ULONG(i), path});
  }
  EXPECT_EQ(zhk::kernel::StartLocalDisks(images), STATUS_SUCCESS);
  return paths;
}

void DeviceTest::WriteMbr(const std::string& path, const std::vector<Part>& parts) {
  UCHAR sector[512] = {};
  // The partition table has four 16-byte entries from 0x1BE, so the third starts at 0x1DE and the
  // fourth ends right at the signature at 0x1FE. Parts beyond the fourth are ignored.
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    UCHAR* e = sector + 0x1BE + 16 * i;
    e[0] = parts[i].active ? 0x80 : 0;
    e[4] = parts[i].type;
    // Entry offsets are not multiples of four (the first is 0x1C6), so the fields are copied
    // bytewise. They land in the host's byte order, which matches the table's on a little-endian
    // machine. The cylinder-head-sector fields stay zero.
    std::memcpy(e + 8, &parts[i].first, 4);
    std::memcpy(e + 12, &parts[i].sectors, 4);
  }
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  // Without O_CREAT the image must exist already, as StartDisks leaves it; only its first 512
  // bytes are replaced.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, sector, sizeof sector, 0), ssize_t(sizeof sector));
  close(fd);
}

QlUnitFilterExtension* DeviceTest::LocalUnit(ULONG disk_number) {
  // Each unit is its own heap object, so pointers handed out earlier stay valid when the vector
  // grows.
  local_units_.push_back(std::make_unique<QlUnitFilterExtension>());
  QlUnitFilterExtension* unit = local_units_.back().get();
  std::memset(unit, 0, sizeof *unit);
  unit->Kind = QlKindUnitReserved;
  unit->DiskNumber = disk_number;
  unit->LowerDevice = zhk::kernel::LocalDiskDevice(disk_number, 0);
  EXPECT_NE(unit->LowerDevice, nullptr);
  return unit;
}

QLCB* DeviceTest::NewPcb() {
  pcbs_.push_back(std::make_unique<QLCB>());
  QLCB* pcb = pcbs_.back().get();
  // The block is zeroed as raw bytes, so its list heads are null rather than empty. A test that
  // uses one of them must initialise it first.
  std::memset(static_cast<void*>(pcb), 0, sizeof *pcb);
  return pcb;
}

QlPoolExtension* DeviceTest::MakePool(const char* name, bool online, QLCB* pcb) {
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QlPoolExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                           &device),
            STATUS_SUCCESS);
  // IoCreateDevice zero-fills the extension, so fields not set below start as zero or null.
  auto* pool = static_cast<QlPoolExtension*>(device->DeviceExtension);
  pool->Kind = QlKindPool;
  pool->OnlineState = online ? QL_ONLINE : QL_OFFLINE;
  pool->DeviceObject = device;
  InitializeListHead(&pool->DiskList);
  QlInitializeSpinLock(&pool->SpinLock);
  pool->Pcb = pcb;
  pool->SavedRequest = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(NonPagedPool, qlpayload::kSavedRequestSize, QL_POOL_TAG));
  // Pool memory arrives with undefined contents, unlike the device extension. The unload routine
  // frees this buffer.
  std::memset(pool->SavedRequest, 0, qlpayload::kSavedRequestSize);
  // Copying at most QL_NAME_SLOT - 1 characters leaves the last byte of the slot zero, so a longer
  // name is cut but still terminated.
  std::strncpy(pool->PoolName, name, QL_NAME_SLOT - 1);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  KIRQL saved;
  QlAcquireSpinLock(&QlControl()->SpinLock, &saved);
  // The pool is linked last, under the control spin lock, so a walker holding that lock finds only
  // filled-in pools.
  InsertTailList(&QlControl()->PoolList, &pool->PoolLink);
  QlReleaseSpinLock(&QlControl()->SpinLock, saved);
  return pool;
}

QLUCB* DeviceTest::MakeDisk(QlPoolExtension* pool, ULONG number, const char* name, ULONGLONG bytes,
                           ULONG snapshot, ULONG family) {
  std::u16string dir = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(number));
  UNICODE_STRING dir_name;
  RtlInitUnicodeString(&dir_name, dir.c_str());
  OBJECT_ATTRIBUTES attributes;
  // OBJ_OPENIF accepts a directory that already exists, and OBJ_PERMANENT keeps it in the
  // namespace after the handle is closed below. The disk's device and its partitions are then
  // created under it.
  InitializeObjectAttributes(&attributes, &dir_name, OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes);
  EXPECT_TRUE(NT_SUCCESS(status)) << std::hex << status;
  if (handle != nullptr) ZwClose(handle);
  // Disk number 3 becomes \Device\Harddisk3\Partition0. RtlInitUnicodeString only points at the
  // characters, so this string must outlive the IoCreateDevice call.
  std::u16string device_path = dir + u"\\Partition0";
  UNICODE_STRING device_name;
  RtlInitUnicodeString(&device_name, device_path.c_str());
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QLUCB), &device_name, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_SUCCESS);
  // With direct I/O, the I/O manager describes read and write buffers by a locked MDL instead of
  // copying them.
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* disk = static_cast<QLUCB*>(device->DeviceExtension);
  disk->Kind = QlKindDisk;
  disk->DiskNumber = number;
  disk->OnlineState = QL_ONLINE;
  // A disk made here is its own parent, whatever its snapshot number.
  disk->Parent = disk;
  disk->DeviceObject = device;
  disk->Length = bytes;
  QlInitializeSpinLock(&disk->CounterLock);
  disk->FamilyNumber = family;
  disk->SnapshotNumber = snapshot;
  // The pointer is taken once: changing the pool's Pcb later does not reach disks already made.
  disk->Pcb = pool->Pcb;
  disk->Signature = 0x51C0FFEE;
  InitializeListHead(&disk->MapList);
  std::strncpy(disk->Name, name, QL_NAME_SLOT - 1);
  disk->Pool = pool;
  KIRQL saved;
  QlAcquireSpinLock(&pool->SpinLock, &saved);
  InsertTailList(&pool->DiskList, &disk->Link);
  QlReleaseSpinLock(&pool->SpinLock, saved);
  return disk;
}

// The name lies in the directory that MakeDisk created, so the disk must come first. Number 0 is
// already taken there by the disk itself.
QlPartitionExtension* DeviceTest::MakePartition(QLUCB* disk, ULONG number, ULONGLONG start,
                                               ULONGLONG length) {
  std::u16string path = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(disk->DiskNumber)) +
                        u"\\Partition" + zhk::FromUtf8(std::to_string(number));
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, sizeof(QlPartitionExtension), &name, FILE_DEVICE_DISK, 0, FALSE,
                           &device),
            STATUS_SUCCESS);
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  auto* part = static_cast<QlPartitionExtension*>(device->DeviceExtension);
  part->Kind = QlKindPartition;
  // Copied at creation; a later change of the disk's state does not carry over.
  part->OnlineState = disk->OnlineState;
  part->Info.StartingOffset.QuadPart = LONGLONG(start);
  part->Info.PartitionLength.QuadPart = LONGLONG(length);
  // Byte offset to 512-byte sectors: a start of 32,256 gives 63.
  part->Info.HiddenSectors = ULONG(start / 512);
  part->Info.PartitionNumber = number;
  part->Info.PartitionType = PARTITION_IFS;
  part->Parent = disk;
  part->Ordinal = number;
  part->DeviceObject = device;
  // Partitions form a singly linked chain of device objects through NextPartition, kept in order
  // of creation rather than by number or offset. The walk takes no lock, so calls for one disk
  // must not run at the same time.
  if (disk->FirstPartition == nullptr) {
    disk->FirstPartition = device;
  } else {
    PDEVICE_OBJECT last = disk->FirstPartition;
    while (static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition != nullptr) {
      last = static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition;
    }
    static_cast<QlPartitionExtension*>(last->DeviceExtension)->NextPartition = device;
  }
  return part;
}

}  // namespace devtest
