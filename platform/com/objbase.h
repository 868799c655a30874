// The COM library: apartments, object creation through the node's class registration, ProgIDs, GUID
// text, task memory.
//
// Where classes come from
//   Only in-process servers exist. A class is registered under the node registry's classes root
//   (HKEY_CLASSES_ROOT, "\REGISTRY\MACHINE\SOFTWARE\Classes"): "CLSID\{class}\InprocServer32" holds the
//   absolute path of a loadable module that exports DllGetClassObject (and, to be unloadable,
//   DllCanUnloadNow). CoGetClassObject loads that module once per process and asks it for the class
//   object; CoFreeUnusedLibraries, and the last CoUninitialize of the process, unload every module whose
//   DllCanUnloadNow answers S_OK. A module that cannot be loaded, or lacks DllGetClassObject, answers
//   CO_E_DLLNOTFOUND or CO_E_ERRORINDLL and is not kept loaded; zhk::com::LastLoadError() says why.
//
// Modules and the host
//   The library's state (apartments, loaded modules, the node registry) lives once per process, in the
//   program. A module that links this library too reaches the program's state through the exported
//   table ZhkComRuntime, so a server can create other classes and register itself as a program would.
//   Each module keeps its own lock count (com/server.h). A program that loads such modules links this
//   library (its link options export the table); otherwise a module falls back on its own copy, which
//   has no node registry.
//
// Threads
//   Every thread that creates objects first calls CoInitialize or CoInitializeEx; the library is
//   thread-safe. Threading models are recorded in the registration but not enforced.
#pragma once

#include <cstddef>
#include <string>

#include "com/interfaces.h"

// Class contexts of a creation request.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Concurrency models of CoInitializeEx.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Names a remote machine; only null (this process) is served here.
struct COSERVERINFO {
  DWORD dwReserved1;
  WCHAR* pwszName;
  void* pAuthInfo;
  DWORD dwReserved2;
};

// One interface of a CoCreateInstanceEx request and its own result.
struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// Entry points of an in-process server module (exported with ZHK_COM_EXPORT, C linkage).
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID riid, LPVOID* object);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNREGISTERSERVER = HRESULT (*)();
#define ZHK_COM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- interface handles ----
// A record that keeps an interface in a 32-bit field (a clipboard block one module of the process hands
// another) carries a handle of the process's table instead. The table holds one reference per handle.
namespace zhk::com {
// A new handle (AddRef'd), or 0 for a null interface or a full table.
DWORD RegisterInterfaceHandle(IUnknown* object);
// QueryInterface on the handle's interface; E_HANDLE for a handle not in the table.
HRESULT ResolveInterfaceHandle(DWORD handle, REFIID riid, void** object);
// Forgets the handle and releases its reference; E_HANDLE when it is not in the table.
HRESULT RevokeInterfaceHandle(DWORD handle);
}  // namespace zhk::com

// ---- apartments ----
// S_OK for the thread's first call, S_FALSE for a nested one (balance each with CoUninitialize),
// RPC_E_CHANGED_MODE when the thread is already in the other model (no CoUninitialize then),
// E_INVALIDARG for a non-null reserved argument or unknown flags.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
HRESULT CoInitialize(void* reserved);  // apartment-threaded
// Ends one CoInitialize(Ex) of this thread. The last one of the process unloads unused modules.
void CoUninitialize();

// ---- objects ----
// The class object of `clsid`, asked for `riid`. REGDB_E_CLASSNOTREG when no in-process server is
// registered for the class (or `context` excludes CLSCTX_INPROC_SERVER), CO_E_NOTINITIALIZED on a thread
// without CoInitialize, CO_E_DLLNOTFOUND / CO_E_ERRORINDLL as above, E_NOTIMPL for a named server.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid, LPVOID* object);
// Creates one object and asks it for `riid`.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);
// Creates one object and asks it for every interface of `results`; each entry gets its own pointer
// (one reference) and result. Overall: S_OK when all were found, CO_S_NOTALLINTERFACES when some were,
// E_NOINTERFACE when none was (the object is then freed again); a failure before the object exists is
// given to every entry and returned. An aggregating caller (`outer`) asks for IID_IUnknown alone.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results);
// Unloads every loaded server module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// ---- names ----
// The class of a ProgID ("Vyr.Durivivozu.1", or the version-independent "Vyr.Durivivozu", whose
// "CurVer" names the current versioned ProgID). CO_E_CLASSSTRING when the ProgID is not registered.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);
// The class's ProgID in task memory; REGDB_E_CLASSNOTREG when it has none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id);
// "{...}" text, or else a ProgID. CO_E_CLASSSTRING when neither.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);  // CO_E_IIDSTRING for malformed text
// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator; answers 39, or 0 (nothing
// written) when `room` is below 39 characters.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int room);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // in task memory
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);        // in task memory

// ---- task memory and GUIDs ----
// Memory that crosses an interface boundary: allocated by one side, freed by the other.
void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);
HRESULT CoCreateGuid(GUID* guid);

namespace zhk::com {

// Why the last module load of this thread failed: the loader's message, or the missing entry point.
std::string LastLoadError();
// The number of server modules loaded by the library now.
std::size_t LoadedModuleCount();

// Loads the module at `path` (an absolute path), calls its DllRegisterServer or DllUnregisterServer and
// unloads it again, as a registration tool does. CO_E_DLLNOTFOUND / CO_E_ERRORINDLL when it cannot be
// loaded or lacks the entry point; otherwise the entry point's result.
HRESULT RegisterServerModule(const std::string& path);
HRESULT UnregisterServerModule(const std::string& path);

}  // namespace zhk::com
