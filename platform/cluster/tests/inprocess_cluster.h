// A cluster for tests in this process: a temporary cluster database (Where) of the nodes NODEA and NODEB with
// the resource types "Plain" (no DLL) and "WithDll" (a DLL that is never loaded: no monitor runs), and
// the cluster service of NODEA serving it; cluster_ is a handle to it through the cluster API.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cluster/api/clusapi.h"
#include "cluster/db/open_database.h"
#include "cluster/service/cluster_service.h"
#include "win32/errors.h"

namespace zhk::cluster {

class InProcessClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-clusapi-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    chmod(base_.c_str(), 0755);
    root_ = base_ + "/nodea";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ + "/nodes");
    chmod(root_.c_str(), 0755);
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    setenv("ZHK_NODE_NAME", "NODEA", 1);
    setenv("ZHK_NODE_DIR", (base_ + "/nodes").c_str(), 1);
    const DatabaseLocation where = Where();
    ASSERT_EQ(CreateClusterDatabase(where, u"ZCLUS", {u"NODEA", u"NODEB"}), 0u);
    DWORD e = 0;
    auto db = OpenClusterDatabase(where, u"ZCLUS", &e);
    ASSERT_TRUE(db) << e;
    ASSERT_EQ(db->CreateResourceType({u"Plain", u"", 5000, 60000}), 0u);
    ASSERT_EQ(db->CreateResourceType({u"WithDll", u"typedll.dll", 5000, 60000}), 0u);
    service_ = std::make_unique<ClusterService>(std::move(db), u"NODEA", root_);
    std::string why;
    ASSERT_EQ(service_->Start(&why), 0u) << why;
    cluster_ = OpenCluster(nullptr);
    ASSERT_NE(cluster_, nullptr) << GetLastError();
  }
  // Where the cluster's database is made: a SQLite file in the test's folder unless a test says else.
  virtual DatabaseLocation Where() {
    DatabaseLocation file;
    file.file = base_ + "/cluster.db";
    return file;
  }
  void TearDown() override {
    if (cluster_) CloseCluster(cluster_);
    service_.reset();
    std::filesystem::remove_all(base_);
  }

  std::string base_, root_;
  std::unique_ptr<ClusterService> service_;
  HCLUSTER cluster_ = nullptr;
};

}  // namespace zhk::cluster
