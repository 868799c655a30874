// Runs a program of the node's tools as a given local user and keeps what it printed, for end-to-end
// tests of command lines.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_user.h"

namespace zhk::e2e {

struct Output {
  std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `program` with `args` as `user` (as this process's user when null): its exit code, and what
// it wrote to its standard output and error (kept in files in `dir`).
inline int RunAs(const zhk::testing::TestUser* user, const std::string& program, const std::vector<std::string>& args,
                 Output* output, const std::string& dir) {
  const std::string out = dir + "/command-stdout.txt", err = dir + "/command-stderr.txt";
  int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = open(err.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) return -1;
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (user && !user->Become()) _exit(125);
    execv(program.c_str(), argv.data());
    _exit(126);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(out_fd);
  close(err_fd);
  output->out = ReadAll(out);
  output->err = ReadAll(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zhk::e2e
