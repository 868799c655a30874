/*
 * Runs one scheduling wizard from start to exit and holds the state its dialogs and pages share.
 * InitInstance works through numbered steps, from COM and the arguments to the control, the agent
 * and the storage node, then opens the page set that the keyword picks. Requests to the
 * scheduler's control are answered later by events: BeginOperation claims the single wait slot,
 * the control is called, WaitForEvent pumps messages, and OnControlEvent settles the state from
 * the matching answer. If the control refuses a request, ResetWaitState must free the slot. Job
 * and process items are owned by lists and found by id through m_itemMap.
 */
#include "wizards/zhkwiz.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/clock.h"
#include "base/filetime.h"
#include "base/strings.h"
#include "com/objbase.h"
#include "jobsched/model.h"
#include "ui/activex/container.h"
#include "ui/controls/controls.h"
#include "win32/process.h"
#include "win32/handles.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"
#include "wizards/job/keys.h"
#include "wizards/jupanocx.h"
#include "wizards/kinds/page6.h"
#include "wizards/pages/pages.h"
#include "wizards/profile.h"
#include "wizards/resource.h"
#include "wizards/resources.h"
#include "wizards/tarvin_dlg.h"
#include "wizards/wait_dlg.h"

using zhk::jobsched::Answer;
using zhk::jobsched::EventAnswers;
using zhk::jobsched::Request;

namespace {

// Set by the application's constructor and cleared by its destructor, so ZhkWizApp() gives null
// outside that object's life; CWaitDlg and CInitWizardDlg test for it.
CZHKWizApp* g_app = nullptr;

// The order matters: InitInstance switches on the index into this array, so inserting or moving a
// name means changing its cases too. The selection dialog fills its combo box from the same array.
constexpr const char* kKeywords[] = {"CreateSnapshot",   "DeleteSnapshot",    "WorkdaySnapshot",
                                     "SnapshotWatchdog", "SnapshotForBackup", "RestoreFromSnapshot"};
constexpr char kOptionsKey[] = "Software\\Korvane\\Quenlow\\Options";
constexpr char kUnableToStartAgent[] = "Unable to start Korvane Quenlow Vigant";

CString LoadText(UINT id) {
  CString s;
  s.LoadString(id);
  return s;
}

// Takes one leading slash or dash and ignores case: "/automation" and "-EMBEDDING" match, while
// "--Automation" does not, because the word compared is then "-Automation".
bool IsAutomationSwitch(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  CString word(arg.substr(1).c_str());
  return word.CompareNoCase("Automation") == 0 || word.CompareNoCase("Embedding") == 0;
}

// The agent's program "<KVTDirectory>/vigant32": a regular executable file that only its owner (root
// or this user) may change. Empty when unusable.
std::string AgentProgram(const std::string& directory) {
  // A relative directory is refused, since it would make the program depend on the current folder.
  if (directory.empty() || directory.size() > 259 || directory[0] != '/') return "";
  struct stat st {};
  if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // "/opt/q" and "/opt/q/" both give "/opt/q/vigant32".
  std::string program = directory + (directory.back() == '/' ? "" : "/") + "vigant32";
  // stat follows symbolic links, so the type, owner and write bits tested here are those of the
  // link's target.
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || access(program.c_str(), X_OK) != 0) {
    return "";
  }
  return program;
}

}  // namespace

CZHKWizApp* ZhkWizApp() { return g_app; }

CZHKWizApp::CZHKWizApp() : CWinApp("ZHKWizard") { g_app = this; }

CZHKWizApp::~CZHKWizApp() {
  // Shutdown leaves this pointer null, and deleting null does nothing, so the dialog is not
  // deleted twice.
  delete m_pTarvinDlg;
  m_pTarvinDlg = nullptr;
  if (g_app == this) g_app = nullptr;
}

// Whole seconds from a count of 100-nanosecond ticks; the fraction is dropped, so a difference of
// 1 between two readings can mean anything from just above zero to almost two seconds.
int64_t CZHKWizApp::Now() { return zhk::GetClock().SystemTime() / 10000000; }

