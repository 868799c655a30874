// The management object end to end: a program of node NODEA creates Durivivozu through the COM library
// (the module registered in NODEA's registry) and reaches the management services of NODEA and NODEB,
// two nodes of this machine, alone and formed into a cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "registry/store.h"
#include "rpc/rpc.h"
#include "service/tests/service_client.h"
#include "tests/e2e/cluster_fixture.h"
#include "tests/e2e/vyrmgrc_object.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

class VyrmgrcNodes : public ClusterNodesTest {
 protected:
  VyrmgrcNodes() : ClusterNodesTest({"nodea", "nodeb"}) {}

  // Both nodes made and started with the service; formed into the cluster ZCLUS first when asked.
  void Start(bool cluster) {
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i]}), 0);
    if (cluster) {
      std::string db = base_ + "/quorum/cluster.db";
      std::filesystem::create_directories(base_ + "/quorum");
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                           {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
                0);
      for (const char* type : {"ZHK Served Disk", "Other Type"})
        ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", type}), 0);
    }
    for (int i = 0; i < 2; ++i) {
      stores_.push_back(registry::Store::Open(roots_[size_t(i)] + "/registry.db"));
      ASSERT_NE(stores_.back(), nullptr);
      setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {cluster ? "/CLUSTER" : "/SERVICE"}), 0);
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(i)]}), 0);
    }
    for (int i = 0; i < 2; ++i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, 30s)) << i;
    }
    OnNode(0);
    ASSERT_NO_FATAL_FAILURE(object_.Create());
    vyr_ = object_.vyr;
    ql_ = object_.ql;
  }
  void TearDown() override {
    object_.Release();
    registry::SetNodeStore(nullptr);
    stores_.clear();
    ClusterNodesTest::TearDown();
  }
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
    registry::SetNodeStore(stores_[size_t(i)].get());
  }
  HRESULT Connect(const WCHAR* node, LONG* member, ULONG* rc) { return vyr_->MVyrConnect(node, member, 0, rc); }
  // The free letters of one node (Flags 1), or of the cluster (Flags 0).
  ULONG Drives(const WCHAR* node, ULONG flags, ULONG* rc, HRESULT* hr = nullptr) {
    ULONG mask = 0;
    HRESULT r = vyr_->MVyrGetAvailableDrives(node, &mask, flags, rc);
    if (hr) *hr = r;
    return mask;
  }

  std::vector<std::unique_ptr<registry::Store>> stores_;
  ManagementObject object_;
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

constexpr ULONG kQ = 1u << (u'Q' - u'A');

TEST_F(VyrmgrcNodes, AProgramReachesItsOwnNodeAndAnotherNodeOfTheMachine) {
  Start(false);
  LONG member = 7;
  ULONG rc = 1;
  EXPECT_EQ(Connect(nullptr, &member, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(member, 0);
  _qlresourcename local{};
  EXPECT_EQ(vyr_->MVyrGetLocalNode(&local, &rc), S_OK);
  EXPECT_EQ(std::u16string(local.Name), u"NODEA");
  EXPECT_EQ(Connect(u"nodea", &member, &rc), S_OK);
  const ULONG a = Drives(nullptr, 0, &rc);
  EXPECT_EQ(rc, 0u);
  ASSERT_NE(a & kQ, 0u);
  // A letter defined on NODEB only is free on NODEA and taken on NODEB.
  OnNode(1);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"q:", u"\\Device\\Harddisk0\\Partition0"));
  OnNode(0);
  EXPECT_EQ(Drives(u"NODEB", 0, &rc), a & ~kQ);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Drives(nullptr, 0, &rc), a) << "the binding went back to NODEA";
  EXPECT_EQ(Connect(u"NODEB", &member, &rc), S_OK);
  EXPECT_EQ(Drives(nullptr, 0, &rc), a & ~kQ);
  // NODEB's service gone: the run time's code and E_UNEXPECTED.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  HRESULT hr = S_OK;
  Drives(nullptr, 0, &rc, &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(Connect(u"NODEB", &member, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(VyrmgrcNodes, OnAClusterTheViewTheLettersAndTheResourcesAreTheClusters) {
  Start(true);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"group", "create", "G1"}, {"resource", "create", "G1", "Disk1", "ZHK Served Disk"},
        {"resource", "create", "G1", "Disk2", "ZHK Served Disk"}, {"resource", "create", "G1", "Misc", "Other Type"}})
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, command), 0);
  LONG member = 0;
  ULONG rc = 1;
  ASSERT_EQ(Connect(u"NODEA", &member, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(member, 1);
  _qlresourcename cluster{}, nodes[2]{};
  ULONG count = 0;
  EXPECT_EQ(vyr_->MVyrGetClusterInfo(&cluster, nodes, 1, &count, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(ERROR_MORE_DATA));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(vyr_->MVyrGetClusterInfo(&cluster, nodes, 2, &count, &rc), S_OK);
  EXPECT_TRUE(EqualNoCase(cluster.Name, u"ZCLUS")) << ToUtf8(cluster.Name);
  LONG state = -1;
  EXPECT_EQ(vyr_->MVyrGetClusterNodeState(u"NODEB", &state, &rc), S_OK);
  EXPECT_EQ(state, 0);
  // The cluster's resources, by name, by type, counted, and a name that is not there.
  _CLUSTER_RESOURCE_INFO info[8];
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"disk1", u"ZHK Served Disk", info, 1, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(info[0].ResourceName), u"Disk1");
  EXPECT_EQ(std::u16string(info[0].ResourceType), u"ZHK Served Disk");
  EXPECT_EQ(std::u16string(info[0].GroupName), u"G1");
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(nullptr, u"ZHK Served Disk", nullptr, 0, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(nullptr, u"ZHK Served Disk", info, 8, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"Nothing", nullptr, info, 8, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(info[0].ResourceName[0], 0);
  // The free letters of the cluster: those free on both nodes.
  const ULONG a = Drives(nullptr, 1, &rc);
  ASSERT_NE(a & kQ, 0u);
  OnNode(1);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"q:", u"\\Device\\Harddisk0\\Partition0"));
  OnNode(0);
  EXPECT_EQ(Drives(nullptr, 0, &rc), a & ~kQ);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Drives(nullptr, 1, &rc), a) << "NODEA alone, and the binding is back there";
  // NODEB down: 0x21000042, and the binding is back on NODEA.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  ASSERT_TRUE(WaitFor([&] { return vyr_->MVyrGetClusterNodeState(u"NODEB", &state, &rc) == S_OK && state != 0; }, 30s));
  HRESULT hr = S_OK;
  Drives(nullptr, 0, &rc, &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000042u);
  EXPECT_EQ(Drives(nullptr, 1, &rc), a);
  EXPECT_EQ(rc, 0u);
}

}  // namespace
}  // namespace zhk::e2e
