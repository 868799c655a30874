// A registration and service program for the installation tools' tests.
//
//   setup_fixture_program [--log FILE] [--name SERVICE] [--exit N] [--hang] [--run MODE] SWITCH
//
// The registration switches append "<switch> <name>" to the log and exit with N (0 by default), or hang
// until killed with --hang:
//   /REGSERVER, /UNREGSERVER      nothing more
//   /SERVICE, /CLUSTER            create the service NAME (automatic start), its program this one with
//                                 "--run MODE" (MODE from --run, default "ok") and the log
//   /UNREGSERVICE                 delete the service NAME
// Run by the node as the service (--run): "ok" reports running until stopped; "never" stays start
// pending (wait hint 100 ms) until stopped; "exit" stops at once.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/services.h"

namespace {

std::string g_log, g_name = "SetupFixture", g_mode = "ok";
std::atomic<bool> g_stop{false};
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 100};

void Log(const std::string& line) {
  if (g_log.empty()) return;
  if (FILE* f = std::fopen(g_log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Report(DWORD state, DWORD hint) {
  g_status.dwCurrentState = state;
  g_status.dwWaitHint = hint;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  ++g_status.dwCheckPoint;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) g_stop = true;
}

void ServiceMain(DWORD, WCHAR**) {
  std::u16string name = zhk::FromUtf8(g_name);
  g_handle = RegisterServiceCtrlHandlerW(name.c_str(), Handler);
  if (g_mode == "exit") {
    Report(SERVICE_STOPPED, 0);
    return;
  }
  if (g_mode == "ok") Report(SERVICE_RUNNING, 0);
  Log("running " + g_name);
  while (!g_stop) {
    if (g_mode == "never") Report(SERVICE_START_PENDING, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Report(SERVICE_STOPPED, 0);
}

int CreateService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 2;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  std::u16string name = zhk::FromUtf8(g_name);
  SC_HANDLE service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, zhk::FromUtf8(self).c_str(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return GetLastError() == ERROR_SERVICE_EXISTS ? 0 : 2;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // The service's own arguments: how it runs and where it logs.
  std::vector<std::u16string> args = {u"--name", name, u"--run", zhk::FromUtf8(g_mode)};
  if (!g_log.empty()) {
    args.push_back(u"--log");
    args.push_back(zhk::FromUtf8(g_log));
  }
  HKEY key;
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0) return 2;
  std::u16string multi;
  for (const auto& a : args) multi += a + u'\0';
  multi += u'\0';
  LONG e = RegSetValueExW(key, u"Arguments", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          DWORD(multi.size() * sizeof(char16_t)));
  RegCloseKey(key);
  return e == 0 ? 0 : 2;
}

int DeleteService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 2;
  std::u16string name = zhk::FromUtf8(g_name);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), DELETE);
  int rc = 0;
  if (service) {
    if (!::DeleteService(service)) rc = 2;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  bool hang = false, run = false;
  std::string action;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) g_log = argv[++i];
    else if (a == "--name" && i + 1 < argc) g_name = argv[++i];
    else if (a == "--exit" && i + 1 < argc) exit_code = std::atoi(argv[++i]);
    else if (a == "--hang") hang = true;
    else if (a == "--run" && i + 1 < argc) {
      g_mode = argv[++i];
      run = action.empty();
    } else action = a;
  }
  if (run && action.empty()) {
    static std::u16string name = zhk::FromUtf8(g_name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  Log(action + " " + g_name);
  if (hang) {
    for (;;) pause();
  }
  int rc = 0;
  if (action == "/SERVICE" || action == "/CLUSTER") rc = CreateService();
  else if (action == "/UNREGSERVICE") rc = DeleteService();
  return rc ? rc : exit_code;
}
