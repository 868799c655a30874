// Drive letters of virtual disks and snapshots through the scripted driver and the node's real local
// disks (their volumes lock, dismount and unlock as on the platform), and the name-space query.
#include "base/strings.h"
#include "qlapi/driveletters.h"
#include "qlapi/tests/qlapi_env.h"

namespace qlapi_test {
namespace {

constexpr ULONG Bit(char letter) { return 1u << (letter - 'A'); }

class Letters : public QlapiTest {
 protected:
  void SetUp() override {
    QlapiTest::SetUp();
    // DISK is disk 1 to Windows, SNAP (a snapshot) disk 0.
    driver_.pools.push_back({"POOL", {{"DISK", 1}, {"SNAP", 0, 0, true}}, {2}, 64});
    driver_.Install();
    for (ULONG p = 0; p <= 3; ++p) SetMounted(0, p, true);
    SetMounted(1, 0, true);
    SetMounted(1, 1, true);
  }
  FakeDriver driver_;
};

TEST_F(Letters, MapTellsProgramsAndUnmapDismountsAndTakesTheLettersAway) {
  ASSERT_EQ(QlMapDriveLetter(u"POOL", u"DISK", u"F:"), 0u);
  EXPECT_EQ(Target(u"F:"), PartitionPath(1, 1));
  auto broadcasts = driveletters::ReadDeviceBroadcasts();
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].event, driveletters::DBT_DEVICEARRIVAL);
  EXPECT_EQ(broadcasts[0].unit_mask, Bit('F'));

  // Another letter of the same disk, given by hand.
  ASSERT_TRUE(Define(u"K:", PartitionPath(1, 1)));

  // The wrong letter: nothing is dismounted and nothing is sent.
  ClearReceived();
  EXPECT_EQ(QlUnmapDriveLetter(u"POOL", u"E:", u"DISK", 0), QL_BAD_DRIVE_LETTER);
  EXPECT_EQ(ReceivedOps(), std::vector<ULONG>{QlOpGetResourceInfo});
  EXPECT_TRUE(Mounted(1, 1));
  EXPECT_TRUE(Mounted(1, 0));

  // The letter in lower case is the same letter.
  ClearReceived();
  ASSERT_EQ(QlUnmapDriveLetter(u"POOL", u"f:", u"DISK", 0x55), 0u);
  auto requests = ReceivedRequests();
  ASSERT_EQ(ReceivedOps(), (std::vector<ULONG>{QlOpGetResourceInfo, QlOpUnbindQuillet}));
  EXPECT_EQ(requests[1].payload[qlpayload::kThirdName], 'f');
  EXPECT_EQ(QlPayloadGetUlong(requests[1].payload, 76), 0x55u);
  EXPECT_FALSE(Mounted(1, 1));
  EXPECT_FALSE(Mounted(1, 0));
  EXPECT_TRUE(Mounted(0, 1));  // other disks stay
  EXPECT_EQ(Target(u"F:"), u"");
  EXPECT_EQ(Target(u"K:"), u"");
  EXPECT_EQ(Target(u"QL_Temp"), u"");
  // Removing the letters tells nobody: the map's arrival is still the only broadcast.
  EXPECT_EQ(driveletters::ReadDeviceBroadcasts().size(), 1u);
}

TEST_F(Letters, SnapshotsAreFoundAsSnapshotsAndAFailedQueryKeepsTheMapping) {
  // The query after the map asks for a virtual disk, which this driver does not find for a
  // snapshot: the mapping stays and nobody is told.
  ASSERT_EQ(QlMapDriveLetter(u"POOL", u"SNAP", u"G:"), 0u);
  EXPECT_EQ(Target(u"G:"), PartitionPath(0, 1));
  EXPECT_TRUE(driveletters::ReadDeviceBroadcasts().empty());

  ClearReceived();
  ASSERT_EQ(QlUnmapDriveLetter(u"POOL", u"G:", u"SNAP", 0), 0u);
  EXPECT_EQ(ReceivedOps(), (std::vector<ULONG>{QlOpGetResourceInfo, QlOpGetResourceInfo, QlOpUnbindQuillet}));
  EXPECT_EQ(QlPayloadGetUlong(ReceivedRequests()[1].payload, qlresource::kType), QL_RESOURCE_SNAPSHOT);
  EXPECT_EQ(Target(u"G:"), u"");
  EXPECT_FALSE(Mounted(0, 1));
  EXPECT_TRUE(Mounted(0, 2));  // only the first partition of a virtual disk is dismounted
}

