// The schedule timing pages (CPage7, CPage9) and the times, limits, interval and restore pages
// (CPage10, CPage13, CPage14, CPage17).
#include <cstdlib>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "wizards/pages/page_util.h"
#include "wizards/pages/pages.h"
#include "wizards/zhkwiz.h"

using zhk::wizards::LocalTimeText;
using namespace zhk::wizards::pages;

namespace {

// Fills, shows and checks the wizard pages that collect run times, snapshot names, limits and
// restore targets. On these pages initialisation runs the framework's first data exchange, which
// binds controls and masked edits, and then loads defaults. Clicks on some options copy the
// controls into the members and enable the inputs that belong to the choice. Next validates the
// current input and returns -1 to stay on the page, or passes on to the framework. The members and
// masked edits then hold the values for later use.
void FillCombo(HWND combo, std::initializer_list<const char16_t*> entries) {
  for (const char16_t* entry : entries) ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
}

// The mask supplies the colons, so callers load the edit with six bare digits: "235000" stands for
// 23:50:00.
void AttachTimeEdit(SECMaskEdit& edit, int id, CWnd* page) {
  edit.AttachEdit(id, page);
  edit.SetMask(" ##:##:##");
}

const char kTimeRule[] = "\nTime strings are specified in 24 hour time format\nand must be in the form hh:mm:ss";

}  // namespace

// ---- CPage7 ----

void CPage7::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Control(dx, 1005, m_comboWeekDay);
  DDX_Control(dx, 1006, m_comboWeek);
  DDX_Control(dx, 1007, m_comboMonthDay);
  DDX_Radio(dx, 1015, m_nRunType);
  DDX_CBString(dx, 1005, m_strWeekDay);
  DDX_CBString(dx, 1006, m_strWeekOfMonth);
  DDX_CBString(dx, 1007, m_strMonthDay);
  // The edits are attached during the first load into the controls, when their windows exist.
  // Clearing the flag keeps later UpdateData(FALSE) calls, such as the one in OnInitDialog, from
  // attaching them again.
  if (!dx->m_bSaveAndValidate && m_bMasksPending == 1) {
    m_bMasksPending = 0;
    m_editDate.AttachEdit(1009, this);
    m_editDate.SetMask(" ##/##/####");
    AttachTimeEdit(m_editTime, 1010, this);
  }
}

BOOL CPage7::OnInitDialog() {
  // The lists are filled through raw window handles because the CWnd members are not bound until
  // the base OnInitDialog runs the exchange. Control 1007 takes weekdays too: a monthly run is a
  // week plus a weekday, such as Week 2 and Tuesday.
  for (int id : {1005, 1007}) {
    FillCombo(::GetDlgItem(m_hWnd, id),
              {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"});
  }
  FillCombo(::GetDlgItem(m_hWnd, 1006), {u"Week 1", u"Week 2", u"Week 3", u"Week 4", u"Week 5"});
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  // SetData must follow the base OnInitDialog, whose exchange attaches the masks. The formats
  // leave out the separators, so 7 March 2024 is passed as "03072024".
  m_editDate.SetData(LocalTimeText("%m%d%Y").GetString());
  m_editTime.SetData(LocalTimeText("%H%M%S").GetString());
  m_nRunType = 1;
  UpdateData(FALSE);
  // Selecting an entry changes only the control; the string members receive the texts at the next
  // UpdateData(TRUE).
  for (CWnd* combo : {&m_comboMonthDay, &m_comboWeek, &m_comboWeekDay}) combo->SendMessage(CB_SETCURSEL, 0);
  EnableRunControls();
  return TRUE;
}

BOOL CPage7::OnCommand(WPARAM wparam, LPARAM lparam) {
  int id = LOWORD(wparam);
  if (HIWORD(wparam) == BN_CLICKED && (id == 1015 || id == 1014 || id == 1016 || id == 1017)) {
    OnRunTypeClicked();
    return TRUE;
  }
  return CWizDataPage::OnCommand(wparam, lparam);
}

void CPage7::OnRunTypeClicked() {
  // EnableRunControls reads m_nRunType and not the buttons, so the clicked choice has to be stored
  // first.
  UpdateData(TRUE);
  EnableRunControls();
}

void CPage7::EnableRunControls() {
  // DDX_Radio gives -1 when no button is chosen; the controls then stay as they are. With 3, for
  // example, 1006 and 1007 are enabled while 1009 and 1005 are disabled. The time edit 1010 is
  // left alone because every run type uses it.
  if (m_nRunType < 0 || m_nRunType > 3) return;
  auto enable = [this](int id, bool on) { ::EnableWindow(::GetDlgItem(m_hWnd, id), on); };
  enable(1009, m_nRunType == 1);
  enable(1005, m_nRunType == 2);
  enable(1006, m_nRunType == 3);
  enable(1007, m_nRunType == 3);
}

bool CPage7::ValidateRunPage() {
  UpdateData(TRUE);
  bool result = true;
  Check(CZHKWizApp::IsValidTime(m_editTime.GetData().c_str()),
        "Invalid Start Time\nTime strings are specified in 24 hour time format\nand must be in the form hh:mm:ss",
        &result);
  // The date counts only for a run on one date, so text left in the disabled edit cannot block the
  // other run types.
  if (m_nRunType == 1) {
    Check(CZHKWizApp::IsValidDate(m_editDate.GetData().c_str()),
          "Invalid Start Date\nDate strings must be in the form mm/dd/yyy\nand be within the 20'th or 21'st century",
          &result);
  }
  return result;
}

LRESULT CPage7::OnWizardNext() { return ValidateRunPage() ? CWizDataPage::OnWizardNext() : -1; }

// ---- CPage9 ----

void CPage9::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Control(dx, 1008, m_editSnapshot);
  DDX_Text(dx, 1008, m_strSnapshot);
}

BOOL CPage9::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  m_strSnapshot = ZhkWizApp()->m_strDisk;
  UpdateData(FALSE);
  // EM_LIMITTEXT restrains typing only and does not cut text set by the program, so a longer name
  // from m_strDisk is still left to the check on Next.
  m_editSnapshot.SendMessage(EM_LIMITTEXT, 23);
  return TRUE;
}

