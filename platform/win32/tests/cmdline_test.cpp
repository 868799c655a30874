// The command line and its arguments; global memory handed between components.
#include "win32/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/memory.h"

namespace {

// Copies the arguments into strings of its own before the array is freed, so the result outlives
// it. A refused line gives an empty vector, and a parsed one must also end with a null pointer
// just past the counted arguments.
std::vector<std::u16string> Split(const char16_t* line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &count);
  std::vector<std::u16string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  EXPECT_EQ(argv[count], nullptr);
  LocalFree(argv);
  return out;
}

TEST(CommandLine, SplitsByThePlatformsQuotingRules) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  };
  // The fourth line holds the backslash rules. Three backslashes before a quote give one backslash
  // and a literal quote, two before a quote give one backslash and a quote that opens or closes,
  // and backslashes with no quote after them stay as they are, so f\\g keeps both.
  const Case cases[] = {
      {u"mmc.exe /Computer=NODE1", {u"mmc.exe", u"/Computer=NODE1"}},
      {u"zhkwiz.exe \"CreateSnapshot\" \"NODE1\" \"Virtual Disk 1\"",
       {u"zhkwiz.exe", u"CreateSnapshot", u"NODE1", u"Virtual Disk 1"}},
      {u"\"C:\\Program Files\\a.exe\" \"\" x", {u"C:\\Program Files\\a.exe", u"", u"x"}},
      {u"p a\\\\\\\"b c\\\\\"d e\" f\\\\g", {u"p", u"a\\\"b", u"c\\d e", u"f\\\\g"}},
      {u"p   \t  last  ", {u"p", u"last"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << zhk::ToUtf8(c.line);
  int count = 0;
  EXPECT_EQ(CommandLineToArgvW(nullptr, &count), nullptr);
}

TEST(CommandLine, IsTheProcessesOwnArgumentsQuotedSoTheyReadBack) {
  std::vector<std::u16string> args = Split(GetCommandLineW());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find(u"win32_tests"), std::u16string::npos);
  EXPECT_EQ(std::string(GetCommandLineA()), zhk::ToAnsi(GetCommandLineW()));
}

TEST(GlobalMemory, SharedAndMoveableBlocksLockToTheirAddress) {
  // Byte 161 is the last of the 162 asked for, so reading zero there shows that the clearing
  // reaches the end of the block.
  HGLOBAL block = GlobalAlloc(GMEM_SHARE | GMEM_MOVEABLE | GMEM_ZEROINIT, 162);
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[161], 0);
  // FALSE is the good answer here: the single lock has been released and none is left.
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalAlloc(0x4000, 8), nullptr) << "flags it does not know";
}

// The heap rounds blocks up differently with and without the sanitizers; GlobalSize is what was asked.
TEST(GlobalMemory, SizeIsWhatWasAskedThroughGrowthAndNothingForOtherBlocks) {
  for (SIZE_T asked : {SIZE_T(0), SIZE_T(1), SIZE_T(4), SIZE_T(13), SIZE_T(162), SIZE_T(4097)}) {
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, asked);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), asked);
    GlobalFree(block);
  }
  HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, 10);
  std::memcpy(GlobalLock(block), "0123456789", 10);
  // A refused growth must leave the block valid and its size at 10, because the next call grows
  // the same block.
  EXPECT_EQ(GlobalReAlloc(block, 20, GMEM_FIXED), nullptr) << "a fixed block grows only by moving";
  EXPECT_EQ(GlobalSize(block), 10u);
  HGLOBAL grown = GlobalReAlloc(block, 100000, GMEM_MOVEABLE);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(GlobalSize(grown), 100000u);
  EXPECT_EQ(std::memcmp(GlobalLock(grown), "0123456789", 10), 0);
  GlobalFree(grown);
  EXPECT_EQ(GlobalSize(nullptr), 0u);
  HLOCAL local = LocalAlloc(LMEM_FIXED, 8);
  // A block of zero bytes also has size 0, so only the last error tells a refusal apart; it is
  // cleared first to show that GlobalSize set it.
  SetLastError(NO_ERROR);
  EXPECT_EQ(GlobalSize(local), 0u) << "a local block";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  LocalFree(local);
}

}  // namespace
