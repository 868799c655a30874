/*
 * Turns what the wizard's pages collected into one scheduler job, and registers the dialog page
 * whose Next button starts this. OnWizardNext refreshes the schedule list, settles a free name and
 * hands over to BuildJob, which gathers the fields, has PlanJob check and lay them out, makes
 * catalogue items, fills them in, saves, may launch, and removes the items again. Planning comes
 * before the first item, so a refused value uses up no id and leaves the catalogue as it was. The
 * application object holds the shared state: the page pointers, the item lists and m_nJobResult,
 * the one way the outcome gets out of BuildJob.
 */
#include "wizards/kinds/page6.h"

#include <algorithm>
#include <mutex>

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwait.h"
#include "ui/resources/resources.h"
#include "ui/sheets/prsht.h"
#include "wizards/job/keys.h"
#include "wizards/job/writer.h"
#include "wizards/jupanocx.h"
#include "wizards/pages/pages.h"
#include "wizards/zhkwiz.h"

using namespace zhk::wizards;
using namespace jobkey;
using zhk::jobsched::Request;

namespace {

// The constructor runs this for each CPage6 made; call_once keeps the registration to a single
// time per process. The base class already has the template's id by then, but the template need
// not exist before the dialog is created.
void RegisterTemplate() {
  static std::once_flag once;
  std::call_once(once, [] {
    const DWORD page = WS_CHILD | WS_CAPTION | DS_CONTROL;
    // The check box alone has an id of its own, since DoDataExchange must find it; the group box
    // and the texts are not looked up and share -1.
    zhk::ui::RegisterDialogTemplate(
        nullptr,
        DialogTemplate{int(IDD_PAGE6), u"Access Korvane Quenlow", u"MS Sans Serif", 8, page, 0, 0, 292, 137,
                       {{-1, u"Button", u"Access Korvane Quenlow", WS_VISIBLE | BS_GROUPBOX, 7, 7, 278, 123},
                        {IDC_PAGE6_LAUNCH, u"Button", u"Launch Schedule At Wizard Completion",
                         WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 20, 80, 200, 10},
                        {-1, u"Static",
                         u"Your schedule information is about to be entered into the Korvane Quenlow.  If the above "
                         u"box is checked, the schedule will also be launched. ",
                         WS_VISIBLE, 20, 24, 250, 30},
                        {-1, u"Static", u"Press Next to continue.", WS_VISIBLE, 20, 104, 200, 10}}});
  });
}

// Removes the items of one build from the catalogue.
void DestroyItems(CZHKWizApp* app, const std::vector<CWbxCatItem*>& items) {
  // The id is read from the item before the lists let go of it, because erasing the list entry
  // ends the item's life. After that the pointer serves for comparing addresses and must not be
  // followed. Both lists are searched because a CWbxCatItem pointer does not tell which one holds
  // it.
  for (CWbxCatItem* item : items) {
    app->m_itemMap.erase(uint16_t(item->GetId()));
    std::erase_if(app->m_jobList, [&](const auto& p) { return p.get() == item; });
    std::erase_if(app->m_procList, [&](const auto& p) { return p.get() == item; });
  }
}

}  // namespace

CPage6::CPage6() : CPropertyPage(IDD_PAGE6) { RegisterTemplate(); }

// Runs in both directions: UpdateData(TRUE) brings the box into m_bLaunch, UpdateData(FALSE) puts
// m_bLaunch into the box.
void CPage6::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Check(dx, IDC_PAGE6_LAUNCH, m_bLaunch);
}

// The box starts checked although the member starts as FALSE. m_bLaunch has to be set before
// UpdateData(FALSE), which carries it to the control.
BOOL CPage6::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  if (auto* sheet = dynamic_cast<CPropertySheet*>(GetSheet())) sheet->SetTitle(ZhkWizApp()->m_strWizardTitle);
  m_bLaunch = TRUE;
  UpdateData(FALSE);
  return TRUE;
}