bool CPage9::ValidateSnapshotPage() {
  UpdateData(TRUE);
  if (CZHKWizApp::IsValidSnapshotName(m_strSnapshot) && CZHKWizApp::IsNotBlank(m_strSnapshot)) return true;
  AfxMessageBox("Illegal Snapshot Name\nThe name must be less than 24 characters long\nand cannot be left blank.");
  return false;
}

LRESULT CPage9::OnWizardNext() { return ValidateSnapshotPage() ? CWizDataPage::OnWizardNext() : -1; }

// ---- CPage10 ----

void CPage10::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  if (!dx->m_bSaveAndValidate && m_bMasksPending == 1) {
    m_bMasksPending = 0;
    AttachTimeEdit(m_editCreateTime, 1020, this);
    AttachTimeEdit(m_editDeleteTime, 1011, this);
  }
}

BOOL CPage10::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  // The defaults are 00:10:00 and 23:50:00; they can be set only after the base call has attached
  // both masks.
  m_editCreateTime.SetData("001000");
  m_editDeleteTime.SetData("235000");
  return TRUE;
}

LRESULT CPage10::OnWizardNext() {
  bool all = true;
  // The masked edits are read directly, so no UpdateData call is needed here. Both times are
  // checked before the decision, and one Next can report both.
  Check(CZHKWizApp::IsValidTime(m_editCreateTime.GetData().c_str()),
        CString("Illegal Create Time") + kTimeRule, &all);
  Check(CZHKWizApp::IsValidTime(m_editDeleteTime.GetData().c_str()),
        CString("Illegal Delete Time") + kTimeRule, &all);
  return all ? CWizDataPage::OnWizardNext() : -1;
}

// ---- CPage13 ----

void CPage13::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Text(dx, 1008, m_strSnapshot);
  DDX_Check(dx, 1035, m_bPoolLimit);
  DDX_Text(dx, 1029, m_strPoolPercent);
  DDX_Check(dx, 1036, m_bDiskLimit);
  DDX_Text(dx, 1009, m_strDiskPercent);
  DDX_Check(dx, 1037, m_bSizeLimit);
  DDX_Text(dx, 1010, m_strSize);
  DDX_CBString(dx, 1005, m_strUnits);
  DDX_Radio(dx, 1039, m_nAction);
}

