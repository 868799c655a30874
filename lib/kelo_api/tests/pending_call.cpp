/*
 * Sends one wait-for-change request directly through the Win32 calls, bypassing the library's
 * transport, and records each answer for a test to assert on. The PendingCall carries both handles
 * from the start function to the closing one. Separate small wrappers make, signal and close a
 * cancel event.
 */
#include "kelo_api/tests/pending_call.h"

#include "kelo_api/keloapi.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/synch.h"

namespace kelo_test {

PendingCall StartPendingCall() {
  PendingCall call;
  call.file = CreateFileW(kKeloServerDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (call.file == INVALID_HANDLE_VALUE) return call;
  call.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The driver holds pointers to the request and the OVERLAPPED after this function returns, so
  // neither may live on its stack. Being static, they serve one pending call at a time.
  static KELO_WAIT_FOR_CHANGE r;
  static OVERLAPPED overlapped;
  InitHeader(&r.Header, KELO_CMD_WAIT_FOR_CHANGE);
  overlapped = OVERLAPPED{};
  overlapped.hEvent = call.event;
  DWORD returned = 0;
  call.sent_pending = !DeviceIoControl(call.file, IOCTL_KELO_API, &r, sizeof r, &r, sizeof r, &returned, &overlapped) &&
                      GetLastError() == ERROR_IO_PENDING;
  call.incomplete = !GetOverlappedResult(call.file, &overlapped, &returned, FALSE) &&
                    GetLastError() == ERROR_IO_INCOMPLETE;
  call.event_unsignalled = WaitForSingleObjectEx(call.event, 50, FALSE) == WAIT_TIMEOUT;
  return call;
}

void ClosePendingCall(PendingCall* call) {
  if (call->file != nullptr && call->file != INVALID_HANDLE_VALUE) CloseHandle(call->file);
  if (call->event != nullptr) CloseHandle(call->event);
  // Nulling both handles makes a second close of the same record do nothing.
  call->file = call->event = nullptr;
}

HANDLE MakeCancelEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
bool SignalCancelEvent(HANDLE event) { return SetEvent(event); }
void CloseCancelEvent(HANDLE event) { CloseHandle(event); }

}  // namespace kelo_test
