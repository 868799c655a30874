/*
 * Runs the management service's process. VyrmgrsMain either installs or removes the service and
 * returns, or serves through RunService. There RunMessageLoop runs under ServiceMain when the
 * service manager started the process, and directly when it was started by hand. The loop first
 * has StartRpcServer repair the name space and open the end point, then waits for WM_QUIT. A stop
 * from the manager or from a signal goes through ServiceControlHandler to RequestStop, which posts
 * that message, and the server is then shut down. g_service holds the state these steps share.
 */
#include "service/service_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "idl/authorize.h"
#include "qlapi/qlapi.h"
#include "registry/store.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "service/namespace.h"
#include "win32/errors.h"
#include "win32/msgqueue.h"

namespace zhk::vyrmgrs {
namespace {

constexpr DWORD kStartHintMs = 30000;  // repair, re-reservation and opening the end point
constexpr DWORD kStopHintMs = 5000;    // between two check points while calls finish
// A tenth of kStopHintMs, so about ten reports fall within each promised 5000 ms and a late one
// does no harm.
constexpr auto kCheckPointEvery = std::chrono::milliseconds(500);
constexpr auto kUninstallWait = std::chrono::seconds(60);

struct ProgramString {
  UINT id;
  const char16_t* text;
};
constexpr ProgramString kStrings[] = {
    {IDS_SERVICE_NAME, u"Vyrmgrs"},        {IDS_ZHK_ADMINS, u"ZHK Admins"},
    {IDS_DOMAIN_ADMINS, u"Domain Admins"}, {IDS_DISPLAY_NAME, u"ZHK Management"},
    {IDS_ZHK_ADMINISTRATORS, u"ZHK Administrators"}, {IDS_QUILLET, u"Quillet"},
    {IDS_NETDISK_SERVER, u"NetDisk Server"}, {IDS_NETDISK_CLIENT, u"NetDisk Client"},
};

VyrmgrsService g_service{};
std::mutex g_mu;  // the status, the loop thread and the stop request
// Once set it stays set, so a stop asked for before the loop thread is known is not lost.
bool g_stop_requested = false;
const zhk::vyrmgr::VyrmgrRpcEpv* g_table = nullptr;
// Filled together with g_service.rpc_started once Listen has succeeded, so StopRpcServer may use
// it whenever that flag is set.
std::unique_ptr<zhk::rpc::Server> g_server;
int g_exit_code = 0;

std::string Utf8(const WCHAR* text) { return ToUtf8(std::u16string_view(text)); }

// The failure's text on standard error, as the service's own message.
void ShowError(const char* text) { std::fprintf(stderr, "%s: %s\n", Utf8(g_service.service_name).c_str(), text); }

// Sends a state report (under the dispatcher only). Pending states count their check points.
void ReportLocked(DWORD state, DWORD wait_hint) {
  SERVICE_STATUS& s = g_service.status;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // Worked out before dwCurrentState is overwritten, because it compares the old state with the
  // new. A first SERVICE_STOP_PENDING gives 1, the next ones 2 and 3, and SERVICE_RUNNING sets it
  // back to 0.
  s.dwCheckPoint = pending && s.dwCurrentState == state ? s.dwCheckPoint + 1 : (pending ? 1 : 0);
  s.dwCurrentState = state;
  // A stop is accepted from the manager only while running; in the pending states the manager is
  // told that no control is taken.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWaitHint = wait_hint;
  if (g_service.run_as_service && g_service.status_handle) SetServiceStatus(g_service.status_handle, &s);
}

void Report(DWORD state, DWORD wait_hint = 0) {
  std::lock_guard<std::mutex> lock(g_mu);
  ReportLocked(state, wait_hint);
}

// Asks the loop to end (at once when it runs, else as soon as it starts).
void RequestStop() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_stop_requested = true;
  // Under g_mu either the thread is known and gets the message here, or RunMessageLoop finds the
  // flag when it records its thread. Without the shared lock a stop could fall between the two.
  if (g_service.loop_thread) PostThreadMessageW(g_service.loop_thread, WM_QUIT, 0, 0);
}

// The stop signals: blocked in every thread and taken by one that turns them into the stop control.
void WatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // New threads inherit this mask, so it has to be set before the process starts any other thread;
  // otherwise a signal could reach one that does not block it and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is captured by copy because this function returns while the detached thread goes on
  // using it.
  std::thread([set] {
    int signo = 0;
    while (sigwait(&set, &signo) == 0) {
      std::fprintf(stderr, "%s: stopping (signal %d)\n", Utf8(g_service.service_name).c_str(), signo);
      ServiceControlHandler(SERVICE_CONTROL_STOP);
    }
  }).detach();
}

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating NUL, so one byte is kept back for the one added below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = 0;
  return path;
}

