// The framework classes that the system's dialogs, pages and applications are written in: the
// application object, windows with message maps, dialogs with data exchange and validation.
//
// A CWnd stands for one window (m_hWnd). Objects made by the program (a CDialog, a page, a control
// attached with DDX_Control) are the window's permanent object until the object or the window goes;
// FromHandle answers a temporary object for other windows, valid until that window is destroyed.
//
// Messages. A dialog's messages come through its dialog procedure, a subclassed window's through its
// window procedure; both reach WindowProc, which looks them up in the message maps from the object's
// class up to CWnd (OnCommand and OnNotify first for WM_COMMAND and WM_NOTIFY). A handler that calls
// Default() lets the default handling run as well. A handler may delete its own object (a page that
// deletes itself on WM_DESTROY): nothing of the object is touched after a handler returns.
//
// Data exchange. UpdateData(FALSE) loads the controls from the members, UpdateData(TRUE) saves and
// validates them; a failed check shows its message (a message box), puts the focus on the control
// and makes UpdateData answer FALSE.
//
// Module state. The program and every module loaded into it have one each: the handle the module's
// resources are registered under (the program's: nullptr) and its instance handle. A thread runs in
// one module's state at a time, the program's until a module's entry point switches to its own with
// AFX_MANAGE_STATE(AfxGetStaticModuleState()) for the rest of that scope; AfxGetResourceHandle,
// AfxGetInstanceHandle and the framework's own loads (templates, strings, bitmaps) answer the state
// the thread runs in. A window object remembers the state it was made in, and its window's messages
// run in that state, whoever sends them.
#pragma once

#include <map>
#include <memory>

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxstr.h"
#include "ui/sheets/prsht.h"
#include "ui/win/winuser.h"

using DWORD_PTR = std::uintptr_t;
using LPCREATESTRUCT = CREATESTRUCTW*;
using CREATESTRUCT = CREATESTRUCTW;

class CCmdTarget;
class CWnd;
class CDataExchange;

class CObject {
 public:
  virtual ~CObject() = default;
};

// A failed data exchange (DDV, or a field that does not read): caught by UpdateData.
class CUserException {};

using AFX_PMSG_CALL = LRESULT (*)(CCmdTarget* target, WPARAM wparam, LPARAM lparam);
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT code;     // WM_COMMAND: the notification code; WM_NOTIFY: NMHDR::code
  UINT id;       // WM_COMMAND and WM_NOTIFY: the control id
  UINT last_id;  // the end of an id range (== id for one control)
  AFX_PMSG_CALL call;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*base)();
  const AFX_MSGMAP_ENTRY* entries;
};

struct AFX_MODULE_STATE;

class CCmdTarget : public CObject {
 public:
  CCmdTarget();
  // The module state the object was made in.
  AFX_MODULE_STATE* m_pModuleState;

  // Runs the handler of the message in the maps from the object's class up to its bases: TRUE with
  // *result set when there is one.
  BOOL DispatchMessageMap(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
};

#define afx_msg

#define DECLARE_MESSAGE_MAP()                      \
 protected:                                        \
  static const AFX_MSGMAP* GetThisMessageMap();    \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }     \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                     \
    using ThisClass [[maybe_unused]] = theClass;                                         \
    using TheBaseClass = baseClass;                                                      \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                       \
  {0, 0, 0, 0, nullptr}};                                                       \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};    \
  return &map;                                                                  \
  }

#define ZHK_AFX_CALL(body) [](CCmdTarget* t, WPARAM wParam, LPARAM lParam) -> LRESULT { \
    auto* self = static_cast<ThisClass*>(t);                                             \
    (void)self;                                                                          \
    (void)wParam;                                                                        \
    (void)lParam;                                                                        \
    body                                                                                 \
  }

