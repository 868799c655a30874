// The management channel of the snapshot-disk driver and the records that travel on it.
//
// All management reaches the driver's control device ("\Device\QLDRIVER", user-mode name
// "\\.\QUILLET") as the device control IOCTL_QL_MANAGEMENT carrying one 440-byte QlMgmtRequest,
// which is both the input and the output buffer. The request is a 24-byte header
// {version 1, operation, status, 12 reserved bytes} and a 416-byte payload whose layout depends on
// the operation (offsets below are from the payload's start). Names in the payload are 8-bit,
// NUL-terminated, in 33-byte slots.
//
// The records (storageinfo, _qlgetresource, _qlgetpoolstats, _qlresourcename) are filled by qlapi
// from the driver's answers and carried unchanged by the service and the management client; the
// driver writes 8-bit names into the wide name places of _qlgetresource.
//
// Everything here is little-endian and part of a format: sizes and offsets are asserted and the
// numbers never change.
#pragma once

#include <cstddef>
#include <cstring>

#include "base/guid.h"
#include "base/le.h"
#include "base/types.h"
#include "ql_status.h"

// ---- Device-control codes --------------------------------------------------------------------------

constexpr ULONG IOCTL_QL_MANAGEMENT = 0x88882000;
// Accepted and completed at once with success and no data.
constexpr ULONG IOCTL_QL_WOLFPACK_OPERATION = 0x88882004;
constexpr ULONG IOCTL_QL_PERFORMANCE_DATA_COLLECTION = 0x88882008;

// ---- The request -------------------------------------------------------------------------------------

constexpr ULONG QL_MGMT_VERSION = 1;
constexpr ULONG QL_MGMT_REQUEST_SIZE = 440;
constexpr ULONG QL_MGMT_HEADER_SIZE = 24;
constexpr ULONG QL_MGMT_PAYLOAD_SIZE = QL_MGMT_REQUEST_SIZE - QL_MGMT_HEADER_SIZE;
constexpr ULONG QL_NAME_SLOT = 33;  // bytes of a name slot, NUL included
constexpr ULONG QL_MAX_UNITS = 8;   // storage units of one pool

enum QlMgmtOp : ULONG {
  QlOpInvalid = 0,
  QlOpAddUnits = 1,
  QlOpMapDisk = 2,
  QlOpUnbindQuillet = 3,
  QlOpCreatePrimaryDisk = 4,
  QlOpCreateSnap = 5,
  QlOpCreatePool = 6,
  QlOpDeleteQuillet = 7,
  QlOpDeletePool = 8,
  QlOpGetResourceInfo = 9,
  QlOpListResource = 10,
  QlOpGetStats = 11,
  QlOpRemoveUnits = 12,
  QlOpReserveStorageUnit = 13,
  QlOpReleaseStorageUnit = 14,
  QlOpGetAvailableStorageUnits = 15,
  QlOpWriteGuidOnDisk = 16,
  QlOpGetUnitNoByGuid = 17,
  QlOpGetGuidByUnit = 18,
  QlOpBindPool = 19,
  QlOpUnbindPool = 20,
};
constexpr ULONG QL_MGMT_OP_COUNT = 21;

struct QlMgmtRequest {
  ULONG version;    // QL_MGMT_VERSION
  ULONG operation;  // QlMgmtOp
  ULONG status;     // set by the driver: 0, a QlApiStatus, or QL_STATUS_ONE
  UCHAR reserved[12];
  UCHAR payload[QL_MGMT_PAYLOAD_SIZE];
};
static_assert(sizeof(QlMgmtRequest) == 440);

// A request of operation `op`, version set, everything else zero.
inline QlMgmtRequest QlMakeMgmtRequest(ULONG op) {
  QlMgmtRequest request;
  std::memset(&request, 0, sizeof request);
  request.version = QL_MGMT_VERSION;
  request.operation = op;
  return request;
}
static_assert(offsetof(QlMgmtRequest, status) == 8);
static_assert(offsetof(QlMgmtRequest, payload) == 24);

