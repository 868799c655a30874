// CJupanocx: the program's wrapper of the job scheduler's control (control 1078 of the host dialog),
// one member function per dispatch id the wizards use, each traced.
//
// A wrapper traces its name, then each argument, calls the control through its dispatch interface
// by id, traces the result as "ReturnValue" ("void" for property puts) and returns it. A call the
// control refuses (a wrong id, count or type: the dispatch errors) raises COleDispatchException; the
// handler that made the call catches it, shows it and ends the wizard. Strings are the program's
// 8-bit (UTF-8) strings and cross the interface as automation strings.
//
// Trace (TraceText, TraceMethod, TraceArgString, TraceArgInt): with the profile's
// "Maintenance"/"Enable OCX Trace" non-zero, each entry is appended to the file "TraceFile" (default
// kvttrace.txt in the user's state folder, $XDG_STATE_HOME or ~/.local/state) as CR LF and the entry:
// "Method: %s", "\tArg: %s\t%s", "\tArg: %s\t%i" or "Text: %s". The file is opened for writing
// without being created and appended to; when that fails it is created. A path that is not a Linux
// path (a drive path such as "c:\kvttrace.txt") turns tracing off; file errors never reach the caller.
#pragma once

#include <string>

#include "ui/mfc/afxwin.h"
#include "ui/ole/oleauto.h"

// A dispatch call the control refused.
class COleDispatchException {
 public:
  COleDispatchException(HRESULT error, DISPID dispid, CStringA what)
      : m_scError(error), m_dispid(dispid), m_strDescription(std::move(what)) {}
  HRESULT m_scError;
  DISPID m_dispid;
  CStringA m_strDescription;
};

namespace zhk::wizards {

void TraceText(const char* text);
void TraceMethod(const char* name);
void TraceArgString(const char* name, const char* value);
void TraceArgInt(const char* name, long value);
// The trace file's path as the profile names it; empty when tracing is off or the path is unusable.
std::string TraceFilePath();

}  // namespace zhk::wizards

class CJupanocx : public CWnd {
 public:
  CJupanocx() = default;
  ~CJupanocx() override;

  // Binds the wrapper to the control's site window (the host's data exchange).
  void SetSite(HWND site) { site_ = site; }
  // The control's dispatch interface (once bound to its site), or nullptr.
  IDispatch* GetDispatch();
  // Lets the control go (its host is closing).
  void ReleaseDispatch();

#define ZHK_JUPANOCX_PUT_S(id, name) void Set##name(const char* propVal);
#define ZHK_JUPANOCX_PUT_I4(id, name) void Set##name(long propVal);
#define ZHK_JUPANOCX_PUT_I2(id, name) void Set##name(short propVal);
#define ZHK_JUPANOCX_PUT_B(id, name) void Set##name(BOOL propVal);
#include "wizards/jupanocx_puts.inc"
#undef ZHK_JUPANOCX_PUT_S
#undef ZHK_JUPANOCX_PUT_I4
#undef ZHK_JUPANOCX_PUT_I2
#undef ZHK_JUPANOCX_PUT_B

  CString GetGetParentsOfThisProcess();
  BOOL AddGroupToSelectedList(const char* BDXName, const char* GroupName);
  BOOL AddMachineToSelectedList(const char* BDXName, const char* MachineName);
  BOOL AddProcToProcDep(const char* BDXName, long ParentProcessID, short DepType, short ExitCode, BOOL IsMetByMachine);
  BOOL AddToTemplateList(const char* BDXName, const char* TemplateName, BOOL IsRunOn);
  long CalendarInvGetHeadPosition(const char* BDXName);
  CString CalendarInvGetNext(const char* BDXName);
  long ClassInvGetHeadPosition(const char* BDXName);
  CString ClassInvGetNext(const char* BDXName);
  BOOL ClearRunOnDateList(const char* BDXName);
  BOOL ClearRunOnTemplateList(const char* BDXName);
  BOOL ClearSelectedClassList(const char* BDXName);
  BOOL ClearSelectedGroupList(const char* BDXName);
  BOOL ClearSelectedMachineList(const char* BDXName);
  BOOL CloseProcess(const char* BDXName);
  BOOL CloseSchedule(const char* BDXName, const char* ScheduleName);
  long ConnectedBDXGetHeadPos();
  CString ConnectedBDXGetNext();
  BOOL CreateMachineList(const char* BDXName, long QueryType, const char* Filter);
  BOOL DeleteProcess(const char* BDXName, long ProcessID);
  long GetCurrentProcessID();
  CString GetLastError();
  long GroupInvGetHeadPosition(const char* BDXName);
  CString GroupInvGetNext(const char* BDXName);
  BOOL LaunchASchedule(const char* BDXName, const char* ScheduleName);
  BOOL LogonBDX();
  long MachineInvGetHeadPosition(const char* BDXName);
  CString MachineInvGetNext(const char* BDXName);
  long MachineListGetHeadPosition(const char* BDXName);
  CString MachineListGetNext(const char* BDXName);
  BOOL NewProcess(const char* BDXName);
  BOOL NewSchedule(const char* BDXName, const char* ScheduleName);
  BOOL OpenProcess(const char* BDXName, long ProcessID);
  long ProcessGetHeadPosition(const char* BDXName);
  long ProcessGetNext(const char* BDXName);
  BOOL RemoveProcToProcDep(const char* BDXName, long ParentProcessID);
  BOOL RequestInventory(const char* BDXName);
  BOOL RequestScheduleList(const char* BDXNamw);
  BOOL SaveProcessModifications(const char* BDXName);
  BOOL SaveSchedule(const char* BDXName, const char* ScheduleName);
  long SchedGetHeadPosition(const char* BDXName);
  CString SchedGetNext(const char* BDXName);
  BOOL SetMachineChoiceType(const char* BDXName, long MachineChoice);
  BOOL AddClassToSelectedList(const char* BDXName, const char* ClassName);
  long EventGetHeadPosition(const char* BDXName);
  CString EventGetNext(const char* BDXName);
  BOOL OverwriteModifiedSchedule(const char* BDXName, const char* ScheduleName);
  BOOL SetRunProcessOnDates(BOOL EveryYear, BOOL EveryMonth, short mmStart, short ddStart, short yyStart, short mmEnd,
                            short ddEnd, short yyEnd);

 private:
  VARIANT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARTYPE result);
  BOOL CallBool(DISPID id, std::vector<VARIANT> args);
  long CallLong(DISPID id, std::vector<VARIANT> args);
  CString CallString(DISPID id, std::vector<VARIANT> args);
  void Put(DISPID id, VARIANT value);

  IDispatch* dispatch_ = nullptr;
  HWND site_ = nullptr;
};