// Window messages.
#define ON_WM_CREATE() \
  {WM_CREATE, 0, 0, 0, ZHK_AFX_CALL(return LRESULT(self->OnCreate(reinterpret_cast<CREATESTRUCTW*>(lParam)));)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, ZHK_AFX_CALL(self->OnDestroy(); return 0;)},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, ZHK_AFX_CALL(self->OnClose(); return 0;)},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, ZHK_AFX_CALL(self->OnPaint(); return 0;)},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, ZHK_AFX_CALL(self->OnTimer(UINT_PTR(wParam)); return 0;)},
#define ON_WM_SIZE() \
  {WM_SIZE, 0, 0, 0, ZHK_AFX_CALL(self->OnSize(UINT(wParam), LOWORD(lParam), HIWORD(lParam)); return 0;)},
#define ON_WM_SHOWWINDOW() \
  {WM_SHOWWINDOW, 0, 0, 0, ZHK_AFX_CALL(self->OnShowWindow(BOOL(wParam), UINT(lParam)); return 0;)},
#define ON_WM_SETFOCUS() \
  {WM_SETFOCUS, 0, 0, 0, ZHK_AFX_CALL(self->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); return 0;)},
#define ON_WM_KILLFOCUS() \
  {WM_KILLFOCUS, 0, 0, 0, ZHK_AFX_CALL(self->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); return 0;)},
#define ON_WM_HELPINFO() \
  {WM_HELP, 0, 0, 0, ZHK_AFX_CALL(return LRESULT(self->OnHelpInfo(reinterpret_cast<HELPINFO*>(lParam)));)},
#define ON_WM_QUERYNEWPALETTE() {WM_QUERYNEWPALETTE, 0, 0, 0, ZHK_AFX_CALL(return LRESULT(self->OnQueryNewPalette());)},
#define ON_WM_PALETTECHANGED()                                                                          \
  {WM_PALETTECHANGED, 0, 0, 0,                                                                          \
   ZHK_AFX_CALL(self->OnPaletteChanged(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); return 0;)},
// WM_CTLCOLOR*: OnCtlColor(dc, control, CTLCOLOR_* kind) answers the brush (nullptr: the default).
#define ZHK_ON_CTLCOLOR(msg)                                                                              \
  {msg, 0, 0, 0, ZHK_AFX_CALL(CDC dc; dc.Attach(reinterpret_cast<HDC>(wParam));                           \
                              HBRUSH brush = self->OnCtlColor(&dc, CWnd::FromHandle(reinterpret_cast<HWND>(lParam)), \
                                                              UINT(msg - WM_CTLCOLORMSGBOX));                 \
                              dc.Detach(); return reinterpret_cast<LRESULT>(brush);)},
#define ON_WM_CTLCOLOR()                                                                                   \
  ZHK_ON_CTLCOLOR(WM_CTLCOLORMSGBOX) ZHK_ON_CTLCOLOR(WM_CTLCOLOREDIT) ZHK_ON_CTLCOLOR(WM_CTLCOLORLISTBOX)  \
  ZHK_ON_CTLCOLOR(WM_CTLCOLORBTN) ZHK_ON_CTLCOLOR(WM_CTLCOLORDLG) ZHK_ON_CTLCOLOR(WM_CTLCOLORSCROLLBAR) \
  ZHK_ON_CTLCOLOR(WM_CTLCOLORSTATIC)
// WM_CONTEXTMENU: OnContextMenu(window clicked, screen position).
#define ON_WM_CONTEXTMENU()                                                                            \
  {WM_CONTEXTMENU, 0, 0, 0,                                                                            \
   ZHK_AFX_CALL(self->OnContextMenu(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), AfxPointOf(lParam)); \
                return 0;)},
// Control notifications and commands.
#define ON_CONTROL(code, id, memberFxn) \
  {WM_COMMAND, UINT(code), UINT(id), UINT(id), ZHK_AFX_CALL(self->memberFxn(); return 0;)},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_EN_SETFOCUS(id, memberFxn) ON_CONTROL(EN_SETFOCUS, id, memberFxn)
