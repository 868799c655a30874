// The QLNT context pool: growth in blocks of 64 up to 1,024, waiters started in arrival order, and
// the FileObject slot put back on every way out.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

#include "front_fixture.h"

using namespace fronttest;

namespace {

template <typename F>
bool WaitUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t Started() {
  std::lock_guard<std::mutex> lock(Engine().mu);
  return Engine().started.size();
}
PIRP StartedAt(size_t i) {
  std::lock_guard<std::mutex> lock(Engine().mu);
  return Engine().started[i];
}

size_t ListLength(PLIST_ENTRY head) {
  size_t n = 0;
  for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) ++n;
  return n;
}

// The processors this process may run on.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Runs `work` in a thread of its own held to `cpu`, and waits for it.
template <typename F>
void OnCpu(int cpu, F work) {
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    work();
  });
  t.join();
}

class ContextPoolTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    pool_ = MakePool("P", true, NewPcb());
    disk_ = MakeDisk(pool_, 40, "V", 64 << 20);
    Engine().hold = true;
  }
  // Sends an asynchronous read of one sector; the kernel frees it when it completes.
  PIRP SendRead() {
    LARGE_INTEGER at;
    at.QuadPart = 0;
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, disk_->DeviceObject, sector_, 512, &at,
                                             &iosb_);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(disk_->DeviceObject, irp), STATUS_PENDING);
    return irp;
  }
  QlPoolExtension* pool_ = nullptr;
  QLUCB* disk_ = nullptr;
  UCHAR sector_[512] = {};
  IO_STATUS_BLOCK iosb_{};
};

TEST_F(ContextPoolTest, GrowsByBlocksOf64UpTo1024ThenRequestsWaitInArrivalOrder) {
  QlControlExtension* ctl = Ctl();
  EXPECT_EQ(ctl->ContextCount, 64u);
  for (ULONG i = 1; i <= QL_CONTEXT_MAX; ++i) {
    SendRead();
    ULONG expected = (i + 63) / 64 * 64;
    ASSERT_EQ(ctl->ContextCount, expected) << "after " << i << " requests";
  }
  EXPECT_EQ(ListLength(&ctl->ContextBlocks), 16u);
  ASSERT_EQ(Started(), size_t(QL_CONTEXT_MAX));

  // The 1,025th and later requests wait; nothing grows any more.
  PIRP waiting[3];
  for (PIRP& irp : waiting) irp = SendRead();
  EXPECT_EQ(ctl->ContextCount, QL_CONTEXT_MAX);
  EXPECT_EQ(Started(), size_t(QL_CONTEXT_MAX));
  EXPECT_EQ(ListLength(&ctl->WaiterQueue), 3u);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).QueueDepth, QL_CONTEXT_MAX + 3);
  EXPECT_EQ(pool_->Pcb->QlIoCounts.Sum(QlIoReads), QL_CONTEXT_MAX + 3);

  // Each released context starts the next waiter, in the order they arrived.
  for (size_t k = 0; k < 3; ++k) {
    CompleteHeld(StartedAt(k), STATUS_SUCCESS, 512);
    ASSERT_TRUE(WaitUntil([&] { return Started() == QL_CONTEXT_MAX + k + 1; }));
    EXPECT_EQ(StartedAt(QL_CONTEXT_MAX + k), waiting[k]) << "waiter " << k;
  }
  EXPECT_EQ(ListLength(&ctl->WaiterQueue), 0u);

  // Everything completes; the counters add up and every context is free again.
  for (size_t k = 3; k < QL_CONTEXT_MAX + 3; ++k) CompleteHeld(StartedAt(k), STATUS_SUCCESS, 512);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).QueueDepth, 0u);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).ReadCount, QL_CONTEXT_MAX + 3);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).BytesRead.QuadPart, LONGLONG(QL_CONTEXT_MAX + 3) * 512);
  QlFlushContextCaches();
  EXPECT_EQ(ListLength(&ctl->FreeContextQueue), size_t(QL_CONTEXT_MAX));
}

// A read whose driver location holds a caller's FileObject.
PIRP SendWithSlot(PDEVICE_OBJECT device, PFILE_OBJECT sentinel, IO_STATUS_BLOCK* iosb, PVOID buffer) {
  LARGE_INTEGER at;
  at.QuadPart = 0;
  PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, buffer, 512, &at, iosb);
  IoGetNextIrpStackLocation(irp)->FileObject = sentinel;
  IoCallDriver(device, irp);
  return irp;
}

