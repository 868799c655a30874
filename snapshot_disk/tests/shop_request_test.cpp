// The originating request of a list: carried transfers, restored parameters, completion with the
// list's result; stack slots and stacklets; progress with every allocation failing.
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "front_fixture.h"
#include "snapshot_disk/blockio/tests/shop_fixture.h"

using namespace shoptest;
using fronttest::Engine;

namespace {

// What the list callback found on the originating request (after the restore, before completion).
struct Restored {
  ListResult result;
  LONGLONG offset = -1;
  ULONG length = 0;
  PMDL mdl = nullptr;
};

void CheckRestored(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status) {
  auto* r = static_cast<Restored*>(data);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  r->offset = stack->Parameters.Read.ByteOffset.QuadPart;
  r->length = stack->Parameters.Read.Length;
  r->mdl = irp->MdlAddress;
  RecordListDone(list, &r->result, irp, status);
}

void RecordDoneOf(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status, PIRP irp) {
  auto* r = static_cast<Restored*>(list->CallbackData);
  std::lock_guard<std::mutex> lock(r->result.mu);
  r->result.done_entries.push_back(entry->Index);
  r->result.done_status.push_back(status);
}

// Lists whose originator is a read of a virtual disk: the driver itself is loaded, with the map-engine
// double holding the reads it gets.
class ShopRequestTest : public ShopTest {
 protected:
  PDRIVER_OBJECT StartDriver() override { return fronttest::StartFrontDriver(); }
  void SetUp() override {
    ShopTest::SetUp();
    unit_ = AddTestUnit(4096, &disk_);
    for (ULONG i = 0; i < 4096 * 512; ++i) disk_->Data()[i] = UCHAR(i * 7 + i / 512);
    vdisk_ = MakeDisk(pool_, 40, "V", 64 << 20);
    vdisk_->DeviceObject->StackSize = CCHAR(getPoolStackSize(pool_->DeviceObject));
    Engine().hold = true;
  }
  // A read of the virtual disk that reached the map engine, with a stack slot of the pool.
  struct Read {
    std::vector<UCHAR> buffer;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
  };
  Read* StartRead(LONGLONG offset, ULONG length, bool with_slot = true) {
    reads_.push_back(std::make_unique<Read>());
    Read* r = reads_.back().get();
    r->buffer.assign(length, 0xCC);
    LARGE_INTEGER at;
    at.QuadPart = offset;
    KeInitializeEvent(&r->event, NotificationEvent, FALSE);
    r->irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, vdisk_->DeviceObject, r->buffer.data(),
                                          length, &at, &r->event, &r->iosb);
    EXPECT_NE(r->irp, nullptr);
    EXPECT_EQ(IoCallDriver(vdisk_->DeviceObject, r->irp), STATUS_PENDING);
    if (!with_slot) return r;
    ShopLockPool(pcb_);
    EXPECT_NE(StackSlotAlloc(pcb_->Stacklet, r->irp), nullptr);
    ShopUnlockPool(pcb_);
    return r;
  }
  static void Wait(Read* r) {
    ASSERT_EQ(KeWaitForSingleObject(&r->event, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
  }
  // Entry i reads 4 KB of the unit at `sector` into the originator's buffer at i * 4 KB, through a
  // partial descriptor that the entry owns.
  void InsertPiece(SHOPLIST* list, PIRP irp, ULONG i, ULONG sector) {
    PMDL whole = QlTopSlot(irp)->SavedMdl;
    PUCHAR va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(whole)) + i * 4096;
    PMDL part = IoAllocateMdl(va, 4096, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(whole, part, va, 4096);
    shoplistInsert(list, i, SHOP_READ | SHOP_OWNS_MDL, -1, -1, part, 0, sector, 4096, unit_,
                   nullptr, nullptr);
  }
  QlUnitFilterExtension* unit_ = nullptr;
  TestDisk* disk_ = nullptr;
  QLUCB* vdisk_ = nullptr;
  std::vector<std::unique_ptr<Read>> reads_;
};

constexpr ShopDoneCallback kDoneOf[SHOP_TYPE_COUNT] = {RecordDoneOf, RecordDoneOf, RecordDoneOf,
                                                       RecordDoneOf, RecordDoneOf, RecordDoneOf,
                                                       RecordDoneOf, RecordDoneOf};

// The map engine has moved the request's offset to a unit sector; the list (which uses the request
// itself as one of its carriers) puts offset, length and MDL back before it completes it.
TEST_F(ShopRequestTest, ReadCompletesWithItsDataAndParametersRestored) {
  Read* read = StartRead(8192, 16384);
  PIRP irp = read->irp;
  PMDL mdl = irp->MdlAddress;
  Restored restored;
  SHOPLIST* list = shoplistCreate(irp, pcb_, 10, 2, SHOP_CREATE_COMPLETE | SHOP_CREATE_KEEP,
                                  CheckRestored, &restored, nullptr, kDoneOf);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(irp->MdlAddress, nullptr);
  IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart = 999 * 512;
  const ULONG sectors[4] = {600, 40, 3000, 1200};
  for (ULONG i = 0; i < 4; ++i) InsertPiece(list, irp, i, sectors[i]);
  Dispatch(list);
  Wait(read);
  EXPECT_EQ(read->iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(read->iosb.Information, 16384u);
  EXPECT_EQ(restored.offset, 8192);
  EXPECT_EQ(restored.length, 16384u);
  EXPECT_EQ(restored.mdl, mdl);
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(
        std::memcmp(read->buffer.data() + i * 4096, disk_->Data().data() + sectors[i] * 512, 4096),
        0)
        << i;
  }
  EXPECT_EQ(disk_->MaxOutstanding(), 2u);  // the list's own request and the read itself
  shoplistDelete(list);
}

// A failed transfer stops the list: what is in flight finishes, nothing new is sent, the remaining
// entries finish with the failure, and the read ends off line with no data.
TEST_F(ShopRequestTest, FailureStopsTheListAndTheReadEndsOffLine) {
  Read* read = StartRead(0, 16384);
  PIRP irp = read->irp;
  PMDL mdl = irp->MdlAddress;
  Restored restored;
  SHOPLIST* list = shoplistCreate(irp, pcb_, 10, 1, SHOP_CREATE_COMPLETE | SHOP_CREATE_KEEP,
                                  CheckRestored, &restored, nullptr, kDoneOf);
  ASSERT_NE(list, nullptr);
  for (ULONG i = 0; i < 4; ++i) InsertPiece(list, irp, i, 100 + i * 8);
  disk_->FailSector(108, 1);
  Dispatch(list);
  Wait(read);
  EXPECT_EQ(read->iosb.Status, STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(read->iosb.Information, 0u);
  EXPECT_EQ(restored.result.status, STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(restored.mdl, mdl);
  EXPECT_EQ(restored.length, 16384u);
  EXPECT_EQ(restored.offset, 0);
  ULONG starts = 0;
  for (const DiskEvent& e : disk_->Events()) starts += e.start;
  EXPECT_EQ(starts, 2u);  // entries 2 and 3 never went out
  ASSERT_EQ(restored.result.done_status.size(), 4u);
  EXPECT_EQ(restored.result.done_status[0], STATUS_SUCCESS);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(restored.result.done_status[i], STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(list->Flags & SHOP_STOPPED);
  shoplistDelete(list);
}

// A management request completed by a list reports the list's failure in its status word.
TEST_F(ShopRequestTest, DeviceControlOriginatorGetsTheListStatus) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    QlMgmtRequest request = fronttest::MakeRequest(19);
    PIRP irp = IoAllocateIrp(CCHAR(getPoolStackSize(pool_->DeviceObject) + 1), FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_QL_MANAGEMENT;
    stack->Parameters.DeviceIoControl.InputBufferLength = sizeof request;
    stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof request;
    irp->AssociatedIrp.SystemBuffer = &request;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    ASSERT_NE(QlSetupIrpContextForManagementOperation(irp, pool_->DeviceObject, nullptr, &request),
              nullptr);
    ShopLockPool(pcb_);
    ASSERT_NE(StackSlotAlloc(pcb_->Stacklet, irp), nullptr);
    ShopUnlockPool(pcb_);
    ListResult result;
    SHOPLIST* list = NewList(10, 1, &result, irp, SHOP_CREATE_COMPLETE | SHOP_CREATE_KEEP);
    ASSERT_NE(list, nullptr);
    shoplistInsert(list, 0, SHOP_META_READ, -1, -1, nullptr, 0, 10, 1024, unit_, nullptr, nullptr);
    if (fail) {                  // neither copy readable
      disk_->FailSector(10, 2);  // the whole read, then the first copy
      disk_->FailSector(11, 1);  // then the second copy
    }
    Dispatch(list);
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(QlMgmtRequest));
    EXPECT_EQ(request.status, fail ? QL_DISK_FAILURE : QL_SUCCESS);
    shoplistDelete(list);
    IoFreeIrp(irp);
  }
}

// ---- Stack slots
// ---------------------------------------------------------------------------------

// A request of our own with a context, as the slot routines expect.
struct OwnRequest {
  PIRP irp = nullptr;
  QLNT context{};
  OwnRequest() {
    irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    QlSetupOurIrpContext(irp, &context);
  }
  ~OwnRequest() { IoFreeIrp(irp); }
};

TEST_F(ShopRequestTest, StackSlotsKeepTenFreeAndHandOverToStalledRequests) {
  STACKLET* stacklet = nullptr;
  ASSERT_EQ(StackletAllocInit(1, &stacklet), 0u);
  std::vector<std::unique_ptr<OwnRequest>> requests;
  for (int i = 0; i < 52; ++i) requests.push_back(std::make_unique<OwnRequest>());
  ShopLockPool(pcb_);
  std::vector<STSL*> slots;
  for (int i = 0; i < 50; ++i) {
    STSL* slot = StackSlotAlloc(stacklet, requests[i]->irp);
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(QlTopSlot(requests[i]->irp), slot);
    slots.push_back(slot);
  }
  EXPECT_EQ(StackSlotAlloc(stacklet, requests[50]->irp), nullptr);  // 50 at most
  StackSlotAllocStall(stacklet, requests[50]->irp);
  StackSlotAllocStall(stacklet, requests[51]->irp);
  EXPECT_EQ(stacklet->Stalled, 2u);
  // Released slots go to the stalled requests in arrival order.
  EXPECT_EQ(StackSlotDealloc(slots[0], requests[0]->irp), requests[50]->irp);
  EXPECT_EQ(QlTopSlot(requests[0]->irp), nullptr);
  EXPECT_EQ(StackSlotDealloc(slots[1], requests[1]->irp), requests[51]->irp);
  EXPECT_EQ(StackSlotDealloc(slots[2], requests[2]->irp), nullptr);
  for (int i = 3; i < 14; ++i) StackSlotDealloc(slots[i], requests[i]->irp);
  EXPECT_EQ(stacklet->FreeSlots, STACKLET_KEEP_FREE);
  EXPECT_EQ(stacklet->PeakInUse, 50u);
  for (int i = 14; i < 50; ++i) StackSlotDealloc(slots[i], requests[i]->irp);
  EXPECT_EQ(stacklet->InUse, 0u);
  ShopUnlockPool(pcb_);
  StackletFree(stacklet);
}

// A slot released without the pool's spin lock stays counted in use as its processor's spare,
// serves that processor's next request, is not kept while a request waits for a slot, and is given
// back by a flush.
TEST_F(ShopRequestTest, SpareSlotsStayInUseUntilFlushedAndAreNotKeptWhileARequestWaits) {
  STACKLET* stacklet = nullptr;
  ASSERT_EQ(StackletAllocInit(1, &stacklet), 0u);
  OwnRequest a, b, c;
  std::thread pinned([&] {
    // One processor throughout, so that the spare is found again.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    ShopLockPool(pcb_);
    STSL* slot = StackSlotAlloc(stacklet, a.irp);
    ShopUnlockPool(pcb_);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(StackSlotDeallocCached(slot, a.irp));
    EXPECT_EQ(QlTopSlot(a.irp), nullptr);
    EXPECT_EQ(stacklet->InUse, 1u);
    EXPECT_EQ(stacklet->FreeSlots, 0u);
    EXPECT_FALSE(StackSlotDeallocCached(slot, a.irp)) << "one spare per processor";

    ASSERT_EQ(StackSlotAllocCached(stacklet, b.irp), slot);
    EXPECT_EQ(QlTopSlot(b.irp), slot);
    EXPECT_EQ(slot->Irp, b.irp);
    EXPECT_EQ(StackSlotAllocCached(stacklet, c.irp), nullptr);

    ShopLockPool(pcb_);
    StackSlotAllocStall(stacklet, c.irp);
    ShopUnlockPool(pcb_);
    EXPECT_FALSE(StackSlotDeallocCached(slot, b.irp)) << "kept while a request waits";
    EXPECT_EQ(QlTopSlot(b.irp), slot);
    ShopLockPool(pcb_);
    EXPECT_EQ(StackSlotDealloc(slot, b.irp), c.irp);
    EXPECT_EQ(stacklet->InUse, 0u);
    // A spare again, for the flush below.
    ASSERT_EQ(StackSlotAlloc(stacklet, a.irp), slot);
    ShopUnlockPool(pcb_);
    ASSERT_TRUE(StackSlotDeallocCached(slot, a.irp));
  });
  pinned.join();
  ShopLockPool(pcb_);
  StackletFlushCaches(stacklet);
  ShopUnlockPool(pcb_);
  EXPECT_EQ(stacklet->InUse, 0u);
  EXPECT_EQ(stacklet->FreeSlots, 1u);
  StackletFree(stacklet);
}

// A stacklet that cannot get all its slots refuses and keeps nothing.
TEST_F(ShopRequestTest, RefusedStackletKeepsNothing) {
  ULONGLONG blocks = zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks;
  for (ULONG nth : {1u, 2u, 5u, 11u, 12u}) {
    STACKLET* stacklet = reinterpret_cast<STACKLET*>(1);
    zhk::kernel::FailPoolAllocationAfter(nth);
    EXPECT_EQ(StackletAllocInit(12, &stacklet), QL_STATUS_NO_MEMORY) << nth;
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(stacklet, nullptr);
    EXPECT_EQ(zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks, blocks) << nth;
  }
}

// ---- Memory pressure
// --------------------------------------------------------------------------------

// With every allocation of the driver failing, lists that need buffers get the pool's reserve
// buffer one at a time, in the order they asked, and all of them finish.
TEST_F(ShopRequestTest, ReserveBufferIsHandedOnInArrivalOrder) {
  disk_->delay = std::chrono::microseconds(300);
  ListResult results[3];
  SHOPLIST* lists[3];
  for (int i = 0; i < 3; ++i) {
    lists[i] = NewList(10, 2, &results[i], nullptr, SHOP_CREATE_KEEP);
    ASSERT_NE(lists[i], nullptr);
    for (ULONG j = 0; j < 3; ++j) {
      shoplistInsert(lists[i], j, SHOP_READ_BUFFER, LONG(j) - 1, -1, nullptr, 0,
                     500 + 100 * i + 16 * j, 4096, unit_, nullptr, nullptr);
    }
  }
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  for (SHOPLIST* list : lists) Dispatch(list);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitDone(&results[i])) << i;
  zhk::kernel::ClearPoolFailures();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].status, STATUS_SUCCESS);
  // Every transfer went through the 1,024-byte reserve buffer, one list after the other.
  std::vector<DiskEvent> events = disk_->Events();
  ASSERT_EQ(events.size(), 3u * 3 * 4 * 2);
  ULONG list_seen = 0;
  for (const DiskEvent& e : events) {
    EXPECT_EQ(e.length, 1024u);
    ULONG owner = (e.sector - 500) / 100;
    EXPECT_GE(owner, list_seen) << "a list ran before the one ahead of it had finished";
    list_seen = owner;
  }
  EXPECT_EQ(disk_->MaxOutstanding(), 1u);
  EXPECT_EQ(pcb_->ReserveBufferOwner, nullptr);
  for (SHOPLIST* list : lists) shoplistDelete(list);
}

