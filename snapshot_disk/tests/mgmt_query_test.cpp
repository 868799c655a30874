// Query operations: resource information (9) with its MB rounding, lists (10) and pool counters
// (11).
#include <fcntl.h>
#include <unistd.h>

#include "front_fixture.h"

using namespace fronttest;

namespace {

constexpr ULONGLONG kMiB = 1024 * 1024;

// The entry starts zero-filled and the copy stops one byte short of the field, so a long name is
// cut but still terminated.
TestName Name(const char* name, ULONG family, ULONG snapshot, ULONG sectors, LONGLONG created,
              UCHAR letter = 0) {
  TestName e{};
  std::strncpy(e.Name, name, sizeof e.Name - 1);
  e.FamilyNumber = family;
  e.SnapshotNumber = snapshot;
  e.SizeSectors = sectors;
  e.CreationTime = created;
  e.DriveLetter = letter;
  return e;
}

// Gives each test one online pool, "Pool1", bound to a control block with known values. Tests
// change pcb_ and pool_ directly before sending a request, so the answers must follow the current
// contents of those objects.
class QueryTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    pcb_ = NewPcb();
    // 1,000 segments of 64 sectors of 512 bytes are 32,768,000 bytes, or 31.25 MB. The fraction is
    // deliberate, as it makes the rounding of the capacity visible.
    pcb_->TotalSegments = 1000;
    pcb_->SegmentSize = 64;
    pcb_->FreeSegments = 700;
    // The two times share their upper half and differ in the lower one, so a swap of the fields or
    // a wrong low half shows up.
    pcb_->CreationTime = 0x01D0000012345678;
    pcb_->UpdateTime = 0x01D0000087654321;
    pcb_->HighestUnit = 2;
    pcb_->LowestUnit = 1;
    pcb_->OdsMajorVersion = 0;
    pcb_->OdsMinorVersion = 1;
    pcb_->MaxVirtualDisks = 8;
    pcb_->MaxUnits = 8;
    pcb_->HomeblockSeqNo = 7;
    pcb_->UnitCount = 2;
    pool_ = MakePool("Pool1", true, pcb_);
  }
  // Operation 9 on `type` and `name` in pool `pool`.
  QlMgmtRequest Info(const char* pool, ULONG type, const char* name = "", ULONG unit = 0) {
    // Returns the whole request by value, so callers check its status and then read the answer out
    // of the same payload that carried the question. A failed send is recorded without ending the
    // test.
    QlMgmtRequest request = MakeRequest(QlOpGetResourceInfo);
    UCHAR* r = request.payload;
    QlPayloadPutUlong(r, 0, 1);
    // At most 32 characters are copied, and a name of exactly 32 gets no terminator from this
    // call.
    std::strncpy(reinterpret_cast<char*>(r + qlresource::kPoolName), pool, 32);
    std::strncpy(reinterpret_cast<char*>(r + qlresource::kResourceName), name, 32);
    QlPayloadPutUlong(r, qlresource::kType, type);
    QlPayloadPutUlong(r, qlresource::kUnitNumber, unit);
    EXPECT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
    return request;
  }
  // The offset counts from the start of the payload, not of the request. Fields of a type-specific
  // answer therefore need qlresource::kUnion added to their offset in the structure.
  static ULONG At(const QlMgmtRequest& request, ULONG offset) {
    return QlPayloadGetUlong(request.payload, offset);
  }
  QLCB* pcb_ = nullptr;
  QlPoolExtension* pool_ = nullptr;
};

