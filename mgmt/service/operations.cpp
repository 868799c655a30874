/*
 * Carries out the management interface's calls by joining two sources: the QL library, which
 * speaks to the driver, and the name space, which records object names for the node or cluster. A
 * call that creates, deletes, maps or unmaps checks its arguments, marks the record through a
 * Begin routine, asks the driver and settles the record through the matching End routine; that
 * order keeps two operations off one object. Queries go to the library, the name space or Windows
 * without marking anything. ManagerTable gathers the routines, with those of netdisk_ops.cpp, into
 * one table. Apart from it, the state kept here is a per-thread pointer used while a disk is
 * formatted.
 */
#include "service/operations.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "kelo_api/keloapi.h"
#include "ql_status.h"
#include "qlapi/qlapi.h"
#include "service/namespace.h"
#include "service/netdisk_ops.h"
#include "vyr_status.h"
#include "service/service_host.h"
#include "win32/device.h"
#include "win32/disk_letters.h"
#include "win32/fmifs/fmifs.h"
#include "win32/module.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/registry.h"

namespace zhk::vyrmgrs {

namespace cb = zhk::clusbind;

// Checks a name that may belong to an existing object: 0 when usable, QL_NULL_POINTER for null or
// empty, else QL_BAD_RESOURCE_NAME. The limit of 33 given to WideLength is enough to tell 32
// characters, which pass, from a longer name.
ULONG CheckObjectName(const WCHAR* name) {
  if (!name || !*name) return QL_NULL_POINTER;
  size_t length = WideLength(name, 33);
  if (length > 32) return QL_BAD_RESOURCE_NAME;
  bool ok = true;
  std::string text = ToAnsi(std::u16string_view(name, length), &ok);
  // The converted text must have one byte for each character. A name with a character the ANSI
  // code page lacks, or one that takes two bytes there, is refused even if it is short enough.
  return ok && text.size() == length ? 0 : QL_BAD_RESOURCE_NAME;
}

// The stricter rule for names about to be made; existing objects are held to CheckObjectName
// alone, so one with an odd name can still be deleted or bound.
ULONG CheckNewObjectName(const WCHAR* name) {
  if (ULONG e = CheckObjectName(name)) return e;
  for (const WCHAR* c = name; *c; ++c) {
    // Refuses the control characters 0x00 to 0x1F and 0x7F to 0x9F: a tab (0x09) fails, a space
    // (0x20) and 0xA0 pass.
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return QL_BAD_RESOURCE_NAME;
  }
  return 0;
}

namespace {

// The first bad name in list order decides the answer, so callers put the pool first to have its
// error reported before the disk's.
ULONG CheckNames(std::initializer_list<const WCHAR*> names) {
  for (const WCHAR* name : names) {
    if (ULONG e = CheckObjectName(name)) return e;
  }
  return 0;
}

// Plain ASCII ranges, independent of locale: an accented letter can be no drive.
bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c; }

// "X:" exactly: a letter A to Z of either case and a colon.
bool IsDriveName(const WCHAR* drive) { return drive && IsLetter(drive[0]) && drive[1] == u':' && drive[2] == 0; }

// Whether the name space records `letter` for a virtual disk or snapshot.
bool LetterIsRecorded(WCHAR letter) {
  WCHAR name[33];
  DWORD length = 0;
  DWORD e = FindNamespaceEntryByDrive(letter, name, 33, &length);
  // ERROR_MORE_DATA also means yes: a record with the letter was found and only its name did not
  // fit the buffer.
  return e == ERROR_SUCCESS || e == ERROR_MORE_DATA;
}

// What the format routine told through its callback, for the thread that called it.
struct FormatOutcome {
  // Both flags are needed for a success. If the format routine returns without its final callback,
  // done stays false and the format counts as failed.
  bool done = false;
  bool succeeded = false;
};
// The callback has no context argument, so the outcome is reached through this pointer. Being per
// thread, it keeps formats on different call threads apart; it is set only around the format call.
thread_local FormatOutcome* t_format_outcome = nullptr;

BOOLEAN FormatProgress(FMIFS_CALLBACK_COMMAND command, ULONG, void* info) {
  // Progress reports arrive here too. Only the final command is read as carrying a BOOLEAN; for
  // other commands info may point at something else.
  if (command == FMIFS_DONE && info && t_format_outcome) {
    t_format_outcome->done = true;
    t_format_outcome->succeeded = *static_cast<BOOLEAN*>(info) != 0;
  }
  // TRUE tells the format routine to carry on.
  return TRUE;
}

// An event-log entry about a format that failed: the disk, its drive, the file system and why.
void LogFormatFailure(const WCHAR* disk, WCHAR letter, const char16_t* file_system, const std::string& why) {
  // For a disk Data1 at E: and error 5 the entry reads: The virtual disk Data1 (E:) could not be
  // formatted as NTFS: error 5.
  const std::string text = "The virtual disk " + ToUtf8(disk) + " (" + ToUtf8(std::u16string(1, letter)) +
                           ":) could not be formatted as " + ToUtf8(file_system) + ": " + why + ".";
  QlNTEventLogging(EVENTLOG_ERROR_TYPE, QL_MSG_TEXT, text.c_str());
}

// The most disk records a disk-status list is asked for (a count beyond it is no node's).
constexpr ULONGLONG kMostDiskRecords = 1u << 20;

// Whether the network-disk server serves the disk numbered `number`: a format would pull its data
// from under the clients, and the disk stays off line to this node while it is served.
bool IsServedDisk(ULONG number) {
  ULONG disks = 0, configured = 0;
  // Whenever the server cannot be asked, the answer is false, so a node without a working
  // network-disk server can still format its disks.
  if (KeloGetDiskCount(&disks, &configured) != 0) return false;
  // The server lists every disk and configured service or answers that the room is too small: the
  // room is their count (a node of 64 disks and 63 full pools has 6,616 disks).
  const ULONGLONG room = ULONGLONG(disks) + configured;
  // The sum was made in 64 bits, so two large counts cannot wrap to a small room; the upper limit
  // of 1,048,576 records then bounds the allocation.
  if (room == 0 || room > kMostDiskRecords) return false;
  std::vector<_DISK_INFO> records(room);
  ULONG found = 0, change = 0;
  if (KeloGetDiskStatus(records.data(), ULONG(records.size()), &found, &change, 0) != 0) return false;
  // The library's count is held to the vector's size, so a larger answer cannot lead the loop past
  // the end.
  for (ULONG i = 0; i < std::min<ULONG>(found, ULONG(records.size())); ++i) {
    // Being listed is not enough: the record must also carry the active flag, since the list holds
    // disks that are not being served.
    if (records[i].DiskNumber == number && (records[i].Flags & KELO_DISK_ACTIVE) != 0) return true;
  }
  return false;
}

}  // namespace

