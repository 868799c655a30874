#include "cluster/db/database.h"

#include "base/strings.h"
#include "cluster/db/etcd_database.h"
#include "cluster/tests/etcd/etcd_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace zhk::cluster {
namespace {

// Long enough that no lease runs out in real time while a test runs on a loaded machine; tests pass
// times beyond it to see leases lapse.
constexpr int64_t kTtl = 600000;

// One etcd member for every test of the program that runs on etcd; each test forms its cluster under
// a prefix of its own.
etcd::testing::EtcdCluster* SharedEtcd(std::string* why) {
  static std::string failed;
  static std::unique_ptr<etcd::testing::EtcdCluster> cluster = [] {
    auto c = std::make_unique<etcd::testing::EtcdCluster>();
    if (!c->StartLoopback(1, &failed)) c.reset();
    return c;
  }();
  *why = failed;
  return cluster.get();
}

// The tests run on each store (the parameter: "sqlite" or "etcd").
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-clusdb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/cluster.db";
    if (GetParam() == "etcd") {
      std::string why;
      etcd::testing::EtcdCluster* cluster = SharedEtcd(&why);
      if (!cluster) GTEST_SKIP() << "no etcd: " << why;
      endpoints_ = cluster->ClientUrls();
      static int counter = 0;
      prefix_ = "/zhk-test/" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "/";
      ASSERT_EQ(CreateEtcdDatabase(endpoints_, prefix_, u"ZCLUS", {u"NODEA", u"NODEB", u"NODEC"}), ERROR_SUCCESS);
    } else {
      ASSERT_EQ(CreateSqliteDatabase(path_, u"ZCLUS", {u"NODEA", u"NODEB", u"NODEC"}), ERROR_SUCCESS);
    }
    DWORD e = 0;
    db_ = Reopen(&e);
    ASSERT_TRUE(db_) << e;
    now_ = WallClockMs();
    for (auto n : {u"NODEA", u"NODEB", u"NODEC"}) ASSERT_EQ(db_->RenewLease(n, now_, kTtl, ClusterNodeUp), 0u);
    ASSERT_EQ(db_->CreateResourceType({u"Plain", u"", 5000, 60000}), 0u);
    ASSERT_EQ(db_->CreateResourceType({u"WithDll", u"typedll.dll", 5000, 60000}), 0u);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Another handle to the test's database, as another process opens it.
  std::unique_ptr<ClusterDatabase> Reopen(DWORD* e) {
    return GetParam() == "etcd" ? OpenEtcdDatabase(endpoints_, prefix_, e) : OpenSqliteDatabase(path_, e);
  }
  int64_t Seq() {
    int64_t s = 0;
    EXPECT_EQ(db_->LastChange(&s), 0u);
    return s;
  }
  std::vector<ChangeRecord> ChangesSince(int64_t after) {
    std::vector<ChangeRecord> out;
    EXPECT_EQ(db_->ReadChanges(after, 1000, &out), 0u);
    return out;
  }
  // `node` renews as a live node does, from now_ to `to` (lease time moves only while renewals come).
  // A renewal not written within its short bound (a loaded etcd member) is made again, as the node's
  // next period would.
  void KeepRenewing(const char16_t* node, int64_t to) {
    auto renew = [&](int64_t t) {
      DWORD e = 0;
      for (int tries = 0; tries < 5; ++tries) {
        e = db_->RenewLease(node, t, kTtl, ClusterNodeUp);
        if (e != ERROR_TIMEOUT && e != ERROR_BUSY) break;
      }
      return e;
    };
    for (int64_t t = now_; t < to; t += kDatabaseStallMs) ASSERT_EQ(renew(t), 0u);
    ASSERT_EQ(renew(to), 0u);
  }
  LONG State(const char16_t* resource) {
    ResourceRecord r;
    EXPECT_EQ(db_->GetResource(resource, &r), 0u);
    return r.state;
  }
  // Group G1 owned by NODEA with DISK <- POOL <- SERVE (SERVE depends on POOL, POOL on DISK).
  void MakeChain() {
    ASSERT_EQ(db_->CreateGroup(u"G1", u"NODEA"), 0u);
    for (auto r : {u"DISK", u"POOL", u"SERVE"}) ASSERT_EQ(db_->CreateResource(u"G1", r, u"Plain"), 0u);
    ASSERT_EQ(db_->AddDependency(u"POOL", u"DISK"), 0u);
    ASSERT_EQ(db_->AddDependency(u"SERVE", u"POOL"), 0u);
  }

  std::string dir_, path_;
  std::vector<std::string> endpoints_;
  std::string prefix_;
  std::unique_ptr<ClusterDatabase> db_;
  int64_t now_ = 0;
};

// What only the SQLite store has: its file, its locks, failures injected at its steps.
class SqliteDatabaseTest : public DatabaseTest {};