// ---- start-up work on the name space ----

bool BoundPools(std::vector<std::u16string>* pools) {
  // Starts with room for 32 names and grows on demand. False means the list could not be read,
  // which the caller must be able to tell from an empty list.
  std::vector<_qlresourcename> names(32);
  for (;;) {
    ULONG bytes = ULONG(names.size() * sizeof(_qlresourcename)), count = 0;
    ULONG s = QlListResource(nullptr, QL_LIST_POOLS, names.data(), &bytes, &count);
    // Asks again only when the size wanted exceeds the room offered, so every retry grows the
    // vector and the loop cannot spin. If 40 names are wanted, the room becomes 41, one spare for
    // a pool that appears in between.
    if (s == QL_BUFFER_TOO_SMALL && bytes > names.size() * sizeof(_qlresourcename)) {
      names.resize(bytes / sizeof(_qlresourcename) + 1);
      continue;
    }
    if (s == QL_NO_POOLS) return true;
    if (s != 0) return false;
    for (ULONG i = 0; i < count && i < names.size(); ++i) {
      // Ends the name at 32 characters at most, so that reading it as a string stops inside the
      // record.
      names[i].Name[32] = 0;
      pools->emplace_back(names[i].Name);
    }
    return true;
  }
}

// Answers kAbsent only when the driver says that it has no such name. A failed query, or a name
// held by another pool, gives kUnknown, so doubt is not taken for absence.
DriverView::Presence LookUp(const std::u16string& pool, ULONG type, const std::u16string& name, WCHAR* letter) {
  using P = DriverView::Presence;
  *letter = 0;
  if (type == kEntryPool) return P::kPresent;  // only records of bound pools are looked up
  WCHAR owner[33] = {};
  ULONG s = QlQueryNameSpace(name.c_str(), owner);
  if (s == QL_NO_SUCH_NAME) return P::kAbsent;
  // QL_NAME_ALREADY_USED is the good answer here: the name exists and `owner` holds its pool.
  if (s != QL_NAME_ALREADY_USED || !EqualNoCase(owner, pool)) return P::kUnknown;
  _qlgetresource r{};
  ULONG kind = type == kEntrySnapshot ? QL_RESOURCE_SNAPSHOT : QL_RESOURCE_VIRTUAL_DISK;
  if (QlGetResourceInfo(pool.c_str(), kind, name.c_str(), sizeof r, &r) != 0) return P::kUnknown;
  const WCHAR* drive = type == kEntrySnapshot ? r.geql.geSnapInfo.gsnpiDriveString : r.geql.gePrimaryInfo.gsnpiDriveString;
  *letter = drive[0];
  return P::kPresent;
}

bool ReleaseUnit(const GUID& id) {
  storageinfo unit{};
  unit.gsiUnitId = id;
  if (QlGetUnitByGuid(unit.gsiUnitId, &unit.gsiUnitNumber) != 0) return true;  // not on this node
  // Only QL_DISK_IN_USE counts as not released; any other status, failures included, answers true.
  return QlReleaseStorageUnit(&unit) != QL_DISK_IN_USE;
}

