// The lock manager with the kernel's real critical work queue: the queue's rules in the cases that
// matter, where and when completions run, the share lock's completions, failures to allocate, and
// the support routines it stands on (allocator, spin-lock wrapper, device-name text, identifiers).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "snapshot_disk/core/ql_names.h"
#include "snapshot_disk/core/tests/lock_fixture.h"

namespace {

using qltest::DriverBlocks;
using qltest::GlobalLock;

// What one completion saw.
struct Completion {
  PVOID owner;
  ULONG_PTR argument1;
  ULONG_PTR argument2;
  ULONG status;
  std::thread::id thread;
  KIRQL irql;
  bool inside_call;  // it ran on a thread that was inside a lock call
};

// Records completions; argument 1 names the request.
class Recorder {
 public:
  static Recorder* current;
  static thread_local bool in_call;

  static void Routine(PVOID owner, ULONG_PTR a1, ULONG_PTR a2, ULONG status) {
    Recorder* r = current;
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->seen_.push_back(
        {owner, a1, a2, status, std::this_thread::get_id(), KeGetCurrentIrql(), in_call});
    r->changed_.notify_all();
  }

  // Waits (real time, up to 5 s) until `n` completions ran; answers what ran.
  std::vector<Completion> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
  }
  // Which requests (argument 1) completed, in ascending order, once every work item queued so far
  // has had time to run.
  std::vector<ULONG_PTR> Settled() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ULONG_PTR> ids;
    for (const Completion& c : seen_) ids.push_back(c.argument1);
    std::sort(ids.begin(), ids.end());  // completions on different workers race one another
    return ids;
  }

  Recorder() { current = this; }
  ~Recorder() { current = nullptr; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> seen_;
};
Recorder* Recorder::current = nullptr;
thread_local bool Recorder::in_call = false;

// Runs a lock call as a caller does: global lock held, and marked as inside the call.
template <class F>
auto Call(F f) {
  GlobalLock lock;
  Recorder::in_call = true;
  auto result = f();
  Recorder::in_call = false;
  return result;
}
template <class F>
void CallVoid(F f) {
  GlobalLock lock;
  Recorder::in_call = true;
  f();
  Recorder::in_call = false;
}

class LockManagerTest : public qltest::LockKernelTest {
 protected:
  void SetUp() override {
    LockKernelTest::SetUp();
    resource_ =
        Call([&] { return cluInitResourceBlock(&owner_, nullptr, "QL$PC", "_@@@", nullptr); });
    ASSERT_NE(resource_, nullptr);
  }
  void TearDown() override {
    if (resource_ != nullptr) CallVoid([&] { cluFreeResourceBlock(resource_); });
    LockKernelTest::TearDown();
  }

  ULONG Read(ULONG_PTR id) {
    return Call([&] { return cluReadLockStall(resource_, Recorder::Routine, id, 0); });
  }
  ULONG Write(ULONG_PTR id) {
    return Call([&] { return cluWriteLock(resource_, Recorder::Routine, id, 0); });
  }
  ULONG Convert(ULONG_PTR id) {
    return Call([&] { return cluConvertLock(resource_, Recorder::Routine, id, 0); });
  }
  ULONG NoWait() {
    return Call([&] { return cluReadLockNoWait(resource_); });
  }
  void ReadUnlock() {
    CallVoid([&] { cluReadUnlock(resource_); });
  }
  void WriteUnlock() {
    CallVoid([&] { cluWriteUnlock(resource_, 0); });
  }

  int owner_ = 0;
  QLRB* resource_ = nullptr;
  Recorder recorder_;
};