// Requests that get no list at all take the pool's reserve list in turn, in arrival order.
TEST_F(ShopRequestTest, ReserveListIsHandedOnInArrivalOrder) {
  PIRP irps[3];
  for (PIRP& irp : irps) irp = StartRead(0, 4096)->irp;
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  SHOPLIST* first =
      shoplistCreateStall(irps[0], pcb_, 16, 1, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(first, pcb_->ReserveList);
  EXPECT_EQ(shoplistCreateStall(irps[1], pcb_, 16, 1, 0, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(shoplistCreateStall(irps[2], pcb_, 16, 1, 0, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  zhk::kernel::ClearPoolFailures();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pcb_->ReserveListOwner, irps[0]);
  size_t started = Engine().started.size();
  IrpContextRestore(irps[0], QlTopSlot(irps[0]));
  shoplistDelete(first);  // the owner is done with it
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(Engine().mu);
    return Engine().started.size() == started + 1;
  }));
  EXPECT_EQ(Engine().started.back(), irps[1]);
  EXPECT_EQ(pcb_->ReserveListOwner, irps[1]);
  EXPECT_EQ(QlTopSlot(irps[1])->ShopList, pcb_->ReserveList);
  shoplistDelete(pcb_->ReserveList);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(Engine().mu);
    return Engine().started.size() == started + 2;
  }));
  EXPECT_EQ(Engine().started.back(), irps[2]);
  shoplistDelete(pcb_->ReserveList);
  EXPECT_EQ(pcb_->ReserveListOwner, nullptr);
  // The held reads end here.
  for (int i = 0; i < 3; ++i) {
    ShopLockPool(pcb_);
    StackSlotDealloc(QlTopSlot(irps[i]), irps[i]);
    ShopUnlockPool(pcb_);
    fronttest::CompleteHeld(irps[i], STATUS_SUCCESS, 0);
    Wait(reads_[i].get());
  }
}

}  // namespace

