// The driver's registry: the status text and mount flags of every recorded network disk under
// "Parameters", the debug level, and the cache of the system's disk registry ("Information").
#include <cstdio>
#include <cstring>
#include <string>

#include "client/kelo.h"
#include "disk_information.h"

namespace kelo {
namespace {

// Records each volume as a string value under g.Parameters, with its nonzero flags as a DWORD of
// the same name under the Flags subkey, and keeps a copy of the system's disk layout in memory.
// EnumRecordedVolumes finds the volumes again by the two backslashes their names begin with.
// RefreshDiskInformation replaces the copy and LookupDriveLetter searches it, both under
// g.DiskMutex; until a refresh succeeds a lookup finds nothing.
constexpr PCWSTR kDiskKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK";

// Widens byte by byte; the UCHAR cast keeps a signed char such as 0xE9 from becoming 0xFFE9.
std::u16string Wide(const char* text) {
  std::u16string out;
  while (*text) out.push_back(char16_t(UCHAR(*text++)));
  return out;
}

std::u16string FlagsKey() { return std::u16string(g.Parameters) + u"\\Flags"; }

bool Passive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// The class of a failed mount in its status text.
ULONG FailureClass(NTSTATUS status) {
  // The class becomes the leading hex number of the status text, where a mounted disk has the top
  // bit set instead.
  if (status == NTSTATUS(0xC0000259)) return 1;  // not a registered client of the server
  if (status == STATUS_DEVICE_BUSY) return 2;
  if (status == STATUS_INSUFFICIENT_RESOURCES) return 4;
  return 3;
}

// Returns null on failure; otherwise the caller must close the handle.
HANDLE OpenKey(PCWSTR path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) return nullptr;
  return key;
}

// A REG_DWORD value; false when it is missing or of another type or size.
bool ReadDword(PCWSTR path, PCWSTR name, ULONG* out) {
  HANDLE key = OpenKey(path);
  if (!key) return false;
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, name);
  // Room for exactly one DWORD of data: a longer value makes the query fail instead of being cut.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  ULONG got = 0;
  NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof buffer, &got);
  ZwClose(key);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return false;
  std::memcpy(out, info->Data, sizeof(ULONG));
  return true;
}

}  // namespace

void ReadDebugLevel() {
  ULONG level = 0;
  g.DebugLevel = ReadDword(g.Parameters, u"DebugLevel", &level) ? level : 0;
}

void GyrSetVolumeRegistryStatus(PCWSTR name, ULONG disk_number, ULONGLONG size, NTSTATUS failure) {
  if (!Passive()) return;
  char text[64];
  if (NT_SUCCESS(failure)) {
    // Disk 3 of 10485760 bytes gives "80000003  Disk 3 (10240 Kbytes)".
    std::snprintf(text, sizeof text, "%08X  Disk %u (%u Kbytes)", 0x80000000u | disk_number, disk_number,
                  unsigned(size / 1024));
  } else {
    std::snprintf(text, sizeof text, "%08X  Error mounting volume (%08X)", unsigned(FailureClass(failure)),
                  unsigned(failure));
  }
  std::u16string value = Wide(text);
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, g.Parameters);
  // The length is in bytes and includes the terminating null that REG_SZ data carries.
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, g.Parameters, name, REG_SZ, value.data(),
                        ULONG((value.size() + 1) * sizeof(WCHAR)));
}

void GyrSetVolumeRegistryFlags(PCWSTR name, ULONG flags) {
  if (!Passive()) return;
  std::u16string key = FlagsKey();
  // Zero is stored as no value at all, which GyrGetVolumeFlags reads back as 0.
  if (flags == 0) {
    RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name);
    return;
  }
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, key.data());
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name, REG_DWORD, &flags, sizeof flags);
}

ULONG GyrGetVolumeFlags(PCWSTR name) {
  if (!Passive()) return 0;
  ULONG flags = 0;
  std::u16string key = FlagsKey();
  return ReadDword(key.c_str(), name, &flags) ? flags : 0;
}

// Removing the status value takes the volume out of EnumRecordedVolumes; the flags go too, so a
// later mount under this name does not inherit them.
void GyrDeleteVolumeRecords(PCWSTR name) {
  if (!Passive()) return;
  RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, g.Parameters, name);
  std::u16string key = FlagsKey();
  RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), name);
}

