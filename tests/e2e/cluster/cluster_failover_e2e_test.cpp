// Failover of a group of the test resource DLL between three nodes run by zhk-node: its owner is
// stopped (the group moves away before the node goes), then the new owner is killed (a survivor
// claims the group once its lease ran out). The resource holds an exclusive lock on a shared file
// and logs every change of holder; at no moment may two nodes hold it (a start that finds the lock
// held is logged "busy"), the database shows one owner, and each node comes back up. Then the whole
// cluster loses power and comes back, its nodes together or one alone.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "node/node.h"
#include "tests/e2e/cluster_fixture.h"
#include "tests/e2e/cluster_node_state.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

class ClusterFailoverTest : public ClusterNodesTest {
 protected:
  ClusterFailoverTest() : ClusterNodesTest({"nodea", "nodeb", "nodec"}) {}

  LONG NodeState(HCLUSTER c, const char16_t* name) { return ClusterNodeStateOf(c, name); }
  // The group's state and owner as the node `through` sees it.
  LONG GroupState(const char16_t* through, std::u16string* owner) {
    HCLUSTER c = OpenCluster(through);
    if (!c) return -2;
    HGROUP g = OpenClusterGroup(c, u"G1");
    WCHAR text[64];
    DWORD n = 64;
    LONG s = g ? GetClusterGroupState(g, text, &n) : -2;
    if (s >= 0) *owner = text;
    if (g) CloseClusterGroup(g);
    CloseCluster(c);
    return s;
  }
  bool WaitOnline(const char16_t* through, std::u16string* owner, std::chrono::seconds limit) {
    return WaitFor([&] { return GroupState(through, owner) == ClusterGroupOnline; }, limit);
  }
  int Index(const std::u16string& node) { return node == u"NODEA" ? 0 : node == u"NODEB" ? 1 : 2; }

  // How many times the holder log shows the lock taken.
  size_t Acquisitions() {
    std::ifstream in(base_ + "/holders.log");
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(" acquire") != std::string::npos;
    return count;
  }

  // The holder log, checked: every acquire follows the release of the one before, except after a
  // holder that was killed (it could not log its release); no start ever found the lock held.
  void CheckHolders(const std::vector<std::string>& killed, std::vector<std::string>* acquirers) {
    std::ifstream in(base_ + "/holders.log");
    std::string line, holder;
    acquirers->clear();
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string ms, node, resource, event;
      f >> ms >> node >> resource >> event;
      EXPECT_NE(event, "busy") << "a start found the lock held: " << line;
      if (event == "acquire") {
        bool previous_killed = std::find(killed.begin(), killed.end(), holder) != killed.end();
        EXPECT_TRUE(holder.empty() || previous_killed) << "two holders: " << holder << " and " << node;
        holder = node;
        acquirers->push_back(node);
      } else if (event == "release") {
        EXPECT_EQ(holder, node) << line;
        holder.clear();
      }
    }
  }
};