// Valid only while the host dialog exists, from step 9 of InitInstance until Shutdown; there is no
// null test here.
CJupanocx& CZHKWizApp::GetControl() { return m_pTarvinDlg->m_jupanocx; }

// Returns false so that a caller can report, set the exit code and leave in one statement. An
// empty message sets the code without a box, for failures the user has already been told about.
bool CZHKWizApp::Fail(const CString& message) {
  if (!message.IsEmpty()) AfxMessageBox(message);
  m_exitCode = 1;
  return false;
}

int CZHKWizApp::ExitInstance() { return m_exitCode; }

// Step 5: the argument text, each argument in double quotes, read back field by field.
bool CZHKWizApp::ParseCommandLine() {
  // With the arguments CreateSnapshot and NODE1 the text is "CreateSnapshot" "NODE1". The first
  // field opens at 0 and closes at 15, the second opens at 17 and closes at 23, and the disk finds
  // no quote and becomes empty. An empty argument still holds its place as a pair of quotes, so a
  // node can be given without a keyword. Arguments after the third are not read.
  std::string text;
  for (const std::string& given : m_args) {
    // The arguments come as UTF-8; this program's text is the 8-bit code page (a disk named "Vé" is
    // "V\xE9" here, not the two characters of its UTF-8).
    bool utf8 = true, fits = true;
    const std::string a = zhk::ToAnsi(zhk::FromUtf8(given, &utf8), &fits);
    if (!utf8 || !fits) {
      return Fail(CString("An argument holds a character this wizard cannot take: ") + a.c_str());
    }
    // A quote inside an argument would end its field early and shift the ones after it.
    if (a.find('"') != std::string::npos) {
      return Fail(CString("An argument holds a double quote: ") + a.c_str());
    }
    text += (text.empty() ? "\"" : " \"") + a + "\"";
  }
  size_t at = 0;
  CString* fields[] = {&m_strKeyword, &m_strNode, &m_strDisk};
  for (CString* field : fields) {
    size_t open = text.find('"', at);
    if (open != std::string::npos) at = open + 1;
    size_t close = text.find('"', at);
    // No closing quote means the arguments have run out; at stays put, so the remaining fields
    // come out empty as well.
    if (close == std::string::npos) {
      *field = "";
      continue;
    }
    *field = text.substr(at, close - at).c_str();
    at = close + 1;
  }
  return true;
}

// Step 10: the installation's agent program, started by its absolute path with no arguments.
bool CZHKWizApp::StartAgent() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kOptionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return Fail("Korvane Quenlow must be properly installed\non this machine in order to use this wizard");
  }
  // One byte more than the size passed to the query, so the zeroed last byte ends the text even
  // when the stored value has no terminator.
  char directory[261] = {};
  DWORD type = 0, size = 260;
  LONG e = RegQueryValueExA(key, "KVTDirectory", nullptr, &type, reinterpret_cast<BYTE*>(directory), &size);
  RegCloseKey(key);
  std::string program;
  if (e == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // A value that is missing, too long for the buffer or not text leaves program empty and ends
    // in the same message as an unusable path.
    program = AgentProgram(std::string(directory, strnlen(directory, sizeof directory - 1)));
  }
  if (program.empty()) return Fail(kUnableToStartAgent);
  PROCESS_INFORMATION info{};
  zhk::win32::ProcessOptions options;
  if (!zhk::win32::StartProcess(zhk::FromUtf8(program), {}, options, &info)) return Fail(kUnableToStartAgent);
  // Closing the handles does not stop the agent; it runs on by itself, and nothing here waits for
  // it to become ready.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// Returns FALSE even after a wizard has run to its end: in MFC that skips the main message loop,
