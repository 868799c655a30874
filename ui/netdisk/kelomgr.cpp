// The module KeloMgr.
#include "netdisk/kelomgr.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/guid.h"
#include "netdisk/component.h"
#include "netdisk/component_data.h"
#include "netdisk/errors.h"
#include "netdisk/ids.h"
#include "netdisk/page_catcher.h"
#include "netdisk/resources.h"
#include "netdisk/security_page.h"
#include "netdisk/subnet_console.h"
#include "netdisk/wizards/wizard_page.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"
#include "ui/win/app.h"

namespace zhk::netdisk {

namespace {

// The help ids shown as popups; any other id opens the help window.
constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1, 27}, {33, 34}, {44, 65}, {266, 267}, {269, 274}, {1065, 1065}};

common::HelpModule g_help(common::HelpSettings{"snapin.chm", "ZHKHelp_KeloMgr", "Zuruded Oroz Eraroru Help",
                                               "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt", "start.htm",
                                               kPopupIds});

// Holds the address of g_help. Both have static storage, so the pointer holds as long as the
// module is loaded.
const ConsoleProfile g_profile{u"Zuruded Oroz Eraroru Error", IDS_CODE, NetworkDiskStatusTable(), &g_help};

// Pairs each class id with the function that makes its object. Classes() lists the same two ids
// for the registry. A class added to only one of the lists could be created but not registered, or
// registered but not created.
const zhk::com::ClassEntry kClasses[] = {{CLSID_KeloMgr, &CComponentData::Create},
                                         {CLSID_KeloMgrAbout, &CSnapinAbout::Create}};

// Ends with a backslash so that a GUID can be appended directly.
const std::u16string kSnapIns = u"Software\\Microsoft\\MMC\\SnapIns\\";

// The node types' names, by kind.
constexpr const char16_t* kNodeTypeNames[5] = {u"Root Node", u"Served Network Disk", u"Imported Network Disk",
                                               u"Imported Network Disk Folder", u"Exported Network Disk Folder"};

// The MMC keys, parents first (removed in the reverse order: the node types, "NodeTypes", "StandAlone",
// the snap-in's key).
zhk::com::RegistryScript MmcKeys() {
  std::u16string me = kSnapIns + GuidToString(CLSID_KeloMgr);
  zhk::com::RegistryScript script;
  // The address of a function in this module tells ModulePath which module is meant, so the script
  // gets this module's path and not that of the host process.
  script.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&MmcKeys));
  script.keys = {{zhk::registry::Root::LocalMachine, me,
                  {{u"NameString", u"Zuruded Oroz Eraroru"}, {u"About", GuidToString(CLSID_KeloMgrAbout)}}},
                 {zhk::registry::Root::LocalMachine, me + u"\\StandAlone", {}},
                 {zhk::registry::Root::LocalMachine, me + u"\\NodeTypes", {}}};
  // The index runs through kNodeTypes and kNodeTypeNames in step, so both need an entry for each
  // kind from 0 to 4, in the same order. These keys are pushed after "NodeTypes" because they lie
  // beneath it.
  for (int kind = 0; kind < 5; ++kind) {
    script.keys.push_back({zhk::registry::Root::LocalMachine, me + u"\\NodeTypes\\" + GuidToString(kNodeTypes[kind]),
                           {{u"", kNodeTypeNames[kind]}}});
  }
  return script;
}

// Built afresh for registering and for unregistering, so both work on the same ids, program ids
// and path.
zhk::com::ServerRegistration Classes() {
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Classes));
  zhk::com::ServerRegistration r;
  r.classes.push_back({CLSID_KeloMgr, u"KeloMgr Class", u"KeloMgr.KeloMgr.1", u"KeloMgr.KeloMgr", u"Apartment", path,
                       std::nullopt, std::nullopt});
  r.classes.push_back({CLSID_KeloMgrAbout, u"KeloMgr About Class", u"KeloMgr.About.1", u"KeloMgr.About", u"Apartment",
                       path, std::nullopt, std::nullopt});
  return r;
}

// Gives the caller a copy in CoTaskMemAlloc memory, which the caller frees with CoTaskMemFree. On
// E_OUTOFMEMORY *out is null.
HRESULT Text(UINT id, LPOLESTR* out) {
  // The About texts are the module's own, whoever asks.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (out == nullptr) return E_POINTER;
  CStringW text = LoadText(id);
  // Counts the terminator and converts characters to bytes: a text of 5 characters needs (5 + 1) *
  // 2 = 12 bytes.
  std::size_t bytes = (std::size_t(text.GetLength()) + 1) * sizeof(WCHAR);
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.GetString(), bytes);
  return S_OK;
}

}  // namespace