TEST_F(QueryTest, PoolInformation) {
  QlMgmtRequest r = Info("pool1", QL_RESOURCE_POOL);  // names compare without case
  ASSERT_EQ(r.status, QL_SUCCESS);
  const ULONG u = qlresource::kUnion;
  // The request asked for "pool1". The answer carries the pool's stored spelling.
  EXPECT_STREQ(reinterpret_cast<const char*>(r.payload + qlresource::kResourceName), "Pool1");
  EXPECT_EQ(At(r, qlresource::kCapacity), 32u) << "1,000 segments of 64 sectors: 31.25 MB up to 32";
  EXPECT_EQ(At(r, qlresource::kCapacityUnits), QL_CAPACITY_MB);
  EXPECT_EQ(QlPayloadGetUlonglong(r.payload, u + offsetof(_qlpoolinfo, gpiCreationDate)),
            0x01D0000012345678u);
  EXPECT_EQ(QlPayloadGetUlonglong(r.payload, u + offsetof(_qlpoolinfo, gpiDateMemberMod)),
            0x01D0000087654321u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiHighestUnit)), 2u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiLowestUnit)), 1u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiNoOfFreeSeg)), 700u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiODSMinorVer)), 1u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiMaxFamily)), 8u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiMaxUnits)), 8u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiSegSize)), 64u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiHomeBlockSeqNo)), 7u);
  EXPECT_EQ(At(r, u + offsetof(_qlpoolinfo, gpiUnitCount)), 2u);

  // 1,024 segments of 64 sectors are 65,536 sectors, which is 32 MB with nothing left over. The
  // second query also shows that the capacity is worked out again from the control block for each
  // request.
  pcb_->TotalSegments = 1024;  // exactly 32 MB: no rounding
  EXPECT_EQ(At(Info("Pool1", QL_RESOURCE_POOL), qlresource::kCapacity), 32u);
}

TEST_F(QueryTest, ResourceRefusals) {
  EXPECT_EQ(Info("Nope", QL_RESOURCE_POOL).status, QL_NO_SUCH_POOL);
  EXPECT_EQ(Info("Pool1", 0).status, QL_BAD_RESOURCE_TYPE);
  EXPECT_EQ(Info("Pool1", 5).status, QL_BAD_RESOURCE_TYPE);
  EXPECT_EQ(Info("Pool1", QL_RESOURCE_VIRTUAL_DISK, "Missing").status, QL_NO_SUCH_DISK);
  EXPECT_EQ(Info("Pool1", QL_RESOURCE_STORAGE_UNIT, "", 0).status, QL_BAD_UNIT_NUMBER) << "no disks";
  EXPECT_EQ(Info("Pool1", QL_RESOURCE_STORAGE_UNIT, "", 0xFFFFFFFF).status, QL_BAD_UNIT_NUMBER);
  // An offline pool is found and refused as offline, whereas an online pool without a control
  // block is answered as if it did not exist.
  MakePool("Down", false, nullptr);
  EXPECT_EQ(Info("Down", QL_RESOURCE_POOL).status, QL_POOL_OFFLINE);
  MakePool("NoBlock", true, nullptr);
  EXPECT_EQ(Info("NoBlock", QL_RESOURCE_POOL).status, QL_NO_SUCH_POOL);
  // A pool name that fills its slot without a terminator is still read within the slot.
  QlMgmtRequest request = MakeRequest(QlOpGetResourceInfo);
  // The fill also overwrites the resource type. The answer is still QL_NO_SUCH_POOL and not
  // QL_BAD_RESOURCE_TYPE, so the pool lookup comes before the type check.
  std::memset(request.payload, 'A', sizeof request.payload);
  ASSERT_EQ(SendMgmt(&request).status, STATUS_SUCCESS);
  EXPECT_EQ(request.status, QL_NO_SUCH_POOL);
}

