// The class registration in the node registry and "AdminExtensions" in the cluster registry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "cluster/tests/inprocess_cluster.h"
#include "fixture_extension.h"
#include "registry/store.h"

namespace {

using Bytes = std::vector<BYTE>;

// The UTF-16 bytes of the text, low byte first. No terminator is added: the cases write theirs
// out, which lets them leave some off.
Bytes Image(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(BYTE(c));
    b.push_back(BYTE(c >> 8));
  }
  return b;
}

// Brings together the two registries that registration touches: the in-process cluster's and a
// node store of the test's own.
class RegistrationTest : public zhk::cluster::InProcessClusterTest {
 protected:
  void SetUp() override {
    // The base goes first, because service_ and root_ below are used as soon as it returns. The
    // resource type has to exist before its key can be opened.
    InProcessClusterTest::SetUp();
    ASSERT_EQ(service_->db().CreateResourceType({kFixtureType, u"", 5000, 60000}), 0u);
    store_ = zhk::registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
    id_ = zhk::GuidToString(CLSID_CluAdmExFixture);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the global pointer, then the store, then the cluster
    // that supplied the directory.
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    InProcessClusterTest::TearDown();
  }
  // "AdminExtensions" of the fixture type: its bytes and type; false when absent.
  bool Value(Bytes* bytes, DWORD* type) {
    HKEY key = GetClusterResourceTypeKey(cluster_, kFixtureType, KEY_ALL_ACCESS);
    EXPECT_NE(key, nullptr);
    bytes->assign(4096, 0);
    DWORD size = 4096;
    LONG e = ClusterRegQueryValue(key, u"AdminExtensions", type, bytes->data(), &size);
    // Cuts the 4096-byte buffer down to the size reported, or to nothing when the query failed.
    bytes->resize(e == 0 ? size : 0);
    ClusterRegCloseKey(key);
    return e == 0;
  }
  void Put(const Bytes& bytes, DWORD type) {
    HKEY key = GetClusterResourceTypeKey(cluster_, kFixtureType, KEY_ALL_ACCESS);
    ASSERT_EQ(ClusterRegSetValue(key, u"AdminExtensions", type, bytes.data(), DWORD(bytes.size())), 0u);
    ClusterRegCloseKey(key);
  }
  // The default value (or `name`) of a key under the classes root; "<none>" when the key or value is absent.
  std::u16string Classes(const std::u16string& path, const std::u16string& name = u"") {
    zhk::registry::KeyId root = 0, key = 0;
    zhk::registry::Value v;
    std::u16string text;
    if (store_->RootKey(zhk::registry::Root::ClassesRoot, &root) || store_->OpenKey(root, path, &key) ||
        store_->GetValue(key, name, &v) || !v.AsString(&text))
      return u"<none>";
    return text;
  }
  std::unique_ptr<zhk::registry::Store> store_;
  std::u16string id_;
};

// Registers, reads back the keys one by one, then unregisters twice, since removing what isn't
// there must succeed as well.
TEST_F(RegistrationTest, ClassKeysWrittenAndRemoved) {
  ASSERT_EQ(UpdateClassRegistration(true), S_OK);
  const std::u16string clsid = u"CLSID\\" + id_;
  EXPECT_EQ(Classes(clsid), kFixtureDescription);
  EXPECT_EQ(Classes(clsid + u"\\ProgID"), kFixtureProgId);
  EXPECT_EQ(Classes(clsid + u"\\VersionIndependentProgID"), kFixtureProgId);
  // The path is that of the module holding the class table, found from the table's address, so it
  // is right wherever the test binary lies.
  EXPECT_EQ(Classes(clsid + u"\\InprocServer32"),
            zhk::FromUtf8(zhk::com::ModulePath(reinterpret_cast<const void*>(&CluAdmExModuleTable))));
  EXPECT_EQ(Classes(clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(Classes(kFixtureProgId), kFixtureDescription);
  EXPECT_EQ(Classes(std::u16string(kFixtureProgId) + u"\\CLSID"), id_);
  EXPECT_EQ(Classes(std::u16string(kFixtureProgId) + u"\\CurVer"), u"<none>") << "ProgID and its version-free one are one";
  zhk::registry::KeyId root = 0, key = 0;
  ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root), 0u);
  EXPECT_EQ(store_->OpenKey(root, clsid + u"\\TypeLib", &key), ERROR_FILE_NOT_FOUND) << "no type library";

  EXPECT_EQ(UpdateClassRegistration(false), S_OK);
  EXPECT_EQ(Classes(clsid), u"<none>");
  EXPECT_EQ(Classes(kFixtureProgId), u"<none>");
  EXPECT_EQ(UpdateClassRegistration(false), S_OK) << "also when absent";
}

