// Three nodes started by zhk-node form one cluster over a shared cluster database: groups of resources
// of a type without a DLL come online and move between nodes, a port opened through one node sees the
// changes made through another in order, the cluster's name reaches the owner of "Cluster Group",
// racing creators never both win, and a killed node is down after its lease and up again on restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/test_user.h"
#include "cluster/api/clusapi.h"
#include "cluster/db/database.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "tests/e2e/cluster_fixture.h"
#include "tests/e2e/cluster_node_state.h"
#include "tests/e2e/spawn.h"
#include "win32/module.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

class ClusterTest : public ClusterNodesTest {
 protected:
  ClusterTest() : ClusterNodesTest({"nodea", "nodeb", "nodec"}) {}
  LONG NodeState(HCLUSTER c, const char16_t* name) { return ClusterNodeStateOf(c, name); }
};

TEST_F(ClusterTest, ThreeNodesFormOneCluster) {
  // Three nodes; B and C also list one shared image, as disks on a shared bus.
  std::string shared = base_ + "/shared.img";
  { std::ofstream(shared).close(); }
  std::filesystem::resize_file(shared, 1 << 20);
  const char* names[] = {"NODEA", "NODEB", "NODEC"};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = {"create", "--name", names[i], "--root", roots_[i], "--disk", "1M"};
    if (i > 0) args.insert(args.end(), {"--shared-disk", shared});
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
  }
  {
    auto store = registry::Store::Open(roots_[2] + "/registry.db");
    registry::KeyId key;
    registry::Value v;
    std::u16string path;
    ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Images\\1", &key), 0u);
    ASSERT_EQ(store->GetValue(key, u"Path", &v), 0u);
    ASSERT_TRUE(v.AsString(&path));
    EXPECT_EQ(path, FromUtf8(shared));
  }
  std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node",
                                             roots_[1], "--node", roots_[2]}),
            0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", "Plain"}), 0);
  for (const std::string& root : roots_) ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);

  // The library as the suite loads it.
  HMODULE module = LoadLibraryW(u"CLUSAPI.DLL");
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(module, "OpenCluster"), nullptr);
  EXPECT_NE(GetProcAddress(module, "ClusterRegCreateValueIfAbsent"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));

  HCLUSTER a = nullptr, c = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (a = OpenCluster(u"NODEA")) != nullptr; }, 20s)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return (c = OpenCluster(u"nodec")) != nullptr; }, 20s)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] {
    return NodeState(a, u"NODEA") == 0 && NodeState(a, u"NODEB") == 0 && NodeState(a, u"NODEC") == 0;
  }, 20s));

  // The cluster's name reaches the owner of "Cluster Group".
  HCLUSTER by_name = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (by_name = OpenCluster(u"ZCLUS")) != nullptr; }, 10s)) << GetLastError();
  WCHAR text[64];
  DWORD cch = 64;
  ASSERT_EQ(GetClusterInformation(by_name, text, &cch, nullptr), 0u);
  EXPECT_EQ(std::u16string(text), u"ZCLUS");
  CloseCluster(by_name);

  // A port opened through A; changes made through C.
  HCHANGE port = CreateClusterNotifyPort(nullptr, a,
                                         CLUSTER_CHANGE_GROUP_ADDED | CLUSTER_CHANGE_RESOURCE_ADDED |
                                             CLUSTER_CHANGE_RESOURCE_STATE | CLUSTER_CHANGE_GROUP_STATE,
                                         1);
  ASSERT_NE(port, nullptr) << GetLastError();
  HGROUP g = CreateClusterGroup(c, u"G1");
  ASSERT_NE(g, nullptr) << GetLastError();
  HRESOURCE r1 = CreateClusterResource(g, u"R1", u"Plain", 0);
  HRESOURCE r2 = CreateClusterResource(g, u"R2", u"Plain", 0);
  ASSERT_TRUE(r1 && r2);
  ASSERT_EQ(AddClusterResourceDependency(r2, r1), 0u);
  ASSERT_EQ(OnlineClusterGroup(g, nullptr), 0u);
  cch = 64;
  EXPECT_EQ(GetClusterGroupState(g, text, &cch), ClusterGroupOnline);
  EXPECT_EQ(std::u16string(text), u"NODEC");

  HNODE b = OpenClusterNode(c, u"NODEB");
  ASSERT_EQ(MoveClusterGroup(g, b), ERROR_IO_PENDING);
  ASSERT_TRUE(WaitFor([&] {
    DWORD n = 64;
    return GetClusterGroupState(g, text, &n) == ClusterGroupOnline && std::u16string(text) == u"NODEB";
  }, 10s));
  EXPECT_EQ(GetClusterResourceState(r2, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);

  // Every change made through C, in the log's order, as A's port saw it.
  struct Event {
    DWORD filter;
    std::u16string name;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> seen;
  for (;;) {
    DWORD_PTR key = 0;
    DWORD filter = 0;
    cch = 64;
    if (GetClusterNotify(port, &key, &filter, text, &cch, 500) != 0) break;
    seen.push_back({filter, text});
  }
  const Event expected[] = {
      {CLUSTER_CHANGE_GROUP_ADDED, u"G1"},     {CLUSTER_CHANGE_RESOURCE_ADDED, u"R1"},
      {CLUSTER_CHANGE_RESOURCE_ADDED, u"R2"},  {CLUSTER_CHANGE_RESOURCE_STATE, u"R1"},
      {CLUSTER_CHANGE_RESOURCE_STATE, u"R2"},  {CLUSTER_CHANGE_RESOURCE_STATE, u"R2"},  // offline for the move
      {CLUSTER_CHANGE_RESOURCE_STATE, u"R1"},  {CLUSTER_CHANGE_RESOURCE_STATE, u"R1"},  // online on B
      {CLUSTER_CHANGE_RESOURCE_STATE, u"R2"},
  };
  size_t at = 0;
  for (const Event& e : seen) {
    if (at < std::size(expected) && e == expected[at]) ++at;
  }
  EXPECT_EQ(at, std::size(expected)) << "events seen: " << seen.size();
  EXPECT_TRUE(CloseClusterNotifyPort(port));

  // The command-line tool, through the cluster's name.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEC", "group", "move", "G1", "NODEA", "--wait"}), 0);
  std::string listing;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "ZCLUS", "list"}, &listing), 0);
  EXPECT_NE(listing.find("group \"G1\" state 0 owner NODEA"), std::string::npos) << listing;
  EXPECT_NE(listing.find("node NODEB state 0"), std::string::npos) << listing;

  // Two processes on two nodes race for one group and one cluster-registry value, round by round.
  for (int round = 0; round < 8; ++round) {
    std::u16string name = u"RACE" + FromUtf8(std::to_string(round));
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        HCLUSTER mine = OpenCluster(i == 0 ? u"NODEA" : u"NODEB");
        if (!mine) _exit(9);
        int result = 0;
        if (HGROUP won = CreateClusterGroup(mine, name.c_str())) {
          result |= 1;
          CloseClusterGroup(won);
        } else if (GetLastError() != ERROR_OBJECT_ALREADY_EXISTS) {
          _exit(9);
        }
        HKEY root = GetClusterKey(mine, KEY_ALL_ACCESS), ns = nullptr;
        if (!root || ClusterRegCreateKey(root, u"Race", 0, KEY_ALL_ACCESS, nullptr, &ns, nullptr) != 0) _exit(9);
        DWORD v = ClusterRegCreateValueIfAbsent(ns, name.c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
        if (v == 0) result |= 2;
        else if (v != ERROR_ALREADY_EXISTS) _exit(9);
        _exit(result);
      }
    }
    int groups = 0, values = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 9);
      groups += WEXITSTATUS(status) & 1;
      values += (WEXITSTATUS(status) >> 1) & 1;
    }
    EXPECT_EQ(groups, 1) << "round " << round;
    EXPECT_EQ(values, 1) << "round " << round;
  }

  // The node that answers to the cluster's name is killed: it is down once its lease ran out,
  // another node takes "Cluster Group" and the name, and the killed node is up again when it starts.
  HGROUP core = OpenClusterGroup(a, u"Cluster Group");
  ASSERT_NE(core, nullptr);
  cch = 64;
  ASSERT_EQ(GetClusterGroupState(core, text, &cch), ClusterGroupOnline);
  CloseClusterGroup(core);
  const std::u16string victim = text;
  const int v = victim == u"NODEA" ? 0 : victim == u"NODEB" ? 1 : 2;
  const char16_t* observer_name = v == 0 ? u"NODEB" : u"NODEA";
  HCLUSTER observer = OpenCluster(observer_name);
  ASSERT_NE(observer, nullptr);
  for (const auto& p : node::NodeProcesses(roots_[size_t(v)])) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
  }
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return NodeState(observer, victim.c_str()) == ClusterNodeDown; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 1s) << "down only after the lease";
  std::u16string new_owner;
  ASSERT_TRUE(WaitFor([&] {
    HCLUSTER named = OpenCluster(u"ZCLUS");
    if (!named) return false;
    HGROUP g2 = OpenClusterGroup(named, u"Cluster Group");
    DWORD n = 64;
    bool moved = g2 && GetClusterGroupState(g2, text, &n) == ClusterGroupOnline && std::u16string(text) != victim;
    if (g2) CloseClusterGroup(g2);
    CloseCluster(named);
    new_owner = text;
    return moved;
  }, 10s)) << "the cluster's name stays with the killed node";
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(v)]}), 0);
  EXPECT_TRUE(WaitFor([&] { return NodeState(observer, victim.c_str()) == ClusterNodeUp; }, 10s));
  CloseCluster(observer);

  CloseClusterNode(b);
  CloseClusterResource(r1);
  CloseClusterResource(r2);
  CloseClusterGroup(g);
  CloseCluster(a);
  CloseCluster(c);
}

