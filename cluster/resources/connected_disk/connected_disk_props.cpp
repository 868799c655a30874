// KeloCRes's properties and controls: the property table, the resource and type controls, and the
// storage controls (class, disk info with the partition records, available disks).
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "resources/connected_disk/connected_disk.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/volume.h"

namespace kelocres {

// Each property is a string stored at its field's offset in KeloDiskParams, which is how the
// ResUtil functions find it in the block. A new property needs both a field there and an item in
// the table.
#define KELOCRES_ITEM(name, field, flags) \
  { name, nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, flags, DWORD(offsetof(KeloDiskParams, field)) }

// The one table drives enumeration, reading, validation and setting alike. The empty item at its
// end stops the ResUtil functions and must stay last.
const RESUTIL_PROPERTY_ITEM kPropertyTable[] = {
    KELOCRES_ITEM(u"Server name", ServerName, RESUTIL_PROPITEM_REQUIRED),
    KELOCRES_ITEM(u"Network disk name", DiskName, RESUTIL_PROPITEM_REQUIRED),
    KELOCRES_ITEM(u"Comment", Comment, 0),
    {},
};

namespace {

constexpr DWORD CLUS_RESCLASS_STORAGE = 1;
constexpr DWORD CLUS_RESSUBCLASS_SHARED = 0x80000000;
constexpr DWORD kFirstLayoutBytes = 8192;

// The ResUtil functions take the parameter block as raw bytes and add the offsets of the table to
// it.
BYTE* Block(KeloDiskParams* p) { return reinterpret_cast<BYTE*>(p); }

// Writes a fixed answer of `n` bytes; 122 for a missing or short output.
DWORD Fixed(const void* value, DWORD n, void* out, DWORD out_size, DWORD* bytes_returned) {
  // *bytes_returned stays at the 0 the control entry points put there, so a caller with a short
  // buffer is not told the size.
  if (!out || out_size < n) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, value, n);
  *bytes_returned = n;
  return ERROR_SUCCESS;
}

DWORD Characteristics(void* out, DWORD out_size, DWORD* bytes_returned) {
  DWORD v = CLUS_CHAR_QUORUM;
  return Fixed(&v, 4, out, out_size, bytes_returned);
}

DWORD ClassInfo(void* out, DWORD out_size, DWORD* bytes_returned) {
  // The class and its subclass go out together as one 8-byte answer, class first.
  DWORD v[2] = {CLUS_RESCLASS_STORAGE, CLUS_RESSUBCLASS_SHARED};
  return Fixed(v, 8, out, out_size, bytes_returned);
}

DWORD EnumPrivate(void* out, DWORD out_size, DWORD* bytes_returned) {
  DWORD required = 0;
  DWORD e = ResUtilEnumProperties(kPropertyTable, out, out_size, bytes_returned, &required);
  // When the buffer is too small, the needed size replaces the count of bytes written, so that the
  // caller can allocate and ask again.
  if (e == ERROR_MORE_DATA) *bytes_returned = required;
  return e;
}

DWORD ValidatePrivateResProperties(ConnectedDiskResource* rec, const void* in, DWORD in_size, KeloDiskParams* block) {
  Trace(rec->handle, u"KELODiskValidatePrivateResProperties called\n");
  // A property list opens with a 4-byte count, so anything shorter cannot be one.
  if (!in || in_size < 4) return ERROR_INVALID_DATA;
  KeloDiskParams local{};
  // With a block from the caller, the merged values stay in it and the caller frees them, also
  // after a failure. Without one they go to the local block, freed below.
  KeloDiskParams* target = block ? block : &local;
  DWORD e;
  {
    std::lock_guard lock(rec->params_lock);
    // The list may name just some of the properties. Starting from a copy of the current values
    // lets the others keep theirs, and the lock is needed no longer than the copying takes.
    e = ResUtilDupParameterBlock(Block(target), Block(&rec->params), kPropertyTable);
  }
  if (!e) e = ResUtilVerifyPropertyTable(kPropertyTable, nullptr, TRUE, in, in_size, Block(target));
  if (!block) ResUtilFreeParameterBlock(Block(&local), nullptr, kPropertyTable);
  return e;
}

DWORD SetPrivateResProperties(ConnectedDiskResource* rec, const void* in, DWORD in_size) {
  Trace(rec->handle, u"KELODiskSetPrivateResProperties called\n");
  DWORD state = rec->state;
  // The names must not change under a disk that is connected or being connected; the resource has
  // to leave both states before a set is accepted.
  if (state == DWORD(ClusterResourceOnline) || state == DWORD(ClusterResourceOnlinePending)) return ERROR_RESOURCE_ONLINE;
  KeloDiskParams block{};
  // Validated first, so that a bad list is refused before the registry or the record is touched.
  DWORD e = ValidatePrivateResProperties(rec, in, in_size, &block);
  if (!e) {
    // Held over the whole set, because it replaces strings in rec->params that NamesOf may be
    // copying on another thread.
    std::lock_guard lock(rec->params_lock);
    e = ResUtilSetPropertyTable(rec->parameters_key, kPropertyTable, nullptr, TRUE, in, in_size, Block(&rec->params));
  }
  ResUtilFreeParameterBlock(Block(&block), nullptr, kPropertyTable);
  return e;
}

// The disk signature of "\\.\PhysicalDriveN".
DWORD DiskSignature(ULONG disk_number, DWORD* signature) {
  std::u16string path = u"\\\\.\\PhysicalDrive" + zhk::FromUtf8(std::to_string(disk_number));
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD e = zhk::resources::ReadDiskSignature(device, kFirstLayoutBytes, signature);
  CloseHandle(device);
  return e;
}

void Put32(BYTE** at, DWORD v) {
  // memcpy is used because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(*at, &v, 4);
  *at += 4;
}

void CopyName(WCHAR* field, size_t room, const std::u16string& text) {
  // Copies at most room - 1 characters and writes no terminator, so the field must be zeroed
  // beforehand. Longer text is cut silently.
  std::memcpy(field, text.data(), std::min(text.size(), room - 1) * sizeof(WCHAR));
}

}  // namespace

