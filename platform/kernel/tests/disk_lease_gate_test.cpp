// Local disks the cluster shares: a read or write that reached the disk while the node held its
// lease, and stood still before its transfer (a host stopped between a driver's check and the
// system call) past the lease's fence time, touches nothing, also when a new arming came in between;
// the same on a disk that is not shared goes through. A fence waits for such a transfer.
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "disk_test_util.h"
#include "kernel/disk_internal.h"
#include "kernel/lease_watchdog.h"

namespace zhk::kernel::disktest {
namespace {

using namespace std::chrono_literals;

class DiskLeaseGateTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    ASSERT_EQ(StartLeaseWatchdog(), STATUS_SUCCESS);
  }
  void TearDown() override {
    StopLeaseWatchdog();
    DiskTest::TearDown();
  }
};

TEST_F(DiskLeaseGateTest, ATransferStalledPastTheFenceTimeTouchesNothing) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  EXPECT_FALSE(LocalDiskShared(0));
  EXPECT_FALSE(MarkLocalDiskShared(7)) << "no such disk";
  const std::vector<UCHAR> before = ReadFileBytes(image_, 0, 4096);

  struct Case {
    const char* what;
    bool shared;
    bool write;
    LONGLONG fence_in_ms;   // the fence time, from the request's start
    LONGLONG rearm_at_ms;   // a new arming this long after the start (0: none)
    ULONG stall_ms;
    NTSTATUS expected;
  } cases[] = {
      // First: the disk stays shared once marked.
      {"not shared, past the fence time", false, true, 100, 0, 400, STATUS_SUCCESS},
      {"shared, lease held throughout", true, true, 60000, 0, 100, STATUS_SUCCESS},
      {"shared write past the fence time", true, true, 100, 0, 400, STATUS_DEVICE_OFF_LINE},
      {"shared read past the fence time", true, false, 100, 0, 400, STATUS_DEVICE_OFF_LINE},
      // The fence waits kClusterFenceDrainMs for the stalled write, then a renewal arms again: the
      // write was admitted in the lapsed period and still touches nothing.
      {"shared write past the fence time, armed again", true, true, 100, 800, 1100, STATUS_DEVICE_OFF_LINE},
  };
  UCHAR seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shared) {
      ASSERT_TRUE(MarkLocalDiskShared(0));
    }
    std::vector<UCHAR> data = Pattern(4096, seed++);
    std::vector<UCHAR> read(4096, 0xEE);
    ASSERT_TRUE(SetDiskTransferStall(0, std::chrono::milliseconds(c.stall_ms)));
    ArmLeaseWatchdog(WallMs() + c.fence_in_ms);
    std::thread rearm;
    if (c.rearm_at_ms) {
      rearm = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.rearm_at_ms));
        ArmLeaseWatchdog(WallMs() + 60000);
      });
    }
    const ULONG fences = LeaseWatchdogState().Fences;
    Result r = c.write ? Write(disk, 0, data.data(), 4096) : Read(disk, 0, read.data(), 4096);
    if (rearm.joinable()) rearm.join();
    EXPECT_EQ(r.status, c.expected);
    ASSERT_TRUE(ClearDiskFaults(0));
    if (!c.write) {
      EXPECT_EQ(read, std::vector<UCHAR>(4096, 0xEE)) << "a refused read copies nothing";
    } else if (NT_SUCCESS(c.expected)) {
      EXPECT_EQ(ReadFileBytes(image_, 0, 4096), data);
    } else {
      EXPECT_EQ(ReadFileBytes(image_, 0, 4096), before) << "a refused write reached the image";
    }
    // Put the image back for the next case, once a lapse is fenced (an arming during the fence would
    // not end it).
    if (c.fence_in_ms < c.stall_ms) {
      ASSERT_TRUE(WaitUntil([&] { return LeaseWatchdogState().Fences > fences; }));
    }
    ArmLeaseWatchdog(0);
    ASSERT_EQ(Write(disk, 0, before.data(), 4096).status, STATUS_SUCCESS);
  }
  EXPECT_TRUE(LocalDiskShared(0));
}

// Writes waiting together in the queue go to the image as one batch; each is gated on its own.
TEST_F(DiskLeaseGateTest, BatchedWritesOfASharedDiskAreRefusedOnceTheLeaseLapsed) {
  PDEVICE_OBJECT disk = StartOneDisk(1 * kMiB);
  ASSERT_NE(disk, nullptr);
  ASSERT_TRUE(MarkLocalDiskShared(0));
  ArmLeaseWatchdog(WallMs() + 60000);
  constexpr int kWrites = 12;  // more than there are I/O threads: some wait in the queue together
  struct Pending {
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    std::vector<UCHAR> data;
  };
  std::vector<Pending> pending(kWrites);
  ASSERT_TRUE(HoldDiskCompletions(0, true));  // keeps nothing from the image: only the reports wait
  for (int i = 0; i < kWrites; ++i) {
    Pending& p = pending[i];
    KeInitializeEvent(&p.event, NotificationEvent, FALSE);
    p.data = Pattern(512, UCHAR(40 + i));
    LARGE_INTEGER at;
    at.QuadPart = i * 512;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, disk, p.data.data(), 512, &at, &p.event, &p.iosb);
    ASSERT_NE(irp, nullptr);
    // Half of them once the lease has lapsed, admitted while it is not held.
    if (i == kWrites / 2) ArmLeaseWatchdog(WallMs() - 1);
    EXPECT_EQ(IoCallDriver(disk, irp), STATUS_PENDING);
  }
  ASSERT_TRUE(WaitUntil([&] { return HeldDiskCompletions(0) == kWrites; }));
  ASSERT_TRUE(HoldDiskCompletions(0, false));
  for (int i = 0; i < kWrites; ++i) {
    Pending& p = pending[i];
    KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
    if (i < kWrites / 2) continue;  // before the lapse: either way, by when their transfers ran
    EXPECT_EQ(p.iosb.Status, STATUS_DEVICE_OFF_LINE) << i;
    EXPECT_EQ(ReadFileBytes(image_, ULONGLONG(i) * 512, 512), std::vector<UCHAR>(512, 0)) << i;
  }
  ArmLeaseWatchdog(0);
}

}  // namespace
}  // namespace zhk::kernel::disktest
