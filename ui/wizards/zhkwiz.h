// ZhkWiz: the batch job wizards program. CZHKWizApp is the one application object: its start-up
// (InitInstance) reads the command line, starts the scheduler's agent, hosts the scheduler's control
// in an invisible dialog, connects to the storage node and runs the wizard the keyword names; it
// also keeps the connection to the scheduler (the gate, the waits and the inventory) and the
// catalogue of job and process items. The program has no message loop of its own: InitInstance does
// all the work and answers FALSE.
//
// The command line: the program is started with the argument vector keyword, node, disk (each may be
// missing or empty). It composes the argument text from them, each argument in double quotes and
// separated by blanks, and reads the three fields from that text: each field is what lies between a
// pair of double quotes (an argument holding a double quote is refused). "/Automation" or
// "-Embedding" (either sign, any case) as the first argument is the automation switch: the fields
// stay empty. The node must be a computer name (1 to 15 letters, digits, '-' or '_'), since it
// reaches every job's command line.
//
// Waits: one request to the scheduler's control at a time. BeginOperation opens the gate for a
// request, WaitForEvent pumps messages until the control's answer settles the wait (or the user or
// the time-out ends it; CWaitDlg shows after a second). An event settles the wait only while one
// runs and only when it answers the request waited for (jobsched/control_ids.h: EventAnswers; a save
// or launch also by its schedule's name); event 1 fails any wait; other events are traced and change
// nothing. Time comes from the process clock (base/clock.h), which tests set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobsched/control_ids.h"
#include "ui/mfc/afxwin.h"
#include "wizards/job/items.h"
#include "wizards/storage_client.h"

class CTarvinDlg;
class CJupanocx;

// The wait states.
enum WaitState { kWaitIdle = 0, kWaitWaiting = 1, kWaitSuccess = 2, kWaitFailure = 3 };

// The wizards' pages; each launcher sets the ones its wizard uses.
class CPropertyPage;

class CZHKWizApp : public CWinApp {
 public:
  CZHKWizApp();
  ~CZHKWizApp() override;

  // The program's arguments (argv[1...]); main sets them before InitInstance.
  void SetArguments(std::vector<std::string> args) { m_args = std::move(args); }

  BOOL InitInstance() override;
  int ExitInstance() override;

  // ---- the scheduler's control and the storage client ----
  CJupanocx& GetControl();
  CStorageClient& GetStorageClient() { return m_storage; }
  CString GetProgramDir() const { return CString(m_szProgramDir); }

  // ---- gate and waits ----
  // Opens the gate for a request (which one is waited for, and for a save or launch the schedule);
  // FALSE with the message while another wait runs.
  BOOL BeginOperation(zhk::jobsched::Request request = zhk::jobsched::Request::kNone, const char* schedule = "");
  void ResetWaitState();
  BOOL WaitForEvent();
  BOOL ConnectBatchEngine();
  BOOL RequestInventoryAndWait();
  void LoadInventory();
  static int IndexOfString(const std::vector<CString>& list, const char* text);

  // ---- field checks (the page that calls one shows its own message) ----
  // No blank; hours (characters 1-2) < 24, minutes (3-4) < 60, seconds (5-6) < 60 by decimal
  // conversion, a missing part reading 0.
  static bool IsValidTime(CString text);
  // No blank; month (1-2) 1..12, day (3-4) 1..31, year (5-8) 1900..3000; the day not checked against
  // the month.
  static bool IsValidDate(CString text);
  // Fewer than 24 characters without leading and trailing white space (the empty text passes).
  static bool IsValidSnapshotName(CString text);
  // At least one character without leading and trailing white space.
  static bool IsNotBlank(CString text);
  // "<None>", or a letter a-z or A-Z followed by ':'.
  static bool IsValidDriveLetter(CString text);
  // Not empty, and only digits, '*', '#' and blanks.
  static bool IsValidPagerNumber(CString text);
  // A name that goes between double quotes into a job's ShotCmd command line and arrives there whole:
  // no double quote or control character, not beginning with '/', and no '/' or ':' unless the name
  // holds a blank (ShotCmd would split it).
  static bool IsValidCommandName(CString text);

  // ---- the catalogue ----
  CWbxCatItem* FindItem(uint16_t id);
  CWbxJobItem* NewJobItem(uint16_t id, const char* name);
  CWbxProcItem* NewProcItem(uint16_t id, const char* name);

  // The host dialog's events (CTarvinDlg's sink map).
  void OnControlEvent(int32_t id, const std::vector<std::string>& strings);
  // The current time in whole seconds (the process clock).
  static int64_t Now();

