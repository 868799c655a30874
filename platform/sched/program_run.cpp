#include "sched/program_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::sched {
namespace {

// Copies a run's output from its pipe into the job's log, keeping each log file at most `cap` bytes:
// a full log moves to <log>.1 (replacing the one there) and a new one begins.
struct OutputCopy {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Waits up to timeout for the copy to reach the end of the output (every writer gone).
  void WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, timeout, [&] { return done; });
  }
};

void CopyOutput(int fd, const std::string& log, uint64_t cap, const std::shared_ptr<OutputCopy>& state) {
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  struct stat st {};
  uint64_t size = out >= 0 && fstat(out, &st) == 0 ? uint64_t(st.st_size) : 0;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t off = 0; off < size_t(n);) {
      if (size >= cap) {
        if (out >= 0) close(out);
        rename(log.c_str(), (log + ".1").c_str());
        out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
        size = 0;
      }
      size_t k = std::min<size_t>(size_t(n) - off, size_t(cap - size));
      if (out >= 0 && write(out, buf + off, k) < 0) {
        // The log cannot be written: the output is dropped, the run goes on.
      }
      off += k;
      size += k;
    }
  }
  close(fd);
  if (out >= 0) close(out);
  std::lock_guard<std::mutex> lock(state->mu);
  state->done = true;
  state->cv.notify_all();
}

class ProcessRun final : public Run {
 public:
  ProcessRun(HANDLE process, std::shared_ptr<OutputCopy> copy) : process_(process), copy_(std::move(copy)) {}
  ~ProcessRun() override { CloseHandle(process_); }
  bool Ended(DWORD* exit_code) override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code) || code == STILL_ACTIVE) return false;
    // The output is in the log once the program has ended, unless a program it left behind still
    // holds the pipe.
    copy_->WaitDone(std::chrono::seconds(2));
    *exit_code = code;
    return true;
  }
  bool Wait(DWORD timeout_ms) override { return WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0; }
  void Terminate() override { TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  std::shared_ptr<OutputCopy> copy_;
};

}  // namespace

DWORD StartLoggedProgram(const std::string& program, const std::vector<std::u16string>& args,
                         const std::string& directory, const std::string& log, uint64_t max_log_bytes,
                         std::unique_ptr<Run>* run, const std::optional<win32::ProcessUser>& user,
                         const std::vector<std::u16string>& environment) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  win32::ProcessOptions options;
  options.current_directory = FromUtf8(directory);
  // Opened by the new process before it runs the program: its own copy of the pipe's write end.
  options.stdout_path = options.stderr_path = FromUtf8("/proc/self/fd/" + std::to_string(pipe_fds[1]));
  options.append_output = true;
  options.detach_input = true;
  options.user = user;
  options.environment = environment;
  // Started from the file checked, and only when nobody but root (or this program's user) could
  // change it or a folder above it: the owner of a folder on the way could otherwise swap in a
  // program of their own between the look-up and the start.
  options.trusted_program = true;
  std::string refusal;
  options.refusal = &refusal;
  PROCESS_INFORMATION info{};
  BOOL started = win32::StartProcess(FromUtf8(program), args, options, &info);
  DWORD error = started ? 0 : GetLastError();
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s: %s not started: %s\n", program_invocation_short_name, program.c_str(), refusal.c_str());
  }
  close(pipe_fds[1]);
  if (!started) {
    close(pipe_fds[0]);
    return error;
  }
  CloseHandle(info.hThread);
  auto copy = std::make_shared<OutputCopy>();
  std::thread(CopyOutput, pipe_fds[0], log, max_log_bytes, copy).detach();
  *run = std::make_unique<ProcessRun>(info.hProcess, std::move(copy));
  return ERROR_SUCCESS;
}

std::vector<int64_t> LogIds(const std::string& folder, const std::string& prefix) {
  std::set<int64_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::size_t digits = 0;
    while (prefix.size() + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[prefix.size() + digits])))
      ++digits;
    const std::string rest = name.substr(prefix.size() + digits);
    if (digits == 0 || digits > 18 || (rest != ".log" && rest != ".log.1")) continue;
    ids.insert(std::stoll(name.substr(prefix.size(), digits)));
  }
  return {ids.begin(), ids.end()};
}

void RemoveLog(const std::string& folder, const std::string& prefix, int64_t id) {
  const std::string log = folder + "/" + prefix + std::to_string(id) + ".log";
  std::error_code ec;
  std::filesystem::remove(log, ec);
  std::filesystem::remove(log + ".1", ec);
}

}  // namespace zhk::sched
