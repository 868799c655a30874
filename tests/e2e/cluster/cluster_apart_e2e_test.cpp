// A cluster whose nodes share no folder: NODEA, NODEB and NODEC, each in a network namespace of its own
// (a machine of its own), with its own root and its own, empty node directory, and an sshd of the
// test's standing for that machine's ssh service. Over each store: the cluster database in the one
// folder they share (SQLite), and on an etcd cluster of three members, one in each node's namespace,
// where they share no folder at all. The cluster is formed with each node's address; each node's cluster service copies the others' into
// the node's table of remote nodes, through which the node's programs reach the others by name (ssh
// and the bridge). The sshds' client configuration sends every name to NODEA's address: only the
// recorded addresses bring a call to NODEB or NODEC. From every member: the cluster's nodes and groups,
// a group made on another member, the cluster service of another member by its name, and a pool made
// on NODEA by shotcmd.
//
// Needs root, network namespaces (iproute2), sshd, ssh and ssh-keygen, and etcd for the etcd variant;
// skips without them and says which is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/tests/etcd/etcd_harness.h"
#include "netns/netns.h"
#include "rpc/endpoint.h"
#include "sshd/test_sshd.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using testing::TestSshd;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr int kNodes = 3;
const char* const kNames[kNodes] = {"NODEA", "NODEB", "NODEC"};

