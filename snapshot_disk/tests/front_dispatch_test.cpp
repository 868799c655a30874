// Device controls by device kind and buffer length, and the read and write checks.
#include "front_fixture.h"

using namespace fronttest;

namespace {

// The sizes and offsets below are built from this constant, and its unsigned 64-bit type keeps
// products such as 100 * kMiB out of 32-bit arithmetic. Results compared with the signed QuadPart
// fields are cast to LONGLONG first.
constexpr ULONGLONG kMiB = 1024 * 1024;

// Stands for a device in the table of cases. A row cannot hold a device pointer usefully before
// the fixture has built the devices, and the enumerator also gives failure messages a readable
// name through TargetName.
enum class Target { Control, Pool, OfflinePool, Disk, OfflineDisk, Partition };

const char* TargetName(Target t) {
  switch (t) {
    case Target::Control: return "control";
    case Target::Pool: return "pool";
    case Target::OfflinePool: return "offline pool";
    case Target::Disk: return "disk";
    case Target::OfflineDisk: return "offline disk";
    case Target::Partition: return "partition";
  }
  // Reached only by a value that is none of the enumerators, since each of them returns from the
  // switch.
  return "?";
}

// Gives each test one online pool with a partitioned disk, beside an offline pool and an offline
// disk, so the same request can be sent to devices that differ in kind or in state. Tests change
// these objects directly, for example VerifyRequired and OnlineState, to bring about the condition
// they check.
class DeviceControlTest : public FrontTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before any device is made, because the calls below build on it.
    FrontTest::SetUp();
    pcb_ = NewPcb();
    pool_ = MakePool("P", true, pcb_);
    // The offline pool is given no control block, unlike the online one, which shares pcb_ with
    // the tests that read its counters.
    offline_pool_ = MakePool("Q", false, nullptr);
    disk_ = MakeDisk(pool_, 40, "V", 100 * kMiB);
    // The partition runs from byte 16,384 to the very end of the disk: 16,384 + (100 MiB - 16,384)
    // = 100 MiB. A transfer to partition offset 0 therefore lands at disk byte 16,384.
    part_ = MakePartition(disk_, 1, 16384, 100 * kMiB - 16384);
    offline_disk_ = MakeDisk(pool_, 41, "W", 10 * kMiB);
    // This disk belongs to the online pool and is taken offline on its own, so a refusal from it
    // comes from the disk's state and not from the pool's.
    offline_disk_->OnlineState = QL_OFFLINE;
  }
  // Turns a table row's target into the device made by SetUp. It must be called after SetUp, as
  // the pointers it follows are null until then.
  PDEVICE_OBJECT Device(Target t) {
    switch (t) {
      case Target::Control: return gQlControlDevice;
      case Target::Pool: return pool_->DeviceObject;
      case Target::OfflinePool: return offline_pool_->DeviceObject;
      case Target::Disk: return disk_->DeviceObject;
      case Target::OfflineDisk: return offline_disk_->DeviceObject;
      case Target::Partition: return part_->DeviceObject;
    }
    return nullptr;
  }
  QLCB* pcb_ = nullptr;
  QlPoolExtension* pool_ = nullptr;
  QlPoolExtension* offline_pool_ = nullptr;
  QLUCB* disk_ = nullptr;
  QLUCB* offline_disk_ = nullptr;
  QlPartitionExtension* part_ = nullptr;
};

// One request and its expected answer. A length of 0 also means that a null buffer is passed for
// that direction.
struct ControlCase {
  Target target;
  ULONG code;
  ULONG in_length;
  ULONG out_length;
  ULONG layout_count;  // written at the start of the input when it has room
  NTSTATUS status;
  // The byte count expected in the result. It is 0 in each refused row, and also in successful
  // rows that return no data.
  ULONG information;
};