#define ON_EN_KILLFOCUS(id, memberFxn) ON_CONTROL(EN_KILLFOCUS, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_EDITCHANGE(id, memberFxn) ON_CONTROL(CBN_EDITCHANGE, id, memberFxn)
#define ON_COMMAND(id, memberFxn) ON_CONTROL(0, id, memberFxn)
#define ON_COMMAND_RANGE(first, last, memberFxn) \
  {WM_COMMAND, 0, UINT(first), UINT(last), ZHK_AFX_CALL(self->memberFxn(UINT(LOWORD(wParam))); return 0;)},
#define ON_NOTIFY(code, id, memberFxn)                                                          \
  {WM_NOTIFY, UINT(code), UINT(id), UINT(id), ZHK_AFX_CALL(LRESULT result = 0;                  \
                                                           self->memberFxn(reinterpret_cast<NMHDR*>(lParam), &result); \
                                                           return result;)},
#define ON_MESSAGE(message, memberFxn) \
  {UINT(message), 0, 0, 0, ZHK_AFX_CALL(return self->memberFxn(wParam, lParam);)},

constexpr UINT CTLCOLOR_MSGBOX = 0;
constexpr UINT CTLCOLOR_EDIT = 1;
constexpr UINT CTLCOLOR_LISTBOX = 2;
constexpr UINT CTLCOLOR_BTN = 3;
constexpr UINT CTLCOLOR_DLG = 4;
constexpr UINT CTLCOLOR_SCROLLBAR = 5;
constexpr UINT CTLCOLOR_STATIC = 6;

// Help: the framework's help call gets a context number; a dialog's or page's is HID_BASE_RESOURCE
// plus its template id (m_nIDHelp). The Help command (ID_HELP) of a sheet asks for its active page's.
constexpr UINT ID_HELP = 0xE146;
constexpr DWORD HID_BASE_RESOURCE = 0x00020000;
constexpr UINT HELP_CONTEXT = 0x0001;

// A message's screen position (WM_CONTEXTMENU's lParam).
inline POINT AfxPointOf(LPARAM lparam) { return POINT{short(LOWORD(lparam)), short(HIWORD(lparam))}; }

