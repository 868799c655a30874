// The kernel handle table, shared by every kind of kernel object (threads, registry keys, files).
//
// A handle names a reference to a HandleObject; ZwClose drops that reference. Handle values are
// never reused while the process lives, so a stale handle is reported as invalid instead of
// reaching another object.
#pragma once

#include <memory>

#include "base/ntstatus.h"
#include "base/types.h"

namespace zhk::kernel {

struct HandleObject {
  virtual ~HandleObject();
  // The object's body as the object manager hands it out (for a thread, its KTHREAD, which can be
  // waited on); nullptr when the object has none.
  virtual PVOID Body() { return nullptr; }
  // A short name of the kind of object, for reports ("Thread", "Key", ...).
  virtual const char* KindName() const { return "Object"; }
};

// Adds a reference to `object` to the table and returns its new handle (never nullptr).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object of a handle, or nullptr when the handle is not open.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle);
// As ReferenceHandle, and nullptr unless the object is a T.
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}
// Number of open handles.
ULONG OpenHandleCount();

}  // namespace zhk::kernel

// Closes a handle of any kind: STATUS_SUCCESS, or STATUS_INVALID_HANDLE when it is not open.
// Callable below DISPATCH_LEVEL.
NTSTATUS ZwClose(HANDLE handle);
