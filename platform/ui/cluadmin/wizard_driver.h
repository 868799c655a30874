// For tests: the host's New Resource wizard driven as a user drives it (needs the UI test driver).
#pragma once

#include <chrono>

#include "ui/cluadmin/host.h"
#include "ui/testing/driver.h"

namespace zhk::cluadmin::testing {

// On the open wizard `sheet`: names the resource, chooses its type and group, and leaves the host's
// three pages with Next (the resource is made as the last one is left). Answers the page shown then,
// the first extension page, or nullptr when a page did not let go within `limit`.
inline HWND PassHostWizardPages(HWND sheet, const char16_t* name, const char16_t* type, const char16_t* group,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  HWND page = PropSheet_GetCurrentPageHwnd(sheet);
  SetDlgItemTextW(page, IDC_WIZ_NAME, name);
  SendDlgItemMessageW(page, IDC_WIZ_TYPE, CB_SELECTSTRING, WPARAM(-1), LPARAM(type));
  SendDlgItemMessageW(page, IDC_WIZ_GROUP, CB_SELECTSTRING, WPARAM(-1), LPARAM(group));
  for (int i = 0; i < 3; ++i) {
    HWND from = PropSheet_GetCurrentPageHwnd(sheet);
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    if (!zhk::ui::testing::PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) != from; }, limit)) return nullptr;
  }
  return PropSheet_GetCurrentPageHwnd(sheet);
}

}  // namespace zhk::cluadmin::testing