namespace {

// While the pool is being bound, completed transfers are handed to the pool-bind thread, one at a
// time, linked through the requests themselves: nothing is allocated, so the hand-over works with
// every allocation of the driver failing. (In this test program the thread's shoplistEntryPost is
// the front end's double, which keeps the requests; the test posts them as the thread would.)
TEST_F(ShopRequestTest, BindTimeCompletionsGoToThePoolBindThread) {
  pool_->OnlineState = QL_OFFLINE;
  ListResult result;
  SHOPLIST* list = NewList(10, 1, &result, nullptr, SHOP_CREATE_KEEP);
  ASSERT_NE(list, nullptr);
  for (ULONG i = 0; i < 3; ++i) {
    shoplistInsert(list, i, SHOP_META_READ, LONG(i) - 1, -1, nullptr, 0, 20 + 2 * i, 1024, unit_,
                   nullptr, nullptr);
  }
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  Dispatch(list);
  for (ULONG posted = 0; posted < 3; ++posted) {
    PIRP irp = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(Engine().mu);
      if (Engine().posted.empty()) return false;
      irp = Engine().posted.front();
      Engine().posted.erase(Engine().posted.begin());
      return true;
    })) << posted;
    // Nothing of the transfer was booked in the completion routine.
    EXPECT_EQ(list->Done, posted);
    EXPECT_EQ(list->InFlight, 1u);
    ShopRunEntryPost(irp);
  }
  ASSERT_TRUE(WaitDone(&result));
  zhk::kernel::ClearPoolFailures();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.done_entries, (std::vector<LONG>{0, 1, 2}));
  pool_->OnlineState = QL_ONLINE;
  shoplistDelete(list);
}

}  // namespace

