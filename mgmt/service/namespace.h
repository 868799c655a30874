// The name space: one record per pool, virtual disk, snapshot and reserved storage unit, kept by the
// management service under "SOFTWARE\Korvane\ZHK Storage Software\Namespace".
//
// Where: in the cluster registry when this node's cluster can be opened (one name space for every
// node of the cluster); in the local machine's registry only on a node that is not a cluster member
// (the cluster service "ClusSvc" is not an automatic service). A cluster member whose cluster cannot
// be opened has no name space: every routine answers ERROR_CANTOPEN (1011) rather than start a second,
// local one that the other node would not see.
//
// Records are REG_BINARY values of 104 bytes named after their object; a reserved unit's is
// "Storage_" and its GUID text. Each routine opens the key, does one thing and closes it. Every write
// is one registry operation, so a failure never leaves half a record; a creation is one atomic
// create-if-absent, so of callers on any nodes racing for one name exactly one succeeds.
//
// Entry states mark objects that an operation is changing (2 creating, 3 deleting, 4 mapping a drive
// letter, 5 unmapping); they are the only guard between operations on one object, across call
// threads and nodes. The brackets below set them around the driver calls of the management
// operations. A record left in states 2 to 5 by an interrupted operation is put right at the service's
// start (RecoverNamespaceEntries) for the pools bound on this node, and a unit reserved for a pool that
// was never made (its creation cut off) is let go there (ReleaseAbandonedUnits).
//
// Results: 0, ERROR_INVALID_PARAMETER (87) for a missing name or out pointer, ERROR_CANTOPEN (1011) when
// the key cannot be opened, kNameTaken (1078) for a creation whose name is held, ERROR_MORE_DATA (234)
// for short room, or the registry's own error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "ql_mgmt.h"
#include "win32/registry.h"

