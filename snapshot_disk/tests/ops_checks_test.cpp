// The pool and disk operations' checks: every refusal answers its status and changes nothing, no
// free context is answered with "no memory" by every operation, a drive letter whose link cannot be
// made leaves the disk as it was, and deleting a pool that is not bound scrubs its units'
// homeblocks and frees the units.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "front_fixture.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/txn/region.h"

using namespace fronttest;

namespace {

// Sends pool and disk operations that must be refused or must clean up, then checks that the
// shared state is as it should be. Each request is filled by a small function and sent, and its
// status is compared; the pool list, context queue, unit filters, disk fields and letter links
// show any side effect. The table tests run their rows in order on one set of pools and units, so
// a row can depend on what an earlier one released. The last test looks at the disk images
// themselves to see exactly which sectors a deletion clears.
constexpr ULONGLONG kUnitBytes = 8ull << 20;

// Holds a bound pool GOLD with two disks, VD1 (offline, no letter) and LET (letter E), and a pool
// COLD that is not bound. Between them they give each kind of refusal something to meet.
class OpsChecksTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    // Set through a reference to a setting that outlives the test body, which is why TearDown puts
    // it back to false.
    ForwardCompletions() = true;
    Engine().run_posted = true;
    paths_ = StartDisks({kUnitBytes, kUnitBytes, kUnitBytes});
    gold_pcb_ = NewPcb();
    gold_pcb_->SegmentSize = 16;
    // The name table and the disk objects made below describe the same disks and must agree: the
    // second value matches MakeDisk's last argument, and the letter E is also set on let_.
    SetNames(gold_pcb_, {{"VD1", 0, 0, 2048, 1, 0}, {"LET", 1, 0, 2048, 1, 'E'}});
    gold_ = MakePool("GOLD", true, gold_pcb_);
    // A count of 6 lets the table add 3 units and reach 9, one more than the limit of 8. No unit
    // records are filled in for it.
    QlPayloadPutUlong(gold_->SavedRequest, qlpayload::kUnitCount, 6);
    vd1_ = MakeDisk(gold_, 10, "VD1", 2048 * 512, 0, 0);
    // The partition starts at byte 16384, which is sector 32, and takes the rest of the 2048
    // sectors.
    MakePartition(vd1_, 1, 16384, 2048 * 512 - 16384);
    QlSetDiskOnline(vd1_, QL_OFFLINE);
    let_ = MakeDisk(gold_, 11, "LET", 2048 * 512, 0, 1);
    MakePartition(let_, 1, 16384, 2048 * 512 - 16384);
    let_->DriveLetter = 'E';
    cold_ = MakePool("COLD", false, nullptr);
  }
  void TearDown() override {
    ForwardCompletions() = false;
    FrontTest::TearDown();
  }

  // Checks what holds for refusals as well as successes: the request itself completes with success
  // and returns the full structure. The operation's own status is the return value.
  ULONG Send(ULONG op, const std::function<void(QlMgmtRequest&)>& fill) {
    QlMgmtRequest request = MakeRequest(op);
    fill(request);
    Result r = SendMgmt(&request);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(QlMgmtRequest));
    return request.status;
  }
  // The slot is a byte offset in the payload. The copy stops one byte short of the slot's size, so
  // a long name is cut and the last byte stays as MakeRequest left it.
  static void Name(QlMgmtRequest& r, ULONG slot, const char* name) {
    std::strncpy(reinterpret_cast<char*>(r.payload + slot), name, QL_NAME_SLOT - 1);
  }
  // Fills the count, the unit numbers and a segment size of 16. Records are 40 bytes apart, so
  // unit i's number is at kUnits + 40 * i plus the field's offset. A row that wants a bad count or
  // segment size has to overwrite it after this call.
  static void Units(QlMgmtRequest& r, const std::vector<ULONG>& units) {
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, ULONG(units.size()));
    for (size_t i = 0; i < units.size(); ++i) {
      QlPayloadPutUlong(r.payload, ULONG(qlpayload::kUnits + 40 * i + offsetof(storageinfo, gsiUnitNumber)),
                        units[i]);
    }
    QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, 16);
  }
  // Reserves without an identity, so that the unit has the filter that adding it or creating a
  // pool on it requires.
  ULONG Reserve(ULONG unit) {
    return Send(QlOpReserveStorageUnit, [&](QlMgmtRequest& r) {
      QlPayloadPutUlong(r.payload, offsetof(storageinfo, gsiUnitNumber), unit);
    });
  }
  ULONG PoolCount() {
    ULONG n = 0;
    for (PLIST_ENTRY e = Ctl()->PoolList.Flink; e != &Ctl()->PoolList; e = e->Flink) ++n;
    return n;
  }
  // Flushes the caches first, so that contexts parked there are counted in the queue as well;
  // otherwise a cached context would look like a lost one.
  ULONG FreeContexts() {
    QlFlushContextCaches();
    ULONG n = 0;
    for (PLIST_ENTRY e = Ctl()->FreeContextQueue.Flink; e != &Ctl()->FreeContextQueue; e = e->Flink) ++n;
    return n;
  }
  // The lookup returns a referenced object, so the reference is dropped again and the check leaves
  // nothing behind.
  static bool Exists(const char16_t* path) {
    PVOID object = nullptr;
    if (!NT_SUCCESS(zhk::kernel::ObLookupObject(path, false, &object))) return false;
    ObDereferenceObject(object);
    return true;
  }

  std::vector<std::string> paths_;
  QLCB* gold_pcb_ = nullptr;
  QlPoolExtension* gold_ = nullptr;
  QlPoolExtension* cold_ = nullptr;
  QLUCB* vd1_ = nullptr;
  QLUCB* let_ = nullptr;
};

