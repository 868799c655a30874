// Waiting on handles: WaitForSingleObject over every handle whose object can be waited for.
#pragma once

#include "base/types.h"
#include "base/winerror.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// WAIT_TIMEOUT (258) is in base/winerror.h.

namespace zhk::win32 {

// A handle object that can be waited for (a process, ...). Objects of the handle table that derive
// from it answer WaitForSingleObject.
struct Waitable {
  virtual ~Waitable() = default;
  // WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT when `timeout_ms` passed first (INFINITE: never), or
  // WAIT_FAILED with the last error set.
  virtual DWORD Wait(DWORD timeout_ms) = 0;
};

}  // namespace zhk::win32

// WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is not open or cannot be waited for.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