TEST_F(ClusterFailoverTest, GroupsFollowTheirNodeOutAndSurviveItsDeath) {
  const char* names[] = {"NODEA", "NODEB", "NODEC"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[size_t(i)], "--disk", "1M"}), 0);
  std::string db = base_ + "/quorum/cluster.db";
  std::filesystem::create_directories(base_ + "/quorum");
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node",
                                             roots_[1], "--node", roots_[2]}),
            0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", "ZHK Test Resource", "--dll",
                                             "ZhkTestRes.dll", "--looks-alive", "200", "--is-alive", "1000"}),
            0);
  // A cluster service whose database file is not there ends at once (only a database that does not
  // answer is waited for): the node does not start.
  std::filesystem::rename(base_ + "/quorum", base_ + "/quorum-away");
  std::string said;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[0]}, &said, base_), 1);
  EXPECT_NE(said.find("zhk-node: the service ClusSvc did not start: its program ended (exit code 1, error 2)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("ClusSvc.log: zhk-clussvc: cannot open the cluster database"), std::string::npos) << said;
  for (const auto& p : node::NodeProcesses(roots_[0])) EXPECT_EQ(p.pid, 0) << p.name << " still runs";
  std::filesystem::rename(base_ + "/quorum-away", base_ + "/quorum");

  for (const std::string& root : roots_) ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);

  HCLUSTER a = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (a = OpenCluster(u"NODEA")) != nullptr; }, 20s)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] {
    return NodeState(a, u"NODEA") == 0 && NodeState(a, u"NODEB") == 0 && NodeState(a, u"NODEC") == 0;
  }, 20s));
  HGROUP g = CreateClusterGroup(a, u"G1");
  ASSERT_NE(g, nullptr) << GetLastError();
  HRESOURCE r = CreateClusterResource(g, u"LOCKRES", u"ZHK Test Resource", 0);
  ASSERT_NE(r, nullptr) << GetLastError();
  cluster::PropertyListBuilder priv, common;
  priv.AddString(u"LockFile", FromUtf8(base_ + "/shared.lock"));
  priv.AddString(u"HolderLog", FromUtf8(base_ + "/holders.log"));
  common.AddDword(u"PendingTimeout", 10000);
  for (auto [code, list] : {std::pair{CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, priv.Finish()}, std::pair{CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, common.Finish()}}) {
    DWORD returned = 0;
    ASSERT_EQ(ClusterResourceControl(r, nullptr, code, list.data(), DWORD(list.size()), nullptr, 0, &returned), 0u);
  }
  EXPECT_EQ(OnlineClusterGroup(g, nullptr), ERROR_IO_PENDING);
  std::u16string owner;
  ASSERT_TRUE(WaitOnline(u"NODEA", &owner, 20s));
  EXPECT_EQ(owner, u"NODEA");
  CloseClusterResource(r);
  CloseClusterGroup(g);
  CloseCluster(a);

  // The owner stops: the group moves to a node that is up before the owner goes.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[0]}), 0);
  std::u16string second;
  ASSERT_TRUE(WaitOnline(u"NODEB", &second, 20s));
  EXPECT_NE(second, u"NODEA");
  std::u16string seen_by_other;
  EXPECT_EQ(GroupState(second == u"NODEB" ? u"NODEC" : u"NODEB", &seen_by_other), ClusterGroupOnline);
  EXPECT_EQ(seen_by_other, second) << "one owner, whichever node is asked";
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[0]}), 0);
  HCLUSTER observer = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (observer = OpenCluster(u"NODEA")) != nullptr; }, 20s));
  ASSERT_TRUE(WaitFor([&] { return NodeState(observer, u"NODEA") == ClusterNodeUp; }, 20s));

  // The new owner is killed, every process of it: a survivor claims the group after its lease.
  int victim = Index(second);
  for (const auto& p : node::NodeProcesses(roots_[size_t(victim)])) {
    if (p.pid > 0) kill(p.pid, SIGKILL);
  }
  const char16_t* survivor = victim == 0 ? u"NODEB" : u"NODEA";
  ASSERT_TRUE(WaitFor([&] { return NodeState(observer, second.c_str()) == ClusterNodeDown; }, 20s));
  std::u16string third;
  ASSERT_TRUE(WaitFor([&] { return GroupState(survivor, &third) == ClusterGroupOnline && third != second; }, 30s))
      << "the group stays with the killed node";
  std::vector<std::string> acquirers;
  CheckHolders({ToUtf8(second)}, &acquirers);
  std::vector<std::string> want = {"NODEA", ToUtf8(second), ToUtf8(third)};
  EXPECT_EQ(acquirers, want);

  // The killed node starts again and joins as up; the group stays where it is.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(victim)]}), 0);
  EXPECT_TRUE(WaitFor([&] { return NodeState(observer, second.c_str()) == ClusterNodeUp; }, 20s));
  std::u16string last;
  EXPECT_EQ(GroupState(survivor, &last), ClusterGroupOnline);
  EXPECT_EQ(last, third);
  CheckHolders({ToUtf8(second)}, &acquirers);
  EXPECT_EQ(acquirers.size(), 3u) << "nothing moved when the node came back";
  CloseCluster(observer);
}