// The parameter: the database on etcd (else a SQLite file).
class ClusterApart : public NodeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and sshds";
    std::string why;
    if (GetParam() && cluster::etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    net_ = zhk::testing::TestNetwork::Make("clapart", kNodes, &why);
    if (!net_) GTEST_SKIP() << "no network namespaces: " << why;
    NodeTest::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", "500", 1);
    // The bridge, installed where every machine finds it.
    const std::string bridge = Folder("bin") + "/zhk-rpc-bridge";
    std::filesystem::copy_file(ZHK_RPC_BRIDGE_PATH, bridge);
    ASSERT_EQ(chmod(bridge.c_str(), 0755), 0);
    setenv("ZHK_RPC_BRIDGE", bridge.c_str(), 1);

    // Each machine: a folder of its own with the node's root and an empty node directory.
    for (int i = 0; i < kNodes; ++i) {
      std::string lower = kNames[i];
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      const std::string machine = Folder("machine-" + lower);
      roots_[i] = machine + "/" + lower;
      node_dirs_[i] = Folder("machine-" + lower + "/nodes");
    }
    // One sshd per machine, all with the keys of the first; its client configuration resolves every
    // name to NODEA's address.
    std::vector<TestSshd::Host> hosts;
    for (const char* n : {"nodea", "nodeb", "nodec"}) hosts.push_back({n});
    for (int i = 0; i < kNodes; ++i) {
      const std::string dir = Folder("ssh-" + std::to_string(i));
      int prepared = i == 0 ? sshd_[0].Prepare(dir, net_->Address(0), SessionEnv(0), hosts, &why)
                            : sshd_[i].PrepareLike(sshd_[0], dir, net_->Address(i), SessionEnv(i), &why);
      if (prepared == 77) GTEST_SKIP() << why;
      ASSERT_EQ(prepared, 0) << why;
    }
    setenv("ZHK_SSH_CONFIG", sshd_[0].ClientConfig().c_str(), 1);

    for (int i = 0; i < kNodes; ++i) {
      std::vector<std::string> args = {"create", "--name", kNames[i], "--root", roots_[i]};
      if (i == 0) args.insert(args.end(), {"--disk", "16M", "--disk", "16M", "--disk", "16M"});
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
      auto store = registry::Store::Open(roots_[i] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
    }
    // The cluster, each node with its address: its database in the one folder they share, or on etcd,
    // a member on each machine.
    store_ = {"--database", Folder("quorum") + "/cluster.db"};
    if (GetParam()) {
      std::vector<cluster::etcd::testing::MemberSpec> members;
      std::string urls;
      for (int i = 0; i < kNodes; ++i) {
        const std::string host = "http://" + net_->Address(i);
        members.push_back({"m" + std::to_string(i), host + ":2380", host + ":2379",
                           {"/usr/sbin/ip", "netns", "exec", net_->Name(i)}});
        urls += (i ? "," : "") + host + ":2379";
      }
      bool up = false;
      ASSERT_TRUE(net_->RunIn(0, [&] { up = etcd_.Start(members, &why); }));
      ASSERT_TRUE(up) << why;
      store_ = {"--etcd", urls, "--cluster", "ZCLUS"};
    }
    std::string out;
    std::vector<std::string> form = {"form", "--name", "ZCLUS"};
    form.insert(form.end(), store_.begin(), store_.begin() + 2);
    for (int i = 0; i < kNodes; ++i) form.insert(form.end(), {"--node", roots_[i], "--address", net_->Address(i)});
    int formed = RunOn(0, ZHK_CLUSTER_PROGRAM, form, &out);
    ASSERT_EQ(formed, 0) << out;
    for (const char* type : {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk", "ZHK Connected Disk"}) {
      std::vector<std::string> add = {"register-type", "--type", type};
      add.insert(add.end(), store_.begin(), store_.end());
      ASSERT_EQ(RunOn(0, ZHK_CLUSTER_PROGRAM, add, &out), 0) << out;
    }

    for (int i = 0; i < kNodes; ++i) {
      int started = sshd_[i].Start(In(i), &why, In((i + 1) % kNodes));
      ASSERT_EQ(started, 0) << why;
    }
    for (int i = 0; i < kNodes; ++i) {
      OnNode(i);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      ASSERT_EQ(RunProgram(ZHK_REGSVR_PROGRAM, {"/s", ZHK_VYRMGRC_MODULE}), 0);
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", roots_[i], "--netns", net_->Name(i)}), 0);
      started_nodes_ = i + 1;
    }
  }
  void TearDown() override {
    for (int i = started_nodes_ - 1; i >= 0; --i) {
      OnNode(i);
      RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[i]});
    }
    for (size_t i = 0; i < etcd_.size(); ++i) etcd_.Kill(i);
    for (TestSshd& s : sshd_) s.Stop();
    for (const char* name : {"ZHK_NODE_DIR", "ZHK_NODE_NAME", "ZHK_SSH_CONFIG", "ZHK_RPC_BRIDGE",
                             "ZHK_TEST_CLUSTER_QUIET_MS"})
      unsetenv(name);
    if (!base_.empty()) NodeTest::TearDown();
    net_.reset();
  }

  // What a session of machine i's sshd runs with: that machine's node.
  std::string SessionEnv(int i) const {
    return "ZHK_NODE_ROOT=" + roots_[i] + " ZHK_NODE_NAME=" + kNames[i] + " ZHK_NODE_DIR=" + node_dirs_[i];
  }
  TestSshd::InNamespace In(int i) {
    return [this, i](const std::function<bool()>& fn) {
      bool ok = false;
      return net_->RunIn(i, [&] { ok = fn(); }) && ok;
    };
  }
  // This process (and what it starts) becomes a program of node i.
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[i].c_str(), 1);
    setenv("ZHK_NODE_NAME", kNames[i], 1);
    setenv("ZHK_NODE_DIR", node_dirs_[i].c_str(), 1);
  }
  // Runs a program of node i on its machine (its namespace); its exit code, its output in *out.
  int RunOn(int i, const std::string& program, const std::vector<std::string>& args, std::string* out) {
    OnNode(i);
    int code = -1;
    EXPECT_TRUE(net_->RunIn(i, [&] { code = RunProgram(program, args, out); }));
    return code;
  }

  std::unique_ptr<zhk::testing::TestNetwork> net_;
  cluster::etcd::testing::EtcdCluster etcd_;
  std::vector<std::string> store_;  // zhk-cluster's arguments naming the cluster's database
  TestSshd sshd_[kNodes];
  std::string roots_[kNodes];
  std::string node_dirs_[kNodes];
  int started_nodes_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Stores, ClusterApart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Etcd" : "SqliteFile"; });

