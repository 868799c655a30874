/*
 * Waits on a handle whose object is a Waitable; for others it fails with ERROR_INVALID_HANDLE
 * without waiting.
 */
#include "win32/wait.h"

#include "win32/errors.h"
#include "win32/handles.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  auto object = zhk::win32::ReferenceHandleAs<zhk::win32::Waitable>(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->Wait(timeout_ms);
}