// One row of a table: the text printed on failure, the operation number, the function that fills a
// fresh request, and the status expected inside the reply.
struct Case {
  const char* what;
  ULONG op;
  std::function<void(QlMgmtRequest&)> fill;
  ULONG status;
};

TEST_F(OpsChecksTest, RefusalsAnswerTheirStatusAndChangeNothing) {
  // Units 1 and 2 get filters and unit 0 does not, which is what the row adding a unit without a
  // filter needs.
  ASSERT_EQ(Reserve(1), QL_SUCCESS);
  ASSERT_EQ(Reserve(2), QL_SUCCESS);
  // The returned function captures by value because it runs later, from the table, when the
  // parameters of this one are gone.
  auto pool = [](const char* name) { return [=](QlMgmtRequest& r) { Name(r, 0, name); }; };
  // Pool name, disk name and a third text, in slots 33 bytes apart. The third is a drive letter
  // for operation 2 and a snapshot name for operation 5.
  auto disk = [](const char* p, const char* d, const char* third = "") {
    return [=](QlMgmtRequest& r) {
      Name(r, 0, p);
      Name(r, 33, d);
      Name(r, 66, third);
    };
  };
  // Row order matters in the pool creations: the row with segment size 0 releases unit 1, and the
  // later row for a unit without a filter relies on that. Pool names are compared without regard
  // to case, as "gold" clashes with GOLD. The capacity at payload byte 72 is in sectors: 32 of
  // them are 16384 bytes, no more than the space in front of a partition. The last row is a
  // success, since unbinding a pool that is not bound has nothing to do.
  const Case cases[] = {
      {"add: no pool", 1, pool("NONE"), QL_NO_SUCH_POOL},
      {"add: 3 units to a pool of 6", 1, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Units(r, {1, 2, 0}); },
       QL_TOO_MANY_UNITS},
      {"add: unit beyond the disks", 1, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Units(r, {7}); },
       QL_BAD_UNIT_NUMBER},
      {"add: unit without a filter", 1, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Units(r, {0}); },
       QL_BAD_UNIT_NUMBER},
      {"add: pool not bound", 1, [](QlMgmtRequest& r) { Name(r, 0, "COLD"); Units(r, {1}); }, QL_POOL_OFFLINE},
      {"letter: no pool", 2, disk("NONE", "VD1", "F"), QL_NO_SUCH_POOL},
      {"letter: pool offline", 2, disk("COLD", "VD1", "F"), QL_POOL_OFFLINE},
      {"letter: no such name", 2, disk("GOLD", "NONE", "F"), QL_NO_SUCH_DISK},
      {"letter: already has one", 2, disk("GOLD", "LET", "F"), QL_LETTER_STILL_ASSIGNED},
      {"letter: not a letter", 2, disk("GOLD", "VD1", "1"), QL_BAD_DRIVE_LETTER},
      {"letter: a path character", 2, disk("GOLD", "VD1", "\\"), QL_BAD_DRIVE_LETTER},
      {"unletter: no letter", 3, disk("GOLD", "VD1"), QL_BAD_DRIVE_LETTER},
      {"unletter: no such disk", 3, disk("GOLD", "NONE"), QL_NO_SUCH_DISK},
      {"unletter: pool offline", 3, disk("COLD", "LET"), QL_POOL_OFFLINE},
      {"create: no pool", 4, pool("NONE"), QL_NO_SUCH_POOL},
      {"create: pool offline", 4, [](QlMgmtRequest& r) { Name(r, 0, "COLD"); QlPayloadPutUlonglong(r.payload, 72, 2048); },
       QL_POOL_OFFLINE},
      {"create: smaller than its partition", 4,
       [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); QlPayloadPutUlonglong(r.payload, 72, 32); }, QL_BAD_DISK_CAPACITY},
      {"create: empty name", 4, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); QlPayloadPutUlonglong(r.payload, 72, 2048); },
       QL_NULL_POINTER},
      {"snapshot: no parent", 5, disk("GOLD", "NONE", "S1"), QL_NO_SUCH_VIRTUAL_DISK},
      {"snapshot: empty name", 5, disk("GOLD", "VD1", ""), QL_NULL_POINTER},
      {"pool: empty name", 6, [](QlMgmtRequest& r) { Units(r, {1}); }, QL_NULL_POINTER},
      {"snapshot: pool offline", 5, disk("COLD", "VD1", "S1"), QL_POOL_OFFLINE},
      {"pool: name used", 6, [](QlMgmtRequest& r) { Name(r, 0, "gold"); Units(r, {1}); }, QL_NAME_ALREADY_USED},
      {"pool: nine units", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {1}); QlPayloadPutUlong(r.payload, 36, 9); },
       QL_BAD_UNIT_COUNT},
      // Each refused creation releases the units it took over: unit 1, then unit 2.
      {"pool: segment size 0", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {1}); QlPayloadPutUlong(r.payload, 388, 0); },
       QL_BAD_SEGMENT_SIZE},
      {"pool: unit listed twice", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {2, 2}); },
       QL_BAD_UNIT_NUMBER},
      {"pool: unit beyond the disks", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {9}); },
       QL_BAD_UNIT_NUMBER},
      {"pool: unit without a filter", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {1}); },
       QL_BAD_UNIT_NUMBER},
      {"bind: a pool not created in this boot", 19, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Units(r, {1}); },
       QL_DISK_IN_USE},
      {"delete: has a letter", 7, disk("GOLD", "LET"), QL_LETTER_STILL_ASSIGNED},
      {"delete: no such disk", 7, disk("GOLD", "NONE"), QL_NO_SUCH_DISK},
      {"delete pool: has disks", 8, pool("GOLD"), QL_POOL_NOT_EMPTY},
      {"delete pool: no pool", 8, pool("NONE"), QL_NO_SUCH_POOL},
      {"unbind pool: not bound", 20, pool("COLD"), QL_SUCCESS},
  };
  // Taken after the reservations, so that the comparison covers the table's rows alone.
  const ULONG contexts = FreeContexts();
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.op, c.fill), c.status) << std::hex << c.what;
    EXPECT_EQ(PoolCount(), 2u) << c.what;
    // Checked after each row, so a refusal path that keeps its context is reported under that
    // row's name.
    EXPECT_EQ(FreeContexts(), contexts) << c.what;
    EXPECT_EQ(vd1_->OnlineState, QL_OFFLINE) << c.what;
    EXPECT_EQ(let_->DriveLetter, 'E') << c.what;
  }
  // Units named by a refused creation are released again; no letter link was left behind.
  EXPECT_EQ(QlGetUnitFilter(1), nullptr);
  EXPECT_EQ(QlGetUnitFilter(2), nullptr);
  // Letters F and 1 come from the refused letter rows; a link made before the refusal and not
  // removed would show here.
  EXPECT_FALSE(Exists(u"\\DosDevices\\F:"));
  EXPECT_FALSE(Exists(u"\\DosDevices\\1:"));
}

