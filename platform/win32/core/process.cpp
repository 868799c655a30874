// Programs started with posix_spawn (or, to run as another user, fork and exec), their handles,
// waits and exit codes.
#include "win32/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/trust.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/wait.h"

extern char** environ;

namespace zhk::win32 {
namespace {

DWORD ErrnoToWin32(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: case EISDIR: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_BUFFER_OVERFLOW;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    default: return ERROR_GEN_FAILURE;
  }
}

class ProcessObject final : public HandleObject, public Waitable {
 public:
  explicit ProcessObject(pid_t pid) : pid_(pid) {}
  ~ProcessObject() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      // The program outlives its handle; reap it when it ends so it does not stay a zombie.
      const pid_t pid = pid_;
      std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
  }
  const char* KindName() const override { return "Process"; }

  DWORD Wait(DWORD timeout_ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (Poll()) return WAIT_OBJECT_0;
      if (timeout_ms != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  DWORD ExitCode() { return Poll() ? exit_code_ : STILL_ACTIVE; }

  BOOL Terminate(DWORD code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return Fail(ERROR_ACCESS_DENIED);  // as the platform answers for an ended process
    if (!terminated_) {
      terminated_ = true;
      terminate_code_ = code;
    }
    kill(pid_, SIGKILL);
    return TRUE;
  }

  pid_t pid() const { return pid_; }

 private:
  // True once the program has ended (reaping it on the first call that sees it end).
  bool Poll() {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    if (WIFEXITED(status)) {
      exit_code_ = DWORD(WEXITSTATUS(status));
    } else if (terminated_) {
      exit_code_ = terminate_code_;
    } else {
      exit_code_ = DWORD(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    return true;
  }

  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ = false;
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
  DWORD exit_code_ = 0;
};

struct ThreadObject final : HandleObject {
  const char* KindName() const override { return "Thread"; }
};

bool ToNative(const std::u16string& text, std::string* out) {
  if (text.find(u'\0') != std::u16string::npos) return false;
  bool ok = true;
  *out = ToUtf8(text, &ok);
  return ok;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// What a program started as another user is given: everything prepared before the fork, so that
// the child between fork and exec makes system calls only (no allocation, no lock).
struct UserStart {
  const char* path;
  int program;  // the program's file, opened when it was checked (-1: `path` is started)
  bool script;  // the program is a script ("#!"), which its interpreter reads through "/dev/fd/N"
  char* const* argv;
  char* const* envp;
  const char* directory;  // nullptr: the caller's
  const char* out_path;   // nullptr: the caller's standard output
  const char* err_path;   // nullptr: the caller's standard error; == out_path: one file for both
  int out_flags;
  bool detach_input;
  int passed;  // the copy of the descriptor that becomes 3, or -1
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
};

// Opens `path` as descriptor `target` (not closed at exec). False with errno.
bool OpenOnto(const char* path, int flags, int target) {
  int fd = open(path, flags, 0640);
  if (fd < 0) return false;
  if (fd == target) return true;
  bool ok = dup2(fd, target) == target;
  close(fd);
  return ok;
}

// The child's end when a step failed: errno to the parent, exit 127.
[[noreturn]] void ChildFailed(int report) {
  int error = errno;
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// The child of StartAsUser: sets up its descriptors and signals as posix_spawn does, takes the user's
// ids, enters the directory and runs the program. On failure it writes errno to `report` and ends with 127.
[[noreturn]] void RunAsUserChild(const UserStart& s, int report) {
  auto fail = [report] { ChildFailed(report); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // some cannot change: no matter
  if (s.detach_input && !OpenOnto("/dev/null", O_RDONLY, 0)) fail();
  if (s.out_path && !OpenOnto(s.out_path, s.out_flags, 1)) fail();
  if (s.err_path && s.err_path == s.out_path) {
    if (dup2(1, 2) != 2) fail();
  } else if (s.err_path && !OpenOnto(s.err_path, s.out_flags, 2)) fail();
  if (s.passed >= 0 && dup2(s.passed, 3) != 3) fail();
  // Every other descriptor closes at exec (the report pipe is among them).
  const unsigned first = s.passed >= 0 ? 4 : 3;
  if (syscall(SYS_close_range, first, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = int(first); fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The ids, groups first, while this process may still change them; all three ids of each set, so
  // that the program cannot take the caller's back. A caller that is not root keeps its groups.
  if (geteuid() == 0 && syscall(SYS_setgroups, s.group_count, s.groups) != 0) fail();
  if (syscall(SYS_setresgid, s.gid, s.gid, s.gid) != 0) fail();
  if (syscall(SYS_setresuid, s.uid, s.uid, s.uid) != 0) fail();
  // The directory as the user: one it may not enter is refused, not entered on the caller's rights.
  if (s.directory && chdir(s.directory) != 0) fail();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.program >= 0) {
    // A script's interpreter is handed "/dev/fd/N": the checked file stays open for it.
    if (s.script) fcntl(s.program, F_SETFD, 0);
    syscall(SYS_execveat, s.program, "", s.argv, s.envp, AT_EMPTY_PATH);
  } else {
    execve(s.path, s.argv, s.envp);
  }
  ChildFailed(report);
}

// How long a child started by fork may take to reach exec.
constexpr std::chrono::seconds kExecBound{30};

// Starts the program of `s` as its user: fork, the child's set-up, exec. The pid, or -1 with the
// errno of the step that failed.
pid_t StartAsUser(const UserStart& s, int* error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  // No signal handler of this process may run in the child before its handlers are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    RunAsUserChild(s, report[1]);
  }
  *error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return -1;
  }
  // The pipe closes at exec: nothing to read means the program runs. A child that has neither run its
  // program nor reported within the bound is stuck before exec (a copy of this process with one
  // thread, its signals blocked): it is ended, not waited for for ever.
  const auto deadline = std::chrono::steady_clock::now() + kExecBound;
  int child_error = 0;
  ssize_t n = -1;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      close(report[0]);
      *error = ETIMEDOUT;
      return -1;
    }
    pollfd ready{report[0], POLLIN, 0};
    const int polled = poll(&ready, 1, int(left.count()));
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    while ((n = read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    break;
  }
  close(report[0]);
  if (n == ssize_t(sizeof child_error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = child_error;
    return -1;
  }
  return pid;
}

}  // namespace

BOOL StartProcess(const std::u16string& application_path, const std::vector<std::u16string>& arguments,
                  const ProcessOptions& options, PROCESS_INFORMATION* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *info = PROCESS_INFORMATION{};
  std::string path, directory, out_path, err_path;
  if (!ToNative(application_path, &path) || !ToNative(options.current_directory, &directory) ||
      !ToNative(options.stdout_path, &out_path) || !ToNative(options.stderr_path, &err_path)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsAbsolute(path) || (!directory.empty() && !IsAbsolute(directory)) ||
      (!out_path.empty() && !IsAbsolute(out_path)) || (!err_path.empty() && !IsAbsolute(err_path))) {
    return Fail(ERROR_BAD_PATHNAME);
  }
  std::vector<std::string> args{path};
  for (const std::u16string& a : arguments) {
    std::string native;
    if (!ToNative(a, &native)) return Fail(ERROR_INVALID_PARAMETER);
    args.push_back(std::move(native));
  }
  // The caller's environment, with the extra entries replacing those of the same name.
  std::map<std::string, std::string> env_map;
  std::vector<std::string> env_order;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!env_map.count(name)) env_order.push_back(name);
    env_map[name] = entry;
  }
  for (const std::u16string& e : options.environment) {
    std::string entry;
    if (!ToNative(e, &entry)) return Fail(ERROR_INVALID_PARAMETER);
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(ERROR_INVALID_PARAMETER);
    const std::string name = entry.substr(0, eq);
    if (!env_map.count(name)) env_order.push_back(name);
    env_map[name] = entry;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& name : env_order) envp.push_back(env_map[name].data());
  envp.push_back(nullptr);

  // A program checked as trusted starts from its checked file, through the fork path below (posix_spawn
  // has no way to start a file by its descriptor), as the caller.
  struct CloseProgram {
    int fd = -1;
    ~CloseProgram() {
      if (fd >= 0) close(fd);
    }
  } program;
  std::optional<ProcessUser> user = options.user;
  bool script = false;
  if (options.trusted_program) {
    std::string why;
    program.fd = OpenTrustedPath(path, "the program", &why);
    const int error = program.fd < 0 ? errno : 0;
    if (program.fd >= 0 && program.fd < 10) {  // clear of the descriptors the child sets up (0 to 3)
      const int high = fcntl(program.fd, F_DUPFD_CLOEXEC, 10);
      close(program.fd);
      program.fd = high;
      if (high < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    struct stat st {};
    if (program.fd >= 0 && (fstat(program.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      why = "the program " + path + " is not a regular file";
    }
    if (!why.empty()) {
      if (options.refusal) *options.refusal = why;
      return Fail(error == ENOENT || error == ENOTDIR ? ErrnoToWin32(error) : ERROR_ACCESS_DENIED);
    }
    const int peek = open(("/proc/self/fd/" + std::to_string(program.fd)).c_str(), O_RDONLY | O_CLOEXEC);
    char head[2] = {};
    script = peek >= 0 && read(peek, head, 2) == 2 && head[0] == '#' && head[1] == '!';
    if (peek >= 0) close(peek);
    if (!user) {
      ProcessUser self{geteuid(), getegid(), {}};
      const int count = getgroups(0, nullptr);
      self.groups.resize(count > 0 ? size_t(count) : 0);
      if (count > 0 && getgroups(count, self.groups.data()) != count) return Fail(ERROR_NOT_ENOUGH_MEMORY);
      user = std::move(self);
    }
  }

  if (user) {
    int passed = -1;
    if (options.pass_descriptor >= 0) {
      passed = fcntl(options.pass_descriptor, F_DUPFD_CLOEXEC, 4);
      if (passed < 0) return Fail(ERROR_INVALID_HANDLE);
    }
    UserStart s{path.c_str(),
                program.fd,
                script,
                argv.data(),
                envp.data(),
                directory.empty() ? nullptr : directory.c_str(),
                out_path.empty() ? nullptr : out_path.c_str(),
                err_path.empty() ? nullptr : err_path == out_path ? out_path.c_str() : err_path.c_str(),
                O_WRONLY | O_CREAT | (options.append_output ? O_APPEND : O_TRUNC),
                options.detach_input,
                passed,
                user->uid,
                user->gid,
                user->groups.data(),
                user->groups.size()};
    int error = 0;
    const pid_t pid = StartAsUser(s, &error);
    if (passed >= 0) close(passed);
    if (pid < 0) return Fail(ErrnoToWin32(error));
    info->hProcess = InsertHandle(std::make_shared<ProcessObject>(pid));
    info->hThread = InsertHandle(std::make_shared<ThreadObject>());
    info->dwProcessId = DWORD(pid);
    info->dwThreadId = DWORD(pid);
    return TRUE;
  }

  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  setup.actions_ok = true;
  if (posix_spawnattr_init(&setup.attr) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  setup.attr_ok = true;
  // The program starts with default signal handling and an empty signal mask, whatever this process
  // has set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = 0;
  const int out_flags = O_WRONLY | O_CREAT | (options.append_output ? O_APPEND : O_TRUNC);
  if (options.detach_input) rc |= posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!out_path.empty()) {
    rc |= posix_spawn_file_actions_addopen(&setup.actions, 1, out_path.c_str(), out_flags, 0640);
  }
  if (!err_path.empty() && err_path == out_path) {
    // One file for both: one open file, so that what the two streams write follows in order instead
    // of overwriting each other from two offsets.
    rc |= posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  } else if (!err_path.empty()) {
    rc |= posix_spawn_file_actions_addopen(&setup.actions, 2, err_path.c_str(), out_flags, 0640);
  }
  if (!directory.empty()) rc |= posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
  // A descriptor passed on goes to 3 through a copy above 3, so that dup2 never meets itself.
  int passed = -1;
  if (options.pass_descriptor >= 0) {
    passed = fcntl(options.pass_descriptor, F_DUPFD_CLOEXEC, 4);
    if (passed < 0) return Fail(ERROR_INVALID_HANDLE);
    rc |= posix_spawn_file_actions_adddup2(&setup.actions, passed, 3);
  }
  rc |= posix_spawn_file_actions_addclosefrom_np(&setup.actions, passed >= 0 ? 4 : 3);
  struct CloseCopy {
    int fd;
    ~CloseCopy() {
      if (fd >= 0) close(fd);
    }
  } close_copy{passed};
  if (rc != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);

  pid_t pid = 0;
  const int error = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (error != 0) return Fail(ErrnoToWin32(error));
  info->hProcess = InsertHandle(std::make_shared<ProcessObject>(pid));
  info->hThread = InsertHandle(std::make_shared<ThreadObject>());
  info->dwProcessId = DWORD(pid);
  info->dwThreadId = DWORD(pid);
  return TRUE;
}

}  // namespace zhk::win32

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  auto object = zhk::win32::ReferenceHandleAs<zhk::win32::ProcessObject>(process);
  if (object == nullptr) return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  if (exit_code == nullptr) return zhk::win32::Fail(ERROR_INVALID_PARAMETER);
  *exit_code = object->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, DWORD exit_code) {
  auto object = zhk::win32::ReferenceHandleAs<zhk::win32::ProcessObject>(process);
  if (object == nullptr) return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  return object->Terminate(exit_code);
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }
