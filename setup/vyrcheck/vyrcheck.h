// VyrCheck: the uninstall check. It asks the management object whether pools, connected network disks
// or served network disks are in use, warns and lets the administrator decide, and then starts the
// uninstall command the installer recorded in the product key ("Uninstall", or "UninstallSilent" with
// /S).
//
//   VyrCheck [/S] | [/NO]
//     /S   silent: no questions; anything in use or unreadable, or a management service that cannot be
//          reached, stops the uninstall
//     /NO  check only; never start the uninstaller
//
// The whole command-line tail is one argument of the switch parser, so a tail holding two switches is
// an unknown switch. A wrong tail prints the usage to standard output.
//
// Exit codes: 0 when the checks let the uninstall go on (the uninstaller started, or /NO), 1 for a wrong
// command line, 2 when the uninstall was cancelled (by the administrator or by a check, or, without /S,
// because there is no display to ask on), 3 when the uninstaller could not be started (its command
// line is missing or does not start). /S needs no display.
#pragma once

#include <string>

#include "ui/mfc/afxwin.h"

namespace zhk::vyrcheck {

constexpr int kExitGoOn = 0;
constexpr int kExitUsage = 1;
constexpr int kExitCancelled = 2;
constexpr int kExitNoUninstaller = 3;

constexpr int IDD_VYRCHECK = 129;
constexpr UINT WM_CHECK_AND_UNINSTALL = WM_USER + 6;

// The texts of the string table.
std::u16string Text(int id);

// The whole check: parses the tail, asks, checks, starts the uninstaller. `window` is the dialog shown
// while it works (shown unless silent), and owns the questions; a silent check needs none (nor a
// display) and tells on standard error why it stopped. Answers the exit code.
int CheckAndUninstall(const std::string& tail, HWND window);

// The usage that a wrong tail prints (and --help, -h or /? before the window).
extern const char kUsage[];

// Parses the command-line tail: /S sets *silent, /NO clears *uninstall. A wrong tail prints the usage
// and answers false.
bool ParseTail(const std::string& tail, bool* silent, bool* uninstall);

// The state of the management service on this node (SERVICE_RUNNING and the others), 0 when it is not
// registered; without it no check runs.
DWORD ManagementServiceState();

// The checks alone, as /S runs them but with no uninstaller started, for an uninstaller that checks
// first: kExitGoOn when nothing is in use (or the management service is not installed), else
// kExitCancelled with the finding's text in *reason (pools or network disks in use, their state
// unreadable, or a management service that cannot be reached).
int CheckSilently(std::u16string* reason);

// The program's dialog 129: on initialisation it posts itself WM_CHECK_AND_UNINSTALL, whose handler runs
// CheckAndUninstall with `tail` and posts WM_QUIT.
class CVyrCheckDlg : public CDialog {
 public:
  explicit CVyrCheckDlg(std::string tail);
  BOOL OnInitDialog() override;
  int ExitCode() const { return exit_code_; }

 protected:
  LRESULT OnCheckAndUninstall(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  std::string tail_;
  int exit_code_ = kExitCancelled;
};

void RegisterResources();

}  // namespace zhk::vyrcheck
