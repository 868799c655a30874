// The network-disk records that user-mode callers see: what KELO_API fills for its callers and the
// management interface carries unchanged (little-endian, every field on a boundary of its own size,
// the 64-bit counters on 8 bytes). The access library and the management service share these
// definitions; their sizes and offsets are part of a format and are asserted.
//
// A name that fills its field has no terminator: readers take at most the field.
#pragma once

#include <cstddef>

#include "base/types.h"

// One served disk or configured service of the network-disk server.
struct _DISK_INFO {
  ULONG DiskNumber;
  ULONG Signature;
  ULONG State;
  ULONG Flags;  // the server driver's disk flags 0x1 to 0x40
  WCHAR ServiceName[24];
  WCHAR ClientNodeName[16];  // the first client's node name
  LONGLONG ConnectSuccessCount;
  LONGLONG ConnectFailCount;
  LONGLONG ReadCount;
  LONGLONG WriteCount;
  LONGLONG ReadByteCount;
  LONGLONG WriteByteCount;
};
static_assert(sizeof(_DISK_INFO) == 144);
static_assert(offsetof(_DISK_INFO, ServiceName) == 16 && offsetof(_DISK_INFO, ClientNodeName) == 64 &&
              offsetof(_DISK_INFO, ConnectSuccessCount) == 96 && offsetof(_DISK_INFO, WriteByteCount) == 136);

// One partition of a served disk (partition 0 is the whole disk).
struct _PART_INFO {
  ULONG PartitionNumber;
  ULONG DriveLetter;  // 'A' to 'Z', 0 when none
  ULONG Flags;        // 0x1 the server filter is attached, 0x2 a file system is mounted
};
static_assert(sizeof(_PART_INFO) == 12);

// One client node that the server lets in.
struct _CLIENT_INFO {
  WCHAR NodeName[16];
};
static_assert(sizeof(_CLIENT_INFO) == 32);

// One subnet of the network-disk client's list. Addresses are in network byte order: the first octet
// is the lowest byte in memory.
struct KELOSUBNETINFORMATION {
  DWORD dwSize;  // sizeof(KELOSUBNETINFORMATION), 16
  DWORD dwIPAddress;
  DWORD dwSubnetMask;
  DWORD dwBroadcastAddress;
};
static_assert(sizeof(KELOSUBNETINFORMATION) == 16);
static_assert(offsetof(KELOSUBNETINFORMATION, dwIPAddress) == 4 &&
              offsetof(KELOSUBNETINFORMATION, dwSubnetMask) == 8 &&
              offsetof(KELOSUBNETINFORMATION, dwBroadcastAddress) == 12);
using PKELOSUBNETINFORMATION = KELOSUBNETINFORMATION*;

// One network disk of this node as the client driver knows it.
struct _CLIENT_DISK_INFO {
  WCHAR ClusterName[24];  // the serving node's or cluster's name
  WCHAR ServiceName[24];
  ULONG DiskNumber;  // the local disk device's number, 0 when there is none
  ULONG State;       // 1 to 8, 0 for anything else; 3 is connected
  ULONG Flags;       // mount flags, bits 0 to 2
  ULONG DriveMap;    // bit i: letter 'A' + i names a partition (1 or more) of the disk
};
static_assert(sizeof(_CLIENT_DISK_INFO) == 112);
static_assert(offsetof(_CLIENT_DISK_INFO, ServiceName) == 48 && offsetof(_CLIENT_DISK_INFO, DiskNumber) == 96 &&
              offsetof(_CLIENT_DISK_INFO, DriveMap) == 108);
