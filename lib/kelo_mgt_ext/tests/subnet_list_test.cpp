// Reading and writing the stored subnet list through the node registry.
#include <gtest/gtest.h>

#include <cstring>

#include "kelo_mgt_ext/tests/test_node.h"

namespace zhk::kelo {
namespace {

using testing::Subnet;
using testing::TestNode;

class SubnetList : public ::testing::Test {
 protected:
  SubnetList() : sm_(node_.Key(kSubnetKeyPath)) {}

  registry::Value Stored() {
    registry::Value v;
    EXPECT_EQ(node_.store().GetValue(sm_, kIpConfigValueName, &v), ERROR_SUCCESS);
    return v;
  }

  TestNode node_;
  registry::KeyId sm_;
};

TEST_F(SubnetList, RoundTripStoresTheDocumentedBytes) {
  const KELOSUBNETINFORMATION list[] = {
      Subnet("10.1.2.3", "255.255.0.0", "10.1.255.255"),
      Subnet("192.168.40.0", "255.255.255.0", "192.168.40.255"),
      Subnet("172.16.5.1", "255.255.255.252", "172.16.5.3"),
  };
  ASSERT_EQ(KELOSetSubnetInformation(list, 3), ERROR_SUCCESS);

  const registry::Value v = Stored();
  EXPECT_EQ(v.type, REG_BINARY);
  // clang-format off
  const std::vector<BYTE> expected = {
      0x01, 0x00, 0x00, 0x00,  0x00, 0x00, 0x00, 0x00,  0x03, 0x00, 0x00, 0x00,  // version, 0, count
      10, 1, 2, 3,        255, 255, 0, 0,       10, 1, 255, 255,
      192, 168, 40, 0,    255, 255, 255, 0,     192, 168, 40, 255,
      172, 16, 5, 1,      255, 255, 255, 252,   172, 16, 5, 3,
  };
  // clang-format on
  EXPECT_EQ(v.data, expected);

  KELOSUBNETINFORMATION table[5];
  std::memset(table, 0, sizeof table);
  DWORD count = 0;
  ASSERT_EQ(KELOGetSubnetInformation(table, 5, &count), ERROR_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table[i], list[i]) << i;
  EXPECT_EQ(table[3].dwSize, 0u);  // nothing written past the count
}

TEST_F(SubnetList, ShortOrMissingTableReportsTheCount) {
  const KELOSUBNETINFORMATION list[] = {Subnet("10.0.0.1", "255.0.0.0", "10.255.255.255"),
                                        Subnet("11.0.0.1", "255.0.0.0", "11.255.255.255")};
  ASSERT_EQ(KELOSetSubnetInformation(list, 2), ERROR_SUCCESS);
  DWORD count = 0;
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);

  KELOSUBNETINFORMATION one[1];
  std::memset(one, 0x5A, sizeof one);
  count = 0;
  EXPECT_EQ(KELOGetSubnetInformation(one, 1, &count), ERROR_MORE_DATA);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0].dwSize, 0x5A5A5A5Au);  // a short table is not filled in part

  EXPECT_EQ(KELOGetSubnetInformation(one, 1, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(SubnetList, EmptyListIsTheHeaderAlone) {
  ASSERT_EQ(KELOSetSubnetInformation(nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(Stored().data, (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  DWORD count = 99;
  KELOSUBNETINFORMATION table[1];
  EXPECT_EQ(KELOGetSubnetInformation(table, 1, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
}

TEST_F(SubnetList, RefusedWritesLeaveTheStoredListAsItWas) {
  const KELOSUBNETINFORMATION good[] = {Subnet("10.1.2.3", "255.255.0.0", "10.1.255.255")};
  ASSERT_EQ(KELOSetSubnetInformation(good, 1), ERROR_SUCCESS);
  const registry::Value before = Stored();

  KELOSUBNETINFORMATION bad[] = {Subnet("10.9.0.1", "255.255.0.0", "10.9.255.255"),
                                 Subnet("10.8.0.1", "255.255.0.0", "10.8.255.255")};
  bad[1].dwSize = 20;  // only the second record is wrong: nothing of the first may land either
  EXPECT_EQ(KELOSetSubnetInformation(bad, 2), ERROR_INVALID_DATA);
  EXPECT_EQ(KELOSetSubnetInformation(nullptr, 1), ERROR_INVALID_PARAMETER);
  // A count the registry could not hold is refused before the table is read (it is far shorter).
  EXPECT_EQ(KELOSetSubnetInformation(good, 0x40000001), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Stored(), before);
}

TEST(SubnetListKeys, MissingKeysAndValue) {
  TestNode node;
  DWORD count = 7;
  KELOSUBNETINFORMATION one = Subnet("10.1.2.3", "255.255.0.0", "10.1.255.255");
  // No KELO parameters at all: the registry's own answer on reading, 1011 on writing, and the key is
  // not created behind the caller's back.
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KELOSetSubnetInformation(&one, 1), ERROR_CANTOPEN);
  node.Key(kKeloParametersPath);
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KELOSetSubnetInformation(&one, 1), ERROR_CANTOPEN);
  // The key without the value.
  node.Key(kSubnetKeyPath);
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(KELOSetSubnetInformation(&one, 1), ERROR_SUCCESS);
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
}

TEST(SubnetListKeys, NoNodeRegistry) {
  DWORD count = 0;
  KELOSUBNETINFORMATION one = Subnet("10.1.2.3", "255.255.0.0", "10.1.255.255");
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), ERROR_CANTOPEN);
  EXPECT_EQ(KELOSetSubnetInformation(&one, 1), ERROR_CANTOPEN);
  EXPECT_EQ(KELOGetScannedSubnetInformation(nullptr, 0, &count), ERROR_CANTOPEN);
}

}  // namespace
}  // namespace zhk::kelo
