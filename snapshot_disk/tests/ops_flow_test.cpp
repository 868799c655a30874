// The pool and disk operations over a real pool: the devices and partition tables of new virtual
// disks and snapshots, drive letters, deletion with device reuse, pool deletion; unbinding and
// binding again; and start-up recovery after a restart of the kernel.
#include <fcntl.h>
#include <unistd.h>

#include "base/strings.h"
#include "io_fixture.h"
#include "snapshot_disk/maps/nametab.h"

using namespace fronttest;

namespace {

bool Exists(const std::u16string& path) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(zhk::kernel::ObLookupObject(path, false, &object))) return false;
  ObDereferenceObject(object);
  return true;
}
std::u16string Num(ULONG n) { return zhk::FromUtf8(std::to_string(n)); }

class OpsFlowTest : public iotest::IoTest {
 protected:
  static constexpr ULONGLONG kUnitBytes = 8ull << 20;

  // The partition table as the disk itself shows it.
  struct Table {
    NTSTATUS status;
    ULONG count = 0, signature = 0;
    PARTITION_INFORMATION first{};
  };
  Table ReadTable(const std::string& name) {
    PDRIVE_LAYOUT_INFORMATION layout = nullptr;
    Table t{IoReadPartitionTable(Dev(name), 512, FALSE, &layout)};
    if (NT_SUCCESS(t.status)) {
      t.count = layout->PartitionCount;
      t.signature = layout->Signature;
      if (t.count > 0) t.first = layout->PartitionEntry[0];
      ExFreePool(layout);
    }
    return t;
  }
  QlPartitionExtension* First(const std::string& name) {
    return static_cast<QlPartitionExtension*>(Disk(name)->FirstPartition->DeviceExtension);
  }
  NTSTATUS Geometry(PDEVICE_OBJECT device) {
    DISK_GEOMETRY g{};
    return Control(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status;
  }
  // Operation 8 or 20 with served letters.
  ULONG PoolRequest(ULONG op, const char* served = "") {
    QlMgmtRequest r = MakeRequest(op);
    Name(r, qlpayload::kPoolName, kPool);
    std::strncpy(reinterpret_cast<char*>(r.payload + qlpayload::kServedLetters), served, 27);
    return Send(r);
  }
  std::vector<UCHAR> ImageSector(ULONG unit, ULONG sector) {
    std::vector<UCHAR> b(512);
    int fd = open(paths_[unit].c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, b.data(), 512, off_t(sector) * 512), 512);
    close(fd);
    return b;
  }
};

