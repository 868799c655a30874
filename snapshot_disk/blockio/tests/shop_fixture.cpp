// Bodies of the shop-list test equipment (shop_fixture.h).
#include "snapshot_disk/blockio/tests/shop_fixture.h"

#include <cstring>

#include "kernel/disk.h"

namespace shoptest {

namespace {

// The device extension holds just a pointer, stored by AddTestUnit, so the TestDisk itself stays
// owned by the fixture; requests may arrive only after that pointer is set.
TestDisk* DiskOf(PDEVICE_OBJECT device) {
  return *static_cast<TestDisk**>(device->DeviceExtension);
}

NTSTATUS TestDiskDispatch(PDEVICE_OBJECT device, PIRP irp) { return DiskOf(device)->Dispatch(irp); }

// Sleeps before Serve and without the disk's lock, so other requests can arrive meanwhile and
// count as outstanding together with this one.
void TestDiskWork(PVOID parameter) {
  auto* irp = static_cast<PIRP>(parameter);
  TestDisk* disk = DiskOf(IoGetCurrentIrpStackLocation(irp)->DeviceObject);
  if (disk->delay.count() > 0) std::this_thread::sleep_for(disk->delay);
  disk->Serve(irp);
}

NTSTATUS TestDiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_READ] = TestDiskDispatch;
  driver->MajorFunction[IRP_MJ_WRITE] = TestDiskDispatch;
  return STATUS_SUCCESS;
}

}  // namespace

void TestDisk::FailSector(ULONG sector, ULONG count, UCHAR major, NTSTATUS status) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[sector] = Fault{count, major, status};
}

std::vector<DiskEvent> TestDisk::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

NTSTATUS TestDisk::Dispatch(PIRP irp) {
  int here = 0;
  // The address of a local stands in for the stack depth: the stack grows down, so the lowest
  // address is the deepest call. A failed exchange reloads `low`, so the loop ends once another
  // thread has recorded something lower.
  auto sp = reinterpret_cast<ULONG_PTR>(&here);
  ULONG_PTR low = lowest_stack_.load();
  while (sp < low && !lowest_stack_.compare_exchange_weak(low, sp)) {
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({true, stack->MajorFunction,
                       ULONG(stack->Parameters.Read.ByteOffset.QuadPart / 512),
                       stack->Parameters.Read.Length});
  }
  LONG now = ++outstanding_;
  ULONG max = max_outstanding_.load();
  while (ULONG(now) > max && !max_outstanding_.compare_exchange_weak(max, ULONG(now))) {
  }
  if (mode == Mode::kInline) {
    Serve(irp);
    return irp->IoStatus.Status;
  }
  // Must come before queueing, because the worker may complete the IRP before this function
  // returns; marking it goes with returning STATUS_PENDING.
  IoMarkIrpPending(irp);
  // The work item lives in the IRP's own driver context, so queueing allocates nothing here; the
  // assertion below guards that it fits.
  auto* item = reinterpret_cast<PWORK_QUEUE_ITEM>(irp->Tail.Overlay.DriverContext);
  static_assert(sizeof(WORK_QUEUE_ITEM) <= sizeof(irp->Tail.Overlay.DriverContext));
  ExInitializeWorkItem(item, TestDiskWork, irp);
  ExQueueWorkItem(item, DelayedWorkQueue);
  return STATUS_PENDING;
}

void TestDisk::Serve(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR major = stack->MajorFunction;
  ULONG length = stack->Parameters.Read.Length;
  ULONGLONG offset = ULONGLONG(stack->Parameters.Read.ByteOffset.QuadPart);
  ULONG first = ULONG(offset / 512);
  NTSTATUS status = STATUS_SUCCESS;
  {
    // Covers fault lookup, copy and log entry, and ends before completion: the completion may send
    // the next request straight into Dispatch, which takes this lock again.
    std::lock_guard<std::mutex> lock(mu_);
    // Rounds up to whole sectors: 1,024 bytes give (1024 + 511) / 512 = 2.
    for (ULONG s = first; s < first + (length + 511) / 512; ++s) {
      auto it = faults_.find(s);
      if (it == faults_.end() || it->second.count == 0) continue;
      if (it->second.major != 0 && it->second.major != major) continue;
      // A request uses up one count of one fault, even when several sectors in its range have
      // faults.
      --it->second.count;
      status = it->second.status;
      break;
    }
    auto* buffer =
        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (NT_SUCCESS(status) && (buffer == nullptr || offset + length > data_.size())) {
      status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
      if (major == IRP_MJ_READ) {
        std::memcpy(buffer, data_.data() + offset, length);
      } else {
        std::memcpy(data_.data() + offset, buffer, length);
      }
    }
    events_.push_back({false, major, first, length});
  }
  // Lowered before completion, since a follow-up request sent from the completion would otherwise
  // overlap this one in the count, and a limit of 1 would show a maximum of 2.
  --outstanding_;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? length : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Leaves the list pointer alone, so a callback may delete the list before calling this. Status and
// done change under one lock, so a waiter that sees done also sees the final status.
void RecordListDone(SHOPLIST*, PVOID data, PIRP, NTSTATUS status) {
  auto* result = static_cast<ListResult*>(data);
  std::lock_guard<std::mutex> lock(result->mu);
  result->status = status;
  result->done = true;
}

// Finds the result through CallbackData, so the list must have been created with a ListResult as
// its data.
void RecordEntryDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID, NTSTATUS status, PIRP) {
  auto* result = static_cast<ListResult*>(list->CallbackData);
  std::lock_guard<std::mutex> lock(result->mu);
  result->done_entries.push_back(entry->Index);
  result->done_status.push_back(status);
}

