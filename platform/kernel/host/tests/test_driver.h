// The host tests' driver: a 1 MiB RAM disk "\Device\TestDisk0" (link "\DosDevices\TESTDISK", direct
// I/O, whole 512-byte sectors; a read at the end answers STATUS_END_OF_FILE) with device controls
// that exercise every transfer method of the channel.
#pragma once

#include "base/devioctl.h"
#include "base/types.h"

namespace zhk::test_driver {

constexpr ULONG kDiskBytes = 1024 * 1024;
constexpr ULONG kSector = 512;

// {TestInfo}: the driver's counters.
constexpr ULONG IOCTL_TEST_INFO = CTL_CODE(FILE_DEVICE_DISK, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input n bytes, output the same bytes reversed, through the caller's own addresses.
constexpr ULONG IOCTL_TEST_REVERSE_NEITHER = CTL_CODE(FILE_DEVICE_DISK, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS);
// Input {UCHAR fill}: fills the whole output (an MDL) with it.
constexpr ULONG IOCTL_TEST_FILL_OUT_DIRECT = CTL_CODE(FILE_DEVICE_DISK, 0x903, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// The output buffer (an MDL) is data for the driver: its byte sum goes to TestInfo.last_sum.
constexpr ULONG IOCTL_TEST_SUM_IN_DIRECT = CTL_CODE(FILE_DEVICE_DISK, 0x904, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
// Input {ULONG cookie, ULONG length}: writes bytes 1, 2, 3, ... into that caller buffer.
constexpr ULONG IOCTL_TEST_CALLER_BUFFER = CTL_CODE(FILE_DEVICE_DISK, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Writes 16 bytes 0xAB when the output holds them; else as many as fit and STATUS_BUFFER_OVERFLOW.
constexpr ULONG IOCTL_TEST_OVERFLOW = CTL_CODE(FILE_DEVICE_DISK, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Needs a handle opened for writing.
constexpr ULONG IOCTL_TEST_NEEDS_WRITE = CTL_CODE(FILE_DEVICE_DISK, 0x907, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Waits (up to 5 s) until IOCTL_TEST_RELEASE arrives: STATUS_SUCCESS, or STATUS_TIMEOUT.
constexpr ULONG IOCTL_TEST_WAIT = CTL_CODE(FILE_DEVICE_DISK, 0x908, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_TEST_RELEASE = CTL_CODE(FILE_DEVICE_DISK, 0x909, METHOD_BUFFERED, FILE_ANY_ACCESS);
// As a disk device reused for another disk: the next read, write, flush or device control (other than
// these two) answers STATUS_VERIFY_REQUIRED once, counted in TestInfo.verify_answers.
constexpr ULONG IOCTL_TEST_ASK_VERIFY = CTL_CODE(FILE_DEVICE_DISK, 0x90A, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct TestInfo {
  ULONGLONG bytes;
  ULONG creates;
  ULONG closes;
  ULONG last_sum;
  ULONG verify_answers;
};
static_assert(sizeof(TestInfo) == 24);

}  // namespace zhk::test_driver
