// The system's disk registry: the REG_BINARY value "Information" under "\REGISTRY\MACHINE\SYSTEM\DISK",
// which records for each disk (known by its signature) the partitions it had and the drive letters
// they were given. The client disk driver reads it to give a network disk's partitions the letters
// they had before.
//
// Layout (little-endian; sizes and offsets asserted, the numbers never change):
//   DISK_INFORMATION_HEADER   {u32 disk count, u32 reserved}
//   then per disk: DISK_INFORMATION_DISK {u16 partition count, u16 reserved, u32 signature},
//   followed by that many DISK_INFORMATION_PARTITION (52 bytes each).
// A reader takes the value only when it is at least DISK_INFORMATION_MIN_SIZE bytes long and never
// reads past its end: a record that would run past it ends the walk.
#pragma once

#include <cstddef>

#include "base/types.h"

constexpr ULONG DISK_INFORMATION_MIN_SIZE = 64;

struct DISK_INFORMATION_HEADER {
  ULONG DiskCount;
  ULONG Reserved;
};
static_assert(sizeof(DISK_INFORMATION_HEADER) == 8);

struct DISK_INFORMATION_DISK {
  USHORT PartitionCount;
  USHORT Reserved;
  ULONG Signature;
};
static_assert(sizeof(DISK_INFORMATION_DISK) == 8 && offsetof(DISK_INFORMATION_DISK, Signature) == 4);

#pragma pack(push, 4)
struct DISK_INFORMATION_PARTITION {
  ULONG Reserved0[2];
  ULONGLONG StartingOffset;  // bytes from the start of the disk
  ULONGLONG Length;          // bytes
  ULONG Reserved1[4];
  UCHAR DriveLetter;         // 'C' to 'Z', or 0 when none is recorded
  UCHAR AssignDriveLetter;   // 0: the partition gets no letter
  UCHAR Reserved2[10];
};
#pragma pack(pop)
static_assert(sizeof(DISK_INFORMATION_PARTITION) == 52);
static_assert(offsetof(DISK_INFORMATION_PARTITION, StartingOffset) == 8 &&
              offsetof(DISK_INFORMATION_PARTITION, Length) == 16 &&
              offsetof(DISK_INFORMATION_PARTITION, DriveLetter) == 40 &&
              offsetof(DISK_INFORMATION_PARTITION, AssignDriveLetter) == 41);
