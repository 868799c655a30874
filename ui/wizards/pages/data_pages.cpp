// The snapshot, backup, schedule and notification pages (CPage2 to CPage5).
#include "base/strings.h"
#include "win32/sysinfo.h"
#include "ui/controls/controls.h"
#include "wizards/jupanocx.h"
#include "wizards/pages/page_util.h"
#include "wizards/pages/pages.h"
#include "wizards/zhkwiz.h"

using zhk::wizards::LocalTimeText;

using namespace zhk::wizards::pages;

// ---- CPage2 ----

void CPage2::DoDataExchange(CDataExchange* dx) {
  // UpdateData runs this exchange both ways: FALSE copies the fields into the controls, TRUE
  // copies the controls back. The numbers must match the items of the IDD_PAGE2 template.
  CWizDataPage::DoDataExchange(dx);
  DDX_Text(dx, 1013, m_strSnapshot);
  DDX_Text(dx, 1008, m_strVirtualDisk);
  DDX_CBString(dx, 1007, m_strDrive);
  DDX_Check(dx, 1035, m_bDeletePrevious);
}

BOOL CPage2::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  CZHKWizApp* app = ZhkWizApp();
  // The pattern yields 23 characters, for example "Snap 03/07/2024 09:05AM", which exactly fills
  // the limit set on the next line. A longer pattern would exceed what a user may type there.
  m_strSnapshot = LocalTimeText("Snap %m/%d/%Y %I:%M%p");
  SendDlgItemMessage(1013, EM_LIMITTEXT, 23);
  m_strVirtualDisk = app->m_strDisk;
  SendDlgItemMessage(1008, EM_LIMITTEXT, 23);
  // Shows the two names before the drive list is built. The drive is chosen afterwards by index,
  // and m_strDrive picks it up at the next UpdateData(TRUE).
  UpdateData(FALSE);
  // A probe connection of its own tells whether the node answers; it is closed once the list is filled.
  HWND drives = ::GetDlgItem(m_hWnd, 1007);
  CStorageClient probe;
  if (probe.Connect() < 0) {
    ::SendMessageW(drives, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u""));
  } else {
    std::vector<CString> list;
    // The drives come from the application's own client; the probe only decides whether to ask. A
    // negative Connect result leaves one empty entry, so selecting index 0 below still finds
    // something.
    app->GetStorageClient().GetAvailableDrives(list);
    AddEntries(drives, list);
  }
  ::SendMessageW(drives, CB_SETCURSEL, 0, 0);
  probe.Disconnect();
  return TRUE;
}

// Reads the controls first, then lets the checks share one flag that becomes the result.
bool CPage2::ValidatePage() {
  if (!UpdateData(TRUE)) return false;
  bool all = true;
  Check(CZHKWizApp::IsValidSnapshotName(m_strVirtualDisk) && CZHKWizApp::IsNotBlank(m_strVirtualDisk),
        "Illegal Virtual Disk Name\nThe name cannot be left blank.", &all);
  Check(CZHKWizApp::IsValidSnapshotName(m_strSnapshot) && CZHKWizApp::IsNotBlank(m_strSnapshot),
        "Illegal Snapshot Name\nThe name cannot be left blank.", &all);
  Check(CZHKWizApp::IsValidDriveLetter(m_strDrive),
        "Illegal Drive Letter\nDrive letter must be a single character of the alphabet followed by a colon or "
        "<None>",
        &all);
  // The command-name rule is tested only once the basic checks have passed, so a blank name is
  // reported as blank and not also as breaking this rule.
  if (all) {
    Check(CZHKWizApp::IsValidCommandName(m_strVirtualDisk),
          CString("Illegal Virtual Disk Name") + kCommandNameRule, &all);
    Check(CZHKWizApp::IsValidCommandName(m_strSnapshot), CString("Illegal Snapshot Name") + kCommandNameRule,
          &all);
  }
  return all;
}

