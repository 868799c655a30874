// Files and devices: CreateFile, ReadFile, WriteFile, DeviceIoControl, file positions and the DOS
// device names.
//
// "\\.\NAME" names a DOS device of the node's kernel ("QUILLET", "PhysicalDrive0", "E:"): the
// call goes over the device channel to the kernel host (<node root>/run/kernel.sock, the node root
// being the setting ZHK_NODE_ROOT or the default), which opens the device behind "\DosDevices\NAME"
// and sends it real requests. One connection serves the whole process; calls from several threads
// run at once, also on one handle. Only root, the user the kernel host runs as and the node's
// administrators group may reach the host: others get ERROR_ACCESS_DENIED. With no kernel host
// running, opening a device answers ERROR_FILE_NOT_FOUND, as for a driver that is not loaded.
//
// Any other name is a plain file of this machine, opened directly (no device controls).
//
// Errors: every call that fails leaves a Win32 error in the thread's last error (GetLastError,
// win32/errors.h); NT status values from the kernel are mapped by RtlNtStatusToDosError.
//
// Handles are not inherited: in a child made by fork, the parent's device handles answer
// ERROR_INVALID_HANDLE, and the child's first device call makes its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "win32/handles.h"

struct SECURITY_ATTRIBUTES;

// Share modes (FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE) come from base/types.h.

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;

// SetFilePointer methods and its failure value.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// DefineDosDevice flags.
constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x00000004;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x00000008;

// The offset of a read or write given by the caller, and the state of an overlapped device control.
// Reads and writes are synchronous here: the offset is used, the file position moves past the
// transfer, and hEvent is not used. A device control on a device opened with FILE_FLAG_OVERLAPPED
// runs in the background (see DeviceIoControl): Internal holds its status (STATUS_PENDING until it
// completes), InternalHigh the bytes returned, and hEvent, when given, is set when it completes.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

HANDLE CreateFileW(const char16_t* file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security, DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE template_file);
HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security, DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE template_file);

// A read at the end of a file succeeds with 0 bytes. On a device the driver decides: a disk refuses
// a transfer that does not lie wholly inside it, a read at its very end included, with
// ERROR_INVALID_PARAMETER (87), as a raw disk does; a read of 0 bytes there succeeds. `bytes_read`
// may be nullptr.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               OVERLAPPED* overlapped);
BOOL FlushFileBuffers(HANDLE file);

// Sends a device control. On success *bytes_returned is the output length; on a warning status
// (for example a buffer overflow, ERROR_MORE_DATA) the call answers FALSE and *bytes_returned still
// says how much was returned; on an error it is left alone. `bytes_returned` may be nullptr.
// Input and output may be one buffer.
//
// On a device opened with FILE_FLAG_OVERLAPPED an OVERLAPPED is required (else
// ERROR_INVALID_PARAMETER). The call then answers FALSE with ERROR_IO_PENDING at once and the request
// goes on without the caller: its buffers, the caller buffers of the thread (CallerBuffer) and the
// OVERLAPPED must stay until it completes (GetOverlappedResult, or its event). Closing the handle
// cancels the requests the driver still holds on it; they complete with ERROR_OPERATION_ABORTED.
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, void* in_buffer, DWORD in_buffer_size,
                     void* out_buffer, DWORD out_buffer_size, DWORD* bytes_returned,
                     OVERLAPPED* overlapped);
// The outcome of an overlapped request: TRUE and the bytes, or FALSE with its error. While it runs:
// ERROR_IO_INCOMPLETE, or with `wait` the call waits for it to complete.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes_transferred, BOOL wait);

// The position of reads and writes without an OVERLAPPED. A position before 0 fails with
// ERROR_NEGATIVE_SEEK; FILE_END is known for plain files only (devices answer ERROR_NOT_SUPPORTED).
DWORD SetFilePointer(HANDLE file, LONG distance_to_move, LONG* distance_to_move_high, DWORD move_method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance_to_move, PLARGE_INTEGER new_file_pointer,
                      DWORD move_method);

// With a name: its targets, latest definition first, each terminated, then one more terminator;
// without (nullptr): every DOS device name. Answers the characters stored, 0 on failure
// (ERROR_INSUFFICIENT_BUFFER when they do not fit, ERROR_FILE_NOT_FOUND for an unknown name).
DWORD QueryDosDeviceW(const char16_t* device_name, char16_t* target_path, DWORD max_chars);
DWORD QueryDosDeviceA(const char* device_name, char* target_path, DWORD max_chars);
// The drive letters in use: bit 0 for "A:" to bit 25 for "Z:", one for each DOS device name of a
// letter and a colon (either case). 0 with the error set when the names cannot be read; 0 with
// the last error 0 when no letter is in use.
DWORD GetLogicalDrives();

// Defines, redefines (the earlier definition stays underneath) or removes a DOS device name.
// DDD_RAW_TARGET_PATH: the target is a kernel path ("\Device\Harddisk0\Partition1"); otherwise a DOS
// path. Removal takes the latest definition, or with a target the latest one that starts with it
// (DDD_EXACT_MATCH_ON_REMOVE: that equals it, compared without case).
BOOL DefineDosDeviceW(DWORD flags, const char16_t* device_name, const char16_t* target_path);
BOOL DefineDosDeviceA(DWORD flags, const char* device_name, const char* target_path);

namespace zhk::win32 {

// A buffer of the caller that a request names by a 32-bit cookie (the request keeps the cookie
// where the platform kept the buffer's address). While the object lives, every DeviceIoControl of
// this thread carries the buffer beside its request: with kIn its contents go to the driver, with
// kOut what the driver wrote comes back into it. At most four at once per thread.
//
//   zhk::win32::CallerBuffer list(names, bytes);
//   request.buffer_cookie = list.cookie();
//   DeviceIoControl(device, code, &request, sizeof request, &request, sizeof request, &n, nullptr);
class CallerBuffer {
 public:
  static constexpr DWORD kIn = 0x1;
  static constexpr DWORD kOut = 0x2;
  CallerBuffer(void* address, DWORD length, DWORD direction = kIn | kOut);
  ~CallerBuffer();
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;

  ULONG cookie() const { return cookie_; }
  void* address() const { return address_; }
  DWORD length() const { return length_; }
  DWORD direction() const { return direction_; }

 private:
  void* address_;
  DWORD length_;
  DWORD direction_;
  ULONG cookie_;
};

// One entry of the kernel's object name space.
struct KernelNameEntry {
  std::u16string path;    // "\Device\Harddisk0\Partition0"
  std::u16string type;    // "Directory", "SymbolicLink", "Device", "Driver", ...
  std::u16string target;  // a link's target
};
// Every name below `path` (recursively) in the node's kernel. Answers a Win32 error (0: success).
DWORD ListKernelNameSpace(std::u16string_view path, std::vector<KernelNameEntry>* entries);

// The socket of the node's kernel host: <node root>/run/kernel.sock.
std::string KernelHostSocketPath();

}  // namespace zhk::win32
