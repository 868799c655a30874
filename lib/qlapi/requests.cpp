// The driver's control device and the request exports: pools, storage units, virtual disks,
// snapshots and queries.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/strings.h"
#include "qlapi/qlapi_internal.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace qlapi {
namespace {

// Turns the exported calls into QlMgmtRequest blocks, sends them to the control device and
// translates the answers back. An export checks its arguments, writes them at qlpayload offsets,
// calls QlSend and then reads results from the same payload, since the device control uses the
// request for both input and output. Names travel in 8-bit form and are widened again on the way
// out. The requests share one handle, g_device, which the first of them opens and
// QlCloseDeviceHandle drops. Adding units, creating a primary disk and taking a snapshot first
// query a record through QlGetResourceInfo, so they send two requests.
constexpr const char16_t* kControlDevice = u"\\\\.\\QUILLET";
constexpr ULONG kResourceSize = sizeof(_qlgetresource);
constexpr ULONGLONG kMaxSegments = 0x7FFFFF;  // the largest segment index
constexpr ULONG kUnitAvailableProbe = 0x00660028;
// The most a list request offers the driver: far more than any list of this driver fills (tens of
// thousands of names), and well within what one device control carries.
constexpr ULONG kMaxListRoom = 1024 * 1024;

// The process's handle on the control device. Opened under g_open_mu (so that racing first requests
// open it once); read without the lock once it is there.
std::mutex g_open_mu;
// Null means that no handle is held. A failed open leaves it null, so INVALID_HANDLE_VALUE is
// never stored here.
std::atomic<HANDLE> g_device{nullptr};

// The caller must hold g_open_mu. On failure g_device stays null, so the next request tries the
// open again.
DWORD OpenLocked() {
  HANDLE device = CreateFileW(kControlDevice, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  // The release store pairs with the acquire loads in DeviceHandle, which read the handle without
  // the lock.
  g_device.store(device, std::memory_order_release);
  return ERROR_SUCCESS;
}

// Answers the held handle, or opens it. `*error` is written only when this call tries the open
// itself, so the caller must set it beforehand.
HANDLE DeviceHandle(DWORD* error) {
  HANDLE device = g_device.load(std::memory_order_acquire);
  if (device != nullptr) return device;
  std::lock_guard<std::mutex> lock(g_open_mu);
  // Another thread may have opened the device while this one waited for the lock. Without this
  // second look a second open would replace the stored handle and leak the first.
  device = g_device.load(std::memory_order_acquire);
  if (device != nullptr) return device;
  *error = OpenLocked();
  return g_device.load(std::memory_order_acquire);
}

// The library's unload closes the handle.
struct CloseAtUnload {
  // The object is declared after g_open_mu and g_device in this file, so it is destroyed before
  // them and can still use both.
  ~CloseAtUnload() { QlCloseDeviceHandle(); }
} g_close_at_unload;

UCHAR* Payload(QlMgmtRequest* request) { return request->payload; }

// A unit's capacity in 512-byte sectors, by its scale. `other_scale` multiplies a capacity whose
// scale is none of the four.
ULONGLONG UnitSectors(const storageinfo& unit, ULONGLONG other_scale) {
  // Widened first so that the products are formed in 64 bits: 2 TB is 2 x 1024^3 x 2 =
  // 4,294,967,296 sectors, one more than 32 bits can hold.
  ULONGLONG capacity = unit.gsiUnitCapacity;
  switch (unit.gsiCapacityUnits) {
    // One KB is two 512-byte sectors, and each larger scale adds a factor of 1024. 100 MB gives
    // 100 x 1024 x 2 = 204,800 sectors.
    case QL_CAPACITY_KB: return capacity * 2;
    case QL_CAPACITY_MB: return capacity * 1024 * 2;
    case QL_CAPACITY_GB: return capacity * 1024 * 1024 * 2;
    case QL_CAPACITY_TB: return capacity * 1024 * 1024 * 1024 * 2;
    // QlCreatePool passes 1, which takes such a capacity as sectors already, while ChangeUnits
    // passes 2, which takes it as KB.
    default: return capacity * other_scale;
  }
}

// Every unit must fit the largest segment index at this segment size.
bool UnitsFit(const storageinfo* units, ULONG count, ULONG segment_size, ULONGLONG other_scale) {
  // The segment size is in sectors. At 16 the limit is 16 x 8,388,607 = 134,217,712 sectors, 16
  // sectors short of 64 GiB.
  const ULONGLONG limit = ULONGLONG(segment_size) * kMaxSegments;
  for (ULONG i = 0; i < count; ++i) {
    if (UnitSectors(units[i], other_scale) > limit) return false;
  }
  return true;
}

// Copies units while their type is below 4; false when one is not.
bool CopyUnits(UCHAR* payload, const storageinfo* units, ULONG count) {
  // The count is not checked here: callers must have held it to QL_MAX_UNITS. On a refusal the
  // units before the bad one are already in the payload, so the caller has to return without
  // sending.
  for (ULONG i = 0; i < count; ++i) {
    if (units[i].gsiUnitType >= 4) return false;
    std::memcpy(payload + qlpayload::kUnits + i * sizeof(storageinfo), &units[i], sizeof(storageinfo));
  }
  return true;
}

// The served letters: `count` letters (at most 26, what the slot holds), copied while alphabetic.
bool CopyServedLetters(UCHAR* payload, ULONG count, const char* letters) {
  if (count == 0) return true;
  // Tested before the first letter is read or stored, so an excessive count touches neither the
  // caller's string nor the payload behind the slot.
  if (count > QL_MAX_SERVED_LETTERS) return false;
  for (ULONG i = 0; i < count; ++i) {
    char c = letters[i];
    // Plain ASCII ranges, independent of the locale. The letter's case is kept as given.
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alpha) return false;
    payload[qlpayload::kServedLetters + i] = UCHAR(c);
  }
  return true;
}

// Both given or both absent. A count of 1 with NULL fails, and so does a count of 0 with "E".
bool LetterArgumentsPaired(ULONG count, const char* letters) { return (count == 0) == (letters == nullptr); }

// Fields other than version, id and number go out as zero. The record is built as a local and
// copied in, because `at` points into a plain byte array.
void PutStorageInfo(UCHAR* at, const GUID& guid, ULONG unit_number) {
  storageinfo unit{};
  unit.gsiVersion = 1;
  unit.gsiUnitId = guid;
  unit.gsiUnitNumber = unit_number;
  std::memcpy(at, &unit, sizeof unit);
}

// The pool's record, read to check units and capacities against its segment size.
ULONG PoolSegmentSize(const WCHAR* pool_name, ULONG* segment_size) {
  // Costs a request of its own. `*segment_size` is written only on success, and a refusal such as
  // an unknown pool is passed on unchanged.
  _qlgetresource pool{};
  ULONG status = QlGetResourceInfo(pool_name, QL_RESOURCE_POOL, nullptr, sizeof pool, &pool);
  if (status == 0) *segment_size = pool.geql.gePoolInfo.gpiSegSize;
  return status;
}

// Writes the parent's volume to its disk before a snapshot is taken of it.
ULONG FlushDiskCache(const WCHAR* pool_name, const WCHAR* disk_name) {
  _qlgetresource disk{};
  ULONG status = QlGetResourceInfo(pool_name, QL_RESOURCE_VIRTUAL_DISK, disk_name, sizeof disk, &disk);
  if (status != 0) return status;
  WCHAR letter = disk.geql.gePrimaryInfo.gsnpiDriveString[0];
  bool alpha = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
  // A disk without a drive letter has no volume to open by letter, which counts as success, not as
  // a reason to refuse the snapshot.
  if (!alpha) return 0;
  // For letter E this spells \\.\E: with no trailing backslash, which opens the volume itself and
  // not its root directory.
  char16_t path[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing is
  // written here. Both share modes are given because other programs may have the volume open.
  HANDLE volume = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // Not ready: the network-disk server holds the disk (served or on standby) and keeps local I/O off
  // it. No local file system is mounted on a disk it holds, so nothing here caches the disk's data:
  // its clients write through to it, and the snapshot takes what they wrote.
  auto nothing_to_write_back = [](DWORD error) { return error == ERROR_NOT_READY; };
  if (volume == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // The letter went away since the query: no volume to write back through it.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    return nothing_to_write_back(error) ? 0 : error;
  }
  // The error is taken before CloseHandle, which may change the thread's last error.
  DWORD error = FlushFileBuffers(volume) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(volume);
  return nothing_to_write_back(error) ? 0 : error;
}

// Whether another party's disk driver leaves the unit to us (no component of this system claims one).
bool QlIsUnitAvailable(ULONG unit_number) {
  HANDLE device = driveletters::OpenPartitionDevice(driveletters::kQlapiBuild, unit_number, 1,
                                                    GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
  // Doubt counts as available: a device that cannot be opened, or that fails the probe, leaves the
  // unit in the list.
  if (device == INVALID_HANDLE_VALUE) return true;
  ULONG answer[3];
  // A driver that completes the probe without writing anything leaves answer[0] at 0xFFFFFFFF,
  // which the last test reads as available.
  std::memset(answer, 0xFF, sizeof answer);
  DWORD bytes = 0;
  bool ok = DeviceIoControl(device, kUnitAvailableProbe, nullptr, 0, answer, sizeof answer, &bytes, nullptr);
  CloseHandle(device);
  if (!ok) return true;
  return answer[0] == 0xFFFFFFFF || answer[1] == 4;
}

}  // namespace

void QlInitRequest(QlMgmtRequest* request, ULONG op) { *request = QlMakeMgmtRequest(op); }

// The result covers only the transport. What the driver thought of the request is in
// request->status, and its answer has overwritten the payload.
DWORD QlSendRequest(QlMgmtRequest* request) {
  DWORD error = ERROR_SUCCESS;
  HANDLE device = DeviceHandle(&error);
  // The handle can be null with no error set when QlCloseDeviceHandle runs between a successful
  // open and the final load in DeviceHandle. The fallback keeps that case from looking like
  // success.
  if (device == nullptr) return error ? error : ERROR_INVALID_HANDLE;
  DWORD bytes = 0;
  if (!DeviceIoControl(device, IOCTL_QL_MANAGEMENT, request, sizeof *request, request, sizeof *request, &bytes,
                       nullptr)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

ULONG QlSend(QlMgmtRequest* request) {
  // The particular Win32 error is dropped here; a caller that needs it has to use QlSendRequest.
  return QlSendRequest(request) == ERROR_SUCCESS ? request->status : QL_DRIVER_NOT_RUNNING;
}

ULONG QlToAnsiName(const WCHAR* name, UCHAR* slot, ULONG max_chars) {
  if (name == nullptr) return QL_NULL_POINTER;
  // Looking at one character past the limit is enough to tell a name that just fits from one that
  // is too long, without scanning a long string to its end.
  size_t length = zhk::WideLength(name, max_chars + 1);
  if (length == 0 || length > max_chars) return QL_BAD_RESOURCE_NAME;
  bool ok = true;
  std::string text = zhk::ToAnsi(std::u16string_view(name, length), &ok);
  // Exactly one byte per character is required. A character that converts to two bytes would make
  // the text longer than the length checked above, and the copy could then overrun the slot.
  if (!ok || text.size() != length) return QL_BAD_RESOURCE_NAME;
  std::memcpy(slot, text.data(), length);
  slot[length] = 0;
  return 0;
}

void QlWidenName(const UCHAR* slot, ULONG slot_size, WCHAR* wide) {
  size_t length = 0;
  while (length < slot_size && length < QL_NAME_SLOT - 1 && slot[length] != 0) ++length;
  // At most QL_NAME_SLOT - 1 bytes were counted, so the widened name and its terminator fit `wide`
  // even when the slot has no NUL.
  std::u16string text = zhk::FromAnsi(std::string_view(reinterpret_cast<const char*>(slot), length));
  zhk::WideCopy(wide, QL_NAME_SLOT, text);
}

bool QlIsDriveString(const WCHAR* drive) {
  // `drive` must not be NULL. The second character is read only after a letter in the first place,
  // so an empty string is not read past its terminator. Text after the colon is not looked at:
  // "E:\abc" passes.
  WCHAR c = drive[0];
  bool alpha = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return alpha && drive[1] == u':';
}

ULONG QlListNames(const WCHAR* pool_name, ULONG type, std::vector<_qlresourcename>* names, ULONG* count) {
  ULONG bytes = 8 * sizeof(_qlresourcename);
  names->assign(bytes / sizeof(_qlresourcename), _qlresourcename{});
  *count = 0;
  ULONG status = QlListResource(pool_name, type, names->data(), &bytes, count);
  // On this answer `bytes` has become the room needed for the names in the caller's form, which
  // sizes the second attempt.
  if (status != QL_BUFFER_TOO_SMALL) return status;
  try {
    // At least one entry, because QlListResource refuses a NULL array and a byte length of 0.
    names->assign(std::max<size_t>(bytes / sizeof(_qlresourcename), 1), _qlresourcename{});
  } catch (const std::bad_alloc&) {
    return QL_NO_MEMORY;
  }
  bytes = ULONG(names->size() * sizeof(_qlresourcename));
  // There is no third attempt: if the list has grown again in between, QL_BUFFER_TOO_SMALL goes to
  // the caller. The vector may be longer than the list, so `*count` and not names->size() says how
  // many entries are valid.
  return QlListResource(pool_name, type, names->data(), &bytes, count);
}

}  // namespace qlapi

using namespace qlapi;

// An explicit open is optional, since the first request opens the device by itself. After such a
// request this call answers ERROR_DEVICE_ALREADY_REMEMBERED.
ULONG QlOpenDeviceHandle(void) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  if (g_device.load() != nullptr) return ERROR_DEVICE_ALREADY_REMEMBERED;
  return OpenLocked();
}

ULONG QlCloseDeviceHandle(void) {
  std::lock_guard<std::mutex> lock(g_open_mu);
  // The exchange empties g_device before the handle is closed, so later requests cannot pick up a
  // closed handle; they open the device anew.
  HANDLE device = g_device.exchange(nullptr);
  if (device == nullptr) return ERROR_INVALID_HANDLE;
  CloseHandle(device);
  return ERROR_SUCCESS;
}

ULONG QlCreatePool(WCHAR* pool_name, ULONG unit_count, const storageinfo* units, ULONG segment_size, ULONG flags,
                   ULONG letter_count, const char* letters) {
  QlMgmtRequest request;
  // The operation is picked before the flags are checked. Bad flags end up with the bind operation
  // here, but the call returns below before anything is sent.
  QlInitRequest(&request, flags == QL_POOL_CREATE ? QlOpCreatePool : QlOpBindPool);
  UCHAR* payload = Payload(&request);
  // In sectors, so the range is 8 KiB to 256 KiB.
  if (segment_size < 16 || segment_size > 512) return QL_BAD_SEGMENT_SIZE;
  // The cluster bit is accepted only together with a bind.
  if (flags != QL_POOL_BIND && flags != (QL_POOL_BIND | QL_POOL_CLUSTER) && flags != QL_POOL_CREATE) {
    return QL_BAD_FLAGS;
  }
  if (!LetterArgumentsPaired(letter_count, letters)) return QL_BAD_UNIT_COUNT;
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (unit_count < 1 || unit_count > QL_MAX_UNITS) return QL_BAD_UNIT_COUNT;
  if (units == nullptr) return QL_NULL_POINTER;
  if (!UnitsFit(units, unit_count, segment_size, 1)) return QL_CAPACITY_TOO_LARGE;
  if (!CopyUnits(payload, units, unit_count)) return QL_BAD_UNIT_COUNT;
  if (!CopyServedLetters(payload, letter_count, letters)) return QL_BAD_UNIT_COUNT;
  GUID pool_id = zhk::CreateGuid();  // CoCreateGuid cannot fail here
  QlPayloadPutUlong(payload, qlpayload::kUnitCount, unit_count);
  QlPayloadPutUlong(payload, qlpayload::kSegmentSize, segment_size);
  // The exported cluster bit is replaced by the value the driver's payload uses for it; the other
  // flag goes through as it is.
  QlPayloadPutUlong(payload, qlpayload::kPoolFlags,
                    (flags & ~QL_POOL_CLUSTER) | (flags & QL_POOL_CLUSTER ? qlpayload::kPoolFlagCluster : 0));
  std::memcpy(payload + qlpayload::kPoolGuid, &pool_id, sizeof pool_id);

  ULONG status = QlSend(&request);
  if ((flags & QL_POOL_BIND) && status == 0) {
    // The payload now holds the driver's answer, and its pool name goes back into the caller's
    // array. That array needs room for QL_NAME_SLOT characters however short the name passed in
    // was.
    QlWidenName(payload + qlpayload::kPoolName, QL_NAME_SLOT, pool_name);
    // Only the driver's status is returned; what happens to the letters does not change the result
    // of the bind.
    for (ULONG i = 0; i < unit_count; ++i) driveletters::AddDriveLetters(driveletters::kQlapiBuild, units[i].gsiUnitNumber);
  }
  return status;
}

static ULONG ChangeUnits(ULONG op, const WCHAR* pool_name, ULONG unit_count, const storageinfo* units) {
  QlMgmtRequest request;
  QlInitRequest(&request, op);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (unit_count < 1 || unit_count > QL_MAX_UNITS) return QL_BAD_UNIT_COUNT;
  if (units == nullptr) return QL_NULL_POINTER;
  // Only an add needs the pool's segment size, so a removal sends a single request. The query
  // comes after the cheap checks, and the unit types are checked only after it.
  if (op == QlOpAddUnits) {
    ULONG segment_size = 0;
    if (ULONG status = PoolSegmentSize(pool_name, &segment_size)) return status;
    if (!UnitsFit(units, unit_count, segment_size, 2)) return QL_CAPACITY_TOO_LARGE;
  }
  if (!CopyUnits(payload, units, unit_count)) return QL_BAD_UNIT_COUNT;
  QlPayloadPutUlong(payload, qlpayload::kUnitCount, unit_count);
  return QlSend(&request);
}

ULONG QlAddStorageUnits(const WCHAR* pool_name, ULONG unit_count, const storageinfo* units) {
  return ChangeUnits(QlOpAddUnits, pool_name, unit_count, units);
}

ULONG QlRemoveStorageUnits(const WCHAR* pool_name, ULONG unit_count, const storageinfo* units) {
  return ChangeUnits(QlOpRemoveUnits, pool_name, unit_count, units);
}

ULONG QlDeletePool(const WCHAR* pool_name, ULONG flags, ULONG letter_count, const char* letters) {
  QlMgmtRequest request;
  QlInitRequest(&request, flags == QL_POOL_UNBIND ? QlOpUnbindPool : QlOpDeletePool);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (!LetterArgumentsPaired(letter_count, letters)) return QL_BAD_UNIT_COUNT;
  if (flags != QL_POOL_DELETE && flags != QL_POOL_UNBIND) return QL_BAD_FLAGS;
  if (!CopyServedLetters(payload, letter_count, letters)) return QL_BAD_UNIT_COUNT;

  // An unbind takes the pool's disks away from Windows first: their letters go and their volumes
  // are dismounted. Every check has passed by now, so only the driver can still refuse; when it
  // does, the letters come back as they were.
  std::vector<RemovedLetters> removed;
  // The result is not looked at: the unbind is sent either way, and `removed` records what was
  // taken and may have to be put back.
  if (flags == QL_POOL_UNBIND) QlDismountPoolDisks(pool_name, &removed);
  ULONG status = QlSend(&request);
  // A failure to reach the driver counts too, as QlSend turns it into a nonzero status. For a
  // delete `removed` is empty and the loop does nothing.
  if (status != 0) {
    for (const RemovedLetters& r : removed) driveletters::ReplaceDriveLetters(driveletters::kQlapiBuild, r.disk_number, r.table);
  }
  return status;
}

ULONG QlCreatePrimaryDisk(const WCHAR* pool_name, const WCHAR* disk_name, LONGLONG capacity_mb) {
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpCreatePrimaryDisk);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (ULONG status = QlToAnsiName(disk_name, payload + qlpayload::kDiskName)) return status;
  // Sectors = capacity x 1 MiB / 512, without overflowing: a capacity past what 64 bits of sectors
  // hold is larger than any pool takes anyway.
  if (capacity_mb <= 0) return QL_BAD_DISK_CAPACITY;
  // 2048 sectors per MB. At segment size 16, 65,535 MB is 134,215,680 sectors and passes, while
  // 65,536 MB is 134,217,728 and exceeds the limit of 134,217,712.
  constexpr ULONGLONG kSectorsPerMb = 0x100000 / 512;
  ULONGLONG sectors = ULONGLONG(capacity_mb) > std::numeric_limits<ULONGLONG>::max() / kSectorsPerMb
                          ? std::numeric_limits<ULONGLONG>::max()
                          : ULONGLONG(capacity_mb) * kSectorsPerMb;
  ULONG segment_size = 0;
  if (ULONG status = PoolSegmentSize(pool_name, &segment_size)) return status;
  // A saturated value is refused at any segment size, because a 32-bit size times the 23-bit
  // segment index stays far below it.
  if (sectors > ULONGLONG(segment_size) * kMaxSegments) return QL_CAPACITY_TOO_LARGE;
  QlPayloadPutUlonglong(payload, qlpayload::kCapacity, sectors);
  return QlSend(&request);
}

ULONG QlCreateSnapshot(const WCHAR* pool_name, const WCHAR* parent_name, const WCHAR* snapshot_name, ULONG option) {
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpCreateSnap);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (ULONG status = QlToAnsiName(parent_name, payload + qlpayload::kDiskName)) return status;
  if (ULONG status = QlToAnsiName(snapshot_name, payload + qlpayload::kThirdName)) return status;
  // Must come before the send: data still in the file system's cache would be missing from the
  // snapshot. A failed write-back stops the snapshot, and the answer may then be a Win32 error.
  if (ULONG status = FlushDiskCache(pool_name, parent_name)) return status;
  QlPayloadPutUlong(payload, qlpayload::kSnapOption, option);
  return QlSend(&request);
}

