// Property sheets and wizards: pages made from dialog templates, shown one at a time in a sheet with
// tabs (or, in wizard mode, with Back, Next, Finish and Cancel), and the notifications between the
// sheet and its pages.
//
// A page is a PROPSHEETPAGE turned into a page handle by CreatePropertySheetPage (the handle keeps its
// own copy of the record). PropertySheetW runs a sheet of such pages modally. A page gets its window (a
// child dialog of the sheet, made from its template with its dialog procedure; WM_INITDIALOG's lParam is
// the handle's copy of the PROPSHEETPAGE) when the sheet first shows it, and keeps it until the sheet
// closes. The sheet talks to the page window with WM_NOTIFY (a PSHNOTIFY whose hwndFrom is the sheet);
// the page answers through DWLP_MSGRESULT:
// - PSN_SETACTIVE when the page becomes the current one: 0 shows it, -1 passes over it (to the next page
//   in the direction of travel), a template id shows the page of that template instead;
// - PSN_KILLACTIVE before another page is shown by the user (a tab, Back, Next) and before OK, Apply and
//   Finish: TRUE keeps the page current;
// - PSN_WIZNEXT after the page let go, PSN_WIZBACK before it lets go (then PSN_KILLACTIVE): 0 moves on
//   by one page, -1 stays, a template id jumps to the page of that template;
// - PSN_WIZFINISH: nonzero keeps the wizard open;
// - PSN_APPLY (OK and Apply) to every page that has a window, in page order, PSHNOTIFY.lParam TRUE for
//   OK: PSNRET_INVALID keeps the sheet open and shows that page, PSNRET_INVALID_NOCHANGEPAGE keeps it
//   open on the page that was current; further pages are not asked;
// - PSN_QUERYCANCEL (Cancel, Escape, the close box): TRUE keeps the sheet open; otherwise every page with
//   a window gets PSN_RESET and the sheet closes;
// - PSN_HELP for the Help button.
// The sheet's own buttons are controls of the sheet window with their ids (IDOK, IDCANCEL, ID_APPLY_NOW,
// IDHELP, ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH): a page may disable Cancel with
// EnableWindow(GetDlgItem(sheet, IDCANCEL), FALSE), and a disabled Cancel also keeps Escape and the
// close box from cancelling.
//
// When the sheet closes, every page window is destroyed in page order (WM_DESTROY, WM_NCDESTROY), and
// then every page handle of the sheet is destroyed in page order: a page with PSP_USECALLBACK gets
// PSPCB_RELEASE with the handle's copy of its record. Nothing of the stand-in touches what the record's
// lParam points to, so a page object may delete itself while its window is destroyed.
//
// Everything here runs on the GUI thread. A program that runs a sheet on a thread of its own elsewhere
// runs it on the GUI thread here; its posts to other windows stay posts.
#pragma once

#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "ui/win/winuser.h"

struct PSP;
using HPROPSHEETPAGE = PSP*;
struct PROPSHEETPAGEW;
using LPFNPSPCALLBACKW = UINT (*)(HWND, UINT, PROPSHEETPAGEW*);

// PROPSHEETPAGE flags.
constexpr DWORD PSP_DEFAULT = 0x0000;
constexpr DWORD PSP_DLGINDIRECT = 0x0001;  // pResource is the page's template (copied with the record)
constexpr DWORD PSP_USETITLE = 0x0008;
constexpr DWORD PSP_HASHELP = 0x0020;
constexpr DWORD PSP_USEREFPARENT = 0x0040;
constexpr DWORD PSP_USECALLBACK = 0x0080;

// Page callback messages: PSPCB_CREATE before the page's window is made (0 keeps it from being made),
// PSPCB_RELEASE when the page handle is destroyed.
constexpr UINT PSPCB_ADDREF = 0;
constexpr UINT PSPCB_RELEASE = 1;
constexpr UINT PSPCB_CREATE = 2;

struct PROPSHEETPAGEW {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  union {
    LPCWSTR pszTemplate;              // MAKEINTRESOURCEW(template id)
    const DialogTemplate* pResource;  // with PSP_DLGINDIRECT
  };
  void* hIcon;
  LPCWSTR pszTitle;  // with PSP_USETITLE: the tab's text (else the template's caption)
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKW pfnCallback;  // with PSP_USECALLBACK
  UINT* pcRefParent;             // with PSP_USEREFPARENT: counted up while the handle lives
};
using PROPSHEETPAGE = PROPSHEETPAGEW;
using LPPROPSHEETPAGEW = PROPSHEETPAGEW*;
using LPCPROPSHEETPAGEW = const PROPSHEETPAGEW*;

// PROPSHEETHEADER flags.
constexpr DWORD PSH_DEFAULT = 0x0000;
constexpr DWORD PSH_PROPTITLE = 0x0001;
constexpr DWORD PSH_PROPSHEETPAGE = 0x0008;
constexpr DWORD PSH_WIZARDHASFINISH = 0x0010;
constexpr DWORD PSH_WIZARD = 0x0020;
constexpr DWORD PSH_USEPSTARTPAGE = 0x0040;
constexpr DWORD PSH_NOAPPLYNOW = 0x0080;
constexpr DWORD PSH_USECALLBACK = 0x0100;
constexpr DWORD PSH_HASHELP = 0x0200;
constexpr DWORD PSH_MODELESS = 0x0400;

