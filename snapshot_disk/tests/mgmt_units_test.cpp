// Storage-unit operations on disk images: reserve and release (13, 14), available units (15),
// unit GUIDs (16, 17) and the unit filters.
#include <fcntl.h>
#include <unistd.h>

#include "front_fixture.h"
#include "snapshot_disk/poolreader/tests/pool_fixture.h"

using namespace fronttest;

namespace {

// Drives storage-unit requests against small disk images and checks the answer from three sides:
// the status inside the request, the device stack of the disk, and the raw bytes of its image. The
// fixture starts three 8 MiB images as local disks, and helpers build a request, send it and hand
// back the status it carries. Reading through the top of a disk's stack shows what an attached
// filter does to others, while reading the image file goes round the driver. Order matters inside
// a test, because filters, written GUIDs and mounted flags stay in force for the steps that
// follow.
constexpr ULONGLONG kMiB = 1024 * 1024;

// Gives a repeatable GUID whose bytes step by 13 from the seed, wrapping at 256. Seed 1 gives 1,
// 14, 27 up to 196, and seed 2 differs from it in all 16 bytes, so a partial write or a mix-up of
// two units shows in a comparison.
GUID MakeGuid(UCHAR seed) {
  GUID g;
  auto* bytes = reinterpret_cast<UCHAR*>(&g);
  for (int i = 0; i < 16; ++i) bytes[i] = UCHAR(seed + i * 13);
  return g;
}

// Reads through the host file, so the result does not depend on any filter on the disk. A failed
// open or short read is recorded as a test failure but does not stop the caller, which then gets
// bytes that are still zero.
std::vector<UCHAR> ReadImage(const std::string& path, off_t offset, size_t length) {
  std::vector<UCHAR> bytes(length);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, bytes.data(), length, offset), ssize_t(length));
  close(fd);
  return bytes;
}