// The cluster database holds every table of the cluster: read by the nodes' administrators group
// alone, its log files too; nodes with another group do not join. A local user outside the group
// cannot open any of the files, as one could read them all before.
// A node that runs does not join a cluster: form and add-node name it and how to stop it, and make
// neither the database nor the node's cluster service; stopped, it joins.
TEST_F(ClusterTest, ARunningNodeIsNotMadeAMember) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", roots_[0]}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", roots_[1]}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[1]}), 0);
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  const std::string running = "the node at " + roots_[1] + " is running";
  struct Case {
    std::vector<std::string> args;
    bool formed;  // the database is there before and after
  };
  const std::vector<Case> cases = {
      {{"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}, false},
      {{"add-node", "--database", db, "--node", roots_[1]}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    if (c.formed) {
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0]}), 0);
    }
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, c.args, &out, base_), 1);
    EXPECT_NE(out.find(running), std::string::npos) << out;
    EXPECT_EQ(std::filesystem::exists(db), c.formed);
    auto store = registry::Store::Open(roots_[1] + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId key;
    EXPECT_NE(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc", &key), 0u);
  }
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", db, "--node", roots_[1]}), 0);
}

// A form ended half way (killed after the database listed both nodes, before the second was set up):
// the second's add-node says what happened and how to finish, where it said the node was a member
// already; evicted, the node is added whole.
TEST_F(ClusterTest, AJoinEndedHalfWayIsFinishedByEvictingAndAddingTheNode) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", roots_[0]}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", roots_[1]}), 0);
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                       {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
            0);
  {
    auto store = registry::Store::Open(roots_[1] + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId services;
    ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services", &services), 0u);
    ASSERT_EQ(store->DeleteKey(services, u"ClusSvc", true), 0u);
  }
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", db, "--node", roots_[1]}, &out, base_),
            int(ERROR_CLUSTER_NODE_EXISTS & 0xFF));
  EXPECT_EQ(out, "zhk-cluster: cannot add NODEB: the cluster lists it, but the node at " + roots_[1] +
                     " was never set up for it (a form or add-node that ended half way); evict it (zhk-cluster "
                     "evict-node --name NODEB, with this database) and add it again\n");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"evict-node", "--database", db, "--name", "NODEB"}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", db, "--node", roots_[1]}), 0);
}

