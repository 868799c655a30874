// What the request exports put into the request and make of the driver's answer: layouts, the list
// calls' "more room" answers, records widened for the caller, the process's one device handle, and
// the flush before a snapshot.
#include <atomic>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "qlapi/driveletters.h"
#include "qlapi/tests/qlapi_env.h"
#include "win32/errors.h"

namespace qlapi_test {
namespace {

// Reads a name slot as text, ending at the first NUL or after 32 bytes, so that a slot filled to
// its end without a terminator is not read past.
std::string Slot(const UCHAR* payload, ULONG offset) {
  return std::string(reinterpret_cast<const char*>(payload + offset), strnlen(reinterpret_cast<const char*>(payload + offset), 32));
}

// Makes a unit record whose id follows from its number (unit 4 gets Data1 0x1004), so a check can
// tell which record arrived by its id as well as by its number.
storageinfo Unit(ULONG number) {
  storageinfo u{};
  u.gsiVersion = 1;
  u.gsiUnitNumber = number;
  u.gsiUnitType = 1;
  u.gsiCapacityUnits = QL_CAPACITY_MB;
  u.gsiUnitCapacity = 8;
  u.gsiUnitId.Data1 = 0x1000 + number;
  return u;
}

TEST_F(QlapiTest, CreateAndBindPoolFillTheRequest) {
  // Every operation succeeds, but only a bind changes the payload. The slot is cleared first
  // because the five bytes copied in carry no terminator, and the rest of the name that was sent
  // must not follow them.
  SetScript([](QlMgmtRequest* r, PIRP) {
    r->status = 0;
    if (r->operation == QlOpBindPool) {
      std::memset(r->payload, 0, QL_NAME_SLOT);
      std::memcpy(r->payload, "FOUND", 5);
    }
  });
  const storageinfo units[] = {Unit(0), Unit(1)};
  // The array is both input and output: a bind writes the name it found back into it, so it cannot
  // be a literal. It holds 32 characters and the terminator.
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_CREATE, 2, "EF"), 0u);
  // The driver records a request before the script runs, so these payloads show what the library
  // sent and not what the script made of it.
  auto requests = ReceivedRequests();
  ASSERT_EQ(requests.size(), 1u);
  const QlMgmtRequest& r = requests[0];
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.operation, ULONG(QlOpCreatePool));
  EXPECT_EQ(Slot(r.payload, qlpayload::kPoolName), "Pool1");
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kUnitCount), 2u);
  // The unit records travel byte for byte, so the memory layout of storageinfo is part of the
  // interface to the driver.
  EXPECT_EQ(0, std::memcmp(r.payload + qlpayload::kUnits, units, sizeof units));
  EXPECT_EQ(Slot(r.payload, qlpayload::kServedLetters), "EF");
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kSegmentSize), 64u);
  EXPECT_EQ(QlPayloadGetUlong(r.payload, qlpayload::kPoolFlags), QL_POOL_CREATE);
  // The caller passes no pool id, so a non-zero one in the request must come from the library. It
  // is copied out because the payload is plain bytes.
  GUID none{}, pool_id;
  std::memcpy(&pool_id, r.payload + qlpayload::kPoolGuid, sizeof pool_id);
  EXPECT_NE(pool_id, none);
  EXPECT_EQ(std::u16string(pool), u"Pool1");
  EXPECT_TRUE(driveletters::ReadDeviceBroadcasts().empty());

  // A bind answers the pool's name as found on its units, and tells programs of the units' letters
  // (unit 0 has E:, unit 1 none).
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 2)));
  ClearReceived();
  // "Pool1" goes in and "FOUND" comes out of the same array, while the create above left the name
  // as it was.
  ASSERT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_BIND, 0, nullptr), 0u);
  ASSERT_EQ(ReceivedOps(), std::vector<ULONG>{QlOpBindPool});
  EXPECT_EQ(std::u16string(pool), u"FOUND");
  auto broadcasts = driveletters::ReadDeviceBroadcasts();
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].event, driveletters::DBT_DEVICEARRIVAL);
  // The mask has one bit for each letter with A: as bit 0, so E: is bit 4 and the mask is 0x10.
  // Unit 1 adds no bit.
  EXPECT_EQ(broadcasts[0].unit_mask, 1u << ('E' - 'A'));
  EXPECT_EQ(broadcasts[0].broadcast_flags, 0x68u);
  EXPECT_EQ(broadcasts[0].volume_flags, 0u);

  // A bind for the cluster carries the driver's cluster mark; the flag goes with a bind only.
  ClearReceived();
  // The array still holds "FOUND" from the bind before, so that is the name sent here.
  ASSERT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_BIND | QL_POOL_CLUSTER, 0, nullptr), 0u);
  requests = ReceivedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, ULONG(QlOpBindPool));
  EXPECT_EQ(QlPayloadGetUlong(requests[0].payload, qlpayload::kPoolFlags), QL_POOL_BIND | qlpayload::kPoolFlagCluster);
  EXPECT_EQ(QlCreatePool(pool, 2, units, 64, QL_POOL_CREATE | QL_POOL_CLUSTER, 0, nullptr), QL_BAD_FLAGS);
}