TEST_F(LockManagerTest, ResourceIsNamedFreeAndListed) {
  EXPECT_STREQ(resource_->Name, "QL$PC_@@@");
  EXPECT_EQ(resource_->NameLength, 9);
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
  EXPECT_EQ(resource_->Header.Type, QL_BLOCK_TYPE);
  EXPECT_EQ(resource_->Header.SubType, QL_SUBTYPE_QLRB);
  EXPECT_EQ(resource_->ShareRequest.Header.SubType, QL_SUBTYPE_SHARE_REQUEST);
  EXPECT_EQ(resource_->ShareRequest.Argument2, 0xFFFFu);
  EXPECT_EQ(gQlAnchor.ResourceList.Flink, &resource_->Header.Links);

  // A name longer than 60 characters is cut there.
  std::string part(40, 'x');
  QLRB* longer = Call(
      [&] { return cluInitResourceBlock(&owner_, resource_, part.c_str(), part.c_str(), "y"); });
  ASSERT_NE(longer, nullptr);
  EXPECT_EQ(longer->NameLength, QL_RESOURCE_NAME_MAX);
  EXPECT_EQ(std::strlen(longer->Name), QL_RESOURCE_NAME_MAX);
  EXPECT_EQ(longer->Parent, reinterpret_cast<ULONG_PTR>(resource_));
  CallVoid([&] { cluFreeResourceBlock(longer); });
}

TEST_F(LockManagerTest, CompletionRunsLaterOnAWorkerAtPassiveLevel) {
  ASSERT_EQ(Write(1), 0u);
  auto seen = recorder_.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].owner, &owner_);
  EXPECT_EQ(seen[0].argument1, 1u);
  EXPECT_EQ(seen[0].status, 0u);
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].irql, PASSIVE_LEVEL);
  EXPECT_FALSE(seen[0].inside_call);
  WriteUnlock();
}

TEST_F(LockManagerTest, TwoReadersThenAWriterWhoIsGrantedWhenBothLeave) {
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Read(1), 0u);
  ASSERT_EQ(Write(2), 0u);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1}));
  ReadUnlock();
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1}));
  ReadUnlock();
  EXPECT_EQ(recorder_.WaitFor(2).size(), 2u);
  EXPECT_EQ(resource_->Mode, QL_MODE_WRITE);
  WriteUnlock();
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
}

TEST_F(LockManagerTest, WriteUnlockGrantsTheLeadingReadsTogether) {
  ASSERT_EQ(Write(1), 0u);
  ASSERT_EQ(recorder_.WaitFor(1).size(), 1u);
  ASSERT_EQ(Read(2), 0u);
  ASSERT_EQ(Read(3), 0u);
  ASSERT_EQ(Write(4), 0u);
  ASSERT_EQ(Read(5), 0u);
  WriteUnlock();
  recorder_.WaitFor(3);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 3}));
  EXPECT_EQ(resource_->Readers, 2u);
  ReadUnlock();
  EXPECT_EQ(recorder_.Settled().size(), 3u);  // the writer waits for both readers
  ReadUnlock();
  recorder_.WaitFor(4);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 3, 4}));  // read 5 waits behind it
  WriteUnlock();
  recorder_.WaitFor(5);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 3, 4, 5}));
  ReadUnlock();
}

TEST_F(LockManagerTest, Conversions) {
  // The only reader converts: granted at once, mode write.
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Convert(1), 0u);
  EXPECT_EQ(resource_->Mode, QL_MODE_WRITE);
  EXPECT_EQ(resource_->Readers, 0u);
  ASSERT_EQ(recorder_.WaitFor(1).size(), 1u);
  WriteUnlock();

  // Two readers, nothing waits: the conversion waits for the other reader.
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Convert(2), 0u);
  EXPECT_EQ(recorder_.Settled().size(), 1u);
  ReadUnlock();
  recorder_.WaitFor(2);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2}));
  EXPECT_EQ(resource_->Mode, QL_MODE_WRITE);
  WriteUnlock();

  // Two readers and a waiting writer: refused, the read lock is gone, and the writer follows the
  // other reader.
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Write(3), 0u);
  EXPECT_EQ(Convert(4), QL_LOCK_CONVERT_BUSY);
  EXPECT_EQ(resource_->Readers, 1u);
  ReadUnlock();
  recorder_.WaitFor(3);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 3}));  // never 4
  WriteUnlock();

  // Nothing to convert: answered, nothing changes.
  EXPECT_EQ(Convert(5), QL_LOCK_NOT_GRANTED);
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
  EXPECT_EQ(recorder_.Settled().size(), 3u);
}