// A newcomer's mistakes in forming a cluster: each is one line that says what is wrong, a non-zero
// exit, and neither a cluster database nor a node's cluster service.
TEST_F(ClusterTest, AMistakeInFormingSaysWhatIsWrongAndMakesNothing) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", roots_[0]}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", roots_[1]}), 0);
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  const std::string name_rule = " (1 to 15 letters, digits, '-', '_' or '.', not starting with '-' or '.')";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string said;
  };
  const std::vector<Case> cases = {
      // The cluster is reached by its name as a node is: a name no node could have makes no cluster.
      {{"form", "--name", "Z CLUS", "--database", db, "--node", roots_[0]}, 2,
       "zhk-cluster: not a valid cluster name: Z CLUS" + name_rule},
      {{"form", "--name", "../ZCLUS", "--database", db, "--node", roots_[0]}, 2,
       "zhk-cluster: not a valid cluster name: ../ZCLUS" + name_rule},
      {{"form", "--name", "ZCLUSTERTOOLONG1", "--database", db, "--node", roots_[0]}, 2,
       "zhk-cluster: not a valid cluster name: ZCLUSTERTOOLONG1" + name_rule},
      // This process is a program of NODEA, a member of no cluster yet.
      {{"group", "create", "G1"}, 1,
       "zhk-cluster: the node at " + roots_[0] + " is in no cluster (zhk-cluster form or add-node makes it a member)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, c.args, &out, base_), c.exit);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.said) << out;
    EXPECT_FALSE(std::filesystem::exists(db));
    for (size_t i = 0; i < 2; ++i) {
      auto store = registry::Store::Open(roots_[i] + "/registry.db");
      ASSERT_TRUE(store);
      registry::KeyId key;
      EXPECT_NE(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc", &key), 0u)
          << roots_[i];
    }
  }

  // A member of one cluster joins no other: that one would keep it as a member that never comes up.
  // Evicted, it may.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0]}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEC", "--root", roots_[2]}), 0);
  const std::string other = base_ + "/quorum/other.db";
  const std::string member = "zhk-cluster: the node at " + roots_[0] + " is a member of the cluster ZCLUS (" + db +
                             "); evict it there (zhk-cluster evict-node) before it joins a cluster";
  const std::vector<Case> joined = {
      {{"form", "--name", "THIRD", "--database", base_ + "/quorum/third.db", "--node", roots_[0]}, 1, member},
      {{"add-node", "--database", other, "--node", roots_[0]}, 1, member},
      {{"form", "--name", "OTHER", "--database", db, "--node", roots_[2]}, 183,
       "zhk-cluster: cannot form OTHER: a cluster database is at " + db +
           " already: Cannot create a file when that file already exists. (error 183)"},
  };
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "OTHER", "--database", other, "--node", roots_[1]}), 0);
  for (const Case& c : joined) {
    SCOPED_TRACE(c.said);
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, c.args, &out, base_), c.exit);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.said) << out;
    EXPECT_FALSE(std::filesystem::exists(base_ + "/quorum/third.db"));
    std::string members;  // OTHER has no NODEA to evict
    EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"evict-node", "--database", other, "--name", "NODEA"}, &members, base_),
              ERROR_CLUSTER_NODE_NOT_FOUND & 0xFF);
    auto store = registry::Store::Open(roots_[0] + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId key;
    registry::Value v;
    ASSERT_EQ(store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters", &key), 0u);
    ASSERT_EQ(store->GetValue(key, u"ClusterName", &v), 0u);
    std::u16string cluster;
    EXPECT_TRUE(v.AsString(&cluster));
    EXPECT_EQ(cluster, u"ZCLUS");
  }
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"evict-node", "--database", db, "--name", "NODEA"}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", other, "--node", roots_[0]}), 0);
}