// The disk is not looked up first, so an unknown name is left to the driver, whose status comes
// back as it is. Unlike an unbind in QlDeletePool, this takes no drive letter away.
ULONG QlDeleteDisk(const WCHAR* pool_name, const WCHAR* disk_name) {
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpDeleteQuillet);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (ULONG status = QlToAnsiName(disk_name, payload + qlpayload::kDiskName)) return status;
  return QlSend(&request);
}

ULONG QlListResource(const WCHAR* pool_name, ULONG type, _qlresourcename* names, ULONG* byte_length, ULONG* count) {
  if (names == nullptr || byte_length == nullptr || count == nullptr) return QL_NULL_POINTER;
  if (*byte_length == 0) return ERROR_INVALID_PARAMETER;
  if (pool_name == nullptr && type != QL_LIST_POOLS) return ERROR_INVALID_PARAMETER;
  const ULONG room = std::min(*byte_length, kMaxListRoom);
  // The driver's entries are narrower than the caller's, so they land in a private buffer and are
  // widened afterwards. It is zeroed, so an entry the driver leaves alone reads as an empty name
  // or unit 0.
  std::unique_ptr<UCHAR, decltype(&std::free)> list(static_cast<UCHAR*>(std::calloc(room, 1)), &std::free);
  if (!list) return QL_NO_MEMORY;

  QlMgmtRequest request;
  QlInitRequest(&request, QlOpListResource);
  UCHAR* payload = Payload(&request);
  if (pool_name != nullptr) {
    if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kListPoolName)) return status;
  }
  if (type < 1 || type > 4) return QL_BAD_RESOURCE_TYPE;
  zhk::win32::CallerBuffer buffer(list.get(), room, zhk::win32::CallerBuffer::kOut);
  QlPayloadPutUlong(payload, qlpayload::kListType, type);
  QlPayloadPutUlong(payload, qlpayload::kListByteLength, room);
  QlPayloadPutUlong(payload, qlpayload::kListBuffer, buffer.cookie());
  ULONG status = QlSend(&request);

  // Read before the status is looked at, so a list that is too small wins over another refusal. If
  // the device could not be opened, the length is still `room` and the call goes on to the status
  // check.
  const ULONG needed = QlPayloadGetUlong(payload, qlpayload::kListByteLength);
  // Held in 64 bits so that multiplying a 32-bit count by an entry size cannot wrap.
  const ULONGLONG entries = QlPayloadGetUlong(payload, qlpayload::kListCount);
  const ULONGLONG slots = entries * sizeof(_qlresourcename);
  // (The last test only holds against a driver that answers more entries than it had room for.)
  const ULONGLONG written = entries * (type == QL_LIST_POOL_UNITS ? sizeof(ULONG) : QL_NAME_SLOT);
  // The caller's wide entries need more room than the driver's: with space for 8 names and 10
  // disks, the driver's 10 x 33 bytes fit, but 10 wide names do not. `*byte_length` then becomes
  // the size of those 10; on success it stays as passed in.
  if (needed > room || slots > *byte_length || written > room) {
    *byte_length = ULONG(std::min<ULONGLONG>(slots, 0xFFFFFFFFu));
    *count = 0;
    return QL_BUFFER_TOO_SMALL;
  }
  if (status != 0) {
    *count = 0;
    return status;
  }
  *count = ULONG(entries);
  for (ULONG i = 0; i < entries; ++i) {
    if (type == QL_LIST_POOL_UNITS) {
      // Unit numbers arrive as ULONGs and leave as decimal text, the form QlGetResourceInfo parses
      // for a storage unit.
      std::string number = std::to_string(QlPayloadGetUlong(list.get(), i * sizeof(ULONG)));
      zhk::WideCopy(names[i].Name, QL_NAME_SLOT, zhk::FromAnsi(number));
    } else {
      QlWidenName(list.get() + i * QL_NAME_SLOT, QL_NAME_SLOT, names[i].Name);
    }
  }
  return status;
}