namespace {

// When a list completes its request, the request's stack slot goes to a request that stalled for
// one, which restarts in the map engine at the step after it got its slot.
TEST_F(ShopRequestTest, CompletionHandsTheSlotToAStalledRequest) {
  Read* a = StartRead(0, 4096);
  std::vector<std::unique_ptr<OwnRequest>> fillers;
  std::vector<STSL*> slots;
  ShopLockPool(pcb_);
  while (STSL* slot = [&] {
    fillers.push_back(std::make_unique<OwnRequest>());
    return StackSlotAlloc(pcb_->Stacklet, fillers.back()->irp);
  }()) {
    slots.push_back(slot);
  }
  ShopUnlockPool(pcb_);
  EXPECT_EQ(slots.size(), 49u);
  Read* b = StartRead(0, 4096, false);
  ShopLockPool(pcb_);
  StackSlotAllocStall(pcb_->Stacklet, b->irp);
  ShopUnlockPool(pcb_);
  size_t started = Engine().started.size();

  ListResult result;
  SHOPLIST* list = NewList(10, 1, &result, a->irp, SHOP_CREATE_COMPLETE);
  ASSERT_NE(list, nullptr);
  shoplistInsert(list, 0, SHOP_READ, -1, -1, QlTopSlot(a->irp)->SavedMdl, 0, 8, 4096, unit_,
                 nullptr, nullptr);
  Dispatch(list);
  Wait(a);
  EXPECT_EQ(a->iosb.Status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(Engine().mu);
    return Engine().started.size() == started + 1;
  }));
  EXPECT_EQ(Engine().started.back(), b->irp);
  EXPECT_NE(QlTopSlot(b->irp), nullptr);
  EXPECT_EQ(pcb_->Stacklet->Stalled, 0u);

  ShopLockPool(pcb_);
  for (size_t i = 0; i < slots.size(); ++i) StackSlotDealloc(slots[i], fillers[i]->irp);
  StackSlotDealloc(QlTopSlot(b->irp), b->irp);
  ShopUnlockPool(pcb_);
  fronttest::CompleteHeld(b->irp, STATUS_SUCCESS, 0);
  Wait(b);
}

}  // namespace
