// Helpers shared by the lock manager's tests.
#pragma once

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/ql_spinlock.h"

namespace qltest {

// A kernel for the test, with the lock manager initialised; at the end no pool may be left.
class LockKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zhk::kernel::KernelStartup({});
    cluInitialize();
  }
  void TearDown() override {
    cluSetForkQueueHook(nullptr);
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
  }
};

// Holds the global lock for its scope, as every caller of a lock operation does.
using GlobalLock = QlGlobalLock;

inline ULONGLONG DriverBlocks() { return zhk::kernel::PoolUsageOfTag(QL_POOL_TAG).blocks; }

}  // namespace qltest
