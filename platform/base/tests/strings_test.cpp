#include <gtest/gtest.h>

#include <vector>

#include "base/strings.h"

namespace {

using zhk::CompareNoCase;
using zhk::FromAnsi;
using zhk::FromUtf8;
using zhk::ToAnsi;
using zhk::ToUtf8;

TEST(Strings, LengthAndCopy) {
  const char16_t text[] = u"Ddk pool";
  EXPECT_EQ(zhk::WideLength(text), 8u);
  EXPECT_EQ(zhk::WideLength(text, 3), 3u);

  char16_t dst[5];
  EXPECT_TRUE(zhk::WideCopy(dst, 5, u"abcd"));
  EXPECT_EQ(std::u16string(dst), u"abcd");
  // Too long: truncated, still terminated, and reported.
  EXPECT_FALSE(zhk::WideCopy(dst, 5, u"abcdef"));
  EXPECT_EQ(std::u16string(dst), u"abcd");
  EXPECT_FALSE(zhk::WideCopy(dst, 0, u"x"));
}

// A cut falls between characters: a character outside the basic plane (two units) is kept whole or
// left out whole, never split into a lone half.
TEST(Strings, CutsFallBetweenCharacters) {
  const std::u16string face = u"\U0001F600";
  struct Case {
    std::u16string text;
    std::size_t max;
    std::u16string cut;
  } cases[] = {
      {u"abcd", 3, u"abc"},
      {u"ab" + face, 4, u"ab" + face},
      {u"ab" + face, 3, u"ab"},
      {u"ab" + face + u"c", 4, u"ab" + face},
      {face, 1, u""},
      {u"a\xD83D" u"b", 2, u"a\xD83D"},  // a lone half already there is no pair to keep whole
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zhk::CutUnits(c.text, c.max), c.cut) << c.max;
    std::vector<char16_t> dst(c.max + 1);
    EXPECT_EQ(zhk::WideCopy(dst.data(), dst.size(), c.text), c.cut == c.text) << c.max;
    EXPECT_EQ(std::u16string(dst.data()), c.cut) << c.max;
  }
}

TEST(Strings, CompareWithoutCase) {
  struct Case {
    std::u16string a, b;
    int sign;
  } cases[] = {
      {u"Parameters", u"PARAMETERS", 0},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},         // Latin-1 letters
      {u"\u0151z", u"\u0150Z", 0},                      // Latin Extended-A, capital on the even code point
      {u"\u013a", u"\u0139", 0},                        // ... and on the odd one
      {u"\u00ff", u"\u0178", 0},                        // y with diaeresis
      {u"\u00f7", u"\u00d7", 1},                        // division and multiplication signs are not letters
      {u"abc", u"ABD", -1},
      {u"ab", u"AB_", -1},                              // a prefix sorts first
      {u"_", u"a", 1},                                  // names sort folded to upper case: 'A' < '_'
  };
  for (const auto& c : cases) {
    int got = CompareNoCase(c.a, c.b);
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.sign) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    int back = CompareNoCase(c.b, c.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.sign);
  }
}

TEST(Strings, Utf8RoundTripAndMalformedInput) {
  std::u16string wide = u"A\u00e9\u20ac\U0001F600z";
  bool ok = false;
  std::string narrow = ToUtf8(wide, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(narrow, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(FromUtf8(narrow, &ok), wide);
  EXPECT_TRUE(ok);

  // An unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}, &ok), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(ok);

  struct Bad {
    std::string in;
    std::u16string out;
  } bad[] = {
      {"\xC0\x80", u"\uFFFD\uFFFD"},          // over-long NUL: bad lead byte, then a stray continuation
      {"\xE0\x80\x80", u"\uFFFD"},            // over-long three-byte form
      {"\xED\xA0\x80", u"\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},        // beyond U+10FFFF
      {"a\xE2\x82", u"a\uFFFD"},              // truncated at the end
      {"\xE2(x", u"\uFFFD(x"},                // continuation missing
  };
  for (const auto& b : bad) {
    EXPECT_EQ(FromUtf8(b.in, &ok), b.out) << b.in;
    EXPECT_FALSE(ok);
  }
}

TEST(Strings, AnsiIsWindows1252) {
  // Every byte converts to UTF-16 and back unchanged.
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  bool ok = false;
  EXPECT_EQ(ToAnsi(FromAnsi(all), &ok), all);
  EXPECT_TRUE(ok);

  EXPECT_EQ(FromAnsi("\x80\x99\xE9"), u"\u20ac\u2122\u00e9");
  EXPECT_EQ(ToAnsi(u"\u0152uvre \u2013 \u00e0", &ok), "\x8Cuvre \x96 \xE0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ToAnsi(u"\u4e2d!", &ok), "?!");
  EXPECT_FALSE(ok);
}

}  // namespace
