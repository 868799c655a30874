// A machine's first cluster node, as an administrator sets it up: its root is not in a node folder,
// and the machine has none yet. Its cluster service makes the node folder (with the owner and rights
// of the node's root) once the node owns "Cluster Group", so that the cluster's name reaches the node
// on its machine. And zhk-cluster says in words why a cluster's database or cluster service cannot be
// reached, besides the code, and so does the node's cluster service when it cannot start.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
      {{"--cluster", "ZCLUS", "list"},
       "zhk-cluster: cannot reach the cluster service of ZCLUS: The server that answers remote calls cannot be "
       "reached. (error 1722)\n"},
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

}  // namespace
}  // namespace zhk::e2e
