// VYRMGRC through the COM library: self-registration writes exactly its records and removes them
// again; the class is created by CLSID and by ProgID with several interfaces in one request; the
// connection-point container is empty; the module unloads once its objects are gone.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "client/tests/vyrmgrc_fixture.h"
#include "client/vyrmgrc_registration.h"

namespace vyrmgrc::testing {
namespace {

// Resolves links and relative parts; if that fails, for instance because the file does not exist,
// the path is returned as given.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

// Resolved once, because the registration test compares the paths written to the registry with
// this text character by character.
const std::string kModule = RealPath(ZHK_VYRMGRC_MODULE);

std::string Text(const std::u16string& s) { return zhk::ToUtf8(s); }

// Every key and value below `key`, as "path" and "path|name=data" lines (strings and numbers).
void Dump(HKEY key, const std::string& path, std::set<std::string>* out) {
  // Any result but success ends the loop, so this dump is meant for values whose name fits 256
  // characters with its terminator and whose data fits 1024 bytes.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    BYTE data[1024];
    // The sizes are set again in each round because the call overwrites them with the lengths it
    // found.
    DWORD name_chars = 256, size = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &name_chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    // Strings are taken as they are and every other type is read as a DWORD, which prints the
    // FLAGS-like numbers in decimal.
    std::string value = type == REG_SZ ? Text(reinterpret_cast<const char16_t*>(data))
                                       : std::to_string(*reinterpret_cast<const DWORD*>(data));
    // A key's default value has an empty name and therefore appears as "path|=data".
    out->insert(path + "|" + Text(std::u16string(name, name_chars)) + "=" + value);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD name_chars = 256;
    if (RegEnumKeyExW(key, i, name, &name_chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The root has an empty path, so its children get no leading backslash: "CLSID" first, then
    // "CLSID\{...}" one level down.
    std::string child = (path.empty() ? "" : path + "\\") + Text(std::u16string(name, name_chars));
    out->insert(child);
    HKEY sub = nullptr;
    // ASSERT_EQ can be used only in a function that returns void, which is why the lines go out
    // through a parameter. A failure leaves this level of the recursion only.
    ASSERT_EQ(RegOpenKeyExW(key, std::u16string(name, name_chars).c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
    Dump(sub, child, out);
    RegCloseKey(sub);
  }
}

// A snapshot as a sorted set, so two of them can be compared or subtracted regardless of the order
// in which the registry lists its keys.
std::set<std::string> ClassesRoot() {
  std::set<std::string> keys;
  Dump(HKEY_CLASSES_ROOT, "", &keys);
  return keys;
}

class VyrmgrcModuleTest : public VyrmgrcTest {
 protected:
  void SetUp() override {
    // The base comes first because it installs the store that the keys below are written to.
    VyrmgrcTest::SetUp();
    // The containers a node's classes root always has.
    for (const WCHAR* name : {u"CLSID", u"Interface", u"TypeLib"}) {
      // Without these keys in the first snapshot, registration could create them itself and they
      // would show up among its additions.
      HKEY k = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(k);
    }
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    // COM is shut down before the base class takes away the services and the registry store.
    CoUninitialize();
    VyrmgrcTest::TearDown();
  }
};

TEST_F(VyrmgrcModuleTest, RegistrationWritesItsRecordsAndUnregistrationRemovesThem) {
  std::set<std::string> before = ClassesRoot();
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK) << zhk::com::LastLoadError();
  std::set<std::string> after = ClassesRoot();
  std::set<std::string> added;
  // Needs both ranges sorted, which std::set guarantees. A changed value counts as an addition
  // too, since its line contains the data.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  const std::string clsid = Text(zhk::GuidToString(CLSID_Durivivozu));
  const std::string lib = Text(zhk::GuidToString(LIBID_VYRMGRCLib));
  const std::string ps = Text(zhk::GuidToString(kProxyStubClsid));
  // Written in Dump's format, with one line for a key and another for each of its values. Paths
  // come from kModule and identifiers from the constants, so the list holds wherever the module
  // was built.
  std::set<std::string> want = {
      "Vyr.Durivivozu.1", "Vyr.Durivivozu.1|=Durivivozu Class", "Vyr.Durivivozu.1\\CLSID",
      "Vyr.Durivivozu.1\\CLSID|=" + clsid,
      "Vyr.Durivivozu", "Vyr.Durivivozu|=Durivivozu Class", "Vyr.Durivivozu\\CurVer",
      "Vyr.Durivivozu\\CurVer|=Vyr.Durivivozu.1",
      // The platform's registration also names the class under the version-independent ProgID.
      "Vyr.Durivivozu\\CLSID", "Vyr.Durivivozu\\CLSID|=" + clsid,
      "CLSID\\" + clsid, "CLSID\\" + clsid + "|=Durivivozu Class",
      "CLSID\\" + clsid + "\\ProgID", "CLSID\\" + clsid + "\\ProgID|=Vyr.Durivivozu.1",
      "CLSID\\" + clsid + "\\VersionIndependentProgID",
      "CLSID\\" + clsid + "\\VersionIndependentProgID|=Vyr.Durivivozu",
      "CLSID\\" + clsid + "\\InprocServer32", "CLSID\\" + clsid + "\\InprocServer32|=" + kModule,
      "CLSID\\" + clsid + "\\InprocServer32|ThreadingModel=Apartment",
      "TypeLib\\" + lib, "TypeLib\\" + lib + "\\1.0", "TypeLib\\" + lib + "\\1.0|=vyrmgrc 1.0 Type Library",
      "TypeLib\\" + lib + "\\1.0\\409", "TypeLib\\" + lib + "\\1.0\\409\\win32",
      "TypeLib\\" + lib + "\\1.0\\409\\win32|=" + kModule, "TypeLib\\" + lib + "\\1.0\\FLAGS",
      "TypeLib\\" + lib + "\\1.0\\FLAGS|=0", "TypeLib\\" + lib + "\\1.0\\HELPDIR",
      "TypeLib\\" + lib + "\\1.0\\HELPDIR|=" + kModule.substr(0, kModule.rfind('/')),
  };
  struct Itf {
    IID iid;
    const char* name;
    int methods;
    // False for IDurivivozu2 alone, whose key then must have no TypeLib entries.
    bool in_library;
  };
  for (const Itf& i : {Itf{IID_IDurivivozu, "IDurivivozu", 10, true}, Itf{IID_IDurivivozu2, "IDurivivozu2", 12, false},
                       Itf{IID_IQuilletMgr, "IQuilletMgr", 25, true},
                       Itf{IID_IDiskServicesMgr, "IDiskServicesMgr", 37, true}}) {
    std::string k = "Interface\\" + Text(zhk::GuidToString(i.iid));
    // Six lines for each interface, and three more if it belongs to the type library: 4 times 6
    // plus 3 times 3 makes 33.
    want.insert({k, k + "|=" + i.name, k + "\\ProxyStubClsid32", k + "\\ProxyStubClsid32|=" + ps, k + "\\NumMethods",
                 k + "\\NumMethods|=" + std::to_string(i.methods)});
    if (i.in_library) want.insert({k + "\\TypeLib", k + "\\TypeLib|=" + lib, k + "\\TypeLib|Version=1.0"});
  }
  // Equality rather than inclusion, so an extra record fails the test just as a missing one does.
  EXPECT_EQ(added, want);
  ASSERT_EQ(zhk::com::UnregisterServerModule(kModule), S_OK);
  // Compares with the first snapshot, which also shows that nothing present before registration
  // was removed or altered.
  EXPECT_EQ(ClassesRoot(), before);
}

TEST_F(VyrmgrcModuleTest, OneRequestAsksForSeveralInterfacesAndTheLastReleaseFreesTheObject) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kModule), S_OK) << zhk::com::LastLoadError();
  // An identifier no interface of the class has, included to force a partly successful request.
  const IID unknown_iid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  MULTI_QI qi[5] = {{&IID_IQuilletMgr, nullptr, 0},
                    {&IID_IDurivivozu, nullptr, 0},
                    {&IID_IDiskServicesMgr, nullptr, 0},
                    {&IID_IConnectionPointContainer, nullptr, 0},
                    {&unknown_iid, nullptr, 0}};
  // Four of the five interfaces are found, so the result is the success code for an incomplete
  // set; each entry's own hr tells which one is missing.
  ASSERT_EQ(CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr, 5, qi),
            CO_S_NOTALLINTERFACES);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(qi[i].hr, S_OK) << i;
  EXPECT_EQ(qi[4].hr, E_NOINTERFACE);
  // The casts are valid because each pItf already points to the interface that its entry asked
  // for.
  auto* ql = static_cast<IQuilletMgr*>(qi[0].pItf);
  auto* vyr = static_cast<IDurivivozu*>(qi[1].pItf);
  auto* cpc = static_cast<IConnectionPointContainer*>(qi[3].pItf);
  // One object behind every interface.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  // COM requires that IUnknown be the same pointer whichever interface it is asked from, so equal
  // pointers mean one object.
  ql->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  vyr->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  // A method through the module's object: connecting to this node's scripted service.
  LONG member = 5;
  ULONG rc = 1;
  EXPECT_EQ(vyr->MVyrConnect(nullptr, &member, 0, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  // The module is loaded into this process, so its call arrives at the fixture's own service and
  // is counted there.
  EXPECT_EQ(g_node[0].calls, 1);
  // The connection-point map is empty.
  IConnectionPoint* point = reinterpret_cast<IConnectionPoint*>(1);
  // The pointer starts as a non-null mark so that the next check proves the method cleared it on
  // failure.
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IUnknown, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* next = nullptr;
  ULONG fetched = 9;
  // One item was asked for and none exists, hence S_FALSE; fetched starts at 9 to show that it is
  // really written.
  EXPECT_EQ(points->Next(1, &next, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  points->Release();
  // All four references and the enumerator must be gone before the unload, since a live object
  // would keep the module in memory.
  for (int i = 0; i < 4; ++i) qi[i].pItf->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(zhk::com::LoadedModuleCount(), 0u);
  // By ProgID.
  CLSID by_name{};
  EXPECT_EQ(CLSIDFromProgID(u"Vyr.Durivivozu", &by_name), S_OK);
  EXPECT_EQ(by_name, CLSID_Durivivozu);
  IDurivivozu2* vyr2 = nullptr;
  // The module was unloaded above, so this also shows that it can be loaded again and that its
  // class can be found by name.
  ASSERT_EQ(CoCreateInstance(by_name, nullptr, CLSCTX_INPROC_SERVER, IID_IDurivivozu2, reinterpret_cast<void**>(&vyr2)),
            S_OK);
  vyr2->Release();
  zhk::com::UnregisterServerModule(kModule);
}

}  // namespace
}  // namespace vyrmgrc::testing
