// Sticky drive letters: the system's disk registry (include/disk_information.h, the value "Information"
// under HKLM "SYSTEM\DISK") records, per disk signature, each partition's drive letter, as the disk
// administrator records a letter an administrator gives. A disk driver that presents a disk again
// (the network-disk client at its mount) reads it and gives each partition its recorded letter when
// that letter is free.
#pragma once

#include <string_view>

#include "base/types.h"

namespace zhk::win32 {

// Records that the partition device `device` ("\Device\HarddiskN\PartitionM", M >= 1) has the drive
// letter `letter` ('C' to 'Z', either case): the disk's signature comes from its drive layout, the
// partition's place from its partition information. Any other partition recorded with that letter
// loses it (it gets the first free letter when presented again). The value is rewritten whole, so a
// reader sees the old record or the new one. Answers ERROR_SUCCESS, ERROR_INVALID_PARAMETER for
// another letter or device name, the error of opening or asking the disk, or of the registry.
DWORD RecordDriveLetter(WCHAR letter, std::u16string_view device);

}  // namespace zhk::win32