// A result of -1 keeps the wizard on this page; the base handler decides the move otherwise.
LRESULT CPage2::OnWizardNext() { return ValidatePage() ? CWizDataPage::OnWizardNext() : -1; }

// ---- CPage3 ----

void CPage3::DoDataExchange(CDataExchange* dx) {
  // Ids 1008 and 1035 are also used on CPage2 for other data. That works because an id is looked
  // up within its own dialog.
  CWizDataPage::DoDataExchange(dx);
  DDX_Text(dx, 1008, m_strBackupCommand);
  DDX_Text(dx, 1006, m_strBackupParams);
  DDX_Check(dx, 1035, m_bDeleteSnapshot);
  DDX_Check(dx, 1041, m_bNonZeroIsError);
}

BOOL CPage3::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  // These defaults reach the check boxes only through the UpdateData(FALSE) that follows.
  m_bNonZeroIsError = 1;
  m_bDeleteSnapshot = 0;
  UpdateData(FALSE);
  return TRUE;
}

LRESULT CPage3::OnWizardNext() {
  if (!UpdateData(TRUE)) return -1;
  if (!CZHKWizApp::IsNotBlank(m_strBackupCommand)) {
    AfxMessageBox("The Backup Command must not be blank.\n");
    return -1;
  }
  UpdateData(TRUE);
  return CWizDataPage::OnWizardNext();
}

LRESULT CPage3::OnWizardBack() {
  // Keeps what was typed when going back. The result is ignored and nothing is validated, so an
  // incomplete page can still be left this way.
  UpdateData(TRUE);
  return CWizDataPage::OnWizardBack();
}

// ---- CPage4 ----

void CPage4::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Text(dx, 1011, m_strScheduleName);
  DDX_CBString(dx, 1005, m_strMachine);
}

BOOL CPage4::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  CZHKWizApp* app = ZhkWizApp();
  static const char* const kNames[][2] = {{"CreateSnapshot", "Create Snapshot"},
                                          {"DeleteSnapshot", "Delete Snapshot"},
                                          {"WorkdaySnapshot", "Workday Snapshot"},
                                          {"SnapshotWatchdog", "Snapshot Watchdog"},
                                          {"SnapshotForBackup", "Backup Snapshot"},
                                          {"RestoreFromSnapshot", "Restore From Snapshot"}};
  // Stays "Unnamed" when the keyword matches no row of the table.
  CString base = "Unnamed";
  for (const auto& entry : kNames) {
    if (app->m_strKeyword == entry[0]) base = entry[1];
  }
  // The longest title, "Restore From Snapshot", gives 41 characters with date and time, within the
  // limit of 50 set below.
  m_strScheduleName = LocalTimeText((base + " %m/%d/%Y %I:%M %p").GetString());
  HWND machines = ::GetDlgItem(m_hWnd, 1005);
  // For these two jobs the machine is shown but cannot be changed, so the default worked out below
  // is what the page keeps.
  if (app->m_strKeyword == "SnapshotForBackup" || app->m_strKeyword == "RestoreFromSnapshot") {
    ::EnableWindow(machines, FALSE);
  }
  SendDlgItemMessage(1011, EM_LIMITTEXT, 50);
  char name[200] = {};
  DWORD size = sizeof name;
  CString machine;
  // The default is this computer, or "<No Machine>" if its name cannot be read. An inventory entry
  // equal to the node name replaces it in the loop below.
  if (GetComputerNameA(name, &size)) machine = name;
  if (machine.IsEmpty()) machine = "<No Machine>";
  CString node = app->m_strNode;
  node.MakeUpper();
  CJupanocx& control = app->GetControl();
  // The returned position serves as the number of entries to read; zero leaves the list empty.
  long n = control.MachineInvGetHeadPosition(app->m_strBDXName);
  std::vector<CString> list;
  for (long i = 0; i < n; ++i) {
    CString entry = control.MachineInvGetNext(app->m_strBDXName);
    list.push_back(entry);
    // MakeUpper changes its string in place, so the comparison uses a copy and the list keeps the
    // inventory's spelling.
    CString upper = entry;
    if (upper.MakeUpper() == node) machine = entry;
  }
  // The list must be filled before UpdateData(FALSE), which selects m_strMachine by its text among
  // the entries.
  AddEntries(machines, list);
  m_strMachine = machine;
  UpdateData(FALSE);
  return TRUE;
}

