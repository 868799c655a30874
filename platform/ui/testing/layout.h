// How a dialog, page or sheet is laid out as drawn, for tests of windows made from templates.
#pragma once

#include <string>
#include <vector>

#include "ui/screen/texts.h"
#include "ui/win/winuser.h"

namespace zhk::ui::testing {

// The faults of `window`'s layout, one line each (none when it is sound): a visible control reaching
// outside the window's client area; two visible controls overlapping, unless one is a group box that
// holds the other whole; the text of a static or a button wider or taller than its control in the
// control's font (statics and BS_MULTILINE check boxes and radio buttons wrap their text); a column
// header of a report list view narrower than its title.
std::vector<std::string> LayoutProblems(HWND window);

// The texts of `window`'s visible controls that do not fit them, as LayoutProblems tells them: statics,
// buttons, check boxes, radio buttons and the column headers of report list views (screen/texts.h).
using screen::TextProblems;

// Every dialog template that `module` registered made into a dialog as a program makes it (with a
// procedure that does nothing), grabbed into `prefix`_<id>.png, and its texts checked as TextProblems
// does; each problem line starts with the template's id. A template that cannot be made is a problem.
std::vector<std::string> TemplateTextProblems(HINSTANCE module, const std::string& prefix);

}  // namespace zhk::ui::testing
