// The X display as a person at it sees and works it: the screen's pixels, where the X server has put a
// window's frame, and input made by the server's XTEST extension, which reaches the program as a user's
// mouse does. For the consoles' scripted runs under a virtual X display; everything answers "not
// available" when the program does not run on an X display.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>

#include <optional>
#include <string>

class QWidget;

namespace zhk::ui::screen {

// Whether the windows are on an X display that takes synthesised input; why not, in *why.
bool Available(std::string* why);
// The screen (the root window), in its own coordinates.
QRect Bounds();
// The frame of the top-level window of `widget` as the X server has it: the outermost window below the
// root that holds it (a window manager's frame, or the window itself without one), in screen
// coordinates; nothing when the window is not mapped.
std::optional<QRect> Frame(QWidget* widget);
// The screen's pixels as they stand now.
QImage Grab();
// Moves the pointer to `at` (screen coordinates) and presses or releases a mouse button (1 left, 3
// right); the server has handled the input when the call returns.
bool MovePointer(QPoint at);
bool Button(int button, bool down);
// Presses or releases the key that gives `keysym` (X's names: XK_Tab 0xff09, a letter its lower-case
// code) on the keyboard the server has; false when no key gives it. The server has handled the input
// when the call returns.
bool Key(unsigned keysym, bool down);

}  // namespace zhk::ui::screen
