// A scheduled job's program for the tests: writes "argv:" and each argument in brackets on one line,
// its working directory and ZHK_NODE_ROOT, sleeps MS milliseconds for an argument "--sleep=MS", then
// exits with N when an argument is "--exit=N".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int code = 0;
  std::printf("argv:");
  for (int i = 1; i < argc; ++i) {
    std::printf(" [%s]", argv[i]);
    if (std::strncmp(argv[i], "--exit=", 7) == 0) code = std::atoi(argv[i] + 7);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sleep=", 8) == 0) usleep(useconds_t(std::atoi(argv[i] + 8)) * 1000);
  }
  char cwd[4096];
  const char* root = std::getenv("ZHK_NODE_ROOT");
  std::printf("\ncwd: %s\nroot: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?", root ? root : "");
  return code;
}
