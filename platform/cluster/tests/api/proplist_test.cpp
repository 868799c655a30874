// Property lists: the bytes the builder writes, and a table of malformed lists the parser refuses.
#include "cluster/api/proplist.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zhk::cluster {
namespace {

void Put(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
void PutRaw(std::vector<uint8_t>* b, std::initializer_list<uint8_t> bytes) { b->insert(b->end(), bytes); }

TEST(PropertyListTest, BuildsTheLayoutAndParsesItBack) {
  PropertyListBuilder builder;
  builder.AddString(u"DiskID", u"F");
  builder.AddDword(u"RestartAction", 1);
  std::vector<uint8_t> list = builder.Finish();

  // count, then "DiskID": name entry (14 bytes, padded to 16), SZ value (4 bytes), end mark.
  std::vector<uint8_t> want;
  Put(&want, 2);
  Put(&want, 0x00040003);
  Put(&want, 14);
  for (char16_t c : std::u16string(u"DiskID")) PutRaw(&want, {uint8_t(c), 0});
  PutRaw(&want, {0, 0, 0, 0});  // terminator and padding
  Put(&want, 0x00010003);
  Put(&want, 4);
  PutRaw(&want, {'F', 0, 0, 0});
  Put(&want, 0);
  ASSERT_GE(list.size(), want.size());
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + long(want.size())), want);
  // "RestartAction": 28 bytes of name, a DWORD value of 4 bytes: 8 + 28 + 8 + 4 + 4.
  EXPECT_EQ(list.size(), want.size() + 52);

  std::vector<Property> props;
  ASSERT_EQ(ParsePropertyList(list.data(), list.size(), &props), 0u);
  ASSERT_EQ(props.size(), 2u);
  std::u16string s;
  DWORD d = 0;
  EXPECT_EQ(props[0].name, u"DiskID");
  EXPECT_TRUE(props[0].AsString(&s));
  EXPECT_EQ(s, u"F");
  EXPECT_TRUE(props[1].AsDword(&d));
  EXPECT_EQ(d, 1u);
  EXPECT_FALSE(props[1].AsString(&s));

  // The smallest properties: a one-character name with a DWORD (28 bytes) or an empty binary value
  // (24 bytes) parse, alone and one after the other.
  PropertyListBuilder smallest;
  smallest.AddDword(u"A", 7);
  smallest.AddRaw(u"B", CLUSPROP_FORMAT_BINARY, nullptr, 0);
  std::vector<uint8_t> small = smallest.Finish();
  EXPECT_EQ(small.size(), 4u + 28 + 24);
  ASSERT_EQ(ParsePropertyList(small.data(), small.size(), &props), 0u);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[1].name, u"B");
  EXPECT_TRUE(props[1].data.empty());
  PropertyListBuilder one;
  one.AddRaw(u"B", CLUSPROP_FORMAT_BINARY, nullptr, 0);
  std::vector<uint8_t> single = one.Finish();
  EXPECT_EQ(ParsePropertyList(single.data(), single.size(), &props), 0u);

  // An empty list and a value list of names.
  std::vector<uint8_t> empty = PropertyListBuilder().Finish();
  EXPECT_EQ(ParsePropertyList(empty.data(), empty.size(), &props), 0u);
  EXPECT_TRUE(props.empty());
  std::vector<uint8_t> names = PropertyListBuilder::StringValueList({u"A", u"BC"});
  EXPECT_EQ(names.size(), 8u + 4 + 8 + 8 + 4);
}

// Every list here is malformed in one way; each answers 13 and yields nothing.
TEST(PropertyListTest, MalformedListsAreRefused) {
  auto good = [] {
    PropertyListBuilder b;
    b.AddString(u"Name", u"value");
    return b.Finish();
  };
  const size_t name_len_at = 8, value_syntax_at = 4 + 8 + 12, value_len_at = value_syntax_at + 4;
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
  };
  const Case cases[] = {
      {"shorter than the count", [] { return std::vector<uint8_t>{1, 0}; }},
      {"count beyond the entries",
       [&] {
         auto b = good();
         b[0] = 2;
         return b;
       }},
      {"huge count",
       [&] {
         auto b = good();
         b[3] = 0x7F;
         return b;
       }},
      {"name length past the buffer",
       [&] {
         auto b = good();
         b[name_len_at] = 0xF0;
         return b;
       }},
      {"value length past the buffer",
       [&] {
         auto b = good();
         b[value_len_at + 1] = 0x10;
         return b;
       }},
      {"no end mark",
       [&] {
         auto b = good();
         b.resize(b.size() - 4);
         return b;
       }},
      {"bad padding",
       [&] {
         auto b = good();
         b[8 + 4 + 10] = 0x55;  // "Name" is 10 bytes: bytes 10 and 11 of its entry's data are padding
         return b;
       }},
      {"name without terminator",
       [&] {
         auto b = good();
         b[8 + 4 + 8] = 'X';
         return b;
       }},
      {"not a name entry",
       [&] {
         auto b = good();
         b[4] = 2;
         return b;
       }},
      {"unknown value format",
       [&] {
         auto b = good();
         b[value_syntax_at] = 9;
         return b;
       }},
      {"DWORD of 2 bytes",
       [] {
         PropertyListBuilder p;
         uint8_t two[2] = {1, 0};
         p.AddRaw(u"D", CLUSPROP_FORMAT_DWORD, two, 2);
         return p.Finish();
       }},
      {"bytes after the last property",
       [&] {
         auto b = good();
         for (int i = 0; i < 4; ++i) b.push_back(0);
         return b;
       }},
      {"name given twice",
       [] {
         PropertyListBuilder p;
         p.AddDword(u"A", 1);
         p.AddDword(u"a", 2);
         return p.Finish();
       }},
      {"a value list without a value",
       [] {
         std::vector<uint8_t> b;
         Put(&b, 1);
         Put(&b, 0x00040003);
         Put(&b, 4);
         PutRaw(&b, {'A', 0, 0, 0});
         Put(&b, 0);
         return b;
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> list = c.make();
    std::vector<Property> props{Property{}};
    std::string why;
    EXPECT_EQ(ParsePropertyList(list.data(), list.size(), &props, &why), ERROR_INVALID_DATA) << c.what;
    EXPECT_TRUE(props.empty()) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // Every prefix of a good list is refused as well.
  std::vector<uint8_t> list = good();
  std::vector<Property> props;
  for (size_t n = 0; n < list.size(); ++n) EXPECT_EQ(ParsePropertyList(list.data(), n, &props), ERROR_INVALID_DATA) << n;
}

}  // namespace
}  // namespace zhk::cluster
