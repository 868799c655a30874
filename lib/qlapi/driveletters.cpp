/*
 * Finds the drive letters of a disk by reading each letter's DOS device target, and removes,
 * restores or announces those letters and dismounts the volumes behind them. DosTarget fetches a
 * target and ParsePartitionTarget splits it into disk and partition; the letter queries build on
 * that pair. Partitions are also reached through a temporary DOS name that is defined, used and
 * removed while TempNameLock is held. The table that DeleteDriveLetters fills is what
 * ReplaceDriveLetters needs to put the letters back, so a caller that may have to undo a removal
 * must keep it.
 */
#include "qlapi/driveletters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "kernel/diskio.h"
#include "registry/store.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace driveletters {
namespace {

// Kept in upper case because ParsePartitionTarget folds the target before comparing; a lower-case
// character here would never match.
constexpr const char16_t* kPartitionPattern[] = {u"\\DEVICE\\HARDDISK", u"\\PARTITION"};

// One process-wide lock around every define-dismount-remove sequence: the temporary names are
// system-wide, so two such sequences of this process must not overlap.
std::mutex& TempNameLock() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe. The mutex is not recursive, so code that runs under it, such as DismountDrive,
  // must not take it again.
  static std::mutex mu;
  return mu;
}

// The format attribute makes the compiler check the arguments from the third on against the format
// string.
void Debug(const DriveLetterBuild& build, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(const DriveLetterBuild& build, const char* format, ...) {
  // The variable is looked up on every call, and its mere presence counts: an empty value also
  // turns the texts on.
  if (!build.debug_variable || !std::getenv(build.debug_variable)) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string Narrow(std::u16string_view s) { return zhk::ToAnsi(s); }

// Reads decimal digits at s[*i]: false when there are none or the number does not fit 32 bits.
bool ParseNumber(std::u16string_view s, size_t* i, ULONG* value) {
  // The 64-bit accumulator lets the limit be tested before anything wraps: 4294967295 is accepted,
  // 4294967296 is refused.
  uint64_t v = 0;
  size_t start = *i;
  while (*i < s.size() && s[*i] >= u'0' && s[*i] <= u'9') {
    v = v * 10 + (s[*i] - u'0');
    if (v > 0xFFFFFFFFu) return false;
    ++*i;
  }
  if (*i == start) return false;
  *value = ULONG(v);
  return true;
}

// "\DEVICE\HARDDISK<n>\PARTITION<p>" (compared upper-cased), nothing before or after.
bool ParsePartitionTarget(std::u16string_view target, ULONG* disk, ULONG* partition) {
  // "\Device\Harddisk3\Partition1" gives disk 3 and partition 1. *disk is written before the
  // second half is checked, so the outputs mean something only when the answer is true.
  std::u16string upper = zhk::FoldCase(target);
  std::u16string_view s = upper;
  size_t i = 0;
  std::u16string_view first = kPartitionPattern[0], second = kPartitionPattern[1];
  if (s.substr(0, first.size()) != first) return false;
  i = first.size();
  if (!ParseNumber(s, &i, disk)) return false;
  // i is at most s.size() here, so substr cannot throw; a target that ends after the disk number
  // yields an empty piece and fails the comparison.
  if (s.substr(i, second.size()) != second) return false;
  i += second.size();
  if (!ParseNumber(s, &i, partition)) return false;
  return i == s.size();
}

// The current target of a DOS device (its latest definition), or false when it has none.
bool DosTarget(std::u16string_view name, std::u16string* target) {
  char16_t buffer[512];
  std::u16string n(name);
  DWORD chars = QueryDosDeviceW(n.c_str(), buffer, sizeof buffer / sizeof buffer[0]);
  // Zero covers an undefined name and also a target list that does not fit the buffer; both count
  // as having no target.
  if (chars == 0) return false;
  *target = buffer;  // the first string of the list
  return true;
}

std::u16string PartitionPath(ULONG disk, ULONG partition) {
  char text[64];
  // The longest result, with two ten-digit numbers, takes 47 characters with its terminator, so 64
  // is enough. The mixed case still parses back, since ParsePartitionTarget folds it.
  std::snprintf(text, sizeof text, "\\Device\\Harddisk%u\\Partition%u", disk, partition);
  return zhk::FromAnsi(text);
}

}  // namespace

bool LetterTarget(int index, ULONG* disk, ULONG* partition) {
  if (index < 0 || index >= 26) return false;
  char16_t name[3] = {char16_t(u'A' + index), u':', 0};
  std::u16string target;
  // On false the outputs may already hold a half-parsed disk number, which is why the callers in
  // this file pass locals and copy them only on success.
  return DosTarget(name, &target) && ParsePartitionTarget(target, disk, partition);
}

ULONG DriveToDiskNumber(char16_t letter, ULONG* disk_number) {
  char16_t upper = zhk::FoldCase(letter);
  if (upper < u'A' || upper > u'Z') return 0;
  ULONG disk = 0, partition = 0;
  if (!LetterTarget(upper - u'A', &disk, &partition)) return 0;
  // disk_number may be null when the caller only asks whether the letter belongs to a disk; it is
  // left untouched when the answer is 0.
  if (disk_number) *disk_number = disk;
  return 1;
}

void GetDriveLetters(ULONG disk_table[26], ULONG partition_table[26]) {
  for (int i = 0; i < 26; ++i) {
    disk_table[i] = 0;
    partition_table[i] = 0;
    ULONG disk = 0, partition = 0;
    if (LetterTarget(i, &disk, &partition)) {
      disk_table[i] = disk;
      partition_table[i] = partition;
    }
  }
}

ULONG DiskLetterMask(ULONG disk_number) {
  ULONG mask = 0;
  for (int i = 0; i < 26; ++i) {
    ULONG disk = 0, partition = 0;
    // A disk that holds C: and E: gives bits 2 and 4, which is 0x14.
    if (LetterTarget(i, &disk, &partition) && disk == disk_number) mask |= 1u << i;
  }
  return mask;
}

void AddDriveLetters(const DriveLetterBuild& build, ULONG disk_number) {
  ULONG mask = DiskLetterMask(disk_number);
  if (mask != 0) BroadcastVolumeChange(build, DBT_DEVICEARRIVAL, mask, build.broadcast_flags);
}

void DeleteDriveLetters(const DriveLetterBuild& build, ULONG disk_number, LetterTable* table) {
  // Filled before the loop so that skipped letters and failed removals both read as kNoPartition,
  // and ReplaceDriveLetters leaves them alone.
  table->fill(kNoPartition);
  for (int i = 0; i < 26; ++i) {
    ULONG disk = 0, partition = 0;
    char16_t name[3] = {char16_t(u'A' + i), u':', 0};
    std::u16string target;
    if (!DosTarget(name, &target) || !ParsePartitionTarget(target, &disk, &partition) || disk != disk_number) {
      continue;
    }
    // The target just read is passed with the exact-match flag, so a letter that has been pointed
    // elsewhere in the meantime is not removed.
    if (DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name,
                         target.c_str())) {
      (*table)[i] = partition;
      Debug(build, "Removed DOS device %s for partition %u\n", Narrow(name).c_str(), partition);
    } else {
      Debug(build, "Could not remove DOS device %s (error %u)\n", Narrow(name).c_str(), GetLastError());
    }
  }
}