ULONG QlGetResourceInfo(const WCHAR* pool_name, ULONG type, const WCHAR* name, ULONG length,
                        _qlgetresource* resource) {
  if (resource == nullptr) return QL_NULL_POINTER;
  if (length < kResourceSize) return QL_BUFFER_TOO_SMALL;
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpGetResourceInfo);
  UCHAR* record = Payload(&request) + qlpayload::kResource;
  if (ULONG status = QlToAnsiName(pool_name, record + qlresource::kPoolName)) return status;
  if (type < 1 || type > 4) return QL_BAD_RESOURCE_TYPE;
  if (type == QL_RESOURCE_VIRTUAL_DISK || type == QL_RESOURCE_SNAPSHOT) {
    if (ULONG status = QlToAnsiName(name, record + qlresource::kResourceName)) return status;
  } else if (type == QL_RESOURCE_STORAGE_UNIT) {
    if (name == nullptr) return QL_NULL_POINTER;
    size_t i = 0;
    while (name[i] == u' ' || name[i] == u'\t') ++i;
    if (name[i] < u'0' || name[i] > u'9') return QL_BAD_RESOURCE_NAME;
    ULONGLONG number = 0;
    // Parsing stops at the first character that is not a digit, so " 12x" means unit 12.
    // Saturating after each digit also keeps the 64-bit value from overflowing, however long the
    // text is.
    for (; name[i] >= u'0' && name[i] <= u'9'; ++i) {
      number = number * 10 + (name[i] - u'0');
      if (number > 0xFFFFFFFFu) number = 0xFFFFFFFFu;  // as wcstoul saturates
    }
    QlPayloadPutUlong(record, qlresource::kUnitNumber, ULONG(number));
  }
  QlPayloadPutUlong(record, 0, 1);  // geResourceVersion
  QlPayloadPutUlong(record, qlresource::kType, type);

  ULONG status = QlSend(&request);
  // Copied whatever the status, so the caller must check it before using the record. The name and
  // drive fields hold 8-bit text at this point; the steps below rewrite them from `record`, which
  // stays untouched.
  std::memcpy(resource, record, kResourceSize);
  _qlgetresourcehdr& hdr = resource->geResourceHdr;
  if (name != nullptr) {
    // The text of a unit number was not checked for length, so it is cut to 32 characters here to
    // leave room for the terminator.
    zhk::WideCopy(hdr.geResourceName, QL_NAME_SLOT, std::u16string_view(name, zhk::WideLength(name, 32)));
  } else {
    // A pool's own name comes back in 8-bit form in the name place.
    QlWidenName(record + qlresource::kResourceName, QL_NAME_SLOT, hdr.geResourceName);
  }
  zhk::WideCopy(hdr.gePoolName, QL_NAME_SLOT, std::u16string_view(pool_name, zhk::WideLength(pool_name, 32)));
  if (type == QL_RESOURCE_VIRTUAL_DISK || type == QL_RESOURCE_SNAPSHOT) {
    WCHAR* drive = resource->geql.gePrimaryInfo.gsnpiDriveString;
    // The driver gives the letter as a single byte. Zero means that the disk has none, and then
    // only the first character of the string is set.
    drive[0] = WCHAR(record[qlresource::kUnion + offsetof(snapinfo, gsnpiDriveString)]);
    if (drive[0] != 0) {
      drive[1] = u':';
      drive[2] = 0;
    }
  }
  return status;
}

