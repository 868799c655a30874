// The registration engine: the registration file's sections, and the registration of modules,
// programs, services, cluster resource types and Cluster Administrator extensions.
#include "setup/kolreg/engine.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "cluster/api/clusapi.h"
#include "com/hresult.h"
#include "setup/common/run_program.h"
#include "setup/kolreg/kolreg.h"
#include "setup/kolreg/texts.h"
#include "ui/dialogs/dialogs.h"
#include "win32/errors.h"
#include "win32/module.h"
#include "win32/profile.h"
#include "win32/services.h"
#include "win32/wait.h"

namespace zhk::kolreg {
namespace {

// Room for one entry with its terminator; a longer value is cut to 1023 characters.
constexpr DWORD kValueRoom = 1024;
// At the shortest sleep of 100 ms, 64 polls take about 6.4 seconds; hints just below 5000 ms
// stretch them to more than five minutes.
constexpr int kServicePolls = 64;
constexpr DWORD kDefaultTimeoutMs = 300000;
// The two results that CallRegistration reports as a partial failure, with a text of their own.
constexpr HRESULT kTypeLibRegFailed = HRESULT(0x80040200);
constexpr HRESULT kClassRegFailed = HRESULT(0x80040201);

// The state of the current run.
struct Run {
  bool do_register = true;
  bool verbose = false;
  std::string entry;  // the current entry's value
};
// Shared by the whole engine, so one run at a time. StartRun resets it, and ProcessSection sets
// the entry before each handler, because RegisterEXE and UnregisterEXE take no argument and read
// their program from here.
Run g_run;
std::function<void(const Message&)> g_sink;

void Show(const Message& m) {
  if (g_sink) {
    g_sink(m);
    return;
  }
  MessageBoxA(nullptr, m.text.c_str(), m.caption, MB_OK);
}

std::string Format(int id, const char* name, DWORD error) {
  char text[2048];
  // The text is itself the printf format and gets the name and then the error as unsigned long. A
  // text may leave out the error or both, but must not ask for them in another order or type.
  std::snprintf(text, sizeof text, Text(id), name, static_cast<unsigned long>(error));
  return text;
}

void Fail(int id, const char* name, DWORD error = 0) {
  // Failures are shown whether or not the run is verbose; only Succeed looks at that flag.
  Show({id, Format(id, name, error), Text(IDS_CAPTION_FAILURE)});
}

void Succeed(int id, const char* name) {
  if (g_run.verbose) Show({id, Format(id, name, 0), Text(IDS_CAPTION_SUCCESS)});
}

DWORD TimeLimitMs() {
  if (const char* s = std::getenv("ZHK_KOLREG_TIMEOUT_MS"); s && *s) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    // The whole text must be a number from 1 to below INFINITE: "5000" means five seconds, while
    // "5s", "0" and an empty value fall back to the default. Excluding INFINITE keeps every wait
    // bounded.
    if (end && *end == 0 && v > 0 && v < INFINITE) return DWORD(v);
  }
  return kDefaultTimeoutMs;
}

// Runs a registration program; true when it ran to its end with exit code 0.
bool RunProgram(const std::string& command_line) {
  DWORD exit_code = 1;
  // Both tests are needed: a program that could not start or was killed at the limit has no exit
  // code of its own.
  return setup::RunAndWait(command_line, TimeLimitMs(), &exit_code) == ERROR_SUCCESS && exit_code == 0;
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The comma-separated fields of an entry, at their positions (empty ones included), at most `max`: the
// last takes the rest of the value.
std::vector<std::string> Fields(const std::string& value, std::size_t max) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  // Stops one field early so that the last keeps its commas: with max 2, "Svc, /opt/x -a,b" gives
  // "Svc" and "/opt/x -a,b". Missing fields are filled with "", so callers may index up to max - 1
  // without a check.
  while (fields.size() + 1 < max) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string::npos) break;
    fields.push_back(Trim(value.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  fields.push_back(Trim(value.substr(pos)));
  while (fields.size() < max) fields.emplace_back();
  return fields;
}

// ---- the service control manager ----

// Sleeps between polls as the status's wait hint says: 500 ms for long hints, at least 100 ms.
void SleepHint(const SERVICE_STATUS& s) {
  // A hint of 0 sleeps 100 ms, 3000 sleeps the full 3000, and 5000 sleeps 500.
  DWORD ms = s.dwWaitHint >= 5000 ? 500 : s.dwWaitHint;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<DWORD>(ms, 100)));
}

