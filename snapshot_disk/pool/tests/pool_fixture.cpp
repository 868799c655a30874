// Bodies of the pool layer's test fixture (pool_fixture.h).
#include "snapshot_disk/pool/tests/pool_fixture.h"

#include "snapshot_disk/core/ql_anchor.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace pooltest {

// Built on the first call and kept for the whole run, so whatever one test leaves in it is still
// there for the next; SetUp and NewIrp reset the parts they depend on.
PoolDoubles& D() {
  static PoolDoubles d;
  return d;
}

// The status and `done` change under one lock, so a Wait that sees `done` also finds the status
// that belongs to it.
void RecordBindCompletion(PIRP, PDEVICE_OBJECT, ULONG status) {
  std::lock_guard<std::mutex> lock(D().mu);
  D().bind_status = status;
  D().done = true;
}

void RecordOperationCompletion(PIRP, PDEVICE_OBJECT, ULONG, ULONG, ULONG success) {
  std::lock_guard<std::mutex> lock(D().mu);
  D().mgmt_success = success;
  D().done = true;
}

namespace {

// Takes a pointer to member so that one helper serves the three statuses. The lock is gone before
// poolBindDone is entered, since RecordBindCompletion takes the same non-recursive mutex.
ULONG MapStatus(ULONG PoolDoubles::*which) {
  std::lock_guard<std::mutex> lock(D().mu);
  return D().*which;
}

// The double opens and closes no maps: it reports at once, as the engine does when it is done.
void MapNew(QLCB* pcb, ULONG, PIRP irp, ULONG) { poolBindDone(irp, pcb, MapStatus(&PoolDoubles::map_new_status)); }
void MapAdd(QLCB* pcb, ULONG, PIRP irp, ULONG) { poolBindDone(irp, pcb, MapStatus(&PoolDoubles::map_add_status)); }
void MapBind(PIRP irp, QLCB* pcb) { poolBindDone(irp, pcb, MapStatus(&PoolDoubles::map_bind_status)); }
void MapUnbind(PIRP irp, QLCB* pcb) { poolUnbindDone(irp, pcb, 0); }
// A nonzero status ends the operation as a bind that failed with that status; zero ends it as an
// unbind.
void MapOld(QLCB* pcb, ULONG, PIRP irp, ULONG status) {
  if (status != 0) {
    poolBindDone(irp, pcb, status);
  } else {
    poolUnbindDone(irp, pcb, 0);
  }
}

}  // namespace

const PoolMapEntries kMapEngineDouble = {MapNew, MapAdd, MapBind, MapUnbind, MapOld};

void GiveDeviceList(QLNT* context, const std::vector<QlUnitFilterExtension*>& units, ULONG metadata,
                    ULONG unit_sectors) {
  ULONG bytes = ULONG(units.size() * sizeof(QlDeviceListEntry));
  PVOID list = nullptr;
  // The context keeps the size memAllocFunc reports, not `bytes`; FreeIrp later expects the
  // operation to have let go of the list.
  EXPECT_EQ(memAllocFunc(bytes, &list, &context->DeviceListLength), 0u);
  std::memset(list, 0, bytes);
  auto* e = static_cast<QlDeviceListEntry*>(list);
  for (size_t i = 0; i < units.size(); ++i) {
    // With 100 metadata sectors on a unit of 16384, the data starts at sector 101 and runs for
    // 16283, up to the unit's last sector.
    e[i] = QlDeviceListEntry{metadata + 1, unit_sectors - metadata - 1, 1, metadata, units[i], {}};
  }
  context->DeviceList = list;
}

void PoolTest::SetUp() {
  DeviceTest::SetUp();
  {
    std::lock_guard<std::mutex> lock(D().mu);
    D().map_unit_faults.clear();
    D().map_new_status = D().map_add_status = D().map_bind_status = 0;
  }
  poolSetCompletions(RecordBindCompletion, RecordOperationCompletion);
  const PoolMapEntries* entries = MapEntries();
  // Whatever is not the double counts as an engine with real maps, null included, and
  // CheckMapViews then also demands a free map of each member.
  engine_maps_ = entries != &kMapEngineDouble;
  if (entries != nullptr) poolSetMapEntries(entries);
  ASSERT_NO_FATAL_FAILURE(StartPoolUnits(3, kUnitBytes, "GOLD", &paths_, units_, &pool_));
  metadata_ = regionMetadataSectors(kUnitSectors, kSegment);
}

