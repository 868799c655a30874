// The drive-letter and dismount helpers against the node's local disks (disk 0: partitions 1 to 3,
// disk 1: partition 1) and the scripted volume, whose answers the tests choose.
#include "base/strings.h"
#include "qlapi/driveletters.h"
#include "qlapi/tests/qlapi_env.h"
#include "win32/device.h"

namespace qlapi_test {
namespace {

using namespace driveletters;

constexpr ULONG Bit(char letter) { return 1u << (letter - 'A'); }
constexpr int Index(char letter) { return letter - 'A'; }

TEST_F(QlapiTest, DeleteAndReplaceRoundTripOverTwoPartitions) {
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 1)));
  ASSERT_TRUE(Define(u"G:", PartitionPath(0, 3)));
  ASSERT_TRUE(Define(u"H:", PartitionPath(1, 1)));           // another disk
  ASSERT_TRUE(Define(u"P:", PartitionPath(0, 0)));           // the whole disk
  ASSERT_TRUE(Define(u"T:", u"\\Device\\Harddisk0\\Partition2x"));  // not a partition's name

  ULONG disk = 99;
  EXPECT_EQ(DriveToDiskNumber(u'g', &disk), 1u);
  EXPECT_EQ(disk, 0u);
  EXPECT_EQ(DriveToDiskNumber(u'H', &disk), 1u);
  EXPECT_EQ(disk, 1u);
  EXPECT_EQ(DriveToDiskNumber(u'T', &disk), 0u);
  EXPECT_EQ(DriveToDiskNumber(u'Q', &disk), 0u);
  ULONG disks[26], partitions[26];
  GetDriveLetters(disks, partitions);
  EXPECT_EQ(partitions[Index('G')], 3u);
  EXPECT_EQ(disks[Index('H')], 1u);
  EXPECT_EQ(disks[Index('T')], 0u);
  EXPECT_EQ(partitions[Index('T')], 0u);

  LetterTable table;
  DeleteDriveLetters(kQlapiBuild, 0, &table);
  for (int i = 0; i < 26; ++i) {
    ULONG expected = i == Index('E') ? 1 : i == Index('G') ? 3 : i == Index('P') ? 0 : kNoPartition;
    EXPECT_EQ(table[i], expected) << char('A' + i);
  }
  EXPECT_EQ(Target(u"E:"), u"");
  EXPECT_EQ(Target(u"G:"), u"");
  EXPECT_EQ(Target(u"P:"), u"");
  EXPECT_EQ(Target(u"H:"), PartitionPath(1, 1));
  EXPECT_EQ(Target(u"T:"), u"\\Device\\Harddisk0\\Partition2x");

  ReplaceDriveLetters(kQlapiBuild, 0, table);
  EXPECT_EQ(Target(u"E:"), PartitionPath(0, 1));
  EXPECT_EQ(Target(u"G:"), PartitionPath(0, 3));
  EXPECT_EQ(Target(u"P:"), PartitionPath(0, 0));  // partition 0 comes back like any other
  // Removing and restoring letters broadcasts nothing; only an arrival does.
  EXPECT_TRUE(ReadDeviceBroadcasts().empty());
}

