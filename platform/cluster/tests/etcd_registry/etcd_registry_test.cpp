// The registry store's contract over the etcd store, against a real etcd member (skipped, saying why,
// where there is no etcd to run), and what only the etcd store has.
#include "cluster/db/etcd/etcd_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "registry/tests/store_contract.h"

namespace zhk::cluster::etcd {
namespace {

using registry::KeyId;
using registry::Store;
using registry::StoreOptions;
using registry::Value;
using registry::contract::StoreContract;
using registry::contract::StoreKind;
using registry::contract::StoreMaker;

// One etcd member for the whole program, started by the first test that needs it.
struct SharedMember {
  std::unique_ptr<testing::EtcdCluster> cluster;
  std::string why;
  bool tried = false;

  const testing::EtcdCluster* Get(std::string* why_not) {
    if (!tried) {
      tried = true;
      cluster = std::make_unique<testing::EtcdCluster>();
      if (!cluster->StartLoopback(1, &why)) cluster.reset();
    }
    if (!cluster) *why_not = "no etcd member: " + why;
    return cluster.get();
  }
};
SharedMember g_member;

// Each test's store under a prefix of its own; the maker owns the clients of the stores it opens.
class EtcdMaker : public StoreMaker {
 public:
  std::string Prepare() override {
    std::string why;
    const testing::EtcdCluster* cluster = g_member.Get(&why);
    if (!cluster) return why;
    urls_ = cluster->ClientUrls();
    static std::atomic<int> next{0};
    prefix_ = "/zhk/test/registry/" + std::to_string(next++) + "/";
    return "";
  }
  std::unique_ptr<Store> Open(const StoreOptions&) override {
    clients_.push_back(std::make_unique<Client>(urls_, 5000));
    return std::make_unique<EtcdRegistry>(*clients_.back(), prefix_);
  }
  // A write is a single etcd transaction, preceded by at least one read.
  int FewestSteps() const override { return 2; }

  const std::string& prefix() const { return prefix_; }
  Client& client() { return *clients_.front(); }

 private:
  std::vector<std::string> urls_;
  std::string prefix_;
  std::vector<std::unique_ptr<Client>> clients_;
};

INSTANTIATE_TEST_SUITE_P(Store, StoreContract,
                         ::testing::Values(StoreKind{"Etcd", [] { return std::make_unique<EtcdMaker>(); }}),
                         registry::contract::StoreKindName);

class EtcdRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = maker_.Prepare(); !why.empty()) GTEST_SKIP() << why;
    store_ = maker_.Open({});
    ASSERT_EQ(store_->RootKey(registry::Root::LocalMachine, &hklm_), ERROR_SUCCESS);
  }

  EtcdMaker maker_;
  std::unique_ptr<Store> store_;
  KeyId hklm_ = 0;
};

// A tree of more keys than one transaction has operations goes in one delete all the same; every id
// of it answers ERROR_KEY_DELETED, through this connection and a fresh one.
TEST_F(EtcdRegistryTest, ALargeTreeGoesInOneDelete) {
  KeyId software = 0, top = 0;
  ASSERT_EQ(store_->CreateKey(hklm_, u"SOFTWARE", &software), ERROR_SUCCESS);
  const std::string tree = maker_.prefix() + "t/";
  auto count = [&] {
    RangeResult r;
    EXPECT_EQ(maker_.client().Range(tree, Client::PrefixEnd(tree), &r, 0, 0, true), ERROR_SUCCESS);
    return r.kvs.size();
  };
  const size_t before = count();
  ASSERT_EQ(store_->CreateKey(software, u"Big", &top), ERROR_SUCCESS);
  std::vector<KeyId> ids;
  for (int i = 0; i < 150; ++i) {
    KeyId k = 0;
    std::u16string path = u"k" + std::u16string(1, char16_t(u'A' + i % 26)) + u"\\" + FromUtf8(std::to_string(i));
    ASSERT_EQ(store_->CreateKey(top, path, &k), ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(k, u"v", Value::Dword(std::uint32_t(i))), ERROR_SUCCESS);
    ids.push_back(k);
  }
  EXPECT_EQ(store_->DeleteKey(software, u"Big", false), ERROR_ACCESS_DENIED);
  ASSERT_EQ(store_->DeleteKey(software, u"Big", true), ERROR_SUCCESS);
  EXPECT_EQ(count(), before) << "keys or values of the tree left in etcd";
  auto fresh = maker_.Open({});
  for (Store* s : {store_.get(), fresh.get()}) {
    Value v;
    EXPECT_EQ(s->GetValue(top, u"", &v), ERROR_KEY_DELETED);
    for (KeyId k : ids) ASSERT_EQ(s->GetValue(k, u"v", &v), ERROR_KEY_DELETED) << k;
  }
  KeyId again = 0;
  EXPECT_EQ(store_->OpenKey(software, u"Big", &again), ERROR_FILE_NOT_FOUND);
}

