// A node started by zhk-node and formed into a cluster of one, with a Cluster Administrator extension
// module registered in the node as the registration engine does; this process is a program of that
// node and runs the cluster administrator stand-in.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "cluster/api/clusapi.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "tests/e2e/cluster_fixture.h"
#include "ui/cluadmin/host.h"
#include "ui/testing/driver.h"

namespace zhk::e2e {

class ExtensionNodeTest : public ClusterNodesTest {
 protected:
  ExtensionNodeTest() : ClusterNodesTest({"nodea"}) {}

  // Registers the extension `module` in the node at `root` and with the cluster, which must answer
  // with the resource types listed in `types` (the registration export's output).
  void RegisterExtension(const std::string& root, const char* module, const std::string& types) {
    store_ = registry::Store::Open(root + "/registry.db");
    ASSERT_TRUE(store_);
    registry::SetNodeStore(store_.get());
    zhk::ui::testing::StartTestApplication();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    char resolved[PATH_MAX];
    module_ = dlopen(realpath(module, resolved) ? resolved : module, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"))(), S_OK);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(reinterpret_cast<PFN_REGISTERCLUADMINEXTENSION>(dlsym(module_, CLUADMEX_REGISTER_EXPORT))(cluster_), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), types);
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    CoUninitialize();
    if (module_) dlclose(module_);
    registry::SetNodeStore(nullptr);
    store_.reset();
    if (resource_) CloseClusterResource(resource_);
    if (group_) CloseClusterGroup(group_);
    if (cluster_) CloseCluster(cluster_);
    ClusterNodesTest::TearDown();
  }

  HCLUSTER cluster_ = nullptr;
  HGROUP group_ = nullptr;
  HRESOURCE resource_ = nullptr;
  std::unique_ptr<registry::Store> store_;
  void* module_ = nullptr;
};

}  // namespace zhk::e2e
