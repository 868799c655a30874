// Test helper for process start: writes its arguments, each followed by a NUL byte, to standard
// output, then exits with the code given by the environment variable ZHK_TEST_EXIT (default 0).
// "--sleep MS" as the only arguments makes it sleep that long first. ZHK_TEST_STDERR is written to
// standard error after the arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--sleep") == 0) usleep(useconds_t(std::atoi(argv[2])) * 1000);
  for (int i = 1; i < argc; ++i) {
    std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
  }
  std::fflush(stdout);
  if (const char* text = std::getenv("ZHK_TEST_STDERR")) std::fputs(text, stderr);
  // Descriptors above 2 must not have been handed down.
  for (int fd = 3; fd < 64; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) return 99;
  }
  const char* code = std::getenv("ZHK_TEST_EXIT");
  return code ? std::atoi(code) : 0;
}