void EnumRecordedVolumes(void (*f)(PCWSTR name, PVOID context), PVOID context) {
  if (!Passive()) return;
  HANDLE key = OpenKey(g.Parameters);
  if (!key) return;
  // The names first, so that the callback may write values of the key.
  std::vector<std::u16string> names;
  std::vector<UCHAR> buffer(1024);
  for (ULONG i = 0;; ++i) {
    ULONG got = 0;
    NTSTATUS status = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer.data(), ULONG(buffer.size()), &got);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
      // The entry did not fit: grow the buffer and read the same index again. At index 0 the
      // decrement wraps and the loop's increment brings it back to 0.
      buffer.resize(got + 16);
      --i;
      continue;
    }
    if (!NT_SUCCESS(status)) break;
    auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
    std::u16string name(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / sizeof(WCHAR));
    // Leaves out the key's other values, such as DebugLevel.
    if (name.size() > 2 && name.size() <= kVolumeNameChars && name[0] == u'\\' && name[1] == u'\\') {
      names.push_back(name);
    }
  }
  ZwClose(key);
  for (const auto& n : names) f(n.c_str(), context);
}

// Any failure on the way leaves data null, and the cache is then emptied rather than kept stale.
void RefreshDiskInformation() {
  if (!Passive()) return;
  HANDLE key = OpenKey(kDiskKey);
  PUCHAR data = nullptr;
  ULONG length = 0;
  if (key) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"Information");
    ULONG got = 0;
    // Asks with no buffer just to learn the size. If the value grows before the second query, that
    // query fails and no data is cached.
    NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, nullptr, 0, &got);
    if ((status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) && got) {
      auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPool, got, kTag));
      if (info && NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, got, &got)) &&
          info->Type == REG_BINARY && info->DataLength >= DISK_INFORMATION_MIN_SIZE) {
        data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, info->DataLength, kTag));
        if (data) {
          std::memcpy(data, info->Data, info->DataLength);
          length = info->DataLength;
        }
      }
      if (info) ExFreePoolWithTag(info, kTag);
    }
    ZwClose(key);
  }
  ExAcquireFastMutex(&g.DiskMutex);
  PUCHAR old = g.DiskInformation;
  g.DiskInformation = data;
  g.DiskInformationLength = length;
  ExReleaseFastMutex(&g.DiskMutex);
  // Freed after the swap: a lookup holds the mutex for its whole search, so none can still be
  // reading the old copy.
  if (old) ExFreePoolWithTag(old, kTag);
}

// Returns the upper-case letter of the partition that matches signature, offset and length
// exactly, 0xFFFF when its entry says no letter is assigned, or 0 when nothing usable is found.
WCHAR LookupDriveLetter(ULONG signature, ULONGLONG offset, ULONGLONG length) {
  WCHAR letter = 0;
  ExAcquireFastMutex(&g.DiskMutex);
  const PUCHAR data = g.DiskInformation;
  const ULONG size = g.DiskInformationLength;
  if (data && signature) {
    DISK_INFORMATION_HEADER header;
    std::memcpy(&header, data, sizeof header);
    ULONG at = sizeof header;
    for (ULONG d = 0; d < header.DiskCount && !letter; ++d) {
      // Added in 64 bits so that the sum cannot wrap and pass the check.
      if (ULONGLONG(at) + sizeof(DISK_INFORMATION_DISK) > size) break;
      DISK_INFORMATION_DISK disk;
      std::memcpy(&disk, data + at, sizeof disk);
      at += sizeof disk;
      // The position advances in the loop header, so partitions of other disks are stepped over
      // too; that is how the next disk's record is reached.
      for (ULONG p = 0; p < disk.PartitionCount; ++p, at += sizeof(DISK_INFORMATION_PARTITION)) {
        if (ULONGLONG(at) + sizeof(DISK_INFORMATION_PARTITION) > size) {
          // A truncated partition table ends the outer loop as well, since no later record can be
          // located.
          d = header.DiskCount;
          break;
        }
        if (disk.Signature != signature) continue;
        DISK_INFORMATION_PARTITION part;
        std::memcpy(&part, data + at, sizeof part);
        if (part.StartingOffset != offset || part.Length != length) continue;
        if (!part.AssignDriveLetter) {
          letter = 0xFFFF;
        } else if (part.DriveLetter >= 'C' && part.DriveLetter <= 'Z') {
          letter = WCHAR(part.DriveLetter);
        } else if (part.DriveLetter >= 'c' && part.DriveLetter <= 'z') {
          letter = WCHAR(part.DriveLetter - 'a' + 'A');
        }
        if (letter) break;
      }
    }
  }
  ExReleaseFastMutex(&g.DiskMutex);
  return letter;
}

}  // namespace kelo
