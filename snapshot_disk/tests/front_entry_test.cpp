// DriverEntry (devices, start-up recovery, clean failure) and the pool-space timer's event-log
// messages.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "front_fixture.h"
#include "snapshot_disk/engine/mapops.h"
#include "snapshot_disk/poolreader/tests/pool_fixture.h"
#include "registry/store.h"

using namespace fronttest;

namespace {

bool NameExists(const char16_t* path) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(zhk::kernel::ObLookupObject(path, true, &object))) return false;
  ObDereferenceObject(object);
  return true;
}

std::vector<ULONG> LoggedIds() {
  std::vector<ULONG> ids;
  for (const auto& e : zhk::kernel::ErrorLogEntries()) ids.push_back(e.event_id);
  return ids;
}

using DriverEntryTest = FrontTest;

TEST_F(DriverEntryTest, CreatesTheControlDeviceAndItsLink) {
  PVOID object = nullptr;
  ASSERT_EQ(zhk::kernel::ObLookupObject(u"\\DosDevices\\QUILLET", true, &object), STATUS_SUCCESS);
  EXPECT_EQ(object, gQlControlDevice);
  ObDereferenceObject(object);
  EXPECT_EQ(QlKindOf(gQlControlDevice), ULONG(QlKindControl));
  EXPECT_NE(gQlControlDevice->Flags & DO_DIRECT_IO, 0u);
  EXPECT_EQ(Ctl()->ContextCount, 64u);
  std::vector<ULONG> ids = LoggedIds();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 0x40070001u);
  EXPECT_FALSE(KeReadStateEvent(&Ctl()->RecoveryEvent)) << "no pools on the disks: no recovery thread";
  // Create and close of the control device succeed.
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\DosDevices\\QUILLET");
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
  ObDereferenceObject(file);
}

// A unit of a pool is on the disks at start: the recovery thread runs (it reserves the unit and
// sends the bind) and DriverEntry returns only after it ended.
TEST(DriverEntryRecovery, WaitsForStartUpRecoveryWhenPoolsWereFound) {
  ResetEngine();
  ForwardCompletions() = true;
  Engine().run_posted = true;
  zhk::registry::SetNodeStore(nullptr);
  char pattern[] = "/tmp/zhk-front-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  fixture::PoolWriter writer(1, 16384, 64, "GOLD");
  writer.CreatePool();
  const std::string path = (dir / "unit.img").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(writer.images[0].data()), std::streamsize(writer.images[0].size()));
  }
  zhk::kernel::KernelStartup({});
  ASSERT_EQ(zhk::kernel::StartLocalDisks(std::vector<zhk::kernel::LocalDiskImage>{{0, path}}), STATUS_SUCCESS);
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry), nullptr);
  EXPECT_TRUE(KeReadStateEvent(&QlControl()->RecoveryEvent));
  // The pool was bound with the unit, or (its maps being empty) refused and reported.
  bool bound = QlFindPool("GOLD") != nullptr && QlGetUnitFilter(0) != nullptr;
  bool reported = false;
  for (const auto& e : zhk::kernel::ErrorLogEntries()) {
    reported = reported || e.event_id == ULONG(QL_MSG_RECOVERY_POOL_NOT_BOUND);
  }
  EXPECT_TRUE(bound || reported);
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
  ForwardCompletions() = false;
  std::filesystem::remove_all(dir);
}

// Fails the nth pool allocation from the start of DriverEntry, for every n until the driver
// starts: each failure answers STATUS_UNSUCCESSFUL and leaves nothing behind.
TEST(DriverEntryFailure, AFailedStartRemovesWhatItCreated) {
  ResetEngine();
  zhk::registry::SetNodeStore(nullptr);
  bool started = false;
  ULONG failed_loads = 0;
  for (ULONG n = 1; n < 200 && !started; ++n) {
    zhk::kernel::KernelStartup({});
    NTSTATUS status = STATUS_SUCCESS;
    zhk::kernel::FailPoolAllocationAfter(n);
    PDRIVER_OBJECT driver =
        zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry, {}, &status);
    zhk::kernel::ClearPoolFailures();
    started = driver != nullptr;
    if (!started) {
      // The kernel's own allocations for the driver object fail the load before DriverEntry runs.
      EXPECT_TRUE(status == STATUS_UNSUCCESSFUL || status == STATUS_INSUFFICIENT_RESOURCES)
          << std::hex << status << " failing allocation " << std::dec << n;
      EXPECT_FALSE(NameExists(u"\\Device\\QLDRIVER")) << n;
      EXPECT_FALSE(NameExists(u"\\DosDevices\\QUILLET")) << n;
      EXPECT_EQ(gQlControlDevice, nullptr) << n;
      EXPECT_EQ(zhk::kernel::LiveSystemThreads(), 0u) << n;
    }
    EXPECT_EQ(zhk::kernel::KernelShutdown(), "") << "failing allocation " << n;
    if (!started) ++failed_loads;
  }
  EXPECT_TRUE(started);
  EXPECT_GT(failed_loads, 5u) << "DriverEntry's own allocations were walked";
}