// The fast path of a resource that every request reads: read locks without the global lock only
// while nothing but reads hold the resource; a writer closes it and is served as before.
TEST_F(LockManagerTest, FastReadsGiveWayToAWriterAndCountWithOrdinaryOnes) {
  EXPECT_FALSE(cluReadLockFast(resource_)) << "closed until the first open";
  CallVoid([&] { cluReadOpenFast(resource_); });
  ASSERT_TRUE(cluReadLockFast(resource_));
  ASSERT_TRUE(cluReadLockFast(resource_));
  EXPECT_EQ(cluReadersHeld(resource_), 2u);

  ASSERT_EQ(Write(1), 0u);  // waits for both fast readers
  EXPECT_EQ(resource_->Mode, QL_MODE_READ);
  EXPECT_EQ(resource_->Readers, 2u);
  EXPECT_FALSE(cluReadLockFast(resource_)) << "a waiting writer closes the path";
  EXPECT_EQ(NoWait(), QL_LOCK_NOT_GRANTED);
  CallVoid([&] { cluReadOpenFast(resource_); });
  EXPECT_FALSE(cluReadLockFast(resource_)) << "not opened while a writer waits";
  EXPECT_FALSE(cluReadUnlockFast(resource_));
  ReadUnlock();
  EXPECT_EQ(recorder_.Settled().size(), 0u);
  ReadUnlock();
  ASSERT_EQ(recorder_.WaitFor(1).size(), 1u);
  EXPECT_EQ(resource_->Mode, QL_MODE_WRITE);
  CallVoid([&] { cluReadOpenFast(resource_); });
  EXPECT_FALSE(cluReadLockFast(resource_)) << "not opened while the writer holds it";
  WriteUnlock();

  // An ordinary read lock held when the path opens is released through it, and the other way.
  ASSERT_EQ(NoWait(), 0u);
  CallVoid([&] { cluReadOpenFast(resource_); });
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
  EXPECT_EQ(cluReadersHeld(resource_), 1u);
  ASSERT_TRUE(cluReadLockFast(resource_));
  EXPECT_TRUE(cluReadUnlockFast(resource_));
  ReadUnlock();
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
  EXPECT_EQ(cluReadersHeld(resource_), 0u);
}

// Readers on four threads, fast or ordinary as the path allows, against a writer that takes the
// lock again and again: never a reader inside while the writer holds it, and every lock is let go.
TEST_F(LockManagerTest, FastReadersAndAWriterExcludeEachOther) {
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_inside{false};
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<long> fast_locks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        bool fast = cluReadLockFast(resource_);
        if (fast) {
          fast_locks.fetch_add(1);
        } else {
          const ULONG r = Call([&] {
            const ULONG result = cluReadLockNoWait(resource_);
            if (result == 0) cluReadOpenFast(resource_);
            return result;
          });
          if (r != 0) {
            std::this_thread::yield();
            continue;
          }
        }
        readers_inside.fetch_add(1);
        if (writer_inside.load()) faults.fetch_add(1);
        readers_inside.fetch_sub(1);
        if (!cluReadUnlockFast(resource_)) {
          CallVoid([&] {
            cluReadUnlock(resource_);
            cluReadOpenFast(resource_);
          });
        }
      }
    });
  }
  constexpr int kWrites = 50;
  for (int i = 1; i <= kWrites; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Write(ULONG_PTR(i)), 0u);
    ASSERT_EQ(recorder_.WaitFor(size_t(i)).size(), size_t(i));
    writer_inside.store(true);
    if (readers_inside.load() != 0) faults.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (readers_inside.load() != 0) faults.fetch_add(1);
    writer_inside.store(false);
    WriteUnlock();
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(fast_locks.load(), 0);
  EXPECT_EQ(cluReadersHeld(resource_), 0u);
  CallVoid([&] { cluReadOpenFast(resource_); });
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
}

