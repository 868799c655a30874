// The cluster database on a three-member etcd cluster whose members die: etcd keeps the nodes' leases
// and the change log through a member's loss and a change of leader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/strings.h"
#include "cluster/db/etcd/etcd_client.h"
#include "cluster/db/etcd_database.h"
#include "cluster/tests/etcd/etcd_harness.h"

namespace zhk::cluster {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLeaseMs = 3000;  // the cluster service's lease
constexpr auto kRenewEvery = 300ms;

class EtcdMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(etcd_.StartLoopback(3, &why)) << why;
    ASSERT_EQ(CreateEtcdDatabase(etcd_.ClientUrls(), "/zhk/ZCLUS/", u"ZCLUS", {u"NODEA", u"NODEB", u"NODEC"}), 0u);
  }
  // A handle; tried again when a call timed out (members on a loaded machine answer late).
  std::unique_ptr<ClusterDatabase> Open() {
    DWORD e = 0;
    std::unique_ptr<ClusterDatabase> db;
    for (int i = 0; i < 3 && !db; ++i) {
      db = OpenEtcdDatabase(etcd_.ClientUrls(), "/zhk/ZCLUS/", &e);
      if (e != ERROR_TIMEOUT) break;
    }
    EXPECT_TRUE(db) << e;
    return db;
  }

  etcd::testing::EtcdCluster etcd_;
};

TEST_F(EtcdMembersTest, UpKeysFollowTheNodesLeasesAndTheRegistryIsShared) {
  auto db = Open();
  ASSERT_TRUE(db);
  etcd::Client client(etcd_.ClientUrls());
  etcd::RangeResult r;
  ASSERT_EQ(db->RenewLease(u"NodeA", WallClockMs(), kLeaseMs, ClusterNodeUp), 0u);
  ASSERT_EQ(client.Range("/zhk/ZCLUS/up/NODEA", "", &r), 0u);
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_NE(r.kvs[0].lease, 0);
  ASSERT_EQ(db->RenewLease(u"NODEA", WallClockMs(), kLeaseMs, ClusterNodeUp), 0u);
  ASSERT_EQ(client.Range("/zhk/ZCLUS/up/NODEA", "", &r), 0u);
  EXPECT_EQ(r.kvs.size(), 1u) << "the same key on the same lease";
  ASSERT_EQ(db->ReleaseLease(u"NODEA", WallClockMs()), 0u);
  ASSERT_EQ(client.Range("/zhk/ZCLUS/up/NODEA", "", &r), 0u);
  EXPECT_TRUE(r.kvs.empty());
  // The cluster registry is shared through etcd as well: what one handle writes, another reads.
  registry::KeyId key = 0;
  ASSERT_EQ(db->Registry().CreateKey(db->RegistryRoot(), u"Resources\\R1", &key), 0u);
  ASSERT_EQ(db->Registry().SetValue(key, u"Name", registry::Value::Sz(u"R1")), 0u);
  auto other = Open();
  ASSERT_TRUE(other);
  registry::Value v;
  ASSERT_EQ(other->Registry().OpenKey(other->RegistryRoot(), u"resources\\r1", &key), 0u);
  ASSERT_EQ(other->Registry().GetValue(key, u"NAME", &v), 0u);
  EXPECT_EQ(v, registry::Value::Sz(u"R1"));
}