// The whole cluster loses power (every process of both nodes killed) and comes back: both nodes at
// once, the group on one of them; then only the node that does not own it, which takes the group once
// it has seen the owner's lease stand for a lease and the claim margin, and says so in its cluster
// log; the owner, back later, takes nothing back. No start ever finds the lock held.
TEST_F(ClusterFailoverTest, TheWholeClusterLosesPowerAndComesBack) {
  const char* names[] = {"NODEA", "NODEB"};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", names[i], "--root", roots_[size_t(i)], "--disk", "1M"}), 0);
  ASSERT_NO_FATAL_FAILURE(FormCluster({roots_[0], roots_[1]}, "ZHK Test Resource", "ZhkTestRes.dll",
                                      {"--looks-alive", "200", "--is-alive", "1000"}));
  auto start = [&](const std::vector<int>& nodes) {
    std::vector<std::thread> starts;
    std::vector<int> rc(nodes.size(), -1);
    for (size_t k = 0; k < nodes.size(); ++k) {
      starts.emplace_back([&, k] {
        const std::string scratch = base_ + "/start" + std::to_string(nodes[k]);
        std::filesystem::create_directories(scratch);
        rc[k] = RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(nodes[k])]}, nullptr, scratch);
      });
    }
    for (auto& t : starts) t.join();
    for (int r : rc) EXPECT_EQ(r, 0);
  };
  auto power_off = [&] {
    for (int i = 0; i < 2; ++i) {
      for (const auto& p : node::NodeProcesses(roots_[size_t(i)]))
        if (p.pid > 0) kill(p.pid, SIGKILL);
    }
    EndProcessesUnder(nodes_);  // the resource monitors, and whatever else ran for the nodes
    // A killed process ends only once it leaves the system call it is in (a write to a busy disk):
    // the nodes are off once none of their processes runs.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& p : node::NodeProcesses(roots_[size_t(i)]))
          if (p.pid > 0) return false;
        return true;
      }, 60s)) << roots_[size_t(i)];
    }
  };
  start({0, 1});
  HCLUSTER a = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (a = OpenCluster(u"NODEA")) != nullptr; }, 20s)) << GetLastError();
  ASSERT_TRUE(WaitFor([&] { return NodeState(a, u"NODEA") == 0 && NodeState(a, u"NODEB") == 0; }, 20s));
  HGROUP g = CreateClusterGroup(a, u"G1");
  ASSERT_NE(g, nullptr) << GetLastError();
  HRESOURCE r = CreateClusterResource(g, u"LOCKRES", u"ZHK Test Resource", 0);
  ASSERT_NE(r, nullptr) << GetLastError();
  cluster::PropertyListBuilder priv;
  priv.AddString(u"LockFile", FromUtf8(base_ + "/shared.lock"));
  priv.AddString(u"HolderLog", FromUtf8(base_ + "/holders.log"));
  std::vector<uint8_t> list = priv.Finish();
  DWORD returned = 0;
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(), DWORD(list.size()),
                                   nullptr, 0, &returned),
            0u);
  EXPECT_EQ(OnlineClusterGroup(g, nullptr), ERROR_IO_PENDING);
  CloseClusterResource(r);
  CloseClusterGroup(g);
  CloseCluster(a);
  std::u16string owner, seen;
  ASSERT_TRUE(WaitOnline(u"NODEA", &owner, 20s));
  ASSERT_EQ(owner, u"NODEA");

  // Both back at once: the group comes online on one of them (its owner, unless that one came up a
  // lease and the margin after the other), seen alike from both.
  ASSERT_NO_FATAL_FAILURE(power_off());
  start({0, 1});
  ASSERT_TRUE(WaitOnline(u"NODEB", &seen, 30s));
  ASSERT_TRUE(WaitOnline(u"NODEA", &owner, 30s));
  EXPECT_EQ(seen, owner) << "one owner, whichever node is asked";
  // The group's state read above can still be the one recorded before the power cut: the owner has
  // brought it back once its resource took the lock again.
  ASSERT_TRUE(WaitFor([&] { return Acquisitions() >= 2; }, 30s)) << "the group's owner did not bring it back";
  const int lone = owner == u"NODEA" ? 1 : 0;
  const std::u16string lone_name = FromUtf8(names[lone]), first = owner;

  // Only the other node back: it takes the group and says so.
  ASSERT_NO_FATAL_FAILURE(power_off());
  start({lone});
  ASSERT_TRUE(WaitFor([&] { return GroupState(lone_name.c_str(), &owner) == ClusterGroupOnline && owner == lone_name; },
                      30s))
      << "the node back alone does not take the group\n" << NodeLogs(roots_[size_t(lone)]);
  std::ifstream log(roots_[size_t(lone)] + "/log/cluster.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("claimed the group G1 of the node " + ToUtf8(first) + ", which is down"), std::string::npos)
      << text.str();
  start({1 - lone});
  const std::u16string later = FromUtf8(names[1 - lone]);
  HCLUSTER back = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (back = OpenCluster(later.c_str())) != nullptr; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return NodeState(back, later.c_str()) == ClusterNodeUp; }, 20s));
  CloseCluster(back);
  EXPECT_EQ(GroupState(later.c_str(), &owner), ClusterGroupOnline);
  EXPECT_EQ(owner, lone_name) << "nothing moved when the node came back";
  std::vector<std::string> acquirers;
  CheckHolders({"NODEA", "NODEB"}, &acquirers);
  EXPECT_EQ(acquirers, (std::vector<std::string>{"NODEA", ToUtf8(first), names[lone]}));
}

}  // namespace
}  // namespace zhk::e2e
