// The console's page callback, notification handles and page collection.
#include "ui/sheets/mmc_pages.h"

#include <algorithm>
#include <map>

namespace zhk::ui {
namespace {

// Maps numeric notification handles to window messages in one process-wide table, and collects
// property pages for a sheet in a reference-counted object. A handle is created for a window, can
// be posted through repeatedly and is then freed, each lookup or change under the table's mutex.
// Pages belong to the collection until they are removed, handed to a sheet or destroyed with it.
struct NotifyTarget {
  HWND target;
  UINT message;
  WPARAM wparam;
};

struct NotifyHandles {
  std::mutex mu;
  std::map<LONG_PTR, NotifyTarget> by_handle;
  LONG_PTR next = 0x4E00;
};
NotifyHandles& notify_handles() {
  static NotifyHandles* n = new NotifyHandles;  // lives as long as the process
  return *n;
}

}  // namespace

LONG_PTR CreatePropertyNotifyHandle(HWND target, UINT message, WPARAM wparam) {
  NotifyHandles& n = notify_handles();
  std::lock_guard lock(n.mu);
  // The first handle is 0x4E01. Numbers are not reused after a free, so a stale handle fails
  // instead of reaching another target.
  LONG_PTR handle = ++n.next;
  n.by_handle[handle] = NotifyTarget{target, message, wparam};
  return handle;
}

HRESULT PropertySheetPages::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPropertySheetCallback) {
    *object = static_cast<IPropertySheetCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG PropertySheetPages::AddRef() {
  std::lock_guard lock(mu_);
  return ++refs_;
}

ULONG PropertySheetPages::Release() {
  ULONG left;
  {
    // The lock must end before the delete below, because the mutex is a member of the object being
    // destroyed.
    std::lock_guard lock(mu_);
    left = --refs_;
  }
  if (left == 0) delete this;
  return left;
}

PropertySheetPages::~PropertySheetPages() {
  for (HPROPSHEETPAGE page : pages_) DestroyPropertySheetPage(page);
}

HRESULT PropertySheetPages::AddPage(HPROPSHEETPAGE page) {
  std::lock_guard lock(mu_);
  // A page listed twice would be destroyed twice, so duplicates are refused.
  if (page == nullptr || std::find(pages_.begin(), pages_.end(), page) != pages_.end()) return E_INVALIDARG;
  pages_.push_back(page);
  return S_OK;
}

HRESULT PropertySheetPages::RemovePage(HPROPSHEETPAGE page) {
  {
    std::lock_guard lock(mu_);
    auto at = std::find(pages_.begin(), pages_.end(), page);
    if (at == pages_.end()) return E_INVALIDARG;
    pages_.erase(at);
  }
  // Runs outside the lock, since destroying a page can call its callback, and mu_ is not
  // recursive.
  DestroyPropertySheetPage(page);
  return S_OK;
}

std::size_t PropertySheetPages::Count() const {
  std::lock_guard lock(mu_);
  return pages_.size();
}

INT_PTR PropertySheetPages::Run(PROPSHEETHEADERW header) {
  std::vector<HPROPSHEETPAGE> pages;
  {
    std::lock_guard lock(mu_);
    // Emptying the list passes ownership on, so the destructor cannot destroy these pages again; a
    // second Run without new pages answers -1.
    pages.swap(pages_);
  }
  if (pages.empty()) return -1;
  header.dwSize = sizeof(header);
  // With this flag set, the sheet would read an array of page structures instead of the handles in
  // phpage.
  header.dwFlags &= ~PSH_PROPSHEETPAGE;
  header.nPages = UINT(pages.size());
  header.phpage = pages.data();
  return PropertySheetW(&header);
}

}  // namespace zhk::ui

HRESULT MMCPropPageCallback(void* page) { return page == nullptr ? E_POINTER : S_OK; }

HRESULT MMCPropertyChangeNotify(LONG_PTR handle, LPARAM param) {
  zhk::ui::NotifyTarget target;
  {
    auto& n = zhk::ui::notify_handles();
    std::lock_guard lock(n.mu);
    auto it = n.by_handle.find(handle);
    if (it == n.by_handle.end()) return E_INVALIDARG;
    // Copied so that posting happens without the lock.
    target = it->second;
  }
  return PostMessageW(target.target, target.message, target.wparam, param) ? S_OK : E_INVALIDARG;
}

HRESULT MMCFreeNotifyHandle(LONG_PTR handle) {
  auto& n = zhk::ui::notify_handles();
  std::lock_guard lock(n.mu);
  // Freeing twice gives E_INVALIDARG; messages already posted still arrive.
  return n.by_handle.erase(handle) != 0 ? S_OK : E_INVALIDARG;
}
