// A management request left pending on "\\.\KELO_Server" through the user-mode calls themselves, and
// the event that gives a wait up (kept apart from the kernel's headers, whose names clash with these).
#pragma once

#include "base/types.h"

namespace kelo_test {

struct PendingCall {
  HANDLE file = nullptr;
  HANDLE event = nullptr;
  bool sent_pending = false;     // the device control answered ERROR_IO_PENDING
  bool incomplete = false;       // GetOverlappedResult without waiting answered ERROR_IO_INCOMPLETE
  bool event_unsignalled = false;
};

// Opens the device overlapped and sends a wait-for-change request that the driver leaves pending.
PendingCall StartPendingCall();
// Closes the device handle (cancelling the request), then the event.
void ClosePendingCall(PendingCall* call);

// A manual-reset event, unsignalled, for a wait that may be given up; signalled and closed by these.
HANDLE MakeCancelEvent();
bool SignalCancelEvent(HANDLE event);
void CloseCancelEvent(HANDLE event);

}  // namespace kelo_test
