// The routines of the management interface that the service serves, and its manager table.
//
// Each routine answers its status as the call's result: 0, a snapshot-disk status (ql_status.h) or a
// Win32 error. The run time has checked the caller and the arguments' shapes before a routine runs.
#pragma once

#include "idl/vyrmgr_server.h"

namespace zhk::vyrmgrs {

// The rule of the names a routine records in the name space or hands to the driver: 1 to 32
// characters that the 8-bit code page holds (QL_BAD_RESOURCE_NAME); a missing or empty name answers
// QL_NULL_POINTER. Checked before any entry is written, so a longer name never reaches a record.
ULONG CheckObjectName(const WCHAR* name);
// The rule of a new pool's, virtual disk's or snapshot's name: CheckObjectName's, and no control
// character (below 0x20, 0x7F to 0x9F), which would reach every listing and terminal as it is. Names
// made before stay usable: lookups, binds, changes and deletions check CheckObjectName's rule only.
ULONG CheckNewObjectName(const WCHAR* name);

// Op 0: *member 1 when this node's cluster can be opened, else 0.
LONG RpcVyrIsClusterMember(handle_t call, LONG* member);
// Op 2: the local cluster's name and its node names, at most 32 (whichever node the caller bound to,
// the cluster is this node's); *entry_count how many; ERROR_MORE_DATA when `count` is smaller;
// VYR_NOT_A_CLUSTER on a node without a cluster.
LONG RpcVyrGetClusterInfo(handle_t call, _qlresourcename* cluster_name, _qlresourcename* node_names, LONG count,
                          LONG* entry_count);
// Ops 4, 5, 15, 16, 18, 24 hand their arguments to the library; a negative count is refused.
LONG RpcQlGetErrorString(handle_t call, LONG code, WCHAR* buffer, LONG count);
LONG RpcQlAddStorageUnits(handle_t call, const WCHAR* pool, const storageinfo* units, LONG count);
LONG RpcQlRemoveStorageUnits(handle_t call, const WCHAR* pool, const storageinfo* units, LONG count);
LONG RpcQlGetPoolStats(handle_t call, const WCHAR* pool, _qlgetpoolstats* stats);
LONG RpcQlGetResourceInfo(handle_t call, const WCHAR* pool, LONG type, const WCHAR* name, _qlgetresource* record);
// On QL_BUFFER_TOO_SMALL *entry_count is how many names the room must hold.
LONG RpcQlListResource(handle_t call, const WCHAR* pool, LONG type, _qlresourcename* names, LONG count,
                       LONG* entry_count);

// Creations (ops 6, 7, 8): the names are checked, the new object's entry is made in state 2, the
// driver is called, and the entry is made ready or deleted. A held name answers QL_NAME_ALREADY_USED
// without calling the driver. A bind (op 6, flags 1) answers the pool's name as the driver found it
// in `pool`, and the entry stands under that name.
LONG RpcQlCreatePool(handle_t call, WCHAR* pool, const storageinfo* units, LONG count, LONG segment_size, LONG flags);
// A capacity (MB) of 0 or below answers QL_BAD_DISK_CAPACITY; one whose sectors overflow 64 bits
// QL_CAPACITY_TOO_LARGE; both before the entry is made.
LONG RpcQlCreatePrimaryDisk(handle_t call, const WCHAR* pool, const WCHAR* disk, LONGLONG capacity_mb);
LONG RpcQlCreateSnapshot(handle_t call, const WCHAR* pool, const WCHAR* parent, const WCHAR* snapshot, LONG flags);
// Deletions (ops 9, 10): the entry is marked deleting, the driver called, the entry removed on success.
LONG RpcQlDeleteDisk(handle_t call, const WCHAR* pool, const WCHAR* disk);
LONG RpcQlDeletePool(handle_t call, const WCHAR* pool, LONG flags);
// Op 11: formats the virtual disk's volume (it must have a drive letter, else QL_BAD_DRIVE_LETTER)
// through the format library "fmifs.dll": flags 1 FAT, any other NTFS, labelled `label`. A failed
// format answers the Win32 error it reported (ERROR_GEN_FAILURE when it gave none); a library or
// entry point that cannot be loaded its Win32 error.
LONG RpcQlFormatPrimaryDisk(handle_t call, const WCHAR* pool, const WCHAR* disk, const WCHAR* label, LONG flags);
// Op 12: the pool's record, then each virtual disk's and snapshot's, then each unit's;
// *entry_count how many there are (QL_BUFFER_TOO_SMALL when `count` is smaller).
LONG RpcQlGetAllResourceInfo(handle_t call, const WCHAR* pool, _qlgetresource* records, LONG count,
                             LONG* entry_count);
// Op 19: `drive` is "X:" (either case; else QL_BAD_DRIVE_LETTER before anything changes); an entry
// that is not ready answers QL_BAD_RESOURCE_NAME. The letter is stored upper-case.
LONG RpcQlMapDriveLetter(handle_t call, const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, LONG flags);
// Op 26: the library's unmap inside the unmap bracket.
LONG RpcQlUnmapDriveLetter(handle_t call, const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, LONG flags);
// Op 62: moves the DOS device `old_drive` ("X:") to `new_drive`. A letter the name space records for a
// virtual disk or snapshot answers QL_LETTER_STILL_ASSIGNED (those move by unmap and map); a new
// drive already defined QL_BAD_DRIVE_LETTER; an old one not defined QL_BAD_UNIT_NUMBER.
LONG RpcVyrRemapDrive(handle_t call, const WCHAR* new_drive, const WCHAR* old_drive, LONG flags);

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
// Op 23: releases the unit (the driver's status); its name-space entry goes whatever the driver
// answered, so that a unit the driver would not let go (one of a bound pool) is not reserved again at
// the next start.
LONG RpcQlReleaseStorageUnit(handle_t call, storageinfo* unit);
// Op 25: reserves the unit for this node and records it ("Storage_{GUID}", state 1) so that it is
// reserved again at every start. A driver failure is answered; the entry goes only when this call
// made it. QL_BAD_RESOURCE_NAME when the name space cannot record it.
LONG RpcQlReserveStorageUnit(handle_t call, storageinfo* unit);
// Op 27: writes `unit_id` on unit `unit_number`.
LONG RpcQlWriteGuidOnDisk(handle_t call, GUID unit_id, LONG unit_number);

// The manager table: every operation, the network-disk ones (28 to 61) from netdisk_ops.h.
const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable();

}  // namespace zhk::vyrmgrs