DWORD ReadProperties(ConnectedDiskResource* rec, const WCHAR* caller) {
  const WCHAR* failed = nullptr;
  // Read aside and swapped in, so that nobody reading the names beside us sees them freed.
  KeloDiskParams fresh{};
  // TRUE makes a missing required property an error, and failed then names the property for the
  // log.
  DWORD e = ResUtilGetPropertiesToParameterBlock(rec->parameters_key, kPropertyTable, Block(&fresh), TRUE, &failed);
  if (e) {
    Error(rec->handle, u"%1 Unable to read the '%2' property. Error: %3!u!.\n", std::u16string(caller),
          std::u16string(failed ? failed : u""), e);
  } else {
    std::lock_guard lock(rec->params_lock);
    // After the swap fresh holds the former strings, which are freed below outside the lock. After
    // a failed read the record keeps its old values and fresh holds what was read so far.
    std::swap(fresh, rec->params);
  }
  ResUtilFreeParameterBlock(Block(&fresh), nullptr, kPropertyTable);
  return e;
}

DiskNames NamesOf(ConnectedDiskResource* rec) {
  std::lock_guard lock(rec->params_lock);
  // A missing name becomes an empty string. The result owns its text, so it stays valid when the
  // record's strings are replaced later.
  return {rec->params.ServerName ? rec->params.ServerName : u"", rec->params.DiskName ? rec->params.DiskName : u""};
}

