// Starting programs: an absolute path and an argument vector, handed to the program as they are
// (posix_spawn; never a shell, never a command line that is split again). The process handle waits
// with WaitForSingleObject, answers GetExitCodeProcess and is closed with CloseHandle (closing it
// neither stops nor waits for the program; a finished program is reaped in the background).
//
// Exit codes: the program's exit status; a program ended by a signal answers 128 + the signal number,
// except after TerminateProcess, which makes it answer the code given there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

constexpr DWORD STILL_ACTIVE = 259;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // a handle of the program's first thread: only closed, never used
  DWORD dwProcessId;
  DWORD dwThreadId;
};

namespace zhk::win32 {

// The user a program runs as, in place of the caller's (the platform's CreateProcessAsUser): its
// user and group ids and its supplementary groups, all three ids of each set. Only root may give
// another user's.
struct ProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcessOptions {
  // Absolute directory to start in; empty: the caller's.
  std::u16string current_directory;
  // Absolute files that receive the program's output (created, else truncated or appended to; mode 0640); empty: the
  // caller's. Standard input is /dev/null when `detach_input` is set, else the caller's.
  std::u16string stdout_path;
  std::u16string stderr_path;
  // The output files are appended to instead of truncated.
  bool append_output = false;
  bool detach_input = true;
  // Extra "NAME=value" entries added to (or replacing those of) the caller's environment.
  std::vector<std::u16string> environment;
  // A descriptor of the caller that the program gets as its descriptor 3 (-1: none); a service's
  // control channel.
  int pass_descriptor = -1;
  // The user the program runs as; none: the caller's. The output files are opened as the caller,
  // before the program becomes that user; the directory is entered as that user.
  std::optional<ProcessUser> user;
  // The program runs with the caller's rights (a service the supervisor starts as root): it and every
  // folder above it must be beyond the reach of users other than root and the caller (base/trust.h),
  // and the file started is the file checked (FALSE with ERROR_ACCESS_DENIED otherwise, the reason
  // in `refusal`). A script's interpreter reads it through "/dev/fd/N", the one descriptor beyond
  // those above that such a program gets.
  bool trusted_program = false;
  std::string* refusal = nullptr;
};

// Starts `application_path` (absolute) with `arguments` as argv[1...] (argv[0] is the path). Only
// descriptors 0 to 2 (and 3, see pass_descriptor) reach the program. FALSE with: ERROR_BAD_PATHNAME for a relative path or
// directory, ERROR_INVALID_PARAMETER for a text holding a NUL or an environment entry without '=',
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED / ERROR_BAD_EXE_FORMAT when the
// program cannot be run (as `user`, when given: ERROR_ACCESS_DENIED too when this process may not
// become that user), ERROR_NOT_ENOUGH_MEMORY.
BOOL StartProcess(const std::u16string& application_path, const std::vector<std::u16string>& arguments,
                  const ProcessOptions& options, PROCESS_INFORMATION* info);

}  // namespace zhk::win32

// STILL_ACTIVE while the program runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
BOOL TerminateProcess(HANDLE process, DWORD exit_code);
DWORD GetCurrentProcessId();
