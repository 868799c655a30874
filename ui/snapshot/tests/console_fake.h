// A recording console for the snap-in tests: IConsole, IConsoleNameSpace and the scope image list.
// The name space keeps the items a snap-in inserts (each with its parent and cookie) and logs every
// change; message boxes go to the real MessageBoxW (and so to the scripted modal driver).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "console/api/mmc.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot::testing {

// Plays the console's side for a snap-in under test, with one object serving as console, scope
// tree and image list. Inserted items land in a single map under rising IDs, and the lookups and
// the delete search that map by parent. A test reads the map, the log and the recorded strips
// directly afterwards.
class FakeConsole final : public IConsole, public IConsoleNameSpace, public IImageList {
 public:
  struct Item {
    HSCOPEITEM parent;
    LPARAM cookie;
    int image, open_image;
  };

  // IUnknown is answered through the IConsole base, since a direct cast would be ambiguous with
  // three interface bases. The image list is handed out by QueryScopeImageList instead.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IConsole) {
      *object = static_cast<IConsole*>(this);
    } else if (riid == IID_IConsoleNameSpace) {
      *object = static_cast<IConsoleNameSpace*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching 0 frees nothing: whoever made the object owns it, and the count is there to be
  // compared with its starting value of 1.
  ULONG Release() override { return --refs; }

  // IConsole
  HRESULT SetHeader(LPHEADERCTRL) override { return E_NOTIMPL; }
  HRESULT SetToolbar(LPTOOLBAR) override { return E_NOTIMPL; }
  HRESULT QueryResultView(LPUNKNOWN*) override { return E_NOTIMPL; }
  HRESULT QueryScopeImageList(LPIMAGELIST* list) override {
    *list = this;
    // The pointer handed out carries a reference of its own, which the caller has to release.
    ++refs;
    return S_OK;
  }
  HRESULT QueryResultImageList(LPIMAGELIST*) override { return E_NOTIMPL; }
  HRESULT UpdateAllViews(LPDATAOBJECT, LPARAM, LONG_PTR) override { return S_OK; }
  HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override {
    int answer = MessageBoxW(nullptr, text, title, style);
    if (result != nullptr) *result = answer;
    return S_OK;
  }
  HRESULT QueryConsoleVerb(LPCONSOLEVERB*) override { return E_NOTIMPL; }
  HRESULT SelectScopeItem(HSCOPEITEM) override { return S_OK; }
  HRESULT GetMainWindow(HWND* window) override {
    *window = nullptr;
    return S_OK;
  }
  HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }

  // IConsoleNameSpace
  HRESULT InsertItem(LPSCOPEDATAITEM item) override {
    // The ID goes back to the caller in its own struct, to be used as relativeID for children. The
    // first item gets 100, the next 101.
    item->ID = next++;
    items[item->ID] = {item->relativeID, item->lParam, item->nImage, item->nOpenImage};
    log += "insert " + std::to_string(item->relativeID) + "\n";
    return S_OK;
  }
  // Children go first, each after its own subtree, so with 102 under 101 under 100, deleting 100
  // logs 102, 101, 100. The nested call passes FALSE and leaves the child itself in the map, which
  // keeps the iterator valid until the erase here. With delete_this FALSE the item stays but is
  // still logged.
  HRESULT DeleteItem(HSCOPEITEM item, LONG delete_this) override {
    for (auto it = items.begin(); it != items.end();) {
      if (it->second.parent == item) {
        DeleteItem(it->first, FALSE);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    if (delete_this) items.erase(item);
    log += "delete " + std::to_string(item) + "\n";
    return S_OK;
  }
  HRESULT SetItem(LPSCOPEDATAITEM) override { return S_OK; }
  HRESULT GetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
  // Having no child is not an error: the answer is S_OK with child 0, which is no item's ID
  // because they start at 100. Otherwise the lowest ID wins, the child inserted first.
  HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) override {
    *child = 0;
    *cookie = 0;
    for (const auto& [id, i] : items) {
      if (i.parent == item) {
        *child = id;
        *cookie = i.cookie;
        break;
      }
    }
    return S_OK;
  }
  HRESULT GetNextItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
  HRESULT GetParentItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }

  // IImageList
  HRESULT ImageListSetIcon(LONG_PTR*, LONG) override { return S_OK; }
  HRESULT ImageListSetStrip(LONG_PTR*, LONG_PTR*, LONG start, COLORREF mask) override {
    strips.push_back({start, mask});
    return S_OK;
  }

  // The cookies of an item's children, in insertion order.
  std::vector<LPARAM> Children(HSCOPEITEM parent) const {
    std::vector<LPARAM> out;
    // The map is sorted by ID and IDs only rise, which is what gives the insertion order.
    for (const auto& [id, i] : items) {
      if (i.parent == parent) out.push_back(i.cookie);
    }
    return out;
  }
  HSCOPEITEM ItemOf(LPARAM cookie) const {
    for (const auto& [id, i] : items) {
      if (i.cookie == cookie) return id;
    }
    return 0;
  }

  ULONG refs = 1;
  HSCOPEITEM next = 100;
  std::map<HSCOPEITEM, Item> items;
  std::string log;
  std::vector<std::pair<LONG, COLORREF>> strips;
};

}  // namespace zhk::snapshot::testing
