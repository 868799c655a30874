// The welcome pages, the completion page and what the data pages share.
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/strings.h"
#include "ui/sheets/prsht.h"
#include "wizards/jupanocx.h"
#include "wizards/pages/pages.h"
#include "wizards/zhkwiz.h"

namespace zhk::wizards {

// Supplies local time text, sets up the welcome and completion pages, and decides whether a wizard
// may leave its welcome page. The title, heading font and picture are set by the same helpers on
// both kinds of page. Next on a welcome page connects through the sheet; the node variant then
// also searches the scheduler's machine list. The completion page reads the keyword and job result
// from the application object, so both must be set before it initialises.
CString LocalTimeText(const char* format) {
  // The clock counts 100-nanosecond steps from 1601: dividing by 10000000 gives seconds, and
  // 11644473600 is the number of seconds from 1601 to 1970, which therefore becomes 0.
  time_t now = time_t(zhk::GetClock().SystemTime() / 10000000 - 11644473600LL);
  tm local{};
  localtime_r(&now, &local);
  char text[128];
  size_t n = strftime(text, sizeof text, format, &local);
  // strftime returns 0 when the text does not fit, leaving the buffer unspecified; passing the
  // length makes that case an empty string.
  return CString(text, int(n));
}

}  // namespace zhk::wizards

namespace {

// The title font of the welcome and completion pages: Verdana, 14 points, bold, default character set.
void SetHeadingFont(CFont& font, CWnd& title) {
  // The font is created once and kept in the page's member, because the control uses the handle
  // without owning it.
  if (font.m_hObject == nullptr) {
    LOGFONTW lf{};
    // CreatePointFontIndirect reads the height in tenths of a point, so 140 is 14 points.
    lf.lfHeight = 140;
    lf.lfWeight = FW_BOLD;
    lf.lfCharSet = DEFAULT_CHARSET;
    std::memcpy(lf.lfFaceName, u"Verdana", sizeof(u"Verdana"));
    font.CreatePointFontIndirect(&lf);
  }
  title.SetFont(&font, TRUE);
}

// The sheet's title (plain style) := the wizard's title. Sent to the sheet's window: the first page
// initialises before the sheet's object has taken over its window.
void SetTitleOf(CPropertyPage* page) {
  std::u16string title = zhk::FromUtf8(ZhkWizApp()->m_strWizardTitle.GetString());
  ::SendMessageW(::GetParent(page->m_hWnd), PSM_SETTITLEW, 0, reinterpret_cast<LPARAM>(title.c_str()));
}

}  // namespace

// ---- the data pages' share ----

LRESULT CWizDataPage::OnWizardBack() { return CPropertyPage::OnWizardBack(); }

void CWizDataPage::SetSheetTitle() { SetTitleOf(this); }

// ---- welcome pages ----

void CWelcomePage::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  DDX_Control(dx, IDC_WELCOME_TITLE, m_staticTitle);
}

BOOL CWelcomePage::OnInitDialog() {
  CQlWizardBase::OnInitDialog();
  SetTitleOf(this);
  // The base call above must come first: its data exchange binds m_staticTitle, which receives the
  // font here.
  SetHeadingFont(m_fontHeading, m_staticTitle);
  SetBitmapControl(IDC_PICTURE);
  LoadDIB(IDB_WIZARD_PICTURE);
  return TRUE;
}

BOOL CWelcomePage::OnSetActive() {
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
  return CQlWizardBase::OnSetActive();
}

LRESULT CWelcomePage::OnWelcomeNext() {
  CWizPropertySheet* sheet = WizardSheetOf(this);
  // Without a wizard sheet the connection is made directly, with no buttons to lock.
  BOOL connected = sheet != nullptr ? sheet->ConnectEngine() : ZhkWizApp()->ConnectBatchEngine();
  if (!connected) return -1;
  return CQlWizardBase::OnWizardNext();
}

LRESULT CWelcomePage::OnWizardNext() { return OnWelcomeNext(); }

LRESULT CNodeWelcomePage::OnWizardNext() {
  // On success this has already run the framework's Next, so the end of the method returns 0
  // instead of calling it again.
  if (OnWelcomeNext() == -1) return -1;
  CZHKWizApp* app = ZhkWizApp();
  CJupanocx& control = app->GetControl();
  CString node = app->m_strNode;
  node.MakeUpper();
  bool found = false;
  // The value returned here serves as the number of machines to read; zero or less skips the loop
  // and counts as not found.
  long n = control.MachineInvGetHeadPosition(app->m_strBDXName);
  for (long i = 0; i < n && !found; ++i) {
    CString machine = control.MachineInvGetNext(app->m_strBDXName);
    // Both names are in upper case, so the comparison ignores case; the first match ends the loop.
    found = machine.MakeUpper() == node;
  }
  HWND sheet = ::GetParent(m_hWnd);
  if (!found) {
    AfxMessageBox(CString("The ZHK node ") + app->m_strNode +
                  " does not support launching Korvane Quenlow jobs.\nPlease contact your system manager.");
    ::SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
    return -1;
  }
  ::SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

// ---- the completion page ----

void CPageFinal::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  DDX_Control(dx, IDC_FINAL_BODY, m_staticBody);
  DDX_Control(dx, IDC_FINAL_TITLE, m_staticTitle);
}

BOOL CPageFinal::OnInitDialog() {
  CQlWizardBase::OnInitDialog();
  SetTitleOf(this);
  CZHKWizApp* app = ZhkWizApp();
  static const char* const kNames[][2] = {{"CreateSnapshot", "Create Snapshot"},
                                          {"DeleteSnapshot", "Delete Snapshot"},
                                          {"WorkdaySnapshot", "Workday Snapshot"},
                                          {"SnapshotWatchdog", "Snapshot Watchdog"},
                                          {"SnapshotForBackup", "Snapshot For Backup"},
                                          {"RestoreFromSnapshot", "Restore From Snapshot"}};
  // The keyword must match an entry exactly, including case; otherwise the name stays empty.
  CString name;
  for (const auto& entry : kNames) {
    if (app->m_strKeyword == entry[0]) name = entry[1];
  }
  // Only a failure replaces the body text; after a success the template's own text remains.
  if (app->m_nJobResult != 0) {
    m_staticTitle.SetWindowText(CString("The ") + name + " Wizard Completed Successfully.");
  } else {
    m_staticTitle.SetWindowText(CString("The ") + name + " Wizard Completed With Errors.");
    m_staticBody.SetWindowText("Please correct the previously reported errors\nand rerun the wizard.");
  }
  // The job has already been handled, so Cancel no longer applies. Setting the finish text also
  // hides Back and Next, which leaves Finish as the way out.
  CancelToClose();
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(u"Finish"));
  SetHeadingFont(m_fontHeading, m_staticTitle);
  SetBitmapControl(IDC_PICTURE);
  LoadDIB(IDB_WIZARD_PICTURE);
  return TRUE;
}