class CDC;
class CFont;

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The permanent object of the window, or a temporary one (nullptr for nullptr or a non-window).
  static CWnd* FromHandle(HWND hwnd);
  static CWnd* FromHandlePermanent(HWND hwnd);
  BOOL Attach(HWND hwnd);
  HWND Detach();
  // Attaches the object to the window and routes the window's messages through the object's message
  // map first (its own procedure handles what the map does not).
  BOOL SubclassWindow(HWND hwnd);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();

  virtual BOOL Create(const char16_t* class_name, const char16_t* window_name, DWORD style, const RECT& rect,
                      CWnd* parent, UINT id);
  BOOL Create(const char* class_name, const char* window_name, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  virtual BOOL DestroyWindow();

  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;

  void SetWindowText(const char16_t* text);
  void SetWindowText(const char* text);
  int GetWindowText(CStringW& text) const;
  int GetWindowText(CStringA& text) const;
  int GetWindowTextLength() const;
  // WM_SETFONT with the font's handle (the font object must outlive its use by the window).
  void SetFont(CFont* font, BOOL redraw = TRUE);
  // The framework's help call: the application's WinHelp by default.
  virtual void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT);
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  CWnd* SetFocus();
  static CWnd* GetFocus();
  CWnd* GetParent() const;
  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  LONG GetStyle() const;
  void SetDlgItemText(int id, const char16_t* text);
  void SetDlgItemText(int id, const char* text);
  int GetDlgItemText(int id, CStringW& text) const;
  int GetDlgItemText(int id, CStringA& text) const;
  void SetDlgItemInt(int id, UINT value, BOOL is_signed = TRUE);
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL is_signed = TRUE) const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int first, int last, int check);
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(const RECT* rect, BOOL repaint = TRUE);
  void GetClientRect(RECT* rect) const;
  void GetWindowRect(RECT* rect) const;
  void ScreenToClient(POINT* point) const;
  void ScreenToClient(RECT* rect) const;
  void ClientToScreen(POINT* point) const;
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(const RECT* rect, BOOL erase = TRUE);
  void ValidateRect(const RECT* rect);
  UINT_PTR SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc = nullptr);
  BOOL KillTimer(UINT_PTR id);
  int MessageBox(const char16_t* text, const char16_t* caption = nullptr, UINT type = MB_OK);
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK);

  // FALSE when a check failed (the control has the focus and the user has seen the message).
  BOOL UpdateData(BOOL save_and_validate = TRUE);

  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual void DoDataExchange(CDataExchange* dx);
  // After the window's last message (WM_NCDESTROY), with the object detached.
  virtual void PostNcDestroy();

 protected:
  // The default handling of the message being handled.
  LRESULT Default();

  afx_msg int OnCreate(CREATESTRUCTW* cs);
  afx_msg void OnDestroy();
  afx_msg void OnClose();
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnSetFocus(CWnd* old);
  afx_msg void OnKillFocus(CWnd* next);
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  afx_msg BOOL OnQueryNewPalette();
  afx_msg void OnPaletteChanged(CWnd* changer);
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
  afx_msg void OnContextMenu(CWnd* window, POINT position);

  WNDPROC m_pfnSuper = nullptr;  // the procedure of a subclassed window
  bool m_bDialog = false;        // messages come through a dialog procedure

  DECLARE_MESSAGE_MAP()

 private:
  friend struct CWndAccess;
};

// The current message of the GUI thread's innermost handler (Default() passes it on).
struct AFX_CURRENT_MESSAGE {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool pass_on;  // a dialog's handler asked for the default handling
};

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save_and_validate) : m_bSaveAndValidate(save_and_validate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  HWND m_hWndLastControl = nullptr;
  bool m_bEditLastControl = false;

  // The control `id` of the dialog, remembered as the one a failure focuses.
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Focuses the last control prepared (an edit's text selected) and ends the exchange.
  [[noreturn]] void Fail();
};

void DDX_Text(CDataExchange* dx, int id, CStringW& value);
void DDX_Text(CDataExchange* dx, int id, CStringA& value);
// Numbers: a text that does not read as one shows "Please enter an integer." and fails.
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Text(CDataExchange* dx, int id, std::uint64_t& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
// The index of the checked button in the group that starts at control `id` (-1: none).
void DDX_Radio(CDataExchange* dx, int id, int& value);
// Saving: a drop-down list's chosen entry, a drop-down's edit text. Loading: the first entry that
// starts with the value is chosen; a drop-down shows the value itself when none does.
void DDX_CBString(CDataExchange* dx, int id, CStringW& value);
void DDX_CBString(CDataExchange* dx, int id, CStringA& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& value);
// Attaches `control` to the dialog's control `id` the first time (subclassing it).
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// Loading limits the edit to `count` characters; saving fails a longer value with
// "Please enter no more than %1 characters.".
void DDV_MaxChars(CDataExchange* dx, const CStringW& value, int count);
void DDV_MaxChars(CDataExchange* dx, const CStringA& value, int count);
// Saving fails a value outside [minimum, maximum] with "Please enter an integer between %1 and %2.".
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum);
void DDV_MinMaxUInt(CDataExchange* dx, UINT value, UINT minimum, UINT maximum);
void DDV_MinMaxLong(CDataExchange* dx, LONG value, LONG minimum, LONG maximum);
void DDV_MinMaxDWord(CDataExchange* dx, DWORD value, DWORD minimum, DWORD maximum);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT template_id = 0, CWnd* parent = nullptr);
  ~CDialog() override = default;

  // The value given to EndDialog; -1 when the dialog could not be made.
  virtual INT_PTR DoModal();
  // Modeless.
  BOOL Create(UINT template_id, CWnd* parent = nullptr);
  void EndDialog(int result);
  // Loads the controls (UpdateData(FALSE)) and answers TRUE (the focus goes to the first control).
  virtual BOOL OnInitDialog();
  void GotoDlgCtrl(CWnd* control);

  UINT m_nIDHelp = 0;

 protected:
  // OK saves and validates, then ends the dialog with IDOK; Cancel ends it with IDCANCEL.
  virtual void OnOK();
  virtual void OnCancel();
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

  friend INT_PTR AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()
};

