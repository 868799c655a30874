// The server module's own side: its lock count, class factories and its path. Every module that links
// the library has its own copy of this state.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <new>

#include "com/server.h"

namespace zhk::com {
namespace {

// Hands out class objects for the classes in a caller's table and keeps the single count that
// decides whether the module may go. GetClassObject builds a ClassFactory for the first entry with
// the wanted class. The factory holds a module lock from constructor to destructor, and LockServer
// adds or drops further ones. ModuleCanUnloadNow answers S_OK only while the count is zero.
std::atomic<LONG> g_module_locks{0};

}  // namespace

void LockModule() { g_module_locks.fetch_add(1); }
void UnlockModule() { g_module_locks.fetch_sub(1); }
LONG ModuleLockCount() { return g_module_locks.load(); }
HRESULT ModuleCanUnloadNow() { return g_module_locks.load() == 0 ? S_OK : S_FALSE; }

ClassFactory::ClassFactory(CreateFunction create) : create_(create) { LockModule(); }
ClassFactory::~ClassFactory() { UnlockModule(); }

HRESULT ClassFactory::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG ClassFactory::Release() {
  ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregating caller needs the new object's own IUnknown, so a request for another interface
  // is refused before create_ runs.
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  return create_(outer, riid, object);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock) {
    LockModule();
  } else {
    UnlockModule();
  }
  return S_OK;
}

HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  for (const ClassEntry& entry : classes) {
    if (entry.clsid != clsid) continue;
    auto* factory = new (std::nothrow) ClassFactory(entry.create);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, object);
    // Gives up this function's own reference. After a successful QueryInterface the caller's
    // reference keeps the factory alive; after a failed one the factory is deleted here and its
    // module lock goes with it.
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

std::string ModulePath(const void* address) {
  Dl_info info{};
  // dladdr finds the loaded file that contains the address, and realpath makes its name absolute
  // and resolves symbolic links. An address in no loaded file, or a file that can no longer be
  // resolved, gives an empty string.
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return {};
  return resolved;
}

}  // namespace zhk::com