// which is not needed because the wizard is modal, and the process ends with the code from
// ExitInstance.
BOOL CZHKWizApp::InitInstance() {
  m_exitCode = 0;
  // 1. The profile's root.
  zhk::wizards::SetProfileRoot("Brannock\\Pargate\\Tallowmere", "ZHKWizard");
  zhk::wizards::RegisterResources();
  // 2. OLE.
  if (FAILED(CoInitialize(nullptr))) return Fail(LoadText(IDP_OLE_INIT_FAILED));
  // 3. Hosting the scheduler's control in dialogs (three-dimensional controls are the fixed look).
  zhk::ui::ole::RegisterControlClass(zhk::jobsched::CLSID_Jupanocx);
  // 4. The automation switch; otherwise the automation class's registration (failures ignored).
  bool automation = !m_args.empty() && IsAutomationSwitch(m_args[0]);
  // Under the automation switch the arguments are not parsed, so the switch itself is never taken
  // for a keyword.
  if (!automation) {
    HKEY key = nullptr;
    std::string clsid = zhk::ToUtf8(zhk::GuidToString(CLSID_ZhkWizApplication));
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path = n > 0 ? std::string(self, size_t(n)) : std::string();
    struct Entry {
      std::string key, value;
    } entries[] = {{"ZhkWiz.Application\\CLSID", clsid},
                   {"CLSID\\" + clsid + "\\ProgID", "ZhkWiz.Application"},
                   {"CLSID\\" + clsid + "\\LocalServer32", path}};
    for (const Entry& entry : entries) {
      if (RegCreateKeyExA(HKEY_CLASSES_ROOT, entry.key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
          ERROR_SUCCESS) {
        // The size of a REG_SZ value counts its terminating zero, hence the + 1. The null name
        // writes the key's default value.
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.value.c_str()),
                       DWORD(entry.value.size() + 1));
        RegCloseKey(key);
      }
    }
    // 5. The three fields.
    if (!ParseCommandLine()) {
      // Neither the control's host nor the storage connection exists yet, so only COM has to be
      // undone.
      CoUninitialize();
      return FALSE;
    }
  }
  // The remaining steps sit in a lambda so that an early return from any of them still reaches
  // Shutdown and CoUninitialize below.
  bool ok = [&] {
    // 6. No keyword: the selection dialog.
    if (m_strKeyword.IsEmpty()) {
      CWizardSelectDlg select;
      // Cancelling is not a failure: Fail is not called and the exit code stays 0.
      if (select.DoModal() != IDOK) return false;
      m_strKeyword = select.m_strKeyword;
    }
    // 7. The node (this computer by default; a computer name only) and the disk.
    if (m_strNode.IsEmpty()) {
      char name[199] = {};
      DWORD size = sizeof name;
      if (GetComputerNameA(name, &size)) m_strNode = name;
    }
    // Tested after the default is filled in, so a name obtained from the system must pass the same
    // check as one given by the user.
    if (!zhk::jobsched::ValidMachineName(m_strNode.GetString())) {
      return Fail(CString("\"") + m_strNode + "\" is not a computer name.\nThe wizard cannot run for it.");
    }
    if (m_strDisk.IsEmpty()) m_strDisk = "Virtual Disk 1";
    // 8. The program's folder.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, size_t(n)) : std::string();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) path.resize(slash);
    snprintf(m_szProgramDir, sizeof m_szProgramDir, "%s", path.c_str());
    // 9. The scheduler's control in its invisible host.
    m_pTarvinDlg = new CTarvinDlg;
    if (!m_pTarvinDlg->Create()) {
      // Set back to null so that Shutdown does not send WM_CLOSE to a host that was never created.
      delete m_pTarvinDlg;
      m_pTarvinDlg = nullptr;
      return Fail("Coordinator running,\nanother Batch Wizard running, \nor Korvane Quenlow Vigant not installed");
    }
    // 10. The scheduler's agent.
    if (!StartAgent()) return false;
    // 11. The storage node.
    CInitWizardDlg init;
    // CInitWizardDlg returns 0 after showing its own message, so the empty text only sets the exit
    // code.
    if (init.DoModal() == 0) return Fail("");
    // 12. The job model's default properties (the date defaults are today's).
    InitDefaultProperties();
    // 13. The wizard of the keyword.
    for (size_t i = 0; i < std::size(kKeywords); ++i) {
      // The match is exact, case included. A keyword that is not in the array opens no wizard and
      // leaves the exit code at 0.
      if (m_strKeyword == kKeywords[i]) {
        try {
          switch (i) {
            case 0: RunCreateSnapshotWizard(); break;
            case 1: RunDeleteSnapshotWizard(); break;
            case 2: RunWorkdaySnapshotWizard(); break;
            case 3: RunSnapshotWatchdogWizard(); break;
            case 4: RunSnapshotForBackupWizard(); break;
            default: RunRestoreFromSnapshotWizard(); break;
          }
        } catch (const COleDispatchException& e) {
          // An error thrown by an automation call inside a wizard ends that wizard but not the
          // shutdown; Launch has already released its pages by the time control arrives here.
          AfxMessageBox(e.m_strDescription);
          m_exitCode = 1;
        }
        break;
      }
    }
    return true;
  }();
  (void)ok;
  // 14. Shutdown.
  Shutdown();
  // Comes after Shutdown so that the control's host and the storage connection are let go while
  // COM is still initialised on this thread.
  CoUninitialize();
  return FALSE;
}

