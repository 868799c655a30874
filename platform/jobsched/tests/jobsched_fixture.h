// A job scheduler server in-process on a temporary node with three accounts: "ops" (may create and
// launch; its processes run as "nobody"), "viewer" (no rights) and "dev" (may create); `seed_` is a
// second connection to its store.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/winerror.h"
#include "jobsched/client.h"
#include "jobsched/server.h"
#include "registry/store.h"

namespace zhk::jobsched::testing {

inline constexpr char kOpsPassword[] = "ops-Pass-8123";

class JobSchedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zhk-jobsched-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    registry_ = registry::Store::Open(root_ + "/registry.db", {});
    ASSERT_NE(registry_, nullptr);
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    registry::SetNodeStore(registry_.get());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string why;
    seed_ = JobStore::Open(StorePath(root_), &why, FastHashOptions());
    ASSERT_NE(seed_, nullptr) << why;
    ASSERT_EQ(seed_->AddAccount({"ops", true, true, "nobody"}, kOpsPassword), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddAccount({"viewer", false, false}, "viewer-pw"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddAccount({"dev", true, false}, "dev-pw"), ERROR_SUCCESS);
  }
  void TearDown() override {
    server_.reset();
    seed_.reset();
    registry::SetNodeStore(nullptr);
    registry_.reset();
    unsetenv("ZHK_NODE_ROOT");
    std::filesystem::remove_all(root_);
  }
  // The server of this node (again, when one runs: it stops first); a test node when asked.
  void StartServer(std::optional<bool> test_node = std::nullopt) {
    server_.reset();
    ServerOptions options;
    options.root = root_;
    options.owner_uid = geteuid();
    options.store = FastHashOptions();
    options.logon = logon_;
    options.test_node = test_node;
    server_ = std::make_unique<JobSchedServer>(options);
    std::string why;
    ASSERT_EQ(server_->Start(&why), ERROR_SUCCESS) << why;
  }
  std::unique_ptr<SchedulerClient> LogOn(const std::string& account, const std::string& password) {
    auto c = std::make_unique<SchedulerClient>();
    EXPECT_EQ(c->Bind(""), ERROR_SUCCESS);
    EXPECT_EQ(c->Logon(account, password), ERROR_SUCCESS) << account;
    return c;
  }
  Schedule Draft(SchedulerClient& c, const std::string& name, int processes) {
    Schedule s;
    s.name = name;
    for (int i = 0; i < processes; ++i) {
      Process p;
      EXPECT_EQ(c.ReserveProcessId(&p.id), ERROR_SUCCESS);
      p.program_name = "shotcmd";
      p.parameters = "NODE1 LIST";
      if (i > 0) p.parents = {Dependency{s.processes.back().id}};
      s.processes.push_back(p);
    }
    return s;
  }
  std::string root_;
  LogonGuardOptions logon_;  // the server's, at its next start
  std::unique_ptr<registry::Store> registry_;
  std::unique_ptr<JobSchedServer> server_;
  std::unique_ptr<JobStore> seed_;
};

}  // namespace zhk::jobsched::testing