DWORD KeloDiskStorageGetDiskInfo(ConnectedDiskResource* rec, void* out, DWORD out_size, DWORD* bytes_returned) {
  *bytes_returned = 0;
  _CLIENT_DISK_INFO info{};
  // Working on copies keeps params_lock free during the driver query, which may take long.
  DiskNames names = NamesOf(rec);
  if (KeloClientGetServiceInfo(names.server.c_str(), names.disk.c_str(), &info)) return ERROR_INVALID_DRIVE;
  if (Dismounted(info.State)) return ERROR_INVALID_DRIVE;
  if (info.State != kDiskConnected) return ERROR_SUCCESS;  // on its way: nothing to tell yet
  std::u16string letters;
  for (int i = 0; i < 26; ++i) {
    if (info.DriveMap & (1u << i)) letters.push_back(WCHAR(u'A' + i));
  }
  DWORD signature = 0;
  if (DWORD e = DiskSignature(info.DiskNumber, &signature)) return e;
  // The fixed 28 bytes are two entries of 12 (syntax, length, value) and the end mark of 4; each
  // letter adds 8 bytes of head and a 1120-byte record. Two letters need 28 + 2 * 1128 = 2284
  // bytes.
  DWORD room = DiskInfoRoom(DWORD(letters.size()));
  // This single test covers all the writes below, none of which checks the room again. The volume
  // loop can write less than the computed size, never more.
  if (!out || out_size < room) {
    *bytes_returned = room;
    return ERROR_MORE_DATA;
  }
  BYTE* at = static_cast<BYTE*>(out);
  Put32(&at, CLUSPROP_SYNTAX_DISK_NUMBER);
  Put32(&at, 4);
  Put32(&at, info.DiskNumber);
  Put32(&at, CLUSPROP_SYNTAX_DISK_SIGNATURE);
  Put32(&at, 4);
  Put32(&at, signature);
  for (WCHAR letter : letters) {
    std::u16string root = u"\\\\.\\";
    root += letter;
    // GetVolumeInformationW requires the trailing backslash on a root path.
    root += u":\\";
    WCHAR label[260] = {}, file_system[32] = {};
    CLUS_PARTITION_INFO partition{};
    // The query comes before the entry's head is written, so skipping a volume leaves no half
    // entry in the list.
    if (!GetVolumeInformationW(root.c_str(), label, 260, &partition.dwSerialNumber,
                               &partition.rgdwMaximumComponentLength, &partition.dwFileSystemFlags, file_system, 32)) {
      continue;  // a volume that cannot be read is left out
    }
    partition.dwFlags = std::u16string_view(file_system) == u"NTFS" ? CLUSPROP_PIFLAG_USABLE : 0;
    CopyName(partition.szDeviceName, 260, std::u16string{letter, u':'});
    CopyName(partition.szVolumeLabel, 260, label);
    CopyName(partition.szFileSystem, 32, file_system);
    Put32(&at, CLUSPROP_SYNTAX_PARTITION_INFO);
    Put32(&at, sizeof partition);
    std::memcpy(at, &partition, sizeof partition);
    at += sizeof partition;
  }
  // Skipped volumes make the list shorter than the room asked for: with two letters and one
  // unreadable volume, 1156 bytes are reported, not 2284.
  Put32(&at, CLUSPROP_SYNTAX_ENDMARK);
  *bytes_returned = DWORD(at - static_cast<BYTE*>(out));
  return ERROR_SUCCESS;
}

DWORD KeloDiskResourceControl(RESID resource, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                              DWORD* bytes_returned) {
  ConnectedDiskResource* rec = CheckedRecord(resource);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  DWORD ignored = 0;
  // Lets the handlers write the count without testing the pointer.
  if (!bytes_returned) bytes_returned = &ignored;
  *bytes_returned = 0;
  switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_GET_CHARACTERISTICS:
      return Characteristics(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_GET_CLASS_INFO:
      return ClassInfo(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES:
      return EnumPrivate(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
      Trace(rec->handle, u"KELODiskGetPrivateResProperties called\n");
      DWORD required = 0;
      DWORD e = ResUtilGetAllProperties(rec->parameters_key, kPropertyTable, out, out_size, bytes_returned, &required);
      if (e == ERROR_MORE_DATA) *bytes_returned = required;
      return e;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
      return ValidatePrivateResProperties(rec, in, in_size, nullptr);
    case CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO: {
      DWORD e = KeloDiskStorageGetDiskInfo(rec, out, out_size, bytes_returned);
      Trace(rec->handle, u"KELODiskResourceControl KELODiskStorageGetDiskInfo returned %1!u!\n", e);
      return e;
    }
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES:
      return SetPrivateResProperties(rec, in, in_size);
    default:
      // For a resource DLL this code tells the resource monitor to do its own default processing
      // of the control, so it must not be replaced by another error.
      return ERROR_INVALID_FUNCTION;
  }
}

// The type's controls have no record to work on; they answer from constants and the property
// table, and ignore the input buffer.
DWORD KeloDiskResourceTypeControl(const WCHAR*, DWORD code, void*, DWORD, void* out, DWORD out_size,
                                  DWORD* bytes_returned) {
  DWORD ignored = 0;
  if (!bytes_returned) bytes_returned = &ignored;
  *bytes_returned = 0;
  switch (code) {
    case CLUSCTL_RESOURCE_TYPE_UNKNOWN:
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS:
      return Characteristics(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_TYPE_GET_CLASS_INFO:
      return ClassInfo(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES:
      return EnumPrivate(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_TYPE_STORAGE_GET_AVAILABLE_DISKS: {
      DWORD end = CLUSPROP_SYNTAX_ENDMARK;  // an empty value list
      return Fixed(&end, 4, out, out_size, bytes_returned);
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace kelocres
