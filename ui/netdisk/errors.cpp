// Status texts, the error report, the Yes / Yes to All / No / Cancel question and the cluster tools.
#include "netdisk/errors.h"

#include <mutex>

#include "base/winerror.h"
#include "netdisk/ids.h"
#include "qlapi/qlapi.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "win32/message.h"
#include "win32/module.h"

namespace zhk::netdisk {

namespace {

// Turns status codes into text and shows them in a modal error dialog. GetErrorText tries several
// sources in turn, and the ReportError and ShowError functions pass its result to one common
// dialog routine. The main window set through SetMainWindow is shared state: ShowError uses it
// when the caller names no parent, so it should be set before errors are reported.
constexpr ULONG kNoTextForCode = 0x20000025;
HWND g_main_window = nullptr;

bool InSuiteFamilies(ULONG status) {
  return (status >= 0x20000000 && status <= 0x20000029) || (status >= 0x21000030 && status <= 0x21000052);
}

}  // namespace

HWND MainWindow() { return g_main_window; }
void SetMainWindow(HWND window) { g_main_window = window; }

CStringW LoadText(UINT id) {
  const WCHAR* text = nullptr;
  // A buffer size of 0 makes LoadStringW return a pointer into the resource itself. That text need
  // not end in a null, so exactly n characters are copied before use.
  int n = LoadStringW(AfxGetResourceHandle(), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || text == nullptr) return CStringW();
  return CStringW(std::u16string(text, std::size_t(n)).c_str());
}

CStringW FormatText(UINT id, const zhk::win32::FormatArgs& args) {
  CStringW pattern = LoadText(id);
  std::u16string out;
  if (pattern.IsEmpty() || zhk::win32::FormatInserts(pattern.GetString(), &args, false, 0, &out) != ERROR_SUCCESS) {
    return CStringW();
  }
  return CStringW(out.c_str());
}

// Searches the module's table before the system's. IGNORE_INSERTS is needed because no arguments
// are passed for placeholders in a message.
CStringW GetNtdllErrorText(ULONG status) {
  WCHAR buffer[1024] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           zhk::win32::FindMessageModule(u"ntdll.dll"), status,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, DWORD(std::size(buffer)), nullptr);
  return n == 0 ? CStringW() : CStringW(buffer);
}

// The first source with a text wins. For example 0x20000026 goes to the access library first, and
// on to the console's table if that has no text. Status 0 gives an empty string.
CStringW GetErrorText(ULONG status) {
  if (status == 0) return CStringW();
  if (InSuiteFamilies(status)) {
    WCHAR buffer[512] = {};
    if (QlGetErrorString(status, buffer, 512) != kNoTextForCode && buffer[0] != 0) return CStringW(buffer);
  }
  for (const StatusString& s : Profile().status_table) {
    if (s.status == status) return LoadText(s.string_id);
  }
  WCHAR buffer[1024] = {};
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, status, 0, buffer, DWORD(std::size(buffer)), nullptr) != 0) {
    return CStringW(buffer);
  }
  return GetNtdllErrorText(status);
}

namespace {
void ShowErrorDialog(const WCHAR* message, ULONG status, CWnd* parent) {
  // Details and code are kept in locals because the dialog receives bare pointers, which must stay
  // valid until DoModal returns.
  CStringW details = GetErrorText(status);
  CStringW code = FormatText(Profile().code_format, {zhk::win32::FormatArg(status)});
  common::CErrorDlg dialog(Profile().error_caption, message, details.GetString(), code.GetString(), parent);
  dialog.DoModal();
}
}  // namespace

void ShowError(const WCHAR* message, ULONG status, CWnd* parent) {
  if (parent == nullptr && g_main_window != nullptr) parent = CWnd::FromHandle(g_main_window);
  ShowErrorDialog(message, status, parent);
}

// Goes past ShowError on purpose of its null parent, which ShowError would replace with the main
// window.
void ShowErrorUnparented(const WCHAR* message, ULONG status) { ShowErrorDialog(message, status, nullptr); }

void ReportError(ULONG status, UINT message_id, CWnd* parent) {
  // The temporary string lives until ShowError returns, that is, until the dialog is closed.
  ShowError(LoadText(message_id).GetString(), status, parent);
}

bool AreClusterToolsInstalled() {
  // The answer is kept for the life of the process, so tools installed while it runs are not
  // noticed.
  static const bool installed = [] {
    HMODULE library = LoadLibraryW(u"CLUSAPI.DLL");
    if (library == nullptr) return false;
    FreeLibrary(library);
    return true;
  }();
  return installed;
}

// ---- CYesNoAllDlg ----

CYesNoAllDlg::CYesNoAllDlg(CWnd* parent)
    : CYesNoAllDialog({IDD_YES_NO_ALL, IDC_YES_TO_ALL, IDC_QUESTION_ICON, IDC_QUESTION_TEXT}, parent) {
  RegisterSharedDialogs();
}

void RegisterSharedDialogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::RegisterErrorDialogTemplate();
  });
}

}  // namespace zhk::netdisk
