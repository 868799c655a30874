// Stand-ins for the result pane and the pages of the scope nodes (tests/parts_double.h).
#include "netdisk/tests/parts_double.h"

#include "com/server.h"
#include "netdisk/component_data.h"
#include "netdisk/parts.h"

namespace {

std::string g_log;

// A view's component that shows an empty report list.
class Component final : public IComponent {
 public:
  explicit Component(zhk::netdisk::CComponentData* owner) : owner_(owner) {
    owner_->AddRef();
    zhk::com::LockModule();
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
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
  HRESULT Initialize(LPCONSOLE) override { return S_OK; }
  HRESULT Notify(LPDATAOBJECT, MMC_NOTIFY_TYPE, LPARAM, LPARAM) override { return S_FALSE; }
  HRESULT Destroy(MMC_COOKIE) override { return S_OK; }
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* object) override {
    return owner_->QueryDataObject(cookie, type, object);
  }
  HRESULT GetResultViewType(MMC_COOKIE, LPOLESTR* view_type, LONG* options) override {
    *view_type = nullptr;
    *options = MMC_VIEW_OPTIONS_NONE;
    return S_FALSE;
  }
  HRESULT GetDisplayInfo(RESULTDATAITEM*) override { return S_OK; }
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_OK; }

 private:
  ~Component() {
    owner_->Release();
    zhk::com::UnlockModule();
  }
  zhk::netdisk::CComponentData* owner_;
  ULONG refs_ = 1;
};

template <int N>
HRESULT Maker(zhk::netdisk::CComponentData*, IPropertySheetCallback*, LONG_PTR) {
  static const char* names[] = {"security page", "subnets page", "new disk wizard", "connection wizard"};
  g_log += std::string(names[N]) + "\n";
  return S_OK;
}

const bool installed = [] {
  zhk::netdisk::ConsoleParts parts;
  parts.create_component = [](zhk::netdisk::CComponentData* owner, IComponent** component) -> HRESULT {
    *component = new Component(owner);
    return S_OK;
  };
  parts.security_page = &Maker<0>;
  parts.subnets_page = &Maker<1>;
  parts.new_disk_wizard = &Maker<2>;
  parts.connection_wizard = &Maker<3>;
  zhk::netdisk::InstallConsoleParts(parts);
  return true;
}();

}  // namespace

ZHK_COM_EXPORT std::string* KeloPartsLog() { return &g_log; }