// Polls until the state is one of `a` or `b` (answering it), or 0 after the last poll.
DWORD PollFor(SC_HANDLE service, DWORD a, DWORD b) {
  SERVICE_STATUS s{};
  for (int i = 0; i < kServicePolls; ++i) {
    // A failed query gives the same 0 as running out of polls. No service state has the value 0,
    // so callers can tell it from a state.
    if (!QueryServiceStatus(service, &s)) return 0;
    if (s.dwCurrentState == a || s.dwCurrentState == b) return s.dwCurrentState;
    SleepHint(s);
  }
  return 0;
}

struct ScHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // Runs on every return path of the functions that hold one, so they need no cleanup of their
  // own; handles that were not opened are null and skipped.
  ~ScHandles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

// ---- cluster library ----

struct ClusterApi {
  // The cluster library is loaded at run time, so the engine also runs on machines without it. The
  // cluster must be closed before the module is freed, because close points into that module.
  HMODULE module = nullptr;
  HCLUSTER cluster = nullptr;
  decltype(&::OpenCluster) open = nullptr;
  decltype(&::CloseCluster) close = nullptr;
  ~ClusterApi() {
    if (cluster && close) close(cluster);
    if (module) FreeLibrary(module);
  }
  // Loads "clusapi.dll" and opens the local cluster; the error otherwise (0 when the cluster could not
  // be opened without one).
  DWORD Open() {
    module = LoadLibraryW(u"clusapi.dll");
    if (!module) return GetLastError();
    open = reinterpret_cast<decltype(open)>(GetProcAddress(module, "OpenCluster"));
    close = reinterpret_cast<decltype(close)>(GetProcAddress(module, "CloseCluster"));
    if (!open || !close) return ERROR_PROC_NOT_FOUND;
    cluster = open(nullptr);
    return cluster ? ERROR_SUCCESS : GetLastError();
  }
  template <class F>
  F Proc(const char* name) {
    // Needs the module that Open loaded, and gives null for a name it does not export, so the
    // result has to be checked before the call.
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
};

// ---- sections ----

using EntryFn = int (*)(const std::string& value);

int DllEntry(const std::string& value) {
  return g_run.do_register ? RegisterDLL(value.c_str()) : UnregisterDLL(value.c_str());
}

int ExeEntry(const std::string&) { return g_run.do_register ? RegisterEXE() : UnregisterEXE(); }

int ServiceEntry(const std::string& value, bool cluster) {
  std::vector<std::string> f = Fields(value, 2);
  // Both the name and the command are required in either direction, since unregistering also runs
  // the service's program. The failure text shows the whole entry, as the name itself may be what
  // is missing.
  if (f[0].empty() || f[1].empty()) {
    Fail(g_run.do_register ? IDS_SERVICE_REGISTER_FAILED : IDS_SERVICE_UNREGISTER_FAILED, value.c_str());
    return KOLREG_SERVICE_PROGRAM_FAILED;
  }
  // The leading 1 asks for the service to be started once its program has registered it.
  if (g_run.do_register) return RegisterService(1, f[0].c_str(), f[1].c_str(), cluster ? 1 : 0);
  return UnregisterService(f[0].c_str(), f[1].c_str());
}
int PlainServiceEntry(const std::string& value) { return ServiceEntry(value, false); }
int ClusterServiceEntry(const std::string& value) { return ServiceEntry(value, true); }

int ResTypeEntry(const std::string& value) {
  std::vector<std::string> f = Fields(value, 3);
  // Unregistering needs only the type's name; registering also needs the display name and the DLL.
  const bool complete = !f[0].empty() && (!g_run.do_register || (!f[1].empty() && !f[2].empty()));
  if (!complete) {
    Fail(g_run.do_register ? IDS_RESTYPE_FAILED : IDS_RESTYPE_UNREGISTER_FAILED, value.c_str(),
         ERROR_INVALID_PARAMETER);
    return KOLREG_RESTYPE_FAILED;
  }
  long r = g_run.do_register ? RegisterResourceType(f[0].c_str(), f[1].c_str(), f[2].c_str())
                             : UnregisterResourceType(f[0].c_str(), f[1].c_str(), f[2].c_str());
  return int(r);
}

int ResExtendEntry(const std::string& value) {
  return g_run.do_register ? RegisterResourceExtension(value.c_str()) : UnregisterResourceExtension(value.c_str());
}

struct Section {
  const char* name;
  // The entry number is appended to it, giving keys such as DLL1 and SRVC2. Two sections may share
  // a prefix, because keys are looked up within their section.
  const char* prefix;
  EntryFn entry;
  bool waits_for_cluster;
  const char* unregister_error;  // UnregisterZIZARUFile's message after a failing section
};

// Registration follows this order and unregistration the reverse, so resource types and extensions
// are added after the services and removed before them.
const Section kSections[] = {
    {"DLL", "DLL", DllEntry, false, "ProcessDLLs return error"},
    {"EXE", "EXE", ExeEntry, false, "ProcessEXEs return error"},
    {"Service", "SRVC", PlainServiceEntry, false, "ProcessServices return error"},
    {"ClusterService", "SRVC", ClusterServiceEntry, false, "ProcessServices return error"},
    {"RESTYPE", "RES", ResTypeEntry, true, "ProcessResType return error"},
    {"RESEXTEND", "RES", ResExtendEntry, true, "ProcessResExtension return error"},
};

// The section's entries from 1 upward until the first missing or empty one; the code of the last failing.
int ProcessSection(const Section& section, const char* file) {
  // The wait comes before the entries are read, so it happens even for an empty section, and its
  // result is not used.
  if (section.waits_for_cluster) WaitForClusterService();
  int result = KOLREG_OK;
  for (int n = 1;; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%d", section.prefix, n);
    char value[kValueRoom];
    GetPrivateProfileStringA(section.name, key, "", value, kValueRoom, file);
    if (value[0] == 0) break;
    g_run.entry = value;
    // A failing entry does not stop the section, and a later success does not clear the code:
    // results 3, 0, 5, 0 would give 5.
    if (int r = section.entry(g_run.entry)) result = r;
  }
  return result;
}

void StartRun(bool do_register, int verbose) {
  // Starting from a fresh Run keeps the previous run's last entry from being used again.
  g_run = Run{};
  g_run.do_register = do_register;
  g_run.verbose = verbose != 0;
}

}  // namespace

