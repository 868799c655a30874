// CPropPageMgr: the one list that owns every property and wizard page object a console module makes
// (the snapshot console's and the network-disk consoles' alike).
#pragma once

#include <vector>

#include "ui/mfc/afxdlgs.h"

namespace zhk::common {

class CPropPageMgr {
 public:
  CPropPageMgr() = default;
  // Deletes every page still registered.
  ~CPropPageMgr();
  CPropPageMgr(const CPropPageMgr&) = delete;
  CPropPageMgr& operator=(const CPropPageMgr&) = delete;

  // TRUE; FALSE and nothing stored for nullptr.
  BOOL Add(CPropertyPage* page);
  // Takes this page object out of the list and deletes it: TRUE, or FALSE when it is not registered.
  // A page whose window still exists (its WM_DESTROY is being handled) is deleted once the handlers
  // running now have returned, after the last message its window gets.
  BOOL Remove(CPropertyPage* page);
  // Takes out and deletes every page, from the last to the first: TRUE.
  BOOL RemoveAll();
  // Deletes the pages whose deletion waits (the module's message loop does this on its own).
  void DeletePending();
  int GetCount() const { return int(pages_.size()); }
  BOOL Contains(const CPropertyPage* page) const;

 private:
  std::vector<CPropertyPage*> pages_;
  std::vector<CPropertyPage*> pending_;
  HWND poster_ = nullptr;
};

// The module's instance.
CPropPageMgr& ThePropPageMgr();

}  // namespace zhk::common
