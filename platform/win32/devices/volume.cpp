/*
 * Reads and writes raw volumes through their DOS devices and identifies the file system from the
 * boot sector. A Volume must be opened before its other calls; it carries the handle and the lock
 * state, and its destructor undoes both. A VolumeImage is a sparse temporary file as long as the
 * volume, with the same offsets in both, so data is copied either way in 1 MiB chunks through
 * Volume's Read and Write. GetVolumeInformationW joins the opening, reading and parsing for one
 * drive, while the tool helpers find and run external programs. Results are Win32 error codes,
 * with ERROR_SUCCESS (0) letting the next step run.
 */
#include "win32/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fdio.h"
#include "base/le.h"
#include "base/strings.h"
#include "base/winerror.h"
#include "kernel/diskio.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::win32 {
namespace {

constexpr ULONG kSectorSize = 512;
constexpr size_t kChunk = 1 << 20;


bool PowerOfTwo(unsigned v) { return v && !(v & (v - 1)); }

// The label field of a FAT boot sector: blanks cut, "NO NAME" is none.
std::u16string FatLabel(const std::uint8_t* field) {
  // The field is a fixed 11 bytes with no terminator, so the length is given explicitly.
  std::string text(reinterpret_cast<const char*>(field), 11);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  if (text == "NO NAME") text.clear();
  std::u16string out;
  // The cast through unsigned char keeps bytes from 0x80 up from being sign-extended into 0xFFxx
  // characters.
  for (char c : text) out.push_back(char16_t(static_cast<unsigned char>(c)));  // the OEM code page's ASCII part
  return out;
}

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

}  // namespace

// Accepts "c:", "c:\" and "\\.\c:", all giving 'C'. Anything longer, such as "C:\dir", gives 0,
// which callers take as an invalid name.
WCHAR DriveLetterOf(std::u16string_view root) {
  if (root.size() >= 4 && root.substr(0, 4) == u"\\\\.\\") root.remove_prefix(4);
  if (!root.empty() && root.back() == u'\\') root.remove_suffix(1);
  if (root.size() != 2 || root[1] != u':') return 0;
  WCHAR c = root[0];
  if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? c : 0;
}

