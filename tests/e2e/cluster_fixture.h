// Nodes of one machine in a temporary node directory, to be formed into a cluster by zhk-cluster;
// this process is a program of the first node and loads "clusapi.dll" from the build's module folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {

class ClusterNodesTest : public NodeTest {
 protected:
  explicit ClusterNodesTest(std::vector<std::string> names) : names_(std::move(names)) {}
  void SetUp() override {
    NodeTest::SetUp();
    nodes_ = base_ + "/nodes";
    std::filesystem::create_directories(nodes_);
    chmod(nodes_.c_str(), 0755);
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    unsetenv("ZHK_NODE_NAME");
    for (const std::string& n : names_) roots_.push_back(nodes_ + "/" + n);
    setenv("ZHK_NODE_ROOT", roots_[0].c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& root : roots_) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root});
    NodeTest::TearDown();
  }

#ifdef ZHK_CLUSTER_PROGRAM
  // Forms the cluster "ZCLUS" of the nodes at `members` (its database under base_/quorum, or on the
  // etcd cluster etcd_urls_ names), each with its address in addresses_ if it has one there, and
  // registers one resource type with its DLL; `type_args` are further register-type arguments (poll
  // intervals).
  void FormCluster(const std::vector<std::string>& members, const std::string& type, const std::string& dll,
                   const std::vector<std::string>& type_args = {}) {
    std::vector<std::string> store = {"--etcd", etcd_urls_, "--cluster", "ZCLUS"};
    if (etcd_urls_.empty()) {
      store = {"--database", base_ + "/quorum/cluster.db"};
      std::filesystem::create_directories(base_ + "/quorum");
    }
    std::vector<std::string> form = {"form", "--name", "ZCLUS", store[0], store[1]};
    for (size_t i = 0; i < members.size(); ++i) {
      form.insert(form.end(), {"--node", members[i]});
      if (i < addresses_.size()) form.insert(form.end(), {"--address", addresses_[i]});
    }
    std::string out;
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, form, &out), 0) << out;
    std::vector<std::string> add = {"register-type", "--type", type, "--dll", dll};
    add.insert(add.end(), store.begin(), store.end());
    add.insert(add.end(), type_args.begin(), type_args.end());
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, add, &out), 0) << out;
  }
#endif

  std::vector<std::string> names_;
  std::string etcd_urls_;  // the client URLs of the etcd cluster holding the cluster database, or empty
  std::vector<std::string> addresses_;  // the members' addresses, when they are on machines of their own
  std::string nodes_;
  std::vector<std::string> roots_;
};

}  // namespace zhk::e2e
