// Runs the offline pool checker (ql-poolcheck, a program apart from the driver) on unit images.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qltest {

struct PoolCheckRun {
  int exit = -1;    // the checker's exit code; -1 when it could not run
  std::string out;  // its report
};

inline PoolCheckRun RunPoolCheck(const std::vector<std::string>& images,
                                 const std::string& program = QL_POOLCHECK_PATH) {
  PoolCheckRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = {program};
  args.insert(args.end(), images.begin(), images.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, size_t(got));
  close(fds[0]);
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qltest
