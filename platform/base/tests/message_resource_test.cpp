/*
 * Encodes a small message table at compile time and checks that parsing gives the same entries
 * back. The other tests alter a copy of those bytes: repeated with padding, cut short, or with one
 * header or length field overwritten. Damaged input must be refused, and the cut ones must also
 * give a reason.
 */
#include "base/message_resource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zhk {
namespace {

constexpr MessageText kTable[] = {
    {0x40070001, u"Started.\r\n"},
    {0xC0070009, u"Pool %2 is full \u00e9.\r\n"},
    {7, u""},
};
// The size is worked out first, as a template argument, because the array's length must be a
// constant.
constexpr auto kBytes = MessageResourceBytes<MessageResourceSize(kTable)>(kTable);

// Encoded at compile time: the header, then each entry padded to whole words.
static_assert(kBytes.size() == 12 + (8 + 20) + (8 + 40) + 8);
static_assert(kBytes[0] == 'Z' && kBytes[1] == 'M' && kBytes[2] == 'G' && kBytes[3] == 'T');

std::vector<unsigned char> Bytes() { return {kBytes.begin(), kBytes.end()}; }

TEST(MessageResourceTest, TheBlockReadsBackAsItsTableWithItsBytesPinned) {
  const std::vector<unsigned char> b = Bytes();
  // Magic, block size 96 and entry count 3, then the first entry: its id, its length of 10 code
  // units and the start of its text.
  const unsigned char head[] = {0x5A, 0x4D, 0x47, 0x54, 96, 0, 0, 0, 3, 0, 0, 0,
                                0x01, 0x00, 0x07, 0x40, 10, 0, 0, 0, 'S', 0, 't', 0};
  EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
  std::vector<MessageResourceEntry> entries;
  std::string why;
  ASSERT_TRUE(ParseMessageResource(b.data(), b.size(), &entries, &why)) << why;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 0x40070001u);
  EXPECT_EQ(entries[0].text, u"Started.\r\n");
  EXPECT_EQ(entries[1].id, 0xC0070009u);
  EXPECT_EQ(entries[1].text, u"Pool %2 is full \u00e9.\r\n");
  EXPECT_EQ(entries[2].text, u"");
}

TEST(MessageResourceTest, BlocksFollowOneAnotherOverZeroPadding) {
  std::vector<unsigned char> b = Bytes();
  b.insert(b.end(), 20, 0);  // what a linker or a sanitizer may put between two tables
  b.insert(b.end(), kBytes.begin(), kBytes.end());
  b.insert(b.end(), 7, 0);
  std::vector<MessageResourceEntry> entries;
  std::string why;
  ASSERT_TRUE(ParseMessageResource(b.data(), b.size(), &entries, &why)) << why;
  EXPECT_EQ(entries.size(), 6u);
  // The list still holds six entries here, so an empty section must also clear it.
  ASSERT_TRUE(ParseMessageResource(b.data(), 0, &entries, &why)) << why;
  EXPECT_TRUE(entries.empty());
}

TEST(MessageResourceTest, ASectionCutAnywhereInsideABlockIsRefused) {
  const std::vector<unsigned char> b = Bytes();
  // Starts at 1, since a section of no bytes is valid and simply has no entries.
  for (std::size_t n = 1; n < b.size(); ++n) {
    std::vector<MessageResourceEntry> entries;
    std::string why;
    EXPECT_FALSE(ParseMessageResource(b.data(), n, &entries, &why)) << n;
    EXPECT_FALSE(why.empty()) << n;
  }
}

TEST(MessageResourceTest, BlocksThatLieAboutThemselvesAreRefused) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
  };
  // Offsets 4 and 8 are the block's size and count, 16 the first text's length. That text starts
  // at 20, so 40 units would end at byte 100 of 96.
  const Case cases[] = {
      {"magic", 0, 0x54474D5B},
      {"a size past the section", 4, 100},
      {"a size below the header", 4, 8},
      {"a size not of whole words", 4, 94},
      {"more entries than the block holds", 8, 4},
      {"fewer entries than the block holds", 8, 2},
      {"a text past the block", 16, 40},
      {"a text longer than any", 16, 0x10000000},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> b = Bytes();
    // Written low byte first, as the block stores its numbers.
    for (int i = 0; i < 4; ++i) b[c.offset + i] = static_cast<unsigned char>(c.value >> (8 * i));
    std::vector<MessageResourceEntry> entries;
    std::string why;
    EXPECT_FALSE(ParseMessageResource(b.data(), b.size(), &entries, &why)) << c.what;
  }
  std::vector<unsigned char> b = Bytes();
  // Only zeros may stand between or after blocks.
  b.push_back(1);  // not padding
  std::vector<MessageResourceEntry> entries;
  std::string why;
  EXPECT_FALSE(ParseMessageResource(b.data(), b.size(), &entries, &why));
}

}  // namespace
}  // namespace zhk