LRESULT CPage4::OnWizardNext() {
  if (!UpdateData(TRUE)) return -1;
  bool all = true;
  Check(CZHKWizApp::IsNotBlank(m_strScheduleName), "Illegal Schedule Name\nName must not be left blank", &all);
  Check(CZHKWizApp::IsNotBlank(m_strMachine), "Illegal Machine Name\nName must not be left blank", &all);
  return all ? CWizDataPage::OnWizardNext() : -1;
}

// ---- CPage5 ----

void CPage5::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Check(dx, 1024, m_bMail);
  DDX_Radio(dx, 1067, m_nMailKind);
  DDX_Text(dx, 1002, m_strMailAddress);
  DDX_Control(dx, 1068, m_comboMsgType);
  DDX_Check(dx, 1025, m_bPager);
  DDX_Check(dx, 1009, m_bOutsideLine);
  DDX_Text(dx, 1003, m_strPagerNumber);
  DDX_Text(dx, 1004, m_strPagerMessage);
}

BOOL CPage5::OnInitDialog() {
  // Filled through the window handle because m_comboMsgType is attached only by the DDX_Control in
  // the data exchange.
  AddEntries(::GetDlgItem(m_hWnd, 1068), {"Severe", "Error", "Warning", "Informational"});
  CWizDataPage::OnInitDialog();
  // Zero is the first radio button of the group, 1067; one would be 1076.
  m_nMailKind = 0;
  UpdateData(FALSE);
  // Index 1 is "Error", since the template leaves this list unsorted.
  m_comboMsgType.SendMessage(CB_SETCURSEL, 1);
  SetSheetTitle();
  // Both calls bring the enabled state of the dependent controls into line with the check boxes
  // before the page is first used.
  UpdateMail();
  UpdatePager();
  return TRUE;
}

BOOL CPage5::OnCommand(WPARAM wparam, LPARAM lparam) {
  // The low word is the control id, the high word the notification. An automatic check box has
  // already toggled when this arrives, so UpdateMail reads the new state.
  if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == 1024) {
    UpdateMail();
    return TRUE;
  }
  if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == 1025) {
    UpdatePager();
    return TRUE;
  }
  return CWizDataPage::OnCommand(wparam, lparam);
}

void CPage5::UpdateMail() {
  // The check box must be read first, because m_bMail still holds the state from the last
  // exchange.
  UpdateData(TRUE);
  for (int id : {1067, 1076, 1002, 1068}) ::EnableWindow(::GetDlgItem(m_hWnd, id), m_bMail != 0);
}

void CPage5::UpdatePager() {
  UpdateData(TRUE);
  for (int id : {1009, 1003, 1004}) ::EnableWindow(::GetDlgItem(m_hWnd, id), m_bPager != 0);
}

LRESULT CPage5::OnWizardNext() {
  if (!UpdateData(TRUE)) return -1;
  bool all = true;
  // A channel's fields are checked only when it is ticked, so a page with neither ticked passes.
  if (m_bMail) {
    Check(CZHKWizApp::IsNotBlank(m_strMailAddress), "Illegal Mail Address\nMail address must not be left blank,\n",
          &all);
  }
  if (m_bPager) {
    Check(CZHKWizApp::IsValidPagerNumber(m_strPagerNumber),
          "Illegal Pager Number\nPager number must not be left blank\nand must not contain any non-numeric characters "
          "other than\n* and #",
          &all);
  }
  return all ? CWizDataPage::OnWizardNext() : -1;
}
