// The snapshot console's stand-in for the extension's tests (snapshot_fixture.h).
#include "netdisk_ext/tests/snapshot_fixture.h"

#include <atomic>
#include <cstring>
#include <new>

#include "client/vyrmgrc.h"
#include "base/strings.h"
#include "com/objbase.h"
#include "com/server.h"
#include "console/api/mmc.h"
#include "ui/shell/shlobj.h"
#include "win32/memory.h"

namespace {

using zhk::netdisk_ext::testing::CLSID_SnapshotFixture;
using zhk::netdisk_ext::testing::FixtureConfig;
using zhk::netdisk_ext::testing::FixtureItem;

// State shared by the whole module and, through SnapshotFixtureConfig, with the test. The node is
// read on Initialize and the items on the first expansion, but data objects look items up at each
// request. Cookies are positions in the list and the console is given pointers to the display
// names, so the items must not be removed or reordered while a console shows them.
FixtureConfig g_config;
// DataObject answers this id with its ordinary IDataObject pointer; no further interface stands
// behind it. Only the last byte differs from the class id, 0xFF against 0xF1.
inline constexpr IID kIidFixtureObject = {0x8C41E7A2, 0x3B19, 0x4D6F, {0xA5, 0x2E, 0x71, 0x0C, 0x9D, 0x44, 0xE8, 0xFF}};
constexpr const char16_t* kRootName = u"Snapshot Fixture";

// Describes one scope item or the root to the console and its extensions. It starts with one
// reference, which belongs to whoever asked for it, and keeps the module locked until the last
// Release. The handle is copied at construction, so a later Destroy of the ComponentData does not
// change it.
class DataObject final : public IDataObject {
 public:
  // cookie 0: the root; n: item n - 1.
  DataObject(MMC_COOKIE cookie, DWORD handle) : cookie_(cookie), handle_(handle) { zhk::com::LockModule(); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDataObject || riid == kIidFixtureObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
    // tymed must be exactly TYMED_HGLOBAL, with memory already allocated by the caller; a
    // combination of media is refused.
    if (format == nullptr || medium == nullptr || medium->tymed != TYMED_HGLOBAL || medium->hGlobal == nullptr) {
      return DV_E_TYMED;
    }
    // Cookies count from 1: with two items, 1 and 2 give indexes 0 and 1. A cookie past the end
    // gives null and is then answered like the root.
    const FixtureItem* item = cookie_ == 0 || cookie_ > MMC_COOKIE(g_config.items.size())
                                  ? nullptr
                                  : &g_config.items[std::size_t(cookie_ - 1)];
    // Registering the same name again returns the same number, so this matches a format registered
    // by the console or an extension.
    if (format->cfFormat == RegisterClipboardFormatW(CCF_NODETYPE)) {
      const GUID& type = item != nullptr ? kSnapshotNodeTypes[item->type] : kSnapshotNodeTypes[kRootNodeType];
      return Put(&type, sizeof type, medium);
    }
    if (format->cfFormat == RegisterClipboardFormatW(CCF_DISPLAY_NAME)) {
      std::u16string name = item != nullptr ? item->display : kRootName;
      // The terminator is included: "v1 (F:)" has 7 characters and needs 16 bytes.
      return Put(name.c_str(), (name.size() + 1) * sizeof(char16_t), medium);
    }
    if (format->cfFormat == RegisterClipboardFormatW(CCF_SNAPIN_CLASSID)) {
      return Put(&CLSID_SnapshotFixture, sizeof(CLSID), medium);
    }
    if (format->cfFormat == RegisterClipboardFormatW(kSnapshotExportFormat)) {
      // Logged before the refusal below, so a test also sees requests that got no block.
      g_config.log.push_back("export " + (item != nullptr ? zhk::ToUtf8(item->display) : std::string("root")));
      if (item == nullptr || !item->has_export) return DV_E_FORMATETC;
      SnapshotExportData data{};
      data.ClusterFlag = item->cluster_flag;
      // Picks what the extension finds as the console's object: the handle registered in
      // Initialize, a fixed number that was not obtained from the interface table, or 0 for none.
      data.Durivivozu = item->object == FixtureItem::kConsoleObject ? handle_
                        : item->object == FixtureItem::kForgedHandle ? 0x7FFF0001
                                                                     : 0;
      data.UnitNumber = item->unit;
      data.DriveLetter = item->letter;
      data.NodeType = kSnapshotNodeTypes[item->type];
      // At most 33 characters are copied and no terminator is added. A shorter name ends at the
      // zeros of data{}: "v1" writes 4 bytes. One of 33 or more fills all 33, which lets a test
      // hand out an unterminated name.
      std::memcpy(data.ObjectName, item->name.data(), std::min<std::size_t>(item->name.size(), 33) * 2);
      std::memcpy(data.OwnerNodeName, item->owner.data(), std::min<std::size_t>(item->owner.size(), 33) * 2);
      return Put(&data, sizeof data, medium);
    }
    return DV_E_CLIPFORMAT;
  }
  HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  ~DataObject() { zhk::com::UnlockModule(); }
  // The memory stays the caller's. Its size is checked first, so a block that is too small is left
  // untouched.
  static HRESULT Put(const void* data, std::size_t size, STGMEDIUM* medium) {
    if (GlobalSize(medium->hGlobal) < size) return STG_E_MEDIUMFULL;
    std::memcpy(GlobalLock(medium->hGlobal), data, size);
    GlobalUnlock(medium->hGlobal);
    return S_OK;
  }
  MMC_COOKIE cookie_;
  DWORD handle_;
  std::atomic<ULONG> refs_{1};
};

class ComponentData;

// A view's component: no result items; the Properties verb of the selected item enabled.
class Component final : public IComponent {
 public:
  explicit Component(ComponentData* owner);
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IComponent) {
      *object = static_cast<IComponent*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Initialize(LPCONSOLE console) override {
    // The verb interface arrives with a reference, which is held until Destroy.
    return console != nullptr ? console->QueryConsoleVerb(&verbs_) : E_POINTER;
  }
  HRESULT Notify(LPDATAOBJECT, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM) override {
    // The high word of arg tells selection from deselection; only a selection enables Properties.
    if (event == MMCN_SELECT && verbs_ != nullptr && HIWORD(arg) != 0) {
      verbs_->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
    }
    return S_OK;
  }
  // Runs from the console and again from the destructor; clearing the pointer keeps the second
  // call from releasing twice.
  HRESULT Destroy(MMC_COOKIE) override {
    if (verbs_ != nullptr) verbs_->Release();
    verbs_ = nullptr;
    return S_OK;
  }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override;
  HRESULT GetResultViewType(MMC_COOKIE, LPOLESTR* view, LONG* options) override {
    *view = nullptr;
    *options = 0;
    // S_FALSE with no view name asks the console for its standard list view.
    return S_FALSE;
  }
  HRESULT GetDisplayInfo(RESULTDATAITEM*) override { return S_OK; }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }

