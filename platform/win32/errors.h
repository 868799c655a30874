// The thread's last error and the mapping of NT status values to Win32 error codes.
//
// Every user-mode call that reports failure through its result (FALSE, a null or invalid handle)
// leaves the reason in the calling thread's last error; GetLastError reads it. The state lives once in
// the zhk_win32 library, so every module of a process shares it.
//
// RtlNtStatusToDosError answers the Win32 code that the platform answers for the NT status values that
// reach user mode here (kernel host replies, device-control results). A status in the Win32 facility
// (0x8007xxxx, 0xC007xxxx) answers its low word; any other status not in the table answers
// ERROR_MR_MID_NOT_FOUND, as on the platform.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"
#include "base/winerror.h"

DWORD GetLastError();
void SetLastError(DWORD error);

ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace zhk::win32 {

// Sets the thread's last error to the Win32 code of `status` and answers that code.
DWORD SetLastNtError(NTSTATUS status);

// Sets the thread's last error and answers FALSE: the tail of a failing BOOL call.
inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The symbolic name of a Win32 error code ("ERROR_FILE_NOT_FOUND"), or nullptr when unknown. For
// diagnostics and tests.
const char* Win32ErrorName(DWORD error);

}  // namespace zhk::win32