TEST_F(QlapiTest, ArrivalBroadcastsOnlyForADiskWithLetters) {
  AddDriveLetters(kQlapiBuild, 1);
  EXPECT_TRUE(ReadDeviceBroadcasts().empty());
  ASSERT_TRUE(Define(u"E:", PartitionPath(1, 1)));
  ASSERT_TRUE(Define(u"Z:", PartitionPath(1, 1)));
  ASSERT_TRUE(Define(u"F:", PartitionPath(0, 1)));
  AddDriveLetters(kQlapiBuild, 1);
  AddDriveLetters(kKeloApiBuild, 1);
  auto broadcasts = ReadDeviceBroadcasts();
  ASSERT_EQ(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(broadcasts[0].unit_mask, Bit('E') | Bit('Z'));
  EXPECT_EQ(broadcasts[0].broadcast_flags, 0x68u);  // sent
  EXPECT_EQ(broadcasts[0].volume_flags, 0u);
  EXPECT_EQ(broadcasts[0].library, "qlapi");
  EXPECT_EQ(broadcasts[1].broadcast_flags, 0x38u);  // posted
  EXPECT_EQ(broadcasts[1].volume_flags, DBTF_NET);
}

TEST_F(QlapiTest, DismountDriveAnswersItsFourResults) {
  // Done: a mounted partition is locked, dismounted and unlocked again.
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 2)));
  SetMounted(0, 2, true);
  EXPECT_EQ(DismountDrive(kQlapiBuild, u"E:"), ULONG(kDismounted));
  EXPECT_FALSE(Mounted(0, 2));
  HANDLE again = CreateFileW(u"\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);  // not left locked
  EXPECT_TRUE(Mounted(0, 2));              // and it mounts again on its next open

  // A volume that another handle keeps from being locked is dismounted all the same.
  EXPECT_EQ(DismountDrive(kQlapiBuild, u"E:"), ULONG(kDismounted));
  EXPECT_FALSE(Mounted(0, 2));
  CloseHandle(again);

  EXPECT_EQ(DismountDrive(kQlapiBuild, u"Q:"), ULONG(kCannotOpen));

  ASSERT_TRUE(Define(u"V:", kTestVolumeDevice));
  VolumeScript script;
  script.dismount = STATUS_ACCESS_DENIED;
  SetVolumeScript(script);
  EXPECT_EQ(DismountDrive(kQlapiBuild, u"V:"), ULONG(kNotDismounted));
  VolumeCalls calls = VolumeCallCounts();
  EXPECT_EQ(calls.unlocks, 1u);  // the lock was taken, so it is given back

  script = VolumeScript{};
  script.unlock = STATUS_NOT_LOCKED;
  SetVolumeScript(script);
  EXPECT_EQ(DismountDrive(kQlapiBuild, u"V:"), ULONG(kNotUnlocked));

  script = VolumeScript{};
  script.lock = STATUS_ACCESS_DENIED;
  SetVolumeScript(script);
  EXPECT_EQ(DismountDrive(kQlapiBuild, u"V:"), ULONG(kDismounted));
  calls = VolumeCallCounts();
  EXPECT_EQ(calls.locks, 3u);
  EXPECT_EQ(calls.dismounts, 3u);
  EXPECT_EQ(calls.unlocks, 2u);  // not after a failed lock
}

TEST_F(QlapiTest, DismountClientDiskDismountsItsPartitionsAndTheWholeDisk) {
  for (ULONG p = 0; p <= 3; ++p) SetMounted(0, p, true);
  SetMounted(1, 1, true);
  DismountClientDisk(kQlapiBuild, 0, 2);
  EXPECT_FALSE(Mounted(0, 1));
  EXPECT_FALSE(Mounted(0, 2));
  EXPECT_TRUE(Mounted(0, 3));
  EXPECT_FALSE(Mounted(0, 0));
  EXPECT_TRUE(Mounted(1, 1));
  EXPECT_EQ(Target(u"QL_Temp"), u"");
  // A partition that does not exist is passed over.
  DismountClientDisk(kQlapiBuild, 1, 4);
  EXPECT_FALSE(Mounted(1, 1));
}

TEST_F(QlapiTest, DismountDiskDismountsWhatTheServerListsAsMounted) {
  for (ULONG p = 0; p <= 3; ++p) SetMounted(0, p, true);
  ASSERT_TRUE(Define(u"J:", PartitionPath(0, 3)));
  auto reader = [](ULONG disk, std::vector<PartitionState>* parts) -> ULONG {
    if (disk != 0) return 0xC000000D;
    *parts = {{0, 0, kPartitionMounted}, {1, 0, kPartitionMounted}, {2, 0, 0}, {3, 'J', kPartitionMounted}};
    return 0;
  };
  EXPECT_EQ(DismountDisk(kKeloApiBuild, 0, reader), ULONG(kDismounted));
  EXPECT_FALSE(Mounted(0, 1));
  EXPECT_TRUE(Mounted(0, 2));
  EXPECT_FALSE(Mounted(0, 3));
  EXPECT_FALSE(Mounted(0, 0));
  EXPECT_EQ(Target(u"KELO_Server_Temp"), u"");
  EXPECT_EQ(DismountDisk(kKeloApiBuild, 1, reader), 0xC000000Du);
}

}  // namespace
}  // namespace qlapi_test
