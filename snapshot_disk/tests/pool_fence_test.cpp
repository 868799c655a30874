// The cluster lease watchdog fences the pools bound for the cluster: from its fence on, reads and
// writes of their disks and snapshots fail before anything reaches a unit, their metadata no longer
// changes and the pool is off line to the queries, also after the lease is renewed, until the pool
// is unbound and bound again. A pool not bound for the cluster is never fenced. A write that passed
// the pool's checks and stood still before its units' transfers past the fence time lands nowhere.
#include <chrono>
#include <thread>

#include "io_fixture.h"
#include "kernel/disk.h"
#include "kernel/lease_watchdog.h"

using namespace iotest;
using namespace zhk::kernel;

namespace {

constexpr ULONGLONG kUnitBytes = 16ull << 20;
constexpr ULONG kSegment = 16;
constexpr ULONGLONG kSectors = 32 * kSegment;
const ULONG kTransferFailed = ULONG(MapVMSToNTError(140));  // "a disk transfer failed"

LONGLONG WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PoolFenceTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_EQ(StartLeaseWatchdog(), STATUS_SUCCESS);
    Renew();
  }
  void TearDown() override {
    StopLeaseWatchdog();  // disarms
    IoTest::TearDown();
  }

  // A renewal: the fence time a minute ahead.
  static void Renew() { ArmLeaseWatchdog(WallMs() + 60000); }
  // The lease runs out: a fence time long past, and the watchdog's fence run.
  static void LetTheLeaseRunOut() {
    const ULONG fences = LeaseWatchdogState().Fences;
    ArmLeaseWatchdog(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LeaseWatchdogState().Fences == fences && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(LeaseWatchdogState().Fences, fences) << "the watchdog fenced";
  }

  // A pool on two units with a disk A (letter D) written whole past its partition table (a bind
  // brings a disk on line by its first partition) and its snapshot S (letter E).
  void MakeDisks() {
    MakePool(2, kSegment, 0, kUnitBytes);
    MakeDisk("A", kSectors, 'D');
    ASSERT_EQ(Write("A", 1, Pattern(ULONG(kSectors - 1), 1)), STATUS_SUCCESS);
    MakeSnapshot("A", "S", 'E');
  }
  // Unbinds the pool and binds it again, for the cluster or not; its disks come back with their letters.
  void Rebind(bool cluster) {
    ASSERT_EQ(UnbindPool(), 0u);
    ASSERT_EQ(PoolOp(true, 2, kSegment, cluster ? qlpayload::kPoolFlagCluster : 0), 0u) << "bind";
    ASSERT_NE(Dev("A"), nullptr);
    ASSERT_NE(Dev("S"), nullptr);
  }

  ULONGLONG UnitRequests() { return DiskRequestCount(0) + DiskRequestCount(1); }

  // The pool's query: its status, and its flags into `flags`.
  ULONG PoolQuery(ULONG* flags = nullptr) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpGetResourceInfo);
    Name(r, qlpayload::kResource + qlresource::kPoolName, kPool);
    QlPayloadPutUlong(r.payload, qlpayload::kResource + qlresource::kType, QL_RESOURCE_POOL);
    const ULONG status = Send(r);
    if (flags != nullptr) *flags = QlPayloadGetUlong(r.payload, qlpayload::kResource + qlresource::kFlags);
    return status;
  }

  // Reads, writes and a metadata change all served; the query tells whether the pool is bound for
  // the cluster.
  void ExpectServed(const std::string& step, bool cluster) {
    SCOPED_TRACE(step);
    ULONG flags = ~0u;
    EXPECT_EQ(PoolQuery(&flags), 0u);
    EXPECT_EQ(flags, cluster ? QL_POOL_INFO_CLUSTER : 0u);
    std::vector<UCHAR> data;
    EXPECT_EQ(Read("A", 0, 4, &data), STATUS_SUCCESS);
    EXPECT_EQ(Read("S", 0, 4, &data), STATUS_SUCCESS);
    EXPECT_EQ(Write("A", 2 * kSegment, Pattern(4, 7)), STATUS_SUCCESS);
    EXPECT_EQ(CreateDisk("B", 4 * kSegment), 0u);
    EXPECT_EQ(Delete("B"), 0u);
  }
};

