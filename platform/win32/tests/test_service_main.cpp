// A small service program for the tests, shaped as the suite's services are: the dispatcher runs
// ServiceMain, whose thread runs a message loop until the stop control posts WM_QUIT.
//
//   zhk_test_service [--journal FILE] [--start-steps N] [--stop-steps N] [--ignore-stop] [--ignore-term]
//                    [--exit-code N] [--linger-ms N]
//
// --journal appends "<name> running", "<name> stopping", "<name> control <n>" and "<name> stopped"
// lines to FILE. --start-steps and --stop-steps report that many pending check points, 200 ms apart,
// with a wait hint of 1 s. --ignore-stop accepts the stop control but does nothing with it;
// --ignore-term ignores SIGTERM too. --linger-ms keeps the program that long after it reported
// itself stopped. Started without the service controller it prints
// "foreground: error <n>" and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/msgqueue.h"
#include "win32/services.h"

namespace {

std::string g_journal;
std::string g_name;
int g_start_steps = 0;
int g_stop_steps = 0;
bool g_ignore_stop = false;
DWORD g_exit_code = 0;
int g_linger_ms = 0;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
DWORD g_loop_thread = 0;

void Journal(const std::string& what) {
  if (g_journal.empty()) return;
  std::string line = g_name + " " + what + "\n";
  int fd = open(g_journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

void Report(DWORD state, DWORD check_point, DWORD wait_hint) {
  g_status.dwCurrentState = state;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = wait_hint;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_handle, &g_status);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    if (g_ignore_stop) return;
    Journal("stopping");
    Report(SERVICE_STOP_PENDING, 1, 1000);
    PostThreadMessageW(g_loop_thread, WM_QUIT, 0, 0);
  } else if (control >= 128) {
    Journal("control " + std::to_string(control));
  }
}

void ServiceMain(DWORD, WCHAR** argv) {
  g_name = zhk::ToUtf8(argv[0]);
  g_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_handle) return;
  for (int i = 1; i <= g_start_steps + 1; ++i) {
    Report(SERVICE_START_PENDING, DWORD(i), 1000);
    if (i <= g_start_steps) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  g_loop_thread = GetCurrentThreadId();
  Report(SERVICE_RUNNING, 0, 0);
  Journal("running");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  for (int i = 2; i <= g_stop_steps + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Report(SERVICE_STOP_PENDING, DWORD(i), 1000);
  }
  Journal("stopped");
  g_status.dwServiceSpecificExitCode = g_exit_code;
  g_status.dwWin32ExitCode = g_exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--journal" && i + 1 < argc) {
      g_journal = argv[++i];
    } else if (a == "--start-steps" && i + 1 < argc) {
      g_start_steps = std::atoi(argv[++i]);
    } else if (a == "--stop-steps" && i + 1 < argc) {
      g_stop_steps = std::atoi(argv[++i]);
    } else if (a == "--exit-code" && i + 1 < argc) {
      g_exit_code = DWORD(std::atoi(argv[++i]));
    } else if (a == "--linger-ms" && i + 1 < argc) {
      g_linger_ms = std::atoi(argv[++i]);
    } else if (a == "--ignore-stop") {
      g_ignore_stop = true;
    } else if (a == "--ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else {
      std::fprintf(stderr, "zhk_test_service: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  WCHAR name[] = u"TestService";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("foreground: error %u\n", GetLastError());
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(g_linger_ms));
  return 0;
}