LONG RpcVyrIsClusterMember(handle_t, LONG* member) {
  if (!member) return LONG(ERROR_INVALID_PARAMETER);
  // Membership is judged by whether this node's cluster opens at this moment, so a configured
  // member whose cluster does not answer is reported as 0.
  HCLUSTER cluster = cb::OpenCluster(nullptr);
  *member = cluster != nullptr;
  if (cluster) cb::CloseCluster(cluster);
  return 0;
}

LONG RpcVyrGetClusterInfo(handle_t, _qlresourcename* cluster_name, _qlresourcename* node_names, LONG count,
                          LONG* entry_count) {
  // A null node_names is allowed with a count of 0, which lets a caller ask for the number of
  // nodes: in a cluster of two it gets *entry_count = 2 with ERROR_MORE_DATA, and the cluster's
  // name is filled in as well.
  if (!cluster_name || (!node_names && count != 0) || !entry_count || count < 0) {
    return LONG(ERROR_INVALID_PARAMETER);
  }
  *entry_count = 0;
  HCLUSTER cluster = cb::OpenCluster(nullptr);
  if (!cluster) return LONG(VYR_NOT_A_CLUSTER);
  constexpr DWORD kMaxNodes = 32;
  // The names are collected here first, so the caller's array is written only once every name is
  // known to fit.
  _qlresourcename names[kMaxNodes] = {};
  DWORD status = ERROR_SUCCESS, taken = 0;
  CLUSTERVERSIONINFO version{};
  // The cluster API requires the structure's size to be set before the call.
  version.dwVersionInfoSize = sizeof version;
  DWORD cch = 33;
  *cluster_name = {};
  status = cb::GetClusterInformation(cluster, cluster_name->Name, &cch, &version);
  cluster_name->Name[32] = 0;
  HCLUSENUM nodes = nullptr;
  if (status == ERROR_SUCCESS) {
    nodes = cb::ClusterOpenEnum(cluster, CLUSTER_ENUM_NODE);
    // A failed open must not pass for success, so a last error of 0 is replaced by
    // ERROR_INVALID_HANDLE.
    if (!nodes) status = GetLastError() ? GetLastError() : DWORD(ERROR_INVALID_HANDLE);
  }
  // taken is both the enumeration index and the number of names held. The break skips the
  // increment: with two nodes, index 2 answers ERROR_NO_MORE_ITEMS and taken stays 2. Another
  // error ends the loop through status, and taken is then not used.
  for (; status == ERROR_SUCCESS && taken < kMaxNodes; ++taken) {
    // The room is set anew each turn because ClusterEnum overwrites it with the length of the name
    // it returned.
    DWORD type = 0, room = 33;
    DWORD e = cb::ClusterEnum(nodes, taken, &type, names[taken].Name, &room);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) status = e;
  }
  // Both handles are closed before the status is looked at, so the error path releases them too.
  if (nodes) cb::ClusterCloseEnum(nodes);
  cb::CloseCluster(cluster);
  if (status != ERROR_SUCCESS) return LONG(status);
  *entry_count = LONG(taken);
  if (DWORD(count) < taken) return LONG(ERROR_MORE_DATA);
  std::copy_n(names, taken, node_names);
  return 0;
}

