#include "win32/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

TEST(ModuleDirectory, DefaultsToTheFixedFolder) {
  unsetenv("ZHK_MODULE_DIR");
  EXPECT_EQ(zhk::win32::ModuleDirectory(), zhk::win32::kDefaultModuleDir);
}

}  // namespace
