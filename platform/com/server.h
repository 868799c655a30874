// Building blocks of an in-process server module: the module's lock count, a class factory, the class
// table behind DllGetClassObject, and the self-registration that DllRegisterServer and
// DllUnregisterServer perform.
//
// A server module links zhk_com like a program does; its copy of the library keeps the module's own
// lock count, while creation and registration reach the program's state (com/objbase.h). A module
// typically reads:
//
//   const zhk::com::ClassEntry kClasses[] = {{CLSID_Thing, &CThing::Create}};
//   ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, LPVOID* o) {
//     return zhk::com::GetClassObject(kClasses, c, i, o);
//   }
//   ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
//   ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
//   ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "com/objbase.h"
#include "registry/store.h"

namespace zhk::com {

// ---- the module's lock count ----
// Every live object and class object of the module holds one lock, and so does each LockServer(TRUE).
// The module may be unloaded only while the count is 0.
void LockModule();
void UnlockModule();
LONG ModuleLockCount();
// S_OK when the count is 0, else S_FALSE: the answer of DllCanUnloadNow.
HRESULT ModuleCanUnloadNow();

// Makes one object of a class: the creation function of a class-table entry. Answers what
// IClassFactory::CreateInstance answers.
using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);

struct ClassEntry {
  CLSID clsid;
  CreateFunction create;
};

// The class object of one class: creates objects with `create`; holds one module lock while it lives.
class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(CreateFunction create);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ~ClassFactory();
  std::atomic<ULONG> refs_{1};
  CreateFunction create_;
};

// DllGetClassObject over a class table: a new class factory for `clsid` asked for `riid`;
// CLASS_E_CLASSNOTAVAILABLE for a class not in the table.
HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid, void** object);

// The absolute path of the loaded module that holds `address` (an address of the module's code or
// data), or empty when none does.
std::string ModulePath(const void* address);

// ---- self-registration ----
// One class. Keys written under the classes root:
//   CLSID\{clsid}                  default: description
//     ProgID                       default: prog_id                      (when prog_id is given)
//     VersionIndependentProgID     default: version_independent_prog_id  (when given)
//     InprocServer32               default: module_path; ThreadingModel (when given)
//     TypeLib                      default: {type_library}               (when given)
//   <prog_id>                      default: description; CLSID: {clsid}
//   <version_independent_prog_id>  default: description; CLSID: {clsid}; CurVer: prog_id
// A version-independent ProgID equal to the ProgID is written once, without CurVer.
struct ClassRegistration {
  CLSID clsid{};
  std::u16string description;
  std::u16string prog_id;
  std::u16string version_independent_prog_id;
  std::u16string threading_model;  // "Apartment", "Both", "Free"; empty: no value
  std::string module_path;         // absolute
  std::optional<GUID> type_library;
  // An ActiveX control's keys besides:
  //   CLSID\{clsid}\Control                  (no value)
  //     ToolboxBitmap32                   default: "<module_path>, <toolbox_bitmap>"
  //     MiscStatus                        default: "0"; MiscStatus\1 default: misc_status in decimal
  //     Version                           default: "<major>.<minor>"
  struct Control {
    int toolbox_bitmap = 1;
    DWORD misc_status = 0;
    USHORT major = 1;
    USHORT minor = 0;
  };
  std::optional<Control> control;
};

// A type library's registration record (there is no binary type library):
//   TypeLib\{libid}\<major>.<minor>  default: help_string   (version numbers in hexadecimal)
//     <lcid in hexadecimal>\win32     default: module_path
//     FLAGS                          default: "0"
//     HELPDIR                        default: the module's directory
struct TypeLibRegistration {
  GUID libid{};
  USHORT major = 1;
  USHORT minor = 0;
  LCID lcid = 0;
  std::u16string help_string;
  std::string module_path;  // absolute
};

// An interface whose calls the module's proxy/stub can carry:
//   Interface\{iid}                 default: name
//     ProxyStubClsid32              default: {proxy_stub_clsid}
//     NumMethods                    default: num_methods in decimal    (when not 0)
//     TypeLib                       default: {type_library}; Version: "<major>.<minor>" (when given)
struct InterfaceRegistration {
  IID iid{};
  std::u16string name;
  CLSID proxy_stub_clsid{};
  ULONG num_methods = 0;
  std::optional<GUID> type_library;
  USHORT type_library_major = 1;
  USHORT type_library_minor = 0;
};

// Everything one module registers.
struct ServerRegistration {
  std::vector<InterfaceRegistration> interfaces;
  std::vector<ClassRegistration> classes;
  std::optional<TypeLibRegistration> type_library;
};

// Writes the interfaces, then the classes, then the type library. S_OK; E_INVALIDARG for a relative
// module path or a ProgID that is empty-but-required or holds '\'; SELFREG_E_TYPELIB when the type
// library's keys cannot be written, SELFREG_E_CLASS for any other key. A failed registration removes
// what it wrote.
HRESULT RegisterServer(const ServerRegistration& registration);
// Removes the keys RegisterServer writes: the class and interface keys whole, a ProgID key only while
// it still names this class, the type library's version key (and its GUID key once empty). The
// containers CLSID, Interface and TypeLib stay. Keys already gone are passed over. S_OK, or
// SELFREG_E_CLASS / SELFREG_E_TYPELIB when a key cannot be removed.
HRESULT UnregisterServer(const ServerRegistration& registration);

// ---- registry scripts ----
// What a module writes besides its classes (a snap-in's keys under the console's "SnapIns", say): keys
// under a root of the node registry, each with text values ("" names the default value), where
// "%MODULE%" in a path or a value stands for the module's path. A script is applied as a whole: its keys
// in order (parents before children); at the first failure the keys it created go again and nothing of
// it is left. It is removed as a whole: its keys in reverse order, a key already gone passed over.
struct RegistryScriptKey {
  registry::Root root = registry::Root::LocalMachine;
  std::u16string path;  // from the root, components separated by '\'
  std::vector<std::pair<std::u16string, std::u16string>> values;
};
struct RegistryScript {
  std::vector<RegistryScriptKey> keys;
  std::string module_path;  // what "%MODULE%" stands for
};
// S_OK, or HRESULT_FROM_WIN32 of the first failure (E_UNEXPECTED without a node registry).
HRESULT ApplyRegistryScript(const RegistryScript& script);
// S_OK, or HRESULT_FROM_WIN32 of the first key that could not be removed (the others still are; a key
// that holds keys the script does not list stays).
HRESULT RemoveRegistryScript(const RegistryScript& script);

}  // namespace zhk::com
