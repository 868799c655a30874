// The first snapshot of a family: hash, lock groups and family lock built and torn down.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "snapshot_disk/core/tests/lock_fixture.h"
#include "snapshot_disk/maps/maphash.h"

using namespace qltest;

namespace {

// Records the job's continuation for the waiting test. The mutex covers all fields, because the
// call may arrive on another thread.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  ULONG state = 0;
  ULONG status = 0;
  static void Continue(PVOID user, ULONG state, PIRP, ULONG status) {
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> lock(o->mu);
    o->calls += 1;
    o->state = state;
    o->status = status;
    // Notifying under the mutex keeps the waiter from returning, and destroying this stack object,
    // while the condition variable is still in use.
    o->cv.notify_all();
  }
  // Waits for the next call; answers its status.
  ULONG Wait(int calls) {
    std::unique_lock<std::mutex> lock(mu);
    // The count runs over the Outcome's whole life: one job waits for 1 after the build and for 2
    // after the teardown. The parameter hides the field, hence this->. The time limit turns a lost
    // continuation into a failed expectation instead of a hang.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return this->calls >= calls; }));
    return status;
  }
};

// The resource list is global to the driver, so it is walked under the global lock.
ULONG ResourceCount() {
  GlobalLock global;
  ULONG n = 0;
  for (PLIST_ENTRY e = gQlAnchor.ResourceList.Flink; e != &gQlAnchor.ResourceList; e = e->Flink) ++n;
  return n;
}

ULONG Count(PLIST_ENTRY list) {
  ULONG n = 0;
  for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) ++n;
  return n;
}

// Family 3 of a pool whose virtual disk has 100 segments of 64 sectors.
class FirstSnapTest : public LockKernelTest {
 protected:
  void SetUp() override {
    LockKernelTest::SetUp();
    pcb_ = std::make_unique<QLCB>();
    pcb_->SegmentSize = 64;
    pcb_->PoolDevice = &device_;
    ASSERT_EQ(mapNamTabNew(MAP_NAMTAB_SLOTS, MAP_NAMTAB_PER_SHEET, MAP_NAMTAB_GROW, MAP_NAMTAB_GROW,
                           &pcb_->NameTable), 0u);
    Nte* e = nullptr;
    LONG index = -1;
    ASSERT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &index), 0u);
    // 100 * 64 sectors at a SegmentSize of 64 make 100 segments, from which the build derives 100
    // / 2 + 1 = 51 buckets.
    mapNamTabInitNte(e, "DISK", 100 * 64, 0, 0, 3, 1, 0, 0, 0);
    family_.OwnIndex = 3;
    family_.SnapshotMask = 3;
    // A zeroed list head is not an empty list: IsListEmpty would answer false and a walk would
    // follow a null link.
    for (PLIST_ENTRY l : {&family_.HashGroups, &family_.SheetGroups, &family_.WaitQueue, &family_.RootMaps,
                          &family_.SegMaps, &family_.Spare})
      InitializeListHead(l);
    // The baselines are taken after the name table is allocated, so that only what a job leaves
    // behind shows up as a difference.
    base_resources_ = ResourceCount();
    base_blocks_ = DriverBlocks();
  }
  void TearDown() override {
    mapNamTabOld(&pcb_->NameTable);
    LockKernelTest::TearDown();
  }
  // The 5 is the state handed back to Outcome::Continue. The job keeps pointers to the Outcome and
  // the family, so a test must wait for the continuation before its locals go.
  MapFirstSnap Job(Outcome* o) {
    return MapFirstSnap{pcb_.get(), &family_, nullptr, Outcome::Continue, o, 5, 0, nullptr};
  }
  // Serves both a failed build and a completed teardown: either must bring the family, the
  // resource count and the driver's blocks back to where SetUp left them.
  void ExpectNothingLeft() {
    EXPECT_EQ(family_.Hash, nullptr);
    EXPECT_EQ(family_.FamilyLock, nullptr);
    EXPECT_TRUE(IsListEmpty(&family_.HashGroups));
    EXPECT_TRUE(IsListEmpty(&family_.SheetGroups));
    EXPECT_EQ(ResourceCount(), base_resources_);
    EXPECT_EQ(DriverBlocks(), base_blocks_);
  }

  DEVICE_OBJECT device_{};
  std::unique_ptr<QLCB> pcb_;
  Fte family_{};
  ULONG base_resources_ = 0;
  ULONGLONG base_blocks_ = 0;
};

