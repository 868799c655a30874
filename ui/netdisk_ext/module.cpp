// The module KeloExt: its profile for the shared console code, its About object, its registration, the
// module object and the four entry points.
#include <cstring>
#include <string>

#include "base/guid.h"
#include "netdisk/errors.h"
#include "netdisk/page_catcher.h"
#include "netdisk_ext/keloext.h"
#include "ui/resources/resources.h"
#include "win32/registry.h"

namespace zhk::netdisk_ext {

namespace {

// The network-disk statuses and their texts (0xC0000259 and 0xE0000010 take the system's texts).
constexpr zhk::netdisk::StatusString kStatusTable[] = {
    {0xC0000001, 144}, {0xC0000002, 143}, {0xE0010001, 145}, {0xE0010002, 146}, {0xE0010003, 147},
    {0xE0010004, 148}, {0xE0010005, 149}, {0xE0010006, 150}, {0xE0010007, 151}, {0xE0010008, 152},
    {0xE0010009, 153}, {0xE001000A, 160}, {0xE001000B, 154}, {0xE001000C, 155}, {0xE001000D, 161},
    {0xE001000E, 156}, {0xE001000F, 157}, {0xE0010010, 162}, {0xE0010011, 158}, {0xE0010012, 159},
};

constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1, 27}, {33, 34}, {44, 65}, {266, 267}, {269, 274}, {1065, 1065}};

common::HelpModule g_help(common::HelpSettings{"snapin.chm", "ZHKHelp_KeloExt", "Zuruded Oroz Eraroru Help",
                                               "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt", "start.htm",
                                               kPopupIds});

const zhk::netdisk::ConsoleProfile g_profile{u"Zuruded Oroz Eraroru Error", IDS_CODE, kStatusTable, &g_help};

// The same two class ids are written to the registry by Classes(), so a class added to one list
// needs its entry in the other, or a registered class would have no Create function here.
const zhk::com::ClassEntry kClasses[] = {{CLSID_KeloExt, &CComponentData::Create},
                                         {CLSID_KeloExtAbout, &CSnapinAbout::Create}};

// Both prefixes end in a backslash because a GUID is appended to them directly. They are built
// during static initialisation, so nothing may call the registration functions before that has
// run.
const std::u16string kSnapIns = u"Software\\Microsoft\\MMC\\SnapIns\\";
const std::u16string kNodeTypes = u"Software\\Microsoft\\MMC\\NodeTypes\\";

// Registration and removal both build their script here, so what UnregisterKeloExt takes away is
// by construction what RegisterKeloExt wrote.
zhk::com::RegistryScript MmcKey() {
  zhk::com::RegistryScript script;
  script.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&MmcKey));
  script.keys = {{zhk::registry::Root::LocalMachine, kSnapIns + GuidToString(CLSID_KeloExt),
                  {{u"NameString", u"Zuruded Oroz Eraroru Extensions"}, {u"About", GuidToString(CLSID_KeloExtAbout)}}}};
  return script;
}

zhk::com::ServerRegistration Classes() {
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Classes));
  zhk::com::ServerRegistration r;
  // Each class has a versioned and a version-independent program id. The Apartment model makes COM
  // run the objects on a single-threaded apartment's thread, which the MFC code behind them relies
  // on.
  r.classes.push_back({CLSID_KeloExt, u"KeloExt Class", u"KeloExt.KeloExt.1", u"KeloExt.KeloExt", u"Apartment", path,
                       std::nullopt, std::nullopt});
  r.classes.push_back({CLSID_KeloExtAbout, u"KeloExt About Class", u"KeloExt.About.1", u"KeloExt.About", u"Apartment",
                       path, std::nullopt, std::nullopt});
  return r;
}

// The extension keys of the snapshot console's virtual-disk and snapshot node types, in the order given.
std::vector<std::u16string> ExtensionKeys(std::initializer_list<const char16_t*> kinds) {
  std::vector<std::u16string> keys;
  // Gives one path for each pair of node type and kind, all kinds of the virtual-disk type first:
  // four kinds make eight paths.
  for (SnapshotNodeType type : {kVirtualDiskNodeType, kSnapshotNodeType}) {
    for (const char16_t* kind : kinds) {
      keys.push_back(kNodeTypes + GuidToString(kSnapshotNodeTypes[type]) + u"\\Extensions\\" + kind);
    }
  }
  return keys;
}

// The caller owns the returned string and frees it with CoTaskMemFree. The MFC module state must
// already be this module's, which is why the About methods switch it before they call.
HRESULT Text(UINT id, LPOLESTR* out) {
  if (out == nullptr) return E_POINTER;
  CStringW text = zhk::netdisk::LoadText(id);
  // The length leaves out the terminator, so one character is added: "1.0" takes (3 + 1) * 2 = 8
  // bytes. GetString() is terminated, so the copy below brings the zero along.
  std::size_t bytes = (std::size_t(text.GetLength()) + 1) * sizeof(WCHAR);
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.GetString(), bytes);
  return S_OK;
}

}  // namespace

std::span<const zhk::com::ClassEntry> KeloExtClasses() { return kClasses; }