TEST_F(RegistrationTest, AdminExtensionsCases) {
  const std::u16string other = u"{00000000-1111-2222-3333-444444444444}";
  // A lower-case copy of the id, used to check that an entry is recognised whatever its case, both
  // when adding and when removing.
  std::u16string lower = id_;
  for (char16_t& c : lower) c = char16_t(std::tolower(int(c)));
  struct Case {
    const char* what;
    bool present;
    Bytes before;
    DWORD before_type;
    bool add;
    Bytes after;
  };
  // Put together character by character, because a literal with embedded nuls would end at the
  // first one when made into a string.
  const Bytes id_only = Image(id_ + u'\0' + u'\0');
  Bytes odd = Image(other + u'\0' + u'\0');
  // Half a character at the end. The expected result drops it and keeps the entry in front of it.
  odd.push_back(0x41);
  // Each case gives the stored bytes before and after one call. Damaged input (an odd length,
  // missing terminators, another type) must keep the entry it holds and come out as a well-formed
  // multi-string.
  const Case cases[] = {
      {"absent, added", false, {}, 0, true, id_only},
      {"empty, added", true, {}, REG_MULTI_SZ, true, id_only},
      {"added twice", true, id_only, REG_MULTI_SZ, true, id_only},
      {"after another entry", true, Image(other + u'\0' + u'\0'), REG_MULTI_SZ, true,
       Image(other + u'\0' + id_ + u'\0' + u'\0')},
      {"present in other case", true, Image(lower + u'\0' + u'\0'), REG_MULTI_SZ, true, Image(lower + u'\0' + u'\0')},
      {"the only entry removed", true, id_only, REG_MULTI_SZ, false, {}},
      {"the id among others removed", true, Image(other + u'\0' + lower + u'\0' + u'\0'), REG_MULTI_SZ, false,
       Image(other + u'\0' + u'\0')},
      {"an absent id removed", true, Image(other + u'\0' + u'\0'), REG_MULTI_SZ, false, Image(other + u'\0' + u'\0')},
      {"of odd length", true, odd, REG_MULTI_SZ, true, Image(other + u'\0' + id_ + u'\0' + u'\0')},
      {"without its terminators", true, Image(other), REG_MULTI_SZ, true, Image(other + u'\0' + id_ + u'\0' + u'\0')},
      {"of another type", true, Image(other + u'\0'), REG_SZ, true, Image(other + u'\0' + id_ + u'\0' + u'\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = GetClusterResourceTypeKey(cluster_, kFixtureType, KEY_ALL_ACCESS);
    // Removes what the previous case left, so the cases don't depend on their order. The result is
    // ignored, as the value may not be there.
    ClusterRegDeleteValue(key, u"AdminExtensions");
    ClusterRegCloseKey(key);
    if (c.present) Put(c.before, c.before_type);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RegisterCluAdminExtension(cluster_, c.add), 0);
    // The type's name is printed for adding and removing alike, also when the value ends up as it
    // was.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  ZHK Fixture Type\n");
    Bytes bytes;
    DWORD type = 0;
    bool present = Value(&bytes, &type);
    if (!c.add && !c.present) {
      EXPECT_FALSE(present);
      continue;
    }
    EXPECT_TRUE(present) << "the value stays, of length 0 when nothing is left";
    EXPECT_EQ(bytes, c.after);
    // When the bytes were already right the type isn't checked. Otherwise the value was written,
    // and it must be a multi-string even where REG_SZ stood before.
    bool unchanged = c.present && c.before == c.after;
    if (!unchanged) {
      EXPECT_EQ(type, REG_MULTI_SZ);
    }
  }
  // A type the cluster does not know: its failure.
  EXPECT_EQ(AddAdminExtension(cluster_, u"No Such Type", CLSID_CluAdmExFixture), ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
