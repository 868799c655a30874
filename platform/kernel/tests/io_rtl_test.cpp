// Counted strings and number conversions of the run-time library.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "kernel/tests/io_test_util.h"

namespace zhk::kernel::iotest {
namespace {

// Length counts bytes and a character takes two, hence the halving. The string need not be
// terminated.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST_F(IoTest, StringsConvertBothWays) {
  ANSI_STRING name;
  RtlInitAnsiString(&name, "Pool\xE9");  // e acute in the code page
  EXPECT_EQ(name.Length, 5);
  // Length leaves out the terminator and MaximumLength includes it.
  EXPECT_EQ(name.MaximumLength, 6);
  UNICODE_STRING wide{};
  // TRUE makes the call allocate the buffer, which must go back through the matching free routine,
  // as done below.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &name, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(Text(wide), u"Pool\u00E9");
  EXPECT_EQ(wide.Buffer[5], 0);  // terminated

  ANSI_STRING back{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "Pool\xE9");
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&wide);
  EXPECT_EQ(wide.Buffer, nullptr);

  // Into a caller's buffer: too small is refused whole.
  WCHAR room[4];
  UNICODE_STRING small{0, sizeof room, room};
  // The room holds 4 characters, or 8 bytes, while the five characters of the name need 10 even
  // without a terminator. Nothing is converted in part.
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &name, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(small.Length, 0);
  // A character the code page lacks becomes '?'.
  UNICODE_STRING snow = U(u"a\u2603");
  char narrow[8];
  ANSI_STRING out{0, sizeof narrow, narrow};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&out, &snow, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out.Buffer, out.Length), "a?");
}

TEST_F(IoTest, AppendCopyAndCompare) {
  WCHAR buffer[12];
  UNICODE_STRING s{0, sizeof buffer, buffer};
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"\\Device\\"), STATUS_SUCCESS);
  UNICODE_STRING tail = U(u"QL");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &tail), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"\\Device\\QL");
  // The buffer holds 12 characters and 10 are in use, so six more do not fit. A failed append
  // leaves the string as it was.
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"DRIVER"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(s), u"\\Device\\QL");

  WCHAR small[4];
  UNICODE_STRING copy{0, sizeof small, small};
  RtlCopyUnicodeString(&copy, &s);
  // Copying, unlike appending, cuts off without an error: 4 characters fit and no terminator is
  // added.
  EXPECT_EQ(Text(copy), u"\\Dev");  // what fits

  UNICODE_STRING a = U(u"\\device\\ql"), b = U(u"\\Device\\QL"), c = U(u"\\Device\\QLX");
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  // With case respected, 'd' sorts after 'D' because its code is higher. In the next line the
  // shorter string sorts first, as it is the beginning of the longer one.
  EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
  EXPECT_LT(RtlCompareUnicodeString(&b, &c, TRUE), 0);
  // The result is the number of equal bytes before the first difference, not a sign as from
  // memcmp.
  EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
}

TEST_F(IoTest, IntegersToAndFromText) {
  // Base 0 stands for ten when writing; the largest ULONG shows that values are treated as
  // unsigned.
  struct Case {
    ULONG value, base;
    const char16_t* text;
  } to_text[] = {{0, 10, u"0"},
                 {4294967295u, 0, u"4294967295"},
                 {255, 16, u"FF"},
                 {5, 2, u"101"},
                 {8, 8, u"10"}};
  for (const Case& c : to_text) {
    WCHAR buffer[16];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), c.text);
  }
  WCHAR two[2];
  UNICODE_STRING tiny{0, sizeof two, two};
  // Three digits do not fit into two characters. The next line fails for its base instead, since 7
  // is not one of the accepted bases.
  EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tiny), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &tiny), STATUS_INVALID_PARAMETER);

  // Leading blanks are skipped and base 0 takes the base from the prefix. A minus sign wraps, so
  // -1 becomes 0xFFFFFFFF. Parsing stops at the first character that is not a digit, so "12abc"
  // gives 12, and an empty string gives 0 with success.
  struct Parse {
    const char16_t* text;
    ULONG base, value;
  } from_text[] = {{u"  42", 10, 42},        {u"0x1F", 0, 31},   {u"0b101", 0, 5}, {u"0o17", 0, 15},
                   {u"-1", 10, 0xFFFFFFFFu}, {u"12abc", 10, 12}, {u"ff", 16, 255}, {u"", 10, 0}};
  for (const Parse& p : from_text) {
    UNICODE_STRING s = U(p.text);
    // No row expects 99, so a call that reported success without storing a result would be
    // noticed.
    ULONG value = 99;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, p.base, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, p.value) << zhk::ToUtf8(p.text);
  }
  UNICODE_STRING s = U(u"1");
  ULONG value;
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 3, &value), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zhk::kernel::iotest
