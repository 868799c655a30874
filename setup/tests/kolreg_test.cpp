// The registration engine in process: modules and their entry points, programs, the registration file's
// sections and fields, and Varuveriv's command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/kolreg/engine.h"
#include "setup/kolreg/kolreg.h"
#include "setup/tests/setup_test_env.h"

namespace {

using zhk::setup::testing::ReadLines;
using zhk::setup::testing::SetupTest;

class KolregTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    zhk::kolreg::SetMessageSink([this](const zhk::kolreg::Message& m) { messages_.push_back(m); });
  }
  void TearDown() override {
    zhk::kolreg::SetMessageSink(nullptr);
    SetupTest::TearDown();
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const auto& m : messages_) ids.push_back(m.id);
    return ids;
  }
  std::vector<zhk::kolreg::Message> messages_;
};

struct DllCase {
  const char* module;
  int code;
  int register_text;
  int unregister_text;
};

// Every way a module's registration can end, for both directions.
TEST_F(KolregTest, RegisterDllResultsAndTexts) {
  const std::string not_a_module = dir_ + "/not_a_module.so";
  std::ofstream(not_a_module) << "plain text\n";
  const DllCase cases[] = {
      {SETUP_FIXTURE_OK, 0, 0, 0},
      {SETUP_FIXTURE_CLASS_FAILED, 5, 3, 18},
      {SETUP_FIXTURE_TYPELIB_FAILED, 5, 3, 18},
      {SETUP_FIXTURE_FAILED, 5, 4, 19},
      {SETUP_FIXTURE_POSITIVE, 5, 4, 19},
      {SETUP_FIXTURE_THROWS, 5, 4, 19},
      {SETUP_FIXTURE_NO_ENTRY, 4, 2, 2},
  };
  for (const DllCase& c : cases) {
    SCOPED_TRACE(c.module);
    for (bool reg : {true, false}) {
      messages_.clear();
      EXPECT_EQ(reg ? RegisterDLL(c.module) : UnregisterDLL(c.module), c.code);
      const int text = reg ? c.register_text : c.unregister_text;
      if (text == 0) {
        EXPECT_TRUE(messages_.empty());
      } else {
        ASSERT_EQ(Ids(), std::vector<int>{text});
        EXPECT_STREQ(messages_[0].caption, "ZIZARU Failed");
        EXPECT_NE(messages_[0].text.find(c.module), std::string::npos) << messages_[0].text;
      }
    }
  }
  for (const std::string& path : {not_a_module, dir_ + "/missing.so", std::string("relative/module.so")}) {
    messages_.clear();
    EXPECT_EQ(RegisterDLL(path.c_str()), 3) << path;
    ASSERT_EQ(Ids(), std::vector<int>{10});
    EXPECT_EQ(messages_[0].text, "Unable to locate file " + path + ".");
  }
}

TEST_F(KolregTest, VerboseRunShowsSuccessMessages) {
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_OK) + "\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(ProcessZIZARUFile(1, 1, file_.c_str()), 0);
  ASSERT_EQ(Ids(), std::vector<int>{6});
  EXPECT_STREQ(messages_[0].caption, "ZIZARU Successful");
  EXPECT_EQ(messages_[0].text, "Successfully registered COM object(s) contained within " + std::string(SETUP_FIXTURE_OK) + ".");
  messages_.clear();
  EXPECT_EQ(ProcessZIZARUFile(0, 1, file_.c_str()), 0);
  EXPECT_EQ(Ids(), std::vector<int>{17});
}

// The keys of a section are read from 1 upward; the first missing or empty one ends it.
TEST_F(KolregTest, SectionEndsAtFirstMissingOrEmptyKey) {
  const std::string ok = SETUP_FIXTURE_OK, other = SETUP_FIXTURE_OTHER;
  struct Case {
    std::string file;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"[DLL]\nDLL1=" + ok + "\nDLL3=" + other + "\n", {"ok register"}},
      {"[DLL]\nDLL1=" + ok + "\nDLL2=\nDLL3=" + other + "\n", {"ok register"}},
      {"[DLL]\nDLL2=" + ok + "\n", {}},
      {"[dll]\ndll1 = " + ok + "\nDLL2=\"" + other + "\"\n", {"ok register", "other register"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove(log_);
    WriteFile(c.file);
    EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 0);
    EXPECT_EQ(ReadLines(log_), c.log);
  }
}