namespace zhk::vyrmgrs {

constexpr DWORD kNameTaken = 1078;

inline constexpr const char16_t* kNamespacePath = u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace";

// Record types and states.
constexpr ULONG kEntryVirtualDisk = 1;
constexpr ULONG kEntryPool = 2;
constexpr ULONG kEntrySnapshot = 3;
constexpr ULONG kEntryStorageUnit = 4;
constexpr ULONG kStateReady = 1;
constexpr ULONG kStateCreating = 2;
constexpr ULONG kStateDeleting = 3;
constexpr ULONG kStateMapping = 4;
constexpr ULONG kStateUnmapping = 5;

// What a unit's reservation is held for (its record's Held field): 0 a reservation a caller made on
// purpose (every record written before pools were recorded on their units has 0); kHeldForPool the
// pool its record names, empty while the pool is being made.
constexpr ULONG kHeldForPool = 1;

struct NamespaceRecord {
  ULONG Type;
  ULONG State;
  ULONG Held;          // units only: kHeldForPool or 0 (above)
  UCHAR Reserved1[4];
  WCHAR PoolName[33];  // the owning pool; a pool's own name; for a unit held for a pool, that pool
  WCHAR DriveLetter;   // upper-case, 0 when none
  GUID UnitId;         // units only
  ULONG Reserved2;
};
static_assert(sizeof(NamespaceRecord) == 104);
static_assert(offsetof(NamespaceRecord, Held) == 8 && offsetof(NamespaceRecord, PoolName) == 16 && offsetof(NamespaceRecord, DriveLetter) == 82 &&
              offsetof(NamespaceRecord, UnitId) == 84 && offsetof(NamespaceRecord, Reserved2) == 100);

// The name-space key, in the cluster registry or the local one.
struct NamespaceKey {
  HKEY key = nullptr;
  bool in_cluster = false;
  HCLUSTER cluster = nullptr;  // in_cluster only
};
// False (and no key) when neither registry can be used (see above).
bool OpenNamespaceKey(NamespaceKey* key);
void CloseNamespaceKey(NamespaceKey* key);

DWORD CreateNamespaceEntry(const WCHAR* name, const void* record, DWORD size);
DWORD DeleteNamespaceEntry(const WCHAR* name);
// *size = the value's size; a missing or short buffer answers ERROR_MORE_DATA.
DWORD ReadNamespaceEntry(const WCHAR* name, void* buffer, DWORD buffer_size, DWORD* size);
DWORD WriteNamespaceEntry(const WCHAR* name, const void* record, DWORD size);
// With only_from_ready, a record whose state is not 1 is left and the answer is ERROR_CANTOPEN.
DWORD SetNamespaceEntryState(const WCHAR* name, ULONG state, BOOL only_from_ready);
DWORD GetNamespaceEntryState(const WCHAR* name, ULONG* state);
// The first record (in the registry's order) whose drive letter is `drive` (any case) decides: in
// state 4 the answer is QL_NO_SUCH_NAME; else its name, *length its length without the terminator
// (a capacity in characters not above that length answers ERROR_MORE_DATA). No such record:
// QL_NO_SUCH_NAME.
DWORD FindNamespaceEntryByDrive(WCHAR drive, WCHAR* name, DWORD capacity, DWORD* length);
// Ready unit records, in the registry's order: *count all of them, the first `capacity` copied;
// ERROR_MORE_DATA when they do not all fit. A capacity without a buffer answers 87.
DWORD ListReservedStorageUnits(NamespaceRecord* records, DWORD capacity, DWORD* count);

// "Storage_{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string UnitEntryName(const GUID& unit);

// ---- brackets of the management operations ----
// Every Begin below answers the store's own error when the store cannot take the write (a full disk
// above all: StoreRefusedWrite); the operation must then not reach the driver, since its End could
// not record the outcome either and the name space would lose track of the object.
// Whether `e` is such a failure of the store rather than an answer about the record.
bool StoreRefusedWrite(DWORD e);
// Create: the record in state 2. QL_NAME_ALREADY_USED when the name is held, the store's error as
// above, QL_BAD_RESOURCE_NAME for any other failure (a name space that cannot be opened included).
DWORD BeginCreateEntry(const WCHAR* name, ULONG type, const WCHAR* pool);
// After the driver's answer: state 1 on success, else the record is deleted.
void EndCreateEntry(const WCHAR* name, bool succeeded);
// After a bind (the driver found the pool on its units and answered its name `bound`): the pool's
// record stands under `bound`, ready; the record `given` made by BeginCreateEntry goes when the names
// differ. A record already under `bound` is kept unless it is a pool's (then it is made ready).
void EndBindEntry(const WCHAR* given, const WCHAR* bound);
// Delete: state 3 from ready; true when this call set it (a refusal is not an error: the delete goes
// on). *error (when given) is 0, or the store's error for a ready record it could not mark: the
// delete does not go on. Afterwards the record goes on success; on failure it is made ready again
// only when this call had set state 3, so the state of another operation in flight is left alone.
bool BeginDeleteEntry(const WCHAR* name, DWORD* error = nullptr);
void EndDeleteEntry(const WCHAR* name, bool began, bool succeeded);
// Map a drive letter: state 4 from ready; QL_DISK_IN_USE while another operation holds the record,
// the store's error as above, else QL_BAD_RESOURCE_NAME; *record the record as read.
DWORD BeginMapEntry(const WCHAR* name, NamespaceRecord* record);
// On success the letter (upper-cased) is stored; the record ends in state 1 either way.
void EndMapEntry(const WCHAR* name, NamespaceRecord record, WCHAR letter, bool succeeded);
// Unmap: state 5 from ready and *record as read; true when this call set the state and read the
// record (a refusal is not an error: the unmap goes on). *error as for a delete: a ready record the
// store could not mark stops the unmap.
bool BeginUnmapEntry(const WCHAR* name, NamespaceRecord* record, DWORD* error = nullptr);
// When Begin held the record: on success the letter is cleared, and the record ends in state 1
// either way. Otherwise nothing is written (no record is made for a name the name space lacks).
void EndUnmapEntry(const WCHAR* name, NamespaceRecord record, bool began, bool succeeded);
// Reserve a unit: its record in state 1 unless one exists; *created tells whether this call made it.
// With for_new_pool a record made now is held for a pool (kHeldForPool) whose name is not known yet
// (NameUnitEntries gives it); a record that exists is kept as it is.
// The store's error as above, else QL_BAD_RESOURCE_NAME when the record could neither be made nor
// was there.
DWORD BeginReserveEntry(const GUID& unit, bool* created, bool for_new_pool = false);
// A failed reservation deletes the record made by its Begin.
void EndReserveEntry(const GUID& unit, bool created, bool succeeded);
// Release a unit: its record goes whatever the driver answered.
void ReleaseUnitEntry(const GUID& unit);
// The units of a pool being made: each unit's record held for a new pool gets the pool's name before
// the driver is asked (so a service ended during the driver's work leaves records that name the pool).
// Once the driver has taken the units into a pool (made: a creation or an addition), each of those
// records is ready and names the pool, made again if another node's service took it meanwhile. A
// record a caller made on purpose is left as it is: the unit stays reserved whatever becomes of the
// pool, until it is released.
void NameUnitEntries(const storageinfo* units, ULONG count, const WCHAR* pool, bool made);

// ---- start-up repair ----// What the driver of this node knows.
struct DriverView {
  // The pools bound on this node; false when the driver cannot tell (nothing is repaired then).
  std::function<bool(std::vector<std::u16string>* pools)> bound_pools;
  // Whether `name` (a virtual disk or snapshot of `pool`, or the pool itself) exists, and then its
  // drive letter (0 when none).
  enum class Presence { kPresent, kAbsent, kUnknown };
  std::function<Presence(const std::u16string& pool, ULONG type, const std::u16string& name, WCHAR* letter)> lookup;
  // Lets go of the unit's reservation on this node, if the driver holds one; false when the driver
  // keeps it as a member of a pool bound here.
  std::function<bool(const GUID& unit)> release_unit;
};
// Sets every record in states 2 to 5 whose pool is bound on this node from the driver's view: state 1
// with its current letter when the object exists, deleted when it does not. Records of other pools,
// and of objects the driver cannot tell about, are left.
// Answers the number of records repaired.
DWORD RecoverNamespaceEntries(const DriverView& view);
// Lets go of the units held for a pool that was never made or is gone: a record held for a pool
// (kHeldForPool) that names none (its creation cut off before it reached the pool) or names a pool
// that has no record and is not bound on this node. The driver releases each and its record goes, so
// the unit is offered again; a unit the driver keeps in a pool keeps its record. Records that a caller made on purpose, and those of pools that exist or
// whose record is there in any state, are left. Runs before the units are reserved again.
// Answers the number of units let go.
DWORD ReleaseAbandonedUnits(const DriverView& view);

}  // namespace zhk::vyrmgrs