TEST_F(QlapiTest, ListsAnswerTheRoomTheyNeed) {
  // Ten pools are more than the first call below has room for, and Pool3 alone has units, which
  // the unit list uses.
  FakeDriver driver;
  for (int i = 0; i < 10; ++i) driver.pools.push_back({"Pool" + std::to_string(i), {}, {}, 64});
  driver.pools[3].units = {3, 12};
  driver.Install();

  _qlresourcename names[10] = {};
  // An entry takes 66 bytes, so this is room for 8 entries, or 528 bytes, where ten pools need
  // 660. The count starts at 99 to show that a refused call resets it to 0.
  ULONG bytes = 8 * sizeof(_qlresourcename), count = 99;
  EXPECT_EQ(QlListResource(nullptr, QL_LIST_POOLS, names, &bytes, &count), QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 660u);
  EXPECT_EQ(count, 0u);
  // A refused call must not leave part of a list behind, even though eight entries would have
  // fitted.
  EXPECT_EQ(names[0].Name[0], 0);
  // The size that the refused call wrote into bytes is passed back unchanged, so the answer must
  // be exactly enough for the retry to succeed.
  ASSERT_EQ(QlListResource(nullptr, QL_LIST_POOLS, names, &bytes, &count), 0u);
  ASSERT_EQ(count, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::u16string(names[i].Name), zhk::FromAnsi("Pool" + std::to_string(i)));

  // Unit numbers as decimal text; the driver needs 8 bytes but the caller 132.
  bytes = 100;
  // 100 bytes lie between the two needs: enough for two 4-byte numbers, too few for two 66-byte
  // entries. A check of the driver's need alone would let this call through and overrun the
  // caller's room.
  EXPECT_EQ(QlListResource(u"pool3", QL_LIST_POOL_UNITS, names, &bytes, &count), QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 132u);
  ASSERT_EQ(QlListResource(u"pool3", QL_LIST_POOL_UNITS, names, &bytes, &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(names[0].Name), u"3");
  EXPECT_EQ(std::u16string(names[1].Name), u"12");

  // A refusal passes through with no entries.
  EXPECT_EQ(QlListResource(u"Nowhere", QL_LIST_POOL_DISKS, names, &bytes, &count), QL_NO_SUCH_POOL);
  // The count was 2 after the call before, so 0 shows that it was reset.
  EXPECT_EQ(count, 0u);
}

TEST_F(QlapiTest, AvailableUnitsGrowAndKeepUnclaimedUnits) {
  // Plays the driver's side of the size exchange: the list length word brings the room in and,
  // when that is below two records, takes the need back with the refusal.
  SetScript([](QlMgmtRequest* r, PIRP irp) {
    ULONG room = QlPayloadGetUlong(r->payload, qlpayload::kListByteLength);
    r->status = 0;
    if (room < 2 * sizeof(storageinfo)) {
      QlPayloadPutUlong(r->payload, qlpayload::kListByteLength, 2 * sizeof(storageinfo));
      r->status = QL_BUFFER_TOO_SMALL;
      return;
    }
    // The records do not fit the payload's answer path: they go straight into the caller's own
    // buffer, which CallerList finds through the request. It gives null when that buffer is
    // shorter than the room claimed.
    auto* out = reinterpret_cast<storageinfo*>(CallerList(irp, *r, room));
    if (!out) {
      r->status = QL_NO_MEMORY;
      return;
    }
    out[0] = Unit(0);
    out[1] = Unit(1);
    QlPayloadPutUlong(r->payload, qlpayload::kListCount, 2);
  });
  storageinfo units[3] = {};
  // Room for one 40-byte record makes the first call fail with a need of 80. The second call
  // offers all three records, 120 bytes, so the count of 2 must come from the driver's answer and
  // not from the room.
  ULONG bytes = sizeof(storageinfo), count = 5;
  EXPECT_EQ(QlGetAvailableStorageUnits(units, &bytes, &count), QL_BUFFER_TOO_SMALL);
  EXPECT_EQ(bytes, 80u);
  EXPECT_EQ(count, 0u);
  bytes = sizeof units;
  ASSERT_EQ(QlGetAvailableStorageUnits(units, &bytes, &count), 0u);
  ASSERT_EQ(count, 2u);  // no disk driver of this node claims a unit
  EXPECT_EQ(units[0].gsiUnitNumber, 0u);
  EXPECT_EQ(units[1].gsiUnitNumber, 1u);
  EXPECT_EQ(Target(u"QL_Temp"), u"");  // the probe's temporary name is gone again
}

TEST_F(QlapiTest, ResourceRecordsComeBackWide) {
  FakeDriver driver;
  // DISK has the letter F: and BARE has none; both are on NT disk 1.
  driver.pools.push_back({"POOL", {{"DISK", 1, 'F'}, {"BARE", 1}}, {0}, 64});
  driver.Install();
  _qlgetresource r;
  ASSERT_EQ(QlGetResourceInfo(u"pool", QL_RESOURCE_VIRTUAL_DISK, u"disk", sizeof r, &r), 0u);
  // The names were asked in lower case and come back as the caller spelled them, not as the driver
  // holds them. The pool query further down differs: there the driver's spelling is returned.
  EXPECT_EQ(std::u16string(r.geResourceHdr.gePoolName), u"pool");
  EXPECT_EQ(std::u16string(r.geResourceHdr.geResourceName), u"disk");
  EXPECT_EQ(std::u16string(r.geql.gePrimaryInfo.gsnpiDriveString), u"F:");
  EXPECT_EQ(r.geql.gePrimaryInfo.gsnpiUnitNumber, 1u);
  EXPECT_EQ(r.geResourceType, QL_RESOURCE_VIRTUAL_DISK);
  // The record is not cleared between calls, so the empty drive string checked next has to be
  // written by this call.
  ASSERT_EQ(QlGetResourceInfo(u"POOL", QL_RESOURCE_SNAPSHOT, u"BARE", sizeof r, &r), 0u);
  EXPECT_EQ(std::u16string(r.geql.geSnapInfo.gsnpiDriveString), u"");

  // A pool: its name comes back from the driver in the name place.
  ASSERT_EQ(QlGetResourceInfo(u"pool", QL_RESOURCE_POOL, nullptr, sizeof r, &r), 0u);
  EXPECT_EQ(std::u16string(r.geResourceHdr.geResourceName), u"POOL");
  EXPECT_EQ(r.geql.gePoolInfo.gpiSegSize, 64u);

  // A storage unit is named by its number.
  ClearReceived();
  // Only the request matters here, so the returned status is left unchecked. The text "12" has to
  // arrive as the number 12.
  QlGetResourceInfo(u"POOL", QL_RESOURCE_STORAGE_UNIT, u"12", sizeof r, &r);
  auto requests = ReceivedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(QlPayloadGetUlong(requests[0].payload, qlresource::kUnitNumber), 12u);
  EXPECT_EQ(QlPayloadGetUlong(requests[0].payload, qlresource::kType), QL_RESOURCE_STORAGE_UNIT);
  EXPECT_EQ(QlPayloadGetUlong(requests[0].payload, 0), 1u);
}

TEST_F(QlapiTest, UnitGuidsStatsAndUnitRecords) {
  SetScript([](QlMgmtRequest* r, PIRP) {
    r->status = 0;
    // The answer is a storageinfo at the start of the payload, of which only the unit number is
    // changed.
    if (r->operation == QlOpGetUnitNoByGuid) QlPayloadPutUlong(r->payload, offsetof(storageinfo, gsiUnitNumber), 7);
    // Gives seven neighbouring counters the values 101 to 107, so that a field read from the wrong
    // place shows. The first word is skipped, which makes gpsNoOfCopyOuts the second word and
    // gpsNoOfSplitQlWrites the eighth.
    if (r->operation == QlOpGetStats)
      for (ULONG i = 1; i < 8; ++i) QlPayloadPutUlong(r->payload, qlpayload::kPoolStats + 4 * i, 100 + i);
  });
  GUID guid{};
  guid.Data1 = 0xABCD;
  ASSERT_EQ(QlWriteGuidOnDisk(guid, 3), 0u);
  // The number is sent as well as returned: 2 is checked in the request below, and 7 is the
  // script's answer.
  ULONG unit = 2;
  ASSERT_EQ(QlGetUnitByGuid(guid, &unit), 0u);
  EXPECT_EQ(unit, 7u);
  storageinfo reserve = Unit(4);
  ASSERT_EQ(QlReserveStorageUnit(&reserve), 0u);
  _qlgetpoolstats stats{};
  ASSERT_EQ(QlGetPoolStats(u"POOL", sizeof stats, &stats), 0u);
  EXPECT_EQ(stats.gpsNoOfCopyOuts, 101u);
  EXPECT_EQ(stats.gpsNoOfSplitQlWrites, 107u);

  auto requests = ReceivedRequests();
  // One request for each of the four calls, in call order, which the indexes below rely on.
  ASSERT_EQ(requests.size(), 4u);
  storageinfo written;
  // Writing the id sends a unit list of one record at the list's place in the payload. The lookup
  // and the reserve below put their record at the payload's start instead.
  std::memcpy(&written, requests[0].payload + qlpayload::kUnits, sizeof written);
  EXPECT_EQ(QlPayloadGetUlong(requests[0].payload, qlpayload::kUnitCount), 1u);
  EXPECT_EQ(written.gsiVersion, 1u);
  EXPECT_EQ(written.gsiUnitId, guid);
  EXPECT_EQ(written.gsiUnitNumber, 3u);
  storageinfo asked;
  std::memcpy(&asked, requests[1].payload, sizeof asked);
  EXPECT_EQ(requests[1].operation, ULONG(QlOpGetUnitNoByGuid));
  EXPECT_EQ(asked.gsiUnitNumber, 2u);
  EXPECT_EQ(asked.gsiUnitId, guid);
  storageinfo reserved;
  std::memcpy(&reserved, requests[2].payload, sizeof reserved);
  EXPECT_EQ(requests[2].operation, ULONG(QlOpReserveStorageUnit));
  EXPECT_EQ(reserved.gsiUnitNumber, 4u);
  EXPECT_EQ(reserved.gsiUnitId, reserve.gsiUnitId);
  // The caller's record gave a capacity of 8, so 0 shows that the rest of it was dropped.
  EXPECT_EQ(reserved.gsiUnitCapacity, 0u);  // only the version, the id and the number go
}

TEST_F(QlapiTest, WithoutTheDriverEveryRequestAnswersNotRunning) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\QUILLET");
  // Only the link goes; the driver and its device stay loaded, so putting the link back below is
  // enough to make requests work again.
  ASSERT_TRUE(NT_SUCCESS(IoDeleteSymbolicLink(&link)));
  // The explicit open returns the platform's own error, whereas the requests below turn the same
  // failure into QL_DRIVER_NOT_RUNNING.
  EXPECT_EQ(QlOpenDeviceHandle(), ULONG(ERROR_FILE_NOT_FOUND));
  _qlresourcename names[8];
  ULONG bytes = sizeof names, count = 0;
  _qlgetresource r;
  _qlgetpoolstats stats;
  storageinfo unit{};
  WCHAR owner[33];
  EXPECT_EQ(QlListResource(nullptr, QL_LIST_POOLS, names, &bytes, &count), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlGetResourceInfo(u"P", QL_RESOURCE_POOL, nullptr, sizeof r, &r), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlGetPoolStats(u"P", sizeof stats, &stats), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlDeleteDisk(u"P", u"D"), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlReserveStorageUnit(&unit), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlWriteGuidOnDisk(GUID{}, 1), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlCreateSnapshot(u"P", u"D", u"S", 0), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlQueryNameSpace(u"P", owner), QL_DRIVER_NOT_RUNNING);
  EXPECT_EQ(QlMapDriveLetter(u"P", u"D", u"E:"), QL_DRIVER_NOT_RUNNING);

  // Once the device is there again, the next request opens it.
  UNICODE_STRING target;
  RtlInitUnicodeString(&target, u"\\Device\\QLDRIVER");
  ASSERT_TRUE(NT_SUCCESS(IoCreateSymbolicLink(&link, &target)));
  // This test sets no script, so the driver gives its default refusal. That status shows that the
  // request reached the driver, without an explicit open before it.
  EXPECT_EQ(QlDeleteDisk(u"P", u"D"), QL_NOT_SUPPORTED);
}

