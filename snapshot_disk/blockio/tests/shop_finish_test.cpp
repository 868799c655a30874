// The end of a list: its callback may free the pool the list belongs to (control block, pool
// device and its extension), whether the last transfer completes on a worker or inside the call
// that sent it, and whether the list is kept (the callback deletes it) or not.
#include <cstring>

#include "snapshot_disk/blockio/tests/shop_fixture.h"

using namespace shoptest;

namespace {

// A pool of its own, on the heap, that the list's callback frees.
struct OwnPool {
  QLCB* Pcb = nullptr;
  DEVICE_OBJECT* Device = nullptr;
  QlPoolExtension* Extension = nullptr;
  bool kept = false;      // the list is kept: the callback deletes it first
  SHOPLIST* List = nullptr;
  ListResult result;
};

OwnPool* NewOwnPool(UCHAR deepest_stack) {
  auto* p = new OwnPool;
  p->Extension = new QlPoolExtension{};
  p->Device = new DEVICE_OBJECT{};
  p->Pcb = new QLCB{};
  p->Extension->Kind = QlKindPool;
  p->Extension->OnlineState = QL_ONLINE;
  p->Extension->DeepestUnitStack = deepest_stack;
  p->Extension->DeviceObject = p->Device;
  QlInitializeSpinLock(&p->Extension->SpinLock);
  p->Device->DeviceExtension = p->Extension;
  p->Device->StackSize = CCHAR(deepest_stack + 1);
  return p;
}

// The list callback: records the result, then frees the list (when kept) and the whole pool.
void FreePoolWhenDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status) {
  auto* p = static_cast<OwnPool*>(data);
  if (p->kept) shoplistDelete(list);
  ShopPoolFree(p->Pcb);
  delete p->Pcb;
  delete p->Device;
  delete p->Extension;
  p->Pcb = nullptr;
  p->Device = nullptr;
  p->Extension = nullptr;
  RecordListDone(list, &p->result, irp, status);
}

struct FinishCase {
  const char* name;
  TestDisk::Mode mode;
  bool kept;
  ULONG entries;
};

class ShopFinishTest : public ShopTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(ShopFinishTest, CallbackMayFreeTheListsPool) {
  const FinishCase& c = GetParam();
  TestDisk* disk = nullptr;
  QlUnitFilterExtension* unit = AddTestUnit(256, &disk);
  disk->mode = c.mode;
  disk->delay = std::chrono::microseconds(100);
  OwnPool* p = NewOwnPool(UCHAR(disk->Device()->StackSize));
  ASSERT_EQ(ShopPoolAllocate(p->Pcb, p->Device), 0u);
  p->kept = c.kept;
  QLCB* pcb = p->Pcb;
  p->List = shoplistCreate(nullptr, pcb, 10, 2, c.kept ? SHOP_CREATE_KEEP : 0, FreePoolWhenDone, p,
                           nullptr, nullptr);
  ASSERT_NE(p->List, nullptr);
  for (ULONG i = 0; i < c.entries; ++i) {
    shoplistInsert(p->List, i, SHOP_READ_BUFFER, LONG(i) - 1, -1, nullptr, 0, 8 * i, 4096, unit,
                   nullptr, nullptr);
  }
  // The pool spin lock lives in the extension the callback frees: the unlock after the dispatch
  // is the caller's last touch of the pool.
  ShopLockPool(pcb);
  shoplistDispatch(p->List, 0, nullptr);
  ShopUnlockPool(pcb);
  ASSERT_TRUE(WaitDone(&p->result));
  EXPECT_EQ(p->result.status, STATUS_SUCCESS);
  EXPECT_EQ(p->Pcb, nullptr);
  // Transfers that the worker completes are all done before the callback ran; let the worker
  // return from the completion before the test ends.
  EXPECT_TRUE(WaitUntil([&] { return disk->Events().size() == 2 * c.entries; }));
  delete p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShopFinishTest,
    ::testing::Values(FinishCase{"WorkerDeleted", TestDisk::Mode::kWorker, false, 3},
                      FinishCase{"WorkerKept", TestDisk::Mode::kWorker, true, 3},
                      FinishCase{"InlineDeleted", TestDisk::Mode::kInline, false, 3},
                      FinishCase{"InlineKept", TestDisk::Mode::kInline, true, 3},
                      FinishCase{"EmptyList", TestDisk::Mode::kInline, false, 0}),
    [](const ::testing::TestParamInfo<FinishCase>& info) { return info.param.name; });

}  // namespace
