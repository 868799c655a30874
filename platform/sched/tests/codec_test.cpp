// Codec tests of every operation of the Schedule interface, driven from its operation table
// (rpc/tests/codec_harness.h): round trips at typical and maximum sizes, and every truncated,
// oversized or trailing-byte request refused before the routine runs.
#include <gtest/gtest.h>

#include "rpc/tests/codec_harness.h"
#include "sched/sched_rpc.h"

namespace zhk::sched {
namespace {

using zhk::rpc::testing::Mode;

void RunAll(Mode m) { zhk::rpc::testing::RunAllOperations<Op>(m, std::make_index_sequence<kSchedOperationCount>{}); }

TEST(SchedCodec, EveryOperationRoundTripsTypicalArguments) { RunAll(Mode::kTypical); }
TEST(SchedCodec, EveryOperationRoundTripsMaximumSizes) { RunAll(Mode::kMax); }
TEST(SchedCodec, OversizedArraysAreRefusedOnBothSides) { RunAll(Mode::kOversize); }

TEST(SchedTable, NamesAndNumbers) {
  EXPECT_STREQ(Op<0>::kName, "SchJobAdd");
  EXPECT_STREQ(Op<2>::kName, "SchJobEnum");
  EXPECT_STREQ(Op<6>::kName, "SchTestClockGet");
  EXPECT_EQ(SchedRpcServerInterface().operation_count, kSchedOperationCount);
}

}  // namespace
}  // namespace zhk::sched
