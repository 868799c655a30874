// shotcmd on a node of zhk-node with the snapshot-disk driver, the management service and the
// management object registered in the node's registry, everything through shotcmd: storage units and
// pools, virtual disks and snapshots, listings, drive letters, deletion, the node named first from a
// second node of the machine, and a user outside the administrators refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/test_user.h"
#include "com/objbase.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"

namespace zhk::e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kSucceeded = "Succeeded.\n";

class ShotCmdNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    // The programs run as programs of this node, whose computer name is "e2enode".
    setenv("ZHK_NODE_NAME", "e2enode", 1);
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }

  // The node with the service and the management object's class in its registry; unless `pool` is
  // false, the pool p1 made by shotcmd of its two 16 MB disks.
  void StartNode(bool pool = true) {
    ASSERT_NO_FATAL_FAILURE(StartWithService());
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    if (!pool) return;
    Run o = Shotcmd({"pool", "p1", "/units:1,2"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_EQ(o.out, kSucceeded);
  }

  // Runs shotcmd with `args` as `user` (this process's user when null).
  struct Run : Output {
    int code = -1;
  };
  Run Shotcmd(const std::vector<std::string>& args, const zhk::testing::TestUser* user = nullptr) {
    Run r;
    r.code = RunAs(user, SHOTCMD_PROGRAM, args, &r, base_);
    return r;
  }

  // One shotcmd run: what it must print, exit with and write on standard error.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code = 0;
    std::string err;
  };
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      Run o = Shotcmd(c.args);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
    }
  }
};

const std::string kUnitHeading =
    "Capacity (MB)             Disk Number      Type             \n"
    "-------------------------------------------------------------------------------\n";

// A local storage unit's line in the unit listings.
std::string UnitLine(int capacity_mb, int number) {
  char line[80];
  std::snprintf(line, sizeof line, "%-25d %-16d %-16s \n", capacity_mb, number, "Local");
  return line;
}

std::string Failure(const std::string& text) { return "Failed. \n" + text + ".\n"; }

const std::string kBadUnits = Failure("The unit number given is invalid");
const std::string kBadUnitsStatus = "shotcmd: status 0x2000000D\n";
const std::string kAllUnits = kUnitHeading + UnitLine(8, 0) + UnitLine(16, 1) + UnitLine(16, 2);
const std::string kPoolUnits = "\nStorate units in pool p1:\n\n" + kUnitHeading + UnitLine(16, 1) + UnitLine(16, 2);
const std::string kNoPools = "Name                     Capacity (MB)      Free Space (MB)     Owner\n"
                             "-------------------------------------------------------------------------------\n"
                             "No pools.\n";