// Disks: 0 blank; 1 holds the active (system) partition; 2 has an inactive partition.
class UnitTest : public FrontTest {
 protected:
  // The position in this list is the disk number that the tests pass as a unit number. At 512
  // bytes a sector each image has 16384 sectors, so a partition of 8192 sectors from sector 2048
  // ends at 10240, well inside the disk.
  void SetUp() override {
    FrontTest::SetUp();
    paths_ = StartDisksWith({{8 * kMiB, {}},
                             {8 * kMiB, {{2048, 8192, PARTITION_IFS, true}}},
                             {8 * kMiB, {{2048, 8192, PARTITION_IFS, false}}}});
  }
  std::vector<std::string> StartDisksWith(
      const std::vector<std::pair<ULONGLONG, std::vector<Part>>>& disks) {
    // Images are written before the disks start, so the partition tables are in place.
    std::vector<ULONGLONG> sizes;
    for (auto& d : disks) sizes.push_back(d.first);
    // The directory is made once and reused if it exists already. mkdtemp writes the final name
    // over the X characters, so the pattern has to be a writable array and not a string literal.
    if (dir_.empty()) {
      char pattern[] = "/tmp/zhk-front-XXXXXX";
      dir_ = mkdtemp(pattern);
    }
    std::vector<std::string> paths;
    std::vector<zhk::kernel::LocalDiskImage> images;
    for (size_t i = 0; i < disks.size(); ++i) {
      std::string path = (dir_ / ("unit" + std::to_string(i) + ".img")).string();
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // Extending a new file fills it with zeros, which is what makes disk 0 blank.
      EXPECT_EQ(ftruncate(fd, off_t(disks[i].first)), 0);
      close(fd);
      // A disk without partitions gets no partition table at all, so its sector 0 stays zero; the
      // GUID sector test compares against that.
      if (!disks[i].second.empty()) WriteMbr(path, disks[i].second);
      paths.push_back(path);
      images.push_back({ULONG(i), path});
    }
    EXPECT_EQ(zhk::kernel::StartLocalDisks(images), STATUS_SUCCESS);
    return paths;
  }
  // Sends one unit record and returns the operation's own answer. Two statuses are involved: the
  // send must succeed even when the operation is refused, and the refusal is found in
  // request.status. The whole reply is kept in last_ for tests that read values back from the
  // payload. Without a guid argument the record carries a zeroed identity.
  ULONG UnitOp(ULONG op, ULONG unit, const GUID& guid = GUID{}) {
    QlMgmtRequest request = MakeRequest(op);
    storageinfo info{};
    info.gsiVersion = 1;
    info.gsiUnitId = guid;
    info.gsiUnitNumber = unit;
    // For these operations the record lies at the very start of the payload, unlike WriteGuids,
    // where the records follow a count.
    std::memcpy(request.payload, &info, sizeof info);
    EXPECT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
    last_ = request;
    return request.status;
  }
  // Takes the count apart from the list, so that a test can claim more units than it describes,
  // such as a count of 9 with one record. The reply is not stored in last_.
  ULONG WriteGuids(const std::vector<std::pair<ULONG, GUID>>& units, ULONG count) {
    QlMgmtRequest request = MakeRequest(QlOpWriteGuidOnDisk);
    QlPayloadPutUlong(request.payload, qlpayload::kUnitCount, count);
    // The cap keeps the records inside the array that the payload has for them, whatever list is
    // passed.
    for (size_t i = 0; i < units.size() && i < QL_MAX_UNITS; ++i) {
      storageinfo info{};
      info.gsiVersion = 1;
      info.gsiUnitNumber = units[i].first;
      info.gsiUnitId = units[i].second;
      std::memcpy(request.payload + qlpayload::kUnits + i * sizeof info, &info, sizeof info);
    }
    EXPECT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
    return request.status;
  }
  // Opens the disk by name and reads the 512 bytes at byte 512 through the topmost device, so an
  // attached filter sees the request first. An open that fails is returned as the status, with the
  // buffer left as it was.
  NTSTATUS ReadWhole(ULONG disk, PVOID buffer) {
    // One character is built for the number, so this works for disks 0 to 9.
    std::u16string path = u"\\Device\\Harddisk" + std::u16string(1, char16_t(u'0' + disk)) + u"\\Partition0";
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top);
    if (!NT_SUCCESS(status)) return status;
    status = Transfer(top, IRP_MJ_READ, 512, buffer, 512).status;
    // The file object holds the reference gained by opening, so it is dropped after the transfer,
    // when the device is no longer needed.
    ObDereferenceObject(file);
    return status;
  }
  // Makes a local disk's number look like one handed out by this driver, by overwriting the first
  // slot of the first chunk. The list must already hold a chunk: in an empty list Flink leads back
  // to the list head, and the write would land outside a chunk.
  void MarkAsVirtualDisk(ULONG number) {
    QlDiskNumberChunk* chunk = CONTAINING_RECORD(Ctl()->DiskNumberList.Flink, QlDiskNumberChunk, Link);
    chunk->Slots[0] = number;
  }
  // Image paths indexed by disk number.
  std::vector<std::string> paths_;
  QlMgmtRequest last_{};
};