TEST_P(DatabaseTest, FormedClusterHasItsNameNodesAndClusterGroup) {
  std::u16string name;
  EXPECT_EQ(db_->ClusterName(&name), 0u);
  EXPECT_EQ(name, u"ZCLUS");
  GroupRecord g;
  EXPECT_EQ(db_->GetGroup(u"cluster group", &g), 0u);
  EXPECT_EQ(g.name, u"Cluster Group");
  EXPECT_EQ(db_->DeleteGroup(u"Cluster Group"), ERROR_CORE_RESOURCE);
  DWORD e = 0;
  if (GetParam() == "etcd") {
    EXPECT_EQ(CreateEtcdDatabase(endpoints_, prefix_, u"OTHER", {}), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(OpenEtcdDatabase(endpoints_, prefix_ + "absent/", &e));
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateEtcdDatabase(endpoints_, prefix_ + "bad/", u"NAME LONGER THAN 15", {}), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(OpenEtcdDatabase(endpoints_, prefix_ + "bad/", &e)) << "nothing formed";
    EXPECT_EQ(CreateEtcdDatabase(endpoints_, prefix_ + "dup/", u"DUP", {u"NODEA", u"nodea"}), ERROR_CLUSTER_NODE_EXISTS);
    EXPECT_FALSE(OpenEtcdDatabase(endpoints_, prefix_ + "dup/", &e)) << "nothing formed";
    EXPECT_FALSE(OpenEtcdDatabase({"http://127.0.0.1:1"}, prefix_, &e));
    EXPECT_EQ(e, ERROR_CONNECTION_REFUSED);
    return;
  }
  EXPECT_EQ(CreateSqliteDatabase(path_, u"OTHER", {}), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(OpenSqliteDatabase(dir_ + "/absent.db", &e));
  EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
}

TEST_P(DatabaseTest, LeasesDecideNodeStates) {
  NodeRecord n;
  ASSERT_EQ(db_->GetNode(u"nodeb", now_, &n), 0u);
  EXPECT_EQ(n.state, ClusterNodeUp);
  KeepRenewing(u"NODEA", now_ + kTtl);
  ASSERT_EQ(db_->GetNode(u"NODEB", now_ + kTtl + 1, &n), 0u);
  EXPECT_EQ(n.state, ClusterNodeDown) << "a lease that ran out is down";

  // The sweep reports each lapse once, in the change log.
  int64_t before = Seq();
  ASSERT_EQ(db_->RenewLease(u"NODEA", now_ + kTtl, kTtl, ClusterNodeUp), 0u);
  ASSERT_EQ(db_->SweepLeases(now_ + kTtl + 1), 0u);
  ASSERT_EQ(db_->SweepLeases(now_ + kTtl + 2), 0u);
  auto changes = ChangesSince(before);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, u"NODEB");
  EXPECT_EQ(changes[1].name, u"NODEC");
  for (auto& c : changes) EXPECT_EQ(c.filter, CLUSTER_CHANGE_NODE_STATE);

  // Coming back up, a clean stop, eviction.
  before = Seq();
  ASSERT_EQ(db_->RenewLease(u"NODEB", now_ + kTtl + 3, kTtl, ClusterNodeUp), 0u);
  ASSERT_EQ(db_->ReleaseLease(u"NODEB", now_ + kTtl + 4), 0u);
  EXPECT_EQ(ChangesSince(before).size(), 2u);
  EXPECT_EQ(db_->EvictNode(u"NODEA"), ERROR_CANT_EVICT_ACTIVE_NODE);
  EXPECT_EQ(db_->EvictNode(u"NODEB"), 0u);
  EXPECT_EQ(db_->GetNode(u"NODEB", now_, &n), ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(db_->RenewLease(u"NODEB", now_, kTtl, ClusterNodeUp), ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(db_->AddNode(u"NODEA"), ERROR_CLUSTER_NODE_EXISTS);
  EXPECT_EQ(db_->AddNode(u"NODEB"), 0u);
}

// The groups of an evicted node (none could take them when it went down) run nowhere: their
// resources are offline, so that they can be deleted, or brought online by a node that may own them.
TEST_P(DatabaseTest, AnEvictedNodesGroupsAreOfflineAndCanBeDeleted) {
  MakeChain();
  ASSERT_EQ(db_->CreateGroup(u"G2", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G2", u"MONITORED", u"WithDll"), 0u);
  bool pending = false;
  ASSERT_EQ(db_->OnlineGroup(u"G1", u"", &pending), 0u);
  ASSERT_EQ(db_->OnlineGroup(u"G2", u"", &pending), 0u);
  ASSERT_EQ(State(u"MONITORED"), ClusterResourceOnlinePending);
  for (const char16_t* r : {u"DISK", u"POOL", u"SERVE", u"MONITORED"}) {
    for (const char16_t* other : {u"NODEB", u"NODEC"}) ASSERT_EQ(db_->RemovePossibleOwner(r, other), 0u);
  }
  ASSERT_EQ(db_->ReleaseLease(u"NODEA", now_), 0u);
  const int64_t before = Seq();
  ASSERT_EQ(db_->EvictNode(u"NODEA"), 0u);

  for (const char16_t* r : {u"DISK", u"POOL", u"SERVE", u"MONITORED"}) EXPECT_EQ(State(r), ClusterResourceOffline) << ToUtf8(r);
  for (const char16_t* name : {u"G1", u"G2"}) {
    GroupRecord g;
    ASSERT_EQ(db_->GetGroup(name, &g), 0u);
    EXPECT_EQ(g.state, ClusterGroupOffline) << ToUtf8(name);
    EXPECT_EQ(g.owner, u"");
  }
  int states = 0;
  for (const ChangeRecord& c : ChangesSince(before)) states += c.filter == CLUSTER_CHANGE_RESOURCE_STATE;
  EXPECT_EQ(states, 4) << "each resource's change is announced";
  // No node may own them now; they go.
  EXPECT_EQ(db_->OnlineGroup(u"G2", u"NODEB", &pending), ERROR_NODE_CANT_HOST_RESOURCE);
  for (const char16_t* r : {u"SERVE", u"POOL", u"DISK", u"MONITORED"}) EXPECT_EQ(db_->DeleteResource(r), 0u) << ToUtf8(r);
  EXPECT_EQ(db_->DeleteGroup(u"G1"), 0u);
  EXPECT_EQ(db_->DeleteGroup(u"G2"), 0u);
}

// A lost node's replacement, under its old name or another: once the lost node is evicted, the node
// added in its place may own every resource (also those that only the lost node could own) and brings
// the groups left offline online.
TEST_P(DatabaseTest, ANodeAddedInPlaceOfAnEvictedOneMayOwnEveryResource) {
  MakeChain();
  for (const char16_t* r : {u"DISK", u"POOL", u"SERVE"}) {
    for (const char16_t* other : {u"NODEB", u"NODEC"}) ASSERT_EQ(db_->RemovePossibleOwner(r, other), 0u);
  }
  const char16_t* lost = u"NODEA";
  for (const char16_t* added : {u"NODEA", u"NODED"}) {
    SCOPED_TRACE(ToUtf8(added));
    ASSERT_EQ(db_->ReleaseLease(lost, now_), 0u);
    ASSERT_EQ(db_->EvictNode(lost), 0u);
    ASSERT_EQ(db_->AddNode(added), 0u);
    for (const char16_t* r : {u"DISK", u"POOL", u"SERVE"}) {
      std::vector<std::u16string> owners;
      ASSERT_EQ(db_->ListPossibleOwners(r, &owners), 0u);
      EXPECT_EQ(owners, (std::vector<std::u16string>{added})) << ToUtf8(r);
    }
    ASSERT_EQ(db_->RenewLease(added, now_, kTtl, ClusterNodeUp), 0u);
    bool pending = false;
    ASSERT_EQ(db_->OnlineGroup(u"G1", added, &pending), 0u);
    GroupRecord g;
    ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
    EXPECT_EQ(g.owner, added);
    EXPECT_EQ(State(u"SERVE"), ClusterResourceOnline);
    lost = added;
  }
}

// A lease does not run out while the database stands still: lease time stands with it, and the
// renewal that comes after the stall lengthens the leases that ran by the time it stood, so every
// node has a whole lease to renew again; only a node that then does not renew lapses.
TEST_P(DatabaseTest, ADatabaseThatStoodStillLapsesNoLease) {
  const int64_t stall = now_ + kTtl + 8000;  // nobody could write for longer than a lease
  std::vector<NodeRecord> nodes;
  ASSERT_EQ(db_->ListNodes(stall, &nodes), 0u);
  for (const auto& n : nodes) EXPECT_EQ(n.state, ClusterNodeUp) << ToUtf8(n.name) << " during the stall";
  ASSERT_EQ(db_->RenewLease(u"NODEA", stall, kTtl, ClusterNodeUp), 0u);  // the first write after it
  NodeRecord b;
  ASSERT_EQ(db_->GetNode(u"NODEB", stall + 1, &b), 0u);
  EXPECT_EQ(b.state, ClusterNodeUp) << "NODEB gets its lease again";
  EXPECT_GE(b.lease_until_ms, stall + kTtl - kDatabaseStallMs);
  int64_t before = Seq();
  ASSERT_EQ(db_->SweepLeases(stall + 1), 0u);
  EXPECT_TRUE(ChangesSince(before).empty()) << "nobody declared down";

  // NODEA renews on; NODEB does too, NODEC does not: NODEC lapses a lease after the stall.
  for (int64_t t = stall; t <= stall + kTtl; t += kDatabaseStallMs) {
    ASSERT_EQ(db_->RenewLease(u"NODEA", t, kTtl, ClusterNodeUp), 0u);
    ASSERT_EQ(db_->RenewLease(u"NODEB", t, kTtl, ClusterNodeUp), 0u);
  }
  ASSERT_EQ(db_->ListNodes(stall + kTtl, &nodes), 0u);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].state, ClusterNodeUp);
  EXPECT_EQ(nodes[1].state, ClusterNodeUp);
  EXPECT_EQ(nodes[2].state, ClusterNodeDown);
}

// While another process holds the file's write lock, reads answer at once and a renewal gives up
// after kLeaseWriteWaitMs, where other writes would wait far longer.
TEST_P(SqliteDatabaseTest, ReadsWaitForNoWriterAndRenewalsWaitBriefly) {
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "UPDATE cluster SET v = v WHERE k = 'name'", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  NodeRecord n;
  EXPECT_EQ(db_->GetNode(u"NODEA", now_, &n), 0u);
  std::vector<GroupRecord> groups;
  EXPECT_EQ(db_->ListGroups(&groups), 0u);
  std::vector<ChangeRecord> changes;
  EXPECT_EQ(db_->ReadChanges(0, 10, &changes), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLeaseWriteWaitMs));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(db_->RenewLease(u"NODEA", now_ + 10, kTtl, ClusterNodeUp), ERROR_BUSY);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kLeaseWriteWaitMs - 50));
  EXPECT_LT(waited, std::chrono::milliseconds(3 * kLeaseWriteWaitMs));
  sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
  EXPECT_EQ(db_->RenewLease(u"NODEA", now_ + 20, kTtl, ClusterNodeUp), 0u);
}

