// Resource types and Cluster Administrator extensions registered by the engine in a cluster of this
// process: a second registration changes nothing, and unregistration takes them out again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/tests/inprocess_cluster.h"
#include "registry/store.h"
#include "setup/kolreg/engine.h"
#include "setup/kolreg/kolreg.h"

namespace {

constexpr const char16_t* kExtensionType = u"ZHK Fixture Type";
constexpr const char* kFixtureClsid = "{C1A2D3E4-0F10-4A5B-8C9D-7E6F50413201}";

// Pairs the in-process cluster with a registry store for the node, so that one run of the engine
// can be checked on both sides.
class KolregClusterTest : public zhk::cluster::InProcessClusterTest {
 protected:
  void SetUp() override {
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    InProcessClusterTest::SetUp();
    store_ = zhk::registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
    file_ = base_ + "/zizaru.ini";
    zhk::kolreg::SetMessageSink([this](const zhk::kolreg::Message& m) { ids_.push_back(m.id); });
  }
  // The sink captures this and the node store is a bare pointer to what store_ owns, so both are
  // cleared before store_ and the cluster go.
  void TearDown() override {
    zhk::kolreg::SetMessageSink(nullptr);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    InProcessClusterTest::TearDown();
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // engine reads it; each call replaces the file.
  void WriteFile(const std::string& text) { std::ofstream(file_, std::ios::trunc) << text; }

  // The types of the cluster, by name.
  std::vector<std::u16string> Types() {
    std::vector<std::u16string> names;
    std::vector<zhk::cluster::ResourceTypeRecord> types;
    EXPECT_EQ(service_->db().ListResourceTypes(&types), 0u);
    for (const auto& t : types) names.push_back(t.name);
    return names;
  }
  // "AdminExtensions" of the extension's type as its entries; {"<none>"} when the value is absent.
  std::vector<std::u16string> AdminExtensions() {
    HKEY key = GetClusterResourceTypeKey(cluster_, kExtensionType, KEY_ALL_ACCESS);
    EXPECT_NE(key, nullptr);
    std::vector<BYTE> bytes(4096);
    DWORD type = 0, size = DWORD(bytes.size());
    LONG e = ClusterRegQueryValue(key, u"AdminExtensions", &type, bytes.data(), &size);
    ClusterRegCloseKey(key);
    if (e != 0) return {u"<none>"};
    std::vector<std::u16string> entries;
    std::u16string current;
    // Rebuilds UTF-16 units low byte first and cuts at each zero; an odd last byte is skipped.
    // Empty pieces give no entry, so the closing second zero adds nothing: A,0,B,0,0 gives A and
    // B, and a lone terminator gives an empty list.
    for (DWORD i = 0; i + 1 < size; i += 2) {
      char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
      if (c == 0) {
        if (!current.empty()) entries.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return entries;
  }

  std::unique_ptr<zhk::registry::Store> store_;
  std::string file_;
  // Message ids in order of arrival; tests clear it between steps to check each step alone.
  std::vector<int> ids_;
};

TEST_F(KolregClusterTest, ResourceTypeRegisteredTwiceExistsOnce) {
  // The spaces around the display name are there to be trimmed: the type key must hold it without
  // them.
  WriteFile("[RESTYPE]\nRES1=ZHK Setup Type, ZHK Setup Display ,KeloSetupType.dll\n");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ProcessZIZARUFile(1, 1, file_.c_str()), 0);
  }
  // With success messages switched on, 14 comes twice: a type that already exists counts as
  // registered.
  EXPECT_EQ(ids_, (std::vector<int>{14, 14}));
  std::vector<zhk::cluster::ResourceTypeRecord> types;
  ASSERT_EQ(service_->db().ListResourceTypes(&types), 0u);
  int found = 0;
  for (const auto& t : types) {
    if (t.name != u"ZHK Setup Type") continue;
    ++found;
    EXPECT_EQ(t.dll, u"KeloSetupType.dll");
    // The entry has no field for the two intervals, so registration has to supply them.
    EXPECT_EQ(t.looks_alive_ms, 5000u);
    EXPECT_EQ(t.is_alive_ms, 60000u);
  }
  EXPECT_EQ(found, 1);
  // The display name is the type key's "Name".
  HKEY key = GetClusterResourceTypeKey(cluster_, u"ZHK Setup Type", KEY_READ);
  ASSERT_NE(key, nullptr);
  WCHAR name[64] = {};
  DWORD type = 0, size = sizeof name;
  EXPECT_EQ(ClusterRegQueryValue(key, u"Name", &type, reinterpret_cast<BYTE*>(name), &size), 0);
  EXPECT_EQ(std::u16string(name), u"ZHK Setup Display");
  ClusterRegCloseKey(key);

  // Unregistering twice: the second finds no type, which counts as done.
  ids_.clear();
  EXPECT_EQ(UnregisterZIZARUFile(1, file_.c_str()), 0);
  EXPECT_EQ(UnregisterZIZARUFile(1, file_.c_str()), 0);
  EXPECT_EQ(ids_, (std::vector<int>{28, 28}));
  for (const auto& t : Types()) EXPECT_NE(t, u"ZHK Setup Type");
}

TEST_F(KolregClusterTest, ResourceTypeFailures) {
  // A type of resources that exist cannot go; without a cluster nothing can be registered.
  ASSERT_EQ(service_->db().CreateGroup(u"G", u"NODEA"), 0u);
  ASSERT_EQ(service_->db().CreateResource(u"G", u"R", u"Plain"), 0u);
  WriteFile("[RESTYPE]\nRES1=Plain,Plain,\n");
  EXPECT_EQ(UnregisterZIZARUFile(0, file_.c_str()), 10);
  // 27 is the entry's failure, and 0 the id of the section message that unregistration adds after
  // it.
  EXPECT_EQ(ids_, (std::vector<int>{27, 0}));
  // Dropping the service takes the cluster away, so this half must follow the steps that use
  // service_->db().
  service_.reset();
  ids_.clear();
  WriteFile("[RESTYPE]\nRES1=Other,Other,Other.dll\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 10);
  EXPECT_EQ(ids_, std::vector<int>{13});
}

TEST_F(KolregClusterTest, AdminExtensionRegisteredTwiceAppearsOnce) {
  ASSERT_EQ(service_->db().CreateResourceType({kExtensionType, u"", 5000, 60000}), 0u);
  WriteFile("[RESEXTEND]\nRES1=" + std::string(ZHK_CLUADMEX_FIXTURE) + "\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 0);
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 0);
  // Success is silent when the second argument is 0, so no ids means that neither run reported a
  // failure.
  EXPECT_TRUE(ids_.empty());
  EXPECT_EQ(AdminExtensions(), std::vector<std::u16string>{zhk::FromUtf8(kFixtureClsid)});
  // The module's classes are registered too.
  zhk::registry::KeyId classes = 0, key = 0;
  ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), 0u);
  EXPECT_EQ(store_->OpenKey(classes, u"CLSID\\" + zhk::FromUtf8(kFixtureClsid), &key), 0u);

  EXPECT_EQ(UnregisterZIZARUFile(1, file_.c_str()), 0);
  EXPECT_EQ(ids_, (std::vector<int>{30, 17}));  // the extension, then its classes
  EXPECT_EQ(AdminExtensions(), std::vector<std::u16string>{});
  EXPECT_NE(store_->OpenKey(classes, u"CLSID\\" + zhk::FromUtf8(kFixtureClsid), &key), 0u);
}

TEST_F(KolregClusterTest, ExtensionFailures) {
  // No such type: the extension's own registration fails after its classes were registered.
  WriteFile("[RESEXTEND]\nRES1=" + std::string(ZHK_CLUADMEX_FIXTURE) + "\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 11);
  EXPECT_EQ(ids_, std::vector<int>{15});
  ids_.clear();
  WriteFile("[RESEXTEND]\nRES1=" + base_ + "/missing.so\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 11);
  // A module that cannot be located gives 10 and then the entry's 15; above, where the module's
  // classes did register, 15 comes alone.
  EXPECT_EQ(ids_, (std::vector<int>{10, 15}));
}

}  // namespace