// An empty function brings the message boxes back.
void SetMessageSink(std::function<void(const Message&)> sink) { g_sink = std::move(sink); }

}  // namespace zhk::kolreg

using namespace zhk::kolreg;

int ProcessZIZARUFile(int do_register, int verbose, const char* file) {
  if (file == nullptr) return KOLREG_OK;
  StartRun(do_register != 0, verbose);
  int result = KOLREG_OK;
  for (const Section& s : kSections) {
    // Every section is processed even after a failure; the answer is the code of the last section
    // that failed.
    if (int r = ProcessSection(s, file)) result = r;
  }
  return result;
}

int UnregisterZIZARUFile(int verbose, const char* file) {
  if (file == nullptr) return KOLREG_OK;
  StartRun(false, verbose);
  int result = KOLREG_OK;
  for (auto s = std::rbegin(kSections); s != std::rend(kSections); ++s) {
    if (int r = ProcessSection(*s, file)) {
      // Shown in addition to the messages of the entries themselves and regardless of verbose,
      // with id 0 and no caption.
      Show({0, s->unregister_error, nullptr});
      result = r;
    }
  }
  return result;
}

namespace {

// Calls a module's registration entry point. HRESULT results, or the engine's code when the module
// or its entry point is missing.
int CallRegistration(const char* path, bool do_register) {
  const char* entry = do_register ? "DllRegisterServer" : "DllUnregisterServer";
  HMODULE module = zhk::win32::LoadModuleFile(path ? path : "");
  if (!module) {
    Fail(IDS_FILE_NOT_FOUND, path ? path : "");
    return KOLREG_DLL_NOT_LOADED;
  }
  auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
  if (!fn) {
    FreeLibrary(module);
    Fail(IDS_NO_ENTRY_POINT, path);
    return KOLREG_NO_ENTRY_POINT;
  }
  HRESULT hr;
  bool threw = false;
  // An exception from the module's code counts as a failed registration, so the remaining entries
  // are still processed.
  try {
    hr = fn();
  } catch (...) {
    threw = true;
    hr = E_FAIL;
  }
  int code = KOLREG_OK;
  // Only S_OK is a success; other non-error results such as S_FALSE end in the last branch as
  // failures.
  if (!threw && hr == S_OK) {
    Succeed(do_register ? IDS_DLL_REGISTERED : IDS_DLL_UNREGISTERED, path);
  } else if (!threw && (hr == kTypeLibRegFailed || hr == kClassRegFailed)) {
    Fail(do_register ? IDS_REGISTER_SOME_FAILED : IDS_UNREGISTER_SOME_FAILED, path);
    code = KOLREG_DLL_FAILED;
  } else {
    Fail(do_register ? IDS_REGISTER_NONE : IDS_UNREGISTER_ALL_FAILED, path);
    code = KOLREG_DLL_FAILED;
  }
  // Freed only after the entry point has returned, since its code lives in the module.
  FreeLibrary(module);
  return code;
}

int ExeRegistration(bool do_register) {
  const std::string program = g_run.entry;
  // The entry may carry arguments of its own; the switch goes behind them, so "/opt/a/srv -q" runs
  // as "/opt/a/srv -q /REGSERVER".
  const std::string line = program + (do_register ? " /REGSERVER" : " /UNREGSERVER");
  if (!RunProgram(line)) {
    Fail(do_register ? IDS_EXE_REGISTER_FAILED : IDS_EXE_UNREGISTER_FAILED, program.c_str());
    return KOLREG_EXE_FAILED;
  }
  Succeed(do_register ? IDS_EXE_REGISTERED : IDS_EXE_UNREGISTERED, program.c_str());
  return KOLREG_OK;
}

}  // namespace

