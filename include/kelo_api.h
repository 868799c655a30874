// The management channel of the network-disk drivers and the records that travel on it.
//
// User mode commands both drivers through one device control, IOCTL_KELO_API (buffered, one buffer
// for input and output), on a control device of each: the server filter driver Kelo_Server
// ("\Device\KELO_Server", user-mode name "\\.\KELO_Server") answers commands 1 to 16, the client
// disk driver Kelo ("\Device\KELO", "\\.\KELO") commands 101 to 106. Every request and reply starts
// with the 20-byte KELO_API_HEADER; the command's record follows it. The request is sent with the
// header status 0xC0000001; the reply carries the command's own status there (0, an NTSTATUS or a
// KELO_API_STATUS), while the device control itself fails only for a malformed header or a buffer
// too small for the command.
//
// Character fields are wide (16-bit) and end at their first zero or at the end of the field.
//
// Everything here is little-endian and part of a format: sizes and offsets are asserted and the
// numbers never change.
#pragma once

#include <cstddef>

#include "base/types.h"

// ---- Device-control codes ------------------------------------------------------------------------

// The same value as the disk class driver's set-drive-layout control: only the control devices read
// it as a management command; on the server's disk filters it stays the layout control.
constexpr ULONG IOCTL_KELO_API = 0x7C010;
// Kernel-mode callers only (the snapshot-disk driver): input {u32 disk number}; put a disk on
// standby, or take it off standby with a full stop.
constexpr ULONG IOCTL_KELO_START_STANDBY = 0x73404;
constexpr ULONG IOCTL_KELO_STOP_STANDBY = 0x73408;
// Completes with success and no data on the server; a volume rescan on the client.
constexpr ULONG IOCTL_KELO_RESCAN = 0x74818;

// ---- The header ----------------------------------------------------------------------------------

constexpr ULONG KELO_API_MAGIC = 0x4F4C454B;  // the bytes "KELO"
constexpr ULONG KELO_API_VERSION = 3;
constexpr ULONG KELO_API_REQUEST_STATUS = 0xC0000001;  // the status a request is sent with

struct KELO_API_HEADER {
  ULONG Magic;
  ULONG MajorVersion;
  ULONG Reserved;  // 0; not checked
  ULONG Command;   // KELO_API_COMMAND
  ULONG Status;
};
static_assert(sizeof(KELO_API_HEADER) == 20);
static_assert(offsetof(KELO_API_HEADER, Command) == 12 && offsetof(KELO_API_HEADER, Status) == 16);

enum KELO_API_COMMAND : ULONG {
  // Server (Kelo_Server)
  KELO_CMD_WAIT_FOR_CHANGE = 1,
  KELO_CMD_GET_CLUSTER_NAME = 2,
  KELO_CMD_SET_CLUSTER_NAME = 3,
  KELO_CMD_GET_DISK_COUNT = 4,
  KELO_CMD_GET_PARTITION_COUNT = 5,
  KELO_CMD_START_SERVICE = 6,
  KELO_CMD_STOP_SERVICE = 7,
  KELO_CMD_GET_DISK_STATUS = 8,
  KELO_CMD_GET_PARTITION_STATUS = 9,
  KELO_CMD_STATUS = 10,
  KELO_CMD_GET_SERVICE_STATUS = 11,
  KELO_CMD_ENABLE_CLIENT_NODE = 12,
  KELO_CMD_DISABLE_CLIENT_NODE = 13,
  KELO_CMD_GET_CLIENT_COUNT = 14,
  KELO_CMD_LIST_ENABLED_CLIENTS = 15,
  KELO_CMD_UPDATE_CHANGE_ID = 16,
  // Client (Kelo)
  KELO_CMD_MOUNT_SERVICE = 101,
  KELO_CMD_DISMOUNT_SERVICE = 102,
  KELO_CMD_SET_SERVICE = 103,
  KELO_CMD_GET_SERVICE_INFO = 104,
  KELO_CMD_GET_SERVICE_COUNT = 105,
  KELO_CMD_GET_SERVICE_LIST = 106,
};

// ---- KELO_API_STATUS -----------------------------------------------------------------------------