TEST_P(ClusterApart, MembersReachEachOtherThroughTheAddressesTheClusterRecords) {
  // Every node's table names the two others at their addresses, and never itself.
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(WaitFor([&] { return rpc::ReadNodeTable(roots_[i]).size() == 2u; }, 10s)) << kNames[i];
    for (const rpc::RemoteNode& n : rpc::ReadNodeTable(roots_[i])) {
      int j = 0;
      while (j < kNodes && FromUtf8(kNames[j]) != n.name) ++j;
      ASSERT_LT(j, kNodes) << ToUtf8(n.name);
      EXPECT_NE(j, i);
      EXPECT_EQ(n.address, net_->Address(j));
    }
  }

  // The nodes and groups, from every member; a group made on NODEB is seen on the others.
  std::string out;
  ASSERT_EQ(RunOn(1, ZHK_CLUSTER_PROGRAM, {"group", "create", "APART"}, &out), 0) << out;
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(kNames[i]);
    ASSERT_EQ(RunOn(i, ZHK_CLUSTER_PROGRAM, {"list"}, &out), 0) << out;
    for (const char* n : kNames) EXPECT_TRUE(Has(out, std::string("node ") + n + " state 0")) << out;
    EXPECT_TRUE(Has(out, "group \"Cluster Group\"")) << out;
    EXPECT_TRUE(Has(out, "group \"APART\"")) << out;
  }
  // Another member's cluster service by its name: through ssh to its address, as root there.
  ASSERT_EQ(RunOn(0, ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEC", "group", "move", "APART", "NODEC", "--wait"}, &out), 0)
      << out;
  ASSERT_EQ(RunOn(2, ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEB", "list"}, &out), 0) << out;
  std::string line = out.substr(out.find("group \"APART\""));
  line = line.substr(0, line.find('\n'));
  EXPECT_TRUE(line.ends_with(" owner NODEC")) << out;
  EXPECT_TRUE(Has(sshd_[2].Log(), "Accepted publickey for root")) << "NODEC's sshd saw no caller";
  EXPECT_TRUE(Has(sshd_[1].Log(), "Accepted publickey for root")) << "NODEB's sshd saw no caller";

  // A pool made on NODEA through the management client, listed from every member.
  ASSERT_EQ(RunOn(0, SHOTCMD_PROGRAM, {"pool", "p1", "/units:1,2"}, &out), 0) << out;
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(kNames[i]);
    ASSERT_EQ(RunOn(i, SHOTCMD_PROGRAM, {"pools"}, &out), 0) << out;
    EXPECT_TRUE(Has(out, "p1")) << out;
    EXPECT_TRUE(Has(out, "NODEA")) << out;
  }

  // A node's new address reaches the others' tables; a name that is no member's is refused.
  std::vector<std::string> set = {"set-address", "--name", "NODEB", "--address", "10.201.7.99", "--ssh-user", "zhkadm"};
  set.insert(set.end(), store_.begin(), store_.end());
  ASSERT_EQ(RunOn(0, ZHK_CLUSTER_PROGRAM, set, &out), 0) << out;
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const rpc::RemoteNode& n : rpc::ReadNodeTable(roots_[2]))
          if (n.name == u"NODEB") return n.address == "10.201.7.99" && n.user == "zhkadm";
        return false;
      },
      10s));
  set[2] = "NODEZ";
  EXPECT_NE(RunOn(0, ZHK_CLUSTER_PROGRAM, set, &out), 0);
  EXPECT_TRUE(Has(out, "no node NODEZ")) << out;
}

}  // namespace
}  // namespace zhk::e2e