int RegisterDLL(const char* path) { return CallRegistration(path, true); }
int UnregisterDLL(const char* path) { return CallRegistration(path, false); }
int RegisterEXE() { return ExeRegistration(true); }
int UnregisterEXE() { return ExeRegistration(false); }

int RegisterService(int start, const char* name, const char* command, int cluster) {
  if (!name || !command) return KOLREG_SERVICE_PROGRAM_FAILED;
  const std::string line = std::string(command) + (cluster ? " /CLUSTER" : " /SERVICE");
  // The service is stopped before its program runs to register it. One that is not installed
  // counts as stopped, so a first installation passes here.
  if (VyrStopService(name) != 0) {
    Fail(IDS_SERVICE_WOULD_NOT_STOP, name);
    return KOLREG_SERVICE_NOT_STOPPED;
  }
  if (!RunProgram(line)) {
    Fail(IDS_SERVICE_REGISTER_FAILED, command);
    return KOLREG_SERVICE_PROGRAM_FAILED;
  }
  Succeed(IDS_SERVICE_REGISTERED, command);
  // With start 0 the work ends after registration, and a service stopped above stays stopped.
  if (!start) return KOLREG_OK;
  int r = VyrStartService(name);
  // The program ended with 0, yet the service cannot be opened. This gets its own message but the
  // same code as a service that does not start.
  if (r == KOLREG_SERVICE_NOT_INSTALLED) {
    Fail(IDS_SERVICE_NOT_REGISTERED, name);
    return KOLREG_SERVICE_NOT_STARTED;
  }
  if (r != 0) {
    Fail(IDS_SERVICE_WOULD_NOT_START, name);
    return KOLREG_SERVICE_NOT_STARTED;
  }
  Succeed(IDS_SERVICE_STARTED, name);
  return KOLREG_OK;
}

