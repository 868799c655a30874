// Two nodes of this machine, NODEA and NODEB, formed into the cluster "ZCLUS", each with the
// snapshot-disk driver and the management service installed for a cluster and running. This process is
// a program of NODEA unless a test moves it with OnNode.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "registry/store.h"
#include "service/tests/service_client.h"
#include "tests/e2e/cluster_fixture.h"

namespace zhk::e2e {

class SuiteClusterTest : public ClusterNodesTest {
 protected:
  SuiteClusterTest() : ClusterNodesTest({"nodea", "nodeb"}) {}

  // What some tests add to both nodes: drivers (service name and module), and a network namespace
  // for each node (netns[i] for node i) where its drivers need a network of their own.
  struct SuiteNodeExtras {
    std::vector<std::pair<std::u16string, std::string>> drivers;
    std::vector<std::string> netns;
  };

  // Creates the nodes with their disks (`disks[i]`: zhk-node create's disk arguments of node i), forms
  // the cluster with the resource types `types` (each without a resource DLL unless one is named after
  // a ':'), installs the management service on both and starts them.
  void StartSuiteCluster(const std::vector<std::string> (&disks)[2], const std::vector<std::string>& types,
                         const SuiteNodeExtras& extras = {}) {
    netns_ = extras.netns;
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", "500", 1);
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"create", "--name", names[i], "--root", roots_[size_t(i)]};
      args.insert(args.end(), disks[i].begin(), disks[i].end());
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
      auto store = registry::Store::Open(roots_[size_t(i)] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
      for (const auto& [name, module] : extras.drivers) AddService(*store, name, 1, 1, module);
    }
    const std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
              0);
    for (const std::string& type : types) {
      std::vector<std::string> args = {"register-type", "--database", db, "--type", type.substr(0, type.find(':'))};
      if (type.find(':') != std::string::npos) args.insert(args.end(), {"--dll", type.substr(type.find(':') + 1)});
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, args), 0);
    }
    for (int i = 0; i < 2; ++i) {
      stores_.push_back(registry::Store::Open(roots_[size_t(i)] + "/registry.db"));
      setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      ASSERT_NO_FATAL_FAILURE(StartNode(i));
    }
    for (int i = 1; i >= 0; --i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, std::chrono::seconds(60)))
          << i;
    }
    ASSERT_TRUE(WaitFor([&] { return (cluster_ = OpenCluster(u"NODEA")) != nullptr; }, std::chrono::seconds(20)));
  }
  void TearDown() override {
    if (cluster_) CloseCluster(cluster_);
    registry::SetNodeStore(nullptr);
    stores_.clear();
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
    ClusterNodesTest::TearDown();
  }
  // zhk-node start of node i (again), in its namespace when it has one.
  void StartNode(int i) {
    std::vector<std::string> args = {"start", "--root", roots_[size_t(i)]};
    if (size_t(i) < netns_.size()) args.insert(args.end(), {"--netns", netns_[size_t(i)]});
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
  }
  // This process becomes a program of node i (0: NODEA).
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
    registry::SetNodeStore(stores_[size_t(i)].get());
  }
  // The node that owns the group `name`, empty when there is no such group.
  std::u16string GroupOwner(const WCHAR* name) {
    HGROUP group = OpenClusterGroup(cluster_, name);
    if (!group) return u"";
    WCHAR owner[64] = {};
    DWORD room = 64;
    GetClusterGroupState(group, owner, &room);
    CloseClusterGroup(group);
    return owner;
  }

  std::vector<std::unique_ptr<registry::Store>> stores_;
  std::vector<std::string> netns_;
  HCLUSTER cluster_ = nullptr;
};

}  // namespace zhk::e2e
