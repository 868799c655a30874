// Records that the management interface carries, as their byte images.
//
// The layout is the natural one: every field on a boundary of its own size, 64-bit fields and the
// records that hold them on 8 bytes. These images go over the wire unchanged (little-endian host), so
// their sizes and offsets are fixed: the asserts below hold them.
#pragma once

#include <bit>
#include <cstddef>

#include "base/guid.h"
#include "base/types.h"

static_assert(std::endian::native == std::endian::little, "record images are little-endian");

// The snapshot-disk records (storageinfo, _qlresourcename, _qlgetresourcehdr, _qlgetresource with
// _qlpoolinfo and snapinfo, _qlgetpoolstats) are defined once, with the driver's request, in
// ql_mgmt.h; the interface carries them as they are.
#include "ql_mgmt.h"

static_assert(sizeof(_qlresourcename) == 66);
static_assert(sizeof(storageinfo) == 40);
static_assert(offsetof(storageinfo, gsiUnitId) == 4 && offsetof(storageinfo, gsiUnitNumber) == 20 &&
              offsetof(storageinfo, gsiUnitCapacity) == 36);
static_assert(sizeof(_qlgetresourcehdr) == 216);
static_assert(offsetof(_qlgetresourcehdr, gePoolName) == 4 && offsetof(_qlgetresourcehdr, geResourceName) == 70 &&
              offsetof(_qlgetresourcehdr, geResourceCapacity) == 136 &&
              offsetof(_qlgetresourcehdr, geResourceFlags) == 144 &&
              offsetof(_qlgetresourcehdr, geResourceParent) == 148);
static_assert(sizeof(_qlpoolinfo) == 88);
static_assert(offsetof(_qlpoolinfo, gpiCreationDate) == 8 && offsetof(_qlpoolinfo, gpiODSMinorVer) == 44 &&
              offsetof(_qlpoolinfo, gpiDateMemberMod) == 48 && offsetof(_qlpoolinfo, gpiPoolID) == 56 &&
              offsetof(_qlpoolinfo, gpiUnitCount) == 84);
static_assert(sizeof(snapinfo) == 128);
static_assert(offsetof(snapinfo, gsnpiCreatedDate) == 8 && offsetof(snapinfo, gsnpiDriveString) == 24 &&
              offsetof(snapinfo, gsnpiSnapName) == 40 && offsetof(snapinfo, gsnpiUnitNumber) == 108 &&
              offsetof(snapinfo, gsnpiSnapNumber) == 120);
static_assert(sizeof(_GETQLINFO_UNION_TYPE) == 128);
static_assert(sizeof(_qlgetresource) == 352 && alignof(_qlgetresource) == 8);
static_assert(offsetof(_qlgetresource, geResourceType) == 216 && offsetof(_qlgetresource, geql) == 224);
static_assert(sizeof(_qlgetpoolstats) == 32);

// gsiUnitOptions of a reservation (RpcQlReserveStorageUnit) that a pool's creation makes: the service
// records the unit as held for that pool, so that a creation cut off before its pool was made leaves
// a reservation the service can tell from one a caller made on purpose. Any other value is a plain
// reservation.
constexpr ULONG kReserveForNewPool = 0x4C4F4F50;  // "POOL"

// The network-disk records (_DISK_INFO, _PART_INFO, _CLIENT_INFO, KELOSUBNETINFORMATION,
// _CLIENT_DISK_INFO) are defined once, with the access library, in kelo_records.h.
#include "kelo_records.h"

// Filled from the cluster API by the management object; not carried by the interface.
struct _CLUSTER_RESOURCE_INFO {
  LONG State;  // -1 unknown
  WCHAR ResourceName[129];
  WCHAR GroupName[129];
  WCHAR ResourceType[129];
  WCHAR OwnerNode[17];
};
static_assert(sizeof(_CLUSTER_RESOURCE_INFO) == 812);
static_assert(offsetof(_CLUSTER_RESOURCE_INFO, ResourceName) == 4 && offsetof(_CLUSTER_RESOURCE_INFO, GroupName) == 262 &&
              offsetof(_CLUSTER_RESOURCE_INFO, ResourceType) == 520 && offsetof(_CLUSTER_RESOURCE_INFO, OwnerNode) == 778);

// The management service's name-space value, one per pool, virtual disk, snapshot or reserved unit.
struct NamespaceRecord {
  ULONG Type;   // 1 virtual disk, 2 pool, 3 snapshot, 4 storage unit
  ULONG State;  // 1 ready, 2 creating, 3 deleting, 4 mapping a drive letter, 5 unmapping
  UCHAR Reserved1[8];
  WCHAR OwningPool[33];
  WCHAR DriveLetter;
  GUID UnitId;
  ULONG Reserved2;
};
static_assert(sizeof(NamespaceRecord) == 104);
static_assert(offsetof(NamespaceRecord, OwningPool) == 16 && offsetof(NamespaceRecord, DriveLetter) == 82 &&
              offsetof(NamespaceRecord, UnitId) == 84 && offsetof(NamespaceRecord, Reserved2) == 100);