// Reserves again every unit the name space records as reserved; failures skip the unit.
void ReReserveStorageUnits() {
  DWORD count = 0;
  // Called without room just to learn the count. With 12 records it answers ERROR_MORE_DATA and
  // the room becomes 22; the ten spare places take entries added before the second call.
  DWORD s = ListReservedStorageUnits(nullptr, 0, &count);
  size_t room;
  if (s == ERROR_SUCCESS) {
    room = 10;
  } else if (s == ERROR_MORE_DATA) {
    room = size_t(count) + 10;
  } else {
    return;
  }
  std::vector<NamespaceRecord> records(room);
  if (ListReservedStorageUnits(records.data(), DWORD(room), &count) != ERROR_SUCCESS) return;
  for (DWORD i = 0; i < count; ++i) {
    storageinfo unit{};
    unit.gsiUnitId = records[i].UnitId;
    if (QlGetUnitByGuid(unit.gsiUnitId, &unit.gsiUnitNumber) == 0) QlReserveStorageUnit(&unit);
  }
}

}  // namespace

// Copies what fits and always ends it with a NUL when there is room: "Vyrmgrs" with room 4 gives
// "Vyr" and returns 3. An unknown id gives an empty string and 0.
int LoadProgramString(UINT id, WCHAR* buffer, int room) {
  for (const ProgramString& s : kStrings) {
    if (s.id != id) continue;
    std::u16string_view text(s.text);
    if (room <= 0) return 0;
    size_t n = std::min(text.size(), size_t(room - 1));
    std::copy(text.begin(), text.begin() + n, buffer);
    buffer[n] = 0;
    return int(n);
  }
  if (room > 0) buffer[0] = 0;
  return 0;
}

Option ParseCommandLine(const std::vector<std::string>& args) {
  std::u16string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += u' ';
    line += FromUtf8(a);
  }
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != u'-' && line[i] != u'/') continue;
    // The option must be all that is left of the joined line, in either case. "x /cluster" is
    // taken as kCluster and "--Service" matches at its second dash, but "/Service now" matches
    // nothing.
    std::u16string_view rest = std::u16string_view(line).substr(i + 1);
    if (EqualNoCase(rest, u"UnregService")) return Option::kUnregService;
    if (EqualNoCase(rest, u"Service")) return Option::kService;
    if (EqualNoCase(rest, u"Cluster")) return Option::kCluster;
  }
  return Option::kNone;
}

DWORD InstallService(bool cluster) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    // Read before ShowError, whose own calls could replace the last error.
    DWORD e = GetLastError();
    ShowError("Couldn't open service manager");
    return e;
  }
  DWORD e = ERROR_SUCCESS;
  if (SC_HANDLE existing = OpenServiceW(manager, g_service.service_name, SERVICE_QUERY_STATUS)) {
    CloseServiceHandle(existing);  // installed already
  } else {
    std::u16string path = FromUtf8(SelfPath());
    // A list of names, each ending in a NUL, and one more.
    std::u16string dependencies = cluster ? std::u16string(u"ClusSVC") : std::u16string(u"RPCSS");
    dependencies.push_back(u'\0');
    dependencies.push_back(u'\0');
    // The path carries no arguments, so the manager starts the program without an option, which is
    // how VyrmgrsMain knows that it is to serve.
    SC_HANDLE service = CreateServiceW(manager, g_service.service_name, g_service.display_name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       path.c_str(), nullptr, nullptr, dependencies.c_str(), nullptr, nullptr);
    if (!service) {
      e = GetLastError();
      ShowError("Couldn't create service");
    } else {
      CloseServiceHandle(service);
    }
  }
  CloseServiceHandle(manager);
  return e;
}

