// KELO_API's own pieces shared by its source files.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "kelo_api/keloapi.h"

namespace kelo_api {

constexpr ULONG kInvalidParameter = 87;
constexpr ULONG kNoMemory = 0xC000009A;
constexpr ULONG kZeroRoom = 0xC000000D;

// Copies a name of 1 to `max_chars` characters into a field of `field_chars` and upper-cases it
// there; false for a NULL, empty or longer name.
bool PutName(const WCHAR* name, ULONG max_chars, WCHAR* field, ULONG field_chars);
// Copies at most `chars` characters of a field (up to its first zero) into `out`, zero-filling the
// rest of `out`'s `chars`.
void CopyName(const WCHAR* field, ULONG field_chars, WCHAR* out, ULONG chars);

// Sends a record of `length` bytes (room for `reply_room`) and answers its status.
ULONG Send(const char16_t* device, void* record, ULONG length, ULONG reply_room);

// SendCommand that gives up when the event `cancel` (nullptr: none) is signalled before the driver
// completes the request: the request is cancelled and the call answers ERROR_OPERATION_ABORTED,
// unless it completed meanwhile.
ULONG SendCommandUntil(const WCHAR* device, void* input, ULONG input_length, void* output, ULONG output_length,
                       ULONG* reply_length, HANDLE cancel);

// A zeroed request buffer of header + room entries; nullptr when its size does not fit or it cannot be
// allocated.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using RequestBuffer = std::unique_ptr<UCHAR, FreeDeleter>;
RequestBuffer AllocateRequest(ULONG fixed, ULONG entry, ULONG room, ULONG* length);

// The drive map of a network disk from the letter tables of driveletters::GetDriveLetters (read once
// per call): bit i when letter 'A' + i names a partition 1 or more of the disk; 0 for disk 0, which
// is no disk device.
ULONG DriveMapOf(ULONG disk_number, const ULONG disks[26], const ULONG partitions[26]);

}  // namespace kelo_api
