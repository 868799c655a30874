/*
 * Runs one program either as a service under the service controller or in the foreground when it
 * was started by hand. RunServiceProgram blocks the stop signals, opens a signalfd and an eventfd,
 * and enters the dispatcher, which calls ServiceMain; both ways of running end in Run, which
 * starts the program, waits and stops it. A stop comes as a signal or as Handler's write to the
 * eventfd, and one poll wakes on either. Handler and Run share the status record under a mutex,
 * and failures inside Run or ServiceMain reach the caller through g_exit.
 */
#include "win32/service_program.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/services.h"

namespace zhk::win32 {
namespace {

const ServiceProgram* g_program = nullptr;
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
  // Stop is accepted in the running state alone, so the controller sends none while the program is
  // still starting or already stopping.
  g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 1 : 0;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_handle, &g_status);
}

// Waits for a stop signal or the stop control.
void WaitForStop() {
  pollfd fds[2] = {{g_signal_fd, POLLIN, 0}, {g_control_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  signalfd_siginfo info{};
  if (fds[0].revents && read(g_signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    std::fprintf(stderr, "%s: stopping (signal %u)\n", g_program->program, info.ssi_signo);
  } else {
    std::fprintf(stderr, "%s: stopping (stop control)\n", g_program->program);
  }
}

// Starts the service, serves until a stop, then stops it: the one path of both ways of running.
void Run() {
  Report(SERVICE_START_PENDING, g_program->start_hint_ms);
  std::string why;
  // A failed start reports stopped with the start's own error code and makes the process exit with
  // 1; stop() is not called for it.
  if (DWORD e = g_program->start(&why); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", g_program->program, why.c_str());
    g_exit = 1;
    Report(SERVICE_STOPPED, 0, e);
    return;
  }
  Report(SERVICE_RUNNING, 0);
  WaitForStop();
  Report(SERVICE_STOP_PENDING, g_program->stop_hint_ms);
  g_program->stop();
  Report(SERVICE_STOPPED, 0);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, g_program->stop_hint_ms);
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
    std::fprintf(stderr, "%s: no control handler (error %u)\n", g_program->program, GetLastError());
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

int RunServiceProgram(const ServiceProgram& program) {
  g_program = &program;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  // Blocked before the dispatcher runs, because threads inherit the mask: in a thread that left
  // SIGTERM unblocked, its default action would end the process before stop() ran.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(027);
  g_signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  g_control_fd = eventfd(0, EFD_CLOEXEC);
  if (g_signal_fd < 0 || g_control_fd < 0) {
    std::fprintf(stderr, "%s: signalfd/eventfd failed\n", program.program);
    return 1;
  }
  std::u16string name = program.service;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    // This error means that no controller launched the process, which is the normal case at a
    // shell; other errors end the program.
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "%s: the service controller refused the service (error %u)\n", program.program,
                   GetLastError());
      return 1;
    }
    Run();  // started by hand
  }
  return g_exit;
}

}  // namespace zhk::win32