// Copes with a start that stopped at any step after the arguments: the host may be null or have no
// window. SendMessage returns only when WM_CLOSE has been handled, so the delete comes after the
// host's own closing work.
void CZHKWizApp::Shutdown() {
  if (m_pTarvinDlg) {
    if (m_pTarvinDlg->m_hWnd) m_pTarvinDlg->SendMessage(WM_CLOSE, 0, 0);
    delete m_pTarvinDlg;
    m_pTarvinDlg = nullptr;
  }
  m_storage.Disconnect();
}

namespace {

// A page of a wizard: made on the heap and kept in its member, so the other pages find it.
template <typename Page>
CPropertyPage* MakePage(CPropertyPage*& member) {
  // The member only points at the page; Launch deletes the page and clears the member when the
  // sheet is done.
  member = new Page;
  return member;
}

}  // namespace

// Takes over the pages and shows them in the order given. The title is loaded into a member first
// and stays there after the sheet has closed.
void CZHKWizApp::Launch(UINT title_id, std::vector<CPropertyPage*> pages) {
  m_strWizardTitle = LoadText(title_id);
  zhk::wizards::RegisterPageResources();
  // Whatever ends the sheet, the pages go afterwards and no member keeps pointing at one or at it.
  struct PageOwner {
    CZHKWizApp* app;
    std::vector<CPropertyPage*>& pages;
    ~PageOwner() {
      // The sheet is a local of Launch, so this pointer must not outlive it; WaitForEvent would
      // otherwise use a window object that is gone.
      app->m_pMainWnd = nullptr;
      // A page member added to the class must be added here too, or it will dangle after its
      // wizard closes.
      CPropertyPage** members[] = {&app->m_pPage1,  &app->m_pPage2,  &app->m_pPage3,  &app->m_pPage4,
                                   &app->m_pPage5,  &app->m_pPage6,  &app->m_pPage7,  &app->m_pPage8,
                                   &app->m_pPage9,  &app->m_pPage10, &app->m_pPage11, &app->m_pPage12,
                                   &app->m_pPage13, &app->m_pPage14, &app->m_pPage15, &app->m_pPage16,
                                   &app->m_pPage17, &app->m_pPageFinal};
      for (CPropertyPage* page : pages) {
        for (CPropertyPage** member : members) {
          if (*member == page) *member = nullptr;
        }
        delete page;
      }
    }
  } owner{this, pages};
  // Declared after owner on purpose: locals are destroyed in reverse order, so the sheet goes
  // first and the pages it refers to are deleted after it, also when an exception leaves DoModal.
  CWizPropertySheet sheet(m_strWizardTitle.GetString());
  for (CPropertyPage* page : pages) sheet.AddPage(page);
  sheet.SetWizardMode();
  m_pMainWnd = &sheet;
  sheet.DoModal();
}