BOOL CPage13::OnInitDialog() {
  FillCombo(::GetDlgItem(m_hWnd, 1005), {u"MB", u"GB", u"TB"});
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  m_nAction = 0;
  m_bPoolLimit = 1;
  m_strSnapshot = ZhkWizApp()->m_strDisk;
  UpdateData(FALSE);
  // UDM_SETRANGE takes the maximum in the low word and the minimum in the high word, so
  // MAKELONG(100, 0) means 0 to 100. 32767 is the most this 16-bit message can carry; a typed size
  // may be larger and is judged by SizeFits.
  for (auto [spin, upper] : {std::pair{1023, 100}, {1024, 100}, {1025, 32767}}) {
    SendDlgItemMessage(spin, UDM_SETRANGE, 0, MAKELONG(upper, 0));
    SendDlgItemMessage(spin, UDM_SETPOS, 0, MAKELONG(50, 0));
  }
  SendDlgItemMessage(1008, EM_LIMITTEXT, 23);
  SendDlgItemMessage(1005, CB_SETCURSEL, 0);
  // This comes last because it reads the controls back into the members, so the check boxes must
  // already show their defaults.
  UpdateEnabling();
  return TRUE;
}

BOOL CPage13::OnCommand(WPARAM wparam, LPARAM lparam) {
  int id = LOWORD(wparam);
  if (HIWORD(wparam) == BN_CLICKED && (id == 1035 || id == 1036 || id == 1037 || id == 1022)) {
    UpdateEnabling();
    return TRUE;
  }
  return CWizDataPage::OnCommand(wparam, lparam);
}

void CPage13::UpdateEnabling() {
  // The check boxes are stored first because the enabling below follows the members. Clearing a
  // box disables its inputs but keeps their contents, and Next then ignores them.
  UpdateData(TRUE);
  auto enable = [this](std::initializer_list<int> ids, bool on) {
    for (int id : ids) ::EnableWindow(::GetDlgItem(m_hWnd, id), on);
  };
  enable({1029, 1028, 1023}, m_bPoolLimit != 0);
  enable({1009, 1032, 1024}, m_bDiskLimit != 0);
  enable({1010, 1005, 1025}, m_bSizeLimit != 0);
}

namespace {

bool ValidPercent(const CString& text) {
  long value = strtol(text.GetString(), nullptr, 10);
  // strtol turns blank text into 0, which is within the range, so the separate blank test is what
  // refuses it. An overflowing number saturates and fails the upper bound.
  return value >= 0 && value <= 100 && CZHKWizApp::IsNotBlank(text);
}

// The size limit in MB must fit the job's 32-bit field.
bool SizeFits(const CString& size, const CString& units) {
  long long value = strtoll(size.GetString(), nullptr, 10);
  long long factor = units == "TB" ? 1024LL * 1024 : units == "GB" ? 1024 : 1;
  // Dividing the limit, instead of multiplying the value, cannot overflow even when strtoll
  // saturates. For TB the factor is 1048576 and the quotient 2047, so 2047 TB passes and 2048 TB,
  // one MB over the limit, fails. Any unit text other than TB or GB counts as MB.
  return value >= 0 && value <= 0x7FFFFFFFLL / factor;
}

}  // namespace

LRESULT CPage13::OnWizardNext() {
  UpdateData(TRUE);
  bool all = true;
  Check(CZHKWizApp::IsValidSnapshotName(m_strSnapshot) && CZHKWizApp::IsNotBlank(m_strSnapshot),
        "Illegal Snapshot Name\nThe name must be less than 24 characters long\nand cannot be left blank.", &all);
  if (m_bPoolLimit) Check(ValidPercent(m_strPoolPercent), "Storage pool percentage must be between 0 and 100.", &all);
  if (m_bDiskLimit) Check(ValidPercent(m_strDiskPercent), "Virtual disk percentage must be between 0 and 100.", &all);
  if (m_bSizeLimit) {
    // Blank text would parse as 0 and fit, so it is caught first and gets a message of its own.
    if (!CZHKWizApp::IsNotBlank(m_strSize)) {
      Check(false, "Illegal Size Limit\nThe size limit must not be left blank.", &all);
    } else {
      Check(SizeFits(m_strSize, m_strUnits), "Illegal Size Limit\nThe size limit must not exceed 2147483647 MB.",
            &all);
    }
  }
  if (!m_bPoolLimit && !m_bDiskLimit && !m_bSizeLimit) {
    Check(false, "At least one Snapshot Limit must be selected", &all);
  }
  return all ? CWizDataPage::OnWizardNext() : -1;
}