// Every refusal answers its code and changes nothing (the change log does not move).
TEST_P(DatabaseTest, RefusalsAnswerTheirCodeAndChangeNothing) {
  MakeChain();
  ASSERT_EQ(db_->CreateGroup(u"G2", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G2", u"OTHER", u"Plain"), 0u);
  bool pending = false;
  ASSERT_EQ(db_->OnlineResource(u"SERVE", u"", &pending), 0u);
  struct Case {
    const char* what;
    std::function<DWORD()> call;
    DWORD code;
  } cases[] = {
      {"group exists", [&] { return db_->CreateGroup(u"g1", u"NODEA"); }, ERROR_OBJECT_ALREADY_EXISTS},
      {"resource exists", [&] { return db_->CreateResource(u"G2", u"disk", u"Plain"); }, ERROR_OBJECT_ALREADY_EXISTS},
      {"unknown group", [&] { return db_->CreateResource(u"NOPE", u"X", u"Plain"); }, ERROR_GROUP_NOT_FOUND},
      {"unknown type", [&] { return db_->CreateResource(u"G1", u"X", u"NoType"); }, ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND},
      {"empty name", [&] { return db_->CreateGroup(u"", u"NODEA"); }, ERROR_INVALID_PARAMETER},
      {"name too long", [&] { return db_->CreateGroup(std::u16string(kMaxObjectName + 1, u'x'), u"NODEA"); },
       ERROR_INVALID_PARAMETER},
      // Half of a character outside the basic plane is no text to keep (U+FFFD would come back).
      {"half a character", [&] { return db_->CreateGroup(u"G\xD83D", u"NODEA"); }, ERROR_INVALID_PARAMETER},
      {"a stray low half", [&] { return db_->CreateResource(u"G2", u"\xDE00X", u"Plain"); }, ERROR_INVALID_PARAMETER},
      {"rename to half a character", [&] { return db_->RenameResource(u"DISK", u"D\xD83D"); }, ERROR_INVALID_PARAMETER},
      {"delete online", [&] { return db_->DeleteResource(u"POOL"); }, ERROR_RESOURCE_ONLINE},
      {"delete unknown", [&] { return db_->DeleteResource(u"NOPE"); }, ERROR_RESOURCE_NOT_FOUND},
      {"delete group not empty", [&] { return db_->DeleteGroup(u"G2"); }, ERROR_DIR_NOT_EMPTY},
      {"delete unknown group", [&] { return db_->DeleteGroup(u"NOPE"); }, ERROR_GROUP_NOT_FOUND},
      {"rename to a taken name", [&] { return db_->RenameResource(u"DISK", u"other"); }, ERROR_OBJECT_ALREADY_EXISTS},
      {"rename unknown", [&] { return db_->RenameResource(u"NOPE", u"X"); }, ERROR_RESOURCE_NOT_FOUND},
      {"rename to nothing", [&] { return db_->RenameResource(u"DISK", u""); }, ERROR_INVALID_PARAMETER},
      {"cycle", [&] { return db_->AddDependency(u"DISK", u"SERVE"); }, ERROR_CIRCULAR_DEPENDENCY},
      {"self", [&] { return db_->AddDependency(u"DISK", u"DISK"); }, ERROR_CIRCULAR_DEPENDENCY},
      {"across groups", [&] { return db_->AddDependency(u"OTHER", u"DISK"); }, ERROR_DEPENDENCY_NOT_ALLOWED},
      {"twice", [&] { return db_->AddDependency(u"POOL", u"DISK"); }, ERROR_DEPENDENCY_ALREADY_EXISTS},
      {"remove absent", [&] { return db_->RemoveDependency(u"DISK", u"POOL"); }, ERROR_DEPENDENCY_NOT_FOUND},
      {"owner unknown", [&] { return db_->AddPossibleOwner(u"DISK", u"NODEZ"); }, ERROR_CLUSTER_NODE_NOT_FOUND},
      {"owner twice", [&] { return db_->AddPossibleOwner(u"DISK", u"NODEB"); }, ERROR_OBJECT_IN_LIST},
      {"running owner", [&] { return db_->RemovePossibleOwner(u"DISK", u"NODEA"); }, ERROR_RESOURCE_ONLINE},
      {"move to unknown", [&] {
         std::u16string c;
         int64_t e;
         return db_->BeginMove(u"G1", u"NODEZ", now_, &c, &e);
       }, ERROR_CLUSTER_NODE_NOT_FOUND},
      {"finish without move", [&] { return db_->FinishMove(u"G1", 99); }, ERROR_INVALID_STATE},
      {"stale take", [&] {
         int64_t e;
         return db_->TakeGroup(u"G1", u"NODEB", 1, u"NODEC", &e);
       }, ERROR_INVALID_STATE},
  };
  for (const Case& c : cases) {
    int64_t before = Seq();
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(Seq(), before) << c.what;
  }
  for (auto r : {u"DISK", u"POOL", u"SERVE"}) EXPECT_EQ(State(r), ClusterResourceOnline);
}

TEST_P(DatabaseTest, ARenamedResourceKeepsItsKeyAndEverythingElse) {
  MakeChain();
  bool pending = false;
  ASSERT_EQ(db_->OnlineResource(u"POOL", u"", &pending), 0u);
  int64_t before = Seq();
  ASSERT_EQ(db_->RenameResource(u"pool", u"Pool Two"), 0u);
  ResourceRecord r;
  ASSERT_EQ(db_->GetResource(u"POOL TWO", &r), 0u);
  EXPECT_EQ(r.name, u"Pool Two");
  EXPECT_EQ(r.key, u"POOL");
  EXPECT_EQ(r.group, u"G1");
  EXPECT_EQ(r.state, ClusterResourceOnline);
  EXPECT_EQ(db_->GetResource(u"POOL", &r), DWORD(ERROR_RESOURCE_NOT_FOUND));
  std::vector<std::u16string> names;
  ASSERT_EQ(db_->ListDependencies(u"SERVE", true, &names), 0u);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Pool Two"});
  auto changes = ChangesSince(before);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].filter, CLUSTER_CHANGE_RESOURCE_PROPERTY);
  EXPECT_EQ(changes[0].name, u"Pool Two");
  EXPECT_EQ(FindResourceByKey(*db_, u"pool", &r), 0u);
  EXPECT_EQ(r.name, u"Pool Two");

  // The key stays through a second rename and a change of case; a new resource of the first name
  // gets a key of its own.
  ASSERT_EQ(db_->RenameResource(u"Pool Two", u"POOL TWO"), 0u);
  ASSERT_EQ(db_->RenameResource(u"POOL TWO", u"P3"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G1", u"Pool", u"Plain"), 0u);
  ASSERT_EQ(db_->GetResource(u"P3", &r), 0u);
  EXPECT_EQ(r.key, u"POOL");
  ASSERT_EQ(db_->GetResource(u"Pool", &r), 0u);
  EXPECT_EQ(r.key, u"Pool.2");

  // Not while it is on its way.
  ASSERT_EQ(db_->ReportResourceState(u"P3", u"NODEA", ClusterResourceFailed), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"P3", u"NODEA", ClusterResourceOnlinePending), 0u);
  EXPECT_EQ(db_->RenameResource(u"P3", u"P4"), DWORD(ERROR_INVALID_STATE));
}

TEST_P(SqliteDatabaseTest, AFileMadeBeforeKeyNamesOpensWithEachKeyItsName) {
  ASSERT_EQ(db_->CreateGroup(u"G1", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G1", u"OLD", u"Plain"), 0u);
  db_.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE resources DROP COLUMN keyname", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  db_ = OpenSqliteDatabase(path_, nullptr);
  ASSERT_TRUE(db_);
  ResourceRecord r;
  ASSERT_EQ(db_->GetResource(u"OLD", &r), 0u);
  EXPECT_EQ(r.key, u"OLD");
  ASSERT_EQ(db_->RenameResource(u"OLD", u"NEW"), 0u);
  ASSERT_EQ(db_->GetResource(u"NEW", &r), 0u);
  EXPECT_EQ(r.key, u"OLD");
}

TEST_P(DatabaseTest, OnlineBringsProvidersFirstAndOfflineDependentsFirst) {
  MakeChain();
  int64_t before = Seq();
  bool pending = true;
  ASSERT_EQ(db_->OnlineResource(u"SERVE", u"", &pending), 0u);
  EXPECT_FALSE(pending);
  std::vector<std::u16string> order;
  for (auto& c : ChangesSince(before))
    if (c.filter == CLUSTER_CHANGE_RESOURCE_STATE) order.push_back(c.name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"DISK", u"POOL", u"SERVE"}));
  GroupRecord g;
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.state, ClusterGroupOnline);

  before = Seq();
  ASSERT_EQ(db_->OfflineResource(u"DISK"), 0u);
  order.clear();
  for (auto& c : ChangesSince(before))
    if (c.filter == CLUSTER_CHANGE_RESOURCE_STATE) order.push_back(c.name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"SERVE", u"POOL", u"DISK"}));

  // A type with a DLL is left pending for the resource monitor.
  ASSERT_EQ(db_->CreateResource(u"G1", u"MONITORED", u"WithDll"), 0u);
  ASSERT_EQ(db_->OnlineResource(u"MONITORED", u"", &pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(State(u"MONITORED"), ClusterResourceOnlinePending);
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.state, ClusterGroupPending);

  // Dependency lists both ways.
  std::vector<std::u16string> list;
  ASSERT_EQ(db_->ListDependencies(u"POOL", true, &list), 0u);
  EXPECT_EQ(list, std::vector<std::u16string>{u"DISK"});
  ASSERT_EQ(db_->ListDependencies(u"POOL", false, &list), 0u);
  EXPECT_EQ(list, std::vector<std::u16string>{u"SERVE"});
}