int UnregisterService(const char* name, const char* command) {
  if (!name || !command) return KOLREG_SERVICE_PROGRAM_FAILED;
  // A service that does not stop keeps its registration: the program is not run, and the entry
  // fails.
  if (VyrStopService(name) != 0) {
    Fail(IDS_SERVICE_WOULD_NOT_STOP, name);
    return KOLREG_SERVICE_NOT_STOPPED;
  }
  if (!RunProgram(std::string(command) + " /UNREGSERVICE")) {
    Fail(IDS_SERVICE_UNREGISTER_FAILED, name);
    return KOLREG_SERVICE_PROGRAM_FAILED;
  }
  Succeed(IDS_SERVICE_UNREGISTERED, name);
  return KOLREG_OK;
}

namespace {

// Opens the manager with full access and the service for query, start and stop: 0, or 8 when the
// manager cannot be opened, or `missing` when the service cannot.
int OpenNamedService(const char* name, ScHandles* h, int missing) {
  h->manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // On failure the handles opened so far stay in h, whose destructor in the caller closes them.
  if (!h->manager) return KOLREG_SERVICE_NOT_STOPPED;
  h->service = OpenServiceA(h->manager, name, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  return h->service ? 0 : missing;
}

}  // namespace

int VyrStopService(const char* name) {
  ScHandles h;
  // The -1 stands apart from the engine's codes, so a service that cannot be opened ends as 0
  // while a manager failure keeps its own code.
  if (int r = OpenNamedService(name ? name : "", &h, -1)) return r < 0 ? 0 : r;  // not there counts as stopped
  // Lets a pending start or stop settle first, so that the stop request is sent to a running
  // service. A service that stays in another state, such as paused, runs out of polls and counts
  // as not stopped.
  DWORD state = PollFor(h.service, SERVICE_RUNNING, SERVICE_STOPPED);
  if (state == SERVICE_STOPPED) return 0;
  if (state == 0) return KOLREG_SERVICE_NOT_STOPPED;
  SERVICE_STATUS s{};
  // The service may have stopped by itself since the poll, which is what was wanted. Other errors
  // do not end the call; the poll below decides.
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &s) && GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return 0;
  return PollFor(h.service, SERVICE_STOPPED, SERVICE_STOPPED) == SERVICE_STOPPED ? 0 : KOLREG_SERVICE_NOT_STOPPED;
}

