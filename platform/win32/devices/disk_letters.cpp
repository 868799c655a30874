/*
 * Records in the registry which drive letter belongs to a hard disk partition. The device name
 * yields a disk number and a partition number, the live drive layout turns these into a signature,
 * offset and length, and that triple finds the partition in the stored value. The value is parsed
 * into vectors, edited there, then serialised and written back whole. Arguments and the disk are
 * checked before the registry is touched, so a failure there leaves the record as it was.
 */
#include "win32/disk_letters.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "disk_information.h"
#include "kernel/diskio.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace zhk::win32 {
namespace {

struct RecordedDisk {
  ULONG signature = 0;
  std::vector<DISK_INFORMATION_PARTITION> partitions;
};

// The number that follows `prefix` at `at` in `text`, all its digits; false when there is none.
bool TakeNumber(std::u16string_view text, std::u16string_view prefix, std::size_t* at, ULONG* n) {
  if (text.substr(*at, prefix.size()) != prefix) return false;
  *at += prefix.size();
  std::size_t digits = 0;
  ULONGLONG v = 0;
  // Nine digits at most, so the value stays within a ULONG. A tenth digit is left unread at `*at`,
  // where the caller's next prefix or end-of-text check rejects it.
  while (*at < text.size() && text[*at] >= u'0' && text[*at] <= u'9' && digits < 9) {
    v = v * 10 + ULONG(text[(*at)++] - u'0');
    ++digits;
  }
  *n = ULONG(v);
  return digits > 0;
}

// The disks recorded in `value`: none when it is shorter than a reader takes; a record that would run
// past its end ends the walk, as it ends a reader's.
std::vector<RecordedDisk> Parse(const std::vector<BYTE>& value) {
  std::vector<RecordedDisk> disks;
  if (value.size() < DISK_INFORMATION_MIN_SIZE) return disks;
  DISK_INFORMATION_HEADER header;
  std::memcpy(&header, value.data(), sizeof header);
  std::size_t at = sizeof header;
  for (ULONG d = 0; d < header.DiskCount; ++d) {
    DISK_INFORMATION_DISK disk;
    // Each size is checked before its copy, so `at` never passes the end of `value`.
    if (at + sizeof disk > value.size()) break;
    std::memcpy(&disk, value.data() + at, sizeof disk);
    at += sizeof disk;
    if (at + std::size_t(disk.PartitionCount) * sizeof(DISK_INFORMATION_PARTITION) > value.size()) break;
    RecordedDisk r;
    r.signature = disk.Signature;
    r.partitions.resize(disk.PartitionCount);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (disk.PartitionCount) std::memcpy(r.partitions.data(), value.data() + at, r.partitions.size() * sizeof r.partitions[0]);
    at += r.partitions.size() * sizeof r.partitions[0];
    disks.push_back(std::move(r));
  }
  return disks;
}

// The inverse of Parse: a header with the disk count, then each disk followed directly by its
// partitions.
std::vector<BYTE> Serialise(const std::vector<RecordedDisk>& disks) {
  std::vector<BYTE> out(sizeof(DISK_INFORMATION_HEADER));
  DISK_INFORMATION_HEADER header{ULONG(disks.size()), 0};
  std::memcpy(out.data(), &header, sizeof header);
  for (const RecordedDisk& r : disks) {
    DISK_INFORMATION_DISK disk{USHORT(r.partitions.size()), 0, r.signature};
    const BYTE* p = reinterpret_cast<const BYTE*>(&disk);
    out.insert(out.end(), p, p + sizeof disk);
    p = reinterpret_cast<const BYTE*>(r.partitions.data());
    out.insert(out.end(), p, p + r.partitions.size() * sizeof r.partitions[0]);
  }
  // Parse refuses anything shorter than the minimum, so a short record is padded with zeros. The
  // header's count ends the walk before the padding is read as a disk.
  if (out.size() < DISK_INFORMATION_MIN_SIZE) out.resize(DISK_INFORMATION_MIN_SIZE, 0);
  return out;
}

// Asks `path` for a device control's answer into `out`.
DWORD Ask(const std::u16string& path, DWORD code, void* out, DWORD size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD returned = 0;
  // The error is fetched before CloseHandle, which could replace it.
  DWORD e = DeviceIoControl(h, code, nullptr, 0, out, size, &returned, nullptr) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return e;
}

}  // namespace