TEST_F(Letters, AnUnmapTheDriverRefusesKeepsTheLetters) {
  ASSERT_EQ(QlMapDriveLetter(u"POOL", u"DISK", u"F:"), 0u);
  driver_.fail[QlOpUnbindQuillet] = QL_DISK_IN_USE;
  EXPECT_EQ(QlUnmapDriveLetter(u"POOL", u"F:", u"DISK", 0), QL_DISK_IN_USE);
  EXPECT_EQ(Target(u"F:"), PartitionPath(1, 1));
}

TEST_F(Letters, AnUnbindTheDriverRefusesPutsTheLettersBack) {
  ASSERT_EQ(QlMapDriveLetter(u"POOL", u"DISK", u"F:"), 0u);
  ASSERT_EQ(QlMapDriveLetter(u"POOL", u"SNAP", u"G:"), 0u);
  ASSERT_TRUE(Define(u"H:", PartitionPath(0, 3)));
  ASSERT_TRUE(Define(u"W:", PartitionPath(0, 0)));

  driver_.fail[QlOpUnbindPool] = QL_BAD_UNIT_NUMBER;
  ClearReceived();
  EXPECT_EQ(QlDeletePool(u"POOL", QL_POOL_UNBIND, 0, nullptr), QL_BAD_UNIT_NUMBER);
  EXPECT_EQ(ReceivedOps(), (std::vector<ULONG>{QlOpListResource, QlOpGetResourceInfo, QlOpGetResourceInfo,
                                               QlOpUnbindPool}));
  EXPECT_FALSE(Mounted(1, 1));  // the disks were dismounted before the driver was asked
  EXPECT_FALSE(Mounted(0, 0));
  EXPECT_EQ(Target(u"F:"), PartitionPath(1, 1));
  EXPECT_EQ(Target(u"G:"), PartitionPath(0, 1));
  EXPECT_EQ(Target(u"H:"), PartitionPath(0, 3));
  EXPECT_EQ(Target(u"W:"), PartitionPath(0, 0));

  driver_.fail.clear();
  EXPECT_EQ(QlDeletePool(u"POOL", QL_POOL_UNBIND, 0, nullptr), 0u);
  for (auto letter : {u"F:", u"G:", u"H:", u"W:"}) EXPECT_EQ(Target(letter), u"") << zhk::ToUtf8(letter);

  // A delete (not an unbind) leaves letters alone.
  ASSERT_TRUE(Define(u"H:", PartitionPath(0, 3)));
  ClearReceived();
  EXPECT_EQ(QlDeletePool(u"POOL", QL_POOL_DELETE, 2, "HI"), 0u);
  EXPECT_EQ(ReceivedOps(), std::vector<ULONG>{QlOpDeletePool});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReceivedRequests()[0].payload + qlpayload::kServedLetters)), "HI");
  EXPECT_EQ(Target(u"H:"), PartitionPath(0, 3));
}

TEST_F(QlapiTest, NameSpaceQueryFindsPoolsThenTheirDisks) {
  FakeDriver driver;
  driver.Install();
  WCHAR owner[33] = u"stale";
  EXPECT_EQ(QlQueryNameSpace(u"Alpha", owner), QL_NO_SUCH_NAME);
  EXPECT_EQ(owner[0], 0);

  driver.pools.push_back({"Alpha", {{"D1", 0}}, {}, 64});
  driver.pools.push_back({"Beta", {}, {}, 64});
  driver.pools.push_back({"Gamma", {{"D2", 0}, {"Snap1", 0, 0, true}}, {}, 64});
  for (int i = 0; i < 9; ++i) driver.pools.push_back({"More" + std::to_string(i), {}, {}, 64});
  for (int i = 0; i < 11; ++i) driver.pools.back().disks.push_back({"Far" + std::to_string(i), 0});

  EXPECT_EQ(QlQueryNameSpace(u"ALPHA", owner), QL_NAME_ALREADY_USED);
  EXPECT_EQ(std::u16string(owner), u"Alpha");
  EXPECT_EQ(QlQueryNameSpace(u"snap1", owner), QL_NAME_ALREADY_USED);
  EXPECT_EQ(std::u16string(owner), u"Gamma");
  // Both lists need more room than the first try gives.
  EXPECT_EQ(QlQueryNameSpace(u"Far10", owner), QL_NAME_ALREADY_USED);
  EXPECT_EQ(std::u16string(owner), u"More8");
  EXPECT_EQ(QlQueryNameSpace(u"Nothing", owner), QL_NO_SUCH_NAME);
  EXPECT_EQ(owner[0], 0);

  // A list the driver refuses ends the search with its status.
  driver.fail[QlOpListResource] = QL_POOL_OFFLINE;
  EXPECT_EQ(QlQueryNameSpace(u"Nothing", owner), QL_POOL_OFFLINE);
}

}  // namespace
}  // namespace qlapi_test