using KELO_API_STATUS = ULONG;
constexpr KELO_API_STATUS KELO_DISK_HAS_SERVICE = 0xE0010003;     // command 6
constexpr KELO_API_STATUS KELO_NO_SERVICE_ON_DISK = 0xE0010004;   // command 7 by disk number
constexpr KELO_API_STATUS KELO_NO_DRIVER = 0xE0010005;            // access library
constexpr KELO_API_STATUS KELO_NO_SUCH_DISK = 0xE0010006;         // commands 5, 6, 7
constexpr KELO_API_STATUS KELO_LETTER_NOT_ON_DISK = 0xE0010007;   // access library
constexpr KELO_API_STATUS KELO_BAD_CLIENT_NAME = 0xE0010008;      // access library
constexpr KELO_API_STATUS KELO_BAD_CLUSTER_NAME = 0xE0010009;     // command 3, access library
constexpr KELO_API_STATUS KELO_BAD_SERVICE_NAME = 0xE001000A;     // access library
constexpr KELO_API_STATUS KELO_NO_CLUSTER_NAME = 0xE001000B;      // commands 2, 6
constexpr KELO_API_STATUS KELO_NOT_ADMINISTRATOR = 0xE001000C;    // access library
constexpr KELO_API_STATUS KELO_CLUSTER_MISMATCH = 0xE001000D;     // command 7
constexpr KELO_API_STATUS KELO_CLUSTER_SERVICE_EXISTS = 0xE001000E;  // command 3
constexpr KELO_API_STATUS KELO_SERVICE_HELD = 0xE001000F;         // command 7
constexpr KELO_API_STATUS KELO_NO_SUCH_SERVICE = 0xE0010010;      // commands 7, 11
constexpr KELO_API_STATUS KELO_SERVICE_NAME_IN_USE = 0xE0010011;  // command 6
constexpr KELO_API_STATUS KELO_SERVER_NOT_RUNNING = 0xE0010013;   // command 6

// ---- Field sizes ---------------------------------------------------------------------------------

constexpr ULONG KELO_NAME_CHARS = 32;         // service, cluster and server names
constexpr ULONG KELO_NODE_NAME_CHARS = 16;    // client node names
constexpr ULONG KELO_CLUSTER_NAME_KEPT = 24;  // characters of a cluster name the server keeps

// ---- Server records ------------------------------------------------------------------------------

// Command 1: waits until the change id differs from ChangeId.
struct KELO_WAIT_FOR_CHANGE {
  KELO_API_HEADER Header;
  ULONG ChangeId;  // in
};
static_assert(sizeof(KELO_WAIT_FOR_CHANGE) == 24);

// Commands 2 (out) and 3 (in).
struct KELO_CLUSTER_NAME {
  KELO_API_HEADER Header;
  WCHAR ClusterName[KELO_NAME_CHARS];
};
static_assert(sizeof(KELO_CLUSTER_NAME) == 84);

// Command 4.
struct KELO_DISK_COUNT {
  KELO_API_HEADER Header;
  ULONG DiskCount;        // out: disks in the system
  ULONG ConfiguredCount;  // out: configured non-cluster services
};
static_assert(sizeof(KELO_DISK_COUNT) == 28);

// Command 5.
struct KELO_PARTITION_COUNT {
  KELO_API_HEADER Header;
  ULONG DiskNumber;      // in
  ULONG PartitionCount;  // out
};
static_assert(sizeof(KELO_PARTITION_COUNT) == 28);

// Flags of commands 6 and 7.
constexpr ULONG KELO_SERVICE_CLUSTER = 0x1;  // published under the cluster name
constexpr ULONG KELO_SERVICE_STANDBY = 0x2;  // attach and guard the disk without publishing it
constexpr ULONG KELO_SERVICE_BY_DISK = 0x4;  // command 7: address the service by its disk number

// Commands 6 and 7 (all in); also the start records of the server's boot-time starts.
struct KELO_SERVICE_REQUEST {
  KELO_API_HEADER Header;
  ULONG DiskNumber;
  WCHAR ServiceName[KELO_NAME_CHARS];
  ULONG Flags;
};
static_assert(sizeof(KELO_SERVICE_REQUEST) == 92);
static_assert(offsetof(KELO_SERVICE_REQUEST, ServiceName) == 24 &&
              offsetof(KELO_SERVICE_REQUEST, Flags) == 88);

