// Two nodes of zhk-node for a network disk between them, each in a network namespace of its own on one
// bridge and rooted under base_/nodes (so each reaches the other's management service by its name):
// NODEA with Kelo_Support and Kelo_Server and the disks a test asks for, NODEB with Kelo and a subnet
// list naming the bridge. A's hosts file gives NODEB (and each node CreateKeloNode makes) its address,
// so that A takes their access requests once a test registers them. Both run VYRMGRS and have the management object registered unless the test
// turns `management_` off. A test writes A's disk images in PrepareNodeA, before the nodes start; it
// may ask for more namespaces on the bridge (`extra_namespaces_`, e.g. for another Kelo node made with
// CreateKeloNode); with `test_clock_` the nodes are made for tests (zhk-node create --test-clock), so
// that zhk-console scripts run on them. Needs root (network namespaces) and iproute2; skips without them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netns/netns.h"
#include "service/tests/service_client.h"
#include "tests/e2e/node_fixture.h"
#include "win32/services.h"

namespace zhk::e2e {

// Runs `f` in a child process that is a program of the node at `root` (its registry and devices; this
// process keeps the registry of the first node it asked, so a test of several nodes asks in children);
// the child's exit code, f's answer.
inline int AsNodeProgram(const std::string& root, const std::function<int()>& f) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    auto store = registry::Store::Open(root + "/" + registry::kStoreFileName);
    registry::SetNodeStore(store.get());
    int rc = store ? f() : 125;
    registry::SetNodeStore(nullptr);
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class TwoNetdiskNodes : public NodeTest {
 protected:
  // `network`: a short name of the test's network; `disks_of_a`: the sizes of A's disks.
  TwoNetdiskNodes(std::string network, std::vector<std::string> disks_of_a)
      : network_(std::move(network)), disks_of_a_(std::move(disks_of_a)) {}

  // A's disk images (a_ + "/disks/diskN.img") exist; the nodes have not started.
  virtual void PrepareNodeA() {}

  void SetUp() override {
    using namespace std::chrono_literals;
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and the access libraries";
    std::string why;
    net_ = zhk::testing::TestNetwork::Make(network_, 2 + extra_namespaces_, &why);
    if (!net_) GTEST_SKIP() << "no network namespaces: " << why;
    NodeTest::SetUp();
    nodes_ = base_ + "/nodes";
    std::filesystem::create_directories(nodes_);
    chmod(nodes_.c_str(), 0755);
    a_ = nodes_ + "/nodea";
    b_ = nodes_ + "/nodeb";
    std::filesystem::create_directory(base_ + "/modules");  // no cluster software on these nodes
    setenv("ZHK_MODULE_DIR", (base_ + "/modules").c_str(), 1);
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);

    std::vector<std::string> create_a = {"create", "--name", "NODEA", "--root", a_};
    if (test_clock_) create_a.push_back("--test-clock");
    for (const auto& size : disks_of_a_) {
      create_a.push_back("--disk");
      create_a.push_back(size);
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, create_a), 0);
    {
      auto store = registry::Store::Open(a_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    PrepareNodeA();
    if (HasFatalFailure()) return;
    CreateKeloNode("NODEB", b_, 1);
    if (HasFatalFailure()) return;
    const std::string roots[2] = {a_, b_};
    for (int i = 0; i < 2; ++i) {
      setenv("ZHK_NODE_ROOT", roots[i].c_str(), 1);
      if (management_) {
        ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
        ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_VYRMGRC_MODULE}), 0);
      }
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots[i], "--netns", net_->Name(i)}), 0);
      running_.push_back(roots[i]);
      if (management_) {
        ASSERT_NO_FATAL_FAILURE(WaitForManagementService(roots[i]));
      }
    }
  }
  // Waits until the management service of the node at `root` runs.
  static void WaitForManagementService(const std::string& root) {
    using namespace std::chrono_literals;
    auto running = [&] {
      return AsNodeProgram(root, [] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING ? 0 : 1; }) == 0;
    };
    ASSERT_TRUE(WaitFor(running, 60s)) << root;
  }

  // Creates a node with Kelo at `root` whose subnet list names the bridge (its address: namespace i's,
  // which A's hosts file gives its name unless `resolvable` is false).
  void CreateKeloNode(const std::string& name, const std::string& root, int i, bool resolvable = true) {
    if (resolvable) AddHostsEntry(a_, net_->Address(i), name);
    std::vector<std::string> create = {"create", "--name", name, "--root", root};
    if (test_clock_) create.push_back("--test-clock");
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, create), 0);
    auto store = registry::Store::Open(root + "/registry.db");
    ASSERT_TRUE(store);
    ASSERT_NO_FATAL_FAILURE(AddKeloClient(*store, ZHK_KELO_MODULE, net_->AddressWord(i), net_->BroadcastWord()));
  }
  void TearDown() override {
    if (base_.empty()) return;
    for (auto it = running_.rbegin(); it != running_.rend(); ++it) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", *it});
    unsetenv("ZHK_MODULE_DIR");
    unsetenv("ZHK_NODE_DIR");
    NodeTest::TearDown();
  }

  std::unique_ptr<zhk::testing::TestNetwork> net_;
  std::string nodes_, a_, b_;
  std::vector<std::string> running_;
  int extra_namespaces_ = 0;
  bool management_ = true;
  bool test_clock_ = false;

 private:
  std::string network_;
  std::vector<std::string> disks_of_a_;
};

}  // namespace zhk::e2e
