// Codec tests of every ClusSvcRpc operation, driven from the operation table (rpc/tests/codec_harness.h).
#include <gtest/gtest.h>

#include "cluster/idl/clussvc_server.h"
#include "rpc/tests/codec_harness.h"

namespace zhk::cluster {
namespace {

using namespace zhk::rpc::testing;

// Expands one harness mode over ClusOp<0> up to ClusOp<kClusSvcOperationCount - 1>, so an
// operation added to the counted table is covered without a new test here. The table test below
// pins some names and flags by operation number, and so fails when an entry before one of them is
// inserted or removed.
void RunAll(Mode m) { RunAllOperations<ClusOp>(m, std::make_index_sequence<kClusSvcOperationCount>{}); }

TEST(ClusSvcCodec, EveryOperationRoundTripsTypicalArguments) { RunAll(Mode::kTypical); }
TEST(ClusSvcCodec, EveryOperationRoundTripsMaximumSizes) { RunAll(Mode::kMax); }
TEST(ClusSvcCodec, NullUniquePointersTravel) { RunAll(Mode::kNull); }
TEST(ClusSvcCodec, OversizedArraysAndStringsAreRefusedOnBothSides) { RunAll(Mode::kOversize); }

TEST(ClusSvcTable, NamesFlagsAndNumbers) {
  EXPECT_STREQ(ClusOp<0>::kName, "ClusGetClusterName");
  EXPECT_STREQ(ClusOp<20>::kName, "ClusGetNotify");
  EXPECT_EQ(ClusOp<20>::kFlags, zhk::rpc::kOpWaits);
  EXPECT_EQ(ClusOp<6>::kFlags, 0u);
  EXPECT_STREQ(ClusOp<27>::kName, "ClusCreateResourceType");
}

}  // namespace
}  // namespace zhk::cluster