TEST_F(OpsFlowTest, DisksSnapshotsLettersAndDeletionOverARealPool) {
  MakePool(2, 16, 0, kUnitBytes);
  // The first bind request after the creation in this boot answers at once; a second is refused.
  EXPECT_EQ(PoolOp(true, 2, 16, 0), 0u);
  EXPECT_EQ(PoolOp(true, 2, 16, 0), QL_DISK_IN_USE);
  ASSERT_EQ(CreateDisk("VD", 2048), 0u);
  QLUCB* vd = Disk("VD");
  ASSERT_NE(vd, nullptr);
  const ULONG n = vd->DiskNumber;
  EXPECT_TRUE(QlIsDiskQuillet(n));
  EXPECT_TRUE(Exists(u"\\DosDevices\\PhysicalDrive" + Num(n)));
  EXPECT_TRUE(Exists(u"\\Device\\Harddisk" + Num(n) + u"\\Partition1"));
  EXPECT_EQ(vd->OnlineState, QL_OFFLINE) << "no letter yet";
  const PARTITION_INFORMATION& p = First("VD")->Info;
  EXPECT_EQ(p.StartingOffset.QuadPart, 16384);
  EXPECT_EQ(p.PartitionLength.QuadPart, 2016 * 512);
  EXPECT_EQ(p.PartitionType, 7);
  EXPECT_EQ(p.HiddenSectors, 32u);
  EXPECT_EQ(p.PartitionNumber, 1u);

  ASSERT_EQ(Letter("VD", 'p'), 0u);
  EXPECT_EQ(vd->DriveLetter, 'P');
  EXPECT_EQ(vd->OnlineState, QL_ONLINE);
  EXPECT_EQ(First("VD")->OnlineState, QL_ONLINE);
  EXPECT_TRUE(Exists(u"\\DosDevices\\P:"));
  Table t = ReadTable("VD");
  ASSERT_EQ(t.status, STATUS_SUCCESS);
  EXPECT_EQ(t.count, 4u);
  EXPECT_EQ(t.signature, vd->Signature);
  EXPECT_EQ(t.first.StartingOffset.QuadPart, 16384);
  EXPECT_EQ(t.first.PartitionLength.QuadPart, 2016 * 512);
  EXPECT_EQ(t.first.PartitionType, 7);
  std::vector<UCHAR> boot;
  ASSERT_EQ(Read("VD", 0, 1, &boot), STATUS_SUCCESS);
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(boot.data()), 512).find("Missing operating system"),
            std::string::npos);

  // A snapshot: the same partition, its own signature.
  ASSERT_EQ(Snapshot("VD", "S1"), 0u);
  ASSERT_EQ(Letter("S1", 'S'), 0u);
  QLUCB* s1 = Disk("S1");
  EXPECT_NE(s1->Signature, vd->Signature);
  EXPECT_EQ(First("S1")->Info.StartingOffset.QuadPart, 16384);
  EXPECT_EQ(First("S1")->Info.PartitionLength.QuadPart, 2016 * 512);
  t = ReadTable("S1");
  EXPECT_EQ(t.signature, s1->Signature);
  EXPECT_EQ(t.first.PartitionType, 7);
  EXPECT_EQ(ReadTable("VD").signature, vd->Signature) << "the parent keeps its own";

  // Deletion: refused while lettered, and for a virtual disk with a snapshot.
  EXPECT_EQ(Delete("S1"), QL_LETTER_STILL_ASSIGNED);
  ASSERT_EQ(Unletter("S1"), 0u);
  EXPECT_FALSE(Exists(u"\\DosDevices\\S:"));
  EXPECT_EQ(s1->OnlineState, QL_OFFLINE);
  EXPECT_EQ(s1->DriveLetter, 0);
  ASSERT_EQ(Unletter("VD"), 0u);
  EXPECT_EQ(Delete("VD"), QL_POOL_NOT_EMPTY);
  const ULONG s1_number = s1->DiskNumber;
  ASSERT_EQ(Delete("S1"), 0u);
  EXPECT_EQ(Disk("S1"), nullptr);
  ASSERT_EQ(Delete("VD"), 0u);
  EXPECT_EQ(PoolRequest(QlOpDeletePool), 0u) << "an empty pool can go";
  EXPECT_EQ(PoolExt(), nullptr);
  (void)s1_number;

  // The units are free and their homeblocks gone; a new pool on them reuses the freed devices.
  for (ULONG u = 0; u < 2; ++u) {
    EXPECT_EQ(QlGetUnitFilter(u), nullptr);
    EXPECT_EQ(ImageSector(u, 1), std::vector<UCHAR>(512, 0)) << "unit " << u;
  }
  ASSERT_EQ(PoolOp(false, 2, 16, 0), 0u);
  const ULONG disks_before = IoGetConfigurationInformation()->DiskCount;
  ASSERT_EQ(CreateDisk("VD2", 4096), 0u);
  QLUCB* vd2 = Disk("VD2");
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, disks_before) << "no new disk number";
  EXPECT_TRUE(vd2->DiskNumber == n || vd2->DiskNumber == s1_number);
  EXPECT_EQ(vd2->Length, 4096ull * 512);
  EXPECT_EQ(Geometry(vd2->DeviceObject), STATUS_VERIFY_REQUIRED) << "a reused device asks for a verify once";
  EXPECT_EQ(Geometry(vd2->DeviceObject), STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(PoolRequest(QlOpDeletePool), QL_POOL_NOT_EMPTY);
  ASSERT_EQ(Delete("VD2"), 0u);
}

