/*
 * Tests the COM library from end to end against a temporary registry store: registering and
 * creating classes, module lifetime, apartments, ProgIDs, GUID text, interface handles, registry
 * scripts and the registration program. The fixture opens a store per test and installs it as the
 * process's node store, so library calls and the test's own reads meet in the same data. A typical
 * test takes a snapshot of the classes root, registers, uses and unregisters something, then
 * compares with the snapshot. Tests that create objects must call CoInitialize first, and must
 * release their pointers before they expect the server module to unload. Interface slots, text
 * functions and interface handles are tested without the fixture, as they need no store.
 */
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/guid.h"
#include "base/strings.h"
#include "base/test_user.h"
#include "com/comptr.h"
#include "com/objbase.h"
#include "com/server.h"
#include "com/tests/test_server.h"
#include "registry/store.h"

namespace {

using zhk::com::ComPtr;
using zhk::registry::KeyId;
using zhk::registry::Store;
using zhk::registry::Value;

// Resolves symbolic links, because the tests compare this text with the module path found in the
// registry. A path that cannot be resolved is returned as given, so the failure shows up later in
// the test that uses it.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? resolved : path;
}

const std::string kServer = RealPath(ZHK_COM_TEST_SERVER);
const std::string kNoEntry = RealPath(ZHK_COM_TEST_NO_ENTRY);

// Whether the process has `path` loaded now (by anyone).
bool Loaded(const std::string& path) {
  // RTLD_NOLOAD yields a handle only when the module is already in the process, so asking does not
  // load it. The handle still counts as a reference, and without the dlclose the question itself
  // would keep the module loaded.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Calls an export of the loaded module `path`.
template <typename Fn>
auto CallLoaded(const std::string& path, const char* name) {
  // The temporary handle keeps the module in place during the call and is given back afterwards,
  // so the module's load count ends as it began.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << path << " is not loaded";
  auto fn = h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
  EXPECT_NE(fn, nullptr) << name;
  // EXPECT is used above because ASSERT cannot return from a function with a result. A missing
  // function therefore gives a zero value here, with the failure already recorded.
  auto result = fn ? fn() : decltype(fn()){};
  if (h) dlclose(h);
  return result;
}

// This and the next helper need the server to be loaded at the time of the call; otherwise they
// fail the test instead of answering 0.
LONG LiveObjects() { return CallLoaded<PFN_TESTLIVEOBJECTS>(kServer, "TestLiveObjects"); }
HRESULT ServerCanUnloadNow() { return CallLoaded<LPFNCANUNLOADNOW>(kServer, "DllCanUnloadNow"); }

// A node store in a temporary directory, set as the process's node store, with the containers that a
// node's classes root always has.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_com_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;  // a test's store need not survive a power loss
    // The program run by RunRegsvr gets this directory as its node root, and its results are read
    // back through store_, so both must open the same database.
    store_ = Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    // The process's node store is a borrowed pointer; store_ stays the owner, which sets the order
    // of the steps in TearDown.
    zhk::registry::SetNodeStore(store_.get());
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root_), ERROR_SUCCESS);
    // Unregistration leaves these containers standing. Creating them before a test takes its first
    // snapshot lets the state after unregistration equal the state before registration.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      KeyId k;
      ASSERT_EQ(store_->CreateKey(root_, name, &k), ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    // Modules are freed while the store is still installed. Then the process lets go of the
    // pointer before the store is destroyed, and the directory goes last, once no database is open
    // in it.
    CoFreeUnusedLibraries();
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Every key and value under the classes root, as "path" and "path:name=type/bytes" lines.
  std::map<std::u16string, std::string> Snapshot() {
    std::map<std::u16string, std::string> out;
    Walk(root_, u"", &out);
    return out;
  }
  // Walks depth first and adds one entry per key and one per value, so a leftover empty key also
  // makes two snapshots differ. The root has the path "", its child CLSID has "\CLSID", and that
  // child's default value is listed as "\CLSID:". An ASSERT in here leaves only the current call,
  // but it marks the test as failed.
  void Walk(KeyId key, const std::u16string& path, std::map<std::u16string, std::string>* out) {
    (*out)[path] = "";
    zhk::registry::NamedValue v;
    // Indexes run from 0 until the store reports anything but success, which ends the loop for a
    // key without values at once.
    for (uint32_t i = 0; store_->EnumValue(key, i, &v) == ERROR_SUCCESS; ++i) {
      (*out)[path + u":" + v.name] =
          std::to_string(v.value.type) + "/" + std::string(v.value.data.begin(), v.value.data.end());
    }
    std::u16string name;
    for (uint32_t i = 0; store_->EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) {
      KeyId child;
      ASSERT_EQ(store_->OpenKey(key, name, &child), ERROR_SUCCESS);
      Walk(child, path + u"\\" + name, out);
    }
  }

  // A value under the classes root as text; "<missing>" when absent.
  std::u16string Text(const std::u16string& path, const std::u16string& name = u"") {
    // The three conditions run in order and stop at the first failure, so the value is read only
    // from a key that was opened. A key, a value or a text type that is missing all give the same
    // marker, which differs from a value that is present but empty.
    KeyId k;
    Value v;
    std::u16string s;
    if (store_->OpenKey(root_, path, &k) != ERROR_SUCCESS || store_->GetValue(k, name, &v) != ERROR_SUCCESS ||
        !v.AsString(&s)) {
      return u"<missing>";
    }
    return s;
  }
  // Creates the key with its missing parents, or opens it when it exists, and replaces the default
  // value. Later calls for the same path therefore override earlier ones.
  void SetText(const std::u16string& path, const std::u16string& text) {
    KeyId k;
    ASSERT_EQ(store_->CreateKey(root_, path, &k), ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(k, u"", Value::Sz(text)), ERROR_SUCCESS);
  }
  // Registers CLSID_TestThing's InprocServer32 as `path`, as a broken or foreign registration would.
  void RegisterPath(const std::string& path) {
    SetText(u"CLSID\\" + zhk::GuidToString(CLSID_TestThing) + u"\\InprocServer32", zhk::FromUtf8(path));
  }

  std::filesystem::path dir_;
  // Owns the store that the process-wide pointer refers to between SetUp and TearDown.
  std::unique_ptr<Store> store_;
  KeyId root_ = 0;
};

