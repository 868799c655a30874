// A cluster whose nodes share no folder: NODEA, NODEB and NODEC, each in a network namespace of its own
// (a machine of its own), with its own root and its own, empty node directory, and an sshd of the
// test's standing for that machine's ssh service. Over each store: the cluster database in the one
// folder they share (SQLite), and on an etcd cluster of three members, one in each node's namespace,
// where they share no folder at all (but the certificate the nodes show the members, which admit
// only clients and peers with a certificate of the cluster's CA). The cluster is formed with each node's address; each node's cluster service copies the others' into
// the node's table of remote nodes, through which the node's programs reach the others by name (ssh
// and the bridge). The sshds' client configuration sends every name to NODEA's address: only the
// recorded addresses bring a call to NODEB or NODEC. From every member: the cluster's nodes and groups,
// a group made on another member, the cluster service of another member by its name, and a pool made
// on NODEA by shotcmd. A served disk: NODEA and NODEB list the same disk image (the cluster's shared
// bus, the one file they share), a "ZHK Served Disk" made and brought online on NODEB through the
// management client by the cluster's name, from NODEB, which does not own "Cluster Group"; NODEC
// connects it by the cluster's name through its client driver, reads and writes it, and reads its
// write back once the group has moved to NODEA.
//
// Needs root, network namespaces (iproute2), sshd, ssh and ssh-keygen, and etcd and openssl for the etcd variant;
// skips without them and says which is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/resources/tests/e2e/served_disk_io.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "netns/netns.h"
#include "rpc/endpoint.h"
#include "tests/e2e/apart_machines.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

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
    // The cluster's shared bus: two disk images that NODEA and NODEB both list.
    for (int d = 0; d < 2; ++d) {
      shared_[d] = Folder("bus") + "/shared-disk" + std::to_string(d) + ".img";
      WriteSharedDiskImage(shared_[d], d);
    }
    // Each machine: a folder of its own with the node's root, an empty node directory and an sshd; the
    // client configuration knows the cluster's name as a host as well.
    int prepared = machines_.Prepare(net_.get(), base_, {kNames, kNames + kNodes}, kNodes, {"zclus"},
                                     ZHK_RPC_BRIDGE_PATH, &why);
    if (prepared == 77) GTEST_SKIP() << why;
    ASSERT_EQ(prepared, 0) << why;
    for (int i = 0; i < kNodes; ++i) roots_[i] = machines_.Root(size_t(i));

    // NODEA and NODEB serve disks (the shared ones after their three local disks, numbers 3 and 4
    // on both); NODEC is their client, through the client driver.
    for (int i = 0; i < kNodes; ++i) {
      std::vector<std::string> args = {"create", "--name", kNames[i], "--root", roots_[i]};
      if (i < 2) {
        args.insert(args.end(), {"--disk", "16M", "--disk", "16M", "--disk", "16M"});
        for (const std::string& image : shared_) args.insert(args.end(), {"--shared-disk", image});
      }
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
      auto store = registry::Store::Open(roots_[i] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
      if (i < 2) {
        AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
        AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
        AddHostsEntry(roots_[i], net_->Address(2), "NODEC");
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(AddKeloClient(*store, ZHK_KELO_MODULE, net_->AddressWord(i), net_->BroadcastWord()));
    }
    // The cluster, each node with its address: its database in the one folder they share, or on etcd,
    // a member on each machine.
    store_ = {"--database", Folder("quorum") + "/cluster.db"};
    if (GetParam()) {
      const auto members = cluster::etcd::testing::MembersInNamespaces(*net_, kNodes);
      etcd_.CheckClients();
      bool up = false;
      ASSERT_TRUE(net_->RunIn(0, [&] { up = etcd_.Start(members, &why); }));
      ASSERT_TRUE(up) << why;
      store_ = {"--etcd", cluster::etcd::testing::JoinedUrls(etcd_.ClientUrls()), "--etcd-tls",
                etcd_.ClientTlsFolder(), "--cluster", "ZCLUS"};
    }
    std::string out;
    std::vector<std::string> form = {"form", "--name", "ZCLUS"};
    form.insert(form.end(), store_.begin(), store_.end() - (GetParam() ? 2 : 0));
    for (int i = 0; i < kNodes; ++i) form.insert(form.end(), {"--node", roots_[i], "--address", net_->Address(i)});
    int formed = RunOn(0, ZHK_CLUSTER_PROGRAM, form, &out);
    ASSERT_EQ(formed, 0) << out;
    for (const char* type : {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk", "ZHK Connected Disk"}) {
      std::vector<std::string> add = {"register-type", "--type", type};
      if (std::string(type) == "ZHK Served Disk")
        add.insert(add.end(), {"--dll", "KeloSRes.dll", "--looks-alive", "500", "--is-alive", "2000"});
      add.insert(add.end(), store_.begin(), store_.end());
      ASSERT_EQ(RunOn(0, ZHK_CLUSTER_PROGRAM, add, &out), 0) << out;
    }

    ASSERT_EQ(machines_.StartSshds(&why), 0) << why;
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
    machines_.Stop();
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
    if (!base_.empty()) NodeTest::TearDown();
    net_.reset();
  }

  void OnNode(int i) { machines_.OnNode(size_t(i)); }
  // Runs a program of node i on its machine (its namespace); its exit code, its output in *out.
  int RunOn(int i, const std::string& program, const std::vector<std::string>& args, std::string* out) {
    OnNode(i);
    int code = -1;
    EXPECT_TRUE(net_->RunIn(i, [&] { code = RunProgram(program, args, out); }));
    return code;
  }
  // This program again as a program of node i on its machine (served_disk_io.h's helper): its output.
  std::string Helper(int i, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--node-helper", roots_[i]};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    RunOn(i, std::filesystem::read_symlink("/proc/self/exe").string(), all, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::unique_ptr<zhk::testing::TestNetwork> net_;
  cluster::etcd::testing::EtcdCluster etcd_;
  std::vector<std::string> store_;  // zhk-cluster's arguments naming the cluster's database
  ApartMachines machines_;
  std::string roots_[kNodes];
  std::string shared_[2];
  int started_nodes_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Stores, ClusterApart, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Etcd" : "SqliteFile"; });

TEST_P(ClusterApart, MembersReachEachOtherThroughTheAddressesTheClusterRecords) {
  // Every node's table names the two others at their addresses, and never itself; on NODEB and NODEC
  // also the cluster, at the address of NODEA, which formed it and owns "Cluster Group".
  for (int i = 0; i < kNodes; ++i) {
    const size_t entries = i == 0 ? 2u : 3u;
    ASSERT_TRUE(WaitFor([&] { return rpc::ReadNodeTable(roots_[i]).size() == entries; }, 10s)) << kNames[i];
    for (const rpc::RemoteNode& n : rpc::ReadNodeTable(roots_[i])) {
      int j = n.name == u"ZCLUS" ? 0 : -1;
      for (int k = 0; k < kNodes; ++k)
        if (FromUtf8(kNames[k]) == n.name) j = k;
      ASSERT_GE(j, 0) << ToUtf8(n.name);
      EXPECT_NE(j, i);
      EXPECT_EQ(n.address, net_->Address(j)) << ToUtf8(n.name);
    }
  }

  // The nodes and groups, from every member; a group made on NODEB is seen on the others. On loaded
  // cores a node's renewal may come late, and the node shows down until the next one is written: each
  // member's listing is read again until it shows every node up.
  std::string out;
  ASSERT_EQ(RunOn(1, ZHK_CLUSTER_PROGRAM, {"group", "create", "APART"}, &out), 0) << out;
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_TRUE(WaitFor(
        [&] {
          if (RunOn(i, ZHK_CLUSTER_PROGRAM, {"list"}, &out) != 0) return false;
          for (const char* n : kNames)
            if (!Has(out, std::string("node ") + n + " state 0")) return false;
          return Has(out, "group \"Cluster Group\"") && Has(out, "group \"APART\"");
        },
        60s))
        << out;
  }
  // Another member's cluster service by its name: through ssh to its address, as root there. A move
  // to a node whose renewal is late is refused (the node is down for the cluster until it renews):
  // asked again once the node is back.
  int moved = -1;
  for (auto end = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(500ms)) {
    moved = RunOn(0, ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEC", "group", "move", "APART", "NODEC", "--wait"}, &out);
    if (moved == 0 || !Has(out, "(error 5050)") || std::chrono::steady_clock::now() > end) break;
  }
  ASSERT_EQ(moved, 0) << out;
  ASSERT_EQ(RunOn(2, ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEB", "list"}, &out), 0) << out;
  std::string line = out.substr(out.find("group \"APART\""));
  line = line.substr(0, line.find('\n'));
  EXPECT_TRUE(line.ends_with(" owner NODEC")) << out;
  EXPECT_TRUE(Has(machines_.Sshd(2).Log(), "Accepted publickey for root")) << "NODEC's sshd saw no caller";
  EXPECT_TRUE(Has(machines_.Sshd(1).Log(), "Accepted publickey for root")) << "NODEB's sshd saw no caller";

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


TEST_P(ClusterApart, ServesADiskToAClientByTheClustersName) {
  // The shared disks' letters on both servers.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(WaitFor([&] { return Helper(i, {"define", "3"}) == "ok"; }, 30s)) << kNames[i];
  // NODEB makes it through the cluster's name, which its table gives at NODEA's address.
  ASSERT_TRUE(WaitFor([&] { return rpc::ReadNodeTable(roots_[1]).size() == 3u; }, 10s));
  // The management client waits a few quiet periods for the resource; on two loaded cores a renewal
  // of NODEB's lease may come late, NODEB terminate its resources until it is written again, and the
  // resource come online only after that wait: it must come online all the same.
  std::string out = Helper(1, {"serve-disk", "T:", "Disk1", "NODEB", "NODEC"});
  ASSERT_TRUE(out == "ok" || out.starts_with("online: ")) << out << "\n" << NodeLogs(roots_[1]);
  std::string listed;
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunOn(2, ZHK_CLUSTER_PROGRAM, {"list"}, &listed) == 0 &&
               Has(listed, "group \"Disk1\" state 0 owner NODEB");
      },
      60s))
      << out << "\n" << listed << "\n" << NodeLogs(roots_[1]);

  // NODEC connects it by the cluster's name, reads the image's known data and writes its own.
  std::string mounted;
  ASSERT_TRUE(WaitFor([&] { return (mounted = Helper(2, {"mount"})).substr(0, 1) != "0"; }, 60s)) << mounted;
  const std::string disk = mounted;
  EXPECT_EQ(Helper(2, {"check", disk, std::to_string(kPatternAt), "1"}), "same");
  ASSERT_EQ(Helper(2, {"write", disk, std::to_string(kWrittenAt), "7"}), "written");

  // The group moves to NODEA, which serves the same disk: NODEC reads its write there.
  ASSERT_EQ(RunOn(2, ZHK_CLUSTER_PROGRAM, {"group", "move", "Disk1", "NODEA", "--wait"}, &out), 0) << out;
  EXPECT_TRUE(WaitFor(
      [&] {
        return RunOn(1, ZHK_CLUSTER_PROGRAM, {"list"}, &listed) == 0 &&
               Has(listed, "group \"Disk1\" state 0 owner NODEA");
      },
      60s))
      << listed;
  EXPECT_TRUE(WaitFor([&] { return (std::stoul("0" + Helper(0, {"flags", "4"})) & kServing) == kServing; }, 30s))
      << Helper(0, {"flags", "4"});
  EXPECT_TRUE(WaitFor([&] { return Helper(2, {"check", disk, std::to_string(kWrittenAt), "7"}) == "same"; }, 60s))
      << Helper(2, {"check", disk, std::to_string(kWrittenAt), "7"});
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  if (int helped = zhk::e2e::RunNodeHelper(argc, argv); helped >= 0) return helped;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
