// The status text of a management call and the console's error dialog.
#include "snapshot/error_dlg.h"

#include <cstdio>
#include <mutex>

#include "base/winerror.h"
#include "qlapi/qlapi.h"
#include "snapshot/module/component_data.h"
#include "ui/resources/resources.h"
#include "win32/message.h"

namespace zhk::snapshot {

namespace {

// Turns a management status into words and digits for the user and shows them in the shared error
// dialog under the console's caption. StatusText tries its sources in order, from the suite's own
// text down to a generic sentence. It and the dialog's constructor register the resources
// themselves, so a caller needs no set-up call.
constexpr ULONG kUnknownCode = 0x20000025;
constexpr ULONG kStatusRoom = 513;
constexpr const char16_t* kUnknownError = u"An unknown error occurred:  %1!X!";
constexpr const char16_t* kCaption = u"VovaDere Roruvez Error";

}  // namespace

void RegisterConsoleResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    zhk::ui::RegisterString(AfxGetResourceHandle(), IDS_UNKNOWN_ERROR, kUnknownError);
    zhk::common::RegisterErrorDialogTemplate();
  });
}

CErrorDlg::CErrorDlg(const WCHAR* message, const WCHAR* error_text, const WCHAR* code_text, CWnd* parent)
    : zhk::common::CErrorDlg(kCaption, message, error_text, code_text, parent) {
  // The base is already built here, but the registration still comes before any DoModal the caller
  // runs.
  RegisterConsoleResources();
}

CStringW StatusText(ULONG status) {
  WCHAR buffer[kStatusRoom] = {};
  ULONG answer = QlGetErrorString(status, buffer, kStatusRoom);
  if (answer != kUnknownCode) return CStringW(buffer);
  // A code of the system or the RPC layer (a node that stopped answering) has the system's words.
  if (GetErrorText(status, buffer, kStatusRoom) == 0 && buffer[0] != 0) return CStringW(buffer);
  RegisterConsoleResources();
  // The insert prints the status in upper-case hexadecimal: 0x2a gives "An unknown error occurred:
  // 2A". A failed load or format gives an empty string.
  WCHAR pattern[128] = {};
  if (LoadStringW(AfxGetResourceHandle(), IDS_UNKNOWN_ERROR, pattern, int(std::size(pattern))) == 0) return CStringW();
  std::u16string text;
  zhk::win32::FormatArgs args{zhk::win32::FormatArg(status)};
  if (zhk::win32::FormatInserts(pattern, &args, false, 0, &text) != ERROR_SUCCESS) return CStringW();
  return CStringW(text.c_str());
}

CStringW StatusCodeText(ULONG status) {
  // A 32-bit status takes at most 8 digits and the NUL, so 16 characters are enough.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", status);
  std::u16string wide(buffer, buffer + std::strlen(buffer));
  return CStringW(wide.c_str());
}

}  // namespace zhk::snapshot
