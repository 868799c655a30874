// The stored subnet list's format checks and the address parser.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kelo_mgt_ext/tests/test_node.h"

namespace zhk::kelo {
namespace {

using testing::Ip;
using testing::TestNode;

std::vector<BYTE> Le32s(std::initializer_list<std::uint32_t> words) {
  std::vector<BYTE> bytes;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(BYTE(w >> (8 * i)));
  }
  return bytes;
}

// A well-formed one-entry value, then damaged in each of the ways a stored value can be wrong.
struct Malformed {
  const char* what;
  std::vector<BYTE> value;
};

std::vector<Malformed> MalformedValues() {
  const std::vector<BYTE> good = Le32s({1, 0, 1, 0x0302010A, 0x0000FFFF, 0xFFFF010A});
  auto cut = [&](std::size_t n) { return std::vector<BYTE>(good.begin(), good.begin() + n); };
  // Takes its argument by value, so growing `good` leaves the original whole for the other cases.
  auto grow = [&](std::vector<BYTE> v) {
    v.push_back(0);
    return v;
  };
  // Between them the cases break four rules: at least 12 bytes, a length of exactly 12 + 12 x
  // count, version 1, and a reserved word of zero.
  return {
      {"empty", {}},
      {"8 bytes: version and reserved only", cut(8)},
      {"11 bytes: header cut short", cut(11)},
      {"13 bytes: header and one stray byte", grow(Le32s({1, 0, 0}))},
      {"entry cut short", cut(23)},
      {"one byte more than the count needs", grow(good)},
      {"count 2 for one entry", Le32s({1, 0, 2, 0x0302010A, 0x0000FFFF, 0xFFFF010A})},
      // 12 + 12 x 0x40000001 is 24 modulo 2^32: only a check without overflow refuses it.
      {"count that wraps 32 bits to the length", Le32s({1, 0, 0x40000001, 1, 2, 3})},
      {"count 0xFFFFFFFF", Le32s({1, 0, 0xFFFFFFFF})},
      {"version 2", Le32s({2, 0, 1, 0x0302010A, 0x0000FFFF, 0xFFFF010A})},
      {"version 0", Le32s({0, 0, 0})},
      {"reserved word not zero", Le32s({1, 0x100, 1, 0x0302010A, 0x0000FFFF, 0xFFFF010A})},
  };
}

TEST(IpConfigFormat, MalformedValuesAreRefusedWithoutReadingPastThem) {
  for (const auto& c : MalformedValues()) {
    SCOPED_TRACE(c.what);
    // A heap block of exactly the value's size: a read past it is an AddressSanitizer error.
    std::unique_ptr<BYTE[]> exact(new BYTE[c.value.size() + (c.value.empty() ? 1 : 0)]);
    std::copy(c.value.begin(), c.value.end(), exact.get());
    DWORD count = 0xAAAA;
    // The empty case passes null with size 0, so the length must be judged before any byte is
    // read.
    EXPECT_EQ(CheckIpConfig(c.value.empty() ? nullptr : exact.get(), c.value.size(), &count),
              ERROR_INVALID_DATA);
    EXPECT_EQ(count, 0xAAAAu);
  }
}

TEST(IpConfigFormat, MalformedStoredValuesAnswer13AndLeaveTheTableAlone) {
  TestNode node;
  const registry::KeyId sm = node.Key(kSubnetKeyPath);
  for (const auto& c : MalformedValues()) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(node.store().SetValue(sm, kIpConfigValueName, REG_BINARY, c.value.data(), c.value.size()),
              ERROR_SUCCESS);
    KELOSUBNETINFORMATION table[4];
    // A known fill in every byte lets the loop below notice a write to any part of the four
    // records, not just to dwSize.
    std::memset(table, 0x5A, sizeof table);
    DWORD count = 0xAAAA;
    EXPECT_EQ(KELOGetSubnetInformation(table, 4, &count), ERROR_INVALID_DATA);
    // Asking only for the count gets the same refusal, because the stored value is checked before
    // *entryCount is written or `table` is looked at.
    EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_INVALID_DATA);
    EXPECT_EQ(count, 0xAAAAu);
    for (const BYTE* p = reinterpret_cast<const BYTE*>(table); p < reinterpret_cast<const BYTE*>(table + 4);
         ++p) {
      ASSERT_EQ(*p, 0x5A);
    }
  }
}

TEST(IpConfigFormat, WellFormedValuesAreAccepted) {
  DWORD count = 0;
  const auto empty = Le32s({1, 0, 0});
  EXPECT_EQ(CheckIpConfig(empty.data(), empty.size(), &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  const auto two = Le32s({1, 0, 2, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(CheckIpConfig(two.data(), two.size(), &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Entry 1 starts at byte 12 + 1 x 12 = 24, where the words 4, 5, 6 lie.
  EXPECT_EQ(IpConfigEntryAt(two.data(), 1), (IpConfigEntry{4, 5, 6}));
}

TEST(DottedAddress, ParsesFourDecimalOctetsAndNothingElse) {
  DWORD a = 0;
  ASSERT_TRUE(ParseDottedAddress(u"10.1.2.3", &a));
  const BYTE* b = reinterpret_cast<const BYTE*>(&a);
  EXPECT_EQ((std::vector<BYTE>{b[0], b[1], b[2], b[3]}), (std::vector<BYTE>{10, 1, 2, 3}));
  // The DWORD keeps the octets in memory order, so its numeric value depends on the host.
  // HostOrder puts the first octet, 10, in the top byte.
  EXPECT_EQ(HostOrder(a), 0x0A010203u);
  EXPECT_EQ(NetworkOrder(0x0A010203u), a);
  // All ones is a valid result, so a caller must tell failure by the returned bool and not by the
  // address.
  ASSERT_TRUE(ParseDottedAddress(u"255.255.255.255", &a));
  EXPECT_EQ(a, 0xFFFFFFFFu);
  ASSERT_TRUE(ParseDottedAddress(u"0.0.0.0", &a));
  EXPECT_EQ(a, 0u);

  for (const char16_t* bad :
       {u"", u"10.1.2", u"10.1.2.3.4", u"10.1.2.256", u"10.1.2.3 ", u" 10.1.2.3", u"10..2.3", u"10.1.2.",
        u"0x0A.1.2.3", u"010.1.2.3", u"1000.1.2.3", u"10.1.2.3x", u"ten.1.2.3", u"-1.1.2.3", u"１0.1.2.3"}) {
    // Set anew for each text, so that a refused parse which wrote its output would show up under
    // its own text.
    a = 0x12345678;
    EXPECT_FALSE(ParseDottedAddress(bad, &a)) << testing::Dotted(a);
    EXPECT_EQ(a, 0x12345678u);
  }
}

}  // namespace
}  // namespace zhk::kelo
