/*
 * Starts real child processes, mostly the argument-dump helper, and checks what reaches them and
 * what their handles report. The helper writes each argument followed by a NUL to the file the
 * fixture sets as standard output; Run waits for it to end, and only then can Output split that
 * file. Tests change the shared options_ between starts, and a change holds until the test resets
 * it. The parts that need a second user are skipped when none is available.
 */
#include "win32/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/test_user.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/volume.h"
#include "win32/wait.h"

#ifndef ZHK_ARGV_DUMP
#error "ZHK_ARGV_DUMP must name the argument-dump helper"
#endif

namespace {

using zhk::win32::ProcessOptions;
using zhk::win32::ProcessUser;
using zhk::win32::StartProcess;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-proc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    options_.stdout_path = zhk::FromUtf8(dir_ + "/out");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Cuts the file at each NUL, so an empty argument comes back as an empty string: the bytes a,
  // NUL, NUL give "a" and "". Bytes after the last NUL are dropped.
  std::vector<std::string> Output() {
    std::ifstream in(dir_ + "/out", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  // Starts the helper with the current options_, waits without limit and returns its exit code.
  // Both handles in pi belong to the caller and are closed here. The starting value 0xFFFF keeps a
  // failed query from looking like a clean exit.
  DWORD Run(const std::vector<std::u16string>& args) {
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(StartProcess(kHelper, args, options_, &pi)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0xFFFF;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_TRUE(CloseHandle(pi.hThread));
    EXPECT_TRUE(CloseHandle(pi.hProcess));
    return code;
  }

  const std::u16string kHelper = zhk::FromUtf8(ZHK_ARGV_DUMP);
  std::string dir_;
  ProcessOptions options_;
};

TEST_F(ProcessTest, ArgumentsArriveExactlyAsGiven) {
  // A file descriptor the caller holds open must not reach the program.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const std::vector<std::u16string> args = {
      u"SNAPSHOT", u"node name with blanks", u"\"quoted\" disk", u"back\\slash\\\"", u"",
      u"$(touch /tmp/zhk-never) ; rm -rf x | y & `z`", u"*", u"caf\u00e9 \u65e5\u672c"};
  // Zero also covers the stray descriptor, since the helper exits with 99 when one reaches it.
  EXPECT_EQ(Run(args), 0u);
  close(stray);
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back(zhk::ToUtf8(a));
  EXPECT_EQ(Output(), expected);
  // The argument with $(touch ...) would have created this file if a shell had read the arguments
  // on the way.
  EXPECT_FALSE(std::filesystem::exists("/tmp/zhk-never"));
}

TEST_F(ProcessTest, ExitCodeAndEnvironment) {
  // The helper exits with the number in this variable, so 7 proves both that the environment
  // arrived and that the exit code came back.
  options_.environment = {u"ZHK_TEST_EXIT=7"};
  EXPECT_EQ(Run({u"x"}), 7u);
  options_.environment = {u"ZHK_TEST_EXIT=0"};
  EXPECT_EQ(Run({}), 0u);
}

TEST_F(ProcessTest, OneFileForBothStreamsKeepsWhatEachWrote) {
  options_.stderr_path = options_.stdout_path;
  options_.environment = {u"ZHK_TEST_STDERR=error text"};
  EXPECT_EQ(Run({u"first", u"second"}), 0u);
  std::ifstream in(dir_ + "/out", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is given because the text contains NULs: 6 bytes for "first", 7 for "second" and 10
  // for the error text make 23. Two separate file positions would let one stream overwrite the
  // other.
  EXPECT_EQ(all, std::string("first\0second\0error text", 23));
}

TEST_F(ProcessTest, WaitTimesOutAndTerminateGivesItsCode) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(StartProcess(kHelper, {u"--sleep", u"10000"}, options_, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // STILL_ACTIVE stands in for the exit code while the process runs, so a code is only meaningful
  // after a wait has succeeded.
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 31));
  // Termination is requested, not awaited, so the wait must come before the exit code is read.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 31u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // pi still holds the old handle value after the close; using it must fail.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, RefusesWhatCannotBeStarted) {
  PROCESS_INFORMATION pi{};
  // A bare name is not looked up along a search path; it is refused as a bad path.
  EXPECT_FALSE(StartProcess(u"argv_dump", {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
  EXPECT_FALSE(StartProcess(u"/nonexistent/program", {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The explicit length keeps the NUL inside the argument. A program's arguments are
  // NUL-terminated, so it would receive only "a"; the start is refused instead.
  EXPECT_FALSE(StartProcess(kHelper, {std::u16string(u"a\0b", 3)}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  options_.environment = {u"NOEQUALS"};
  EXPECT_FALSE(StartProcess(kHelper, {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Cleared so that the next refusal can only come from the directory.
  options_.environment.clear();
  options_.current_directory = u"relative/dir";
  EXPECT_FALSE(StartProcess(kHelper, {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
  // None of the five refused starts has put a handle into pi.
  EXPECT_EQ(pi.hProcess, nullptr);
}

// A program started with the caller's rights comes from the file checked: a compiled program and a
// script run; one below another user's folder, who could put anything in its place, is refused.
TEST_F(ProcessTest, TrustedProgramsRunFromTheFileChecked) {
  std::string refusal;
  options_.trusted_program = true;
  // options_ keeps a pointer to this local string, so the string must outlive every start made
  // with these options.
  options_.refusal = &refusal;
  EXPECT_EQ(Run({u"one", u"two"}), 0u);
  EXPECT_EQ(Output(), (std::vector<std::string>{"one", "two"}));
  const std::string script = dir_ + "/script";
  // The script writes to its own file, and $1 is its first argument, so passing "ran" gives the
  // line "script ran".
  std::ofstream(script) << "#!/bin/sh\necho \"script $1\" > " << dir_ << "/script.out\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(StartProcess(zhk::FromUtf8(script), {u"ran"}, options_, &pi)) << GetLastError() << refusal;
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::ifstream out(dir_ + "/script.out");
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "script ran");
  EXPECT_FALSE(StartProcess(zhk::FromUtf8(dir_ + "/none"), {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  zhk::testing::TestUser user("zhktrusted");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  const std::string theirs = dir_ + "/theirs";
  std::filesystem::create_directory(theirs);
  std::filesystem::copy_file(ZHK_ARGV_DUMP, theirs + "/argv_dump");
  // Only the folder changes hands; the program inside keeps its owner, so the refusal comes from
  // the folder above it.
  ASSERT_EQ(chown(theirs.c_str(), user.uid(), user.gid()), 0);
  EXPECT_FALSE(StartProcess(zhk::FromUtf8(theirs + "/argv_dump"), {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Position 0 means the message begins with this text; what follows "user" is left open.
  EXPECT_EQ(refusal.find("the folder " + theirs + " above the program " + theirs + "/argv_dump is owned by user"), 0u)
      << refusal;
}

TEST_F(ProcessTest, RunsAsTheUserGiven) {
  zhk::testing::TestUser user("zhkproc");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  // mkdtemp creates the directory with mode 0700, which would keep the other user from reaching
  // anything inside it.
  chmod(dir_.c_str(), 0755);
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  options_.user = ProcessUser{user.uid(), user.gid(), {user.gid(), 65534}};
  // Its effective and real ids and its groups are the user's, with no descriptor of this process.
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(StartProcess(u"/bin/sh", {u"-c", u"id -u; id -ru; id -g; id -rg; id -G"}, options_, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::ifstream in(dir_ + "/out");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string u = std::to_string(user.uid()), g = std::to_string(user.gid());
  // One line for each id call: for uid and gid 1001, four lines of 1001 and then "1001 65534", the
  // last being the extra group given above.
  EXPECT_EQ(all, u + "\n" + u + "\n" + g + "\n" + g + "\n" + g + " 65534\n");
  EXPECT_EQ(Run({u"as", u"user"}), 0u);  // 99 would mean a descriptor of this process reached it
  EXPECT_EQ(Output(), (std::vector<std::string>{"as", "user"}));
  close(stray);

  // A program the user may not run is refused as the platform refuses it, and nothing runs.
  const std::string locked = dir_ + "/locked";
  std::filesystem::copy_file(ZHK_ARGV_DUMP, locked);
  // Mode 0700 lets only the owner, this process's user, run the copy. A refusal therefore shows
  // that the given user's rights decide.
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  EXPECT_FALSE(StartProcess(zhk::FromUtf8(locked), {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  options_.current_directory = u"/nonexistent-zhk-dir";
  EXPECT_FALSE(StartProcess(kHelper, {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A folder only root may enter is not entered on root's rights.
  const std::string closed = dir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  options_.current_directory = zhk::FromUtf8(closed);
  EXPECT_FALSE(StartProcess(kHelper, {}, options_, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A node's format and copy logs are added to at every run of their tool: one that has reached its cap
// moves to <log>.1 before the run, so the two files together stay bounded; one below it is appended to.
TEST_F(ProcessTest, ToolLogsMoveAsideAtTheirCap) {
  const std::string log = dir_ + "/tool.log";
  // The two sizes sit on either side of the limit: one byte below the cap stays in place, exactly
  // the cap moves.
  for (const off_t before : {zhk::win32::kToolLogCap - 1, zhk::win32::kToolLogCap}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(log + ".1");
    std::ofstream(log, std::ios::trunc) << std::string(size_t(before), 'x');
    ASSERT_EQ(zhk::win32::RunTool(ZHK_ARGV_DUMP, {u"run"}, log), 0);
    const bool moved = before >= zhk::win32::kToolLogCap;
    EXPECT_EQ(std::filesystem::exists(log + ".1"), moved);
    if (moved) EXPECT_EQ(std::filesystem::file_size(log + ".1"), uintmax_t(before));
    // The size is judged before the run, so a log can end above the cap: cap - 1 plus 4 bytes is
    // cap + 3. After a move the new log holds just the 4 bytes.
    EXPECT_EQ(std::filesystem::file_size(log), (moved ? 0 : uintmax_t(before)) + 4);  // "run" and its NUL
  }
}

}  // namespace