void ReplaceDriveLetters(const DriveLetterBuild& build, ULONG disk_number, const LetterTable& table) {
  for (int i = 0; i < 26; ++i) {
    if (table[i] == kNoPartition) continue;
    char16_t name[3] = {char16_t(u'A' + i), u':', 0};
    // The table keeps only partition numbers, so the target is rebuilt from them; the caller must
    // pass the same disk number that it gave to DeleteDriveLetters.
    std::u16string target = PartitionPath(disk_number, table[i]);
    if (DefineDosDeviceW(DDD_RAW_TARGET_PATH, name, target.c_str())) {
      Debug(build, "Defined DOS device %s for %s\n", Narrow(name).c_str(), Narrow(target).c_str());
    } else {
      Debug(build, "Could not define DOS device %s (error %u)\n", Narrow(name).c_str(), GetLastError());
    }
  }
}

ULONG DismountDrive(const DriveLetterBuild& build, const char16_t* name) {
  // The result has the form "\\.\E:". Without a trailing backslash it opens the volume itself and
  // not its root directory.
  std::u16string path = u"\\\\.\\" + std::u16string(name);
  std::string text = Narrow(name);
  HANDLE volume = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    Debug(build, "Could not open %s (error %u)\n", text.c_str(), GetLastError());
    return kCannotOpen;
  }
  DWORD bytes = 0;
  bool locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
  // Locking fails while other programs have files open on the volume. The dismount is tried
  // anyway, and `locked` remembers whether there is a lock to give back.
  if (!locked) Debug(build, "Could not lock %s (error %u)\n", text.c_str(), GetLastError());
  ULONG result = kDismounted;
  if (!DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
    Debug(build, "Could not dismount %s (error %u)\n", text.c_str(), GetLastError());
    result = kNotDismounted;
  } else {
    Debug(build, "Dismounted %s successfully\n", text.c_str());
  }
  if (locked && !DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
    Debug(build, "Could not unlock %s (error %u)\n", text.c_str(), GetLastError());
    // Only a success is replaced, so a failed dismount keeps its more important kNotDismounted.
    if (result == kDismounted) result = kNotUnlocked;
  }
  CloseHandle(volume);
  return result;
}

