/*
 * Checks how FormatMessageW and its narrow form build text from a string, the system's table or a
 * registered module's table. Most insert rules sit in one table of cases run through the Format
 * helper, which returns the text and the last error together; the later tests call the function
 * directly where buffers, sources or flags matter. Arguments travel in a FormatArgs list that
 * knows how many there are and of what type, so a missing or mismatched one is an error that can
 * be tested.
 */
#include "win32/message.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/memory.h"

namespace {

using zhk::win32::FormatArgs;

// One row of the insert table. For a refused row only the error is compared, not the text.
struct InsertCase {
  const char16_t* text;
  FormatArgs args;
  const char16_t* expected;  // nullptr: refused with ERROR_INVALID_PARAMETER
};

// Formats `text` from a string into a roomy buffer; answers the text, or sets *error.
std::u16string Format(const char16_t* text, const FormatArgs* args, DWORD* error, DWORD flags = 0) {
  WCHAR buffer[512];
  // Starts from a value no case expects, so a success has to set ERROR_SUCCESS itself to pass.
  SetLastError(0xDEAD);
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | flags, text, 0, 0,
                                 buffer, 512, args);
  *error = GetLastError();
  // A length of zero gives an empty string without looking at the buffer, which a failed call may
  // not have written.
  return n == 0 ? std::u16string() : std::u16string(buffer, n);
}

TEST(FormatMessageTest, InsertTable) {
  // Some results worth working out: %hd keeps 16 bits, so 70000 - 65536 gives 4464; %u shows -1 as
  // 2^32 - 1; 6.2s cuts the string to two characters and then pads it to six; %10 is the tenth
  // argument, not the first followed by a zero. A null string prints as (null), whereas an
  // argument that is absent or of the wrong kind is refused.
  const InsertCase cases[] = {
      {u"plain text", {}, u"plain text"},
      {u"%1", {u"disk"}, u"disk"},
      {u"%1!s! has been started", {u"Velmora"}, u"Velmora has been started"},
      {u"%2 then %1", {u"a", u"b"}, u"b then a"},
      {u"%1!d!", {-5}, u"-5"},
      {u"%1!u!", {-1}, u"4294967295"},
      {u"%1!lu!", {7u}, u"7"},
      {u"%1!X!", {0xBEEFu}, u"BEEF"},
      {u"%1!08X!", {0xC0000001u}, u"C0000001"},
      {u"%1!08X!", {0x2Au}, u"0000002A"},
      {u"%1!#x!", {255}, u"0xff"},
      {u"[%1!5d!]", {42}, u"[   42]"},
      {u"[%1!-5d!]", {42}, u"[42   ]"},
      {u"[%1!+d!]", {42}, u"[+42]"},
      {u"[%1!.3d!]", {7}, u"[007]"},
      {u"[%1!.2s!]", {u"abcdef"}, u"[ab]"},
      {u"[%1!6.2s!]", {u"abcdef"}, u"[    ab]"},
      {u"%1!I64d!", {std::int64_t(-10000000000)}, u"-10000000000"},
      {u"%1!hd!", {70000}, u"4464"},
      {u"%1!c!", {u'E'}, u"E"},
      {u"disk %1!c! is busy", {u'F'}, u"disk F is busy"},
      {u"%1!ls!", {u"wide"}, u"wide"},
      {u"%1!S! %1!hs!", {"narrow"}, u"narrow narrow"},
      {u"100%% done", {}, u"100% done"},
      {u"line%nnext", {}, u"line\r\nnext"},
      {u"tab%tend%. %!", {}, u"tab\tend. !"},
      {u"cut here%0 and not this", {}, u"cut here"},
      {u"%1 \"%2\" \"%3\"", {u"zhkwiz.exe", u"SNAPSHOT", u"NODE1"}, u"zhkwiz.exe \"SNAPSHOT\" \"NODE1\""},
      {u"%10", {1, 2, 3, 4, 5, 6, 7, 8, 9, u"ten"}, u"ten"},
      {u"%1!s!", {static_cast<const char16_t*>(nullptr)}, u"(null)"},
      // Malformed inserts.
      {u"trailing %", {}, nullptr},
      {u"%1!d", {1}, nullptr},
      {u"%1!!", {1}, nullptr},
      {u"%1!q!", {1}, nullptr},
      {u"%1!f!", {1}, nullptr},
      {u"%1!*d!", {1, 2}, nullptr},
      {u"%1!99999d!", {1}, nullptr},
      {u"%z", {}, nullptr},
      // Arguments that were not given or do not fit.
      {u"%1", {}, nullptr},
      {u"%1 %2", {u"only one"}, nullptr},
      {u"%1!d!", {u"text"}, nullptr},
      {u"%1!s!", {12}, nullptr},
  };
  for (const InsertCase& c : cases) {
    DWORD error = 0;
    const std::u16string got = Format(c.text, &c.args, &error);
    const std::string where = zhk::ToUtf8(c.text);
    if (c.expected) {
      EXPECT_EQ(error, ERROR_SUCCESS) << where;
      EXPECT_EQ(got, c.expected) << where << " gave " << zhk::ToUtf8(got);
    } else {
      EXPECT_EQ(error, ERROR_INVALID_PARAMETER) << where << " gave " << zhk::ToUtf8(got);
    }
  }
}

