// Drive letters of virtual disks and snapshots, the name-space query, and the dismount of a pool's
// disks before it is unbound.
#include <cstring>

#include "base/strings.h"
#include "qlapi/qlapi_internal.h"

namespace qlapi {
namespace {

using driveletters::kQlapiBuild;

// Both lengths are found by scanning for the terminator, so each name must be NUL-terminated.
bool NameEquals(const WCHAR* a, const WCHAR* b) {
  return zhk::EqualNoCase(std::u16string_view(a, zhk::WideLength(a)), std::u16string_view(b, zhk::WideLength(b)));
}

// Names of a list, up to `count` and up to the first empty one.
template <class Visit>
bool ForEachName(const std::vector<_qlresourcename>& names, ULONG count, Visit visit) {
  for (ULONG i = 0; i < count && i < names.size() && names[i].Name[0] != 0; ++i) {
    // A visitor returns true to stop the walk, and the result says whether one did. Checking the
    // index before the name keeps a count larger than the list harmless.
    if (visit(names[i].Name)) return true;
  }
  return false;
}

// Pass 1: is it a pool's name?
ULONG FindPool(const WCHAR* name, WCHAR* owner) {
  std::vector<_qlresourcename> pools;
  ULONG count = 0;
  ULONG status = QlListNames(nullptr, QL_LIST_POOLS, &pools, &count);
  if (status != 0) return status;
  if (count == 0) return QL_NO_SUCH_NAME;
  bool found = ForEachName(pools, count, [&](const WCHAR* pool) {
    if (!NameEquals(pool, name)) return false;
    // Copies the pool's stored spelling, not the caller's: a query for "data" that matches pool
    // "Data" answers "Data".
    zhk::WideCopy(owner, QL_NAME_SLOT, pool);
    return true;
  });
  return found ? QL_NAME_ALREADY_USED : QL_NO_SUCH_NAME;
}

// Does this pool hold a virtual disk or snapshot of the name? 0x20000001, 0x20000003 or a failure.
ULONG FindNameInPool(const WCHAR* pool, const WCHAR* name, WCHAR* owner) {
  std::vector<_qlresourcename> disks;
  ULONG count = 0;
  ULONG status = QlListNames(pool, QL_LIST_POOL_DISKS, &disks, &count);
  // A failed listing is passed on as it is, so that it cannot be mistaken for the name being free.
  if (status != 0) return status;
  bool found = ForEachName(disks, count, [&](const WCHAR* disk) { return NameEquals(disk, name); });
  if (!found) return QL_NO_SUCH_NAME;
  zhk::WideCopy(owner, QL_NAME_SLOT, pool);
  return QL_NAME_ALREADY_USED;
}

// Pass 2: is it the name of a virtual disk or snapshot of some pool?
ULONG FindDisk(const WCHAR* name, WCHAR* owner) {
  std::vector<_qlresourcename> pools;
  ULONG count = 0;
  ULONG status = QlListNames(nullptr, QL_LIST_POOLS, &pools, &count);
  if (status != 0) return status;
  ULONG answer = QL_NO_SUCH_NAME;
  ForEachName(pools, count, [&](const WCHAR* pool) {
    answer = FindNameInPool(pool, name, owner);
    // Anything but "no such name" ends the walk, so a pool that cannot be listed stops the search
    // just as a match does. The result of ForEachName is not needed because `answer` already holds
    // the outcome.
    return answer != QL_NO_SUCH_NAME;
  });
  return answer;
}

}  // namespace

ULONG QlDismountPoolDisks(const WCHAR* pool_name, std::vector<RemovedLetters>* removed) {
  std::vector<_qlresourcename> disks;
  ULONG count = 0;
  ULONG status = QlListNames(pool_name, QL_LIST_POOL_DISKS, &disks, &count);
  if (status != 0) return status;
  // The visitor returns false on every path, so one disk whose query fails does not keep the
  // remaining disks from being handled.
  ForEachName(disks, count, [&](const WCHAR* disk) {
    _qlgetresource resource{};
    status = QlGetResourceInfo(pool_name, QL_RESOURCE_SNAPSHOT, disk, sizeof resource, &resource);
    if (status != 0) return false;
    ULONG unit = resource.geql.geSnapInfo.gsnpiUnitNumber;
    // The zeros in this table would mean partition 0, but DeleteDriveLetters overwrites them with
    // kNoPartition before it looks at any letter.
    RemovedLetters letters{unit, {}};
    driveletters::DeleteDriveLetters(kQlapiBuild, unit, &letters.table);
    // Recorded for each disk handled, even one without letters, so that the caller can pass unit
    // and table to ReplaceDriveLetters if the unbind fails.
    removed->push_back(letters);
    driveletters::DismountClientDisk(kQlapiBuild, unit, 1);
    return false;
  });
  return status;
}

}  // namespace qlapi