// A node's lease end is written in its own clock. One whose clock is ten seconds behind this
// machine's looks down here while it renews: evict-node refuses it all the same, and evicts it once
// it has stopped renewing.
TEST_F(ClusterTest, ANodeThatRenewsIsNotEvictedWhateverItsClockSays) {
  for (size_t i = 0; i < 2; ++i)
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", i ? "NODEB" : "NODEA", "--root", roots_[i]}), 0);
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node",
                                             roots_[1]}),
            0);
  // NODEA renews on this machine's clock throughout, NODEB ten seconds behind it until it stops.
  auto nodes = cluster::OpenSqliteDatabase(db, nullptr);
  ASSERT_TRUE(nodes);
  std::atomic<bool> b_renews{true};
  const auto renew = [&] {
    const int64_t now = cluster::WallClockMs();
    DWORD e = nodes->RenewLease(u"NODEA", now, cluster::kLeaseTtlMs, 0);
    return b_renews ? e | nodes->RenewLease(u"NODEB", now - 10000, cluster::kLeaseTtlMs, 0) : e;
  };
  ASSERT_EQ(renew(), 0u);
  std::jthread renewing([&](std::stop_token st) {
    while (!st.stop_requested()) {
      renew();
      std::this_thread::sleep_for(200ms);
    }
  });
  const std::vector<std::string> evict = {"evict-node", "--database", db, "--name", "NODEB"};
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, evict, &out, base_), int(ERROR_CANT_EVICT_ACTIVE_NODE & 0xFF));
  EXPECT_EQ(out, "zhk-cluster: cannot evict NODEB: A cluster node that is up cannot be evicted. (error 5009)\n");
  b_renews = false;
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, evict, &out, base_), 0);
  EXPECT_EQ(out, "node NODEB evicted\n");
}

