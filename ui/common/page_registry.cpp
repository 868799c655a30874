// A console module's list of open pages.
#include "common/page_registry.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace zhk::common {

namespace {

constexpr UINT kDeletePending = WM_USER + 1;

LRESULT PosterProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kDeletePending) {
    reinterpret_cast<CPropPageMgr*>(lparam)->DeletePending();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

CPropPageMgr& ThePropPageMgr() {
  static CPropPageMgr manager;
  return manager;
}

CPropPageMgr::~CPropPageMgr() {
  RemoveAll();
  DeletePending();
}

BOOL CPropPageMgr::Add(CPropertyPage* page) {
  if (page == nullptr) return FALSE;
  pages_.push_back(page);
  return TRUE;
}

BOOL CPropPageMgr::Contains(const CPropertyPage* page) const {
  return std::find(pages_.begin(), pages_.end(), page) != pages_.end();
}

BOOL CPropPageMgr::Remove(CPropertyPage* page) {
  // The page object itself, never its window handle: pages not shown yet all have none.
  auto it = std::find(pages_.begin(), pages_.end(), page);
  if (it == pages_.end()) return FALSE;
  pages_.erase(it);
  if (page->m_hWnd == nullptr || !IsWindow(page->m_hWnd)) {
    delete page;
    return TRUE;
  }
  pending_.push_back(page);
  if (poster_ == nullptr || !IsWindow(poster_)) {
    // One class per load of the module that holds this code: a class left by an earlier load (or by
    // another console module) would name a procedure of that module.
    static const std::u16string kClass = [] {
      std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(&PosterProc));
      std::u16string name = u"ZhkConsolePageReaper" + std::u16string(address.begin(), address.end());
      WNDCLASSW wc{};
      wc.lpfnWndProc = PosterProc;
      wc.lpszClassName = name.c_str();
      RegisterClassW(&wc);
      return name;
    }();
    poster_ = CreateWindowExW(0, kClass.c_str(), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  if (poster_ == nullptr || !PostMessageW(poster_, kDeletePending, 0, reinterpret_cast<LPARAM>(this))) DeletePending();
  return TRUE;
}

void CPropPageMgr::DeletePending() {
  std::vector<CPropertyPage*> pages;
  pages.swap(pending_);
  for (CPropertyPage* page : pages) delete page;
}

BOOL CPropPageMgr::RemoveAll() {
  while (!pages_.empty()) {
    CPropertyPage* page = pages_.back();
    pages_.pop_back();
    delete page;
  }
  return TRUE;
}

}  // namespace zhk::common
