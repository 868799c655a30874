// Disk and volume device controls and the records they carry, shared by the disk drivers, the
// drivers above them and the user-mode code that sends the controls.
//
// Every record here is a byte image that crosses the device-control boundary: sizes and offsets are
// fixed (asserted below) and must never change.
//
//   DISK_GEOMETRY            24 bytes   answer of IOCTL_DISK_GET_DRIVE_GEOMETRY
//   PARTITION_INFORMATION    32 bytes   one partition; answer of IOCTL_DISK_GET_PARTITION_INFO
//   SET_PARTITION_INFORMATION 1 byte    input of IOCTL_DISK_SET_PARTITION_INFO (the new type)
//   DRIVE_LAYOUT_INFORMATION 8 + 32 n   {count, signature, n PARTITION_INFORMATION}
//   VERIFY_INFORMATION       16 bytes   input of IOCTL_DISK_VERIFY {byte offset, length}
//   DISK_PERFORMANCE         48 bytes   answer of IOCTL_DISK_PERFORMANCE (counters of a disk)
//
// The partition entries of a layout come in groups of four, one group per partition-table sector
// (the master boot record, then one extended boot record per logical partition).
#pragma once

#include <cstddef>

#include "base/devioctl.h"
#include "base/types.h"

// ---- Device-control codes -------------------------------------------------------------------------

constexpr ULONG IOCTL_DISK_BASE = FILE_DEVICE_DISK;
constexpr ULONG IOCTL_DISK_GET_DRIVE_GEOMETRY =
    CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_DISK_GET_PARTITION_INFO =
    CTL_CODE(IOCTL_DISK_BASE, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG IOCTL_DISK_SET_PARTITION_INFO =
    CTL_CODE(IOCTL_DISK_BASE, 0x0002, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_DISK_GET_DRIVE_LAYOUT =
    CTL_CODE(IOCTL_DISK_BASE, 0x0003, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG IOCTL_DISK_SET_DRIVE_LAYOUT =
    CTL_CODE(IOCTL_DISK_BASE, 0x0004, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_DISK_VERIFY = CTL_CODE(IOCTL_DISK_BASE, 0x0005, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_DISK_FORMAT_TRACKS =
    CTL_CODE(IOCTL_DISK_BASE, 0x0006, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_DISK_REASSIGN_BLOCKS =
    CTL_CODE(IOCTL_DISK_BASE, 0x0007, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_DISK_PERFORMANCE = CTL_CODE(IOCTL_DISK_BASE, 0x0008, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_DISK_IS_WRITABLE = CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_DISK_LOGGING = CTL_CODE(IOCTL_DISK_BASE, 0x000a, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_DISK_FORMAT_TRACKS_EX =
    CTL_CODE(IOCTL_DISK_BASE, 0x000b, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_DISK_CHECK_VERIFY = CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG IOCTL_DISK_GET_MEDIA_TYPES =
    CTL_CODE(IOCTL_DISK_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS);

static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x00070000);
static_assert(IOCTL_DISK_GET_PARTITION_INFO == 0x00074004);
static_assert(IOCTL_DISK_SET_PARTITION_INFO == 0x0007C008);
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT == 0x0007400C);
static_assert(IOCTL_DISK_SET_DRIVE_LAYOUT == 0x0007C010);
static_assert(IOCTL_DISK_VERIFY == 0x00070014);
static_assert(IOCTL_DISK_PERFORMANCE == 0x00070020);
static_assert(IOCTL_DISK_IS_WRITABLE == 0x00070024);
static_assert(IOCTL_DISK_CHECK_VERIFY == 0x00074800);
static_assert(IOCTL_DISK_GET_MEDIA_TYPES == 0x00070C00);

// Volume controls of file systems (sent to a volume: a partition or a whole disk).
constexpr ULONG FSCTL_LOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG FSCTL_UNLOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG FSCTL_DISMOUNT_VOLUME =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(FSCTL_LOCK_VOLUME == 0x00090018);
static_assert(FSCTL_UNLOCK_VOLUME == 0x0009001C);
static_assert(FSCTL_DISMOUNT_VOLUME == 0x00090020);

// ---- Records --------------------------------------------------------------------------------------

enum MEDIA_TYPE : ULONG {
  RemovableMedia = 11,
  FixedMedia = 12,
};

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
};
using PDISK_GEOMETRY = DISK_GEOMETRY*;
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12);
static_assert(offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);

struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;  // bytes from the start of the disk
  LARGE_INTEGER PartitionLength;  // bytes
  ULONG HiddenSectors;  // sectors between the partition's table sector and its start
  ULONG PartitionNumber;  // the number of its "\Device\HarddiskN\PartitionM" device; 0 for none
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;  // set by a caller that changed the entry
};
using PPARTITION_INFORMATION = PARTITION_INFORMATION*;
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, PartitionLength) == 8);
static_assert(offsetof(PARTITION_INFORMATION, HiddenSectors) == 16);
static_assert(offsetof(PARTITION_INFORMATION, PartitionNumber) == 20);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);
static_assert(offsetof(PARTITION_INFORMATION, BootIndicator) == 25);
static_assert(offsetof(PARTITION_INFORMATION, RecognizedPartition) == 26);
static_assert(offsetof(PARTITION_INFORMATION, RewritePartition) == 27);

struct SET_PARTITION_INFORMATION {
  UCHAR PartitionType;
};
using PSET_PARTITION_INFORMATION = SET_PARTITION_INFORMATION*;
static_assert(sizeof(SET_PARTITION_INFORMATION) == 1);

struct DRIVE_LAYOUT_INFORMATION {
  ULONG PartitionCount;
  ULONG Signature;  // the disk signature in the master boot record
  PARTITION_INFORMATION PartitionEntry[1];  // PartitionCount entries
};
using PDRIVE_LAYOUT_INFORMATION = DRIVE_LAYOUT_INFORMATION*;
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, Signature) == 4);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

