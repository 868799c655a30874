// Scripted runs of zhk-console: a script of user actions, one per line, run against the console's
// windows offscreen, with checks of what the console shows. Test nodes only (main.cpp refuses others).
//
//   # comment
//   add-snapin {CLSID}            adds a stand-alone snap-in
//   new-view                      opens another view
//   select VIEW PATH              selects a scope item by its path of names ("Root/Folder")
//   expand VIEW PATH
//   rows VIEW I[,J...]            selects result rows (empty: none)
//   verb VIEW refresh|properties|delete|open
//   key VIEW Delete|F1|F5
//   column VIEW N                 clicks a column header
//   menu VIEW PATH                runs a menu item ("New/Thing", "All Tasks/Jobs/Create")
//   button VIEW COMMAND           clicks a toolbar button
//   modal CAPTION => ID           the next modal dialog or message box with this caption is answered
//                                 by pressing its control ID (in the order they come)
//   save FILE
//   expect-scope PATH => A|B      the children of a scope item (empty PATH: the roots)
//   expect-rows VIEW => A|B       the first cells of the result rows
//   expect-columns VIEW => Name:120|Size:80
//   expect-toolbar VIEW => New+|Open-   the shown buttons, enabled (+) or not (-)
//   expect-messages N             the number of failures the console reported
//   screenshot VIEW FILE          a PNG of the view's window; its result rows and column widths are
//                                 checked against the geometry the console reports
// Each failed step is printed as "line N: ..."; the run goes on with the next line.
#pragma once

#include <string>

#include "console/host/console.h"

namespace zhk::console {

// Runs the script's lines against `console`; the number of failed steps (a line that cannot be read
// counts as failed).
int RunScript(Console* console, const std::string& script, std::string* report);

}  // namespace zhk::console