ULONG QlGetPoolStats(const WCHAR* pool_name, ULONG length, _qlgetpoolstats* stats) {
  if (length < sizeof(_qlgetpoolstats)) return QL_BUFFER_TOO_SMALL;
  if (stats == nullptr) return QL_NULL_POINTER;
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpGetStats);
  UCHAR* payload = Payload(&request);
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  // QlSendRequest is used directly so that a failed send leaves `*stats` alone. Once the driver
  // has answered, the record is copied even with a nonzero status.
  if (QlSendRequest(&request) != ERROR_SUCCESS) return QL_DRIVER_NOT_RUNNING;
  std::memcpy(stats, payload + qlpayload::kPoolStats, sizeof *stats);
  return request.status;
}

ULONG QlOnOfflineStorageUnit(const storageinfo* unit, ULONG operation) {
  if (unit == nullptr) return QL_NULL_POINTER;
  QlMgmtRequest request;
  QlInitRequest(&request, operation);
  // Only the id and the number are taken from the caller's record. `operation` is the request's
  // operation code itself, which is how reserve and release share this body.
  PutStorageInfo(Payload(&request) + qlpayload::kUnitRecord, unit->gsiUnitId, unit->gsiUnitNumber);
  return QlSend(&request);
}

ULONG QlReserveStorageUnit(const storageinfo* unit) { return QlOnOfflineStorageUnit(unit, QlOpReserveStorageUnit); }