// Works in three steps: the snap-in's own MMC key, then its value under the node types it extends,
// then the COM classes. A skipped node type does not fail the registration, because hr comes only
// from the first and last steps.
HRESULT RegisterKeloExt() {
  HRESULT hr = zhk::com::ApplyRegistryScript(MmcKey());
  if (FAILED(hr)) return hr;
  const std::u16string name = GuidToString(CLSID_KeloExt);
  for (const std::u16string& path : ExtensionKeys({u"NameSpace", u"PropertySheet", u"ContextMenu", u"ToolBar"})) {
    HKEY key = nullptr;
    // The snapshot console registers its node types first; a key it did not make is skipped.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
    // The class id is the name of the value, not its data; UnregisterKeloExt deletes by that same
    // name.
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(u""), sizeof(WCHAR));
    RegCloseKey(key);
  }
  hr = zhk::com::RegisterServer(Classes());
  // A failure here comes after the MMC entries were written, so they are taken back. The caller
  // still gets the error of RegisterServer, not the result of the removal.
  if (FAILED(hr)) UnregisterKeloExt();
  return hr;
}

// Removal goes on past whatever is absent and reports S_OK, so it can run after a partial
// registration. The order of the kinds differs from the one in RegisterKeloExt without effect.
HRESULT UnregisterKeloExt() {
  zhk::com::RemoveRegistryScript(MmcKey());
  const std::u16string name = GuidToString(CLSID_KeloExt);
  for (const std::u16string& path : ExtensionKeys({u"NameSpace", u"PropertySheet", u"ToolBar", u"ContextMenu"})) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
    // Only this extension's value goes. The key belongs to the snapshot console and may list other
    // extensions.
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }
  zhk::com::UnregisterServer(Classes());
  return S_OK;
}

// ---- CSnapinAbout ----

HRESULT CSnapinAbout::Create(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* about = new CSnapinAbout();
  // QueryInterface adds the caller's reference and the Release below drops the one the object was
  // created with. If the interface is refused, that Release is the last one and deletes the
  // object.
  HRESULT hr = about->QueryInterface(riid, object);
  about->Release();
  return hr;
}

// Each About object holds a lock on the module for its whole life, so the count must be given back
// in the destructor and nowhere else.
CSnapinAbout::CSnapinAbout() { zhk::com::LockModule(); }
CSnapinAbout::~CSnapinAbout() { zhk::com::UnlockModule(); }

HRESULT CSnapinAbout::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISnapinAbout) {
    *object = static_cast<ISnapinAbout*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CSnapinAbout::AddRef() { return ++refs_; }
ULONG CSnapinAbout::Release() {
  // The count is kept in a local because refs_ no longer exists once the object has deleted
  // itself.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CSnapinAbout::GetSnapinDescription(LPOLESTR* text) {
  // The call arrives with the host's MFC state current. The switch lets the text be looked up
  // among this module's strings, and the old state returns when the method ends.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return Text(IDS_DESCRIPTION, text);
}
HRESULT CSnapinAbout::GetProvider(LPOLESTR* text) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return Text(IDS_PROVIDER, text);
}
HRESULT CSnapinAbout::GetSnapinVersion(LPOLESTR* text) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  return Text(IDS_VERSION, text);
}

// No state switch is needed here, since ModuleHandle() asks for the static module state itself.
HRESULT CSnapinAbout::GetSnapinImage(HICON* icon) {
  if (icon == nullptr) return E_POINTER;
  *icon = LoadIconW(ModuleHandle(), MAKEINTRESOURCEW(IDI_SNAPIN));
  return *icon != nullptr ? S_OK : E_FAIL;
}

// The mask is the same pure red that Folder() paints around its picture; change one without the
// other and the background shows.
HRESULT CSnapinAbout::GetStaticFolderImage(HBITMAP* small, HBITMAP* small_open, HBITMAP* large, COLORREF* mask) {
  if (small == nullptr || small_open == nullptr || large == nullptr || mask == nullptr) return E_POINTER;
  *small = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_FOLDER_SMALL));
  *small_open = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_FOLDER_SMALL_OPEN));
  *large = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_FOLDER_LARGE));
  *mask = RGB(255, 0, 0);
  return *small != nullptr && *small_open != nullptr && *large != nullptr ? S_OK : E_FAIL;
}

// ---- CKELOApp ----

CKELOApp::CKELOApp() { RegisterExtensionResources(); }
CKELOApp::~CKELOApp() {
  // The pages are MFC objects, so this module's state has to be current while they are removed.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  zhk::netdisk::CKELOPropertyPageCatcher::RemoveAllPages();
  // The list may already be empty if ForgetFirstConsole ran; clearing it again does nothing.
  FreeOwnerConnections();
}

}  // namespace zhk::netdisk_ext

// The shared console code's profile of this module.
namespace zhk::netdisk {
// Through this reference the shared code gets this module's table: status 0xE0010004, for
// instance, leads to string 148, "The disk is not being served."
const ConsoleProfile& Profile() { return zhk::netdisk_ext::g_profile; }
}  // namespace zhk::netdisk
