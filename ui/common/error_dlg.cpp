// The consoles' error dialog.
#include "common/error_dlg.h"

#include <mutex>

#include "ui/dialogs/dialogs.h"

namespace zhk::common {

// The coordinates are dialog units and describe the expanded layout, with the buttons below the
// code group. OnCollapse moves them up once the window exists. The resource handle used is the one
// current at the first call.
void RegisterErrorDialogTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    zhk::ui::RegisterDialogTemplate(
        AfxGetResourceHandle(),
        DialogTemplate{int(IDD_ERROR_DIALOG), u"", u"MS Sans Serif", 8,
                       WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 262, 150,
                       {{IDC_ERROR_MESSAGE, u"Edit", nullptr, WS_VISIBLE | ES_READONLY | ES_AUTOHSCROLL, 7, 7, 248, 12},
                        {IDC_ERROR_TEXT, u"Edit", nullptr,
                         WS_VISIBLE | ES_READONLY | ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL, 7, 24, 248, 48},
                        {IDC_ERROR_CODE_GROUP, u"Button", u"Error Code", WS_VISIBLE | BS_GROUPBOX, 7, 78, 248, 32},
                        {IDC_ERROR_CODE, u"Edit", nullptr, WS_VISIBLE | ES_READONLY, 14, 91, 234, 12},
                        {IDC_ERROR_DETAILS, u"Button", u"Details >>", WS_VISIBLE | WS_TABSTOP, 142, 126, 56, 14},
                        {IDOK, u"Button", u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 204, 126, 50, 14}}});
  });
}

namespace {
// Posted by OnInitDialog to the dialog itself. The value must stay clear of the dialog manager's
// own messages, which start at WM_USER (DM_GETDEFID, DM_SETDEFID).
constexpr UINT kCollapse = WM_USER + 0x100;
}

BEGIN_MESSAGE_MAP(CErrorDlg, CDialog)
ON_BN_CLICKED(IDC_ERROR_DETAILS, OnDetails)
ON_MESSAGE(kCollapse, OnCollapse)
END_MESSAGE_MAP()

CErrorDlg::CErrorDlg(const WCHAR* caption, const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text,
                     CWnd* parent)
    : CDialog(IDD_ERROR_DIALOG, parent),
      caption_(caption != nullptr ? caption : u""),
      message_(message != nullptr ? message : u""),
      error_text_(error_text != nullptr ? error_text : u""),
      code_text_(code_text != nullptr ? code_text : u"") {
  // The template has to be registered before the dialog is created from its id.
  RegisterErrorDialogTemplate();
}

namespace {

// A child's rectangle in the dialog's client coordinates.
RECT InClient(HWND dialog, HWND child) {
  // GetWindowRect answers in screen coordinates. Mapping from a null window converts from the
  // screen, with the rectangle treated as its two corner points.
  RECT c;
  ::GetWindowRect(child, &c);
  ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&c), 2);
  return c;
}

}  // namespace

BOOL CErrorDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(caption_.GetString());
  SetDlgItemText(IDC_ERROR_MESSAGE, message_.GetString());
  SetDlgItemText(IDC_ERROR_TEXT, error_text_.GetString());
  SetDlgItemText(IDC_ERROR_CODE, code_text_.GetString());
  // The dialog collapses once it stands on the screen with its frame, whose size the positions below
  // take into account.
  PostMessage(kCollapse);
  // TRUE leaves the initial focus to the dialog manager.
  return TRUE;
}

LRESULT CErrorDlg::OnCollapse(WPARAM, LPARAM) {
  // Collapsed: no code group; both buttons 10 pixels below the error text, the dialog's client area
  // 10 pixels below them.
  ::ShowWindow(::GetDlgItem(m_hWnd, IDC_ERROR_CODE_GROUP), SW_HIDE);
  ::ShowWindow(::GetDlgItem(m_hWnd, IDC_ERROR_CODE), SW_HIDE);
  PlaceButtonsBelow(IDC_ERROR_TEXT, 0);
  return 0;
}

// With the control ending at 150, buttons 23 high and a frame of 29, the buttons go to 160, end at
// 183, and the window becomes 29 + 183 + 10 = 222 high. dx is applied to the current position, so
// shifts add up over calls.
void CErrorDlg::PlaceButtonsBelow(int id, int dx) {
  RECT above = InClient(m_hWnd, ::GetDlgItem(m_hWnd, id));
  LONG bottom = 0;
  for (int button_id : {IDC_ERROR_DETAILS, IDOK}) {
    HWND button = ::GetDlgItem(m_hWnd, button_id);
    RECT b = InClient(m_hWnd, button);
    ::MoveWindow(button, b.left + dx, above.bottom + 10, b.right - b.left, b.bottom - b.top, TRUE);
    bottom = above.bottom + 10 + (b.bottom - b.top);
  }
  RECT window, client;
  GetWindowRect(&window);
  GetClientRect(&client);
  // A client rectangle starts at 0, so its bottom is its height. The difference is the caption and
  // borders, which SetWindowPos needs included in the height.
  const LONG frame = (window.bottom - window.top) - client.bottom;
  ::SetWindowPos(m_hWnd, nullptr, 0, 0, window.right - window.left, frame + bottom + 10, SWP_NOMOVE | SWP_NOZORDER);
}

void CErrorDlg::OnDetails() {
  // Expanded: the code group shown, the buttons 10 pixels below it and 5 further left, "Details >>"
  // done.
  ::ShowWindow(::GetDlgItem(m_hWnd, IDC_ERROR_CODE_GROUP), SW_SHOW);
  ::ShowWindow(::GetDlgItem(m_hWnd, IDC_ERROR_CODE), SW_SHOW);
  // The group gives a valid rectangle even after having been hidden. Disabling the button
  // afterwards keeps a second click from shifting the buttons by another 5 pixels.
  PlaceButtonsBelow(IDC_ERROR_CODE_GROUP, -5);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_ERROR_DETAILS), FALSE);
}

}  // namespace zhk::common