// Rows or log entries that are not what this store writes are refused as such, and crash nothing.
TEST_F(EtcdMembersTest, DamagedRowsAndLogEntriesAreRefused) {
  etcd::Client client(etcd_.ClientUrls());
  etcd::RangeResult nodes;
  ASSERT_EQ(client.Range("/zhk/ZCLUS/rows/nodes", "", &nodes), 0u);
  ASSERT_EQ(nodes.kvs.size(), 1u);
  for (const char* bad : {"c5;t99:x", "c2;", "x", "c5;i1;i2;", "c5;t1:at1:bi1;i2;q;"}) {
    ASSERT_EQ(client.Put("/zhk/ZCLUS/rows/nodes", bad), 0u);
    DWORD e = 0;
    EXPECT_FALSE(OpenEtcdDatabase(etcd_.ClientUrls(), "/zhk/ZCLUS/", &e)) << bad;
    EXPECT_EQ(e, ERROR_INVALID_DATA) << bad;
  }
  ASSERT_EQ(client.Put("/zhk/ZCLUS/rows/nodes", nodes.kvs[0].value), 0u);
  auto db = Open();
  ASSERT_TRUE(db);
  ASSERT_EQ(db->NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, u"R"), 0u);
  std::vector<ChangeRecord> out;
  ASSERT_EQ(db->ReadChanges(0, 10, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(client.Put("/zhk/ZCLUS/log/" + std::string(19, '0') + "2", "i2;i1;t5:ab"), 0u);
  EXPECT_EQ(db->ReadChanges(0, 10, &out), ERROR_INVALID_DATA);
}

// A process killed with its database open leaves its scratch copy behind; the next one opened removes it.
TEST_F(EtcdMembersTest, AKilledProcessLeavesNoMirrorBehind) {
  auto mirrors = [] {
    std::set<std::string> out;
    std::error_code ec;
    for (const char* base : {"/dev/shm", "/tmp"}) {
      for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
        if (e.path().filename().string().rfind("zhk-etcd-mirror-", 0) == 0) out.insert(e.path().string());
      }
    }
    return out;
  };
  // A mirror whose lock nobody holds: one a killed process left.
  auto abandoned = [](const std::string& m) {
    int fd = open((m + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  // Another process's open (of a test running beside this one) may remove the child's mirror before
  // it is looked at: the child opens again then.
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    const auto before = mirrors();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DWORD e = 0;
      auto db = OpenEtcdDatabase(etcd_.ClientUrls(), "/zhk/ZCLUS/", &e);
      const bool opened = db != nullptr;
      (void)db.release();  // as if killed: nothing is cleaned up
      _exit(opened ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& m : mirrors()) {
      if (!before.count(m) && abandoned(m)) left.push_back(m);
    }
  }
  ASSERT_FALSE(left.empty()) << "the killed process left no mirror behind to clear";
  auto db = Open();
  ASSERT_TRUE(db);
  for (const auto& m : left) EXPECT_FALSE(std::filesystem::exists(m)) << m << " is abandoned and still there";
}

// Handles opened at once, by threads of one process as by processes, each get a mirror of their own:
// clearing abandoned mirrors never takes one that is being made.
TEST_F(EtcdMembersTest, HandlesOpenedAtOnceAllOpen) {
  for (int round = 0; round < 8; ++round) {
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    for (int i = 0; i < 12; ++i) {
      openers.emplace_back([&] {
        DWORD e = 0;
        auto db = OpenEtcdDatabase(etcd_.ClientUrls(), "/zhk/ZCLUS/", &e);
        EXPECT_TRUE(db) << e;
        opened += db != nullptr;
      });
    }
    for (auto& t : openers) t.join();
    ASSERT_EQ(opened.load(), 12) << "round " << round;
  }
}

// Other nodes writing without a pause cannot keep a node's renewals from landing: a renewal does not
// race them for the whole database.
TEST_F(EtcdMembersTest, RenewalsLandWhileOtherNodesWriteWithoutPause) {
  auto node = Open();
  ASSERT_TRUE(node);
  std::atomic<int> writes{0};
  etcd::testing::TestThreads writers;
  for (int w = 0; w < 3; ++w) {
    writers.Start([&, w] {
      auto db = Open();
      for (int i = 0; db && !writers.stopping(); ++i)
        writes += db->NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, FromUtf8("W" + std::to_string(w))) == 0;
    });
  }
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    DWORD e = node->RenewLease(u"NODEA", WallClockMs(), kLeaseMs, ClusterNodeUp);
    if (e != 0) ++failed;
    EXPECT_EQ(e, 0u) << "renewal " << i;
    std::this_thread::sleep_for(kRenewEvery / 3);
  }
  writers.StopAndJoin();
  EXPECT_GT(writes.load(), 20) << "the writers wrote meanwhile";
  std::printf("renewals failed %d of 20; %d writes\n", failed, writes.load());
}