std::u16string Clsid(const GUID& g) { return u"CLSID\\" + zhk::GuidToString(g); }

// Follows one server through its whole life: register, create by CLSID and by ProgID, release,
// unload, unregister. The snapshot at the start is the measure for the last step.
TEST_F(ComTest, ServerRegistersCreatesFreesAndUnregisters) {
  auto before = Snapshot();
  ASSERT_EQ(zhk::com::RegisterServerModule(kServer), S_OK) << zhk::com::LastLoadError();
  EXPECT_FALSE(Loaded(kServer)) << "a registration tool unloads the module again";

  // The class, its ProgIDs, its interfaces and its type library.
  std::u16string path = zhk::FromUtf8(kServer), clsid = zhk::GuidToString(CLSID_TestThing);
  std::u16string libid = zhk::GuidToString(LIBID_TestLib);
  EXPECT_EQ(Text(Clsid(CLSID_TestThing)), u"Test Thing Class");
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\InprocServer32"), path);
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\ProgID"), u"ZhkTest.Thing.1");
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\VersionIndependentProgID"), u"ZhkTest.Thing");
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\TypeLib"), libid);
  EXPECT_EQ(Text(u"ZhkTest.Thing.1\\CLSID"), clsid);
  EXPECT_EQ(Text(u"ZhkTest.Thing\\CLSID"), clsid);
  EXPECT_EQ(Text(u"ZhkTest.Thing\\CurVer"), u"ZhkTest.Thing.1");
  std::u16string greeter = u"Interface\\" + zhk::GuidToString(IID_ITestGreeter);
  EXPECT_EQ(Text(greeter), u"ITestGreeter");
  EXPECT_EQ(Text(greeter + u"\\ProxyStubClsid32"), zhk::GuidToString(CLSID_TestProxyStub));
  // The count includes the three methods of IUnknown: slots 0 to 4 make 5, and Count, tested as
  // slot 4 further down, is the last of them.
  EXPECT_EQ(Text(greeter + u"\\NumMethods"), u"5");
  EXPECT_EQ(Text(greeter + u"\\TypeLib", u"Version"), u"1.0");
  EXPECT_EQ(Text(u"TypeLib\\" + libid + u"\\1.0"), u"ZhkTest 1.0 Type Library");
  // The locale is written in hexadecimal without a prefix, so the key 409 stands for locale 1033.
  EXPECT_EQ(Text(u"TypeLib\\" + libid + u"\\1.0\\409\\win32"), path);

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    // By CLSID: both interfaces and one the class lacks, in one request.
    MULTI_QI qi[3] = {{&IID_ITestGreeter, nullptr, 0}, {&IID_ITestMissing, nullptr, 0},
                      {&IID_ITestCounter, nullptr, 0}};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                 nullptr, 3, qi),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[0].hr, S_OK);
    EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
    EXPECT_EQ(qi[1].pItf, nullptr);
    EXPECT_EQ(qi[2].hr, S_OK);
    // The pointers take over the references that the request handed out; an extra AddRef here
    // would leave the object alive after the block. The static_cast is enough because pItf already
    // holds the interface asked for in that entry.
    ComPtr<ITestGreeter> greet(static_cast<ITestGreeter*>(qi[0].pItf));
    ComPtr<ITestCounter> count(static_cast<ITestCounter*>(qi[2].pItf));
    ULONG n = 0;
    // The counter is raised through one interface and read through the other, so n can be 1 only
    // if both lead to the same object.
    EXPECT_EQ(count->Increment(&n), S_OK);
    EXPECT_EQ(greet->Count(&n), S_OK);
    EXPECT_EQ(n, 1u) << "both interfaces are one object";
    WCHAR name[8];
    EXPECT_EQ(greet->Name(name, 8), S_OK);
    EXPECT_EQ(std::u16string(name), u"Thing");

    // By ProgID: the version-independent one reaches the class through CurVer.
    CLSID by_name{};
    ASSERT_EQ(CLSIDFromProgID(kTestVersionIndependentProgId, &by_name), S_OK);
    EXPECT_EQ(by_name, CLSID_TestThing);
    ASSERT_EQ(CLSIDFromProgID(kTestProgId, &by_name), S_OK);
    ComPtr<ITestCounter> second;
    ASSERT_EQ(CoCreateInstance(by_name, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, second.PutVoid()), S_OK);
    EXPECT_EQ(second->Increment(&n), S_OK);
    // A fresh object starts its own count, so its first Increment gives 1; the first object's
    // counter would have given 2.
    EXPECT_EQ(n, 1u) << "a second object";

    // Two objects are alive although three interface pointers are held, since greet and count
    // share one.
    EXPECT_EQ(LiveObjects(), 2);
    EXPECT_EQ(ServerCanUnloadNow(), S_FALSE);
    EXPECT_EQ(zhk::com::LoadedModuleCount(), 1u);
    greet.Reset();
    EXPECT_EQ(LiveObjects(), 2) << "the counter interface still holds the first object";
  }
  // The closing brace above released the remaining pointers. This question has to come before
  // CoFreeUnusedLibraries, as it calls into the module that is about to be unloaded.
  EXPECT_EQ(LiveObjects(), 0);
  EXPECT_EQ(ServerCanUnloadNow(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(Loaded(kServer));
  EXPECT_EQ(zhk::com::LoadedModuleCount(), 0u);
  CoUninitialize();

  ASSERT_EQ(zhk::com::UnregisterServerModule(kServer), S_OK);
  EXPECT_EQ(Snapshot(), before) << "unregistration removes every key registration wrote";
}

// The overall result sums up the entries: S_OK when all succeed, CO_S_NOTALLINTERFACES when some
// do, E_NOINTERFACE when none does. IID_IClassFactory stands in the last case as a real interface
// that the object itself does not offer.
TEST_F(ComTest, EachInterfaceOfARequestHasItsOwnResult) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kServer), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  struct Case {
    std::vector<const IID*> asked;
    HRESULT overall;
    std::vector<HRESULT> each;
  } cases[] = {
      {{&IID_ITestGreeter, &IID_ITestCounter}, S_OK, {S_OK, S_OK}},
      {{&IID_ITestMissing, &IID_ITestCounter}, CO_S_NOTALLINTERFACES, {E_NOINTERFACE, S_OK}},
      {{&IID_ITestMissing}, E_NOINTERFACE, {E_NOINTERFACE}},
      {{&IID_ITestMissing, &IID_IClassFactory}, E_NOINTERFACE, {E_NOINTERFACE, E_NOINTERFACE}},
  };
  for (const Case& c : cases) {
    std::vector<MULTI_QI> qi;
    for (const IID* iid : c.asked) qi.push_back({iid, nullptr, 0});
    EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, nullptr, DWORD(qi.size()),
                                 qi.data()),
              c.overall);
    for (size_t i = 0; i < qi.size(); ++i) {
      EXPECT_EQ(qi[i].hr, c.each[i]) << i;
      EXPECT_EQ(qi[i].pItf != nullptr, SUCCEEDED(c.each[i])) << i;
      if (qi[i].pItf) qi[i].pItf->Release();
    }
    // Where no interface matched, the caller got nothing to release, so the library must have
    // dropped the new object itself. The call works because nothing in the loop unloads the
    // server.
    EXPECT_EQ(LiveObjects(), 0) << "released, or never handed out";
  }
  // The first call has a null interface id in its single entry, the second has a count of 0; each
  // is an argument error and not a missing interface.
  MULTI_QI none{nullptr, nullptr, 0};
  EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, nullptr, 1, &none), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, nullptr, 0, &none), E_INVALIDARG);
  CoUninitialize();
  // No CoFreeUnusedLibraries was called here, so it is the CoUninitialize above that unloads the
  // server.
  EXPECT_FALSE(Loaded(kServer)) << "the last CoUninitialize unloads modules that agree";
}

