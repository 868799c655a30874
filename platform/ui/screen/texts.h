// The texts of controls as a person at the screen reads them: a text that its control cuts, measured in
// the control's font against the room the control's style leaves it (a check box's or radio button's box,
// a push button's frame); statics and BS_MULTILINE check boxes and radio buttons wrap their text, and are
// cut when the wrapped lines are taller than the control. A report list view's column is cut when it is
// narrower than its title and the header item's margins.
#pragma once

#include <string>
#include <vector>

#include "ui/gdi/wingdi.h"
#include "ui/win/winuser.h"

namespace zhk::ui::screen {

// The width and height `text` needs drawn in `font` (nullptr: the window's DC's own) in `window`, its
// lines wrapped at `width` pixels when `wrap`.
SIZE TextSize(HWND window, HFONT font, const std::u16string& text, int width, bool wrap);
// "control ID \"TEXT\"", as the problems name a control.
std::string ControlName(HWND control);
// The problems of one control's text, one line each (none when it fits).
std::vector<std::string> ControlTextProblems(HWND control);
// The problems of the texts of `window`'s visible controls.
std::vector<std::string> TextProblems(HWND window);

}  // namespace zhk::ui::screen
