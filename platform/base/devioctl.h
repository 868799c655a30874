// Device types and device-control codes, shared by drivers and the user-mode code that sends them.
//
// A device-control code packs four fields: device type (bits 16-31), required access (bits 14-15),
// function (bits 2-13) and transfer method (bits 0-1). The method says how the kernel carries the
// buffers: METHOD_BUFFERED copies both through one system buffer, METHOD_IN_DIRECT and
// METHOD_OUT_DIRECT copy the input and describe the output with a memory descriptor list, and
// METHOD_NEITHER hands the caller's addresses over as they are.
#pragma once

#include "base/types.h"

using DEVICE_TYPE = ULONG;

constexpr DEVICE_TYPE FILE_DEVICE_BEEP = 0x00000001;
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM = 0x00000002;
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM_FILE_SYSTEM = 0x00000003;
constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x00000004;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x00000007;
constexpr DEVICE_TYPE FILE_DEVICE_DISK_FILE_SYSTEM = 0x00000008;
constexpr DEVICE_TYPE FILE_DEVICE_FILE_SYSTEM = 0x00000009;
constexpr DEVICE_TYPE FILE_DEVICE_NETWORK = 0x00000012;
constexpr DEVICE_TYPE FILE_DEVICE_NETWORK_FILE_SYSTEM = 0x00000014;
constexpr DEVICE_TYPE FILE_DEVICE_NULL = 0x00000015;
constexpr DEVICE_TYPE FILE_DEVICE_TAPE = 0x0000001f;
constexpr DEVICE_TYPE FILE_DEVICE_TRANSPORT = 0x00000021;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr DEVICE_TYPE FILE_DEVICE_VIRTUAL_DISK = 0x00000024;
constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x0000002d;

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;

constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_SPECIAL_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;

constexpr ULONG CTL_CODE(ULONG device_type, ULONG function, ULONG method, ULONG access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr DEVICE_TYPE DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return code >> 16; }
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3; }
constexpr ULONG FUNCTION_FROM_CTL_CODE(ULONG code) { return (code >> 2) & 0xFFF; }
constexpr ULONG ACCESS_FROM_CTL_CODE(ULONG code) { return (code >> 14) & 3; }
