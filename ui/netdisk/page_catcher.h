// CKELOPropertyPageCatcher: the one registry that owns the console's property and wizard page objects
// (the list every console module keeps, common/page_registry.h). A page is registered when made and
// deleted once, after the last message its window receives; pages left are deleted when the snap-in is
// destroyed or the module unloaded.
#pragma once

#include "common/page_registry.h"
#include "console/api/mmc.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/sheets/prsht.h"

namespace zhk::netdisk {

class CKELOPropertyPageCatcher {
 public:
  static BOOL RegisterPage(CPropertyPage* page) { return common::ThePropPageMgr().Add(page); }
  static BOOL RemovePage(CPropertyPage* page) { return common::ThePropPageMgr().Remove(page); }
  static BOOL RemoveAllPages() { return common::ThePropPageMgr().RemoveAll(); }
  static int Count() { return common::ThePropPageMgr().GetCount(); }
  static BOOL IsRegistered(const CPropertyPage* page) { return common::ThePropPageMgr().Contains(page); }
};

// Hooks a registered page for MMC, makes its page handle and hands it to the sheet. A page that cannot
// be made is never shown, so never destroyed: it is removed from the list (deleted) at once.
inline HRESULT AddPageToSheet(IPropertySheetCallback* callback, CPropertyPage* page) {
  page->m_psp.lParam = reinterpret_cast<LPARAM>(page);
  HRESULT hr = MMCPropPageCallback(&page->m_psp);
  HPROPSHEETPAGE handle = SUCCEEDED(hr) ? CreatePropertySheetPageW(&page->m_psp) : nullptr;
  if (handle == nullptr) {
    CKELOPropertyPageCatcher::RemovePage(page);
    return FAILED(hr) ? hr : E_UNEXPECTED;
  }
  callback->AddPage(handle);
  return hr;
}

}  // namespace zhk::netdisk