TEST_F(OpsChecksTest, APoolInTheMiddleOfABindIsNeitherDeletedNorUnboundNorChanged) {
  QlPoolExtension* binding = MakePool("BINDING", false, nullptr);
  // A non-null pointer is what marks the bind as in progress. It is no real request and must not
  // be used as one, so it is cleared at the end of the test.
  binding->PendingRequest = reinterpret_cast<PIRP>(binding);  // stands for the bind in progress
  auto pool = [](QlMgmtRequest& r) { Name(r, 0, "BINDING"); };
  EXPECT_EQ(Send(QlOpDeletePool, pool), QL_DISK_IN_USE);
  EXPECT_EQ(Send(QlOpUnbindPool, pool), QL_DISK_IN_USE);
  // Adding units and creating a disk answer offline because the pool is not bound yet, while
  // deleting and unbinding see the pending bind and answer in use.
  EXPECT_EQ(Send(QlOpAddUnits, [](QlMgmtRequest& r) { Name(r, 0, "BINDING"); Units(r, {1}); }), QL_POOL_OFFLINE);
  EXPECT_EQ(Send(QlOpCreatePrimaryDisk, [](QlMgmtRequest& r) {
              Name(r, 0, "BINDING");
              QlPayloadPutUlonglong(r.payload, 72, 2048);
            }),
            QL_POOL_OFFLINE);
  EXPECT_EQ(QlFindPool("BINDING"), binding);
  binding->PendingRequest = nullptr;
}

