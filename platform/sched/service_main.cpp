// zhk-schedule: the Schedule service of a node (see sched/service.h). zhk-node starts it as the
// automatic service "Schedule" with ZHK_NODE_ROOT set and a control channel: the service reports
// start pending, running, stop pending and stopped, and the stop control stops it. Started by hand
// (no control channel) it runs in the foreground. Either way SIGTERM, SIGINT or SIGHUP stop it the
// same orderly way as the stop control: the interface closes, running jobs get the stop time-out to
// end, then are ended. The time zone is TZ, else the system's, read once at start. Exits 0 after a
// stop, 1 when it cannot start.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "registry/store.h"
#include "sched/service.h"
#include "win32/errors.h"
#include "win32/services.h"

namespace {

constexpr DWORD kStartHintMs = 10000;  // loading the jobs and opening the interface
constexpr DWORD kStopMarginMs = 5000;  // closing the interface, ending jobs past the time-out

zhk::registry::Store* g_store = nullptr;
zhk::sched::ServiceOptions g_options;
int g_exit = 0;
int g_signal_fd = -1;   // the stop signals
int g_control_fd = -1;  // written by the stop control

std::mutex g_status_mu;
SERVICE_STATUS_HANDLE g_handle = nullptr;  // null in the foreground
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};

void Report(DWORD state, DWORD wait_hint, DWORD exit_code = 0) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  if (!g_handle) return;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 1 : 0;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_handle, &g_status);
}

DWORD StopHintMs() { return g_options.stop_timeout_ms + kStopMarginMs; }

// Waits for a stop signal or the stop control.
void WaitForStop() {
  pollfd fds[2] = {{g_signal_fd, POLLIN, 0}, {g_control_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  signalfd_siginfo info{};
  if (fds[0].revents && read(g_signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    std::fprintf(stderr, "zhk-schedule: stopping (signal %u)\n", info.ssi_signo);
  } else {
    std::fprintf(stderr, "zhk-schedule: stopping (stop control)\n");
  }
}

// Starts the service, serves until a stop, then stops it: the one path of both ways of running.
void Run() {
  Report(SERVICE_START_PENDING, kStartHintMs);
  zhk::sched::ScheduleService service(g_store, g_options);
  std::string why;
  if (DWORD e = service.Start(&why); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-schedule: %s\n", why.c_str());
    g_exit = 1;
    Report(SERVICE_STOPPED, 0, e);
    return;
  }
  std::fprintf(stderr, "zhk-schedule: serving the jobs of %s%s\n", g_options.root.c_str(),
               service.test_clock() ? " on the test clock" : "");
  Report(SERVICE_RUNNING, 0);
  WaitForStop();
  Report(SERVICE_STOP_PENDING, StopHintMs());
  service.Stop();
  Report(SERVICE_STOPPED, 0);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, StopHintMs());
    uint64_t one = 1;
    if (write(g_control_fd, &one, sizeof one) < 0) {
    }
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    std::lock_guard<std::mutex> lock(g_status_mu);
    SetServiceStatus(g_handle, &g_status);
  }
}

void ServiceMain(DWORD, WCHAR** argv) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!handle) {
    std::fprintf(stderr, "zhk-schedule: no control handler (error %u)\n", GetLastError());
    g_exit = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_handle = handle;
  }
  Run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: zhk-schedule (run by zhk-node with ZHK_NODE_ROOT set)\n");
    return 2;
  }
  tzset();
  const std::string root = zhk::registry::NodeRoot();
  g_store = zhk::registry::NodeStore();
  if (!g_store) {
    std::fprintf(stderr, "zhk-schedule: no node registry at %s\n", root.c_str());
    return 1;
  }
  // Blocked before any thread starts, so that every thread leaves them to the signal descriptor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(027);
  g_signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  g_control_fd = eventfd(0, EFD_CLOEXEC);
  if (g_signal_fd < 0 || g_control_fd < 0) {
    std::perror("zhk-schedule: signalfd/eventfd");
    return 1;
  }

  g_options.root = root;
  g_options.owner_uid = geteuid();
  WCHAR name[] = u"Schedule";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "zhk-schedule: the service controller refused the service (error %u)\n", GetLastError());
      return 1;
    }
    Run();  // started by hand
  }
  return g_exit;
}