ULONG QlReleaseStorageUnit(const storageinfo* unit) { return QlOnOfflineStorageUnit(unit, QlOpReleaseStorageUnit); }

ULONG QlGetAvailableStorageUnits(storageinfo* units, ULONG* byte_length, ULONG* count) {
  if (units == nullptr || count == nullptr || byte_length == nullptr) return QL_NULL_POINTER;
  if (*byte_length == 0) return ERROR_INVALID_PARAMETER;
  const ULONG room = std::min(*byte_length, kMaxListRoom);
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpGetAvailableStorageUnits);
  UCHAR* payload = Payload(&request);
  // The driver fills the caller's array directly here, with no private copy as in QlListResource,
  // because its entries already have the caller's layout.
  zhk::win32::CallerBuffer buffer(units, room);
  QlPayloadPutUlong(payload, qlpayload::kListByteLength, room);
  QlPayloadPutUlong(payload, qlpayload::kListBuffer, buffer.cookie());
  ULONG status = QlSend(&request);
  const ULONG needed = QlPayloadGetUlong(payload, qlpayload::kListByteLength);
  if (needed > room) {
    *byte_length = needed;
    *count = 0;
    return QL_BUFFER_TOO_SMALL;
  }
  // Never more entries than the caller's buffer holds, whatever the driver says.
  ULONG n = std::min<ULONG>(QlPayloadGetUlong(payload, qlpayload::kListCount), room / ULONG(sizeof(storageinfo)));
  ULONG i = 0;
  while (i < n) {
    if (QlIsUnitAvailable(units[i].gsiUnitNumber)) {
      ++i;
      continue;
    }
    // Another party's driver claims it: close the gap and probe the entry that moved up.
    std::memmove(&units[i], &units[i + 1], (n - i - 1) * sizeof(storageinfo));
    std::memset(&units[n - 1], 0, sizeof(storageinfo));
    --n;
  }
  *count = n;
  return status;
}

