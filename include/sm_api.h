// The bind block through which the server filter driver obtains the session manager's entry points
// from the support driver Kelo_Support.
//
// The filter driver opens "\Device\KELO_SM" and sends IOCTL_SM_BIND (buffered) with a 56-byte
// SM_API_BLOCK as input and output: magic, major version 1, a minor version of 1 or 2, and the
// status preset to SM_API_REQUEST_STATUS. The support driver clears the word at +8 and, for a known
// minor version, answers status 0 and the nine entry points; for another minor version status
// 0xC000000D and no entry points. The device control itself fails only for a short buffer, a wrong
// magic or a wrong major version.
//
// The entry points travel in 4-byte fields: each is a cookie of the kernel's table of exported
// routines, which the binder resolves; a cookie that does not resolve fails the bind.
//
// Little-endian, sizes and offsets asserted; the numbers never change.
#pragma once

#include <cstddef>

#include "base/types.h"

constexpr ULONG IOCTL_SM_BIND = 0x7400C;
constexpr ULONG SM_API_MAGIC = 0x4F4C454B;  // the bytes "KELO"
constexpr ULONG SM_API_MAJOR_VERSION = 1;
constexpr ULONG SM_API_MINOR_VERSION_MIN = 1;
constexpr ULONG SM_API_MINOR_VERSION_MAX = 2;
constexpr ULONG SM_API_REQUEST_STATUS = 0xC0000001;  // the status a bind is sent with
constexpr ULONG SM_API_ENTRY_POINTS = 9;

// The order of the entry points in the block.
enum SM_API_ENTRY : ULONG {
  SM_API_INIT = 0,
  SM_API_UNLOAD,
  SM_API_START_SERVICE,
  SM_API_STOP_SERVICE,
  SM_API_REGISTER_EVENT_HANDLER,
  SM_API_TRANSCEIVE_DATA,
  SM_API_RECEIVE_DATA,
  SM_API_REPLY_DATA,
  SM_API_ABORT_OPERATIONS,
};

struct SM_API_BLOCK {
  ULONG Magic;         // SM_API_MAGIC
  ULONG MajorVersion;  // SM_API_MAJOR_VERSION
  ULONG Reserved;      // cleared by the support driver
  ULONG MinorVersion;
  ULONG Status;        // SM_API_REQUEST_STATUS in; 0 or 0xC000000D out
  ULONG EntryPoint[SM_API_ENTRY_POINTS];  // cookies of exported routines, SM_API_ENTRY order
};
static_assert(sizeof(SM_API_BLOCK) == 56);
static_assert(offsetof(SM_API_BLOCK, MajorVersion) == 4 && offsetof(SM_API_BLOCK, Reserved) == 8 &&
              offsetof(SM_API_BLOCK, MinorVersion) == 12 && offsetof(SM_API_BLOCK, Status) == 16 &&
              offsetof(SM_API_BLOCK, EntryPoint) == 20);
