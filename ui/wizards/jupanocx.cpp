/*
 * Forwards typed C++ calls to an automation control by numeric dispatch id and keeps an optional
 * text trace of them. A wrapper traces its name and arguments, packs the arguments into VARIANTs
 * and passes them through a helper for its result type to Call, which invokes the control, frees
 * the arguments and checks the result type. Call throws on failure, so a refused call leaves its
 * name and arguments in the trace but no "ReturnValue" entry. SetSite has to come before the first
 * call, since the dispatch pointer is fetched from the site on demand and then kept.
 */
#include "wizards/jupanocx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "ui/activex/container.h"
#include "wizards/profile.h"

namespace zhk::wizards {
namespace {

constexpr char kSection[] = "Maintenance";

// A drive path ("c:\...") or any other path that is not absolute turns tracing off.
std::string DefaultTraceFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is skipped and HOME is tried next; with neither absolute the default
  // is empty, which Write takes as no trace.
  if (state && state[0] == '/') return std::string(state) + "/kvttrace.txt";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/kvttrace.txt";
  return "";
}

// Reads the switch and the path again for each entry and opens and closes the file around it, so
// no descriptor is held between calls.
void Write(const std::string& entry) {
  if (GetProfileInt(kSection, "Enable OCX Trace", 0) == 0) return;
  std::string path = TraceFilePath();
  if (path.empty()) return;
  // Opened for writing without creating it; created only when that fails.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // There is no O_TRUNC, so a file that exists after all keeps its entries. Mode 0600 lets only
  // the owner read a new file. The folder is not made here: if it is missing, both opens fail and
  // the entry is dropped.
  if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The line break leads the entry, so a new file starts with an empty line and its last entry has
  // no line end.
  std::string text = "\r\n" + entry;
  if (write(fd, text.data(), text.size()) < 0) {
    // A trace that cannot be written changes nothing for the caller.
  }
  close(fd);
}

}  // namespace

// Judges the path alone; the enable switch is tested by Write before it asks for the path.
std::string TraceFilePath() {
  std::string path = GetProfileString(kSection, "TraceFile", DefaultTraceFile());
  if (path.empty() || path[0] != '/') return "";
  return path;
}

void TraceText(const char* text) { Write(std::string("Text: ") + text); }
void TraceMethod(const char* name) { Write(std::string("Method: ") + name); }
// A null value is written as an empty one, so the trace shows no difference between the two.
void TraceArgString(const char* name, const char* value) {
  Write(std::string("\tArg: ") + name + "\t" + (value ? value : ""));
}
void TraceArgInt(const char* name, long value) { Write(std::string("\tArg: ") + name + "\t" + std::to_string(value)); }

}  // namespace zhk::wizards

using zhk::wizards::TraceArgInt;
using zhk::wizards::TraceArgString;
using zhk::wizards::TraceMethod;

namespace {

// Null becomes an empty string. The variant owns the allocated BSTR, and Call frees it once it has
// been passed on.
VARIANT Str(const char* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(zhk::FromUtf8(s ? s : "").c_str());
  return v;
}
// VT_I4 holds 32 bits while a long has 64 on 64-bit Linux, so n has to lie within the 32-bit
// range.
VARIANT I4(long n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = LONG(n);
  return v;
}
VARIANT I2(short n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = n;
  return v;
}
// Automation's true is -1, not 1, so the BOOL is mapped rather than copied; any non-zero b counts
// as true.
VARIANT Bool(BOOL b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

}  // namespace

CJupanocx::~CJupanocx() {
  if (dispatch_) dispatch_->Release();
}

// Clearing the pointer keeps the destructor from releasing the same reference twice. The site is
// kept, so a later call would fetch the interface again.
void CJupanocx::ReleaseDispatch() {
  if (dispatch_) dispatch_->Release();
  dispatch_ = nullptr;
}

// QueryInterface adds the reference that ReleaseDispatch or the destructor gives back. Once
// fetched, the pointer is reused, so a new site given to SetSite takes effect only after
// ReleaseDispatch.
IDispatch* CJupanocx::GetDispatch() {
  if (!dispatch_ && site_) {
    IUnknown* control = zhk::ui::ole::ControlOf(site_);
    if (control) control->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
  }
  return dispatch_;
}

// Takes over the variants in args and frees them on success and failure alike, so callers must not
// clear them. The returned variant belongs to the caller, who has to clear it when it holds a
// string.
VARIANT CJupanocx::Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARTYPE result) {
  VARIANT out;
  VariantInit(&out);
  IDispatch* d = GetDispatch();
  // A wrapper without a control reports E_POINTER through the same exception as a refusal, so
  // callers have one failure path.
  HRESULT hr = d ? zhk::ui::ole::Invoke(d, id, flags, args, &out) : E_POINTER;
  // Has to come before the throw below, or the argument strings would leak on a failed call.
  for (VARIANT& a : args) VariantClear(&a);
  // The type must match exactly and nothing is converted: a VT_I2 answer to CallLong, which
  // expects VT_I4, counts as a failure. VT_EMPTY switches the check off.
  if (SUCCEEDED(hr) && result != VT_EMPTY && out.vt != result) hr = DISP_E_TYPEMISMATCH;
  if (FAILED(hr)) {
    // After a type mismatch the result may hold a string, which has to be freed before the
    // exception leaves.
    VariantClear(&out);
    char what[96];
    std::snprintf(what, sizeof what, "The scheduler control refused call %ld (0x%08X)", static_cast<long>(id),
                  static_cast<unsigned>(hr));
    throw COleDispatchException(hr, id, what);
  }
  return out;
}