const ConsoleProfile& Profile() { return g_profile; }

// The span points at the static table, so it stays usable while the module is loaded and nobody
// has to free it.
std::span<const zhk::com::ClassEntry> KeloMgrClasses() { return kClasses; }

HRESULT RegisterKeloMgr() {
  HRESULT hr = zhk::com::ApplyRegistryScript(MmcKeys());
  if (FAILED(hr)) return hr;
  hr = zhk::com::RegisterServer(Classes());
  // Takes the MMC keys back so that the console does not list a snap-in whose classes are not
  // registered. The caller still gets the failure of RegisterServer.
  if (FAILED(hr)) zhk::com::RemoveRegistryScript(MmcKeys());
  return hr;
}

// The answer is S_OK whatever the two removals come upon.
HRESULT UnregisterKeloMgr() {
  zhk::com::RemoveRegistryScript(MmcKeys());
  zhk::com::UnregisterServer(Classes());
  return S_OK;
}

// ---- CSnapinAbout ----

HRESULT CSnapinAbout::Create(IUnknown* outer, REFIID riid, void** object) {
  // Comes before any other work so that the object is made under this module's MFC state and not
  // the caller's.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // The object starts with one reference, held by this function. A successful QueryInterface makes
  // it 2 and the Release below leaves 1 for the caller. A refused interface leaves the count at 1,
  // so the same Release deletes the object and no separate error path is needed.
  auto* about = new CSnapinAbout();
  HRESULT hr = about->QueryInterface(riid, object);
  about->Release();
  return hr;
}

// Each live object counts as a lock on the module, which the destructor gives back, so the two
// calls must stay paired.
CSnapinAbout::CSnapinAbout() { zhk::com::LockModule(); }
CSnapinAbout::~CSnapinAbout() { zhk::com::UnlockModule(); }

HRESULT CSnapinAbout::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Both ids get the same pointer, which keeps the object's COM identity the same whichever of
  // them is asked for.
  if (riid == IID_IUnknown || riid == IID_ISnapinAbout) {
    *object = static_cast<ISnapinAbout*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A plain counter, not an interlocked one: the class is registered as "Apartment", so COM brings
// the calls to the thread that created the object.
ULONG CSnapinAbout::AddRef() { return ++refs_; }
ULONG CSnapinAbout::Release() {
  // The count is copied first because refs_ can no longer be read after delete this.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CSnapinAbout::GetSnapinDescription(LPOLESTR* text) { return Text(IDS_DESCRIPTION, text); }
HRESULT CSnapinAbout::GetProvider(LPOLESTR* text) { return Text(IDS_PROVIDER, text); }
HRESULT CSnapinAbout::GetSnapinVersion(LPOLESTR* text) { return Text(IDS_VERSION, text); }

HRESULT CSnapinAbout::GetSnapinImage(HICON* icon) {
  // AfxGetResourceHandle follows the current module state. Without the switch it could answer the
  // host's handle, where IDI_SNAPIN need not exist.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (icon == nullptr) return E_POINTER;
  *icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_SNAPIN));
  return *icon != nullptr ? S_OK : E_FAIL;
}

HRESULT CSnapinAbout::GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  // All four pointers are checked before the first bitmap is loaded, so a call refused here has
  // loaded nothing. The mask color set below is pure red, which marks the transparent pixels.
  if (small == nullptr || small_open == nullptr || large == nullptr || mask == nullptr) return E_POINTER;
  HINSTANCE module = AfxGetResourceHandle();
  *small = LoadBitmapW(module, MAKEINTRESOURCEW(IDB_FOLDER_SMALL));
  *small_open = LoadBitmapW(module, MAKEINTRESOURCEW(IDB_FOLDER_SMALL_OPEN));
  *large = LoadBitmapW(module, MAKEINTRESOURCEW(IDB_FOLDER_LARGE));
  *mask = RGB(255, 0, 0);
  return *small != nullptr && *small_open != nullptr && *large != nullptr ? S_OK : E_FAIL;
}

// ---- CKELOApp ----

CKELOApp::CKELOApp() {
  // The resources and hooks below are installed under this module's state. module.cpp holds the
  // one global object of this class, so the constructor runs while the module is loading, before a
  // class object can be asked for.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  RegisterConsoleResources();
  InstallResultPane();
  InstallWizards();
  InstallSecurityPage();
  InstallSubnetsPage();
}
CKELOApp::~CKELOApp() {
  // Pages are removed under the same module state that was current when the hooks were installed.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CKELOPropertyPageCatcher::RemoveAllPages();
}

}  // namespace zhk::netdisk