// ---- The pool-space timer ---------------------------------------------------------------------------

class PoolSpaceTimerTest : public FrontTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zhk-front-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    log_dir_ = pattern;
    store_ = zhk::registry::Store::Open((log_dir_ / "registry.db").string());
    ASSERT_NE(store_, nullptr);
    FrontTest::SetUp();
    zhk::registry::SetNodeStore(store_.get());
    last_ = LastRecord();
  }
  void TearDown() override {
    FrontTest::TearDown();
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(log_dir_);
  }
  std::int64_t LastRecord() {
    auto events = store_->ReadEvents();
    return events.empty() ? 0 : events.back().record;
  }
  // The driver's events written since the last call.
  std::vector<zhk::registry::EventRecord> NewEvents() {
    std::vector<zhk::registry::EventRecord> out;
    for (auto& e : store_->ReadEvents(last_)) {
      last_ = e.record;
      if (e.source == u"QlDriver") out.push_back(e);
    }
    return out;
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) zhk::kernel::ManualTick();
  }
  std::filesystem::path log_dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  std::int64_t last_ = 0;
};

// A shortage is reported the second it worsens (a third, then a twentieth, free), and again every
// 300 seconds while it lasts; once the pool has room again, the next shortage is news again.
TEST_F(PoolSpaceTimerTest, ReportsAShortageTheSecondItWorsensAndAgainEveryFiveMinutes) {
  QLCB* pcb = NewPcb();
  pcb->TotalSegments = 1000;
  pcb->FreeSegments = 334;
  QlPoolExtension* pool = MakePool("Alpha", true, pcb);
  MakeDisk(pool, 40, "V", 1 << 20);
  MakeDisk(pool, 41, "V-snap", 1 << 20, 1);

  Ticks(300);
  EXPECT_TRUE(NewEvents().empty()) << "334 free of 1000 is above a third";

  pcb->FreeSegments = 333;
  Ticks(1);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0x80070008u);
  EXPECT_EQ(events[0].type, 2) << "a warning";
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[1], u"Alpha");
  Ticks(298);
  EXPECT_TRUE(NewEvents().empty()) << "no news";
  Ticks(1);
  events = NewEvents();
  ASSERT_EQ(events.size(), 1u) << "the reminder after 300 seconds";
  EXPECT_EQ(events[0].event_id, 0x80070008u);

  pcb->FreeSegments = 51;
  Ticks(300);
  events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0x80070008u);

  pcb->FreeSegments = 50;
  Ticks(1);
  events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0xC0070009u);
  EXPECT_EQ(events[0].type, 1) << "an error";
  EXPECT_EQ(events[0].strings[1], u"Alpha");

  // Room again (a snapshot went), then short again.
  pcb->FreeSegments = 400;
  Ticks(300);
  EXPECT_TRUE(NewEvents().empty());
  pcb->FreeSegments = 20;
  Ticks(1);
  events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0xC0070009u);
}

// A write that found no space flags the pool full, whatever its free count says (the space left may lie
// on units too small for the copies): reported the next second, once each time the pool fills, in the
// words of its wait-when-full setting.
TEST_F(PoolSpaceTimerTest, APoolAWriteFoundFullIsReportedOnceEachTimeItFills) {
  QLCB* pcb = NewPcb();
  pcb->TotalSegments = 1000;
  pcb->FreeSegments = 500;
  QlPoolExtension* pool = MakePool("Alpha", true, pcb);
  MakeDisk(pool, 40, "V", 1 << 20);
  MakeDisk(pool, 41, "V-snap", 1 << 20, 1);
  Ticks(2);
  EXPECT_TRUE(NewEvents().empty());

  pcb->Flags |= QLCB_POOL_FULL;
  Ticks(1);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0xC007000Au);
  EXPECT_EQ(events[0].type, 1) << "an error";
  ASSERT_EQ(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[1], u"Alpha");
  Ticks(600);
  EXPECT_TRUE(NewEvents().empty()) << "still full: no news";

  pcb->Flags &= ~QLCB_POOL_FULL;
  Ticks(1);
  EXPECT_TRUE(NewEvents().empty());
  pcb->Flags |= QLCB_POOL_FULL | QLCB_WAIT_WHEN_FULL;
  Ticks(1);
  events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, 0xC007000Bu) << "its writes wait";
}

