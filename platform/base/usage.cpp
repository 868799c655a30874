#include "base/usage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace zhk {

bool IsHelpArgument(const char* arg) {
  return arg && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0);
}

bool AnswerHelp(int argc, char** argv, const char* usage, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    if (IsHelpArgument(argv[i])) {
      std::fputs(usage, out);
      std::fflush(out);
      return true;
    }
  }
  return false;
}

int UsageError(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\ntry %s --help\n", program, what.c_str(), program);
  return 2;
}

namespace {

const char* g_program = nullptr;
int g_output_error = 0;  // the first failed write that did not go through stdio

void IgnorePipeSignal(int) {}

// Why an earlier write of standard output failed, when stdio did not keep it: a write of nothing fails
// the same way on a closed output or a full device, and a pipe whose reader went away shows poll an
// error. 0 when neither tells.
int ReasonOfFailedOutput() {
  errno = 0;
  if (write(STDOUT_FILENO, "", 0) < 0) return errno;
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&output, 1, 0) == 1 && (output.revents & POLLERR)) return EPIPE;
  return 0;
}

// Run by exit: writes what stdio still holds of standard output and reports any write that failed.
void CheckStandardOutput(int status, void*) {
  errno = 0;
  int error = g_output_error;
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed && error == 0) error = errno;
  if (flushed && !std::ferror(stdout) && error == 0) return;
  if (error == 0) error = ReasonOfFailedOutput();
  if (error) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", g_program, std::strerror(error));
  } else {
    std::fprintf(stderr, "%s: cannot write standard output\n", g_program);
  }
  std::fflush(stderr);
  if (status == 0) _exit(1);
}

}  // namespace

void GuardStandardStreams(const char* program) {
  // Lowest numbers first: open answers the lowest free one, the closed stream's own.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  struct sigaction pipe_signal {};
  pipe_signal.sa_handler = IgnorePipeSignal;  // a handler, not SIG_IGN: exec gives the default back
  sigemptyset(&pipe_signal.sa_mask);
  pipe_signal.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_signal, nullptr);
  if (!g_program) on_exit(CheckStandardOutput, nullptr);
  g_program = program;
}

void NoteStandardOutputFailure(int error) {
  if (g_output_error == 0) g_output_error = error ? error : EIO;
}

namespace {

constexpr int kChangeSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_change_depth = 0;
volatile sig_atomic_t g_change_signal = 0;  // the first signal that came during the change
struct sigaction g_change_previous[3];
char g_change_notice[192];
std::size_t g_change_notice_size = 0;

void DeferChangeSignal(int signo) {
  if (g_change_signal != 0) {
    // The second: at once, by its default action once this handler returns (it is blocked here).
    signal(signo, SIG_DFL);
    raise(signo);
    return;
  }
  g_change_signal = signo;
  if (write(STDERR_FILENO, g_change_notice, g_change_notice_size) < 0) {
  }
}

}  // namespace

ChangeUnderWay::ChangeUnderWay(const char* program) {
  if (g_change_depth++ > 0) return;
  g_change_signal = 0;
  int n = std::snprintf(g_change_notice, sizeof g_change_notice,
                        "%s: finishing the change under way; a second interrupt stops it half made\n", program);
  g_change_notice_size = n < 0 ? 0 : std::min(std::size_t(n), sizeof g_change_notice - 1);
  struct sigaction defer {};
  defer.sa_handler = DeferChangeSignal;
  defer.sa_flags = SA_RESTART;
  sigemptyset(&defer.sa_mask);
  for (int signo : kChangeSignals) sigaddset(&defer.sa_mask, signo);
  for (std::size_t i = 0; i < std::size(kChangeSignals); ++i) {
    sigaction(kChangeSignals[i], nullptr, &g_change_previous[i]);
    if (g_change_previous[i].sa_handler != SIG_IGN) sigaction(kChangeSignals[i], &defer, nullptr);
  }
}

ChangeUnderWay::~ChangeUnderWay() {
  if (--g_change_depth > 0) return;
  for (std::size_t i = 0; i < std::size(kChangeSignals); ++i) sigaction(kChangeSignals[i], &g_change_previous[i], nullptr);
  const int signo = g_change_signal;
  g_change_signal = 0;
  if (signo == 0) return;
  std::fflush(stdout);
  raise(signo);
}

}  // namespace zhk
