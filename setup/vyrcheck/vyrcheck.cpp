/*
 * Decides whether an uninstall may go on and, if so, starts the command recorded in the registry.
 * CheckAndUninstall drives it: it parses the tail, asks for applications to be closed, lets
 * FirstFinding connect to the management object and run the checks, puts a finding to the user,
 * then reads and starts the command. The checks share one Management object, whose destructor ends
 * the connection, and hand back a Finding whose words come from Text. CheckSilently takes only the
 * checking part. The dialog posts itself a message, so that the same routine runs from the message
 * loop.
 */
#include "setup/vyrcheck/vyrcheck.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "com/objbase.h"
#include "client/vyrmgrc.h"
#include "setup/common/run_program.h"
#include "setup/common/product_key.h"
#include "setup/common/switches.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwait.h"
#include "ui/resources/resources.h"
#include "ui/win/app.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/services.h"

namespace zhk::vyrcheck {

const char kUsage[] =
    "Uninstall Verification Program (VyrCheck) v1.00.000\n"
    "Copyright (C) Korvane. All rights reserved.\n"
    "Usage: VyrCheck [/S] | [/NO]\n"
    "                 /S  - Silent Check\n"
    "                 /NO - Do not Uninstall\n";
namespace {

// CheckPools asks for the pool list with no buffer, so this status still comes with a usable count
// and is not an error.
constexpr ULONG kQlBufferTooSmall = 0x2000000F;
constexpr ULONG kQlNoPools = 0x2000000B;
constexpr ULONG kMoreData = 234;
constexpr std::size_t kMaxTail = 127;

void Usage() {
  std::fputs(kUsage, stdout);
  std::fflush(stdout);
}

// `text` with "%d" replaced by `n`.
std::u16string WithCount(int id, ULONG n) {
  std::u16string t = Text(id);
  // Only the first "%d" is replaced: Text(106) with n = 3 becomes "There are 3 pools in use"; a
  // text without one comes back unchanged.
  std::size_t at = t.find(u"%d");
  if (at != std::u16string::npos) t.replace(at, 2, FromUtf8(std::to_string(n)));
  return t;
}

// The service's state, 0 when it cannot be opened.
DWORD ServiceState(const char16_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0;
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  DWORD state = 0;
  if (service) {
    // A service that opens but cannot be queried counts as stopped, not as 0, because callers take
    // 0 to mean not registered.
    state = QueryServiceStatus(service, &status) ? status.dwCurrentState : SERVICE_STOPPED;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

bool ServiceExists(const char16_t* name) { return ServiceState(name) != 0; }

// The management object's three interfaces, released (and disconnected) at the end.
struct Management {
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  IDiskServicesMgr* ds = nullptr;
  bool com = false;
  _qlresourcename local{};
  ~Management() {
    ULONG rc = 0;
    // Disconnecting needs the live interface, so it comes before the releases; CoUninitialize
    // comes last, after the final Release.
    if (vyr) vyr->MVyrDisconnect(&rc);
    if (vyr) vyr->Release();
    if (ql) ql->Release();
    if (ds) ds->Release();
    if (com) CoUninitialize();
  }
};

// The first failing HRESULT, E_UNEXPECTED replaced by the method's status.
HRESULT Status(HRESULT hr, ULONG rc) { return hr == E_UNEXPECTED ? HRESULT(rc) : hr; }

// Ends connected by the cluster's name when the local connection reports membership, else to the
// local node. Whatever was obtained before a failure stays in *m for its destructor to release.
HRESULT Connect(Management* m) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return E_FAIL;
  m->com = true;
  MULTI_QI qi[3] = {{&IID_IDurivivozu, nullptr, S_OK}, {&IID_IQuilletMgr, nullptr, S_OK},
                    {&IID_IDiskServicesMgr, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_ALL, nullptr, 3, qi);
  m->vyr = static_cast<IDurivivozu*>(qi[0].pItf);
  m->ql = static_cast<IQuilletMgr*>(qi[1].pItf);
  m->ds = static_cast<IDiskServicesMgr*>(qi[2].pItf);
  if (FAILED(hr)) return hr;
  // CoCreateInstanceEx also succeeds (CO_S_NOTALLINTERFACES) when only some of the interfaces are
  // available, so each pointer is tested.
  if (!m->vyr || !m->ql || !m->ds) return E_NOINTERFACE;
  ULONG rc = 0;
  if (HRESULT h = m->vyr->MVyrGetLocalNode(&m->local, &rc); FAILED(h)) return Status(h, rc);
  LONG member = 0;
  if (HRESULT h = m->vyr->MVyrConnect(m->local.Name, &member, 0, &rc); FAILED(h)) return Status(h, rc);
  if (!member) return S_OK;
  _qlresourcename cluster{};
  ULONG count = 0;
  HRESULT h = m->vyr->MVyrGetClusterInfo(&cluster, nullptr, 0, &count, &rc);
  // Only the cluster's name is wanted, so no buffer is passed, and E_UNEXPECTED with kMoreData
  // (ERROR_MORE_DATA) counts as success.
  if (FAILED(h) && !(h == E_UNEXPECTED && rc == kMoreData)) return Status(h, rc);
  // Gives up the local connection to connect again by the cluster's name; if that fails the local
  // node is connected once more, and only a failure of that last attempt is reported.
  m->vyr->MVyrDisconnect(&rc);
  if (SUCCEEDED(m->vyr->MVyrConnect(cluster.Name, &member, 0, &rc))) return S_OK;
  if (HRESULT h2 = m->vyr->MVyrConnect(m->local.Name, &member, 0, &rc); FAILED(h2)) return Status(h2, rc);
  return S_OK;
}

// One check's outcome: passed, or the text and caption of its question.
struct Finding {
  // Passed by default, so a check's "return {}" means nothing to report.
  bool passed = true;
  std::u16string text;
  int caption = 0;
};

Finding Failed(std::u16string text, int caption) { return Finding{false, std::move(text), caption}; }

Finding CheckPools(Management& m) {
  if (!ServiceExists(u"qldriver")) return {};
  ULONG count = 0, rc = 0;
  HRESULT hr = m.ql->MQlListResource(m.local.Name, nullptr, 2, nullptr, 0, &count, &rc);
  // A successful call leaves its status in rc; on failure Status picks rc for E_UNEXPECTED and the
  // HRESULT otherwise, so the tests below handle one number.
  ULONG status = SUCCEEDED(hr) ? rc : ULONG(Status(hr, rc));
  if (status == kQlNoPools) return {};
  if (status != 0 && status != kQlBufferTooSmall) return Failed(Text(104), 4);
  if (count == 0) return {};
  return Failed(count == 1 ? Text(100) : WithCount(106, count), 1);
}

Finding CheckConnectedDisks(Management& m) {
  if (!ServiceExists(u"kelo")) return {};
  ULONG count = 0, rc = 0;
  if (FAILED(m.ds->MDCGetServiceCount(&count, &rc)) || rc != 0) return Failed(Text(105), 4);
  if (count == 0) return {};
  std::vector<_CLIENT_DISK_INFO> disks(count);
  ULONG listed = 0;
  if (FAILED(m.ds->MDCGetServiceList(disks.data(), count, &listed, &rc)) || rc != 0) return Failed(Text(105), 4);
  ULONG in_use = 0;
  // The list may have changed since the count was taken; the smaller number keeps the loop within
  // both the filled entries and the vector.
  for (ULONG i = 0; i < std::min(listed, count); ++i) {
    // States 5 and 8 do not count as in use: three disks in states 5, 2 and 8 give in_use = 1 and
    // text 101.
    if (disks[i].State != 5 && disks[i].State != 8) ++in_use;
  }
  if (in_use == 0) return {};
  return Failed(in_use == 1 ? Text(101) : WithCount(107, in_use), 2);
}

Finding CheckServedDisks(Management& m) {
  if (!ServiceExists(u"kelo_server")) return {};
  ULONG disks = 0, configured = 0, rc = 0;
  if (FAILED(m.ds->MDSGetDiskCount(&disks, &configured, &rc)) || rc != 0) return Failed(Text(105), 4);
  if (configured == 0) return {};
  return Failed(configured == 1 ? Text(102) : WithCount(108, configured), 3);
}

// Yes and No, warning icon, No the default: true for Yes.
bool AskToGoOn(HWND window, const std::u16string& text, int caption) {
  const std::u16string body = text + Text(109);
  const std::u16string title = Text(caption);
  return MessageBoxW(window, body.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// The checks in their order: the first finding that does not pass (passed when all do, or when the
// management service is not installed); a service that cannot be reached answers text 103.
Finding FirstFinding() {
  if (ManagementServiceState() == 0) return {};
  // Local to this function, so the connection is closed before the caller shows its question.
  Management m;
  if (Connect(&m) != S_OK) return Failed(Text(103), 4);
  for (auto check : {&CheckPools, &CheckConnectedDisks, &CheckServedDisks}) {
    Finding f = check(m);
    if (!f.passed) return f;
  }
  return {};
}

// A finding's text for a console: without the trailing line ends.
std::string ConsoleText(const std::u16string& text) {
  std::string t = ToUtf8(text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

// The uninstall command line of the product key: ERROR_SUCCESS, or why there is none.
DWORD UninstallCommand(bool silent, std::string* command) {
  HKEY key;
  LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FromUtf8(setup::kProductKey).c_str(), 0, KEY_READ, &key);
  if (e != ERROR_SUCCESS) return DWORD(e);
  std::vector<char16_t> data(4096, 0);
  // Leaves the last of the 4096 zeroed characters out of the size (8190 bytes are offered), so a
  // value stored without a terminator still ends in a zero. A longer value fails with
  // ERROR_MORE_DATA.
  DWORD type = 0, size = DWORD((data.size() - 1) * sizeof(char16_t));
  e = RegQueryValueExW(key, silent ? u"UninstallSilent" : u"Uninstall", nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS) return DWORD(e);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  *command = ToAnsi(std::u16string(data.data()));
  return command->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

}  // namespace

// Ids 1 to 4 are the captions of findings and 100 to 108 their texts, of which 106 to 108 hold the
// "%d" that WithCount fills; 109 to 111 serve the questions. An unknown id gives an empty string.
std::u16string Text(int id) {
  switch (id) {
    case 1: return u"Dadadovu Ruradave are currently in use";
    case 2: return u"Netdisk Client Services are currently in use";
    case 3: return u"Netdisk Server Services are currently in use";
    case 4: return u"COM Interface Error";
    case 100: return u"Warning: There is currently one Pool in use on this system.";
    case 101: return u"Warning: There is one Network disk(s) being imported into this system.";
    case 102: return u"Warning: There is one  Network disk being exported from this system. ";
    case 103: return u"Unable to obtain required COM objects to determine if uninstall should proceed.\n";
    case 104:
      return u"Unable to obtain the DadaDovu Ruradave state due to an internal COM error.\nUninstall is now terminating.";
    case 105:
      return u"Unable to obtain the NetDisk Services state due to an internal COM error.\nUninstall is now terminating.";
    case 106: return u"Warning: There are %d pools in use on this system.";
    case 107: return u"Warning: There are  %d Network disks being imported into this system.";
    case 108: return u"Warning: There are %d Network Disks being exported from this system.";
    case 109: return u"\n\nIf Uninstall continues, there could be a potential data loss.\nContinue with the Uninstall?";
    case 110: return u"Warning";
    case 111:
      return u"Please close all running applications before uninstalling Korvane Velmora Tessivane.\r\n\r\n"
             u"Once you have closed the applications, you may continue by pressing OK.";
    default: return u"";
  }
}

bool ParseTail(const std::string& tail, bool* silent, bool* uninstall) {
  if (tail.size() > kMaxTail) {
    Usage();
    return false;
  }
  // The tail is one argument.
  std::string program = "VyrCheck", argument = tail;
  char* argv[] = {program.data(), argument.data(), nullptr};
  int argc = tail.empty() ? 1 : 2;
  ZizaruSwitch options[] = {{0, kSwitchPlain, "S", 0, nullptr}, {1, kSwitchPlain, "NO", 0, nullptr}};
  // A recognised switch is taken out of argc, so anything above 1 is a leftover argument.
  // QuerySwitch then reads the outcome of this call by the numbers 0 and 1 of the table.
  if (ParseSwitches(options, 2, &argc, argv) != 0 || argc != 1) {
    Usage();
    return false;
  }
  *silent = QuerySwitch(0) == kSwitchWasSeen;
  *uninstall = QuerySwitch(1) != kSwitchWasSeen;
  return true;
}

DWORD ManagementServiceState() { return ServiceState(u"VYRMGRS"); }

int CheckSilently(std::u16string* reason) {
  Finding f = FirstFinding();
  if (f.passed) return kExitGoOn;
  if (reason) *reason = FromUtf8(ConsoleText(f.text));
  return kExitCancelled;
}

int CheckAndUninstall(const std::string& tail, HWND window) {
  bool silent = false, uninstall = true;
  if (!ParseTail(tail, &silent, &uninstall)) return kExitUsage;
  if (!silent && window) ShowWindow(window, SW_SHOW);

  if (uninstall && !silent) {
    const std::u16string text = Text(111), caption = Text(110);
    if (MessageBoxW(window, text.c_str(), caption.c_str(), MB_OKCANCEL) == IDCANCEL) return kExitCancelled;
  }

  Finding f;
  {
    std::optional<CWaitCursor> wait;  // a silent check may run without windows, and then without it
    if (ui::IsGuiThread()) wait.emplace();
    f = FirstFinding();
  }
  // Without the management service nothing can be checked: silent stops, else the administrator
  // decides (No the default). A Yes skips the remaining checks.
  if (!f.passed && (silent || !AskToGoOn(window, f.text, f.caption))) {
    // A silent run asks nobody, but its console tells why it stopped.
    if (silent) std::fprintf(stderr, "VyrCheck: %s\nThe uninstall does not go on.\n", ConsoleText(f.text).c_str());
    return kExitCancelled;
  }
  // Placed after the question, so with /NO a refused warning still exits with kExitCancelled.
  if (!uninstall) return kExitGoOn;

  // A missing command starts nothing; a silent run's console tells why.
  std::string command;
  if (DWORD e = UninstallCommand(silent, &command); e != ERROR_SUCCESS) {
    if (silent) {
      std::fprintf(stderr,
                   "VyrCheck: no uninstall command can be read from the product key (error %u); nothing was "
                   "started.\n",
                   unsigned(e));
    }
    return kExitNoUninstaller;
  }
  // Only the start is tested; how the uninstaller ends does not change the exit code.
  if (DWORD e = setup::StartDetached(command); e != ERROR_SUCCESS) {
    if (silent) {
      std::fprintf(stderr, "VyrCheck: the uninstall command %s could not be started (error %u).\n", command.c_str(),
                   unsigned(e));
    }
    return kExitNoUninstaller;
  }
  return kExitGoOn;
}

BEGIN_MESSAGE_MAP(CVyrCheckDlg, CDialog)
  ON_MESSAGE(WM_CHECK_AND_UNINSTALL, OnCheckAndUninstall)
END_MESSAGE_MAP()

CVyrCheckDlg::CVyrCheckDlg(std::string tail) : CDialog(IDD_VYRCHECK), tail_(std::move(tail)) {}

BOOL CVyrCheckDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Posted, not sent: the handler opens message boxes and ends in PostQuitMessage, so it has to
  // wait until the dialog is created and the message loop runs.
  PostMessageW(m_hWnd, WM_CHECK_AND_UNINSTALL, 0, 0);
  return TRUE;
}

LRESULT CVyrCheckDlg::OnCheckAndUninstall(WPARAM, LPARAM) {
  // Kept as well as posted, because the application's ExitInstance reads it through ExitCode().
  exit_code_ = CheckAndUninstall(tail_, m_hWnd);
  PostQuitMessage(exit_code_);
  return 0;
}

void RegisterResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The template's style has no WS_VISIBLE, so the dialog stays hidden until CheckAndUninstall
    // shows it; call_once keeps a repeated call from registering it twice.
    ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{IDD_VYRCHECK, u"VyrCheck", u"MS Sans Serif", 8,
                                WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 150, 40,
                                {{-1, WC_STATIC, u"Preparing uninstall...", WS_VISIBLE | SS_CENTER, 7, 16, 136, 8}}});
  });
}

}  // namespace zhk::vyrcheck