// Needs a full 512-byte sector. Once the size is accepted, *out is reset, and the FAT fields are
// filled only after every check has passed, so a false answer leaves the defaults.
bool ParseBootSector(const std::uint8_t* s, std::size_t size, BootSector* out) {
  if (size < 512) return false;
  *out = BootSector{};
  // NTFS is known by its OEM name at offset 3 and returns before the FAT checks. The label and the
  // dirty fields keep their defaults, and the serial number is the low 32 bits of the 64-bit one.
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
    out->kind = BootSector::Kind::kNtfs;
    out->file_system = u"NTFS";
    out->serial_number = zhk::LeGet32(s + 0x48);
    out->flags = FS_CASE_SENSITIVE | FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK | FS_PERSISTENT_ACLS |
                 FS_FILE_COMPRESSION;
    return true;
  }
  // FAT: a BIOS parameter block that holds together.
  unsigned bytes_per_sector = zhk::LeGet16(s + 0x0B), sectors_per_cluster = s[0x0D], reserved = zhk::LeGet16(s + 0x0E),
           fats = s[0x10], root_entries = zhk::LeGet16(s + 0x11);
  // The 16-bit counts are zero when the value is kept in the 32-bit field instead; the same holds
  // for the FAT size below.
  std::uint32_t total = zhk::LeGet16(s + 0x13) ? zhk::LeGet16(s + 0x13) : zhk::LeGet32(s + 0x20);
  std::uint32_t fat_sectors = zhk::LeGet16(s + 0x16) ? zhk::LeGet16(s + 0x16) : zhk::LeGet32(s + 0x24);
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  if (bytes_per_sector < 512 || bytes_per_sector > 4096 || !PowerOfTwo(bytes_per_sector)) return false;
  if (!PowerOfTwo(sectors_per_cluster) || reserved == 0 || fats == 0 || fat_sectors == 0 || total == 0) return false;
  // Root entries take 32 bytes each, rounded up to whole sectors: 224 entries of 32 bytes are 7168
  // bytes, or 14 sectors of 512.
  std::uint64_t root_sectors = (std::uint64_t(root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
  std::uint64_t data_start = reserved + std::uint64_t(fats) * fat_sectors + root_sectors;
  // Also keeps the unsigned subtraction below from wrapping around.
  if (data_start >= total) return false;
  std::uint64_t clusters = (total - data_start) / sectors_per_cluster;
  // FAT32 has no 16-bit FAT size. The zero check above has already made sure that the 32-bit one
  // is set.
  bool fat32 = zhk::LeGet16(s + 0x16) == 0;
  // The extended parameter block: FAT12/16 at 0x24, FAT32 at 0x40 (drive, flags, signature 0x28/0x29,
  // serial number, label).
  const std::uint8_t* ext = s + (fat32 ? 0x40 : 0x24);
  // The cluster count separates FAT12 from FAT16. A floppy with 2880 sectors, 1 reserved, 2 FATs
  // of 9 and 14 root sectors has data from sector 33, so 2847 clusters of one sector: FAT12.
  out->kind = fat32 ? BootSector::Kind::kFat32 : clusters < 4085 ? BootSector::Kind::kFat12 : BootSector::Kind::kFat16;
  out->file_system = fat32 ? u"FAT32" : u"FAT";
  out->flags = FS_CASE_IS_PRESERVED | FS_UNICODE_STORED_ON_DISK;
  // The flags byte follows the drive byte: offset 0x25 for FAT12/16, 0x41 for FAT32. Its lowest
  // bit marks the volume dirty.
  out->dirty_offset = ULONG(ext - s) + 1;
  out->dirty = (ext[1] & 1) != 0;
  // Serial number and label are taken only under signature 0x29; otherwise they keep their
  // defaults.
  if (ext[2] == 0x29) {
    out->serial_number = zhk::LeGet32(ext + 3);
    out->label = FatLabel(ext + 7);
  }
  return true;
}

// ---- Volume ----

Volume::~Volume() {
  // The unlock needs the open handle, so it comes before the close.
  if (locked_) {
    DWORD bytes = 0;
    DeviceIoControl(handle_, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
  }
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

DWORD Volume::Open(std::u16string_view drive, bool write) {
  letter_ = DriveLetterOf(drive);
  if (!letter_) return ERROR_INVALID_NAME;
  // Without a trailing backslash, "\\.\C:" names the volume itself, not its root folder.
  std::u16string path = u"\\\\.\\";
  path += letter_;
  path += u':';
  handle_ = CreateFileW(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  return handle_ == INVALID_HANDLE_VALUE ? GetLastError() : DWORD(ERROR_SUCCESS);
}

// A device without volume controls (ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER) holds no mounted
// file system; any other refusal of the lock means the volume is in use.
DWORD Volume::LockAndDismount() {
  DWORD bytes = 0;
  if (DeviceIoControl(handle_, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
    // Set before the dismount is tried, so that the destructor unlocks the volume even when the
    // dismount fails.
    locked_ = true;
  } else if (DWORD e = GetLastError(); e != ERROR_INVALID_FUNCTION && e != ERROR_INVALID_PARAMETER) {
    return e;
  }
  if (locked_ && !DeviceIoControl(handle_, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Prefers the partition's own length and falls back to the disk geometry when that is refused or
// not positive. Rounding down to whole sectors keeps the last chunk of a copy sector-sized too:
// 1049088 bytes go as 1048576 and 512.
DWORD Volume::Length(ULONGLONG* length) {
  DWORD bytes = 0;
  PARTITION_INFORMATION partition{};
  if (DeviceIoControl(handle_, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &bytes,
                      nullptr) &&
      partition.PartitionLength.QuadPart > 0) {
    *length = ULONGLONG(partition.PartitionLength.QuadPart) / kSectorSize * kSectorSize;
    return ERROR_SUCCESS;
  }
  DISK_GEOMETRY geometry{};
  if (!DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &bytes,
                       nullptr)) {
    // A failed call must not be answered with 0, which callers would take as success.
    return GetLastError() ? GetLastError() : DWORD(ERROR_INVALID_FUNCTION);
  }
  *length = ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder * geometry.SectorsPerTrack *
            geometry.BytesPerSector / kSectorSize * kSectorSize;
  return *length ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_INVALID_FUNCTION);
}

// Seek and transfer share the handle's one file pointer, so calls on the same Volume must not
// overlap. A short read counts as an error.
DWORD Volume::Read(ULONGLONG offset, void* buffer, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD got = 0;
  if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) || !ReadFile(handle_, buffer, size, &got, nullptr)) {
    return GetLastError();
  }
  return got == size ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_READ_FAULT);
}

DWORD Volume::Write(ULONGLONG offset, const void* buffer, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD written = 0;
  if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) || !WriteFile(handle_, buffer, size, &written, nullptr)) {
    return GetLastError();
  }
  return written == size ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_WRITE_FAULT);
}