TEST_P(DatabaseTest, MoveChecksTheTargetAndSettlesOnce) {
  MakeChain();
  bool pending;
  ASSERT_EQ(db_->OnlineGroup(u"G1", u"", &pending), 0u);
  ASSERT_EQ(db_->RemovePossibleOwner(u"POOL", u"NODEB"), 0u);
  std::u16string chosen;
  int64_t epoch = 0;
  EXPECT_EQ(db_->BeginMove(u"G1", u"NODEB", now_, &chosen, &epoch), ERROR_NODE_CANT_HOST_RESOURCE);
  KeepRenewing(u"NODEA", now_ + kTtl);
  EXPECT_EQ(db_->BeginMove(u"G1", u"NODEC", now_ + kTtl + 1, &chosen, &epoch), ERROR_CLUSTER_NODE_DOWN);

  // No target: the first other up node that can own everything.
  ASSERT_EQ(db_->BeginMove(u"G1", u"", now_, &chosen, &epoch), 0u);
  EXPECT_EQ(chosen, u"NODEC");
  GroupRecord g;
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.state, ClusterGroupPending);
  EXPECT_EQ(g.owner, u"NODEA");
  EXPECT_EQ(State(u"DISK"), ClusterResourceOffline);
  EXPECT_EQ(db_->BeginMove(u"G1", u"NODEB", now_, &chosen, &epoch), ERROR_INVALID_STATE);
  EXPECT_EQ(db_->DeleteGroup(u"G1"), ERROR_INVALID_STATE);

  ASSERT_EQ(db_->FinishMove(u"G1", epoch), 0u);
  EXPECT_EQ(db_->FinishMove(u"G1", epoch), ERROR_INVALID_STATE) << "a move settles once";
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEC");
  EXPECT_EQ(g.state, ClusterGroupOnline);
  for (auto r : {u"DISK", u"POOL", u"SERVE"}) EXPECT_EQ(State(r), ClusterResourceOnline);

  // Ownership by compare-and-set: only the holder of the current epoch moves it.
  int64_t e1 = 0, e2 = 0;
  EXPECT_EQ(db_->TakeGroup(u"G1", u"NODEC", g.epoch, u"NODEA", &e1), 0u);
  EXPECT_EQ(db_->TakeGroup(u"G1", u"NODEC", g.epoch, u"NODEB", &e2), ERROR_INVALID_STATE);
}