// A braced list is evaluated from left to right and its order is the page order, which does not
// follow the class numbers: CPage7 comes before CPage5. All six wizards share CPage4, CPage5,
// CPage6 and CPageFinal; they differ in the opening pages and in the one between CPage4 and
// CPage5.
void CZHKWizApp::RunCreateSnapshotWizard() {
  Launch(IDS_CREATE_SNAPSHOT_WIZARD,
         {MakePage<CPage1>(m_pPage1), MakePage<CPage2>(m_pPage2), MakePage<CPage4>(m_pPage4),
          MakePage<CPage7>(m_pPage7), MakePage<CPage5>(m_pPage5), MakePage<CPage6>(m_pPage6),
          MakePage<CPageFinal>(m_pPageFinal)});
}

void CZHKWizApp::RunDeleteSnapshotWizard() {
  Launch(IDS_DELETE_SNAPSHOT_WIZARD,
         {MakePage<CPage8>(m_pPage8), MakePage<CPage9>(m_pPage9), MakePage<CPage4>(m_pPage4),
          MakePage<CPage7>(m_pPage7), MakePage<CPage5>(m_pPage5), MakePage<CPage6>(m_pPage6),
          MakePage<CPageFinal>(m_pPageFinal)});
}

// Here CPage10 takes the place that CPage7 has in the wizard for creating a snapshot.
void CZHKWizApp::RunWorkdaySnapshotWizard() {
  Launch(IDS_WORKDAY_SNAPSHOT_WIZARD,
         {MakePage<CPage11>(m_pPage11), MakePage<CPage2>(m_pPage2), MakePage<CPage4>(m_pPage4),
          MakePage<CPage10>(m_pPage10), MakePage<CPage5>(m_pPage5), MakePage<CPage6>(m_pPage6),
          MakePage<CPageFinal>(m_pPageFinal)});
}

// CPage14 stands between CPage4 and CPage5 in this one, and both opening pages are its own.
void CZHKWizApp::RunSnapshotWatchdogWizard() {
  Launch(IDS_SNAPSHOT_WATCHDOG_WIZARD,
         {MakePage<CPage12>(m_pPage12), MakePage<CPage13>(m_pPage13), MakePage<CPage4>(m_pPage4),
          MakePage<CPage14>(m_pPage14), MakePage<CPage5>(m_pPage5), MakePage<CPage6>(m_pPage6),
          MakePage<CPageFinal>(m_pPageFinal)});
}

// The only set with eight pages: CPage3 is added after CPage2.
void CZHKWizApp::RunSnapshotForBackupWizard() {
  Launch(IDS_SNAPSHOT_FOR_BACKUP_WIZARD,
         {MakePage<CPage15>(m_pPage15), MakePage<CPage2>(m_pPage2), MakePage<CPage3>(m_pPage3),
          MakePage<CPage4>(m_pPage4), MakePage<CPage7>(m_pPage7), MakePage<CPage5>(m_pPage5),
          MakePage<CPage6>(m_pPage6), MakePage<CPageFinal>(m_pPageFinal)});
}

void CZHKWizApp::RunRestoreFromSnapshotWizard() {
  Launch(IDS_RESTORE_FROM_SNAPSHOT_WIZARD,
         {MakePage<CPage16>(m_pPage16), MakePage<CPage17>(m_pPage17), MakePage<CPage4>(m_pPage4),
          MakePage<CPage7>(m_pPage7), MakePage<CPage5>(m_pPage5), MakePage<CPage6>(m_pPage6),
          MakePage<CPageFinal>(m_pPageFinal)});
}

// ---- gate and waits ----

BOOL CZHKWizApp::BeginOperation(Request request, const char* schedule) {
  // There is one wait slot for the whole program. A second request is refused without touching the
  // first, whose request and schedule are still needed to recognise its answer.
  if (m_nWaitState == kWaitWaiting) {
    AfxMessageBox(
        "A previous operation did not complete.\nPlease wait for the wait message to be removed\nand try the current "
        "operation again.\nIf the wait message is not removed, there may\nbe some problem with the Process Scheduler "
        "you\nlogged in to when starting the application.");
    return FALSE;
  }
  // Set before the caller reaches the control, so an answer that arrives during that call already
  // counts.
  m_nWaitState = kWaitWaiting;
  m_waitRequest = request;
  m_waitSchedule = schedule ? schedule : "";
  return TRUE;
}

