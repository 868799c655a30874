/*
 * Turns an 8-bit command line into a child process. SplitCommandLine cuts it into arguments and
 * refuses a program without an absolute path, and Start launches the result and hands back an open
 * process handle. RunAndWait holds that handle until the program ends or is killed, while
 * StartDetached closes it at once.
 */
#include "setup/common/run_program.h"

#include <cstdio>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/cmdline.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/memory.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::setup {

bool SplitCommandLine(const std::string& command_line, std::vector<std::u16string>* argv) {
  argv->clear();
  const std::u16string wide = FromAnsi(command_line);
  // CommandLineToArgvW answers an empty string with the running program's own path, so a blank
  // line has to be refused before the call.
  if (wide.find_first_not_of(u" \t") == std::u16string::npos) return false;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(wide.c_str(), &count);
  if (args == nullptr) return false;
  for (int i = 0; i < count; ++i) argv->push_back(args[i]);
  LocalFree(args);
  // For example, "/opt/a b/x" in double quotes followed by -v gives the two arguments /opt/a b/x
  // and -v and passes, while x -v is refused.
  if (argv->empty() || argv->front().empty() || argv->front()[0] != u'/') {
    argv->clear();
    return false;
  }
  return true;
}

std::string CommandLineProgram(const std::string& program) {
  if (program.find('"') != std::string::npos) return "";
  return program.find_first_of(" \t") == std::string::npos ? program : "\"" + program + "\"";
}

namespace {

DWORD Start(const std::string& command_line, PROCESS_INFORMATION* info) {
  std::vector<std::u16string> argv;
  if (!SplitCommandLine(command_line, &argv)) return ERROR_BAD_PATHNAME;
  const std::u16string program = argv.front();
  argv.erase(argv.begin());
  win32::ProcessOptions options;
  options.detach_input = true;
  // Registration runs as root: only a program no other user could change or put in its place.
  std::string refusal;
  options.trusted_program = true;
  options.refusal = &refusal;
  if (!win32::StartProcess(program, argv, options, info)) {
    // The error is read before anything is printed, since fprintf may change it.
    const DWORD error = GetLastError();
    if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
    return error;
  }
  CloseHandle(info->hThread);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD RunAndWait(const std::string& command_line, DWORD limit_ms, DWORD* exit_code) {
  PROCESS_INFORMATION info{};
  if (DWORD e = Start(command_line, &info)) return e;
  DWORD e = ERROR_SUCCESS;
  if (WaitForSingleObject(info.hProcess, limit_ms) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, 1);
    // Termination is not immediate; this second wait makes sure the program is gone before the
    // caller goes on.
    WaitForSingleObject(info.hProcess, INFINITE);
    e = ERROR_TIMEOUT;
  } else {
    GetExitCodeProcess(info.hProcess, exit_code);
  }
  CloseHandle(info.hProcess);
  return e;
}

DWORD StartDetached(const std::string& command_line) {
  PROCESS_INFORMATION info{};
  if (DWORD e = Start(command_line, &info)) return e;
  CloseHandle(info.hProcess);
  return ERROR_SUCCESS;
}

}  // namespace zhk::setup
