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

  std::vector<std::string> names_;
  std::string nodes_;
  std::vector<std::string> roots_;
};

}  // namespace zhk::e2e
