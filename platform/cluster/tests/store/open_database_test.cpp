#include "cluster/db/open_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "cluster/db/node_addresses.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "win32/errors.h"

namespace zhk::cluster {
namespace {

TEST(DatabaseLocationText, ReadsFilesAndEtcdClustersAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    const char* file;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"/var/lib/zhk/zclus.db", true, "/var/lib/zhk/zclus.db", {}},
      {"etcd:http://10.201.7.1:2379", true, "", {"http://10.201.7.1:2379"}},
      {"etcd:https://etcd-a.example:2379,http://[fd00::2]:2379,http://etcd-c/", true, "",
       {"https://etcd-a.example:2379", "http://[fd00::2]:2379", "http://etcd-c/"}},
      {"zclus.db", false, "", {}},                           // relative
      {"/var/lib/../zclus.db", false, "", {}},              // leaves its folder
      {"/var/lib/zhk/", false, "", {}},                     // a folder
      {"", false, "", {}},
      {"etcd:", false, "", {}},
      {"etcd:http://a:2379,", false, "", {}},               // an empty URL
      {"etcd:ftp://a:2379", false, "", {}},
      {"etcd:http://a:2379/v3/kv", false, "", {}},          // a path
      {"etcd:http://a:23x9", false, "", {}},
      {"etcd:http://a:123456", false, "", {}},
      {"etcd:http://-oProxy:2379", false, "", {}},
      {"etcd:http://a b:2379", false, "", {}},
      {"etcd:http://user@a:2379", false, "", {}},
      {"etcd:http://[fd00::2:2379", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DatabaseLocation where;
    std::string why;
    ASSERT_EQ(ParseDatabaseLocation(c.text, &where, &why), c.ok) << why;
    EXPECT_EQ(why.empty(), c.ok);
    EXPECT_EQ(where.file, c.file);
    EXPECT_EQ(where.endpoints, c.endpoints);
    if (c.ok) {
      EXPECT_EQ(where.Text(), c.text);  // what the node's parameters keep reads back the same
    }
  }
  EXPECT_EQ(EtcdPrefix(u"ZClus"), "/zhk/clusters/zclus/");
}

// Each store: a SQLite file, and a one-member etcd cluster (skipped without etcd).
class OpenDatabaseTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-opendb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    if (!GetParam()) {
      where_.file = dir_ + "/cluster.db";
      return;
    }
    std::string why;
    if (etcd::testing::EtcdProgram(&why).empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(etcd_.StartLoopback(1, &why)) << why;
    where_.endpoints = etcd_.ClientUrls();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  etcd::testing::EtcdCluster etcd_;
  DatabaseLocation where_;
};

INSTANTIATE_TEST_SUITE_P(Stores, OpenDatabaseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Etcd" : "Sqlite"; });

TEST_P(OpenDatabaseTest, OpensTheClusterItHoldsAndKeepsTheNodesAddresses) {
  DWORD e = 0;
  EXPECT_FALSE(OpenClusterDatabase(where_, u"ZCLUS", &e));
  EXPECT_EQ(e, DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(CreateClusterDatabase(where_, u"ZCLUS", {u"NODEA", u"NODEB", u"NODEC"}), ERROR_SUCCESS);
  EXPECT_EQ(CreateClusterDatabase(where_, u"ZCLUS", {u"NODEA"}), DWORD(ERROR_ALREADY_EXISTS));
  if (where_.etcd()) {
    // The cluster's keys lie under its name: another name finds nothing there, and a name that is not
    // one is refused before etcd is asked.
    EXPECT_FALSE(OpenClusterDatabase(where_, u"OTHER", &e));
    EXPECT_EQ(e, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(OpenClusterDatabase(where_, u"../zclus", &e));
    EXPECT_EQ(e, DWORD(ERROR_INVALID_PARAMETER));
  }
  // The cluster is reached by its name as a node is: a name no node could have makes no cluster, on
  // either store.
  for (const char16_t* bad : {u"a/b", u"Z CLUS", u"..", u"-oProxy", u"ZCLUSTERNAMETOOLONG", u""}) {
    DatabaseLocation other = where_;
    if (!other.etcd()) other.file = dir_ + "/other.db";
    EXPECT_EQ(CreateClusterDatabase(other, bad, {u"NODEA"}), DWORD(ERROR_INVALID_PARAMETER)) << ToUtf8(bad);
    if (!other.etcd()) {
      EXPECT_FALSE(std::filesystem::exists(other.file));
    }
  }
  auto db = OpenClusterDatabase(where_, where_.etcd() ? u"zclus" : u"", &e);
  ASSERT_TRUE(db) << e;
  std::u16string name;
  ASSERT_EQ(db->ClusterName(&name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"ZCLUS");

  ASSERT_EQ(SetNodeAddress(*db, {u"NODEA", "10.201.7.1", ""}), ERROR_SUCCESS);
  ASSERT_EQ(SetNodeAddress(*db, {u"nodec", "nodec.example", "zhkadm"}), ERROR_SUCCESS);
  // What the table of remote nodes would not take is not recorded.
  for (const NodeAddress& bad : std::vector<NodeAddress>{{u"NODEB", "-oProxyCommand=x", ""},
                                                         {u"NODEB", "10.0.0.2", "-lroot"},
                                                         {u"NODEB", "", "root"},
                                                         {u"../x", "10.0.0.2", ""}})
    EXPECT_EQ(SetNodeAddress(*db, bad), DWORD(ERROR_INVALID_PARAMETER)) << bad.address;
  // Another opening (another node's) reads them; NODEB, without one, is left out.
  auto other = OpenClusterDatabase(where_, u"ZCLUS", &e);
  ASSERT_TRUE(other) << e;
  std::vector<NodeAddress> addresses;
  ASSERT_EQ(ListNodeAddresses(*other, &addresses), ERROR_SUCCESS);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].node, u"NODEA");
  EXPECT_EQ(addresses[0].address, "10.201.7.1");
  EXPECT_EQ(addresses[0].ssh_user, "");
  EXPECT_EQ(addresses[1].node, u"NODEC");
  EXPECT_EQ(addresses[1].address, "nodec.example");
  EXPECT_EQ(addresses[1].ssh_user, "zhkadm");
  // A new address replaces the old; an empty one forgets it (also for a node that had none).
  ASSERT_EQ(SetNodeAddress(*db, {u"NODEC", "10.201.7.3", ""}), ERROR_SUCCESS);
  ASSERT_EQ(SetNodeAddress(*db, {u"NODEA", "", ""}), ERROR_SUCCESS);
  ASSERT_EQ(SetNodeAddress(*db, {u"NODEB", "", ""}), ERROR_SUCCESS);
  ASSERT_EQ(ListNodeAddresses(*other, &addresses), ERROR_SUCCESS);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].node, u"NODEC");
  EXPECT_EQ(addresses[0].address, "10.201.7.3");
  EXPECT_EQ(addresses[0].ssh_user, "");
}

// A database file that another user could write, or below a folder another user could rename, would
// tell every node's cluster service what to do: it is neither made nor opened there.
TEST_P(OpenDatabaseTest, AFileOthersCouldChangeIsNeitherMadeNorOpened) {
  if (where_.etcd()) GTEST_SKIP() << "a file's rule";
  const std::string open_dir = dir_ + "/open", open_file = open_dir + "/cluster.db";
  ASSERT_TRUE(std::filesystem::create_directory(open_dir));
  chmod(open_dir.c_str(), 0777);
  DatabaseLocation below{open_file, {}};
  std::string why;
  EXPECT_EQ(CreateClusterDatabase(below, u"ZCLUS", {u"NODEA"}, &why), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(why, "cannot make the cluster database " + open_file + ": the folder " + open_dir +
                     " can be written by every user (chmod go-w " + open_dir + ")");
  EXPECT_FALSE(std::filesystem::exists(open_file));

  // Made where it was safe, then opened once another user could write it, or its folder.
  chmod(open_dir.c_str(), 0755);
  ASSERT_EQ(CreateClusterDatabase(below, u"ZCLUS", {u"NODEA"}), ERROR_SUCCESS);
  DWORD e = 0;
  ASSERT_TRUE(OpenClusterDatabase(below, u"ZCLUS", &e));
  struct Case {
    mode_t folder, file;
    std::string why;
  } cases[] = {
      {0777, 0600,
       "the folder " + open_dir + " above the cluster database " + open_file +
           " can be written by every user (chmod go-w " + open_dir + ")"},
      {0755, 0666, "the cluster database " + open_file + " can be written by every user (chmod go-w " + open_file + ")"},
      {0755, 0660, "the cluster database " + open_file + " can be written by its group (chmod go-w " + open_file + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    chmod(open_dir.c_str(), c.folder);
    chmod(open_file.c_str(), c.file);
    why.clear();
    EXPECT_FALSE(OpenClusterDatabase(below, u"ZCLUS", &e, &why));
    EXPECT_EQ(e, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace zhk::cluster