TEST_F(QlapiTest, OneHandleForTheProcessEvenWhenThreadsRace) {
  SetScript([](QlMgmtRequest* r, PIRP) { r->status = 0; });
  // Taken before the threads start. The later check for one more open needs the process to hold no
  // device handle at this point.
  ULONG opens = ControlOpens();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        _qlgetpoolstats stats;
        if (QlGetPoolStats(u"POOL", sizeof stats, &stats) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The first request opens the device on demand, and the other threads have to wait for or share
  // that handle rather than open their own. All 8 x 10 = 80 requests still arrive.
  EXPECT_EQ(ControlOpens(), opens + 1);
  EXPECT_EQ(ReceivedRequests().size(), 80u);

  // The handle opened by the requests counts as the process's handle, so this call opens nothing.
  // The total of two opens at the end confirms it.
  EXPECT_EQ(QlOpenDeviceHandle(), ULONG(ERROR_DEVICE_ALREADY_REMEMBERED));
  EXPECT_EQ(QlCloseDeviceHandle(), 0u);
  EXPECT_EQ(QlCloseDeviceHandle(), ULONG(ERROR_INVALID_HANDLE));
  EXPECT_EQ(QlOpenDeviceHandle(), 0u);
  EXPECT_EQ(ControlOpens(), opens + 2);
}

TEST_F(QlapiTest, SnapshotFlushesItsParentFirstAndAFailedFlushStopsIt) {
  FakeDriver driver;
  driver.pools.push_back({"POOL", {{"DISK", 1, 'V'}, {"BARE", 1}}, {0}, 64});
  driver.Install();
  // Points the parent's letter at the scripted volume, so that a flush of V: is counted there and
  // answers the status set by the test.
  ASSERT_TRUE(Define(u"V:", kTestVolumeDevice));

  ASSERT_EQ(QlCreateSnapshot(u"POOL", u"DISK", u"SNAP", 5), 0u);
  EXPECT_EQ(VolumeCallCounts().flushes, 1u);
  auto requests = ReceivedRequests();
  // The library asks for the parent's record first to learn its letter. The flush is not in this
  // list because the volume counts it apart; the failing case below shows that it comes before the
  // create.
  ASSERT_EQ(ReceivedOps(), (std::vector<ULONG>{QlOpGetResourceInfo, QlOpCreateSnap}));
  const UCHAR* p = requests[1].payload;
  EXPECT_EQ(Slot(p, qlpayload::kPoolName), "POOL");
  EXPECT_EQ(Slot(p, qlpayload::kDiskName), "DISK");
  EXPECT_EQ(Slot(p, qlpayload::kThirdName), "SNAP");
  EXPECT_EQ(QlPayloadGetUlong(p, qlpayload::kSnapOption), 5u);

  // A flush that fails is reported, and no snapshot is taken of an unflushed volume.
  VolumeScript failing;
  // The other statuses keep their default of success, so the open works and the flush alone fails.
  failing.flush = STATUS_IO_DEVICE_ERROR;
  SetVolumeScript(failing);
  ClearReceived();
  EXPECT_EQ(QlCreateSnapshot(u"POOL", u"DISK", u"SNAP2", 0), RtlNtStatusToDosError(STATUS_IO_DEVICE_ERROR));
  EXPECT_EQ(ReceivedOps(), std::vector<ULONG>{QlOpGetResourceInfo});

  // A parent without a letter has no volume to flush.
  ClearReceived();
  EXPECT_EQ(QlCreateSnapshot(u"POOL", u"BARE", u"SNAP3", 0), 0u);
  EXPECT_EQ(ReceivedOps(), (std::vector<ULONG>{QlOpGetResourceInfo, QlOpCreateSnap}));
  // One flush from the first snapshot and one from the failed attempt, which counts too; BARE adds
  // none. ClearReceived does not reset these counts.
  EXPECT_EQ(VolumeCallCounts().flushes, 2u);
}

// A disk that the network-disk server holds answers local opens and flushes with "not ready": it has
// no local volume whose cache could hold its data, so its snapshot is taken all the same. Any other
// failure still stops the snapshot.
TEST_F(QlapiTest, SnapshotOfADiskHeldByTheNetworkDiskServerNeedsNoFlush) {
  FakeDriver driver;
  driver.pools.push_back({"POOL", {{"DISK", 1, 'V'}}, {0}, 64});
  driver.Install();
  ASSERT_TRUE(Define(u"V:", kTestVolumeDevice));

  // The open and flush fields are what the volume answers, and status is what the snapshot call
  // must return for them.
  struct Case {
    const char* what;
    NTSTATUS open, flush;
    ULONG status;
  } cases[] = {
      {"served: the open is refused", STATUS_DEVICE_OFF_LINE, STATUS_SUCCESS, 0},
      {"served since the open: the flush is refused", STATUS_SUCCESS, STATUS_DEVICE_OFF_LINE, 0},
      {"an open that fails otherwise", STATUS_ACCESS_DENIED, STATUS_SUCCESS,
       RtlNtStatusToDosError(STATUS_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeScript script;
    script.open = c.open;
    script.flush = c.flush;
    SetVolumeScript(script);
    ClearReceived();
    EXPECT_EQ(QlCreateSnapshot(u"POOL", u"DISK", u"SNAP", 0), c.status);
    // The parent is looked up in every case, but the create may follow only where the call is to
    // succeed.
    std::vector<ULONG> ops{QlOpGetResourceInfo};
    if (c.status == 0) ops.push_back(QlOpCreateSnap);
    EXPECT_EQ(ReceivedOps(), ops);
  }
}

}  // namespace
}  // namespace qlapi_test
