// The uninstall check in process, against the management object's double registered in a test node:
// its questions, its answers and the uninstaller it starts; and the program's command lines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/testing/durivivozu_double.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "setup/tests/setup_test_env.h"
#include "setup/tests/vyrcheck_fixture.h"
#include "setup/vyrcheck/vyrcheck.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"

namespace {

using zhk::registry::Value;
using zhk::setup::testing::ReadLines;
using zhk::ui::testing::ModalScript;
using zhk::vyrcheck::Text;

class VyrCheckTest : public zhk::setup::testing::VyrCheckFixture {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoadDouble(ZHK_DURIVIVOZU_DOUBLE));
    reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(double_, "DurivivozuDoubleReset"))();
    state_ = reinterpret_cast<DurivivozuDoubleFunction>(dlsym(double_, "DurivivozuDouble"))();
    script_ = reinterpret_cast<DurivivozuDoubleScriptFunction>(dlsym(double_, "DurivivozuDoubleScript"));
  }
  // A service of the node (its key is enough for the checks to see it).
  void Service(const std::u16string& name) {
    auto key = Key(u"SYSTEM\\CurrentControlSet\\Services\\" + name);
    store_->SetValue(key, u"ImagePath", Value::Sz(u"/usr/lib/zhk/none"));
    store_->SetValue(key, u"Start", Value::Dword(3));
    store_->SetValue(key, u"Type", Value::Dword(0x10));
  }
  // The uninstallers started, waited for (they log once they run).
  std::vector<std::string> Started(std::size_t expected) {
    zhk::ui::testing::PumpUntil([&] { return ReadLines(log_).size() >= expected; }, std::chrono::seconds(60));
    return ReadLines(log_);
  }
  static std::u16string Question(int text) { return Text(text) + Text(109); }

  DurivivozuDoubleState* state_ = nullptr;
  DurivivozuDoubleScriptFunction script_ = nullptr;
};

// The tool's dialog made from its template: its text fits.
TEST_F(VyrCheckTest, TheDialogsTextFits) {
  zhk::ui::testing::StartTestApplication();
  zhk::vyrcheck::RegisterResources();
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(nullptr, "vyrcheck_template"), std::vector<std::string>{});
}

TEST_F(VyrCheckTest, WithoutManagementServiceNothingIsChecked) {
  ModalScript script;
  script.ExpectMessageBox(Text(110), Text(111), IDOK);
  EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("", nullptr), zhk::vyrcheck::kExitGoOn);
  EXPECT_EQ(Started(1), std::vector<std::string>{"/REGSERVER uninstall"});
  EXPECT_EQ(state_->connects, 0);
}

TEST_F(VyrCheckTest, CancelEndsWithoutChecks) {
  Service(u"Vyrmgrs");
  ModalScript script;
  script.ExpectMessageBox(Text(110), Text(111), IDCANCEL);
  EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("", nullptr), zhk::vyrcheck::kExitCancelled);
  EXPECT_EQ(state_->connects, 0);
  EXPECT_TRUE(Started(0).empty());
}

TEST_F(VyrCheckTest, PoolsInUse) {
  Service(u"Vyrmgrs");
  Service(u"qldriver");
  struct Case {
    const char* what;
    std::string tail;
    std::string pools;
    int question_text;
    int answer;
    int exit_code;
    std::vector<std::string> started;
  };
  const std::u16string two = u"Warning: There are 2 pools in use on this system.";
  const Case cases[] = {
      {"one pool, No", "", "pool ALPHA P1\n", 100, IDNO, 2, {}},
      {"two pools, Yes", "", "pool ALPHA P1\npool ALPHA P2\n", 106, IDYES, 0, {"/REGSERVER uninstall"}},
      {"check only", "/NO", "pool ALPHA P1\n", 100, IDYES, 0, {}},
      {"no pools", "", "", 0, 0, 0, {"/REGSERVER uninstall"}},
      {"silent with a pool", "/S", "pool ALPHA P1\n", 0, 0, 2, {}},
      {"silent without pools", "/S", "", 0, 0, 0, {"/REGSERVER silent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_);
    script_(c.pools.c_str());
    {
      ModalScript script;
      const bool silent = c.tail == "/S";
      if (!silent && c.tail != "/NO") script.ExpectMessageBox(Text(110), Text(111), IDOK);
      if (c.question_text) {
        std::u16string text = c.question_text == 106 ? two + Text(109) : Question(c.question_text);
        script.ExpectMessageBox(Text(1), text, c.answer);
      }
      EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall(c.tail, nullptr), c.exit_code);
    }
    EXPECT_EQ(Started(c.started.size()), c.started);
  }
}

// Without the management service's answer nothing can be checked: silent stops, otherwise the
// administrator decides, No the default.
TEST_F(VyrCheckTest, ConnectionFailure) {
  Service(u"Vyrmgrs");
  state_->fail_connects = 10;
  EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("/S", nullptr), zhk::vyrcheck::kExitCancelled);
  {
    ModalScript script;
    script.ExpectMessageBox(Text(110), Text(111), IDOK);
    script.ExpectMessageBox(Text(4), Question(103), IDNO);
    EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("", nullptr), zhk::vyrcheck::kExitCancelled);
  }
  EXPECT_TRUE(Started(0).empty());
  {
    ModalScript script;
    script.ExpectMessageBox(Text(110), Text(111), IDOK);
    script.ExpectMessageBox(Text(4), Question(103), IDYES);
    EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("", nullptr), zhk::vyrcheck::kExitGoOn);
  }
  EXPECT_EQ(Started(1), std::vector<std::string>{"/REGSERVER uninstall"});
}

TEST_F(VyrCheckTest, CommandLines) {
  // The program itself, offscreen: wrong tails print the usage; a silent run on a computer without the
  // management service starts the silent uninstaller, and without its command line answers 3.
  zhk::setup::testing::SuppressGuiLibraryLeaks(dir_);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool usage;
  };
  const Case cases[] = {
      {{"/S", "/NO"}, 1, true}, {{"/X"}, 1, true}, {{"file"}, 1, true}, {{"-S"}, 0, false}, {{"/s"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::filesystem::remove(log_);
    std::string output;
    EXPECT_EQ(zhk::setup::testing::Run(VYRCHECK_PROGRAM, c.args, &output, dir_), c.exit_code) << output;
    EXPECT_EQ(output.find("Usage: VyrCheck [/S] | [/NO]\n") != std::string::npos, c.usage) << output;
    if (!c.usage) {
      EXPECT_EQ(Started(1), std::vector<std::string>{"/REGSERVER silent"});
    }
  }
  // A silent run that starts nothing says why.
  store_->DeleteValue(Key(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000"), u"UninstallSilent");
  std::string output;
  EXPECT_EQ(zhk::setup::testing::Run(VYRCHECK_PROGRAM, {"/S"}, &output, dir_), 3) << output;
  EXPECT_EQ(output,
            "VyrCheck: no uninstall command can be read from the product key (error 2); nothing was started.\n");
}

}  // namespace