  // ---- the launchers, one per keyword ----
  virtual void RunCreateSnapshotWizard();
  virtual void RunDeleteSnapshotWizard();
  virtual void RunWorkdaySnapshotWizard();
  virtual void RunSnapshotWatchdogWizard();
  virtual void RunSnapshotForBackupWizard();
  virtual void RunRestoreFromSnapshotWizard();

  // ---- state (public: the wizards' pages read and write it) ----
  CString m_strKeyword, m_strNode, m_strDisk, m_strWizardTitle;
  char m_szProgramDir[260] = {};
  CTarvinDlg* m_pTarvinDlg = nullptr;
  CStorageClient m_storage;
  CString m_strBDXName;
  int32_t m_nWaitState = kWaitIdle;
  int32_t m_nTimeout = 59;
  int64_t m_timeWaitStart = 0;
  BOOL m_bEngineReady = FALSE;
  std::vector<CString> m_groupList, m_classList, m_calendarList, m_machineList, m_eventList;
  std::vector<CString> m_machineClasses, m_machineGroups;
  std::map<uint16_t, CWbxCatItem*> m_itemMap;
  std::vector<std::unique_ptr<CWbxJobItem>> m_jobList;
  std::vector<std::unique_ptr<CWbxProcItem>> m_procList;
  int32_t m_nJobResult = 0;
  CPropertyPage* m_pPage1 = nullptr;
  CPropertyPage* m_pPage2 = nullptr;
  CPropertyPage* m_pPage3 = nullptr;
  CPropertyPage* m_pPage4 = nullptr;
  CPropertyPage* m_pPage5 = nullptr;
  CPropertyPage* m_pPage6 = nullptr;
  CPropertyPage* m_pPage7 = nullptr;
  CPropertyPage* m_pPage8 = nullptr;
  CPropertyPage* m_pPage9 = nullptr;
  CPropertyPage* m_pPage10 = nullptr;
  CPropertyPage* m_pPage11 = nullptr;
  CPropertyPage* m_pPage12 = nullptr;
  CPropertyPage* m_pPage13 = nullptr;
  CPropertyPage* m_pPage14 = nullptr;
  CPropertyPage* m_pPage15 = nullptr;
  CPropertyPage* m_pPage16 = nullptr;
  CPropertyPage* m_pPage17 = nullptr;
  CPropertyPage* m_pPageFinal = nullptr;

  // The request the running wait is for, and its schedule.
  zhk::jobsched::Request m_waitRequest = zhk::jobsched::Request::kNone;
  CString m_waitSchedule;

 protected:
  // Runs a wizard: its title from the string table, then a wizards' sheet with `pages` (made on the
  // heap, each kept in its page member) as the program's main window; afterwards the pages are
  // deleted and their members cleared.
  void Launch(UINT title_id, std::vector<CPropertyPage*> pages);

 private:
  bool Fail(const CString& message);  // shows the message; start-up ends with exit code 1
  bool ParseCommandLine();
  bool StartAgent();
  void Shutdown();

  std::vector<std::string> m_args;
  int m_exitCode = 0;
};

// The running application (the program's one CZHKWizApp).
CZHKWizApp* ZhkWizApp();

// The selection dialog (141): the keyword from its combo box.
class CWizardSelectDlg : public CDialog {
 public:
  CWizardSelectDlg() : CDialog(141) {}
  BOOL OnInitDialog() override;
  CString m_strKeyword;

 protected:
  void OnOK() override;
};

// The initialising dialog (148): connects the storage client once it shows; ends with 1 when
// connected, 0 otherwise.
class CInitWizardDlg : public CDialog {
 public:
  CInitWizardDlg() : CDialog(148) {}
  BOOL OnInitDialog() override;

 protected:
  afx_msg void OnClose();
  DECLARE_MESSAGE_MAP()
};

// The automation object "ZhkWiz.Application": no methods and no properties; each object holds the
// application open while it lives.
class CZHKWizDlgAutoProxy : public CCmdTarget {
 public:
  CZHKWizDlgAutoProxy();
  ~CZHKWizDlgAutoProxy() override;
  static int LockCount();
};

// {4E1C7A52-9B3D-4F60-8A27-D51E0C6B93A4}
inline constexpr GUID CLSID_ZhkWizApplication = {
    0x4E1C7A52, 0x9B3D, 0x4F60, {0x8A, 0x27, 0xD5, 0x1E, 0x0C, 0x6B, 0x93, 0xA4}};