// Follows the module's lock count. The class object makes it 1, LockServer(TRUE) 2 and the new
// object 3; releasing both objects leaves 1, which is the explicit lock alone. Asking for the
// class object again gives 2, LockServer(FALSE) 1, and the last Reset 0, after which the module
// may go.
TEST_F(ComTest, LockServerKeepsTheModuleLoaded) {
  ASSERT_EQ(zhk::com::RegisterServerModule(kServer), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
            S_OK);
  EXPECT_EQ(ServerCanUnloadNow(), S_FALSE) << "a class object holds the module";
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  ComPtr<IUnknown> thing;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, thing.PutVoid()), S_OK);
  ComPtr<IUnknown> aggregated;
  // A non-null outer object asks for aggregation, which this class refuses. The refused call
  // leaves no object behind that would hold a lock.
  EXPECT_EQ(factory->CreateInstance(thing.get(), IID_ITestCounter, aggregated.PutVoid()), CLASS_E_NOAGGREGATION);
  thing.Reset();
  // Detach hands the reference to raw without releasing it, so the explicit Release ends it
  // exactly once and factory is empty for its next use.
  IClassFactory* raw = factory.Detach();
  raw->Release();
  CoFreeUnusedLibraries();
  ASSERT_TRUE(Loaded(kServer)) << "LockServer(TRUE) keeps the module";
  EXPECT_EQ(ServerCanUnloadNow(), S_FALSE);
  // The module is still there, so the class object may be asked again to end the lock.
  ASSERT_EQ(CoGetClassObject(CLSID_TestThing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
            S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(ServerCanUnloadNow(), S_OK);
  CoUninitialize();
  EXPECT_FALSE(Loaded(kServer));
}

// Each way of failing has its own code, and none may leave a module loaded. The unregistered case
// must be first in the table, since RegisterPath writes the same key in every later case and
// nothing removes it in between.
TEST_F(ComTest, ClassesThatCannotBeServedSayWhyAndLeaveNothingLoaded) {
  std::filesystem::path garbage = dir_ / "garbage.so";
  std::ofstream(garbage) << "not a loadable module";
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  struct Case {
    const char* what;
    std::string path;  // registered InprocServer32; empty: nothing registered
    HRESULT expected;
  } cases[] = {
      {"not registered", "", REGDB_E_CLASSNOTREG},
      {"missing file", (dir_ / "absent.so").string(), CO_E_DLLNOTFOUND},
      {"not a module", garbage.string(), CO_E_DLLNOTFOUND},
      {"relative path", "libcom_test_server.so", CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", kNoEntry, CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.path.empty()) RegisterPath(c.path);
    ComPtr<IUnknown> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
              c.expected);
    EXPECT_FALSE(p);
    // The load error is checked only when a path was registered, because without one there is no
    // module to report on.
    if (!c.path.empty()) {
      EXPECT_FALSE(zhk::com::LastLoadError().empty());
    }
    EXPECT_EQ(zhk::com::LoadedModuleCount(), 0u);
  }
  EXPECT_FALSE(Loaded(kNoEntry));

  // A server in a folder another user owns, who could put anything in its place: refused, not loaded.
  zhk::testing::TestUser user("zhkcom");
  // Giving a folder to another owner takes privileges that a normal test run lacks, so this part
  // runs only where the test user is available.
  if (user.Available()) {
    const std::filesystem::path theirs = dir_ / "theirs";
    std::filesystem::create_directory(theirs);
    std::filesystem::copy_file(kServer, theirs / "libserver.so");
    ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
    RegisterPath((theirs / "libserver.so").string());
    ComPtr<IUnknown> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
              E_ACCESSDENIED);
    // The message must name the folder and not just the module, as the folder's owner is the
    // reason for the refusal.
    EXPECT_NE(zhk::com::LastLoadError().find("the folder " + theirs.string() + " above the server module"),
              std::string::npos)
        << zhk::com::LastLoadError();
    EXPECT_EQ(zhk::com::LoadedModuleCount(), 0u);
  }

  // A module that does not serve the class asked for answers so and is unloaded again.
  SetText(Clsid(CLSID_TestUnserved) + u"\\InprocServer32", zhk::FromUtf8(kServer));
  ComPtr<IUnknown> p;
  // The module has to be loaded before its DllGetClassObject can decline the class. It must be
  // gone right after the failed call, without any CoFreeUnusedLibraries.
  EXPECT_EQ(CoCreateInstance(CLSID_TestUnserved, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(Loaded(kServer));

  // Only in-process servers exist.
  RegisterPath(kServer);
  // The registered path is valid again at this point, so the requested context is the only ground
  // for the refusal.
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, p.PutVoid()),
            REGDB_E_CLASSNOTREG);
  CoUninitialize();

  // Registration tools report the same.
  EXPECT_EQ(zhk::com::RegisterServerModule(kNoEntry), CO_E_ERRORINDLL);
  EXPECT_EQ(zhk::com::RegisterServerModule(garbage.string()), CO_E_DLLNOTFOUND);
  EXPECT_FALSE(Loaded(kNoEntry));
}

