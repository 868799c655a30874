// The disk protocol between the client disk driver and the network-disk server: one request record
// (the first data segment of a session-layer request) and one reply record (the first reply
// segment). A read's data travels as the second reply segment, a write's as the second data
// segment; nothing else travels.
//
// Little-endian, sizes and offsets asserted; the numbers never change.
//
// Request (72 bytes):
//   +0  magic 4321        +4  version 2        +8  1            +12 opcode (LDNET_OP_*)
//   +16 u64 byte offset (read, write)          +24 length in bytes (read, write)
//   +28 word returned unchanged in the reply   +32 password flag (access)
//   +36 requested mode (access: 1 read-only, 2 read-write)       +40 16-byte password (access)
//   +56 client node name, 16 characters, not terminated when it fills the field (access)
// Fields an opcode does not use are zero.
//
// Reply (56 bytes):
//   +0  magic 4321        +4  version 2        +8  non-zero: the geometry words are valid
//   +12 the request's opcode                   +16 u64 volume size in bytes
//   +24 length done (the request's on success, else 0)
//   +28 the request's word at +28 on success, else 0                +32 status (LDNET_STATUS)
//   +36 cylinders (low 32 bits)  +40 tracks per cylinder  +44 sectors per track  +48 bytes per sector
//   +52 0
// A reply the server sends without touching the disk (a refused or malformed request, an access
// answer) carries zero size, length, word and geometry.
#pragma once

#include <cstddef>

#include "base/types.h"

constexpr ULONG LDNET_MAGIC = 4321;
constexpr ULONG LDNET_VERSION = 2;

enum LDNET_OPCODE : ULONG {
  LDNET_OP_READ = 1,
  LDNET_OP_WRITE = 2,
  LDNET_OP_GET_VOLUME_INFO = 3,
  LDNET_OP_ACCESS = 4,
};

constexpr ULONG LDNET_MODE_READ_ONLY = 1;
constexpr ULONG LDNET_MODE_READ_WRITE = 2;
constexpr ULONG LDNET_NODE_NAME_CHARS = 16;

// The largest read or write one request carries: what the session layer's per-message cap leaves
// beside the two records.
constexpr ULONG LDNET_MAX_TRANSFER = 4 * 1024 * 1024 - 56;

enum LDNET_STATUS : ULONG {
  LDNET_DONE = 1,
  LDNET_BAD_MAGIC = 2,
  LDNET_BAD_VERSION = 3,
  LDNET_BAD_OPCODE = 4,
  LDNET_NONEXISTENT_SECTOR = 5,  // 5 and 6: not produced by this server
  LDNET_NONEXISTENT_SECTOR_2 = 6,
  LDNET_BAD_DATA_SEGMENT = 7,    // a data segment where none belongs, or one missing or short
  LDNET_DISK_FAILED = 8,
  LDNET_NETWORK_ERROR = 9,       // not produced by this server
  LDNET_OFF_LINE = 10,
  LDNET_ALREADY_ACCESSED = 11,
  LDNET_WRONG_PASSWORD = 12,     // not produced by this server
  LDNET_ACCESS_DENIED = 13,
  LDNET_NOT_REGISTERED = 14,
  LDNET_CONFLICT = 15,
  LDNET_ACCESS_GRANTED = 16,
};

struct LDNET_REQUEST {
  ULONG Magic;
  ULONG Version;
  ULONG One;
  ULONG Opcode;
  ULONGLONG Offset;
  ULONG Length;
  ULONG Word;
  ULONG PasswordFlag;
  ULONG Mode;
  UCHAR Password[16];
  CHAR NodeName[LDNET_NODE_NAME_CHARS];
};
static_assert(sizeof(LDNET_REQUEST) == 72);
static_assert(offsetof(LDNET_REQUEST, Opcode) == 12 && offsetof(LDNET_REQUEST, Offset) == 16 &&
              offsetof(LDNET_REQUEST, Length) == 24 && offsetof(LDNET_REQUEST, Word) == 28 &&
              offsetof(LDNET_REQUEST, PasswordFlag) == 32 && offsetof(LDNET_REQUEST, Mode) == 36 &&
              offsetof(LDNET_REQUEST, Password) == 40 && offsetof(LDNET_REQUEST, NodeName) == 56);

struct LDNET_REPLY {
  ULONG Magic;
  ULONG Version;
  ULONG GeometryValid;
  ULONG Opcode;
  ULONGLONG Size;
  ULONG Length;
  ULONG Word;
  ULONG Status;
  ULONG Cylinders;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
  ULONG Zero;
};
static_assert(sizeof(LDNET_REPLY) == 56);
static_assert(offsetof(LDNET_REPLY, Opcode) == 12 && offsetof(LDNET_REPLY, Size) == 16 &&
              offsetof(LDNET_REPLY, Length) == 24 && offsetof(LDNET_REPLY, Word) == 28 &&
              offsetof(LDNET_REPLY, Status) == 32 && offsetof(LDNET_REPLY, Cylinders) == 36 &&
              offsetof(LDNET_REPLY, BytesPerSector) == 48 && offsetof(LDNET_REPLY, Zero) == 52);
