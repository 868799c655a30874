// What the pages' sources share.
#pragma once

#include <vector>

#include "base/strings.h"
#include "ui/controls/controls.h"
#include "ui/mfc/afxwin.h"

namespace zhk::wizards::pages {

// A check of a page's Next: a failure shows its message and clears *all; later checks still run.
inline void Check(bool passed, const CString& message, bool* all) {
  if (passed) return;
  AfxMessageBox(message.GetString());
  *all = false;
}

inline void AddEntries(HWND combo, const std::vector<CString>& entries) {
  for (const CString& entry : entries) {
    std::u16string text = zhk::FromUtf8(entry.GetString());
    ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
}

// The second line of the message for a name that ShotCmd would not read whole (IsValidCommandName).
inline constexpr char kCommandNameRule[] =
    "\nThe name cannot hold a double quote or a control character,\nbegin with '/', or hold a '/' or ':' "
    "without a blank.";

}  // namespace zhk::wizards::pages
