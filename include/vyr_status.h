// VyrStatus: the status family of the management layer (node connection, name space, cluster groups
// and resources), raised by the management service and the management client. Its texts are those
// of QlGetErrorString. The values travel to every client: never renumber them.
#pragma once

#include "base/types.h"

using VyrStatus = ULONG;

constexpr VyrStatus VYR_INTERNAL_ERROR = 0x21000030;
constexpr VyrStatus VYR_CONNECT_FAILED = 0x21000031;
constexpr VyrStatus VYR_NOT_CONNECTED = 0x21000032;
constexpr VyrStatus VYR_NAME_NOT_FOUND = 0x21000033;
constexpr VyrStatus VYR_NAME_EXISTS = 0x21000034;
constexpr VyrStatus VYR_RESERVE_FAILED = 0x21000035;
constexpr VyrStatus VYR_RELEASE_FAILED = 0x21000036;
constexpr VyrStatus VYR_NAMESPACE_CREATE_FAILED = 0x21000037;
constexpr VyrStatus VYR_NAMESPACE_DELETE_FAILED = 0x21000038;
constexpr VyrStatus VYR_NAMESPACE_READ_FAILED = 0x21000039;
constexpr VyrStatus VYR_NAMESPACE_UPDATE_FAILED = 0x2100003A;
constexpr VyrStatus VYR_NAMESPACE_STATE_FAILED = 0x2100003B;
constexpr VyrStatus VYR_NAMESPACE_ENUM_FAILED = 0x2100003C;
constexpr VyrStatus VYR_NOT_A_CLUSTER = 0x21000040;
constexpr VyrStatus VYR_CLUSTER_UNAVAILABLE = 0x21000041;
constexpr VyrStatus VYR_NODE_OFFLINE = 0x21000042;
constexpr VyrStatus VYR_RESOURCE_OPEN_FAILED = 0x21000043;
constexpr VyrStatus VYR_RESOURCE_CREATE_FAILED = 0x21000044;
constexpr VyrStatus VYR_RESOURCE_DELETE_FAILED = 0x21000045;
constexpr VyrStatus VYR_RESOURCE_PARAMETERS_FAILED = 0x21000046;
constexpr VyrStatus VYR_RESOURCE_DEPENDENCIES_FAILED = 0x21000047;
constexpr VyrStatus VYR_RESOURCE_OWNERS_FAILED = 0x21000048;
constexpr VyrStatus VYR_RESOURCE_OFFLINE = 0x21000049;
constexpr VyrStatus VYR_RESOURCE_STATE_FAILED = 0x2100004A;
constexpr VyrStatus VYR_GROUP_OPEN_FAILED = 0x2100004B;
constexpr VyrStatus VYR_GROUP_CREATE_FAILED = 0x2100004C;
constexpr VyrStatus VYR_GROUP_DELETE_FAILED = 0x2100004D;
constexpr VyrStatus VYR_GROUP_PARAMETERS_FAILED = 0x2100004E;
constexpr VyrStatus VYR_GROUP_MOVE_FAILED = 0x2100004F;
constexpr VyrStatus VYR_GROUP_OWNERS_FAILED = 0x21000050;
constexpr VyrStatus VYR_GROUP_OFFLINE = 0x21000051;
constexpr VyrStatus VYR_GROUP_STATE_FAILED = 0x21000052;