// Processes racing on one file: of two creators of one group, or of one registry value, exactly one
// wins in every round.
TEST_P(DatabaseTest, RacingProcessesNeverBothWin) {
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    std::u16string group = u"RACE" + FromUtf8(std::to_string(round));
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        DWORD e = 0;
        auto db = Reopen(&e);
        if (!db) {
          std::fprintf(stderr, "child: open failed %u\n", e);
          _exit(9);
        }
        int result = 0;
        if (db->CreateGroup(group, u"NODEA") == ERROR_SUCCESS) result |= 1;
        registry::KeyId key;
        bool created = false;
        DWORD k = db->Registry().CreateKey(db->RegistryRoot(), u"Race", &key);
        DWORD v = k ? k : db->Registry().CreateValueIfAbsent(key, group, registry::Value::Dword(getpid()), &created);
        if (v) {
          std::fprintf(stderr, "child: registry failed %u %u\n", k, v);
          _exit(9);
        }
        if (created) result |= 2;
        db.reset();
        _exit(result);
      }
    }
    int group_wins = 0, value_wins = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      ASSERT_NE(code, 9);
      group_wins += code & 1;
      value_wins += (code >> 1) & 1;
    }

    EXPECT_EQ(group_wins, 1) << "round " << round;
    EXPECT_EQ(value_wins, 1) << "round " << round;
  }
}


