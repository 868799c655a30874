// The schedule writer: one job item and its processes into a schedule of the outside scheduler,
// through the session's control (CJupanocx) on the session's server (m_strBDXName).
//
// The writer opens the schedule (NewSchedule opens a stored one or starts a draft), sets the
// schedule's grants, creates or reopens each process and sets its program, machines, timing and
// notification, brings the dependencies in line with the job, deletes the processes the job no
// longer lists, and then saves and closes the schedule. A failed step is reported with its message
// and makes the result 0; the writer goes on so that every failure is shown, but a schedule whose
// writing failed anywhere is never saved: it is closed unsaved (the control drops the draft) and
// the job keeps its modified flags, so that nothing half-written reaches the scheduler.
#include "wizards/job/writer.h"

#include <algorithm>
#include <climits>

#include "ui/resources/resources.h"
#include "ui/mfc/afxwait.h"
#include "wizards/job/items.h"
#include "wizards/job/keys.h"
#include "wizards/jupanocx.h"
#include "wizards/zhkwiz.h"

using zhk::jobsched::Request;

namespace zhk::wizards {

CString ConditionText(int32_t comparison, int32_t value) {
  static constexpr const char* kPrefixes[] = {"> ", "< ", "= ", "!= "};
  CString text;
  if (comparison >= 0 && comparison < 4) text = kPrefixes[comparison];
  text.AppendFormat("%u", unsigned(uint32_t(value)));
  return text;
}

CString SixDigitDate(const CString& date) {
  CString six = date.Left(4);
  if (PropertyTextToInt(date.Mid(4, 4)) < 1970) AfxMessageBox("Years earlier than 1970 not supported");
  six.AppendFormat("%02d", int(PropertyTextToInt(date.Mid(6, 2))));
  return six;
}

std::vector<int32_t> ParentIds(const CString& text) {
  std::vector<int32_t> ids;
  if (text.Left(5) == "Error") return ids;
  CString rest = text;
  for (int end = rest.Find(';'); end >= 0; end = rest.Find(';')) {
    CString record = rest.Left(end);
    rest = rest.Mid(end + 1);
    int equals = record.Find('=');
    if (equals < 0) continue;
    CString number = record.Mid(equals + 1);
    int blank = number.Find(' ');
    if (blank >= 0) number = number.Left(blank);
    ids.push_back(PropertyTextToInt(number));
  }
  return ids;
}

}  // namespace zhk::wizards

using zhk::wizards::ConditionText;
using zhk::wizards::ParentIds;
using zhk::wizards::SixDigitDate;

namespace {

bool StartsWith(const CString& text, const char* prefix) { return text.Left(int(strlen(prefix))) == prefix; }

short Short(int32_t n) { return short(std::clamp<int32_t>(n, SHRT_MIN, SHRT_MAX)); }

}  // namespace

void ReportControlError(const char* text) {
  CString last = ZhkWizApp()->GetControl().GetLastError();
  AfxMessageBox(CString(text) + "\n" + last);
}

void LaunchSchedule(const char* schedule) {
  CZHKWizApp* app = ZhkWizApp();
  CJupanocx& control = app->GetControl();
  if (!app->BeginOperation(Request::kLaunch, schedule)) {
    app->m_nJobResult = 0;
    return;
  }
  bool launched = false;
  if (control.LaunchASchedule(app->m_strBDXName, schedule)) {
    launched = app->WaitForEvent();
  } else {
    app->ResetWaitState();
  }
  if (launched) return;
  app->m_nJobResult = 0;
  CString last = control.GetLastError();
  if (StartsWith(last, "Error 1003") || StartsWith(last, "Error 1001")) {
    AfxMessageBox("You don't have the required privileges to launch this schedule\nPlease contact your Administrator.");
  } else {
    AfxMessageBox(CString("Unable to launch schedule ") + schedule);
  }
}

