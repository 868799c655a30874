// The property keys of the wizards' job model: every key of a job or process item, defined once for
// every module of the program. The notification keys come in threes: the family's own key, then the
// same name closed by the suffix word "S" (on success) and by "F" (on failure).
//
// Families: Name; the reserved metafile, Visible and RT keys (only Visible and RTRunState have
// defaults, nothing else reads or writes them); Job (the schedule); Proc and TarvinProcID (one
// process); Machine, When, Event and Notify, each with a UseJobProps switch that makes a process take
// the whole family from its job.
#pragma once

#include <iterator>

// The suffix words of the notification keys.
#define ZHK_JOBKEY_SUCCESS "S"
#define ZHK_JOBKEY_FAILURE "F"

// X(identifier, text) for each key in its order of definition.
#define ZHK_JOBKEY_SF(X, name) X(name, #name) X(name##S, #name ZHK_JOBKEY_SUCCESS) X(name##F, #name ZHK_JOBKEY_FAILURE)
#define ZHK_JOBKEYS(X)                                                                                        \
  X(Name, "Name")                                                                                             \
  X(ProcessMetafile, "ProcessMetafile") X(ProcessMetaRun, "ProcessMetaRun")                                   \
  X(ProcessMetaDone, "ProcessMetaDone") X(ProcessMetaPend, "ProcessMetaPend")                                 \
  X(ProcessMetaErr, "ProcessMetaErr") X(ProcessMetaTerm, "ProcessMetaTerm")                                   \
  X(ProcessMetaPaused, "ProcessMetaPaused") X(JobMetafile, "JobMetafile")                                     \
  X(JobPropsMetafile, "JobPropsMetafile") X(CalMetafile, "CalMetafile") X(MachineMetafile, "MachineMetafile") \
  X(NotifyMetafile, "NotifyMetafile") X(EventMetafile, "EventMetafile") X(Visible, "Visible")                 \
  X(RTRunState, "RTRunState") X(RTRunStateText, "RTRunStateText") X(RTSchedCompleted, "RTSchedCompleted")     \
  X(RTProcStarted, "RTProcStarted") X(RTProcCompleted, "RTProcCompleted") X(RTMachineList, "RTMachineList")   \
  X(RTStateList, "RTStateList") X(RTReturnCodeList, "RTReturnCodeList")                                       \
  X(RTReturnMsgList, "RTReturnMsgList") X(RTTarvinProcIDList, "RTTarvinProcIDList")                           \
  X(JobProcessList, "JobProcessList") X(JobDependList, "JobDependList") X(JobEffective, "JobEffective")       \
  X(JobGrantControl, "JobGrantControl") X(JobGrantEdit, "JobGrantEdit") X(JobGrantLaunch, "JobGrantLaunch")   \
  X(JobGrantView, "JobGrantView") X(ProcCommand, "ProcCommand") X(ProcParams, "ProcParams")                   \
  X(ProcDir, "ProcDir") X(ProcType, "ProcType") X(TarvinProcID, "TarvinProcID")                               \
  X(ProcErrorEnum, "ProcErrorEnum") X(ProcErrorIf, "ProcErrorIf") X(ProcOverrideLoad, "ProcOverrideLoad")     \
  X(ProcRedirectOutput, "ProcRedirectOutput") X(ProcErrorVal, "ProcErrorVal")                                 \
  X(ProcPriority, "ProcPriority") X(ProcPrioLevel, "ProcPrioLevel") X(Machine, "Machine")                     \
  X(MachineName, "MachineName") X(MachineUseJobProps, "MachineUseJobProps") X(MachineWhich, "MachineWhich")   \
  X(MachineUseChoice, "MachineUseChoice") X(MachineGroupList, "MachineGroupList")                             \
  X(MachineClassList, "MachineClassList") X(MachineMachineList, "MachineMachineList") X(When, "When")         \
  X(WhenName, "WhenName") X(WhenUseJobProps, "WhenUseJobProps")                                               \
  X(WhenUseProcessingDay, "WhenUseProcessingDay") X(WhenStartTime, "WhenStartTime")                           \
  X(WhenEndTime, "WhenEndTime") X(WhenMustStart, "WhenMustStart") X(WhenMustStartTime, "WhenMustStartTime")   \
  X(WhenTermAtEndTime, "WhenTermAtEndTime") X(WhenRestartEvery, "WhenRestartEvery")                           \
  X(WhenStopOnReturnCode, "WhenStopOnReturnCode") X(WhenErrorEnum, "WhenErrorEnum")                           \
  X(WhenErrorVal, "WhenErrorVal") X(WhenRelativeToStart, "WhenRelativeToStart")                               \
  X(WhenRunTodayOnly, "WhenRunTodayOnly") X(WhenRunOnDate, "WhenRunOnDate") X(WhenOnCal, "WhenOnCal")         \
  X(WhenRunOnWeekDays, "WhenRunOnWeekDays") X(WhenEffective, "WhenEffective")                                 \
  X(WhenRunOnDateEdit, "WhenRunOnDateEdit") X(WhenWeek1Days, "WhenWeek1Days")                                 \
  X(WhenWeek2Days, "WhenWeek2Days") X(WhenWeek3Days, "WhenWeek3Days") X(WhenWeek4Days, "WhenWeek4Days")       \
  X(WhenWeek5Days, "WhenWeek5Days") X(WhenCalList, "WhenCalList") X(Event, "Event")                           \
  X(EventName, "EventName") X(EventUseJobProps, "EventUseJobProps") X(EventList, "EventList")                 \
  X(Notify, "Notify") X(NotifyName, "NotifyName") X(NotifyUseJobProps, "NotifyUseJobProps")                  \
  ZHK_JOBKEY_SF(X, NotifyMail) ZHK_JOBKEY_SF(X, NotifyMailUseMS) ZHK_JOBKEY_SF(X, NotifyMailUseSMTP)          \
  ZHK_JOBKEY_SF(X, NotifyMailAddress) ZHK_JOBKEY_SF(X, NotifyMailMsgType) ZHK_JOBKEY_SF(X, NotifyPager)       \
  ZHK_JOBKEY_SF(X, NotifyPagerOutsideLine) ZHK_JOBKEY_SF(X, NotifyPagerNumber)                                \
  ZHK_JOBKEY_SF(X, NotifyPagerMsg) ZHK_JOBKEY_SF(X, NotifyNTlog) ZHK_JOBKEY_SF(X, NotifyNTlogComputer)        \
  ZHK_JOBKEY_SF(X, NotifyNTlogSource) ZHK_JOBKEY_SF(X, NotifyNTlogCat) ZHK_JOBKEY_SF(X, NotifyNTlogId)        \
  ZHK_JOBKEY_SF(X, NotifySNMP) ZHK_JOBKEY_SF(X, NotifyEvent) ZHK_JOBKEY_SF(X, NotifyEventListSet)             \
  ZHK_JOBKEY_SF(X, NotifyEventListReset)

namespace jobkey {

inline constexpr char kSuccess[] = ZHK_JOBKEY_SUCCESS;
inline constexpr char kFailure[] = ZHK_JOBKEY_FAILURE;

#define ZHK_JOBKEY_DEFINE(id, text) inline constexpr char id[] = text;
ZHK_JOBKEYS(ZHK_JOBKEY_DEFINE)
#undef ZHK_JOBKEY_DEFINE

// Every key, in its order of definition.
#define ZHK_JOBKEY_ENTRY(id, text) id,
inline constexpr const char* kAll[] = {ZHK_JOBKEYS(ZHK_JOBKEY_ENTRY)};
#undef ZHK_JOBKEY_ENTRY
static_assert(std::size(kAll) == 139);

}  // namespace jobkey