TEST_F(UnitTest, ReserveAndReleaseWithTheFilterAttachedAndDetached) {
  UCHAR sector[512];
  ASSERT_EQ(ReadWhole(0, sector), STATUS_SUCCESS);

  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0), QL_SUCCESS);
  QlUnitFilterExtension* filter = QlGetUnitFilter(0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Kind, ULONG(QlKindUnitReserved));
  // The filter sits directly on the disk's own device, the same object whose AttachedDevice must
  // be null again after the release.
  EXPECT_EQ(filter->LowerDevice, zhk::kernel::LocalDiskDevice(0, 0));
  EXPECT_EQ(ReadWhole(0, sector), STATUS_DEVICE_OFF_LINE) << "a reserved unit is off line to others";
  DISK_GEOMETRY g{};
  // Sent to the filter's device itself, to show that control requests are turned away as reads
  // are.
  EXPECT_EQ(Control(filter->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status,
            STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0), QL_SUCCESS) << "reserving again keeps the filter";
  // The same pointer proves that no second filter was stacked on the first, so one release is
  // enough to undo both reservations.
  EXPECT_EQ(QlGetUnitFilter(0), filter);

  EXPECT_EQ(UnitOp(QlOpReleaseStorageUnit, 0), QL_SUCCESS);
  EXPECT_EQ(QlGetUnitFilter(0), nullptr);
  // Looks at the lower device too, since a filter could be missing from the lookup and still be
  // attached.
  EXPECT_EQ(zhk::kernel::LocalDiskDevice(0, 0)->AttachedDevice, nullptr);
  EXPECT_EQ(ReadWhole(0, sector), STATUS_SUCCESS);
  EXPECT_EQ(UnitOp(QlOpReleaseStorageUnit, 0), QL_SUCCESS) << "no filter: nothing to do";
}

TEST_F(UnitTest, AnAttachedFilterPassesRequestsThrough) {
  const GUID guid = MakeGuid(7);
  // The GUID goes on the disk before the filter is attached, so the read below has known content
  // to bring back through it.
  ASSERT_EQ(WriteGuids({{0, guid}}, 1), QL_SUCCESS);
  ASSERT_EQ(QlAttachToStorageUnit(0), STATUS_SUCCESS);
  QlUnitFilterExtension* filter = QlGetUnitFilter(0);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Kind, ULONG(QlKindUnitAttached));
  UCHAR sector[512];
  ASSERT_EQ(ReadWhole(0, sector), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(sector, &guid, sizeof guid), 0);
  DISK_GEOMETRY g{};
  ASSERT_EQ(Control(filter->DeviceObject, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g).status,
            STATUS_SUCCESS);
  // An 8 MiB disk answers 8 cylinders, so the geometry comes from the disk below and not from the
  // filter.
  EXPECT_EQ(g.Cylinders.QuadPart, 8);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0), QL_SUCCESS);
  EXPECT_EQ(filter->Kind, ULONG(QlKindUnitReserved)) << "the same filter becomes reserved";
}

TEST_F(UnitTest, ReservationRefusals) {
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 1), QL_BAD_UNIT_NUMBER) << "the system disk";
  // Disk 2 is otherwise free, so the mounted volume on partition 1 is the reason for this refusal.
  // The flag is cleared again below, so that the later refusal of disk 2 rests on its number
  // alone.
  ASSERT_TRUE(zhk::kernel::SetLocalVolumeMounted(2, 1, true));
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 2), QL_BAD_UNIT_NUMBER) << "a mounted volume";
  ASSERT_TRUE(zhk::kernel::SetLocalVolumeMounted(2, 1, false));
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 3), QL_BAD_UNIT_NUMBER) << "no such disk";
  // Numbers far outside the disk range must be refused before they are used to find a disk.
  // 0xFFFFFFFF and 0x80000000 would be negative if compared as signed values.
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 256), QL_BAD_UNIT_NUMBER);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0xFFFFFFFF), QL_BAD_UNIT_NUMBER);
  EXPECT_EQ(UnitOp(QlOpReleaseStorageUnit, 0x80000000), QL_BAD_UNIT_NUMBER);
  MarkAsVirtualDisk(2);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 2), QL_BAD_UNIT_NUMBER) << "this driver's own disk";
  EXPECT_EQ(QlGetUnitFilter(2), nullptr);
  // A refusal must not leave a half-made filter behind on any of the three disks.
  for (ULONG n = 0; n < 3; ++n) EXPECT_EQ(zhk::kernel::LocalDiskDevice(n, 0)->AttachedDevice, nullptr);
}