// Sends each row through the dispatch path and compares both status and byte count. The rows run
// in order against one set of devices, so a new row must not change state that a later row depends
// on.
TEST_F(DeviceControlTest, AnswersByKindCodeAndBufferLength) {
  const ULONG kHistogram = 0x00070030, kHistogramData = 0x00070034, kHistogramReset = 0x00070038,
              kRequestStructure = 0x0007003C, kRequestData = 0x00070040;
  // Lengths sit on either side of a limit to pin it exactly: geometry succeeds with 24 bytes and
  // fails with 23. The status for a short buffer depends on the code: 23 bytes for geometry gives
  // STATUS_INVALID_PARAMETER, but 47 for performance gives STATUS_BUFFER_TOO_SMALL. The order of
  // checks shows too: partition info on a whole disk fails for length at 31 bytes and for device
  // kind only at 32. For the management code, either buffer being one byte short of 440 is enough
  // for a refusal.
  const ControlCase cases[] = {
      // Disk controls on a whole virtual disk.
      {Target::Disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_SUCCESS, 24},
      {Target::Disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 23, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Disk, IOCTL_DISK_PERFORMANCE, 0, 48, 0, STATUS_SUCCESS, 48},
      {Target::Disk, IOCTL_DISK_PERFORMANCE, 0, 47, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {Target::Disk, IOCTL_DISK_GET_PARTITION_INFO, 0, 32, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_GET_PARTITION_INFO, 0, 31, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Disk, IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 39, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {Target::Disk, IOCTL_DISK_SET_PARTITION_INFO, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Disk, IOCTL_DISK_SET_PARTITION_INFO, 1, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_SET_DRIVE_LAYOUT, 39, 0, 4, STATUS_INVALID_PARAMETER, 0},
      {Target::Disk, IOCTL_DISK_SET_DRIVE_LAYOUT, 40, 0, 8, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_SET_DRIVE_LAYOUT, 100, 0, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {Target::Disk, IOCTL_DISK_VERIFY, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, IOCTL_DISK_IS_WRITABLE, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, IOCTL_DISK_LOGGING, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, kHistogram, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, kHistogramData, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, kHistogramReset, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, kRequestStructure, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, kRequestData, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, IOCTL_DISK_GET_MEDIA_TYPES, 0, 64, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_CHECK_VERIFY, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_FORMAT_TRACKS, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_FORMAT_TRACKS_EX, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Disk, IOCTL_DISK_REASSIGN_BLOCKS, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Disk, 0x0007FFFC, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Disk, IOCTL_QL_WOLFPACK_OPERATION, 0, 0, 0, STATUS_SUCCESS, 0},
      // Partitions.
      {Target::Partition, IOCTL_DISK_GET_PARTITION_INFO, 0, 32, 0, STATUS_SUCCESS, 32},
      {Target::Partition, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_SUCCESS, 24},
      {Target::Partition, IOCTL_DISK_PERFORMANCE, 0, 48, 0, STATUS_SUCCESS, 48},
      {Target::Partition, IOCTL_DISK_SET_PARTITION_INFO, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
      // The control device: management codes only; disk controls are refused.
      {Target::Control, IOCTL_QL_WOLFPACK_OPERATION, 0, 0, 0, STATUS_SUCCESS, 0},
      {Target::Control, IOCTL_QL_PERFORMANCE_DATA_COLLECTION, 8, 8, 0, STATUS_SUCCESS, 0},
      {Target::Control, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Control, IOCTL_DISK_PERFORMANCE, 0, 48, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Control, IOCTL_DISK_GET_DRIVE_LAYOUT, 0, 4096, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Control, IOCTL_DISK_SET_DRIVE_LAYOUT, 136, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Control, IOCTL_DISK_VERIFY, 0, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Control, 0x00123456, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Control, IOCTL_QL_MANAGEMENT, 439, 440, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Control, IOCTL_QL_MANAGEMENT, 440, 439, 0, STATUS_INVALID_PARAMETER, 0},
      {Target::Control, IOCTL_QL_MANAGEMENT, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
      // A pool device has no disk fields either.
      {Target::Pool, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Pool, IOCTL_DISK_PERFORMANCE, 0, 48, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      {Target::Pool, IOCTL_QL_PERFORMANCE_DATA_COLLECTION, 0, 0, 0, STATUS_SUCCESS, 0},
      // Offline devices answer nothing else.
      {Target::OfflinePool, IOCTL_QL_WOLFPACK_OPERATION, 0, 0, 0, STATUS_DEVICE_OFF_LINE, 0},
      {Target::OfflineDisk, IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, 0, STATUS_DEVICE_OFF_LINE, 0},
      {Target::OfflineDisk, IOCTL_DISK_VERIFY, 0, 0, 0, STATUS_DEVICE_OFF_LINE, 0},
  };
  for (const ControlCase& c : cases) {
    // The extra byte keeps the vectors from being empty when a length is 0. The driver is told the
    // row's length, not the vector's.
    std::vector<UCHAR> in(c.in_length + 1, 0), out(c.out_length + 1, 0);
    // A drive layout begins with its 32-bit partition count, so this sets the count the driver
    // sees. Inputs under 4 bytes cannot hold it and stay zero.
    if (c.in_length >= 4) std::memcpy(in.data(), &c.layout_count, 4);
    Result r = Control(Device(c.target), c.code, c.in_length ? in.data() : nullptr, c.in_length,
                       c.out_length ? out.data() : nullptr, c.out_length);
    // A mismatch does not stop the loop, so one run reports every failing row. The stream goes
    // back to decimal after the code, which keeps the lengths readable.
    EXPECT_EQ(r.status, c.status) << TargetName(c.target) << " code " << std::hex << c.code
                                  << std::dec << " in " << c.in_length << " out " << c.out_length;
    EXPECT_EQ(r.information, c.information) << TargetName(c.target) << " code " << std::hex << c.code;
  }
}

// The cylinder count carries the size: 64 tracks * 32 sectors * 512 bytes is exactly 1 MiB per
// cylinder, so 100 MiB gives 100 cylinders.
TEST_F(DeviceControlTest, GeometryOfAHundredMegabyteDisk) {
  DISK_GEOMETRY g{};
  ASSERT_EQ(Control(disk_->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status,
            STATUS_SUCCESS);
  EXPECT_EQ(g.Cylinders.QuadPart, 100);
  EXPECT_EQ(g.MediaType, FixedMedia);
  EXPECT_EQ(g.TracksPerCylinder, 64u);
  EXPECT_EQ(g.SectorsPerTrack, 32u);
  EXPECT_EQ(g.BytesPerSector, 512u);
}

TEST_F(DeviceControlTest, ReusedDiskAnswersVerifyRequiredOnce) {
  // The flag is set on the disk but the first request goes to its partition. That request gets the
  // verify status and uses the flag up, so the next one, sent to the disk itself, succeeds.
  disk_->VerifyRequired = 1;
  DISK_GEOMETRY g{};
  EXPECT_EQ(Control(part_->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status,
            STATUS_VERIFY_REQUIRED);
  EXPECT_EQ(Control(disk_->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status,
            STATUS_SUCCESS);
}

TEST_F(DeviceControlTest, PartitionInfoReportsRecognizedAndRewrite) {
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(part_->DeviceObject, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof info)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.StartingOffset.QuadPart, 16384);
  EXPECT_EQ(info.PartitionNumber, 1u);
  EXPECT_EQ(info.PartitionType, PARTITION_IFS);
  EXPECT_TRUE(info.RecognizedPartition);
  EXPECT_TRUE(info.RewritePartition);
}

// Builds a layout buffer with room for count entries; those not supplied stay zero. The count must
// be at least entries.size(), or the copy would run past the vector.
std::vector<UCHAR> Layout(const std::vector<PARTITION_INFORMATION>& entries, ULONG count) {
  std::vector<UCHAR> bytes(DriveLayoutSize(count), 0);
  auto* layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION>(bytes.data());
  layout->PartitionCount = count;
  for (size_t i = 0; i < entries.size(); ++i) layout->PartitionEntry[i] = entries[i];
  return bytes;
}

PARTITION_INFORMATION Entry(ULONGLONG start, ULONGLONG length, UCHAR type) {
  PARTITION_INFORMATION e{};
  e.StartingOffset.QuadPart = LONGLONG(start);
  e.PartitionLength.QuadPart = LONGLONG(length);
  e.PartitionType = type;
  // Marks the entry as one to be written to the partition table. The partition number stays 0
  // here, and the tests read the number the driver assigns.
  e.RewritePartition = TRUE;
  return e;
}

TEST_F(DeviceControlTest, SetAndGetDriveLayoutKeepPartitionDevicesInStep) {
  // The first partition stays; a second one is added and gets device 2.
  auto bytes = Layout({Entry(16384, 50 * kMiB, PARTITION_IFS), Entry(60 * kMiB, 30 * kMiB, PARTITION_HUGE)},
                      4);
  // The same buffer serves as input and output, so the partition numbers filled in by the driver
  // can be read from it afterwards. Its size is 8 + 4 * 32 = 136 bytes.
  Result r = Control(disk_->DeviceObject, IOCTL_DISK_SET_DRIVE_LAYOUT, bytes.data(), ULONG(bytes.size()),
                     bytes.data(), ULONG(bytes.size()));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, bytes.size());
  auto* layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION>(bytes.data());
  // Partition 1 had another length: it lost its place and was reused for the new first entry.
  EXPECT_EQ(layout->PartitionEntry[0].PartitionNumber, 1u);
  EXPECT_EQ(part_->Info.PartitionLength.QuadPart, LONGLONG(50 * kMiB));
  // Partitions are chained by device object, so the partition's own data is reached through the
  // device extension.
  PDEVICE_OBJECT second = part_->NextPartition;
  ASSERT_NE(second, nullptr);
  auto* second_ext = static_cast<QlPartitionExtension*>(second->DeviceExtension);
  EXPECT_EQ(second_ext->Info.PartitionNumber, 2u);
  EXPECT_EQ(second_ext->Info.StartingOffset.QuadPart, LONGLONG(60 * kMiB));
  EXPECT_EQ(second_ext->Ordinal, 2u);
  EXPECT_EQ(second_ext->Parent, disk_);

  // The table was written through the disk's own device with the disk's signature.
  std::vector<UCHAR> out(4096, 0);
  r = Control(disk_->DeviceObject, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out.data(), 4096);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  auto* read = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION>(out.data());
  // The size returned follows the count actually read back, which need not be the 4 that was sent;
  // the test only requires at least 2.
  EXPECT_EQ(r.information, DriveLayoutSize(read->PartitionCount));
  EXPECT_EQ(read->Signature, disk_->Signature);
  ASSERT_GE(read->PartitionCount, 2u);
  EXPECT_EQ(read->PartitionEntry[1].StartingOffset.QuadPart, LONGLONG(60 * kMiB));
  EXPECT_EQ(read->PartitionEntry[1].PartitionNumber, 2u);
  EXPECT_EQ(read->PartitionEntry[0].PartitionNumber, 1u);

  // Too little room for the layout read.
  r = Control(disk_->DeviceObject, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out.data(), 40);
  // Forty bytes hold the 8-byte header and one 32-byte entry, but the layout just read has at
  // least two entries and needs 72 or more.
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);

  // A partition that leaves the table keeps its device with length 0.
  auto only_second = Layout({Entry(60 * kMiB, 30 * kMiB, PARTITION_HUGE)}, 4);
  // No output buffer is given this time, and the layout is still accepted.
  ASSERT_EQ(Control(disk_->DeviceObject, IOCTL_DISK_SET_DRIVE_LAYOUT, only_second.data(),
                    ULONG(only_second.size()), nullptr, 0)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(part_->Info.PartitionLength.QuadPart, 0);
  // The ordinal follows the entry's place in the table: it was 2 behind the first partition and
  // becomes 1 once that entry is gone. The device object stays the same, so the pointer taken
  // earlier is still used.
  EXPECT_EQ(second_ext->Ordinal, 1u);
}

TEST_F(DeviceControlTest, SetPartitionInfoReportsTheWrite) {
  // The single entry has the start and length that SetUp gave the partition, so the table written
  // here describes part_ before its type is changed.
  auto bytes = Layout({Entry(16384, 100 * kMiB - 16384, PARTITION_IFS)}, 4);
  ASSERT_EQ(Control(disk_->DeviceObject, IOCTL_DISK_SET_DRIVE_LAYOUT, bytes.data(), ULONG(bytes.size()),
                    nullptr, 0)
                .status,
            STATUS_SUCCESS);
  UCHAR type = PARTITION_FAT32;
  EXPECT_EQ(Control(part_->DeviceObject, IOCTL_DISK_SET_PARTITION_INFO, &type, 1, nullptr, 0).status,
            STATUS_SUCCESS);
  EXPECT_EQ(part_->Info.PartitionType, PARTITION_FAT32);
  // A failed write is reported and leaves the cached type alone.
  Engine().serve_failures = 100;
  type = PARTITION_HUGE;
  // The status is kept so that the failures can be switched off before anything is checked.
  NTSTATUS status = Control(part_->DeviceObject, IOCTL_DISK_SET_PARTITION_INFO, &type, 1, nullptr, 0).status;
  Engine().serve_failures = 0;
  EXPECT_FALSE(NT_SUCCESS(status));
  // The type is still the one from the earlier successful call, so the cached value may change
  // only after the write has succeeded.
  EXPECT_EQ(part_->Info.PartitionType, PARTITION_FAT32);
}

// A transfer through the partition counts for the partition and for its disk, while one sent to
// the disk counts for the disk alone. The disk thus shows 1,024 + 512 bytes read in 2 reads, the
// partition 1,024 in 1.
TEST_F(DeviceControlTest, PerformanceCountersFollowReadsAndWrites) {
  std::vector<UCHAR> buffer(4096, 0x5A);
  ASSERT_EQ(Transfer(part_->DeviceObject, IRP_MJ_WRITE, 0, buffer.data(), 4096).status, STATUS_SUCCESS);
  ASSERT_EQ(Transfer(part_->DeviceObject, IRP_MJ_READ, 512, buffer.data(), 1024).status, STATUS_SUCCESS);
  ASSERT_EQ(Transfer(disk_->DeviceObject, IRP_MJ_READ, 0, buffer.data(), 512).status, STATUS_SUCCESS);
  DISK_PERFORMANCE part{}, disk{};
  ASSERT_EQ(Control(part_->DeviceObject, IOCTL_DISK_PERFORMANCE, nullptr, 0, &part, sizeof part).status,
            STATUS_SUCCESS);
  ASSERT_EQ(Control(disk_->DeviceObject, IOCTL_DISK_PERFORMANCE, nullptr, 0, &disk, sizeof disk).status,
            STATUS_SUCCESS);
  EXPECT_EQ(part.BytesWritten.QuadPart, 4096);
  EXPECT_EQ(part.BytesRead.QuadPart, 1024);
  EXPECT_EQ(part.ReadCount, 1u);
  EXPECT_EQ(part.WriteCount, 1u);
  EXPECT_EQ(part.QueueDepth, 0u);
  EXPECT_EQ(disk.BytesWritten.QuadPart, 4096);
  EXPECT_EQ(disk.BytesRead.QuadPart, 1024 + 512);
  EXPECT_EQ(disk.ReadCount, 2u);
  EXPECT_EQ(disk.QueueDepth, 0u);
  // The pool counts each request once, although a partition transfer appears in two devices'
  // counters: 2 reads and 1 write in total.
  EXPECT_EQ(pcb_->QlIoCounts.Sum(QlIoReads), 2u);
  EXPECT_EQ(pcb_->QlIoCounts.Sum(QlIoWrites), 1u);
  // The partition's offset 0 is byte 16,384 of the disk.
  EXPECT_EQ(Engine().storage[disk_][16384], 0x5A);
  // The byte just before the partition is untouched, so the write did not start too early.
  EXPECT_EQ(Engine().storage[disk_][16383], 0);
}

struct TransferCase {
  bool partition;
  LONGLONG offset;
  ULONG length;
  NTSTATUS status;
};

TEST_F(DeviceControlTest, ReadsAndWritesMustBeWholeSectorsInsideTheDevice) {
  const LONGLONG part_length = part_->Info.PartitionLength.QuadPart;
  const LONGLONG disk_length = LONGLONG(disk_->Length);
  // The cases cover a length that is not a multiple of 512, an unaligned offset, a range running
  // 512 bytes past the end, a start exactly at the end and a negative offset. The last whole
  // sector, at length - 512, is the highest offset that succeeds.
  const TransferCase cases[] = {
      {true, 0, 600, STATUS_INVALID_PARAMETER},
      {true, part_length - 512, 1024, STATUS_INVALID_PARAMETER},
      {true, 100, 512, STATUS_INVALID_PARAMETER},
      {true, part_length - 512, 512, STATUS_SUCCESS},
      {false, 0, 600, STATUS_INVALID_PARAMETER},
      {false, disk_length - 512, 1024, STATUS_INVALID_PARAMETER},
      {false, disk_length, 512, STATUS_INVALID_PARAMETER},
      {false, -512, 512, STATUS_INVALID_PARAMETER},
      {false, disk_length - 512, 512, STATUS_SUCCESS},
  };
  std::vector<UCHAR> buffer(2048);
  for (const TransferCase& c : cases) {
    PDEVICE_OBJECT device = c.partition ? part_->DeviceObject : disk_->DeviceObject;
    // Reads and writes must pass the same checks, so each case runs once as either.
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
      EXPECT_EQ(Transfer(device, major, c.offset, buffer.data(), c.length).status, c.status)
          << (c.partition ? "partition" : "disk") << " offset " << c.offset << " length " << c.length;
    }
  }
  // Refused requests never reached the map engine and left no queue depth behind.
  EXPECT_EQ(Engine().started.size(), 4u);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).QueueDepth, 0u);
}

TEST_F(DeviceControlTest, OfflineOrUnboundDisksRefuseTransfers) {
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Transfer(offline_disk_->DeviceObject, IRP_MJ_READ, 0, buffer.data(), 512).status,
            STATUS_DEVICE_OFF_LINE);
  // With the disk online again, only the missing control block can cause the second refusal, so
  // the two reasons are tested apart.
  offline_disk_->OnlineState = QL_ONLINE;
  offline_disk_->Pcb = nullptr;
  EXPECT_EQ(Transfer(offline_disk_->DeviceObject, IRP_MJ_WRITE, 0, buffer.data(), 512).status,
            STATUS_DEVICE_OFF_LINE);
  // Both transfers were turned away before reaching the map engine.
  EXPECT_TRUE(Engine().started.empty());
  // The control device answers with no data.
  Result r = Transfer(gQlControlDevice, IRP_MJ_READ, 0, buffer.data(), 512);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The read succeeds with a byte count of 0 although 512 bytes were asked for.
  EXPECT_EQ(r.information, 0u);
}

}  // namespace
