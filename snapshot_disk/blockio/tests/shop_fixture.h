// Test equipment of the shop-list layer: a small in-memory disk driver that counts outstanding
// requests, logs every start and completion, completes from a worker or inside the call, and fails
// on command; and a fixture with an online pool whose units are such disks (or the image-backed
// local disks) and helpers to build lists.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "snapshot_disk/core/tests/device_fixture.h"
#include "snapshot_disk/blockio/doublet_io.h"
#include "snapshot_disk/blockio/shop.h"

namespace shoptest {

// One event of a test disk: a request reached it, or it completed one.
struct DiskEvent {
  bool start;
  UCHAR major;
  ULONG sector;
  ULONG length;
};

class TestDisk {
 public:
  enum class Mode { kWorker, kInline };
  explicit TestDisk(ULONG sectors) : data_(size_t(sectors) * 512, 0) {}

  Mode mode = Mode::kWorker;
  std::chrono::microseconds delay{200};  // worker mode: time a request takes

  // The next `count` requests that touch `sector` with `major` (0: either) fail.
  void FailSector(ULONG sector, ULONG count, UCHAR major = 0,
                  NTSTATUS status = STATUS_DEVICE_DATA_ERROR);
  std::vector<DiskEvent> Events();
  ULONG MaxOutstanding() const { return max_outstanding_.load(); }
  // Lowest stack address seen in the dispatch routine (to measure recursion).
  ULONG_PTR LowestStack() const { return lowest_stack_.load(); }
  std::vector<UCHAR>& Data() { return data_; }
  PDEVICE_OBJECT Device() const { return device_; }

  // Driver side.
  NTSTATUS Dispatch(PIRP irp);
  void Serve(PIRP irp);
  PDEVICE_OBJECT device_ = nullptr;

 private:
  struct Fault {
    ULONG count;
    UCHAR major;
    NTSTATUS status;
  };
  std::mutex mu_;
  std::vector<UCHAR> data_;
  std::vector<DiskEvent> events_;
  std::map<ULONG, Fault> faults_;
  std::atomic<LONG> outstanding_{0};
  std::atomic<ULONG> max_outstanding_{0};
  std::atomic<ULONG_PTR> lowest_stack_{~ULONG_PTR(0)};
};

// What a list reports back.
struct ListResult {
  std::mutex mu;
  bool done = false;
  NTSTATUS status = STATUS_PENDING;
  std::vector<LONG> done_entries;  // in the order their done callbacks ran
  std::vector<NTSTATUS> done_status;
};

class ShopTest : public devtest::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A test disk as a unit of the pool.
  QlUnitFilterExtension* AddTestUnit(ULONG sectors, TestDisk** disk);
  // A local (image-backed) disk as a unit; StartDisks must have run.
  QlUnitFilterExtension* AddLocalUnit(ULONG disk_number);

  SHOPLIST* NewList(ULONG capacity, ULONG limit, ListResult* result, PIRP originator = nullptr,
                    ULONG flags = 0);
  // Waits until the list's callback ran (20 s at most).
  static bool WaitDone(ListResult* result);
  // Dispatches from entry 0, taking the pool spin lock around the call.
  void Dispatch(SHOPLIST* list);

  QlPoolExtension* pool_ = nullptr;
  QLCB* pcb_ = nullptr;
  std::vector<std::unique_ptr<QlUnitFilterExtension>> units_;
  std::vector<std::unique_ptr<TestDisk>> disks_;
  PDRIVER_OBJECT disk_driver_ = nullptr;
};

// The list callback and done callback the fixture installs (data: the ListResult).
void RecordListDone(SHOPLIST* list, PVOID data, PIRP irp, NTSTATUS status);
void RecordEntryDone(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status, PIRP irp);
extern const ShopDoneCallback kRecordDone[SHOP_TYPE_COUNT];

template <typename F>
bool WaitUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace shoptest
