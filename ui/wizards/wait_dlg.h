// CWaitDlg (template 146, "Waiting for Response"): shown by CZHKWizApp::WaitForEvent when the
// control has not answered within a second. Every message it handles (its 250 ms timer's among them)
// first checks the wait: once the state is no longer waiting it closes itself; once the clock passes
// the wait's start plus the time-out it shows the time-out message, fails the wait and closes itself.
// Closing it by hand asks whether to end the wait (Yes fails it, No keeps the dialog); Escape ends it
// without the question.
#pragma once

#include "ui/mfc/afxwin.h"

class CWaitDlg : public CDialog {
 public:
  CWaitDlg() : CDialog(146) {}
  BOOL OnInitDialog() override;

  bool m_bClosing = false;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  afx_msg void OnClose();
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg LRESULT OnShowNow(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void Check();
};
