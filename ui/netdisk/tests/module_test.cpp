// The module KeloMgr through the COM library: its registration, its About object and its lock count.
#include <functional>

#include "base/guid.h"
#include "base/strings.h"
#include "console/api/mmc.h"
#include "netdisk/ids.h"
#include "netdisk/tests/fixture.h"
#include "win32/registry.h"

namespace zhk::netdisk {
namespace {

// Checks a snap-in module from the outside, through the registry and through COM calls. The first
// test registers the module, turns the snap-ins' registry tree into text with Dump, compares that
// with an expected text, then unregisters and dumps again. The second creates the module's objects
// and checks their answers, then releases them one by one while asking the module whether it may
// be unloaded. Both tests need RegisterSnapin first, because the keys and the class lookups depend
// on it.
class ModuleTest : public testing::NodeFixture {};

// Every key under `path` (HKEY_LOCAL_MACHINE) with its values, one line each, depth first.
void Dump(const std::u16string& path, std::string* out) {
  HKEY key = nullptr;
  // A key that cannot be opened adds no line, so a missing key differs from an empty one, which
  // still gives its path.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  *out += ToUtf8(path) + "\n";
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    BYTE data[1024];
    // The sizes are in-out: capacity going in, length coming out. They are set anew on each pass,
    // or a short name would shrink the room for the next one.
    DWORD name_chars = 256, size = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &name_chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    *out += "  " + ToUtf8(std::u16string(name, name_chars)) + "=" +
            ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(data))) + "\n";
  }
  // Subkey names are gathered first so that this key is closed before the recursion, which keeps
  // one handle open at a time whatever the depth.
  std::vector<std::u16string> subkeys;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, chars);
  }
  RegCloseKey(key);
  for (const auto& s : subkeys) Dump(path + u"\\" + s, out);
}

TEST_F(ModuleTest, RegistrationWritesTheSnapinsKeysAndUnregistrationLeavesNone) {
  const std::u16string snapins = u"Software\\Microsoft\\MMC\\SnapIns";
  const std::string me = ToUtf8(snapins + u"\\" + GuidToString(CLSID_KeloMgr));
  RegisterSnapin(ZHK_KELOMGR);
  std::string keys;
  Dump(snapins, &keys);
  std::string expected = ToUtf8(snapins) + "\n" + me + "\n  NameString=Zuruded Oroz Eraroru\n  About=" +
                         ToUtf8(GuidToString(CLSID_KeloMgrAbout)) + "\n" + me + "\\NodeTypes\n";
  // The order must follow kNodeTypes, since both are indexed by the same kind.
  const char* names[5] = {"Root Node", "Served Network Disk", "Imported Network Disk",
                          "Imported Network Disk Folder", "Exported Network Disk Folder"};
  std::vector<std::pair<std::string, std::string>> types;
  for (int kind = 0; kind < 5; ++kind) types.emplace_back(ToUtf8(GuidToString(kNodeTypes[kind])), names[kind]);
  std::sort(types.begin(), types.end());
  // The text is the key's default value, whose name is empty, so its dumped line starts with "
  // =".
  for (auto& [guid, name] : types) expected += me + "\\NodeTypes\\" + guid + "\n  =" + name + "\n";
  expected += me + "\\StandAlone\n";
  // The store lists keys in its own stable order: compare as sorted sets of lines.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  };
  auto got = lines(keys), want = lines(expected);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << keys;
  // The classes, by ProgID.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KeloMgr.KeloMgr", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KeloMgr);
  ASSERT_EQ(CLSIDFromProgID(u"KeloMgr.About.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KeloMgrAbout);

  ASSERT_EQ(zhk::com::UnregisterServerModule(testing::RealPath(ZHK_KELOMGR)), S_OK);
  // Dump appends, so the earlier text has to go first.
  keys.clear();
  Dump(snapins, &keys);
  // The shared parent key must survive, with no values or subkeys left under it.
  EXPECT_EQ(keys, ToUtf8(snapins) + "\n");
  EXPECT_EQ(CLSIDFromProgID(u"KeloMgr.KeloMgr", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ModuleTest, TheAboutObjectAndTheLockCount) {
  RegisterSnapin(ZHK_KELOMGR);
  // Calling the export directly gives the module's answer without COM unloading anything.
  auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(snapin_module_, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  ISnapinAbout* about = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KeloMgrAbout, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout,
                             reinterpret_cast<void**>(&about)),
            S_OK);
  struct Text {
    // A pointer to member lets one loop put the three getters through the same checks.
    HRESULT (ISnapinAbout::*get)(LPOLESTR*);
    std::u16string text;
  } const texts[] = {{&ISnapinAbout::GetSnapinDescription, u"Use the Zuruded Oroz Eraroru to manage network disks."},
                     {&ISnapinAbout::GetProvider, u"Korvane Computer Corporation"},
                     {&ISnapinAbout::GetSnapinVersion, u"1.0"}};
  for (const Text& t : texts) {
    LPOLESTR text = nullptr;
    ASSERT_EQ((about->*t.get)(&text), S_OK);
    EXPECT_EQ(std::u16string(text), t.text);
    // The getter allocates the string and the caller frees it with the COM task allocator.
    CoTaskMemFree(text);
    EXPECT_EQ((about->*t.get)(nullptr), E_POINTER);
  }
  HICON icon = nullptr;
  EXPECT_EQ(about->GetSnapinImage(&icon), S_OK);
  EXPECT_NE(icon, nullptr);
  HBITMAP small = nullptr, open = nullptr, large = nullptr;
  COLORREF mask = 0;
  EXPECT_EQ(about->GetStaticFolderImage(&small, &open, &large, &mask), S_OK);
  EXPECT_TRUE(small != nullptr && open != nullptr && large != nullptr);
  // COLORREF is laid out as 0x00BBGGRR, so 0x0000FF is pure red.
  EXPECT_EQ(mask, COLORREF(0x0000FF));
  // A live data object keeps the module loaded after the snap-in object is gone.
  IComponentData* data = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KeloMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData,
                             reinterpret_cast<void**>(&data)),
            S_OK);
  IDataObject* object = nullptr;
  ASSERT_EQ(data->QueryDataObject(0, CCT_SNAPIN_MANAGER, &object), S_OK);
  about->Release();
  data->Release();
  EXPECT_EQ(can_unload(), S_FALSE);
  // This drops the last object held here, so the answer changes from S_FALSE to S_OK. A count
  // leaked by any earlier object would keep it at S_FALSE.
  object->Release();
  EXPECT_EQ(can_unload(), S_OK);
}

}  // namespace
}  // namespace zhk::netdisk