// States of a service control block, as KELO_DISK_ENTRY reports them.
constexpr ULONG KELO_STATE_NEW = 2;
constexpr ULONG KELO_STATE_ATTACHED = 3;
constexpr ULONG KELO_STATE_STANDBY = 4;
constexpr ULONG KELO_STATE_LEAVING_STANDBY = 5;
constexpr ULONG KELO_STATE_SERVING = 9;
constexpr ULONG KELO_STATE_STOPPING = 10;

// KELO_DISK_ENTRY::Flags
constexpr ULONG KELO_DISK_EXISTS = 0x1;
constexpr ULONG KELO_DISK_SIGNATURE_KNOWN = 0x2;
constexpr ULONG KELO_DISK_HAS_BLOCK = 0x4;
constexpr ULONG KELO_DISK_ACTIVE = 0x8;
constexpr ULONG KELO_DISK_CLIENT_HOLDS = 0x10;
constexpr ULONG KELO_DISK_CONFIGURED = 0x20;
constexpr ULONG KELO_DISK_CLUSTER = 0x40;

// One disk of the system or one configured service that is not active.
struct KELO_DISK_ENTRY {
  ULONG DiskNumber;
  ULONG Signature;
  ULONG State;
  ULONG Flags;
  WCHAR ServiceName[KELO_NAME_CHARS];
  WCHAR ClientNodeName[KELO_NODE_NAME_CHARS];
  ULONGLONG ConnectSuccessCount;
  ULONGLONG ConnectFailCount;
  ULONGLONG ReadCount;
  ULONGLONG WriteCount;
  ULONGLONG ReadByteCount;
  ULONGLONG WriteByteCount;
};
static_assert(sizeof(KELO_DISK_ENTRY) == 160);
static_assert(offsetof(KELO_DISK_ENTRY, ServiceName) == 16 && offsetof(KELO_DISK_ENTRY, ClientNodeName) == 80 &&
              offsetof(KELO_DISK_ENTRY, ConnectSuccessCount) == 112 &&
              offsetof(KELO_DISK_ENTRY, WriteByteCount) == 152);

// Flags of command 8.
constexpr ULONG KELO_STATUS_DISKS_ONLY = 1;
constexpr ULONG KELO_STATUS_CONFIGURED_ONLY = 2;

// Command 8: room for Room entries (at least one) follows the fixed part.
struct KELO_DISK_STATUS {
  KELO_API_HEADER Header;
  ULONG ChangeId;    // out
  ULONG EntryCount;  // out
  ULONG Room;        // in: entries the caller made room for
  ULONG Flags;       // in
  ULONG Unused;
  KELO_DISK_ENTRY Entries[1];
};
static_assert(offsetof(KELO_DISK_STATUS, Room) == 28 && offsetof(KELO_DISK_STATUS, Entries) == 40);
static_assert(sizeof(KELO_DISK_STATUS) == 200);

// KELO_PART_ENTRY::Flags
constexpr ULONG KELO_PART_ATTACHED = 0x1;
constexpr ULONG KELO_PART_MOUNTED = 0x2;  // a file system is mounted, or it has no volume block

struct KELO_PART_ENTRY {
  ULONG PartitionNumber;  // 0 is the whole disk
  ULONG Flags;
  ULONG Reserved[2];  // 0
};
static_assert(sizeof(KELO_PART_ENTRY) == 16);

// Command 9.
struct KELO_PARTITION_STATUS {
  KELO_API_HEADER Header;
  ULONG DiskNumber;  // in
  ULONG EntryCount;  // out
  ULONG Room;        // in
  KELO_PART_ENTRY Entries[1];
};
static_assert(offsetof(KELO_PARTITION_STATUS, Room) == 28 && offsetof(KELO_PARTITION_STATUS, Entries) == 32);
static_assert(sizeof(KELO_PARTITION_STATUS) == 48);

// Flags of command 11.
constexpr ULONG KELO_LOOKUP_CLUSTER = 0x1;