TEST_F(OpsFlowTest, ADiskWhoseDevicesCannotBeMadeIsDeletedAgain) {
  MakePool(2, 16, 0, kUnitBytes);
  // A name of the 8-bit code page with letters and signs above 0x7F: the log shows them, not controls.
  const char* const name = "BAD \x80\x8C\xE9";
  // Something else already holds the name the next disk device would get.
  const ULONG next = IoGetConfigurationInformation()->DiskCount;
  const std::u16string dir = u"\\Device\\Harddisk" + Num(next);
  UNICODE_STRING dir_name, device_name;
  RtlInitUnicodeString(&dir_name, dir.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &dir_name, OBJ_PERMANENT | OBJ_OPENIF, nullptr, nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  ZwClose(handle);
  const std::u16string path = dir + u"\\Partition0";
  RtlInitUnicodeString(&device_name, path.c_str());
  PDEVICE_OBJECT blocker = nullptr;
  ASSERT_EQ(IoCreateDevice(driver_, 0, &device_name, FILE_DEVICE_DISK, 0, FALSE, &blocker), STATUS_SUCCESS);

  EXPECT_EQ(CreateDisk(name, 2048), QL_SYSTEM_ERROR);
  Nte* entry = nullptr;
  EXPECT_NE(mapNamTabFindName(Pcb()->NameTable, name, nullptr, &entry), 0u) << "the name is gone again";
  EXPECT_EQ(Disk(name), nullptr);
  bool logged = false;
  for (const auto& e : zhk::kernel::ErrorLogEntries()) {
    logged = logged || (e.event_id == 0xC0070006u && e.strings.size() > 1 && e.strings[1] == u"BAD €Œé");
  }
  EXPECT_TRUE(logged);
  IoDeleteDevice(blocker);
  // The pool goes on: the same name can be made now.
  ASSERT_EQ(CreateDisk(name, 2048), 0u);
  EXPECT_NE(Disk(name), nullptr);
}

// A letter whose name-table write fails on a unit: the link made for it goes again and the disk
// stays without a letter. The failure reaches the operation from the unit's completion, at the
// raised level of the disk's I/O thread, where no link may be deleted.
TEST_F(OpsFlowTest, ALetterWhoseTableWriteFailsIsTakenAwayAgain) {
  MakePool(2, 16, 0, kUnitBytes);
  ASSERT_EQ(CreateDisk("VD", 2048), 0u);
  ASSERT_TRUE(zhk::kernel::FailNthDiskRequest(1, 1, STATUS_IO_DEVICE_ERROR, true, zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(Letter("VD", 'G'), ULONG(MapVMSToNTError(140)));
  ASSERT_TRUE(zhk::kernel::ClearDiskFaults(1));
  EXPECT_FALSE(Exists(u"\\DosDevices\\G:"));
  EXPECT_EQ(Disk("VD")->DriveLetter, 0);
  EXPECT_EQ(Disk("VD")->OnlineState, QL_OFFLINE);
}

// A snapshot of a snapshot whose partition table cannot be written (the copy of its first segment
// fails on the unit) is deleted again: the new snapshot goes, and its parent stays with its data,
// also after the next bind.
TEST_F(OpsFlowTest, ASnapshotWhoseTableCannotBeWrittenGoesAndItsParentStays) {
  MakePool(1, 16, 0, kUnitBytes);
  MakeDisk("VD", 16 * 20, 'D');
  const std::vector<UCHAR> held = Pattern(1, 1);
  ASSERT_EQ(Write("VD", 100, held), STATUS_SUCCESS);
  ASSERT_EQ(Snapshot("VD", "S1"), 0u);  // no letter: nothing binds it
  ASSERT_EQ(Write("VD", 100, Pattern(1, 2)), STATUS_SUCCESS);
  // Writes to the unit's first data frames fail: the metadata areas and segment maps are elsewhere.
  const ULONG data_start = ULONG((kUnitBytes / 512 / 16 + 38) / 39 * 4 + 128) + 1;
  ASSERT_TRUE(zhk::kernel::FailDiskSectors(0, data_start, 16 * 100, STATUS_IO_DEVICE_ERROR, zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(Snapshot("S1", "S2"), QL_DISK_FAILURE);
  ASSERT_TRUE(zhk::kernel::ClearDiskFaults(0));
  for (bool rebound : {false, true}) {
    SCOPED_TRACE(rebound ? "after the next bind" : "at once");
    Nte* entry = nullptr;
    EXPECT_NE(mapNamTabFindName(Pcb()->NameTable, "S2", nullptr, &entry), 0u);
    EXPECT_EQ(Dev("S2"), nullptr);
    ASSERT_EQ(mapNamTabFindName(Pcb()->NameTable, "S1", nullptr, &entry), 0u);
    ASSERT_NE(Dev("S1"), nullptr);
    ASSERT_EQ(Letter("S1", 'E'), 0u);
    std::vector<UCHAR> back;
    ASSERT_EQ(Read("S1", 100, 1, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, held);
    ASSERT_EQ(Unletter("S1"), 0u);
    if (!rebound) {
      ASSERT_EQ(UnbindPool(), 0u);
      ASSERT_EQ(PoolOp(true, 1, 16, 0), 0u);
    }
  }
}

TEST_F(OpsFlowTest, AddingUnitsGrowsThePoolAndAFailedAddReleasesItsUnits) {
  paths_ = StartDisks({kUnitBytes, kUnitBytes, kUnitBytes, 64 << 10});
  ASSERT_EQ(PoolOp(false, 2, 16, 0), 0u);
  auto add = [&](ULONG unit) {
    QlMgmtRequest reserve = MakeRequest(QlOpReserveStorageUnit);
    QlPayloadPutUlong(reserve.payload, offsetof(storageinfo, gsiUnitNumber), unit);
    EXPECT_EQ(Send(reserve), 0u);
    QlMgmtRequest r = MakeRequest(QlOpAddUnits);
    Name(r, qlpayload::kPoolName, kPool);
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, 1);
    QlPayloadPutUlong(r.payload, qlpayload::kUnits + offsetof(storageinfo, gsiUnitNumber), unit);
    GUID id = UnitGuid(unit);
    std::memcpy(r.payload + qlpayload::kUnits + 4, &id, 16);
    return Send(r);
  };
  ASSERT_EQ(add(2), 0u);
  EXPECT_EQ(QlSavedUnitCount(PoolExt()), 3u);
  EXPECT_EQ(QlPayloadGetUlong(QlSavedUnit(PoolExt(), 2), offsetof(storageinfo, gsiUnitNumber)), 2u);
  EXPECT_EQ(Pcb()->UnitCount, 3u);
  EXPECT_EQ(QlGetUnitFilter(2)->Kind, ULONG(QlKindUnitReserved));
  // A unit too small for its metadata: the pool layer refuses it and the unit is released.
  EXPECT_EQ(add(3), QL_BAD_UNIT);
  EXPECT_EQ(QlGetUnitFilter(3), nullptr);
  EXPECT_EQ(QlSavedUnitCount(PoolExt()), 3u);
  EXPECT_EQ(Pcb()->UnitCount, 3u);
  MakeDisk("VD", 2048, 'D');
}

TEST_F(OpsFlowTest, UnbindAndBindAgainBringBackDisksLettersAndStandby) {
  g_standby.clear();
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\KELO_Server", StandbyEntry), nullptr);
  MakePool(2, 16, 0, kUnitBytes);
  MakeDisk("VF", 2048, 'F');
  MakeDisk("VG", 2048, 'G');
  ASSERT_EQ(CreateDisk("VN", 2048), 0u);
  const std::vector<UCHAR> data = Pattern(8, 3);
  ASSERT_EQ(Write("VF", 100, data), STATUS_SUCCESS);
  const ULONG f = Disk("VF")->DiskNumber, g = Disk("VG")->DiskNumber;

  ASSERT_EQ(PoolRequest(QlOpUnbindPool, "F"), 0u);
  EXPECT_EQ(PoolExt(), nullptr);
  EXPECT_FALSE(Exists(u"\\DosDevices\\F:"));
  EXPECT_FALSE(Exists(u"\\DosDevices\\G:"));
  for (ULONG u = 0; u < 2; ++u) {
    ASSERT_NE(QlGetUnitFilter(u), nullptr) << "units stay reserved";
    EXPECT_EQ(QlGetUnitFilter(u)->Kind, ULONG(QlKindUnitReserved));
  }
  ASSERT_EQ(g_standby.size(), 1u) << "standby stops for the served letter only";
  EXPECT_EQ(g_standby[0], std::make_pair(0x73408u, f));

  // A management caller binds it again, serving G.
  g_standby.clear();
  QlMgmtRequest r = MakeRequest(QlOpBindPool);
  Name(r, qlpayload::kPoolName, "anything");
  QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, 2);
  for (ULONG u = 0; u < 2; ++u) {
    QlPayloadPutUlong(r.payload, ULONG(qlpayload::kUnits + 40 * u + offsetof(storageinfo, gsiUnitNumber)), u);
    GUID id = UnitGuid(u);
    std::memcpy(r.payload + qlpayload::kUnits + 40 * u + 4, &id, 16);
  }
  std::strcpy(reinterpret_cast<char*>(r.payload + qlpayload::kServedLetters), "G");
  ASSERT_EQ(Send(r), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.payload), kPool) << "the name recorded on the units";
  ASSERT_NE(PoolExt(), nullptr);
  EXPECT_EQ(PoolExt()->OnlineState, QL_ONLINE);
  EXPECT_EQ(Disk("VF")->DriveLetter, 'F');
  EXPECT_EQ(Disk("VF")->OnlineState, QL_ONLINE);
  EXPECT_TRUE(Exists(u"\\DosDevices\\F:"));
  EXPECT_EQ(Disk("VN")->OnlineState, QL_OFFLINE);
  EXPECT_EQ(Disk("VN")->DriveLetter, 0);
  std::vector<UCHAR> back;
  ASSERT_EQ(Read("VF", 100, 8, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  ASSERT_EQ(g_standby.size(), 1u);
  EXPECT_EQ(g_standby[0].first, 0x73404u);
  EXPECT_EQ(g_standby[0].second, Disk("VG")->DiskNumber);
  (void)g;
  // A second bind request for a bound pool that this boot did not create is refused.
  QlMgmtRequest again = r;
  again.status = 0;
  EXPECT_EQ(Send(again), QL_DISK_IN_USE);
}

// The power went after a disk's creation had written its names and maps but before its partition
// table: its sector 0 was never written (VF), or holds the creation's boot record alone (VG, the
// power went between the creation's writes). The next bind writes the table the creation would
// have written, and the disks come back whole with their letters and data. The first sector of the
// partition is cleared only where the boot record shows the creation under way; behind zeros it
// keeps what it holds. (A sector 0 that holds anything else is not the system's to overwrite: see
// the start-up recovery below.)
TEST_F(OpsFlowTest, ADiskWhosePartitionTableWasNeverWrittenGetsItAtTheNextBind) {
  MakePool(2, 16, 0, kUnitBytes);
  const std::vector<UCHAR> data = Pattern(8, 3), boot = Pattern(1, 5);
  for (const char* name : {"VF", "VG"}) {
    MakeDisk(name, 2048, name[1]);
    ASSERT_EQ(Write(name, 100, data), STATUS_SUCCESS);
    ASSERT_EQ(Write(name, 32, boot), STATUS_SUCCESS);
  }
  ASSERT_EQ(Write("VF", 0, std::vector<UCHAR>(512, 0)), STATUS_SUCCESS);
  std::vector<UCHAR> record;
  ASSERT_EQ(Read("VG", 0, 1, &record), STATUS_SUCCESS);
  std::fill(record.begin() + 0x1B8, record.begin() + 0x1FE, 0);  // no signature, no entries
  ASSERT_EQ(Write("VG", 0, record), STATUS_SUCCESS);

  ASSERT_EQ(UnbindPool(), 0u);
  ASSERT_EQ(PoolOp(true, 2, 16, 0), 0u);
  for (const char* name : {"VF", "VG"}) {
    SCOPED_TRACE(name);
    const Table t = ReadTable(name);
    ASSERT_EQ(t.status, STATUS_SUCCESS);
    EXPECT_EQ(t.count, 4u);
    EXPECT_EQ(t.first.StartingOffset.QuadPart, 16384);
    EXPECT_EQ(t.first.PartitionLength.QuadPart, 2048 * 512 - 16384);
    EXPECT_EQ(t.first.PartitionType, 7);
    EXPECT_EQ(t.signature, Disk(name)->Signature);
    ASSERT_NE(Disk(name)->FirstPartition, nullptr);
    EXPECT_EQ(First(name)->Info.PartitionLength.QuadPart, 2048 * 512 - 16384);
    EXPECT_EQ(Disk(name)->Length, 2048u * 512);
    EXPECT_EQ(Disk(name)->DriveLetter, name[1]);
    std::vector<UCHAR> back;
    ASSERT_EQ(Read(name, 100, 8, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
  }
  EXPECT_TRUE(Exists(u"\\DosDevices\\F:"));
  std::vector<UCHAR> back;
  ASSERT_EQ(Read("VF", 32, 1, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, boot);
  ASSERT_EQ(Read("VG", 32, 1, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, std::vector<UCHAR>(512, 0));
}

TEST_F(OpsFlowTest, AFailedUnbindLeavesThePoolAndItsDisksAsTheyWere) {
  MakePool(2, 16, 0, kUnitBytes);
  MakeDisk("VF", 2048, 'F');
  ASSERT_EQ(CreateDisk("VN", 2048), 0u);
  PDEVICE_OBJECT pool_device = PoolExt()->DeviceObject;
  pool_device->ReferenceCount += 1;  // someone holds the pool device open: the unbind fails
  EXPECT_EQ(PoolRequest(QlOpUnbindPool, "F"), QL_BAD_UNIT_NUMBER);
  pool_device->ReferenceCount -= 1;
  ASSERT_NE(PoolExt(), nullptr);
  EXPECT_EQ(PoolExt()->OnlineState, QL_ONLINE);
  EXPECT_EQ(Disk("VF")->OnlineState, QL_ONLINE);
  EXPECT_EQ(First("VF")->OnlineState, QL_ONLINE);
  EXPECT_EQ(Disk("VF")->DriveLetter, 'F');
  EXPECT_EQ(Disk("VN")->OnlineState, QL_OFFLINE) << "a disk without a letter stays offline";
  EXPECT_EQ(First("VN")->OnlineState, QL_OFFLINE);
  const std::vector<UCHAR> data = Pattern(4, 9);
  EXPECT_EQ(Write("VF", 64, data), STATUS_SUCCESS);
  std::vector<UCHAR> back;
  EXPECT_EQ(Read("VF", 64, 4, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
}

TEST_F(OpsFlowTest, StartUpRecoveryBindsThePoolAndRestoresDisksLettersAndData) {
  MakePool(2, 16, 0, kUnitBytes);
  MakeDisk("A", 2048, 'G');
  const std::vector<UCHAR> before = Pattern(16, 1), after = Pattern(16, 2);
  ASSERT_EQ(Write("A", 200, before), STATUS_SUCCESS);
  MakeSnapshot("A", "AS", 'I');
  ASSERT_EQ(Write("A", 200, after), STATUS_SUCCESS);
  // B's partition table is overwritten through the disk itself: at start it cannot be read back.
  MakeDisk("B", 2048, 'H');
  std::vector<UCHAR> foreign = Pattern(1, 4);
  foreign[510] = 0;
  ASSERT_EQ(Write("B", 0, foreign), STATUS_SUCCESS);

  // The kernel stops (the driver unbinds the pool on unload) and starts again with the same units.
  ASSERT_EQ(zhk::kernel::KernelShutdown(), "");
  zhk::kernel::KernelStartup({});
  std::vector<zhk::kernel::LocalDiskImage> images;
  for (ULONG u = 0; u < 2; ++u) images.push_back({u, paths_[u]});
  ASSERT_EQ(zhk::kernel::StartLocalDisks(images), STATUS_SUCCESS);
  NTSTATUS status = STATUS_SUCCESS;
  driver_ = zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry, {}, &status);
  ASSERT_NE(driver_, nullptr);
  mapSetStartIoHook(nullptr);

  ASSERT_NE(PoolExt(), nullptr) << "start-up recovery bound the pool";
  EXPECT_EQ(PoolExt()->OnlineState, QL_ONLINE);
  ASSERT_NE(Disk("A"), nullptr);
  EXPECT_EQ(Disk("A")->DriveLetter, 'G');
  EXPECT_TRUE(Exists(u"\\DosDevices\\G:"));
  EXPECT_TRUE(Exists(u"\\DosDevices\\I:"));
  std::vector<UCHAR> back;
  ASSERT_EQ(Read("A", 200, 16, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, after);
  ASSERT_EQ(Read("AS", 200, 16, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, before) << "the snapshot still holds the old data";
  // B came back without a partition device, offline, and the log says why.
  ASSERT_NE(Disk("B"), nullptr);
  EXPECT_EQ(Disk("B")->FirstPartition, nullptr);
  EXPECT_EQ(Disk("B")->OnlineState, QL_OFFLINE);
  bool logged = false;
  for (const auto& e : zhk::kernel::ErrorLogEntries()) {
    logged = logged || (e.event_id == 0xC0070005u && e.strings.size() > 1 && e.strings[1] == u"B");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Letter("B", 'K'), QL_DISK_FAILURE) << "no partition to show";
}

}  // namespace