// Successful calls to CoInitialize count up, S_FALSE included, and each needs its own
// CoUninitialize. The calls that fail with RPC_E_CHANGED_MODE and E_INVALIDARG do not count. This
// thread therefore reaches 2, still creates objects at 1, and is refused at 0.
TEST_F(ComTest, ApartmentsAreCountedPerThread) {
  ComPtr<IUnknown> p;
  ASSERT_EQ(zhk::com::RegisterServerModule(kServer), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitializeEx(&p, COINIT_APARTMENTTHREADED), E_INVALIDARG);
  // The other thread may choose the multithreaded model that was just refused here, and its
  // CoUninitialize leaves this thread's count alone.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "another thread has its own apartment";
    CoUninitialize();
  }).join();
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()), S_OK)
      << "one CoUninitialize of two";
  // The object must be released before the last CoUninitialize; while it lives, the module would
  // not agree to be unloaded.
  p.Reset();
  CoUninitialize();
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, p.PutVoid()),
            CO_E_NOTINITIALIZED);
  EXPECT_FALSE(Loaded(kServer));
}

// A ProgID is resolved through its CurVer first and through its own CLSID only if that leads
// nowhere. Old.Thing carries class a but points to Old.Thing.2, so the answer is b. Dangling
// points to a name that does not exist and falls back to its own class a.
TEST_F(ComTest, ProgIdsFollowCurVer) {
  const GUID a = zhk::CreateGuid(), b = zhk::CreateGuid();
  SetText(u"Old.Thing\\CLSID", zhk::GuidToString(a));     // a stale class under the independent name
  SetText(u"Old.Thing\\CurVer", u"Old.Thing.2");
  SetText(u"Old.Thing.2\\CLSID", zhk::GuidToString(b));
  SetText(u"Loop.A\\CurVer", u"Loop.B");
  SetText(u"Loop.B\\CurVer", u"Loop.A");
  SetText(u"Loop.B\\CLSID", zhk::GuidToString(a));
  SetText(u"Dangling\\CurVer", u"Nowhere");
  SetText(u"Dangling\\CLSID", zhk::GuidToString(a));
  SetText(u"Broken\\CLSID", u"not a guid");

  CLSID c{};
  // The lower-case spelling finds Old.Thing, so ProgIDs are matched without regard to case.
  EXPECT_EQ(CLSIDFromProgID(u"old.thing", &c), S_OK);
  EXPECT_EQ(c, b) << "CurVer leads to the current version";
  EXPECT_EQ(CLSIDFromProgID(u"Loop.A", &c), S_OK) << "a CurVer loop ends";
  EXPECT_EQ(CLSIDFromProgID(u"Dangling", &c), S_OK);
  EXPECT_EQ(c, a);
  // The last name is the path of a key that does exist, yet it must not pass as a ProgID; the
  // empty name likewise must not be taken for the root.
  for (const char16_t* bad : {u"Broken", u"Nothing.Here", u"", u"Old.Thing\\CurVer"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &c), CO_E_CLASSSTRING) << zhk::ToUtf8(bad);
  }
  // CLSIDFromString also accepts a ProgID where no braced GUID is given.
  EXPECT_EQ(CLSIDFromString(u"Old.Thing.2", &c), S_OK);
  EXPECT_EQ(c, b);
  // The last group has 11 digits instead of 12, so this is neither a GUID nor a registered ProgID.
  EXPECT_EQ(CLSIDFromString(u"{00000000-0000-0000-C000-00000000004}", &c), CO_E_CLASSSTRING);

  SetText(Clsid(b) + u"\\ProgID", u"Old.Thing.2");
  LPOLESTR id = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(b, &id), S_OK);
  EXPECT_EQ(std::u16string(id), u"Old.Thing.2");
  // The text is allocated for the caller, who frees it with CoTaskMemFree.
  CoTaskMemFree(id);
  // Class a is named by several ProgIDs but has no key of its own under CLSID, and the lookup
  // starts from that key.
  EXPECT_EQ(ProgIDFromCLSID(a, &id), REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, RegistrationIsAllOrNothing) {
  zhk::com::ServerRegistration r;
  // The paths are only written as text and need no file behind them; they just have to be
  // absolute.
  r.classes = {{CLSID_TestThing, u"Thing", u"Reg.Thing.1", u"Reg.Thing", u"Both", "/opt/zhk/thing.so", {}}};
  r.interfaces = {{IID_ITestCounter, u"ITestCounter", CLSID_TestProxyStub, 4, {}, 1, 0}};
  r.type_library = zhk::com::TypeLibRegistration{LIBID_TestLib, 1, 0, 0, u"Lib", "/opt/zhk/thing.so"};
  auto before = Snapshot();

  // Fail the 1st, 2nd, ... store step until the registration gets through: every failure leaves the
  // classes root as it was.
  int failures = 0;
  // Attempt n makes store step n fail, so each step of the registration gets its turn as the point
  // of failure. An attempt starts from the same state as the one before only because the rollback
  // is checked each time; the first attempt with fewer than n steps succeeds and ends the loop.
  for (int n = 1;; ++n) {
    store_->FailStepForTest(n);
    HRESULT hr = zhk::com::RegisterServer(r);
    // The failure is switched off before the snapshot, which reads through the same store.
    store_->FailStepForTest(0);
    if (hr == S_OK) break;
    ++failures;
    EXPECT_TRUE(hr == SELFREG_E_CLASS || hr == SELFREG_E_TYPELIB) << std::hex << hr;
    ASSERT_EQ(Snapshot(), before) << "step " << n;
    // Ends the loop if the registration never gets through.
    ASSERT_LT(n, 500);
  }
  // Shows that the injected failures really took effect; without them the first attempt would
  // succeed and the loop would prove nothing.
  EXPECT_GT(failures, 5);
  // The locale 0 gives the key "0", and the help directory is the module path without its last
  // component.
  EXPECT_EQ(Text(u"TypeLib\\" + zhk::GuidToString(LIBID_TestLib) + u"\\1.0\\0\\win32"), u"/opt/zhk/thing.so");
  EXPECT_EQ(Text(u"TypeLib\\" + zhk::GuidToString(LIBID_TestLib) + u"\\1.0\\HELPDIR"), u"/opt/zhk");

  // A ProgID another class has taken over meanwhile stays.
  SetText(u"Reg.Thing\\CLSID", zhk::GuidToString(CLSID_TestUnserved));
  // Reg.Thing now names another class and is kept, while Reg.Thing.1 still names this one and
  // goes.
  EXPECT_EQ(zhk::com::UnregisterServer(r), S_OK);
  EXPECT_EQ(Text(u"Reg.Thing\\CLSID"), zhk::GuidToString(CLSID_TestUnserved));
  EXPECT_EQ(Text(u"Reg.Thing.1\\CLSID"), u"<missing>");
  EXPECT_EQ(Text(Clsid(CLSID_TestThing)), u"<missing>");
  EXPECT_EQ(zhk::com::UnregisterServer(r), S_OK) << "unregistering twice";

  // Each pair breaks one rule and keeps the other: a ProgID with a backslash, which would reach
  // into a subkey, and a module path that is not absolute.
  for (auto bad : {std::pair{u"Bad\\Name", std::string("/opt/x.so")}, std::pair{u"Good", std::string("x.so")}}) {
    zhk::com::ServerRegistration b;
    b.classes = {{CLSID_TestThing, u"Thing", bad.first, u"", u"", bad.second, {}}};
    EXPECT_EQ(zhk::com::RegisterServer(b), E_INVALIDARG);
  }
}

