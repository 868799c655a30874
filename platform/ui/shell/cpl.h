// Control Panel applets: the messages Control Panel sends to a module's CPlApplet and the record an
// applet describes itself with.
//
// Control Panel (zhk-control) loads a module, sends CPL_INIT (0: the module is unloaded again),
// CPL_GETCOUNT, then for each applet CPL_INQUIRE and CPL_NEWINQUIRE; CPL_DBLCLK opens an applet (with
// the Control Panel window); CPL_STOP for each applet and CPL_EXIT end the module's use.
#pragma once

#include "base/types.h"
#include "ui/resources/resources.h"
#include "ui/win/winuser.h"

constexpr UINT CPL_INIT = 1;
constexpr UINT CPL_GETCOUNT = 2;
constexpr UINT CPL_INQUIRE = 3;
constexpr UINT CPL_SELECT = 4;
constexpr UINT CPL_DBLCLK = 5;
constexpr UINT CPL_STOP = 6;
constexpr UINT CPL_EXIT = 7;
constexpr UINT CPL_NEWINQUIRE = 8;

// CPL_INQUIRE's record: resource ids of the icon, name and information text.
struct CPLINFO {
  int idIcon;
  int idName;
  int idInfo;
  LONG_PTR lData;
};

// CPL_NEWINQUIRE's record (8-bit). In-process only, so it keeps the natural layout of this platform:
// dwSize is sizeof(NEWCPLINFOA).
struct NEWCPLINFOA {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHelpContext;
  LONG_PTR lData;
  HICON hIcon;
  char szName[32];
  char szInfo[64];
  char szHelpFile[128];
};

using APPLET_PROC = LONG (*)(HWND window, UINT message, LPARAM param1, LPARAM param2);
