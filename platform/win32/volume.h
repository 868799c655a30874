// Volumes: the access to a volume that the file-system tools share (the format library "fmifs.dll"
// and the disk checkers chkntfs and chkdsk), GetVolumeInformationW, and the boot-sector reader both
// rest on.
//
// A volume is named by its drive: "X:" or "X:\" (DriveLetterOf also takes "\\.\X:" and "\\.\X:\").
// It is reached through its DOS device "\\.\X:" over the kernel host's device channel (device.h).
// The tools never work on the volume in place: they copy it into a sparse file of the volume's length
// in /tmp, run a Linux tool (mkfs.fat, mkntfs, fsck.fat) on that file, and write back what changed.
// While they do, the volume is locked and dismounted, so nobody else reads or writes it: a device that
// answers no volume controls has no file system mounted and is used as it is; any other refusal of the
// lock means the volume is in use, and the work fails with that error.
//
// GetVolumeInformationW reads the answers from the volume's boot sector: FAT12 and FAT16 ("FAT"),
// FAT32 ("FAT32") and NTFS ("NTFS"); any other boot sector answers ERROR_UNRECOGNIZED_VOLUME. The
// label is the boot sector's (none for NTFS, whose label lives in a file of the volume).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

// The answer for a volume whose boot sector holds no file system known here.
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;

// File-system flags of GetVolumeInformationW.
constexpr DWORD FS_CASE_SENSITIVE = 0x00000001;
constexpr DWORD FS_CASE_IS_PRESERVED = 0x00000002;
constexpr DWORD FS_UNICODE_STORED_ON_DISK = 0x00000004;
constexpr DWORD FS_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FS_FILE_COMPRESSION = 0x00000010;

// `root_path`: "X:\" or "\\.\X:\" (the trailing '\' may be left out). Each output may be null; the
// buffers' sizes are in characters, terminator included. FALSE with the thread's last error:
// ERROR_INVALID_NAME for a root of another form, the error of opening or reading the volume,
// ERROR_UNRECOGNIZED_VOLUME for a boot sector of no file system known here, ERROR_BAD_LENGTH when the
// label or the file-system name does not fit its buffer (nothing is written then).
BOOL GetVolumeInformationW(const WCHAR* root_path, WCHAR* volume_name, DWORD volume_name_size,
                           DWORD* serial_number, DWORD* maximum_component_length, DWORD* file_system_flags,
                           WCHAR* file_system_name, DWORD file_system_name_size);

namespace zhk::win32 {

// The letter (upper case) of "X:", "X:\", "\\.\X:" or "\\.\X:\"; 0 for anything else.
WCHAR DriveLetterOf(std::u16string_view root);

// What a boot sector tells.
struct BootSector {
  enum class Kind { kFat12, kFat16, kFat32, kNtfs };
  Kind kind;
  std::u16string file_system;  // "FAT", "FAT32" or "NTFS"
  std::u16string label;        // trailing blanks cut; "NO NAME" is no label
  DWORD serial_number = 0;
  DWORD maximum_component_length = 255;
  DWORD flags = 0;             // FS_*
  // FAT: the byte of the "volume dirty" flag (bit 0) in the sector, and the flag.
  ULONG dirty_offset = 0;
  bool dirty = false;
};

// Parses the first sector of a volume (at least 512 bytes); false for no file system known here.
bool ParseBootSector(const std::uint8_t* sector, std::size_t size, BootSector* out);

// One volume opened through its DOS device; closed (and unlocked) by the destructor.
class Volume {
 public:
  Volume() = default;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume();

  // Opens the volume of `drive` for reading, or for reading and writing. ERROR_INVALID_NAME for a
  // drive of another form, else the error of opening it.
  DWORD Open(std::u16string_view drive, bool write);
  // Locks and dismounts it (see above).
  DWORD LockAndDismount();
  // Its length in bytes (its partition's, else its geometry's), whole sectors.
  DWORD Length(ULONGLONG* length);
  DWORD Read(ULONGLONG offset, void* buffer, DWORD size);
  DWORD Write(ULONGLONG offset, const void* buffer, DWORD size);
  // Flushes what the device keeps of the writes. A device without a flush routine (it answers
  // ERROR_INVALID_FUNCTION, as the network-disk client's do) keeps nothing: its writes were done when
  // they completed, so that is no failure.
  DWORD Flush();
  WCHAR letter() const { return letter_; }

 private:
  HANDLE handle_ = reinterpret_cast<HANDLE>(-1);
  WCHAR letter_ = 0;
  bool locked_ = false;
};

// A sparse temporary file of a volume's length, removed by the destructor.
class VolumeImage {
 public:
  VolumeImage() = default;
  VolumeImage(const VolumeImage&) = delete;
  VolumeImage& operator=(const VolumeImage&) = delete;
  ~VolumeImage();

  DWORD Create(ULONGLONG length);
  // Copies the whole volume into the file (chunks of zeros stay holes).
  DWORD CopyFrom(Volume* volume);
  // Writes [offset, offset + length) of the file to the volume at the same offset.
  DWORD CopyRangeTo(Volume* volume, ULONGLONG offset, ULONGLONG length);
  // Writes back the chunks of the file that differ from the volume; *written gets their bytes.
  DWORD WriteChangesTo(Volume* volume, ULONGLONG* written);
  // The file's data extents, each widened to whole sectors (what a quick format writes).
  std::vector<std::pair<ULONGLONG, ULONGLONG>> DataRanges() const;

  const std::string& path() const { return path_; }
  ULONGLONG length() const { return length_; }

 private:
  int fd_ = -1;
  std::string path_;
  ULONGLONG length_ = 0;
};

// The absolute path of a Linux tool found in the system's program folders (/usr/sbin, /sbin, /usr/bin,
// /bin; never the caller's PATH), "" when none has it.
std::string FindSystemTool(const char* name);

// Runs `program` with `arguments` and waits for it; its output goes to `output_path` (appended to)
// or, when empty, to the caller's standard output and error. Its exit code, or -1 when it could not
// be started. An output file that has reached kToolLogCap bytes (a node's format or copy log, added
// to at every run) moves to <output_path>.1 first, replacing the one there.
inline constexpr off_t kToolLogCap = 1 << 20;
int RunTool(const std::string& program, const std::vector<std::u16string>& arguments,
            const std::string& output_path = "");

}  // namespace zhk::win32