DWORD UninstallService() {
  // Looks with few rights first, so that a node without the service answers success even to a
  // caller who may not open the manager with full access.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    DWORD e = GetLastError();
    ShowError("Couldn't open service manager");
    return e;
  }
  SC_HANDLE probe = OpenServiceW(manager, g_service.service_name, SERVICE_QUERY_STATUS);
  if (!probe) {
    CloseServiceHandle(manager);
    return ERROR_SUCCESS;  // not installed
  }
  CloseServiceHandle(probe);
  CloseServiceHandle(manager);
  manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    DWORD e = GetLastError();
    ShowError("Couldn't open service manager");
    return e;
  }
  SC_HANDLE service = OpenServiceW(manager, g_service.service_name, SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS);
  if (!service) {
    DWORD e = GetLastError();
    ShowError("Couldn't open service");
    CloseServiceHandle(manager);
    return e;
  }
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);  // a service that does not run has nothing to stop
  DWORD e = ERROR_SUCCESS;
  if (!DeleteService(service)) {
    e = GetLastError();
    ShowError("Service could not be deleted");
  }
  // Closed before the wait below, since a service marked for deletion stays as long as a handle to
  // it is open, this one included.
  CloseServiceHandle(service);
  // A running service is deleted once it has stopped: wait for that, so that an installation that
  // follows finds the name free.
  auto deadline = std::chrono::steady_clock::now() + kUninstallWait;
  while (e == ERROR_SUCCESS) {
    SC_HANDLE s = OpenServiceW(manager, g_service.service_name, SERVICE_QUERY_STATUS);
    if (!s) break;
    CloseServiceHandle(s);
    if (std::chrono::steady_clock::now() > deadline) {
      // The deletion was accepted but the service is still there after 60 seconds. Answering an
      // error keeps VyrmgrsMain from installing over a name that is still taken.
      e = ERROR_SERVICE_MARKED_FOR_DELETE;
      ShowError("Service could not be deleted");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  CloseServiceHandle(manager);
  return e;
}

RPC_STATUS StartRpcServer() {
  if (g_service.rpc_started) return RPC_S_OK;
  // The name space is repaired and the units reserved before Listen, so no remote call works on
  // entries while they are being put right.
  DriverView view{BoundPools, LookUp, ReleaseUnit};
  RecoverNamespaceEntries(view);
  ReleaseAbandonedUnits(view);
  ReReserveStorageUnits();

  // The caller's identity is always the one its socket reported; no authentication service to register.
  auto server = std::make_unique<zhk::rpc::Server>();
  RPC_STATUS s = server->UseEndpoint(registry::NodeRoot(), zhk::vyrmgr::kVyrmgrEndpoint);
  if (s == RPC_S_OK) {
    s = server->RegisterInterface(&zhk::vyrmgr::VyrmgrRpcServerInterface(), g_table, &zhk::vyrmgr::AuthorizeCaller);
  }
  if (s == RPC_S_OK) {
    zhk::rpc::ServerOptions options;
    options.max_calls = 20;
    options.listen_threads = 3;
    options.privileged = &zhk::vyrmgr::IsNodeAdministrator;
    s = server->Listen(options);
  }
  // Each step above runs only if the one before succeeded, so `s` holds the first failure. The
  // server is still local here and is destroyed on return, leaving g_server empty.
  if (s != RPC_S_OK) {
    server->Stop();
    return s;
  }
  g_server = std::move(server);
  g_service.rpc_started = true;
  return RPC_S_OK;
}

// Does nothing when the server never started. It touches g_server without g_mu, which holds
// because the loop thread does the starting and then waits for the task that runs this.
void StopRpcServer() {
  if (!g_service.rpc_started) return;
  g_server->Stop();  // waiting calls end through their stop tokens; every call gets its reply
  g_server.reset();
  g_service.rpc_started = false;
}

void RunMessageLoop() {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts to it
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_service.loop_thread = GetCurrentThreadId();
    if (g_stop_requested) PostThreadMessageW(g_service.loop_thread, WM_QUIT, 0, 0);
  }
  // A stop that arrives during the start waits in the queue as WM_QUIT, and the message loop below
  // then ends at once.
  if (RPC_STATUS s = StartRpcServer(); s != RPC_S_OK) {
    std::string text = "cannot serve " + ToUtf8(zhk::vyrmgr::kVyrmgrEndpoint) + " (RPC status " +
                       std::to_string(s) + ")";
    ShowError(text.c_str());
    std::lock_guard<std::mutex> lock(g_mu);
    // This code tells the manager to read dwServiceSpecificExitCode; both go out with the
    // SERVICE_STOPPED report that ServiceMain sends after this returns.
    g_service.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_service.status.dwServiceSpecificExitCode = DWORD(s);
    g_exit_code = 1;
    return;
  }
  Report(SERVICE_RUNNING);
  std::fprintf(stderr, "%s: serving %s\n", Utf8(g_service.service_name).c_str(),
               ToUtf8(zhk::vyrmgr::kVyrmgrEndpoint).c_str());
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);

  // The calls in flight finish beside this thread, which tells the manager that the stop goes on.
  Report(SERVICE_STOP_PENDING, kStopHintMs);
  // std::launch::async is needed: a deferred task would never become ready in wait_for, and the
  // loop below would not end.
  auto stopped = std::async(std::launch::async, StopRpcServer);
  while (stopped.wait_for(kCheckPointEvery) != std::future_status::ready) Report(SERVICE_STOP_PENDING, kStopHintMs);
  stopped.get();
}