// The slot as the driver leaves it once the context is released (the kernel clears the location
// when the request completes, so it is looked at just before).
PFILE_OBJECT ReleaseAndLook(PIRP irp) {
  irp->IoStatus.Information = 512;
  QlReadWriteComplete(irp);
  PFILE_OBJECT slot = IoGetCurrentIrpStackLocation(irp)->FileObject;
  QlCompleteRequest(irp, STATUS_SUCCESS, 512);
  return slot;
}

TEST_F(ContextPoolTest, FileObjectSlotIsRestoredWhenTheContextIsReleased) {
  auto* sentinel = reinterpret_cast<PFILE_OBJECT>(0x5E57);
  IO_STATUS_BLOCK iosb{};
  // Served by the map engine at once.
  PIRP irp = SendWithSlot(disk_->DeviceObject, sentinel, &iosb, sector_);
  ASSERT_EQ(Started(), 1u);
  EXPECT_EQ(StartedAt(0), irp);
  EXPECT_NE(IoGetCurrentIrpStackLocation(irp)->FileObject, sentinel) << "the context is in the slot";
  EXPECT_EQ(ReleaseAndLook(irp), sentinel);

  // Started from the waiter queue.
  for (ULONG i = 0; i < QL_CONTEXT_MAX; ++i) SendRead();
  irp = SendWithSlot(disk_->DeviceObject, sentinel, &iosb, sector_);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->FileObject, sentinel) << "untouched while it waits";
  CompleteHeld(StartedAt(1), STATUS_SUCCESS, 512);
  ASSERT_TRUE(WaitUntil([] { return Started() == QL_CONTEXT_MAX + 2; }));
  ASSERT_EQ(StartedAt(QL_CONTEXT_MAX + 1), irp);
  EXPECT_EQ(ReleaseAndLook(irp), sentinel);
  for (size_t k = 2; k < QL_CONTEXT_MAX + 1; ++k) CompleteHeld(StartedAt(k), STATUS_SUCCESS, 512);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).QueueDepth, 0u);
  EXPECT_EQ(QlReadPerformance(disk_->Perf).ReadCount, QL_CONTEXT_MAX + 2);
}

// Contexts released on several processors are kept near them, yet the pool grows only when no
// context is free anywhere, and a request waiting for one is started by the next release, wherever
// it happens.
TEST_F(ContextPoolTest, ContextsReleasedOnOtherProcessorsAreUsedBeforeGrowingAndStartWaiters) {
  QlControlExtension* ctl = Ctl();
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  for (ULONG i = 0; i < QL_CONTEXT_BLOCK; ++i) SendRead();
  ASSERT_EQ(Started(), size_t(QL_CONTEXT_BLOCK));
  for (ULONG i = 0; i < QL_CONTEXT_BLOCK; ++i) {
    OnCpu(cpus[i % cpus.size()], [&] { CompleteHeld(StartedAt(i), STATUS_SUCCESS, 512); });
  }
  for (ULONG i = 0; i < QL_CONTEXT_BLOCK; ++i) SendRead();
  EXPECT_EQ(ctl->ContextCount, QL_CONTEXT_BLOCK) << "every free context was used before growing";
  SendRead();
  EXPECT_EQ(ctl->ContextCount, 2 * QL_CONTEXT_BLOCK);

  // Every context in use and one request waiting: a release on another processor starts it.
  while (Started() < QL_CONTEXT_BLOCK + QL_CONTEXT_MAX) SendRead();
  PIRP waiting = SendRead();
  EXPECT_EQ(ListLength(&ctl->WaiterQueue), 1u);
  OnCpu(cpus.back(), [&] { CompleteHeld(StartedAt(QL_CONTEXT_BLOCK), STATUS_SUCCESS, 512); });
  ASSERT_TRUE(WaitUntil([&] { return Started() == QL_CONTEXT_BLOCK + QL_CONTEXT_MAX + 1; }));
  EXPECT_EQ(StartedAt(QL_CONTEXT_BLOCK + QL_CONTEXT_MAX), waiting);
  for (size_t k = QL_CONTEXT_BLOCK + 1; k < Started(); ++k) {
    OnCpu(cpus[k % cpus.size()], [&] { CompleteHeld(StartedAt(k), STATUS_SUCCESS, 512); });
  }
  EXPECT_EQ(QlReadPerformance(disk_->Perf).QueueDepth, 0u);
  QlFlushContextCaches();
  EXPECT_EQ(ListLength(&ctl->FreeContextQueue), size_t(QL_CONTEXT_MAX));
}

}  // namespace