TEST_F(LockManagerTest, NoWaitReadDoesNotOvertakeAWaitingWriter) {
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Write(1), 0u);
  EXPECT_EQ(NoWait(), QL_LOCK_NOT_GRANTED);
  EXPECT_EQ(resource_->Readers, 1u);
  ReadUnlock();
  recorder_.WaitFor(1);
  EXPECT_EQ(NoWait(), QL_LOCK_NOT_GRANTED);  // and not while the writer holds it
  WriteUnlock();
  EXPECT_EQ(NoWait(), 0u);
  ReadUnlock();
}

// A share unlock issued before the share lock's completion ran: both completions run, each with
// its own routine and arguments.
TEST_F(LockManagerTest, ShareUnlockBeforeTheShareLockCompletionRan) {
  static std::vector<PWORK_QUEUE_ITEM> held;
  held.clear();
  cluSetForkQueueHook([](PWORK_QUEUE_ITEM item) { held.push_back(item); });
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 1, 11); }), 0u);
  EXPECT_EQ(resource_->ShareLocked, 1u);
  EXPECT_EQ(Call([&] { return cluShareUnlock(resource_, Recorder::Routine, 2, 22); }), 0u);
  EXPECT_EQ(resource_->ShareLocked, 0u);
  cluSetForkQueueHook(nullptr);
  ASSERT_EQ(held.size(), 2u);
  for (PWORK_QUEUE_ITEM item : held) item->WorkerRoutine(item->Parameter);
  auto seen = recorder_.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].argument1, 1u);
  EXPECT_EQ(seen[0].argument2, 11u);
  EXPECT_EQ(seen[1].argument1, 2u);
  EXPECT_EQ(seen[1].argument2, 22u);

  // The same through the real work queue, and share locks never wait for anything.
  ASSERT_EQ(Write(3), 0u);
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 4, 0); }), 0u);
  EXPECT_EQ(Call([&] { return cluShareUnlock(resource_, Recorder::Routine, 5, 0); }), 0u);
  recorder_.WaitFor(5);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 3, 4, 5}));
  WriteUnlock();
}