DWORD Volume::Flush() {
  if (FlushFileBuffers(handle_)) return ERROR_SUCCESS;
  DWORD e = GetLastError();
  // A device that does not implement flushing is treated as flushed.
  return e == ERROR_INVALID_FUNCTION ? DWORD(ERROR_SUCCESS) : e;
}

// ---- VolumeImage ----

VolumeImage::~VolumeImage() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

DWORD VolumeImage::Create(ULONGLONG length) {
  char image_template[] = "/tmp/zhk-volume-XXXXXX";
  fd_ = mkstemp(image_template);
  if (fd_ < 0) return ERROR_OPEN_FAILED;
  // Stored before the file is sized, so the destructor removes it even if ftruncate fails.
  path_ = image_template;
  length_ = length;
  return ftruncate(fd_, off_t(length)) == 0 ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_DISK_FULL);
}

// Skipping zero chunks is right only while the image still reads as zeros there, so call this on a
// freshly created image.
DWORD VolumeImage::CopyFrom(Volume* volume) {
  std::vector<char> buffer(kChunk);
  for (ULONGLONG at = 0; at < length_; at += kChunk) {
    DWORD n = DWORD(std::min<ULONGLONG>(kChunk, length_ - at));
    if (DWORD e = volume->Read(at, buffer.data(), n)) return e;
    if (AllZero(buffer.data(), n)) continue;  // stays a hole
    if (pwrite(fd_, buffer.data(), n, off_t(at)) != ssize_t(n)) return ERROR_WRITE_FAULT;
  }
  return ERROR_SUCCESS;
}

DWORD VolumeImage::CopyRangeTo(Volume* volume, ULONGLONG offset, ULONGLONG length) {
  // The buffer is at most one chunk and at least one byte; a zero length then copies nothing and
  // succeeds.
  std::vector<char> buffer(std::min<ULONGLONG>(kChunk, std::max<ULONGLONG>(length, 1)));
  while (length > 0) {
    DWORD n = DWORD(std::min<ULONGLONG>(length, buffer.size()));
    if (pread(fd_, buffer.data(), n, off_t(offset)) != ssize_t(n)) return ERROR_READ_FAULT;
    if (DWORD e = volume->Write(offset, buffer.data(), n)) return e;
    offset += n;
    length -= n;
  }
  return ERROR_SUCCESS;
}