TEST_F(PoolFenceTest, APoolBoundForTheClusterIsFencedUntilItIsBoundAgain) {
  MakeDisks();
  if (HasFatalFailure()) return;
  Rebind(true);
  if (HasFatalFailure()) return;
  ExpectServed("bound for the cluster, lease held", true);
  const std::vector<UCHAR> a = ReadAll("A", kSectors);
  const std::vector<UCHAR> s = ReadAll("S", kSectors);

  LetTheLeaseRunOut();
  if (HasFatalFailure()) return;
  for (const char* when : {"fenced", "fenced, the lease renewed since"}) {
    SCOPED_TRACE(when);
    const ULONGLONG requests = UnitRequests();
    std::vector<UCHAR> data;
    EXPECT_EQ(Write("A", 1, Pattern(4, 9)), STATUS_DEVICE_OFF_LINE);
    EXPECT_EQ(Write("S", 8 * kSegment, Pattern(4, 9)), STATUS_DEVICE_OFF_LINE);
    EXPECT_EQ(Read("A", 0, 4, &data), STATUS_DEVICE_OFF_LINE);
    EXPECT_EQ(Read("S", 0, 4, &data), STATUS_DEVICE_OFF_LINE);
    EXPECT_EQ(CreateDisk("B", 4 * kSegment), kTransferFailed);
    EXPECT_EQ(Unletter("S"), kTransferFailed);
    EXPECT_EQ(PoolQuery(), QL_POOL_OFFLINE) << "not held for the cluster's health checks";
    EXPECT_EQ(UnitRequests(), requests) << "nothing reaches the units";
    Renew();
  }

  // The unbind writes nothing either; bound again, the pool serves what it held.
  const ULONGLONG requests = UnitRequests();
  ASSERT_EQ(UnbindPool(), 0u);
  EXPECT_EQ(UnitRequests(), requests);
  ASSERT_EQ(PoolOp(true, 2, kSegment, qlpayload::kPoolFlagCluster), 0u) << "bind";
  EXPECT_EQ(ReadAll("A", kSectors), a);
  EXPECT_EQ(ReadAll("S", kSectors), s);
  ExpectServed("bound again", true);
}

TEST_F(PoolFenceTest, AWriteStalledBeforeItsUnitsPastTheFenceTimeLandsNowhere) {
  MakeDisks();
  if (HasFatalFailure()) return;
  Rebind(true);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(LocalDiskShared(0) && LocalDiskShared(1)) << "the units of a pool bound for the cluster";
  ASSERT_EQ(Write("A", 1, Pattern(4, 9)), STATUS_SUCCESS);  // copied from the snapshot already
  const std::vector<UCHAR> a = ReadAll("A", kSectors);

  // The write is checked against the lease when it starts and reaches the units at once; there it
  // stands still (a host stopped) until well past the fence time.
  ASSERT_TRUE(SetDiskTransferStall(0, std::chrono::milliseconds(400)));
  ASSERT_TRUE(SetDiskTransferStall(1, std::chrono::milliseconds(400)));
  const ULONG fences = LeaseWatchdogState().Fences;
  ArmLeaseWatchdog(WallMs() + 100);
  EXPECT_NE(Write("A", 1, Pattern(4, 11)), STATUS_SUCCESS);
  ASSERT_TRUE(ClearDiskFaults(0));
  ASSERT_TRUE(ClearDiskFaults(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LeaseWatchdogState().Fences == fences && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Renew();
  Rebind(true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadAll("A", kSectors), a) << "the write reached a unit after the fence time";
}

// A pool made here, and one bound without the cluster's mark, serve through a fence.
TEST_F(PoolFenceTest, APoolNotBoundForTheClusterIsNeverFenced) {
  MakeDisks();
  if (HasFatalFailure()) return;
  LetTheLeaseRunOut();
  if (HasFatalFailure()) return;
  ExpectServed("made here", false);
  Renew();
  Rebind(false);
  if (HasFatalFailure()) return;
  LetTheLeaseRunOut();
  if (HasFatalFailure()) return;
  ExpectServed("bound locally", false);
}

}  // namespace