// For a request the control refused to send: no answer will come, and a state left at waiting
// would make BeginOperation refuse the next request.
void CZHKWizApp::ResetWaitState() {
  m_nWaitState = kWaitIdle;
  m_waitRequest = Request::kNone;
}

// Call only after BeginOperation and an accepted request. TRUE means the matching answer reported
// success; a failure, a time-out and an ended wait all give FALSE. If the answer is already in,
// the loop and the dialog are both skipped.
BOOL CZHKWizApp::WaitForEvent() {
  zhk::wizards::TraceText("Waiting for Event");
  m_timeWaitStart = Now();
  // Keeps the user from pressing buttons on the wizard while messages are still being pumped; each
  // exit path must enable the window again.
  if (m_pMainWnd && m_pMainWnd->m_hWnd) ::EnableWindow(m_pMainWnd->m_hWnd, FALSE);
  while (m_nWaitState != kWaitSuccess && m_nWaitState != kWaitFailure) {
    MSG msg;
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // With a start of 100 the loop gives up when the clock reads 102, so quick answers never bring
    // up the wait dialog. The dialog measures its time-out from the same start, not from its own
    // opening.
    if (Now() > m_timeWaitStart + 1) break;
  }
  if (m_nWaitState != kWaitSuccess && m_nWaitState != kWaitFailure) {
    CWaitDlg wait;
    wait.DoModal();
  }
  BOOL result = m_nWaitState == kWaitSuccess;
  // Back to idle whatever happened, which frees the slot after Escape too; an answer that arrives
  // later then matches no request and is only traced.
  m_nWaitState = kWaitIdle;
  m_waitRequest = Request::kNone;
  if (m_pMainWnd && m_pMainWnd->m_hWnd) ::EnableWindow(m_pMainWnd->m_hWnd, TRUE);
  return result;
}

// Runs from inside the message pumping of WaitForEvent or the wait dialog, and reports back
// through m_nWaitState alone. Strings the event does not carry are read as empty.
void CZHKWizApp::OnControlEvent(int32_t id, const std::vector<std::string>& strings) {
  std::string text = strings.size() > 0 ? strings[0] : "";
  std::string second = strings.size() > 1 ? strings[1] : "";
  switch (id) {
    case zhk::jobsched::kEvConnectionFailed:
      AfxMessageBox(CString("Connection to the BDX ") + text.c_str() +
                    " failed.\n\nMake sure the Vigant and BDX are both active.\nand then restart the Wizard.");
      break;
    case zhk::jobsched::kEvLogonRefused:
      AfxMessageBox(LoadText(IDS_CONNECTION_REFUSED));
      break;
    case zhk::jobsched::kEvAgentNotFound:
      AfxMessageBox("Vigant Not Found");
      return;
    case zhk::jobsched::kEvRunStateChanged:
      zhk::wizards::TraceText("Entering CTarvinDlg::OnBDXRunTimeMapReceivedJupanocxctrl2()");
      return;
    default:
      break;
  }
  // Only the answer to the request waited for settles the wait.
  Request waited = m_nWaitState == kWaitWaiting ? m_waitRequest : Request::kNone;
  // A lost connection fails the pending wait whatever was requested. The state is read after the
  // message box above, because the box's own loop may have let another event settle the wait.
  if (m_nWaitState == kWaitWaiting && id == zhk::jobsched::kEvConnectionFailed) {
    m_nWaitState = kWaitFailure;
    return;
  }
  switch (EventAnswers(waited, id, text, second, m_waitSchedule.GetString())) {
    case Answer::kSuccess:
      m_nWaitState = kWaitSuccess;
      break;
    case Answer::kFailure:
      m_nWaitState = kWaitFailure;
      break;
    case Answer::kNone: {
      char line[128];
      std::snprintf(line, sizeof line, "Event %d answers no request waited for; ignored", int(id));
      zhk::wizards::TraceText(line);
      break;
    }
  }
}