// Compares image and volume chunk by chunk and rewrites a differing chunk whole: one changed byte
// in a 3 MiB image gives *written = 1048576. Nothing is flushed when nothing differed.
DWORD VolumeImage::WriteChangesTo(Volume* volume, ULONGLONG* written) {
  *written = 0;
  std::vector<char> mine(kChunk), theirs(kChunk);
  for (ULONGLONG at = 0; at < length_; at += kChunk) {
    DWORD n = DWORD(std::min<ULONGLONG>(kChunk, length_ - at));
    if (pread(fd_, mine.data(), n, off_t(at)) != ssize_t(n)) return ERROR_READ_FAULT;
    if (DWORD e = volume->Read(at, theirs.data(), n)) return e;
    if (std::memcmp(mine.data(), theirs.data(), n) == 0) continue;
    if (DWORD e = volume->Write(at, mine.data(), n)) return e;
    *written += n;
  }
  return *written ? volume->Flush() : DWORD(ERROR_SUCCESS);
}

std::vector<std::pair<ULONGLONG, ULONGLONG>> VolumeImage::DataRanges() const {
  std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges;
  off_t at = 0;
  while (ULONGLONG(at) < length_) {
    off_t data = lseek(fd_, at, SEEK_DATA);
    // SEEK_DATA fails when no data follows, which is the normal end of the walk.
    if (data < 0) break;
    off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) hole = off_t(length_);
    // Extents are widened to whole sectors, within the image's length: data from 1000 to 5000
    // becomes offset 512, length 4608.
    ULONGLONG begin = ULONGLONG(data) / kSectorSize * kSectorSize;
    ULONGLONG end = std::min<ULONGLONG>(length_, (ULONGLONG(hole) + kSectorSize - 1) / kSectorSize * kSectorSize);
    ranges.emplace_back(begin, end - begin);
    at = hole;
  }
  return ranges;
}

// ---- tools ----

std::string FindSystemTool(const char* name) {
  // The folders are tried in this order and PATH is not consulted; an empty string means the tool
  // was not found.
  static constexpr const char* kProgramFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
  for (const char* folder : kProgramFolders) {
    std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Blocks until the program ends and answers its exit code, or -1 when it could not be started.
int RunTool(const std::string& program, const std::vector<std::u16string>& arguments, const std::string& output_path) {
  ProcessOptions options;
  if (!output_path.empty()) {
    // A log at its cap moves aside before the run (the program then opens a new one).
    MoveFullLogAside(output_path, kToolLogCap, 0640);
    options.stdout_path = options.stderr_path = FromUtf8(output_path);
    options.append_output = true;
  }
  PROCESS_INFORMATION info{};
  if (!StartProcess(FromUtf8(program), arguments, options, &info)) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return int(code);
}

}  // namespace zhk::win32

BOOL GetVolumeInformationW(const WCHAR* root_path, WCHAR* volume_name, DWORD volume_name_size, DWORD* serial_number,
                           DWORD* maximum_component_length, DWORD* file_system_flags, WCHAR* file_system_name,
                           DWORD file_system_name_size) {
  using namespace zhk::win32;
  if (!root_path || !DriveLetterOf(root_path)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  Volume volume;
  std::uint8_t sector[512];
  DWORD e = volume.Open(root_path, false);
  if (!e) e = volume.Read(0, sector, sizeof sector);
  BootSector boot;
  if (!e && !ParseBootSector(sector, sizeof sector, &boot)) e = ERROR_UNRECOGNIZED_VOLUME;
  // The >= leaves room for the terminating null: an 11-character label needs a size of 12. Both
  // buffers are checked before either is written, so a failure leaves the caller's outputs
  // untouched.
  if (!e && ((volume_name && boot.label.size() >= volume_name_size) ||
             (file_system_name && boot.file_system.size() >= file_system_name_size))) {
    e = ERROR_BAD_LENGTH;
  }
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  if (volume_name) std::memcpy(volume_name, boot.label.c_str(), (boot.label.size() + 1) * sizeof(WCHAR));
  if (file_system_name)
    std::memcpy(file_system_name, boot.file_system.c_str(), (boot.file_system.size() + 1) * sizeof(WCHAR));
  if (serial_number) *serial_number = boot.serial_number;
  if (maximum_component_length) *maximum_component_length = boot.maximum_component_length;
  if (file_system_flags) *file_system_flags = boot.flags;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
