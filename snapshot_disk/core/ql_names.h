// Device-name text and unique identifiers of the driver.
//
// The driver's metadata code names its lock resources after the device they belong to and stamps
// new objects with unique identifiers through these two routines. Both are callable at or below
// DISPATCH_LEVEL and allocate nothing.
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/status.h"


// Writes the device-name text into `buffer` without a terminating NUL and stores its length in
// *length (when given); answers 0, or QL_DEVNAM_BUFFER_SHORT (nothing written, *length 0) when
// `buffer_length` is shorter than the text.
//
// The text is "_%c%c%c%d" of the device value 0: three letters from bits 26-30, 21-25 and 16-20,
// each ORed with 0x40, then the low 16 bits in decimal. Every device of this driver formats as the
// value 0, so the text is always "_@@@0" (5 characters). `form` and `device` are accepted and not
// used.
ULONG ioc_std$cvt_devnam(ULONG buffer_length, PCHAR buffer, LONG form, PVOID device, PULONG length);

// Length of the device-name text that ioc_std$cvt_devnam writes.
constexpr ULONG QL_DEVNAM_LENGTH = 5;

// Fills the 16-byte identifier: the current system time (8 bytes, little-endian) followed by
// bytes 8 to 15 of the fixed identifier {1, 0, 0, ..., 0} (all zero). Answers 0.
ULONG exe_std$generate_uid(UCHAR uid[16]);
