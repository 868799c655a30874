/*
 * Runs the help and wrong-argument answers of a command-line program and compares both the
 * returned value and the exact text printed.
 */
#include "base/usage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zhk {
namespace {

TEST(Usage, HelpIsAskedByAnyArgumentOfTheThreeForms) {
  struct Case {
    std::vector<const char*> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},  {{"-h"}, true},          {{"/?"}, true},         {{"create", "--help"}, true},
      {{}, false},         {{"--helpme"}, false},   {{"-H"}, false},        {{"/??"}, false},
      {{"help"}, false},   {{"x", "/h"}, false},    {{"-hx", "--h"}, false},
  };
  for (const Case& c : cases) {
    // The program's name takes the first place, as in main, so the case with no arguments still
    // passes a count of 1.
    std::vector<char*> argv = {const_cast<char*>("prog")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(AnswerHelp(int(argv.size()), argv.data(), "usage: prog\n", out), c.help) << c.args.size();
    // A stream just written must be repositioned before it is read, and the reading has to start
    // at the beginning.
    std::rewind(out);
    char text[32] = {};
    std::string printed(text, std::fread(text, 1, sizeof text, out));
    std::fclose(out);
    // Without a request for help nothing at all may be printed.
    EXPECT_EQ(printed, c.help ? "usage: prog\n" : "");
  }
}

TEST(Usage, AWrongArgumentIsOneLineAndAPointerToHelp) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(UsageError("prog", "unknown option --x"), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prog: unknown option --x\ntry prog --help\n");
}

}  // namespace
}  // namespace zhk