TEST_F(OpsChecksTest, AnInUseDiskIsNeitherUnletteredNorDeleted) {
  PDEVICE_OBJECT above = nullptr;
  ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &above), STATUS_SUCCESS);
  // A device stacked on the partition stands for something using the disk, with no volume mounted.
  ASSERT_NE(IoAttachDeviceToDeviceStack(above, let_->FirstPartition), nullptr);
  auto lettered = [](QlMgmtRequest& r) {
    Name(r, 0, "GOLD");
    Name(r, 33, "LET");
  };
  EXPECT_EQ(Send(QlOpUnbindQuillet, lettered), QL_DISK_IN_USE);
  EXPECT_EQ(Send(QlOpDeleteQuillet, lettered), QL_DISK_IN_USE);
  // Detached before it is deleted, so the partition is not left pointing at a deleted device. From
  // here on the mounted flag alone decides.
  IoDetachDevice(let_->FirstPartition);
  IoDeleteDevice(above);
  // A mounted volume of a type other than FAT counts too.
  let_->FirstPartition->Vpb->Flags |= VPB_MOUNTED;
  EXPECT_EQ(Send(QlOpUnbindQuillet, lettered), QL_DISK_IN_USE);
  // PARTITION_HUGE is a FAT type. The volume is still flagged as mounted and just the type
  // changes, so the type is what makes the disk count as not in use.
  static_cast<QlPartitionExtension*>(let_->FirstPartition->DeviceExtension)->Info.PartitionType = PARTITION_HUGE;
  EXPECT_FALSE(QlIsDiskInUse(let_));
  let_->FirstPartition->Vpb->Flags &= ~VPB_MOUNTED;
}

TEST_F(OpsChecksTest, WithoutAFreeContextEveryOperationAnswersNoMemory) {
  // Both units are reserved before the contexts run out, so that the add and create rows fail for
  // want of a context and not of a filter.
  ASSERT_EQ(Reserve(1), QL_SUCCESS);
  ASSERT_EQ(Reserve(2), QL_SUCCESS);
  std::vector<QLNT*> taken;
  while (QLNT* c = QlAllocateQLNT()) taken.push_back(c);
  // Taking the full maximum shows that no context was in use when the test began.
  ASSERT_EQ(taken.size(), QL_CONTEXT_MAX);
  // These requests avoid the refusals of the other table: VD1 has no letter when it is deleted,
  // COLD has no disks, and the capacity is large enough. The missing context is thus what stops
  // them.
  const Case cases[] = {
      {"add", 1, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Units(r, {2}); }, QL_NO_MEMORY},
      {"letter", 2, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Name(r, 33, "VD1"); Name(r, 66, "Q"); }, QL_NO_MEMORY},
      {"unletter", 3, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Name(r, 33, "LET"); }, QL_NO_MEMORY},
      {"create", 4, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Name(r, 33, "NEW"); QlPayloadPutUlonglong(r.payload, 72, 2048); }, QL_NO_MEMORY},
      {"snapshot", 5, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Name(r, 33, "VD1"); Name(r, 66, "S"); }, QL_NO_MEMORY},
      {"pool", 6, [](QlMgmtRequest& r) { Name(r, 0, "NEW"); Units(r, {1}); }, QL_NO_MEMORY},
      {"delete", 7, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); Name(r, 33, "VD1"); }, QL_NO_MEMORY},
      {"delete pool", 8, [](QlMgmtRequest& r) { Name(r, 0, "COLD"); }, QL_NO_MEMORY},
      {"unbind pool", 20, [](QlMgmtRequest& r) { Name(r, 0, "GOLD"); }, QL_NO_MEMORY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.op, c.fill), c.status) << std::hex << c.what;
    // COLD must survive its refused deletion, and the refused creation must not leave NEW in the
    // list.
    EXPECT_EQ(PoolCount(), 2u) << c.what;
  }
  EXPECT_FALSE(Exists(u"\\DosDevices\\Q:")) << "the letter's link goes with the refusal";
  EXPECT_EQ(let_->OnlineState, QL_ONLINE) << "the unbind did not start";
  for (QLNT* c : taken) QlDeallocQLNTAndStartWaiter(c);
}