const ShopDoneCallback kRecordDone[SHOP_TYPE_COUNT] = {
    RecordEntryDone, RecordEntryDone, RecordEntryDone, RecordEntryDone,
    RecordEntryDone, RecordEntryDone, RecordEntryDone, RecordEntryDone,
};

void ShopTest::SetUp() {
  DeviceTest::SetUp();
  NTSTATUS status = STATUS_SUCCESS;
  disk_driver_ = zhk::kernel::LoadDriver(u"\\Driver\\ShopTestDisk", TestDiskEntry, {}, &status);
  ASSERT_NE(disk_driver_, nullptr) << std::hex << status;
  pcb_ = NewPcb();
  pool_ = MakePool("SHOP", true, pcb_);
  pool_->DeepestUnitStack = 1;
  ASSERT_EQ(ShopPoolAllocate(pcb_, pool_->DeviceObject), 0u);
}

void ShopTest::TearDown() {
  zhk::kernel::ClearPoolFailures();
  // SetUp may have stopped at an assertion, leaving pcb_ null or its shop pool unallocated.
  if (pcb_ != nullptr && pcb_->Stacklet != nullptr) ShopPoolFree(pcb_);
  DeviceTest::TearDown();
}

QlUnitFilterExtension* ShopTest::AddTestUnit(ULONG sectors, TestDisk** out) {
  // Held by unique_ptr so that the raw pointers in the device extension and the test survive
  // growth of the vector.
  disks_.push_back(std::make_unique<TestDisk>(sectors));
  TestDisk* disk = disks_.back().get();
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(
      IoCreateDevice(disk_driver_, sizeof(TestDisk*), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device),
      STATUS_SUCCESS);
  *static_cast<TestDisk**>(device->DeviceExtension) = disk;
  // Direct I/O matches Serve, which takes the buffer from the IRP's MDL.
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  disk->device_ = device;
  units_.push_back(std::make_unique<QlUnitFilterExtension>());
  QlUnitFilterExtension* unit = units_.back().get();
  std::memset(unit, 0, sizeof *unit);
  unit->Kind = QlKindUnitReserved;
  unit->LowerDevice = device;
  // Raises the depth but does not lower it, so the deepest unit added so far decides.
  pool_->DeepestUnitStack = std::max<UCHAR>(pool_->DeepestUnitStack, UCHAR(device->StackSize));
  *out = disk;
  return unit;
}

QlUnitFilterExtension* ShopTest::AddLocalUnit(ULONG disk_number) {
  QlUnitFilterExtension* unit = LocalUnit(disk_number);
  if (unit->LowerDevice != nullptr) {
    pool_->DeepestUnitStack =
        std::max<UCHAR>(pool_->DeepestUnitStack, UCHAR(unit->LowerDevice->StackSize));
  }
  return unit;
}

SHOPLIST* ShopTest::NewList(ULONG capacity, ULONG limit, ListResult* result, PIRP originator,
                            ULONG flags) {
  return shoplistCreate(originator, pcb_, capacity, limit, flags, RecordListDone, result, nullptr,
                        kRecordDone);
}

bool ShopTest::WaitDone(ListResult* result) {
  return WaitUntil([&] {
    std::lock_guard<std::mutex> lock(result->mu);
    return result->done;
  });
}

// With an inline disk the whole list can finish inside shoplistDispatch, so the result may be
// complete before this returns.
void ShopTest::Dispatch(SHOPLIST* list) {
  ShopLockPool(pcb_);
  shoplistDispatch(list, 0, nullptr);
  ShopUnlockPool(pcb_);
}

}  // namespace shoptest
