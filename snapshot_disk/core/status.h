// The driver's internal status values: what the pool layer, the map engine, the lock manager and the
// transaction layer answer each other (0 is success). At the management boundary MapVMSToNTError
// (status_map.h) turns them into QlApiStatus codes; a value its table does not hold becomes
// 0x2000001A.
//
// Every value is distinct, except two numbers that stand for two conditions each, fixed by the
// statuses the rest of the system already knows: 20 (a no-wait read lock not granted; a request the
// maps do not place, or an argument the engine refuses) and 676 (a unit too small for its metadata;
// an epoch table without an empty entry). The places that answer one of them never answer the other
// to the same caller: a lock call never answers a refused argument, and an epoch table that is still
// full after the engine has made room is answered as a refused argument (map_disk.cpp), never 676.
// The check at the end keeps every other value apart.
#pragma once

#include "base/types.h"

// ---- Memory and transfers ------------------------------------------------------------------------------
constexpr ULONG QL_STATUS_NO_MEMORY = 292;        // the allocator had nothing
constexpr ULONG QL_STATUS_TRANSFER_FAILED = 140;  // a metadata transfer failed, or the pool's metadata
                                                  // is stopped after one

// ---- Arguments and lists -------------------------------------------------------------------------------
constexpr ULONG QL_STATUS_BAD_PARAMETER = 20;  // an argument or item the engine refuses
constexpr ULONG QL_STATUS_NOT_IN_LIST = 44;    // an entry that should be on a list or chain is not
constexpr ULONG QL_DEVNAM_BUFFER_SHORT = 844;  // a device-name buffer shorter than the text

// ---- Lock manager --------------------------------------------------------------------------------------
constexpr ULONG QL_LOCK_GRANTED = 0;
constexpr ULONG QL_LOCK_NOT_GRANTED = 20;  // a no-wait read that would have to wait
constexpr ULONG QL_LOCK_NO_MEMORY = QL_STATUS_NO_MEMORY;
constexpr ULONG QL_LOCK_CONVERT_BUSY = 2096;  // conversion refused; the read lock is released
// A completion status that resource-group creation accepts as success besides 0.
constexpr ULONG QL_LOCK_STATUS_ACCEPTED = 2544;

// ---- Pools and units -----------------------------------------------------------------------------------
constexpr ULONG QL_STATUS_BAD_MEMBERSHIP = 188;     // no valid membership list, or a listed member's
                                                    // homeblocks were not readable
constexpr ULONG QL_STATUS_BAD_BIND_REQUEST = 244;   // an operation the pool layer does not bind
constexpr ULONG QL_STATUS_UNIT_TOO_SMALL = 676;     // the unit cannot hold its metadata
constexpr ULONG QL_STATUS_NO_UNITS = 11418;         // add to a pool without units
constexpr ULONG QL_STATUS_MEMBERS_MISSING = 11426;  // fewer members found than listed
constexpr ULONG QL_STATUS_NOT_A_MEMBER = 11434;     // a listed member is not among the units
constexpr ULONG QL_STATUS_TOO_MANY_UNITS = 11450;   // more units than the pool may have
constexpr ULONG QL_STATUS_POOL_IN_USE = 11490;      // the pool device is still referenced
constexpr ULONG QL_STATUS_NO_POOL = 11554;          // no pool control block or lock resource
constexpr ULONG QL_STATUS_UNIT_TOO_LARGE = 11626;   // unit (or pool) beyond what the maps can address

// ---- Map engine ----------------------------------------------------------------------------------------
constexpr ULONG MAP_STATUS_EPOCH_FULL = 676;            // the epoch table has no empty entry
constexpr ULONG MAP_STATUS_NO_PCB_AT_CREATE = 2312;     // no pool control block when a creation started
constexpr ULONG MAP_STATUS_NO_SNAPSHOT_NUMBER = 11522;  // no free snapshot number in the family
constexpr ULONG MAP_STATUS_NO_SUCH_NAME = 11530;        // name, family entry or list element not found
constexpr ULONG MAP_STATUS_NAME_EXISTS = 11538;
constexpr ULONG MAP_STATUS_NO_SPACE = 11546;            // no frame or metadata block left (pool full)
constexpr ULONG MAP_STATUS_NO_FAMILY = 11570;           // no free family entry
constexpr ULONG MAP_STATUS_BOUND = 11578;               // the disk is bound to a disk device
constexpr ULONG MAP_STATUS_FRAMES_INCONSISTENT = 11634; // a frame given or taken twice
constexpr ULONG MAP_STATUS_ROOT_REGION_FULL = 11642;    // a unit's root-map region has no block left
constexpr ULONG MAP_STATUS_NO_TABLES = 11650;           // no unit holds a whole set of name and family tables
constexpr ULONG MAP_STATUS_HAS_SNAPSHOTS = 0x2000001D;  // already an API status, answered unchanged

// ---- Transactions --------------------------------------------------------------------------------------
constexpr ULONG QL_STATUS_TX_NONE_IN_DOUBT = 2640;  // no in-doubt context of the kind is left
constexpr ULONG QL_STATUS_TX_DISTANCE = 2641;       // the distance would not fit 16 bits

namespace ql_status_check {

// Every failure value above; the two shared numbers appear once.
constexpr ULONG kAll[] = {
    QL_STATUS_NO_MEMORY,         QL_STATUS_TRANSFER_FAILED,     QL_STATUS_BAD_PARAMETER,
    QL_STATUS_NOT_IN_LIST,       QL_DEVNAM_BUFFER_SHORT,        QL_LOCK_CONVERT_BUSY,
    QL_LOCK_STATUS_ACCEPTED,     QL_STATUS_BAD_MEMBERSHIP,      QL_STATUS_BAD_BIND_REQUEST,
    QL_STATUS_UNIT_TOO_SMALL,    QL_STATUS_NO_UNITS,            QL_STATUS_MEMBERS_MISSING,
    QL_STATUS_NOT_A_MEMBER,      QL_STATUS_TOO_MANY_UNITS,      QL_STATUS_POOL_IN_USE,
    QL_STATUS_NO_POOL,           QL_STATUS_UNIT_TOO_LARGE,      MAP_STATUS_NO_PCB_AT_CREATE,
    MAP_STATUS_NO_SNAPSHOT_NUMBER, MAP_STATUS_NO_SUCH_NAME,     MAP_STATUS_NAME_EXISTS,
    MAP_STATUS_NO_SPACE,         MAP_STATUS_NO_FAMILY,          MAP_STATUS_BOUND,
    MAP_STATUS_FRAMES_INCONSISTENT, MAP_STATUS_ROOT_REGION_FULL, MAP_STATUS_NO_TABLES,
    MAP_STATUS_HAS_SNAPSHOTS,    QL_STATUS_TX_NONE_IN_DOUBT,    QL_STATUS_TX_DISTANCE,
};

constexpr bool Distinct() {
  for (ULONG i = 0; i < sizeof kAll / sizeof kAll[0]; ++i) {
    if (kAll[i] == 0) return false;
    for (ULONG j = i + 1; j < sizeof kAll / sizeof kAll[0]; ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}

static_assert(Distinct(), "two internal statuses share a number");
// The two numbers that name two conditions each.
static_assert(QL_LOCK_NOT_GRANTED == QL_STATUS_BAD_PARAMETER);
static_assert(MAP_STATUS_EPOCH_FULL == QL_STATUS_UNIT_TOO_SMALL);

}  // namespace ql_status_check
