// CYesNoAllDialog (yes_no_all.h).
#include "common/yes_no_all.h"

#include <mutex>
#include <set>

#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"

namespace zhk::common {
namespace {

// The set remembers dialog ids, and the lock covers both the test and the registration. The first
// caller for a dialog id settles its control ids; a later one with the same dialog id keeps that
// template.
void RegisterTemplate(const YesNoAllIds& ids) {
  static std::mutex mu;
  static std::set<UINT> registered;
  std::lock_guard lock(mu);
  if (!registered.insert(ids.dialog).second) return;
  zhk::ui::RegisterDialogTemplate(
      AfxGetResourceHandle(),
      DialogTemplate{int(ids.dialog), u"", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0,
                     250, 82,
                     {{ids.icon, u"Static", nullptr, WS_VISIBLE | SS_ICON, 10, 10, 21, 20},
                      {ids.question, u"Static", nullptr, WS_VISIBLE, 40, 10, 200, 36},
                      {IDYES, u"Button", u"Yes", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 10, 58, 50, 14},
                      {ids.yes_to_all, u"Button", u"Yes to &All", WS_VISIBLE | WS_TABSTOP, 69, 58, 50, 14},
                      {IDNO, u"Button", u"No", WS_VISIBLE | WS_TABSTOP, 128, 58, 50, 14},
                      {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 187, 58, 50, 14}}});
}

}  // namespace

CYesNoAllDialog::CYesNoAllDialog(const YesNoAllIds& ids, CWnd* parent) : CDialog(ids.dialog, parent), ids_(ids) {
  RegisterTemplate(ids);
}

void CYesNoAllDialog::SetText(const WCHAR* question, const WCHAR* title) {
  question_ = question != nullptr ? question : u"";
  title_ = title != nullptr ? title : u"";
}

// The texts are copied into the controls here, so SetText has to be called before the dialog is
// shown. Without an icon the static control is hidden and its space stays empty.
BOOL CYesNoAllDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(ids_.question, question_.GetString());
  SetWindowText(title_.GetString());
  HWND icon = ::GetDlgItem(m_hWnd, ids_.icon);
  if (icon_ != nullptr) {
    ::SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, icon_)), 0);
  } else {
    ::ShowWindow(icon, SW_HIDE);
  }
  return TRUE;
}

// The three answers close the dialog the same way, through OnOK, so result_ is what tells them
// apart and is set first. Other commands, Cancel among them, go to the base class.
BOOL CYesNoAllDialog::OnCommand(WPARAM wparam, LPARAM lparam) {
  const int id = LOWORD(wparam);
  if (HIWORD(wparam) == BN_CLICKED && (id == IDYES || id == IDNO || id == ids_.yes_to_all)) {
    result_ = id;
    CDialog::OnOK();
    return TRUE;
  }
  return CDialog::OnCommand(wparam, lparam);
}

// Escape and the caption's close box arrive here as well as the Cancel button, so all of them
// leave IDCANCEL as the result.
void CYesNoAllDialog::OnCancel() {
  result_ = IDCANCEL;
  CDialog::OnCancel();
}

}  // namespace zhk::common
