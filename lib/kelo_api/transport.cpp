// The transport every export uses: administrator check, request header, one overlapped device
// control per call, reply check and the debug texts.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "kelo_api/kelo_api_internal.h"
#include "qlapi/driveletters.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/msgqueue.h"
#include "win32/security.h"
#include "win32/synch.h"

namespace kelo_api {

// Stores the name case-folded and zero-padded, and leaves the field untouched when it answers
// false. The scan stops one character past the limit: with max_chars 3, "ABCD" is refused after
// name[3] without reading further. A name of exactly field_chars characters is accepted and leaves
// no terminator in the field.
bool PutName(const WCHAR* name, ULONG max_chars, WCHAR* field, ULONG field_chars) {
  if (name == nullptr) return false;
  ULONG n = 0;
  while (n <= max_chars && name[n] != 0) ++n;
  if (n == 0 || n > max_chars || n > field_chars) return false;
  std::memset(field, 0, field_chars * sizeof(WCHAR));
  for (ULONG i = 0; i < n; ++i) field[i] = zhk::FoldCase(name[i]);
  return true;
}

// The field need not be terminated, so its length bounds the copy as well. The result ends in a
// zero only if `chars` exceeds the name's length, as with 25 for a field of 24.
void CopyName(const WCHAR* field, ULONG field_chars, WCHAR* out, ULONG chars) {
  std::memset(out, 0, chars * sizeof(WCHAR));
  for (ULONG i = 0; i < chars && i < field_chars && field[i] != 0; ++i) out[i] = field[i];
}

// The record is both request and reply, so the driver's answer replaces the header that was sent;
// `reply_room` may differ from the length sent.
ULONG Send(const char16_t* device, void* record, ULONG length, ULONG reply_room) {
  ULONG reply = 0;
  ULONG status = SendCommand(device, record, length, record, reply_room, &reply);
  return ValidateMessage(status, record, reply);
}

RequestBuffer AllocateRequest(ULONG fixed, ULONG entry, ULONG room, ULONG* length) {
  // The sum is made in 64 bits, where 32-bit operands cannot wrap. An entry of 16 and a room of
  // 0x10000000 give 0x100000000, refused here, whereas 32 bits would yield 0 and a far too small
  // buffer. On refusal `length` is not written.
  unsigned long long bytes = (unsigned long long)fixed + (unsigned long long)entry * room;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  *length = ULONG(bytes);
  return RequestBuffer(static_cast<UCHAR*>(std::calloc(1, size_t(bytes))));
}

// Bit i stands for index i of both arrays. Disk 2 at indices 4 and 7, each with a non-zero
// partition, gives 0x10 | 0x80 = 0x90.
ULONG DriveMapOf(ULONG disk_number, const ULONG disks[26], const ULONG partitions[26]) {
  if (disk_number == 0) return 0;  // no disk device
  ULONG map = 0;
  for (int i = 0; i < 26; ++i) {
    if (disks[i] == disk_number && partitions[i] != 0) map |= 1u << i;
  }
  return map;
}

}  // namespace kelo_api

ULONG IsAdministrator() {
  HANDLE token = nullptr;
  // A thread that impersonates is judged by its own token. The process token is used only when the
  // thread has none; another failure to open it counts as not an administrator.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN) return 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  }
  DWORD needed = 0;
  // This first call is expected to fail; it is made for the size it writes to `needed`.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
  std::vector<UCHAR> buffer(needed ? needed : 1);
  ULONG result = 0;
  PSID admins = nullptr;
  if (needed && GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed) &&
      AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                               0, 0, 0, 0, 0, &admins)) {
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (EqualSid(groups->Groups[i].Sid, admins)) {
        result = 1;
        break;
      }
    }
    FreeSid(admins);
  }
  CloseHandle(token);
  return result;
}

void InitHeader(KELO_API_HEADER* header, ULONG command) {
  header->Magic = KELO_API_MAGIC;
  header->MajorVersion = KELO_API_VERSION;
  header->Reserved = 0;
  header->Command = command;
  // The preset status is a failure, so a buffer that comes back unwritten is not read as success.
  header->Status = KELO_API_REQUEST_STATUS;
}