// Called by the dispatcher or by the signal thread. It only reports and posts, leaving the
// shutdown itself to the loop thread.
void ServiceControlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, kStopHintMs);
    RequestStop();
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    // Sends the last status again as it stands, without counting a check point.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_service.run_as_service && g_service.status_handle) SetServiceStatus(g_service.status_handle, &g_service.status);
  }
}

void ServiceMain(DWORD, WCHAR**) {
  g_service.status.dwCurrentState = SERVICE_START_PENDING;
  // Comes before any report, because SetServiceStatus needs the handle it returns.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(g_service.service_name, ServiceControlHandler);
  if (!handle) {
    g_exit_code = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_service.status_handle = handle;
    g_service.status.dwWin32ExitCode = 0;
    g_service.status.dwServiceSpecificExitCode = 0;
    g_service.status.dwCheckPoint = 0;
    g_service.status.dwWaitHint = 0;
    ReportLocked(SERVICE_START_PENDING, kStartHintMs);
  }
  RunMessageLoop();
  // Sent last, when the server is down, since the process may end as soon as the manager knows the
  // service has stopped.
  Report(SERVICE_STOPPED);
}

int RunService() {
  g_service.run_as_service = true;
  SERVICE_TABLE_ENTRYW table[] = {{g_service.service_name, ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
  // when the manager did not start the process, and the loop then runs on this thread.
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::string text = "the service controller refused the service (error " + std::to_string(GetLastError()) + ")";
      ShowError(text.c_str());
      return 1;
    }
    g_service.run_as_service = false;  // started by hand
    RunMessageLoop();
  }
  return g_exit_code;
}

int VyrmgrsMain(int argc, char** argv, const zhk::vyrmgr::VyrmgrRpcEpv* table) {
  g_table = table;
  g_service = VyrmgrsService{};
  LoadProgramString(IDS_SERVICE_NAME, g_service.service_name, 256);
  LoadProgramString(IDS_DISPLAY_NAME, g_service.display_name, 256);
  g_service.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  // A write to a connection that the peer has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  if (AnswerHelp(argc, argv,
                 "usage: VYRMGRS                  the management service (run by the service manager)\n"
                 "       VYRMGRS /Service         installs it as an automatic service\n"
                 "       VYRMGRS /Cluster         installs it as a service that depends on the cluster service\n"
                 "       VYRMGRS /UnregService    removes the service\n")) {
    return 0;
  }
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Option option = ParseCommandLine(args);
  // Words without one of the options are a mistake, not a request to serve.
  if (option == Option::kNone && !args.empty()) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return UsageError("VYRMGRS", "not an option it takes: " + line);
  }
  if (option == Option::kUnregService) return UninstallService() == ERROR_SUCCESS ? 0 : 1;
  if (option == Option::kService || option == Option::kCluster) {
    // An earlier installation is removed first, because InstallService leaves an existing service
    // as it is; changing from /Service to /Cluster would otherwise keep the old dependency.
    if (UninstallService() != ERROR_SUCCESS) return 1;
    return InstallService(option == Option::kCluster) == ERROR_SUCCESS ? 0 : 1;
  }
  WatchStopSignals();
  return RunService();
}

}  // namespace zhk::vyrmgrs
