// The management object on a node with the snapshot-disk driver and the management service: a drive
// letter mapped through the object is told to this computer's programs once, and a caller who is not
// an administrator of the node is refused.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/vyrmgrc_object.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "vyr_status.h"
#include "win32/devbroadcast.h"

namespace zhk::e2e {
namespace {

class VyrmgrcOnNode : public VyrmgrsNode {
 protected:
  // The node with the service, disks 1 and 2 in the pool Pool1 (made through the service), and the
  // management object created through the COM library from the node's registry.
  void Start(const std::string& admin_group = "") {
    setenv("ZHK_NODE_NAME", "e2enode", 1);  // this process is a program of the node
    ASSERT_NO_FATAL_FAILURE(StartWithService(admin_group));
    storageinfo units[2];
    ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
    WCHAR pool[33] = u"Pool1";
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
    ASSERT_NO_FATAL_FAILURE(object_.Create());
    vyr_ = object_.vyr;
    ql_ = object_.ql;
  }
  void TearDown() override {
    object_.Release();
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  ManagementObject object_;
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

TEST_F(VyrmgrcOnNode, AMappedLetterIsBroadcastOnceAndAFailedMapNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(Start());
  LONG member = 7;
  ULONG rc = 1;
  ASSERT_EQ(vyr_->MVyrConnect(nullptr, &member, 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(member, 0);
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  EXPECT_TRUE(win32::ReadDeviceBroadcasts().empty());
  ASSERT_EQ(ql_->MQlMapDriveLetter(u"Pool1", u"g:\\", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(rc, 0u);
  WCHAR target[64];
  EXPECT_NE(QueryDosDeviceW(u"G:", target, 64), 0u);
  _qlresourcename found{};
  EXPECT_EQ(ql_->MQlQueryByDrive(u'G', &found, &rc), S_OK);
  EXPECT_EQ(std::u16string(found.Name), u"Disk1");
  // The service's access library tells of the letter it made in the service's process; the object
  // tells this computer's programs once more, on its own account.
  const auto all = win32::ReadDeviceBroadcasts();
  std::vector<win32::DeviceBroadcast> sent;
  for (const auto& b : all)
    if (b.sender == "VYRMGRC") sent.push_back(b);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(sent[0].unit_mask, 1u << 6);
  EXPECT_EQ(sent[0].broadcast_flags, 0x68u);
  EXPECT_EQ(sent[0].recipients, 0x18u);
  // Maps the service refuses (a disk that already has its letter, a disk that is not there) tell no one.
  for (const WCHAR* disk : {u"Disk1", u"Disk9"}) {
    EXPECT_EQ(ql_->MQlMapDriveLetter(u"Pool1", u"H:", disk, 0, &rc), E_UNEXPECTED) << ToUtf8(disk);
    EXPECT_NE(rc, 0u);
  }
  EXPECT_EQ(QueryDosDeviceW(u"H:", target, 64), 0u);
  EXPECT_EQ(win32::ReadDeviceBroadcasts().size(), all.size());
}

// A program of the node running as nobody connects through the object: refused with 5 unless it is in
// the node's administrators group, and the node is left as it was.
TEST_F(VyrmgrcOnNode, ACallerWhoIsNoAdministratorIsRefusedAndChangesNothing) {
  if (geteuid() != 0 || !getgrnam("nogroup")) GTEST_SKIP() << "needs root and the group nogroup";
  ASSERT_NO_FATAL_FAILURE(Start("nogroup"));
  const NodeState before = ReadNodeState();
  struct Outcome {
    HRESULT connect = 1, create = 1;
    ULONG connect_rc = 1, create_rc = 1;
  };
  // In a child as nobody with `groups`: connect to this node, then ask for a virtual disk.
  auto as_nobody = [&](std::vector<gid_t> groups) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) return outcome;
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      if (setgroups(groups.size(), groups.data()) == 0 && setgid(65530) == 0 && setuid(65534) == 0) {
        LONG member = 0;
        outcome.connect = vyr_->MVyrConnect(nullptr, &member, 0, &outcome.connect_rc);
        outcome.create = ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk9", 4, 0, &outcome.create_rc);
      }
      if (write(fds[1], &outcome, sizeof outcome) < 0) {
      }
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &outcome, sizeof outcome) != sizeof outcome) outcome = Outcome{};
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return outcome;
  };
  for (const std::vector<gid_t>& groups : {std::vector<gid_t>{}, {65530}}) {
    const Outcome refused = as_nobody(groups);
    EXPECT_EQ(refused.connect, E_UNEXPECTED);
    EXPECT_EQ(refused.connect_rc, ULONG(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refused.create, E_UNEXPECTED);
    EXPECT_EQ(refused.create_rc, ULONG(VYR_NOT_CONNECTED));
  }
  EXPECT_TRUE(ReadNodeState() == before);
  // A member of the administrators group is served.
  const Outcome served = as_nobody({65534});
  EXPECT_EQ(served.connect, S_OK) << std::hex << served.connect_rc;
  EXPECT_EQ(served.create, S_OK) << std::hex << served.create_rc;
  EXPECT_TRUE(HasEntry(u"Disk9"));
}

}  // namespace
}  // namespace zhk::e2e