// Binary callers reach a method by its position in the virtual table, so adding or moving a
// virtual method would send them to the wrong one. Positions count from IUnknown's 0 to 2:
// IClassFactory goes on with 3 and 4, while IStream::Seek is 5 because Read and Write of
// ISequentialStream come before it.
TEST(ComInterfaces, SlotsFollowThePlatformOrder) {
  using zhk::com::SlotOf;
  EXPECT_EQ(SlotOf(&IUnknown::QueryInterface), 0u);
  EXPECT_EQ(SlotOf(&IUnknown::Release), 2u);
  EXPECT_EQ(SlotOf(&IClassFactory::CreateInstance), 3u);
  EXPECT_EQ(SlotOf(&IClassFactory::LockServer), 4u);
  EXPECT_EQ(SlotOf(&IConnectionPointContainer::FindConnectionPoint), 4u);
  EXPECT_EQ(SlotOf(&IConnectionPoint::EnumConnections), 7u);
  EXPECT_EQ(SlotOf(&IStream::Seek), 5u);
  EXPECT_EQ(SlotOf(&IStream::Clone), 13u);
  EXPECT_EQ(SlotOf(&IPersistStream::IsDirty), 4u);
  EXPECT_EQ(SlotOf(&IPersistStream::GetSizeMax), 7u);
  EXPECT_EQ(SlotOf(&ITestGreeter::Count), 4u);
}

