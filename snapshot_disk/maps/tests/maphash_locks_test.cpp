// Hash locks of a copy-on-write: conversion, refusal, release and the family's wait queue.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "snapshot_disk/core/tests/lock_fixture.h"
#include "snapshot_disk/maps/maphash.h"
#include "snapshot_disk/core/ql_devices.h"
#include "snapshot_disk/blockio/shop.h"

using namespace qltest;

namespace {

std::vector<PWORK_QUEUE_ITEM> gForks;
std::vector<PIRP> gRestarted;

struct Resumed {
  int calls = 0;
  ULONG state = 0;
  ULONG status = 0;
};

void Resume(PVOID user, ULONG state, PIRP, ULONG status) {
  auto* r = static_cast<Resumed*>(user);
  r->calls += 1;
  r->state = state;
  r->status = status;
}

void WriterGranted(PVOID, ULONG_PTR argument1, ULONG_PTR, ULONG) { *reinterpret_cast<int*>(argument1) += 1; }

// A family with a hash of 51 buckets, four hash locks (keys 0, 1, 5 and 16: segments 0, 1, 5 and
// 16) held for reading by a lookup, and a pool whose spin lock guards the busy count.
class HashLockTest : public LockKernelTest {
 protected:
  void SetUp() override {
    LockKernelTest::SetUp();
    gForks.clear();
    gRestarted.clear();
    cluSetForkQueueHook([](PWORK_QUEUE_ITEM item) { gForks.push_back(item); });
    mapFamilySetRestartHook([](PIRP irp) { gRestarted.push_back(irp); });
    pool_ext_ = std::make_unique<QlPoolExtension>();
    QlInitializeSpinLock(&pool_ext_->SpinLock, &pool_ext_->SavedIrql);
    device_.DeviceExtension = pool_ext_.get();
    pcb_ = std::make_unique<QLCB>();
    pcb_->PoolDevice = &device_;
    InitializeListHead(&family_.HashGroups);
    InitializeListHead(&family_.SegMaps);
    InitializeListHead(&family_.WaitQueue);
    ASSERT_EQ(mapHashAlloc(51, &family_.Hash), 0u);
    const ULONG keys[4] = {0, 1, 5, 16};
    for (int i = 0; i < 4; ++i) {
      GlobalLock global;
      res_[i] = cluInitResourceBlock(&family_, nullptr, "QL$HT", "_test", nullptr);
      ASSERT_NE(res_[i], nullptr);
      ASSERT_EQ(cluReadLockNoWait(res_[i]), 0u);
      locks_[i] = MapLockRecord{res_[i], keys[i], MAP_LOCK_READ, 1, 0};
    }
    locks_[4] = MapLockRecord{};
    const LONG segments[4] = {0, 1, 5, 16};
    const USHORT masks[4] = {0b11, 0b01, 0b01, 0b101};  // 0 and 16 are shared with snapshots
    for (int i = 0; i < 4; ++i) records_[i] = MapSegRecord{segments[i], -1, SEGREF_NONE, masks[i], -1, {-1, -1}, 512};
    records_[4].Segment = -1;
    context_.Segments = records_;
    context_.HashLocks = locks_;
    conversion_ = MapHashConversion{pcb_.get(), &family_, &context_, 0b01, Resume, &resumed_, 19, nullptr, -1};
  }
  void TearDown() override {
    Pump();
    for (QLRB* r : res_) {
      GlobalLock global;
      cluFreeResourceBlock(r);
    }
    mapHashDealloc(family_.Hash);
    mapFamilySetRestartHook(nullptr);
    LockKernelTest::TearDown();
  }
  // Runs the lock manager's completions until none is left.
  void Pump() {
    while (!gForks.empty()) {
      PWORK_QUEUE_ITEM item = gForks.front();
      gForks.erase(gForks.begin());
      item->WorkerRoutine(item->Parameter);
    }
  }
  std::vector<UCHAR> States() {
    std::vector<UCHAR> out;
    for (int i = 0; i < 4; ++i) out.push_back(locks_[i].State);
    return out;
  }

