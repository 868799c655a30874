// The console's error report: the text of a management status and the error dialog (common/error_dlg.h)
// with the console's caption.
#pragma once

#include "common/error_dlg.h"

namespace zhk::snapshot {

using zhk::common::IDC_ERROR_CODE;
using zhk::common::IDC_ERROR_CODE_GROUP;
using zhk::common::IDC_ERROR_DETAILS;
using zhk::common::IDC_ERROR_MESSAGE;
using zhk::common::IDC_ERROR_TEXT;
using zhk::common::IDD_ERROR_DIALOG;
// "An unknown error occurred:  %1!X!"
constexpr UINT IDS_UNKNOWN_ERROR = 227;

// The text of a management status for the user: what QlGetErrorString writes for it into 513
// characters, or string 227 with the status when the access library does not know the code.
CStringW StatusText(ULONG status);
// The status in hexadecimal, lower-case digits, no prefix.
CStringW StatusCodeText(ULONG status);

// The error dialog with the console's caption.
class CErrorDlg : public zhk::common::CErrorDlg {
 public:
  CErrorDlg(const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text, CWnd* parent = nullptr);
};

// Registers the console's strings and the error dialog's template (once per process).
void RegisterConsoleResources();

}  // namespace zhk::snapshot