// FALSE is the control's own answer, whereas a refused call throws. The result is reduced to 0 or
// 1, so automation's -1 reaches neither the trace nor the caller.
BOOL CJupanocx::CallBool(DISPID id, std::vector<VARIANT> args) {
  VARIANT v = Call(id, DISPATCH_METHOD, std::move(args), VT_BOOL);
  BOOL r = v.boolVal != VARIANT_FALSE;
  TraceArgInt("ReturnValue", r ? 1 : 0);
  return r;
}

long CJupanocx::CallLong(DISPID id, std::vector<VARIANT> args) {
  VARIANT v = Call(id, DISPATCH_METHOD, std::move(args), VT_I4);
  TraceArgInt("ReturnValue", v.lVal);
  return v.lVal;
}

// The text is copied into r before VariantClear frees the BSTR it came from. A null BSTR is
// automation's empty string and is read as such.
CString CJupanocx::CallString(DISPID id, std::vector<VARIANT> args) {
  VARIANT v = Call(id, DISPATCH_METHOD, std::move(args), VT_BSTR);
  CString r(zhk::ToUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"")).c_str());
  VariantClear(&v);
  TraceArgString("ReturnValue", r);
  return r;
}

// Copying a VARIANT copies only the string pointer, so ownership passes to Call with the vector
// and value must not be cleared here. VT_EMPTY accepts whatever the put returns.
void CJupanocx::Put(DISPID id, VARIANT value) {
  Call(id, DISPATCH_PROPERTYPUT, {value}, VT_EMPTY);
  TraceArgString("ReturnValue", "void");
}

// These four macros turn each row of jupanocx_puts.inc into a setter body; the header expands the
// same rows into declarations, so a row added there gives both. The suffix must match the
// property's type, since it picks the VARIANT type that is sent.
#define ZHK_JUPANOCX_PUT_S(id, name)                  \
  void CJupanocx::Set##name(const char* propVal) {    \
    TraceMethod("Set" #name);                         \
    TraceArgString("propVal", propVal);               \
    Put(id, Str(propVal));                            \
  }
#define ZHK_JUPANOCX_PUT_I4(id, name)                 \
  void CJupanocx::Set##name(long propVal) {           \
    TraceMethod("Set" #name);                         \
    TraceArgInt("propVal", propVal);                  \
    Put(id, I4(propVal));                             \
  }
#define ZHK_JUPANOCX_PUT_I2(id, name)                 \
  void CJupanocx::Set##name(short propVal) {          \
    TraceMethod("Set" #name);                         \
    TraceArgInt("propVal", propVal);                  \
    Put(id, I2(propVal));                             \
  }
// Traces 1 for any non-zero propVal, in line with Bool, which sends them all as the same true
// value.
#define ZHK_JUPANOCX_PUT_B(id, name)                  \
  void CJupanocx::Set##name(BOOL propVal) {           \
    TraceMethod("Set" #name);                         \
    TraceArgInt("propVal", propVal ? 1 : 0);          \
    Put(id, Bool(propVal));                           \
  }
#include "wizards/jupanocx_puts.inc"

