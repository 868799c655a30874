// Apartments, the loaded server modules, object creation and ProgIDs; and the table that lets a
// module's copy of this library use the program's copy (runtime_table.h).
//
// Loaded modules
//   One entry per loaded module: the loader's handle, the path it was loaded from, its two entry points
//   and a pin count. A call into DllGetClassObject pins its module, so that a concurrent
//   CoFreeUnusedLibraries cannot unload it under the call; once the call has answered, the class object
//   it handed out holds the module's own lock. Modules load with RTLD_NOW | RTLD_LOCAL: every symbol is
//   resolved before any code runs, and one module's symbols never satisfy another's.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "base/guid.h"
#include "base/handle_table.h"
#include "base/strings.h"
#include "base/trust.h"
#include "com/runtime_table.h"
#include "registry/store.h"

namespace zhk::com::internal {
namespace {

// ---- apartments ----
struct Apartment {
  ULONG count = 0;   // CoInitialize(Ex) calls not yet balanced on this thread
  DWORD model = 0;   // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED
};
thread_local Apartment t_apartment;
std::atomic<long> g_initialized_threads{0};

thread_local std::string t_load_error;

void FreeUnused();

HRESULT Initialize(void* reserved, DWORD coinit) {
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (reserved || (coinit & ~kKnown)) return E_INVALIDARG;
  DWORD model = coinit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.model = model;
  g_initialized_threads.fetch_add(1);
  return S_OK;
}

void Uninitialize() {
  Apartment& a = t_apartment;
  if (a.count == 0) return;  // unbalanced call: nothing to end
  if (--a.count > 0) return;
  if (g_initialized_threads.fetch_sub(1) == 1) FreeUnused();
}

// ---- loaded modules ----
struct Module {
  void* handle;
  std::string path;
  LPFNGETCLASSOBJECT get_class_object;
  LPFNCANUNLOADNOW can_unload_now;  // null: the module stays loaded
  int pins;
};

std::mutex g_modules_mu;
std::list<Module> g_modules;  // guarded by g_modules_mu; list: entries keep their address

// Loads a server module. Its code runs as this process's user, often root: the file and every
// folder above it must be beyond other users' reach, and the file loaded is the one checked
// (base/trust.h). The reason of a failure goes to t_load_error.
HRESULT LoadServerModule(const std::string& path, void** handle) {
  std::string why;
  switch (LoadTrustedModule(path, "the server module", RTLD_NOW | RTLD_LOCAL, handle, &why)) {
    case ModuleLoad::kLoaded:
      return S_OK;
    case ModuleLoad::kUntrusted:
      t_load_error = why;
      return E_ACCESSDENIED;
    default:
      t_load_error = why;
      return CO_E_DLLNOTFOUND;
  }
}

// Unloads `m` when nothing pins it and the module agrees. Called with g_modules_mu held.
bool UnloadIfUnused(std::list<Module>::iterator m) {
  if (m->pins > 0 || !m->can_unload_now || m->can_unload_now() != S_OK) return false;
  UnloadTrustedModule(m->handle);
  g_modules.erase(m);
  return true;
}

void FreeUnused() {
  std::lock_guard lock(g_modules_mu);
  for (auto it = g_modules.begin(); it != g_modules.end();) {
    auto next = std::next(it);
    UnloadIfUnused(it);
    it = next;
  }
}

// Finds or loads the module at `path` and pins it. The loader's message goes to t_load_error.
HRESULT PinModule(const std::string& path, Module** out) {
  {
    std::lock_guard lock(g_modules_mu);
    for (Module& m : g_modules) {
      if (m.path == path) {
        ++m.pins;
        *out = &m;
        return S_OK;
      }
    }
  }
  // Loaded outside the lock: the module's constructors may use this library.
  void* handle = nullptr;
  if (HRESULT hr = LoadServerModule(path, &handle); FAILED(hr)) return hr;
  dlerror();
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
  if (!get) {
    t_load_error = path + ": no entry point DllGetClassObject";
    UnloadTrustedModule(handle);
    return CO_E_ERRORINDLL;
  }
  auto can = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
  std::lock_guard lock(g_modules_mu);
  for (Module& m : g_modules) {
    if (m.handle == handle) {  // loaded meanwhile by another thread, or by another spelling of the path
      UnloadTrustedModule(handle);  // drop this call's extra reference
      ++m.pins;
      *out = &m;
      return S_OK;
    }
  }
  g_modules.push_back(Module{handle, path, get, can, 1});
  *out = &g_modules.back();
  return S_OK;
}

void UnpinModule(Module* module, bool try_unload) {
  std::lock_guard lock(g_modules_mu);
  --module->pins;
  if (!try_unload) return;
  for (auto it = g_modules.begin(); it != g_modules.end(); ++it) {
    if (&*it == module) {
      UnloadIfUnused(it);
      return;
    }
  }
}

// ---- class lookup ----
HRESULT InprocServerPath(REFCLSID clsid, std::string* path) {
  registry::Store* store = registry::NodeStore();
  if (!store) {
    // A node whose registry this user may not read: the user is none of its administrators.
    const std::string path = registry::NodeRoot() + "/" + registry::kStoreFileName;
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
      return E_ACCESSDENIED;
    }
    return REGDB_E_READREGDB;
  }
  std::u16string text;
  if (!ReadClassesDefault(store, u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32", &text) ||
      text.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  *path = ToUtf8(text);
  return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid, LPVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (server && server->pwszName) return E_NOTIMPL;  // no remote activation here
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (HRESULT hr = InprocServerPath(clsid, &path); FAILED(hr)) return hr;
  // The registration names the file to load; a relative name would be looked up along the loader's
  // search path, so it is refused.
  if (path.empty() || path[0] != '/') {
    t_load_error = "InprocServer32 of " + GuidToAnsiString(clsid) + " is not an absolute path: " + path;
    return CO_E_DLLNOTFOUND;
  }
  Module* module = nullptr;
  if (HRESULT hr = PinModule(path, &module); FAILED(hr)) return hr;
  HRESULT hr = module->get_class_object(clsid, riid, object);
  if (FAILED(hr)) *object = nullptr;
  // A module that served nothing is not kept loaded when it agrees to go.
  UnpinModule(module, FAILED(hr));
  return hr;
}

HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                       MULTI_QI* results) {
  if (count == 0 || !results) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    if (!results[i].pIID) return E_INVALIDARG;
  }
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  auto fail_all = [&](HRESULT hr) {
    for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
    return hr;
  };
  if (outer && (count != 1 || *results[0].pIID != IID_IUnknown)) return fail_all(CLASS_E_NOAGGREGATION);