LONG RpcQlGetErrorString(handle_t, LONG code, WCHAR* buffer, LONG count) {
  if (count < 0) return LONG(ERROR_INVALID_PARAMETER);
  return LONG(QlGetErrorString(ULONG(code), buffer, ULONG(count)));
}

LONG RpcQlAddStorageUnits(handle_t, const WCHAR* pool, const storageinfo* units, LONG count) {
  if (count < 0) return LONG(QL_BAD_UNIT_COUNT);
  ULONG status = QlAddStorageUnits(pool, ULONG(count), units);
  // The units' records are touched only after the driver has taken the units; a refused addition
  // leaves them as they were.
  if (status == QL_SUCCESS) NameUnitEntries(units, ULONG(count), pool, true);
  return LONG(status);
}

LONG RpcQlRemoveStorageUnits(handle_t, const WCHAR* pool, const storageinfo* units, LONG count) {
  if (count < 0) return LONG(QL_BAD_UNIT_COUNT);
  return LONG(QlRemoveStorageUnits(pool, ULONG(count), units));
}

LONG RpcQlCreatePool(handle_t, WCHAR* pool, const storageinfo* units, LONG count, LONG segment_size, LONG flags) {
  // A bind names a pool that exists already; only a new one must have a name of the new names' rule.
  if (ULONG e = ULONG(flags) == QL_POOL_BIND ? CheckObjectName(pool) : CheckNewObjectName(pool)) return LONG(e);
  if (count < 0) return LONG(QL_BAD_UNIT_COUNT);
  // Only the cluster's pool resources bind pools for the cluster, on their own node.
  if (ULONG(flags) & QL_POOL_CLUSTER) return LONG(QL_BAD_FLAGS);
  // The library may write the pool's real name into the caller's buffer during a bind, so the
  // asked name, under which the record is made, is kept apart.
  const std::u16string asked(pool);
  if (DWORD e = BeginCreateEntry(pool, kEntryPool, pool)) return LONG(e);
  const bool create = ULONG(flags) != QL_POOL_BIND;
  // This comes after the pool's record exists and before the driver works. If the service ends in
  // between, each unit held for a new pool names the pool it was meant for.
  if (create) NameUnitEntries(units, ULONG(count), pool, false);
  ULONG status = QlCreatePool(pool, ULONG(count), units, ULONG(segment_size), ULONG(flags), 0, nullptr);
  // Three outcomes. A bind that succeeds settles the record under the name the driver answered:
  // asked "P1" and answered "Data", the record "P1" goes and "Data" stands ready. A creation that
  // succeeds makes its record ready and then its units'. A failure of either deletes the record
  // made above.
  if (status == QL_SUCCESS && !create) {
    EndBindEntry(asked.c_str(), pool);
  } else {
    EndCreateEntry(asked.c_str(), status == QL_SUCCESS);
    if (status == QL_SUCCESS) NameUnitEntries(units, ULONG(count), pool, true);
  }
  return LONG(status);
}

