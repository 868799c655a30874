/*
 * Polls a pending wait from inside a modal dialog, with the dialog's own messages as the clock
 * tick. OnWndMsg runs Check before it passes a message on, and the timer keeps messages coming
 * while the user does nothing. They share m_bClosing with OnClose: once it is set the checks stop,
 * and the posted WM_CLOSE ends the dialog without a question.
 */
#include "wizards/wait_dlg.h"

#include "wizards/zhkwiz.h"

namespace {

constexpr UINT kShowNow = WM_USER + 0x146;
constexpr UINT_PTR kTimerId = 1;

}  // namespace

BEGIN_MESSAGE_MAP(CWaitDlg, CDialog)
  ON_WM_CLOSE()
  ON_WM_TIMER()
  ON_MESSAGE(kShowNow, OnShowNow)
END_MESSAGE_MAP()

BOOL CWaitDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetTimer(kTimerId, 250, nullptr);
  return TRUE;
}

// The dialog stays hidden until its modal loop first gets to its posted messages.
void CWaitDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  ShowWindow(SW_HIDE);
  PostMessage(kShowNow, 0, 0);
}

LRESULT CWaitDlg::OnShowNow(WPARAM, LPARAM) {
  ShowWindow(SW_SHOW);
  return 0;
}

BOOL CWaitDlg::OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  if (!m_bClosing && m_hWnd) Check();
  return CDialog::OnWndMsg(message, wparam, lparam, result);
}

// Times are whole seconds and the comparison is strict: a wait begun at 100 with a time-out of 59
// fails when Now() reads 160, not 159.
void CWaitDlg::Check() {
  CZHKWizApp* app = ZhkWizApp();
  if (!app) return;
  if (app->m_nWaitState != kWaitWaiting) {
    m_bClosing = true;
    PostMessage(WM_CLOSE, 0, 0);
  } else if (CZHKWizApp::Now() > app->m_timeWaitStart + app->m_nTimeout) {
    // Set before the message box, whose loop brings more messages here.
    m_bClosing = true;
    AfxMessageBox(
        "Timed out waiting for Batch Engine.\nthere may be some problem with the Process Scheduler\nyou logged into "
        "when starting the application.");
    app->m_nWaitState = kWaitFailure;
    PostMessage(WM_CLOSE, 0, 0);
  }
}

void CWaitDlg::OnTimer(UINT_PTR) { SetTimer(kTimerId, 250, nullptr); }

void CWaitDlg::OnClose() {
  if (!m_bClosing) {
    int answer = AfxMessageBox(
        "Closing this dialog will terminate the wait,\ncausing the current operation to complete\nunsuccessfully\n\n"
        "Do you want to terminate the wait?",
        MB_YESNO);
    if (answer != IDYES) return;
    CZHKWizApp* app = ZhkWizApp();
    // An answer that came in while the question stood open is kept; only a wait still pending is
    // failed.
    if (app && app->m_nWaitState == kWaitWaiting) app->m_nWaitState = kWaitFailure;
  }
  m_bClosing = true;
  KillTimer(kTimerId);
  EndDialog(IDCANCEL);
}