void DismountClientDisk(const DriveLetterBuild& build, ULONG disk_number, ULONG partition_count) {
  {
    // The inner scope releases the lock before the whole-disk dismount, which uses no temporary
    // name and need not hold up other threads.
    std::lock_guard<std::mutex> lock(TempNameLock());
    for (ULONG p = 1; p <= partition_count; ++p) {
      std::u16string target = PartitionPath(disk_number, p);
      if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, build.client_temp_name, target.c_str())) {
        Debug(build, "Could not define %s (error %u)\n", Narrow(build.client_temp_name).c_str(), GetLastError());
        continue;
      }
      Debug(build, "Found DOS device %s for partition %u\n", Narrow(build.client_temp_name).c_str(), p);
      DismountDrive(build, build.client_temp_name);
      // Removed before the next partition reuses the name. The exact match keeps this from
      // deleting a definition that another process made under the same system-wide name.
      DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                       build.client_temp_name, target.c_str());
    }
  }
  std::u16string whole = zhk::FromAnsi("PhysicalDrive" + std::to_string(disk_number));
  DismountDrive(build, whole.c_str());
}

HANDLE OpenPartitionDevice(const DriveLetterBuild& build, ULONG disk_number, ULONG partition, DWORD access) {
  std::lock_guard<std::mutex> lock(TempNameLock());
  std::u16string target = PartitionPath(disk_number, partition);
  if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, build.client_temp_name, target.c_str())) return INVALID_HANDLE_VALUE;
  std::u16string path = u"\\\\.\\" + std::u16string(build.client_temp_name);
  // The name matters only while the open is resolved, so the handle stays usable after the
  // definition is removed. The caller owns the handle and must close it.
  HANDLE device = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  // Saved before the cleanup call, which may change the last error, and restored below so that the
  // caller sees the reason of the failed open.
  DWORD error = GetLastError();
  DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, build.client_temp_name,
                   target.c_str());
  SetLastError(error);
  return device;
}

ULONG DismountDisk(const DriveLetterBuild& build, ULONG disk_number, const PartitionReader& read) {
  std::vector<PartitionState> partitions;
  ULONG status = read(disk_number, &partitions);
  if (status != 0) return status;
  ULONG result = 0;
  // Entry 0 is the whole disk and is handled after the loop, once its partitions have been
  // dismounted.
  for (size_t p = 1; p < partitions.size(); ++p) {
    const PartitionState& part = partitions[p];
    if (!(part.Flags & kPartitionMounted)) continue;
    char16_t letter = char16_t(part.DriveLetter);
    if (letter != 0) {
      char16_t name[3] = {letter, u':', 0};
      result = DismountDrive(build, name);
      continue;
    }
    // Taken afresh for each partition without a letter and released at the end of that pass, so
    // other users of the temporary names can run between partitions.
    std::lock_guard<std::mutex> lock(TempNameLock());
    // The partition's own number is used rather than its index p, so the list may have gaps.
    std::u16string target = PartitionPath(disk_number, part.PartitionNumber);
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, build.server_temp_name, target.c_str())) {
      result = kCannotOpen;
      continue;
    }
    result = DismountDrive(build, build.server_temp_name);
    DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                     build.server_temp_name, target.c_str());
  }
  if (!partitions.empty() && (partitions[0].Flags & kPartitionMounted)) {
    std::u16string whole = zhk::FromAnsi("PhysicalDrive" + std::to_string(disk_number));
    result = DismountDrive(build, whole.c_str());
  }
  return result;
}

// ---- The broadcast log -------------------------------------------------------------------------------

std::string DeviceBroadcastLogPath() { return zhk::win32::DeviceBroadcastLogPath(); }

void BroadcastVolumeChange(const DriveLetterBuild& build, DWORD event, ULONG unit_mask, DWORD broadcast_flags) {
  // Zero-initialised so that the fields not set below go out as 0. The volume's own flags come
  // from the build, while broadcast_flags governs how the message is sent.
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = unit_mask;
  volume.dbcv_flags = build.volume_flags;
  DWORD recipients = BSM_ALLCOMPONENTS;
  zhk::win32::BroadcastSystemMessageAs(build.name, broadcast_flags, &recipients, WM_DEVICECHANGE, event,
                                       reinterpret_cast<LPARAM>(&volume));
}

std::vector<DeviceBroadcast> ReadDeviceBroadcasts() {
  std::vector<DeviceBroadcast> out;
  for (const zhk::win32::DeviceBroadcast& b : zhk::win32::ReadDeviceBroadcasts())
    out.push_back({b.event, b.unit_mask, b.volume_flags, b.broadcast_flags, b.sender});
  return out;
}

}  // namespace driveletters