// The dialog procedure of CDialog (WM_INITDIALOG's lParam is the object).
INT_PTR AfxDlgProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(const char16_t* app_name = nullptr);
  explicit CWinApp(const char* app_name);
  ~CWinApp() override;
  virtual BOOL InitInstance();
  virtual int ExitInstance();
  // Runs the GUI thread's message loop until WM_QUIT; then ExitInstance's answer.
  virtual int Run();
  // The help engine's call; this platform's programs show HTML Help themselves, so nothing happens.
  virtual void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT);

  const char16_t* m_pszAppName;
  HINSTANCE m_hInstance = nullptr;
  CWnd* m_pMainWnd = nullptr;

 private:
  std::u16string app_name_;  // the name given in 8-bit text
};

// The application object of the process (the last constructed), or nullptr.
CWinApp* AfxGetApp();
// Starts the user interface, then InitInstance; FALSE from it ends the program at once (ExitInstance's
// answer), else Run. The program's main calls this.
int AfxWinMain(int argc, char** argv);
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
HINSTANCE AfxGetInstanceHandle();
// A message box owned by the application's main window, captioned with the application's name.
int AfxMessageBox(const char16_t* text, UINT type = MB_OK, UINT help_id = 0);
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT help_id = 0);
// Registers (once per combination) a window class with the default window procedure and answers its
// name (AfxRegisterWndClass: in the program's character mode).
const char16_t* AfxRegisterWndClassW(UINT style, void* cursor = nullptr, void* background = nullptr, void* icon = nullptr);
const char* AfxRegisterWndClassA(UINT style, void* cursor = nullptr, void* background = nullptr, void* icon = nullptr);
#ifdef _MBCS
#define AfxRegisterWndClass AfxRegisterWndClassA
#else
#define AfxRegisterWndClass AfxRegisterWndClassW
#endif

struct AFX_MODULE_STATE {
  HINSTANCE m_hCurrentInstanceHandle = nullptr;
  HINSTANCE m_hCurrentResourceHandle = nullptr;
};
// The state the calling thread runs in.
AFX_MODULE_STATE* AfxGetModuleState();
// The state of the module (program or loaded module) whose first byte is at `module_base`: the same
// object for as long as the process runs.
AFX_MODULE_STATE* AfxModuleStateAt(const void* module_base);
// The state of the module whose code calls it. Each module has its own copy of this function (hidden
// from the others), so that it answers its caller's module.
extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));
__attribute__((visibility("hidden"))) inline AFX_MODULE_STATE* AfxGetStaticModuleState() {
  static AFX_MODULE_STATE* const state = AfxModuleStateAt(__ehdr_start);
  return state;
}
// Runs the thread in `state` for the object's lifetime, then in the state it ran in before.
class AFX_MAINTAIN_STATE2 {
 public:
  explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* state);
  ~AFX_MAINTAIN_STATE2();
  AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
  AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

 private:
  AFX_MODULE_STATE* previous_;
};
#define AFX_MANAGE_STATE(state) AFX_MAINTAIN_STATE2 zhk_afx_maintain_state_(state)

// The drawing classes (OnCtlColor's CDC) belong with the window classes.
#include "ui/mfc/afxgdi.h"
