// The routines of the management interface that the service serves, and its manager table.
//
// Each routine answers its status as the call's result: 0, a snapshot-disk status (ql_status.h) or a
// Win32 error. The run time has checked the caller and the arguments' shapes before a routine runs.
#pragma once

#include "idl/vyrmgr_server.h"

namespace zhk::vyrmgrs {

// Op 20: an operation this system does not offer (QL_NOT_SUPPORTED).
LONG RpcQlUnsupportedOp(handle_t call, SHORT code, const WCHAR* name, LONG flags);
// Op 21: the name of the virtual disk or snapshot that the name space records with drive letter
// `drive` (either case); QL_NO_SUCH_NAME when none holds it, or while it is being mapped.
LONG RpcQlQueryByDrive(handle_t call, WCHAR drive, _qlresourcename* name);
// Op 22: the owning pool of the pool, virtual disk or snapshot `resource` as the name space records
// it; QL_NO_SUCH_NAME when no entry holds the name, or while the object is being created.
LONG RpcQlQueryNameSpace(handle_t call, const WCHAR* resource, _qlresourcename* pool);

// Op 1: the drive letters A: to Z: that no DOS device of this node uses (B: is never offered); when
// the letters in use cannot be read, mask 0 and the Win32 error.
LONG RpcVyrGetAvailableDrives(handle_t call, LONG* drive_mask);
// Op 3: the components installed on this node, from the DWORD values of kComponentsPath: "Quillet"
// non-zero gives 1, "NetDisk Server" 2, "NetDisk Client" 4; a missing key or value leaves its bit clear.
inline constexpr const char16_t* kComponentsPath = u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";
LONG RpcVyrGetInstalledComponents(handle_t call, LONG* mask);
// Op 13: the storage units this node could add to a pool, at most `count`; *entry_count how many
// there are (on QL_BUFFER_TOO_SMALL, how many the room must hold).
LONG RpcQlGetAvailableStorageUnits(handle_t call, storageinfo* units, LONG count, LONG* entry_count);
// Op 14: the GUID written on unit `unit->gsiUnitNumber`, into unit->gsiUnitId.
LONG RpcQlGetGuidByUnit(handle_t call, storageinfo* unit);
// Op 17: the number of the unit whose GUID is unit->gsiUnitId, into unit->gsiUnitNumber.
LONG RpcQlGetUnitByGuid(handle_t call, storageinfo* unit);
// Op 23: releases the unit (the driver's status); its name-space entry goes when the release
// succeeded or the driver does not know the unit, so a unit still reserved stays recorded.
LONG RpcQlReleaseStorageUnit(handle_t call, storageinfo* unit);
// Op 25: reserves the unit for this node and records it ("Storage_{GUID}", state 1) so that it is
// reserved again at every start. A driver failure is answered; the entry goes only when this call
// made it. QL_BAD_RESOURCE_NAME when the name space cannot record it.
LONG RpcQlReserveStorageUnit(handle_t call, storageinfo* unit);
// Op 27: writes `unit_id` on unit `unit_number`.
LONG RpcQlWriteGuidOnDisk(handle_t call, GUID unit_id, LONG unit_number);

// The manager table: every routine built so far; the others answer RPC_S_PROCNUM_OUT_OF_RANGE.
const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable();

}  // namespace zhk::vyrmgrs