TEST(FormatMessageTest, NoArgumentsAtAllIsRefusedNotRead) {
  DWORD error = 0;
  // A null list is treated as having no arguments, so the insert fails instead of being read
  // through the pointer.
  Format(u"value %1!d!", nullptr, &error);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST(FormatMessageTest, IgnoreInsertsCopiesTheTextUnchanged) {
  DWORD error = 0;
  // %z is malformed when inserts are processed, and here it passes, as do %2 without an argument
  // and %%, which is not reduced to one percent sign.
  EXPECT_EQ(Format(u"%1!d! and %2 %% %z", nullptr, &error, FORMAT_MESSAGE_IGNORE_INSERTS), u"%1!d! and %2 %% %z");
  EXPECT_EQ(error, ERROR_SUCCESS);
}

TEST(FormatMessageTest, MaxWidthMaskJoinsLinesButKeepsHardBreaks) {
  DWORD error = 0;
  // The line break written in the text turns into a space, while %n still yields a carriage return
  // and line feed.
  EXPECT_EQ(Format(u"one\r\ntwo%nthree", nullptr, &error, FORMAT_MESSAGE_MAX_WIDTH_MASK), u"one two\r\nthree");
}

TEST(FormatMessageTest, ShortBufferStoresNothing) {
  // Eight characters need nine places with the terminator, so a buffer of eight is one short. The
  // marker in the first place shows that no truncated text is left behind.
  WCHAR buffer[8] = {u'x', u'x'};
  SetLastError(0);
  FormatArgs args{u"12345678"};
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, buffer, 8, &args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], u'x');
  WCHAR roomy[9];
  // The returned length leaves out the terminator: nine places are needed, eight are reported.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"%1", 0, 0, roomy, 9, &args), 8u);
  EXPECT_EQ(std::u16string(roomy), u"12345678");
}

TEST(FormatMessageTest, AllocatedBufferIsFreedWithLocalFree) {
  WCHAR* text = nullptr;
  FormatArgs args{u"QUILLET"};
  // With this flag the buffer argument is the address of a pointer that receives the new block,
  // hence the cast. The size of 0 sets no minimum, and the caller owns the block and must free it.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, u"device %1", 0, 0,
                                 reinterpret_cast<WCHAR*>(&text), 0, &args);
  ASSERT_EQ(n, 14u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"device QUILLET");
  EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(FormatMessageTest, SystemTextsAndMissingIds) {
  WCHAR buffer[256];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND,
                                 MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 256, nullptr);
  EXPECT_EQ(std::u16string(buffer, n), u"The system cannot find the file specified.\r\n");
  // An identifier the system table does not have gives length 0 and its own error, distinct from
  // the one for bad parameters.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xE0010005u, 0, buffer, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // The NT status texts live in "ntdll.dll"'s table, asked for with inserts ignored.
  HMODULE ntdll = zhk::win32::FindMessageModule(u"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  // Naming a module together with the system is allowed, unlike the string and system pair below.
  // Only a nonzero length is checked, not the wording.
  EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           ntdll, ULONG(STATUS_DEVICE_NOT_READY), 0x400, buffer, 256, nullptr),
            0u);
  // Only one of the string and table sources may be named.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM, u"x", 0, 0, buffer, 256, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FormatMessageTest, RegisteredModuleTable) {
  HMODULE module = zhk::win32::RegisterMessageTable(
      u"qlapi.dll", {{0x40070001, u"Velmora Tessivane %1!s! has been started\r\n"}, {0x40079001, u"%1!s!\r\n"}});
  ASSERT_NE(module, nullptr);
  // Modules are found by name without regard to case, and the handle is the one the registration
  // returned.
  EXPECT_EQ(zhk::win32::FindMessageModule(u"QLAPI.DLL"), module);
  WCHAR buffer[128];
  FormatArgs args{u"1.00"};
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, module, 0x40070001, 0, buffer, 128, &args);
  EXPECT_EQ(std::u16string(buffer, n), u"Velmora Tessivane 1.00 has been started\r\n");
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, module, 0x40070002, 0, buffer, 128, &args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // A module handle that is not a table is not read.
  int not_a_module = 0;
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, &not_a_module, 1, 0, buffer, 128, &args), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(FormatMessageTest, NarrowForm) {
  char buffer[64];
  FormatArgs args{u"caf\u00e9", 'x', 3};
  // The length counts bytes of the ANSI text: the accented letter becomes the single byte 0xE9,
  // and %n adds two more, which makes ten in all.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1 %2!c! %3!d!%n", 0, 0, buffer, 64, &args);
  EXPECT_EQ(std::string(buffer, n), "caf\xe9 x 3\r\n");
}

}  // namespace