// A path of more missing keys than one transaction can make is refused whole; one fewer is made.
TEST_F(EtcdRegistryTest, APathTooLongForOneTransactionIsRefusedWhole) {
  auto path = [](int depth) {
    std::u16string p;
    for (int i = 0; i < depth; ++i) p += (i ? u"\\d" : u"d") + FromUtf8(std::to_string(i));
    return p;
  };
  KeyId key = 0;
  EXPECT_EQ(store_->CreateKey(hklm_, path(32), &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store_->OpenKey(hklm_, u"d0", &key), ERROR_FILE_NOT_FOUND);
  bool created = false;
  ASSERT_EQ(store_->CreateKey(hklm_, path(31), &key, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  std::u16string full;
  ASSERT_EQ(store_->KeyPath(key, &full), ERROR_SUCCESS);
  EXPECT_EQ(full, u"\\REGISTRY\\MACHINE\\" + path(31));
}

// The cluster registry's root: one key, the same from every opening, kept apart from the rest of the
// cluster's prefix.
TEST_F(EtcdRegistryTest, TheClusterRegistryHasOneRoot) {
  std::unique_ptr<EtcdRegistry> first, second;
  KeyId root = 0, again = 0;
  const std::string cluster = maker_.prefix() + "cluster/";
  ASSERT_EQ(OpenClusterRegistry(maker_.client(), cluster, &first, &root), ERROR_SUCCESS);
  ASSERT_EQ(first->SetValue(root, u"ClusterName", Value::Sz(u"ALPHA")), ERROR_SUCCESS);
  ASSERT_EQ(OpenClusterRegistry(maker_.client(), cluster, &second, &again), ERROR_SUCCESS);
  EXPECT_EQ(again, root);
  Value name;
  ASSERT_EQ(second->GetValue(again, u"clustername", &name), ERROR_SUCCESS);
  EXPECT_EQ(name, Value::Sz(u"ALPHA"));
  std::u16string path;
  ASSERT_EQ(second->KeyPath(again, &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"\\REGISTRY\\MACHINE\\Cluster");
  RangeResult outside;
  ASSERT_EQ(maker_.client().Range(cluster, Client::PrefixEnd(cluster), &outside, 0, 0, true), ERROR_SUCCESS);
  for (const KeyValue& kv : outside.kvs) EXPECT_EQ(kv.key.rfind(cluster + kClusterRegistryPrefix, 0), 0u) << kv.key;
}

// A store whose id counter went missing gives out no id again: new keys are refused, old ones stay.
TEST_F(EtcdRegistryTest, AMissingCounterIsRefusedNotStartedAgain) {
  KeyId key = 0;
  ASSERT_EQ(store_->CreateKey(hklm_, u"Kept", &key), ERROR_SUCCESS);
  ASSERT_EQ(maker_.client().DeleteRange(maker_.prefix() + "next", ""), ERROR_SUCCESS);
  auto fresh = maker_.Open({});
  KeyId machine = 0, other = 0;
  ASSERT_EQ(fresh->RootKey(registry::Root::LocalMachine, &machine), ERROR_SUCCESS);
  EXPECT_EQ(fresh->CreateKey(machine, u"New", &other), ERROR_REGISTRY_CORRUPT);
  ASSERT_EQ(fresh->OpenKey(machine, u"kept", &other), ERROR_SUCCESS);
  EXPECT_EQ(other, key);
}

// A connection that walked a path before finds the keys another connection put there since, not the
// ones it met.
TEST_F(EtcdRegistryTest, WalksFindKeysMadeAgainElsewhere) {
  KeyId old_key = 0, new_key = 0, found = 0;
  ASSERT_EQ(store_->CreateKey(hklm_, u"Cluster\\Resources\\Disk\\Parameters", &old_key), ERROR_SUCCESS);
  ASSERT_EQ(store_->OpenKey(hklm_, u"cluster\\resources\\disk\\parameters", &found), ERROR_SUCCESS);
  ASSERT_EQ(found, old_key);
  auto other = maker_.Open({});
  KeyId machine = 0;
  ASSERT_EQ(other->RootKey(registry::Root::LocalMachine, &machine), ERROR_SUCCESS);
  ASSERT_EQ(other->DeleteKey(machine, u"Cluster\\Resources", true), ERROR_SUCCESS);
  ASSERT_EQ(other->CreateKey(machine, u"Cluster\\Resources\\Disk\\Parameters", &new_key), ERROR_SUCCESS);
  ASSERT_NE(new_key, old_key);
  ASSERT_EQ(store_->OpenKey(hklm_, u"Cluster\\Resources\\Disk\\Parameters", &found), ERROR_SUCCESS);
  EXPECT_EQ(found, new_key);
  ASSERT_EQ(other->DeleteKey(machine, u"Cluster\\Resources\\Disk", true), ERROR_SUCCESS);
  EXPECT_EQ(store_->OpenKey(hklm_, u"Cluster\\Resources\\Disk\\Parameters", &found), ERROR_FILE_NOT_FOUND);
  bool created = false;
  ASSERT_EQ(store_->CreateKey(hklm_, u"Cluster\\Resources\\Disk\\Parameters", &found, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_NE(found, new_key);
}

// Two prefixes are two registries; the node-only parts answer that they are not there.
TEST_F(EtcdRegistryTest, PrefixesAreSeparateAndThereIsNoEventLog) {
  KeyId key = 0;
  ASSERT_EQ(store_->CreateKey(hklm_, u"Cluster\\Resources", &key), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"Name", Value::Sz(u"Disk 1")), ERROR_SUCCESS);
  EtcdRegistry other(maker_.client(), maker_.prefix() + "other/");
  KeyId machine = 0, opened = 0;
  ASSERT_EQ(other.RootKey(registry::Root::LocalMachine, &machine), ERROR_SUCCESS);
  EXPECT_EQ(other.OpenKey(machine, u"Cluster", &opened), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(store_->OpenKey(hklm_, u"CLUSTER\\resources", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, key);

  EXPECT_EQ(store_->AppendEvent(registry::EventRecord{}), -1);
  EXPECT_TRUE(store_->ReadEvents().empty());
  EXPECT_EQ(store_->ClearEvents(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(store_->Flush(), ERROR_SUCCESS);
  EXPECT_TRUE(store_->path().empty());
}

// Without etcd every operation fails with the client's error; nothing is answered as done.
TEST(EtcdRegistryUnreachable, OperationsFailWithTheClientsError) {
  Client nowhere({"http://127.0.0.1:1"}, 1000);
  EtcdRegistry store(nowhere, "/zhk/test/unreachable/");
  KeyId key = 0;
  bool created = true;
  EXPECT_EQ(store.RootKey(registry::Root::LocalMachine, &key), ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(store.CreateKey(registry::kRegistryKey, u"MACHINE\\X", &key, &created), ERROR_CONNECTION_REFUSED);
  Value v;
  EXPECT_EQ(store.GetValue(registry::kRegistryKey, u"x", &v), ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(store.SetValue(registry::kRegistryKey, u"x", Value::Dword(1)), ERROR_CONNECTION_REFUSED);
}

}  // namespace
}  // namespace zhk::cluster::etcd
