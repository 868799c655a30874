// Runs a program with variables added to the environment (ZHK_NODE_ROOT and ZHK_NODE_NAME make it a
// program of a node) and keeps its output apart, for end-to-end tests of programs on nodes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zhk::e2e {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Where a spawned program's standard output goes: kept for the outcome, closed, /dev/full, or a pipe
// whose reader has gone.
enum class Output { kKept, kClosed, kFull, kGoneReader };

// Runs `program` with `args`, `env` added to this process's environment and standard input from
// `input` (a file, or /dev/null); its output apart.
inline Outcome Spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& scratch,
                     const std::string& input = "/dev/null", Output output = Output::kKept) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || mine.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) envs.push_back(entry);
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = scratch + "/spawn.out", err = scratch + "/spawn.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  int gone[2] = {-1, -1};
  switch (output) {
    case Output::kKept:
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Output::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Output::kFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Output::kGoneReader:
      if (pipe2(gone, O_CLOEXEC) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {};
      }
      close(gone[0]);
      posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome r;
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (gone[1] >= 0) close(gone[1]);
  if (spawned != 0) return r;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (output == Output::kKept) r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

}  // namespace zhk::e2e