 private:
  ~Component();
  ComponentData* owner_;
  IConsoleVerb* verbs_ = nullptr;
  std::atomic<ULONG> refs_{1};
};

class ComponentData final : public IComponentData, public IExtendPropertySheet {
 public:
  // The new object starts with one reference and QueryInterface adds the caller's. The Release
  // drops the first, so a refused interface also deletes the object.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* made = new ComponentData();
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IComponentData) {
      *object = static_cast<IComponentData*>(this);
    } else if (riid == IID_IExtendPropertySheet) {
      *object = static_cast<IExtendPropertySheet*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Initialize(LPUNKNOWN console) override {
    if (console == nullptr) return E_POINTER;
    console->QueryInterface(IID_IConsoleNameSpace, reinterpret_cast<void**>(&name_space_));
    // The console's own management object, connected, in the process's interface table.
    if (SUCCEEDED(CoCreateInstance(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, IID_IDurivivozu,
                                   reinterpret_cast<void**>(&object_)))) {
      LONG member = 0;
      ULONG status = 0;
      // An empty node name is passed as null.
      object_->MVyrConnect(g_config.node.empty() ? nullptr : g_config.node.c_str(), &member, 0, &status);
      // Data objects copy this number when they are made, so it must exist before the first
      // export; it stays 0 if the object could not be created.
      handle_ = zhk::com::RegisterInterfaceHandle(object_);
    }
    return S_OK;
  }
  HRESULT CreateComponent(LPCOMPONENT* component) override {
    *component = new Component(this);
    return S_OK;
  }
  HRESULT Notify(LPDATAOBJECT, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
    // A zero arg means the node is collapsing. The flag keeps a second expansion from inserting
    // the items twice.
    if (event != MMCN_EXPAND || !arg || expanded_ || name_space_ == nullptr) return S_OK;
    expanded_ = true;
    for (std::size_t i = 0; i < g_config.items.size(); ++i) {
      SCOPEDATAITEM item{};
      item.mask = SDI_STR | SDI_PARAM | SDI_PARENT | SDI_CHILDREN;
      item.displayname = const_cast<LPOLESTR>(g_config.items[i].display.c_str());
      // The console hands this value back as the cookie; it starts at 1 because 0 stands for the
      // root.
      item.lParam = LPARAM(i + 1);
      item.relativeID = HSCOPEITEM(param);
      name_space_->InsertItem(&item);
    }
    return S_OK;
  }
  HRESULT Destroy() override {
    // The handle is revoked while the object is still alive, so the table never leads to a
    // released one. Every member is reset, since the destructor calls this again.
    if (handle_ != 0) zhk::com::RevokeInterfaceHandle(handle_);
    handle_ = 0;
    if (object_ != nullptr) {
      ULONG status = 0;
      object_->MVyrDisconnect(&status);
      object_->Release();
    }
    object_ = nullptr;
    if (name_space_ != nullptr) name_space_->Release();
    name_space_ = nullptr;
    return S_OK;
  }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* object) override {
    *object = new DataObject(cookie, handle_);
    return S_OK;
  }
  HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
    if (item->lParam > 0 && std::size_t(item->lParam) <= g_config.items.size()) {
      item->displayname = const_cast<LPOLESTR>(g_config.items[std::size_t(item->lParam - 1)].display.c_str());
    }
    return S_OK;
  }
  // Compares identity only: QueryDataObject makes a new object each time, so two made for the same
  // item count as different.
  HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) override { return a == b ? S_OK : S_FALSE; }
  // The console's own pages: none (the extension's are added by the console).
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK, LONG_PTR, LPDATAOBJECT) override { return S_OK; }
  // S_OK lets the console open a property sheet although this snap-in adds no page to it.
  HRESULT QueryPagesFor(LPDATAOBJECT) override { return S_OK; }

 private:
  ComponentData() { zhk::com::LockModule(); }
  ~ComponentData() {
    Destroy();
    zhk::com::UnlockModule();
  }
  std::atomic<ULONG> refs_{1};
  IConsoleNameSpace* name_space_ = nullptr;
  IDurivivozu* object_ = nullptr;
  DWORD handle_ = 0;
  bool expanded_ = false;
};

