// What the job scheduler's end-to-end tests on two nodes share: this process as a program of one node,
// a node's agent started on demand, and the program that their scheduled processes run.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "jobsched/store.h"
#include "registry/store.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {

// This process as a program of the node `name` whose root is `root`.
inline void AsNode(const std::string& root, const std::string& name) {
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  setenv("ZHK_NODE_NAME", name.c_str(), 1);
}

// The scheduler's agent (the service "Vigant") of the node in `root` starts on demand, so that only
// vigant32 starts it.
inline void AgentOnDemand(const std::string& root) {
  auto store = registry::Store::Open(root + "/registry.db");
  ASSERT_TRUE(store);
  registry::KeyId key;
  ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vigant", &key),
            ERROR_SUCCESS);
  ASSERT_EQ(store->SetValue(key, u"Start", registry::Value::Dword(3)), ERROR_SUCCESS);
}

// The store of the scheduler's server on the node in `root` (this process's node), once the service
// "JobSched" runs, with the account "ops" of `password` that may create and launch schedules and
// whose processes run as `user`.
inline void OpenSchedulerStore(const std::string& root, const char* password, const std::string& user,
                               std::unique_ptr<jobsched::JobStore>* store) {
  ASSERT_TRUE(WaitFor([] { return ServiceRunning(u"JobSched"); }, std::chrono::seconds(60)));
  std::string why;
  *store = jobsched::JobStore::Open(jobsched::StorePath(root), &why);
  ASSERT_NE(*store, nullptr) << why;
  ASSERT_EQ((*store)->AddAccount({"ops", true, true, user}, password), ERROR_SUCCESS);
}

// `bin`/step, a program of a node's program folder: appends its first argument, its node's root and
// its user id to `out`/order and exits with its second argument.
inline void WriteStepProgram(const std::string& bin, const std::string& out) {
  std::ofstream(bin + "/step") << "#!/bin/sh\necho \"$1 $ZHK_NODE_ROOT $(id -u)\" >> " << out << "/order\nexit $2\n";
  chmod((bin + "/step").c_str(), 0755);
}

}  // namespace zhk::e2e
