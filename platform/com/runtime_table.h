// The table through which every copy of the COM library in a process reaches the one copy that owns
// the process's COM state: the program's. Private to the library.
//
// The program exports the function ZhkComRuntime (the library's link options export it from every
// executable that links the library). A module's copy of the library finds it at its first call with
// dlsym(RTLD_DEFAULT) and forwards every stateful call through the program's table; the program's copy
// finds its own table and answers locally. Every copy in a process is built from the same sources, so
// the table may carry C++ types. New entries go at the end.
#pragma once

#include <cstddef>
#include <string>

#include "com/objbase.h"
#include "com/server.h"
#include "registry/store.h"

namespace zhk::com::internal {

struct RuntimeTable {
  std::size_t size;  // sizeof(RuntimeTable) of the copy that built it
  HRESULT (*initialize)(void* reserved, DWORD coinit);
  void (*uninitialize)();
  HRESULT (*get_class_object)(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid,
                              LPVOID* object);
  HRESULT (*create_instance)(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                             DWORD count, MULTI_QI* results);
  void (*free_unused_libraries)();
  HRESULT (*clsid_from_prog_id)(LPCOLESTR prog_id, CLSID* clsid);
  HRESULT (*prog_id_from_clsid)(REFCLSID clsid, LPOLESTR* prog_id);
  HRESULT (*register_server)(const ServerRegistration& registration);
  HRESULT (*unregister_server)(const ServerRegistration& registration);
  HRESULT (*call_module_entry)(const std::string& path, const char* entry);
  std::string (*last_load_error)();
  std::size_t (*loaded_module_count)();
  DWORD (*register_interface_handle)(IUnknown* object);
  HRESULT (*resolve_interface_handle)(DWORD handle, REFIID riid, void** object);
  HRESULT (*revoke_interface_handle)(DWORD handle);
  HRESULT (*apply_registry_script)(const RegistryScript& script);
  HRESULT (*remove_registry_script)(const RegistryScript& script);
};

// The table of the process's owning copy.
const RuntimeTable& Runtime();

// The classes root of the node store (HKEY_CLASSES_ROOT); ERROR_* codes of the store.
DWORD ClassesRoot(registry::Store* store, registry::KeyId* root);
// The default value of `path` below the classes root, as text; false when the key or a text value is
// missing.
bool ReadClassesDefault(registry::Store* store, std::u16string_view path, std::u16string* text);

// The registration writers of the owning copy (registration.cpp).
HRESULT LocalRegisterServer(const ServerRegistration& registration);
HRESULT LocalUnregisterServer(const ServerRegistration& registration);
HRESULT LocalApplyRegistryScript(const RegistryScript& script);
HRESULT LocalRemoveRegistryScript(const RegistryScript& script);

}  // namespace zhk::com::internal

extern "C" const zhk::com::internal::RuntimeTable* ZhkComRuntime();