  IClassFactory* factory = nullptr;
  HRESULT hr = GetClassObject(clsid, context, server, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return fail_all(hr);
  IUnknown* unknown = nullptr;
  hr = factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&unknown));
  factory->Release();
  if (FAILED(hr)) return fail_all(hr);
  if (!unknown) return fail_all(E_UNEXPECTED);

  DWORD found = 0;
  for (DWORD i = 0; i < count; ++i) {
    void* itf = nullptr;
    results[i].hr = unknown->QueryInterface(*results[i].pIID, &itf);
    if (SUCCEEDED(results[i].hr) && itf) {
      results[i].pItf = static_cast<IUnknown*>(itf);
      ++found;
    } else {
      if (SUCCEEDED(results[i].hr)) results[i].hr = E_NOINTERFACE;
      results[i].pItf = nullptr;
    }
  }
  unknown->Release();  // frees the object when no interface was found
  if (found == count) return S_OK;
  return found ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

// ---- ProgIDs ----
// A ProgID is one key name under the classes root.
bool ValidProgId(std::u16string_view id) {
  return !id.empty() && id.size() <= registry::kMaxKeyNameLength && id.find(u'\\') == id.npos;
}

HRESULT ClsidFromProgId(LPCOLESTR prog_id, CLSID* clsid) {
  if (!prog_id || !clsid) return E_INVALIDARG;
  registry::Store* store = registry::NodeStore();
  if (!store) return REGDB_E_READREGDB;
  std::u16string first(prog_id);
  if (!ValidProgId(first)) return CO_E_CLASSSTRING;
  // Follow CurVer from a version-independent ProgID to the current versioned one. A loop, a dangling
  // CurVer or a long chain stops where it is.
  registry::KeyId root, key;
  if (ClassesRoot(store, &root) != ERROR_SUCCESS) return REGDB_E_READREGDB;
  if (store->OpenKey(root, first, &key) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  std::vector<std::u16string> chain{first};
  while (chain.size() < 8) {
    std::u16string next;
    if (!ReadClassesDefault(store, chain.back() + u"\\CurVer", &next) || !ValidProgId(next) ||
        std::any_of(chain.begin(), chain.end(), [&](auto& seen) { return EqualNoCase(seen, next); }) ||
        store->OpenKey(root, next, &key) != ERROR_SUCCESS) {
      break;
    }
    chain.push_back(next);
  }
  const std::u16string& name = chain.back();
  std::u16string text;
  if ((ReadClassesDefault(store, name + u"\\CLSID", &text) && ParseGuid(text, clsid)) ||
      (ReadClassesDefault(store, first + u"\\CLSID", &text) && ParseGuid(text, clsid))) {
    return S_OK;
  }
  return CO_E_CLASSSTRING;
}

LPOLESTR TaskCopy(std::u16string_view text) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (p) {
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
  }
  return p;
}

HRESULT ProgIdFromClsid(REFCLSID clsid, LPOLESTR* prog_id) {
  if (!prog_id) return E_INVALIDARG;
  *prog_id = nullptr;
  registry::Store* store = registry::NodeStore();
  if (!store) return REGDB_E_READREGDB;
  std::u16string text;
  if (!ReadClassesDefault(store, u"CLSID\\" + GuidToString(clsid) + u"\\ProgID", &text) || text.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  *prog_id = TaskCopy(text);
  return *prog_id ? S_OK : E_OUTOFMEMORY;
}

// ---- registration tools ----
HRESULT CallModuleEntry(const std::string& path, const char* entry) {
  if (path.empty() || path[0] != '/') {
    t_load_error = "not an absolute path: " + path;
    return CO_E_DLLNOTFOUND;
  }
  void* handle = nullptr;
  if (HRESULT hr = LoadServerModule(path, &handle); FAILED(hr)) return hr;
  auto fn = reinterpret_cast<LPFNREGISTERSERVER>(dlsym(handle, entry));
  if (!fn) {
    t_load_error = path + ": no entry point " + entry;
    UnloadTrustedModule(handle);
    return CO_E_ERRORINDLL;
  }
  HRESULT hr = fn();
  UnloadTrustedModule(handle);
  return hr;
}

std::string LastError() { return t_load_error; }

std::size_t ModuleCount() {
  std::lock_guard lock(g_modules_mu);
  return g_modules.size();
}

// The process's interface handles: each holds one reference to its interface until revoked.
std::mutex g_handles_mu;
zhk::HandleTable<IUnknown> g_handles;

DWORD RegisterHandle(IUnknown* object) {
  if (object == nullptr) return 0;
  std::lock_guard lock(g_handles_mu);
  DWORD handle = g_handles.Insert(object);
  if (handle != 0) object->AddRef();
  return handle;
}

HRESULT ResolveHandle(DWORD handle, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  std::lock_guard lock(g_handles_mu);
  IUnknown* found = g_handles.Find(handle);
  return found != nullptr ? found->QueryInterface(riid, object) : E_HANDLE;
}

HRESULT RevokeHandle(DWORD handle) {
  IUnknown* found = nullptr;
  {
    std::lock_guard lock(g_handles_mu);
    found = g_handles.Find(handle);
    if (found == nullptr) return E_HANDLE;
    g_handles.Remove(handle);
  }
  found->Release();
  return S_OK;
}

const RuntimeTable kLocalTable = {
    sizeof(RuntimeTable), Initialize,    Uninitialize,          GetClassObject,
    CreateInstance,       FreeUnused,    ClsidFromProgId,       ProgIdFromClsid,
    LocalRegisterServer,  LocalUnregisterServer, CallModuleEntry, LastError,
    ModuleCount,          RegisterHandle, ResolveHandle,        RevokeHandle,
    LocalApplyRegistryScript, LocalRemoveRegistryScript,
};

}  // namespace

const RuntimeTable& Runtime() {
  static const RuntimeTable* table = [] {
    // The program's table when this copy lives in a module; this copy's own in the program.
    dlerror();
    auto find = reinterpret_cast<const RuntimeTable* (*)()>(dlsym(RTLD_DEFAULT, "ZhkComRuntime"));
    const RuntimeTable* found = find ? find() : nullptr;
    if (found && found->size >= sizeof(RuntimeTable)) return found;
    return &kLocalTable;
  }();
  return *table;
}

}  // namespace zhk::com::internal

