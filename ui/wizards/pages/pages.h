// The wizards' pages. Each is a property page made from its template; data exchange follows the
// framework's rules (members from the controls when the page validates, controls from the members when
// it initialises). A data page's Next runs its check, shows each failure's message (OK button) and
// stays when any failed; Back returns without a check. The members stay readable by the job kinds until
// the launcher deletes the pages after the sheet closes.
//
// Welcome pages (CPage1, CPage8, CPage11, CPage12, CPage15, CPage16): the title in bold 14-point
// Verdana, the wizard picture (bitmap 152) in control 1038, Next only; Next makes the scheduler's
// session (the sheet's ConnectEngine) and stays when it fails. The backup and restore wizards' welcome
// pages also stay when the scheduler does not list the node as a machine.
#pragma once

#include <vector>

#include "ui/controls/maskedit.h"
#include "wizards/pages/ids.h"
#include "wizards/pages/sheet.h"

// What every data page shares: the sheet's title, the shared Back.
class CWizDataPage : public CPropertyPage {
 public:
  explicit CWizDataPage(UINT template_id) : CPropertyPage(template_id) {}
  // The shared Back: the framework's Back, no check.
  LRESULT OnWizardBack() override;

 protected:
  // The sheet's title := the application's wizard title.
  void SetSheetTitle();
};

// ---- welcome pages ----

class CWelcomePage : public CQlWizardBase {
 public:
  explicit CWelcomePage(UINT template_id) : CQlWizardBase(template_id) {}
  ~CWelcomePage() override = default;

  BOOL OnInitDialog() override;
  // Next only, then the framework's default.
  BOOL OnSetActive() override;
  // OnWelcomeNext.
  LRESULT OnWizardNext() override;
  // ConnectEngine: -1 (stay) when it fails, else the framework's Next.
  LRESULT OnWelcomeNext();

  CWnd m_staticTitle;
  CFont m_fontHeading;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

class CPage1 : public CWelcomePage {
 public:
  CPage1() : CWelcomePage(IDD_PAGE1) {}
};
class CPage8 : public CWelcomePage {
 public:
  CPage8() : CWelcomePage(IDD_PAGE8) {}
};
class CPage11 : public CWelcomePage {
 public:
  CPage11() : CWelcomePage(IDD_PAGE11) {}
};
class CPage12 : public CWelcomePage {
 public:
  CPage12() : CWelcomePage(IDD_PAGE12) {}
};

// The welcome pages whose wizards run their job on the node itself: the node must be one of the
// scheduler's machines.
class CNodeWelcomePage : public CWelcomePage {
 public:
  using CWelcomePage::CWelcomePage;
  LRESULT OnWizardNext() override;
};
class CPage15 : public CNodeWelcomePage {
 public:
  CPage15() : CNodeWelcomePage(IDD_PAGE15) {}
};
class CPage16 : public CNodeWelcomePage {
 public:
  CPage16() : CNodeWelcomePage(IDD_PAGE16) {}
};

// The completion page: whether the job went into the scheduler (m_nJobResult); only Finish.
class CPageFinal : public CQlWizardBase {
 public:
  CPageFinal() : CQlWizardBase(IDD_PAGE_FINAL) {}
  BOOL OnInitDialog() override;

  CWnd m_staticBody, m_staticTitle;
  CFont m_fontHeading;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// ---- data pages ----

// "Snapshot Information": the snapshot to create.
class CPage2 : public CWizDataPage {
 public:
  CPage2() : CWizDataPage(IDD_PAGE2) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  bool ValidatePage();

  CString m_strSnapshot, m_strVirtualDisk, m_strDrive;
  int m_bDeletePrevious = 0;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Backup Information".
class CPage3 : public CWizDataPage {
 public:
  CPage3() : CWizDataPage(IDD_PAGE3) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  // Stores the controls, then back.
  LRESULT OnWizardBack() override;

  CString m_strBackupCommand, m_strBackupParams;
  int m_bDeleteSnapshot = 1;
  int m_bNonZeroIsError = 0;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Schedule Information": schedule name and machine.
class CPage4 : public CWizDataPage {
 public:
  CPage4() : CWizDataPage(IDD_PAGE4) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;

  CString m_strScheduleName, m_strMachine;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Failure Notification": mail and pager.
class CPage5 : public CWizDataPage {
 public:
  CPage5() : CWizDataPage(IDD_PAGE5) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;

  int m_bMail = 0;
  int m_nMailKind = 0;
  CString m_strMailAddress;
  CWnd m_comboMsgType;
  int m_bPager = 0;
  int m_bOutsideLine = 0;
  CString m_strPagerNumber, m_strPagerMessage;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  void UpdateMail();
  void UpdatePager();
};

// "Schedule Time and Date": when the job runs.
class CPage7 : public CWizDataPage {
 public:
  CPage7() : CWizDataPage(IDD_PAGE7) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  void OnRunTypeClicked();
  void EnableRunControls();
  bool ValidateRunPage();

  CWnd m_comboWeekDay, m_comboWeek, m_comboMonthDay;
  int m_nRunType = -1;  // 0 every day, 1 on date, 2 weekly, 3 monthly
  CString m_strWeekDay, m_strWeekOfMonth, m_strMonthDay;
  SECMaskEdit m_editDate, m_editTime;
  int m_bMasksPending = 1;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
};

// "Snapshot Information": the snapshot to delete (from the command line, read-only).
class CPage9 : public CWizDataPage {
 public:
  CPage9() : CWizDataPage(IDD_PAGE9) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  bool ValidateSnapshotPage();

  CWnd m_editSnapshot;
  CString m_strSnapshot;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Schedule Times": the workday create and delete times.
class CPage10 : public CWizDataPage {
 public:
  CPage10() : CWizDataPage(IDD_PAGE10) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;

  SECMaskEdit m_editCreateTime, m_editDeleteTime;
  int m_bMasksPending = 1;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Snapshot Information": the watchdog's limits.
class CPage13 : public CWizDataPage {
 public:
  CPage13() : CWizDataPage(IDD_PAGE13) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  void UpdateEnabling();

  CString m_strSnapshot;
  int m_bPoolLimit = 0, m_bDiskLimit = 0, m_bSizeLimit = 0;
  CString m_strPoolPercent, m_strDiskPercent, m_strSize, m_strUnits;
  int m_nAction = -1;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
};

// "Schedule Frequency": the watchdog's restart interval.
class CPage14 : public CWizDataPage {
 public:
  CPage14() : CWizDataPage(IDD_PAGE14) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;

  SECMaskEdit m_editRestart;
  CString m_strRestart;  // the edit's text
  int m_bMasksPending = 1;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// "Snapshot Information": the restore target.
class CPage17 : public CWizDataPage {
 public:
  CPage17() : CWizDataPage(IDD_PAGE17) {}
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  bool ValidatePage();

  CString m_strSnapshot, m_strNewDisk, m_strTempDrive;
  int m_bDeleteWhenDone = 0;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

namespace zhk::wizards {

// The pages' templates and the wizard picture, registered once as the program's own resources.
void RegisterPageResources();
// The wizard picture's packed bytes (140 by 200, 8 bits per pixel, 232 colours).
std::vector<BYTE> WizardPicture();
// The current local time of the process clock in a strftime format.
CString LocalTimeText(const char* format);

}  // namespace zhk::wizards
