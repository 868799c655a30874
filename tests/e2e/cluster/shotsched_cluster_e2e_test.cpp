// ShotSched on a cluster of two nodes started by zhk-node and formed by zhk-cluster: the library
// binds "clusapi.dll" itself, finds both nodes and keeps one schedule on each.
#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/api/clusapi.h"
#include "sched/atsvc.h"
#include "shotsched/shotsched.h"
#include "tests/e2e/cluster_fixture.h"
#include "win32/errors.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

// Commands of the jobs of `server`; empty when its service does not answer.
std::vector<std::u16string> Commands(const WCHAR* server, DWORD* status) {
  std::vector<std::u16string> commands;
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  *status = NetScheduleJobEnum(server, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
  auto* e = reinterpret_cast<AT_ENUM*>(buffer);
  // The status test in the loop condition means a failed call gives an empty list, whatever it
  // left in read or buffer.
  for (DWORD i = 0; *status == NERR_Success && i < read; ++i) commands.emplace_back(e[i].Command);
  // Each command was copied into its own string above, so the entries can go now; freeing them
  // before the loop would leave e dangling.
  NetApiBufferFree(buffer);
  return commands;
}

class ShotSchedClusterTest : public ClusterNodesTest {
 protected:
  ShotSchedClusterTest() : ClusterNodesTest({"nodea", "nodeb"}) {}
  void SetUp() override {
    ClusterNodesTest::SetUp();
    // With TZ at UTC local time is UTC, so the 7:30 schedule below does not depend on the
    // machine's zone. TearDown clears it again for later tests.
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    ClusterNodesTest::TearDown();
    unsetenv("ZHK_MODULE_DIR");
    unsetenv("TZ");
  }
};

TEST_F(ShotSchedClusterTest, ScheduleIsAddedOnAndDeletedFromBothNodes) {
  const char* names[] = {"NODEA", "NODEB"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i], "--test-clock"}), 0);
  }
  std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  // Forming comes between creating the nodes and starting them: it takes the roots of both, and
  // its database needs the quorum directory made just above.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                       {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
            0);
  for (const std::string& root : roots_) ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);
  DWORD s = 0;
  // The comma expression drops the list and waits on the status alone; s keeps the last status for
  // the failure message.
  ASSERT_TRUE(WaitFor([&] { return Commands(u"NODEA", &s), s == NERR_Success; }, 20s)) << s;
  ASSERT_TRUE(WaitFor([&] { return Commands(u"NODEB", &s), s == NERR_Success; }, 20s)) << s;
  // A schedule service that answers says nothing about the cluster, so each node must also accept
  // a cluster connection before the library is called.
  for (const WCHAR* node : {u"NODEA", u"NODEB"}) {
    ASSERT_TRUE(WaitFor([&] {
      HCLUSTER c = OpenCluster(node);
      if (c) CloseCluster(c);
      return c != nullptr;
    }, 20s)) << GetLastError();
  }

  GUID g{};
  // Only NODEA is named here, yet a single job with the same command is expected on both nodes.
  ASSERT_EQ(ShotScheduleAdd(u"NODEA", u"v1", 7, 30, 0x7F, 3, 1, &g), 0u);
  auto a = Commands(u"NODEA", &s);
  auto b = Commands(u"NODEB", &s);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0], b[0]);
  // The prefix is 18 characters: 12 for the program, a space, 4 for the quoted name and a space.
  // What follows is only compared between the nodes.
  EXPECT_EQ(a[0].substr(0, 18), u"KEENSHOT.EXE \"v1\" ");
  // Deleting through NODEB, the node the add did not name, must clear both schedules.
  EXPECT_EQ(ShotScheduleDel(u"NODEB", u"v1", &g), 0u);
  EXPECT_TRUE(Commands(u"NODEA", &s).empty());
  EXPECT_TRUE(Commands(u"NODEB", &s).empty());
}

}  // namespace
}  // namespace zhk::e2e
