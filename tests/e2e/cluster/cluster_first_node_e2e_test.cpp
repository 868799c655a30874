// A machine's first cluster node, as an administrator sets it up: its root is not in a node folder,
// and the machine has none yet. Its cluster service makes the node folder (with the owner and rights
// of the node's root) once the node owns "Cluster Group", so that the cluster's name reaches the node
// on its machine. And zhk-cluster says in words why a cluster's database or cluster service cannot be
// reached, besides the code, and so does the node's cluster service when it cannot start. A node that
// boots before the etcd members of its cluster database (a power cut of the whole site) waits for them
// while its start is pending; a database that answers but refuses the node ends the start at once.
// Members that admit only clients with a certificate of their CA admit the node by the folder that
// zhk-cluster recorded for it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cluster/tests/etcd/etcd_harness.h"
#include "node/node.h"
#include "registry/store.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FirstClusterNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    unsetenv("ZHK_NODE_NAME");
    // The node at <machine>/node; the machine's node folder, <machine>/zhk/nodes, not there yet.
    root_ = Folder("machine") + "/node";
    nodes_ = base_ + "/machine/zhk/nodes";
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    db_ = Folder("quorum") + "/cluster.db";
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_DIR");
    NodeTest::TearDown();
  }

  std::string nodes_, db_;
};

TEST_F(FirstClusterNode, MakesTheNodeFolderForTheClustersName) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root_, "--disk", "1M"}), 0);
  std::string out;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db_, "--node", root_}, &out), 0)
      << out;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &out), 0) << out;
  started_ = true;

  // The folder and the one above it, as the root is kept: its owner, nobody else writing.
  const std::string entry = nodes_ + "/zclus";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(entry); }, 20s)) << NodeLogs(root_);
  EXPECT_EQ(std::filesystem::read_symlink(entry).string(), root_);
  struct stat root_stat {};
  ASSERT_EQ(stat(root_.c_str(), &root_stat), 0);
  for (const std::string& dir : {nodes_, base_ + "/machine/zhk"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_uid, root_stat.st_uid) << dir;
    EXPECT_EQ(st.st_mode & 07777, root_stat.st_mode & 0755) << dir;
  }
  // The cluster by its name, on this machine.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "ZCLUS", "list"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "node NODEA state 0")) << out;

  // Once the node stops, its cluster service is not there: the reason, besides the code.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"list"},
       "zhk-cluster: cannot reach the cluster service of the node at " + root_ +
           ": The server that answers remote calls cannot be reached. (error 1722); the node does not run (zhk-node "
           "start --root " + root_ + " starts it)\n"},
      // The cluster's name is in no node folder of this machine once its node stopped: ssh is tried, and
      // what stopped it is said.
      {{"--cluster", "ZCLUS", "list"},
       "zhk-cluster: cannot reach the cluster service of ZCLUS: The server that answers remote calls cannot be "
       "reached. (error 1722); node zclus: ssh ended before reaching the node's end point; ssh: "},
      // A store that holds no cluster, and etcd endpoints where no member answers.
      {{"register-type", "--database", base_ + "/quorum/none.db", "--type", "T"},
       "zhk-cluster: cannot open " + base_ + "/quorum/none.db: no cluster database there (error 2)\n"},
      {{"add-node", "--etcd", "http://127.0.0.1:1", "--cluster", "ZCLUS", "--node", root_},
       "zhk-cluster: cannot open etcd:http://127.0.0.1:1: no etcd member answers there: "},
  };
  for (const Case& c : cases) {
    EXPECT_NE(RunProgram(ZHK_CLUSTER_PROGRAM, c.args, &out), 0) << c.args[0];
    EXPECT_TRUE(Has(out, c.said)) << out;
  }
  // The node's cluster service, when its database is gone: the start says why.
  std::filesystem::rename(db_, db_ + ".away");
  EXPECT_NE(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &out), 0);
  EXPECT_TRUE(Has(out, "zhk-clussvc: cannot open the cluster database " + db_ +
                           ": error 2, The system cannot find the file specified.\n"))
      << out;
}

