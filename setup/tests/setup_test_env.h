// What the installation tools' tests share: a temporary folder with a node registry of its own (the
// process's node store, and the node root of the programs the tests start), a registration file and a
// log file in it, and running a program with its output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "registry/store.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::setup::testing {

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `program` with `args`, its standard output and error in *output; its exit code, -1 when it
// could not start.
inline int Run(const std::string& program, const std::vector<std::string>& args, std::string* output,
               const std::string& scratch) {
  std::vector<std::u16string> wide;
  for (const auto& a : args) wide.push_back(FromUtf8(a));
  win32::ProcessOptions options;
  const std::string out = scratch + "/output.txt";
  // Both streams append to one file: neither writes over the other's text.
  std::filesystem::remove(out);
  options.stdout_path = FromUtf8(out);
  options.stderr_path = FromUtf8(out);
  options.append_output = true;
  PROCESS_INFORMATION info{};
  if (!win32::StartProcess(FromUtf8(program), wide, options, &info)) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (output) *output = text.str();
  std::filesystem::remove(out);
  return int(code);
}

// For programs with windows run by a test: Qt and fontconfig keep caches for the life of a process, so
// the program's leak checker lets go of what those libraries' own frames allocated.
inline void SuppressGuiLibraryLeaks(const std::string& dir) {
  const std::string suppressions = dir + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libfontconfig\n"
                                 "leak:libfreetype\nleak:libglib-2.0\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-setup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("ZHK_NODE_ROOT", dir_.c_str(), 1);
    DWORD error = 0;
    store_ = registry::Store::Open(dir_ + "/registry.db", registry::StoreOptions{}, &error);
    ASSERT_TRUE(store_) << error;
    registry::SetNodeStore(store_.get());
    file_ = dir_ + "/zizaru.ini";
    log_ = dir_ + "/fixture.log";
    setenv("ZHK_SETUP_FIXTURE_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LSAN_OPTIONS");
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_SETUP_FIXTURE_LOG");
    std::filesystem::remove_all(dir_);
  }
  void WriteFile(const std::string& text) { std::ofstream(file_, std::ios::trunc) << text; }
  // Opens or creates a key below HKEY_LOCAL_MACHINE of the test's node.
  registry::KeyId Key(const std::u16string& path) {
    registry::KeyId hklm = 0, key = 0;
    EXPECT_EQ(store_->RootKey(registry::Root::LocalMachine, &hklm), 0u);
    EXPECT_EQ(store_->CreateKey(hklm, path, &key), 0u);
    return key;
  }

  std::string dir_, file_, log_;
  std::unique_ptr<registry::Store> store_;
};

}  // namespace zhk::setup::testing
