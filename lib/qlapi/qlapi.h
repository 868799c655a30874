// qlapi: the user-mode library through which programs manage the snapshot-disk driver.
//
// It is the only user-mode code that opens the driver's control device "\\.\QUILLET". Each request
// export checks its arguments (in a fixed order; callers rely on which status answers first), fills
// one QlMgmtRequest, sends it with IOCTL_QL_MANAGEMENT and answers the status word that the driver
// left in it. Every export answers a 32-bit status: 0, a QlApiStatus code (ql_status.h), or a Win32
// error code where noted. A failed open of the device or a failed device control answers
// 0x20000000 (QL_DRIVER_NOT_RUNNING). Argument errors answer before anything reaches the driver.
//
// The device handle is process-wide: opened once by the first request (also when several threads
// race for it) and kept until the library is unloaded. Every call builds its own request, so calls
// from several threads run at once.
//
// Names are NUL-terminated wide strings of 1 to 32 characters that the system's 8-bit code page
// can hold (else 0x20000011; a NULL name 0x20000007). Buffers that receive a name hold 33
// characters.
//
// The records (storageinfo, _qlresourcename, _qlgetresourcehdr, _qlgetresource, _qlpoolinfo,
// snapinfo, _qlgetpoolstats) are those of ql_mgmt.h: one definition for the driver, this library,
// the management service and its clients.
#pragma once

#include "base/guid.h"
#include "base/types.h"
#include "ql_mgmt.h"
#include "ql_status.h"

#define QLAPI_EXPORT extern "C" __attribute__((visibility("default")))

// The status family of the management layer (0x21000030 to 0x21000052) shares the texts of
// QlGetErrorString.
constexpr ULONG VYR_STATUS_FIRST = 0x21000030;
constexpr ULONG VYR_STATUS_LAST = 0x21000052;

// Room that QlGetErrorString needs, in characters.
constexpr ULONG QL_ERROR_STRING_ROOM = 512;
// Served drive letters of a pool: at most 26.
constexpr ULONG QL_MAX_SERVED_LETTERS = 26;

// Pool flags of QlCreatePool and QlDeletePool.
constexpr ULONG QL_POOL_BIND = 1;    // QlCreatePool: bind an existing pool found on its units
constexpr ULONG QL_POOL_CREATE = 2;  // QlCreatePool: create a pool
constexpr ULONG QL_POOL_CLUSTER = 8; // QlCreatePool, with QL_POOL_BIND: bound for the cluster
constexpr ULONG QL_POOL_DELETE = 1;  // QlDeletePool: delete an empty pool
constexpr ULONG QL_POOL_UNBIND = 2;  // QlDeletePool: unbind, keeping its metadata

// Event source of QlNTEventLogging, and its message table's module name.
inline constexpr const char* kQlEventSource = "Velmora Tessivane";
inline constexpr const char16_t* kQlMessageModule = u"qlapi.dll";
constexpr ULONG QL_MSG_STARTED = 0x40070001;  // "Velmora Tessivane %1!s! has been started"
constexpr ULONG QL_MSG_TEXT = 0x40079001;     // "%1!s!"

// ---- Pools and storage units --------------------------------------------------------------------

// Creates (flags 2) or binds (flags 1) a pool of `unit_count` units (1 to 8) with segments of
// `segment_size` sectors (16 to 512), serving `letter_count` drive letters (at most 26; both zero or
// both given). After a successful bind the pool's name as the driver found it is written back into
// `pool_name` (33 characters) and programs are told of the units' drive letters. A bind for the
// cluster (flags 9) stops serving the pool when the node's cluster lease may run out, until it is
// unbound.
QLAPI_EXPORT ULONG QlCreatePool(WCHAR* pool_name, ULONG unit_count, const storageinfo* units, ULONG segment_size,
                                ULONG flags, ULONG letter_count, const char* letters);
QLAPI_EXPORT ULONG QlAddStorageUnits(const WCHAR* pool_name, ULONG unit_count, const storageinfo* units);
// The driver refuses it (0x2000000A).
QLAPI_EXPORT ULONG QlRemoveStorageUnits(const WCHAR* pool_name, ULONG unit_count, const storageinfo* units);
// Deletes (flags 1) or unbinds (flags 2) a pool. An unbind first takes the drive letters of the pool's
// disks away and dismounts them; when the unbind does not succeed the letters are put back.
QLAPI_EXPORT ULONG QlDeletePool(const WCHAR* pool_name, ULONG flags, ULONG letter_count, const char* letters);

// ---- Virtual disks and snapshots ------------------------------------------------------------------