// A resource with a DLL goes through the monitor both ways; a move waits for it to be offline on the
// old owner; only the owner's reports count, and only as steps the resource can take.
TEST_P(DatabaseTest, MonitorReportsSettleTransitions) {
  ASSERT_EQ(db_->CreateGroup(u"G1", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G1", u"MON", u"WithDll"), 0u);
  bool pending = false;
  ASSERT_EQ(db_->OnlineGroup(u"G1", u"", &pending), 0u);
  EXPECT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceOnline), ERROR_INVALID_STATE) << "not the owner";
  EXPECT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOffline), ERROR_INVALID_STATE) << "not a step";
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"nodea", ClusterResourceOnline), 0u);
  EXPECT_EQ(State(u"MON"), ClusterResourceOnline);

  std::u16string chosen;
  int64_t epoch = 0;
  ASSERT_EQ(db_->BeginMove(u"G1", u"NODEB", now_, &chosen, &epoch), 0u);
  EXPECT_EQ(State(u"MON"), ClusterResourceOfflinePending);
  EXPECT_EQ(db_->FinishMove(u"G1", epoch), ERROR_IO_PENDING) << "still running on NODEA";
  EXPECT_EQ(db_->DeleteResource(u"MON"), ERROR_RESOURCE_ONLINE);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOffline), 0u);
  ASSERT_EQ(db_->FinishMove(u"G1", epoch), 0u);
  EXPECT_EQ(State(u"MON"), ClusterResourceOnlinePending) << "comes up on NODEB";

  // Failed, restarted; a failover brings the failed resource up on the new node too.
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceFailed), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceOnlinePending), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceFailed), 0u);
  ASSERT_EQ(db_->FailoverGroup(u"G1", now_, &chosen, &epoch), 0u);
  EXPECT_EQ(chosen, u"NODEA");
  ASSERT_EQ(db_->FinishMove(u"G1", epoch), 0u) << "nothing ran: nothing to wait for";
  EXPECT_EQ(State(u"MON"), ClusterResourceOnlinePending);

  // A move whose target goes down before it finishes: the group is taken back, and what the move
  // took offline comes up again.
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOnline), 0u);
  ASSERT_EQ(db_->BeginMove(u"G1", u"NODEC", now_, &chosen, &epoch), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOffline), 0u);
  int64_t taken = 0;
  ASSERT_EQ(db_->TakeGroup(u"G1", u"NODEA", epoch, u"NODEA", &taken), 0u);
  EXPECT_EQ(db_->FinishMove(u"G1", epoch), ERROR_INVALID_STATE) << "the move is over";
  GroupRecord g;
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEA");
  EXPECT_TRUE(g.moving_to.empty());
  EXPECT_EQ(State(u"MON"), ClusterResourceOnlinePending);

  // Offline of a resource the monitor never started is still the monitor's to settle.
  EXPECT_EQ(db_->OfflineResource(u"MON", &pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(State(u"MON"), ClusterResourceOfflinePending);
}

// A group taken from a node that went down brings up what failed there too (it may have failed as that
// node went down); taken back by its own owner (a stalled move), a failed resource stays failed.
TEST_P(DatabaseTest, AGroupTakenFromAnotherNodeBringsUpWhatFailedThere) {
  ASSERT_EQ(db_->CreateGroup(u"G1", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G1", u"MON", u"WithDll"), 0u);
  bool pending = false;
  ASSERT_EQ(db_->OnlineGroup(u"G1", u"", &pending), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceFailed), 0u);
  GroupRecord g;
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  int64_t epoch = 0;
  ASSERT_EQ(db_->TakeGroup(u"G1", u"NODEA", g.epoch, u"NODEA", &epoch), 0u);
  EXPECT_EQ(State(u"MON"), ClusterResourceFailed) << "taken back by its owner";
  ASSERT_EQ(db_->TakeGroup(u"G1", u"NODEA", epoch, u"NODEB", &epoch), 0u);
  EXPECT_EQ(State(u"MON"), ClusterResourceOnlinePending) << "NODEB's to bring up";
}

// A resource whose Offline fails while its group moves (the old owner's monitor reports it failed) is
// not restarted on the old owner, beside the new owner that the move brings it up on; a report of the
// old owner that came before the move is refused too, and the new owner's settles it.
TEST_P(DatabaseTest, AResourceFailingWhileItsGroupMovesComesUpOnTheNewOwnerOnly) {
  ASSERT_EQ(db_->CreateGroup(u"G1", u"NODEA"), 0u);
  ASSERT_EQ(db_->CreateResource(u"G1", u"MON", u"WithDll"), 0u);
  bool pending = false;
  ASSERT_EQ(db_->OnlineGroup(u"G1", u"", &pending), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOnline), 0u);
  std::u16string chosen;
  int64_t epoch = 0;
  ASSERT_EQ(db_->BeginMove(u"G1", u"NODEB", now_, &chosen, &epoch), 0u);
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceFailed), 0u) << "its Offline failed";
  EXPECT_EQ(db_->ReportResourceState(u"MON", u"NODEA", ClusterResourceOnlinePending), ERROR_INVALID_STATE)
      << "no restart on the old owner while the group moves";
  EXPECT_EQ(State(u"MON"), ClusterResourceFailed);

  ASSERT_EQ(db_->FinishMove(u"G1", epoch), 0u);
  GroupRecord g;
  ASSERT_EQ(db_->GetGroup(u"G1", &g), 0u);
  EXPECT_EQ(g.owner, u"NODEB");
  EXPECT_EQ(State(u"MON"), ClusterResourceOnlinePending) << "comes up on NODEB";
  for (LONG st : {ClusterResourceOnlinePending, ClusterResourceOnline, ClusterResourceFailed})
    EXPECT_EQ(db_->ReportResourceState(u"MON", u"NODEA", st), ERROR_INVALID_STATE) << st;
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceOnline), 0u);
  // Settled on NODEB, a failure there restarts it there.
  ASSERT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceFailed), 0u);
  EXPECT_EQ(db_->ReportResourceState(u"MON", u"NODEB", ClusterResourceOnlinePending), 0u);
}