void PoolTest::TearDown() {
  // A failure still armed by Bind's `fail_nth` must not strike the unbind below.
  zhk::kernel::ClearPoolFailures();
  // `pool_` is still null when SetUp stopped early, and `Pcb` is null when the test left nothing
  // bound.
  if (pool_ != nullptr && pool_->Pcb != nullptr) {
    EXPECT_EQ(Unbind(), 1u);
  }
  {
    // Every pool handed to the map engine (creation, add, bind) had its views complete.
    std::lock_guard<std::mutex> lock(D().mu);
    EXPECT_EQ(D().map_unit_faults, std::vector<std::string>{});
  }
  DeviceTest::TearDown();
}

void PoolTest::StartPoolUnits(ULONG count, ULONGLONG unit_bytes, const char* name,
                              std::vector<std::string>* paths, QlUnitFilterExtension** units,
                              QlPoolExtension** pool) {
  *paths = StartDisks(std::vector<ULONGLONG>(count, unit_bytes));
  for (ULONG n = 0; n < count; ++n) {
    units[n] = LocalUnit(n);
    ASSERT_NE(units[n]->LowerDevice, nullptr);
  }
  *pool = MakePool(name, false, nullptr);
  (*pool)->DeepestUnitStack = UCHAR(units[0]->LowerDevice->StackSize);
}

// Each IRP is unlinked under the control lock but posted after its release, because posting may
// defer further transfers to the same queue. The queue is looked at again after each one, so those
// are run and counted too.
size_t PoolTest::RunDeferred() {
  QlControlExtension* ctl = QlControl();
  size_t ran = 0;
  for (;;) {
    KIRQL saved;
    QlAcquireSpinLock(&ctl->SpinLock, &saved);
    if (IsListEmpty(&ctl->DeferredEntryQueue)) {
      QlReleaseSpinLock(&ctl->SpinLock, saved);
      return ran;
    }
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ctl->DeferredEntryQueue), IRP, Tail.Overlay.ListEntry);
    QlReleaseSpinLock(&ctl->SpinLock, saved);
    shoplistEntryPost(irp);
    ++ran;
  }
}

// Success needs both the report and a pass that ran nothing. If a pass runs three transfers and
// `done` is set meanwhile, one more pass must find the queue empty, so the caller does not free
// the IRP with deferred work still queued.
void PoolTest::Wait() {
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const size_t ran = RunDeferred();
    {
      std::lock_guard<std::mutex> lock(D().mu);
      if (D().done && ran == 0) {
        ok = true;
        break;
      }
    }
    // Completions that were just run may defer more at once: look again without sleeping.
    if (ran == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(ok) << "the pool operation did not report";
}

PIRP PoolTest::NewIrp(QlMgmtRequest* request, const std::vector<ULONG>& disks) {
  PIRP irp = IoAllocateIrp(4, FALSE);
  // A new IRP has no current stack location; this step makes one, which the next line fills in.
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp->AssociatedIrp.SystemBuffer = request;
  QLNT* context = AttachContext(irp, pool_->DeviceObject, pool_->DeviceObject, request);
  if (!disks.empty()) {
    std::vector<QlUnitFilterExtension*> units;
    for (ULONG d : disks) units.push_back(units_[d]);
    GiveDeviceList(context, units, metadata_, kUnitSectors);
  }
  std::lock_guard<std::mutex> lock(D().mu);
  // Must come before the operation starts, or the last operation's `done` would end Wait at once.
  // The statuses are preset so that a completion of the other kind leaves the awaited one at
  // 0xFFFFFFFF.
  D().done = false;
  D().bind_status = D().mgmt_success = 0xFFFFFFFF;
  return irp;
}

QLNT* PoolTest::AttachContext(PIRP irp, PDEVICE_OBJECT device1, PDEVICE_OBJECT device2, PVOID request) {
  auto* context = new QLNT;
  // Zeroing leaves TopSlot and DeviceList null, the state FreeIrp checks for at the end.
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  QlSetupOurIrpContext(irp, context);
  context->Device1 = device1;
  context->Device2 = device2;
  context->MgmtRequest = request;
  return context;
}

// Both pointers must be null again: the operation has to give up its slots and the device list
// NewIrp handed it. The context is detached from the IRP before it is deleted.
void PoolTest::FreeIrp(PIRP irp) {
  QLNT* context = QlGetIrpContext(irp);
  EXPECT_EQ(context->TopSlot, nullptr);
  EXPECT_EQ(context->DeviceList, nullptr);
  QlRestoreIrpFileObject(irp, context);
  delete context;
  IoFreeIrp(irp);
}

QlMgmtRequest PoolTest::Request(ULONG op, const std::vector<ULONG>& disks, ULONG flags) {
  QlMgmtRequest r = QlMakeMgmtRequest(op);
  std::strcpy(reinterpret_cast<char*>(r.payload), "GOLD");
  QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, ULONG(disks.size()));
  for (size_t i = 0; i < disks.size(); ++i) {
    GUID g = UnitGuid(disks[i]);
    // Unit records are 40 bytes apart with the GUID at byte 4, so the second unit's GUID lies at
    // bytes 44 to 59 of the array.
    std::memcpy(r.payload + qlpayload::kUnits + 40 * i + 4, &g, 16);
  }
  QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, kSegment);
  QlPayloadPutUlong(r.payload, qlpayload::kPoolFlags, flags);
  std::memcpy(r.payload + qlpayload::kPoolGuid, kPoolGuid, 16);
  return r;
}