using namespace qlapi;

ULONG QlMapDriveLetter(const WCHAR* pool_name, const WCHAR* name, const WCHAR* drive) {
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpMapDisk);
  UCHAR* payload = request.payload;
  // The order of these checks decides which status answers first: a bad pool or disk name is
  // reported before a null drive.
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (ULONG status = QlToAnsiName(name, payload + qlpayload::kDiskName)) return status;
  if (drive == nullptr) return QL_NULL_POINTER;
  if (!QlIsDriveString(drive)) return QL_BAD_DRIVE_LETTER;
  if (ULONG status = QlToAnsiName(drive, payload + qlpayload::kThirdName)) return status;
  ULONG status = QlSend(&request);
  if (status == 0) {
    // Tell running programs about the new volume's letters.
    _qlgetresource resource{};
    // The driver has already mapped the letter, so a failed lookup only skips the broadcast and
    // does not change the status returned.
    if (QlGetResourceInfo(pool_name, QL_RESOURCE_VIRTUAL_DISK, name, sizeof resource, &resource) == 0) {
      driveletters::AddDriveLetters(kQlapiBuild, resource.geql.gePrimaryInfo.gsnpiUnitNumber);
    }
  }
  return status;
}

ULONG QlUnmapDriveLetter(const WCHAR* pool_name, const WCHAR* drive, const WCHAR* name, ULONG flags) {
  // Unlike in QlMapDriveLetter, null arguments are rejected before any name is converted.
  if (drive == nullptr || name == nullptr || pool_name == nullptr) return QL_NULL_POINTER;
  if (!QlIsDriveString(drive)) return QL_BAD_DRIVE_LETTER;
  QlMgmtRequest request;
  QlInitRequest(&request, QlOpUnbindQuillet);
  UCHAR* payload = request.payload;
  if (ULONG status = QlToAnsiName(pool_name, payload + qlpayload::kPoolName)) return status;
  if (ULONG status = QlToAnsiName(name, payload + qlpayload::kDiskName)) return status;
  if (ULONG status = QlToAnsiName(drive, payload + qlpayload::kThirdName, 8)) return status;
  constexpr ULONG kUnmapFlags = 76;  // not read by the driver
  QlPayloadPutUlong(payload, kUnmapFlags, flags);

  _qlgetresource resource{};
  ULONG status = QlGetResourceInfo(pool_name, QL_RESOURCE_VIRTUAL_DISK, name, sizeof resource, &resource);
  // The name may belong to either kind of disk. The snapshot query runs only when no virtual disk
  // has the name; other failures are returned unchanged.
  if (status == QL_NO_SUCH_NAME) {
    status = QlGetResourceInfo(pool_name, QL_RESOURCE_SNAPSHOT, name, sizeof resource, &resource);
  }
  if (status != 0) return status;
  const snapinfo& disk = resource.geql.geSnapInfo;
  // Only the letter is compared, without regard to case, so "e:" matches a disk at "E:". The check
  // comes before the dismount, so a wrong letter leaves the disk undisturbed.
  if (zhk::FoldCase(disk.gsnpiDriveString[0]) != zhk::FoldCase(drive[0])) return QL_BAD_DRIVE_LETTER;

  // Dismounted before the driver is asked, so that the file system is off the disk when the
  // unmapping happens.
  driveletters::DismountClientDisk(kQlapiBuild, disk.gsnpiUnitNumber, 1);
  status = QlSend(&request);
  if (status == 0) {
    // The DOS devices go only after the driver has agreed; if it refuses, the letters stay
    // defined. The table is dropped because nothing is left to undo.
    driveletters::LetterTable removed;
    driveletters::DeleteDriveLetters(kQlapiBuild, disk.gsnpiUnitNumber, &removed);
  }
  return status;
}

ULONG QlQueryNameSpace(const WCHAR* name, WCHAR* owner) {
  if (name == nullptr || owner == nullptr) return QL_NULL_POINTER;
  // Cleared first so that the caller reads an empty string when nothing has the name.
  owner[0] = 0;
  ULONG status = FindPool(name, owner);
  // Pools are searched first, so a pool wins over a disk of the same name. A failed listing also
  // returns here, without the disk search.
  if (status != QL_NO_SUCH_NAME) return status;
  return FindDisk(name, owner);
}