int32_t CWbxJobItem::SaveToScheduler(int32_t write) {
  using namespace jobkey;
  if (write == 0) {
    SetModified(0);
    return 1;
  }
  CWaitCursor wait;
  if (!IsModified()) return 1;
  CZHKWizApp* app = ZhkWizApp();
  CJupanocx& c = app->GetControl();
  const CString bdx = app->m_strBDXName;
  const CString name = GetName();

  // 2. The schedule: a stored one is opened, a new one starts as a draft.
  if (!c.NewSchedule(bdx, name)) {
    if (StartsWith(c.GetLastError(), "Error 1004")) {
      AfxMessageBox(
          "You don't have the required privileges to create a new schedule\nPlease contact your Administrator.");
    } else {
      ReportControlError("Call to NewSchedule Failed");
    }
    return 0;
  }
  int32_t result = 1;
  auto failed = [&](const char* text) {
    ReportControlError(text);
    result = 0;
  };
  // The schedule closed without saving; the job stays modified.
  auto close_unsaved = [&] {
    if (!c.CloseSchedule(bdx, name)) ReportControlError("CloseSchedule call failed");
    return 0;
  };

  // 3. The schedule's grants and effective date.
  c.SetGrantEdit(GetBool(JobGrantEdit));
  c.SetGrantControl(GetBool(JobGrantControl));
  c.SetGrantLaunch(GetBool(JobGrantLaunch));
  c.SetGrantView(GetBool(JobGrantView));
  c.SetScheduleEffectiveDate(GetString(JobEffective));

  // 4. The processes.
  const std::vector<ProcessListEntry> processes = GetProcessList();
  const std::vector<DependencyEntry> dependencies = GetDependList();
  bool nothing_saved = true;
  for (const ProcessListEntry& entry : processes) {
    CWbxProcItem* p = FindProcItem(entry.id);
    // 4.1 The scheduler's process: the stored id reopened, else a new one.
    int32_t stored = p->GetInt(TarvinProcID);
    if (stored == -1 || !c.OpenProcess(bdx, stored)) {
      if (!c.NewProcess(bdx)) {
        failed("Call to NewProcess Failed");
        p->SetInt(TarvinProcID, -1);  // nothing is open: this process is not configured
        continue;
      }
      p->SetInt(TarvinProcID, c.GetCurrentProcessID());
    }
    // 4.2 Program and behaviour.
    c.SetProcessDescription(p->GetString(Name));
    c.SetProgramName(p->GetString(ProcCommand));
    c.SetProcessParameters(p->GetString(ProcParams));
    c.SetWorkingDirectory(p->GetString(ProcDir));
    c.SetRedirectOutputToMonitor(p->GetBool(ProcRedirectOutput));
    c.SetOverrideLoad(p->GetBool(ProcOverrideLoad));
    c.SetProcessType(p->GetInt(ProcType));
    c.SetUseErrorReturnCode(p->GetBool(ProcErrorIf));
    c.SetErrorRetCodeStr(ConditionText(p->GetInt(ProcErrorEnum), p->GetInt(ProcErrorVal)));
    c.SetPriority(Short(p->GetInt(ProcPriority)));
    c.SetPriorityLevel(Short(p->GetInt(ProcPrioLevel)));
    c.SetProcessEffectiveDate(SixDigitDate(p->GetString(WhenEffective)));
    // 4.3 Machines.
    const CWbxCatItem* m = p->GetBool(MachineUseJobProps) ? static_cast<const CWbxCatItem*>(this) : p;
    c.ClearSelectedGroupList(bdx);
    c.ClearSelectedClassList(bdx);
    if (!c.ClearSelectedMachineList(bdx)) failed("Call to ClearSelectedMachineList Failed");
    int32_t choice = m->GetInt(MachineUseChoice);
    c.SetMachineChoiceType(bdx, choice);
    std::vector<CString> list;
    m->GetList(MachineGroupList, list);
    for (const CString& group : list) {
      if (!c.AddGroupToSelectedList(bdx, group)) failed("Call to AddGroupToSelectedList Failed");
    }
    m->GetList(MachineClassList, list);
    for (const CString& cls : list) {
      if (!c.AddClassToSelectedList(bdx, cls)) failed("Call to AddClassToSelectedList Failed");
    }
    if (choice == 2) {
      m->GetList(MachineMachineList, list);
      for (const CString& machine : list) {
        if (!c.AddMachineToSelectedList(bdx, machine)) failed("Call to AddMachineToSelectedList Failed");
      }
    }
    // 4.4 Timing.
    const CWbxCatItem* w = p->GetBool(WhenUseJobProps) ? static_cast<const CWbxCatItem*>(this) : p;
    c.SetProcessEffectiveDate(w->GetString(WhenEffective));
    c.SetProcessStartTime(w->GetString(WhenStartTime));
    c.SetProcessEndTime(w->GetString(WhenEndTime));
    c.SetMustStartByTime(w->GetString(WhenMustStartTime));
    c.SetUseMustStartBy(w->GetBool(WhenMustStart));
    c.SetTerminatedAtEndTime(w->GetBool(WhenTermAtEndTime) ? "-1" : "0");
    c.SetRestartEvery(w->GetString(WhenRestartEvery));
    c.SetStopWhenReturnCodeType(Short(w->GetInt(WhenErrorEnum)));
    c.SetRelativeToStartEnd(w->GetBool(WhenRelativeToStart));
    c.SetStopWhenReturnCode(w->GetBool(WhenStopOnReturnCode));
    c.SetChangeInterval(Short(w->GetInt(WhenErrorVal)));
    c.ClearRunOnDateList(bdx);
    c.ClearRunOnTemplateList(bdx);
    // 4.5 The days.
    if (w->GetBool(WhenRunOnDate)) {
      CString date = w->GetString(WhenRunOnDateEdit);
      short month = Short(PropertyTextToInt(date.Mid(0, 2)));
      short day = Short(PropertyTextToInt(date.Mid(2, 2)));
      short year = Short(PropertyTextToInt(date.Mid(4, 4)));
      c.SetRunProcessOnDates(FALSE, FALSE, month, day, year, month, day, year);
    }
    c.SetRunTodayOnly(w->GetBool(WhenRunTodayOnly));
    bool weeks = w->GetBool(WhenRunOnWeekDays);
    c.SetWeek1Days(weeks ? w->GetInt(WhenWeek1Days) : 0);
    c.SetWeek2Days(weeks ? w->GetInt(WhenWeek2Days) : 0);
    c.SetWeek3Days(weeks ? w->GetInt(WhenWeek3Days) : 0);
    c.SetWeek4Days(weeks ? w->GetInt(WhenWeek4Days) : 0);
    c.SetWeek5Days(weeks ? w->GetInt(WhenWeek5Days) : 0);
    if (w->GetBool(WhenOnCal)) {
      c.ClearRunOnTemplateList(bdx);
      w->GetList(WhenCalList, list);
      for (const CString& calendar : list) c.AddToTemplateList(bdx, calendar, TRUE);
    }
    // 4.6 Notification.
    const CWbxCatItem* n = p->GetBool(NotifyUseJobProps) ? static_cast<const CWbxCatItem*>(this) : p;
    c.SetMailNotifySuccess(n->GetBool(NotifyMailS));
    c.SetMailTypeSuccess(n->GetBool(NotifyMailUseSMTPS));
    c.SetMailMsgTypeSuccess(n->GetInt(NotifyMailMsgTypeS));
    c.SetMailNameSuccess(n->GetString(NotifyMailAddressS));
    c.SetMailNotifyError(n->GetBool(NotifyMailF));
    c.SetMailTypeError(n->GetBool(NotifyMailUseSMTPF));
    c.SetMailMsgTypeError(n->GetInt(NotifyMailMsgTypeF));
    c.SetMailNameError(n->GetString(NotifyMailAddressF));
    c.SetUsePagerOnSuccess(n->GetBool(NotifyPagerS));
    c.SetPagerMsgOnSuccess(n->GetString(NotifyPagerMsgS));
    c.SetPagerNumberOnSuccess(n->GetString(NotifyPagerNumberS));
    c.SetUseOutsideLineOnSuccess(n->GetBool(NotifyPagerOutsideLineS));
    c.SetUsePagerOnError(n->GetBool(NotifyPagerF));
    c.SetPagerMsgOnError(n->GetString(NotifyPagerMsgF));
    c.SetPagerNumberOnError(n->GetString(NotifyPagerNumberF));
    c.SetUseOutsideLineOnError(n->GetBool(NotifyPagerOutsideLineF));
    // 4.7 A process with a command goes into the schedule; one without stays out of it.
    if (!p->GetString(ProcCommand).IsEmpty()) {
      if (!c.SaveProcessModifications(bdx)) {
        ReportControlError(CString("Unable to save modifications to schedule: ") + name);
        c.CloseProcess(bdx);
        return close_unsaved();
      }
      nothing_saved = false;
    }
    // 4.8
    if (!c.CloseProcess(bdx)) failed("Call to CloseProcess Failed");
  }

  // The job's entry whose process has the scheduler id, or nullptr.
  auto entry_of = [&](int32_t scheduler_id) -> const ProcessListEntry* {
    for (const ProcessListEntry& e : processes) {
      if (FindProcItem(e.id)->GetInt(TarvinProcID) == scheduler_id) return &e;
    }
    return nullptr;
  };
  // The scheduler's processes of the open schedule, read before any of them changes.
  auto scheduler_processes = [&] {
    std::vector<int32_t> ids;
    for (long i = 0, count = c.ProcessGetHeadPosition(bdx); i < count; ++i) ids.push_back(c.ProcessGetNext(bdx));
    return ids;
  };

  // 5. Dependencies the job no longer has are removed.
  for (int32_t id : scheduler_processes()) {
    if (!c.OpenProcess(bdx, id)) {
      failed("Call to OpenProcess Failed");
      continue;
    }
    if (const ProcessListEntry* child = entry_of(id)) {
      for (int32_t parent_id : ParentIds(c.GetGetParentsOfThisProcess())) {
        const ProcessListEntry* parent = entry_of(parent_id);
        bool kept = parent != nullptr && std::any_of(dependencies.begin(), dependencies.end(), [&](const DependencyEntry& d) {
                      return d.parent == parent->id && d.child == child->id;
                    });
        if (!kept && !c.RemoveProcToProcDep(bdx, parent_id)) failed("Call to RemoveProcToProcDep Failed");
      }
    }
    if (!c.SaveProcessModifications(bdx)) failed("Call to SaveProcessModifications Failed");
    if (!c.CloseProcess(bdx)) failed("Call to CloseProcess Failed");
  }

  // 6. The job's dependencies, each removed and added again with its condition.
  for (const DependencyEntry& d : dependencies) {
    int32_t parent_id = FindProcItem(d.parent)->GetInt(TarvinProcID);
    int32_t child_id = FindProcItem(d.child)->GetInt(TarvinProcID);
    if (parent_id == -1 || child_id == -1) continue;  // its process could not be made: reported, result 0
    if (!c.OpenProcess(bdx, parent_id)) {
      failed("Call to OpenProcess Failed");
      continue;
    }
    if (!c.CloseProcess(bdx)) failed("Call to CloseProcess Failed");
    if (!c.OpenProcess(bdx, child_id)) {
      failed("Call to OpenProcess Failed");
      continue;
    }
    c.RemoveProcToProcDep(bdx, parent_id);  // there may be none
    if (!c.SaveProcessModifications(bdx)) failed("Call to SaveProcessModifications Failed");
    if (!c.CloseProcess(bdx)) failed("Call to CloseProcess Failed");
    if (!c.OpenProcess(bdx, child_id)) {
      failed("Call to OpenProcess Failed");
      continue;
    }
    if (!c.AddProcToProcDep(bdx, parent_id, Short(d.DepType), Short(d.ExitCode), d.IsMetByMachine != 0)) {
      // 3014 and 3015: the dependency is in place already.
      CString last = c.GetLastError();
      if (!StartsWith(last, "Error 3014") && !StartsWith(last, "Error 3015")) failed("Call to AddProcToProcDep Failed");
    }
    if (!c.SaveProcessModifications(bdx)) failed("Call to SaveProcessModifications Failed");
    if (!c.CloseProcess(bdx)) failed("Call to CloseProcess Failed");
  }

  // 7. Processes the job no longer lists are deleted; one left behind would still run.
  for (int32_t id : scheduler_processes()) {
    if (entry_of(id) == nullptr && !c.DeleteProcess(bdx, id)) failed("Call to DeleteProcess Failed");
  }

  // A schedule whose writing failed is not saved.
  if (result == 0) return close_unsaved();
  // 9. A schedule without a process to run is not saved either.
  if (nothing_saved) {
    AfxMessageBox(CString("Empty schedule ") + name + " is not saved");
    close_unsaved();
    SetModified(0);
    return 0;
  }

  // 10. The save.
  if (!app->BeginOperation(Request::kSave, name)) {
    result = 0;
  } else {
    bool saved = false;
    if (c.SaveSchedule(bdx, name)) {
      saved = app->WaitForEvent();
    } else {
      app->ResetWaitState();
    }
    if (!saved) {
      if (StartsWith(c.GetLastError(), "The schedule has been modified by another user")) {
        if (AfxMessageBox("This schedule has been modified by another user.\nWould you like to overwrite those changes "
                          "with your own?",
                          MB_YESNO) == IDYES) {
          if (!c.OverwriteModifiedSchedule(bdx, name)) failed("Call to OverwriteModifiedSchedule Failed");
        } else {
          result = 0;
        }
      } else {
        AfxMessageBox("Unable to save schedule.");
        result = 0;
      }
    }
  }
  // 11.
  if (!c.CloseSchedule(bdx, name)) {
    result = 0;
    ReportControlError("CloseSchedule call failed");
  }
  // 12.
  SetModified(0);
  return result;
}
