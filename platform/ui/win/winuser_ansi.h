// The 8-bit forms of the window calls, for programs built in the 8-bit character mode (_MBCS), and the
// 8-bit forms of the list view's records and messages.
//
// Windows keep wide text; these calls convert at the boundary, in the platform's 8-bit code page
// (base/strings.h: a character it lacks reads as '?'). Sizes and answers count 8-bit characters; a text
// that does not fit is cut and stays terminated. SendMessageA converts the text of WM_SETTEXT,
// WM_GETTEXT, WM_GETTEXTLENGTH, EM_REPLACESEL and the combo-box and list-box string messages
// (ADDSTRING, INSERTSTRING, FINDSTRING, FINDSTRINGEXACT, SELECTSTRING, GETLBTEXT / GETTEXT and their
// lengths); any other message goes as it is, the list view's own 8-bit messages (LVM_*A) included:
// the list view converts those itself, whichever call sends them. Window procedures always see the
// wide form. The generic SendMessage of winuser.h stays the wide call: an 8-bit program sends text
// messages with SendMessageA.
#pragma once

#include "ui/controls/commctrl.h"
#include "ui/win/winuser.h"

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
int GetWindowTextA(HWND hwnd, LPSTR buffer, int room);
int GetWindowTextLengthA(HWND hwnd);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int room);

// The names the Parts use, in either character size.
inline BOOL SetWindowText(HWND h, LPCSTR t) { return SetWindowTextA(h, t); }
inline BOOL SetWindowText(HWND h, LPCWSTR t) { return SetWindowTextW(h, t); }
inline int GetWindowText(HWND h, LPSTR b, int room) { return GetWindowTextA(h, b, room); }
inline int GetWindowText(HWND h, LPWSTR b, int room) { return GetWindowTextW(h, b, room); }
inline BOOL SetDlgItemText(HWND d, int id, LPCSTR t) { return SetDlgItemTextA(d, id, t); }
inline BOOL SetDlgItemText(HWND d, int id, LPCWSTR t) { return SetDlgItemTextW(d, id, t); }
inline UINT GetDlgItemText(HWND d, int id, LPSTR b, int room) { return GetDlgItemTextA(d, id, b, room); }
inline UINT GetDlgItemText(HWND d, int id, LPWSTR b, int room) { return GetDlgItemTextW(d, id, b, room); }

// The list view's records with 8-bit texts: the same fields (cchTextMax counts bytes).
struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
struct LVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
};
struct LVFINDINFOA {
  UINT flags;
  LPCSTR psz;
  LPARAM lParam;
};
// They answer as the wide messages do (LVM_GETITEMTEXTA: the bytes copied).
constexpr UINT LVM_GETITEMA = LVM_FIRST + 5;
constexpr UINT LVM_SETITEMA = LVM_FIRST + 6;
constexpr UINT LVM_INSERTITEMA = LVM_FIRST + 7;
constexpr UINT LVM_FINDITEMA = LVM_FIRST + 13;
constexpr UINT LVM_GETCOLUMNA = LVM_FIRST + 25;
constexpr UINT LVM_SETCOLUMNA = LVM_FIRST + 26;
constexpr UINT LVM_INSERTCOLUMNA = LVM_FIRST + 27;
constexpr UINT LVM_GETITEMTEXTA = LVM_FIRST + 45;
constexpr UINT LVM_SETITEMTEXTA = LVM_FIRST + 46;

// The list view's names in the program's character mode.
#ifdef _MBCS
using LVITEM = LVITEMA;
using LVCOLUMN = LVCOLUMNA;
using LVFINDINFO = LVFINDINFOA;
constexpr UINT LVM_GETITEM = LVM_GETITEMA;
constexpr UINT LVM_SETITEM = LVM_SETITEMA;
constexpr UINT LVM_INSERTITEM = LVM_INSERTITEMA;
constexpr UINT LVM_FINDITEM = LVM_FINDITEMA;
constexpr UINT LVM_GETCOLUMN = LVM_GETCOLUMNA;
constexpr UINT LVM_SETCOLUMN = LVM_SETCOLUMNA;
constexpr UINT LVM_INSERTCOLUMN = LVM_INSERTCOLUMNA;
constexpr UINT LVM_GETITEMTEXT = LVM_GETITEMTEXTA;
constexpr UINT LVM_SETITEMTEXT = LVM_SETITEMTEXTA;
#else
using LVITEM = LVITEMW;
using LVCOLUMN = LVCOLUMNW;
using LVFINDINFO = LVFINDINFOW;
constexpr UINT LVM_GETITEM = LVM_GETITEMW;
constexpr UINT LVM_SETITEM = LVM_SETITEMW;
constexpr UINT LVM_INSERTITEM = LVM_INSERTITEMW;
constexpr UINT LVM_FINDITEM = LVM_FINDITEMW;
constexpr UINT LVM_GETCOLUMN = LVM_GETCOLUMNW;
constexpr UINT LVM_SETCOLUMN = LVM_SETCOLUMNW;
constexpr UINT LVM_INSERTCOLUMN = LVM_INSERTCOLUMNW;
constexpr UINT LVM_GETITEMTEXT = LVM_GETITEMTEXTW;
constexpr UINT LVM_SETITEMTEXT = LVM_SETITEMTEXTW;
#endif
