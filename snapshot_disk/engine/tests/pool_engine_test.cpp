// The pool layer over the real map engine: a metadata write of the engine that fails during a
// creation leaves nothing behind; during an add it leaves the pool as it was, with its metadata
// stopped until the next bind, after which the add succeeds.
#include "snapshot_disk/engine/tests/engine_fixture.h"

using namespace pooltest;
using enginetest::EnginePoolTest;

namespace {

TEST_F(EnginePoolTest, AFailedTableWriteOfACreationLeavesNothingBehind) {
  // The second unit's name table cannot be written.
  ASSERT_TRUE(zhk::kernel::FailDiskSectors(1, MAP_AREA_A_START + MAP_AREA_NAMT, 2, STATUS_DEVICE_DATA_ERROR,
                                           zhk::kernel::DiskOps::kWrites));
  EXPECT_EQ(Bind(QlOpCreatePool, {0, 1}), QL_STATUS_TRANSFER_FAILED);
  zhk::kernel::ClearDiskFaults(1);
  ExpectNothingLeft();
  EXPECT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
}

TEST_F(EnginePoolTest, AFailedTableWriteOfAnAddLeavesThePoolAsItWasUntilTheNextBind) {
  ASSERT_EQ(Bind(QlOpCreatePool, {0, 1}), 0u);
  QLCB* pcb = pool_->Pcb;
  ULONG total = pcb->TotalSegments;
  // The map engine cannot write the tables to the new unit.
  ASSERT_TRUE(zhk::kernel::FailDiskSectors(2, MAP_AREA_A_START + MAP_AREA_NAMT, 2, STATUS_DEVICE_DATA_ERROR,
                                           zhk::kernel::DiskOps::kWrites));
  auto failed = Add({2});
  zhk::kernel::ClearDiskFaults(2);
  ExpectAddRefused(failed, QL_STATUS_TRANSFER_FAILED, pcb, total);
  // The failed table write reached the old units: the pool's metadata stays stopped (a second add
  // is refused, changing nothing) until the pool is bound again.
  auto refused = Add({2});
  EXPECT_EQ(refused.first, 0u);
  EXPECT_EQ(refused.second, ULONG(MapVMSToNTError(QL_STATUS_TRANSFER_FAILED)));
  EXPECT_EQ(pcb->UnitCount, 2u);
  EXPECT_EQ(units_[2]->Member, nullptr);
  ASSERT_EQ(Unbind(), 1u);
  ASSERT_EQ(Bind(QlOpBindPool, {0, 1}), 0u);
  auto added = Add({2});
  EXPECT_EQ(added.first, 1u);
  EXPECT_EQ(added.second, 0u);
  EXPECT_EQ(pool_->Pcb->UnitCount, 3u);
}

}  // namespace
