// CTarvinDlg: the invisible dialog (template 147) that hosts the scheduler's control as control 1078
// and hears its events (ids 1, 2, 3, 4, 6, 7, 8, 9, 10, 12 and 14), which it hands to the application
// (CZHKWizApp::OnControlEvent).
#pragma once

#include "ui/activex/container.h"
#include "ui/mfc/afxwin.h"
#include "wizards/jupanocx.h"

class CTarvinDlg : public CDialog {
 public:
  CTarvinDlg() : CDialog(147) {}
  ~CTarvinDlg() override;

  // Creates the dialog modeless with no parent, and with it the control; FALSE when the control
  // cannot be created.
  BOOL Create();
  BOOL OnInitDialog() override;

  CJupanocx m_jupanocx;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnClose();
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  zhk::ui::ole::SinkMap* m_sinks = nullptr;
  DWORD m_cookie = 0;
};