TEST_F(UnitTest, AUnitOfAPoolIsNotReleased) {
  ASSERT_EQ(UnitOp(QlOpReserveStorageUnit, 2), QL_SUCCESS);
  QlPoolExtension* pool = MakePool("P", true, NewPcb());
  // Membership is read from the pool's saved request: a count of 1 and a first record naming unit
  // 2 are enough to tie the unit to the pool.
  QlPayloadPutUlong(pool->SavedRequest, qlpayload::kUnitCount, 1);
  QlPayloadPutUlong(pool->SavedRequest, qlpayload::kUnits + offsetof(storageinfo, gsiUnitNumber), 2);
  EXPECT_EQ(UnitOp(QlOpReleaseStorageUnit, 2), QL_DISK_IN_USE);
  EXPECT_NE(QlGetUnitFilter(2), nullptr);
}

TEST_F(UnitTest, WritesTheUnitGuidSectorAtByte512) {
  // Filled with a non-zero pattern so that the zero check on bytes 16 to 511 proves the whole
  // sector is rewritten; on blank disk 0 the same check would pass even if just 16 bytes were
  // written.
  std::vector<UCHAR> junk(512, 0xCC);
  int fd = open(paths_[2].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(pwrite(fd, junk.data(), 512, 512), 512);
  close(fd);
  const GUID a = MakeGuid(1), b = MakeGuid(2);
  ASSERT_EQ(UnitOp(QlOpReserveStorageUnit, 2), QL_SUCCESS);  // written below the reserved filter
  // Covers both situations in one request: unit 0 has no filter, and unit 2 has one that refuses
  // outside reads.
  EXPECT_EQ(WriteGuids({{0, a}, {2, b}}, 2), QL_SUCCESS);
  for (auto [path, guid] : {std::pair{paths_[0], a}, std::pair{paths_[2], b}}) {
    std::vector<UCHAR> sector = ReadImage(path, 512, 512);
    EXPECT_EQ(std::memcmp(sector.data(), &guid, 16), 0) << path;
    EXPECT_TRUE(std::all_of(sector.begin() + 16, sector.end(), [](UCHAR c) { return c == 0; })) << path;
  }
  EXPECT_EQ(ReadImage(paths_[0], 0, 512), std::vector<UCHAR>(512, 0)) << "sector 0 untouched";

  // A unit number past the disks stops the operation; so does a count above 8.
  EXPECT_EQ(WriteGuids({{3, a}}, 1), QL_BAD_UNIT_ID);
  // The record is a valid one for unit 0, so the count alone causes the refusal.
  EXPECT_EQ(WriteGuids({{0, a}}, 9), QL_BAD_UNIT_ID);
  EXPECT_EQ(WriteGuids({{0, a}}, 0xFFFFFFFF), QL_BAD_UNIT_ID);
  // An empty list is a success with nothing to write, not an error.
  EXPECT_EQ(WriteGuids({}, 0), QL_SUCCESS);
}

// A unit is held as the identity it was first reserved as: reserving it again as that identity is
// answered as before, as another one is refused, and so is writing another identity on it (two pool
// creations racing for one shared disk from two nodes each gave it an identity of their own). Once
// released it may be reserved as any.
TEST_F(UnitTest, AUnitReservedAsOneIdentityIsNotTakenAsAnother) {
  const GUID a = MakeGuid(1), b = MakeGuid(2);
  ASSERT_EQ(WriteGuids({{0, a}}, 1), QL_SUCCESS);
  ASSERT_EQ(UnitOp(QlOpReserveStorageUnit, 0, a), QL_SUCCESS);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0, a), QL_SUCCESS) << "again as the same identity";
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0, b), QL_DISK_IN_USE);
  // Accepted, but it must not clear the identity already held: the next step still sees b refused
  // because the unit is held as a.
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0), QL_SUCCESS) << "a record without an identity tells nothing";
  EXPECT_EQ(WriteGuids({{0, b}}, 1), QL_BAD_UNIT_ID);
  std::vector<UCHAR> sector = ReadImage(paths_[0], 512, 512);
  EXPECT_EQ(std::memcmp(sector.data(), &a, 16), 0) << "the identity it is reserved as stays";
  EXPECT_EQ(WriteGuids({{0, a}}, 1), QL_SUCCESS);
  ASSERT_NE(QlGetUnitFilter(0), nullptr);
  EXPECT_EQ(QlGetUnitFilter(0)->Kind, ULONG(QlKindUnitReserved));

  // Releasing ends the hold, so the write of b that was refused above now goes through.
  ASSERT_EQ(UnitOp(QlOpReleaseStorageUnit, 0), QL_SUCCESS);
  ASSERT_EQ(WriteGuids({{0, b}}, 1), QL_SUCCESS);
  EXPECT_EQ(UnitOp(QlOpReserveStorageUnit, 0, b), QL_SUCCESS);
}