// Two survivors race, process against process, to claim the groups of a dead node: every group is
// claimed once, and what ran on the dead node comes up on the winner.
TEST_P(DatabaseTest, SurvivorsClaimEachGroupOfADeadNodeOnce) {
  constexpr int kRounds = 5, kGroups = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::u16string> groups;
    std::vector<int64_t> epochs;
    for (int i = 0; i < kGroups; ++i) {
      std::u16string n = FromUtf8("DEAD" + std::to_string(round) + "_" + std::to_string(i));
      groups.push_back(n);
      ASSERT_EQ(db_->CreateGroup(n, u"NODEC"), 0u);
      ASSERT_EQ(db_->CreateResource(n, n + u"R", u"WithDll"), 0u);
      bool pending = false;
      ASSERT_EQ(db_->OnlineGroup(n, u"", &pending), 0u);
      ASSERT_EQ(db_->ReportResourceState(n + u"R", u"NODEC", ClusterResourceOnline), 0u);
      GroupRecord g;
      ASSERT_EQ(db_->GetGroup(n, &g), 0u);
      epochs.push_back(g.epoch);
    }
    const char16_t* survivors[] = {u"NODEA", u"NODEB"};
    pid_t pids[2];
    for (int s = 0; s < 2; ++s) {
      pids[s] = fork();
      ASSERT_GE(pids[s], 0);
      if (pids[s] == 0) {
        auto db = Reopen(nullptr);
        if (!db) _exit(99);
        int won = 0;
        for (int i = 0; i < kGroups; ++i) {
          int64_t epoch = 0;
          DWORD e = db->TakeGroup(groups[size_t(i)], u"NODEC", epochs[size_t(i)], survivors[s], &epoch);
          if (e == ERROR_SUCCESS) won |= 1 << i;
          else if (e != ERROR_INVALID_STATE) _exit(99);
        }
        db.reset();
        _exit(won);
      }
    }
    int wins[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[s], &status, 0), pids[s]);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 99);
      wins[s] = WEXITSTATUS(status);
    }
    for (int i = 0; i < kGroups; ++i) {
      int claims = ((wins[0] >> i) & 1) + ((wins[1] >> i) & 1);
      EXPECT_EQ(claims, 1) << "round " << round << " group " << i;
      GroupRecord g;
      ASSERT_EQ(db_->GetGroup(groups[size_t(i)], &g), 0u);
      EXPECT_EQ(g.owner, (wins[0] >> i) & 1 ? u"NODEA" : u"NODEB");
      EXPECT_EQ(State((groups[size_t(i)] + u"R").c_str()), ClusterResourceOnlinePending) << "to come up on the winner";
    }
  }
}