TEST_F(OpsChecksTest, ALetterWhoseLinkCannotBeMadeLeavesTheDiskAsItWas) {
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, u"\\DosDevices\\Q:");
  RtlInitUnicodeString(&target, u"\\Device\\Harddisk0\\Partition0");
  // Takes the name Q: in advance, so the operation's own attempt to create the link collides.
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_EQ(Send(QlOpMapDisk, [](QlMgmtRequest& r) {
              Name(r, 0, "GOLD");
              Name(r, 33, "VD1");
              Name(r, 66, "Q");
            }),
            QL_LETTER_STILL_ASSIGNED);
  EXPECT_EQ(vd1_->DriveLetter, 0);
  EXPECT_EQ(vd1_->OnlineState, QL_OFFLINE);
  Nte* entry = nullptr;
  // The name table is checked as well as the disk object, since the letter is kept in both.
  ASSERT_EQ(mapNamTabFindName(gold_pcb_->NameTable, "VD1", nullptr, &entry), 0u);
  EXPECT_EQ(entry->DriveLetter, 0u) << "nothing recorded for the disk";
  EXPECT_TRUE(Exists(u"\\DosDevices\\Q:")) << "the other link stays";
  // The link belongs to the test, which therefore removes it.
  IoDeleteSymbolicLink(&link);
}

TEST_F(OpsChecksTest, DeletingAPoolThatIsNotBoundScrubsItsHomeblocksAndFreesItsUnits) {
  ASSERT_EQ(Reserve(1), QL_SUCCESS);
  ASSERT_EQ(Reserve(2), QL_SUCCESS);
  QlPoolExtension* old = MakePool("OLD", false, nullptr);
  QlPayloadPutUlong(old->SavedRequest, qlpayload::kUnitCount, 2);
  // The size is in sectors and covers two areas of equal length: one starts at sector 0, the other
  // at half this value.
  const ULONG metadata = QlCalculateMetaDataSize(kUnitBytes / 512, 16);
  for (ULONG u = 1; u <= 2; ++u) {
    QlPayloadPutUlong(old->SavedRequest, qlpayload::kUnits + 40 * (u - 1) + offsetof(storageinfo, gsiUnitNumber), u);
    // The test sets the size on the filter by hand, because this pool was not bound; the second
    // area cannot be placed without it.
    QlGetUnitFilter(u)->MetadataSize = metadata;
    // Works out to 8192 bytes. Each write below takes 4096 of them, covering sectors 0 to 7 of an
    // area.
    std::vector<UCHAR> fill(kUnitBytes / 512 * 512 / 1024, 0xAB);  // the first 8 KB and area B's start
    int fd = open(paths_[u].c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, fill.data(), 8 * 512, 0), 8 * 512);
    ASSERT_EQ(pwrite(fd, fill.data(), 8 * 512, off_t(metadata / 2) * 512), 8 * 512);
    close(fd);
  }
  EXPECT_EQ(Send(QlOpDeletePool, [](QlMgmtRequest& r) { Name(r, 0, "OLD"); }), QL_SUCCESS);
  EXPECT_EQ(QlFindPool("OLD"), nullptr);
  for (ULONG u = 1; u <= 2; ++u) {
    SCOPED_TRACE("unit " + std::to_string(u));
    EXPECT_EQ(QlGetUnitFilter(u), nullptr) << "the unit is free again";
    auto sector = [&](ULONG s) {
      std::vector<UCHAR> b(512);
      int fd = open(paths_[u].c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(pread(fd, b.data(), 512, off_t(s) * 512), 512);
      close(fd);
      return b;
    };
    // In both areas the homeblocks are the second and third sectors, counted from the area's
    // start.
    for (ULONG s : {1u, 2u, metadata / 2 + 1, metadata / 2 + 2}) {
      EXPECT_EQ(sector(s), std::vector<UCHAR>(512, 0)) << "sector " << s;
    }
    // The neighbours on either side keep the pattern, which proves that the deletion clears two
    // sectors an area and no more.
    for (ULONG s : {0u, 3u, metadata / 2, metadata / 2 + 3}) {
      EXPECT_EQ(sector(s), std::vector<UCHAR>(512, 0xAB)) << "sector " << s << " is not a homeblock";
    }
  }
}

}  // namespace