LRESULT CPage6::OnWizardNext() {
  CZHKWizApp* app = ZhkWizApp();
  CWnd* sheet = GetSheet();
  // 1. and 2. No button while the job is built; the box into m_bLaunch.
  if (sheet) sheet->SendMessage(PSM_SETWIZBUTTONS, 0, 0);
  // Without a window there is no box to read, and m_bLaunch keeps the value its owner gave it.
  if (m_hWnd) UpdateData(TRUE);
  // 3. The schedule list, refreshed when the gate lets the request through.
  CJupanocx& control = app->GetControl();
  // A closed gate is passed over without a message. A request that was turned down brings no event
  // to wait for, so the wait state is reset instead of calling WaitForEvent. A failure here is
  // reported but does not stop the build: the name is then checked against the list the control
  // already holds.
  if (app->BeginOperation(Request::kScheduleList)) {
    bool refreshed = false;
    if (control.RequestScheduleList(app->m_strBDXName)) {
      refreshed = app->WaitForEvent();
    } else {
      app->ResetWaitState();
    }
    if (!refreshed) AfxMessageBox("RequestScheduleList call failed.");
  }
  {
    // 4. to 6. The unique name and the kind's builder.
    CWaitCursor wait;
    // The name must be settled after the refresh above, because the search reads the control's
    // list.
    CString schedule = UniqueScheduleName(CollectInputs().scheduleName);
    if (auto kind = KindOfKeyword(app->m_strKeyword)) {
      BuildJob(*kind, schedule);
    }
  }
  // 7. Back and Next again.
  if (sheet) sheet->SendMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
  return 0;
}

// Each hit restarts the scan from the head, since a name already passed may equal the new
// candidate. With the list "Daily1", "Daily" and base "Daily", the second entry hits and gives
// "Daily1", the next scan hits its first entry and gives "Daily2", and the third scan finds
// nothing. The number goes after the base, not after the last candidate, so "Daily12" does not
// arise.
CString CPage6::UniqueScheduleName(const CString& base) {
  CZHKWizApp* app = ZhkWizApp();
  CJupanocx& control = app->GetControl();
  CString candidate = base;
  int counter = 1;
  for (bool taken = true; taken;) {
    taken = false;
    long n = control.SchedGetHeadPosition(app->m_strBDXName);
    for (long i = 0; i < n && !taken; ++i) {
      if (control.SchedGetNext(app->m_strBDXName) == candidate) {
        CString next;
        next.Format("%s%d", base.GetString(), counter++);
        candidate = next;
        taken = true;
      }
    }
  }
  return candidate;
}

// These six take the schedule name as given; making it unique is up to the caller, as OnWizardNext
// does before it goes to BuildJob directly.
void CPage6::BuildCreateSnapshotJob(const char* schedule) { BuildJob(JobKind::kCreateSnapshot, schedule); }
void CPage6::BuildDeleteSnapshotJob(const char* schedule) { BuildJob(JobKind::kDeleteSnapshot, schedule); }
void CPage6::BuildWorkdaySnapshotJob(const char* schedule) { BuildJob(JobKind::kWorkdaySnapshot, schedule); }
void CPage6::BuildSnapshotWatchdogJob(const char* schedule) { BuildJob(JobKind::kSnapshotWatchdog, schedule); }
void CPage6::BuildSnapshotForBackupJob(const char* schedule) { BuildJob(JobKind::kSnapshotForBackup, schedule); }
void CPage6::BuildRestoreFromSnapshotJob(const char* schedule) { BuildJob(JobKind::kRestoreFromSnapshot, schedule); }

// The pointers are good during the call only, because BuildJob destroys the items right after it.
// An override that needs the data later must copy it.
void CPage6::OnJobBuilt(CWbxJobItem*, const std::vector<CWbxProcItem*>&) {}

// Inside the class this method's name hides the struct of the same name, hence the qualified type.
// Texts come back as return values, numbers through the pointer argument.
bool CPage6::RestoreFacts(const JobInputs& in, zhk::wizards::RestoreFacts* facts) {
  CStorageClient& storage = ZhkWizApp()->GetStorageClient();
  const char* s = in.restoreSnapshot;
  facts->pool = storage.GetResourceProperty(s, "PoolName", nullptr);
  facts->snapshotDrive = storage.GetResourceProperty(s, "DriveString", nullptr);
  storage.GetResourceProperty(s, "Capacity", &facts->capacity);
  storage.GetResourceProperty(s, "CapacityUnits", &facts->capacityUnits);
  storage.GetResourceProperty(s, "FamilyNumber", &facts->family);
  // The original is the family's virtual disk in the snapshot's own pool (families count per pool).
  facts->original = facts->pool.IsEmpty() ? CString() : storage.FindPrimaryDisk(facts->pool, facts->family);
  // With no original found, originalDrive stays empty and the case ends in the message below.
  if (!facts->original.IsEmpty()) {
    facts->originalDrive = storage.GetResourceProperty(facts->original, "DriveString", nullptr);
  }
  // The job copies from the snapshot's drive and finally maps the new disk to the original's
  // drive, so it cannot be planned without both letters.
  if (facts->snapshotDrive.IsEmpty() || facts->originalDrive.IsEmpty()) {
    AfxMessageBox(
        "Both the original virtual disk and the snapshot must have a mapped drive\nletter prior to running this "
        "wizard.\nPlease assign a drive letter and rerun the wizard");
    return false;
  }
  return true;
}

