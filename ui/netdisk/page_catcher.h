// CKELOPropertyPageCatcher: the one registry that owns the console's property and wizard page objects
// (the list every console module keeps, common/page_registry.h). A page is registered when made and
// deleted once, after the last message its window receives; pages left are deleted when the snap-in is
// destroyed or the module unloaded.
#pragma once

#include "common/page_registry.h"

namespace zhk::netdisk {

class CKELOPropertyPageCatcher {
 public:
  static BOOL RegisterPage(CPropertyPage* page) { return common::ThePropPageMgr().Add(page); }
  static BOOL RemovePage(CPropertyPage* page) { return common::ThePropPageMgr().Remove(page); }
  static BOOL RemoveAllPages() { return common::ThePropPageMgr().RemoveAll(); }
  static int Count() { return common::ThePropPageMgr().GetCount(); }
  static BOOL IsRegistered(const CPropertyPage* page) { return common::ThePropPageMgr().Contains(page); }
};

}  // namespace zhk::netdisk
