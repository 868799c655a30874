// Resource groups: names and indexes, the order of their share locks, their release, and
// allocation failures at every step of their creation.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_disk/core/tests/lock_fixture.h"

namespace {

using qltest::DriverBlocks;
using qltest::GlobalLock;

struct Callback {
  PVOID argument;
  ULONG type;
  PIRP request;
  ULONG status;
  std::thread::id thread;
  RSG* context;  // the context's group pointer when the callback ran
};

class GroupRecorder {
 public:
  static GroupRecorder* current;
  RSG* context_group = reinterpret_cast<RSG*>(1);  // the request context's group pointer

  static void Routine(PVOID argument, ULONG type, PIRP request, ULONG status) {
    GroupRecorder* r = current;
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->seen_.push_back(
        {argument, type, request, status, std::this_thread::get_id(), r->context_group});
    r->changed_.notify_all();
  }
  std::vector<Callback> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  GroupRecorder() { current = this; }
  ~GroupRecorder() { current = nullptr; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Callback> seen_;
};
GroupRecorder* GroupRecorder::current = nullptr;

class LockGroupTest : public qltest::LockKernelTest {
 protected:
  void Create(ULONG key, ULONG position, ULONG type) {
    rgCreate(key, position, &owner_, nullptr, GroupRecorder::Routine, &argument_, type, request_,
             &recorder_.context_group);
  }
  // Frees the group and waits for its callback.
  void Free(RSG* group, ULONG status) {
    recorder_.Clear();
    rgFree(group, GroupRecorder::Routine, &argument_, group->Type, request_, status);
    auto seen = recorder_.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, status);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  }

  int owner_ = 0, argument_ = 0;
  PIRP request_ = reinterpret_cast<PIRP>(&argument_);
  GroupRecorder recorder_;
};

TEST_F(LockGroupTest, HashGroupHasSixteenShareLockedResourcesNamedBySlot) {
  Create(0x10A, 3, RG_TYPE_HASH);
  auto seen = recorder_.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 0u);
  EXPECT_EQ(seen[0].argument, &argument_);
  EXPECT_EQ(seen[0].type, RG_TYPE_HASH);
  EXPECT_EQ(seen[0].request, request_);
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  RSG* group = recorder_.context_group;
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(seen[0].context, group);  // in the context when the callback runs
  EXPECT_EQ(group->Header.SubType, QL_SUBTYPE_RSG);
  EXPECT_EQ(group->Key, 0x0A);
  const char digits[] = "0123456789ABCDEF";
  for (ULONG slot = 0; slot < RG_RESOURCES; ++slot) {
    QLRB* r = group->Resources[slot];
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->Name), std::string("QL$HT_@@@_3_0A_") + digits[slot]);
    EXPECT_EQ(r->ShareLocked, 1u);
    EXPECT_EQ(r->Owner, &owner_);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder_.WaitFor(1).size(), 1u);  // called back once only
  Free(group, 2544);
  EXPECT_EQ(DriverBlocks(), 0u);
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.ResourceList));
}

TEST_F(LockGroupTest, SheetGroupNames) {
  Create(1, 15, RG_TYPE_SHEET);
  ASSERT_EQ(recorder_.WaitFor(1)[0].status, 0u);
  RSG* group = recorder_.context_group;
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(group->Resources[0]->Name, "QL$SM_@@@_F_01_0");
  EXPECT_STREQ(group->Resources[15]->Name, "QL$SM_@@@_F_01_F");
  Free(group, 0);
  EXPECT_EQ(DriverBlocks(), 0u);
}

TEST_F(LockGroupTest, KeysNameTheirGroupAndResource) {
  struct Case {
    ULONG key, group, slot;
  } cases[] = {{0, 0, 0},  {15, 0, 15}, {16, 1, 0},   {31, 1, 15},
               {32, 0, 0}, {50, 1, 2},  {8175, 0, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(rgGroupOfKey(c.key), c.group) << c.key;
    EXPECT_EQ(rgSlotOfKey(c.key), c.slot) << c.key;
  }
}

// Two groups at once, as a family makes them, and released in the other order.
TEST_F(LockGroupTest, GroupsAreIndependent) {
  Create(0, 2, RG_TYPE_HASH);
  ASSERT_EQ(recorder_.WaitFor(1)[0].status, 0u);
  RSG* first = recorder_.context_group;
  Create(1, 2, RG_TYPE_HASH);
  ASSERT_EQ(recorder_.WaitFor(2)[1].status, 0u);
  RSG* second = recorder_.context_group;
  ASSERT_NE(first, second);
  EXPECT_STREQ(second->Resources[4]->Name, "QL$HT_@@@_2_01_4");
  Free(first, 0);
  EXPECT_EQ(second->Resources[4]->ShareLocked, 1u);
  Free(second, 0);
  EXPECT_EQ(DriverBlocks(), 0u);
}

// Every allocation of a group's creation failing in turn, once and for good: the callback reports
// 292 once, the context holds no group, and nothing is left in pool.
TEST_F(LockGroupTest, CreationFailsCleanlyAtEveryAllocation) {
  for (bool persistent : {false, true}) {
    ULONG nth = 1;
    for (;; ++nth) {
      recorder_.Clear();
      recorder_.context_group = reinterpret_cast<RSG*>(1);
      zhk::kernel::FailPoolAllocationAfter(nth, persistent);
      Create(7, 1, RG_TYPE_SHEET);
      zhk::kernel::ClearPoolFailures();
      auto seen = recorder_.WaitFor(1);
      ASSERT_EQ(seen.size(), 1u) << nth;
      if (seen[0].status == 0) break;
      EXPECT_EQ(seen[0].status, QL_STATUS_NO_MEMORY) << nth;
      EXPECT_EQ(recorder_.context_group, nullptr) << nth;
      EXPECT_EQ(DriverBlocks(), 0u) << "failing allocation " << nth;
    }
    EXPECT_EQ(nth, 1 + RG_RESOURCES * 3 + 1);  // the group, then each resource and its forks
    Free(recorder_.context_group, 0);
    EXPECT_EQ(DriverBlocks(), 0u);
  }
}

// A share lock that answers a failure part-way: the resources not yet locked are freed, the locks
// taken are dropped, and the callback reports the status once, from a work item.
TEST_F(LockGroupTest, ShareLockFailurePartWayUnwinds) {
  // Use up the share-lock reserve of slot 5 so that its share lock needs memory, then deny it.
  static RSG** context;
  context = &recorder_.context_group;
  static QLRB* victim;
  victim = nullptr;
  struct Hook {
    static void Capture(PWORK_QUEUE_ITEM item) {
      // Runs inside cluShareLock; before slot 5's lock is taken, take its reserve away.
      RSG* group = *context;
      if (group != nullptr && group != reinterpret_cast<RSG*>(1) && victim == nullptr &&
          group->Resources[5] != nullptr && group->Resources[5]->ShareLockFork != nullptr) {
        victim = group->Resources[5];
        memDeallocFunc(victim->ShareLockFork, sizeof(QL_FORK));
        victim->ShareLockFork = nullptr;
        zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
      }
      ExQueueWorkItem(item, CriticalWorkQueue);
    }
  };
  cluSetForkQueueHook(Hook::Capture);
  Create(2, 0, RG_TYPE_HASH);
  auto seen = recorder_.WaitFor(1);
  zhk::kernel::ClearPoolFailures();
  cluSetForkQueueHook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, QL_STATUS_NO_MEMORY);
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(recorder_.context_group, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder_.WaitFor(1).size(), 1u);
  EXPECT_EQ(DriverBlocks(), 0u);
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.ResourceList));
}

}  // namespace
