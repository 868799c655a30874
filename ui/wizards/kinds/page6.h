// CPage6, "Access Korvane Quenlow": the last input page of every wizard. Its Next button refreshes
// the scheduler's schedule list, makes the chosen schedule name unique ("Daily", "Daily1", ...) and
// runs the builder of the running wizard's kind: one job item and its process items in the catalogue,
// written into the scheduler, launched when the box is checked, and destroyed again. The outcome goes
// to the application's m_nJobResult, which the completion page shows.
#pragma once

#include <vector>

#include "ui/mfc/afxdlgs.h"
#include "wizards/kinds/builders.h"
#include "wizards/kinds/job_inputs.h"

constexpr UINT IDD_PAGE6 = 137;
constexpr int IDC_PAGE6_LAUNCH = 1035;

class CPage6 : public CPropertyPage {
 public:
  CPage6();
  ~CPage6() override = default;

  BOOL OnInitDialog() override;
  // Always 0: the wizard then moves on to the completion page.
  LRESULT OnWizardNext() override;

  // One per kind; the outcome goes to the application's m_nJobResult.
  void BuildCreateSnapshotJob(const char* schedule);
  void BuildDeleteSnapshotJob(const char* schedule);
  void BuildWorkdaySnapshotJob(const char* schedule);
  void BuildSnapshotWatchdogJob(const char* schedule);
  void BuildSnapshotForBackupJob(const char* schedule);
  void BuildRestoreFromSnapshotJob(const char* schedule);

  // `base`, or `base` followed by 1, 2, ... until no schedule of the control's list has that name
  // (names compare exactly).
  CString UniqueScheduleName(const CString& base);

  BOOL m_bLaunch = FALSE;  // check box 1035 "Launch Schedule At Wizard Completion"
  int32_t m_nNextId = 1;   // next catalogue id; only grows

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  // The fields the builders read, from the running wizard's pages.
  virtual JobInputs CollectInputs();
  // The job and its processes after the save, before they are destroyed (tests look at them).
  virtual void OnJobBuilt(CWbxJobItem* job, const std::vector<CWbxProcItem*>& processes);

 private:
  void BuildJob(zhk::wizards::JobKind kind, const char* schedule);
  // The restore kind's facts about its snapshot; false (after the message) when a drive is missing.
  bool RestoreFacts(const JobInputs& in, zhk::wizards::RestoreFacts* facts);
};