// The view holds a reference on its ComponentData, because QueryDataObject forwards there; the
// destructor gives it back.
Component::Component(ComponentData* owner) : owner_(owner) {
  owner_->AddRef();
  zhk::com::LockModule();
}
Component::~Component() {
  Destroy(0);
  owner_->Release();
  zhk::com::UnlockModule();
}
HRESULT Component::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) {
  return owner_->QueryDataObject(cookie, type, object);
}

const zhk::com::ClassEntry kClasses[] = {{CLSID_SnapshotFixture, &ComponentData::Create}};

std::u16string Guid(const GUID& g) { return zhk::GuidToString(g); }

// Builds the snap-in's console registration: three keys of its own and seven for each of the two
// node types, 17 in all. The same script serves to register and to unregister.
zhk::com::RegistryScript Keys() {
  const std::u16string me = u"Software\\Microsoft\\MMC\\SnapIns\\" + Guid(CLSID_SnapshotFixture);
  zhk::com::RegistryScript script;
  script.keys = {{zhk::registry::Root::LocalMachine, me, {{u"NameString", u"Snapshot Fixture"}}},
                 {zhk::registry::Root::LocalMachine, me + u"\\StandAlone", {}},
                 {zhk::registry::Root::LocalMachine, me + u"\\NodeTypes", {}}};
  for (SnapshotNodeType type : {kVirtualDiskNodeType, kSnapshotNodeType}) {
    const std::u16string node_type = u"Software\\Microsoft\\MMC\\NodeTypes\\" + Guid(kSnapshotNodeTypes[type]);
    script.keys.push_back({zhk::registry::Root::LocalMachine, me + u"\\NodeTypes\\" + Guid(kSnapshotNodeTypes[type]), {}});
    script.keys.push_back({zhk::registry::Root::LocalMachine, node_type, {}});
    script.keys.push_back({zhk::registry::Root::LocalMachine, node_type + u"\\Extensions", {}});
    // Extension snap-ins enter themselves under these subkeys of a node type, one for each kind of
    // extension.
    for (const char16_t* kind : {u"NameSpace", u"PropertySheet", u"ContextMenu", u"ToolBar"}) {
      script.keys.push_back({zhk::registry::Root::LocalMachine, node_type + u"\\Extensions\\" + kind, {}});
    }
  }
  return script;
}

zhk::com::ServerRegistration Classes() {
  zhk::com::ServerRegistration r;
  // The address of a function in this module makes ModulePath find this library rather than the
  // program that loaded it.
  r.classes.push_back({CLSID_SnapshotFixture, u"Snapshot Fixture", u"SnapshotFixture.1", u"SnapshotFixture", u"Apartment",
                       zhk::com::ModulePath(reinterpret_cast<const void*>(&Classes)), std::nullopt, std::nullopt});
  return r;
}

}  // namespace

ZHK_COM_EXPORT FixtureConfig* SnapshotFixtureConfig() { return &g_config; }

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
// Never agreeing to unload keeps g_config, and the pointer the test holds to it, valid between
// consoles.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
ZHK_COM_EXPORT HRESULT DllRegisterServer() {
  // The console's keys are written first; if that fails, the COM class is not registered.
  HRESULT hr = zhk::com::ApplyRegistryScript(Keys());
  return FAILED(hr) ? hr : zhk::com::RegisterServer(Classes());
}
ZHK_COM_EXPORT HRESULT DllUnregisterServer() {
  zhk::com::RemoveRegistryScript(Keys());
  return zhk::com::UnregisterServer(Classes());
}