TEST_F(FirstClusterNode, WaitsForEtcdMembersThatComeUpAfterItButNotForOneThatRefusesIt) {
  std::string why, out;
  if (cluster::etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
  cluster::etcd::testing::EtcdCluster etcd;
  ASSERT_TRUE(etcd.StartLoopback(1, &why)) << why;
  const std::string urls = etcd.ClientUrls()[0];
  const std::string root_b = Folder("machine-b") + "/node";
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root_, "--disk", "1M"}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", root_b, "--disk", "1M"}), 0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--etcd", urls, "--node", root_, "--node", root_b},
                       &out),
            0)
      << out;
  const std::string waits = "zhk-clussvc: the cluster database etcd:" + urls + " does not answer (";
  // A member's peer URL where its client URL belongs: said in words.
  const std::string peer = etcd.PeerUrls()[0];
  EXPECT_NE(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--etcd", peer, "--cluster", "ZCLUS", "--type", "T"}, &out),
            0);
  EXPECT_TRUE(Has(out, "zhk-cluster: cannot open etcd:" + peer +
                           ": what answers there is not an etcd member's client URL (its --advertise-client-urls"))
      << out;

  // The member is down when the node starts. A stop while the start waits ends the node.
  etcd.Kill(0);
  int started = -1;
  std::string start_out;
  std::thread start([&] { started = RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &start_out); });
  EXPECT_TRUE(WaitFor([&] { return Has(NodeLogs(root_), waits); }, 20s)) << NodeLogs(root_);
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}, &out), 0) << out;
  start.join();
  EXPECT_TRUE(Has(NodeLogs(root_), "zhk-clussvc: stopped while waiting for the cluster database")) << NodeLogs(root_);
  for (const auto& p : node::NodeProcesses(root_)) EXPECT_EQ(p.pid, 0) << p.name << " still runs";

  // Started again, the member comes up some seconds later: the start waits for it.
  start = std::thread([&] { started = RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &start_out); });
  std::this_thread::sleep_for(5s);
  const bool restarted = etcd.Restart(0, &why);
  start.join();
  started_ = started == 0;
  ASSERT_TRUE(restarted) << why;
  ASSERT_EQ(started, 0) << start_out << NodeLogs(root_);
  std::string log = NodeLogs(root_);
  EXPECT_TRUE(Has(log, waits + "error 1225, The remote system refused the network connection.): waiting up to 60 s"))
      << log;
  EXPECT_TRUE(Has(log, "zhk-clussvc: the cluster database etcd:" + urls + " answers")) << log;
  EXPECT_TRUE(Has(log, "zhk-clussvc: node NODEA serves the cluster")) << log;

  // A database that answers but refuses the node: the start ends at once, with the reason.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"evict-node", "--etcd", urls, "--cluster", "ZCLUS", "--name", "NODEB"}, &out),
            0)
      << out;
  const std::string evicted = "zhk-clussvc: this node is not a member of the cluster: ";
  const std::string other = "zhk-clussvc: cannot open the cluster database etcd:" + urls +
                            ": error 2, The system cannot find the file specified.";
  struct Case {
    const char16_t* cluster_name;
    std::string said;
  } cases[] = {{u"ZCLUS", evicted}, {u"ZOTHER", other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    {
      auto store = registry::Store::Open(root_b + "/registry.db");
      ASSERT_TRUE(store);
      registry::KeyId key;
      ASSERT_EQ(store->OpenKey(registry::kRegistryKey,
                               u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters", &key),
                0u);
      ASSERT_EQ(store->SetValue(key, u"ClusterName", registry::Value::Sz(c.cluster_name)), 0u);
    }
    EXPECT_NE(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_b}, &out), 0);
    EXPECT_TRUE(Has(out, c.said)) << out << NodeLogs(root_b);
    EXPECT_FALSE(Has(NodeLogs(root_b), waits)) << NodeLogs(root_b);
    for (const auto& p : node::NodeProcesses(root_b)) EXPECT_EQ(p.pid, 0) << p.name << " still runs";
  }
}

TEST_F(FirstClusterNode, ShowsTheMembersThatCheckClientsTheCertificateOfItsFolder) {
  std::string why, out;
  if (cluster::etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
  cluster::etcd::testing::EtcdCluster etcd;
  etcd.CheckClients();
  ASSERT_TRUE(etcd.StartLoopback(1, &why)) << why;
  const std::string url = etcd.ClientUrls()[0];
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root_, "--disk", "1M"}), 0);
  // The node keeps its certificate below its root.
  const std::string tls = root_ + "/system/etcd";
  std::filesystem::create_directories(tls);
  for (const char* file : {"ca.crt", "client.crt", "client.key"})
    std::filesystem::copy_file(etcd.ClientTlsFolder() + "/" + file, tls + "/" + file);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                       {"form", "--name", "ZCLUS", "--etcd", url, "--etcd-tls", tls, "--node", root_}, &out),
            0)
      << out;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &out), 0) << out << NodeLogs(root_);
  started_ = true;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"list"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "node NODEA state 0")) << out;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                       {"register-type", "--etcd", url, "--etcd-tls", tls, "--cluster", "ZCLUS", "--type", "T1"}, &out),
            0)
      << out;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;

  // Without the folder the store is not reached, nor with a key that others may read; the node's
  // cluster service says so at once rather than waiting for members that answer.
  const std::string cannot = "zhk-cluster: cannot open etcd:" + url + ": ";
  EXPECT_NE(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--etcd", url, "--cluster", "ZCLUS", "--type", "T2"}, &out),
            0);
  EXPECT_TRUE(Has(out, cannot + "etcd member " + url + ": its certificate is not trusted: ")) << out;
  ASSERT_EQ(chmod((tls + "/client.key").c_str(), 0640), 0);
  const std::string readable =
      "the etcd client key " + tls + "/client.key may be read by others (mode 0640): chmod 600 " + tls + "/client.key";
  EXPECT_NE(RunProgram(ZHK_CLUSTER_PROGRAM,
                       {"register-type", "--etcd", url, "--etcd-tls", tls, "--cluster", "ZCLUS", "--type", "T2"}, &out),
            0);
  EXPECT_TRUE(Has(out, "zhk-cluster: " + readable + "\n")) << out;
  EXPECT_NE(RunProgram(ZHK_NODE_PROGRAM, {"start", "--wait", "--root", root_}, &out), 0);
  EXPECT_TRUE(Has(out, "zhk-clussvc: cannot open the cluster database etcd:" + url + ": " + readable)) << out;
  EXPECT_FALSE(Has(NodeLogs(root_), "does not answer")) << NodeLogs(root_);
}

}  // namespace
}  // namespace zhk::e2e