// A newcomer's mistakes on a running cluster: each is one line that says what is wrong, a non-zero
// exit, and the cluster as it was.
TEST_F(ClusterTest, AMistakenCommandSaysWhatIsWrongAndChangesNothing) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", roots_[0]}), 0);
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0]}), 0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", "Plain"}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[0]}), 0);
  std::string out;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"group", "create", "G1"}, &out), 0) << out;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"resource", "create", "G1", "R1", "Plain"}, &out), 0) << out;
  EXPECT_EQ(out, "resource R1: create done\n");
  std::string before;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"list"}, &before), 0);

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string said;  // the first line
  };
  const std::vector<Case> cases = {
      // A name with spaces left unquoted names something else: refused whole, never cut at a space.
      {{"group", "create", "My", "Group"}, 2, "zhk-cluster: group create takes GROUP (quote a name with spaces)"},
      {{"group", "move", "G1", "NODEA", "now"}, 2,
       "zhk-cluster: group move takes GROUP [NODE] (quote a name with spaces)"},
      {{"resource", "delete", "R", "1"}, 2, "zhk-cluster: resource delete takes RESOURCE (quote a name with spaces)"},
      {{"resource", "depend", "R1"}, 2, "zhk-cluster: resource depend takes RESOURCE PROVIDER (quote a name with spaces)"},
      {{"resource", "create", "G1", "R1", "Plain"}, ERROR_OBJECT_ALREADY_EXISTS & 0xFF,
       "zhk-cluster: resource create R1: A cluster object of that name exists already. (error 5010)"},
      {{"resource", "depend", "R1", "R9"}, ERROR_RESOURCE_NOT_FOUND & 0xFF,
       "zhk-cluster: resource R9: The cluster resource could not be found. (error 5007)"},
      {{"group", "delete", "G1"}, ERROR_DIR_NOT_EMPTY,
       "zhk-cluster: group delete G1: The directory is not empty. (error 145); the group holds resources "
       "(zhk-cluster resource delete each first)"},
      {{"group"}, 2, "zhk-cluster: group needs a command"},
      {{"group", "rename", "G1"}, 2, "zhk-cluster: unknown group command rename"},
      {{"groups"}, 2, "zhk-cluster: unknown command groups"},
      {{"list", "G1"}, 2, "zhk-cluster: list takes no more words"},
      {{"evict-node", "--database", db}, 2, "zhk-cluster: evict-node needs --name NODE"},
      {{"register-type", "--database", db}, 2, "zhk-cluster: register-type needs --type NAME"},
      {{"register-type", "--database", db, "--type", "Slow", "--looks-alive", "5s"}, 2,
       "zhk-cluster: --looks-alive takes a number of milliseconds: 5s"},
      {{"register-type", "--database", db, "--type", "Slow", "--is-alive", "-1"}, 2,
       "zhk-cluster: --is-alive takes a number of milliseconds: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, c.args, &out, base_), c.exit);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.said) << out;
    std::string after;
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"list"}, &after), 0);
    EXPECT_EQ(after, before);
  }
  // Bytes that are not UTF-8 would reach the database as U+FFFD, another name than the one typed:
  // refused (given as bytes, not through the platform's wide argument vector).
  const std::vector<std::pair<std::vector<std::string>, std::string>> not_text = {
      {{"group", "create", "G\xff"}, "zhk-cluster: argument 3 is not valid UTF-8 text"},
      {{"resource", "create", "G1", "R\xc3", "Plain"}, "zhk-cluster: argument 4 is not valid UTF-8 text"},
      {{"--cluster", "Z\xe9", "list"}, "zhk-cluster: argument 2 is not valid UTF-8 text"}};
  for (const auto& [args, said] : not_text) {
    const e2e::Outcome r = e2e::Spawn(ZHK_CLUSTER_PROGRAM, args, {}, base_);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), said);
    std::string after;
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"list"}, &after), 0);
    EXPECT_EQ(after, before);
  }
  // No type was registered by a refused register-type.
  EXPECT_NE(RunProgram(ZHK_CLUSTER_PROGRAM, {"resource", "create", "G1", "R2", "Slow"}, &out, base_), 0);

  // A group whose resource does not come online (the test DLL without its lock file) is not said to be
  // online; one whose resources do is.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", "ZHK Test Resource", "--dll",
                                             "ZhkTestRes.dll"}),
            0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"group", "create", "G2"}), 0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"resource", "create", "G2", "T1", "ZHK Test Resource"}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"group", "online", "G2", "--wait"}, &out, base_), 1);
  EXPECT_EQ(out.rfind("zhk-cluster: group online G2: the group is ", 0), 0u) << out;
  EXPECT_EQ(out.find("online on"), std::string::npos) << out;
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"group", "online", "G1", "--wait"}, &out, base_), 0);
  EXPECT_EQ(out, "group G1: online done\n");

  // The node stopped, its cluster's commands say so.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[0]}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"list"}, &out, base_), int(RPC_S_SERVER_UNAVAILABLE & 0xFF));
  EXPECT_EQ(out, "zhk-cluster: cannot reach the cluster service of the node at " + roots_[0] +
                     ": The server that answers remote calls cannot be reached. (error 1722); the node does not run "
                     "(zhk-node start --root " + roots_[0] + " starts it)\n");
}