// Fields keep their positions: an empty one does not shift the next, and an entry without a required
// field fails with its section's message and code, the run going on.
TEST_F(KolregTest, EmptyFieldsKeepPositions) {
  struct Case {
    const char* section;
    const char* value;
    int do_register;
    int code;
    int text;
  };
  const std::string program = SETUP_FIXTURE_PROGRAM;
  const Case cases[] = {
      {"RESTYPE", "ZHK Type,,KeloType.dll", 1, 10, 13},
      {"RESTYPE", ",ZHK Type,KeloType.dll", 1, 10, 13},
      {"RESTYPE", "ZHK Type,Display,", 1, 10, 13},
      {"RESTYPE", ",,", 0, 10, 27},
      {"Service", "SetupFixture,", 1, 7, 11},
      {"Service", "," , 1, 7, 11},
      {"ClusterService", ",/bin/true", 0, 7, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "=" + c.value);
    messages_.clear();
    const char* prefix = std::string(c.section) == "RESTYPE" ? "RES" : "SRVC";
    WriteFile(std::string("[") + c.section + "]\n" + prefix + "1=" + c.value + "\n");
    EXPECT_EQ(ProcessZIZARUFile(c.do_register, 0, file_.c_str()), c.code);
    ASSERT_EQ(Ids(), std::vector<int>{c.text});
  }
}

// Registration runs the sections in the order DLL, EXE, Service, ClusterService, RESTYPE, RESEXTEND;
// unregistration in reverse, with a section message after each failing section.
TEST_F(KolregTest, SectionsInOrderAndInReverse) {
  const std::string program = std::string(SETUP_FIXTURE_PROGRAM) + " --log " + log_ + " --name";
  WriteFile("[RESEXTEND]\nRES1=" + dir_ + "/missing-extension.so\n"
            "[EXE]\nEXE1=" + program + " exe1\nEXE2=" + program + " exe2\n"
            "[DLL]\nDLL1=" + SETUP_FIXTURE_OK + "\nDLL2=" + SETUP_FIXTURE_OTHER + "\n");
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 11);  // the extension's failure is the last
  EXPECT_EQ(ReadLines(log_), (std::vector<std::string>{"ok register", "other register", "/REGSERVER exe1",
                                                       "/REGSERVER exe2"}));
  std::filesystem::remove(log_);
  messages_.clear();
  EXPECT_EQ(UnregisterZIZARUFile(0, file_.c_str()), 11);
  EXPECT_EQ(ReadLines(log_), (std::vector<std::string>{"/UNREGSERVER exe1", "/UNREGSERVER exe2", "ok unregister",
                                                       "other unregister"}));
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].id, 29);
  EXPECT_EQ(messages_[1].text, "ProcessResExtension return error");
  EXPECT_EQ(messages_[1].caption, nullptr);

  // Failing DLL and EXE sections: the result is the code of the last failing section of the order.
  WriteFile("[EXE]\nEXE1=" + program + " exe1 --exit 3\n[DLL]\nDLL1=" + SETUP_FIXTURE_FAILED + "\n");
  messages_.clear();
  EXPECT_EQ(ProcessZIZARUFile(1, 0, file_.c_str()), 6);
  EXPECT_EQ(Ids(), (std::vector<int>{4, 5}));
  messages_.clear();
  EXPECT_EQ(UnregisterZIZARUFile(0, file_.c_str()), 5);
  ASSERT_EQ(messages_.size(), 4u);
  EXPECT_EQ(messages_[0].id, 20);
  EXPECT_EQ(messages_[1].text, "ProcessEXEs return error");
  EXPECT_EQ(messages_[2].id, 19);
  EXPECT_EQ(messages_[3].text, "ProcessDLLs return error");
}

// COM server programs: started by absolute path with "/REGSERVER"; a non-zero exit, a program that
// cannot start, a relative path and one that outlives the time limit fail the entry.
TEST_F(KolregTest, ExeEntries) {
  const std::string program = SETUP_FIXTURE_PROGRAM;
  struct Case {
    std::string command;
    int code;
    std::vector<int> texts;
  };
  const Case cases[] = {
      {"\"" + program + "\" --log " + log_, 0, {7}},
      {program + " --exit 1", 6, {5}},
      {program + " --hang", 6, {5}},
      {"setup_fixture_program", 6, {5}},
      {dir_ + "/no-such-program", 6, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    messages_.clear();
    // Only the hanging program meets the short limit: the others end long before the default one.
    const bool hangs = c.command.find("--hang") != std::string::npos;
    if (hangs) setenv("ZHK_KOLREG_TIMEOUT_MS", "1500", 1);
    WriteFile("[EXE]\nEXE1=" + c.command + "\n");
    EXPECT_EQ(ProcessZIZARUFile(1, 1, file_.c_str()), c.code);
    EXPECT_EQ(Ids(), c.texts);
    unsetenv("ZHK_KOLREG_TIMEOUT_MS");
  }
  EXPECT_EQ(ReadLines(log_), std::vector<std::string>{"/REGSERVER SetupFixture"});
}

}  // namespace
