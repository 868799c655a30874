// The uninstall helper: the registration file unregistered through the engine and deleted, and the
// suite's registry trees deleted whatever happened before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "registry/store.h"
#include "setup/tests/setup_test_env.h"
#include "setup/vyrunin/vyrunin.h"

namespace {

using zhk::registry::Value;
using zhk::setup::testing::ReadLines;

// Runs the uninstall helper in process against the test node's registry. SetUp plants the suite's
// trees and two unrelated services; a test then writes a registration file, may store the
// product's Path, and calls UninstInitialize. The return value, standard error, fixture log, file
// and remaining keys show what happened. The trees must go in all three tests, while unregistering
// and deleting the file depend on Path.
const std::vector<std::u16string> kTrees = {
    u"SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM",
    u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\KELO",
    u"SYSTEM\\CurrentControlSet\\Services\\KELO_Server\\Parameters\\Disks\\D1",
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\KELO_Server",
    u"SYSTEM\\CurrentControlSet\\Services\\KELO_support",
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\KELO_support",
    u"SYSTEM\\CurrentControlSet\\Services\\qldriver\\Parameters",
    u"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\system\\qldriver",
    u"SYSTEM\\CurrentControlSet\\Services\\QlNotify",
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\system\\QlNotify",
    u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace\\Pools\\P1",
};

class VyruninTest : public zhk::setup::testing::SetupTest {
 protected:
  // The base SetUp comes first: Key and store_ need the store it opens.
  void SetUp() override {
    SetupTest::SetUp();
    setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
    for (const auto& t : kTrees) store_->SetValue(Key(t), u"Value", Value::Dword(1));
    Key(u"SYSTEM\\CurrentControlSet\\Services\\Other");
    // Shares its first letters with KELO, so a deletion that matched by prefix would take it too
    // and fail the test.
    Key(u"SYSTEM\\CurrentControlSet\\Services\\KELOX");
  }
  // Uses OpenKey, not the fixture's Key, which would create the missing key and make the answer
  // true.
  bool Exists(const std::u16string& path) {
    zhk::registry::KeyId hklm = 0, key = 0;
    store_->RootKey(zhk::registry::Root::LocalMachine, &hklm);
    return store_->OpenKey(hklm, path, &key) == 0;
  }
  void ExpectTreesGone() {
    for (const auto& t : kTrees) EXPECT_FALSE(Exists(t)) << zhk::ToUtf8(t);
    // Parents of planted keys: removing only KELO\Parameters\SM, for example, would leave KELO
    // behind and fail here.
    for (auto t : {u"SYSTEM\\CurrentControlSet\\Services\\KELO", u"SYSTEM\\CurrentControlSet\\Services\\qldriver",
                   u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace"})
      EXPECT_FALSE(Exists(t)) << zhk::ToUtf8(t);
    EXPECT_TRUE(Exists(u"SYSTEM\\CurrentControlSet\\Services\\Other"));
    EXPECT_TRUE(Exists(u"SYSTEM\\CurrentControlSet\\Services\\KELOX"));
  }
  // The folder is the one that holds zizaru.ini, not the file itself.
  void SetPath(const std::string& folder) {
    store_->SetValue(Key(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000"), u"Path",
                     Value::Sz(zhk::FromUtf8(folder)));
  }
};

TEST_F(VyruninTest, UnregistersDeletesTheFileAndTheTrees) {
  SetPath(dir_);
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_OK) + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(UninstInitialize(nullptr), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadLines(log_), std::vector<std::string>{"ok unregister"});
  EXPECT_FALSE(std::filesystem::exists(file_));
  ExpectTreesGone();
  // Called after a completed run, it returns 0.
  EXPECT_EQ(UninstUnInitialize(), 0);
}

TEST_F(VyruninTest, EngineFailureIsReportedAndTheRunCounts) {
  // The trailing slash covers the other way to write the folder; the file must still be found, as
  // its deletion below shows.
  SetPath(dir_ + "/");
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_FAILED) + "\n");
  ::testing::internal::CaptureStderr();
  // Still 1 although the engine failed: the failure shows only in the message, and the file is
  // deleted all the same.
  EXPECT_EQ(UninstInitialize(nullptr), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The de-registration process was not able to complete"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(file_));
  ExpectTreesGone();
}

TEST_F(VyruninTest, WithoutPathTheTreesStillGo) {
  WriteFile("[DLL]\nDLL1=" + std::string(SETUP_FIXTURE_OK) + "\n");
  ::testing::internal::CaptureStderr();
  // 0 because no Path is stored. The registration file exists in dir_, but it is neither run nor
  // deleted, so the log stays empty.
  EXPECT_EQ(UninstInitialize(nullptr), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: Unable de-register COM components."), std::string::npos) << err;
  EXPECT_TRUE(ReadLines(log_).empty());
  EXPECT_TRUE(std::filesystem::exists(file_));
  ExpectTreesGone();
}

}  // namespace