TEST_F(FirstSnapTest, BuildsEverythingAndTearsItDown) {
  Outcome o;
  MapFirstSnap job = Job(&o);
  mapCreateFirstSnap(&job, MAP_FS_START, nullptr, 0);
  ASSERT_EQ(o.Wait(1), 0u);
  EXPECT_EQ(o.state, 5u);
  ASSERT_NE(family_.Hash, nullptr);
  EXPECT_EQ(family_.Hash->LastBucket + 1, 51u);
  ASSERT_EQ(Count(&family_.HashGroups), 2u);
  ASSERT_EQ(Count(&family_.SheetGroups), 2u);
  RSG* first = CONTAINING_RECORD(family_.HashGroups.Flink, RSG, Header.Links);
  RSG* second = CONTAINING_RECORD(family_.HashGroups.Blink, RSG, Header.Links);
  EXPECT_EQ(first->Key, 0);
  EXPECT_EQ(second->Key, 1);
  // The name is built from family 3, group key 01 and the resource's index within the group as a
  // hex digit, so index 15 ends in F.
  EXPECT_STREQ(second->Resources[15]->NameText, "QL$HT_@@@_3_01_F");
  RSG* sheet = CONTAINING_RECORD(family_.SheetGroups.Flink, RSG, Header.Links);
  EXPECT_STREQ(sheet->Resources[0]->NameText, "QL$SM_@@@_3_00_0");
  ASSERT_NE(family_.FamilyLock, nullptr);
  EXPECT_STREQ(family_.FamilyLock->NameText, "QL$FR_@@@0_3");
  // A finished build leaves the family lock held shared once; the teardown has to give that up
  // too.
  EXPECT_EQ(family_.FamilyLock->ShareLocked, 1u);
  EXPECT_EQ(family_.FamilyLock->Owner, &family_);
  // Two hash groups and two sheet groups of 16 resources each, plus the family lock, make 65.
  EXPECT_EQ(ResourceCount(), base_resources_ + 4 * 16 + 1);

  mapCreateFirstSnapError(&job, MAP_FS_TEARDOWN, nullptr, 0);
  EXPECT_EQ(o.Wait(2), 0u);
  ExpectNothingLeft();
}

TEST_F(FirstSnapTest, NoVirtualDiskBuildsNothing) {
  // Returning entry 0, the one SetUp filled, leaves the family without a virtual disk to size the
  // hash from.
  mapNamTabReturnNte(pcb_->NameTable, 0);
  Outcome o;
  MapFirstSnap job = Job(&o);
  mapCreateFirstSnap(&job, MAP_FS_START, nullptr, 0);
  EXPECT_EQ(o.Wait(1), MAP_STATUS_NO_SUCH_NAME);
  ExpectNothingLeft();
}

// An allocation failure at every step of the build: the caller learns 292 and nothing is left.
TEST_F(FirstSnapTest, AllocationFailureAtEveryStepLeavesNothing) {
  // Round nth makes the nth allocation fail. The loop has no bound of its own: it ends once nth
  // exceeds the build's allocations and the build succeeds.
  for (ULONG nth = 1;; ++nth) {
    Outcome o;
    MapFirstSnap job = Job(&o);
    // The counter keeps growing across rounds, so only a change from this value shows that this
    // round's failure was hit.
    ULONG before = ULONG(zhk::kernel::PoolInjectedFailures());
    zhk::kernel::FailPoolAllocationAfter(nth);
    mapCreateFirstSnap(&job, MAP_FS_START, nullptr, 0);
    const ULONG status = o.Wait(1);
    // Cleared only after the continuation has come, so the whole build is exposed, and before the
    // teardown, which an unused failure could otherwise hit.
    zhk::kernel::ClearPoolFailures();
    const bool injected = ULONG(zhk::kernel::PoolInjectedFailures()) != before;
    if (status == 0) {
      EXPECT_FALSE(injected) << nth;
      mapCreateFirstSnapError(&job, MAP_FS_TEARDOWN, nullptr, 0);
      EXPECT_EQ(o.Wait(2), 0u);
      ExpectNothingLeft();
      // Guards against a loop that ends early and so has tried hardly any failing step.
      EXPECT_GT(nth, 60u);  // the hash, 64 group resources, the family lock and their requests
      break;
    }
    EXPECT_EQ(status, QL_STATUS_NO_MEMORY) << nth;
    ExpectNothingLeft();
    // Stops at the first broken round, since leftovers would make each later round fail as well.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