LONG RpcQlCreatePrimaryDisk(handle_t, const WCHAR* pool, const WCHAR* disk, LONGLONG capacity_mb) {
  if (ULONG e = CheckNames({pool, disk})) return LONG(e);
  // CheckNames has already dealt with the pool and the common rules; the new names' rule applies
  // to the disk alone, as the pool exists already.
  if (ULONG e = CheckNewObjectName(disk)) return LONG(e);
  if (capacity_mb <= 0) return LONG(QL_BAD_DISK_CAPACITY);
  // A megabyte is 0x100000 / 512 = 2048 sectors, so the largest capacity let through is LLONG_MAX
  // / 2048 = 4,503,599,627,370,495 MB; one more would exceed a signed 64-bit sector count.
  if (capacity_mb > LLONG_MAX / (0x100000 / 512)) return LONG(QL_CAPACITY_TOO_LARGE);  // sectors overflow
  // The argument checks come before this line on purpose: once the record is in its creating
  // state, a return that skips EndCreateEntry would leave the name held.
  if (DWORD e = BeginCreateEntry(disk, kEntryVirtualDisk, pool)) return LONG(e);
  ULONG status = QlCreatePrimaryDisk(pool, disk, capacity_mb);
  EndCreateEntry(disk, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlCreateSnapshot(handle_t, const WCHAR* pool, const WCHAR* parent, const WCHAR* snapshot, LONG flags) {
  if (ULONG e = CheckNames({pool, parent, snapshot})) return LONG(e);
  if (ULONG e = CheckNewObjectName(snapshot)) return LONG(e);
  // Only the snapshot's name is taken; the parent's record is not marked. Snapshots and virtual
  // disks share one name space, so a snapshot cannot take the name of a recorded disk.
  if (DWORD e = BeginCreateEntry(snapshot, kEntrySnapshot, pool)) return LONG(e);
  ULONG status = QlCreateSnapshot(pool, parent, snapshot, ULONG(flags));
  EndCreateEntry(snapshot, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlDeleteDisk(handle_t, const WCHAR* pool, const WCHAR* disk) {
  if (ULONG e = CheckNames({pool, disk})) return LONG(e);
  DWORD unwritten = ERROR_SUCCESS;
  bool began = BeginDeleteEntry(disk, &unwritten);
  // began may be false without an error, for instance for a disk that has no record; the driver is
  // then still asked. Only a failed write of the mark stops the deletion here.
  if (unwritten != ERROR_SUCCESS) return LONG(unwritten);
  ULONG status = QlDeleteDisk(pool, disk);
  EndDeleteEntry(disk, began, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlDeletePool(handle_t, const WCHAR* pool, LONG flags) {
  if (ULONG e = CheckObjectName(pool)) return LONG(e);
  DWORD unwritten = ERROR_SUCCESS;
  bool began = BeginDeleteEntry(pool, &unwritten);
  if (unwritten != ERROR_SUCCESS) return LONG(unwritten);
  ULONG status = QlDeletePool(pool, ULONG(flags), 0, nullptr);
  // began goes back to the End routine so that, after a refusal by the driver, it restores only a
  // state this call had set.
  EndDeleteEntry(pool, began, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlFormatPrimaryDisk(handle_t, const WCHAR* pool, const WCHAR* disk, const WCHAR* label, LONG flags) {
  if (ULONG e = CheckNames({pool, disk})) return LONG(e);
  if (!label) return LONG(QL_NULL_POINTER);
  _qlgetresource record{};
  // The driver's record supplies both things needed below: the letter the format library works on
  // and the unit number looked up among the served disks. A disk without a letter cannot be
  // formatted.
  if (ULONG e = QlGetResourceInfo(pool, QL_RESOURCE_VIRTUAL_DISK, disk, sizeof record, &record)) return LONG(e);
  const WCHAR* letter = record.geql.gePrimaryInfo.gsnpiDriveString;
  if (!IsLetter(letter[0])) return LONG(QL_BAD_DRIVE_LETTER);
  if (IsServedDisk(record.geql.gePrimaryInfo.gsnpiUnitNumber)) return LONG(QL_DISK_IN_USE);
  const WCHAR drive[3] = {letter[0], u':', 0};
  // Only the value 1 selects FAT; any other flags value gives NTFS.
  const char16_t* file_system = flags == 1 ? u"FAT" : u"NTFS";
  HMODULE library = LoadLibraryW(u"fmifs.dll");
  if (!library) {
    // The error is taken before the log text is built, since the calls made for the text could
    // change it.
    const DWORD e = GetLastError();
    LogFormatFailure(disk, letter[0], file_system,
                     std::string("the format library fmifs.dll ") +
                         (e == ERROR_DLL_NOT_FOUND ? "is not in" : "could not be loaded from") +
                         " the module folder " + win32::ModuleDirectory() + " (error " + std::to_string(e) + ")");
    return LONG(e);
  }
  auto format = reinterpret_cast<PFMIFS_FORMAT>(GetProcAddress(library, "Format"));
  if (!format) {
    DWORD e = GetLastError();
    FreeLibrary(library);
    LogFormatFailure(disk, letter[0], file_system,
                     "the format library fmifs.dll has no entry point Format (error " + std::to_string(e) + ")");
    return LONG(e);
  }
  FormatOutcome outcome;
  // Set before the format call and cleared right after it, because outcome lives on this stack
  // frame and a callback must not find a pointer to it later.
  t_format_outcome = &outcome;
  // The format routine returns nothing, so the thread's last error is cleared first; otherwise an
  // old, unrelated code could be reported as the reason.
  SetLastError(ERROR_SUCCESS);
  format(drive, FMIFS_FIXED_MEDIA, file_system, label, FALSE, FormatProgress);
  DWORD error = GetLastError();
  t_format_outcome = nullptr;
  FreeLibrary(library);
  if (outcome.done && outcome.succeeded) return 0;
  // A failure that left no code is answered as ERROR_GEN_FAILURE, because returning 0 would tell
  // the caller the disk was formatted.
  if (error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
  LogFormatFailure(disk, letter[0], file_system, "error " + std::to_string(error));
  return LONG(error);
}

LONG RpcQlGetAllResourceInfo(handle_t, const WCHAR* pool, _qlgetresource* records, LONG count, LONG* entry_count) {
  if (!entry_count) return LONG(QL_NULL_POINTER);
  *entry_count = 0;
  if (count < 0 || (count > 0 && !records)) return LONG(ERROR_INVALID_PARAMETER);
  // Room for 400 disk names and 200 unit names; if the library reports that a list does not fit,
  // its error is returned and *entry_count stays 0.
  std::vector<_qlresourcename> disks(400), units(200);
  ULONG disk_bytes = ULONG(disks.size() * sizeof(_qlresourcename)), disk_count = 0;
  if (ULONG e = QlListResource(pool, 1, disks.data(), &disk_bytes, &disk_count)) return LONG(e);
  ULONG unit_bytes = ULONG(units.size() * sizeof(_qlresourcename)), unit_count = 0;
  if (ULONG e = QlListResource(pool, 4, units.data(), &unit_bytes, &unit_count)) return LONG(e);
  // The extra one is the pool's own record: 3 disks and 4 units need 8 records. The total is
  // stored before the room is compared, so a caller that came short knows what to bring.
  const ULONG total = disk_count + unit_count + 1;
  *entry_count = LONG(total);
  if (ULONG(count) < total) return LONG(QL_BUFFER_TOO_SMALL);
  _qlgetresource* next = records;
  // The records are laid out as the pool, then its disks, then its units. sizeof does not evaluate
  // its operand, so next++ in the same call is the only use of the pointer's value.
  if (ULONG e = QlGetResourceInfo(pool, 2, pool, sizeof *next, next++)) return LONG(e);
  for (ULONG i = 0; i < disk_count; ++i) {
    if (ULONG e = QlGetResourceInfo(pool, 1, disks[i].Name, sizeof *next, next++)) return LONG(e);
  }
  for (ULONG i = 0; i < unit_count; ++i) {
    if (ULONG e = QlGetResourceInfo(pool, 4, units[i].Name, sizeof *next, next++)) return LONG(e);
  }
  return 0;
}

LONG RpcQlGetPoolStats(handle_t, const WCHAR* pool, _qlgetpoolstats* stats) {
  return LONG(QlGetPoolStats(pool, sizeof *stats, stats));
}

LONG RpcQlGetResourceInfo(handle_t, const WCHAR* pool, LONG type, const WCHAR* name, _qlgetresource* record) {
  return LONG(QlGetResourceInfo(pool, ULONG(type), name, sizeof *record, record));
}

LONG RpcQlListResource(handle_t, const WCHAR* pool, LONG type, _qlresourcename* names, LONG count, LONG* entry_count) {
  if (!entry_count) return LONG(QL_NULL_POINTER);
  *entry_count = 0;
  if (count < 0) return LONG(ERROR_INVALID_PARAMETER);
  // bytes goes in as the room and comes back, when that was too small, as the size needed; it is
  // then divided by the size of a name to give the caller a count.
  ULONG bytes = ULONG(count) * sizeof(_qlresourcename), listed = 0;
  ULONG status = QlListResource(pool, ULONG(type), names, &bytes, &listed);
  *entry_count = LONG(status == QL_BUFFER_TOO_SMALL ? bytes / sizeof(_qlresourcename) : listed);
  return LONG(status);
}

LONG RpcQlMapDriveLetter(handle_t, const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, LONG) {
  if (ULONG e = CheckNames({pool, disk})) return LONG(e);
  if (!IsDriveName(drive)) return LONG(QL_BAD_DRIVE_LETTER);
  // The driver gets the letter in upper case, the form the name space stores as well.
  const WCHAR upper[3] = {Upper(drive[0]), u':', 0};
  NamespaceRecord record;
  if (DWORD e = BeginMapEntry(disk, &record)) return LONG(e);
  ULONG status = QlMapDriveLetter(pool, disk, upper);
  // Runs whatever the driver answered, since the record must leave its mapping state; the letter
  // is stored only on success.
  EndMapEntry(disk, record, upper[0], status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlUnmapDriveLetter(handle_t, const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, LONG flags) {
  if (ULONG e = CheckNames({pool, disk})) return LONG(e);
  if (!drive || !IsLetter(drive[0]) || drive[1] != u':') return LONG(QL_BAD_DRIVE_LETTER);
  NamespaceRecord record;
  DWORD unwritten = ERROR_SUCCESS;
  // record is filled only when began is true, which is why both are handed to EndUnmapEntry.
  bool began = BeginUnmapEntry(disk, &record, &unwritten);
  if (unwritten != ERROR_SUCCESS) return LONG(unwritten);
  ULONG status = QlUnmapDriveLetter(pool, drive, disk, ULONG(flags));
  EndUnmapEntry(disk, record, began, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcVyrRemapDrive(handle_t, const WCHAR* new_drive, const WCHAR* old_drive, LONG) {
  if (!new_drive || !old_drive) return LONG(QL_NULL_POINTER);
  if (!IsDriveName(new_drive) || !IsDriveName(old_drive)) return LONG(QL_BAD_DRIVE_LETTER);
  // Asking for the letter the drive already has is a success with nothing to do; going on would
  // find the new letter taken.
  if (Upper(new_drive[0]) == Upper(old_drive[0])) return 0;
  // A virtual disk's or snapshot's letter is the driver's record: it moves by unmap and map.
  if (LetterIsRecorded(old_drive[0]) || LetterIsRecorded(new_drive[0])) return LONG(QL_LETTER_STILL_ASSIGNED);
  WCHAR target[257] = {};
  if (QueryDosDeviceW(old_drive, target, 257) == 0) return LONG(QL_BAD_UNIT_NUMBER);
  WCHAR taken[257];
  // Here success is the bad case: it means the new letter already stands for a device.
  if (QueryDosDeviceW(new_drive, taken, 257) != 0) return LONG(QL_BAD_DRIVE_LETTER);
  // The new letter is defined before the old one is removed, so a failure here leaves the drive
  // reachable as before. The raw flag passes the NT device path through unchanged.
  if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, new_drive, target)) return LONG(QL_BAD_DRIVE_LETTER);
  // The exact-match flag removes only the definition with this target and leaves another one under
  // the same letter alone.
  DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, old_drive, target);
  // The letter stays with the partition: the disk registry records it, as the disk administrator does,
  // for when the disk is presented again (a network disk mounted anew after a restart).
  if (std::u16string_view(target).starts_with(u"\\Device\\Harddisk")) {
    // The letter has moved by now, so a failure to record it is only logged as a warning and the
    // call still answers 0.
    if (DWORD e = win32::RecordDriveLetter(Upper(new_drive[0]), target)) {
      QlNTEventLogging(EVENTLOG_WARNING_TYPE, QL_MSG_TEXT,
                       ("The drive letter " + ToUtf8(std::u16string(1, Upper(new_drive[0]))) + ": of " +
                        ToUtf8(target) + " is not recorded for its next start (error " + std::to_string(e) + ").")
                           .c_str());
    }
  }
  return 0;
}

LONG RpcVyrGetAvailableDrives(handle_t, LONG* drive_mask) {
  if (!drive_mask) return LONG(ERROR_INVALID_PARAMETER);
  *drive_mask = 0;
  // Bit 0 is A:, bit 1 is B:, up to bit 25 for Z:. B: is treated as used. With A:, C: and D:
  // present used is 0xD, with B: 0xF, and the mask becomes 0x3FFFFF0: E: to Z: are free.
  DWORD used = GetLogicalDrives();
  if (used == 0 && GetLastError() != ERROR_SUCCESS) return LONG(GetLastError());
  *drive_mask = LONG(~(used | 2u) & 0x3FFFFFFu);
  return 0;
}

LONG RpcVyrGetInstalledComponents(handle_t, LONG* mask) {
  if (!mask) return LONG(QL_BAD_PARAMETER);
  *mask = 0;
  HKEY key = nullptr;
  // A missing key is not an error: it reads as no component installed, with a mask of 0.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentsPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  const std::pair<UINT, LONG> components[] = {{IDS_QUILLET, 1}, {IDS_NETDISK_SERVER, 2}, {IDS_NETDISK_CLIENT, 4}};
  for (const auto& [id, bit] : components) {
    WCHAR name[64];
    if (LoadProgramString(id, name, 64) == 0) continue;
    DWORD value = 0, type = 0, size = sizeof value;
    // A component counts only if its value is a four-byte REG_DWORD other than 0; a value of
    // another type or size is passed over. Components 1 and 4 together give 5.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value && value != 0) {
      *mask |= bit;
    }
  }
  RegCloseKey(key);
  return 0;
}

LONG RpcQlUnsupportedOp(handle_t, SHORT, const WCHAR*, LONG) { return LONG(QL_NOT_SUPPORTED); }

LONG RpcQlQueryByDrive(handle_t, WCHAR drive, _qlresourcename* name) {
  if (!name) return LONG(QL_NULL_POINTER);
  *name = {};
  DWORD length = 0;
  // Any failure is answered as QL_NO_SUCH_NAME, and the name is cleared again in case the search
  // had written part of it.
  if (FindNamespaceEntryByDrive(drive, name->Name, 33, &length) != ERROR_SUCCESS) {
    *name = {};
    return LONG(QL_NO_SUCH_NAME);
  }
  return 0;
}

LONG RpcQlQueryNameSpace(handle_t, const WCHAR* resource, _qlresourcename* pool) {
  if (!resource || !pool) return LONG(QL_NULL_POINTER);
  *pool = {};
  NamespaceRecord r{};
  DWORD size = 0;
  // A record of any size but the structure's is not interpreted. One still being created is
  // hidden, since its object may not come to exist; the other states are answered.
  if (!*resource || ReadNamespaceEntry(resource, &r, sizeof r, &size) != ERROR_SUCCESS || size != sizeof r ||
      r.State == kStateCreating) {
    return LONG(QL_NO_SUCH_NAME);
  }
  // The record's name field is 33 characters; one written without its terminator is cut at 32.
  std::copy_n(r.PoolName, 32, pool->Name);
  pool->Name[32] = 0;
  return 0;
}

LONG RpcQlGetAvailableStorageUnits(handle_t, storageinfo* units, LONG count, LONG* entry_count) {
  if (!entry_count) return LONG(QL_NULL_POINTER);
  *entry_count = 0;
  if (count < 0 || (count > 0 && !units)) return LONG(ERROR_INVALID_PARAMETER);
  // A caller asking only for the number may pass no array, so the library is given this
  // stand-alone record with a room of 0 bytes.
  storageinfo none{};
  ULONG bytes = ULONG(count) * sizeof(storageinfo), listed = 0;
  ULONG status = QlGetAvailableStorageUnits(count > 0 ? units : &none, &bytes, &listed);
  *entry_count = LONG(status == QL_BUFFER_TOO_SMALL ? bytes / sizeof(storageinfo) : listed);
  return LONG(status);
}

LONG RpcQlGetGuidByUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  // The structure serves both ways: the unit number is read from it and the identity written into
  // it; RpcQlGetUnitByGuid does the reverse.
  return LONG(QlGetGuidByUnit(&unit->gsiUnitId, unit->gsiUnitNumber));
}

LONG RpcQlGetUnitByGuid(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  return LONG(QlGetUnitByGuid(unit->gsiUnitId, &unit->gsiUnitNumber));
}

LONG RpcQlReleaseStorageUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  // The administrator lets the unit go: whatever the driver answers, the service no longer reserves
  // it at its starts. The driver's refusal is still answered.
  ULONG status = QlReleaseStorageUnit(unit);
  ReleaseUnitEntry(unit->gsiUnitId);
  return LONG(status);
}

LONG RpcQlReserveStorageUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  bool created = false;
  const bool for_new_pool = unit->gsiUnitOptions == kReserveForNewPool;
  // The record is made before the driver reserves, so a name space that cannot take it stops the
  // reservation while there is still nothing to undo.
  if (DWORD e = BeginReserveEntry(unit->gsiUnitId, &created, for_new_pool)) return LONG(e);
  ULONG status = QlReserveStorageUnit(unit);
  // created protects an earlier reservation: if the record was there before this call, a refusal
  // by the driver does not delete it.
  EndReserveEntry(unit->gsiUnitId, created, status == QL_SUCCESS);
  return LONG(status);
}

// Whether the name space records disk `disk` of this node by the identity it carries, as a unit that
// some node of the cluster reserved (in a pool or about to be): 0 and *held, or the name space's error
// when it cannot be read (a cluster member whose cluster does not answer cannot tell).
static DWORD DiskIsRecordedUnit(ULONG disk, bool* held) {
  *held = false;
  DWORD count = 0;
  std::vector<NamespaceRecord> records(16);
  for (;;) {
    DWORD e = ListReservedStorageUnits(records.data(), DWORD(records.size()), &count);
    if (e == ERROR_SUCCESS) break;
    if (e != ERROR_MORE_DATA) return e;
    // The list can grow between two calls, so 16 records are added beyond the reported count: for
    // 40 units the next try has room for 56. The loop ends when a call returns the whole list.
    records.resize(size_t(count) + 16);
  }
  for (DWORD i = 0; i < count && !*held; ++i) {
    ULONG number = disk;  // looked at first
    *held = QlGetUnitByGuid(records[i].UnitId, &number) == QL_SUCCESS && number == disk;
  }
  return ERROR_SUCCESS;
}

LONG RpcQlWriteGuidOnDisk(handle_t, GUID unit_id, LONG unit_number) {
  // A new identity would part a held unit from its reservation, and the identity's sector is a pool
  // unit's homeblock. This node's driver refuses only its own pools' units; a unit of another node's
  // pool, or one that a pool creation on another node reserved after this caller found the disk free,
  // is known by the name space, which the cluster's nodes share.
  if (unit_number >= 0) {
    bool held = false;
    // An unreadable name space stops the write, because a held disk could not be told from a free
    // one. A negative number names no disk to look up and goes straight to the library.
    if (DWORD e = DiskIsRecordedUnit(ULONG(unit_number), &held)) return LONG(e);
    if (held) return LONG(QL_DISK_IN_USE);
  }
  return LONG(QlWriteGuidOnDisk(unit_id, ULONG(unit_number)));
}

// The table is a function-local static, so it is built once, on the first call, even if several
// threads arrive together; the returned reference stays valid until the process ends.
const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable() {
  static const zhk::vyrmgr::VyrmgrRpcEpv table = [] {
    // Starts with null pointers, so an operation assigned neither below nor in
    // AddNetdiskOperations would stay empty.
    zhk::vyrmgr::VyrmgrRpcEpv t{};
    t.RpcVyrIsClusterMember = RpcVyrIsClusterMember;
    t.RpcVyrGetClusterInfo = RpcVyrGetClusterInfo;
    t.RpcQlGetErrorString = RpcQlGetErrorString;
    t.RpcQlAddStorageUnits = RpcQlAddStorageUnits;
    t.RpcQlCreatePool = RpcQlCreatePool;
    t.RpcQlCreatePrimaryDisk = RpcQlCreatePrimaryDisk;
    t.RpcQlCreateSnapshot = RpcQlCreateSnapshot;
    t.RpcQlDeleteDisk = RpcQlDeleteDisk;
    t.RpcQlDeletePool = RpcQlDeletePool;
    t.RpcQlFormatPrimaryDisk = RpcQlFormatPrimaryDisk;
    t.RpcQlGetAllResourceInfo = RpcQlGetAllResourceInfo;
    t.RpcQlGetPoolStats = RpcQlGetPoolStats;
    t.RpcQlGetResourceInfo = RpcQlGetResourceInfo;
    t.RpcQlListResource = RpcQlListResource;
    t.RpcQlMapDriveLetter = RpcQlMapDriveLetter;
    t.RpcQlRemoveStorageUnits = RpcQlRemoveStorageUnits;
    t.RpcQlUnmapDriveLetter = RpcQlUnmapDriveLetter;
    t.RpcVyrRemapDrive = RpcVyrRemapDrive;
    t.RpcVyrGetAvailableDrives = RpcVyrGetAvailableDrives;
    t.RpcVyrGetInstalledComponents = RpcVyrGetInstalledComponents;
    t.RpcQlGetAvailableStorageUnits = RpcQlGetAvailableStorageUnits;
    t.RpcQlGetGuidByUnit = RpcQlGetGuidByUnit;
    t.RpcQlGetUnitByGuid = RpcQlGetUnitByGuid;
    t.RpcQlUnsupportedOp = RpcQlUnsupportedOp;
    t.RpcQlQueryByDrive = RpcQlQueryByDrive;
    t.RpcQlQueryNameSpace = RpcQlQueryNameSpace;
    t.RpcQlReleaseStorageUnit = RpcQlReleaseStorageUnit;
    t.RpcQlReserveStorageUnit = RpcQlReserveStorageUnit;
    t.RpcQlWriteGuidOnDisk = RpcQlWriteGuidOnDisk;
    AddNetdiskOperations(&t);
    return t;
  }();
  return table;
}

}  // namespace zhk::vyrmgrs