// Three nodes renew and a fourth handle writes change-log entries while a member is killed and
// restarted, then the leader is killed: no node is ever declared down, no group moves, and a reader
// following the log sees every entry written, once, in order.
TEST_F(EtcdMembersTest, AKilledMemberOrLeaderMovesNoGroupAndLosesNoChange) {
  auto admin = Open();
  ASSERT_TRUE(admin);
  const char16_t* nodes[] = {u"NODEA", u"NODEB", u"NODEC"};
  for (auto n : nodes) ASSERT_EQ(admin->RenewLease(n, WallClockMs(), kLeaseMs, ClusterNodeUp), 0u);
  ASSERT_EQ(admin->CreateResourceType({u"Plain", u"", 5000, 60000}), 0u);
  for (auto [g, owner] : {std::pair{u"G1", u"NODEA"}, std::pair{u"G2", u"NODEB"}}) {
    ASSERT_EQ(admin->CreateGroup(g, owner), 0u);
    ASSERT_EQ(admin->CreateResource(g, std::u16string(g) + u"R", u"Plain"), 0u);
    bool pending = false;
    ASSERT_EQ(admin->OnlineGroup(g, u"", &pending), 0u);
  }
  std::vector<GroupRecord> groups_before;
  ASSERT_EQ(admin->ListGroups(&groups_before), 0u);
  int64_t start_seq = 0;
  ASSERT_EQ(admin->LastChange(&start_seq), 0u);

  // What the threads share, then the threads (joined before it goes, however the test ends).
  std::atomic<bool> writer_done{false};
  std::atomic<int> renewals{0}, failed_renewals{0};
  std::mutex mu;
  std::set<std::u16string> written, unsure;
  std::vector<ChangeRecord> followed;
  std::atomic<int> read_failures{0};
  etcd::testing::TestThreads threads;
  // Each node renews its own lease on its own handle, as its cluster service does; NODEA also sweeps.
  for (auto n : nodes) {
    threads.Start([&, n] {
      auto db = Open();
      if (!db) return;
      while (!threads.stopping()) {
        if (db->RenewLease(n, WallClockMs(), kLeaseMs, ClusterNodeUp) == 0) ++renewals;
        else ++failed_renewals;
        if (n[4] == u'A') db->SweepLeases(WallClockMs());
        std::this_thread::sleep_for(kRenewEvery);
      }
    });
  }
  // A writer of entries: each name once; a write that timed out may or may not have been applied.
  threads.Start([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{writer_done};
    auto db = Open();
    if (!db) return;
    for (int i = 0; !threads.stopping(); ++i) {
      std::u16string name = FromUtf8("N" + std::to_string(i));
      DWORD e = db->NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, name);
      std::lock_guard lock(mu);
      (e == 0 ? written : unsure).insert(name);
      std::this_thread::sleep_for(20ms);
    }
  });
  // A reader following the log, as a notification port does.
  threads.Start([&] {
    auto db = Open();
    if (!db) return;
    int64_t after = start_seq;
    bool last_pass = false;
    while (true) {
      bool done = writer_done;  // two empty reads after the writer's last entry ends the pass
      std::vector<ChangeRecord> got;
      bool read = db->ReadChanges(after, 100, &got) == 0;
      if (read) {
        for (auto& c : got) followed.push_back(c);
        if (!got.empty()) after = got.back().seq;
      } else {
        ++read_failures;
      }
      if (done && read && got.empty()) {
        if (last_pass) break;
        last_pass = true;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  std::string why;
  ASSERT_TRUE(etcd_.KillAFollowerThenTheLeader(&why)) << why;
  threads.StopAndJoin();

  // No group moved, no node was ever declared down.
  std::vector<GroupRecord> groups_after;
  ASSERT_EQ(admin->ListGroups(&groups_after), 0u);
  ASSERT_EQ(groups_after.size(), groups_before.size());
  for (size_t i = 0; i < groups_after.size(); ++i) {
    EXPECT_EQ(groups_after[i].owner, groups_before[i].owner) << ToUtf8(groups_after[i].name);
    EXPECT_EQ(groups_after[i].epoch, groups_before[i].epoch) << ToUtf8(groups_after[i].name);
  }
  std::vector<NodeRecord> up;
  ASSERT_EQ(admin->ListNodes(WallClockMs(), &up), 0u);
  for (const auto& n : up) EXPECT_EQ(n.state, ClusterNodeUp) << ToUtf8(n.name);
  EXPECT_GT(renewals.load(), 3 * 5);

  // The follower saw every entry once, numbered without a gap, and the same as a fresh reader.
  std::vector<ChangeRecord> all;
  ASSERT_EQ(admin->ReadChanges(start_seq, 100000, &all), 0u);
  ASSERT_EQ(followed.size(), all.size());
  std::map<std::u16string, int> seen;
  for (size_t i = 0; i < followed.size(); ++i) {
    EXPECT_EQ(followed[i].seq, start_seq + int64_t(i) + 1);
    EXPECT_EQ(followed[i].seq, all[i].seq);
    EXPECT_EQ(followed[i].name, all[i].name);
    EXPECT_NE(followed[i].filter, DWORD(CLUSTER_CHANGE_NODE_STATE)) << ToUtf8(followed[i].name) << " changed state";
    ++seen[followed[i].name];
  }
  for (const auto& name : written) EXPECT_EQ(seen[name], 1) << ToUtf8(name);
  for (const auto& name : unsure) EXPECT_LE(seen[name], 1) << ToUtf8(name);
  EXPECT_GT(written.size(), 20u);
  int64_t last = 0;
  ASSERT_EQ(admin->LastChange(&last), 0u);
  EXPECT_EQ(last, start_seq + int64_t(all.size()));
  std::printf("renewals %d (failed %d), entries %zu written, %zu unsure, reads failed %d\n", renewals.load(),
              failed_renewals.load(), written.size(), unsure.size(), read_failures.load());
}

}  // namespace
}  // namespace zhk::cluster