int VyrStartService(const char* name) {
  ScHandles h;
  if (int r = OpenNamedService(name ? name : "", &h, KOLREG_SERVICE_NOT_INSTALLED)) return r;
  // A service on its way up is waited for and not started twice; one on its way down is first
  // allowed to stop.
  DWORD state = PollFor(h.service, SERVICE_RUNNING, SERVICE_STOPPED);
  if (state == SERVICE_RUNNING) return 0;
  if (state == 0) return KOLREG_SERVICE_NOT_STARTED;
  // If something else started the service after the poll, the error is ignored and the final poll
  // confirms the state.
  if (!StartServiceW(h.service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return KOLREG_SERVICE_NOT_STARTED;
  }
  // A service that stops again on its way up will not start.
  return PollFor(h.service, SERVICE_RUNNING, SERVICE_STOPPED) == SERVICE_RUNNING ? 0 : KOLREG_SERVICE_NOT_STARTED;
}

long WaitForClusterService() {
  ScHandles h;
  // Either state ends the wait, so a stopped cluster service does not hold up the run for all
  // polls. Without the service there is no wait at all.
  if (OpenNamedService("ClusSvc", &h, -1) == 0) PollFor(h.service, SERVICE_RUNNING, SERVICE_STOPPED);
  return 0;
}

long RegisterResourceType(const char* type, const char* display_name, const char* dll) {
  const char* name = type ? type : "";
  ClusterApi api;
  DWORD e = api.Open();
  if (e == ERROR_SUCCESS) {
    auto create = api.Proc<decltype(&::CreateClusterResourceType)>("CreateClusterResourceType");
    // The last two arguments are the looks-alive and is-alive poll intervals in milliseconds: 5
    // seconds and 60 seconds.
    e = create ? create(api.cluster, zhk::FromAnsi(name).c_str(), zhk::FromAnsi(display_name ? display_name : "").c_str(),
                        zhk::FromAnsi(dll ? dll : "").c_str(), 5000, 60000)
               : ERROR_PROC_NOT_FOUND;
    // Makes a repeated installation succeed; the existing type keeps the settings it has.
    if (e == ERROR_ALREADY_EXISTS) e = ERROR_SUCCESS;
  }
  if (e != ERROR_SUCCESS || !api.cluster) {
    Fail(IDS_RESTYPE_FAILED, name, api.open && !api.cluster ? 0 : e);  // no cluster: error 0
    return KOLREG_RESTYPE_FAILED;
  }
  Succeed(IDS_RESTYPE_REGISTERED, name);
  return KOLREG_OK;
}

// Only the type's name is used; the other two parameters keep the signature the same as
// RegisterResourceType's.
long UnregisterResourceType(const char* type, const char*, const char*) {
  const char* name = type ? type : "";
  ClusterApi api;
  DWORD e = api.Open();
  if (e == ERROR_SUCCESS) {
    auto remove = api.Proc<decltype(&::DeleteClusterResourceType)>("DeleteClusterResourceType");
    e = remove ? remove(api.cluster, zhk::FromAnsi(name).c_str()) : ERROR_PROC_NOT_FOUND;
    // A type that is already gone is the wanted result, so unregistering twice succeeds.
    if (e == ERROR_RESOURCE_TYPE_NOT_FOUND) e = ERROR_SUCCESS;
  }
  if (e != ERROR_SUCCESS) {
    Fail(IDS_RESTYPE_UNREGISTER_FAILED, name, e);
    return KOLREG_RESTYPE_FAILED;
  }
  Succeed(IDS_RESTYPE_UNREGISTERED, name);
  return KOLREG_OK;
}

namespace {

// Loads the extension module and the cluster library and calls the module's `entry` with the local
// cluster: its result, or the error that kept it from being called.
DWORD CallExtension(const char* path, const char* entry) {
  HMODULE module = zhk::win32::LoadModuleFile(path);
  if (!module) return GetLastError();
  DWORD result;
  {
    // This block ends before the extension module is freed, so the cluster is closed and its
    // library released while the extension is still loaded.
    ClusterApi api;
    result = api.Open();
    if (result == ERROR_SUCCESS) {
      auto fn = reinterpret_cast<LONG (*)(HCLUSTER)>(GetProcAddress(module, entry));
      // Any non-zero result of the extension counts as an error, negative ones too, since they
      // stay non-zero as a DWORD.
      result = fn ? DWORD(fn(api.cluster)) : ERROR_PROC_NOT_FOUND;
    }
  }
  FreeLibrary(module);
  return result;
}

}  // namespace

int RegisterResourceExtension(const char* path) {
  const char* name = path ? path : "";
  // The module must register as a DLL before its extension entry is called. On failure RegisterDLL
  // has shown its own message, and this second one gives the engine's code in place of a system
  // error.
  if (int r = RegisterDLL(name)) {
    Fail(IDS_EXTENSION_FAILED, name, DWORD(r));
    return KOLREG_EXTENSION_FAILED;
  }
  if (DWORD r = CallExtension(name, "DllRegisterCluAdminExtension")) {
    Fail(IDS_EXTENSION_FAILED, name, r);
    return KOLREG_EXTENSION_FAILED;
  }
  Succeed(IDS_EXTENSION_REGISTERED, name);
  return KOLREG_OK;
}

int UnregisterResourceExtension(const char* path) {
  const char* name = path ? path : "";
  DWORD r = CallExtension(name, "DllUnregisterCluAdminExtension");
  // ERROR_FILE_NOT_FOUND is taken to mean that there is nothing left to remove.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
    Fail(IDS_EXTENSION_UNREGISTER_FAILED, name, r);
    return KOLREG_EXTENSION_FAILED;
  }
  Succeed(IDS_EXTENSION_UNREGISTERED, name);
  // Undone in the reverse order of registration. Its result does not change the answer, though a
  // failure still shows its own message.
  UnregisterDLL(name);
  return KOLREG_OK;
}