// Payload offsets. The fields overlap; each operation uses only its own.
namespace qlpayload {
constexpr ULONG kPoolName = 0;        // first name slot: the pool
constexpr ULONG kDiskName = 33;       // second slot: a virtual disk or snapshot; a snapshot's parent
constexpr ULONG kThirdName = 66;      // third slot: a new snapshot (op 5); the drive letter (op 2)
constexpr ULONG kUnitCount = 36;      // ops 1, 6, 16, 19
constexpr ULONG kUnits = 40;          // eight storageinfo records (ops 1, 6, 16, 19)
constexpr ULONG kCapacity = 72;       // u64 sectors of a new virtual disk (op 4)
constexpr ULONG kSnapOption = 100;    // op 5
constexpr ULONG kServedLetters = 360; // 28 bytes: up to 26 letters, NUL-terminated
constexpr ULONG kServedLettersSize = 28;
constexpr ULONG kSegmentSize = 388;   // sectors (ops 6, 19)
constexpr ULONG kPoolFlags = 392;     // ops 6, 19
constexpr ULONG kPoolGuid = 396;      // op 6
constexpr ULONG kSavedRequestSize = 388;  // payload bytes 0..387 kept with a pool
constexpr ULONG kPoolFlagSegmentSizeValid = 4;
// Op 19: the pool is bound for the cluster; the node's cluster lease watchdog fences it (not
// recorded on the units).
constexpr ULONG kPoolFlagCluster = 8;

// One storageinfo at the payload's start (ops 13, 14, 17, 18); one _qlgetresource (op 9).
constexpr ULONG kUnitRecord = 0;
constexpr ULONG kResource = 0;

// Lists (op 10; op 15 uses the byte length, buffer and count places).
constexpr ULONG kListType = 0;
constexpr ULONG kListByteLength = 4;
constexpr ULONG kListBuffer = 8;  // the caller's buffer, a 32-bit address
constexpr ULONG kListPoolName = 12;
constexpr ULONG kListCount = 48;

// A pool's counters (op 11): a _qlgetpoolstats.
constexpr ULONG kPoolStats = 36;
}  // namespace qlpayload

// List types of operation 10.
constexpr ULONG QL_LIST_POOL_DISKS = 1;  // names of a pool's virtual disks and snapshots
constexpr ULONG QL_LIST_POOLS = 2;       // names of the bound pools
constexpr ULONG QL_LIST_SNAPSHOTS = 3;   // answered with no entries
constexpr ULONG QL_LIST_POOL_UNITS = 4;  // unit numbers of a pool

// Resource types of operation 9 (geResourceType).
constexpr ULONG QL_RESOURCE_VIRTUAL_DISK = 1;
constexpr ULONG QL_RESOURCE_POOL = 2;
constexpr ULONG QL_RESOURCE_SNAPSHOT = 3;
constexpr ULONG QL_RESOURCE_STORAGE_UNIT = 4;

// Capacity scales (gsiCapacityUnits, geResourceCapacityUnits).
constexpr ULONG QL_CAPACITY_KB = 1;
constexpr ULONG QL_CAPACITY_MB = 2;
constexpr ULONG QL_CAPACITY_GB = 3;
constexpr ULONG QL_CAPACITY_TB = 4;

// Little-endian fields of a payload.
inline ULONG QlPayloadGetUlong(const UCHAR* payload, ULONG offset) { return zhk::LeGet32(payload, offset); }
inline void QlPayloadPutUlong(UCHAR* payload, ULONG offset, ULONG value) { zhk::LePut32(payload, offset, value); }
inline ULONGLONG QlPayloadGetUlonglong(const UCHAR* payload, ULONG offset) { return zhk::LeGet64(payload, offset); }
inline void QlPayloadPutUlonglong(UCHAR* payload, ULONG offset, ULONGLONG value) {
  zhk::LePut64(payload, offset, value);
}

// ---- Records -----------------------------------------------------------------------------------------

// One storage unit (40 bytes).
struct storageinfo {
  ULONG gsiVersion;  // 1 in records that qlapi builds; 0 in records the driver lists
  GUID gsiUnitId;    // the identifier written on the unit
  ULONG gsiUnitNumber;  // NT disk number n of \Device\Harddisk<n>
  ULONG gsiUnitType;    // 1 local, 2 shared
  ULONG gsiUnitOptions;
  ULONG gsiCapacityUnits;  // QL_CAPACITY_*
  ULONG gsiUnitCapacity;
};
static_assert(sizeof(storageinfo) == 40);
static_assert(offsetof(storageinfo, gsiUnitId) == 4 && offsetof(storageinfo, gsiUnitNumber) == 20);
static_assert(offsetof(storageinfo, gsiUnitType) == 24 &&
              offsetof(storageinfo, gsiCapacityUnits) == 32 &&
              offsetof(storageinfo, gsiUnitCapacity) == 36);

// One name of a name list (66 bytes).
struct _qlresourcename {
  WCHAR Name[33];
};
static_assert(sizeof(_qlresourcename) == 66);

// geResourceFlags of a pool: the pool is bound for the cluster (fenced with the node's lease).
constexpr ULONG QL_POOL_INFO_CLUSTER = 1;

struct _qlgetresourcehdr {
  ULONG geResourceVersion;
  WCHAR gePoolName[33];
  WCHAR geResourceName[33];
  ULONG geResourceCapacity;
  ULONG geResourceCapacityUnits;
  ULONG geResourceFlags;
  WCHAR geResourceParent[33];
  UCHAR reserved[2];
};
static_assert(sizeof(_qlgetresourcehdr) == 216);
static_assert(offsetof(_qlgetresourcehdr, gePoolName) == 4 &&
              offsetof(_qlgetresourcehdr, geResourceName) == 70 &&
              offsetof(_qlgetresourcehdr, geResourceCapacity) == 136 &&
              offsetof(_qlgetresourcehdr, geResourceCapacityUnits) == 140 &&
              offsetof(_qlgetresourcehdr, geResourceParent) == 148);