TEST_F(PoolSpaceTimerTest, PoolsWithoutSnapshotsAreNeverReported) {
  QLCB* full = NewPcb();
  full->TotalSegments = 1000;
  full->FreeSegments = 0;
  QlPoolExtension* no_snapshots = MakePool("NoSnaps", true, full);
  MakeDisk(no_snapshots, 40, "V", 1 << 20);
  QLCB* low = NewPcb();
  low->TotalSegments = 1000;
  low->FreeSegments = 10;
  QlPoolExtension* with_snapshot = MakePool("WithSnap", true, low);
  MakeDisk(with_snapshot, 41, "S", 1 << 20, 2);
  Ticks(1);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings[1], u"WithSnap");

  // A pool still being bound (no control block yet) ends the look at the pools.
  KIRQL saved;
  QlAcquireSpinLock(&Ctl()->SpinLock, &saved);
  RemoveEntryList(&with_snapshot->PoolLink);
  QlReleaseSpinLock(&Ctl()->SpinLock, saved);
  MakePool("Binding", false, nullptr);
  QlAcquireSpinLock(&Ctl()->SpinLock, &saved);
  InsertTailList(&Ctl()->PoolList, &with_snapshot->PoolLink);
  QlReleaseSpinLock(&Ctl()->SpinLock, saved);
  Ticks(300);
  EXPECT_TRUE(NewEvents().empty());
}

}  // namespace

namespace {

// Deferred shop-list transfers are the transfer requests themselves, linked through
// Tail.Overlay.ListEntry: the thread posts them in order and frees nothing, and neither does unloading.
TEST_F(DriverEntryTest, PoolBindThreadPostsDeferredTransfersInOrderWithoutFreeingThem) {
  QlControlExtension* ctl = Ctl();
  const ULONGLONG blocks = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks;
  PIRP irps[3];
  KIRQL saved;
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  for (PIRP& irp : irps) {
    irp = IoAllocateIrp(2, FALSE);
    InsertTailList(&ctl->DeferredEntryQueue, &irp->Tail.Overlay.ListEntry);
  }
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  KeSetEvent(&ctl->PoolBindEvent, IO_NO_INCREMENT, FALSE);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(Engine().mu);
      if (Engine().posted.size() == 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Engine().posted, std::vector<PIRP>(irps, irps + 3));
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  EXPECT_TRUE(IsListEmpty(&ctl->DeferredEntryQueue));
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  EXPECT_EQ(zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks, blocks);

  // Two transfers still waiting when the driver goes: they stay with their owner.
  QlAcquireSpinLock(&ctl->SpinLock, &saved);
  for (int i = 0; i < 2; ++i) InsertTailList(&ctl->DeferredEntryQueue, &irps[i]->Tail.Overlay.ListEntry);
  QlReleaseSpinLock(&ctl->SpinLock, saved);
  ASSERT_EQ(zhk::kernel::UnloadDriver(driver_), STATUS_SUCCESS);
  EXPECT_EQ(gQlControlDevice, nullptr);
  EXPECT_EQ(Engine().posted.size(), 3u) << "nothing posted while unloading";
  for (PIRP irp : irps) IoFreeIrp(irp);
}

TEST_F(DriverEntryTest, StandbyRequestsReachTheServerDriverWhenItIsThere) {
  g_standby.clear();
  QlCallKELOServer(7, 'F', 1);  // no server driver: ignored
  EXPECT_TRUE(g_standby.empty());
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\KELO_Server", StandbyEntry), nullptr);
  QlCallKELOServer(7, 'F', 1);
  QlCallKELOServer(9, 'G', 0);
  ASSERT_EQ(g_standby.size(), 2u);
  EXPECT_EQ(g_standby[0], std::make_pair(0x73404u, 7u));
  EXPECT_EQ(g_standby[1], std::make_pair(0x73408u, 9u));
}

TEST(FrontSupport, TextHelpers) {
  EXPECT_EQ(mystrcmpi("pool-a", "POOL-A"), 0);
  EXPECT_EQ(mystrcmpi("abc", "abd"), -1);
  EXPECT_EQ(mystrcmpi("abd", "ABC"), 1);
  EXPECT_EQ(mystrcmpi("ab", "abc"), -1);
  EXPECT_NE(mystrcmpi("\xe4", "\xc4"), 0) << "only a-z fold";
  char text[40];
  EXPECT_STREQ(myitoa(0, text, 10), "0");
  EXPECT_STREQ(myitoa(0xFFFFFFFF, text, 16), "FFFFFFFF");
  EXPECT_STREQ(myitoa(5, text, 2), "101");
  WCHAR wide[40];
  EXPECT_EQ(std::u16string(witoa(4095, wide, 16)), u"FFF");
  EXPECT_EQ(QlCheckIfDriveInServedList('F', "EFG"), 1u);
  EXPECT_EQ(QlCheckIfDriveInServedList('f', "EFG"), 0u);
  EXPECT_EQ(QlCheckIfDriveInServedList('Z', "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 1u);
  EXPECT_EQ(QlCheckIfDriveInServedList('!', "ABCDEFGHIJKLMNOPQRSTUVWXYZ!"), 0u) << "first 26 only";
  EXPECT_EQ(QlMemCmp("abc", "abc", 3), 0u);
  EXPECT_NE(QlMemCmp("abc", "abd", 3), 0u);
}

}  // namespace
