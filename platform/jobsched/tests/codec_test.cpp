// Codec tests of every operation of the job scheduler's interface, driven from its operation table
// (rpc/tests/codec_harness.h), and the answers' byte forms.
#include <gtest/gtest.h>

#include "jobsched/jobsched_rpc.h"
#include "rpc/tests/codec_harness.h"

namespace zhk::jobsched {
namespace {

using zhk::rpc::testing::Mode;

// Expands to one case per index from 0 to kJobSchedOperationCount - 1, so an operation added to
// the table is covered as soon as the count includes it.
void RunAll(Mode m) {
  zhk::rpc::testing::RunAllOperations<Op>(m, std::make_index_sequence<kJobSchedOperationCount>{});
}

TEST(JobSchedCodec, EveryOperationRoundTripsTypicalArguments) { RunAll(Mode::kTypical); }
TEST(JobSchedCodec, EveryOperationRoundTripsMaximumSizes) { RunAll(Mode::kMax); }
TEST(JobSchedCodec, OversizedArraysAreRefusedOnBothSides) { RunAll(Mode::kOversize); }

TEST(JobSchedTable, NamesAndNumbers) {
  EXPECT_STREQ(Op<0>::kName, "JsLogon");
  EXPECT_STREQ(Op<6>::kName, "JsSaveSchedule");
  EXPECT_STREQ(Op<7>::kName, "JsRegisterMachine");
  EXPECT_EQ(JobSchedRpcServerInterface().operation_count, kJobSchedOperationCount);
}

TEST(JobSchedCodec, InventoryAndNamesRoundTripAndRefuseTruncation) {
  Inventory inv;
  inv.groups = {"Servers"};
  inv.classes = {"Disk", "Backup"};
  inv.calendars = {"Holidays"};
  // Left empty, so the encoding also has to carry a list with no entries.
  inv.events = {};
  inv.machines = {"NODEA", "NODEB"};
  inv.group_members = {{"NODEA", "Servers"}};
  inv.class_members = {{"NODEA", "Disk"}, {"NODEA", "Backup"}, {"NODEB", "Disk"}};
  std::vector<uint8_t> bytes = EncodeInventory(inv);
  Inventory back;
  ASSERT_TRUE(DecodeInventory(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back.classes, inv.classes);
  EXPECT_EQ(back.class_members, inv.class_members);
  EXPECT_EQ(back.group_members, inv.group_members);
  // Every proper prefix must be refused, from no bytes at all up to one byte short. The loop stops
  // before bytes.size() because the full length is the one that decodes.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeInventory(bytes.data(), n, &back)) << n;

  std::vector<std::string> names = {"A", "Nightly backup"};
  bytes = EncodeNames(names);
  std::vector<std::string> got;
  ASSERT_TRUE(DecodeNames(bytes.data(), bytes.size(), &got));
  EXPECT_EQ(got, names);
  // The bytes decoded a moment ago, so the added zero is the sole reason for refusal: the decoder
  // must use up its input exactly and not ignore what follows.
  bytes.push_back(0);
  EXPECT_FALSE(DecodeNames(bytes.data(), bytes.size(), &got));
}

}  // namespace
}  // namespace zhk::jobsched
