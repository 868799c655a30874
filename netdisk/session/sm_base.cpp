// System threads of the session layer (see sm_base.h).
#include "session/sm_base.h"

#include "kernel/ob.h"
#include "kernel/handles.h"

// Starting a thread trades its handle for a reference to the thread object, which joining waits on
// and then drops. The reference keeps the object waitable even after the thread has ended, so a
// started thread is joined once.
PETHREAD smStartThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context))) {
    return nullptr;
  }
  PVOID thread = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(handle, 0, PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  return NT_SUCCESS(status) ? static_cast<PETHREAD>(thread) : nullptr;
}

void smJoinThread(PETHREAD thread) {
  if (!thread) return;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}