  DEVICE_OBJECT device_{};
  std::unique_ptr<QlPoolExtension> pool_ext_;
  std::unique_ptr<QLCB> pcb_;
  Fte family_{};
  QLRB* res_[4] = {};
  MapLockRecord locks_[5] = {};
  MapSegRecord records_[5] = {};
  MapContext context_{};
  MapHashConversion conversion_{};
  Resumed resumed_;
};

TEST_F(HashLockTest, SharedBucketsConvertTheRestAreReleased) {
  mapHashConvertLocks(&conversion_, 0, nullptr, 0);
  // The unshared buckets' locks are gone at once; the conversions complete through work items.
  EXPECT_EQ(res_[1]->Mode, QL_MODE_FREE);
  EXPECT_EQ(res_[2]->Mode, QL_MODE_FREE);
  EXPECT_EQ(resumed_.calls, 0);
  Pump();
  ASSERT_EQ(resumed_.calls, 1);
  EXPECT_EQ(resumed_.state, 19u);
  EXPECT_EQ(resumed_.status, 0u);
  EXPECT_EQ(States(), (std::vector<UCHAR>{MAP_LOCK_WRITE, MAP_LOCK_NOT_HELD, MAP_LOCK_NOT_HELD, MAP_LOCK_WRITE}));
  EXPECT_EQ(res_[0]->Mode, QL_MODE_WRITE);
  EXPECT_EQ(res_[3]->Mode, QL_MODE_WRITE);
  EXPECT_EQ(records_[0].LockIndex, 0);
  EXPECT_EQ(records_[1].LockIndex, -1);
  EXPECT_EQ(records_[3].LockIndex, 3);
  EXPECT_EQ(context_.CopiesNeeded, 2u);
  EXPECT_EQ(mapFamilyBusyCount(pcb_.get(), &family_), 2);

  // Requests meeting the busy locks wait; releasing the converted locks restarts them in order.
  IRP first{}, second{};
  EXPECT_TRUE(mapFamilyWaitIfBusy(pcb_.get(), &family_, &first));
  EXPECT_TRUE(mapFamilyWaitIfBusy(pcb_.get(), &family_, &second));
  mapDropLocks(pcb_.get(), &family_, locks_, TRUE);
  EXPECT_EQ(res_[0]->Mode, QL_MODE_FREE);
  EXPECT_EQ(res_[3]->Mode, QL_MODE_FREE);
  EXPECT_EQ(mapFamilyBusyCount(pcb_.get(), &family_), 0);
  EXPECT_EQ(gRestarted, (std::vector<PIRP>{&first, &second}));
  EXPECT_TRUE(IsListEmpty(&family_.WaitQueue));
  EXPECT_FALSE(mapFamilyWaitIfBusy(pcb_.get(), &family_, &first));
}

// Another reader of a shared bucket with a writer queued behind it: the conversion is refused,
// every lock of the context goes, the copy-on-write learns 2096, and the writer gets its turn.
TEST_F(HashLockTest, RefusedConversionDropsEveryLock) {
  int writer = 0;
  {
    GlobalLock global;
    ASSERT_EQ(cluReadLockNoWait(res_[3]), 0u);  // another request reads bucket 16
    ASSERT_EQ(cluWriteLock(res_[3], WriterGranted, reinterpret_cast<ULONG_PTR>(&writer), 0), 0u);
  }
  mapHashConvertLocks(&conversion_, 0, nullptr, 0);
  Pump();
  ASSERT_EQ(resumed_.calls, 1);
  EXPECT_EQ(resumed_.state, 19u);
  EXPECT_EQ(resumed_.status, QL_LOCK_CONVERT_BUSY);
  EXPECT_EQ(context_.Status, QL_LOCK_CONVERT_BUSY);
  EXPECT_EQ(States(), std::vector<UCHAR>(4, MAP_LOCK_NOT_HELD));
  EXPECT_EQ(res_[0]->Mode, QL_MODE_FREE);  // converted before the refusal, then released
  EXPECT_EQ(res_[3]->Readers, 1u);         // only the other reader is left
  EXPECT_EQ(mapFamilyBusyCount(pcb_.get(), &family_), 0);
  EXPECT_EQ(writer, 0);
  {
    GlobalLock global;
    cluReadUnlock(res_[3]);
  }
  Pump();
  EXPECT_EQ(writer, 1);
  GlobalLock global;
  cluWriteUnlock(res_[3], 0);
}

// Another reader and nobody waiting: the conversion waits for it, then completes.
TEST_F(HashLockTest, ConversionWaitsForTheOtherReader) {
  {
    GlobalLock global;
    ASSERT_EQ(cluReadLockNoWait(res_[0]), 0u);
  }
  mapHashConvertLocks(&conversion_, 0, nullptr, 0);
  Pump();
  EXPECT_EQ(resumed_.calls, 0);
  EXPECT_EQ(locks_[0].State, MAP_LOCK_TO_CONVERT);
  {
    GlobalLock global;
    cluReadUnlock(res_[0]);
  }
  Pump();
  ASSERT_EQ(resumed_.calls, 1);
  EXPECT_EQ(resumed_.status, 0u);
  EXPECT_EQ(mapFamilyBusyCount(pcb_.get(), &family_), 2);
  mapDropLocks(pcb_.get(), &family_, locks_, TRUE);
  EXPECT_EQ(mapFamilyBusyCount(pcb_.get(), &family_), 0);
  EXPECT_TRUE(gRestarted.empty());
}

// The lock manager out of memory for the convert request: the read lock is still held and goes
// with the others.
TEST_F(HashLockTest, ConversionWithoutMemoryReleasesTheReadLocks) {
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  mapHashConvertLocks(&conversion_, 0, nullptr, 0);
  zhk::kernel::ClearPoolFailures();
  Pump();
  ASSERT_EQ(resumed_.calls, 1);
  EXPECT_EQ(resumed_.status, QL_STATUS_NO_MEMORY);
  EXPECT_EQ(States(), std::vector<UCHAR>(4, MAP_LOCK_NOT_HELD));
  for (QLRB* r : res_) EXPECT_EQ(r->Mode, QL_MODE_FREE);
}

}  // namespace