TEST(ComText, GuidsAndTaskMemory) {
  const GUID g = IID_IClassFactory;
  WCHAR text[39];
  // The text has 38 characters with its braces and needs one more place for the terminator. The
  // result counts that terminator too, so a buffer of 39 gives 39 and a smaller one gives 0.
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{00000001-0000-0000-C000-000000000046}");
  IID back{};
  // Lower-case digits are accepted, but the braces are required, as the next conversion shows.
  EXPECT_EQ(IIDFromString(u"{00000001-0000-0000-c000-000000000046}", &back), S_OK);
  EXPECT_EQ(back, g);
  EXPECT_EQ(IIDFromString(u"00000001-0000-0000-C000-000000000046", &back), CO_E_IIDSTRING);
  LPOLESTR s = nullptr;
  ASSERT_EQ(StringFromCLSID(g, &s), S_OK);
  EXPECT_EQ(std::u16string(s), std::u16string(text));
  CoTaskMemFree(s);
  CoTaskMemFree(nullptr);
  GUID x{}, y{};
  ASSERT_EQ(CoCreateGuid(&x), S_OK);
  ASSERT_EQ(CoCreateGuid(&y), S_OK);
  EXPECT_NE(x, y);
  EXPECT_EQ(x.Data3 >> 12, 4) << "a random (version 4) GUID";
  // ERROR_MORE_DATA is 234, or 0xEA, placed in the low 16 bits below 0x8007. Zero is an exception
  // and stays S_OK, or success would turn into a failure code.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MORE_DATA), HRESULT(0x800700EAu));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

}  // namespace