// Bytes of a layout with `count` entries.
constexpr ULONG DriveLayoutSize(ULONG count) {
  return ULONG(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry)) +
         count * ULONG(sizeof(PARTITION_INFORMATION));
}

struct VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;  // bytes, relative to the device that receives the control
  ULONG Length;  // bytes
};
using PVERIFY_INFORMATION = VERIFY_INFORMATION*;
static_assert(sizeof(VERIFY_INFORMATION) == 16);
static_assert(offsetof(VERIFY_INFORMATION, Length) == 8);

// A disk's transfer counters since it started: bytes and counts of finished reads and writes, the
// time they took (in performance-counter units, from arrival to completion) and the number of
// requests in flight.
struct DISK_PERFORMANCE {
  LARGE_INTEGER BytesRead;
  LARGE_INTEGER BytesWritten;
  LARGE_INTEGER ReadTime;
  LARGE_INTEGER WriteTime;
  ULONG ReadCount;
  ULONG WriteCount;
  ULONG QueueDepth;
  ULONG Reserved;  // pads the record to 48 bytes; zero
};
using PDISK_PERFORMANCE = DISK_PERFORMANCE*;
static_assert(sizeof(DISK_PERFORMANCE) == 48);
static_assert(offsetof(DISK_PERFORMANCE, BytesWritten) == 8);
static_assert(offsetof(DISK_PERFORMANCE, ReadTime) == 16);
static_assert(offsetof(DISK_PERFORMANCE, WriteTime) == 24);
static_assert(offsetof(DISK_PERFORMANCE, ReadCount) == 32);
static_assert(offsetof(DISK_PERFORMANCE, WriteCount) == 36);
static_assert(offsetof(DISK_PERFORMANCE, QueueDepth) == 40);

// ---- Partition types ------------------------------------------------------------------------------

constexpr UCHAR PARTITION_ENTRY_UNUSED = 0x00;
constexpr UCHAR PARTITION_FAT_12 = 0x01;
constexpr UCHAR PARTITION_FAT_16 = 0x04;
constexpr UCHAR PARTITION_EXTENDED = 0x05;
constexpr UCHAR PARTITION_HUGE = 0x06;
constexpr UCHAR PARTITION_IFS = 0x07;
constexpr UCHAR PARTITION_FAT32 = 0x0B;
constexpr UCHAR PARTITION_FAT32_XINT13 = 0x0C;
constexpr UCHAR PARTITION_XINT13 = 0x0E;
constexpr UCHAR PARTITION_XINT13_EXTENDED = 0x0F;
constexpr UCHAR PARTITION_LINUX = 0x83;
constexpr UCHAR PARTITION_NTFT = 0x80;  // fault-tolerance bit

// An entry that holds further partition tables (an extended partition).
constexpr bool IsContainerPartition(UCHAR type) {
  return type == PARTITION_EXTENDED || type == PARTITION_XINT13_EXTENDED;
}
// An entry that describes a partition of its own: every type other than unused and containers. (The
// system's disks also carry partitions of types other systems made, which get devices as well.)
constexpr bool IsUsedPartition(UCHAR type) {
  return type != PARTITION_ENTRY_UNUSED && !IsContainerPartition(type);
}