ULONG SendCommand(const WCHAR* device, void* input, ULONG input_length, void* output, ULONG output_length,
                  ULONG* reply_length) {
  return kelo_api::SendCommandUntil(device, input, input_length, output, output_length, reply_length, nullptr);
}

namespace kelo_api {

// The returned status covers the transport alone. A status the driver puts in the reply header is
// not looked at here; ValidateMessage does that.
ULONG SendCommandUntil(const WCHAR* device, void* input, ULONG input_length, void* output, ULONG output_length,
                       ULONG* reply_length, HANDLE cancel) {
  *reply_length = 0;
  HANDLE file = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    kelo_debug_printf("KELO_API: cannot open the driver (%u)\n", error);
    return error == ERROR_FILE_NOT_FOUND ? KELO_NO_DRIVER : error;
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    // The error is saved first because CloseHandle may replace it.
    DWORD error = GetLastError();
    CloseHandle(file);
    return error;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD returned = 0;
  ULONG status = 0;
  // Clears a stale ERROR_IO_PENDING, which could otherwise be taken for this call's answer.
  SetLastError(0);
  if (DeviceIoControl(file, IOCTL_KELO_API, input, input_length, output, output_length, &returned, &overlapped)) {
    *reply_length = returned;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    // The event stands first because the wait answers the lowest signalled index, so a finished
    // request wins over a cancel set at the same moment.
    const HANDLE waits[2] = {event, cancel};
    DWORD woke = MsgWaitForMultipleObjectsEx(cancel ? 2 : 1, waits, INFINITE, QS_ALLINPUT,
                                             MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 + 1 && !GetOverlappedResult(file, &overlapped, &returned, FALSE) &&
        GetLastError() == ERROR_IO_INCOMPLETE) {
      // Given up while the driver still holds the request: closing the handle cancels what the
      // driver holds on it, and the request completes (setting its event) before its buffers are
      // left. A completion that came first still counts.
      CloseHandle(file);
      file = nullptr;
      WaitForSingleObjectEx(event, INFINITE, FALSE);
      // With the file handle closed, the outcome is read from the OVERLAPPED itself: Internal
      // holds the NTSTATUS and InternalHigh the byte count.
      if (NT_SUCCESS(NTSTATUS(ULONG(overlapped.Internal)))) {
        *reply_length = DWORD(overlapped.InternalHigh);
      } else {
        status = ERROR_OPERATION_ABORTED;
      }
    } else if (GetOverlappedResult(file, &overlapped, &returned, TRUE)) {
      *reply_length = returned;
    } else {
      status = GetLastError();
    }
  } else {
    status = GetLastError();
  }
  if (status != 0) {
    kelo_debug_printf("KELO_API: the request failed (%u)\n", status);
    ShowError();
  }
  CloseHandle(event);
  if (file) CloseHandle(file);
  return status;
}

}  // namespace kelo_api

ULONG ValidateMessage(ULONG transport_status, const void* record, ULONG reply_length) {
  if (transport_status != 0) return transport_status;
  // The length is checked before any field is read, and magic and version before the status is
  // believed. The copy spares the record any alignment demand.
  if (reply_length < sizeof(KELO_API_HEADER)) return ERROR_BAD_LENGTH;
  KELO_API_HEADER header;
  std::memcpy(&header, record, sizeof header);
  if (header.Magic != KELO_API_MAGIC) return 1002;  // ERROR_INVALID_MESSAGE
  if (header.MajorVersion != KELO_API_VERSION) return ERROR_BAD_COMMAND;
  return header.Status;
}

void kelo_debug_printf(const char* format, ...) {
  // Only the variable's presence counts, so an empty KELO_DEBUG also turns the texts on.
  if (std::getenv("KELO_DEBUG") == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void ShowError() {
  if (std::getenv("KELO_DEBUG") == nullptr) return;
  DWORD error = GetLastError();
  char text[512] = {};
  // Also answers 0 when the message does not fit in the buffer; the bare number is printed then,
  // as for an unknown code.
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                     sizeof text, nullptr) == 0) {
    std::snprintf(text, sizeof text, "error %u\n", error);
  }
  // The system's text may contain percent signs, so it is passed as an argument and not as the
  // format.
  kelo_debug_printf("%s", text);
}