// A completion may free the resource it was granted on (and with it the share request inside it).
TEST_F(LockManagerTest, CompletionMayFreeItsResource) {
  static std::atomic<int> freed;
  freed = 0;
  auto free_resource = [](PVOID, ULONG_PTR resource, ULONG_PTR, ULONG) {
    GlobalLock lock;
    cluFreeResourceBlock(reinterpret_cast<QLRB*>(resource));
    ++freed;
  };
  ULONG_PTR word = reinterpret_cast<ULONG_PTR>(resource_);
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 1, 0); }), 0u);
  recorder_.WaitFor(1);
  EXPECT_EQ(Call([&] { return cluShareUnlock(resource_, free_resource, word, 0); }), 0u);
  resource_ = nullptr;
  for (int i = 0; i < 500 && freed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(freed, 1);

  // The same from a granted write lock's completion (a heap request's fork).
  QLRB* other =
      Call([&] { return cluInitResourceBlock(&owner_, nullptr, "QL$FM", nullptr, nullptr); });
  ASSERT_NE(other, nullptr);
  auto unlock_and_free = [](PVOID, ULONG_PTR resource, ULONG_PTR, ULONG) {
    GlobalLock lock;
    cluWriteUnlock(reinterpret_cast<QLRB*>(resource), 0);
    cluFreeResourceBlock(reinterpret_cast<QLRB*>(resource));
    ++freed;
  };
  EXPECT_EQ(Call([&] {
              return cluWriteLock(other, unlock_and_free, reinterpret_cast<ULONG_PTR>(other), 0);
            }),
            0u);
  for (int i = 0; i < 500 && freed == 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(freed, 2);
}

// Every allocation of a resource block failing in turn: none, and nothing left in pool.
TEST_F(LockManagerTest, ResourceCreationFailsCleanlyAtEveryAllocation) {
  const ULONGLONG before = DriverBlocks();
  ULONG nth = 1;
  for (;; ++nth) {
    zhk::kernel::FailPoolAllocationAfter(nth);
    QLRB* r = Call([&] { return cluInitResourceBlock(&owner_, nullptr, "QL$FR", "_@@@0", "_1"); });
    zhk::kernel::ClearPoolFailures();
    if (r != nullptr) {
      CallVoid([&] { cluFreeResourceBlock(r); });
      break;
    }
    EXPECT_EQ(DriverBlocks(), before) << "failing allocation " << nth;
  }
  EXPECT_EQ(nth, 4u);  // the block and the two share forks it keeps in reserve
  EXPECT_EQ(DriverBlocks(), before);
}

// A lock call whose request cannot be built answers 292 and changes nothing.
TEST_F(LockManagerTest, RequestAllocationFailureChangesNothing) {
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(NoWait(), 0u);
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  EXPECT_EQ(Write(1), QL_LOCK_NO_MEMORY);
  EXPECT_EQ(Read(2), QL_LOCK_NO_MEMORY);
  EXPECT_EQ(Convert(3), QL_LOCK_NO_MEMORY);
  EXPECT_EQ(resource_->Readers, 2u);
  ReadUnlock();
  EXPECT_EQ(Convert(4), QL_LOCK_NO_MEMORY);  // even the only reader's conversion needs one
  EXPECT_EQ(NoWait(), 0u);                   // the hot path allocates nothing
  ReadUnlock();
  zhk::kernel::ClearPoolFailures();
  EXPECT_TRUE(IsListEmpty(&resource_->WaitQueue));
  EXPECT_EQ(resource_->Mode, QL_MODE_READ);
  EXPECT_EQ(resource_->Readers, 1u);
  ReadUnlock();
  EXPECT_EQ(resource_->Mode, QL_MODE_FREE);
  EXPECT_TRUE(recorder_.Settled().empty());
}

// Share lock and unlock use the forks the resource keeps in reserve; only a second round needs
// memory, and without it the share lock answers 292 and changes nothing.
TEST_F(LockManagerTest, ShareLocksNeedNoMemoryUntilTheReserveIsUsed) {
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 1, 0); }), 0u);
  EXPECT_EQ(Call([&] { return cluShareUnlock(resource_, Recorder::Routine, 2, 0); }), 0u);
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 3, 0); }),
            QL_LOCK_NO_MEMORY);
  EXPECT_EQ(resource_->ShareLocked, 0u);
  zhk::kernel::ClearPoolFailures();
  EXPECT_EQ(Call([&] { return cluShareLock(resource_, Recorder::Routine, 4, 0); }), 0u);
  // The unlock that follows is covered: it cannot fail even now.
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG, true);
  EXPECT_EQ(Call([&] { return cluShareUnlock(resource_, Recorder::Routine, 5, 0); }), 0u);
  zhk::kernel::ClearPoolFailures();
  recorder_.WaitFor(4);
  EXPECT_EQ(recorder_.Settled(), (std::vector<ULONG_PTR>{1, 2, 4, 5}));
}

class LockDeathTest : public LockManagerTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LockManagerTest::SetUp();
  }
};

TEST_F(LockDeathTest, OperationsWithoutTheGlobalLockAndFreeingAWaitedResourceBugCheck) {
  EXPECT_DEATH(cluReadLockNoWait(resource_), "without the lock manager's global lock");
  ASSERT_EQ(NoWait(), 0u);
  ASSERT_EQ(Write(1), 0u);
  EXPECT_DEATH(CallVoid([&] { cluFreeResourceBlock(resource_); }), "requests wait");
  ReadUnlock();
  recorder_.WaitFor(1);
  WriteUnlock();
}

// ---- Support routines
// ----------------------------------------------------------------------------

class LockSupportTest : public qltest::LockKernelTest {};

