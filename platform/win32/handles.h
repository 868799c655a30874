// The process's handle table: every Win32 HANDLE that is not a registry key names one object here
// (an open device or file, a process, an event source, ...), and CloseHandle closes any of them.
//
// Objects are reference counted: a call in progress on another thread keeps its object alive after
// CloseHandle has taken the handle away. Handle values are multiples of 4 and are never reused while
// the process lives, so a stale handle answers ERROR_INVALID_HANDLE instead of reaching another
// object. The table lives once in the zhk_win32 library.
#pragma once

#include <memory>

#include "base/types.h"

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Closes a handle of any kind: FALSE with ERROR_INVALID_HANDLE for one that is not open (nullptr and
// INVALID_HANDLE_VALUE included), or FALSE with the object's own error when its close failed (the
// handle is gone either way).
BOOL CloseHandle(HANDLE handle);

namespace zhk::win32 {

struct HandleObject {
  virtual ~HandleObject();
  virtual const char* KindName() const { return "Object"; }
  // Called once by CloseHandle, before the table drops its reference. Answer FALSE with the last
  // error set to make CloseHandle fail.
  virtual BOOL Close() { return TRUE; }
};

// Adds `object` to the table and answers its new handle (never nullptr or INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object of an open handle, or nullptr.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}
// Takes the handle out of the table without calling Close (nullptr when it was not open).
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);
ULONG OpenHandleCount();

}  // namespace zhk::win32