// The sheet callback (PSH_USECALLBACK): PSCB_INITIALIZED once the sheet window and its first page exist.
constexpr UINT PSCB_INITIALIZED = 1;
using PFNPROPSHEETCALLBACK = int (*)(HWND, UINT, LPARAM);

struct PROPSHEETHEADERW {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  void* hIcon;
  LPCWSTR pszCaption;  // with PSH_PROPTITLE: "Properties for " and the caption
  UINT nPages;
  UINT nStartPage;
  union {
    LPCPROPSHEETPAGEW ppsp;  // with PSH_PROPSHEETPAGE: nPages records
    HPROPSHEETPAGE* phpage;  // otherwise: nPages handles, which the sheet takes over
  };
  PFNPROPSHEETCALLBACK pfnCallback;
};
using PROPSHEETHEADER = PROPSHEETHEADERW;

struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
};

constexpr UINT PSN_FIRST = 0U - 200U;
constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
constexpr UINT PSN_APPLY = PSN_FIRST - 2;
constexpr UINT PSN_RESET = PSN_FIRST - 3;
constexpr UINT PSN_HELP = PSN_FIRST - 5;
constexpr UINT PSN_WIZBACK = PSN_FIRST - 6;
constexpr UINT PSN_WIZNEXT = PSN_FIRST - 7;
constexpr UINT PSN_WIZFINISH = PSN_FIRST - 8;
constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;

constexpr LRESULT PSNRET_NOERROR = 0;
constexpr LRESULT PSNRET_INVALID = 1;
constexpr LRESULT PSNRET_INVALID_NOCHANGEPAGE = 2;

// Messages to the sheet window.
constexpr UINT PSM_SETCURSEL = WM_USER + 101;     // wParam index, lParam handle (either): TRUE when shown
constexpr UINT PSM_REMOVEPAGE = WM_USER + 102;    // wParam index, lParam handle (either)
constexpr UINT PSM_ADDPAGE = WM_USER + 103;       // lParam handle: TRUE when added
constexpr UINT PSM_CHANGED = WM_USER + 104;       // wParam the page window: enables Apply
constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107; // disables Cancel and names OK "Close"
constexpr UINT PSM_UNCHANGED = WM_USER + 109;     // wParam the page window
constexpr UINT PSM_APPLY = WM_USER + 110;         // as the Apply button, without closing: TRUE when applied
constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112; // lParam PSWIZB_* flags
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;   // wParam PSBTN_*: pressed once the current handler returns
constexpr UINT PSM_SETCURSELID = WM_USER + 114;   // lParam template id
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
constexpr UINT PSM_SETTITLEW = WM_USER + 120;     // wParam PSH_PROPTITLE or 0, lParam the text
constexpr UINT PSM_SETFINISHTEXTW = WM_USER + 121;
constexpr UINT PSM_SETTITLE = PSM_SETTITLEW;

constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;

constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_OK = 3;
constexpr int PSBTN_APPLYNOW = 4;
constexpr int PSBTN_CANCEL = 5;
constexpr int PSBTN_HELP = 6;

// The sheet's own controls.
constexpr int ID_APPLY_NOW = 0x3021;
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;

// nullptr (ERROR_INVALID_PARAMETER) for a null record, a dwSize shorter than the record's, or a template
// that is no id. A template that no module registered is found out when the page is first shown: the
// sheet then shows no page there.
HPROPSHEETPAGE CreatePropertySheetPageW(LPCPROPSHEETPAGEW page);
// For a handle no sheet took over: PSPCB_RELEASE and the handle goes. FALSE for a handle that is not one.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// Modal: 1 after OK or Finish, 0 after Cancel, -1 when the sheet could not be made (no page, a handle
// that is not one; handles given to it are destroyed in every case).
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header);

inline HPROPSHEETPAGE CreatePropertySheetPage(LPCPROPSHEETPAGEW page) { return CreatePropertySheetPageW(page); }
inline INT_PTR PropertySheet(const PROPSHEETHEADERW* header) { return PropertySheetW(header); }

// Message helpers of the sheet window.
inline void PropSheet_SetWizButtons(HWND sheet, DWORD flags) { SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, LPARAM(flags)); }
inline void PropSheet_PressButton(HWND sheet, int button) { SendMessageW(sheet, PSM_PRESSBUTTON, WPARAM(button), 0); }
inline BOOL PropSheet_SetCurSel(HWND sheet, HPROPSHEETPAGE page, int index) {
  return BOOL(SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), reinterpret_cast<LPARAM>(page)));
}
inline void PropSheet_Changed(HWND sheet, HWND page) { SendMessageW(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0); }
inline void PropSheet_UnChanged(HWND sheet, HWND page) { SendMessageW(sheet, PSM_UNCHANGED, reinterpret_cast<WPARAM>(page), 0); }
inline void PropSheet_CancelToClose(HWND sheet) { SendMessageW(sheet, PSM_CANCELTOCLOSE, 0, 0); }
inline void PropSheet_SetTitle(HWND sheet, DWORD style, LPCWSTR text) {
  SendMessageW(sheet, PSM_SETTITLEW, WPARAM(style), reinterpret_cast<LPARAM>(text));
}
inline HWND PropSheet_GetCurrentPageHwnd(HWND sheet) {
  return reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
}