struct _qlpoolinfo {
  ULONG gpiVersion;
  UCHAR reserved[4];
  LONGLONG gpiCreationDate;  // FILETIME
  ULONG gpiHighestUnit;
  ULONG gpiLowestUnit;
  ULONG gpiNoOfFreeSeg;
  ULONG gpiODSMajorVer;
  ULONG gpiMaxDisk;
  ULONG gpiMaxFamily;
  ULONG gpiMaxUnits;
  ULONG gpiODSMinorVer;
  LONGLONG gpiDateMemberMod;  // FILETIME
  GUID gpiPoolID;
  ULONG gpiPoolOptions;
  ULONG gpiSegSize;  // sectors
  ULONG gpiHomeBlockSeqNo;
  ULONG gpiUnitCount;
};
static_assert(sizeof(_qlpoolinfo) == 88);
static_assert(offsetof(_qlpoolinfo, gpiCreationDate) == 8 &&
              offsetof(_qlpoolinfo, gpiNoOfFreeSeg) == 24 &&
              offsetof(_qlpoolinfo, gpiDateMemberMod) == 48 &&
              offsetof(_qlpoolinfo, gpiPoolID) == 56 && offsetof(_qlpoolinfo, gpiSegSize) == 76 &&
              offsetof(_qlpoolinfo, gpiUnitCount) == 84);

struct snapinfo {
  ULONG gsnpiVersion;
  UCHAR reserved1[4];
  LONGLONG gsnpiCreatedDate;  // FILETIME
  LONGLONG gsnpiBackupDate;
  WCHAR gsnpiDriveString[8];  // "X:" or empty
  WCHAR gsnpiSnapName[33];
  UCHAR reserved2[2];
  ULONG gsnpiUnitNumber;  // NT disk number of the disk device
  ULONG gsnpiDelSpace;    // MB
  ULONG gsnpiFamilyNumber;
  ULONG gsnpiSnapNumber;  // 0 for a virtual disk
  UCHAR reserved3[4];
};
static_assert(sizeof(snapinfo) == 128);
static_assert(offsetof(snapinfo, gsnpiDriveString) == 24 &&
              offsetof(snapinfo, gsnpiSnapName) == 40 &&
              offsetof(snapinfo, gsnpiUnitNumber) == 108 &&
              offsetof(snapinfo, gsnpiSnapNumber) == 120);

union _GETQLINFO_UNION_TYPE {
  _qlpoolinfo gePoolInfo;       // type 2
  storageinfo geStorageInfo;    // type 4
  snapinfo geSnapInfo;          // type 3
  snapinfo gePrimaryInfo;       // type 1
};
static_assert(sizeof(_GETQLINFO_UNION_TYPE) == 128);

struct _qlgetresource {
  _qlgetresourcehdr geResourceHdr;
  ULONG geResourceType;  // QL_RESOURCE_*
  UCHAR reserved[4];
  _GETQLINFO_UNION_TYPE geql;
};
static_assert(sizeof(_qlgetresource) == 352);
static_assert(offsetof(_qlgetresource, geResourceType) == 216 &&
              offsetof(_qlgetresource, geql) == 224);

// Byte offsets in _qlgetresource that the driver fills (from the record's start).
namespace qlresource {
constexpr ULONG kPoolName = 4;        // 8-bit name in the wide place
constexpr ULONG kResourceName = 70;   // 8-bit name in the wide place
constexpr ULONG kCapacity = 136;
constexpr ULONG kCapacityUnits = 140;
constexpr ULONG kFlags = 144;
constexpr ULONG kType = 216;
constexpr ULONG kUnion = 224;
// Storage unit (type 4): the storageinfo at kUnion.
constexpr ULONG kUnitId = kUnion + 4;          // 228
constexpr ULONG kUnitNumber = kUnion + 20;     // 244
constexpr ULONG kUnitType = kUnion + 24;       // 248
constexpr ULONG kUnitCapacityUnits = kUnion + 32;  // 256
constexpr ULONG kUnitCapacity = kUnion + 36;       // 260
}  // namespace qlresource

// A pool's counters (32 bytes).
struct _qlgetpoolstats {
  ULONG gpsVersion;
  ULONG gpsNoOfCopyOuts;
  ULONG gpsNoOfDiskReads;
  ULONG gpsNoOfDiskWrites;
  ULONG gpsNoOfQlReads;
  ULONG gpsNoOfQlWrites;
  ULONG gpsNoOfSplitQlReads;
  ULONG gpsNoOfSplitQlWrites;
};
static_assert(sizeof(_qlgetpoolstats) == 32);

static_assert(qlpayload::kUnits + QL_MAX_UNITS * sizeof(storageinfo) == qlpayload::kServedLetters);
static_assert(qlpayload::kPoolGuid + sizeof(GUID) <= QL_MGMT_PAYLOAD_SIZE);
static_assert(sizeof(_qlgetresource) <= QL_MGMT_PAYLOAD_SIZE);
