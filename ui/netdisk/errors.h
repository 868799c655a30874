// How the network-disk consoles turn a status into text and show it: the status texts, the error
// dialog, the Yes / Yes to All / No / Cancel question, and the cluster tools' presence. KeloMgr and
// KeloExt share this code; what differs between them comes in a ConsoleProfile.
#pragma once

#include <span>

#include "common/error_dlg.h"
#include "common/help.h"
#include "common/yes_no_all.h"
#include "ui/mfc/afxwait.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {

// A status of the network-disk layer and the string that tells it.
struct StatusString {
  ULONG status;
  UINT string_id;
};

// What one console module brings to the shared code.
struct ConsoleProfile {
  const WCHAR* error_caption;                  // CErrorDlg's caption
  UINT code_format;                            // "%1!x!"
  std::span<const StatusString> status_table;  // the network-disk statuses
  common::HelpModule* help;
};

// The profile of the module this code runs in (each module defines it).
const ConsoleProfile& Profile();

// The string `id` of the module's table (empty when it has none).
CStringW LoadText(UINT id);
// The string `id` with its inserts filled (empty when the string or an insert is bad).
CStringW FormatText(UINT id, const zhk::win32::FormatArgs& args);

// The text of any status the console meets (may be empty): storage statuses through the access
// library, network-disk statuses from the table, others from the system's message tables.
CStringW GetErrorText(ULONG status);
// The text of an NT status from "ntdll.dll"'s message table (empty when it has none).
CStringW GetNtdllErrorText(ULONG status);
// The message `message_id`, the status's text and its code in CErrorDlg, modally over `parent` (none:
// the console's main window).
void ReportError(ULONG status, UINT message_id, CWnd* parent);
// The same with a message already made.
void ShowError(const WCHAR* message, ULONG status, CWnd* parent);
// The same without a parent window.
void ShowErrorUnparented(const WCHAR* message, ULONG status);
// True when "CLUSAPI.DLL" loads; asked once per process.
bool AreClusterToolsInstalled();

// Shows the wait cursor for its lifetime.
using WaitCursor = CWaitCursor;

// The console's main window (from IConsole::GetMainWindow), parent of dialogs and wizards.
HWND MainWindow();
void SetMainWindow(HWND window);

// The question asked when several disks are handled at once (dialog 241): 6 Yes, 354 Yes to All, 7 No,
// 2 Cancel.
class CYesNoAllDlg : public common::CYesNoAllDialog {
 public:
  explicit CYesNoAllDlg(CWnd* parent = nullptr);
};

// Registers the dialogs both consoles share (the error dialog and dialog 241), once per process.
void RegisterSharedDialogs();

}  // namespace zhk::netdisk