// A dynamic_cast of a null pointer gives null, so a page the running wizard lacks is skipped and
// its fields keep the defaults of JobInputs.
JobInputs CPage6::CollectInputs() {
  CZHKWizApp* app = ZhkWizApp();
  JobInputs in;
  in.node = app->m_strNode;
  // Each wizard has only some of the pages; the others leave their fields empty.
  if (auto* p = dynamic_cast<CPage4*>(app->m_pPage4)) {
    in.scheduleName = p->m_strScheduleName;
    in.machine = p->m_strMachine;
  }
  if (auto* p = dynamic_cast<CPage2*>(app->m_pPage2)) {
    in.snapshot = p->m_strSnapshot;
    in.virtualDisk = p->m_strVirtualDisk;
    in.drive = p->m_strDrive;
    in.deletePrevious = p->m_bDeletePrevious != 0;
  }
  if (auto* p = dynamic_cast<CPage3*>(app->m_pPage3)) {
    in.backupCommand = p->m_strBackupCommand;
    in.backupParams = p->m_strBackupParams;
    in.deleteSnapshot = p->m_bDeleteSnapshot != 0;
    in.nonZeroIsError = p->m_bNonZeroIsError != 0;
  }
  if (auto* p = dynamic_cast<CPage5*>(app->m_pPage5)) {
    in.mail = p->m_bMail != 0;
    in.mailAddress = p->m_strMailAddress;
    in.mailKind = p->m_nMailKind;
    // CB_GETCURSEL answers -1 when no entry is chosen, the same value used when the combo has no
    // window.
    in.mailMsgType = p->m_comboMsgType.m_hWnd ? int32_t(p->m_comboMsgType.SendMessage(CB_GETCURSEL)) : -1;
    in.pager = p->m_bPager != 0;
    in.pagerNumber = p->m_strPagerNumber;
    in.pagerMessage = p->m_strPagerMessage;
    in.outsideLine = p->m_bOutsideLine != 0;
  }
  // Masked edits give their typed characters without the mask's literals.
  if (auto* p = dynamic_cast<CPage7*>(app->m_pPage7)) {
    in.runType = p->m_nRunType;
    in.time = p->m_editTime.GetData().c_str();
    in.date = p->m_editDate.GetData().c_str();
    in.weekDay = p->m_strWeekDay;
    in.weekOfMonth = p->m_strWeekOfMonth;
    in.monthDay = p->m_strMonthDay;
  }
  // Pages 2, 9, 13 and 17 each have an m_strSnapshot; every one goes to a field of its own, so
  // that one kind's snapshot is not taken for another's.
  if (auto* p = dynamic_cast<CPage9*>(app->m_pPage9)) in.snapshotToDelete = p->m_strSnapshot;
  if (auto* p = dynamic_cast<CPage10*>(app->m_pPage10)) {
    in.createTime = p->m_editCreateTime.GetData().c_str();
    in.deleteTime = p->m_editDeleteTime.GetData().c_str();
  }
  if (auto* p = dynamic_cast<CPage13*>(app->m_pPage13)) {
    in.watchSnapshot = p->m_strSnapshot;
    in.poolLimit = p->m_bPoolLimit != 0;
    in.poolPercent = p->m_strPoolPercent;
    in.diskLimit = p->m_bDiskLimit != 0;
    in.diskPercent = p->m_strDiskPercent;
    in.sizeLimit = p->m_bSizeLimit != 0;
    in.size = p->m_strSize;
    in.units = p->m_strUnits;
    in.action = p->m_nAction;
  }
  if (auto* p = dynamic_cast<CPage14*>(app->m_pPage14)) in.restart = p->m_editRestart.GetData().c_str();
  if (auto* p = dynamic_cast<CPage17*>(app->m_pPage17)) {
    in.restoreSnapshot = p->m_strSnapshot;
    in.newDisk = p->m_strNewDisk;
    in.tempDrive = p->m_strTempDrive;
    in.deleteWhenDone = p->m_bDeleteWhenDone != 0;
  }
  return in;
}