ULONG QlWriteGuidOnDisk(GUID guid, ULONG unit_number) {
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpWriteGuidOnDisk);
  // This operation takes its unit as a list of one at kUnits, not at kUnitRecord as the lookups
  // below do.
  QlPayloadPutUlong(Payload(&request), qlpayload::kUnitCount, 1);
  PutStorageInfo(Payload(&request) + qlpayload::kUnits, guid, unit_number);
  return QlSend(&request);
}

ULONG QlGetUnitByGuid(GUID guid, ULONG* unit_number) {
  if (unit_number == nullptr) return QL_NULL_POINTER;
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpGetUnitNoByGuid);
  // The caller's current number travels in the request, so `*unit_number` must be set before the
  // call. It is replaced only on success.
  PutStorageInfo(Payload(&request) + qlpayload::kUnitRecord, guid, *unit_number);
  ULONG status = QlSend(&request);
  if (status == 0) {
    *unit_number = QlPayloadGetUlong(Payload(&request), qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber));
  }
  return status;
}

ULONG QlGetGuidByUnit(GUID* guid, ULONG unit_number) {
  if (guid == nullptr) return QL_NULL_POINTER;
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpGetGuidByUnit);
  PutStorageInfo(Payload(&request) + qlpayload::kUnitRecord, *guid, unit_number);
  ULONG status = QlSend(&request);
  // Copied back whatever the status. If the device could not be opened, the request is unchanged
  // and the caller gets its own GUID back.
  std::memcpy(guid, Payload(&request) + qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitId), sizeof *guid);
  return status;
}