// Command 11.
struct KELO_SERVICE_STATUS {
  KELO_API_HEADER Header;
  ULONG ChangeId;  // out
  WCHAR ServiceName[KELO_NAME_CHARS];  // in
  ULONG Flags;     // in
  ULONG Unused;
  KELO_DISK_ENTRY Entry;  // out
};
static_assert(offsetof(KELO_SERVICE_STATUS, Flags) == 88 && offsetof(KELO_SERVICE_STATUS, Entry) == 96);
static_assert(sizeof(KELO_SERVICE_STATUS) == 256);

// Commands 12 and 13 (in).
struct KELO_CLIENT_NODE {
  KELO_API_HEADER Header;
  WCHAR NodeName[KELO_NODE_NAME_CHARS];
};
static_assert(sizeof(KELO_CLIENT_NODE) == 52);

// Command 14.
struct KELO_CLIENT_COUNT {
  KELO_API_HEADER Header;
  ULONG Count;  // out
};
static_assert(sizeof(KELO_CLIENT_COUNT) == 24);

// Command 15.
struct KELO_CLIENT_LIST {
  KELO_API_HEADER Header;
  ULONG EntryCount;  // out
  ULONG Room;        // in
  WCHAR Names[1][KELO_NODE_NAME_CHARS];
};
static_assert(offsetof(KELO_CLIENT_LIST, Room) == 24 && offsetof(KELO_CLIENT_LIST, Names) == 28);
static_assert(sizeof(KELO_CLIENT_LIST) == 60);

// ---- Client records ------------------------------------------------------------------------------

// Commands 101, 102 and 103 name a network disk by server and service.
struct KELO_MOUNT_SERVICE {  // 101
  KELO_API_HEADER Header;
  WCHAR Server[KELO_NAME_CHARS];
  WCHAR Service[KELO_NAME_CHARS];
  UCHAR Reserved[32];  // zero
  ULONG MountFlags;    // bits 0-2
  ULONG DiskNumber;    // out
};
static_assert(offsetof(KELO_MOUNT_SERVICE, Service) == 84 && offsetof(KELO_MOUNT_SERVICE, MountFlags) == 180);
static_assert(sizeof(KELO_MOUNT_SERVICE) == 188);

constexpr ULONG KELO_DISMOUNT_FORCE = 0x8;

struct KELO_SERVICE_FLAGS {  // 102 (flags: bit 3 force) and 103 (new mount flags, bits 0-2)
  KELO_API_HEADER Header;
  WCHAR Server[KELO_NAME_CHARS];
  WCHAR Service[KELO_NAME_CHARS];
  ULONG Flags;
};
static_assert(sizeof(KELO_SERVICE_FLAGS) == 152);

struct KELO_SERVICE_INFO {  // 104
  KELO_API_HEADER Header;
  WCHAR Server[KELO_NAME_CHARS];   // in
  WCHAR Service[KELO_NAME_CHARS];  // in
  ULONG DiskNumber;                // out
  ULONG State;                     // out: 1 to 8
  ULONG MountFlags;                // out
  ULONG PartitionCount;            // out
};
static_assert(offsetof(KELO_SERVICE_INFO, DiskNumber) == 148 && sizeof(KELO_SERVICE_INFO) == 164);

struct KELO_SERVICE_COUNT {  // 105
  KELO_API_HEADER Header;
  ULONG Count;  // out
};
static_assert(sizeof(KELO_SERVICE_COUNT) == 24);

struct KELO_SERVICE_ENTRY {
  WCHAR Server[KELO_NAME_CHARS];
  WCHAR Service[KELO_NAME_CHARS];
  ULONG DiskNumber;  // 0 when no disk device exists
  ULONG State;       // 1 to 8
  ULONG MountFlags;  // bits 0-2
};
static_assert(offsetof(KELO_SERVICE_ENTRY, DiskNumber) == 128 && sizeof(KELO_SERVICE_ENTRY) == 140);

struct KELO_SERVICE_LIST {  // 106
  KELO_API_HEADER Header;
  ULONG Room;        // in
  ULONG EntryCount;  // out
  KELO_SERVICE_ENTRY Entries[1];
};
static_assert(offsetof(KELO_SERVICE_LIST, Entries) == 28 && sizeof(KELO_SERVICE_LIST) == 168);
