// The consoles' error dialog: a message, the text of a status and the status code. The snapshot console
// and the network-disk consoles show the same dialog (template 236), each with its own caption.
#pragma once

#include "ui/mfc/afxwin.h"

namespace zhk::common {

// Resources of the error dialog (dialog 236).
constexpr UINT IDD_ERROR_DIALOG = 236;
constexpr int IDC_ERROR_MESSAGE = 250;
constexpr int IDC_ERROR_TEXT = 326;
constexpr int IDC_ERROR_CODE_GROUP = 330;
constexpr int IDC_ERROR_CODE = 263;
constexpr int IDC_ERROR_DETAILS = 329;

// Registers the dialog's template (once per process).
void RegisterErrorDialogTemplate();

// The modal error dialog. It opens collapsed (message and error text, "Details >>" and OK) with the
// buttons 10 pixels below the error text and the dialog ending 10 pixels below them; "Details >>" shows
// the group with the code, the buttons 10 pixels below the group and 5 pixels further left, and can be
// used once. Any text may be null, which leaves its field empty.
class CErrorDlg : public CDialog {
 public:
  CErrorDlg(const WCHAR* caption, const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text,
            CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

 protected:
  afx_msg void OnDetails();
  afx_msg LRESULT OnCollapse(WPARAM, LPARAM);
  // Moves both buttons 10 pixels below the control `id` and `dx` pixels sideways, and ends the dialog
  // 10 pixels below them.
  void PlaceButtonsBelow(int id, int dx);
  DECLARE_MESSAGE_MAP()

 private:
  CStringW caption_, message_, error_text_, code_text_;
};

}  // namespace zhk::common
