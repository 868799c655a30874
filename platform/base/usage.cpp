#include "base/usage.h"

#include <cstdio>
#include <cstring>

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

}  // namespace zhk