// Connects once: after a success later calls return at once, while a failed logon leaves
// m_bEngineReady unset so that the next call tries again.
BOOL CZHKWizApp::ConnectBatchEngine() {
  if (m_bEngineReady) return TRUE;
  m_nTimeout = zhk::wizards::GetProfileInt("Maintenance", "Timeout", 59);
  CJupanocx& control = GetControl();
  if (!BeginOperation(Request::kLogon)) return FALSE;
  if (!control.LogonBDX()) {
    ResetWaitState();
    return FALSE;
  }
  if (!WaitForEvent()) return FALSE;
  // The control's answer names one server; a control that names none cannot be used.
  if (control.ConnectedBDXGetHeadPos() < 1) {
    AfxMessageBox(CString("The scheduler control is connected to no server.\n") + control.GetLastError());
    return FALSE;
  }
  m_strBDXName = control.ConnectedBDXGetNext();
  // A missing inventory is reported but not fatal: the engine still counts as ready, and the lists
  // take whatever the control holds. This second request can begin because WaitForEvent has put
  // the state back to idle.
  if (!RequestInventoryAndWait()) AfxMessageBox("Unable to get inventory information from batch engine");
  m_bEngineReady = TRUE;
  LoadInventory();
  return TRUE;
}

// Needs m_strBDXName, so it can only follow a logon. When BeginOperation refuses, the user has
// already seen its message and no other is shown.
BOOL CZHKWizApp::RequestInventoryAndWait() {
  if (!BeginOperation(Request::kInventory)) return FALSE;
  if (!GetControl().RequestInventory(m_strBDXName)) {
    ResetWaitState();
    AfxMessageBox("Call to Tarvin RequestInventory Failed");
    return FALSE;
  }
  if (!WaitForEvent()) {
    AfxMessageBox("Call to Tarvin RequestInventory Failed");
    return FALSE;
  }
  return TRUE;
}

void CZHKWizApp::LoadInventory() {
  CJupanocx& c = GetControl();
  const char* server = m_strBDXName;
  struct List {
    std::vector<CString>* list;
    long (CJupanocx::*head)(const char*);
    CString (CJupanocx::*next)(const char*);
  } lists[] = {{&m_groupList, &CJupanocx::GroupInvGetHeadPosition, &CJupanocx::GroupInvGetNext},
               {&m_classList, &CJupanocx::ClassInvGetHeadPosition, &CJupanocx::ClassInvGetNext},
               {&m_machineList, &CJupanocx::MachineInvGetHeadPosition, &CJupanocx::MachineInvGetNext},
               {&m_calendarList, &CJupanocx::CalendarInvGetHeadPosition, &CJupanocx::CalendarInvGetNext},
               {&m_eventList, &CJupanocx::EventGetHeadPosition, &CJupanocx::EventGetNext}};
  for (const List& l : lists) {
    l.list->clear();
    // The head call both rewinds the control's list and returns the number of entries, so it must
    // come before the next calls.
    long n = (c.*l.head)(server);
    for (long i = 0; i < n; ++i) l.list->push_back((c.*l.next)(server));
  }
  // Filled after the lists above, since both are indexed by a machine's position in m_machineList.
  m_machineClasses.clear();
  m_machineGroups.clear();
  struct Membership {
    const std::vector<CString>* items;
    long query;
    std::vector<CString>* into;
  } memberships[] = {{&m_classList, 2, &m_machineClasses}, {&m_groupList, 1, &m_machineGroups}};
  for (const Membership& m : memberships) {
    for (const CString& item : *m.items) {
      c.CreateMachineList(server, m.query, item);
      long n = c.MachineListGetHeadPosition(server);
      for (long i = 0; i < n; ++i) {
        CString machine = c.MachineListGetNext(server);
        int at = IndexOfString(m_machineList, machine);
        if (at < 0) continue;
        // Grown only as far as the highest machine found, so the list may be shorter than
        // m_machineList; test the size before indexing it.
        if (m.into->size() <= size_t(at)) m.into->resize(size_t(at) + 1);
        CString& entry = (*m.into)[size_t(at)];
        // A machine listed under class A alone shows "A"; when class B lists it too the entry
        // becomes "Multiple..." and stays so for further classes.
        entry = entry.IsEmpty() ? item : CString("Multiple...");
      }
    }
  }
}