// Follows the reference count of a: 1 at first, 2 once registered, 3 after a successful resolve, 2
// after the Release, and 1 after the revoke. A resolve that fails must leave the count alone, or
// the final 1 would not be reached.
TEST(ComInterfaceHandles, HandleHoldsAReferenceUntilRevokedAndNeverNamesAnotherObject) {
  // The objects live on the stack, so Release only counts and deletes nothing.
  struct Counted final : IUnknown {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID riid, void** object) override {
      if (riid != IID_IUnknown) {
        *object = nullptr;
        return E_NOINTERFACE;
      }
      *object = this;
      ++refs;
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
  } a, b;
  // A null object gets 0, which is why 0 can mean "no handle" and a real handle must differ from
  // it.
  EXPECT_EQ(zhk::com::RegisterInterfaceHandle(nullptr), 0u);
  const DWORD ha = zhk::com::RegisterInterfaceHandle(&a);
  ASSERT_NE(ha, 0u);
  EXPECT_EQ(a.refs, 2u);
  void* found = nullptr;
  ASSERT_EQ(zhk::com::ResolveInterfaceHandle(ha, IID_IUnknown, &found), S_OK);
  EXPECT_EQ(found, static_cast<IUnknown*>(&a));
  a.Release();
  EXPECT_EQ(zhk::com::ResolveInterfaceHandle(ha, IID_IClassFactory, &found), E_NOINTERFACE);
  EXPECT_EQ(zhk::com::RevokeInterfaceHandle(ha), S_OK);
  EXPECT_EQ(a.refs, 1u);
  // The slot used again names the new object under a new handle; the old handle names nothing.
  const DWORD hb = zhk::com::RegisterInterfaceHandle(&b);
  // Were the old number given out again, a holder of ha would silently reach b.
  EXPECT_NE(hb, ha);
  EXPECT_EQ(zhk::com::ResolveInterfaceHandle(ha, IID_IUnknown, &found), E_HANDLE);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(zhk::com::RevokeInterfaceHandle(ha), E_HANDLE);
  EXPECT_EQ(zhk::com::RevokeInterfaceHandle(hb), S_OK);
  EXPECT_EQ(b.refs, 1u);
}