// A megabyte is 2,048 sectors here. The 205,824 sectors make 100.5 MB and are reported as 101,
// while 1,024 sectors make 0.5 MB and are reported as 0. Sizes below one megabyte are thus not
// rounded up to 1.
TEST_F(QueryTest, VirtualDiskAndSnapshotSizesInMegabytes) {
  // 100.5 MB virtual disk with a snapshot owning 0.5 MB, and a 0.5 MB virtual disk.
  const ULONG vd_sectors = 205824;  // 100.5 MB
  QLUCB* vd = MakeDisk(pool_, 40, "Data", ULONGLONG(vd_sectors) * 512, 0, 3);
  vd->DriveLetter = 'F';
  // The snapshot's device has the full size of its virtual disk, while its name entry below holds
  // only the 1,024 sectors it owns. The two sizes feed different answers: capacity 101 and
  // gsnpiDelSpace 0.
  MakeDisk(pool_, 41, "Data-snap", ULONGLONG(vd_sectors) * 512, 2, 3);
  MakeDisk(pool_, 42, "Tiny", 1024 * 512, 0, 4);
  SetNames(pcb_, {Name("Data", 3, 0, vd_sectors, 111), Name("Data-snap", 3, 2, 1024, 222),
                  Name("Tiny", 4, 0, 1024, 333)});
  // Sets the flag word of family 3 only. "Data" then reports its whole size as gsnpiDelSpace,
  // while "Tiny" belongs to family 4, whose word is left alone.
  SetFamilyMask(pcb_, 3, 1);
  const ULONG u = qlresource::kUnion;

  // The lower-case name finds "Data", so disk names are matched without regard to case, just as
  // pool names are.
  QlMgmtRequest r = Info("Pool1", QL_RESOURCE_VIRTUAL_DISK, "data");
  ASSERT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(At(r, qlresource::kCapacity), 101u);
  EXPECT_EQ(At(r, qlresource::kCapacityUnits), QL_CAPACITY_MB);
  EXPECT_EQ(QlPayloadGetUlonglong(r.payload, u + offsetof(snapinfo, gsnpiCreatedDate)), 111u);
  // The letter comes from the disk object, since the name entry for "Data" was built with letter
  // 0.
  EXPECT_EQ(r.payload[u + offsetof(snapinfo, gsnpiDriveString)], 'F');
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiUnitNumber)), 40u);
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiDelSpace)), 101u) << "family flag word 1";
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiFamilyNumber)), 3u);
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiSnapNumber)), 0u);

  r = Info("Pool1", QL_RESOURCE_SNAPSHOT, "Data-snap");
  ASSERT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(At(r, qlresource::kCapacity), 101u) << "the size of its virtual disk";
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiDelSpace)), 0u) << "0.5 MB is reported as 0";
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiSnapNumber)), 2u);
  EXPECT_EQ(r.payload[u + offsetof(snapinfo, gsnpiDriveString)], 0);

  r = Info("Pool1", QL_RESOURCE_VIRTUAL_DISK, "Tiny");
  ASSERT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(At(r, qlresource::kCapacity), 0u) << "0.5 MB reports 0";
  EXPECT_EQ(At(r, u + offsetof(snapinfo, gsnpiDelSpace)), 0u) << "family flag word not 1";
}

TEST_F(QueryTest, StorageUnitInformationOnADiskImage) {
  // The image is 8.5 MiB long. The capacity below is 8 because only whole cylinders count, so the
  // last half MiB is dropped and not rounded up as a pool's size is.
  StartDisks({8 * kMiB + 512 * 1024});
  QlMgmtRequest reserve = MakeRequest(QlOpReserveStorageUnit);
  ASSERT_EQ(SendMgmt(&reserve).status, STATUS_SUCCESS);
  ASSERT_EQ(reserve.status, QL_SUCCESS);
  storageinfo saved{};
  saved.gsiUnitNumber = 0;
  saved.gsiUnitType = 2;
  for (int i = 0; i < 16; ++i) reinterpret_cast<UCHAR*>(&saved.gsiUnitId)[i] = UCHAR(0x40 + i);
  // The saved request holds a unit count followed by the unit records. The unit's type and
  // identifier are answered from this record, while its capacity comes from the disk image.
  QlPayloadPutUlong(pool_->SavedRequest, qlpayload::kUnitCount, 1);
  std::memcpy(pool_->SavedRequest + qlpayload::kUnits, &saved, sizeof saved);

  QlMgmtRequest r = Info("Pool1", QL_RESOURCE_STORAGE_UNIT, "", 0);
  ASSERT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(At(r, qlresource::kCapacity), 8u) << "8 cylinders of 1 MiB";
  EXPECT_EQ(At(r, qlresource::kUnitCapacity), 8u);
  EXPECT_EQ(At(r, qlresource::kCapacityUnits), QL_CAPACITY_MB);
  EXPECT_EQ(At(r, qlresource::kUnitCapacityUnits), QL_CAPACITY_MB);
  EXPECT_EQ(At(r, qlresource::kUnitType), 2u);
  EXPECT_EQ(std::memcmp(r.payload + qlresource::kUnitId, &saved.gsiUnitId, 16), 0);
}

