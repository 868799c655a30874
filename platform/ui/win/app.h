// The application of a program with windows: the one Qt application of the process, its GUI thread,
// and the fixed look that keeps the system's pixel arithmetic and screenshots stable.
//
// The look is fixed whatever the desktop says: device pixel ratio 1, Qt's "Fusion" style with the
// classic system colours of GetSysColor as its palette, and the fonts the dialogs name ("MS Sans Serif",
// "MS Shell Dlg", "Verdana") mapped to DejaVu Sans (Debian's fonts-dejavu-core). The platform plugin is
// Qt's choice (QT_QPA_PLATFORM; "offscreen" in the tests, xcb under a display).
#pragma once

#include "base/types.h"

class QApplication;

namespace zhk::ui {

// Creates the process's application on the calling thread, which becomes the GUI thread, with the
// fixed look above. Later calls answer the same application. `argc` and `argv` must outlive it. With
// no display and no platform plugin chosen the program says so on standard error and exits 1.
QApplication& StartApplication(int& argc, char** argv);
// Whether this process can show windows to somebody: an X or Wayland display (DISPLAY,
// WAYLAND_DISPLAY), or a platform plugin that QT_QPA_PLATFORM chooses other than "offscreen" and
// "minimal", where windows are drawn for nobody (the tests drive them there themselves). Without a
// display StartApplication cannot start; a program that would wait for an answer checks first.
bool DisplayAvailable();
// The application, or nullptr before StartApplication.
QApplication* Application();
// True on the GUI thread (false before StartApplication).
bool IsGuiThread();
// True while the GUI thread waits for a call's reply (base/gui_wait.h): only painting and the window
// system's non-input events are served then, and work the program queued for itself should wait for
// the call's end.
bool CallWaiting();
// Aborts with a message naming `call` unless the calling thread is the GUI thread: window calls from
// another thread are a programming error, as a wait at the wrong IRQL is in the kernel.
void RequireGuiThread(const char* call);

}  // namespace zhk::ui

// System colours: fixed classic values (0x00BBGGRR).
constexpr int COLOR_SCROLLBAR = 0;
constexpr int COLOR_BACKGROUND = 1;
constexpr int COLOR_ACTIVECAPTION = 2;
constexpr int COLOR_INACTIVECAPTION = 3;
constexpr int COLOR_MENU = 4;
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWFRAME = 6;
constexpr int COLOR_MENUTEXT = 7;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_CAPTIONTEXT = 9;
constexpr int COLOR_ACTIVEBORDER = 10;
constexpr int COLOR_INACTIVEBORDER = 11;
constexpr int COLOR_APPWORKSPACE = 12;
constexpr int COLOR_HIGHLIGHT = 13;
constexpr int COLOR_HIGHLIGHTTEXT = 14;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;
constexpr int COLOR_GRAYTEXT = 17;
constexpr int COLOR_BTNTEXT = 18;
constexpr int COLOR_INACTIVECAPTIONTEXT = 19;
constexpr int COLOR_BTNHIGHLIGHT = 20;
constexpr int COLOR_3DDKSHADOW = 21;
constexpr int COLOR_3DLIGHT = 22;
constexpr int COLOR_INFOTEXT = 23;
constexpr int COLOR_INFOBK = 24;
constexpr int COLOR_3DFACE = COLOR_BTNFACE;
constexpr int COLOR_3DSHADOW = COLOR_BTNSHADOW;
constexpr int COLOR_3DHIGHLIGHT = COLOR_BTNHIGHLIGHT;

using COLORREF = DWORD;
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return COLORREF(r) | COLORREF(g) << 8 | COLORREF(b) << 16; }
constexpr BYTE GetRValue(COLORREF c) { return BYTE(c); }
constexpr BYTE GetGValue(COLORREF c) { return BYTE(c >> 8); }
constexpr BYTE GetBValue(COLORREF c) { return BYTE(c >> 16); }

// 0 for an index outside 0 to 24.
COLORREF GetSysColor(int index);