namespace {

TEST_F(ComTest, ARegistryScriptIsAppliedAndRemovedAsAWhole) {
  using zhk::com::RegistryScript;
  using zhk::registry::Root;
  const auto before = Snapshot();
  // ZhkScript\Child is not listed itself; it comes into being as the parent of Leaf. The two
  // values of Leaf try the placeholder inside a longer text and as the whole text.
  RegistryScript script{{{Root::ClassesRoot, u"ZhkScript", {{u"", u"top"}}},
                         {Root::ClassesRoot, u"ZhkScript\\Child\\Leaf", {{u"Path", u"%MODULE%, 1"}, {u"", u"%MODULE%"}}}},
                        "/usr/lib/zhk/libThing.so"};
  ASSERT_EQ(zhk::com::ApplyRegistryScript(script), S_OK);
  EXPECT_EQ(Text(u"ZhkScript"), u"top");
  EXPECT_EQ(Text(u"ZhkScript\\Child\\Leaf", u"Path"), u"/usr/lib/zhk/libThing.so, 1");
  EXPECT_EQ(Text(u"ZhkScript\\Child\\Leaf"), u"/usr/lib/zhk/libThing.so");
  // A key the script does not list keeps its parent; the script's others go, in reverse order.
  SetText(u"ZhkScript\\Foreign", u"kept");
  // Leaf is removed first, then ZhkScript is refused because it still holds keys. The refusal is
  // reported, but Leaf stays removed.
  EXPECT_EQ(zhk::com::RemoveRegistryScript(script), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Text(u"ZhkScript\\Child\\Leaf"), u"<missing>");
  EXPECT_EQ(Text(u"ZhkScript\\Foreign"), u"kept");
  ASSERT_EQ(store_->DeleteKey(root_, u"ZhkScript\\Foreign"), ERROR_SUCCESS);
  // Removal deletes only listed keys, so Child is still there and has to go by hand before
  // ZhkScript can be deleted.
  ASSERT_EQ(store_->DeleteKey(root_, u"ZhkScript\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(zhk::com::RemoveRegistryScript(script), S_OK);  // keys already gone are passed over
  EXPECT_EQ(Snapshot(), before);

  // A key that cannot be written takes back what the script wrote before it.
  script.keys.push_back({Root::ClassesRoot, u"ZhkScript\\" + std::u16string(300, u'x'), {}});
  // The 300-character name is refused after the first two keys were written. The snapshot then
  // shows that the rollback also takes the unlisted parent Child, unlike a plain removal.
  EXPECT_EQ(zhk::com::ApplyRegistryScript(script), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Snapshot(), before);
}

// Runs zhk-regsvr with `args` on the test's node; its exit code, and standard output and error together.
std::pair<int, std::string> RunRegsvr(const std::filesystem::path& node, const std::string& args) {
  // The line is run by a shell, which sets the node root for this one program and merges its error
  // output into the pipe. Since args goes in unchanged, callers put quotes around their paths.
  std::string command =
      "ZHK_NODE_ROOT='" + node.string() + "' '" + std::string(ZHK_REGSVR_PROGRAM) + "' " + args + " 2>&1";
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {-1, ""};
  std::string out;
  // Reads until the pipe is empty before pclose, so the program cannot block on a full pipe while
  // it is being waited for.
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int st = pclose(f);
  // A program ended by a signal has no exit code and is reported as -1, the same as one that could
  // not be started.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The registration program registers and unregisters a module in the node's registry, and says why
// a module failed while still trying the others.
TEST_F(ComTest, RegsvrProgramRegistersAndUnregistersModules) {
  auto before = Snapshot();
  std::string server = "'" + kServer + "'";
  EXPECT_EQ(RunRegsvr(dir_, server), std::make_pair(0, "DllRegisterServer in " + kServer + " succeeded.\n"));
  // Another process wrote this key, and the store opened by the fixture sees it without being
  // reopened.
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\InprocServer32"), zhk::FromUtf8(kServer));

  // With /s a success prints nothing, hence the empty output; failures are still printed, as the
  // next run shows.
  EXPECT_EQ(RunRegsvr(dir_, "/u /s " + server), std::make_pair(0, std::string()));
  EXPECT_EQ(Snapshot(), before);

  // A missing module and one without the entry: exit 2, one line each, the good module still done.
  std::string missing = (dir_ / "missing.so").string();
  // The working module stands last, so finding it registered proves that the two failures before
  // it did not stop the run.
  auto [code, out] = RunRegsvr(dir_, "/s '" + missing + "' '" + kNoEntry + "' " + server);
  EXPECT_EQ(code, 2);
  // The code is CO_E_DLLNOTFOUND, and only the start of the line is compared because the rest is
  // the reason for the load failure. The module without the entry gives CO_E_ERRORINDLL, the next
  // code up.
  EXPECT_NE(out.find("DllRegisterServer in " + missing + " failed with 0x800401F8: "), std::string::npos) << out;
  EXPECT_NE(out.find("DllRegisterServer in " + kNoEntry + " failed with 0x800401F9: " + kNoEntry +
                     ": no entry point DllRegisterServer\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Text(Clsid(CLSID_TestThing) + u"\\InprocServer32"), zhk::FromUtf8(kServer));
  EXPECT_EQ(RunRegsvr(dir_, "/u /s " + server).first, 0);

  // Usage errors change nothing.
  EXPECT_EQ(RunRegsvr(dir_, "").first, 1);
  // An unknown option gives 1 and not 2 even though a valid module follows, and the snapshot shows
  // that this module was not registered.
  EXPECT_EQ(RunRegsvr(dir_, "/x " + server).first, 1);
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
