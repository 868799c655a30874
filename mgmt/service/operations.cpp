#include "service/operations.h"

#include <algorithm>
#include <utility>

#include "base/winerror.h"
#include "ql_status.h"
#include "qlapi/qlapi.h"
#include "service/namespace.h"
#include "service/service_host.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/registry.h"

namespace zhk::vyrmgrs {

LONG RpcVyrGetAvailableDrives(handle_t, LONG* drive_mask) {
  if (!drive_mask) return LONG(ERROR_INVALID_PARAMETER);
  *drive_mask = 0;
  DWORD used = GetLogicalDrives();
  if (used == 0 && GetLastError() != ERROR_SUCCESS) return LONG(GetLastError());
  *drive_mask = LONG(~(used | 2u) & 0x3FFFFFFu);
  return 0;
}

LONG RpcVyrGetInstalledComponents(handle_t, LONG* mask) {
  if (!mask) return LONG(QL_BAD_PARAMETER);
  *mask = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentsPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  const std::pair<UINT, LONG> components[] = {{IDS_QUILLET, 1}, {IDS_NETDISK_SERVER, 2}, {IDS_NETDISK_CLIENT, 4}};
  for (const auto& [id, bit] : components) {
    WCHAR name[64];
    if (LoadProgramString(id, name, 64) == 0) continue;
    DWORD value = 0, type = 0, size = sizeof value;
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
  storageinfo none{};
  ULONG bytes = ULONG(count) * sizeof(storageinfo), listed = 0;
  ULONG status = QlGetAvailableStorageUnits(count > 0 ? units : &none, &bytes, &listed);
  *entry_count = LONG(status == QL_BUFFER_TOO_SMALL ? bytes / sizeof(storageinfo) : listed);
  return LONG(status);
}

LONG RpcQlGetGuidByUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  return LONG(QlGetGuidByUnit(&unit->gsiUnitId, unit->gsiUnitNumber));
}

LONG RpcQlGetUnitByGuid(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  return LONG(QlGetUnitByGuid(unit->gsiUnitId, &unit->gsiUnitNumber));
}

LONG RpcQlReleaseStorageUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  ULONG status = QlReleaseStorageUnit(unit);
  if (status == QL_SUCCESS || status == QL_BAD_UNIT_NUMBER) ReleaseUnitEntry(unit->gsiUnitId);
  return LONG(status);
}

LONG RpcQlReserveStorageUnit(handle_t, storageinfo* unit) {
  if (!unit) return LONG(QL_NULL_POINTER);
  bool created = false;
  if (DWORD e = BeginReserveEntry(unit->gsiUnitId, &created)) return LONG(e);
  ULONG status = QlReserveStorageUnit(unit);
  EndReserveEntry(unit->gsiUnitId, created, status == QL_SUCCESS);
  return LONG(status);
}

LONG RpcQlWriteGuidOnDisk(handle_t, GUID unit_id, LONG unit_number) {
  return LONG(QlWriteGuidOnDisk(unit_id, ULONG(unit_number)));
}

const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable() {
  static const zhk::vyrmgr::VyrmgrRpcEpv table = [] {
    zhk::vyrmgr::VyrmgrRpcEpv t{};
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
    return t;
  }();
  return table;
}

}  // namespace zhk::vyrmgrs