TEST_F(UnitTest, FindsTheUnitOfAGuid) {
  const GUID a = MakeGuid(1), b = MakeGuid(2), c = MakeGuid(3);
  ASSERT_EQ(WriteGuids({{0, a}, {2, b}}, 2), QL_SUCCESS);
  // The unit number in the request is a starting hint, and the reply overwrites it with the unit
  // found. Here the hint is right; below, 0 is a wrong hint and 999 is past the disks, and neither
  // stops the search.
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 2, b), QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(last_.payload, offsetof(storageinfo, gsiUnitNumber)), 2u);
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 0, b), QL_SUCCESS) << "found by searching";
  EXPECT_EQ(QlPayloadGetUlong(last_.payload, offsetof(storageinfo, gsiUnitNumber)), 2u);
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 999, a), QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(last_.payload, offsetof(storageinfo, gsiUnitNumber)), 0u);
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 0, c), QL_BAD_UNIT_ID);
  // A GUID that only a pool's homeblock holds: disk 1 becomes a pool's unit (its boot sector
  // stays), and the unit GUID of its homeblocks finds it.
  fixture::PoolWriter writer(1, 8 * kMiB / 512, 64, "P");
  writer.CreatePool();
  int fd = open(paths_[1].c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t>& image = writer.images[0];
  // Copies the pool image from byte 512 on, leaving sector 0 and its partition table alone. Disk 1
  // thus remains the system disk and can still be found by GUID.
  ASSERT_EQ(pwrite(fd, image.data() + 512, image.size() - 512, 512), ssize_t(image.size() - 512));
  close(fd);
  GUID d;
  std::memcpy(&d, writer.UnitGuid(0).data(), sizeof d);
  // The homeblocks just written must not make an unknown GUID match.
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 0, c), QL_BAD_UNIT_ID);
  EXPECT_EQ(UnitOp(QlOpGetUnitNoByGuid, 0, d), QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(last_.payload, offsetof(storageinfo, gsiUnitNumber)), 1u);
  // Operation 18 is not answered.
  EXPECT_EQ(UnitOp(QlOpGetGuidByUnit, 0, a), QL_NOT_SUPPORTED);
}