// Everything the interface shows of the database, as text.
std::string Dump(ClusterDatabase& db, int64_t now) {
  std::string out;
  std::vector<NodeRecord> nodes;
  std::vector<GroupRecord> groups;
  std::vector<ResourceRecord> resources;
  std::vector<ResourceTypeRecord> types;
  EXPECT_EQ(db.ListNodes(now, &nodes), 0u);
  EXPECT_EQ(db.ListGroups(&groups), 0u);
  EXPECT_EQ(db.ListResources(u"", &resources), 0u);
  EXPECT_EQ(db.ListResourceTypes(&types), 0u);
  for (auto& n : nodes) out += "node " + ToUtf8(n.name) + " " + std::to_string(n.state) + " " + std::to_string(n.lease_until_ms) + "\n";
  for (auto& t : types) out += "type " + ToUtf8(t.name) + "\n";
  for (auto& g : groups)
    out += "group " + ToUtf8(g.name) + " " + ToUtf8(g.owner) + " " + std::to_string(g.epoch) + " " + ToUtf8(g.moving_to) +
           " " + std::to_string(g.state) + "\n";
  for (auto& r : resources) {
    out += "resource " + ToUtf8(r.name) + " " + ToUtf8(r.group) + " " + std::to_string(r.state);
    std::vector<std::u16string> list;
    EXPECT_EQ(db.ListDependencies(r.name, true, &list), 0u);
    for (auto& p : list) out += " dep " + ToUtf8(p);
    EXPECT_EQ(db.ListPossibleOwners(r.name, &list), 0u);
    for (auto& p : list) out += " owner " + ToUtf8(p);
    out += "\n";
  }
  int64_t seq = 0;
  EXPECT_EQ(db.LastChange(&seq), 0u);
  return out + "changes " + std::to_string(seq) + "\n";
}

// Every operation is one transaction: failing any one of its steps (the commit included) leaves the
// database exactly as it was, and the operation then succeeds when run again.
TEST_P(SqliteDatabaseTest, AFailureAtAnyStepChangesNothing) {
  MakeChain();
  std::u16string chosen;
  int64_t epoch = 0;
  bool pending = false;
  struct Op {
    const char* what;
    std::function<DWORD()> run;
  } ops[] = {
      {"create group", [&] { return db_->CreateGroup(u"G2", u"NODEB"); }},
      {"create resource", [&] { return db_->CreateResource(u"G2", u"X", u"Plain"); }},
      {"online chain", [&] { return db_->OnlineResource(u"SERVE", u"", &pending); }},
      {"begin move", [&] { return db_->BeginMove(u"G1", u"NODEB", now_, &chosen, &epoch); }},
      {"finish move", [&] { return db_->FinishMove(u"G1", epoch); }},
      {"offline chain", [&] { return db_->OfflineResource(u"DISK"); }},
      {"remove dependency", [&] { return db_->RemoveDependency(u"SERVE", u"POOL"); }},
      {"delete resource", [&] { return db_->DeleteResource(u"SERVE"); }},
      {"remove owner", [&] { return db_->RemovePossibleOwner(u"POOL", u"NODEC"); }},
      {"release lease", [&] { return db_->ReleaseLease(u"NODEC", now_); }},
      {"sweep", [&] { return db_->SweepLeases(now_ + kTtl + 1); }},
      {"evict", [&] { return db_->EvictNode(u"NODEC"); }},
      {"add node", [&] { return db_->AddNode(u"NODED"); }},
      {"rename resource", [&] { return db_->RenameResource(u"POOL", u"POOL2"); }},
  };
  for (const Op& op : ops) {
    int failures = 0;
    for (int n = 1;; ++n) {
      std::string before = Dump(*db_, now_);
      FailStepForTest(*db_, n);
      DWORD e = op.run();
      FailStepForTest(*db_, 0);
      if (e == ERROR_SUCCESS) break;
      ASSERT_EQ(e, ERROR_REGISTRY_IO_FAILED) << op.what << " failing at step " << n;
      ASSERT_EQ(Dump(*db_, now_), before) << op.what << " failing at step " << n;
      ++failures;
      ASSERT_LT(n, 1000) << op.what;
    }
    EXPECT_GT(failures, 0) << op.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DatabaseTest, ::testing::Values("sqlite", "etcd"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Stores, SqliteDatabaseTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zhk::cluster