TEST_F(LockSupportTest, AllocationWrappers) {
  PVOID block = nullptr;
  ASSERT_EQ(memAllocTypeFunc(200, &block, QL_SUBTYPE_RSG), 0u);
  auto* header = static_cast<QL_BLOCK_HEADER*>(block);
  EXPECT_EQ(header->Size, 200);
  EXPECT_EQ(header->Type, QL_BLOCK_TYPE);
  EXPECT_EQ(header->SubType, QL_SUBTYPE_RSG);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % 64, 0u);
  const auto* bytes = static_cast<const UCHAR*>(block);
  for (size_t i = sizeof(QL_BLOCK_HEADER); i < 200; ++i) ASSERT_EQ(bytes[i], 0) << i;
  auto usage = zhk::kernel::PoolUsageOfTag(MakeTag('D', 'd', 'k', ' '));
  EXPECT_EQ(usage.blocks, 1u);
  EXPECT_EQ(usage.bytes, 200u);
  memDeallocFunc(block, 200);

  ULONG size = 0;
  ASSERT_EQ(memAllocFunc(1000, &block, &size), 0u);
  EXPECT_EQ(size, 1000u);
  memDeallocFunc(block, size);
  memDeallocFunc(nullptr, 0);  // ignored

  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG);
  EXPECT_EQ(memAllocTypeFunc(64, &block, QL_SUBTYPE_QLCB), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  zhk::kernel::FailPoolAllocationsOfTag(QL_POOL_TAG);
  EXPECT_EQ(memAllocFunc(64, &block, &size), QL_STATUS_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(DriverBlocks(), 0u);
}

TEST_F(LockSupportTest, AnchorAndSpinLockWrapper) {
  EXPECT_EQ(gQlAnchor.Header.Type, QL_BLOCK_TYPE);
  EXPECT_EQ(gQlAnchor.Header.SubType, QL_SUBTYPE_ANCHOR);
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.ResourceList));
  EXPECT_TRUE(IsListEmpty(&gQlAnchor.PoolList));

  KSPIN_LOCK lock;
  KIRQL saved = 7;
  QlInitializeSpinLock(&lock, &saved);
  EXPECT_EQ(saved, PASSIVE_LEVEL);
  QlAcquireSpinLock(&lock, &saved);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  QlReleaseSpinLock(&lock, saved);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(LockSupportTest, DeviceNameText) {
  char buffer[8] = "zzzzzzz";
  ULONG length = 99;
  EXPECT_EQ(ioc_std$cvt_devnam(sizeof buffer, buffer, 0, nullptr, &length), 0u);
  EXPECT_EQ(length, QL_DEVNAM_LENGTH);
  EXPECT_EQ(std::string(buffer, 6), "_@@@0z");  // no NUL written
  EXPECT_EQ(ioc_std$cvt_devnam(5, buffer, 0, nullptr, &length), 0u);
  EXPECT_EQ(ioc_std$cvt_devnam(4, buffer, 0, nullptr, &length), QL_DEVNAM_BUFFER_SHORT);
  EXPECT_EQ(length, 0u);
}

TEST_F(LockSupportTest, UniqueIdentifiersFromTheSystemTime) {
  zhk::ManualClock clock;
  zhk::SetClock(&clock);
  UCHAR a[16], b[16];
  ASSERT_EQ(exe_std$generate_uid(a), 0u);
  ASSERT_EQ(exe_std$generate_uid(b), 0u);  // the clock stood still
  zhk::SetClock(nullptr);
  LARGE_INTEGER now;
  now.QuadPart = clock.SystemTime();
  ULONGLONG ta = 0, tb = 0;
  for (int i = 0; i < 8; ++i) {
    ta |= ULONGLONG(a[i]) << (8 * i);
    tb |= ULONGLONG(b[i]) << (8 * i);
  }
  EXPECT_GE(ta, ULONGLONG(now.QuadPart));
  EXPECT_GT(tb, ta);
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(a[i], 0);
    EXPECT_EQ(b[i], 0);
  }
}
}  // namespace