TEST_F(UnitTest, ListsAvailableUnitsWithTheirCountsAndAsksForMoreRoom) {
  // Disks 0 and 2 are free; 1 is the system disk.
  QlMgmtRequest request = MakeRequest(QlOpGetAvailableStorageUnits);
  ASSERT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
  // No list length or buffer was filled in, so the answer tells the caller how much to bring: two
  // free units at 40 bytes a record make 80.
  EXPECT_EQ(request.status, QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(QlPayloadGetUlong(request.payload, qlpayload::kListByteLength), 80u);
  EXPECT_EQ(QlPayloadGetUlong(request.payload, qlpayload::kListCount), 0u);

  std::vector<storageinfo> units(2);
  // The pattern shows afterwards which fields the driver filled and which it left.
  std::memset(units.data(), 0xAB, 80);
  // Marks this range as the caller's memory while the scope lives, which is what lets the UserMode
  // request below write to it.
  zhk::kernel::UserMemoryScope scope(units.data(), 80);
  request = MakeRequest(QlOpGetAvailableStorageUnits);
  QlPayloadPutUlong(request.payload, qlpayload::kListByteLength, 80);
  // The payload carries a 32-bit cookie in place of a pointer; the registration ties it to the
  // address and length.
  const ULONG cookie = RegisterCallerBuffer(units.data(), 80);
  QlPayloadPutUlong(request.payload, qlpayload::kListBuffer, cookie);
  ASSERT_EQ(SendMgmt(&request, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_SUCCESS);
  ASSERT_EQ(QlPayloadGetUlong(request.payload, qlpayload::kListCount), 2u);
  ULONG expected_units[] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(units[i].gsiUnitNumber, expected_units[i]);
    EXPECT_EQ(units[i].gsiUnitType, 1u);
    EXPECT_EQ(units[i].gsiCapacityUnits, QL_CAPACITY_MB);
    EXPECT_EQ(units[i].gsiUnitCapacity, 8u);
    EXPECT_EQ(units[i].gsiUnitOptions, 0xABABABABu) << "other fields untouched";
  }

  // The cookie names a buffer only in the request that carries it, and only as long as it says.
  std::memset(units.data(), 0xAB, 80);
  // Drops the registration, so the same cookie value no longer leads to a buffer although the
  // memory is still there.
  ClearCallerBuffers();
  request = MakeRequest(QlOpGetAvailableStorageUnits);
  QlPayloadPutUlong(request.payload, qlpayload::kListByteLength, 80);
  QlPayloadPutUlong(request.payload, qlpayload::kListBuffer, cookie);
  ASSERT_EQ(SendMgmt(&request, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_NO_MEMORY);
  // Registered one byte shorter than the 80 that the request claims, so the claim is not believed.
  QlPayloadPutUlong(request.payload, qlpayload::kListBuffer, RegisterCallerBuffer(units.data(), 79));
  ASSERT_EQ(SendMgmt(&request, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_NO_MEMORY);
  EXPECT_EQ(units[0].gsiUnitNumber, 0xABABABABu) << "a refused buffer is not written";

  // A buffer the caller does not own is not written.
  std::vector<storageinfo> foreign(2);
  request = MakeRequest(QlOpGetAvailableStorageUnits);
  QlPayloadPutUlong(request.payload, qlpayload::kListByteLength, 80);
  // This buffer is registered with the right length but lies in no user memory scope, which
  // separates the ownership check from the cookie check.
  QlPayloadPutUlong(request.payload, qlpayload::kListBuffer, RegisterCallerBuffer(foreign.data(), 80));
  ASSERT_EQ(SendMgmt(&request, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_NO_MEMORY);
  QlPayloadPutUlong(request.payload, qlpayload::kListBuffer, 12345);
  ASSERT_EQ(SendMgmt(&request, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_NO_MEMORY);

  // Reserved, mounted and own disks are not available; with none left the answer is 0.
  ASSERT_EQ(UnitOp(QlOpReserveStorageUnit, 0), QL_SUCCESS);
  ASSERT_TRUE(zhk::kernel::SetLocalVolumeMounted(2, 1, true));
  request = MakeRequest(QlOpGetAvailableStorageUnits);
  ASSERT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
  // With nothing to list, the missing buffer is no longer an error: zero bytes are needed, so the
  // status is success and not the too-small answer seen at the start.
  EXPECT_EQ(request.status, QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(request.payload, qlpayload::kListByteLength), 0u);
  EXPECT_EQ(QlPayloadGetUlong(request.payload, qlpayload::kListCount), 0u);
}

}  // namespace
