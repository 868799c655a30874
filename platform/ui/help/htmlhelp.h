// HTML Help: the module "HHCTRL.OCX" (libhhctrl.so in the module folder) with its entries HtmlHelpA
// and HtmlHelpW, which programs load at run time and call through GetProcAddress.
//
// A help file "NAME.chm" is a folder of that name holding its pages (HTML), its contents and index
// files and its popup text files. Paths may be written with '\' as on the platform. A help file is
// addressed as
//   "FILE"                 the file,
//   "FILE>TYPE"            the file shown in the help window of window type TYPE,
//   "FILE::/INNER"         a file inside it (the popup text file of HH_TP_HELP_CONTEXTMENU).
// Commands:
// - HH_SET_WIN_TYPE: dwData is an HH_WINTYPE; the type is kept by name (pszType) for later windows;
// - HH_DISPLAY_TOPIC: dwData is the page (a path inside the file; nullptr: "start.htm"); the help
//   window of the type (one per type, a Qt window) shows it; answers the window;
// - HH_HELP_CONTEXT: dwData is a context number; the page is the one the file's "contexts.txt" gives
//   the number (lines "NUMBER PAGE"), else "start.htm";
// - HH_TP_HELP_CONTEXTMENU: the caller is a control and dwData an array of DWORD {control id, topic}
//   pairs ended by a 0 id; the topic of the control's id is shown as a popup with the text of its
//   ".topic N" section in the popup text file; answers the popup window;
// - HH_CLOSE_ALL closes the help windows and popups.
// A page outside its file, a file that is not there or a topic without text answers nullptr. Every
// call is recorded for the tests (zhk::ui::HelpCalls), successful or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/win/winuser.h"

using DWORD_PTR = std::uintptr_t;

constexpr UINT HH_DISPLAY_TOPIC = 0x0000;
constexpr UINT HH_SET_WIN_TYPE = 0x0004;
constexpr UINT HH_GET_WIN_TYPE = 0x0005;
constexpr UINT HH_DISPLAY_TEXT_POPUP = 0x000E;
constexpr UINT HH_HELP_CONTEXT = 0x000F;
constexpr UINT HH_TP_HELP_CONTEXTMENU = 0x0010;
constexpr UINT HH_TP_HELP_WM_HELP = 0x0011;
constexpr UINT HH_CLOSE_ALL = 0x0012;

// HH_WINTYPE's valid members, window properties and toolbar buttons, as the help module's callers set
// them.
constexpr DWORD HHWIN_PARAM_PROPERTIES = 0x0002;
constexpr DWORD HHWIN_PARAM_RECT = 0x0020;
constexpr DWORD HHWIN_PARAM_NAV_WIDTH = 0x0010;
constexpr DWORD HHWIN_PARAM_TB_FLAGS = 0x0100;
constexpr DWORD HHWIN_PARAM_EXPANSION = 0x0200;
constexpr DWORD HHWIN_PARAM_TABPOS = 0x0400;
constexpr DWORD HHWIN_PROP_TRI_PANE = 0x0020;
constexpr DWORD HHWIN_PROP_AUTO_SYNC = 0x0100;
constexpr DWORD HHWIN_PROP_TAB_SEARCH = 0x0400;

// A window type. Its strings are 8-bit unless fUniCodeStrings is set (then they are wide). The size
// a caller writes into cbStruct is kept as given: the platform's 32-bit record was 192 bytes, this one
// holds 64-bit pointers.
struct HH_WINTYPE {
  int cbStruct;
  BOOL fUniCodeStrings;
  LPCSTR pszType;
  DWORD fsValidMembers;
  DWORD fsWinProperties;
  LPCSTR pszCaption;
  DWORD dwStyles;
  DWORD dwExStyles;
  RECT rcWindowPos;
  int nShowState;
  HWND hwndHelp;
  HWND hwndCaller;
  DWORD* paInfoTypes;
  HWND hwndToolBar;
  HWND hwndNavigation;
  HWND hwndHTML;
  int iNavWidth;
  RECT rcHTML;
  LPCSTR pszToc;
  LPCSTR pszIndex;
  LPCSTR pszFile;
  LPCSTR pszHome;
  DWORD fsToolBarFlags;
  BOOL fNotExpanded;
  int curNavType;
  int tabpos;
  int idNotify;
  BYTE tabOrder[20];
  int cHistory;
  LPCSTR pszJump1;
  LPCSTR pszJump2;
  LPCSTR pszUrlJump1;
  LPCSTR pszUrlJump2;
  RECT rcMinSize;
  int cbInfoTypes;
  LPCSTR pszCustomTabs;
};

// The entries of the module, as GetProcAddress answers them.
using HTMLHELPA = HWND (*)(HWND caller, LPCSTR file, UINT command, DWORD_PTR data);
using HTMLHELPW = HWND (*)(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data);

namespace zhk::ui {

// One call of HtmlHelpA or HtmlHelpW as the help module understood it.
struct HelpCall {
  HWND caller = nullptr;
  UINT command = 0;
  std::u16string file;         // the help file's path as given ('\' kept)
  std::u16string window_type;  // after '>'
  std::u16string inner;        // after "::"
  std::u16string topic;        // HH_DISPLAY_TOPIC's page
  DWORD context = 0;           // HH_HELP_CONTEXT's number
  std::vector<std::pair<DWORD, DWORD>> pairs;  // HH_TP_HELP_CONTEXTMENU's {control id, topic}
  std::u16string popup_text;   // what a popup showed
  // HH_SET_WIN_TYPE's members.
  int struct_size = 0;
  std::u16string type_name, caption, toc, index, type_file, jump1, url_jump1;
  DWORD valid_members = 0, properties = 0, toolbar_flags = 0;
  RECT position{};
  int nav_width = 0;
  HWND answer = nullptr;  // what the call answered
};

// The calls since the process started or the last ClearHelpCalls.
std::vector<HelpCall> HelpCalls();
void ClearHelpCalls();
// What the module's entries do (the module only passes its calls on).
HWND HtmlHelp(HWND caller, const std::u16string& file, UINT command, DWORD_PTR data, bool wide);

}  // namespace zhk::ui