// Returns ERROR_SUCCESS or the Win32 error of the step that failed.
DWORD RecordDriveLetter(WCHAR letter, std::u16string_view device) {
  // Lower case is raised, so 'd' becomes 'D'. 'a' and 'b' are not, and the range check below
  // rejects them along with 'A' and 'B'.
  if (letter >= u'c' && letter <= u'z') letter = WCHAR(letter - u'a' + u'A');
  if (letter < u'C' || letter > u'Z') return ERROR_INVALID_PARAMETER;
  std::size_t at = 0;
  ULONG disk_number = 0, partition_number = 0;
  // "\Device\Harddisk0\Partition2" gives 0 and 2. Text left after the second number is refused,
  // and so is partition 0.
  if (!TakeNumber(device, u"\\Device\\Harddisk", &at, &disk_number) ||
      !TakeNumber(device, u"\\Partition", &at, &partition_number) || at != device.size() || partition_number == 0)
    return ERROR_INVALID_PARAMETER;

  // The disk's signature and the partition's place.
  const std::u16string disk_path = u"\\\\.\\PhysicalDrive" + FromUtf8(std::to_string(disk_number));
  std::vector<BYTE> layout_bytes(DriveLayoutSize(128));
  if (DWORD e = Ask(disk_path, IOCTL_DISK_GET_DRIVE_LAYOUT, layout_bytes.data(), DWORD(layout_bytes.size()))) return e;
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(layout_bytes.data());
  const PARTITION_INFORMATION* partition = nullptr;
  // The reported count is capped at the 128 entries the buffer was sized for.
  for (ULONG i = 0; i < layout->PartitionCount && i < 128; ++i) {
    if (layout->PartitionEntry[i].PartitionNumber == partition_number) partition = &layout->PartitionEntry[i];
  }
  if (!partition) return ERROR_INVALID_PARAMETER;
  const ULONGLONG offset = ULONGLONG(partition->StartingOffset.QuadPart);
  const ULONGLONG length = ULONGLONG(partition->PartitionLength.QuadPart);

  HKEY key;
  if (LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\DISK", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr))
    return DWORD(e);
  std::vector<BYTE> value(1 << 16);
  DWORD type = 0, size = DWORD(value.size());
  // An absent value or one of another type counts as empty, so the record starts afresh.
  if (RegQueryValueExW(key, u"Information", nullptr, &type, value.data(), &size) != ERROR_SUCCESS ||
      type != REG_BINARY)
    size = 0;
  value.resize(size);
  std::vector<RecordedDisk> disks = Parse(value);

  // The letter belongs to this partition alone.
  DISK_INFORMATION_PARTITION* mine = nullptr;
  for (RecordedDisk& d : disks) {
    for (DISK_INFORMATION_PARTITION& p : d.partitions) {
      // Partitions are matched by signature and extent, not by number. Other holders of the
      // letter, on whichever disk and in either case, lose it.
      if (d.signature == layout->Signature && p.StartingOffset == offset && p.Length == length) {
        mine = &p;
      } else if (p.DriveLetter == letter || p.DriveLetter == letter - u'A' + u'a') {
        p.DriveLetter = 0;
      }
    }
  }
  if (!mine) {
    RecordedDisk* disk = nullptr;
    for (RecordedDisk& d : disks) {
      if (d.signature == layout->Signature) disk = &d;
    }
    if (!disk) {
      disks.push_back(RecordedDisk{layout->Signature, {}});
      // The pointer is taken after push_back, which may move the elements; the same holds for
      // `mine` below.
      disk = &disks.back();
    }
    disk->partitions.push_back(DISK_INFORMATION_PARTITION{});
    mine = &disk->partitions.back();
    mine->StartingOffset = offset;
    mine->Length = length;
  }
  mine->DriveLetter = UCHAR(letter);
  mine->AssignDriveLetter = 1;
  const std::vector<BYTE> out = Serialise(disks);
  LONG e = RegSetValueExW(key, u"Information", 0, REG_BINARY, out.data(), DWORD(out.size()));
  RegCloseKey(key);
  return DWORD(e);
}

}  // namespace zhk::win32
