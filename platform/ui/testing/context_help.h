// What F1 on a control asks of the help viewer, for tests of a window's context help.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "ui/win/winuser.h"

namespace zhk::ui::testing {

// For each control id of `window`: the popup topic its context help shows (WM_HELP for the control,
// as F1 sends it), or 0 where the window shows no single popup topic for it.
std::vector<std::pair<int, DWORD>> ContextHelpTopics(HWND window, std::initializer_list<int> ids);

}  // namespace zhk::ui::testing
