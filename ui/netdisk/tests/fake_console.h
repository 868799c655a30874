// A console as the snap-in object sees it, for tests that drive CComponentData directly: the name space,
// the console, the sheet provider and the scope image list of one object, recording every call.
#pragma once

#include <string>

#include "base/strings.h"
#include "console/api/mmc.h"

namespace zhk::netdisk::testing {

class FakeConsole final : public IConsole, public IConsoleNameSpace, public IPropertySheetProvider, public IImageList {
 public:
  std::string log;
  IExtendPropertySheet* pages_of = nullptr;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    // IUnknown and IConsole must yield the same pointer, since COM compares IUnknown pointers to
    // tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IConsole) {
      *object = static_cast<IConsole*>(this);
    } else if (riid == IID_IConsoleNameSpace) {
      *object = static_cast<IConsoleNameSpace*>(this);
    } else if (riid == IID_IPropertySheetProvider) {
      *object = static_cast<IPropertySheetProvider*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // The caller owns the reference it receives; the E_NOINTERFACE path returns earlier and adds
    // none.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing: the creator owns the object's lifetime and can still read the
  // log and the count afterwards.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the creator, so balanced AddRef and Release calls bring it back to 1.
  ULONG refs = 1;

  // IConsole
  HRESULT SetHeader(LPHEADERCTRL) override { return E_NOTIMPL; }
  HRESULT SetToolbar(LPTOOLBAR) override { return E_NOTIMPL; }
  HRESULT QueryResultView(LPUNKNOWN*) override { return E_NOTIMPL; }
  HRESULT QueryScopeImageList(LPIMAGELIST* list) override {
    *list = this;
    AddRef();
    return S_OK;
  }
  // The result pane's image list (this object's) only when asked for.
  bool result_images = false;
  HRESULT QueryResultImageList(LPIMAGELIST* list) override {
    // On refusal neither the out pointer nor the count is touched, so the caller has nothing to
    // release.
    if (!result_images) return E_NOTIMPL;
    *list = this;
    AddRef();
    return S_OK;
  }
  HRESULT UpdateAllViews(LPDATAOBJECT object, LPARAM data, LONG_PTR hint) override;
  HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT, int* result) override {
    log += "MessageBox " + ToUtf8(title) + ": " + ToUtf8(text) + "\n";
    // 1 is IDOK, as if the user had pressed OK at once.
    if (result != nullptr) *result = 1;
    return S_OK;
  }
  HRESULT QueryConsoleVerb(LPCONSOLEVERB*) override { return E_NOTIMPL; }
  HRESULT SelectScopeItem(HSCOPEITEM) override { return E_NOTIMPL; }
  HRESULT GetMainWindow(HWND* window) override {
    *window = nullptr;
    return S_OK;
  }
  HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
  // IConsoleNameSpace
  HRESULT InsertItem(LPSCOPEDATAITEM item) override {
    log += "InsertItem parent=" + std::to_string(item->relativeID) + "\n";
    // Incremented before use: with items at 100, the first insertion gets 101 and the next 102.
    item->ID = ++items;
    return S_OK;
  }
  HRESULT DeleteItem(HSCOPEITEM, LONG) override { return E_NOTIMPL; }
  HRESULT SetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetChildItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
  HRESULT GetNextItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
  HRESULT GetParentItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
  HSCOPEITEM items = 100;
  // IPropertySheetProvider
  HRESULT CreatePropertySheet(LPCWSTR title, BOOLEAN type, MMC_COOKIE, LPDATAOBJECT, DWORD options) override {
    // A BOOLEAN is a byte, but to_string takes it as an integer, so TRUE is logged as type=1.
    log += "CreatePropertySheet " + ToUtf8(title) + " type=" + std::to_string(type) + " options=" +
           std::to_string(options) + "\n";
    return S_OK;
  }
  // S_FALSE means that no sheet is open yet for the item.
  HRESULT FindPropertySheet(MMC_COOKIE, LPCOMPONENT, LPDATAOBJECT) override { return S_FALSE; }
  HRESULT AddPrimaryPages(LPUNKNOWN, BOOL, HWND, BOOL) override;
  HRESULT AddExtensionPages() override { return S_OK; }
  HRESULT Show(LONG_PTR, int) override {
    log += "Show\n";
    return S_OK;
  }
  LPDATAOBJECT sheet_object = nullptr;
  // IImageList
  HRESULT ImageListSetIcon(LONG_PTR*, LONG) override { return E_NOTIMPL; }
  HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR*, LONG start, COLORREF mask) override {
    log += "ImageListSetStrip start=" + std::to_string(start) + " mask=" + std::to_string(mask) +
           (small != nullptr && *small != 0 ? " bitmap" : " none") + "\n";
    return S_OK;
  }
};

}  // namespace zhk::netdisk::testing