// Gives the first match, case included, or -1 when there is none.
int CZHKWizApp::IndexOfString(const std::vector<CString>& list, const char* text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return int(i);
  }
  return -1;
}

CWbxCatItem* CZHKWizApp::FindItem(uint16_t id) {
  auto it = m_itemMap.find(id);
  return it == m_itemMap.end() ? nullptr : it->second;
}

// The list owns the item and the map holds a plain pointer to it, so whoever removes an item from
// the list must erase its map entry as well. Reusing an id redirects the map to the new item while
// the old one stays in the list.
CWbxJobItem* CZHKWizApp::NewJobItem(uint16_t id, const char* name) {
  auto item = std::make_unique<CWbxJobItem>();
  item->SetId(id);
  item->SetString(jobkey::Name, name);
  CWbxJobItem* p = item.get();
  m_itemMap[id] = p;
  m_jobList.push_back(std::move(item));
  return p;
}

CWbxProcItem* CZHKWizApp::NewProcItem(uint16_t id, const char* name) {
  auto item = std::make_unique<CWbxProcItem>();
  item->SetId(id);
  item->SetString(jobkey::Name, name);
  // Taken before the move below, which leaves item null.
  CWbxProcItem* p = item.get();
  m_itemMap[id] = p;
  m_procList.push_back(std::move(item));
  return p;
}

// ---- dialogs ----

BOOL CWizardSelectDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HWND combo = ::GetDlgItem(m_hWnd, IDC_WIZARD_COMBO);
  for (const char* k : kKeywords) {
    std::u16string w = zhk::FromUtf8(k);
    ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
  }
  ::SendMessageW(combo, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"CreateSnapshot"));
  return TRUE;
}

void CWizardSelectDlg::OnOK() {
  // The count of 255 leaves room for the terminating zero. The text is copied into a member
  // because InitInstance reads it after the window has gone.
  WCHAR text[256] = {};
  ::GetDlgItemTextW(m_hWnd, IDC_WIZARD_COMBO, text, 255);
  m_strKeyword = zhk::ToUtf8(std::u16string_view(text)).c_str();
  CDialog::OnOK();
}

BEGIN_MESSAGE_MAP(CInitWizardDlg, CDialog)
  ON_WM_CLOSE()
END_MESSAGE_MAP()

BOOL CInitWizardDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Posted rather than sent, so the connection is attempted from the dialog's message loop once
  // initialisation is over.
  PostMessage(WM_CLOSE, 0, 0);
  return TRUE;
}

void CInitWizardDlg::OnClose() {
  CZHKWizApp* app = ZhkWizApp();
  // The result travels through EndDialog: 0 makes InitInstance stop, 1 lets it go on with the
  // connection held in m_storage.
  HRESULT hr = app ? app->m_storage.Connect() : E_FAIL;
  if (FAILED(hr)) {
    AfxMessageBox(
        "Unable to connect to\nKorvane Velmora Tessivane\nThis product must be installed on this node in order to run "
        "this wizard");
    EndDialog(0);
    return;
  }
  EndDialog(1);
}

// ---- automation ----

namespace {
// The number of automation proxies alive. It is atomic, so the count stays right even if proxies
// are made and destroyed on different threads.
std::atomic<int> g_locks{0};
}

CZHKWizDlgAutoProxy::CZHKWizDlgAutoProxy() { ++g_locks; }
CZHKWizDlgAutoProxy::~CZHKWizDlgAutoProxy() { --g_locks; }
int CZHKWizDlgAutoProxy::LockCount() { return g_locks.load(); }
