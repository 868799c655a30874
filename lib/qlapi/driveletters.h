// Drive letters and dismounting of the disks that the access libraries hand to a driver.
//
// Before a disk is served, unbound or disconnected, the file systems mounted on it are dismounted and
// its drive letters removed (and put back when the operation fails); after a disk arrives, running
// programs are told about its letters. One module, built into qlapi and KELO_API; what differs
// between the two is a DriveLetterBuild that every call takes (so that both copies can live in one
// process).
//
// A disk is named by its NT disk number n, its partitions by p (1, 2, ...; 0 is the whole disk).
// A drive letter "X:" names partition p of disk n when its DOS device target, upper-cased, is
// "\DEVICE\HARDDISK<n>\PARTITION<p>".
//
// Desktop broadcasts (WM_DEVICECHANGE to every top-level window and service) go out through the
// platform's BroadcastSystemMessageW, which records them in the node's broadcast log
// (win32/devbroadcast.h); ReadDeviceBroadcasts() reads them back. Removing or defining a drive letter with DefineDosDevice
// tells the desktop as well (removal and arrival of that volume); those notices are recorded here too.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/devbroadcast.h"

namespace driveletters {

// What differs between the libraries that carry these helpers.
struct DriveLetterBuild {
  const char16_t* client_temp_name;  // temporary DOS name of DismountClientDisk
  const char16_t* server_temp_name;  // temporary DOS name of DismountDisk
  DWORD broadcast_flags;             // BSF_* of the arrival broadcast
  USHORT volume_flags;               // DEV_BROADCAST_VOLUME.dbcv_flags
  const char* debug_variable;        // environment variable that turns debug texts on, or nullptr
  const char* name;                  // the library, in the broadcast log
};

// Broadcast flags, device-change events and the volume record: the platform's (win32/devbroadcast.h).
using ::BSF_FORCEIFHUNG;
using ::BSF_NOHANG;
using ::BSF_NOTIMEOUTIFNOTHUNG;
using ::BSF_POSTMESSAGE;
using ::BSM_ALLCOMPONENTS;
using ::DBT_DEVICEARRIVAL;
using ::DBT_DEVICEREMOVECOMPLETE;
using ::DBT_DEVTYP_VOLUME;
using ::DBTF_NET;
using ::DEV_BROADCAST_VOLUME;
using ::WM_DEVICECHANGE;

// qlapi: the arrival broadcast is sent (0x68), volume flags 0, no debug texts.
inline constexpr DriveLetterBuild kQlapiBuild = {u"QL_Temp", u"QL_Temp",
                                                 BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, 0,
                                                 nullptr, "qlapi"};
// KELO_API: posted (0x38), network volumes, debug texts on standard output when KELO_DEBUG is set.
inline constexpr DriveLetterBuild kKeloApiBuild = {u"KELO_Client_Temp", u"KELO_Server_Temp",
                                                   BSF_POSTMESSAGE | BSF_NOHANG | BSF_FORCEIFHUNG, DBTF_NET,
                                                   "KELO_DEBUG", "KELO_API"};

// A letter table: entry i for letter 'A' + i holds the partition whose letter was removed, or
// kNoPartition for a letter left alone. Partition 0 (the whole disk) is a partition like any other
// here: with 0 marking "left alone", a whole disk's letter removed before an operation that then
// failed could not be put back.
constexpr ULONG kNoPartition = 0xFFFFFFFF;
using LetterTable = std::array<ULONG, 26>;

// True with the disk and partition when letter 'A' + `index` names a partition of a disk.
bool LetterTarget(int index, ULONG* disk, ULONG* partition);

// 1 and the disk number when the letter's DOS device names a partition of a disk, else 0 (no such
// DOS device, or a target of another form).
ULONG DriveToDiskNumber(char16_t letter, ULONG* disk_number);

// For every letter A to Z: both entries 0, then, when the letter names partition p of disk n, the
// disk table gets n and the partition table p.
void GetDriveLetters(ULONG disk_table[26], ULONG partition_table[26]);

// The letters that name a partition of the disk, as a mask (bit i: letter 'A' + i).
ULONG DiskLetterMask(ULONG disk_number);

// Tells the desktop about the letters of the disk: one arrival broadcast with their mask, none when
// the disk has no letter.
void AddDriveLetters(const DriveLetterBuild& build, ULONG disk_number);

// Removes the DOS devices of every letter that names a partition of the disk; `table` gets each
// removed letter's partition (kNoPartition elsewhere). A letter that cannot be removed stays (and
// keeps kNoPartition).
// Nothing is broadcast: only AddDriveLetters tells the desktop.
void DeleteDriveLetters(const DriveLetterBuild& build, ULONG disk_number, LetterTable* table);

// Defines again every letter of `table` (entries other than kNoPartition) as partition p of the
// disk, without a broadcast.
void ReplaceDriveLetters(const DriveLetterBuild& build, ULONG disk_number, const LetterTable& table);

// Dismounts the volume behind the DOS device `name` ("E:", "PhysicalDrive3", "QL_Temp"): lock (a
// failure is noted and the steps go on), dismount, unlock when the lock was taken.
enum DismountResult : ULONG {
  kDismounted = 0,
  kCannotOpen = 1,
  kNotDismounted = 2,
  kNotUnlocked = 3,  // dismounted, but the lock could not be given back
};
ULONG DismountDrive(const DriveLetterBuild& build, const char16_t* name);

// Dismounts partitions 1 to `partition_count` of the disk through the build's temporary DOS name,
// then the whole disk ("PhysicalDrive<n>"). Always runs to the end. Uses of the temporary name are
// serialised within the process.
void DismountClientDisk(const DriveLetterBuild& build, ULONG disk_number, ULONG partition_count);

// Opens "\Device\Harddisk<n>\Partition<p>" (shared read and write) through the build's temporary
// DOS name, which is removed again at once; INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenPartitionDevice(const DriveLetterBuild& build, ULONG disk_number, ULONG partition, DWORD access);

// One partition of a served disk as the network-disk server driver lists it.
struct PartitionState {
  ULONG PartitionNumber;
  ULONG DriveLetter;  // 0 when none
  ULONG Flags;        // kPartitionMounted
};
constexpr ULONG kPartitionMounted = 0x2;
// Reads the partition table of a disk (entry 0: the whole disk): answers 0 or a status.
using PartitionReader = std::function<ULONG(ULONG disk_number, std::vector<PartitionState>* partitions)>;

// Dismounts every mounted partition of the disk (through its letter, else through the build's server
// temporary name), then the whole disk when it is mounted. Answers the reader's failure, or the
// result of the last dismount (0 when nothing was mounted).
ULONG DismountDisk(const DriveLetterBuild& build, ULONG disk_number, const PartitionReader& read);

// ---- The broadcast log -------------------------------------------------------------------------------

struct DeviceBroadcast {
  WPARAM event = 0;  // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE
  ULONG unit_mask = 0;
  USHORT volume_flags = 0;
  DWORD broadcast_flags = 0;
  std::string library;
};
// Records one broadcast of WM_DEVICECHANGE with a DEV_BROADCAST_VOLUME to all components.
void BroadcastVolumeChange(const DriveLetterBuild& build, DWORD event, ULONG unit_mask, DWORD broadcast_flags);
// The broadcasts recorded on this node, oldest first.
std::vector<DeviceBroadcast> ReadDeviceBroadcasts();
std::string DeviceBroadcastLogPath();

}  // namespace driveletters
