// How a dialog, page or sheet is laid out as drawn, for tests of windows made from templates.
#pragma once

#include <string>
#include <vector>

#include "ui/win/winuser.h"

namespace zhk::ui::testing {

// The faults of `window`'s layout, one line each (none when it is sound): a visible control reaching
// outside the window's client area; two visible controls overlapping, unless one is a group box that
// holds the other whole; the text of a static or a button wider or taller than its control in the
// control's font (statics and BS_MULTILINE check boxes and radio buttons wrap their text).
std::vector<std::string> LayoutProblems(HWND window);

}  // namespace zhk::ui::testing