// The result is cleared first, so each early return below leaves 0 behind.
void CPage6::BuildJob(JobKind kind, const char* schedule) {
  CZHKWizApp* app = ZhkWizApp();
  app->m_nJobResult = 0;
  const JobInputs in = CollectInputs();
  // 1. The restore kind's check, then every value: nothing is made when one cannot be written.
  zhk::wizards::RestoreFacts facts;
  // The storage client is asked for the restore kind alone; the other kinds hand PlanJob empty
  // facts.
  if (kind == JobKind::kRestoreFromSnapshot && !RestoreFacts(in, &facts)) return;
  JobPlan plan;
  CString error;
  if (!PlanJob(kind, in, facts, &plan, &error)) {
    AfxMessageBox(error);
    return;
  }
  // Ids must fit 16 bits, and the whole build is checked before the first one is taken. The job
  // takes m_nNextId and the processes the numbers after it: from 65530 five processes end at 65535
  // and pass, six are refused. The sum is made in 64 bits so that it cannot overflow.
  if (m_nNextId < 1 || int64_t(m_nNextId) + int64_t(plan.processes.size()) > 0xFFFF) {
    AfxMessageBox("The wizard has no catalogue ids left for another job.");
    return;
  }
  // 2. and 3. The job and its processes under the next ids.
  std::vector<CWbxCatItem*> made;
  CWbxJobItem* job = app->NewJobItem(uint16_t(m_nNextId++), schedule);
  made.push_back(job);
  std::vector<CWbxProcItem*> processes;
  std::vector<std::pair<int, int32_t>> ids;  // (row, id)
  // processes[i] belongs to plan.processes[i], which the filling loop below relies on. The ids are
  // kept by row because dependencies name table rows, not positions or ids.
  for (const PlannedProcess& p : plan.processes) {
    ids.emplace_back(p.row, m_nNextId);
    processes.push_back(app->NewProcItem(uint16_t(m_nNextId++), p.title));
    made.push_back(processes.back());
  }
  // Every row a dependency names must be among the planned processes: the search result is used
  // without comparing it to the end.
  auto id_of = [&](int row) {
    return std::find_if(ids.begin(), ids.end(), [&](auto& e) { return e.first == row; })->second;
  };
  // 4. The lists.
  std::vector<ProcessListEntry> list;
  for (const auto& [row, id] : ids) list.push_back({id, 0, 0, 0, 0});
  job->SetProcessList(list);
  std::vector<DependencyEntry> depends;
  for (auto [parent, child] : plan.dependencies) depends.push_back({id_of(parent), id_of(child), 0, 0, 0});
  job->SetDependList(depends);
  // 5. to 7. Timing, machine and failure notification of the job.
  ApplyTiming(kind, in, job);
  job->SetInt(MachineUseChoice, 2);
  job->SetString(MachineMachineList, in.machine);
  if (in.mail) {
    job->SetInt(NotifyMailF, 1);
    job->SetString(NotifyMailAddressF, in.mailAddress);
    // Kind 0 sets the one flag and any other value the other, so exactly one of the two is
    // written.
    job->SetBool(in.mailKind == 0 ? NotifyMailUseMSF : NotifyMailUseSMTPF, true);
    job->SetInt(NotifyMailMsgTypeF, in.mailMsgType);
  }
  if (in.pager) {
    job->SetInt(NotifyPagerF, 1);
    job->SetString(NotifyPagerNumberF, in.pagerNumber);
    job->SetString(NotifyPagerMsgF, in.pagerMessage);
    job->SetBool(NotifyPagerOutsideLineF, in.outsideLine);
  }
  // 8. The processes.
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const PlannedProcess& p = plan.processes[i];
    CWbxProcItem* item = processes[i];
    item->SetString(ProcCommand, p.command);
    item->SetString(ProcParams, p.params);
    // The three values belong together and make any non-zero exit a failure. Processes without the
    // rule keep their defaults.
    if (p.errorRule) {
      item->SetInt(ProcErrorEnum, 3);
      item->SetInt(ProcErrorIf, 1);
      item->SetInt(ProcErrorVal, 0);
    }
    // The process has to stop using the job's timing for its own start time to count.
    if (!p.ownStartTime.IsEmpty()) {
      item->SetBool(WhenUseJobProps, false);
      item->SetString(WhenStartTime, p.ownStartTime);
    }
  }
  // 9. and 10. The save, and the launch when asked for.
  job->SetModified(1);
  app->m_nJobResult = job->SaveToScheduler(1);
  // A launch needs a saved schedule. One that is refused turns the result to 0 although the
  // schedule stays in the scheduler.
  if (app->m_nJobResult == 1 && m_bLaunch) LaunchSchedule(schedule);
  // 11. The items of this build go.
  OnJobBuilt(job, processes);
  // Reached whether the save worked or not. job and processes dangle from here on, and the ids
  // they had are not given out again.
  DestroyItems(app, made);
}
