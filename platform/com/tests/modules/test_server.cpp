// A small in-process server for the COM library's tests: one class, CLSID_TestThing, with the
// interfaces ITestGreeter and ITestCounter, registered through DllRegisterServer.
#include <atomic>
#include <new>

#include "base/strings.h"
#include "com/server.h"
#include "com/tests/test_server.h"

namespace {

// Serves one COM class to whoever loads the module, and records it in the registry on request.
// DllGetClassObject hands kClasses to the library, and its one entry leads to Thing::Create. Each
// live Thing holds one module lock and one count in g_live: DllCanUnloadNow answers for the module
// as a whole, while TestLiveObjects reads g_live. Registering and unregistering both work from the
// description that Registration builds, so they name the same entries.
std::atomic<LONG> g_live{0};

class Thing final : public ITestGreeter, public ITestCounter {
 public:
  Thing() {
    zhk::com::LockModule();
    g_live.fetch_add(1);
  }

  // A new Thing starts with one reference, held by this function. QueryInterface raises it to 2
  // for the caller and Release brings it back to 1; when riid is not supported, Release takes it
  // from 1 to 0 and destroys the object here.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* thing = new (std::nothrow) Thing;
    if (!thing) return E_OUTOFMEMORY;
    HRESULT hr = thing->QueryInterface(riid, object);
    thing->Release();
    return hr;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    // IUnknown is answered through the ITestGreeter base whichever interface was asked, because
    // COM compares IUnknown pointers to tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_ITestGreeter) {
      *object = static_cast<ITestGreeter*>(this);
    } else if (riid == IID_ITestCounter) {
      *object = static_cast<ITestCounter*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Name(WCHAR* buffer, ULONG room) override {
    if (!buffer) return E_POINTER;
    return zhk::WideCopy(buffer, room, u"Thing") ? S_OK : E_INVALIDARG;
  }
  HRESULT Count(ULONG* count) override {
    if (!count) return E_POINTER;
    *count = count_;
    return S_OK;
  }
  HRESULT Increment(ULONG* count) override {
    ++count_;
    // A null count is accepted here, unlike in Count: the number still goes up.
    if (count) *count = count_;
    return S_OK;
  }

 private:
  ~Thing() {
    g_live.fetch_sub(1);
    zhk::com::UnlockModule();
  }

  std::atomic<ULONG> refs_{1};
  ULONG count_ = 0;
};

const zhk::com::ClassEntry kClasses[] = {{CLSID_TestThing, &Thing::Create}};

zhk::com::ServerRegistration Registration() {
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Thing::Create));
  zhk::com::ServerRegistration r;
  r.interfaces = {
      {IID_ITestGreeter, u"ITestGreeter", CLSID_TestProxyStub, 5, LIBID_TestLib, 1, 0},
      {IID_ITestCounter, u"ITestCounter", CLSID_TestProxyStub, 4, LIBID_TestLib, 1, 0},
  };
  r.classes = {{CLSID_TestThing, u"Test Thing Class", kTestProgId, kTestVersionIndependentProgId,
                u"Apartment", path, LIBID_TestLib}};
  r.type_library = zhk::com::TypeLibRegistration{LIBID_TestLib, 1, 0, 1033, u"ZhkTest 1.0 Type Library", path};
  return r;
}

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
ZHK_COM_EXPORT LONG TestLiveObjects() { return g_live.load(); }
