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
//   modal CAPTION => ID           the next modal dialog or message box with this caption ("#N": a
//                                 dialog of template N) is answered by pressing its control ID (in the
//                                 order they come)
//   modal CAPTION => ACTION; ...; ID   the same, running the dialog actions below in it first; the ID
//                                 comes last even after an action that ends the modal ("press 1; 1"),
//                                 and a line without it is refused
//   modal CAPTION ~ TEXT => ...   a message box with this caption whose text begins with TEXT
//   activate VIEW                 the view's window becomes the active one
//   add-snapin-dialog             opens the Add Snap-in dialog (answer it with a "modal" line)
//   save FILE
//   expect-scope PATH => A|B      the children of a scope item (empty PATH: the roots)
//   expect-rows VIEW => A|B       the first cells of the result rows
//   expect-row VIEW N => A|B|C    every cell of result row N ("*" takes any text)
//   expect-columns VIEW => Name:120|Size:80
//   expect-menu VIEW PATH => A|B  the selection's context menu holds these items at PATH ("All Tasks";
//                                 empty: its first level), among others
//   expect-toolbar VIEW => New+|Open-   the shown buttons, enabled (+) or not (-)
//   expect-messages N             the number of failures the console reported
//   screenshot VIEW FILE          a PNG of the view's window; its result rows and column widths are
//                                 checked against the geometry the console reports
// On an X display (QT_QPA_PLATFORM=xcb), as a person at the screen sees and works it (the X server's
// frames and pixels, and the mouse through its XTEST extension):
//   show VIEW                     shows the view's window, which must lie wholly on the screen
//   right-click VIEW PATH => A|B  a right-click on the scope item PATH: the menu that opens holds these
//                                 items ("New/Pool": Pool in the popup New), lies wholly on the screen,
//                                 and the item is then selected; the menu is closed again
//   screen FILE                   a PNG of the whole screen
//   keys KEY ...                  (X display) types the keys on the server's keyboard, to the window
//                                 with the focus: "Tab", "Return", "Escape", "Space", "Left", "Right",
//                                 "Up", "Down", "BackSpace", a letter or digit; "Shift+Tab", "Alt+n"
//                                 hold the first key down (also in a "modal")
//   run PROGRAM ARG ...           runs a program (absolute path, no shell) to its end, as the node's
//                                 other programs run beside the console; it must exit 0 (also in a
//                                 "modal")
// Dialog actions, on the property sheet the console opened last and still shows (its current page's
// controls first, then the sheet's own buttons: OK 1, Cancel 2, Apply 12321), or inside a "modal":
//   page N                        shows the sheet's page N (from 0)
//   set ID TEXT                   gives the control its text (an edit hears EN_CHANGE as for typing)
//   click ID                      clicks a button (a check box or radio button changes as it does)
//   select-row ID N               selects and focuses row N of a list view
//   toolbar ID COMMAND            clicks the button COMMAND of the toolbar control ID
//   call ID METHOD ARG            calls an ActiveX control's method by name through IDispatch: ARG is a
//                                 time "H:MM" (a DATE), a whole number (VT_I4) or else text (VT_BSTR)
//   select-rows ID COLUMN TEXT    selects the rows of a list view whose cell in COLUMN reads TEXT, and
//                                 no other row
//   wait-rows ID N                waits (the queue running, at most a minute) until a list view holds
//                                 N rows, as a page that fills its list from a posted request
//   choose ID TEXT                selects the entry of a combo box that starts with TEXT; the dialog
//                                 hears CBN_SELCHANGE as for a user's choice
//   expect-text ID => TEXT        the control's text ("\r", "\n" and "\\" stand for CR, LF and a
//                                 backslash; line ends at the text's end may be left out)
//   expect-state ID => enabled|disabled|hidden
//   screenshot FILE               (in a "modal") a PNG of the dialog or the sheet with its current page
//   screenshot-sheet FILE         the same of the open property sheet
//   expect-sheets N               the number of property sheets open
//   on-screen                     (X display) the dialog or sheet's frame lies wholly on the screen
//   texts-fit                     no text of the dialog or sheet, or of the sheet's current page, is cut
//                                 by its control (ui/screen/texts.h)
//   screen FILE                   (X display, in a "modal") a PNG of the whole screen
//   press ID                      (X display) a click of the mouse on the control
//   expect-focus ID               the keyboard focus is on the control
// In a "modal", the queue runs after each action, so that what a page posts is handled before the
// next action.
// Each failed step is printed as "line N: ..."; the run goes on with the next line.
// The "modal" lines at the top of a script also answer the modals a console file shows while it
// opens (a snap-in that cannot reach its computer, say): the program opens the file after them.
#pragma once

#include <functional>
#include <string>

#include "console/host/console.h"

namespace zhk::console {

// Runs the script's lines against `console`; the number of failed steps (a line that cannot be read
// counts as failed).
int RunScript(Console* console, const std::string& script, std::string* report);
// The same, calling `open` once after the script's leading "modal" lines (at the end when there are
// only those); when it answers false the run ends there with one more failure.
int RunScript(Console* console, const std::string& script, std::string* report, const std::function<bool()>& open);

}  // namespace zhk::console
