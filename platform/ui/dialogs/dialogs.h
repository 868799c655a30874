// Dialogs from templates, modal and modeless; the dialog manager's keys; message boxes.
//
// A dialog template is a declarative table registered by id: caption, font, styles, size and, per
// control, id, class, text, style and rectangle, all in dialog units. A dialog unit is a quarter of the
// template font's average character width across and an eighth of its height down (the base units of
// the font; MapDialogRect converts). The template's font is taken at 96 dots per inch, so the pixel
// sizes do not follow the screen.
//
// The dialog manager: Tab and Shift+Tab move the focus through the WS_TABSTOP controls in template
// order; Enter sends WM_COMMAND with the default button's id (DM_GETDEFID; IDOK when none is set, a
// focused push button while it has the focus) and Escape WM_COMMAND IDCANCEL, unless the focused control
// answers WM_GETDLGCODE with DLGC_WANTALLKEYS; F1 sends WM_HELP with a HELPINFO naming the focused
// control to the control, whose default handling passes it up to the dialog. Closing the dialog's
// window sends WM_COMMAND IDCANCEL.
//
// Message boxes. A program without a display (no application started) writes the caption and text of a
// message box to standard error and takes its default button.
//
// Every modal dialog and message box is announced to the modal observer (the tests' scripted driver)
// once it is ready and before its loop runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/win/winuser.h"

using INT_PTR = std::intptr_t;

// CreateDialogParamW and DialogBoxParamW for a template id that no module registered.
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDHELP = 9;

// Window-long indices of a dialog.
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = 8;
constexpr int DWLP_USER = 16;

// Dialog styles.
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_CONTROL = 0x0400;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD DS_CONTEXTHELP = 0x2000;

constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;

// WM_HELP's lParam.
constexpr int HELPINFO_WINDOW = 0x0001;
constexpr int HELPINFO_MENUITEM = 0x0002;
struct HELPINFO {
  UINT cbSize;
  int iContextType;
  int iCtrlId;
  HANDLE hItemHandle;
  std::uintptr_t dwContextId;
  POINT MousePos;
};

// One control of a template. `cls` is a class name ("Button", "Edit", ...); `text` may be nullptr.
struct DialogItem {
  int id;
  const char16_t* cls;
  const char16_t* text;
  DWORD style;
  short x, y, cx, cy;
  DWORD ex_style = 0;
};

struct DialogTemplate {
  int id;
  const char16_t* caption;
  const char16_t* font;  // face name ("MS Sans Serif", "MS Shell Dlg", ...)
  int point_size;
  DWORD style;
  short x, y, cx, cy;
  std::vector<DialogItem> items;
  DWORD ex_style = 0;
};

namespace zhk::ui {

// Registers a template of `module` (nullptr: the program's own) under its id; a later registration
// of the same module and id replaces it.
void RegisterDialogTemplate(HINSTANCE module, DialogTemplate tmpl);
const DialogTemplate* FindDialogTemplate(HINSTANCE module, int id);
// The ids of the templates `module` registered, ascending.
std::vector<int> DialogTemplateIds(HINSTANCE module);

// The base units (average character width, height) of a face at a point size.
SIZE DialogBaseUnits(const char16_t* face, int point_size);
// Places a top-level dialog as it opens: centred on its owner's window where that has a place on the
// screen, else on the screen, and wholly inside the screen's work area. Dialogs made from templates
// are placed so; one whose size changed before it is shown is placed again by this call.
void PlaceDialog(HWND dialog);

// What the modal observer is told.
struct ModalInfo {
  HWND hwnd;
  bool message_box;
  int template_id;  // -1 for a message box
  std::u16string caption;
  std::u16string text;  // a message box's text; empty for a dialog
};
// Called on the GUI thread for every modal dialog and message box, with the window ready and before
// its loop runs; nullptr removes the observer.
void SetModalObserver(std::function<void(const ModalInfo&)> observer);

}  // namespace zhk::ui

// Modeless: nullptr with ERROR_RESOURCE_NAME_NOT_FOUND for an unknown template.
HWND CreateDialogParamW(HINSTANCE module, int template_id, HWND parent, DLGPROC proc, LPARAM param);
// Modal: the value given to EndDialog, or -1 when the dialog could not be made.
INT_PTR DialogBoxParamW(HINSTANCE module, int template_id, HWND parent, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);
// Whether a dialog procedure answers `message` with its return value (WM_INITDIALOG, WM_CTLCOLOR*)
// rather than through DWLP_MSGRESULT.
bool DialogProcAnswersDirectly(UINT message);
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
// Dialog units of the dialog's font to pixels.
BOOL MapDialogRect(HWND dialog, RECT* rect);
// The window after (or before, `previous`) `control` among the dialog's WS_TABSTOP controls.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);

// Message boxes.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x00F0;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_DEFMASK = 0x0F00;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// 8-bit texts in the platform's code page.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
// Counted (zhk::ui::BeepCount); no sound.
BOOL MessageBeep(UINT type);