QLAPI_EXPORT ULONG QlCreatePrimaryDisk(const WCHAR* pool_name, const WCHAR* disk_name, LONGLONG capacity_mb);
// Flushes the parent's volume first (when it has a drive letter); a failed flush answers its Win32
// error and no snapshot is taken.
QLAPI_EXPORT ULONG QlCreateSnapshot(const WCHAR* pool_name, const WCHAR* parent_name, const WCHAR* snapshot_name,
                                    ULONG option);
QLAPI_EXPORT ULONG QlDeleteDisk(const WCHAR* pool_name, const WCHAR* disk_name);

// ---- Queries ---------------------------------------------------------------------------------------

// Names of the pools (type 2, pool NULL) or of a pool's virtual disks and snapshots (type 1), or a
// pool's unit numbers as decimal text (type 4), one per 66-byte slot. When *byte_length is too small:
// 0x2000000F, *byte_length = the room needed, *count = 0.
QLAPI_EXPORT ULONG QlListResource(const WCHAR* pool_name, ULONG type, _qlresourcename* names, ULONG* byte_length,
                                  ULONG* count);
// `length` must be at least 352. Type 4 names the unit by its number in decimal; type 2 reads no name.
QLAPI_EXPORT ULONG QlGetResourceInfo(const WCHAR* pool_name, ULONG type, const WCHAR* name, ULONG length,
                                     _qlgetresource* resource);
QLAPI_EXPORT ULONG QlGetPoolStats(const WCHAR* pool_name, ULONG length, _qlgetpoolstats* stats);
QLAPI_EXPORT ULONG QlGetAvailableStorageUnits(storageinfo* units, ULONG* byte_length, ULONG* count);

QLAPI_EXPORT ULONG QlOnOfflineStorageUnit(const storageinfo* unit, ULONG operation);
QLAPI_EXPORT ULONG QlReserveStorageUnit(const storageinfo* unit);
QLAPI_EXPORT ULONG QlReleaseStorageUnit(const storageinfo* unit);
QLAPI_EXPORT ULONG QlWriteGuidOnDisk(GUID guid, ULONG unit_number);
QLAPI_EXPORT ULONG QlGetUnitByGuid(GUID guid, ULONG* unit_number);
QLAPI_EXPORT ULONG QlGetGuidByUnit(GUID* guid, ULONG unit_number);

// ---- Drive letters, name space, texts, event log ---------------------------------------------------

// Gives a virtual disk or snapshot the drive letter of `drive` ("X:"). A fourth argument that some
// callers push is not read.
QLAPI_EXPORT ULONG QlMapDriveLetter(const WCHAR* pool_name, const WCHAR* name, const WCHAR* drive);
// Takes the letter `drive` (which must be the one the disk has) away: the disk is dismounted, the
// driver unmaps it, and on success the DOS devices of the disk's partitions are removed.
QLAPI_EXPORT ULONG QlUnmapDriveLetter(const WCHAR* pool_name, const WCHAR* drive, const WCHAR* name, ULONG flags);
// 0x20000001 when a pool, virtual disk or snapshot has this name (without regard to case); `owner`
// (33 characters) then holds its pool's name. 0x20000003 when nothing has it.
QLAPI_EXPORT ULONG QlQueryNameSpace(const WCHAR* name, WCHAR* owner);
// The text of a QlApiStatus or VyrStatus code into a buffer of at least 512 characters.
QLAPI_EXPORT ULONG QlGetErrorString(ULONG status, WCHAR* buffer, ULONG length);
// One event-log entry under the source "Velmora Tessivane".
QLAPI_EXPORT ULONG QlNTEventLogging(ULONG event_type, ULONG event_id, const char* text);

// For the installation: registers the event source "Velmora Tessivane" with this library's message
// table (HKLM "SYSTEM\CurrentControlSet\Services\EventLog\Application\Velmora Tessivane"): its message
// file is the library's own file, which carries the table. Answers a Win32 error code.
QLAPI_EXPORT ULONG QlRegisterEventSource(void);

// ---- The device handle -----------------------------------------------------------------------------

// Opens the process's handle: 0, 1202 (ERROR_DEVICE_ALREADY_REMEMBERED) when one is held, or the
// Win32 error of the open. Requests open it themselves when needed.
QLAPI_EXPORT ULONG QlOpenDeviceHandle(void);
// Closes it (the library's unload does): 0, or 6 (ERROR_INVALID_HANDLE) when none is held.
QLAPI_EXPORT ULONG QlCloseDeviceHandle(void);
