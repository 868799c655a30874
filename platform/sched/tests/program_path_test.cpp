// The resolver of bare program names in the node's program path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/winerror.h"
#include "sched/program_path.h"
#include "sched/tests/sched_fixture.h"

namespace zhk::sched {
namespace {

class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = store_.dir();
    good_ = base_ + "/bin";
    open_ = base_ + "/open";
    std::filesystem::create_directory(good_);
    std::filesystem::create_directory(open_);
    chmod(good_.c_str(), 0755);
    chmod(open_.c_str(), 0777);
    Program(good_ + "/keenshot", 0755);
    Program(good_ + "/loose", 0777);
    Program(good_ + "/plain", 0644);
    Program(open_ + "/other", 0755);
  }
  static void Program(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/true\n";
    chmod(path.c_str(), mode);
  }
  DWORD Resolve(std::u16string_view name, std::string* path) {
    return ResolveProgram(name, {"relative/dir", open_, good_}, geteuid(), path);
  }

  testing::TempStore store_;
  std::string base_, good_, open_;
};

TEST_F(ProgramPathTest, FindsBareNamesOnlyInUsableDirectories) {
  std::string path;
  ASSERT_EQ(Resolve(u"KEENSHOT.EXE", &path), ERROR_SUCCESS);
  EXPECT_EQ(path, good_ + "/keenshot");
  ASSERT_EQ(Resolve(u"KeenShot", &path), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    DWORD status;
  } cases[] = {
      {u"other", ERROR_FILE_NOT_FOUND},    // only in a directory anyone may write
      {u"sh", ERROR_FILE_NOT_FOUND},       // not in the node's path, whatever PATH says
      {u"loose", ERROR_ACCESS_DENIED},     // anyone may change it
      {u"plain", ERROR_ACCESS_DENIED},     // not executable
      {u"../bin/keenshot", ERROR_INVALID_PARAMETER},
      {u"/bin/sh", ERROR_INVALID_PARAMETER},
      {u"..", ERROR_INVALID_PARAMETER},
      {u"", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.name, &path), c.status) << ToUtf8(c.name);
}

TEST_F(ProgramPathTest, NodePathRoundTripsThroughTheRegistry) {
  setenv("ZHK_TEST_BASE", base_.c_str(), 1);
  ASSERT_EQ(SetNodeProgramPath(store_.get(), {"%ZHK_TEST_BASE%/bin", "/usr/lib/zhk"}), ERROR_SUCCESS);
  EXPECT_EQ(NodeProgramPath(store_.get()), (std::vector<std::string>{good_, "/usr/lib/zhk"}));
  unsetenv("ZHK_TEST_BASE");
}

}  // namespace
}  // namespace zhk::sched
