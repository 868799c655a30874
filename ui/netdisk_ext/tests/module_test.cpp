// The module: its registration under the snapshot console's node types, its About texts, the snap-in
// object's notifications and status texts.
#include "base/guid.h"
#include "base/strings.h"
#include "win32/registry.h"
#include "netdisk_ext/tests/ext_fixture.h"

namespace zhk::netdisk_ext {
namespace {

const std::u16string kMe = GuidToString(CLSID_KeloExt);

// For the snapshot type and u"ToolBar" this gives the NodeTypes key, the type's GUID, then
// \Extensions\ToolBar. The extension's class id is a value name inside that key, not a subkey.
std::u16string ExtensionKey(SnapshotNodeType type, const char16_t* kind) {
  return u"Software\\Microsoft\\MMC\\NodeTypes\\" + GuidToString(kSnapshotNodeTypes[type]) + u"\\Extensions\\" + kind;
}
// Asks for type and size without reading the data. The answer is false for a key that cannot be
// opened as well as for a missing value or one that is not REG_SZ, so a caller that must tell
// these apart also needs KeyExists().
bool HasValue(const std::u16string& key, const std::u16string& name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool found = RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
  RegCloseKey(k);
  return found;
}
bool KeyExists(const std::u16string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

class ModuleTest : public testing::ExtFixture {};

// The fixture's SetUp() has already registered the module, so the test begins by looking at the
// result: two node types with four kinds each, eight values in all.
TEST_F(ModuleTest, RegistrationWritesTheValueInEachExtensionKeyThatExistsAndRemovesIt) {
  const char16_t* kinds[] = {u"NameSpace", u"PropertySheet", u"ContextMenu", u"ToolBar"};
  for (SnapshotNodeType type : {kVirtualDiskNodeType, kSnapshotNodeType}) {
    for (const char16_t* kind : kinds) {
      SCOPED_TRACE(zhk::ToUtf8(kind));
      EXPECT_TRUE(HasValue(ExtensionKey(type, kind), kMe));
    }
  }
  const std::u16string snapin = u"Software\\Microsoft\\MMC\\SnapIns\\" + kMe;
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, snapin.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR text[128] = {};
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(k, u"NameString", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"Zuruded Oroz Eraroru Extensions");
  // The size is both input and output in bytes. After the first query it holds the length of the
  // name, at most 64 bytes for 31 characters and the terminator, while a braced class id needs 78.
  // Without this line the second query could fail with ERROR_MORE_DATA.
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(k, u"About", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), GuidToString(CLSID_KeloExtAbout));
  RegCloseKey(k);

  // Unregistered: the values and the snap-in key go; the snapshot console's keys stay.
  void* module = dlopen(zhk::netdisk::testing::RealPath(ZHK_KELOEXT).c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr);
  auto unregister = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllUnregisterServer"));
  auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
  ASSERT_EQ(unregister(), S_OK);
  // Both checks are needed: HasValue() would also be false if unregistering had deleted the whole
  // key, which belongs to the snapshot console.
  for (SnapshotNodeType type : {kVirtualDiskNodeType, kSnapshotNodeType}) {
    for (const char16_t* kind : kinds) {
      EXPECT_TRUE(KeyExists(ExtensionKey(type, kind)));
      EXPECT_FALSE(HasValue(ExtensionKey(type, kind), kMe));
    }
  }
  EXPECT_FALSE(KeyExists(snapin));
  IUnknown* object = nullptr;
  EXPECT_NE(CoCreateInstance(CLSID_KeloExt, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);

  // A key the snapshot console did not make is passed over.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, ExtensionKey(kSnapshotNodeType, u"ToolBar").c_str()), ERROR_SUCCESS);
  // Registration must still answer S_OK with one of the eight keys gone.
  ASSERT_EQ(reg(), S_OK);
  EXPECT_FALSE(KeyExists(ExtensionKey(kSnapshotNodeType, u"ToolBar")));
  // These two neighbours, the same type with another kind and another type with the same kind,
  // show that just the missing key was skipped.
  EXPECT_TRUE(HasValue(ExtensionKey(kSnapshotNodeType, u"ContextMenu"), kMe));
  EXPECT_TRUE(HasValue(ExtensionKey(kVirtualDiskNodeType, u"ToolBar"), kMe));
  ASSERT_EQ(CoCreateInstance(CLSID_KeloExt, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  // The object goes before dlclose(), since its Release() is code inside the module.
  object->Release();
  dlclose(module);
}

TEST_F(ModuleTest, AboutTexts) {
  ISnapinAbout* about = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KeloExtAbout, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout,
                             reinterpret_cast<void**>(&about)),
            S_OK);
  // The caller owns the returned string, so it is copied first and then freed with CoTaskMemFree.
  // A null string becomes an empty one and fails the comparison instead of crashing.
  auto text = [](HRESULT hr, LPOLESTR s) {
    EXPECT_EQ(hr, S_OK);
    std::u16string out = s != nullptr ? s : u"";
    CoTaskMemFree(s);
    return out;
  };
  LPOLESTR s = nullptr;
  // The call stands in a statement of its own. Written as an argument next to s, it could be
  // evaluated after s had been read, because C++ does not fix the order of arguments.
  HRESULT hr = about->GetSnapinDescription(&s);
  EXPECT_EQ(text(hr, s), u"Use the Zuruded Oroz Eraroru Extension to manage network disks.");
  hr = about->GetSnapinVersion(&s);
  EXPECT_EQ(text(hr, s), u"1.0");
  hr = about->GetProvider(&s);
  EXPECT_EQ(text(hr, s), u"Korvane Computer Corporation");
  HICON icon = nullptr;
  EXPECT_EQ(about->GetSnapinImage(&icon), S_OK);
  EXPECT_NE(icon, nullptr);
  about->Release();
}

// Inside the snapshot console's process the extension's strings are its own: the console's ids stay the
// console's.
TEST_F(ModuleTest, TheExtensionsStringsDoNotReplaceTheConsolesOwn) {
  // Registered before the console is built, under the same id the extension uses for its serve
  // item, so that the two texts would collide if they shared a table.
  zhk::ui::RegisterString(nullptr, IDS_MENU_SERVE, u"the console's own 131");
  Add({testing::Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{u"Serve as Network Disk | Serve as a network disk"});
  WCHAR buffer[64] = {};
  // Read after the menu was built, when the extension has loaded its own text for this id. Had it
  // overwritten the console's entry, this would give the serve text.
  LoadStringW(AfxGetResourceHandle(), IDS_MENU_SERVE, buffer, 64);
  EXPECT_EQ(std::u16string(buffer), u"the console's own 131");
}

}  // namespace
}  // namespace zhk::netdisk_ext