// The caller first learns the required length from a refusal, then sends the same request again.
// The length demanded is 66 bytes for each pool, although the names are written 33 bytes apart.
TEST_F(QueryTest, ListOfPoolsAsksForMoreRoomThenAnswersTheNames) {
  QlMgmtRequest r = MakeRequest(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOLS);
  {
    // Only the one bound pool so far; an offline pool is not listed.
    MakePool("Offline", false, nullptr);
    std::vector<char> names(66, 0);
    // The request is sent as UserMode, so the buffer is marked as user memory for as long as this
    // scope lives. The scope has to outlast the send.
    zhk::kernel::UserMemoryScope scope(names.data(), names.size());
    QlPayloadPutUlong(r.payload, qlpayload::kListByteLength, 66);
    // The payload has only a 32-bit field for the buffer, so it carries the value returned by the
    // registration instead of a pointer.
    QlPayloadPutUlong(r.payload, qlpayload::kListBuffer,
                      RegisterCallerBuffer(names.data(), ULONG(names.size())));
    ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
    EXPECT_EQ(r.status, QL_SUCCESS);
    EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 1u);
    EXPECT_STREQ(names.data(), "Pool1");
  }
  for (int i = 2; i <= 10; ++i) MakePool(("Pool" + std::to_string(i)).c_str(), true, NewPcb());
  std::vector<char> names(660, 0);
  zhk::kernel::UserMemoryScope scope(names.data(), names.size());
  // Ten pools need 10 * 66 = 660 bytes. The 528 offered here cover only eight, so the request is
  // refused even though ten names of 33 bytes would fit.
  QlPayloadPutUlong(r.payload, qlpayload::kListByteLength, 528);
  QlPayloadPutUlong(r.payload, qlpayload::kListBuffer,
                    RegisterCallerBuffer(names.data(), ULONG(names.size())));
  ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListByteLength), 660u);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 10u);
  EXPECT_EQ(names[0], 0) << "nothing written";

  // The request goes out unchanged: the refusal has already stored 660 in its length field, and
  // that now satisfies the check.
  ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 10u);
  // The names come back in the order in which the pools were created, each in its own 33-byte
  // slot.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::string(names.data() + i * 33), "Pool" + std::to_string(i + 1));
  }
}

TEST_F(QueryTest, ListOfAPoolsDisksAndUnits) {
  std::vector<TestName> entries;
  // Entries 1 to 4 have a nonzero snapshot number, so the list of a pool's disks is shown to
  // include snapshots as well.
  for (int i = 0; i < 5; ++i) entries.push_back(Name(("Disk" + std::to_string(i)).c_str(), 0, ULONG(i), 8, 0));
  SetNames(pcb_, entries);
  // The filler byte makes anything written past the last name visible.
  std::vector<char> buffer(330, 0x7F);
  zhk::kernel::UserMemoryScope scope(buffer.data(), buffer.size());
  ULONG handle = RegisterCallerBuffer(buffer.data(), ULONG(buffer.size()));

  QlMgmtRequest r = MakeRequest(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOL_DISKS);
  std::strcpy(reinterpret_cast<char*>(r.payload + qlpayload::kListPoolName), "Pool1");
  // One byte less than the 5 * 66 = 330 that five entries require, which tests the exact limit.
  QlPayloadPutUlong(r.payload, qlpayload::kListByteLength, 329);
  QlPayloadPutUlong(r.payload, qlpayload::kListBuffer, handle);
  ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListByteLength), 330u);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 5u);
  ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
  ASSERT_EQ(r.status, QL_SUCCESS);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(std::string(buffer.data() + 33 * i), "Disk" + std::to_string(i));
  // Five slots of 33 bytes end at offset 165, so this is the first byte that must keep its filler.
  EXPECT_EQ(buffer[165], 0x7F) << "five 33-byte slots, nothing after them";

  // Unit numbers of the pool from its saved request.
  QlPayloadPutUlong(pool_->SavedRequest, qlpayload::kUnitCount, 2);
  // Unit records in the saved request are 40 bytes apart, with the unit number 20 bytes into each.
  // The list packs the numbers into 4 bytes apiece, so two units fill the 8-byte length given
  // below.
  QlPayloadPutUlong(pool_->SavedRequest, qlpayload::kUnits + 20, 3);
  QlPayloadPutUlong(pool_->SavedRequest, qlpayload::kUnits + 40 + 20, 12);
  r = MakeRequest(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOL_UNITS);
  std::strcpy(reinterpret_cast<char*>(r.payload + qlpayload::kListPoolName), "Pool1");
  QlPayloadPutUlong(r.payload, qlpayload::kListByteLength, 8);
  QlPayloadPutUlong(r.payload, qlpayload::kListBuffer, handle);
  ASSERT_EQ(SendMgmt(&r, UserMode).status, STATUS_SUCCESS);
  ASSERT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 2u);
  EXPECT_EQ(QlPayloadGetUlong(reinterpret_cast<UCHAR*>(buffer.data()), 0), 3u);
  EXPECT_EQ(QlPayloadGetUlong(reinterpret_cast<UCHAR*>(buffer.data()), 4), 12u);

  // Snapshots alone and unknown types answer no entries; an unknown pool is refused.
  for (ULONG type : {QL_LIST_SNAPSHOTS, 0u, 99u}) {
    r = MakeRequest(QlOpListResource);
    QlPayloadPutUlong(r.payload, qlpayload::kListType, type);
    // The count starts at 77 so that the 0 checked below must have been written by the handler.
    QlPayloadPutUlong(r.payload, qlpayload::kListCount, 77);
    ASSERT_EQ(SendMgmt(&r).status, STATUS_SUCCESS);
    EXPECT_EQ(r.status, QL_SUCCESS);
    EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 0u);
  }
  r = MakeRequest(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOL_DISKS);
  std::strcpy(reinterpret_cast<char*>(r.payload + qlpayload::kListPoolName), "Other");
  ASSERT_EQ(SendMgmt(&r).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_NO_SUCH_POOL);
}

