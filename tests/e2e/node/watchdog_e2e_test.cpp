// ZHKWatchdog on a node of zhk-node with the snapshot-disk driver and the management service: the
// figures of a real snapshot read through the management object; every limit off or within exits 0,
// a limit of 0 % on the pool exits 1, and with action 1 the snapshot is unmapped and deleted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "com/objbase.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"

namespace zhk::e2e {
namespace {

class WatchdogNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  int Run(const char* program, const std::vector<std::string>& args, Output* o) {
    return RunAs(nullptr, program, args, o, base_);
  }
};

TEST_F(WatchdogNode, ReadsARealSnapshotAndDeletesItBeyondALimit) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  Output o;
  for (std::vector<std::string> args : {std::vector<std::string>{"pool", "p1", "/units:1,2"},
                                        {"virtualdisk", "v1", "/capacity:12", "/pool:p1"},
                                        {"snapshot", "s1", "/parent:v1"},
                                        {"snapshot", "s1", "/mapdrive:K"}}) {
    ASSERT_EQ(Run(SHOTCMD_PROGRAM, args, &o), 0) << o.out << o.err;
  }
  // Within every limit (and every limit off).
  EXPECT_EQ(Run(ZHK_WATCHDOG_PROGRAM, {"e2enode", "s1", "100", "100", "2147483647", "1"}, &o), 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Run(ZHK_WATCHDOG_PROGRAM, {"e2enode", "s1", "-1", "-1", "-1", "1"}, &o), 0) << o.out << o.err;
  // The pool holds a virtual disk: beyond 0 %, reported only with action 0.
  EXPECT_EQ(Run(ZHK_WATCHDOG_PROGRAM, {"e2enode", "s1", "0", "-1", "-1", "0"}, &o), 1) << o.out << o.err;
  EXPECT_NE(o.out.find("beyond the limit of 0%"), std::string::npos) << o.out;
  ASSERT_EQ(Run(SHOTCMD_PROGRAM, {"snapshots"}, &o), 0) << o.out << o.err;
  EXPECT_NE(o.out.find("s1"), std::string::npos) << o.out;
  // With action 1 the snapshot goes, and K: with it.
  EXPECT_EQ(Run(ZHK_WATCHDOG_PROGRAM, {"e2enode", "s1", "0", "-1", "-1", "1"}, &o), 1) << o.out << o.err;
  EXPECT_NE(o.out.find("Snapshot s1 deleted."), std::string::npos) << o.out;
  ASSERT_EQ(Run(SHOTCMD_PROGRAM, {"snapshots"}, &o), 0) << o.out << o.err;
  EXPECT_EQ(o.out.find("s1"), std::string::npos) << o.out;
  EXPECT_EQ(GetLogicalDrives() & (1u << ('K' - 'A')), 0u);
  // A snapshot that is not there exits 2.
  EXPECT_EQ(Run(ZHK_WATCHDOG_PROGRAM, {"e2enode", "s1", "0", "-1", "-1", "1"}, &o), 2) << o.out << o.err;
}

}  // namespace
}  // namespace zhk::e2e