TEST_F(ShotCmdNode, PoolsDisksSnapshotsAndDriveLettersFromAShell) {
  ASSERT_NO_FATAL_FAILURE(StartNode(false));
  Expect({
      {{"units"}, kAllUnits},
      // Refused before anything is made: a unit that is not there, not a number, or named twice.
      {{"pool", "p1", "/units:1,9"}, kBadUnits, 13, kBadUnitsStatus},
      {{"pool", "p1", "/units:1,x"}, kBadUnits, 13, kBadUnitsStatus},
      {{"pool", "p1", "/units:2,2"}, kBadUnits, 13, kBadUnitsStatus},
      {{"pools"}, kNoPools},
      {{"units"}, kAllUnits},
      {{"pool", "p1", "/units:1,2"}, kSucceeded},
      // The pool's units are no longer offered, to this pool or another; the pool that holds one is named.
      {{"units"}, kUnitHeading + UnitLine(8, 0)},
      {{"pool", "p2", "/units:0,1"}, kBadUnits + "Storage unit 1 is in the pool p1.\n", 13, kBadUnitsStatus},
      {{"pool", "p1", "/add:2"}, kBadUnits + "Storage unit 2 is in the pool p1.\n", 13, kBadUnitsStatus},
      {{"pool", "p1", "/units"}, kPoolUnits},
  });
  Run o = Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, kSucceeded);
  o = Shotcmd({"snapshot", "s1", "/parent:", "v1"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, kSucceeded);
  // A pool that holds disks stays, with its units.
  Expect({
      {{"pool", "p1", "/delete"}, "Unable to delete the pool.\n", 29, "shotcmd: status 0x2000001D\n"},
      {{"pool", "p1", "/units"}, kPoolUnits},
      {{"units"}, kUnitHeading + UnitLine(8, 0)},
  });

  o = Shotcmd({"pools"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "\np1                       ")) << o.out;
  EXPECT_TRUE(Has(o.out, " E2ENODE\n")) << o.out;  // the computer's name, as the management object reads it
  o = Shotcmd({"pool", "p1"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "\nPool:         p1\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "\nv1                       Virtual    10 ")) << o.out;
  EXPECT_TRUE(Has(o.out, "\ns1                       Snapshot   10 ")) << o.out;
  o = Shotcmd({"virtualdisks"});
  EXPECT_TRUE(Has(o.out, "\nv1                       p1          ")) << o.out;
  EXPECT_FALSE(Has(o.out, "s1")) << o.out;
  o = Shotcmd({"snapshots"});
  EXPECT_TRUE(Has(o.out, "\ns1                       p1          ")) << o.out;
  o = Shotcmd({"virtualdisk", "v1"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "\nVirtual disk: v1\nCapacity:     10 MB\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "\nPool:         p1\nOwner node:   ")) << o.out;
  o = Shotcmd({"snapshot", "v1"});
  EXPECT_EQ(o.code, 34) << o.out << o.err;

  // Drive letters: E: for the disk, F: for its snapshot, as devices of the node.
  o = Shotcmd({"virtualdisk", "v1", "/mapdrive:e"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  o = Shotcmd({"snapshot", "s1", "/mapdrive:F:"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string devices;
  ASSERT_EQ(RunProgram(ZHK_DEVICES_PROGRAM, {}, &devices), 0);
  EXPECT_TRUE(Has(devices, "E:")) << devices;
  EXPECT_TRUE(Has(devices, "F:")) << devices;
  // A FAT volume on the disk; its snapshot keeps the empty disk of before.
  o = Shotcmd({"virtualdisk", "v1", "/format", "/fs:fat"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, kSucceeded);
  std::string boot;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"E:", "read", "0"}, &boot), 0);
  EXPECT_TRUE(Has(boot, "FAT")) << boot;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"F:", "read", "0"}, &boot), 0);
  EXPECT_FALSE(Has(boot, "FAT")) << boot;
  // The file system's own checker accepts the volume as it reads back through E:.
  if (const std::string fsck = "/usr/sbin/fsck.fat"; access(fsck.c_str(), X_OK) == 0) {
    const std::string image = base_ + "/e-volume.img";
    ASSERT_TRUE(SaveVolume(u'E', image));
    std::string out;
    EXPECT_EQ(RunProgram(fsck, {"-n", image}, &out), 0) << out;
  } else {
    ADD_FAILURE() << fsck << " is missing (scripts/setup.sh installs dosfstools)";
  }
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"E:", "write", "3", "written after the snapshot"}), 0);
  std::string sector;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"E:", "read", "3"}, &sector), 0);
  EXPECT_TRUE(Has(sector, "written after")) << sector;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"F:", "read", "3"}, &sector), 0);
  EXPECT_FALSE(Has(sector, "written after")) << sector;
  o = Shotcmd({"drives"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out.rfind("\nAvailable drive letters: Z", 0), 0u) << o.out;
  EXPECT_FALSE(Has(o.out, "E") || Has(o.out, "F")) << o.out;
  o = Shotcmd({"virtualdisk", "v1"});
  EXPECT_TRUE(Has(o.out, "\nDrive letter: E:\n")) << o.out;

  // Unmapping and deleting; the pool then holds nothing.
  o = Shotcmd({"snapshot", "s1", "/delete", "/unmapdrive"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = Shotcmd({"virtualdisk", "v1", "/unmapdrive"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = Shotcmd({"virtualdisk", "v1", "/delete"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  o = Shotcmd({"pool", "p1"});
  EXPECT_TRUE(Has(o.out, "No snaphots or virtual disks.\n")) << o.out;
  o = Shotcmd({"drives"});
  EXPECT_TRUE(Has(o.out, "FE")) << o.out;
  // Deleted: the pool goes and its units are offered again.
  Expect({
      {{"pool", "p1", "/delete"}, kSucceeded},
      {{"pools"}, kNoPools},
      {{"units"}, kAllUnits},
  });
  EXPECT_TRUE(DriverNames(nullptr, QL_LIST_POOLS).empty());
  EXPECT_FALSE(HasEntry(u"p1"));
}

TEST_F(ShotCmdNode, TheNodeNamedFirstFromASecondNodeOfTheMachine) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  // A second node of the machine, not started: shotcmd runs as its program and names the first.
  std::string nodes = base_ + "/nodes", second = base_ + "/second";
  std::filesystem::create_directory(nodes);
  std::filesystem::create_directory_symlink(root_, nodes + "/e2enode");
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "second", "--root", second}), 0);
  {
    auto store = registry::Store::Open(second + "/registry.db");
    ASSERT_NE(store, nullptr);
    registry::SetNodeStore(store.get());
    EXPECT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    registry::SetNodeStore(store_.get());
  }
  Run here = Shotcmd({"pools"});
  ASSERT_EQ(here.code, 0) << here.out << here.err;
  setenv("ZHK_NODE_DIR", nodes.c_str(), 1);
  setenv("ZHK_NODE_ROOT", second.c_str(), 1);
  setenv("ZHK_NODE_NAME", "second", 1);
  Run there = Shotcmd({"e2enode", "pools"});
  setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
  setenv("ZHK_NODE_NAME", "e2enode", 1);
  unsetenv("ZHK_NODE_DIR");
  EXPECT_EQ(there.code, 0) << there.out << there.err;
  // The same listing; its owner column is the node as named.
  EXPECT_EQ(FoldCase(FromUtf8(there.out)), FoldCase(FromUtf8(here.out))) << there.out;
}

TEST_F(ShotCmdNode, AUserOutsideTheAdministratorsIsRefused) {
  zhk::testing::TestUser stranger("zhkshot");
  if (!stranger.Available()) GTEST_SKIP() << stranger.Why();
  ASSERT_NO_FATAL_FAILURE(StartNode());
  // Such a user cannot read the node's registry, so the management object is not even created: the
  // tool says that access was denied and exits with the status's code.
  Run o = Shotcmd({"pools"}, &stranger);
  EXPECT_EQ(o.code, 49) << o.out << o.err;
  EXPECT_EQ(o.out, "Failed. \nAccess denied; you do not have the correct security privileges.\n");
  EXPECT_EQ(o.err, "shotcmd: status 0x21000031\n");
}

}  // namespace
}  // namespace zhk::e2e
