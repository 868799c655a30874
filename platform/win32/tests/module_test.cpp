#include "win32/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "base/test_user.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "win32/errors.h"

namespace {

// ZHK_TEST_MODULE_DIR holds libZhkTestMod.so (built beside the tests).
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZHK_MODULE_DIR", ZHK_TEST_MODULE_DIR, 1); }
  void TearDown() override { unsetenv("ZHK_MODULE_DIR"); }
};

TEST_F(ModuleTest, LoadsByNameWithoutCaseAndCallsAnEntryPoint) {
  HMODULE a = LoadLibraryW(u"zhktestmod.DLL");
  ASSERT_NE(a, nullptr) << GetLastError();
  HMODULE b = LoadLibraryW(u"ZHKTESTMOD.dll");
  EXPECT_EQ(a, b);
  HMODULE c = LoadLibraryW(u"ZhkTestMod.OCX");
  EXPECT_EQ(c, a) << "a control module's name finds the same library";
  EXPECT_TRUE(FreeLibrary(c));
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(a, "ZhkTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 4242);

  SetLastError(0);
  EXPECT_EQ(GetProcAddress(a, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_NE(GetProcAddress(a, "ZhkTestModuleAnswer"), nullptr) << "one load is still open";
  EXPECT_TRUE(FreeLibrary(a));
  // Freed: the handle is stale now and stays so.
  EXPECT_EQ(GetProcAddress(a, "ZhkTestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, FindsNothingOutsideTheModuleFolder) {
  // A module of the same name in the current directory is never taken.
  auto dir = std::filesystem::temp_directory_path() / ("zhk-module-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::filesystem::path(ZHK_TEST_MODULE_DIR) / "libZhkTestMod.so", dir / "libOther.so");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const char16_t* names[] = {u"Other.dll",           u"ZhkTestMod",         u"ZhkTestMod.so",      u"libZhkTestMod.so",
                             u"../ZhkTestMod.dll",   u"./ZhkTestMod.dll",   u"/x/ZhkTestMod.dll",  u".dll",
                             u"..\\ZhkTestMod.dll", u"NoSuchModule.dll", u"ZhkTestMod.exe"};
  for (const char16_t* name : names) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  }
  std::filesystem::current_path(old);

  // A file of the right name that the loader refuses.
  setenv("ZHK_MODULE_DIR", dir.c_str(), 1);
  std::ofstream(dir / "libbroken.so") << "not a shared object";
  EXPECT_EQ(LoadLibraryW(u"Broken.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  std::filesystem::remove_all(dir);
}

// A module runs as the process's user: one that another user could change, or put in its place by
// renaming a folder of theirs above it, is refused, by name and by path.
TEST_F(ModuleTest, RefusesAModuleAnotherUserCouldChange) {
  zhk::testing::TestUser user("zhkmod");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  auto base = std::filesystem::temp_directory_path() / ("zhk-module-trust-" + std::to_string(getpid()));
  const auto dir = base / "theirs" / "modules";
  std::filesystem::create_directories(dir);
  const std::string copy = (dir / "libTheirs.so").string();
  std::filesystem::copy_file(std::filesystem::path(ZHK_TEST_MODULE_DIR) / "libZhkTestMod.so", copy);
  setenv("ZHK_MODULE_DIR", dir.c_str(), 1);
  HMODULE first = LoadLibraryW(u"Theirs.dll");  // root's all the way down
  ASSERT_NE(first, nullptr) << GetLastError();
  ASSERT_EQ(chown((base / "theirs").c_str(), user.uid(), user.gid()), 0);
  for (bool by_path : {false, true}) {
    SetLastError(0);
    EXPECT_EQ(by_path ? zhk::win32::LoadModuleFile(copy) : LoadLibraryW(u"Theirs.dll"), nullptr) << by_path;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << by_path;
  }
  ASSERT_EQ(chown((base / "theirs").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 0775), 0);
  EXPECT_EQ(LoadLibraryW(u"Theirs.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FreeLibrary(first));
  std::filesystem::remove_all(base);
}

// The message table of a module file read as data: found by module name, by path and by a path whose
// last part is a module name; the module is never loaded; anything else is refused with its reason.
TEST_F(ModuleTest, ReadsAModulesMessageTableAsDataWithoutLoadingIt) {
  auto dir = std::filesystem::temp_directory_path() / ("zhk-datafile-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string copy = (dir / "libDataOnly.so").string();
  std::filesystem::copy_file(std::filesystem::path(ZHK_TEST_MODULE_DIR) / "libZhkTestMod.so", copy);
  setenv("ZHK_MODULE_DIR", dir.c_str(), 1);

  HMODULE by_name = LoadLibraryExW(u"dataonly.DLL", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(by_name, nullptr) << GetLastError();
  EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module was loaded";
  const zhk::win32::FormatArgs args = {u"node", u"p1"};
  WCHAR text[128];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, by_name, 0xC0070009, 0, text, 128, &args);
  EXPECT_EQ(std::u16string(text, n), u"Pool p1 of node is full.\r\n");
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, by_name, 0x40070002, 0, text, 128, &args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // The same file by its path, and by its folder and module name: the same table.
  EXPECT_EQ(LoadLibraryExW(zhk::FromUtf8(copy).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), by_name);
  EXPECT_EQ(LoadLibraryExW(zhk::FromUtf8(dir.string() + "/DataOnly.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE),
            by_name);
  EXPECT_TRUE(FreeLibrary(by_name));
  EXPECT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, by_name, 0xC0070009, 0, text, 128, &args), 0u);

  // A file without a table has no texts; a program is read like a module.
  HMODULE none = LoadLibraryExW(zhk::FromUtf8(ZHK_ARGV_DUMP).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(none, nullptr) << GetLastError();
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, none, 0xC0070009, 0, text, 128, &args), 0u);

  // A table whose magic is broken, a file that is not ELF, a FIFO, nothing there, a relative path.
  std::string bytes;
  {
    std::ifstream in(copy, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Every copy of the magic (the section's, and whatever copy of its bytes the compiler kept).
  ASSERT_NE(bytes.find("ZMGT"), std::string::npos);
  for (std::size_t at = bytes.find("ZMGT"); at != std::string::npos; at = bytes.find("ZMGT", at)) bytes[at] = 'Y';
  std::ofstream(dir / "libBent.so", std::ios::binary) << bytes;
  std::ofstream(dir / "libText.so") << "not a module";
  ASSERT_EQ(mkfifo((dir / "libPipe.so").c_str(), 0600), 0);
  struct Case {
    const char16_t* name;
    DWORD error;
  } cases[] = {{u"Bent.dll", ERROR_BAD_EXE_FORMAT},       {u"Text.dll", ERROR_BAD_EXE_FORMAT},
               {u"Pipe.dll", ERROR_MOD_NOT_FOUND},        {u"Missing.dll", ERROR_MOD_NOT_FOUND},
               {u"/no/such/file.so", ERROR_MOD_NOT_FOUND}, {u"relative/libDataOnly.so", ERROR_MOD_NOT_FOUND}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.name, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << zhk::ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << zhk::ToUtf8(c.name);
  }
  EXPECT_EQ(LoadLibraryExW(u"DataOnly.dll", nullptr, 0x8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::filesystem::remove_all(dir);
}

// Without the setting a program finds the modules of the layout it lies in: an installation's
// PREFIX/lib/zhk beside PREFIX/bin, or the "modules" folder of the build tree above it.
TEST(ModuleDirectory, FollowsTheProgramsOwnLayout) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("zhk-module-layout-" + std::to_string(getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "opt/bin");
  fs::create_directories(top / "opt/lib/zhk");
  fs::create_directories(top / "build/modules");
  fs::create_directories(top / "build/mgmt/service");
  std::ofstream(top / "build/CMakeCache.txt") << "# cache\n";
  fs::create_directories(top / "plain/bin");
  fs::create_directories(top / "half/modules");  // a "modules" folder that is no build tree's
  fs::create_directories(top / "half/tools");
  struct Case {
    std::string program, folder;
  } cases[] = {
      {(top / "opt/bin/zhk-node").string(), (top / "opt/lib/zhk").string()},
      {(top / "build/mgmt/service/VYRMGRS").string(), (top / "build/modules").string()},
      {(top / "build/zhk-tool").string(), (top / "build/modules").string()},
      {(top / "plain/bin/zhk-node").string(), zhk::win32::kDefaultModuleDir},
      {(top / "half/tools/prog").string(), zhk::win32::kDefaultModuleDir},
      {"relative/prog", zhk::win32::kDefaultModuleDir},
      {"", zhk::win32::kDefaultModuleDir},
  };
  for (const Case& c : cases) EXPECT_EQ(zhk::win32::ModuleDirectoryFor(c.program), c.folder) << c.program;
  fs::remove_all(top);

  // This test program lies in the build tree: its modules are the build's, with nothing set.
  unsetenv("ZHK_MODULE_DIR");
  EXPECT_EQ(zhk::win32::ModuleDirectory(), ZHK_BUILD_MODULE_DIR);
  setenv("ZHK_MODULE_DIR", "/elsewhere", 1);
  EXPECT_EQ(zhk::win32::ModuleDirectory(), "/elsewhere");
  unsetenv("ZHK_MODULE_DIR");
}

}  // namespace