// Reads a property, so it calls Call with DISPATCH_PROPERTYGET itself; CallString would invoke id
// 77 as a method. The copy has to be made before the clear, as there.
CString CJupanocx::GetGetParentsOfThisProcess() {
  TraceMethod("GetGetParentsOfThisProcess");
  VARIANT v = Call(77, DISPATCH_PROPERTYGET, {}, VT_BSTR);
  CString r(zhk::ToUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"")).c_str());
  VariantClear(&v);
  TraceArgString("ReturnValue", r);
  return r;
}

// Methods whose only argument is the server's name.
#define ZHK_SERVER_ONLY(Result, kind, id, name)    \
  Result CJupanocx::name(const char* BDXName) {     \
    TraceMethod(#name);                             \
    TraceArgString("BDXName", BDXName);             \
    return Call##kind(id, {Str(BDXName)});          \
  }
// Each row gives the C++ result, the suffix of the Call helper, the dispatch id and the name: Long
// selects CallLong and so expects VT_I4. Result and suffix have to agree, because BOOL and long
// convert silently and a wrong suffix would show only at run time, as a type mismatch.
ZHK_SERVER_ONLY(long, Long, 128, CalendarInvGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 129, CalendarInvGetNext)
ZHK_SERVER_ONLY(long, Long, 130, ClassInvGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 131, ClassInvGetNext)
ZHK_SERVER_ONLY(BOOL, Bool, 134, ClearRunOnDateList)
ZHK_SERVER_ONLY(BOOL, Bool, 135, ClearRunOnTemplateList)
ZHK_SERVER_ONLY(BOOL, Bool, 136, ClearSelectedClassList)
ZHK_SERVER_ONLY(BOOL, Bool, 137, ClearSelectedGroupList)
ZHK_SERVER_ONLY(BOOL, Bool, 138, ClearSelectedMachineList)
ZHK_SERVER_ONLY(BOOL, Bool, 139, CloseProcess)
ZHK_SERVER_ONLY(long, Long, 156, GroupInvGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 157, GroupInvGetNext)
ZHK_SERVER_ONLY(long, Long, 162, MachineInvGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 163, MachineInvGetNext)
ZHK_SERVER_ONLY(long, Long, 164, MachineListGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 165, MachineListGetNext)
ZHK_SERVER_ONLY(BOOL, Bool, 168, NewProcess)
ZHK_SERVER_ONLY(long, Long, 176, ProcessGetHeadPosition)
ZHK_SERVER_ONLY(long, Long, 177, ProcessGetNext)
ZHK_SERVER_ONLY(BOOL, Bool, 191, RequestInventory)
ZHK_SERVER_ONLY(BOOL, Bool, 208, SaveProcessModifications)
ZHK_SERVER_ONLY(long, Long, 210, SchedGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 211, SchedGetNext)
ZHK_SERVER_ONLY(long, Long, 228, EventGetHeadPosition)
ZHK_SERVER_ONLY(CString, String, 229, EventGetNext)
#undef ZHK_SERVER_ONLY

// Methods of the server's name and one string.
#define ZHK_SERVER_AND_NAME(id, name, arg)                         \
  BOOL CJupanocx::name(const char* BDXName, const char* arg) {    \
    TraceMethod(#name);                                            \
    TraceArgString("BDXName", BDXName);                            \
    TraceArgString(#arg, arg);                                     \
    return CallBool(id, {Str(BDXName), Str(arg)});                 \
  }
ZHK_SERVER_AND_NAME(119, AddGroupToSelectedList, GroupName)
ZHK_SERVER_AND_NAME(120, AddMachineToSelectedList, MachineName)
ZHK_SERVER_AND_NAME(142, CloseSchedule, ScheduleName)
ZHK_SERVER_AND_NAME(159, LaunchASchedule, ScheduleName)
ZHK_SERVER_AND_NAME(169, NewSchedule, ScheduleName)
ZHK_SERVER_AND_NAME(209, SaveSchedule, ScheduleName)
ZHK_SERVER_AND_NAME(226, AddClassToSelectedList, ClassName)
ZHK_SERVER_AND_NAME(231, OverwriteModifiedSchedule, ScheduleName)
#undef ZHK_SERVER_AND_NAME

// RequestScheduleList names its argument BDXNamw.
BOOL CJupanocx::RequestScheduleList(const char* BDXNamw) {
  // ZHK_SERVER_ONLY would trace this argument under the label BDXName, so the body is written out.
  TraceMethod("RequestScheduleList");
  TraceArgString("BDXNamw", BDXNamw);
  return CallBool(193, {Str(BDXNamw)});
}

BOOL CJupanocx::AddProcToProcDep(const char* BDXName, long ParentProcessID, short DepType, short ExitCode,
                                 BOOL IsMetByMachine) {
  TraceMethod("AddProcToProcDep");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("ParentProcessID", ParentProcessID);
  TraceArgInt("DepType", DepType);
  TraceArgInt("ExitCode", ExitCode);
  TraceArgInt("IsMetByMachine", IsMetByMachine ? 1 : 0);
  // The helpers follow the declared types, I4 for long and I2 for short; the control may refuse an
  // argument of another type.
  return CallBool(122, {Str(BDXName), I4(ParentProcessID), I2(DepType), I2(ExitCode), Bool(IsMetByMachine)});
}

BOOL CJupanocx::AddToTemplateList(const char* BDXName, const char* TemplateName, BOOL IsRunOn) {
  TraceMethod("AddToTemplateList");
  TraceArgString("BDXName", BDXName);
  TraceArgString("TemplateName", TemplateName);
  TraceArgInt("IsRunOn", IsRunOn ? 1 : 0);
  return CallBool(126, {Str(BDXName), Str(TemplateName), Bool(IsRunOn)});
}

long CJupanocx::ConnectedBDXGetHeadPos() {
  TraceMethod("ConnectedBDXGetHeadPos");
  return CallLong(144, {});
}

CString CJupanocx::ConnectedBDXGetNext() {
  TraceMethod("ConnectedBDXGetNext");
  return CallString(145, {});
}

BOOL CJupanocx::CreateMachineList(const char* BDXName, long QueryType, const char* Filter) {
  TraceMethod("CreateMachineList");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("QueryType", QueryType);
  TraceArgString("Filter", Filter);
  return CallBool(146, {Str(BDXName), I4(QueryType), Str(Filter)});
}

BOOL CJupanocx::DeleteProcess(const char* BDXName, long ProcessID) {
  TraceMethod("DeleteProcess");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("ProcessID", ProcessID);
  return CallBool(147, {Str(BDXName), I4(ProcessID)});
}

long CJupanocx::GetCurrentProcessID() {
  TraceMethod("GetCurrentProcessID");
  return CallLong(151, {});
}

// This is a dispatch call like the others: it is traced and can itself throw, which matters to
// code that asks for the error text after a failure.
CString CJupanocx::GetLastError() {
  TraceMethod("GetLastError");
  return CallString(152, {});
}

BOOL CJupanocx::LogonBDX() {
  TraceMethod("LogonBDX");
  return CallBool(161, {});
}

BOOL CJupanocx::OpenProcess(const char* BDXName, long ProcessID) {
  TraceMethod("OpenProcess");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("ProcessID", ProcessID);
  return CallBool(170, {Str(BDXName), I4(ProcessID)});
}

BOOL CJupanocx::RemoveProcToProcDep(const char* BDXName, long ParentProcessID) {
  TraceMethod("RemoveProcToProcDep");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("ParentProcessID", ParentProcessID);
  return CallBool(188, {Str(BDXName), I4(ParentProcessID)});
}

// A method with a result, unlike the generated Set members, which are property puts and return
// nothing.
BOOL CJupanocx::SetMachineChoiceType(const char* BDXName, long MachineChoice) {
  TraceMethod("SetMachineChoiceType");
  TraceArgString("BDXName", BDXName);
  TraceArgInt("MachineChoice", MachineChoice);
  return CallBool(220, {Str(BDXName), I4(MachineChoice)});
}

BOOL CJupanocx::SetRunProcessOnDates(BOOL EveryYear, BOOL EveryMonth, short mmStart, short ddStart, short yyStart,
                                     short mmEnd, short ddEnd, short yyEnd) {
  TraceMethod("SetRunProcessOnDates");
  TraceArgInt("EveryYear", EveryYear ? 1 : 0);
  TraceArgInt("EveryMonth", EveryMonth ? 1 : 0);
  TraceArgInt("mmStart", mmStart);
  TraceArgInt("ddStart", ddStart);
  TraceArgInt("yyStart", yyStart);
  TraceArgInt("mmEnd", mmEnd);
  TraceArgInt("ddEnd", ddEnd);
  TraceArgInt("yyEnd", yyEnd);
  // The order is month, day, year for the start and then for the end. Six neighbours are shorts,
  // so the compiler would not notice a swap.
  return CallBool(232, {Bool(EveryYear), Bool(EveryMonth), I2(mmStart), I2(ddStart), I2(yyStart), I2(mmEnd),
                        I2(ddEnd), I2(yyEnd)});
}
