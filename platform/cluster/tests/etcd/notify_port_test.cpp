// A console's notification port on a cluster whose database is on three etcd members, one of which is
// killed and restarted and then the leader: the port, through the cluster API and NODEA's cluster
// service, hands out every change once, in the log's order, and nothing moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "cluster/tests/inprocess_cluster.h"

namespace zhk::cluster {
namespace {

using namespace std::chrono_literals;

class EtcdNotifyPortTest : public InProcessClusterTest {
 protected:
  void SetUp() override {
    std::string why;
    if (etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(etcd_.StartLoopback(3, &why)) << why;
    InProcessClusterTest::SetUp();
  }
  DatabaseLocation Where() override {
    DatabaseLocation on_etcd;
    on_etcd.endpoints = etcd_.ClientUrls();
    return on_etcd;
  }

  etcd::testing::EtcdCluster etcd_;
};

TEST_F(EtcdNotifyPortTest, APortSeesEveryChangeOnceWhileMembersAndTheLeaderDie) {
  HGROUP group = CreateClusterGroup(cluster_, u"G1");
  ASSERT_NE(group, nullptr);
  // The service has taken "Cluster Group" once it settled after its start.
  GroupRecord cluster_group;
  for (int i = 0; i < 200 && !EqualNoCase(cluster_group.owner, u"NODEA"); ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(service_->db().GetGroup(kClusterGroupName, &cluster_group), 0u);
  }
  ASSERT_EQ(cluster_group.owner, u"NODEA");
  std::vector<GroupRecord> before;
  ASSERT_EQ(service_->db().ListGroups(&before), 0u);
  int64_t start_seq = 0;
  ASSERT_EQ(service_->db().LastChange(&start_seq), 0u);
  HCHANGE port = CreateClusterNotifyPort(nullptr, cluster_, CLUSTER_CHANGE_ALL, 7);
  ASSERT_NE(port, nullptr);

  // What the threads share, then the threads (joined before it goes, however the test ends).
  std::atomic<bool> writer_done{false};
  std::set<std::u16string> added, unsure;
  std::vector<std::pair<DWORD, std::u16string>> seen;
  int failed_waits = 0;
  etcd::testing::TestThreads threads;
  // A console adds resources, each name once; a call that failed may or may not have been applied.
  threads.Start([&] {
    for (int i = 0; !threads.stopping(); ++i) {
      std::u16string name = FromUtf8("N" + std::to_string(i));
      HRESOURCE r = CreateClusterResource(group, name.c_str(), u"Plain", 0);
      (r ? added : unsure).insert(name);
      if (r) CloseClusterResource(r);
      std::this_thread::sleep_for(30ms);
    }
    writer_done = true;
  });
  // Another console follows the port until two waits after the last addition came back empty.
  threads.Start([&] {
    int empty_after_done = 0;
    while (empty_after_done < 2) {
      bool done = writer_done;
      WCHAR name[300];
      DWORD cch = 300, filter = 0;
      DWORD_PTR key = 0;
      DWORD e = GetClusterNotify(port, &key, &filter, name, &cch, 300);
      if (e == 0) {
        EXPECT_EQ(key, DWORD_PTR(7));
        seen.emplace_back(filter, std::u16string(name, cch));
      } else if (e == WAIT_TIMEOUT) {
        empty_after_done += done;
      } else {
        ++failed_waits;  // the database out of reach for the moment: the port keeps its place
        std::this_thread::sleep_for(100ms);
      }
    }
  });

  std::string why;
  ASSERT_TRUE(etcd_.KillAFollowerThenTheLeader(&why)) << why;
  threads.StopAndJoin();
  CloseClusterNotifyPort(port);
  CloseClusterGroup(group);

  // What the port handed out is the change log since the port was made, entry by entry.
  std::vector<ChangeRecord> log;
  ASSERT_EQ(service_->db().ReadChanges(start_seq, 100000, &log), 0u);
  ASSERT_EQ(seen.size(), log.size());
  std::map<std::u16string, int> added_seen;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(seen[i].first, log[i].filter) << i;
    EXPECT_EQ(seen[i].second, log[i].name) << i;
    EXPECT_NE(seen[i].first, DWORD(CLUSTER_CHANGE_NODE_STATE)) << ToUtf8(seen[i].second) << " changed state";
    EXPECT_NE(seen[i].first, DWORD(CLUSTER_CHANGE_GROUP_STATE)) << ToUtf8(seen[i].second);
    if (seen[i].first == CLUSTER_CHANGE_RESOURCE_ADDED) ++added_seen[seen[i].second];
  }
  for (const auto& name : added) EXPECT_EQ(added_seen[name], 1) << ToUtf8(name);
  for (const auto& name : unsure) EXPECT_LE(added_seen[name], 1) << ToUtf8(name);
  EXPECT_GT(added.size(), 5u) << "the console added resources throughout";
  // No group moved and the node kept the database throughout.
  std::vector<GroupRecord> after;
  ASSERT_EQ(service_->db().ListGroups(&after), 0u);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].owner, before[i].owner) << ToUtf8(after[i].name);
    EXPECT_EQ(after[i].epoch, before[i].epoch) << ToUtf8(after[i].name);
  }
  EXPECT_FALSE(service_->lost_quorum());
  std::printf("%zu changes, %zu resources added, %zu unsure, %d waits failed\n", seen.size(), added.size(),
              unsure.size(), failed_waits);
}

}  // namespace
}  // namespace zhk::cluster