TEST_F(ClusterTest, TheDatabaseIsReadByTheAdministratorsGroupAlone) {
  zhk::testing::TestGroup admins("zhkdbadm"), other("zhkdboth");
  if (!admins.Available()) GTEST_SKIP() << admins.Why();
  if (!other.Available()) GTEST_SKIP() << other.Why();
  zhk::testing::TestUser member("zhkdbm", {admins.name()}), stranger("zhkdbs");
  if (!member.Available() || !stranger.Available()) GTEST_SKIP() << member.Why() << stranger.Why();
  const char* names[] = {"NODEA", "NODEB", "NODEC"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[i], "--admin-group",
                                            i < 2 ? admins.name() : other.name()}),
              0);
  }
  const std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0],
                                             "--node", roots_[2]}, &out, base_),
            1);
  EXPECT_NE(out.find("the administrators group of the node at " + roots_[2] + ", " + other.name() + ", is not the "
                     "cluster's"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(db));
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0]}), 0);
  EXPECT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", db, "--node", roots_[2]}, &out, base_), 1);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"add-node", "--database", db, "--node", roots_[1]}), 0);
  // A running cluster service keeps the log files open.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[0]}), 0);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(db + "-shm"); }, 20s));
  // Whether `user` (with `groups`) may open `path` for reading, asked in a child that becomes the user.
  auto readable = [](const zhk::testing::TestUser& user, const std::vector<gid_t>& groups, const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!user.Become(groups)) _exit(2);
      _exit(open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  };
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, admins.gid());
    EXPECT_EQ(readable(stranger, {}, file), 1);
    EXPECT_EQ(readable(member, {admins.gid()}, file), 0);
  }
}

}  // namespace
}  // namespace zhk::e2e
