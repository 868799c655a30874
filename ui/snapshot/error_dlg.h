// The console's error report: the text of a management status and the error dialog (common/error_dlg.h)
// with the console's caption.
#pragma once

#include "common/error_dlg.h"
#include "common/yes_no_all.h"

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
// characters; for a code it does not know, the system's text of it (GetErrorText), or else string 227
// with the status.
CStringW StatusText(ULONG status);
// The status in hexadecimal, lower-case digits, no prefix.
CStringW StatusCodeText(ULONG status);

// The error dialog with the console's caption.
class CErrorDlg : public zhk::common::CErrorDlg {
 public:
  CErrorDlg(const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text, CWnd* parent = nullptr);
};

// The question before an operation on several objects (dialog 287, its caption set at run time). No
// command of the console asks it.
constexpr UINT IDD_YES_NO_ALL = 287;
constexpr int IDC_YES_TO_ALL = 375;
constexpr int IDC_QUESTION_ICON = 374;
constexpr int IDC_QUESTION_TEXT = 371;
// Its answers: IDYES, IDC_YES_TO_ALL, IDNO or IDCANCEL.
class CYesNoAllDlg : public zhk::common::CYesNoAllDialog {
 public:
  explicit CYesNoAllDlg(CWnd* parent = nullptr)
      : CYesNoAllDialog({IDD_YES_NO_ALL, IDC_YES_TO_ALL, IDC_QUESTION_ICON, IDC_QUESTION_TEXT}, parent) {}
};

// Registers the console's strings and the error dialog's template (once per process).
void RegisterConsoleResources();

}  // namespace zhk::snapshot