// ---- CPage14 ----

void CPage14::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  // Control 1033 serves both this text exchange and the masked edit. The text exchange comes
  // first, so on the initial load the mask is attached after the member's text is written.
  DDX_Text(dx, 1033, m_strRestart);
  if (!dx->m_bSaveAndValidate && m_bMasksPending == 1) {
    m_bMasksPending = 0;
    AttachTimeEdit(m_editRestart, 1033, this);
  }
}

BOOL CPage14::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  // The default is one hour. An UpdateData(FALSE) after this line would overwrite it with
  // m_strRestart, which has not yet been read from the control.
  m_editRestart.SetData("010000");
  return TRUE;
}

LRESULT CPage14::OnWizardNext() {
  // This stores the edit's text in m_strRestart for later readers; the check itself uses the
  // masked edit's data.
  UpdateData(TRUE);
  if (!CZHKWizApp::IsValidTime(m_editRestart.GetData().c_str())) {
    AfxMessageBox((CString("Illegal Restart Interval") + kTimeRule).GetString());
    return -1;
  }
  return CWizDataPage::OnWizardNext();
}

// ---- CPage17 ----

void CPage17::DoDataExchange(CDataExchange* dx) {
  CWizDataPage::DoDataExchange(dx);
  DDX_Text(dx, 1008, m_strSnapshot);
  DDX_Text(dx, 1034, m_strNewDisk);
  DDX_CBString(dx, 1007, m_strTempDrive);
  DDX_Check(dx, 1035, m_bDeleteWhenDone);
}

BOOL CPage17::OnInitDialog() {
  CWizDataPage::OnInitDialog();
  SetSheetTitle();
  CZHKWizApp* app = ZhkWizApp();
  // A result such as "Disk 03/07/2024 02:05PM" is exactly 23 characters, the limit set below, so a
  // longer format would exceed it. Its '/' and ':' are allowed by the command name rule because
  // the name also holds blanks.
  m_strNewDisk = LocalTimeText("Disk %m/%d/%Y %I:%M%p");
  SendDlgItemMessage(1034, EM_LIMITTEXT, 23);
  SendDlgItemMessage(1008, EM_LIMITTEXT, 23);
  m_strSnapshot = app->m_strDisk;
  m_bDeleteWhenDone = 0;
  UpdateData(FALSE);
  std::vector<CString> list;
  app->GetStorageClient().GetAvailableDrives(list);
  HWND drives = ::GetDlgItem(m_hWnd, 1007);
  // The drives are added after the members are loaded into the controls, and the first is then
  // selected; m_strTempDrive gets it when ValidatePage stores the controls.
  AddEntries(drives, list);
  ::SendMessageW(drives, CB_SETCURSEL, 0, 0);
  return TRUE;
}

bool CPage17::ValidatePage() {
  UpdateData(TRUE);
  bool all = true;
  Check(CZHKWizApp::IsValidSnapshotName(m_strNewDisk) && CZHKWizApp::IsNotBlank(m_strNewDisk),
        "Illegal Virtual Disk Name\nThe name cannot be left blank.", &all);
  Check(CZHKWizApp::IsValidSnapshotName(m_strSnapshot) && CZHKWizApp::IsNotBlank(m_strSnapshot),
        "Illegal Snapshot Name\nThe name cannot be left blank.", &all);
  // The checks go in stages, so a name already refused here does not bring a second message from
  // the command name rule, and the drive is judged only once both names pass. Within a stage both
  // names are checked.
  if (!all) return false;
  Check(CZHKWizApp::IsValidCommandName(m_strNewDisk), CString("Illegal Virtual Disk Name") + kCommandNameRule, &all);
  Check(CZHKWizApp::IsValidCommandName(m_strSnapshot), CString("Illegal Snapshot Name") + kCommandNameRule, &all);
  if (!all) return false;
  Check(CZHKWizApp::IsValidDriveLetter(m_strTempDrive),
        "Illegal Drive Letter\nDrive letter must be a single character of the alphabet followed by a colon", &all);
  return all;
}

LRESULT CPage17::OnWizardNext() { return ValidatePage() ? CWizDataPage::OnWizardNext() : -1; }