TEST_F(QueryTest, ListOfPoolsWhenNoneIsBound) {
  // The pool keeps its control block, so going offline is enough by itself to drop it from the
  // list. An empty list is a success, not an error.
  pool_->OnlineState = QL_OFFLINE;
  QlMgmtRequest r = MakeRequest(QlOpListResource);
  QlPayloadPutUlong(r.payload, qlpayload::kListType, QL_LIST_POOLS);
  ASSERT_EQ(SendMgmt(&r).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_SUCCESS);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kListCount), 0u);
}

TEST_F(QueryTest, PoolCounters) {
  // The seven counters get seven different values, so an answer that mixes up two of them fails.
  pcb_->CopyOuts = 1;
  pcb_->DiskReads = 2;
  pcb_->DiskWrites = 3;
  // The read and write totals are set by index through QlIoCounts, unlike the neighbouring
  // counters, which are plain fields.
  pcb_->QlIoCounts.Set(QlIoReads, 4);
  pcb_->QlIoCounts.Set(QlIoWrites, 5);
  pcb_->SplitReads = 6;
  pcb_->SplitWrites = 7;
  QlMgmtRequest r = MakeRequest(QlOpGetStats);
  std::strcpy(reinterpret_cast<char*>(r.payload), "Pool1");
  // This marker lands on gpsVersion, the first field of the statistics. It must survive the call,
  // because the operation fills in the counters and leaves the caller's version alone.
  QlPayloadPutUlong(r.payload, qlpayload::kPoolStats, 0xFEED);
  ASSERT_EQ(SendMgmt(&r).status, STATUS_SUCCESS);
  ASSERT_EQ(r.status, QL_SUCCESS);
  _qlgetpoolstats stats;
  // Copying the bytes into a local structure avoids reading it in place from a byte array that may
  // not be suitably aligned.
  std::memcpy(&stats, r.payload + qlpayload::kPoolStats, sizeof stats);
  EXPECT_EQ(stats.gpsVersion, 0xFEEDu) << "not written";
  EXPECT_EQ(stats.gpsNoOfCopyOuts, 1u);
  EXPECT_EQ(stats.gpsNoOfDiskReads, 2u);
  EXPECT_EQ(stats.gpsNoOfDiskWrites, 3u);
  EXPECT_EQ(stats.gpsNoOfQlReads, 4u);
  EXPECT_EQ(stats.gpsNoOfQlWrites, 5u);
  EXPECT_EQ(stats.gpsNoOfSplitQlReads, 6u);
  EXPECT_EQ(stats.gpsNoOfSplitQlWrites, 7u);

  MakePool("Down", false, nullptr);
  r = MakeRequest(QlOpGetStats);
  std::strcpy(reinterpret_cast<char*>(r.payload), "Down");
  ASSERT_EQ(SendMgmt(&r).status, STATUS_SUCCESS);
  EXPECT_EQ(r.status, QL_POOL_OFFLINE);
}

}  // namespace
