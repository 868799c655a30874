// The console's error report: the text of a management status and the error dialog that shows a
// message, that text and the status code.
#pragma once

#include "ui/mfc/afxwin.h"

namespace zhk::snapshot {

// Resources of the error dialog (dialog 236).
constexpr UINT IDD_ERROR_DIALOG = 236;
constexpr int IDC_ERROR_MESSAGE = 250;
constexpr int IDC_ERROR_TEXT = 326;
constexpr int IDC_ERROR_CODE_GROUP = 330;
constexpr int IDC_ERROR_CODE = 263;
constexpr int IDC_ERROR_DETAILS = 329;
// "An unknown error occurred:  %1!X!"
constexpr UINT IDS_UNKNOWN_ERROR = 227;

// The text of a management status for the user: what QlGetErrorString writes for it into 513
// characters, or string 227 with the status when the access library does not know the code.
CStringW StatusText(ULONG status);
// The status in hexadecimal, lower-case digits, no prefix.
CStringW StatusCodeText(ULONG status);

// The modal error dialog. It opens collapsed (message and error text, "Details >>" and OK); "Details >>"
// shows the group with the code. Any text may be null, which leaves its field empty.
class CErrorDlg : public CDialog {
 public:
  CErrorDlg(const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text, CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

 protected:
  afx_msg void OnDetails();
  afx_msg LRESULT OnCollapse(WPARAM, LPARAM);
  // Moves both buttons 10 pixels below the control `id` and ends the dialog 10 pixels below them.
  void PlaceButtonsBelow(int id);
  DECLARE_MESSAGE_MAP()

 private:
  CStringW message_, error_text_, code_text_;
};

// Registers the console's strings and the error dialog's template (once per process).
void RegisterConsoleResources();

}  // namespace zhk::snapshot
