// QlApiStatus: the status family of the snapshot-disk side.
//
// The driver puts one of these into the status word of a management request; qlapi, the
// management service and the management client hand them on unchanged. 0 is success. The values
// are part of the driver's and the RPC interface's formats: never renumber them.
#pragma once

#include "base/types.h"

using QlApiStatus = ULONG;

constexpr QlApiStatus QL_SUCCESS = 0;
constexpr QlApiStatus QL_DRIVER_NOT_RUNNING = 0x20000000;
constexpr QlApiStatus QL_NAME_ALREADY_USED = 0x20000001;
constexpr QlApiStatus QL_NO_MEMORY = 0x20000002;
constexpr QlApiStatus QL_NO_SUCH_NAME = 0x20000003;
constexpr QlApiStatus QL_BAD_SEGMENT_SIZE = 0x20000004;
constexpr QlApiStatus QL_BAD_UNIT_COUNT = 0x20000005;
constexpr QlApiStatus QL_BAD_FLAGS = 0x20000006;
constexpr QlApiStatus QL_NULL_POINTER = 0x20000007;
constexpr QlApiStatus QL_BAD_RESOURCE_TYPE = 0x20000008;
constexpr QlApiStatus QL_BAD_DISK_CAPACITY = 0x20000009;
constexpr QlApiStatus QL_NOT_SUPPORTED = 0x2000000A;
constexpr QlApiStatus QL_NO_POOLS = 0x2000000B;
constexpr QlApiStatus QL_BAD_DRIVE_LETTER = 0x2000000C;
constexpr QlApiStatus QL_BAD_UNIT_NUMBER = 0x2000000D;
constexpr QlApiStatus QL_BAD_UNIT_ID = 0x2000000E;
constexpr QlApiStatus QL_BUFFER_TOO_SMALL = 0x2000000F;
constexpr QlApiStatus QL_BAD_PARAMETER = 0x20000010;
constexpr QlApiStatus QL_BAD_RESOURCE_NAME = 0x20000011;
constexpr QlApiStatus QL_LETTER_STILL_ASSIGNED = 0x20000012;
constexpr QlApiStatus QL_BAD_EVENT_TYPE = 0x20000013;
constexpr QlApiStatus QL_GUID_CREATION_FAILED = 0x20000014;
constexpr QlApiStatus QL_NO_DISK_SPACE = 0x20000015;
constexpr QlApiStatus QL_TOO_MANY_DISKS = 0x20000016;
constexpr QlApiStatus QL_NOT_A_POOL = 0x20000017;
constexpr QlApiStatus QL_UNUSED_ERROR = 0x20000018;
constexpr QlApiStatus QL_TOO_MANY_SNAPSHOTS = 0x20000019;
constexpr QlApiStatus QL_UNKNOWN_ERROR = 0x2000001A;
constexpr QlApiStatus QL_BAD_UNIT = 0x2000001B;
constexpr QlApiStatus QL_DISMOUNT_FAILED = 0x2000001C;
constexpr QlApiStatus QL_POOL_NOT_EMPTY = 0x2000001D;
constexpr QlApiStatus QL_NO_SUCH_POOL = 0x2000001E;
constexpr QlApiStatus QL_NO_SUCH_SNAPSHOT = 0x2000001F;
constexpr QlApiStatus QL_NO_SUCH_VIRTUAL_DISK = 0x20000020;
constexpr QlApiStatus QL_POOL_OFFLINE = 0x20000021;
constexpr QlApiStatus QL_NO_SUCH_DISK = 0x20000022;
constexpr QlApiStatus QL_DISK_FAILURE = 0x20000023;
constexpr QlApiStatus QL_SYSTEM_ERROR = 0x20000024;
constexpr QlApiStatus QL_NO_SUCH_ERROR_CODE = 0x20000025;
constexpr QlApiStatus QL_BAD_MESSAGE_ID = 0x20000026;
constexpr QlApiStatus QL_DISK_IN_USE = 0x20000027;
constexpr QlApiStatus QL_TOO_MANY_UNITS = 0x20000028;
constexpr QlApiStatus QL_CAPACITY_TOO_LARGE = 0x20000029;

// First and last code of the family.
constexpr QlApiStatus QL_STATUS_FIRST = QL_DRIVER_NOT_RUNNING;
constexpr QlApiStatus QL_STATUS_LAST = QL_CAPACITY_TOO_LARGE;

// Status word 1: not a QlApiStatus. The driver answers it when a pool device cannot be created,
// and when no request context is free for a pool deletion or unbind.
constexpr ULONG QL_STATUS_ONE = 1;