extern "C" __attribute__((visibility("default"), used)) const zhk::com::internal::RuntimeTable*
ZhkComRuntime() {
  return &zhk::com::internal::kLocalTable;
}

using zhk::com::internal::Runtime;

HRESULT CoInitializeEx(void* reserved, DWORD coinit) { return Runtime().initialize(reserved, coinit); }
HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
void CoUninitialize() { Runtime().uninitialize(); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid, LPVOID* object) {
  return Runtime().get_class_object(clsid, context, server, riid, object);
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                           MULTI_QI* results) {
  return Runtime().create_instance(clsid, outer, context, server, count, results);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  MULTI_QI one{&riid, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(clsid, outer, context, nullptr, 1, &one);
  if (FAILED(hr)) return hr;
  *object = one.pItf;
  return one.hr;
}

void CoFreeUnusedLibraries() { Runtime().free_unused_libraries(); }

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) { return Runtime().clsid_from_prog_id(prog_id, clsid); }
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id) {
  return Runtime().prog_id_from_clsid(clsid, prog_id);
}

namespace zhk::com {

std::string LastLoadError() { return Runtime().last_load_error(); }
std::size_t LoadedModuleCount() { return Runtime().loaded_module_count(); }
HRESULT RegisterServerModule(const std::string& path) {
  return Runtime().call_module_entry(path, "DllRegisterServer");
}
HRESULT UnregisterServerModule(const std::string& path) {
  return Runtime().call_module_entry(path, "DllUnregisterServer");
}
HRESULT RegisterServer(const ServerRegistration& registration) {
  return Runtime().register_server(registration);
}
HRESULT UnregisterServer(const ServerRegistration& registration) {
  return Runtime().unregister_server(registration);
}

HRESULT ApplyRegistryScript(const RegistryScript& script) { return Runtime().apply_registry_script(script); }

HRESULT RemoveRegistryScript(const RegistryScript& script) { return Runtime().remove_registry_script(script); }

}  // namespace zhk::com

namespace zhk::com {

DWORD RegisterInterfaceHandle(IUnknown* object) { return Runtime().register_interface_handle(object); }
HRESULT ResolveInterfaceHandle(DWORD handle, REFIID riid, void** object) {
  return Runtime().resolve_interface_handle(handle, riid, object);
}
HRESULT RevokeInterfaceHandle(DWORD handle) { return Runtime().revoke_interface_handle(handle); }

}  // namespace zhk::com
