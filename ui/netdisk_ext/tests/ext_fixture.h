// The extension's tests: the console host with the snapshot console's stand-in (snapshot_fixture.h) as
// the primary snap-in and KeloExt registered under its node types, against the network-disk side of the
// management object's stand-in and its exact call log.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "console/host/console.h"
#include "netdisk/tests/console_fixture.h"
#include "netdisk_ext/keloext.h"
#include "netdisk_ext/tests/snapshot_fixture.h"
#include "ui/shell/shlobj.h"
#include "win32/memory.h"

namespace zhk::netdisk_ext::testing {

using zhk::console::Console;
using zhk::netdisk::testing::Box;
using zhk::netdisk::testing::Disk;
using zhk::netdisk::testing::ErrorDialog;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::ModalStep;

inline constexpr const char16_t* kRoot = u"Snapshot Fixture";

// A virtual disk item of the local computer with the console's object.
inline FixtureItem Item(const char16_t* display, ULONG unit, WCHAR letter = 0, const char16_t* name = u"v1") {
  FixtureItem item;
  item.display = display;
  item.unit = unit;
  item.letter = letter;
  item.name = name;
  item.owner = u"NODEA";
  return item;
}

// An export block of its own for the extension's object called directly.
class ExportBlockObject final : public IDataObject {
 public:
  explicit ExportBlockObject(SnapshotExportData data) : data_(data) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid != IID_IUnknown && riid != IID_IDataObject) return E_NOINTERFACE;
    *object = static_cast<IDataObject*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
    if (format->cfFormat != RegisterClipboardFormatW(kSnapshotExportFormat)) return DV_E_FORMATETC;
    std::memcpy(GlobalLock(medium->hGlobal), &data_, sizeof data_);
    GlobalUnlock(medium->hGlobal);
    return S_OK;
  }
  HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  SnapshotExportData data_;
};

class ExtFixture : public zhk::netdisk::testing::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    RegisterSnapin(ZHK_SNAPSHOT_FIXTURE);
    config_ = reinterpret_cast<SnapshotFixtureConfigFunction>(dlsym(snapin_module_, "SnapshotFixtureConfig"))();
    *config_ = FixtureConfig{};
    ASSERT_EQ(zhk::com::RegisterServerModule(zhk::netdisk::testing::RealPath(ZHK_KELOEXT)), S_OK);
    model_->Add(u"NODEA").driver_mask = 3;
  }
  void TearDown() override {
    if (console_ != nullptr) console_->Close(false);
    console_.reset();
    NodeFixture::TearDown();
  }

  // The console with the stand-in and `items` under its root, expanded; the calls so far dropped.
  void Add(std::vector<FixtureItem> items, const char16_t* node = u"") {
    config_->items = std::move(items);
    config_->node = node;
    console_ = std::make_unique<Console>();
    ASSERT_EQ(console_->AddSnapin(CLSID_SnapshotFixture), S_OK);
    ASSERT_TRUE(console_->Expand(0, kRoot));
    Calls();
  }
  bool Select(const std::u16string& item) { return console_->SelectScope(0, std::u16string(kRoot) + u"/" + item); }
  // The extension's items of the context menu (under "All Tasks") with their status texts.
  std::vector<std::u16string> Tasks(LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                                                   CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW) {
    std::vector<std::u16string> items;
    for (auto& top : console_->Menu(0, allowed)) {
      if (top.text != u"All Tasks") continue;
      for (auto& item : top.items) items.push_back(item.text + u" | " + item.status);
    }
    return items;
  }
  // Runs `action`, expecting `modals` on the way; answers the calls it made.
  std::string Act(const std::function<void()>& action, std::vector<ModalStep> modals = {}) {
    Calls();
    ModalScript script;
    for (auto& m : modals) script.Expect(m);
    action();
    EXPECT_EQ(script.Pending(), 0u);
    return Calls();
  }
  // Two nodes NODEA and NODEB of cluster CLUS serving disks.
  void Cluster() {
    for (const char16_t* name : {u"NODEA", u"NODEB"}) {
      auto& node = model_->Add(name);
      node.cluster = u"CLUS";
      node.members = {u"NODEA", u"NODEB"};
      node.driver_mask = 3;
    }
  }

  // KeloExt's menu object before the snapshot console initialised it, and an export block of the
  // virtual disk v1 (unit 7, F:, owned by `owner` when given) with the console's management object,
  // connected to NODEA.
  struct FirstConsole {
    IDurivivozu* object = nullptr;
    SnapshotExportData data{};
    std::unique_ptr<ExportBlockObject> block;
    IExtendContextMenu* menu = nullptr;
  };
  void OpenFirstConsole(FirstConsole* f, const char16_t* owner = nullptr) {
    ASSERT_EQ(CoCreateInstance(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, IID_IDurivivozu,
                               reinterpret_cast<void**>(&f->object)),
              S_OK);
    LONG member = 0;
    ULONG status = 0;
    ASSERT_EQ(f->object->MVyrConnect(u"NODEA", &member, 0, &status), S_OK);
    f->data.Durivivozu = zhk::com::RegisterInterfaceHandle(f->object);
    f->data.UnitNumber = 7;
    f->data.DriveLetter = u'F';
    std::memcpy(f->data.ObjectName, u"v1", 6);
    if (owner != nullptr) std::memcpy(f->data.OwnerNodeName, owner, (std::char_traits<char16_t>::length(owner) + 1) * 2);
    f->block = std::make_unique<ExportBlockObject>(f->data);
    ASSERT_EQ(CoCreateInstance(CLSID_KeloExt, nullptr, CLSCTX_INPROC_SERVER, IID_IExtendContextMenu,
                               reinterpret_cast<void**>(&f->menu)),
              S_OK);
  }
  // Ends KeloExt's component data as the console does, and lets go of both objects.
  void CloseFirstConsole(FirstConsole& f) {
    IComponentData* component_data = nullptr;
    ASSERT_EQ(f.menu->QueryInterface(IID_IComponentData, reinterpret_cast<void**>(&component_data)), S_OK);
    EXPECT_EQ(component_data->Destroy(), S_OK);
    component_data->Release();
    f.menu->Release();
    zhk::com::RevokeInterfaceHandle(f.data.Durivivozu);
    ULONG status = 0;
    f.object->MVyrDisconnect(&status);
    f.object->Release();
  }

  FixtureConfig* config_ = nullptr;
  std::unique_ptr<Console> console_;
};

}  // namespace zhk::netdisk_ext::testing