ULONG PoolTest::Bind(ULONG op, const std::vector<ULONG>& disks, ULONG flags, ULONG fail_nth) {
  QlMgmtRequest r = Request(op, disks, flags);
  PIRP irp = NewIrp(&r, disks);
  // Armed only after NewIrp, so that the count starts with the pool layer's allocations and not
  // the fixture's.
  if (fail_nth != 0) zhk::kernel::FailPoolAllocationAfter(fail_nth);
  poolBind(irp);
  Wait();
  FreeIrp(irp);
  ULONG status;
  {
    std::lock_guard<std::mutex> lock(D().mu);
    status = D().bind_status;
  }
  if (status == 0 && pool_->Pcb != nullptr) CheckMapViews(op == QlOpBindPool ? "bind" : "new", pool_->Pcb, engine_maps_);
  return status;
}

// An add goes through poolBind as well, but reports through the operation completion. `r` is the
// IRP's system buffer and lives in this frame, so its status can still be read after FreeIrp.
std::pair<ULONG, ULONG> PoolTest::Add(const std::vector<ULONG>& disks) {
  QlMgmtRequest r = Request(QlOpAddUnits, disks);
  PIRP irp = NewIrp(&r, disks);
  poolBind(irp);
  Wait();
  FreeIrp(irp);
  ULONG success;
  {
    std::lock_guard<std::mutex> lock(D().mu);
    success = D().mgmt_success;
  }
  if (success == 1) CheckMapViews("add", pool_->Pcb, engine_maps_);
  return {success, r.status};
}

ULONG PoolTest::Unbind() {
  QlMgmtRequest r = Request(QlOpUnbindPool, {});
  PIRP irp = NewIrp(&r, {});
  poolUnbind(pool_->DeviceObject, 0, irp, 0);
  Wait();
  FreeIrp(irp);
  std::lock_guard<std::mutex> lock(D().mu);
  return D().mgmt_success;
}

// The request carries the status in its NT form, so the expected one is mapped before comparing.
void PoolTest::ExpectAddRefused(std::pair<ULONG, ULONG> answer, ULONG status, QLCB* pcb, ULONG total) {
  EXPECT_EQ(answer.first, 0u);
  EXPECT_EQ(answer.second, ULONG(MapVMSToNTError(status)));
  EXPECT_EQ(pool_->Pcb, pcb);
  EXPECT_EQ(pcb->UnitCount, 2u);
  EXPECT_EQ(pcb->TotalSegments, total);
  EXPECT_EQ(units_[2]->Member, nullptr);
  EXPECT_EQ(pool_->PoolConfigLock->Mode, QL_MODE_FREE) << "the write lock is released";
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) EXPECT_EQ(m->Flags, 1u);
}

void PoolTest::ExpectNothingLeft() {
  EXPECT_EQ(pool_->Pcb, nullptr);
  EXPECT_EQ(pool_->PoolConfigLock, nullptr);
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.PoolList));
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.ResourceList));
  for (auto* unit : units_) EXPECT_EQ(unit->Member, nullptr);
}

}  // namespace pooltest
