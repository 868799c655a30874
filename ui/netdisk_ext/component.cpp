// The extension's component of a view: it has no items of its own, and sets its image strips.
#include "netdisk_ext/keloext.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk_ext {

// Gives the console one object per view, whose main work is to supply two image strips. Initialize
// collects the console's interfaces and loads the bitmaps, and Notify passes the strips on at
// MMCN_ADD_IMAGES, so Initialize has to come first. Destroy gives all of it back. Each component
// holds a reference on its CComponentData and a lock on the module, so both outlive it.
CComponent::CComponent(CComponentData* owner) : owner_(owner) {
  zhk::com::LockModule();
  owner_->AddRef();
}

CComponent::~CComponent() {
  // Covers a console that never called Destroy; after an earlier call the null members make this
  // one do nothing. It must precede the owner's Release and the module unlock.
  Destroy(0);
  owner_->Release();
  zhk::com::UnlockModule();
}

HRESULT CComponent::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IComponent) {
    *object = static_cast<IComponent*>(this);
  } else if (riid == IID_IExtendContextMenu) {
    *object = static_cast<IExtendContextMenu*>(this);
  } else if (riid == IID_IExtendPropertySheet) {
    *object = static_cast<IExtendPropertySheet*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CComponent::AddRef() { return ++refs_; }
ULONG CComponent::Release() {
  // The count is copied because refs_ no longer exists after the delete.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CComponent::Initialize(LPCONSOLE console) {
  if (console == nullptr) return E_POINTER;
  console_ = console;
  console_->AddRef();
  if (SUCCEEDED(console_->QueryInterface(IID_IHeaderCtrl, reinterpret_cast<void**>(&header_))) && header_ != nullptr) {
    console_->SetHeader(header_);
  }
  console_->QueryInterface(IID_IResultData, reinterpret_cast<void**>(&result_));
  console_->QueryConsoleVerb(&verbs_);
  // Only this result decides what Initialize returns; the other interfaces may be missing and then
  // stay null.
  HRESULT hr = console_->QueryResultImageList(&images_);
  small_strip_ = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_RESULT_SMALL));
  large_strip_ = LoadBitmapW(ModuleHandle(), MAKEINTRESOURCEW(IDB_RESULT_LARGE));
  return hr;
}

HRESULT CComponent::Destroy(MMC_COOKIE) {
  // The header is detached while console_ is still held, before the loop releases both.
  if (console_ != nullptr) console_->SetHeader(nullptr);
  for (IUnknown** held : {reinterpret_cast<IUnknown**>(&header_), reinterpret_cast<IUnknown**>(&result_),
                          reinterpret_cast<IUnknown**>(&images_), reinterpret_cast<IUnknown**>(&verbs_),
                          reinterpret_cast<IUnknown**>(&console_)}) {
    if (*held != nullptr) (*held)->Release();
    *held = nullptr;
  }
  for (HBITMAP* strip : {&small_strip_, &large_strip_}) {
    if (*strip != nullptr) DeleteObject(*strip);
    *strip = nullptr;
  }
  return S_OK;
}

HRESULT CComponent::Notify(LPDATAOBJECT, MMC_NOTIFY_TYPE event, LPARAM, LPARAM) {
  switch (event) {
    case MMCN_ACTIVATE:
    case MMCN_COLUMN_CLICK:
    case MMCN_REMOVE_CHILDREN:
    case MMCN_DELETE:
    case MMCN_PROPERTY_CHANGE:
    case MMCN_SHOW:
      return S_OK;
    case MMCN_ADD_IMAGES: {
      if (images_ == nullptr) return E_UNEXPECTED;
      LONG_PTR small = reinterpret_cast<LONG_PTR>(small_strip_), large = reinterpret_cast<LONG_PTR>(large_strip_);
      // The console takes pointers to the bitmap handles; images start at index 0 and pure red is
      // the transparent colour.
      return images_->ImageListSetStrip(&small, &large, 0, RGB(255, 0, 0));
    }
    case MMCN_SELECT:
      // The verbs of the extension's own items: it has none.
      return S_OK;
    default:
      return E_UNEXPECTED;
  }
}

HRESULT CComponent::QueryDataObject(MMC_COOKIE, DATA_OBJECT_TYPES, LPDATAOBJECT* object) {
  if (object != nullptr) *object = nullptr;
  return S_OK;
}

HRESULT CComponent::GetResultViewType(MMC_COOKIE, LPOLESTR* view, LONG* options) {
  if (view != nullptr) *view = nullptr;
  if (options != nullptr) *options = 0;
  // S_FALSE with no view name asks MMC for its standard list view.
  return S_FALSE;
}

}  // namespace zhk::netdisk_ext
