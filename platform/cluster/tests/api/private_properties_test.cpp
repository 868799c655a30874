// Private properties of resources, resource types, groups and nodes kept by the cluster service in
// each object's "Parameters" key; 5024 for a set on an online resource; the cluster's name at the
// root of the cluster registry; resource-type keys; the library's message texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/tests/inprocess_cluster.h"
#include "win32/message.h"

namespace zhk::cluster {
namespace {

using ControlFn = std::function<DWORD(DWORD code, void* in, DWORD in_size, void* out, DWORD room, DWORD* returned)>;

// Stores private properties through the control calls and checks them by two paths: as a property
// list through the same controls, and as plain values through the cluster registry, so that a list
// kept in the wrong key shows. Get serves the first path and ParameterText the second. The tests
// then go the other way, writing a registry value and reading it through a control, and also cover
// the answers for absent objects, null handles and handles of the wrong kind. Each test makes the
// groups and resources it uses and closes its handles at the end.
class PrivatePropertiesTest : public InProcessClusterTest {
 protected:
  // The value `name` of "KEY\Parameters" read through the cluster registry, as a string.
  std::u16string ParameterText(const std::u16string& key_path, const char16_t* name) {
    HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), params = nullptr;
    std::u16string text;
    // A missing key and a missing value both leave `text` empty, so callers can take u"" as "not
    // stored".
    if (ClusterRegOpenKey(root, (key_path + u"\\Parameters").c_str(), KEY_ALL_ACCESS, &params) == 0) {
      WCHAR buffer[128] = {};
      // One WCHAR is held back from the size offered: at most 254 of the 256 bytes are filled, and
      // the zeroed last one ends the string even if the value was stored without a terminator.
      DWORD type = 0, size = sizeof buffer - sizeof(WCHAR);
      if (ClusterRegQueryValue(params, name, &type, reinterpret_cast<BYTE*>(buffer), &size) == 0) text = buffer;
      ClusterRegCloseKey(params);
    }
    ClusterRegCloseKey(root);
    return text;
  }
  static std::map<std::u16string, Property> Get(const ControlFn& control, DWORD object) {
    // Eight bytes hold an empty list (4 bytes) but no list with a property in it, so a filled list
    // takes the ERROR_MORE_DATA path below and an empty one is read in a single call.
    std::vector<uint8_t> out(8);
    DWORD returned = 0;
    // The object kind goes in the top byte of the control code and the function below it; that
    // lets one helper serve all four kinds.
    DWORD code = object << 24 | CLUSCTL_FUNCTION_GET_PRIVATE_PROPERTIES;
    DWORD e = control(code, nullptr, 0, out.data(), DWORD(out.size()), &returned);
    if (e == ERROR_MORE_DATA) {
      // After ERROR_MORE_DATA `returned` is the size needed, and the second call gets a buffer of
      // just that size.
      out.assign(returned, 0);
      e = control(code, nullptr, 0, out.data(), DWORD(out.size()), &returned);
    }
    EXPECT_EQ(e, 0u);
    std::vector<Property> props;
    // Only the `returned` bytes are parsed: the parser refuses bytes after the last property, so
    // passing the whole buffer would fail for an empty list.
    EXPECT_EQ(ParsePropertyList(out.data(), returned, &props), 0u);
    std::map<std::u16string, Property> by_name;
    for (auto& p : props) by_name[p.name] = p;
    return by_name;
  }
};

// The same four controls on each kind of object, kept in the object's own "Parameters" key.
TEST_F(PrivatePropertiesTest, EveryObjectKindKeepsItsOwnParameters) {
  HGROUP group = CreateClusterGroup(cluster_, u"G1");
  ASSERT_NE(group, nullptr);
  HRESOURCE resource = CreateClusterResource(group, u"\\\\SRV\\DISK", u"Plain", 0);
  ASSERT_NE(resource, nullptr);
  HNODE node = OpenClusterNode(cluster_, u"NODEB");
  ASSERT_NE(node, nullptr);
  struct Case {
    const char* what;
    DWORD object;
    std::u16string key_path;
    ControlFn control;
  };
  // The lambdas hold the handles by reference, so these must stay open until the loop over the
  // cases is done.
  const Case cases[] = {
      {"resource", CLUS_OBJECT_RESOURCE, ResourceKeyPath(u"\\\\SRV\\DISK"),
       [&](DWORD c, void* i, DWORD is, void* o, DWORD r, DWORD* n) {
         return ClusterResourceControl(resource, nullptr, c, i, is, o, r, n);
       }},
      {"resource type", CLUS_OBJECT_RESOURCE_TYPE, u"ResourceTypes\\Plain",
       [&](DWORD c, void* i, DWORD is, void* o, DWORD r, DWORD* n) {
         // The type is named in lower case here while its key path says "Plain": the lookup must
         // ignore case.
         return ClusterResourceTypeControl(cluster_, u"plain", nullptr, c, i, is, o, r, n);
       }},
      {"group", CLUS_OBJECT_GROUP, u"Groups\\G1",
       [&](DWORD c, void* i, DWORD is, void* o, DWORD r, DWORD* n) {
         return ClusterGroupControl(group, nullptr, c, i, is, o, r, n);
       }},
      {"node", CLUS_OBJECT_NODE, u"Nodes\\NODEB",
       [&](DWORD c, void* i, DWORD is, void* o, DWORD r, DWORD* n) {
         return ClusterNodeControl(node, nullptr, c, i, is, o, r, n);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD returned = 0;
    std::vector<uint8_t> out(512);
    // Nothing yet: an empty list, and no names.
    EXPECT_TRUE(Get(c.control, c.object).empty());
    ASSERT_EQ(c.control(c.object << 24 | CLUSCTL_FUNCTION_ENUM_PRIVATE_PROPERTIES, nullptr, 0, out.data(), 512,
                        &returned),
              0u);
    EXPECT_EQ(returned, 4u) << "the end mark alone";

    PropertyListBuilder b;
    b.AddString(u"ClientList", u"NODEA NODEB");
    b.AddDword(u"Timeout", 30);
    // The list takes 112 bytes: 4 for the count, 32 + 32 + 4 for "ClientList" (22 bytes of name
    // padded to 24, 24 of text) and 8 + 16 + 8 + 4 + 4 for "Timeout".
    std::vector<uint8_t> list = b.Finish();
    EXPECT_EQ(c.control(c.object << 24 | CLUSCTL_FUNCTION_VALIDATE_PRIVATE_PROPERTIES, list.data(),
                        DWORD(list.size()), nullptr, 0, &returned),
              0u);
    EXPECT_TRUE(Get(c.control, c.object).empty()) << "validation stores nothing";
    ASSERT_EQ(c.control(c.object << 24 | CLUSCTL_FUNCTION_SET_PRIVATE_PROPERTIES, list.data(), DWORD(list.size()),
                        nullptr, 0, &returned),
              0u);
    auto got = Get(c.control, c.object);
    std::u16string text;
    DWORD dword = 0;
    // The size is asserted before the lookups because operator[] on the map adds an entry for a
    // name that is absent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[u"ClientList"].AsString(&text));
    EXPECT_EQ(text, u"NODEA NODEB");
    EXPECT_TRUE(got[u"Timeout"].AsDword(&dword));
    EXPECT_EQ(dword, 30u);
    EXPECT_EQ(ParameterText(c.key_path, u"ClientList"), u"NODEA NODEB");

    // A malformed list is refused with 13 and stores nothing; a code of another object kind with 1.
    PropertyListBuilder bad;
    bad.AddString(u"Extra", u"x");
    list = bad.Finish();
    // The low byte of the count now promises two properties where one follows.
    list[0] = 2;
    EXPECT_EQ(c.control(c.object << 24 | CLUSCTL_FUNCTION_SET_PRIVATE_PROPERTIES, list.data(), DWORD(list.size()),
                        nullptr, 0, &returned),
              ERROR_INVALID_DATA);
    EXPECT_EQ(ParameterText(c.key_path, u"Extra"), u"");
    // A node gets a group's code and the others get a node's, so the kind in the code never
    // matches the object.
    DWORD other = c.object == CLUS_OBJECT_NODE ? CLUS_OBJECT_GROUP : CLUS_OBJECT_NODE;
    EXPECT_EQ(c.control(other << 24 | CLUSCTL_FUNCTION_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(), 512, &returned),
              ERROR_INVALID_FUNCTION);
  }
  // Objects that are not there.
  DWORD returned = 0;
  EXPECT_EQ(ClusterResourceTypeControl(cluster_, u"Nope", nullptr, CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES,
                                       nullptr, 0, nullptr, 0, &returned),
            ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(ClusterNetworkControl(nullptr, nullptr, CLUSCTL_NETWORK_GET_PRIVATE_PROPERTIES, nullptr, 0, nullptr, 0,
                                  &returned),
            ERROR_CLUSTER_NETWORK_NOT_FOUND);
  EXPECT_EQ(ClusterNetInterfaceControl(nullptr, nullptr, CLUSCTL_NETINTERFACE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                       nullptr, 0, &returned),
            ERROR_CLUSTER_NETINTERFACE_NOT_FOUND);
  // A live handle of another kind is refused as a handle, before any group is looked for.
  EXPECT_EQ(ClusterGroupControl(reinterpret_cast<HGROUP>(node), nullptr, CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES,
                                nullptr, 0, nullptr, 0, &returned),
            ERROR_INVALID_HANDLE);
  CloseClusterNode(node);
  CloseClusterResource(resource);
  CloseClusterGroup(group);
}

// A set on an online resource is stored and answers 5024; validation and offline sets answer 0.
TEST_F(PrivatePropertiesTest, SetOnAnOnlineResourceIsStoredWith5024) {
  HGROUP group = CreateClusterGroup(cluster_, u"G1");
  HRESOURCE r = CreateClusterResource(group, u"R1", u"Plain", 0);
  ASSERT_TRUE(group && r);
  // Each call below passes a different value, so the text read back tells which of the sets was
  // the last one stored.
  auto set = [&](DWORD code, const char16_t* value) {
    PropertyListBuilder b;
    b.AddString(u"Path", value);
    std::vector<uint8_t> list = b.Finish();
    DWORD returned = 0;
    return ClusterResourceControl(r, nullptr, code, list.data(), DWORD(list.size()), nullptr, 0, &returned);
  };
  EXPECT_EQ(set(CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, u"offline"), 0u);
  ASSERT_EQ(OnlineClusterResource(r), 0u);
  // The state is asserted first, since the 5024 below depends on the resource being online and not
  // just on its having been asked to go online.
  ASSERT_EQ(GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
  EXPECT_EQ(set(CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, u"checked"), 0u);
  EXPECT_EQ(set(CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, u"online"), ERROR_RESOURCE_PROPERTIES_STORED);
  // Reading "online", and not "offline" or "checked", shows that 5024 reports a completed store
  // and that the validation before it wrote nothing that lasted.
  EXPECT_EQ(ParameterText(ResourceKeyPath(u"R1"), u"Path"), u"online");
  // Common properties are not private ones: 0 as before.
  PropertyListBuilder common;
  common.AddDword(u"RestartAction", 1);
  std::vector<uint8_t> list = common.Finish();
  DWORD returned = 0;
  EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, list.data(),
                                   DWORD(list.size()), nullptr, 0, &returned),
            0u);
  ASSERT_EQ(OfflineClusterResource(r), 0u);
  EXPECT_EQ(set(CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, u"again"), 0u);
  CloseClusterResource(r);
  CloseClusterGroup(group);
}

TEST_F(PrivatePropertiesTest, ClusterNameAndResourceTypeKeys) {
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS);
  WCHAR text[64] = {};
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(ClusterRegQueryValue(root, u"ClusterName", &type, reinterpret_cast<BYTE*>(text), &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u"ZCLUS");
  // The size counts bytes with the terminator: (5 + 1) * 2 = 12 for "ZCLUS".
  EXPECT_EQ(size, 12u);
  ClusterRegCloseKey(root);

  // The type's key, where its "Parameters" live; the type's controls read what was written there.
  HKEY key = GetClusterResourceTypeKey(cluster_, u"PLAIN", KEY_ALL_ACCESS), params = nullptr;
  ASSERT_NE(key, nullptr) << GetLastError();
  DWORD disposition = 0;
  ASSERT_EQ(ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &params, &disposition), 0);
  const char16_t list[] = u"NODEA";
  // sizeof takes in the terminator of the array, so 12 bytes are stored for the five characters.
  ASSERT_EQ(ClusterRegSetValue(params, u"ClientList", REG_SZ, reinterpret_cast<const BYTE*>(list), sizeof list), 0u);
  std::vector<uint8_t> out(256);
  DWORD returned = 0;
  // The value was written past the controls, so finding it here shows that they read the registry
  // key itself. The list needs 60 bytes and fits the buffer, so one call is enough.
  ASSERT_EQ(ClusterResourceTypeControl(cluster_, u"Plain", nullptr, CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES,
                                       nullptr, 0, out.data(), 256, &returned),
            0u);
  std::vector<Property> props;
  ASSERT_EQ(ParsePropertyList(out.data(), returned, &props), 0u);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].name, u"ClientList");
  ClusterRegCloseKey(params);
  ClusterRegCloseKey(key);
  EXPECT_EQ(GetClusterResourceTypeKey(cluster_, u"Nope", KEY_ALL_ACCESS), nullptr);
  // GetLastError is read right after the failed call, as a later call may overwrite it.
  EXPECT_EQ(GetLastError(), ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetClusterResourceTypeKey(nullptr, u"Plain", KEY_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The cluster's own codes have texts in the library's message table; the system has those it shares.
TEST(ClusterTexts, LibraryTableAndSystemTexts) {
  HMODULE module = zhk::win32::FindMessageModule(u"CLUSAPI.DLL");
  ASSERT_NE(module, nullptr);
  for (DWORD code : {ERROR_DEPENDENT_RESOURCE_EXISTS, ERROR_GROUP_NOT_FOUND, ERROR_CLUSTER_NODE_NOT_FOUND,
                     ERROR_CLUSTER_NETWORK_NOT_FOUND, ERROR_CLUSTER_NETINTERFACE_NOT_FOUND,
                     ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND}) {
    SCOPED_TRACE(code);
    // These codes must be absent from the system's table, so that the text found next can only
    // come from the library's module.
    EXPECT_EQ(zhk::win32::SystemMessageText(code), nullptr);
    WCHAR buffer[256];
    // No insert arguments are passed, so inserts have to be ignored. The result is the number of
    // characters written, and 0 would mean that no text was found.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0, buffer,
                             256, nullptr),
              10u);
  }
  for (DWORD code : {5u, 13u, 87u, 170u, 1213u, 5019u, 5024u}) {
    SCOPED_TRACE(code);
    EXPECT_NE(zhk::win32::SystemMessageText(code), nullptr);
  }
}

}  // namespace
}  // namespace zhk::cluster
